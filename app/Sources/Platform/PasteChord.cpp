#include "PasteChord.h"

#include <algorithm>
#include <array>
#include <string>

namespace platform {

namespace {

// The terminal emulators of the common desktops and distributions, by the
// names their windows carry (WM_CLASS class and instance names, Wayland app
// ids), in lower case.
constexpr std::array<std::string_view, 43> kTerminals = {
    "rxvt", "urxvt", "urxvt-unicode",
    "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal",
    "kgx", "org.gnome.console", "ptyxis", "org.gnome.ptyxis",
    "konsole", "org.kde.konsole", "yakuake", "org.kde.yakuake",
    "xfce4-terminal", "lxterminal", "qterminal", "mate-terminal",
    "tilix", "com.gexperts.tilix", "terminator", "guake", "tilda",
    "sakura", "terminology", "alacritty", "kitty",
    "foot", "footclient", "org.codeberg.dnkl.foot",
    "wezterm", "wezterm-gui", "org.wezfurlong.wezterm",
    "ghostty", "com.mitchellh.ghostty",
    "st", "st-256color", "cool-retro-term", "deepin-terminal",
    "io.elementary.terminal", "blackbox", "com.raggesilver.blackbox", "x-terminal-emulator",
};

}  // namespace

PasteChord pasteChordFor(std::string_view application) {
  std::string name(application);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  // xterm's own translations: Shift+Insert inserts PRIMARY (or cut buffer 0).
  if (name == "xterm" || name == "uxterm") return PasteChord::shiftInsert;
  const bool terminal = std::find(kTerminals.begin(), kTerminals.end(), name) != kTerminals.end();
  return terminal ? PasteChord::controlShiftV : PasteChord::controlV;
}

PasteChord waylandPasteChordFor(std::string_view application) {
  return application.empty() ? PasteChord::shiftInsert : pasteChordFor(application);
}

}  // namespace platform
