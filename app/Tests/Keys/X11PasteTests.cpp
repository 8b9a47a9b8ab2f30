#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <algorithm>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "Murmelo/Keys.h"
#include "Platform/X11HotKeys.h"
#include "Support/Environment.h"
#include "X11Helpers.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace murmelo {
namespace {

using keys_testing::User;
using keys_testing::waitUntil;

const char* kCheck = "Voxaro's check: these words stay on the clipboard.";

class X11PasteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::requireDisplay();
    keys_testing::ensureApplication();
    Paster::use(&paste);
  }
  void TearDown() override { Paster::use(nullptr); }

  platform::X11Paste paste;
  User user;
};

// The line edit of another process, and what it says.
class Target {
 public:
  Target() {
    process.setProgram(KEYS_PASTE_TARGET);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
  }
  ~Target() {
    process.closeWriteChannel();  // it ends when its input closes
    if (!process.waitForFinished(3000)) process.kill();
    process.waitForFinished(1000);
  }
  bool waitFor(const std::string& line) {
    return waitUntil([&] {
      while (process.canReadLine()) lines.push_back(process.readLine().trimmed().toStdString());
      for (const auto& l : lines)
        if (l == line) return true;
      return false;
    });
  }
  QProcess process;
  std::vector<std::string> lines;
};

TEST_F(X11PasteTest, APasteArrivesInALineEditOfAnotherProcess) {
  ASSERT_TRUE(Paster::permitted());
  Target target;
  ASSERT_TRUE(target.waitFor("ready")) << "the target window never took the focus";
  // The user still holds a modifier of the shortcut when the words are
  // ready and lets go while the paste waits: it must not become
  // Shift+Control+V.
  user.press("Shift_L");
  user.sync();
  QTimer::singleShot(0, [&] { user.release("Shift_L"); });
  EXPECT_EQ(Paster::paste(kCheck, true), PasteOutcome::pasted) << Paster::why();
  EXPECT_TRUE(target.waitFor(std::string("text:") + kCheck)) << "lines: " << target.lines.size();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), kCheck);

  // The second paste goes after the first: the clipboard holds the second text.
  EXPECT_EQ(Paster::paste(" and more", true), PasteOutcome::pasted);
  EXPECT_TRUE(target.waitFor(std::string("text:") + kCheck + " and more"));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), " and more");
}

// A bare window of another process with the given WM_CLASS, and the keys it got.
class ChordRecorder {
 public:
  ChordRecorder(const char* instance, const char* className) {
    process.setProgram(KEYS_CHORD_RECORDER);
    process.setArguments({instance, className});
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
  }
  ~ChordRecorder() {
    process.closeWriteChannel();
    if (!process.waitForFinished(3000)) process.kill();
    process.waitForFinished(1000);
  }
  bool waitFor(const std::string& line) {
    return waitUntil([&] {
      while (process.canReadLine()) lines.push_back(process.readLine().trimmed().toStdString());
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }
  QProcess process;
  std::vector<std::string> lines;
};

TEST_F(X11PasteTest, TerminalsGetControlShiftVXtermShiftInsertAndOtherWindowsControlV) {
  struct Case {
    const char* instance;
    const char* className;
    const char* expected;
  };
  const Case cases[] = {
      {"gedit", "Gedit", "press v control"},
      {"xterm", "XTerm", "press Insert shift"},
      {"gnome-terminal-server", "Gnome-terminal", "press v control+shift"},
      {"kitty", "SomethingElse", "press v control+shift"},  // the instance name alone tells it
      {"notes", "Notes", "press v control"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.className);
    ChordRecorder window(c.instance, c.className);
    ASSERT_TRUE(window.waitFor("ready"));
    EXPECT_EQ(Paster::paste("chord", true), PasteOutcome::pasted);
    // A marker: every key of the paste has arrived before it.
    user.tap("x");
    user.sync();
    ASSERT_TRUE(window.waitFor("press x -"));
    // The keys in order: the chord's modifiers are not key presses the
    // recorder prints (their keysyms are), so only V and the marker count.
    std::vector<std::string> presses;
    for (const auto& l : window.lines)
      if (l.rfind("press v", 0) == 0 || l.rfind("press x", 0) == 0 || l.rfind("press Insert", 0) == 0)
        presses.push_back(l);
    EXPECT_EQ(presses, (std::vector<std::string>{c.expected, "press x -"}));
  }
}

// The words are ready while the user still holds the start/stop shortcut
// that stopped the take: its grab sends every key to us, so the chord goes
// out only once the hand has let go, and none of the hand's keys is pressed
// or let go for it.
TEST_F(X11PasteTest, ThePasteWaitsUntilTheShortcutsKeysAreUp) {
  platform::X11HotKeys hotKeys;
  int fired = 0;
  hotKeys.setPressed([&](uint32_t) { ++fired; });
  ASSERT_TRUE(hotKeys.grab(1, 49, 0x1800));  // Control+Option+Space
  struct Case {
    const char* name;
    std::vector<const char*> letGo;  // in this order, while the paste waits
  };
  const Case cases[] = {
      {"in reverse", {"space", "Alt_L", "Control_L"}},
      {"the modifiers first", {"Control_L", "Alt_L", "space"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChordRecorder window("gedit", "Gedit");
    ASSERT_TRUE(window.waitFor("ready"));
    const int before = fired;
    for (const char* key : {"Control_L", "Alt_L", "space"}) user.press(key);
    user.sync();
    ASSERT_TRUE(waitUntil([&] { return fired == before + 1; })) << "the shortcut did not fire";
    QTimer::singleShot(0, [&] {
      for (const char* key : c.letGo) user.release(key);
    });
    EXPECT_EQ(Paster::paste("chord", true), PasteOutcome::pasted) << Paster::why();
    user.tap("x");
    user.sync();
    ASSERT_TRUE(window.waitFor("press x -"));
    std::vector<std::string> seen;  // after the hand's own Control and Alt
    for (const auto& l : window.lines)
      if (l.rfind("press v", 0) == 0 || l.rfind("press x", 0) == 0 || l.rfind("press space", 0) == 0)
        seen.push_back(l);
    EXPECT_EQ(seen, (std::vector<std::string>{"press v control", "press x -"}));
  }
}

// A key held on past the bound: the text stays on the clipboard, nothing is
// typed beside the key, and the log can say why.
TEST_F(X11PasteTest, AKeyHeldPastTheBoundLeavesTheTextCopiedAndSaysWhy) {
  ChordRecorder window("gedit", "Gedit");
  ASSERT_TRUE(window.waitFor("ready"));
  user.press("Shift_L");
  user.sync();
  EXPECT_EQ(Paster::paste("held", true), PasteOutcome::copied);
  EXPECT_EQ(Paster::why(), "a key was still held down 2 s after the words were ready, so no paste key was sent");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "held");
  user.release("Shift_L");
  user.tap("x");
  user.sync();
  ASSERT_TRUE(window.waitFor("press x -"));
  for (const auto& l : window.lines) EXPECT_NE(l.rfind("press v", 0), 0u) << l;
}

TEST_F(X11PasteTest, CopyingOnlyLeavesTheTextAndTypesNothing) {
  Target target;
  ASSERT_TRUE(target.waitFor("ready"));
  EXPECT_EQ(Paster::paste("only copied", false), PasteOutcome::copied);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "only copied");
  // A marker typed after it is the first thing the target sees.
  user.tap("x");
  user.sync();
  EXPECT_TRUE(target.waitFor("text:x"));
  EXPECT_EQ(target.lines.size(), 2u);  // "ready", "text:x"
}

TEST_F(X11PasteTest, TheSelfPasteReachesTheProgramsOwnFocusedWidget) {
  QLineEdit edit;
  edit.show();
  edit.activateWindow();
  edit.setFocus();
  ASSERT_TRUE(waitUntil([&] { return edit.hasFocus() && QGuiApplication::focusObject() == &edit; }));
  paste.copy("to myself", true);
  ASSERT_TRUE(paste.sendPaste(true));
  EXPECT_TRUE(waitUntil([&] { return edit.text() == "to myself"; })) << edit.text().toStdString();
}

TEST_F(X11PasteTest, TheSelfPasteSendsNoKeysToTheDesktop) {
  // Whatever has the focus, no XTest key leaves the program: a tap sees none.
  platform::X11KeyTap tap;
  std::vector<platform::KeyEvent> seen;
  ASSERT_TRUE(tap.start([&](const platform::KeyEvent& e) { seen.push_back(e); }));
  QLineEdit edit;
  edit.show();
  edit.activateWindow();
  edit.setFocus();
  ASSERT_TRUE(waitUntil([&] { return edit.hasFocus(); }));
  paste.copy("quiet", true);
  ASSERT_TRUE(paste.sendPaste(true));
  ASSERT_TRUE(waitUntil([&] { return edit.text() == "quiet"; }));
  user.tap("Super_L");  // a marker: everything before it has arrived
  user.sync();
  ASSERT_TRUE(waitUntil([&] { return seen.size() >= 2; }));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].keyCode, 55);
}

TEST_F(X11PasteTest, WithoutAFocusedWidgetTheSelfPasteIsOnlyACopy) {
  ASSERT_EQ(QGuiApplication::focusObject(), nullptr);
  paste.copy("nowhere", true);
  EXPECT_FALSE(paste.sendPaste(true));
}

TEST_F(X11PasteTest, WithNoWindowToTakeItTheKeystrokeIsNotSent) {
  Display* d = user.display();
  const Window root = DefaultRootWindow(d);
  // The focus follows the pointer, and the pointer is over the bare root.
  XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
  XWarpPointer(d, None, root, 0, 0, 0, 0, 1900, 1070);
  user.sync();
  const std::string why = "no window had the keyboard focus, so no paste key was sent";
  EXPECT_EQ(Paster::paste("for nobody", true), PasteOutcome::copied);
  EXPECT_EQ(Paster::why(), why);
  XSetInputFocus(d, None, RevertToNone, CurrentTime);
  user.sync();
  EXPECT_EQ(Paster::paste("for nobody", true), PasteOutcome::copied);
  EXPECT_EQ(Paster::why(), why);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "for nobody");

  // A window under the pointer takes it.
  Window w = XCreateSimpleWindow(d, root, 1800, 1000, 120, 80, 0, 0, 0);
  XMapWindow(d, w);
  XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
  user.sync();
  EXPECT_EQ(Paster::paste("for the window", true), PasteOutcome::pasted);
  EXPECT_EQ(Paster::why(), "");
  XDestroyWindow(d, w);
  user.sync();
}

TEST_F(X11PasteTest, OnWaylandNothingIsTypedAndTheOutcomeIsCopied) {
  EXPECT_TRUE(platform::x11PastePermitted());
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_FALSE(platform::x11PastePermitted());
  {
    platform::X11Paste wayland;
    EXPECT_FALSE(wayland.permitted());
    Paster::use(&wayland);
    EXPECT_EQ(Paster::paste("kept", true), PasteOutcome::copied);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "kept");
    Paster::use(&paste);
  }
  unsetenv("WAYLAND_DISPLAY");
}

// ---- the application in front -------------------------------------------------

class FrontAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::requireDisplay();
    d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  }
  void TearDown() override {
    XDeleteProperty(d, DefaultRootWindow(d), active);
    XSync(d, False);
    XCloseDisplay(d);
  }
  Window window() { return XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0); }
  void activate(Window w) {
    XChangeProperty(d, DefaultRootWindow(d), active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&w), 1);
    XSync(d, False);
  }
  Display* d = nullptr;
  Atom active = None;
};

TEST_F(FrontAppTest, TheActiveWindowsClassElseItsProcess) {
  platform::X11FrontApp front;
  EXPECT_EQ(front.name(), "");  // no window manager has said anything yet

  Window w = window();
  char name[] = "probe", cls[] = "VoxaroProbe";
  XClassHint hint{name, cls};
  XSetClassHint(d, w, &hint);
  activate(w);
  EXPECT_EQ(front.name(), "VoxaroProbe");

  Window nameless = window();
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(d, nameless, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  activate(nameless);
  EXPECT_EQ(front.name(), "KeysX11Tests");

  XDestroyWindow(d, w);
  activate(w);  // a window that is gone by now
  EXPECT_EQ(front.name(), "");
  activate(None);
  EXPECT_EQ(front.name(), "");
}

TEST_F(FrontAppTest, WithoutAWindowManagerTheFocusedWindowsApplication) {
  platform::X11FrontApp front;
  Window top = window();
  char name[] = "editor", cls[] = "FocusedEditor";
  XClassHint hint{name, cls};
  XSetClassHint(d, top, &hint);
  Window inner = XCreateSimpleWindow(d, top, 0, 0, 5, 5, 0, 0, 0);
  XMapWindow(d, top);
  XMapWindow(d, inner);
  XSync(d, False);
  XSetInputFocus(d, inner, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  EXPECT_EQ(front.name(), "FocusedEditor");
  activate(None);  // a window manager that says nothing is active wins
  EXPECT_EQ(front.name(), "");
  XDeleteProperty(d, DefaultRootWindow(d), active);
  XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
  XDestroyWindow(d, top);
  XSync(d, False);
  EXPECT_EQ(front.name(), "");
}

}  // namespace
}  // namespace murmelo
