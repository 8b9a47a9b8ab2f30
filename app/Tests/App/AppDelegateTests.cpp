/*
 * Drives a complete AppDelegate and AppModel over fakes and checks what the pair did. Rig builds
 * both on one hand-driven clock and main queue, so time passes and queued work runs when a test
 * says so. A test first sets the fakes and defaults, since launching reads them, then launches,
 * sends events through the fakes or straight to the delegate, and runs the queue before it looks.
 * Results are read from two places: the journal many of the fakes share, which keeps calls in
 * order across them, and the event log, which is read back from a file in a temporary folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Murmelo/App.h"
#include "Platform/Json.h"
#include "Support/App/Fakes.h"
#include "Support/ManualClock.h"
#include "Support/ManualMainQueue.h"
#include "Support/MemoryDefaults.h"
#include "Support/TempDir.h"

using namespace murmelo;
using namespace testing_support;
using namespace testing_support::app;

namespace {

// Owns the fakes and, declared after them, the model and delegate that use them by reference. The
// order of the fields matters: the clock comes before the queue built on it, and the journal
// before the fakes that write to it. The defaults, the catalogue, `withStudio` and similar
// settings belong between constructing the Rig and calling `launch`.
struct Rig {
  ManualClock clock;
  ManualMainQueue main{clock};
  MemoryDefaults defaults;
  TempDir dir;
  Journal j;
  FakeEngine engine{j};
  FakeCatalogue catalogue;
  FakeDownloads downloads;
  FakeRecorder recorder{j};
  FakePermissions permissions;
  FakeChimes chimes;
  FakeMusic music;
  FakePaster paster{j};
  FakeClipboard clipboard;
  FakeFrontApp front;
  FakeLoginItem login{j};
  FakeHttp http;
  FakeHotKeys keys{j};
  FakeHoldKey hold{j};
  FakeWindows windows{j};
  FakeTray tray{j};
  FakeFacts facts;
  FakeLauncher launcher{j};
  FakeAudioFiles audio;
  FakeServices services{j};
  FakeStudio studio{j};
  bool withStudio = false;
  std::unique_ptr<AppModel> model;
  std::unique_ptr<AppDelegate> app;

  // The main queue is a global setting, so it is replaced before a model or delegate exists that
  // could post to the real one.
  Rig() { platform::setMainQueue(&main); }
  // The delegate goes first because it refers to the model. The global queue pointer is cleared
  // last, when both are gone but `main` is still alive, so that what they do while being destroyed
  // still finds a queue and the next test doesn't inherit a dangling pointer.
  ~Rig() {
    app.reset();
    model.reset();
    platform::setMainQueue(nullptr);
  }

  // Builds the model and the delegate without starting them. `his` sets three things together: the
  // model's serving flag and the run's `listen` and `his`. The paths lie inside the temporary
  // folder, so a test writes nothing to the user's own home; `cwd` is just a text here.
  void make(std::vector<std::string> args = {"voxaro"}, bool his = false) {
    // This list is filled by position, so a field added to or moved in AppModel::Parts must be
    // matched here. The two parts that vary between tests are assigned by name below it.
    AppModel::Parts parts{engine, catalogue, downloads, recorder, permissions, chimes, music,
                          paster, clipboard, front,     login,    http,  nullptr, false, {}, true};
    parts.serving = his;
    if (withStudio) parts.studio = &studio;
    AppModel::Files files;
    files.history = dir / "home" / "history.sqlite";
    files.vocabulary = dir / "home" / "vocabulary.json";
    files.speed = dir / "models" / "speed.json";
    // Only the home folder is made here. The folders for the staged build and the speed record are
    // left out, so a test that wants a staged build has to create it, and a test can check that no
    // speed record was written.
    std::filesystem::create_directories(dir / "home");
    model = std::make_unique<AppModel>(main, clock, defaults, parts, files);
    shell::Parts shellParts{engine, catalogue, permissions, keys, hold, windows, tray, facts, launcher, audio, services};
    AppDelegate::Run run;
    run.args = std::move(args);
    run.listen = his;
    run.his = his;
    run.home = dir / "home";
    run.speed = dir / "models" / "speed.json";
    run.cwd = "/work";
    // A Studio makes the run `his` but leaves `listen` and the serving flag as the argument gave
    // them. That is how a test gets a Mac that has a role and yet doesn't start its listener.
    if (withStudio) {
      run.his = true;
      run.studioUrl = studio.url();
      run.studioHost = "mini.tail";
    }
    run.staged = dir / "cache" / "next" / "Voxaro.app";
    run.installation = dir / "Applications";
    run.runningBundle = dir / "Applications" / "Voxaro.app";
    app = std::make_unique<AppDelegate>(*model, shellParts, main, clock, defaults, run);
  }

  void launch(std::vector<std::string> args = {"voxaro"}, bool his = false) {
    make(std::move(args), his);
    app->applicationDidFinishLaunching();
  }

  // Reads the log file anew at each call, so a vector taken earlier doesn't see later lines. A
  // file that isn't there gives an empty vector, which is how the tests for early exits see that
  // nothing was logged. Values are fetched as strings, so the log is expected to hold no numbers
  // or nested objects.
  std::vector<EventFields> log() const {
    std::vector<EventFields> out;
    std::ifstream in(dir / "home" / "log.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = platform::json::parse(line);
      EventFields f;
      for (auto it = v.begin(); it != v.end(); ++it) f[it.key()] = it.value().get<std::string>();
      out.push_back(f);
    }
    return out;
  }
  // The event names alone, in the order they were written. Callers that use `back()` on it need at
  // least one logged line, which an ordinary launch provides.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (auto& f : log()) out.push_back(f["event"]);
    return out;
  }
  // The journal without the tints, which come at many places.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    // Searching backwards from position 0 can match only at the very start, so a line is dropped
    // when it begins with "tint" and kept when the word comes later in it.
    for (const auto& l : j.lines)
      if (l.rfind("tint", 0) != 0) out.push_back(l);
    return out;
  }
  // Reports the engine ready and then runs the queue, because the app's answer to a state change
  // is posted there. Without the second step a test would look before the model and the delegate
  // had reacted.
  void ready() {
    engine.onState(EngineState::makeReady(1.5));
    main.runReady();
  }
};

}  // namespace

// Pins the whole order of an ordinary first start. The shortcut is registered and the hold key
// started before the engine loads, and the engine's drop callback is in place before loading
// begins. The setup window comes last, and is shown because `setupDone` isn't set.
TEST(StartUp, RunsItsStepsInOrder) {
  Rig r;
  r.launch();
  const std::vector<std::string> expected = {
      "dark appearance",
      "make windows",
      "make menu",
      "edit keys",
      "hotkey register 1 49 6144",
      "hold choice rightCommand",
      "hold callbacks",
      "hold start",
      "engine onDrop",
      "engine load cohere-transcribe-q4",
      "listener made",
      "show setup",
  };
  EXPECT_EQ(r.steps(), expected);
  EXPECT_EQ(r.j.lines.back(), "show setup");
  // Only the launch line is written during the call itself. The ask command is read from the
  // queue, so its line appears after the queue has run.
  EXPECT_EQ(r.events(), std::vector<std::string>{"launch"});
  r.main.runReady();  // the ask command's first reading
  EXPECT_EQ(r.events(), (std::vector<std::string>{"launch", "ask key"}));
  auto launch = r.log()[0];
  // The shortcut's own label is part of the field's name, so another shortcut would give another
  // field. A field that is absent reads as an empty string here and fails the comparison.
  EXPECT_EQ(launch["tap key \u2303\u2325Space"], "registered");
  EXPECT_EQ(launch["microphone"], "granted");
  EXPECT_EQ(launch["accessibility"], "granted");
  EXPECT_EQ(launch["input monitoring"], "granted");
  EXPECT_EQ(launch["hold key"], "Right \u2318");
  EXPECT_EQ(launch["words written"], "on this Mac");
}

// Shows three settings at once: `his` starts the listener, `setupDone` keeps the setup window
// away, and a shortcut that can't be registered is written to the launch line while the start goes
// on.
TEST(StartUp, AServingMacStartsTheListenerAndAFinishedSetupShowsNoWindow) {
  Rig r;
  r.defaults.values["setupDone"] = "true";
  r.keys.taken = true;
  r.launch({"voxaro"}, true);
  EXPECT_TRUE(r.j.has("listener start"));
  EXPECT_FALSE(r.j.has("show setup"));
  EXPECT_EQ(r.log()[0]["tap key \u2303\u2325Space"], "taken by another app");
}

// Both options return before the launch line is logged, but at different points. Filming stops
// right after the windows are made; shooting goes on until the menu and edit keys exist. The
// second run also carries "--film", with a single word after it, and still ends by shooting.
TEST(StartUp, FilmAndShootEndTheStartUpEarly) {
  {
    Rig r;
    r.launch({"voxaro", "--film", "a.wav", "frames"});
    EXPECT_EQ(r.steps(), (std::vector<std::string>{"dark appearance", "make windows", "film a.wav frames"}));
    EXPECT_TRUE(r.events().empty());
  }
  {
    Rig r;
    r.launch({"voxaro", "--shoot", "shots", "--film", "a.wav"});
    EXPECT_EQ(r.steps(),
              (std::vector<std::string>{"dark appearance", "make windows", "make menu", "edit keys", "shoot shots"}));
    EXPECT_TRUE(r.events().empty());
  }
}

TEST(Phases, PanelEscapeAndTint) {
  Rig r;
  r.defaults.values["setupDone"] = "true";
  r.launch();
  r.ready();
  // Clears what the start wrote, so the lists compared below hold only what the phase change
  // caused.
  r.j.lines.clear();
  r.app->phase(Phase::recording);
  EXPECT_TRUE(r.model->panelOpen());
  // The panel is centred: on a screen 1920 wide, a panel 260 wide starts at (1920 - 260) / 2 =
  // 830. It is moved before it is shown, so it doesn't appear in one place and jump to another.
  // The second shortcut exists only while the phase needs it, and has its own id, 2, beside the
  // start/stop shortcut's 1.
  EXPECT_EQ(r.steps(), (std::vector<std::string>{"move panel 830 936", "show panel", "hotkey register 2 53 0"}));
  EXPECT_EQ(r.events().back(), "talk window");
  r.j.lines.clear();
  r.app->phase(Phase::idle);
  // The shortcut is given back at once when the phase turns idle, so other programs get the key
  // again without waiting for the panel to go.
  EXPECT_EQ(r.steps(), std::vector<std::string>{"hotkey unregister 2"});
  // The panel outlives the phase for a moment: it is still open 0.5 s after idle and gone by 0.6
  // s. A changed delay has to stay between those two or these checks must move with it.
  r.main.advance(0.5);
  EXPECT_TRUE(r.model->panelOpen());
  r.main.advance(0.1);
  EXPECT_FALSE(r.model->panelOpen());
  EXPECT_TRUE(r.j.has("hide panel"));
}

TEST(Phases, ATakeWithoutAModelSaysWhyBesideTheTray) {
  Rig r;
  r.defaults.values["setupDone"] = "true";
  // No model is on the disk, so the engine has nothing to load. It has to be emptied before the
  // launch, which is when a model is looked for.
  r.catalogue.here.clear();
  r.launch();
  r.main.runReady();
  r.model->begin(0);
  r.main.advance(1);
  r.model->stop();
  r.main.runReady();
  EXPECT_EQ(r.model->phase(), Phase::failed);
  ASSERT_EQ(r.tray.said.size(), 1u);
  // The tray shows exactly the model's status, so the two can't drift apart in wording; the check
  // after it pins the start of that text.
  EXPECT_EQ(r.tray.said[0], r.model->status());
  EXPECT_EQ(r.tray.said[0].rfind("Nothing written: ", 0), 0u) << r.tray.said[0];
  const auto lines = r.log();
  bool logged = false;
  // The log is searched rather than its last line taken, because other lines may follow. If there
  // were several such events, the last one would decide.
  for (const auto& f : lines)
    if (f.count("event") && f.at("event") == "nothing written") logged = f.at("why") == r.tray.said[0];
  EXPECT_TRUE(logged) << "the same reason is in the event log";
  // A take that fails for want of words says nothing beside the tray.
  r.catalogue.here[VoiceModel::cohere4] = true;
  r.ready();
  r.main.advance(2);
  r.model->begin(0);
  r.model->stop();
  // An answer with empty text is a take without words. The count stays at the 1 left by the first
  // take, which shows that only the failure with a reason reached the tray.
  r.engine.answer(Result{"", "", 1, 0.1});
  r.main.runReady();
  EXPECT_EQ(r.tray.said.size(), 1u);
}

TEST(Phases, AFrameOnAScreenStaysAndOneOffScreenIsPlacedAnew) {
  Rig r;
  r.defaults.values["setupDone"] = "true";
  r.launch();
  r.windows.saved = "100 100 260 64 0 0 1920 1080";
  // The position asked about is a fake's field, separate from the saved text. 100, 100 lies on the
  // 1920 by 1080 screen, so the panel is left where it is.
  r.windows.savedAt = {100, 100};
  r.j.lines.clear();
  r.app->placePanel();
  EXPECT_TRUE(r.steps().empty());
  // 4000 is beyond the right edge at 1920, so the panel goes back to the bottom centre. The saved
  // text wasn't changed, and the log line repeats it as it stood, still with 100 100.
  r.windows.savedAt = {4000, 100};
  r.app->placePanel();
  EXPECT_EQ(r.steps(), std::vector<std::string>{"move panel 830 936"});
  auto placed = r.log().back();
  EXPECT_EQ(placed["state"], "placed at bottom centre");
  EXPECT_EQ(placed["screens"], "(0.0, 0.0, 1920.0, 1080.0)");
  EXPECT_EQ(placed["saved"], "100 100 260 64 0 0 1920 1080");
}

TEST(Engine, ReadyAndFailedLines) {
  Rig r;
  r.launch();
  // The seconds in the log are measured on the app's clock from the load to the ready state. They
  // come out as the 2.25 advanced here, not as the 1.5 that `ready` passes along with the state.
  r.clock.advance(2.25);
  r.ready();
  auto line = r.log().back();
  EXPECT_EQ(line["event"], "model loaded");
  EXPECT_EQ(line["model"], "cohere-transcribe-q4");
  EXPECT_EQ(line["seconds"], "2.25");
  EXPECT_EQ(r.tray.tint, appmenu::Tint::none);
  r.engine.onState(EngineState::makeFailed("no weights"));
  r.main.runReady();
  EXPECT_EQ(r.log().back()["event"], "model failed");
  EXPECT_EQ(r.log().back()["error"], "no weights");
  // A failure changes the tray's tint as well as the log, so the user can see it without opening
  // the menu.
  EXPECT_EQ(r.tray.tint, appmenu::Tint::orange);
}

TEST(UrlCommands, FileRunsWaitForTheEngineAndRunOneAtATime) {
  Rig r;
  // 32000 samples go with the 2 seconds in the first answer below and 16000 with the 1 second in
  // the other, which is 16000 samples a second.
  r.audio.files["/tmp/one.wav"] = std::vector<float>(32000, 0.2f);
  r.audio.files["/tmp/two.wav"] = std::vector<float>(16000, 0.2f);
  r.launch({"voxaro"}, true);
  r.app->url("voxaro://file?path=/tmp/one.wav");
  r.app->url("voxaro://file?path=/tmp/two.wav");
  r.main.runReady();
  // Both files wait, the first one too: until the engine is ready no file is taken from the queue.
  // The links themselves are accepted at once and nothing is lost.
  EXPECT_EQ(r.app->fileRuns().waiting(), 2u);
  EXPECT_TRUE(r.engine.pending.empty());
  r.ready();
  ASSERT_EQ(r.engine.pending.size(), 1u);  // the second waits for the first's line
  EXPECT_EQ(r.app->lastFile(), "one.wav");
  // The first answer does two things in one run of the queue: it writes the line for one.wav and
  // sends two.wav to the engine. That is why the log and the pending request can be checked
  // together afterwards.
  r.engine.answer({"First.", "first", 2, 0.5});
  r.main.runReady();
  auto lines = r.log();
  auto first = lines[lines.size() - 1];
  EXPECT_EQ(first["event"], "dictation");
  EXPECT_EQ(first["file"], "one.wav");
  EXPECT_EQ(first["paste"], "not pasted: a file run never pastes");
  EXPECT_FALSE(r.j.has("paste First."));
  ASSERT_EQ(r.engine.pending.size(), 1u);
  EXPECT_EQ(r.app->lastFile(), "two.wav");
  // An answer without words also ends its run. The line still gives the file run as the reason for
  // not pasting, not the lack of text, and `lastFile` becomes empty because no file follows.
  r.engine.answer({"", "", 1, 0.5});
  r.main.runReady();
  EXPECT_EQ(r.log().back()["file"], "two.wav");
  EXPECT_EQ(r.log().back()["paste"], "not pasted: a file run never pastes");
  EXPECT_EQ(r.app->lastFile(), "");
}

// The take and the file share one engine, and the take goes first. The file must wait through the
// recording and also through the take's own transcription, and starts when that has been answered.
TEST(UrlCommands, AFileRunNeverStartsWhileATakeRecords) {
  Rig r;
  r.audio.files["/tmp/one.wav"] = std::vector<float>(16000, 0.2f);
  r.defaults.values["setupDone"] = "true";
  r.launch({"voxaro"}, true);
  r.ready();
  r.keys.press(1);  // the start/stop shortcut
  r.main.runReady();
  ASSERT_EQ(r.model->phase(), Phase::recording);
  r.app->url("voxaro://file?path=/tmp/one.wav");
  r.main.runReady();
  EXPECT_TRUE(r.engine.pending.empty());
  r.keys.press(1);
  r.main.runReady();
  ASSERT_EQ(r.engine.pending.size(), 1u);  // the take, not the file
  r.engine.answer({"Spoken.", "spoken", 1, 0.2});
  r.main.runReady();
  EXPECT_TRUE(r.j.has("paste Spoken."));
  auto take = r.log().back();
  // An empty file field is what tells a dictated take from a file run in the log.
  EXPECT_EQ(take["file"], "");
  EXPECT_EQ(take["paste"], "pasted with \u2318V, kept on the clipboard");
  ASSERT_EQ(r.engine.pending.size(), 1u);  // now the file
  EXPECT_EQ(r.app->lastFile(), "one.wav");
}

// Reading the sound and transcribing it are separate stages. The file counts as running from the
// start of the read, but the model stays free until the samples arrive, and even then a take in
// progress keeps the file back.
TEST(UrlCommands, AFileBeingReadHoldsNothingUpAndATakeMeanwhileGoesFirst) {
  Rig r;
  r.audio.files["/tmp/one.wav"] = std::vector<float>(16000, 0.2f);
  r.defaults.values["setupDone"] = "true";
  r.launch({"voxaro"}, true);
  r.ready();
  r.audio.hold = true;  // a slow disk: the file is still being read
  r.app->url("voxaro://file?path=/tmp/one.wav");
  r.main.runReady();
  EXPECT_EQ(r.app->fileRuns().running(), std::optional<std::string>("/tmp/one.wav"));
  EXPECT_TRUE(r.engine.pending.empty());
  // The program answers meanwhile: another command, and a take.
  r.app->url("voxaro://settings?page=Keys");
  r.main.runReady();
  EXPECT_TRUE(r.windows.settings);
  r.keys.press(1);
  r.main.runReady();
  ASSERT_EQ(r.model->phase(), Phase::recording);
  // The read finishes in the middle of the recording. This is the moment at which the samples
  // could reach the engine too early, so the checks after it want no pending request and an
  // unchanged phase.
  r.audio.release();
  r.main.runReady();
  EXPECT_TRUE(r.engine.pending.empty()) << "a file run started while a take records";
  EXPECT_EQ(r.model->phase(), Phase::recording);
  r.keys.press(1);
  r.main.runReady();
  ASSERT_EQ(r.engine.pending.size(), 1u);  // the take
  r.engine.answer({"Spoken.", "spoken", 1, 0.2});
  r.main.runReady();
  EXPECT_EQ(r.log().back()["file"], "");
  ASSERT_EQ(r.engine.pending.size(), 1u);  // now the file
  EXPECT_EQ(r.app->lastFile(), "one.wav");
  r.engine.answer({"Read.", "read", 1, 0.2});
  r.main.runReady();
  EXPECT_EQ(r.log().back()["file"], "one.wav");
  // The run is cleared only when its answer has been logged, which leaves the way open for the
  // next file.
  EXPECT_EQ(r.app->fileRuns().running(), std::nullopt);
}

TEST(UrlCommands, GateHostsAndUndecodableFiles) {
  {
    Rig r;
    r.launch();
    // This Mac has no role, so the link is logged with its host and then goes no further: the
    // settings window stays shut.
    r.app->url("voxaro://settings?page=Models");
    r.main.runReady();
    auto line = r.log().back();
    EXPECT_EQ(line["event"], "link");
    EXPECT_EQ(line["host"], "settings");
    EXPECT_FALSE(r.windows.settings);
  }
  Rig r;
  r.launch({"voxaro"}, true);
  r.ready();
  r.app->url("voxaro://settings?page=Keys");
  r.main.runReady();
  EXPECT_TRUE(r.windows.settings);
  EXPECT_EQ(r.model->page(), Page::keys);
  // The word "false" doesn't switch the login item off: `on=false` enables it and `on=0` disables
  // it. A link meant to turn it off has to use 0.
  r.app->url("voxaro://login?on=false");
  r.main.runReady();
  EXPECT_TRUE(r.j.has("login enable"));
  r.app->url("voxaro://login?on=0");
  r.main.runReady();
  EXPECT_TRUE(r.j.has("login disable"));
  r.app->url("voxaro://file?path=/tmp/missing.wav");
  r.main.runReady();
  auto failed = r.log().back();
  // A file that can't be read is logged with its full path, whereas a finished run is logged with
  // the bare file name. The run is also cleared, as otherwise the files behind it would wait
  // forever.
  EXPECT_EQ(failed["event"], "file failed");
  EXPECT_EQ(failed["file"], "/tmp/missing.wav");
  EXPECT_EQ(failed["error"], "The file couldn't be opened.");
  EXPECT_EQ(r.app->fileRuns().running(), std::nullopt);
  // A second start asks for the settings.
  r.windows.settings = false;
  r.app->received("settings");
  EXPECT_TRUE(r.windows.settings);
}

TEST(AskCommand, ReadsTheDefaultAndRunsIt) {
  Rig r;
  r.launch();
  r.main.runReady();
  EXPECT_EQ(r.log().back()["state"], "off");
  r.defaults.outsideChange("askCommand", "/usr/local/bin/ask");
  r.main.runReady();
  EXPECT_EQ(r.log().back()["runs"], "/usr/local/bin/ask");
  // The same value is announced a second time and must add no line. The app therefore compares the
  // command with the one it has, since a change notice alone doesn't mean that the value differs.
  const auto count = r.log().size();
  r.defaults.outsideChange("askCommand", "/usr/local/bin/ask");
  r.main.runReady();
  EXPECT_EQ(r.log().size(), count);  // nothing changed

  r.hold.callbacks.onTap();
  EXPECT_TRUE(r.j.has("launch /usr/local/bin/ask"));
  // The exit code arrives after the launch, through the queue, so the queue has to run before the
  // line is there. A launch that fails is logged within the tap itself, as the check further down
  // does without running the queue.
  r.launcher.ended(3);
  r.main.runReady();
  EXPECT_EQ(r.log().back()["exit"], "3");
  r.launcher.failure = "Permission denied";
  r.hold.callbacks.onTap();
  EXPECT_EQ(r.log().back()["error"], "Permission denied");
  // Emptying the default switches the command off again, with the same "off" line as a start
  // without one.
  r.defaults.outsideChange("askCommand", "");
  r.main.runReady();
  EXPECT_EQ(r.log().back()["state"], "off");
}

// The hold key can't listen at launch because permission is missing. The app keeps checking, so a
// permission granted later takes effect without a restart, here within half a second.
TEST(PermissionWatch, StartsTheTapLateAndStopsOnceAllIsGranted) {
  Rig r;
  r.hold.allowed = false;
  r.launch();
  r.main.runReady();
  r.main.advance(1.0);
  EXPECT_FALSE(r.hold.running());
  r.hold.allowed = true;
  r.main.advance(0.5);
  EXPECT_TRUE(r.hold.running());
  auto line = r.log().back();
  EXPECT_EQ(line["event"], "hold key");
  EXPECT_EQ(line["state"], "listening");
  // Everything is granted and the tap runs: the watch ends, only the 60 s timer is left.
  r.main.advance(1.0);
  // One pending entry shows that the watch doesn't schedule itself again once it has nothing left
  // to wait for.
  EXPECT_EQ(r.main.pending(), 1u);
}

TEST(Menu, ActionsReachTheModel) {
  Rig r;
  // A second model on the disk gives the model submenu its second entry, which is chosen further
  // down to load the q8 model.
  r.catalogue.here[VoiceModel::cohere8] = true;
  r.defaults.values["setupDone"] = "true";
  r.launch();
  r.ready();
  auto items = r.tray.opening();
  // The test finds items by position: 0 starts or stops, 2 opens the settings, 4 holds the
  // microphones, 5 the models, the third from the end shows the version and the last quits. An
  // item inserted in the menu shifts these numbers.
  EXPECT_EQ(items[0].title, "Start talking");
  EXPECT_EQ(items[4].title, "Built-in");
  EXPECT_EQ(items[5].submenu.size(), 2u);
  EXPECT_EQ(items[items.size() - 3].title, "Version 1.0");
  r.tray.chose(items[4].submenu[1]);
  EXPECT_EQ(r.model->micUID(), "usb");
  r.tray.chose(items[5].submenu[1]);
  EXPECT_TRUE(r.j.has("engine load cohere-transcribe-q8"));
  r.tray.chose(items[2]);
  EXPECT_TRUE(r.windows.settings);
  r.tray.chose(items.back());
  EXPECT_TRUE(r.j.has("quit"));
  // Quitting only writes to the journal here, so the test can go on. Opening the menu again yields
  // new items, and the first one's title has followed the phase.
  r.tray.chose(items[0]);
  EXPECT_EQ(r.model->phase(), Phase::recording);
  EXPECT_EQ(r.tray.opening()[0].title, "Stop talking");
}

TEST(Menu, TheItemsAreMadeAsTheMenuOpensAndNeverWhileItIsClosed) {
  Rig r;
  r.defaults.values["setupDone"] = "true";
  r.launch();
  // `asked` counts how often the facts were read. Start-up may read them, so the count is taken
  // after it and compared later, not with zero.
  const int atStart = r.facts.asked;
  // An engine that loads, a whole toggled take with its phases and status
  // lines, a model picked: the icon follows, the closed menu is not made.
  r.engine.onState(EngineState::makeLoading());
  r.main.runReady();
  // The tints trace one cycle: yellow while the engine loads, red while recording, blue while the
  // words are awaited and green when they have come.
  EXPECT_EQ(r.tray.tint, appmenu::Tint::yellow);
  r.ready();
  r.model->toggle();
  r.main.runReady();
  EXPECT_EQ(r.tray.tint, appmenu::Tint::red);
  r.model->toggle();
  r.main.runReady();
  EXPECT_EQ(r.tray.tint, appmenu::Tint::blue);
  r.engine.answer(Result{"hello", "hello", 1, 0.2});
  r.main.runReady();
  EXPECT_EQ(r.tray.tint, appmenu::Tint::green);
  r.main.advance(2);
  r.model->setMicUID(std::string("usb"));
  r.model->setPage(Page::history);
  EXPECT_EQ(r.facts.asked, atStart) << "the device list was read for a menu nobody opened";

  const auto items = r.tray.opening();
  // The choice made while the menu was closed shows now, which proves that items built on opening
  // lose nothing by not being kept up to date.
  EXPECT_EQ(items[4].title, "USB Mic");
  EXPECT_GT(r.facts.asked, atStart);
}

TEST(EventLog, DictationsKeepTheSpeedRecord) {
  Rig r;
  r.defaults.values["setupDone"] = "true";
  r.launch();
  r.ready();
  // 30 seconds of talk in 2.5 seconds of waiting is a speed of 30 / 2.5 = 12. The second result,
  // with 29.9 seconds, is too short to count; had it counted, 29.9 / 0.5 = 59.8 would have
  // replaced the 12.
  r.app->logResult({"Long talk.", "long talk", 30, 2.5}, PasteOutcome::pasted);
  r.app->logResult({"Short.", "short", 29.9, 0.5}, PasteOutcome::copied);
  EXPECT_EQ(readText(r.dir / "models" / "speed.json"), R"({"cohere-transcribe-q4":12})");
  auto lines = r.log();
  EXPECT_EQ(lines[lines.size() - 2]["talk"], "30.00");
  EXPECT_EQ(lines.back()["paste"], "copied only: Accessibility not granted, so \u2318V was not sent");

  // A copy the key layer can explain says what really happened.
  r.facts.why = "no window had the keyboard focus, so no paste key was sent";
  r.app->logResult({"Again.", "again", 2, 0.5}, PasteOutcome::copied);
  EXPECT_EQ(r.log().back()["paste"], "copied only: no window had the keyboard focus, so no paste key was sent");
  // The explanation is still set in the fake, but a paste that succeeded doesn't use it.
  r.app->logResult({"Pasted.", "pasted", 2, 0.5}, PasteOutcome::pasted);
  EXPECT_EQ(r.log().back()["paste"], "pasted with \u2318V, kept on the clipboard");
}

TEST(StagedBuild, InstalledOnlyWhenAllConditionsHold) {
  Rig r;
  r.defaults.values["setupDone"] = "true";
  r.launch({"voxaro"}, true);
  r.ready();
  std::filesystem::create_directories(r.dir / "cache" / "next" / "Voxaro.app");
  // Too soon after the last phase change: nothing at all.
  r.model->show(Phase::idle);
  r.app->installStaged();
  EXPECT_NE(r.events().back(), "update");
  r.clock.advance(121);
  // An open settings window also holds the install back, although the wait of 121 seconds is over
  // by now. Each condition is tested with the earlier ones already met.
  r.windows.settings = true;
  r.app->installStaged();
  EXPECT_NE(r.events().back(), "update");
  r.windows.settings = false;
  // Refused: the first line says which refusal, the next one why; the build
  // is left in place, and logged again next time.
  using Kind = BuildRefusal::Kind;
  struct Case {
    BuildRefusal refusal;
    const char* state;
  } cases[] = {
      {{Kind::notSigned, "the signature does not match"}, "staged build not validly signed: left as it is"},
      {{Kind::notNewer, "the new build's version 1.0 is not newer than the running 1.0"},
       "staged build not newer than the running one: left as it is"},
      {{Kind::badVersion, "the new build's version \"\" is not a plain dotted number"},
       "staged build's version is not a plain number: left as it is"},
  };
  for (const auto& c : cases) {
    r.services.verdict = c.refusal;
    r.app->installStaged();
    r.app->installStaged();
    auto lines = r.log();
    // Each attempt writes two lines, so two attempts leave four. With n lines in all, the states
    // are at n - 4 and n - 2 and their reasons at n - 3 and n - 1.
    for (size_t back : {4, 2}) {
      EXPECT_EQ(lines[lines.size() - back]["state"], c.state);
      EXPECT_EQ(lines[lines.size() - back + 1]["event"], "update");
      EXPECT_EQ(lines[lines.size() - back + 1]["reason"], c.refusal.reason);
    }
  }
  EXPECT_FALSE(r.j.has("install"));
  r.services.verdict.reset();
  r.app->installStaged();
  EXPECT_EQ(r.log().back()["state"], "installing the staged build while idle");
  EXPECT_EQ(r.log().back()["from"], (r.dir / "cache" / "next" / "Voxaro.app").string());
  // The target takes its folder from the installation path and its name from the bundle. Quitting
  // is the last entry, after the relaunch has been requested; the other way round nothing would be
  // left to request it.
  const auto target = (r.dir / "Applications" / "Voxaro.app").string();
  EXPECT_TRUE(r.j.has("install " + target));
  EXPECT_TRUE(r.j.has("relaunch " + target));
  EXPECT_EQ(r.j.lines.back(), "quit");
}

TEST(StagedBuild, AnInstallThatFailsSaysWhyOnceAndWaitsForAnotherBuild) {
  Rig r;
  r.defaults.values["setupDone"] = "true";
  r.launch({"voxaro"}, true);
  r.ready();
  const auto staged = r.dir / "cache" / "next" / "Voxaro.app";
  std::filesystem::create_directories(staged / "bin");
  // The staged build gets real contents here, because the test later replaces them to make it a
  // different build.
  testing_support::writeText(staged / "bin" / "voxaro", "one");
  r.model->show(Phase::idle);
  r.clock.advance(121);
  r.services.installError = "can't remove the running program's folder: Permission denied";
  r.app->installStaged();
  auto lines = r.log();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2]["state"], "installing the staged build while idle");
  EXPECT_EQ(lines.back()["state"], "the staged build didn't install: left as it is");
  EXPECT_EQ(lines.back()["reason"], "can't remove the running program's folder: Permission denied");
  EXPECT_FALSE(r.j.has("quit"));
  EXPECT_FALSE(r.j.has("relaunch"));

  // The same build is not tried again, nor logged, at the next firings.
  const auto count = r.log().size();
  const int verified = r.services.verifications;
  r.app->installStaged();
  r.main.advance(120);
  EXPECT_EQ(r.log().size(), count);
  EXPECT_EQ(r.services.verifications, verified);

  // Another build staged in its place is tried.
  testing_support::writeText(staged / "bin" / "voxaro", "two, a longer build");
  r.services.installError.reset();
  r.app->installStaged();
  EXPECT_EQ(r.log().back()["state"], "installing the staged build while idle");
  EXPECT_EQ(r.j.lines.back(), "quit");
}

TEST(StagedBuild, TheTimerGoesOnWhateverOneAttemptMeets) {
  Rig r;
  r.defaults.values["setupDone"] = "true";
  r.launch({"voxaro"}, true);
  r.ready();
  std::filesystem::create_directories(r.dir / "cache" / "next" / "Voxaro.app");
  r.services.throws = true;
  // The timer fires every 60 seconds: once by 61 s, again by 121 s and a third time by 181 s. The
  // first two attempts throw, and the third can only come if the timer outlives that.
  r.main.advance(61);
  EXPECT_EQ(r.services.verifications, 1);
  r.main.advance(60);
  EXPECT_EQ(r.services.verifications, 2);
  r.services.throws = false;
  r.services.verdict = BuildRefusal{BuildRefusal::Kind::notSigned, "the signature does not match"};
  r.main.advance(60);
  EXPECT_EQ(r.services.verifications, 3);
  EXPECT_EQ(r.log().back()["reason"], "the signature does not match");
}

// A staged build is there and 500 seconds have passed, so the missing role is the only thing that
// holds the install back.
TEST(StagedBuild, NeverOnAMacInNeitherRole) {
  Rig r;
  r.defaults.values["setupDone"] = "true";
  r.launch();
  std::filesystem::create_directories(r.dir / "cache" / "next" / "Voxaro.app");
  r.clock.advance(500);
  r.app->installStaged();
  EXPECT_NE(r.events().back(), "update");
  EXPECT_FALSE(r.j.has("quit"));
}

TEST(Studio, LinesOfAMacThatDictatesToItsStudio) {
  Rig r;
  r.withStudio = true;
  r.defaults.values["setupDone"] = "true";
  r.launch();
  r.main.runReady();
  EXPECT_EQ(r.log()[0]["words written"], "by http://mini.tail:7390/");
  EXPECT_TRUE(r.j.has("listener made"));  // made, never started with a Studio
  EXPECT_FALSE(r.j.has("listener start"));
  r.engine.onState(EngineState::makeReady(0));
  r.main.runReady();
  bool answering = false;
  // The position of this line among the others isn't fixed, so the whole log is searched for one
  // that matches in all three fields.
  for (auto& l : r.log())
    answering = answering || (l["event"] == "studio" && l["state"] == "answering" && l["on"] == "http://mini.tail:7390/");
  EXPECT_TRUE(answering);
  // 45 seconds of talk would be long enough for the speed record, but the time measured is the
  // Studio's and says nothing about a model on this Mac. No file is written.
  r.app->logResult({"Long.", "long", 45, 1.5}, PasteOutcome::pasted);
  EXPECT_EQ(r.log().back()["model"], "on mini.tail");
  EXPECT_FALSE(std::filesystem::exists(r.dir / "models" / "speed.json"));
  r.app->showSettings(Page::models);  // not offered with a Studio
  EXPECT_EQ(r.model->page(), Page::history);
  EXPECT_TRUE(r.j.has("studio words"));
}
