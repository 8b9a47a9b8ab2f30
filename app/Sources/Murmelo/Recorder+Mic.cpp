// Input devices on PulseAudio, and the PulseAudio capture.
#include "Platform/Pulse.h"
#include "Recorder.h"

#include <utility>

#include "Platform/MainQueue.h"

namespace murmelo {

namespace {

// A monitor source carries what an output plays, so it is no microphone even though it can be
// recorded.
bool isInput(const platform::PulseSource& s) { return !s.monitor && s.channels > 0; }

// The result points into `info` and is valid only as long as that snapshot lives; callers keep it
// in a local variable. Null means that no source has exactly this name.
const platform::PulseSource* find(const platform::PulseSources& info, const std::string& name) {
  for (const auto& s : info.sources)
    if (s.name == name) return &s;
  return nullptr;
}

// The words complete the sentence "Can't hear <name>: ...", so they start in lower case and carry
// no full stop.
std::string reason(platform::PulseStep step) {
  switch (step) {
    case platform::PulseStep::connect: return "PulseAudio didn't answer";
    case platform::PulseStep::lookup: return "it is gone";
    case platform::PulseStep::noInput: return "it has no input";
    case platform::PulseStep::format: return "its format can't be read";
    case platform::PulseStep::stream: return "its audio stream didn't open";
    case platform::PulseStep::connectRecord: return "it can't be opened for input";
    case platform::PulseStep::refused: return "its format was refused";
    case platform::PulseStep::listen: return "it can't be listened to";
    case platform::PulseStep::start: return "it didn't start";
  }
  return "it didn't start";
}

class PulseInput final : public CaptureInput {
 public:
  explicit PulseInput(std::unique_ptr<platform::PulseRecord> record) : record_(std::move(record)) {}
  void close() override { record_->close(); }

 private:
  std::unique_ptr<platform::PulseRecord> record_;
};

class PulseCapture final : public Capture {
 public:
  MicPicked pick(const std::optional<std::string>& uid) override { return mic::pick(uid); }
  std::unique_ptr<CaptureInput> open(const MicPicked& picked, Chunk chunk) override {
    try {
      // Only a `PulseError` is reworded here, with the device's name added; other exceptions pass
      // through to the caller.
      return std::make_unique<PulseInput>(platform::PulseRecord::open(picked.device, std::move(chunk)));
    } catch (const platform::PulseError& e) {
      throw RecorderFailed("Can't hear " + picked.name + ": " + reason(e.step));
    }
  }
};

}  // namespace

namespace mic {

// A source without a name could not be chosen again, and one without a description would show as a
// blank entry, so both are left out.
std::vector<Mic> all() {
  std::vector<Mic> list;
  for (const auto& s : platform::PulseWatch::shared().now().sources)
    if (isInput(s) && !s.name.empty() && !s.description.empty()) list.push_back(Mic{s.name, s.description});
  return list;
}

std::string defaultName() {
  const auto info = platform::PulseWatch::shared().now();
  const auto* s = find(info, info.defaultSource);
  // A default that is missing, only monitors an output, has no channels or has no description
  // gives the same answer.
  if (!s || !isInput(*s) || s->description.empty()) return "none";
  return s->description;
}

Watch observe(std::function<void()> changed) {
  auto onMain = std::make_shared<std::function<void()>>(std::move(changed));
  // The observer holds the callback weakly, so the returned token alone keeps it alive and
  // dropping the token ends the calls.
  std::weak_ptr<std::function<void()>> weak = onMain;
  auto observer = platform::PulseWatch::shared().observe([weak] {
    if (auto* main = platform::mainQueueIfSet())
      main->post([weak] {
        // Looked up again on the main queue, because the token may have been dropped between the
        // post and this call.
        if (auto f = weak.lock(); f && *f) (*f)();
      });
  });
  // One token keeps both: the watch's observer and what it posts to.
  return std::make_shared<std::pair<platform::PulseWatch::Observer, std::shared_ptr<std::function<void()>>>>(
      std::move(observer), std::move(onMain));
}

MicPicked pick(const std::optional<std::string>& uid) {
  const auto info = platform::pulseSources(2.0);
  if (!info.answered) throw RecorderFailed("Can't hear the microphone: PulseAudio didn't answer");
  // Without a UID the search is skipped and the default source is used.
  const platform::PulseSource* s = uid ? find(info, *uid) : nullptr;
  if (!s) {
    // A chosen device that is gone falls back to the default without a word;
    // a default that only monitors an output means there is no microphone.
    s = find(info, info.defaultSource);
    if (!s || s->monitor) throw RecorderFailed("Can't hear: no microphone is connected");
  }
  // The name is settled before the input check, because the error text below needs it. That check
  // also catches a chosen UID that belongs to a monitor.
  MicPicked picked{s->name, s->description.empty() ? "the microphone" : s->description};
  if (!isInput(*s)) throw RecorderFailed("Can't hear " + picked.name + ": it has no input");
  return picked;
}

}  // namespace mic

Capture& pulseCapture() {
  // Built on the first call and shared by all recorders that use it; it holds no state of its own.
  static PulseCapture capture;
  return capture;
}

}  // namespace murmelo
