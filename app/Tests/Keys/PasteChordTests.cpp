#include <gtest/gtest.h>

#include "Platform/PasteChord.h"

namespace {

using platform::PasteChord;
using platform::pasteChordFor;

TEST(PasteChord, TerminalsPasteWithShiftAndEverythingElseWithControlV) {
  struct Case {
    const char* application;
    PasteChord chord;
  };
  const Case cases[] = {
      // WM_CLASS class and instance names, as the terminals set them
      // stock xterm binds no Control+Shift+V: Shift+Insert pastes PRIMARY
      {"XTerm", PasteChord::shiftInsert},
      {"xterm", PasteChord::shiftInsert},
      {"UXTerm", PasteChord::shiftInsert},
      {"Gnome-terminal", PasteChord::controlShiftV},
      {"gnome-terminal-server", PasteChord::controlShiftV},
      {"konsole", PasteChord::controlShiftV},
      {"Xfce4-terminal", PasteChord::controlShiftV},
      {"URxvt", PasteChord::controlShiftV},
      {"Alacritty", PasteChord::controlShiftV},
      {"kitty", PasteChord::controlShiftV},
      {"st-256color", PasteChord::controlShiftV},
      // Wayland app ids
      {"org.gnome.Terminal", PasteChord::controlShiftV},
      {"org.gnome.Console", PasteChord::controlShiftV},
      {"org.kde.konsole", PasteChord::controlShiftV},
      {"foot", PasteChord::controlShiftV},
      {"org.wezfurlong.wezterm", PasteChord::controlShiftV},
      // not terminals: a name that only contains a terminal's, an editor, nothing
      {"Gedit", PasteChord::controlV},
      {"firefox", PasteChord::controlV},
      {"org.gnome.TextEditor", PasteChord::controlV},
      {"xterminal-notes", PasteChord::controlV},
      {"sterm", PasteChord::controlV},
      {"kitty ", PasteChord::controlV},
      {"", PasteChord::controlV},
  };
  for (const auto& c : cases) EXPECT_EQ(pasteChordFor(c.application), c.chord) << '"' << c.application << '"';
}

// KWin and mutter name no window in front: the chord must paste in a
// terminal and in an editor alike, and in any keyboard layout.
TEST(PasteChord, OnWaylandAnUnnamedWindowGetsShiftInsertAndANamedOneItsOwnChord) {
  EXPECT_EQ(platform::waylandPasteChordFor(""), PasteChord::shiftInsert);
  EXPECT_EQ(platform::waylandPasteChordFor("org.gnome.TextEditor"), PasteChord::controlV);
  EXPECT_EQ(platform::waylandPasteChordFor("foot"), PasteChord::controlShiftV);
  EXPECT_EQ(platform::waylandPasteChordFor("xterm"), PasteChord::shiftInsert);
}

}  // namespace
