#include "Recorder.h"

#include <cstdlib>

#include "Speech/AudioFile.h"

namespace murmelo {

// What the recorder shares with its queue and the audio thread. The lock
// guards samples, take and analyzer; `open` is touched on the queue only.
struct Recorder::Shared {
  std::mutex lock;
  std::vector<float> samples;
  long take = 0;
  SpectrumAnalyzer analyzer;

  std::unique_ptr<CaptureInput> open;
  long openTake = 0;

  Recorder* owner = nullptr;
  std::weak_ptr<void> life;  // the owner's; checked on the main thread

  void close() {
    if (open) {
      open->close();
      open.reset();
    }
  }

  // A converted chunk of take `t`, on the audio thread.
  void heard(std::vector<float> chunk, long t) {
    std::optional<std::vector<float>> spectrum;
    {
      std::lock_guard guard(lock);
      if (t != take) return;  // a stale chunk of an earlier take
      samples.insert(samples.end(), chunk.begin(), chunk.end());
      if (!chunk.empty()) spectrum = analyzer.analyze(chunk);
    }
    if (chunk.empty()) return;
    const float value = level(chunk);
    platform::mainQueue().post([life = life, owner = owner, value, spectrum = std::move(spectrum)] {
      if (life.expired()) return;
      if (owner->onLevel) owner->onLevel(value);
      if (spectrum && owner->onSpectrum) owner->onSpectrum(*spectrum);
    });
  }
};

const char* Recorder::text(Permission p) {
  switch (p) {
    case Permission::granted: return "granted";
    case Permission::waiting: return "waiting";
    case Permission::denied: return "denied";
  }
  return "denied";
}

Recorder::Recorder(Capture& capture)
    : capture_(capture),
      shared_(std::make_shared<Shared>()),
      queue_(std::make_unique<platform::SerialQueue>("Voxaro microphone")) {
  shared_->owner = this;
  shared_->life = lifetime_.token();
}

Recorder::~Recorder() {
  // Close on the queue and wait for it, so no chunk outlives the recorder.
  {
    std::lock_guard guard(shared_->lock);
    ++shared_->take;
  }
  queue_->async([shared = shared_] { shared->close(); });
  queue_.reset();
}

const std::optional<std::filesystem::path>& Recorder::file() {
  static const std::optional<std::filesystem::path> path = []() -> std::optional<std::filesystem::path> {
    const char* value = std::getenv("MURMELO_MIC");
    if (!value) return std::nullopt;
    return std::filesystem::path(value);
  }();
  return path;
}

Recorder::Permission Recorder::permission() { return Permission::granted; }

void Recorder::ask(std::function<void(bool)> handler) {
  platform::mainQueue().post([handler = std::move(handler)] {
    if (handler) handler(true);
  });
}

long Recorder::heardCount() const {
  std::lock_guard guard(shared_->lock);
  return static_cast<long>(shared_->samples.size());
}

void Recorder::start(Completion completion) {
  long t;
  {
    std::lock_guard guard(shared_->lock);
    shared_->samples.clear();
    shared_->analyzer.reset();
    t = ++shared_->take;
  }

  // One answer only, on the main queue; the flag is touched there alone.
  auto answered = std::make_shared<bool>(false);
  auto answer = [answered, completion = std::move(completion)](std::optional<RecorderFailed> error) {
    platform::mainQueue().post([answered, completion, error = std::move(error)] {
      if (*answered) return;
      *answered = true;
      if (completion) completion(error);
    });
  };

  std::weak_ptr<Shared> weak = shared_;
  platform::mainQueue().after(kWatchdog, [life = lifetime_.token(), weak, answered, answer, t, this] {
    if (life.expired() || *answered) return;
    auto shared = weak.lock();
    if (!shared) return;
    {
      std::lock_guard guard(shared->lock);
      if (shared->take != t) return;
      ++shared->take;  // late chunks of this take are dropped from now on
    }
    queue_->async([weak, t] {
      if (auto s = weak.lock(); s && s->open && s->openTake == t) s->close();
    });
    answer(RecorderFailed("Can't hear: the microphone didn't answer"));
  });

  queue_->async([weak, uid = deviceUID, t, answer, &capture = capture_] {
    auto shared = weak.lock();
    if (!shared) return;
    {
      std::lock_guard guard(shared->lock);
      if (shared->take != t) return;
    }
    shared->close();
    MicPicked picked;
    try {
      picked = capture.pick(uid);
    } catch (const RecorderFailed& e) {
      shared->close();
      answer(e);
      return;
    } catch (const std::exception&) {
      shared->close();
      answer(RecorderFailed("Can't hear: no microphone is connected"));
      return;
    }
    std::unique_ptr<CaptureInput> input;
    try {
      input = capture.open(picked, [weak, t](std::vector<float> chunk) {
        if (auto s = weak.lock()) s->heard(std::move(chunk), t);
      });
    } catch (const RecorderFailed& e) {
      shared->close();
      answer(e);
      return;
    } catch (const std::exception&) {
      shared->close();
      answer(RecorderFailed("Can't hear " + picked.name + ": it didn't start"));
      return;
    }
    shared->open = std::move(input);
    shared->openTake = t;
    bool stale;
    {
      std::lock_guard guard(shared->lock);
      stale = shared->take != t;
    }
    if (stale) shared->close();
    answer(std::nullopt);
  });
}

std::vector<float> Recorder::stop() {
  std::vector<float> taken;
  {
    std::lock_guard guard(shared_->lock);
    ++shared_->take;
    taken = shared_->samples;
  }
  queue_->async([weak = std::weak_ptr<Shared>(shared_)] {
    if (auto s = weak.lock()) s->close();
  });
  if (micFile) {
    try {
      // Only as much as the microphone delivered is decoded.
      return speech::loadAudioPrefix(*micFile, taken.size(), 16000);
    } catch (const std::exception&) {
      // An override that can't be decoded leaves the microphone's own take.
    }
  }
  return taken;
}

}  // namespace murmelo
