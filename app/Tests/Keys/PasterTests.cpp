/*
 * Checks how Paster turns a text into an outcome: the text goes to the backend's clipboard, and
 * pasted is returned only if a keystroke was asked for and could be sent, otherwise copied. The
 * backend is process-wide state, so the fixture installs a fake before each test and removes it
 * afterwards. Test mode is checked both as a plain rule and, in a child process, by its effect on
 * a paste.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "Murmelo/Keys.h"
#include "Platform/TestMode.h"
#include "Support/Keys/FakeKeys.h"

namespace murmelo {
namespace {

using testing_support::FakePasteBackend;

class PasterTest : public ::testing::Test {
 protected:
  void SetUp() override { Paster::use(&backend); }
  // Paster holds a pointer to a fixture member, so it is cleared before that member is destroyed.
  void TearDown() override { Paster::use(nullptr); }
  FakePasteBackend backend;
};

TEST_F(PasterTest, CopyingOnlySendsNoKeystroke) {
  EXPECT_EQ(Paster::paste("first words", false), PasteOutcome::copied);
  EXPECT_EQ(backend.clipboard, "first words");
  EXPECT_TRUE(backend.pastes.empty());
}

TEST_F(PasterTest, SendingPastesOutsideTestMode) {
  ASSERT_FALSE(Paster::test());  // this test program runs without MURMELO_MIC or --shoot
  EXPECT_EQ(Paster::paste("one", true), PasteOutcome::pasted);
  EXPECT_EQ(Paster::paste("two", true), PasteOutcome::pasted);
  EXPECT_EQ(backend.clipboard, "two");
  // Each false is the test-mode flag passed along with a paste; the child process below expects
  // true.
  EXPECT_EQ(backend.pastes, (std::vector<bool>{false, false}));
  EXPECT_EQ(backend.copiesThisHostOnly, (std::vector<bool>{false, false}));
}

TEST_F(PasterTest, AKeystrokeThatCannotGoOutIsOnlyACopy) {
  backend.canSend = false;
  EXPECT_EQ(Paster::paste("words", true), PasteOutcome::copied);
  EXPECT_EQ(backend.clipboard, "words");
}

TEST_F(PasterTest, PermittedAndAskGoToTheDesktop) {
  EXPECT_TRUE(Paster::permitted());
  backend.permits = false;
  EXPECT_FALSE(Paster::permitted());
  Paster::ask();
  EXPECT_EQ(backend.asks, 1);
  // With no backend, permitted is false, ask does nothing and a paste returns copied.
  Paster::use(nullptr);
  EXPECT_FALSE(Paster::permitted());
  Paster::ask();
  EXPECT_EQ(Paster::paste("lost", true), PasteOutcome::copied);
}

TEST(PasterTestMode, TheRule) {
  EXPECT_FALSE(platform::testMode(false, {"voxaro"}));
  EXPECT_TRUE(platform::testMode(true, {"voxaro"}));
  EXPECT_TRUE(platform::testMode(false, {"voxaro", "--shoot", "/tmp/x"}));
  // Only an argument equal to --shoot counts, so neither of these matches.
  EXPECT_FALSE(platform::testMode(false, {"voxaro", "--shoot=x", "shoot"}));
}

// Test mode is fixed once per process, so each case runs in a child.
TEST(PasterTestMode, AnEmptyMicVariableTurnsItOnAndKeystrokesStayHome) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork of this one
  // The child reports through its exit status alone, so its checks fold into one bool.
  EXPECT_EXIT(
      {
        setenv("MURMELO_MIC", "", 1);
        FakePasteBackend backend;
        Paster::use(&backend);
        const bool ok = Paster::test() && Paster::paste("check", true) == PasteOutcome::pasted &&
                        backend.pastes == std::vector<bool>{true} &&
                        backend.copiesThisHostOnly == std::vector<bool>{true};
        unsetenv("MURMELO_MIC");
        std::exit(ok && Paster::test() ? 0 : 1);  // still on: it was fixed at first use
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace murmelo
