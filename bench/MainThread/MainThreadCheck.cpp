// What the main thread's steps of a take cost while the sound server takes
// connections and never answers (a stuck PipeWire): opening the status menu,
// the device reads of the settings and the setup, a take's start and end.
// For comparison it also times one device read made the old way, a
// connection of its own bounded by a 1 s time-out, and counts the
// connections the silent server got from the main thread.
//
//   MainThreadCheck [--runs N]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Murmelo/App+Menu.h"
#include "Murmelo/Recorder.h"
#include "Platform/Pulse.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Keeps what is posted; the check never runs it (only the posting costs the main thread).
class HeldMainQueue final : public platform::MainQueue {
 public:
  void post(platform::Task task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  void after(double, platform::Task task) override { post(std::move(task)); }
  bool onMain() const override { return true; }

 private:
  std::mutex mutex_;
  std::deque<platform::Task> tasks_;
};

// Accepts into its backlog and never answers.
struct SilentServer {
  std::string path;
  int fd = -1;
  std::vector<int> taken;
  SilentServer() {
    char dir[] = "/tmp/murmelo-silent-XXXXXX";
    if (!mkdtemp(dir)) return;
    path = std::string(dir) + "/native";
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 256) != 0) fd = -1;
  }
  ~SilentServer() {
    for (int c : taken) close(c);
    if (fd >= 0) close(fd);
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
  int count() {
    for (;;) {
      const int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) break;
      taken.push_back(c);
    }
    return static_cast<int>(taken.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 1000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));

  SilentServer silent;
  if (silent.fd < 0) {
    std::fprintf(stderr, "MainThreadCheck: no socket for the silent server\n");
    return 1;
  }
  setenv("PULSE_SERVER", ("unix:" + silent.path).c_str(), 1);
  HeldMainQueue main;
  platform::setMainQueue(&main);

  // The program's watch starts on first use and connects from its own thread.
  const int before = silent.count();
  auto t = Clock::now();
  murmelo::appmenu::Facts facts;
  facts.version = "1.0";
  for (int i = 0; i < runs; ++i) {
    facts.mics = murmelo::mic::all();
    facts.defaultMicName = murmelo::mic::defaultName();
    (void)murmelo::appmenu::build(facts);
  }
  const double menu = seconds(t) / runs;

  murmelo::Recorder recorder;
  recorder.micFile.reset();
  // The opening waits on the recorder's queue, held so that the queue's own
  // (allowed) connection does not mix with the main thread's.
  std::mutex hold;
  std::unique_lock held(hold);
  recorder.queue().async([&] { std::lock_guard wait(hold); });
  t = Clock::now();
  for (int i = 0; i < runs; ++i) {
    recorder.start([](std::optional<murmelo::RecorderFailed>) {});
    (void)recorder.stop();
  }
  const double take = seconds(t) / runs;
  const int fromMain = silent.count() - before - static_cast<int>(platform::PulseWatch::shared().connections());
  held.unlock();

  t = Clock::now();
  const auto old = platform::pulseSources(1.0);
  const double oldRead = seconds(t);

  std::printf("never-answering sound server, %d runs each, on the main thread:\n", runs);
  std::printf("  status menu opened (device list, default, items): %.2f us\n", menu * 1e6);
  std::printf("  take started and ended (recorder start + stop):   %.2f us\n", take * 1e6);
  std::printf("  connections to the server from the main thread:   %d (the watch's own: %u, on its thread)\n",
              std::max(0, fromMain), platform::PulseWatch::shared().connections());
  std::printf("  the device list known: %s\n", platform::PulseWatch::shared().now().answered ? "yes" : "no (empty)");
  std::printf("one device read the old way (own connection, 1 s time-out): %.3f s, answered %s\n", oldRead,
              old.answered ? "yes" : "no");
  std::printf("  a toggled take made 16 such reads (4 between key-down and the recorder's start): %.1f s\n",
              16 * oldRead);
  platform::setMainQueue(nullptr);
  // The recorder's queue still holds its opening steps; they end on the silent server's time-outs.
  std::fflush(stdout);
  _exit(0);
}
