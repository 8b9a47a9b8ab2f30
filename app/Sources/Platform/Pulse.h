#pragma once

// The PulseAudio client (it also serves PipeWire desktops): the source list,
// one record stream per take resampled to 16 kHz, and chime playback. Every
// wait on the server is bounded, so a hung server costs a time-out, never a
// hang.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// One source (an input device, or the monitor of an output).
struct PulseSource {
  std::string name;         // the server's stable name, e.g. "alsa_input.usb-…"
  std::string description;  // what the desktop shows
  bool monitor = false;     // the monitor of a sink: what plays, not what is heard
  unsigned channels = 0;
  unsigned rate = 0;
};

// What the server says about its sources; `answered` false when it did not
// answer within the time-out.
struct PulseSources {
  bool answered = false;
  std::vector<PulseSource> sources;  // in the server's order
  std::string defaultSource;         // empty when the server names none
};

PulseSources pulseSources(double timeoutSeconds = 1.0);

// The server's sources kept current from its own change events, as desktop
// mixers do: one connection, made and subscribed on PulseAudio's thread,
// which lists the sources again whenever the server says a source or its
// default changed, and connects again a moment after the server went away.
// Reading never waits and never talks to the server; until the server has
// answered (or while it does not) the list is empty and `answered` false.
class PulseWatch {
 public:
  // The program's one watch, started on first use; it lives to the end of the process.
  static PulseWatch& shared();

  // `server` as PULSE_SERVER writes it; empty for the usual one.
  explicit PulseWatch(std::string server = {});
  ~PulseWatch();
  PulseWatch(const PulseWatch&) = delete;
  PulseWatch& operator=(const PulseWatch&) = delete;

  PulseSources now() const;
  // Connections made to the server so far.
  unsigned connections() const;

  // `changed` runs on PulseAudio's thread after every new list, for as long
  // as the returned token is held; it must not call back into the watch's
  // server work (posting elsewhere is what it is for).
  using Observer = std::shared_ptr<void>;
  [[nodiscard]] Observer observe(std::function<void()> changed);

  static constexpr double kReconnectAfter = 1.0;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The step of opening a record stream that failed.
enum class PulseStep {
  connect,        // no sound server
  lookup,         // the source is gone
  noInput,        // the source has no channels or no rate
  format,         // the sample format or the resampler can't be made
  stream,         // the stream can't be made
  connectRecord,  // the stream can't be connected to the source
  refused,        // the server refused the format
  listen,         // the stream failed while it was being set up
  start,          // the stream did not become ready in time
};

class PulseError : public std::runtime_error {
 public:
  PulseError(PulseStep step, const std::string& what) : std::runtime_error(what), step(step) {}
  PulseStep step;
};

// One record stream from one source: 32-bit float, mono, at the source's own
// rate, converted to 16 kHz mono with soxr chunk by chunk on PulseAudio's
// thread. Reads larger than 8192 frames are split, never skipped.
class PulseRecord {
 public:
  using Chunk = std::function<void(std::vector<float>)>;
  static constexpr unsigned kTargetRate = 16000;
  static constexpr size_t kMaxFrames = 8192;

  // Opens the stream; throws PulseError. `chunk` runs on PulseAudio's thread.
  static std::unique_ptr<PulseRecord> open(const std::string& source, Chunk chunk, double timeoutSeconds = 4.0);
  ~PulseRecord();
  PulseRecord(const PulseRecord&) = delete;
  PulseRecord& operator=(const PulseRecord&) = delete;

  // Ends the stream. No chunk is delivered once this returns. Idempotent.
  void close();
  unsigned sourceRate() const;

  struct State;

 private:
  PulseRecord() = default;
  std::unique_ptr<State> state_;
};

// Plays short sounds (16-bit mono) on the default sink. Playing a key that is
// still sounding stops it and starts it over. Never blocks on the server: the
// connection is made in the background and a sound asked for before it is
// ready plays once it is.
class PulsePlayer {
 public:
  static PulsePlayer& shared();
  void play(const std::string& key, std::shared_ptr<const std::vector<int16_t>> samples, unsigned rate);

  struct State;

 private:
  PulsePlayer();
  std::unique_ptr<State> state_;
};

}  // namespace platform
