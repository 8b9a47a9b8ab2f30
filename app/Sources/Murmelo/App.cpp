/*
 * Joins the application model to the desktop: keys, menu entries, URL commands and timers come in
 * here and become model calls, and the model's callbacks go out to the windows, the tray and the
 * event log. applicationDidFinishLaunching() wires it all up in a fixed order and starts the model
 * only when its callbacks are in place. Work arriving through other components is posted to the
 * main queue, where a token tells whether the delegate still exists. File runs pass from
 * runWaitingFiles() through decoded() and startFile() to logResult(), which frees the queue for
 * the next one. Staged builds are tried on a repeating timer.
 */
#include "App.h"

#include <filesystem>
#include <functional>

#include "Murmelo/Updater.h"
#include "Platform/Format.h"
#include "Platform/Session.h"

namespace murmelo {

namespace {
// The two shortcuts are registered under these numbers, so they must differ: releasing Escape
// would otherwise release the tap key as well.
constexpr unsigned kTapKeyId = 1;
constexpr unsigned kEscapeId = 2;
constexpr unsigned kEscapeCode = 53;
constexpr double kWatchEvery = 0.5;
constexpr double kStagedEvery = 60;
// placePanel() centres with this size rather than the panel's own, so both have to match the
// window.
constexpr double kPanelWidth = 260;
constexpr double kPanelHeight = 64;

// What tells one staged build from another: every file's path, size and time.
std::string stagedFingerprint(const std::filesystem::path& staged) {
  std::string out;
  std::error_code ec;
  // Zero bytes and line ends separate the fields, so a path ending in digits can't run into the
  // size after it. Directories count as size 0.
  const auto stamp = [&](const std::filesystem::path& p) {
    std::error_code e;
    const auto size = std::filesystem::is_regular_file(p, e) ? std::filesystem::file_size(p, e) : 0;
    const auto time = std::filesystem::last_write_time(p, e).time_since_epoch().count();
    out += p.string() + '\0' + std::to_string(size) + '\0' + std::to_string(time) + '\n';
  };
  // The root is stamped by itself because the iterator yields only what lies below it.
  stamp(staged);
  for (auto it = std::filesystem::recursive_directory_iterator(staged, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    stamp(it->path());
  // Hash and length are kept in place of the long text; the result serves only to compare two
  // builds within this run.
  return std::to_string(std::hash<std::string>{}(out)) + ":" + std::to_string(out.size());
}

// No take of the user's is under way: a waiting file may run.
bool freeForAFile(Phase p) { return p == Phase::idle || p == Phase::pasted || p == Phase::failed; }
}  // namespace

appmenu::Phase menuPhase(Phase p) {
  switch (p) {
    case Phase::idle: return appmenu::Phase::idle;
    case Phase::recording: return appmenu::Phase::recording;
    case Phase::working: return appmenu::Phase::working;
    case Phase::pasted: return appmenu::Phase::pasted;
    case Phase::failed: return appmenu::Phase::failed;
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new phase is not handled.
  return appmenu::Phase::idle;
}

AppDelegate::AppDelegate(AppModel& model, shell::Parts parts, platform::MainQueue& main, platform::Clock& clock,
                         platform::Defaults& defaults, Run run)
    : model_(model), parts_(parts), main_(main), clock_(clock), defaults_(defaults), run_(std::move(run)) {
  loadedAt_ = clock_.now();
}

AppDelegate::~AppDelegate() {
  // The model outlives the delegate in tests; leave no callback pointing here.
  model_.onTapKey = nullptr;
  model_.onLogin = nullptr;
  model_.onHoldKey = nullptr;
  model_.onPhase = nullptr;
  model_.onResult = nullptr;
  model_.onMic = nullptr;
  model_.onEngine = nullptr;
}

// ---- start-up -----------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching() {
  auto& w = parts_.windows;
  w.darkAppearance();
  // Callbacks that may run after this object is gone test the token before they touch any member.
  const auto token = weak();
  w.make(
      [this, token] {
        if (token.expired()) return;
        model_.setSetupDone(true);
        parts_.windows.hideSetup();
        showSettings(Page::history);
      },
      [this, token](double x, double y) {
        // phase() places the panel before showing it, so moving a still hidden panel writes no
        // "moved" line.
        if (token.expired() || !parts_.windows.panelVisible()) return;
        log(applog::talkWindowMoved(x, y, parts_.windows.savedFrame()));
      });

  // A film run ends here: no tray, no shortcuts, and the model is not started.
  if (auto film = filmRun(run_.args)) {
    parts_.services.film(*film);
    return;
  }

  // The entries are built on request, not stored, so the menu shows the state of that moment.
  parts_.tray.make([this] { return menuItems(); }, [this, token](const appmenu::Entry& e) {
    if (!token.expired()) choose(e);
  });
  w.makeEditKeys();

  // The self-check gets the tray and the edit keys, but it returns before the shortcut, the hold
  // key and the model are started.
  if (auto shoot = shootRun(run_.args)) {
    parts_.services.shoot(*shoot);
    return;
  }

  // 6
  const bool registered = registerTapKey(model_.tapKey());
  // Set after the first registration, whose result goes into the launch line instead; later
  // changes each write a line of their own.
  model_.onTapKey = [this, token](const TapKey& key) {
    if (token.expired()) return;
    const bool ok = registerTapKey(key);
    log(applog::tapKey(parts_.facts.tapKeyLabel(key), ok));
  };

  // 7
  applog::LaunchFacts facts;
  facts.tapKeyLabel = parts_.facts.tapKeyLabel(model_.tapKey());
  facts.tapKeyRegistered = registered;
  switch (parts_.permissions.microphone()) {
    case ports::MicPermission::granted: facts.microphone = "granted"; break;
    case ports::MicPermission::waiting: facts.microphone = "waiting"; break;
    case ports::MicPermission::denied: facts.microphone = "denied"; break;
  }
  facts.accessibility = parts_.permissions.accessibility();
  facts.inputMonitoring = parts_.facts.inputMonitoring();
  facts.holdKeyLabel = label(model_.holdKey());
  facts.login = model_.loginLabel();
  if (model_.hasStudio()) facts.studioUrl = run_.studioUrl.value_or("");
  facts.desktop = platform::activeSession();
  log(applog::launch(facts));
  if (const std::string toolkit = platform::toolkitChoice(); !toolkit.empty()) log(applog::desktop(toolkit));
  platform::onPortalKeysChanged([this, token] {
    if (!token.expired()) log(applog::desktop(platform::activeSession()));
  });

  // 8: the first report is the value at launch.
  askWatch_ = defaults_.watch("askCommand", [this, token] {
    // Posted rather than run in place, so askKey() works on the main queue wherever the watch
    // reports from.
    main_.post([this, token] {
      if (!token.expired()) askKey();
    });
  });
  // Reads the value at launch even if the watch stays silent. Should both report, askKey() drops
  // the repeat.
  main_.post([this, token] {
    if (!token.expired()) askKey();
  });

  // 9
  model_.onLogin = [this, token](const std::string& state) {
    if (!token.expired()) log(applog::openAtLogin(state));
  };

  // 10
  auto& hold = parts_.hold;
  // Choice and callbacks are set before start(), so the first key press already finds them.
  hold.setChoice(model_.holdKey());
  shell::HoldKey::Callbacks keys;
  keys.onDown = [this, token] {
    if (token.expired()) return;
    // The choice is read at each press, so after a change of key the next press takes the matching
    // value: 0.4 for right Command, 0.25 for the others.
    model_.begin(parts_.hold.choice() == HoldChoice::rightCommand ? 0.4 : 0.25);
  };
  keys.onUp = [this, token] {
    if (!token.expired()) model_.stop();
  };
  keys.onCancel = [this, token] {
    if (!token.expired()) (void)model_.escape(false);
  };
  keys.onChord = [this, token](bool esc) { return token.expired() ? false : model_.escape(esc); };
  keys.onTap = [this, token] {
    if (!token.expired()) ask();
  };
  // The result of the start below is dropped because watchTick() tries again once the key is
  // permitted.
  hold.setCallbacks(std::move(keys));
  model_.onHoldKey = [this, token](HoldChoice choice) {
    if (token.expired()) return;
    parts_.hold.setChoice(choice);
    log(applog::holdKey(label(choice)));
  };
  (void)hold.start();

  // 11
  model_.onPhase = [this, token](Phase p) {
    if (!token.expired()) phase(p);
  };
  model_.onResult = [this, token](const Result& r, std::optional<PasteOutcome> o) {
    if (!token.expired()) logResult(r, o);
  };
  // The queue is captured on its own because the callback may come after this object is gone, when
  // reading main_ through `this` would be invalid. The token is then tested on the main queue.
  parts_.engine.setOnDrop([this, token, &main = main_](cohere::Heard heard, double seconds) {
    main.post([this, token, heard, seconds] {
      if (!token.expired()) log(applog::noVoice(heard.why, seconds, heard.loudest, heard.quietest));
    });
  });
  model_.setOnLog([this, token](const EventFields& f) {
    if (!token.expired()) log(f);
  });
  model_.onMic = [this, token](const std::string& error) {
    if (!token.expired()) log(applog::micFailed(error));
  };
  model_.onEngine = [this, token](const EngineState& s) {
    if (!token.expired()) engine(s);
  };

  // 12
  loadedAt_ = clock_.now();
  model_.start();

  // 13
  parts_.services.listener(
      [this, token, &main = main_](const EventFields& f) {
        main.post([this, token, f] {
          if (!token.expired()) log(f);
        });
      },
      !model_.hasStudio() && run_.listen);

  // 14 to 17
  tint();
  // Both timers begin with a wait: the permissions are first looked at after 0.5 seconds, a staged
  // build after 60.
  watchSwitches();
  main_.after(kStagedEvery, [this, token] {
    if (!token.expired()) stagedTick();
  });
  if (!model_.setupDone()) showSetup();
}

void AppDelegate::engine(const EngineState& s) {
  switch (s.kind) {
    case EngineState::ready:
      // Seconds since the last start or pick: loadedAt_ 100.0 and now 103.5 give 3.5. With a
      // Studio the figure is kept but not logged.
      loadSeconds_ = clock_.now() - loadedAt_;
      if (model_.hasStudio())
        log(applog::studioAnswering(run_.studioUrl.value_or("")));
      else
        log(applog::modelLoaded(rawValue(model_.model()), *loadSeconds_));
      // Files queued while the engine was loading could not start, since FileRuns::next() asks for
      // a ready engine. This is their wake-up.
      runWaitingFiles();
      break;
    case EngineState::failed:
      log(model_.hasStudio() ? applog::studioError(s.message) : applog::modelFailed(s.message));
      break;
    case EngineState::loading: break;
  }
  tint();
}

// ---- windows -------------------------------------------------------------------

void AppDelegate::placePanel() {
  auto& w = parts_.windows;
  // A saved frame counts only if it overlaps a screen, so a panel last used on a monitor now
  // unplugged comes back into view. Touching edges are no overlap: a panel at x = 1920 is not on a
  // screen that ends at 1920.
  if (w.applySavedFrame()) {
    const auto p = w.panelFrame();
    for (const auto& s : w.screens())
      if (p.x < s.x + s.width && s.x < p.x + p.width && p.y < s.y + s.height && s.y < p.y + p.height) return;
  }
  const auto screen = w.mainScreen();
  if (!screen) return;
  log(applog::talkWindowPlaced(w.savedFrame(), w.screens()));
  // Centred, its lower edge 80 points above the bottom of the visible frame.
  w.movePanel(screen->x + screen->width / 2 - kPanelWidth / 2, screen->y + screen->height - 80 - kPanelHeight);
}

void AppDelegate::showSettings(Page page) {
  // A page the model does not offer at present falls back to History. Page and data are set before
  // the window shows, so it opens with current contents.
  const auto offered = model_.pages();
  bool there = false;
  for (auto p : offered) there = there || p == page;
  model_.setPage(there ? page : Page::history);
  model_.refreshHistory();
  if (model_.hasStudio()) model_.refreshWords();
  parts_.windows.showSettings();
}

void AppDelegate::showSetup() { parts_.windows.showSetup(); }

// ---- menu and icon ---------------------------------------------------------------

std::vector<appmenu::Entry> AppDelegate::menuItems() const {
  appmenu::Facts f;
  f.phase = menuPhase(model_.phase());
  f.tapKey = model_.tapKey();
  f.page = rawValue(model_.page());
  f.micUID = model_.micUID();
  f.mics = parts_.facts.mics();
  f.defaultMicName = parts_.facts.defaultMicName();
  f.studio = model_.hasStudio();
  for (auto m : parts_.catalogue.offered())
    f.offered.push_back({rawValue(m), parts_.catalogue.name(m), parts_.catalogue.isDownloaded(m)});
  f.current = rawValue(model_.model());
  f.status = model_.status();
  f.updatesAvailable = parts_.services.updatesAvailable();
  f.version = parts_.facts.version();
  return appmenu::build(f);
}

void AppDelegate::choose(const appmenu::Entry& e) {
  using E = appmenu::Entry;
  switch (e.action) {
    case E::none: break;
    case E::toggle: model_.toggle(); break;
    case E::open:
      // An entry with no object, or with an unknown page name, does nothing.
      if (auto p = murmelo::page(e.object.value_or(""))) showSettings(*p);
      break;
    case E::pickMic: model_.setMicUID(e.object); break;
    case E::pickModel:
      if (auto m = voiceModel(e.object.value_or(""))) {
        // Reset before pick(), or the seconds logged by engine() would count from an earlier load.
        loadedAt_ = clock_.now();
        model_.pick(*m);
      }
      break;
    case E::setupAgain:
      // Step and box are cleared first, so the setup opens from its beginning and not where it was
      // left.
      model_.setSetupStep(0);
      model_.setSetupBox("");
      showSetup();
      break;
    case E::checkForUpdates: parts_.services.checkForUpdates(); break;
    case E::quit: parts_.services.quit(); break;
  }
}

// The icon depends on both the phase and the engine's state, so phase() and engine() each call
// this at their end.
void AppDelegate::tint() { parts_.tray.setTint(appmenu::tint(menuPhase(model_.phase()), model_.engineState().kind)); }

// ---- phase, shortcuts, ask command -------------------------------------------------

void AppDelegate::phase(Phase p) {
  // Escape is registered only while a take is recording and released in each other phase, so at
  // other times the key reaches the program in front.
  const auto token = weak();
  switch (p) {
    case Phase::recording:
      model_.setPanelOpen(true);
      placePanel();
      parts_.windows.showPanel();
      (void)parts_.keys.registerKey(kEscapeId, kEscapeCode, 0, [this, token] {
        if (!token.expired()) (void)model_.escape(true);
      });
      break;
    case Phase::idle:
      parts_.keys.unregisterKey(kEscapeId);
      // The phase is looked at again after 0.54 seconds: a take begun in between, say at 0.3, is
      // recording by then and keeps its panel.
      main_.after(0.54, [this, token] {
        if (token.expired() || model_.phase() != Phase::idle) return;
        model_.setPanelOpen(false);
        parts_.windows.hidePanel();
      });
      break;
    case Phase::failed:
      parts_.keys.unregisterKey(kEscapeId);
      // The talk window shows only that the take failed: the reason goes beside the tray.
      if (const auto& why = model_.takeReason()) parts_.tray.say(*why);
      break;
    case Phase::working:
    case Phase::pasted: parts_.keys.unregisterKey(kEscapeId); break;
  }
  tint();
  // After the model has finished its own step: a file run starts a phase of its own.
  if (freeForAFile(p))
    main_.post([this, token] {
      // Posted, so the model's own phase change is complete before a file run starts another.
      if (!token.expired()) runWaitingFiles();
    });
}

// Returns whether the registration worked. At launch and on a change of key the result is logged;
// a refused shortcut does not stop the program.
bool AppDelegate::registerTapKey(const TapKey& key) {
  const auto token = weak();
  return parts_.keys.registerKey(kTapKeyId, key.code, key.modifiers, [this, token] {
    if (!token.expired()) model_.toggle();
  });
}

void AppDelegate::askKey() {
  auto value = defaults_.string("askCommand");
  // An empty setting means the same as none: the ask command is off.
  if (value && value->empty()) value.reset();
  // askRead_ lets the first read through even when there is no command, so "off" is logged once at
  // launch. After that only a changed value writes a line.
  if (askRead_ && value == askCommand_) return;
  askRead_ = true;
  askCommand_ = value;
  log(value ? applog::askRegistered(*value) : applog::askOff());
}

void AppDelegate::ask() {
  if (!askCommand_) return;
  const auto token = weak();
  // A launch can fail in two ways: an error returned at once, logged below, or an exit status that
  // arrives later through the callback and is posted to the main queue.
  auto error = parts_.launcher.run(*askCommand_, [this, token, &main = main_](int status) {
    main.post([this, token, status] {
      if (!token.expired()) log(applog::askExit(status));
    });
  });
  if (error) log(applog::askError(*error));
}

// ---- URL commands and file runs --------------------------------------------------------

void AppDelegate::received(const std::string& message) {
  if (message == "settings") {
    showSettings(model_.page());
  } else if (message == "toggle") {
    model_.toggle();
  } else if (message.rfind("url ", 0) == 0) {
    // Drops the four characters of "url ". A message that fits none of the three forms is ignored.
    url(message.substr(4));
  }
}

void AppDelegate::url(const std::string& text) {
  // Text that does not parse is dropped without a log line. What does parse is followed on a later
  // turn of the main queue, not inside the caller.
  auto components = appurl::parse(text);
  if (!components) return;
  const auto token = weak();
  main_.post([this, token, c = *components] {
    if (!token.expired()) follow(c);
  });
}

void AppDelegate::follow(const appurl::Components& c) {
  const auto d = appurl::decide(c, run_.his, run_.cwd);
  if (d.refused) {
    log(applog::linkIgnored(d.host));
    return;
  }
  using C = appurl::Command;
  switch (d.command.kind) {
    case C::nothing: break;
    case C::settings:
      if (auto p = murmelo::page(d.command.page)) showSettings(*p);
      break;
    case C::model:
      // As with the menu, the load clock restarts before the pick.
      loadedAt_ = clock_.now();
      model_.pick(d.command.voice);
      break;
    case C::login: model_.setOpensAtLogin(d.command.on); break;
    case C::file:
      // A file always goes through the queue, even when it could start at once, so files run in
      // the order they came.
      files_.add(d.command.path);
      runWaitingFiles();
      break;
  }
}

void AppDelegate::runWaitingFiles() {
  const auto p = model_.phase();
  const bool free = freeForAFile(p);
  // A file already decoded goes first. It still counts as running in files_, so next() would hand
  // out nothing before it is finished.
  if (decodedFile_) {
    if (!free) return;
    // Moved out and cleared before startFile(), because finish() can change the phase and lead
    // back here; the same file must not start twice.
    auto file = std::move(*decodedFile_);
    decodedFile_.reset();
    startFile(file.first, std::move(file.second));
    return;
  }
  if (auto next = files_.next(model_.engineReady(), free)) runFile(*next);
}

void AppDelegate::runFile(const std::string& path) {
  const auto token = weak();
  // The decoder answers from a queue of its own, so the result is moved over to the main queue.
  // The inner lambda is mutable because it moves the samples on.
  parts_.audio.decode(path, [this, token, path, &main = main_](shell::AudioFiles::Decoded d) {
    main.post([this, token, path, d = std::move(d)]() mutable {
      if (!token.expired()) decoded(path, std::move(d));
    });
  });
}

void AppDelegate::decoded(const std::string& path, shell::AudioFiles::Decoded d) {
  if (auto* error = std::get_if<std::string>(&d)) {
    log(applog::fileFailed(path, *error));
    // A failed file never reaches logResult(), so it must be ended here or it would block those
    // behind it. The next try is posted, so a row of bad files does not nest call in call.
    files_.finished();
    const auto token = weak();
    main_.post([this, token] {
      if (!token.expired()) runWaitingFiles();
    });
    return;
  }
  const std::string name = std::filesystem::path(path).filename().string();
  auto samples = std::move(std::get<std::vector<float>>(d));
  // Decoding takes time, so the phase is checked again. If the user is in a take, the samples wait
  // in decodedFile_ until phase() posts the next runWaitingFiles().
  if (freeForAFile(model_.phase()))
    startFile(name, std::move(samples));
  else
    decodedFile_.emplace(name, std::move(samples));  // a take began meanwhile
}

void AppDelegate::startFile(const std::string& name, std::vector<float> samples) {
  // Set before finish(), since logResult() takes a non-empty lastFile_ as the sign that the result
  // belongs to a file.
  lastFile_ = name;
  model_.finish(std::move(samples), "file " + name, false);
}

// ---- event log -------------------------------------------------------------------------

void AppDelegate::log(const EventFields& fields) { applog::appendLog(run_.home, fields, clock_.wall()); }

void AppDelegate::logResult(const Result& result, std::optional<PasteOutcome> outcome) {
  // The reason for not pasting is asked for only when the text was copied instead; otherwise it
  // stays empty.
  applog::DictationContext context{lastFile_, rawValue(model_.model()), model_.hasStudio(), run_.studioHost,
                                   outcome == PasteOutcome::copied ? parts_.facts.pasteWhy() : std::string()};
  log(applog::dictationFields(result, outcome, context));
  // The speed is seconds of talk per second of waiting: 12 seconds written in 3 give 4.
  if (applog::countsForSpeed(result, model_.hasStudio()))
    applog::recordSpeed(run_.speed, rawValue(model_.model()), result.talk / result.wait);
  // Only a file's own result ends the file run; a dictation by the user leaves the running file as
  // it is. The name is then cleared so the next result does not inherit it.
  if (!lastFile_.empty()) files_.finished();
  lastFile_.clear();
}

// ---- timers ------------------------------------------------------------------------------

void AppDelegate::watchSwitches() {
  // A second call does nothing, so two chains of ticks can't run side by side.
  if (watching_) return;
  watching_ = true;
  const auto token = weak();
  main_.after(kWatchEvery, [this, token] {
    if (!token.expired()) watchTick();
  });
}

void AppDelegate::watchTick() {
  model_.refreshPerms();
  auto& hold = parts_.hold;
  // The order matters: start() is tried only while the key is not running and is permitted, and
  // the line is written only when the start worked.
  if (!hold.running() && hold.permitted() && hold.start()) log(applog::holdKeyListening(label(hold.choice())));
  const auto perms = model_.perms();
  // Microphone, accessibility and a running hold key are all needed before the ticking stops; if
  // one is lacking, the next look comes in 0.5 seconds.
  if (perms.mic && perms.ax && hold.running()) return;  // the watch ends for this run
  const auto token = weak();
  main_.after(kWatchEvery, [this, token] {
    if (!token.expired()) watchTick();
  });
}

void AppDelegate::stagedTick() {
  // The next firing is set first: whatever one attempt meets, the timer goes on.
  const auto token = weak();
  main_.after(kStagedEvery, [this, token] {
    if (!token.expired()) stagedTick();
  });
  installStaged();
}

void AppDelegate::installStaged() {
  StagedFacts facts;
  facts.his = run_.his;
  std::error_code ec;
  // The empty path is tested first, and the error code keeps an unreadable folder from throwing:
  // it counts as absent.
  facts.stagedExists = !run_.staged.empty() && std::filesystem::exists(run_.staged, ec);
  facts.idle = model_.phase() == Phase::idle;
  facts.sincePhaseChange = clock_.now() - model_.phaseAt();
  facts.settingsVisible = parts_.windows.settingsVisible();
  facts.setupVisible = parts_.windows.setupVisible();
  facts.runningBundle = run_.runningBundle;
  facts.installation = run_.installation;
  // The quick facts are judged first; the walk over the build's files and the check of its key
  // follow only on "go".
  if (stagedVerdict(facts) != StagedVerdict::go) return;
  // A build that failed to install fails again: it waits until another takes its place.
  const std::string build = stagedFingerprint(run_.staged);
  if (failedBuild_ && *failedBuild_ == build) return;
  // A refusal is not remembered as failedBuild_, so the same build is checked and logged again at
  // each firing until it passes or is replaced.
  if (auto why = parts_.services.verifyStaged(run_.staged)) {
    // Left where it is; the same check runs at the next firing.
    switch (why->kind) {
      case BuildRefusal::Kind::notSigned: log(applog::updateUnsigned()); break;
      case BuildRefusal::Kind::badVersion: log(applog::updateNoPlainVersion()); break;
      case BuildRefusal::Kind::notNewer: log(applog::updateNotNewer()); break;
    }
    log(applog::updateRefused(why->reason));
    return;
  }
  log(applog::updateInstalling(run_.staged.string()));
  // The build keeps its own name: installation "/opt/apps" and staged "/tmp/new/Tool" give
  // "/opt/apps/Tool".
  const auto target = run_.installation / run_.staged.filename();
  if (auto error = parts_.services.installStaged(run_.staged, run_.runningBundle, target)) {
    log(applog::updateDidNotInstall(*error));
    // This is the fingerprint taken before the attempt. A new build with other sizes or times has
    // a different one and is tried again.
    failedBuild_ = build;
    return;
  }
  // Reached only after a successful install. The new copy is launched while this one still runs,
  // and then this one quits.
  parts_.services.relaunch(target);
  parts_.services.quit();
}

}  // namespace murmelo
