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
  const std::optional<std::filesystem::path> kept = studio->keep(samples);
  // Runs on the client's thread: it may only reach the model through the main queue.
  auto handler = [this, alive = weak(), &main = main_, &clock = clock_, studio, sent, kept,
                  size = samples.size(), done = std::move(done)](ports::Studio::Answer answer) {
    if (auto* said = std::get_if<StudioSaid>(&answer)) {
      if (kept) studio->forget(*kept);
      main.post([this, alive] {
        if (!alive.expired()) setEngine(EngineState::makeReady(0));
      });
      done(Result{said->text, said->raw, said->talk, clock.now() - sent});
      return;
    }
    std::string message = "Your Studio's Voxaro didn't answer: " + std::get<std::string>(answer);
    if (kept) message += "; the recording is kept in " + kept->string();
    main.post([this, alive, message] {
      if (!alive.expired()) setEngine(EngineState::makeFailed(message));
    });
    done(Result{"", "", static_cast<double>(size) / 16000.0, clock.now() - sent});
  };
  studio->dictate(std::move(samples), app, test, std::move(handler));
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
