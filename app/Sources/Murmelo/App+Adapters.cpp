/*
 * Translates between the components' own result types and the plain ones the application model
 * expects. Failures of a download or a recording start become optional strings, where no value
 * means success, and a dictation's two outcomes both become one Answer. The permission and fact
 * methods ask the recorder, the X11 layer, the portal and the paste functions afresh on each call.
 * At the end the model's methods are packed into closures for the remote-dictation server; these
 * hold the model by reference, so the model must outlive the host made from it.
 */
#include "App+Adapters.h"

#include "Murmelo/App+Qt.h"
#include "Murmelo/Updater.h"
#include "Platform/Files.h"
#include "Platform/X11Desktop.h"

namespace murmelo::adapters {

namespace {

class DownloadHandle final : public ports::Download {
 public:
  // Owned here, so releasing the last reference to the handle also destroys the download. While it
  // is still null, progress reads 0.
  std::unique_ptr<ModelDownload> download;
  double progress() const override { return download ? download->progress() : 0; }
};

}  // namespace

std::shared_ptr<ports::Download> DownloadsAdapter::start(VoiceModel model,
                                                         std::function<void(std::optional<std::string>)> finished) {
  auto handle = std::make_shared<DownloadHandle>();
  // The callback captures `finished` and not the handle, since a handle owned by its own callback
  // would never be freed.
  handle->download = std::make_unique<ModelDownload>(model, [finished](const std::optional<EngineError>& error) {
    if (error)
      finished(error->description);
    else
      finished(std::nullopt);
  });
  return handle;
}

void RecorderAdapter::start(std::function<void(std::optional<std::string>)> answer) {
  recorder_.start([answer = std::move(answer)](std::optional<RecorderFailed> failed) {
    // The specific description wins; without one the exception's what() text is passed on, so a
    // failure still arrives as a value and isn't mistaken for success.
    if (failed)
      answer(failed->errorDescription.value_or(failed->what()));
    else
      answer(std::nullopt);
  });
}

void StudioAdapter::dictate(std::vector<float> samples, const std::string& app, bool test,
                            std::function<void(Answer)> done) {
  studio_.dictate(samples, app, test, [done = std::move(done)](murmelo::Studio::Dictated d) {
    // The variant is tested for words first; what is left is read as an Error, and std::get would
    // throw on a third alternative.
    if (auto* said = std::get_if<StudioSaid>(&d))
      done(Answer(*said));
    else
      done(Answer(std::get<murmelo::Studio::Error>(d).description));
  });
}

// ---- permissions ----------------------------------------------------------------------


ports::MicPermission DesktopPermissions::microphone() const {
  switch (murmelo::Recorder::permission()) {
    case murmelo::Recorder::Permission::granted: return ports::MicPermission::granted;
    case murmelo::Recorder::Permission::waiting: return ports::MicPermission::waiting;
    case murmelo::Recorder::Permission::denied: return ports::MicPermission::denied;
  }
  // Reached only if the recorder returns a value outside the three cases above.
  return ports::MicPermission::granted;
}

void DesktopPermissions::askMicrophone(std::function<void(bool)> answer) {
  murmelo::Recorder::ask(std::move(answer));
}

bool DesktopPermissions::accessibility() const { return pastePermitted(); }

void DesktopPermissions::askAccessibility() { askPaste(); }

// The portal is asked only when X11 has no input extension to offer.
bool DesktopFacts::inputMonitoring() { return platform::xHasInput() || portalKeysUsable(); }

std::string DesktopFacts::version() {
  const auto share = platform::bundleShare();
  // Without a bundle folder the version is empty and no file is read; an info.json that can't be
  // read goes to the parser as empty text.
  return share.empty() ? "" : bundleVersion(platform::readFile(share / "info.json", 1 << 20).value_or(""));
}

// The namespace is needed: the bare name would find this method itself and recurse without end.
std::string DesktopFacts::tapKeyLabel(const TapKey& key) { return adapters::tapKeyLabel(key); }

std::string DesktopFacts::pasteWhy() { return adapters::pasteWhy(); }

// ---- the remote-dictation server's view of the model ------------------------------------------

ListenerHost listenerHost(AppModel& model, History* history) {
  ListenerHost host;
  host.history = history;
  // Read at the time of the call, so a model chosen later is seen without building a new host.
  host.model = [&model] { return std::string(rawValue(model.model())); };
  host.ready = [&model] { return model.engineReady(); };
  host.vocabulary = [&model] { return model.vocabulary(); };
  host.projects = [&model] { return model.projects(); };
  host.replaceVocabulary = [&model](const Vocabulary& v) { return model.replaceVocabulary(v); };
  host.refreshHistory = [&model] { model.refreshHistory(); };
  host.transcribe = [&model](std::vector<float> samples, std::string app, bool test, std::function<void(Result)> done) {
    model.transcribe(std::move(samples), app, test, std::move(done));
  };
  return host;
}

}  // namespace murmelo::adapters
