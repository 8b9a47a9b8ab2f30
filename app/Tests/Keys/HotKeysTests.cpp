/*
 * Drives HotKeys through a fake grabber that logs grabs and releases as text and can simulate
 * presses. The tests compare that log with the names the handlers push into a list, so both the
 * order of calls and the handler that ran are checked. Fixture and grabber share one state object,
 * through which a simulated press reaches HotKeys.
 */
#include <gtest/gtest.h>

#include "Murmelo/Keys.h"
#include "Support/Keys/FakeKeys.h"

namespace murmelo {
namespace {

using testing_support::FakeHotKeyGrabber;

class HotKeysTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so grabs must stay above keys, whose grabber is built
  // from it.
  HotKeysTest() : keys(std::make_unique<FakeHotKeyGrabber>(grabs)) {}
  FakeHotKeyGrabber::Shared grabs;
  HotKeys keys;
  std::vector<std::string> fired;
  std::function<void()> fire(std::string what) {
    return [this, what] { fired.push_back(what); };
  }
};

TEST_F(HotKeysTest, RegisteringAnIdAgainReleasesTheFirstKeyBeforeTheSecond) {
  EXPECT_TRUE(keys.registerKey(1, 49, 0x1800, fire("space")));
  EXPECT_TRUE(keys.registerKey(1, 40, 0x100, fire("k")));
  // The log prints modifiers in decimal: 0x1800 is 6144, 0x100 is 256.
  EXPECT_EQ(grabs.calls, (std::vector<std::string>{"grab 1 49 6144", "release 1", "grab 1 40 256"}));
  grabs.press(49, 0x1800);
  grabs.press(40, 0x100);
  EXPECT_EQ(fired, std::vector<std::string>{"k"});
}

TEST_F(HotKeysTest, AKeyAnotherProgramHoldsLeavesTheIdWithoutAny) {
  ASSERT_TRUE(keys.registerKey(1, 49, 0x1800, fire("space")));
  grabs.taken.insert({40, 0x100});
  // The old key is released before the new grab is tried, so a failed grab does not bring space
  // back.
  EXPECT_FALSE(keys.registerKey(1, 40, 0x100, fire("k")));
  EXPECT_FALSE(keys.registered(1));
  EXPECT_TRUE(grabs.grabs.empty());
  grabs.press(49, 0x1800);
  grabs.press(40, 0x100);
  EXPECT_TRUE(fired.empty());
}

TEST_F(HotKeysTest, OutOfRangeKeysAreRefusedWithoutAGrab) {
  ASSERT_TRUE(keys.registerKey(1, 49, 0x1800, fire("space")));
  // 0x100000000 is 2^32, one past the 32-bit range; cut to 32 bits it would become 0.
  for (auto [code, modifiers] : std::vector<std::pair<int64_t, int64_t>>{
           {-1, 0}, {49, -1}, {0x100000000ll, 0}, {49, 0x100000000ll}}) {
    EXPECT_FALSE(keys.registerKey(1, code, modifiers, fire("bad"))) << code << " " << modifiers;
  }
  EXPECT_FALSE(keys.registered(1));
  // The first refusal already dropped id 1, so the other three release nothing.
  EXPECT_EQ(grabs.calls, (std::vector<std::string>{"grab 1 49 6144", "release 1"}));
}

TEST_F(HotKeysTest, UnregisterRemovesOnlyWhatIsThere) {
  keys.unregisterKey(7);
  EXPECT_TRUE(grabs.calls.empty());
  ASSERT_TRUE(keys.registerKey(1, 49, 0x1800, fire("space")));
  ASSERT_TRUE(keys.registerKey(2, 53, 0, fire("esc")));
  keys.unregisterKey(2);
  keys.unregisterKey(2);
  EXPECT_EQ(grabs.calls, (std::vector<std::string>{"grab 1 49 6144", "grab 2 53 0", "release 2"}));
  grabs.press(53, 0);
  grabs.press(49, 0x1800);
  EXPECT_EQ(fired, std::vector<std::string>{"space"});
}

TEST_F(HotKeysTest, APressForAnIdWithoutHandlerDoesNothing) {
  grabs.pressed(9);
  EXPECT_TRUE(fired.empty());
}

TEST_F(HotKeysTest, AHandlerMayRemoveItsOwnKey) {
  // The handler removes its own registration while still running; the second press then finds
  // none.
  ASSERT_TRUE(keys.registerKey(2, 53, 0, [this] {
    fired.push_back("esc");
    keys.unregisterKey(2);
  }));
  grabs.press(53, 0);
  grabs.press(53, 0);
  EXPECT_EQ(fired, std::vector<std::string>{"esc"});
}

TEST(HotKeysWithoutGrabber, RefusesEverything) {
  HotKeys keys(nullptr);
  EXPECT_FALSE(keys.registerKey(1, 49, 0x1800, [] {}));
  keys.unregisterKey(1);
}

}  // namespace
}  // namespace murmelo
