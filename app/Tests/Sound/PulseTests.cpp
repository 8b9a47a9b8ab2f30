// Capture, devices and chimes on the PulseAudio server of the test
// environment: a 440 Hz sine source (the default source) and a null sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fcntl.h>

extern char** environ;

#include "Support/Environment.h"
#include "Support/ManualClock.h"
#include "Support/ManualMainQueue.h"
#include "Support/TempDir.h"
#include "Murmelo/App+Menu.h"
#include "Murmelo/Recorder.h"
#include "Murmelo/Sound.h"
#include "Platform/Pulse.h"

namespace {

using namespace std::chrono_literals;
using murmelo::Recorder;
using murmelo::RecorderFailed;

// The power of one frequency in a signal (Goertzel), as an amplitude.
double amplitudeAt(const std::vector<float>& x, double hz, double rate = 16000) {
  const double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

std::string sourceDescription(const std::string& name) {
  for (const auto& s : platform::pulseSources(2.0).sources)
    if (s.name == name) return s.description;
  return {};
}

// Waits (polling) until `done`, within a generous real-time bound that only
// keeps a broken build from hanging: nothing is measured.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A socket that takes connections into its backlog and never says a word;
// `taken()` accepts what waits there and counts every connection so far.
class SilentServer {
 public:
  SilentServer() : path_((dir_ / "hung").string()) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 64) == 0;
  }
  ~SilentServer() {
    for (int c : accepted_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  std::string address() const { return "unix:" + path_; }
  // A client's connect() has completed once it returns, so what it made is here.
  int taken() {
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) break;
      accepted_.push_back(c);  // kept open: the server stays silent, not gone
    }
    return static_cast<int>(accepted_.size());
  }

 private:
  testing_support::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::vector<int> accepted_;
};

// PULSE_SERVER set for the scope, then put back.
class PulseServerSet {
 public:
  explicit PulseServerSet(const std::string& value) {
    const char* real = std::getenv("PULSE_SERVER");
    had_ = real != nullptr;
    saved_ = real ? real : "";
    setenv("PULSE_SERVER", value.c_str(), 1);
  }
  ~PulseServerSet() {
    if (had_)
      setenv("PULSE_SERVER", saved_.c_str(), 1);
    else
      unsetenv("PULSE_SERVER");
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// A PulseAudio server of the test's own, so that its sources and its
// default may change without touching the one other tests share.
class OwnPulse {
 public:
  OwnPulse() {
    server_ = "unix:" + (dir_ / "native").string();
    const std::string native = "module-native-protocol-unix socket=" + (dir_ / "native").string() + " auth-anonymous=1";
    const std::string first = "module-null-source source_name=own_first description=First";
    const char* argv[] = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                          "--system=false", "--disable-shm=yes", "--log-target=stderr", "-L", native.c_str(),
                          "-L", first.c_str(), nullptr};
    std::vector<std::string> env;
    // No session bus: the environment's server holds PulseAudio's name on it.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) != 0) env.emplace_back(*e);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string());
    env.push_back("PULSE_RUNTIME_PATH=" + (dir_ / "runtime").string());
    env.push_back("PULSE_STATE_PATH=" + (dir_ / "state").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ / "log").c_str(), O_WRONLY | O_CREAT, 0600);
    if (posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, const_cast<char* const*>(argv), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~OwnPulse() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool answers() {
    return pid_ > 0 && eventually([&] {
             int status = -1;
             testing_support::run(pactl("info") + " >/dev/null 2>&1", &status);
             return status == 0;
           });
  }
  std::string pactl(const std::string& command) const { return "pactl --server=" + server_ + " " + command; }
  const std::string& server() const { return server_; }

 private:
  testing_support::TempDir dir_;
  std::string server_;
  pid_t pid_ = 0;
};

bool lists(const platform::PulseSources& s, const std::string& name) {
  for (const auto& source : s.sources)
    if (source.name == name) return true;
  return false;
}

class PulseTest : public ::testing::Test {
 protected:
  PulseTest() : main(clock) { platform::setMainQueue(&main); }
  ~PulseTest() override { platform::setMainQueue(nullptr); }

  // Runs the main queue until `done` or a real-time bound passes.
  template <class Done>
  bool runUntil(Done done, std::chrono::milliseconds bound = 10s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      main.runReady();
      std::this_thread::sleep_for(5ms);
    }
    main.runReady();
    return true;
  }

  testing_support::ManualClock clock;
  testing_support::ManualMainQueue main;
};

TEST_F(PulseTest, TheDeviceListNamesTheSineSourceAndNotTheMonitor) {
  testing_support::requirePulse();
  // The list is the server's once it has answered the program's watch.
  ASSERT_TRUE(eventually([] { return lists(platform::PulseWatch::shared().now(), "murmelo_sine"); }));
  const auto mics = murmelo::mic::all();
  const std::string sine = sourceDescription("murmelo_sine");
  ASSERT_FALSE(sine.empty());
  EXPECT_THAT(mics, testing::Contains(murmelo::Mic{"murmelo_sine", sine}));
  for (const auto& m : mics) EXPECT_EQ(m.uid.find(".monitor"), std::string::npos) << m.uid;
  EXPECT_EQ(murmelo::mic::defaultName(), sine);

  EXPECT_EQ(murmelo::mic::pick(std::nullopt).device, "murmelo_sine");
  EXPECT_EQ(murmelo::mic::pick("a-device-that-was-unplugged").device, "murmelo_sine");
  const std::string monitor = sourceDescription("murmelo_null.monitor");
  try {
    murmelo::mic::pick("murmelo_null.monitor");
    FAIL() << "a monitor was picked as a microphone";
  } catch (const RecorderFailed& e) {
    EXPECT_EQ(e.errorDescription, "Can't hear " + monitor + ": it has no input");
  }
}

TEST_F(PulseTest, OneSecondFromTheSineSourceHasItsLevelAndItsSpectrumPeak) {
  testing_support::requirePulse();
  Recorder r;
  r.micFile.reset();
  std::mutex m;
  std::vector<float> levels;
  std::vector<std::vector<float>> spectra;
  r.onLevel = [&](float l) { levels.push_back(l); };
  r.onSpectrum = [&](std::vector<float> s) { spectra.push_back(std::move(s)); };
  std::optional<std::optional<RecorderFailed>> answer;
  r.start([&](std::optional<RecorderFailed> e) { answer = std::move(e); });
  ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
  ASSERT_FALSE(*answer) << (*answer)->what();
  ASSERT_TRUE(runUntil([&] { return r.heardCount() >= 16000 + 3200; }));
  const auto take = r.stop();
  main.runReady();
  ASSERT_GE(take.size(), 16000u);

  // Skip the resampler's start-up, then look at one second.
  const std::vector<float> second(take.end() - 16000, take.end());
  const double a440 = amplitudeAt(second, 440);
  EXPECT_GT(a440, 0.05);
  EXPECT_LT(amplitudeAt(second, 1000), a440 / 50);
  double ms = 0;
  for (float v : second) ms += static_cast<double>(v) * v;
  const double rmsValue = std::sqrt(ms / second.size());
  EXPECT_NEAR(rmsValue, a440 / std::sqrt(2.0), a440 * 0.05);

  ASSERT_FALSE(levels.empty());
  EXPECT_NEAR(levels.back(), std::min(rmsValue * 12, 1.0), 0.05);
  ASSERT_FALSE(spectra.empty());
  const auto& last = spectra.back();
  const float loudest = *std::max_element(last.begin(), last.end());
  EXPECT_GT(loudest, 0.5f);
  // 440 Hz is bin 14 of the 512-point FFT: the bands that hold it are the
  // loudest, and bands well above it stay dark.
  murmelo::SpectrumAnalyzer a;
  for (size_t i = 0; i < last.size(); ++i) {
    const auto [lo, hi] = a.binRanges()[i];
    if (lo <= 14 && hi > 14) {
      EXPECT_EQ(last[i], loudest) << "band " << i;
    }
    if (lo >= 40) {
      EXPECT_LT(last[i], loudest / 2) << "band " << i;
    }
  }
}

TEST_F(PulseTest, AMonitorOrAMissingSourceCannotBeRecorded) {
  testing_support::requirePulse();
  // The capture refuses an input that is not there, with the step's reason.
  try {
    murmelo::pulseCapture().open({"no-such-source", "Ghost"}, [](std::vector<float>) {});
    FAIL();
  } catch (const RecorderFailed& e) {
    EXPECT_EQ(e.errorDescription, "Can't hear Ghost: it is gone");
  }
  Recorder r;
  r.micFile.reset();
  r.deviceUID = "murmelo_null.monitor";
  std::optional<std::optional<RecorderFailed>> answer;
  r.start([&](std::optional<RecorderFailed> e) { answer = std::move(e); });
  ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
  ASSERT_TRUE(*answer);
  EXPECT_THAT((*answer)->what(), testing::EndsWith(": it has no input"));
  EXPECT_TRUE(r.stop().empty());
}

TEST_F(PulseTest, TakesInQuickSuccessionAndARecorderEndingWhileOpen) {
  testing_support::requirePulse();
  {
    Recorder r;
    r.micFile.reset();
    int answers = 0;
    // Started and stopped at once, three times: nothing opens, nothing answers.
    for (int i = 0; i < 3; ++i) {
      r.start([&](std::optional<RecorderFailed>) { ++answers; });
      EXPECT_TRUE(r.stop().empty());
    }
    std::optional<std::optional<RecorderFailed>> answer;
    r.start([&](std::optional<RecorderFailed> e) { answer = std::move(e); });
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    ASSERT_TRUE(runUntil([&] { return r.heardCount() >= 1600; }));
    EXPECT_EQ(answers, 0);
    EXPECT_GE(r.stop().size(), 1600u);
    r.start([](std::optional<RecorderFailed>) {});
    ASSERT_TRUE(runUntil([&] { return r.heardCount() >= 160; }));
    // The recorder goes away with its input open.
  }
  main.runReady();
}

TEST_F(PulseTest, WithoutASoundServerEverythingAnswersAtOnce) {
  testing_support::requirePulse();
  const char* real = std::getenv("PULSE_SERVER");
  const std::string saved = real ? real : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  {
    // The watch knows no device and tries again, waiting on no one.
    platform::PulseWatch none("unix:/nonexistent/pulse/native");
    ASSERT_TRUE(eventually([&] { return none.connections() >= 2; }));
    EXPECT_FALSE(none.now().answered);
    EXPECT_TRUE(none.now().sources.empty());
  }
  Recorder r;
  r.micFile.reset();
  std::optional<std::optional<RecorderFailed>> answer;
  r.start([&](std::optional<RecorderFailed> e) { answer = std::move(e); });
  const bool answered = runUntil([&] { return answer.has_value(); });
  if (saved.empty())
    unsetenv("PULSE_SERVER");
  else
    setenv("PULSE_SERVER", saved.c_str(), 1);
  ASSERT_TRUE(answered);
  ASSERT_TRUE(*answer);
  EXPECT_EQ((*answer)->errorDescription, "Can't hear the microphone: PulseAudio didn't answer");
  EXPECT_TRUE(r.stop().empty());
}

TEST_F(PulseTest, AServerThatNeverAnswersCostsATimeOutNotAHang) {
  testing_support::requirePulse();
  // A socket that takes connections into its backlog and never says a word.
  testing_support::TempDir dir;
  const std::string path = (dir / "hung").string();
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 16), 0);

  const char* real = std::getenv("PULSE_SERVER");
  const std::string saved = real ? real : "";
  setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);

  Recorder r;
  r.micFile.reset();
  std::optional<std::optional<RecorderFailed>> first;
  r.start([&](std::optional<RecorderFailed> e) { first = std::move(e); });
  const bool answered = runUntil([&] { return first.has_value(); });
  if (saved.empty())
    unsetenv("PULSE_SERVER");
  else
    setenv("PULSE_SERVER", saved.c_str(), 1);
  close(listener);
  ASSERT_TRUE(answered);
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->errorDescription, "Can't hear the microphone: PulseAudio didn't answer");
  r.stop();

  // The queue is free again: the next take opens on the real server.
  std::optional<std::optional<RecorderFailed>> second;
  r.start([&](std::optional<RecorderFailed> e) { second = std::move(e); });
  ASSERT_TRUE(runUntil([&] { return second.has_value(); }));
  EXPECT_FALSE(*second);
  EXPECT_TRUE(runUntil([&] { return r.heardCount() > 0; }));
  r.stop();
}

TEST_F(PulseTest, TheDeviceListFollowsTheServersOwnChanges) {
  OwnPulse own;
  ASSERT_TRUE(own.answers()) << "pulseaudio did not start";
  platform::PulseWatch watch(own.server());
  ASSERT_TRUE(eventually([&] { return lists(watch.now(), "own_first"); }));
  EXPECT_TRUE(watch.now().answered);
  EXPECT_EQ(watch.now().defaultSource, "own_first");
  const unsigned connections = watch.connections();
  std::atomic<int> told{0};
  auto observer = watch.observe([&] { ++told; });

  // A source plugged in appears, a new default is followed, a source
  // unplugged goes, all over the one connection.
  int status = -1;
  const std::string module = testing_support::run(
      own.pactl("load-module module-null-source source_name=own_second description=Second"),
      &status);
  ASSERT_EQ(status, 0) << module;
  ASSERT_TRUE(eventually([&] { return lists(watch.now(), "own_second"); }));
  EXPECT_GT(told.load(), 0);
  testing_support::run(own.pactl("set-default-source own_second"), &status);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(eventually([&] { return watch.now().defaultSource == "own_second"; }));
  testing_support::run(own.pactl("set-default-source own_first"), &status);
  testing_support::run(own.pactl("unload-module " + module), &status);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(eventually([&] { return !lists(watch.now(), "own_second"); }));
  EXPECT_TRUE(eventually([&] { return watch.now().defaultSource == "own_first"; }));
  EXPECT_EQ(watch.connections(), connections);
}

TEST_F(PulseTest, AServerThatWentAwayEmptiesTheList) {
  std::optional<OwnPulse> own;
  own.emplace();
  ASSERT_TRUE(own->answers()) << "pulseaudio did not start";
  platform::PulseWatch mine(own->server());
  ASSERT_TRUE(eventually([&] { return lists(mine.now(), "own_first"); }));
  own.reset();
  EXPECT_TRUE(eventually([&] { return !mine.now().answered; }));
  EXPECT_TRUE(mine.now().sources.empty());
}

TEST_F(PulseTest, ReadingTheDevicesAndStartingATakeMakeNoConnectionOnTheMainThread) {
  testing_support::requirePulse();
  // The program's watch has the real server's list before that server hangs.
  ASSERT_TRUE(eventually([] { return lists(platform::PulseWatch::shared().now(), "murmelo_sine"); }));
  const murmelo::Mic sine{"murmelo_sine", sourceDescription("murmelo_sine")};
  SilentServer silent;
  ASSERT_TRUE(silent.ok());
  PulseServerSet hung(silent.address());

  // What the menu, the settings and the setup read, as often as they like.
  murmelo::appmenu::Facts facts;
  for (int i = 0; i < 8; ++i) {
    facts.mics = murmelo::mic::all();
    facts.defaultMicName = murmelo::mic::defaultName();
    (void)murmelo::appmenu::build(facts);
  }
  EXPECT_THAT(facts.mics, testing::Contains(sine));
  // A take's start: the opening waits on the recorder's queue, held here.
  Recorder r;
  r.micFile.reset();
  std::mutex hold;
  std::unique_lock held(hold);
  r.queue().async([&] { std::lock_guard wait(hold); });
  r.start([](std::optional<RecorderFailed>) {});
  EXPECT_EQ(silent.taken(), 0) << "the main thread connected to the sound server";
  r.stop();
  held.unlock();
  r.queue().sync([] {});

  // A watch of that server of its own: it waits for no one and knows nothing.
  platform::PulseWatch stuck(silent.address());
  ASSERT_TRUE(eventually([&] { return silent.taken() == 1; }));
  EXPECT_FALSE(stuck.now().answered);
  EXPECT_TRUE(stuck.now().sources.empty());
  EXPECT_EQ(stuck.connections(), 1u);
}

TEST_F(PulseTest, NoChunkArrivesAfterCloseReturns) {
  testing_support::requirePulse();
  std::atomic<bool> closed{false};
  std::atomic<int> late{0}, chunks{0};
  auto record = platform::PulseRecord::open("murmelo_sine", [&](std::vector<float> c) {
    if (closed) ++late;
    chunks += static_cast<int>(c.size());
  });
  EXPECT_EQ(record->sourceRate(), 48000u);
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (chunks < 1600 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_GE(chunks, 1600);
  record->close();
  closed = true;
  std::this_thread::sleep_for(100ms);  // time for a stray chunk to show itself
  EXPECT_EQ(late, 0);
  record->close();
}

TEST_F(PulseTest, AChimePlayedIntoTheNullSinkIsHeardOnItsMonitor) {
  testing_support::requirePulse();
  std::mutex m;
  std::vector<float> heard;
  auto record = platform::PulseRecord::open("murmelo_null.monitor", [&](std::vector<float> c) {
    std::lock_guard lock(m);
    heard.insert(heard.end(), c.begin(), c.end());
  });
  const bool was = murmelo::Chime::test();
  murmelo::Chime::test() = false;
  murmelo::Chime(murmelo::Chime::start).play();
  murmelo::Chime(murmelo::Chime::start).play();  // starts over rather than overlapping
  murmelo::Chime::test() = was;
  EXPECT_TRUE(murmelo::Chime::played().empty());

  const auto end = std::chrono::steady_clock::now() + 5s;
  double loud = 0;
  for (;;) {
    {
      std::lock_guard lock(m);
      loud = 0;
      for (float v : heard) loud = std::max(loud, static_cast<double>(std::fabs(v)));
      if (heard.size() >= 16000 && loud > 0.1) break;
    }
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(10ms);
  }
  record->close();
  std::lock_guard lock(m);
  ASSERT_GT(loud, 0.1) << "nothing was heard on the monitor";
  EXPECT_LT(loud, 0.6);  // played at peak 0.5, once at a time
  const double high = amplitudeAt(heard, 1046.5) + amplitudeAt(heard, 1568);
  EXPECT_GT(high, 5 * (amplitudeAt(heard, 700) + amplitudeAt(heard, 2500)));
}

}  // namespace
