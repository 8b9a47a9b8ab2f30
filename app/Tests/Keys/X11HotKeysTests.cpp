#include <QCoreApplication>

#include <gtest/gtest.h>

#include "Murmelo/Keys.h"
#include "Platform/X11Connection.h"
#include "Support/Environment.h"
#include "X11Helpers.h"

namespace murmelo {
namespace {

using keys_testing::User;
using keys_testing::waitUntil;

// Another program on the same display, holding keys of its own.
class OtherClient {
 public:
  OtherClient() : connection_(platform::x11::Connection::open()) {
    if (!connection_) throw std::runtime_error("the other client's X connection does not open");
  }
  // Whether the server let it take the combination.
  bool grab(const char* keysym, unsigned mask) {
    Display* d = connection_->display();
    platform::x11::Connection::Trap trap(*connection_);
    XGrabKey(d, XKeysymToKeycode(d, XStringToKeysym(keysym)), mask, connection_->root(), False, GrabModeAsync,
             GrabModeAsync);
    return trap.errors().empty();
  }
  void ungrab(const char* keysym, unsigned mask) {
    Display* d = connection_->display();
    XUngrabKey(d, XKeysymToKeycode(d, XStringToKeysym(keysym)), mask, connection_->root());
    XSync(d, False);
  }

 private:
  std::unique_ptr<platform::x11::Connection> connection_;
};

class X11HotKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::requireDisplay();
    keys_testing::ensureApplication();
    keys = std::make_unique<HotKeys>(std::make_unique<platform::X11HotKeys>());
  }

  // Types the combination and waits until a marker key, grabbed too, has
  // come back, so every press before it has been seen.
  void type(std::vector<const char*> modifiers, const char* key) {
    for (auto m : modifiers) user.press(m);
    user.tap(key);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) user.release(*it);
    settle();
  }
  void settle() {
    if (!keys->registered(99)) {
      ASSERT_TRUE(keys->registerKey(99, 122, 0, [this] { ++markers; }));  // F1
    }
    const int before = markers;
    user.tap("F1");
    user.sync();
    ASSERT_TRUE(waitUntil([&] { return markers > before; }));
  }

  User user;
  std::unique_ptr<HotKeys> keys;
  std::vector<std::string> fired;
  int markers = 0;
  std::function<void()> fire(std::string what) {
    return [this, what] { fired.push_back(what); };
  }
};

TEST_F(X11HotKeysTest, TheShortcutFiresWhateverTheLockKeys) {
  ASSERT_TRUE(keys->registerKey(1, 49, 0x1800, fire("space")));
  type({"Control_L", "Alt_L"}, "space");
  EXPECT_EQ(fired, std::vector<std::string>{"space"});

  // With Caps Lock on, then Num Lock on too.
  user.tap("Caps_Lock");
  type({"Control_L", "Alt_L"}, "space");
  user.tap("Num_Lock");
  type({"Control_L", "Alt_L"}, "space");
  user.tap("Caps_Lock");
  type({"Control_L", "Alt_L"}, "space");
  user.tap("Num_Lock");
  EXPECT_EQ(fired.size(), 4u);

  // Other modifiers are another combination.
  type({"Control_L", "Alt_L", "Shift_L"}, "space");
  type({"Control_L"}, "space");
  type({}, "space");
  EXPECT_EQ(fired.size(), 4u);
}

TEST_F(X11HotKeysTest, EachModifierBitIsItsKey) {
  struct Case {
    int64_t modifiers;
    std::vector<const char*> held;
  } cases[] = {
      {0x1000, {"Control_L"}}, {0x800, {"Alt_L"}},   {0x200, {"Shift_L"}},
      {0x100, {"Super_L"}},    {0x300, {"Shift_L", "Super_R"}}, {0, {}},
  };
  for (const auto& c : cases) {
    fired.clear();
    ASSERT_TRUE(keys->registerKey(1, 40, c.modifiers, fire("k"))) << c.modifiers;  // K
    type(c.held, "k");
    EXPECT_EQ(fired, std::vector<std::string>{"k"}) << c.modifiers;
    keys->unregisterKey(1);
  }
}

TEST_F(X11HotKeysTest, AHeldShortcutFiresOnce) {
  ASSERT_TRUE(keys->registerKey(1, 49, 0x1800, fire("space")));
  user.fastRepeat();
  user.press("Control_L");
  user.press("Alt_L");
  user.press("space");
  user.release("space", 300);  // some repeats at 20 ms
  user.release("Alt_L");
  user.release("Control_L");
  settle();
  EXPECT_EQ(fired, std::vector<std::string>{"space"});
  type({"Control_L", "Alt_L"}, "space");
  EXPECT_EQ(fired.size(), 2u);
}

TEST_F(X11HotKeysTest, AShortcutAnotherClientHoldsIsRefusedWithNoGrabLeft) {
  OtherClient other;
  ASSERT_TRUE(other.grab("k", ControlMask | ShiftMask));
  ASSERT_TRUE(keys->registerKey(1, 49, 0x1800, fire("space")));
  EXPECT_FALSE(keys->registerKey(1, 40, 0x1200, fire("k")));
  EXPECT_FALSE(keys->registered(1));
  type({"Control_L", "Alt_L"}, "space");  // the old key went with the failure
  EXPECT_TRUE(fired.empty());

  // The other holds only the Caps Lock variant: our three others are given back.
  other.ungrab("k", ControlMask | ShiftMask);
  ASSERT_TRUE(other.grab("k", ControlMask | ShiftMask | LockMask));
  EXPECT_FALSE(keys->registerKey(1, 40, 0x1200, fire("k")));
  EXPECT_TRUE(other.grab("k", ControlMask | ShiftMask));
  EXPECT_TRUE(other.grab("k", ControlMask | ShiftMask | Mod2Mask));
  EXPECT_TRUE(other.grab("k", ControlMask | ShiftMask | Mod2Mask | LockMask));
}

TEST_F(X11HotKeysTest, ReplacingAndRemovingGiveTheOldKeyBack) {
  OtherClient other;
  ASSERT_TRUE(keys->registerKey(1, 49, 0x1800, fire("space")));
  EXPECT_FALSE(other.grab("space", ControlMask | Mod1Mask));
  ASSERT_TRUE(keys->registerKey(1, 40, 0x1800, fire("k")));
  EXPECT_TRUE(other.grab("space", ControlMask | Mod1Mask));
  other.ungrab("space", ControlMask | Mod1Mask);
  type({"Control_L", "Alt_L"}, "space");
  type({"Control_L", "Alt_L"}, "k");
  EXPECT_EQ(fired, std::vector<std::string>{"k"});

  keys->unregisterKey(1);
  EXPECT_TRUE(other.grab("k", ControlMask | Mod1Mask));
  keys->unregisterKey(1);  // nothing left: nothing happens
}

TEST_F(X11HotKeysTest, AShortcutFollowsItsKeyToANewKeymap) {
  ASSERT_TRUE(keys->registerKey(1, 49, 0x1800, fire("space")));
  Display* d = user.display();
  const KeyCode space = XKeysymToKeycode(d, XStringToKeysym("space"));
  int low = 0, high = 0;
  XDisplayKeycodes(d, &low, &high);
  int per = 0;
  KeySym* all = XGetKeyboardMapping(d, low, high - low + 1, &per);
  ASSERT_NE(all, nullptr);
  // A keycode without any keysym takes the Space bar's.
  int spare = 0;
  for (int kc = high; kc >= low && !spare; --kc) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && all[(kc - low) * per + i] == NoSymbol;
    if (empty && kc != space) spare = kc;
  }
  ASSERT_NE(spare, 0);
  std::vector<KeySym> spaceSyms(all + (space - low) * per, all + (space - low + 1) * per);
  std::vector<KeySym> none(per, NoSymbol);
  XFree(all);
  XChangeKeyboardMapping(d, spare, per, spaceSyms.data(), 1);
  XChangeKeyboardMapping(d, space, per, none.data(), 1);
  user.sync();
  settle();  // the new keymap has reached the registry

  for (int kc : {spare, static_cast<int>(space)}) {  // the old keycode is no longer Space
    user.press("Control_L");
    user.press("Alt_L");
    user.tapKeycode(kc);
    user.release("Alt_L");
    user.release("Control_L");
    settle();
    EXPECT_EQ(fired, std::vector<std::string>{"space"}) << "after keycode " << kc;
  }

  XChangeKeyboardMapping(d, space, per, spaceSyms.data(), 1);
  XChangeKeyboardMapping(d, spare, per, none.data(), 1);
  user.sync();
  settle();
  type({"Control_L", "Alt_L"}, "space");
  EXPECT_EQ(fired.size(), 2u);
}

TEST_F(X11HotKeysTest, EscapeWhileRecordingAndKeysWithoutAnX11Key) {
  ASSERT_TRUE(keys->registerKey(2, 53, 0, fire("esc")));
  type({}, "Escape");
  EXPECT_EQ(fired, std::vector<std::string>{"esc"});
  EXPECT_FALSE(keys->registerKey(3, 0xFFFFFFFFll, 0x1000, fire("none")));
  EXPECT_FALSE(keys->registerKey(3, 62, 0x1000, fire("none")));     // right Control is fn here
  EXPECT_FALSE(keys->registerKey(3, 49, 0x1000 | 0x400, fire("x")));  // a modifier X11 has no key for
}

}  // namespace
}  // namespace murmelo

namespace murmelo {
namespace {

// The delegate makes its registry at construction, which may come before
// the application object; the keys must still fire once the loop runs.
TEST(X11HotKeysEarly, ARegistryMadeBeforeTheApplicationStillHears) {
  testing_support::requireDisplay();
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, with no application yet
  EXPECT_EXIT(
      {
        const bool early = QCoreApplication::instance() == nullptr;
        HotKeys keys(std::make_unique<platform::X11HotKeys>());
        keys_testing::ensureApplication();
        int fired = 0;
        const bool registered = keys.registerKey(1, 49, 0x1800, [&] { ++fired; });
        keys_testing::User user;
        user.press("Control_L");
        user.press("Alt_L");
        user.tap("space");
        user.release("Alt_L");
        user.release("Control_L");
        user.sync();
        const bool heard = keys_testing::waitUntil([&] { return fired == 1; });
        // The application's own X connection came after ours: a refusal
        // must still be seen as one.
        OtherClient other;
        const bool otherGrabbed = other.grab("k", ControlMask | ShiftMask);
        const bool refused = !keys.registerKey(2, 40, 0x1200, [] {});
        std::exit(early && registered && heard && otherGrabbed && refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace murmelo
