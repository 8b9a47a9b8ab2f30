// The now-playing library, loaded by perl the way the program runs it, on a
// session bus of the test's own with the test media player on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>

#include "Support/Environment.h"
#include "Murmelo/Sound.h"
#include "Support/Sound/Player.h"
#include "Support/Sound/PrivateBus.h"
#include "Support/TempDir.h"

namespace {

using testing_support::Player;

// Finds the built library relative to the test program: one folder up, then into the app bundle's
// `lib`.
std::string library() {
  return (std::filesystem::path(testing_support::programDir()).parent_path() / "Voxaro.app" / "lib" / "libcadenzo.so")
      .string();
}

// What perl prints, standard output and error together.
std::string ask(const std::string& environment = "") {
  // The script is the one the program itself uses. It goes through a shell in single quotes, so
  // each quote inside it becomes `'\''`: close, an escaped quote, open again. `environment` stands
  // in front of the command and therefore applies to this perl alone.
  std::string script = murmelo::Music::script();
  std::string quoted = "'";
  for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return testing_support::run(environment + " /usr/bin/perl -e " + quoted + " " + library() + " 2>&1");
}

// The bus is a member, so it exists before `SetUp` and outlives the players, which are locals of
// the tests.
class CadenzoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::requireSessionBus();
    ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
    ASSERT_TRUE(std::filesystem::exists(library())) << library();
  }
  testing_support::PrivateBus bus;
  testing_support::TempDir dir;
};

TEST_F(CadenzoTest, ItPrintsThePlayingPlayerAndItsProcess) {
  Player player(dir / "log", "30");
  ASSERT_TRUE(player.waitForLog("ready, playing\n"));
  EXPECT_EQ(ask(), "playing=1 pid=" + std::to_string(player.pid()) + "\n");
  // `--print-reply` waits for the player's answer, so the pause has been handled before the next
  // question.
  testing_support::run("dbus-send --session --print-reply --dest=" + player.busName() +
                       " /org/mpris/MediaPlayer2 org.mpris.MediaPlayer2.Player.Pause >/dev/null 2>&1");
  EXPECT_EQ(ask(), "playing=0 pid=" + std::to_string(player.pid()) + "\n");
}

TEST_F(CadenzoTest, ThePlayingOneCountsElseTheFirstInNameOrder) {
  Player a(dir / "a", "30", true);
  Player b(dir / "b", "30", true);
  ASSERT_TRUE(a.waitForLog("ready, paused\n"));
  ASSERT_TRUE(b.waitForLog("ready, paused\n"));
  // The bus names are known only at run time, so the test sorts them itself. With both paused the
  // first name wins; once the second plays, it wins despite its name.
  const Player& first = a.busName() < b.busName() ? a : b;
  const Player& second = a.busName() < b.busName() ? b : a;
  EXPECT_EQ(ask(), "playing=0 pid=" + std::to_string(first.pid()) + "\n");
  testing_support::run("dbus-send --session --print-reply --dest=" + second.busName() +
                       " /org/mpris/MediaPlayer2 org.mpris.MediaPlayer2.Player.Play >/dev/null 2>&1");
  EXPECT_EQ(ask(), "playing=1 pid=" + std::to_string(second.pid()) + "\n");
}

TEST_F(CadenzoTest, NoPlayersNoBusAndASilentPlayer) {
  EXPECT_EQ(ask(), "playing=0 pid=0\n");
  // The address points to a socket that does not exist. A missing bus gives another line than a
  // bus without players, which answers with zeros.
  EXPECT_EQ(ask("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()), "no MediaRemote\n");

  // A player that owns its name and never answers: the first question times out.
  sd_bus* silent = nullptr;
  // After the name is granted, this connection is never processed again, so calls to it stay
  // unanswered. It must remain open until the question is over, since closing it would give up the
  // name.
  ASSERT_GE(sd_bus_open_user(&silent), 0);
  ASSERT_GE(sd_bus_request_name(silent, "org.mpris.MediaPlayer2.aaa_silent", 0), 0);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(), "no answer\n");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The measured time includes starting perl, so the limit is wider than the library's own wait.
  EXPECT_LT(took, 5.0);
  sd_bus_flush_close_unref(silent);
}

}  // namespace
