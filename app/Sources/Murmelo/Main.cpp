// The program's entry: the one-job modes first, then one running program per
// data home, then the tray application.
#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Cohere/CohereTranscribe.h"
#include "Murmelo/App+Adapters.h"
#include "Murmelo/App+Qt.h"
#include "Murmelo/App.h"
#include "Murmelo/AppModel+Services.h"
#include "Murmelo/AppModel.h"
#include "Murmelo/Cleanup.h"
#include "Murmelo/Engine.h"
#include "Murmelo/Film.h"
#include "Murmelo/Keys.h"
#include "Murmelo/Listener.h"
#include "Murmelo/Modes.h"
#include "Murmelo/Recorder.h"
#include "Murmelo/Seed.h"
#include "Murmelo/Setup.h"
#include "Murmelo/Shoot.h"
#include "Murmelo/Sound.h"
#include "Murmelo/Studio.h"
#include "Murmelo/Updater.h"
#include "Murmelo/Views+Icon.h"
#include "Murmelo/Views.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"
#include "Platform/QtDefaults.h"
#include "Platform/QtMainQueue.h"
#include "Platform/Session.h"
#include "Platform/SingleInstance.h"
#include "Speech/AudioFile.h"
#include "Whisper/WhisperModel.h"

namespace {

using namespace murmelo;

// The remote-dictation server, the film and quitting, on the real program.
class DesktopServices final : public shell::Services {
 public:
  DesktopServices(AppModel& model, AppTalk& talk, QtWindows& windows, platform::MainQueue& main,
                  std::vector<std::string> args)
      : model_(model), talk_(talk), windows_(windows), main_(main), args_(std::move(args)) {}

  void listener(std::function<void(const EventFields&)> log, bool start) override {
    Listener::Options options;
    options.tailscaleAddress = [] { return Listener::tailscaleAddress(); };
    options.decode = Listener::fileDecoder();
    // The server shares the model's one connection to the history.
    listener_ = std::make_unique<Listener>(adapters::listenerHost(model_, &model_.history()), std::move(log),
                                           std::move(options));
    if (start) listener_->start();
  }

  void film(const FilmRun&) override {
    Film::Setup s;
    if (auto request = Film::scan(args_)) s.request = *request;
    s.model = &talk_;
    s.panel = windows_.panel();
    s.scale = Film::scale(std::getenv("FILM_SCALE"));
    s.queue = &main_;
    s.decode = [](const std::filesystem::path& p) -> std::optional<std::vector<float>> {
      try {
        return speech::loadAudio(p);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    s.analyzer = [] {
      auto analyzer = std::make_shared<SpectrumAnalyzer>();
      return [analyzer](const float* x, size_t n) { return analyzer->analyze(std::span<const float>(x, n)); };
    };
    s.exit = [](int status) { QCoreApplication::exit(status); };
    Film::run(std::move(s));
  }

  void shoot(const std::string& folder) override {
    host_ = std::make_unique<ShootHost>(*this);
    Shoot::run(*host_, std::filesystem::path(folder));
  }

  void quit() override { QCoreApplication::quit(); }

  bool updatesAvailable() override { return updater && *updater && (*updater)->available(); }
  void checkForUpdates() override {
    if (updater && *updater) (*updater)->checkForUpdates();
  }
  std::optional<BuildRefusal> verifyStaged(const std::filesystem::path& staged) override {
    if (stagingKey.empty()) return BuildRefusal{BuildRefusal::Kind::notSigned, "this build carries no key to check it with"};
    return acceptBuild(staged, runningBundle, stagingKey);
  }
  std::optional<std::string> installStaged(const std::filesystem::path& staged, const std::filesystem::path& running,
                                           const std::filesystem::path& target) override {
    if (stagingKey.empty()) return "this build carries no key to check it with";
    return installBundle(staged, running, target, stagingKey);
  }
  void relaunch(const std::filesystem::path& bundle) override { murmelo::relaunch(bundle); }

  std::string stagingKey;  // the bundle's "UpdatePublicKey": staged builds need no feed
  std::filesystem::path runningBundle;
  Updater* const* updater = nullptr;    // made by the model on first use

  // Set once the delegate exists (the self-check uses its panel placement and shortcut).
  AppDelegate* delegate = nullptr;
  HoldKey* hold = nullptr;
  Music* music = nullptr;

 private:
  // The running program as the self-check sees it.
  class ShootHost final : public Shoot::Host {
   public:
    explicit ShootHost(DesktopServices& s) : s_(s) {}
    AppModel& model() override { return s_.model_; }
    HoldKey& hold() override { return *s_.hold; }
    QWidget* settings() override { return s_.windows_.settings(); }
    QWidget* setup() override { return s_.windows_.setup(); }
    QWidget* panel() override { return s_.windows_.panel(); }
    void placePanel() override { s_.delegate->placePanel(); }
    void movePanel(QPoint origin) override { s_.windows_.movePanel(origin.x(), origin.y()); }
    std::optional<QPoint> savedPanelOrigin() override {
      auto text = s_.windows_.savedFrame();
      if (!text) return std::nullopt;
      int x = 0, y = 0;
      if (std::sscanf(text->c_str(), "%d %d", &x, &y) != 2) return std::nullopt;
      return QPoint(x, y);
    }
    std::unique_ptr<QWidget> talkPanel() override {
      auto panel = std::make_unique<TalkHost>(s_.talk_);
      if (auto origin = savedPanelOrigin()) panel->move(*origin);
      return panel;
    }
    bool registerTapKey(const TapKey& key) override { return s_.delegate->registerTapKey(key); }
    void onlyMusicOf(std::optional<int32_t> pid) override { s_.music->only = pid; }
    bool pasteTrusted() override { return Paster::permitted(); }
    void exit(int status) override { QCoreApplication::exit(status); }
    platform::MainQueue& queue() override { return s_.main_; }

   private:
    DesktopServices& s_;
  };
  std::unique_ptr<ShootHost> host_;

  AppModel& model_;
  AppTalk& talk_;
  QtWindows& windows_;
  platform::MainQueue& main_;
  std::vector<std::string> args_;
  std::unique_ptr<Listener> listener_;
};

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

std::string selfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("voxaro") : p.string();
}

// Hands this start's request to the running program. The exit status, or
// none when this process is to run the program itself.
std::optional<int> forward(platform::SingleInstance& instance, const std::optional<std::string>& url) {
  if (instance.claim()) return std::nullopt;
  if (!instance.heldElsewhere()) {
    std::fprintf(stderr, "voxaro: %s; running without the check for a second start\n", instance.error().c_str());
    return std::nullopt;
  }
  const std::string message = url ? "url " + *url : "settings";
  if (message.find('\n') != std::string::npos) {
    std::fputs("voxaro: a URL cannot hold a line break\n", stderr);
    return 2;
  }
  auto error = platform::SingleInstance::send(instance.socket(), message);
  if (error.empty()) return 0;
  std::fprintf(stderr, "voxaro: %s\n", error.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Copied before Qt sees them: QApplication removes the arguments it knows.
  std::vector<std::string> args(argv, argv + argc);

  if (auto mode = scanModes(args)) {
    switch (mode->kind) {
      case Mode::seed: {
        std::error_code ec;
        auto dir = std::filesystem::absolute(mode->values[0], ec);
        return Seed::write(ec ? std::filesystem::path(mode->values[0]) : dir);
      }
      case Mode::download: return runDownloadMode(mode->values[0]);
      case Mode::play: Music::fixture(mode->values, mode->paused);
    }
  }

  // The window modes render their own run beside a running program.
  const bool windowMode = filmRun(args) || shootRun(args);
  const auto url = urlArgument(args);
  platform::SingleInstance instance(platform::SingleInstance::socketPath(Paths::home().string()));
  if (!windowMode)
    if (auto status = forward(instance, url)) return *status;

  platform::preferXwayland();
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  app.setApplicationName(QStringLiteral("Voxaro"));
  app.setDesktopFileName(QStringLiteral("voxaro"));
  // The program's icon on its windows and in the task switcher; the desktop
  // entry names the same picture as the theme icon "voxaro".
  app.setWindowIcon(views::appIcon());
  platform::QtMainQueue mainQueue;
  platform::setMainQueue(&mainQueue);
  platform::QtDefaults defaults;
  platform::setDefaults(&defaults);
  platform::Clock& clock = platform::clock();

  // This run's role, read once.
  const auto& saved = Studio::saved();
  const bool serving = Studio::serving();
  const bool his = Studio::his();

  // The bundle's facts: its version, and the update feed and key when it has them.
  const auto share = platform::bundleShare();
  const std::string info = share.empty() ? std::string() : platform::readFile(share / "info.json", 1 << 20).value_or("");
  const auto updates = updateConfig(info);
  const std::filesystem::path runningBundle = share.empty() ? std::filesystem::path() : share.parent_path().parent_path();
  Updater* theUpdater = nullptr;

  // The model code the engine may load.
  cohere::registerCohereLoader();
  whisper::registerWhisperLoader(whisperVocabulary());
  Engine engine([](const std::string& raw, const Vocabulary& v) { return Cleanup::apply(raw, v); });
  Recorder recorder;
  Music music;
  adapters::EngineAdapter enginePort(engine);
  adapters::CatalogueAdapter catalogue(his);
  adapters::DownloadsAdapter downloads;
  adapters::RecorderAdapter recorderPort(recorder);
  adapters::DesktopPermissions permissions;
  adapters::ChimesAdapter chimes;
  adapters::MusicAdapter musicPort(music);
  adapters::QtClipboard clipboard;
  auto keyLayer = adapters::makeKeyLayer(mainQueue, Paster::test());
  auto& paster = *keyLayer.paster;
  auto& front = *keyLayer.front;
  XdgLoginItem login(platform::configHome() / "autostart" / "voxaro.desktop", selfPath());
  CurlHttpGet http;
  std::unique_ptr<adapters::StudioAdapter> studio;
  if (saved) studio = std::make_unique<adapters::StudioAdapter>(*saved);

  AppModel::Parts parts{enginePort, catalogue, downloads, recorderPort, permissions, chimes, musicPort,
                        paster,     clipboard, front,     login,        http,       nullptr,
                        false,      {},        true};
  parts.studio = studio.get();
  parts.serving = serving;
  parts.updatesAllowed = updatesAllowed(args);
  parts.makeUpdater = [&](bool enabled) -> std::unique_ptr<ports::Updater> {
    Updater::Hooks hooks;
    hooks.onNothing = [](const std::string& m) { QMessageBox::information(nullptr, "Voxaro", QString::fromStdString(m)); };
    hooks.onError = [](const std::string& m) { QMessageBox::warning(nullptr, "Voxaro", QString::fromStdString(m)); };
    hooks.onOffer = [](const Updater::Offer& offer, std::function<void(bool)> answer) {
      const auto reply = QMessageBox::question(
          nullptr, "Voxaro", QString::fromStdString("Voxaro " + offer.version + " is available. Install it now?"));
      answer(reply == QMessageBox::Yes);
    };
    hooks.onInstalled = [](const std::filesystem::path& bundle) {
      murmelo::relaunch(bundle);
      QCoreApplication::quit();
    };
    auto real = std::make_unique<Updater>(enabled, updates, bundleVersion(info), defaults, mainQueue, curlFetch(),
                                          std::move(hooks), runningBundle, platform::cacheHome() / "murmelo" / "updates");
    theUpdater = real.get();
    return std::make_unique<UpdaterPort>(std::move(real));
  };
  std::unique_ptr<AppModel> model;
  try {
    model = std::make_unique<AppModel>(mainQueue, clock, defaults, parts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "voxaro: can't open the history, so Voxaro can't run: %s\n", e.what());
    return 1;
  }

  AppTalk talk(*model);
  QtWindows::Content content;
  content.settings = [&](QWidget* window) -> QWidget* {
    views::PageServices services;
    services.askAccessibility = [] { adapters::askPaste(); };
    services.models.offered = [&catalogue] { return catalogue.offered(); };
    services.models.isDownloaded = [&catalogue](VoiceModel m) { return catalogue.isDownloaded(m); };
    services.models.name = [](VoiceModel m) { return std::string(murmelo::name(m)); };
    services.models.tag = [](VoiceModel m) { return std::string(murmelo::tag(m)); };
    services.models.size = [](VoiceModel m) { return std::string(murmelo::size(m)); };
    return new views::SettingsView(*model, std::move(services), window);
  };
  content.setup = [&](QWidget* window, std::function<void()> done) -> QWidget* {
    return new setup::SetupView(*model, std::move(done), [] { adapters::askPaste(); }, window);
  };
  QtWindows windows(talk, defaults, std::move(content));
  QtTray tray;
  adapters::DesktopFacts facts;
  PosixLauncher launcher;
  SpeechAudioFiles audio;
  auto& keys = *keyLayer.keys;
  auto& hold = *keyLayer.hold;
  DesktopServices services(*model, talk, windows, mainQueue, args);
  services.hold = keyLayer.machine;
  services.stagingKey = updatePublicKey(info);
  services.runningBundle = runningBundle;
  services.music = &music;
  shell::Parts shellParts{enginePort, catalogue, permissions, keys, hold, windows, tray, facts, launcher, audio, services};

  AppDelegate::Run run;
  run.args = args;
  run.listen = serving;
  run.his = his;
  if (saved) {
    run.studioUrl = saved->url();
    if (auto c = appurl::parse(saved->url()); c && c->host && !c->host->empty()) run.studioHost = c->host;
  }
  run.home = Paths::home();
  run.speed = Paths::speed();
  std::error_code ec;
  run.cwd = std::filesystem::current_path(ec).string();

  const auto staged = StagedPaths::forUser();
  run.staged = staged.staged;
  run.installation = staged.installation;
  run.runningBundle = runningBundle;

  AppDelegate delegate(*model, shellParts, mainQueue, clock, defaults, run);
  services.delegate = &delegate;
  services.updater = &theUpdater;
  delegate.applicationDidFinishLaunching();

  // Later starts hand their request over the socket; it is followed on the main queue.
  platform::Lifetime alive;
  instance.serve([&mainQueue, &delegate, token = alive.token()](const std::string& message) {
    mainQueue.post([&delegate, token, message] {
      if (!token.expired()) delegate.received(message);
    });
  });
  if (url) delegate.url(*url);

  const int status = app.exec();
  instance.stop();
  return status;
}
