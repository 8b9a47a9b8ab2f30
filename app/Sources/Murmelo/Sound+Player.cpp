// The test media player ("--play"): an MPRIS player on the session bus that
// the self-check pauses and plays, logging every command it receives.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstring>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Platform/Files.h"
#include "Platform/Format.h"
#include "Platform/Mpris.h"
#include "Sound.h"

namespace murmelo {

namespace {

// The sound file's path for the signal handler, which may only unlink it.
char soundPath[4096] = {0};

extern "C" void endPlayer(int) {
  if (soundPath[0]) ::unlink(soundPath);
  std::_Exit(0);
}

[[noreturn]] void quit(int status, const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "voxaro --play: %s\n", message.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

double Music::playSeconds(const std::string& value) {
  std::string_view text = value;
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  return platform::format::decimalNumber(text).value_or(10);
}

void Music::fixture(const std::vector<std::string>& values, bool paused) {
  const double seconds = values.size() > 1 ? playSeconds(values[1]) : 10;
  fixture(values.empty() ? std::filesystem::path() : std::filesystem::path(values[0]), seconds, !paused);
}

void Music::fixture(const std::filesystem::path& log, double seconds, bool playing) {
  if (!(seconds > 0)) seconds = 0;
  seconds = std::min(seconds, 7.0 * 24 * 3600);
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));

  // The start chime, looped silently: on this platform the player's sound is
  // its state, so it plays the file in spirit only, but the file is there.
  const auto pid = static_cast<long>(getpid());
  std::filesystem::path wav;
  if (auto dir = platform::privateTempDir(); !dir.empty()) {
    wav = dir / ("murmelo-check-" + std::to_string(pid) + ".wav");
    platform::writeDirectly(wav, Chime(Chime::start).wav(44100));
    if (wav.string().size() < sizeof soundPath) std::memcpy(soundPath, wav.c_str(), wav.string().size() + 1);
  }
  // Ended early (the check stops its player when it is done): the file goes too.
  std::signal(SIGTERM, endPlayer);
  std::signal(SIGINT, endPlayer);

  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log.empty() || fd < 0) {
    if (!wav.empty()) std::filesystem::remove(wav);
    quit(2, "can't create the log " + log.string() + ": " + platform::errnoText(errno));
  }
  const auto note = [fd](const char* text) {
    const std::string line = std::string(text) + "\n";
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  };

  bool on = false;
  platform::MprisService* service = nullptr;
  const auto state = [&] {
    if (service) service->setPlaying(on);
  };
  platform::MprisService::Handlers handlers;
  handlers.play = [&] {
    note("play");
    on = true;
    state();
  };
  handlers.pause = [&] {
    note("pause");
    on = false;
    state();
  };
  handlers.toggle = [&] {
    note("toggle");
    on = !on;
    state();
  };
  std::unique_ptr<platform::MprisService> owned;
  try {
    owned = std::make_unique<platform::MprisService>(
        std::string(platform::mpris::kPrefix) + "voxaro_check.instance" + std::to_string(pid), "Voxaro's check",
        handlers);
  } catch (const std::exception& e) {
    if (!wav.empty()) std::filesystem::remove(wav);
    quit(2, e.what());
  }
  service = owned.get();

  if (playing) {
    on = true;
    state();
    note("ready, playing");
  } else {
    state();
    note("ready, paused");
  }
  service->runUntil(end);
  owned.reset();
  ::close(fd);
  if (!wav.empty()) {
    std::error_code ec;
    std::filesystem::remove(wav, ec);
  }
  quit(0, "");
}

}  // namespace murmelo
