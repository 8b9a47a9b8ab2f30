// Which model is chosen, loading it, and downloading the ones not here yet.

#include <algorithm>

#include "AppModel.h"

namespace murmelo {

// Brings a voice model into use, either from disk or by fetching it first. start() and the user's
// choice meet in pick(), which loads a model that is here and hands one that is not to download().
// Progress then comes from a repeating main-queue timer, and downloadFinished() goes back to
// pick() or the engine. wanted_ holds the latest choice while model_ stays on the one in use, and
// fetching_ ties each running download to a serial. With a Studio, start() loads nothing here and
// takes the engine state from its answer.
void AppModel::start() {
  if (!parts_.serving && !parts_.studio && updater()) {
    updaterSink_ = updater_->subscribe([this, alive = weak()] {
      if (!alive.expired()) notify(fields::updater);
    });
  }
  if (!parts_.studio) {
    if (parts_.catalogue.isDownloaded(model_))
      parts_.engine.load(model_);
    else
      pick(model_);
    refreshProjects();
    return;
  }
  parts_.studio->hello([this, gate = gate_](std::optional<StudioHello> hello) {
    // On the client's thread, and only while the model lives.
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;
    const bool ready = hello && hello->ready;
    // The gate vouches only for the callback itself; the posted step runs later, so it checks
    // again that the model lives.
    main_.post([this, alive = weak(), ready] {
      if (alive.expired()) return;
      setEngine(ready ? EngineState::makeReady(0) : EngineState::makeFailed("Your Studio's Voxaro isn't answering"));
    });
  });
  refreshWords();
}

ports::Updater* AppModel::updater() {
  // The flag, not the pointer, records the attempt, so a factory that gives nothing is not asked
  // again.
  if (!updaterMade_) {
    updaterMade_ = true;
    if (parts_.makeUpdater)
      updater_ = parts_.makeUpdater(!parts_.serving && !parts_.studio && parts_.updatesAllowed);
  }
  return updater_.get();
}

void AppModel::pick(VoiceModel model) {
  auto offered = parts_.catalogue.offered();
  if (std::find(offered.begin(), offered.end(), model) == offered.end()) return;
  // Set before the early returns: choosing the current model again during another one's download
  // makes that download end without a switch.
  wanted_ = model;
  if (!parts_.catalogue.isDownloaded(model)) {
    download(model);
    return;
  }
  if (model == model_) return;
  publish(model_, model, fields::model);
  defaults_.setString("model", rawValue(model));
  parts_.engine.load(model);
}

void AppModel::setEngine(const EngineState& state) {
  if (state == engineState_) return;
  publish(engineState_, state, fields::engineState);
  // The status line is renewed before onEngine runs, so a listener reading it sees the text for
  // the new state.
  updateStatus();
  if (onEngine) onEngine(state);
}

void AppModel::download(VoiceModel model) {
  if (fetching_.count(model)) return;
  if (downloadFailed_.count(model)) {
    auto failed = downloadFailed_;
    failed.erase(model);
    publish(downloadFailed_, std::move(failed), fields::downloadFailed);
  }
  {
    auto running = downloads_;
    running[model] = 0;
    publish(downloads_, std::move(running), fields::downloads);
  }
  if (model == model_) setEngine(EngineState::makeLoading());

  // The entry is in place before the download can finish: its completion
  // always comes back through the main queue, even when it fires at once.
  const uint64_t serial = ++nextDownload_;
  fetching_[model] = Fetch{nullptr, serial};
  auto download = parts_.downloads.start(
      model, [this, alive = weak(), &main = main_, model, serial](std::optional<std::string> error) {
        main.post([this, alive, model, serial, error] {
          if (!alive.expired()) downloadFinished(model, serial, error);
        });
      });
  if (auto it = fetching_.find(model); it != fetching_.end() && it->second.serial == serial)
    it->second.download = std::move(download);
  main_.after(0.3, [this, alive = weak(), model, serial] {
    if (!alive.expired()) downloadTick(model, serial);
  });
}

void AppModel::downloadTick(VoiceModel model, uint64_t serial) {
  auto it = fetching_.find(model);
  if (it == fetching_.end() || it->second.serial != serial) return;  // the timer ends
  if (it->second.download) {
    auto running = downloads_;
    running[model] = it->second.download->progress();
    publish(downloads_, std::move(running), fields::downloads);
    updateStatus();
  }
  main_.after(0.3, [this, alive = weak(), model, serial] {
    if (!alive.expired()) downloadTick(model, serial);
  });
}

void AppModel::downloadFinished(VoiceModel model, uint64_t serial, const std::optional<std::string>& error) {
  auto it = fetching_.find(model);
  if (it == fetching_.end() || it->second.serial != serial) return;
  fetching_.erase(it);
  {
    auto running = downloads_;
    running.erase(model);
    publish(downloads_, std::move(running), fields::downloads);
  }
  // On success the current model is loaded directly, because pick() returns early for it. On
  // failure the engine state changes only for the current model; another model's failure is kept
  // in downloadFailed_ alone.
  if (!error) {
    if (wanted_ != model) return;  // another model was picked meanwhile: this one just stays on disk
    if (model == model_)
      parts_.engine.load(model);
    else if (parts_.catalogue.isDownloaded(model))  // never a second download in a loop
      pick(model);
    return;
  }
  {
    auto failed = downloadFailed_;
    failed[model] = *error;
    publish(downloadFailed_, std::move(failed), fields::downloadFailed);
  }
  if (model == model_)
    setEngine(EngineState::makeFailed(parts_.catalogue.name(model) + " didn't download: " + *error));
}

}  // namespace murmelo
