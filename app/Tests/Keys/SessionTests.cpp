#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Platform/Session.h"

namespace {

using platform::KeysPath;
using platform::PastePath;
using platform::SessionChoice;
using platform::SessionFacts;

TEST(Session, EachDesktopGetsTheKeysAndThePasteItCanGive) {
  struct Case {
    const char* name;
    SessionFacts facts;
    SessionChoice choice;
  };
  const Case cases[] = {
      {"X11", {.x11Display = true}, {KeysPath::x11, PastePath::x11}},
      // portals are not asked for outside Wayland, and X11 needs no portal
      {"X11 with portals", {.x11Display = true, .globalShortcuts = true, .remoteDesktop = true},
       {KeysPath::x11, PastePath::x11}},
      {"GNOME or KDE on Wayland",
       {.wayland = true, .globalShortcuts = true, .remoteDesktop = true},
       {KeysPath::globalShortcutsPortal, PastePath::remoteDesktopPortal}},
      {"a portal for the paste only",
       {.wayland = true, .remoteDesktop = true},
       {KeysPath::none, PastePath::remoteDesktopPortal}},
      {"a portal for the shortcut only",
       {.wayland = true, .globalShortcuts = true},
       {KeysPath::globalShortcutsPortal, PastePath::copyOnly}},
      {"wlroots with its virtual keyboard",
       {.wayland = true, .virtualKeyboard = true},
       {KeysPath::none, PastePath::virtualKeyboard}},
      {"the portal wins over the virtual keyboard",
       {.wayland = true, .remoteDesktop = true, .virtualKeyboard = true},
       {KeysPath::none, PastePath::remoteDesktopPortal}},
      // Xwayland answers on DISPLAY, but X sees only its own clients there
      {"Wayland with Xwayland and nothing else",
       {.wayland = true, .x11Display = true},
       {KeysPath::none, PastePath::copyOnly}},
      {"neither", {}, {KeysPath::none, PastePath::copyOnly}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionChoice got = platform::chooseSession(c.facts);
    EXPECT_EQ(got.keys, c.choice.keys);
    EXPECT_EQ(got.paste, c.choice.paste);
  }
}

TEST(Session, TheLineSaysWhatIsActiveAndWhatIsNot) {
  EXPECT_EQ(platform::describe({KeysPath::x11, PastePath::x11}), "X11: keys through XInput 2, paste through XTest");
  EXPECT_EQ(platform::describe({KeysPath::none, PastePath::copyOnly}),
            "No global keys on this desktop: bind a key to the program's --toggle command in the desktop's keyboard "
            "settings, or start a take from the tray, no paste: the text stays on the clipboard");
  platform::setActiveSession({KeysPath::globalShortcutsPortal, PastePath::remoteDesktopPortal});
  platform::setPortalTriggers("Super+Space", "");
  EXPECT_EQ(platform::activeSession(),
            "Wayland: keys through the GlobalShortcuts portal, paste through the RemoteDesktop portal; "
            "hold key: Super+Space");
  platform::setPortalTriggers("", "");
}

// The portal's answer comes after the launch line: a bind that failed or
// bound nothing turns the line into "no global keys", and each change of the
// line is told once (the log writes it).
TEST(Session, ThePortalsAnswerChangesTheLineAndIsToldOnce) {
  int told = 0;
  platform::onPortalKeysChanged([&] { ++told; });
  platform::setActiveSession({KeysPath::globalShortcutsPortal, PastePath::virtualKeyboard});
  platform::setPortalKeysBound(false);
  EXPECT_EQ(platform::activeSession(),
            "No global keys on this desktop: bind a key to the program's --toggle command in the desktop's keyboard "
            "settings, or start a take from the tray, paste through the virtual keyboard");
  EXPECT_FALSE(platform::portalKeysBound());
  platform::setPortalKeysBound(false);
  EXPECT_EQ(told, 1);
  platform::setPortalTriggers("", "Ctrl+Alt+Space");  // the portal answered late after all
  platform::setPortalKeysBound(true);
  EXPECT_EQ(platform::activeSession(),
            "Wayland: keys through the GlobalShortcuts portal, paste through the virtual keyboard; "
            "hold key: none yet, to be given in the desktop's shortcut settings; shortcut: Ctrl+Alt+Space");
  EXPECT_TRUE(platform::portalKeysBound());
  EXPECT_EQ(told, 2);
  platform::onPortalKeysChanged(nullptr);
  platform::setPortalTriggers("", "");
}

// KDE binds the hold shortcut with no key: the line says where to give it
// one until the desktop reports it; a refused keyboard is said too, and
// both are told as changes of the line.
TEST(Session, AnUnboundHoldKeyAndRefusedTypingAreSaid) {
  int told = 0;
  platform::onPortalKeysChanged([&] { ++told; });
  platform::setActiveSession({KeysPath::globalShortcutsPortal, PastePath::remoteDesktopPortal});
  EXPECT_FALSE(platform::holdKeyUnbound());  // before the portal answered
  platform::setPortalTriggers("", "Ctrl+Alt+Space");
  platform::setPortalKeysBound(true);
  EXPECT_TRUE(platform::holdKeyUnbound());
  EXPECT_FALSE(platform::noGlobalKeys());
  EXPECT_EQ(platform::activeSession(),
            "Wayland: keys through the GlobalShortcuts portal, paste through the RemoteDesktop portal; "
            "hold key: none yet, to be given in the desktop's shortcut settings; shortcut: Ctrl+Alt+Space");
  platform::setPortalTriggers("Meta+H", "Ctrl+Alt+Space");  // ShortcutsChanged
  platform::setPortalKeysBound(true);
  EXPECT_FALSE(platform::holdKeyUnbound());
  EXPECT_EQ(told, 2);
  platform::setTypingRefused("the desktop refused to let the program type (RemoteDesktop portal), so no paste key was sent");
  EXPECT_EQ(platform::activeSession(),
            "Wayland: keys through the GlobalShortcuts portal, paste through the RemoteDesktop portal; "
            "hold key: Meta+H; shortcut: Ctrl+Alt+Space; typing refused: the desktop refused to let the program "
            "type (RemoteDesktop portal), so no paste key was sent");
  EXPECT_EQ(told, 3);
  platform::setPortalKeysBound(false);  // GNOME 43: no GlobalShortcuts, where the refusal is said too
  EXPECT_TRUE(platform::noGlobalKeys());
  EXPECT_FALSE(platform::holdKeyUnbound());
  EXPECT_EQ(platform::activeSession(),
            "No global keys on this desktop: bind a key to the program's --toggle command in the desktop's keyboard "
            "settings, or start a take from the tray, paste through the RemoteDesktop portal; typing refused: the "
            "desktop refused to let the program type (RemoteDesktop portal), so no paste key was sent");
  platform::setTypingRefused("");
  platform::onPortalKeysChanged(nullptr);
  platform::setPortalTriggers("", "");
  platform::setActiveSession({});
}

// The program runs through Xwayland only where Xwayland answers: forcing the
// X11 backend on a Wayland session without it would stop Qt at start-up.
// Asked for Wayland, it stays there only where the compositor offers a layer
// shell for the talk window, and the log says when it does not.
struct ToolkitCase {
  const char* name;
  const char* wayland;  // WAYLAND_DISPLAY, null for unset
  const char* display;  // DISPLAY
  const char* chosen;   // QT_QPA_PLATFORM before
  const char* expected; // and after
  bool said;            // the log says the program went through Xwayland instead
};

void expectToolkit(const ToolkitCase& c) {
  const auto set = [](const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  };
  set("WAYLAND_DISPLAY", c.wayland);
  set("XDG_SESSION_TYPE", nullptr);
  set("DISPLAY", c.display);
  set("QT_QPA_PLATFORM", c.chosen);
  platform::preferXwayland();
  const char* now = std::getenv("QT_QPA_PLATFORM");
  EXPECT_EQ(now ? std::string(now) : "(unset)", c.expected ? std::string(c.expected) : "(unset)") << c.name;
  EXPECT_EQ(platform::toolkitChoice().rfind("through Xwayland: ", 0) == 0, c.said)
      << c.name << ": " << platform::toolkitChoice();
}

TEST(Session, XwaylandIsPreferredOnlyWhereItRuns) {
  const ToolkitCase cases[] = {
      {"Wayland with Xwayland", "wayland-0", ":0", nullptr, "xcb", false},
      {"Wayland without Xwayland", "wayland-0", nullptr, nullptr, nullptr, false},
      {"Wayland without Xwayland, asked for Wayland", "wayland-0", nullptr, "wayland", "wayland", false},
      {"asked for Wayland where no compositor answers", "/nonexistent/wayland-0", ":0", "wayland", "xcb", true},
      {"the user's own choice of X11", "wayland-0", ":0", "xcb", "xcb", false},
      {"the user's own choice of another backend", "wayland-0", ":0", "offscreen", "offscreen", false},
      {"X11", nullptr, ":0", nullptr, nullptr, false},
  };
  for (const auto& c : cases) expectToolkit(c);
}

TEST(Session, AskedForWaylandTheProgramStaysWhereTheCompositorHasALayerShell) {
  const char* sway = getenv("MURMELO_TEST_WAYLAND");
  if (!sway || !*sway) {
    const char* why = getenv("MURMELO_TEST_WAYLAND_MISSING");
    GTEST_SKIP() << "no Wayland compositor in this test environment: "
                 << (why && *why ? why : "scripts/test-env did not start one (run the tests through it)");
  }
  expectToolkit({"sway, asked for Wayland", sway, ":0", "wayland", "wayland", false});
  expectToolkit({"sway, asked for Wayland and X11 after it", sway, ":0", "wayland;xcb", "wayland;xcb", false});
}

}  // namespace
