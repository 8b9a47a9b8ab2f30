#pragma once

// Microphone capture: one take at a time from the chosen input, as take audio
// (mono 32-bit floats at 16 kHz), with a level and a 32-band spectrum of every
// chunk for the talk window's wave. The input devices are in Recorder+Mic.h,
// the level and spectrum in Recorder+Spectrum.h.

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

#include "Murmelo/Recorder+Mic.h"
#include "Murmelo/Recorder+Spectrum.h"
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
