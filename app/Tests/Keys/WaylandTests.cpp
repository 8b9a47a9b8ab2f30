// The virtual keyboard's paste against a real compositor: the headless sway
// that scripts/test-env starts, and a Wayland window that records its keys.
#include <QApplication>
#include <QImage>
#include <QClipboard>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <stdlib.h>

#include <algorithm>

#include "FakePortal.h"
#include "Murmelo/Keys.h"
#include "Platform/LayerPanel.h"
#include "Platform/Session.h"
#include "Platform/VirtualKeyboard.h"
#include "Platform/WaylandFrontApp.h"
#include "Support/Environment.h"
#include "WaylandRecorder.h"
#include "X11Helpers.h"

namespace murmelo {
namespace {

using keys_testing::compositor;
using keys_testing::waitUntil;
using Recorder = keys_testing::WaylandRecorder;

class WaylandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!compositor()) {
      const char* why = getenv("MURMELO_TEST_WAYLAND_MISSING");
      GTEST_SKIP() << "no Wayland compositor in this test environment: "
                   << (why && *why ? why : "scripts/test-env did not start one (run the tests through it)");
    }
    keys_testing::ensureApplication();
  }
};

std::string key(int code, int state, int mods) {
  return "key " + std::to_string(code) + " " + std::to_string(state) + " mods " + std::to_string(mods);
}

TEST_F(WaylandTest, TheCompositorOffersTheVirtualKeyboard) {
  EXPECT_TRUE(platform::VirtualKeyboard::offered(compositor()));
  EXPECT_FALSE(platform::VirtualKeyboard::offered("/nonexistent/wayland-socket"));
}

std::string wlPaste(bool primary = false);

TEST_F(WaylandTest, TheActiveWindowsAppIdChoosesTheChordControlVOrForTerminalsControlShiftV) {
  platform::WaylandFrontApp front(compositor());
  platform::VirtualKeyboard keyboard(compositor(), [&] { return platform::pasteChordFor(front.name()); });
  ASSERT_TRUE(keyboard.permitted());
  Paster::use(&keyboard);

  const int control = 4, shift = 1;  // the US keymap's modifier masks
  {
    Recorder window("org.gnome.TextEditor");
    ASSERT_TRUE(window.waitFor("ready")) << "the window never got the keyboard focus";
    EXPECT_EQ(front.name(), "org.gnome.TextEditor");
    EXPECT_EQ(Paster::paste("to the editor", true), PasteOutcome::pasted);
    ASSERT_TRUE(waitUntil([&] {
      window.read();
      return window.keys().size() >= 4;
    }));
    EXPECT_EQ(window.keys(), (std::vector<std::string>{key(KEY_LEFTCTRL, 1, 0), key(KEY_V, 1, control),
                                                       key(KEY_V, 0, control), key(KEY_LEFTCTRL, 0, control)}));
  }
  {
    Recorder window("foot");
    ASSERT_TRUE(window.waitFor("ready"));
    EXPECT_EQ(front.name(), "foot");
    EXPECT_EQ(Paster::paste("to the terminal", true), PasteOutcome::pasted);
    ASSERT_TRUE(waitUntil([&] {
      window.read();
      return window.keys().size() >= 6;
    }));
    EXPECT_EQ(window.keys(),
              (std::vector<std::string>{key(KEY_LEFTCTRL, 1, 0), key(KEY_LEFTSHIFT, 1, control),
                                        key(KEY_V, 1, control | shift), key(KEY_V, 0, control | shift),
                                        key(KEY_LEFTSHIFT, 0, control | shift), key(KEY_LEFTCTRL, 0, control)}));
  }
  {
    // Stock xterm pastes PRIMARY with Shift+Insert and binds no Control chord.
    Recorder window("XTerm");
    ASSERT_TRUE(window.waitFor("ready"));
    EXPECT_EQ(Paster::paste("to xterm", true), PasteOutcome::pasted);
    ASSERT_TRUE(waitUntil([&] {
      window.read();
      return window.keys().size() >= 4;
    }));
    EXPECT_EQ(window.keys(), (std::vector<std::string>{key(KEY_LEFTSHIFT, 1, 0), key(KEY_INSERT, 1, shift),
                                                       key(KEY_INSERT, 0, shift), key(KEY_LEFTSHIFT, 0, shift)}));
    EXPECT_EQ(wlPaste(true), "to xterm");
    EXPECT_EQ(wlPaste(), "to xterm");
  }
  Paster::use(nullptr);
  EXPECT_EQ(front.name(), "");  // no window left
}

TEST_F(WaylandTest, ReadingTheWindowListLeavesTheWindowsAlone) {
  platform::VirtualKeyboard keyboard(compositor());  // a seat with a keyboard, for the focus
  Recorder window("org.example.Notes");
  ASSERT_TRUE(window.waitFor("ready"));
  auto front = std::make_unique<platform::WaylandFrontApp>(compositor());
  ASSERT_TRUE(waitUntil([&] { return front->name() == "org.example.Notes"; }));
  front.reset();  // lets go of every window's handle
  platform::WaylandFrontApp again(compositor());
  EXPECT_EQ(again.name(), "org.example.Notes");
  // A marker through the compositor: a close it passed on would reach the
  // window before these keys.
  ASSERT_TRUE(keyboard.sendPaste(false));
  ASSERT_TRUE(waitUntil([&] {
    window.read();
    return window.keys().size() >= 4;
  }));
  EXPECT_EQ(std::count(window.lines.begin(), window.lines.end(), "closed"), 0);
  EXPECT_NE(window.process.state(), QProcess::NotRunning);
  EXPECT_EQ(platform::WaylandFrontApp("/nonexistent/wayland-socket").name(), "");
}

// What a native Wayland program pastes (wl-paste, which reads the
// compositor's clipboard without a window), run beside our event loop,
// which serves our side of the clipboard.
std::string wlPaste(bool primary) {
  QProcess paste;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("WAYLAND_DISPLAY", compositor());
  paste.setProcessEnvironment(env);
  paste.start("wl-paste", primary ? QStringList{"--no-newline", "--primary"} : QStringList{"--no-newline"});
  waitUntil([&] { return paste.state() == QProcess::NotRunning; });
  return paste.readAllStandardOutput().toStdString();
}

TEST_F(WaylandTest, WhatIsCopiedANativeWaylandProgramPastesWithoutAnyFocus) {
  platform::VirtualKeyboard keyboard(compositor());
  ASSERT_TRUE(keyboard.permitted());
  Paster::use(&keyboard);
  const std::string words = "Dictated on Wayland: \u00e4\u00f6\u00fc \u2014 and more";
  EXPECT_EQ(Paster::paste(words, false), PasteOutcome::copied);
  EXPECT_EQ(wlPaste(), words);

  Paster::paste("the second take", false);
  EXPECT_EQ(wlPaste(), "the second take");

  // Another program copies: ours steps back, and the next copy is ours again.
  QProcess other;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("WAYLAND_DISPLAY", compositor());
  other.setProcessEnvironment(env);
  other.start("wl-copy", {"--foreground", "someone else's"});  // it serves until the clipboard changes hands
  EXPECT_TRUE(waitUntil([&] { return wlPaste() == "someone else's"; }));
  Paster::paste("ours again", false);
  EXPECT_EQ(wlPaste(), "ours again");
  EXPECT_TRUE(waitUntil([&] { return other.state() == QProcess::NotRunning; }));
  Paster::use(nullptr);
}

// The session as the program finds it at start-up, for real: the
// environment, the X display, the portals on the bus (ours), the compositor.
TEST_F(WaylandTest, TheSessionFoundAtStartUpChoosesTheKeysAndThePaste) {
  testing_support::requireSessionBus();
  using platform::KeysPath;
  using platform::PastePath;
  struct Environment {
    const char* wayland;
    const char* type;
  };
  auto detect = [](Environment e) {
    auto put = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
    put("WAYLAND_DISPLAY", e.wayland);
    put("XDG_SESSION_TYPE", e.type);
    const auto choice = platform::chooseSession(platform::detectSession());
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    return choice;
  };
  const platform::SessionChoice x11{KeysPath::x11, PastePath::x11};
  EXPECT_EQ(detect({nullptr, nullptr}), x11);
  EXPECT_EQ(detect({nullptr, "x11"}), x11);
  {
    keys_testing::FakePortal portal({});
    EXPECT_EQ(detect({nullptr, nullptr}), x11);  // portals count only under Wayland
    EXPECT_EQ(detect({compositor(), nullptr}),
              (platform::SessionChoice{KeysPath::globalShortcutsPortal, PastePath::remoteDesktopPortal}));
  }
  {
    keys_testing::FakePortal portal({.globalShortcuts = true, .remoteDesktop = false});
    EXPECT_EQ(detect({compositor(), "wayland"}),
              (platform::SessionChoice{KeysPath::globalShortcutsPortal, PastePath::virtualKeyboard}));
  }
  EXPECT_EQ(detect({compositor(), nullptr}), (platform::SessionChoice{KeysPath::none, PastePath::virtualKeyboard}));
  // A Wayland session whose compositor does not answer: nothing but the clipboard.
  EXPECT_EQ(detect({"/nonexistent/wayland-socket", "wayland"}),
            (platform::SessionChoice{KeysPath::none, PastePath::copyOnly}));
}

TEST_F(WaylandTest, WithoutTheCompositorNothingIsTypedAndTheOutcomeIsCopied) {
  platform::VirtualKeyboard keyboard("/nonexistent/wayland-socket");
  EXPECT_FALSE(keyboard.permitted());
  Paster::use(&keyboard);
  EXPECT_EQ(Paster::paste("kept", true), PasteOutcome::copied);
  EXPECT_EQ(Paster::why(), "the compositor gave the program no keyboard to type with, so no paste key was sent");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "kept");
  Paster::use(nullptr);
}

// ---- the talk panel natively on Wayland -------------------------------------------

TEST_F(WaylandTest, TheTalkPanelsLayerSurfaceLeavesTheKeyboardWithTheWindowBelow) {
  platform::VirtualKeyboard keyboard(compositor());  // a seat with a keyboard, for the focus
  ASSERT_TRUE(keyboard.permitted());
  Paster::use(&keyboard);
  Recorder window("org.gnome.TextEditor");
  ASSERT_TRUE(window.waitFor("ready"));

  ASSERT_TRUE(platform::LayerPanel::offered(compositor()));
  EXPECT_FALSE(platform::LayerPanel::offered("/nonexistent/wayland-socket"));
  platform::LayerPanel panel(QSize(260, 64), compositor());
  ASSERT_TRUE(panel.usable());
  QImage frame(260, 64, QImage::Format_ARGB32_Premultiplied);
  frame.fill(QColor(20, 20, 22, 230));
  panel.show(QPoint(100, 200));
  panel.present(frame);
  ASSERT_TRUE(waitUntil([&] { return panel.mapped(); })) << "the compositor never showed the panel";
  panel.move(QPoint(140, 180));
  panel.present(frame);

  // The paste that follows lands in the window below: it kept the keyboard.
  EXPECT_EQ(Paster::paste("below", true), PasteOutcome::pasted);
  ASSERT_TRUE(waitUntil([&] {
    window.read();
    return window.keys().size() >= 4;
  }));
  EXPECT_EQ(std::count(window.lines.begin(), window.lines.end(), "leave"), 0) << "the panel took the keyboard";
  panel.hide();
  EXPECT_FALSE(panel.visible());

  // What a plain window does when it maps, which the panel must not.
  Recorder other("org.example.Other");
  ASSERT_TRUE(other.waitFor("ready"));
  EXPECT_TRUE(window.waitFor("leave"));
  Paster::use(nullptr);
}

}  // namespace
}  // namespace murmelo
