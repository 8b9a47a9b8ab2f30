// The test media player on a session bus, and the pauser driving it end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "Support/Environment.h"
#include "Support/ManualClock.h"
#include "Support/ManualMainQueue.h"
#include "Murmelo/Sound.h"
#include "Platform/Files.h"
#include "Platform/Mpris.h"
#include "Support/Sound/Player.h"
#include "Support/Sound/PrivateBus.h"
#include "Support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using murmelo::Music;
using testing_support::Player;

// Waits up to 2 seconds for the player's reply, so after "ok" the player has answered the command
// and its status can be read at once. On failure the tool's own output is returned and shows up in
// the failed comparison.
std::string dbusSend(const std::string& dest, const std::string& method) {
  int status = -1;
  const std::string out = testing_support::run(
      "dbus-send --session --print-reply --reply-timeout=2000 --dest=" + dest +
          " /org/mpris/MediaPlayer2 org.mpris.MediaPlayer2.Player." + method + " 2>&1",
      &status);
  return status == 0 ? "ok" : out;
}

// Members are built in the order they are declared and destroyed in reverse: the clock exists
// before the queue that uses it, and the bus is up first and goes down last.
class MprisTest : public ::testing::Test {
 protected:
  MprisTest() : main(clock) {
    platform::setMainQueue(&main);
    // library() refers to a setting shared by all tests. Setting it for each test undoes what
    // those that point it at another library leave behind.
    Music::library() = std::filesystem::path(testing_support::programDir()).parent_path() / "Voxaro.app" / "lib" /
                       "libcadenzo.so";
  }
  // The body runs before the members are destroyed, so the platform lets go of the queue while it
  // still exists.
  ~MprisTest() override { platform::setMainQueue(nullptr); }

  void SetUp() override {
    testing_support::requireSessionBus();
    // A failed assertion here keeps the test body from running without a bus.
    ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  }

  // Work posted to the main queue runs only when someone calls runReady(), which this loop does on
  // the test's own thread. The condition is checked before the time, so a result that arrives with
  // the last pass still counts. False means the bound ran out.
  template <class Done>
  bool runUntil(Done done, std::chrono::milliseconds bound = 8s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      main.runReady();
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  testing_support::PrivateBus bus;
  testing_support::TempDir dir;
  testing_support::ManualClock clock;
  testing_support::ManualMainQueue main;
};

TEST_F(MprisTest, ThePlayerAnswersPauseAndPlayAndLogsEachCommandFirst) {
  Player player(dir / "log", "30");
  // The log line shows that the player has started, so the questions below don't race its
  // start-up.
  ASSERT_TRUE(player.waitForLog("ready, playing\n"));
  const std::string name = player.busName();
  EXPECT_EQ(platform::mpris::playbackStatus(name, 1), "Playing");
  EXPECT_EQ(platform::mpris::players(1), std::vector<std::string>{name});
  EXPECT_EQ(platform::mpris::playerOf(player.pid(), 1), name);

  struct Step {
    const char* method;
    const char* status;
  };
  // The repeated Pause must leave the player paused, while PlayPause flips the state each time.
  // All five commands are logged, even the one that changes nothing.
  const Step steps[] = {{"Pause", "Paused"},  {"Pause", "Paused"},     {"Play", "Playing"},
                        {"PlayPause", "Paused"}, {"PlayPause", "Playing"}};
  for (const auto& s : steps) {
    EXPECT_EQ(dbusSend(name, s.method), "ok") << s.method;
    EXPECT_EQ(platform::mpris::playbackStatus(name, 1), s.status) << s.method;
  }
  EXPECT_EQ(player.log(), "ready, playing\npause\npause\nplay\ntoggle\ntoggle\n");

  // The sound file lives in the private temporary folder while the player runs.
  const auto wav = platform::privateTempDir() / ("murmelo-check-" + std::to_string(player.pid()) + ".wav");
  EXPECT_TRUE(std::filesystem::exists(wav));
  EXPECT_EQ(testing_support::readText(wav), murmelo::Chime(murmelo::Chime::start).wav(44100));
  player.stop();  // a terminate request: the player ends and takes its file with it
  EXPECT_FALSE(std::filesystem::exists(wav));
}

TEST_F(MprisTest, TheProgramsOwnPlayModeAnswersPauseAndPlay) {
  const std::string program = testing_support::voxaroProgram();
  ASSERT_TRUE(std::filesystem::exists(program)) << program << " is not built";
  // The same helper now starts the application itself instead of the default test player, so both
  // have to keep to the same log format and bus behaviour.
  Player player(dir / "log", "30", false, program, true);
  ASSERT_TRUE(player.waitForLog("ready, playing\n"));
  EXPECT_EQ(dbusSend(player.busName(), "Pause"), "ok");
  EXPECT_EQ(dbusSend(player.busName(), "Play"), "ok");
  EXPECT_EQ(player.log(), "ready, playing\npause\nplay\n");
  Player paused(dir / "paused", "0", true, program, true);
  EXPECT_EQ(paused.wait(), 0);
  EXPECT_EQ(paused.log(), "ready, paused\n");
}

TEST_F(MprisTest, StartedPausedForNoTimeItLogsReadyAndExits) {
  // The log is compared in full below, so the player has to replace old contents rather than
  // append to them.
  testing_support::writeText(dir / "log", "left over from an earlier run\n");
  Player player(dir / "log", "0", true);
  // The sound file's name contains the process id, which is still needed after the player has
  // ended.
  const pid_t pid = player.pid();
  EXPECT_EQ(player.wait(), 0);
  EXPECT_EQ(player.log(), "ready, paused\n");
  EXPECT_FALSE(std::filesystem::exists(platform::privateTempDir() / ("murmelo-check-" + std::to_string(pid) + ".wav")));
}

TEST_F(MprisTest, APlayerThatCannotGoOnExitsWithStatusTwoAndSaysWhy) {
  const std::string program = (std::filesystem::path(testing_support::programDir()) / "voxaro-test-player").string();
  struct Case {
    std::string command;
    const char* says;
  };
  // The first log path lies in folders that don't exist. The second command points the bus address
  // at a socket that isn't there; set in front of the command, it applies to that process alone.
  const Case cases[] = {
      {program + " " + (dir / "no" / "such" / "folder" / "log").string() + " 5", "can't create the log"},
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string() + " " + program + " " +
           (dir / "log").string() + " 5",
       "can't reach the session bus"},
  };
  for (const auto& c : cases) {
    int status = -1;
    const std::string out = testing_support::run(c.command + " 2>&1", &status);
    EXPECT_EQ(status, 2) << c.command;
    EXPECT_THAT(out, testing::HasSubstr(c.says));
  }
}

TEST_F(MprisTest, OfAProcessWithTwoPlayersTheOneThatPlaysIsChosen) {
  // Two players served by this very process, each on its own connection and thread.
  platform::MprisService quiet("org.mpris.MediaPlayer2.test.a", "a", {});
  platform::MprisService loud("org.mpris.MediaPlayer2.test.b", "b", {});
  loud.setPlaying(true);
  // Both services stop at the same moment, which lets the joins below return. The lookups have to
  // be answered within these 1.5 seconds.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  std::thread serveQuiet([&] { quiet.runUntil(until); });
  std::thread serveLoud([&] { loud.runUntil(until); });
  // Both names belong to this process, so the id alone can't decide and the playback status has
  // to. These checks are EXPECT and not ASSERT: returning early would destroy running threads,
  // which ends the program.
  EXPECT_EQ(platform::mpris::playerOf(getpid(), 1), "org.mpris.MediaPlayer2.test.b");
  // An id that owns no player gives an empty name, not an error.
  EXPECT_EQ(platform::mpris::playerOf(getpid() + 100000, 1), "");
  serveQuiet.join();
  serveLoud.join();
  try {
    // The first service's loop has ended, but the object is alive and still owns the name, so a
    // second claim must throw.
    platform::MprisService twice("org.mpris.MediaPlayer2.test.a", "again", {});
    FAIL() << "a bus name was owned twice";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("owned already"));
  }
}

TEST_F(MprisTest, MusicPausesAndResumesTheTestPlayer) {
  Player player(dir / "log", "30");
  ASSERT_TRUE(player.waitForLog("ready, playing\n"));
  Music music;
  music.test = false;
  std::vector<murmelo::EventFields> logged;
  music.onLog = [&](murmelo::EventFields f) { logged.push_back(std::move(f)); };

  music.pause();
  // pause() returns before the player has been asked. The outcome is delivered through the main
  // queue, so it shows up only while the queue is being run.
  ASSERT_TRUE(runUntil([&] { return !logged.empty(); }));
  EXPECT_EQ(logged[0], (murmelo::EventFields{{"event", "music"}, {"state", "paused"}, {"app", std::to_string(player.pid())}}));
  EXPECT_TRUE(music.paused);
  EXPECT_EQ(player.log(), "ready, playing\npause\n");

  music.resume();
  ASSERT_TRUE(runUntil([&] { return logged.size() == 2; }));
  EXPECT_EQ(logged[1], (murmelo::EventFields{{"event", "music"}, {"state", "playing again"}}));
  EXPECT_EQ(player.log(), "ready, playing\npause\nplay\n");
  music.resume();  // only the player it paused, and only once
  main.runReady();
  EXPECT_EQ(logged.size(), 2u);
  EXPECT_EQ(player.log(), "ready, playing\npause\nplay\n");
}

TEST_F(MprisTest, APlayerThatHangsNeverHoldsTheMainThread) {
  Player player(dir / "log", "30");
  ASSERT_TRUE(player.waitForLog("ready, playing\n"));
  Music music;
  music.test = false;
  std::vector<murmelo::EventFields> logged;
  music.onLog = [&](murmelo::EventFields f) { logged.push_back(std::move(f)); };
  music.pause();
  ASSERT_TRUE(runUntil([&] { return !logged.empty(); }));
  ASSERT_EQ(logged[0].at("state"), "paused");

  // The player stops answering: the play command waits on the pauser's own
  // queue, so resume() returns before anything is known, and the outcome
  // comes to the main queue once the bus gives up.
  ASSERT_EQ(kill(player.pid(), SIGSTOP), 0);
  music.resume();
  // Nothing has run the main queue since resume() was called, so a second entry at this point
  // could only have been logged inside the call itself.
  EXPECT_EQ(logged.size(), 1u) << "resume() waited for the player";
  // The flag is cleared as soon as resume() is called, not when the outcome is known.
  EXPECT_FALSE(music.paused);
  const bool answered = runUntil([&] { return logged.size() == 2; });
  // The player is woken before the assertion, which may leave the test early and would otherwise
  // leave a stopped process behind.
  kill(player.pid(), SIGCONT);
  ASSERT_TRUE(answered);
  EXPECT_EQ(logged[1].at("state"), "didn't play again");
}

TEST_F(MprisTest, TestModeTouchesOnlyTheNamedProcess) {
  Player player(dir / "log", "30");
  ASSERT_TRUE(player.waitForLog("ready, playing\n"));
  struct Case {
    std::optional<int32_t> only;
    const char* state;
  };
  // The matching process comes last because the first two cases need a player that is still
  // playing. The log at the end shows a single pause, so the refused cases sent the player
  // nothing.
  const Case cases[] = {{std::nullopt, "playing, but not the check's player: left alone"},
                        {player.pid() + 100000, "playing, but not the check's player: left alone"},
                        {player.pid(), "paused"}};
  for (const auto& c : cases) {
    Music music;
    music.test = true;
    music.only = c.only;
    std::vector<murmelo::EventFields> logged;
    music.onLog = [&](murmelo::EventFields f) { logged.push_back(std::move(f)); };
    music.pause();
    ASSERT_TRUE(runUntil([&] { return !logged.empty(); }));
    EXPECT_EQ(logged[0].at("state"), c.state);
    EXPECT_EQ(music.paused, std::string(c.state) == "paused");
  }
  EXPECT_EQ(player.log(), "ready, playing\npause\n");
}

TEST_F(MprisTest, AResumeBeforeTheAnswerDropsItAndNothingPlaysOrLogs) {
  Player player(dir / "log", "30");
  ASSERT_TRUE(player.waitForLog("ready, playing\n"));
  Music music;
  music.test = false;
  std::vector<murmelo::EventFields> logged;
  music.onLog = [&](murmelo::EventFields f) { logged.push_back(std::move(f)); };
  // The main queue isn't run between the two calls, so pause() can't have handled its answer yet
  // when resume() cancels it.
  music.pause();
  music.resume();
  // The answer still comes back to the main queue; let it arrive and be dropped.
  std::optional<murmelo::NowPlaying> asked;
  // This question is asked after the one from pause(), so its answer serves as a sign that the
  // earlier one is likely back too. It is posted to the main queue so that the variable is written
  // on the test's thread.
  Music::playing([&](murmelo::NowPlaying a) { main.post([&, a] { asked = a; }); });
  ASSERT_TRUE(runUntil([&] { return asked.has_value(); }));
  main.runReady();
  // A little more time, then one more run of the queue, in case the dropped answer arrives after
  // the marker.
  std::this_thread::sleep_for(50ms);
  main.runReady();
  EXPECT_TRUE(logged.empty());
  EXPECT_FALSE(music.paused);
  EXPECT_EQ(player.log(), "ready, playing\n");
}

TEST_F(MprisTest, NothingPlayingAndFailedQuestions) {
  Player player(dir / "log", "30", true);
  ASSERT_TRUE(player.waitForLog("ready, paused\n"));
  Music music;
  music.test = false;
  std::vector<murmelo::EventFields> logged;
  music.onLog = [&](murmelo::EventFields f) { logged.push_back(std::move(f)); };
  music.pause();
  ASSERT_TRUE(runUntil([&] { return logged.size() == 1; }));
  EXPECT_EQ(logged[0].at("state"), "nothing playing");

  // A library that cannot be loaded: perl's own words become the reason.
  Music::library() = dir / "missing.so";
  // The same object asks again and must use the new path, so the library is looked up for each
  // question and not kept from the first.
  music.pause();
  ASSERT_TRUE(runUntil([&] { return logged.size() == 2; }));
  EXPECT_THAT(logged[1].at("state"), testing::StartsWith("couldn't ask: "));
  EXPECT_THAT(logged[1].at("state"), testing::HasSubstr("missing.so"));
  EXPECT_FALSE(music.paused);
  EXPECT_EQ(player.log(), "ready, paused\n");
}

TEST_F(MprisTest, AHangingQuestionIsEndedAfterTwoSecondsAndWhatItSaidIsRead) {
  // This library prints "playing=1" without a process id and then sleeps for 30 seconds.
  Music::library() = std::filesystem::path(testing_support::programDir()).parent_path() / "lib" / "libsound_hanging.so";
  ASSERT_TRUE(std::filesystem::exists(Music::library())) << Music::library();
  std::optional<murmelo::NowPlaying> answer;
  const auto began = std::chrono::steady_clock::now();
  Music::playing([&](murmelo::NowPlaying a) { main.post([&, a] { answer = a; }); });
  ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, 10s));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The lower bound is just under two seconds to allow for timing differences. The upper one is
  // far below the library's 30 seconds, so waiting for the child to finish would fail.
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 8.0);
  // The child said it was playing, but without a process id there is no player to pause, so the
  // answer counts as a failure with the output, trimmed of its line end, as the reason.
  EXPECT_FALSE(answer->playing);
  EXPECT_EQ(answer->reason, "couldn't ask: playing=1");
}

}  // namespace
