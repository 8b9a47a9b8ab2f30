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
#include "Murmelo/App+Services.h"
#include "Murmelo/App+Url.h"
#include "Murmelo/App.h"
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
#include "Murmelo/Texts.h"
#include "Murmelo/Updater.h"
#include "Murmelo/Views+Icon.h"
#include "Murmelo/Views.h"
#include "Platform/Clock.h"
#include "Platform/QtClipboard.h"
#include "Platform/CurlHttpGet.h"
#include "Platform/Files.h"
#include "Platform/QtDefaults.h"
#include "Platform/QtMainQueue.h"
#include "Platform/Session.h"
#include "Platform/SingleInstance.h"
#include "Platform/XdgLoginItem.h"
#include "Speech/AudioFile.h"
#include "Whisper/WhisperModel.h"

namespace {

using namespace murmelo;

// Falls back to the bare name "voxaro" when the platform reports no program path, so the result is
// never empty. It is handed to the login item in main.
std::string selfPath() {
  const auto p = platform::programPath();
  return p.empty() ? std::string("voxaro") : p.string();
}

// Hands this start's request to the running program. The exit status, or
// none when this process is to run the program itself.
std::optional<int> forward(platform::SingleInstance& instance, const std::optional<std::string>& url, bool toggle) {
  // A successful claim makes this process the running program. The claim belongs to `instance`,
  // which main keeps until it returns.
  if (instance.claim()) return std::nullopt;
  // The claim failed although no other program holds it, for example because of an error in
  // setting it up. Starting without the check is preferred to not starting at all, so this also
  // returns nothing.
  if (!instance.heldElsewhere()) {
    std::fprintf(stderr, "voxaro: %s; running without the check for a second start\n", instance.error().c_str());
    return std::nullopt;
  }
  // One message per start, and a URL wins over the toggle: with both given only "url …" is sent,
  // and a start with neither sends "settings".
  const std::string message = url ? "url " + *url : toggle ? "toggle" : "settings";
  if (message.find('\n') != std::string::npos) {
    std::fputs("voxaro: a URL cannot hold a line break\n", stderr);
    return 2;
  }
  // An empty error text means the message was delivered, and this start ends with status 0. A
  // failed delivery ends with 1 and does not turn this process into a second running program.
  auto error = platform::SingleInstance::send(instance.socket(), message);
  if (error.empty()) return 0;
  std::fprintf(stderr, "voxaro: %s\n", error.c_str());
  return 1;
}

}  // namespace

// Nearly everything the program needs is a local of this function, wired together by reference or
// pointer. Locals are destroyed in reverse order, so each object must be declared after the ones
// it uses; moving a declaration up or down can leave a dangling reference at exit.
int main(int argc, char** argv) {
  // Copied before Qt sees them: QApplication removes the arguments it knows.
  std::vector<std::string> args(argv, argv + argc);

  // Answered before the display check and the claim, so help and version work without a graphical
  // session and beside a running program.
  if (auto info = infoRun(args)) {
    switch (info->kind) {
      case Info::help: std::fputs(usage().c_str(), stdout); return 0;
      case Info::version: {
        const auto share = platform::bundleShare();
        const std::string version =
            share.empty() ? std::string() : bundleVersion(platform::readFile(share / "info.json", 1 << 20).value_or(""));
        std::printf("voxaro %s\n", version.empty() ? "(version unknown: run outside its program folder)" : version.c_str());
        return 0;
      }
      case Info::unknown:
        std::fprintf(stderr, "voxaro: unknown option %s\n\n", info->word.c_str());
        std::fputs(usage().c_str(), stderr);
        return 2;
    }
  }

  if (auto mode = scanModes(args)) {
    switch (mode->kind) {
      case Mode::seed: {
        // `absolute` reports failure through `ec` instead of throwing; the path is then used as it
        // was typed.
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
  // With the error code, a working folder that can't be read gives an empty path instead of an
  // exception that would end the start.
  std::error_code cwdError;
  const std::string here = std::filesystem::current_path(cwdError).string();
  auto url = urlArgument(args);
  // Resolved here, before any forwarding, because the program that receives the message may have a
  // different working folder.
  if (url) url = appurl::fromHere(*url, here);
  const auto socket = platform::SingleInstance::socketPath(Paths::home().string());

  // Without a display Qt cannot start; a request can still reach a running
  // program, and nothing of this run is left behind.
  if (!graphicalSession(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"), std::getenv("QT_QPA_PLATFORM"))) {
    std::error_code ec;
    const std::string message = url ? "url " + *url : "settings";
    // The tests run left to right, so sending is tried only for an ordinary start whose message is
    // a single line and whose socket file exists. Only an empty error from `send` ends with 0;
    // every other outcome falls through to the message and status 1.
    if (!windowMode && !socket.empty() && message.find('\n') == std::string::npos &&
        std::filesystem::exists(socket, ec) && platform::SingleInstance::send(socket, message).empty())
      return 0;
    std::fputs("voxaro: needs a graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set\n", stderr);
    return 1;
  }

  platform::SingleInstance instance(socket);
  if (!windowMode)
    if (auto status = forward(instance, url, toggleArgument(args))) return *status;

  // Before this run writes anything: what a killed earlier run left half-written.
  platform::removeLeftovers(Paths::home(), {Paths::vocabulary().filename().string()},
                            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  // A start that handed its request on has already returned, so it never gets here to delete what
  // the running program may still be downloading.
  removeLeftoverDownloads();

  // Must come before the QApplication constructor, which is where Qt picks its platform plugin; a
  // preference set later would have no effect.
  platform::preferXwayland();
  // Qt keeps references to `argc` and `argv`, so both must stay valid as long as `app` does.
  QApplication app(argc, argv);
  // The program lives in the tray: without this, closing the settings window would end `exec()`
  // and with it the program.
  app.setQuitOnLastWindowClosed(false);
  app.setApplicationName(QStringLiteral("Voxaro"));
  app.setDesktopFileName(QStringLiteral("voxaro"));
  // The program's icon on its windows and in the task switcher; the desktop
  // entry names the same picture as the theme icon "voxaro".
  app.setWindowIcon(views::appIcon());
  platform::QtMainQueue mainQueue;
  // Registers a pointer to a local of main, as `setDefaults` does below, so neither may be used
  // once main has returned.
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
  // Empty text when there is no bundle folder or the file can't be read. The update settings, the
  // version and the staging key are all taken from this one text.
  const std::string info = share.empty() ? std::string() : platform::readFile(share / "info.json", 1 << 20).value_or("");
  const auto updates = updateConfig(info);
  // Two levels above the share folder: /a/b/c gives /a. An empty share stays empty instead of
  // being turned into some other path.
  const std::filesystem::path runningBundle = share.empty() ? std::filesystem::path() : share.parent_path().parent_path();
  // Not an owner. It stays null until `makeUpdater` runs, and `services` gets the address of this
  // pointer, so it sees the updater whenever it is made.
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
  platform::QtClipboard clipboard;
  auto keyLayer = adapters::makeKeyLayer(mainQueue, Paster::test());
  // Asking for consent is tested first, so it wins if both flags are set. Assigned before any
  // window is built, so the texts shown there can match the paster in use.
  texts::pasteConsent() = keyLayer.pasteAsksConsent  ? texts::PasteConsent::remoteControl
                          : keyLayer.pasteImpossible ? texts::PasteConsent::unavailable
                                                     : texts::PasteConsent::none;
  // `paster`, `front`, and later `keys` and `hold` refer to objects reached through `keyLayer`,
  // which must therefore outlive the model and the delegate.
  auto& paster = *keyLayer.paster;
  auto& front = *keyLayer.front;
  platform::XdgLoginItem login(platform::configHome() / "autostart" / "voxaro.desktop", selfPath());
  platform::CurlHttpGet http;
  std::unique_ptr<adapters::StudioAdapter> studio;
  // Made only for a run with a saved studio; otherwise `parts.studio` below is null.
  if (saved) studio = std::make_unique<adapters::StudioAdapter>(*saved);

  // Filled by position, so the order must follow the fields of `AppModel::Parts`. The last four
  // values are only placeholders: studio, serving, updatesAllowed and makeUpdater are set by name
  // below, before the model is built.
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
      // The dialog blocks until it is closed, then `answer` is called once. Anything but Yes
      // counts as a refusal.
      const auto reply = QMessageBox::question(
          nullptr, "Voxaro", QString::fromStdString("Voxaro " + offer.version + " is available. Install it now?"));
      answer(reply == QMessageBox::Yes);
    };
    hooks.onInstalled = [](const std::filesystem::path& bundle) {
      // The new bundle is started first. `quit()` only asks the event loop to end, so the rest of
      // main still runs its normal shutdown.
      murmelo::relaunch(bundle);
      QCoreApplication::quit();
    };
    auto real = std::make_unique<Updater>(enabled, updates, bundleVersion(info), defaults, mainQueue, curlFetch(),
                                          std::move(hooks), runningBundle, platform::cacheHome() / "murmelo" / "updates");
    // Taken before the move on the next line, which leaves `real` null and gives ownership to the
    // port.
    theUpdater = real.get();
    return std::make_unique<adapters::UpdaterPort>(std::move(real));
  };
  std::unique_ptr<AppModel> model;
  // Any standard exception from building the model ends the start here with status 1, before a
  // window or tray icon exists.
  try {
    model = std::make_unique<AppModel>(mainQueue, clock, defaults, parts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "voxaro: can't open the history, so Voxaro can't run: %s\n", e.what());
    return 1;
  }

  AppTalk talk(*model);
  QtWindows::Content content;
  content.settings = [&](QWidget* window) -> QWidget* {
    // The page's own set of functions, unrelated to the `DesktopServices` object also named
    // `services` further down. The catalogue is captured by reference, which holds because it is
    // declared before the windows.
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
  DesktopServices services(*model, talk, windows, mainQueue);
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
    // The host is set only when the saved URL parses and names a non-empty one; otherwise
    // `studioHost` keeps its default.
    if (auto c = appurl::parse(saved->url()); c && c->host && !c->host->empty()) run.studioHost = c->host;
  }
  run.home = Paths::home();
  run.speed = Paths::speed();
  run.cwd = here;

  const auto staged = StagedPaths::forUser();
  run.staged = staged.staged;
  run.installation = staged.installation;
  run.runningBundle = runningBundle;

  AppDelegate delegate(*model, shellParts, mainQueue, clock, defaults, run);
  // The delegate is built from parts that include `services`, so the pointer back can be set only
  // now. Both this and the updater must be in place before launching.
  services.delegate = &delegate;
  services.updater = &theUpdater;
  delegate.applicationDidFinishLaunching();
  for (const auto& note : Studio::startNotes(defaults, Paths::unsent())) applog::appendLog(run.home, note, clock.wall());

  // Later starts hand their request over the socket; it is followed on the main queue.
  platform::Lifetime alive;
  // `alive` is declared after the delegate and so is destroyed before it, which makes the token
  // expire first. The token is tested when the posted task runs, not when it is posted, so a
  // message still queued at shutdown is dropped instead of reaching a destroyed delegate.
  instance.serve([&mainQueue, &delegate, token = alive.token()](const std::string& message) {
    mainQueue.post([&delegate, token, message] {
      if (!token.expired()) delegate.received(message);
    });
  });
  // This start's own URL needs no socket or queue: it goes straight to the delegate, after
  // launching has finished.
  if (url) delegate.url(*url);

  const int status = app.exec();
  // Stopped before the locals go away, because the serving callback refers to `mainQueue` and
  // `delegate`.
  instance.stop();
  return status;
}
