#pragma once

// Microphone capture: one take at a time from the chosen input, as take audio
// (mono 32-bit floats at 16 kHz), with a level and a 32-band spectrum of every
// chunk for the talk window's wave. Also the input-device list (`mic`) and the
// spectrum analyser, which the film mode and the self-check use on their own.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Murmelo/Values.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"

namespace murmelo {

// Recorder.Failed: every capture failure, with a "Can't hear …" description.
class RecorderFailed : public std::exception {
 public:
  explicit RecorderFailed(std::string description) : errorDescription(std::move(description)) {}
  const char* what() const noexcept override { return errorDescription ? errorDescription->c_str() : ""; }
  std::optional<std::string> errorDescription;
};

// ---- level and spectrum ----------------------------------------------------------

// The level of a non-empty chunk: its RMS times 12, capped at 1.
float level(std::span<const float> chunk);

// A 512-point Hann-windowed FFT over the latest 512 samples, folded into 32
// log-spaced bands from 85 Hz to 6.5 kHz, each in [0, 1]. One thread at a time.
class SpectrumAnalyzer {
 public:
  static constexpr int kSize = 512;
  static constexpr int kBands = 32;

  SpectrumAnalyzer();
  ~SpectrumAnalyzer();
  SpectrumAnalyzer(const SpectrumAnalyzer&) = delete;
  SpectrumAnalyzer& operator=(const SpectrumAnalyzer&) = delete;

  // An empty run gives 32 zeros and leaves the ring alone.
  std::vector<float> analyze(std::span<const float> chunk);
  void reset();

  const std::array<std::pair<int, int>, kBands>& binRanges() const { return binRanges_; }
  const std::array<float, kSize>& window() const { return window_; }
  const std::array<float, kSize>& ring() const { return ring_; }

 private:
  std::array<float, kSize> window_{};
  std::array<float, kSize> ring_{};
  std::array<std::pair<int, int>, kBands> binRanges_{};
  float* in_ = nullptr;   // FFT input, aligned for the planner
  void* out_ = nullptr;   // FFT output: 257 complex values
};

// ---- input devices -----------------------------------------------------------------

// Mic.Picked: the device a take records from.
struct MicPicked {
  std::string device;  // the source's name (its UID)
  std::string name;    // its description, or "the microphone"
};

namespace mic {

// Input sources that have at least one channel, in the server's order; the
// monitors of outputs are not inputs and are left out. Empty when the sound
// server does not answer within a second.
std::vector<Mic> all();

// The default source's name, or "none".
std::string defaultName();

// The source to record from: the one with this UID, else the default source.
// Throws RecorderFailed.
MicPicked pick(const std::optional<std::string>& uid);

}  // namespace mic

// ---- capture -----------------------------------------------------------------------

// One open input for one take; once close() returns no chunk arrives.
class CaptureInput {
 public:
  virtual ~CaptureInput() = default;
  virtual void close() = 0;
};

// Where the recorder's audio comes from: PulseAudio in the program.
class Capture {
 public:
  using Chunk = std::function<void(std::vector<float>)>;  // 16 kHz mono, on the audio thread
  virtual ~Capture() = default;
  virtual MicPicked pick(const std::optional<std::string>& uid) = 0;  // throws RecorderFailed
  // Opens the input; throws RecorderFailed ("Can't hear <name>: <reason>").
  virtual std::unique_ptr<CaptureInput> open(const MicPicked& picked, Chunk chunk) = 0;
};

// The PulseAudio capture: a record stream (float32, mono, the source's rate)
// resampled to 16 kHz with soxr.
Capture& pulseCapture();

// ---- the recorder ------------------------------------------------------------------

class Recorder {
 public:
  enum class Permission { granted, waiting, denied };
  static const char* text(Permission p);  // "granted", "waiting", "denied"

  explicit Recorder(Capture& capture = pulseCapture());
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  using Completion = std::function<void(std::optional<RecorderFailed>)>;

  // Begins a take and opens the input on the recorder queue. `completion` runs
  // once on the main queue (no error once the input is open, the failure, or
  // the watchdog's after 3 s), or not at all when the take was stopped first.
  void start(Completion completion);
  // Ends the take and returns its audio; the input is closed on the queue.
  std::vector<float> stop();
  // Samples in the take so far.
  long heardCount() const;

  // There is no microphone consent on Linux: access is granted.
  static Permission permission();
  static void ask(std::function<void(bool)> handler);
  // "MURMELO_MIC": an audio file whose samples replace the microphone's.
  static const std::optional<std::filesystem::path>& file();

  std::function<void(float)> onLevel;
  std::function<void(std::vector<float>)> onSpectrum;
  std::optional<std::string> deviceUID;
  // The override this recorder uses; `file()` unless a test sets another.
  std::optional<std::filesystem::path> micFile = file();

  static constexpr double kWatchdog = 3.0;

  // The recorder queue, "Voxaro microphone" (tests hold it to order steps).
  platform::SerialQueue& queue() { return *queue_; }

  struct Shared;

 private:
  Capture& capture_;
  std::shared_ptr<Shared> shared_;
  platform::Lifetime lifetime_;
  std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace murmelo
