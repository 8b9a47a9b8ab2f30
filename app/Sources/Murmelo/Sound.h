#pragma once

// Chimes and the media-player pauser, and the test media player ("--play").

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Murmelo/Values.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"
#include "Platform/TestMode.h"

namespace murmelo {

// ---- chimes ------------------------------------------------------------------------

// The start chime (a rising pair of notes) and the stop chime (falling).
class Chime {
 public:
  enum Kind { start, stop };
  constexpr Chime(Kind k) : kind(k) {}  // NOLINT: a chime is its kind
  Kind kind;

  const char* rawValue() const { return kind == start ? "start" : "stop"; }
  std::vector<double> notes() const;
  bool operator==(const Chime&) const = default;

  // Plays the chime through PulseAudio (a chime still sounding starts over);
  // in test mode it is noted in played() instead. Main thread; returns at once.
  void play() const;
  // The chime's samples at `rate`, scaled to `peak`.
  std::vector<float> samples(double rate, float peak) const;
  // The chime as a 16-bit mono WAV file, synthesised with peak 0.5.
  std::string wav(double rate) const;

  // The take with the start chime's notes and their octaves filtered out.
  static std::vector<float> withoutNotes(std::span<const float> samples, double rate);
  // The take to transcribe: when the start chime sounded (at sample `at`),
  // the filtered take unless a voice is still heard in it, else as recorded.
  static std::vector<float> unheard(std::vector<float> samples, std::optional<long long> at);

  // The chimes played in test mode, in order. Main thread.
  static std::vector<Chime>& played();
  // Whether play() only notes the chime; platform::testMode() unless set.
  static bool& test();
};

// ---- the media-player pauser ----------------------------------------------------------

// The now-playing answer.
struct NowPlaying {
  bool playing = false;
  int32_t pid = 0;
  std::optional<std::string> reason;  // only when the question failed
  std::string player;                 // the MPRIS bus name of `pid`, when one was found
  bool operator==(const NowPlaying&) const = default;
};

// Pauses the media player while the user talks and plays it again afterwards,
// only when it was this object that paused it. Main thread.
class Music {
 public:
  Music() = default;
  Music(const Music&) = delete;
  Music& operator=(const Music&) = delete;

  bool paused = false;
  int64_t take = 0;
  std::optional<int32_t> only;  // test mode: the one process that may be paused
  std::function<void(EventFields)> onLog;
  bool test = platform::testMode();

  // Asks the now-playing library, in a perl child, on a background thread;
  // `done` runs exactly once on that thread.
  static void playing(std::function<void(NowPlaying)> done);
  // Reads the child's output.
  static NowPlaying parse(const std::string& output);
  // The three-line perl script that loads the library and calls np_print.
  static const char* script();
  // The library's path: "lib/libcadenzo.so" in the program's bundle, unless set.
  static std::filesystem::path& library();

  // Both return at once: the commands go over the bus on the pauser's own
  // queue, in the order given, and their outcome is logged on the main queue.
  void pause();
  void resume();

  // How long a pause or play command may take on the bus.
  static constexpr double kCommandTimeout = 0.5;

  // The "--play" test player: an MPRIS service on the session bus that logs
  // the commands it gets, for `seconds`. Never returns.
  [[noreturn]] static void fixture(const std::filesystem::path& log, double seconds, bool playing);
  // "--play" <log> <seconds> ["paused"]: the seconds fall back to 10 when not a number.
  [[noreturn]] static void fixture(const std::vector<std::string>& values, bool paused);
  // The seconds of "--play": a decimal number, else 10.
  static double playSeconds(const std::string& text);

 private:
  void log(EventFields fields);
  std::string player_;  // the bus name that was paused
  platform::Lifetime lifetime_;
  // Last, so that it is joined first: what it still runs finds the pauser gone.
  std::unique_ptr<platform::SerialQueue> bus_ = std::make_unique<platform::SerialQueue>("murmelo.music");
};

}  // namespace murmelo
