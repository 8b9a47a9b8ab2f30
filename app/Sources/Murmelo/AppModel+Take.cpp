// A take: from the key press to the samples handed on, or thrown away.

#include "AppModel.h"
#include "Platform/Format.h"

namespace murmelo {

// Carries one take from begin through stop, which hands the samples to finish, or through cancel
// and escape, which can throw them away. Two counters keep late callbacks harmless: take_ changes
// whenever a take starts or ends, and micStart_ whenever the recorder is started or stopped here.
// A callback acts only if the number it captured still matches. The microphone test shares the
// recorder and its answer path with takes, so begin ends a running test first.
void AppModel::setPhase(Phase phase) {
  if (phase == Phase::recording || phase == Phase::working) copiedWhy_.reset();  // a new take or file run
  if (phase != Phase::failed) takeReason_.reset();
  // Goes out before the phase itself, so an observer told of the new phase already reads the time
  // it began.
  publish(phaseAt_, filmTime_ ? *filmTime_ : clock_.now(), fields::phaseAt);
  publish(phase_, phase, fields::phase);
  updateStatus();
  if (onPhase) onPhase(phase);
}

void AppModel::begin(double sureAfter) {
  if (phase_ != Phase::idle && phase_ != Phase::pasted && phase_ != Phase::failed) return;
  stopTest();
  refreshPerms();
  if (!quietMic) {
    switch (parts_.permissions.microphone()) {
      case ports::MicPermission::granted: break;
      // No take starts on this path: the answer only refreshes the permissions, and recording
      // needs another begin.
      case ports::MicPermission::waiting:
        parts_.permissions.askMicrophone([this, alive = weak()](bool) {
          main_.post([this, alive] {
            if (!alive.expired()) refreshPerms();
          });
        });
        return;
      case ports::MicPermission::denied:
        publish(status_, std::string("The microphone waits for your yes (Keys)"), fields::status);
        return;
    }
  }
  frontApp_ = parts_.frontApp.name();
  setLevel(0);
  setSpectrum(std::vector<float>(32, 0.0f));
  startedAt_ = clock_.now();
  // Timers of the previous take stop matching here, such as the one that would turn pasted into
  // idle.
  ++take_;
  sure_ = false;
  publish(asking_, std::optional<double>(), fields::asking);
  chimeAt_.reset();
  recorded_ = false;
  setPhase(Phase::recording);
  if (!quietMic) {
    recorded_ = true;
    listen();
  }

  const long long t = take_;
  main_.after(sureAfter, [this, alive = weak(), t] {
    // A press that ends before sureAfter has changed take_, so it neither chimes nor pauses the
    // music.
    if (alive.expired() || take_ != t || phase_ != Phase::recording) return;
    sure_ = true;
    if (sounds_) {
      chimeAt_ = parts_.recorder.heardCount();
      parts_.chimes.playStart();
    }
    if (pausesMusic_) parts_.music.pause();
  });
}

void AppModel::toggle() {
  if (phase_ == Phase::recording)
    stop();
  else
    begin(0);
}

void AppModel::stop() {
  if (phase_ != Phase::recording) return;
  ++micStart_;
  auto recorded = parts_.recorder.stop();
  // A take that never started the recorder has no audio of its own; what the
  // recorder still holds belongs to an earlier take.
  if (!recorded_) recorded.clear();
  auto samples = parts_.chimes.unheard(std::move(recorded), chimeAt_);
  setLevel(0);
  setSpectrum(std::vector<float>(32, 0.0f));
  if (sure_ && sounds_) parts_.chimes.playStop();
  // Must follow the chime test, because it clears sure_, and precede finish, which may fail at
  // once and arm a timer on the current take_. Raising take_ after that would leave the failed
  // phase standing.
  end();
  finish(std::move(samples), frontApp_, true);
}

void AppModel::end() {
  ++take_;
  sure_ = false;
  publish(asking_, std::optional<double>(), fields::asking);
  parts_.music.resume();
}

void AppModel::cancel() {
  if (phase_ != Phase::recording) return;
  ++micStart_;
  (void)parts_.recorder.stop();
  end();
  setPhase(Phase::idle);
}

// With askAfter at 30, a press at 12 seconds cancels at once and returns false. At 45 seconds the
// first press opens the question and returns true; a second Esc while it is open cancels, but
// another key lets the take go on.
bool AppModel::escape(bool esc) {
  if (phase_ != Phase::recording) return false;
  const double now = clock_.now();
  if (!asking_) {
    const double since = now - startedAt_;
    if (!(since > askAfter)) {
      cancel();
      return false;
    }
    publish(asking_, std::optional<double>(since), fields::asking);
    askedAt_ = now;
    if (onLog_)
      onLog_({{"event", "asked before throwing away"},
              {"talk", platform::format::fixed(since, 1)},
              {"key", esc ? "esc" : "another key"}});
    const long long t = take_;
    main_.after(askWindow, [this, alive = weak(), t, now] {
      if (alive.expired() || take_ != t || askedAt_ != now) return;
      publish(asking_, std::optional<double>(), fields::asking);
    });
    return true;
  }
  // A press this soon after the question neither confirms nor closes it, so a quick double event
  // cannot discard a long take.
  if (now - askedAt_ < 0.2) return true;
  if (esc) {
    if (onLog_)
      onLog_({{"event", "thrown away"},
              {"talk", platform::format::fixed(now - startedAt_, 1)},
              {"after", "esc twice"}});
    cancel();
    return false;
  }
  return true;
}

// ---- the microphone ----------------------------------------------------------------

void AppModel::listen() {
  const uint64_t start = ++micStart_;
  parts_.recorder.start([this, alive = weak(), start](std::optional<std::string> error) {
    if (alive.expired()) return;
    micAnswer(start, error);
  });
}

void AppModel::micAnswer(uint64_t start, const std::optional<std::string>& error) {
  // The answer of a start whose take or test has ended since says nothing
  // about the one running now.
  if (start != micStart_) return;
  if (!error) {
    cantHear_.reset();
    return;
  }
  // Stored first, since the status line depends on it and setPhase updates that line.
  cantHear_ = *error;
  if (phase_ == Phase::recording) {
    ++micStart_;
    (void)parts_.recorder.stop();
    ++take_;
    sure_ = false;
    publish(asking_, std::optional<double>(), fields::asking);
    parts_.music.resume();
    setPhase(Phase::failed);
  }
  publish(testing_, false, fields::testing);
  updateStatus();
  if (onMic) onMic(*error);
  afterPhase(1.4, Phase::failed);
}

// Returns to idle only if both phase and take are unchanged. If a take is pasted and a new one
// begins 0.3 seconds later, the 0.6 second timer finds another take_ and does nothing.
void AppModel::afterPhase(double seconds, Phase expected) {
  const long long t = take_;
  main_.after(seconds, [this, alive = weak(), t, expected] {
    if (alive.expired() || phase_ != expected || take_ != t) return;
    setPhase(Phase::idle);
  });
}

void AppModel::startTest() {
  if (testing_) return;
  // A test never asks for permission; without it, or outside idle, the call has no effect.
  if (phase_ != Phase::idle || parts_.permissions.microphone() != ports::MicPermission::granted) return;
  setLevel(0);
  setSpectrum(std::vector<float>(32, 0.0f));
  publish(testing_, true, fields::testing);
  listen();
}

void AppModel::stopTest() {
  if (!testing_) return;
  ++micStart_;
  (void)parts_.recorder.stop();
  publish(testing_, false, fields::testing);
}

}  // namespace murmelo
