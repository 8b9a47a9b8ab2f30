// The hand-off to the engine or the Studio, and the delivery of the result.

#include "AppModel.h"

namespace murmelo {

void AppModel::transcribe(std::vector<float> samples, const std::string& app, bool test,
                          std::function<void(Result)> done) {
  if (!parts_.studio) {
    parts_.engine.transcribe(std::move(samples), spelling(), std::move(done));
    refreshProjects();
    return;
  }
  const double sent = clock_.now();
  ports::Studio* studio = parts_.studio;
  // On disk before it leaves: a slow Studio may hold the take for two
  // minutes, and the program may end meanwhile (logout, Quit).
  std::string why;
  const std::optional<std::filesystem::path> kept = studio->keep(samples, why);
  std::optional<uint64_t> held;
  if (!kept) {
    // The disk did not take it (full, read-only): held in memory and
    // written as soon as it can be, and the user learns of it now.
    held = ++nextHeld_;
    held_[*held] = HeldTake{samples, std::nullopt};
    if (why.empty()) why = "the disk refused it";
    unsavedNote_ = "The recording could not be saved: " + why +
                   ". It is held in memory and saved to the unsent folder as soon as the disk takes it.";
    if (onLog_) onLog_({{"event", "recording not saved"}, {"error", why}});
    updateStatus();
    keepHeldLater();
  }
  // Runs on the client's thread, and only while the model lives (the gate):
  // it reaches the model only through the main queue.
  auto handler = [this, gate = gate_, studio, sent, kept, held, why, size = samples.size(),
                  done = std::move(done)](ports::Studio::Answer answer) {
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;
    auto alive = weak();
    if (auto* said = std::get_if<StudioSaid>(&answer)) {
      if (kept) studio->forget(*kept);
      main_.post([this, alive, held] {
        if (alive.expired()) return;
        if (held) heldAnswered(*held, true);
        setEngine(EngineState::makeReady(0));
      });
      done(Result{said->text, said->raw, said->talk, clock_.now() - sent});
      return;
    }
    std::string message = "Your Studio's Voxaro didn't answer: " + std::get<std::string>(answer);
    if (kept) message += "; the recording is kept in " + kept->string();
    if (held) message += "; the recording could not be saved (" + why + ") and is held in memory until it can be";
    main_.post([this, alive, message, held] {
      if (alive.expired()) return;
      if (held) heldAnswered(*held, false);
      setEngine(EngineState::makeFailed(message));
    });
    done(Result{"", "", static_cast<double>(size) / 16000.0, clock_.now() - sent});
  };
  studio->dictate(std::move(samples), app, test, std::move(handler));
}

void AppModel::heldAnswered(uint64_t id, bool delivered) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  if (delivered) {
    // The Studio has it: a copy written meanwhile is not needed either.
    if (it->second.file && parts_.studio) parts_.studio->forget(*it->second.file);
    held_.erase(it);
  } else if (it->second.file) {
    held_.erase(it);  // on disk, as an undelivered take should be
  } else {
    it->second.failed = true;
  }
  bool waiting = false;
  for (const auto& [_, take] : held_) waiting = waiting || !take.file;
  if (!waiting && unsavedNote_) {
    unsavedNote_.reset();
    updateStatus();
  }
}

void AppModel::keepHeldLater() {
  if (keepRetrying_) return;
  keepRetrying_ = true;
  main_.after(historyRetry, [this, alive = weak()] {
    if (alive.expired()) return;
    keepRetrying_ = false;
    if (!parts_.studio) return;
    bool waiting = false;
    std::string why;
    for (auto& [_, take] : held_) {
      if (take.file) continue;
      why.clear();
      take.file = parts_.studio->keep(take.samples, why);
      if (take.file) {
        if (onLog_) onLog_({{"event", "recording saved"}, {"file", take.file->string()}});
        std::vector<float>().swap(take.samples);  // the file holds it now
      } else {
        waiting = true;
      }
    }
    // A take the Studio refused stays in "unsent" now; nothing more to wait for.
    std::erase_if(held_, [](const auto& entry) { return entry.second.file && entry.second.failed; });
    if (waiting) {
      keepHeldLater();
      return;
    }
    if (unsavedNote_) {
      unsavedNote_.reset();
      updateStatus();
    }
  });
}

void AppModel::finish(std::vector<float> samples, const std::string& into, bool paste) {
  ReasonInputs why;
  why.studio = hasStudio();
  why.downloaded = parts_.catalogue.isDownloaded(model_);
  if (auto it = downloads_.find(model_); it != downloads_.end()) why.download = it->second;
  why.downloadFailed = downloadFailed_.count(model_) > 0;
  why.size = parts_.catalogue.size(model_);
  if (auto reason = engineReady() ? std::nullopt : noModelReason(why)) {
    // No engine can write this take: it ends at once, saying why.
    if (onLog_) onLog_({{"event", "nothing written"}, {"why", *reason}});
    takeReason_ = reason;
    deliver(Result{"", "", static_cast<double>(samples.size()) / 16000.0, 0}, into, paste);
    return;
  }
  setPhase(Phase::working);
  transcribe(std::move(samples), into, !paste, [this, alive = weak(), &main = main_, into, paste](Result result) {
    main.post([this, alive, result = std::move(result), into, paste] {
      if (!alive.expired()) deliver(result, into, paste);
    });
  });
}

void AppModel::deliver(const Result& result, const std::string& app, bool paste) {
  std::optional<PasteOutcome> outcome;
  if (!result.text.empty() && paste) {
    outcome = parts_.paster.paste(result.text, parts_.permissions.accessibility());
    if (*outcome == PasteOutcome::copied) copiedWhy_ = parts_.paster.why();
    if (*outcome == PasteOutcome::copied && !askedPaste_) {
      askedPaste_ = true;
      parts_.permissions.askAccessibility();
    }
    if (!parts_.studio) {
      // Written on the history's queue; a row the file does not take now is
      // kept there and written later, and the history says so (historyTold).
      history_->add(Dictation{std::nullopt, clock_.wall(), result.text, app, result.talk, result.wait},
                    [this, alive = weak(), &main = main_](std::string error) {
                      if (error.empty()) return;
                      main.post([this, alive] {
                        if (!alive.expired()) retryHistoryLater();
                      });
                    });
    }
    refreshHistory();
  }
  if (onResult) onResult(result, outcome);
  if (result.text.empty()) {
    setPhase(Phase::failed);
    afterPhase(1.4, Phase::failed);
  } else {
    publish(last_, std::optional<Result>(result), fields::last);
    setPhase(Phase::pasted);
    afterPhase(0.6, Phase::pasted);
  }
}

}  // namespace murmelo
