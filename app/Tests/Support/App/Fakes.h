/*
 * In-memory versions of the ports and shell interfaces that need no device, window, network or
 * child process. Public fields set what a fake reports, and stored callbacks let the test play the
 * outside world, for example by pressing a key or ending a launched program. Recorder, permission,
 * HTTP and Studio requests are answered before the call returns. Transcriptions wait for answer(),
 * and file decoding waits for release() while hold is set. The fakes that take a Journal keep a
 * reference to it, so it must outlive them; the others write no lines.
 */
#pragma once

// Recording fakes of everything the application delegate and the model work
// with. Each call is written to one shared journal, in order, so tests can
// check the start-up sequence and each reaction as a list of lines.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Murmelo/App.h"

namespace testing_support::app {

using namespace murmelo;

// Lines are compared as whole strings, so a test must spell out the full text a fake writes,
// numbers included. To check an order, compare two results of at(), and make sure that neither is
// -1, because a missing line would otherwise pass as the earlier one.
struct Journal {
  std::vector<std::string> lines;
  void add(std::string line) { lines.push_back(std::move(line)); }
  bool has(const std::string& line) const {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }
  // Index of the first line equal to `line`, or -1.
  long at(const std::string& line) const {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == line) return static_cast<long>(i);
    return -1;
  }
};

// ---- the model's collaborators ----------------------------------------------

struct FakeEngine final : ports::Engine {
  // Declare the journal before the fakes that share it; members and locals are destroyed in
  // reverse order.
  explicit FakeEngine(Journal& j) : journal(j) {}
  // Reports loading from inside the call, provided a state handler is already set. No other state
  // follows by itself: the test calls onState to make the engine ready or failed.
  void load(VoiceModel m) override {
    journal.add(std::string("engine load ") + rawValue(m));
    if (onState) onState(EngineState::makeLoading());
  }
  // Keeps the callback and the length but drops the samples and the vocabulary. The length becomes
  // seconds at 16000 samples per second, so 8000 samples are stored as 0.5.
  void transcribe(std::vector<float> samples, Vocabulary, std::function<void(Result)> done) override {
    journal.add("engine transcribe " + std::to_string(samples.size()));
    pending.push_back(std::move(done));
    talks.push_back(static_cast<double>(samples.size()) / 16000.0);
  }
  void setOnState(std::function<void(EngineState)> f) override { onState = std::move(f); }
  // Setting the handler is journalled as well, which lets a test see when in the start-up it is
  // wired.
  void setOnDrop(std::function<void(cohere::Heard, double)> f) override {
    journal.add("engine onDrop");
    onDrop = std::move(f);
  }
  // Answers the oldest transcription.
  void answer(Result r) {
    // Needs a waiting transcription, since front() on an empty vector is undefined. The callback
    // is taken out and both lists are shortened before it runs, because it may ask for another
    // transcription, which appends to the same vectors.
    auto done = std::move(pending.front());
    pending.erase(pending.begin());
    talks.erase(talks.begin());
    done(std::move(r));
  }
  Journal& journal;
  std::function<void(EngineState)> onState;
  std::function<void(cohere::Heard, double)> onDrop;
  std::vector<std::function<void(Result)>> pending;
  // Runs parallel to pending: the same index is the same transcription, so both are always added
  // to and removed from together.
  std::vector<double> talks;
};

struct FakeCatalogue final : ports::Catalogue {
  std::vector<VoiceModel> offered() const override { return list; }
  // Being in the map is what counts and the mapped bool is not read. To make a model missing,
  // erase its key instead of setting it to false.
  bool isDownloaded(VoiceModel m) const override { return here.count(m) > 0; }
  std::vector<VoiceModel> list{VoiceModel::cohere4, VoiceModel::cohere8};
  std::map<VoiceModel, bool> here{{VoiceModel::cohere4, true}};
};

// Hands back no download and never calls the completion, so a test using this fake cannot follow a
// download through.
struct FakeDownloads final : ports::Downloads {
  std::shared_ptr<ports::Download> start(VoiceModel, std::function<void(std::optional<std::string>)>) override {
    return nullptr;
  }
};

struct FakeRecorder final : ports::Recorder {
  explicit FakeRecorder(Journal& j) : journal(j) {}
  void start(std::function<void(std::optional<std::string>)> answer) override {
    journal.add("recorder start");
    // Runs inside start(), so the caller must be ready for the answer before its own call has
    // returned.
    answer(std::nullopt);
  }
  std::vector<float> stop() override {
    journal.add("recorder stop");
    // Returns a copy, so a second recording yields the same take unless the test changes it.
    return take;
  }
  // Always the full length of the take, even before start(); the count does not grow as a real
  // recording would.
  long long heardCount() const override { return static_cast<long long>(take.size()); }
  void setDeviceUID(std::optional<std::string> uid) override { device = uid; }
  void setOnLevel(std::function<void(float)>) override {}
  void setOnSpectrum(std::function<void(std::vector<float>)>) override {}
  Journal& journal;
  // One second of sound by the measure FakeEngine uses, at a constant level.
  std::vector<float> take = std::vector<float>(16000, 0.1f);
  std::optional<std::string> device;
};

struct FakePermissions final : ports::Permissions {
  ports::MicPermission microphone() const override { return mic; }
  // The answer follows the mic field at that moment and does not change it, so set the field
  // before the model asks.
  void askMicrophone(std::function<void(bool)> answer) override { answer(mic == ports::MicPermission::granted); }
  bool accessibility() const override { return ax; }
  void askAccessibility() override {}
  ports::MicPermission mic = ports::MicPermission::granted;
  bool ax = true;
};

struct FakeChimes final : ports::Chimes {
  void playStart() override {}
  void playStop() override {}
  // Gives the samples back untouched, whatever chime position is passed, so lengths in the journal
  // match the recorder's take.
  std::vector<float> unheard(std::vector<float> samples, std::optional<long long>) override { return samples; }
};

struct FakeMusic final : ports::Music {
  void pause() override {}
  void resume() override {}
  void setOnLog(std::function<void(EventFields)>) override {}
};

struct FakePaster final : ports::Paster {
  explicit FakePaster(Journal& j) : journal(j) {}
  PasteOutcome paste(const std::string& text, bool sending) override {
    journal.add("paste " + text);
    // The outcome depends on the sending flag alone. The journal line is the same for both, so
    // check the outcome to tell them apart.
    return sending ? PasteOutcome::pasted : PasteOutcome::copied;
  }
  Journal& journal;
};

struct FakeClipboard final : ports::Clipboard {
  void copy(const std::string&) override {}
};

struct FakeFrontApp final : ports::FrontApp {
  std::string name() const override { return "Editor"; }
};

struct FakeLoginItem final : ports::LoginItem {
  explicit FakeLoginItem(Journal& j) : journal(j) {}
  ports::LoginStatus status() const override { return state; }
  // Switching on always succeeds and status() shows it at once. AppModel/Fakes.h has a login item
  // that can refuse.
  std::optional<std::string> enable() override {
    journal.add("login enable");
    state = ports::LoginStatus::enabled;
    return std::nullopt;
  }
  std::optional<std::string> disable() override {
    journal.add("login disable");
    state = ports::LoginStatus::notRegistered;
    return std::nullopt;
  }
  void openSettings() override {}
  Journal& journal;
  ports::LoginStatus state = ports::LoginStatus::notRegistered;
};

struct FakeHttp final : ports::HttpGet {
  // Reports no body before returning, so whatever asks sees a request that brought nothing.
  void get(const std::string&, std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }
};

// A Studio that is reachable but has little to offer: hello succeeds, while words and history come
// back empty-handed. Only hello and words are journalled.
struct FakeStudio final : ports::Studio {
  explicit FakeStudio(Journal& j) : journal(j) {}
  std::string url() const override { return "http://mini.tail:7390/"; }
  void hello(std::function<void(std::optional<StudioHello>)> done) override {
    journal.add("studio hello");
    done(StudioHello{"cohere-transcribe-q8", true});
  }
  void words(std::function<void(std::optional<StudioWords>)> done) override {
    journal.add("studio words");
    done(std::nullopt);
  }
  void save(const Vocabulary&) override {}
  void history(const std::string&, std::optional<Date>, std::function<void(std::optional<StudioListing>)> done) override {
    done(std::nullopt);
  }
  // Answers with the same sentence whatever was recorded, without a journal line.
  void dictate(std::vector<float>, const std::string&, bool, std::function<void(Answer)> done) override {
    done(Answer(StudioSaid{"From the Studio.", "from the studio", 40, 1}));
  }
  // Keeps nothing and leaves the reason string as the caller passed it.
  std::optional<std::filesystem::path> keep(const std::vector<float>&, std::string&) override { return std::nullopt; }
  void forget(const std::filesystem::path&) override {}
  Journal& journal;
};

// ---- the shell -------------------------------------------------------------------

struct FakeHotKeys final : shell::HotKeys {
  explicit FakeHotKeys(Journal& j) : journal(j) {}
  // The attempt is journalled before the refusal, so a taken key still shows in the sequence. On
  // refusal no handler is stored; an earlier handler under the same id stays in place.
  bool registerKey(unsigned id, unsigned code, unsigned modifiers, std::function<void()> handler) override {
    journal.add("hotkey register " + std::to_string(id) + " " + std::to_string(code) + " " +
                std::to_string(modifiers));
    if (taken) return false;
    handlers[id] = std::move(handler);
    return true;
  }
  void unregisterKey(unsigned id) override {
    // Only a key that was really registered leaves a line, so a needless unregister cannot be seen
    // in the journal.
    if (handlers.erase(id)) journal.add("hotkey unregister " + std::to_string(id));
  }
  // Pressing an id without a handler does nothing, as with a key nobody registered.
  void press(unsigned id) {
    if (handlers.count(id)) handlers[id]();
  }
  Journal& journal;
  bool taken = false;
  std::map<unsigned, std::function<void()>> handlers;
};

struct FakeHoldKey final : shell::HoldKey {
  explicit FakeHoldKey(Journal& j) : journal(j) {}
  void setCallbacks(Callbacks c) override {
    journal.add("hold callbacks");
    callbacks = std::move(c);
  }
  HoldChoice choice() const override { return chosen; }
  void setChoice(HoldChoice c) override {
    journal.add(std::string("hold choice ") + rawValue(c));
    chosen = c;
  }
  // Without permission the tap does not begin and the result is false. Once it runs, taking
  // allowed away does not stop it: start() and running() go on returning true until the test
  // resets tapRuns.
  bool start() override {
    journal.add("hold start");
    if (allowed) tapRuns = true;
    return tapRuns;
  }
  bool running() const override { return tapRuns; }
  bool permitted() const override { return allowed; }
  Journal& journal;
  Callbacks callbacks;
  HoldChoice chosen = HoldChoice::rightCommand;
  bool allowed = true;
  bool tapRuns = false;
};

struct FakeWindows final : shell::Windows {
  explicit FakeWindows(Journal& j) : journal(j) {}
  void darkAppearance() override { journal.add("dark appearance"); }
  // Only stores the callbacks. The test calls setupDone and panelMoved itself to act as the user
  // finishing the setup or dragging the panel.
  void make(std::function<void()> done, std::function<void(double, double)> moved) override {
    journal.add("make windows");
    setupDone = std::move(done);
    panelMoved = std::move(moved);
  }
  void makeEditKeys() override { journal.add("edit keys"); }
  void showSettings() override {
    journal.add("show settings");
    settings = true;
  }
  void showSetup() override {
    journal.add("show setup");
    setup = true;
  }
  void hideSetup() override {
    journal.add("hide setup");
    setup = false;
  }
  bool settingsVisible() const override { return settings; }
  bool setupVisible() const override { return setup; }
  bool panelVisible() const override { return panel; }
  void showPanel() override {
    journal.add("show panel");
    panel = true;
  }
  void hidePanel() override {
    journal.add("hide panel");
    panel = false;
  }
  // The saved string only says that a frame exists and is not parsed. The position comes from
  // savedAt, so a test sets both; the size of the frame stays as it was.
  bool applySavedFrame() override {
    if (!saved) return false;
    frame.x = savedAt.first;
    frame.y = savedAt.second;
    return true;
  }
  std::optional<std::string> savedFrame() const override { return saved; }
  shell::Frame panelFrame() const override { return frame; }
  std::vector<shell::Frame> screens() const override { return screenList; }
  // The first screen in the list counts as the main one. Empty the list to test having no screen.
  std::optional<shell::Frame> mainScreen() const override {
    if (screenList.empty()) return std::nullopt;
    return screenList.front();
  }
  void movePanel(double x, double y) override {
    // The journal line drops the fraction, so a move to 12.9 reads 12, while frame keeps the exact
    // value. Does not call panelMoved, so a move by the program is not reported as one by the
    // user.
    journal.add("move panel " + std::to_string(static_cast<int>(x)) + " " + std::to_string(static_cast<int>(y)));
    frame.x = x;
    frame.y = y;
  }
  Journal& journal;
  std::function<void()> setupDone;
  std::function<void(double, double)> panelMoved;
  bool settings = false, setup = false, panel = false;
  std::optional<std::string> saved;
  std::pair<double, double> savedAt;
  shell::Frame frame{0, 0, 260, 64};
  std::vector<shell::Frame> screenList{{0, 0, 1920, 1080}};
};

struct FakeTray final : shell::Tray {
  explicit FakeTray(Journal& j) : journal(j) {}
  // The menu is built only on demand: call opening() for the current entries, then pass one of
  // them to chose() to act as a click.
  void make(std::function<std::vector<appmenu::Entry>()> o, std::function<void(const appmenu::Entry&)> c) override {
    journal.add("make menu");
    opening = std::move(o);
    chose = std::move(c);
  }
  void setTint(appmenu::Tint t) override {
    // The journal shows the enum's number, so reordering the tints changes the expected lines. The
    // tint field keeps the value itself.
    journal.add("tint " + std::to_string(static_cast<int>(t)));
    tint = t;
  }
  void say(const std::string& text) override {
    journal.add("say " + text);
    said.push_back(text);
  }
  Journal& journal;
  std::vector<std::string> said;
  std::function<std::vector<appmenu::Entry>()> opening;
  std::function<void(const appmenu::Entry&)> chose;
  appmenu::Tint tint = appmenu::Tint::none;
};

struct FakeFacts final : shell::Facts {
  std::vector<Mic> mics() override {
    // Both device queries share this counter, so reading the list and the default name once each
    // makes 2.
    ++asked;
    return {{"usb", "USB Mic"}};
  }
  std::string defaultMicName() override {
    ++asked;
    return "Built-in";
  }
  int asked = 0;  // how often the device list was read
  std::string version() override { return "1.0"; }
  // Builds the label in a fixed order. Modifiers 0x1800 with key D give the control sign, the
  // option sign and then D; other modifier bits add nothing.
  std::string tapKeyLabel(const TapKey& key) override {
    std::string out;
    if (key.modifiers & 0x1000) out += "\u2303";
    if (key.modifiers & 0x800) out += "\u2325";
    return out + key.key;
  }
  bool inputMonitoring() override { return true; }
  std::string pasteWhy() override { return why; }
  std::string why;  // what the key layer says of the last copy
};

struct FakeLauncher final : shell::Launcher {
  explicit FakeLauncher(Journal& j) : journal(j) {}
  std::optional<std::string> run(const std::string& path, std::function<void(int)> e) override {
    journal.add("launch " + path);
    // A failed launch is still journalled, but its end callback is dropped, so ended keeps
    // whatever it held before. After a successful launch the test calls ended with an exit status.
    if (failure) return failure;
    ended = std::move(e);
    return std::nullopt;
  }
  Journal& journal;
  std::optional<std::string> failure;
  std::function<void(int)> ended;
};

// Answers at once, or keeps the answer while `hold` (a slow disk) until release().
struct FakeAudioFiles final : shell::AudioFiles {
  void decode(const std::string& path, std::function<void(Decoded)> done) override {
    // Starts as the error and is replaced by samples if the path is in files. The outcome is
    // settled here, even when held, so changing files before release() does not alter it.
    Decoded d = std::string("The file couldn't be opened.");
    if (auto it = files.find(path); it != files.end()) d = it->second;
    if (hold)
      held.emplace_back(std::move(d), std::move(done));
    else
      done(std::move(d));
  }
  void release() {
    // The list is emptied before any callback runs. A callback that decodes another file while
    // hold is still set adds to the new list, and that one waits for the next release().
    auto all = std::move(held);
    held.clear();
    for (auto& [d, done] : all) done(std::move(d));
  }
  std::map<std::string, std::vector<float>> files;
  bool hold = false;
  std::vector<std::pair<Decoded, std::function<void(Decoded)>>> held;
};

struct FakeServices final : shell::Services {
  explicit FakeServices(Journal& j) : journal(j) {}
  void listener(std::function<void(const EventFields&)> l, bool start) override {
    // The line tells whether the listener was also started or merely made. The handler is stored
    // in either case.
    journal.add(start ? "listener start" : "listener made");
    log = std::move(l);
  }
  void film(const FilmRun& run) override { journal.add("film " + run.audio + " " + run.folder); }
  void shoot(const std::string& folder) override { journal.add("shoot " + folder); }
  void quit() override { journal.add("quit"); }
  std::optional<BuildRefusal> verifyStaged(const std::filesystem::path&) override {
    // Counted before the throw, so a check that fails by exception is included.
    ++verifications;
    if (throws) throw std::runtime_error("the check threw");
    return verdict;
  }
  // Journals the target alone and touches no files. The line appears even when installError is
  // set, so it proves the attempt and not the success.
  std::optional<std::string> installStaged(const std::filesystem::path&, const std::filesystem::path&,
                                           const std::filesystem::path& target) override {
    journal.add("install " + target.string());
    return installError;
  }
  void relaunch(const std::filesystem::path& bundle) override { journal.add("relaunch " + bundle.string()); }
  Journal& journal;
  // Empty means no refusal, so by default a staged build passes the check.
  std::optional<BuildRefusal> verdict;
  std::optional<std::string> installError;
  bool throws = false;
  int verifications = 0;
  std::function<void(const EventFields&)> log;
};

}  // namespace testing_support::app
