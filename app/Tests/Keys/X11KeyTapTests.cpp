// Qt before Xlib: Xlib's macros break Qt's headers.
#include <QCoreApplication>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "Murmelo/Keys.h"
#include "Support/Environment.h"
#include "Support/ManualMainQueue.h"
#include "X11Helpers.h"

namespace murmelo {
namespace {

using keys_testing::User;
using keys_testing::waitUntil;
using platform::KeyEvent;
namespace ev = platform::keyevent;

// The real tap with every event it delivers written down on the way.
class RecordingTap final : public platform::KeyTap {
 public:
  // Keeps a reference, so the vector must outlive the tap and whatever owns the tap.
  explicit RecordingTap(std::vector<KeyEvent>& seen) : seen_(seen) {}
  bool permitted() const override { return tap_.permitted(); }
  bool start(std::function<void(const KeyEvent&)> sink) override {
    // The event is recorded before the sink sees it, so a test can compare the raw stream with
    // what HoldKey made of it. The callback holds `this`, so this object has to stay in place
    // while the tap delivers.
    return tap_.start([this, sink](const KeyEvent& e) {
      seen_.push_back(e);
      if (sink) sink(e);
    });
  }
  bool running() const override { return tap_.running(); }
  void reenable() override { tap_.reenable(); }

 private:
  platform::X11KeyTap tap_;
  std::vector<KeyEvent>& seen_;
};

class X11KeyTapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::requireDisplay();
    keys_testing::ensureApplication();
  }

  // Waits until `n` events arrived, then a moment for any stray one.
  bool events(size_t n) {
    // After sync the server has processed the input, but the events still have to come through
    // Qt's loop. `n` is the total in `seen` since it was last cleared, not the number of new
    // events.
    user.sync();
    return waitUntil([&] { return seen.size() >= n; });
  }

  // Writes each event as type/keyCode/flags, separated by spaces. Zero flags print as a bare 0,
  // since %#llx adds no prefix to zero: pressing and releasing Super_R reads "12/54/0x100010
  // 12/54/0".
  std::string summary() {
    std::string out;
    for (const auto& e : seen) {
      char line[64];
      std::snprintf(line, sizeof line, "%s%u/%lld/%#llx", out.empty() ? "" : " ", e.type,
                    static_cast<long long>(e.keyCode), static_cast<unsigned long long>(e.flags));
      out += line;
    }
    return out;
  }

  User user;
  std::vector<KeyEvent> seen;
};

TEST_F(X11KeyTapTest, RightSuperIsRightCommandWithItsTiming) {
  testing_support::ManualClock clock;
  testing_support::ManualMainQueue queue(clock);
  HoldKey hold(std::make_unique<RecordingTap>(seen), &queue);
  std::vector<std::string> log;
  hold.onDown = [&] { log.push_back("press"); };
  hold.onUp = [&] { log.push_back("talk"); };
  hold.onCancel = [&] { log.push_back("cancel"); };
  hold.onTap = [&] { log.push_back("ask"); };
  ASSERT_TRUE(hold.permitted());
  ASSERT_TRUE(hold.start());
  ASSERT_TRUE(hold.running());

  // Held half a second by the server's own clock: a talk.
  user.press("Super_R");
  user.release("Super_R", 500);
  ASSERT_TRUE(events(2)) << summary();
  ASSERT_EQ(seen.size(), 2u) << summary();
  EXPECT_EQ(seen[0].type, ev::flagsChanged);
  EXPECT_EQ(seen[0].keyCode, 54);
  EXPECT_EQ(seen[0].flags, 0x100010u);
  EXPECT_EQ(seen[1].type, ev::flagsChanged);
  EXPECT_EQ(seen[1].keyCode, 54);
  EXPECT_EQ(seen[1].flags, 0u);
  const uint64_t held = seen[1].timestamp - seen[0].timestamp;
  // The server applies the delay, so the gap can't be shorter than 500 ms; the upper bound leaves
  // a second for a slow machine.
  EXPECT_GE(held, 500'000'000u);
  EXPECT_LT(held, 1'500'000'000u);
  EXPECT_EQ(held % 1'000'000, 0u) << "server milliseconds, in nanoseconds";
  // The test never advances the manual clock, so what tells this talk from the quick tap below is
  // the time stamped on the events. The log is read only after the queue has run what is ready.
  queue.runReady();
  EXPECT_EQ(log, (std::vector<std::string>{"press", "talk"}));

  // A quick tap: too short to talk, short enough to ask.
  log.clear();
  user.tap("Super_R");
  // `seen` still holds the two events of the talk, so the tap's press and release bring it to
  // four.
  ASSERT_TRUE(events(4)) << summary();
  queue.runReady();
  EXPECT_EQ(log, (std::vector<std::string>{"press", "cancel", "ask"}));
}

TEST_F(X11KeyTapTest, ModifierKeysBecomeTheirCodesAndFlags) {
  platform::X11KeyTap tap;
  ASSERT_TRUE(tap.start([&](const KeyEvent& e) { seen.push_back(e); }));
  struct Case {
    const char* keysym;
    int64_t code;
    uint64_t flags;
  } cases[] = {
      {"Super_R", 54, 0x100010}, {"Super_L", 55, 0x100008}, {"Alt_R", 61, 0x80040},
      {"Alt_L", 58, 0x80020},    {"Control_R", 63, 0x800000}, {"Control_L", 59, 0x40001},
      {"Shift_L", 56, 0x20002},  {"Shift_R", 60, 0x20004},
  };
  for (const auto& c : cases) {
    // Cleared for each key, so that two events mean this key's press and its release.
    seen.clear();
    user.tap(c.keysym);
    ASSERT_TRUE(events(2)) << c.keysym << ": " << summary();
    EXPECT_EQ(summary(), "12/" + std::to_string(c.code) + "/" + [&] {
      char b[32];
      std::snprintf(b, sizeof b, "%#llx", static_cast<unsigned long long>(c.flags));
      return std::string(b);
    }() + " 12/" + std::to_string(c.code) + "/0") << c.keysym;
  }
}

TEST_F(X11KeyTapTest, KeysDownCarryTheFlagsAndReleasesOfKeysAreDropped) {
  platform::X11KeyTap tap;
  ASSERT_TRUE(tap.start([&](const KeyEvent& e) { seen.push_back(e); }));
  user.press("Super_R");
  user.press("Alt_R");
  user.tap("c");
  user.tap("Escape");
  user.release("Alt_R");
  user.release("Super_R");
  ASSERT_TRUE(events(6)) << summary();
  // Eight key changes give six events, because the releases of c and Escape are dropped. The flags
  // are those after the change: Super_R's 0x100010 and Alt_R's 0x80040 make 0x180050 until Alt_R
  // goes up, which leaves 0x100010.
  EXPECT_EQ(summary(), "12/54/0x100010 12/61/0x180050 10/8/0x180050 10/53/0x180050 12/61/0x100010 12/54/0");
  for (const auto& e : seen) EXPECT_EQ(e.autorepeat, 0);
}

TEST_F(X11KeyTapTest, AHeldKeyRepeatsAsAutorepeat) {
  platform::X11KeyTap tap;
  ASSERT_TRUE(tap.start([&](const KeyEvent& e) { seen.push_back(e); }));
  user.fastRepeat();
  user.press("c");
  // With the first repeat after 40 ms and one every 20 ms from then on, about a dozen fit into the
  // 300 ms. The exact number varies, so the test doesn't count them.
  user.release("c", 300);
  user.tap("Super_R");  // a marker after the release
  ASSERT_TRUE(events(3)) << summary();
  // Repeats alone can make up the three events above, so this waits for the marker's own release,
  // code 54 with no flags left.
  ASSERT_TRUE(waitUntil([&] { return seen.back().keyCode == 54 && seen.back().flags == 0; })) << summary();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, ev::keyDown);
  EXPECT_EQ(seen[0].autorepeat, 0);
  // Index 0 is the real press and the last two events are the marker's, so only those between must
  // be repeats: of five events, 1 and 2.
  for (size_t i = 1; i + 2 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].type, ev::keyDown);
    EXPECT_EQ(seen[i].autorepeat, 1) << "event " << i;
  }
}

TEST_F(X11KeyTapTest, ScrollingLeavesATapAloneAndClicksSpoilIt) {
  testing_support::ManualClock clock;
  testing_support::ManualMainQueue queue(clock);
  HoldKey hold(std::make_unique<RecordingTap>(seen), &queue);
  std::vector<std::string> log;
  hold.onDown = [&] { log.push_back("press"); };
  hold.onUp = [&] { log.push_back("talk"); };
  hold.onCancel = [&] { log.push_back("cancel"); };
  hold.onTap = [&] { log.push_back("ask"); };
  ASSERT_TRUE(hold.start());

  struct Case {
    unsigned button;
    std::vector<std::string> expected;
    // Super_R's press and release make two. Buttons 4 to 7 are X's scroll buttons and add nothing;
    // another button adds one event for its press and release together.
    size_t events;  // what the tap passes on
  } cases[] = {
      {4, {"press", "cancel", "ask"}, 2}, {5, {"press", "cancel", "ask"}, 2}, {6, {"press", "cancel", "ask"}, 2},
      {7, {"press", "cancel", "ask"}, 2}, {2, {"press", "cancel"}, 3},       {1, {"press", "cancel"}, 3},
      {3, {"press", "cancel"}, 3},        {8, {"press", "cancel"}, 3},
  };
  for (const auto& c : cases) {
    // One HoldKey serves all the cases, so each starts with empty records and must end with
    // Super_R released.
    seen.clear();
    log.clear();
    user.press("Super_R");
    user.button(c.button, true);
    user.button(c.button, false);
    user.release("Super_R");
    // Events keep their order, so once the release is here all before it are.
    user.sync();
    // Waits for the release of Super_R rather than for a count, so an unexpected scroll event
    // would already be in `seen` when its size is checked.
    ASSERT_TRUE(waitUntil([&] { return !seen.empty() && seen.back().keyCode == 54 && seen.back().flags == 0; }))
        << "button " << c.button << ": " << summary();
    EXPECT_EQ(seen.size(), c.events) << "button " << c.button << ": " << summary();
    queue.runReady();
    EXPECT_EQ(log, c.expected) << "button " << c.button;
  }
}

TEST_F(X11KeyTapTest, ModifiersHeldBeforeTheStartCount) {
  user.press("Shift_L");
  // The tap listens on another connection; without this sync, Shift could still go down after the
  // start and arrive as an event.
  user.sync();
  platform::X11KeyTap tap;
  ASSERT_TRUE(tap.start([&](const KeyEvent& e) { seen.push_back(e); }));
  user.press("Super_R");
  user.release("Shift_L");
  user.release("Super_R");
  ASSERT_TRUE(events(3)) << summary();
  // Shift's press came before the start and gives no event, yet its 0x20002 is in the first flags:
  // 0x100010 with 0x20002 is 0x120012. Its release then leaves Super_R's bits alone.
  EXPECT_EQ(summary(), "12/54/0x120012 12/56/0x100010 12/54/0");
}

TEST_F(X11KeyTapTest, StartingTwiceKeepsOneStreamAndReenableKeepsItFlowing) {
  platform::X11KeyTap tap;
  int first = 0, second = 0;
  ASSERT_TRUE(tap.start([&](const KeyEvent&) { ++first; }));
  // A second start succeeds but doesn't replace the sink: the first one gets both the press and
  // the release, the second nothing.
  ASSERT_TRUE(tap.start([&](const KeyEvent&) { ++second; }));
  tap.reenable();
  user.tap("Super_L");
  user.sync();
  ASSERT_TRUE(waitUntil([&] { return first >= 2; }));
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 0);
}

TEST_F(X11KeyTapTest, AWaylandSessionIsNotPermitted) {
  EXPECT_TRUE(platform::x11KeysPermitted());
  // Either variable alone must be enough to refuse, so this one is removed before XDG_SESSION_TYPE
  // is tried. Both belong to the whole process and must be unset for the tests that follow; EXPECT
  // lets the function reach that even when a check fails.
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_FALSE(platform::x11KeysPermitted());
  platform::X11KeyTap tap;
  EXPECT_FALSE(tap.permitted());
  EXPECT_FALSE(tap.start([](const KeyEvent&) {}));
  unsetenv("WAYLAND_DISPLAY");
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  EXPECT_FALSE(platform::x11KeysPermitted());
  setenv("XDG_SESSION_TYPE", "x11", 1);
  EXPECT_TRUE(platform::x11KeysPermitted());
  unsetenv("XDG_SESSION_TYPE");
}

TEST_F(X11KeyTapTest, TheShortcutRecorderGetsKeysInTheProgramsKeySpace) {
  Display* d = user.display();
  auto kc = [&](const char* keysym) { return XKeysymToKeycode(d, XStringToKeysym(keysym)); };
  struct Case {
    const char* keysym;
    unsigned state;
    TapKey expected;
  } cases[] = {
      {"space", ControlMask | Mod1Mask, TapKey{49, 0x1800, "Space"}},
      {"grave", ControlMask, TapKey{50, 0x1000, "`"}},
      {"Return", ShiftMask | Mod4Mask, TapKey{36, 0x300, "\u21a9"}},
      {"a", Mod1Mask, TapKey{0, 0x800, "A"}},
      {"k", ControlMask | LockMask | Mod2Mask, TapKey{40, 0x1000, "K"}},  // lock keys are no part of it
      {"1", ControlMask | ShiftMask, TapKey{18, 0x1200, "!"}},              // Shift still types
      {"F5", Mod4Mask, TapKey{96, 0x100, "?"}},
  };
  for (const auto& c : cases) {
    // The press is built straight from a keycode and a modifier state, so no tap runs and no key
    // is typed. The keycode is looked up by keysym because it depends on the server's keymap.
    const auto press = platform::x11KeyPress(kc(c.keysym), c.state);
    EXPECT_EQ(tapKey(press), c.expected) << c.keysym;
  }
}

}  // namespace
}  // namespace murmelo
