#pragma once

// The real components behind the application model's ports and the shell's
// interfaces: each adapter hands one call to one call of the component.

#include <memory>
#include <mutex>

#include "Murmelo/App.h"
#include "Murmelo/Engine.h"
#include "Murmelo/Listener.h"
#include "Murmelo/Recorder.h"
#include "Murmelo/Sound.h"
#include "Murmelo/Studio.h"
#include "Murmelo/Updater.h"

namespace murmelo {
class HoldKey;
}

namespace murmelo::adapters {

class EngineAdapter final : public ports::Engine {
 public:
  explicit EngineAdapter(murmelo::Engine& engine) : engine_(engine) {}
  void load(VoiceModel model) override { engine_.load(model); }
  void transcribe(std::vector<float> samples, Vocabulary vocabulary, std::function<void(Result)> done) override {
    engine_.transcribe(std::move(samples), std::move(vocabulary), std::move(done));
  }
  void setOnState(std::function<void(EngineState)> f) override {
    engine_.onState = [f = std::move(f)](const EngineState& s) { f(s); };
  }
  void setOnDrop(std::function<void(cohere::Heard, double)> f) override {
    engine_.onDrop = [f = std::move(f)](const cohere::Heard& h, double s) { f(h, s); };
  }

 private:
  murmelo::Engine& engine_;
};

class CatalogueAdapter final : public ports::Catalogue {
 public:
  explicit CatalogueAdapter(bool his) : his_(his) {}
  std::vector<VoiceModel> offered() const override { return murmelo::offered(his_); }
  bool isDownloaded(VoiceModel m) const override { return murmelo::isDownloaded(m); }
  std::string name(VoiceModel m) const override { return murmelo::name(m); }
  std::string size(VoiceModel m) const override { return murmelo::size(m); }

 private:
  bool his_;
};

class DownloadsAdapter final : public ports::Downloads {
 public:
  std::shared_ptr<ports::Download> start(VoiceModel model,
                                         std::function<void(std::optional<std::string>)> finished) override;
};

class RecorderAdapter final : public ports::Recorder {
 public:
  explicit RecorderAdapter(murmelo::Recorder& recorder) : recorder_(recorder) {}
  void start(std::function<void(std::optional<std::string>)> answer) override;
  std::vector<float> stop() override { return recorder_.stop(); }
  long long heardCount() const override { return recorder_.heardCount(); }
  void setDeviceUID(std::optional<std::string> uid) override { recorder_.deviceUID = std::move(uid); }
  void setOnLevel(std::function<void(float)> f) override { recorder_.onLevel = std::move(f); }
  void setOnSpectrum(std::function<void(std::vector<float>)> f) override { recorder_.onSpectrum = std::move(f); }

 private:
  murmelo::Recorder& recorder_;
};

class ChimesAdapter final : public ports::Chimes {
 public:
  void playStart() override { Chime(Chime::start).play(); }
  void playStop() override { Chime(Chime::stop).play(); }
  std::vector<float> unheard(std::vector<float> samples, std::optional<long long> at) override {
    return Chime::unheard(std::move(samples), at);
  }
};

class MusicAdapter final : public ports::Music {
 public:
  explicit MusicAdapter(murmelo::Music& music) : music_(music) {}
  void pause() override { music_.pause(); }
  void resume() override { music_.resume(); }
  void setOnLog(std::function<void(EventFields)> f) override { music_.onLog = std::move(f); }

 private:
  murmelo::Music& music_;
};

class StudioAdapter final : public ports::Studio {
 public:
  explicit StudioAdapter(const murmelo::Studio& studio) : studio_(studio) {}
  std::string url() const override { return studio_.url(); }
  void hello(std::function<void(std::optional<StudioHello>)> done) override { studio_.hello(std::move(done)); }
  void words(std::function<void(std::optional<StudioWords>)> done) override { studio_.words(std::move(done)); }
  void save(const Vocabulary& v) override { studio_.save(v); }
  void history(const std::string& q, std::optional<Date> since,
               std::function<void(std::optional<StudioListing>)> done) override {
    studio_.history(q, since, std::move(done));
  }
  void dictate(std::vector<float> samples, const std::string& app, bool test,
               std::function<void(Answer)> done) override;
  std::optional<std::filesystem::path> keep(const std::vector<float>& samples, std::string& why) override {
    return murmelo::Studio::keep(samples, &why);
  }
  void forget(const std::filesystem::path& kept) override { murmelo::Studio::forget(kept); }

 private:
  const murmelo::Studio& studio_;
};

// The clipboard without a paste key: what remains while no key layer runs.
class ClipboardPaster final : public ports::Paster {
 public:
  explicit ClipboardPaster(ports::Clipboard& clipboard) : clipboard_(clipboard) {}
  PasteOutcome paste(const std::string& text, bool) override {
    clipboard_.copy(text);
    return PasteOutcome::copied;
  }

 private:
  ports::Clipboard& clipboard_;
};

// There is no microphone consent here; the paste key needs X11 with XTEST.
class DesktopPermissions final : public ports::Permissions {
 public:
  ports::MicPermission microphone() const override;
  void askMicrophone(std::function<void(bool)> answer) override;
  bool accessibility() const override;
  void askAccessibility() override;
};

class NoFrontApp final : public ports::FrontApp {
 public:
  std::string name() const override { return ""; }
};

// Hot keys and the hold key while no key layer is available: nothing registers.
class NoHotKeys final : public shell::HotKeys {
 public:
  bool registerKey(unsigned, unsigned, unsigned, std::function<void()>) override { return false; }
  void unregisterKey(unsigned) override {}
};

class NoHoldKey final : public shell::HoldKey {
 public:
  void setCallbacks(Callbacks c) override { callbacks_ = std::move(c); }
  HoldChoice choice() const override { return choice_; }
  void setChoice(HoldChoice c) override { choice_ = c; }
  bool start() override { return false; }
  bool running() const override { return false; }
  bool permitted() const override { return false; }

 private:
  Callbacks callbacks_;
  HoldChoice choice_ = HoldChoice::rightCommand;
};

class DesktopFacts final : public shell::Facts {
 public:
  std::vector<Mic> mics() override { return mic::all(); }
  std::string defaultMicName() override { return mic::defaultName(); }
  std::string version() override;
  std::string tapKeyLabel(const TapKey& key) override;
  bool inputMonitoring() override;
  std::string pasteWhy() override;
};

// The key layer: the X11 key tap behind the hold key, the X11 hot keys, the
// paste (Qt clipboard and XTest) and the application in front.
struct KeyLayer {
  murmelo::HoldKey* machine = nullptr;  // the hold key machine behind `hold` (the self-check feeds it)
  std::unique_ptr<shell::HotKeys> keys;
  std::unique_ptr<shell::HoldKey> hold;
  std::unique_ptr<ports::Paster> paster;
  std::unique_ptr<ports::FrontApp> front;
  std::shared_ptr<void> keep;  // what the parts above need alive
  bool pasteAsksConsent = false;  // the desktop asks before the paste keys (its RemoteDesktop portal)
  bool pasteImpossible = false;   // no way to send a paste key here: the words stay on the clipboard
};
// `test` puts the paste into test mode (the key goes to this program only).
KeyLayer makeKeyLayer(platform::MainQueue& main, bool test);
// Whether synthetic keys may be sent, and the question for it.
bool pastePermitted();
void askPaste();
std::string pasteWhy();
// The desktop's GlobalShortcuts portal carries the keys and the user has not refused them.
bool portalKeysUsable();
std::string tapKeyLabel(const TapKey& key);

// The ListenerHost over the application model.
// `history` is the history the server reads and writes: the program hands it
// the model's own connection, so both see each other's rows at once.
ListenerHost listenerHost(AppModel& model, History* history);

// The update controller seen from the model.
class UpdaterPort final : public ports::Updater {
 public:
  explicit UpdaterPort(std::unique_ptr<murmelo::Updater> real) : real_(std::move(real)) {}
  std::shared_ptr<void> subscribe(std::function<void()> changed) override {
    auto holder = std::make_shared<std::function<void()>>(std::move(changed));
    std::weak_ptr<std::function<void()>> weak = holder;
    real_->subscribe([weak](const char*) {
      if (auto f = weak.lock()) (*f)();
    });
    return holder;
  }
  murmelo::Updater* real() const { return real_.get(); }

 private:
  std::unique_ptr<murmelo::Updater> real_;
};

}  // namespace murmelo::adapters
