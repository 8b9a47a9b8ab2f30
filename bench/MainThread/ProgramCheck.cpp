// The whole program, started under the test environment (scripts/test-env)
// twice: with its working PulseAudio server, and with PULSE_SERVER naming a
// socket that takes connections and never answers (a stuck PipeWire). For
// each it prints how long "model loaded" took by the program's own line, how
// long after a right-Super press the talk window's line was written, and how
// long a `voxaro --url` command (a file run of a missing file) took from the
// second start to its "file failed" line (the second process's own start-up
// included). A check, not a test: it prints and asserts nothing about time.
//
//   scripts/test-env build/bench/ProgramCheck
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "Support/App/Program.h"
#include "Support/Cohere/TinyCohere.h"
#include "Support/Cohere/TinySentencePiece.h"
#include "Support/Environment.h"

bool holdRightSuper(double seconds);

namespace {

using Steady = std::chrono::steady_clock;
using testing_support::Line;
using testing_support::Program;

double since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// Polls the log closely (the line's own time has whole seconds only).
std::optional<double> secondsUntil(Program& p, const std::function<bool(const Line&)>& match, Steady::time_point from,
                                   double bound = 60) {
  while (since(from) < bound) {
    for (auto& l : p.log())
      if (match(l)) return since(from);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

struct Figures {
  std::string loaded = "-", window = "-", url = "-";
};

std::string ms(std::optional<double> s) {
  if (!s) return "none within the bound";
  char b[32];
  std::snprintf(b, sizeof b, "%.0f ms", *s * 1000);
  return b;
}

Figures run(const std::optional<std::string>& pulseServer) {
  Figures f;
  Program p;
  if (pulseServer)
    for (auto& e : p.env)
      if (e.rfind("PULSE_SERVER=", 0) == 0) e = "PULSE_SERVER=" + *pulseServer;
  namespace tc = testing_support::cohere;
  tc::TinyOptions model;
  model.oneHotToken = tc::tinyPieceId("\xE2\x96\x81hello");
  model.maxSequenceLength = 12;
  model.checkpointNames = true;
  model.quant = tensor::QuantParams{32, 8, tensor::QuantMode::Affine};
  tc::writeTinyCohere(p.dir / "models" / "cohere-transcribe-q4", model);
  int status = -1;
  testing_support::run("espeak-ng -w '" + (p.dir / "speech.wav").string() + "' 'Hello there.'", &status);

  p.start();
  auto loaded = p.waitFor([](const Line& l) { return l.at("event") == "model loaded"; });
  if (loaded) f.loaded = loaded->at("seconds") + " s";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the start-up settle

  const auto url = Steady::now();
  // A file run of a file that is not there: its "file failed" line says the command was handled.
  const int forwarded = p.again({"--url", "voxaro://file?path=" + (p.dir / "missing.wav").string()});
  f.url = ms(secondsUntil(p, [](const Line& l) { return l.at("event") == "file failed"; }, url, 20)) +
          (forwarded == 0 ? "" : " (the second start failed)");

  const auto press = Steady::now();
  std::thread hold([] { holdRightSuper(1.0); });
  f.window = ms(secondsUntil(p, [](const Line& l) { return l.at("event") == "talk window"; }, press, 20));
  hold.join();
  (void)p.waitFor([](const Line& l) { return l.at("event") == "dictation"; }, 20);
  return f;
}

}  // namespace

TEST(ProgramCheck, WithAWorkingAndANeverAnsweringSoundServer) {
  testing_support::requireDisplay();
  testing_support::requirePulse();
  testing_support::requireSessionBus();

  char dir[] = "/tmp/murmelo-silent-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string path = std::string(dir) + "/native";
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 512), 0);

  const Figures working = run(std::nullopt);
  const Figures silent = run("unix:" + path);
  close(fd);
  unlink(path.c_str());
  rmdir(dir);

  std::printf("%-34s %-22s %-22s\n", "", "working server", "never-answering server");
  std::printf("%-34s %-22s %-22s\n", "\"model loaded\" (its seconds)", working.loaded.c_str(), silent.loaded.c_str());
  std::printf("%-34s %-22s %-22s\n", "key press to the talk window line", working.window.c_str(), silent.window.c_str());
  std::printf("%-34s %-22s %-22s\n", "voxaro --url to its line", working.url.c_str(), silent.url.c_str());
}
