#pragma once

// The film mode: renders the talk window frame by frame at 60 frames per
// second of film time through one scripted dictation (recording driven by an
// audio file, working, pasted or failed, idle), as "frame-%04d.png" files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Wave.h"

class QWidget;

namespace platform {
class MainQueue;
}

namespace murmelo {

class TalkControl;

namespace Film {

inline constexpr double defaultWriting = 0.35;
inline constexpr size_t chunkSize = 341;
// The longest film, in frames (ten minutes), and the largest FILM_SCALE.
inline constexpr int64_t maxFrames = 60 * 600;
inline constexpr double maxScale = 8;

// What "--film" <audio> <directory> [seconds] ["failed"] asks for.
struct Request {
  std::filesystem::path audio;
  std::filesystem::path directory;
  double writing = defaultWriting;
  bool failed = false;
};

// FILM_SCALE: a finite number above 0, capped at maxScale; else none.
std::optional<double> scale(const char* value);

// Frames of the film, truncated towards zero and capped at maxFrames; 0 when
// the seconds are not finite or the total falls below 1.
int64_t frameCount(double writing, bool failed);

// The phase shown at film time t.
TalkPhase phaseAt(double t, double writing, bool failed);

// Level and spectrum per chunk of 341 samples.
struct Audio {
  std::vector<float> levels;
  std::vector<std::vector<float>> spectra;
};

// Decodes an audio file to mono 16 kHz floats; none when it cannot.
using Decode = std::function<std::optional<std::vector<float>>(const std::filesystem::path&)>;
// One spectrum analyser for the run: fed every chunk in order, 32 bands back.
using Analyze = std::function<std::vector<float>(const float* samples, size_t count)>;
using MakeAnalyzer = std::function<Analyze()>;

Audio prepare(const std::vector<float>& samples, const Analyze& analyze);

// RMS of the chunk (squares summed in order in single precision) × 12, at most 1.
float level(const float* samples, size_t count);

struct Setup {
  Request request;
  TalkControl* model = nullptr;   // the state the talk window shows
  QWidget* panel = nullptr;       // the talk panel, photographed when there is no scale
  std::optional<double> scale;    // render a RecordingView of the model at this scale instead
  platform::MainQueue* queue = nullptr;
  Decode decode;
  MakeAnalyzer analyzer;
  // Ends the run with a status (0 done, 1 a frame could not be captured or
  // written). The film calls it once, from the main queue.
  std::function<void(int status)> exit;
  // Where the message of a failed run goes (standard error when empty).
  std::function<void(const std::string&)> complain;
};

// Prepares the film and schedules its first frame; returns at once.
void run(Setup setup);

}  // namespace Film
}  // namespace murmelo
