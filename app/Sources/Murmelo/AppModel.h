#pragma once

// The one observable state of the program and the controller that runs every
// take from the key press to the pasted text. Main thread only.
//
// Published fields: each setter stores the value, then sends one change
// notice naming the field to every subscriber, then runs the field's
// observer (if it has one) - on every set, also of an equal value.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppModel+Ports.h"
#include "Platform/Clock.h"
#include "Platform/Defaults.h"
#include "Platform/MainQueue.h"
#include "Store.h"
#include "Values.h"
#include "Views+Page.h"

namespace murmelo {

// ---- small values the model publishes ------------------------------------------

// The phase of the current take.
enum class Phase { idle, recording, working, pasted, failed };
const char* name(Phase phase);  // "idle", "recording", …

struct Perms {
  bool mic = false;  // the microphone may be used
  bool ax = false;   // synthetic key events may be sent
  bool operator==(const Perms&) const = default;
};

// The names of the published fields, as the change notices carry them.
namespace fields {
inline constexpr char page[] = "page";
inline constexpr char query[] = "query";
inline constexpr char results[] = "results";
inline constexpr char total[] = "total";
inline constexpr char vocabulary[] = "vocabulary";
inline constexpr char projects[] = "projects";
inline constexpr char model[] = "model";
inline constexpr char engineState[] = "engineState";
inline constexpr char downloads[] = "downloads";
inline constexpr char downloadFailed[] = "downloadFailed";
inline constexpr char level[] = "level";
inline constexpr char spectrum[] = "spectrum";
inline constexpr char filmTime[] = "filmTime";
inline constexpr char phaseAt[] = "phaseAt";
inline constexpr char status[] = "status";
inline constexpr char copiedNote[] = "copiedNote";
inline constexpr char historyNote[] = "historyNote";
inline constexpr char perms[] = "perms";
inline constexpr char login[] = "login";
inline constexpr char loginFailed[] = "loginFailed";
inline constexpr char stats[] = "stats";
inline constexpr char statsRange[] = "statsRange";
inline constexpr char setupDone[] = "setupDone";
inline constexpr char micUID[] = "micUID";
inline constexpr char last[] = "last";
inline constexpr char testing[] = "testing";
inline constexpr char setupStep[] = "setupStep";
inline constexpr char setupBox[] = "setupBox";
inline constexpr char holdKey[] = "holdKey";
inline constexpr char tapKey[] = "tapKey";
inline constexpr char sounds[] = "sounds";
inline constexpr char pausesMusic[] = "pausesMusic";
inline constexpr char asking[] = "asking";
inline constexpr char phase[] = "phase";
inline constexpr char panelOpen[] = "panelOpen";
inline constexpr char updater[] = "updater";  // the update controller changed
}  // namespace fields

// ---- pure pieces, tested on their own -------------------------------------------

// Everything the status line depends on.
struct StatusInputs {
  std::optional<std::string> cantHear;
  std::optional<std::string> historyNote;  // a history that can't keep what it is given
  std::optional<std::string> unsaved;      // a take the disk did not take
  Phase phase = Phase::idle;
  bool studio = false;
  EngineState engine;
  std::string name;                 // the chosen model's display name
  std::string size;                 // its download size text
  std::optional<double> download;   // its running download's progress
  bool downloadFailed = false;      // its last download failed
  // The last take was only copied, with why when known; until the next take.
  std::optional<std::string> copied;
  std::optional<std::string> takeReason;  // why the last take wrote nothing, while it shows
};

// Why a take cannot be written now, before it is handed on: the chosen
// model is still downloading, its download failed, or it is not on this
// computer at all. Nothing while a model is here (loading or loaded).
struct ReasonInputs {
  bool studio = false;
  bool downloaded = false;         // the chosen model is on this computer
  std::optional<double> download;  // its running download's progress
  bool downloadFailed = false;
  std::string size;
};
std::optional<std::string> noModelReason(const ReasonInputs& in);
std::string statusLine(const StatusInputs& in);

// The progress as a whole percent, cut toward zero: 0.999 gives 99.
long long wholePercent(double progress);

// One line describing a model on the Models page.
struct LineInputs {
  std::optional<double> download;
  std::optional<std::string> downloadFailed;
  std::optional<std::string> engineFailure;  // set when this is the chosen model and its load failed
  std::optional<double> speed;               // from "speed.json"
};
std::string modelLine(VoiceModel model, const std::string& size, const LineInputs& in);

// The model's value in a "speed.json" text: an object of numbers keyed by
// model identifier. None when the text is not such an object, the key is
// missing, or the value is not a finite positive number.
std::optional<double> speedFor(VoiceModel model, const std::string& json);

// Project names out of a companion-program reply: the "name" of every object
// under "projects" that has a capital or a number after its first character,
// first occurrences in order. None when the reply is not of that shape.
std::optional<std::vector<std::string>> projectNames(const std::string& body);

// The history shown in day groups: "Today", "Yesterday", else "EEEE, MMM d".
// Only neighbours with the same label share a group. `zone` and `locale` are
// ICU identifiers; empty means the user's own.
struct DayGroup {
  std::string label;
  std::vector<Dictation> dictations;
  bool operator==(const DayGroup&) const = default;
};
std::vector<DayGroup> dayGroups(const std::vector<Dictation>& results, Date now, const std::string& zone = {},
                                const std::string& locale = {});

// ---- the model ------------------------------------------------------------------

// The files the model reads and writes; empty paths mean those of Paths.
struct AppModelFiles {
  std::filesystem::path history;
  std::filesystem::path vocabulary;
  std::filesystem::path speed;
  std::string projectsURL = "http://127.0.0.1:4040/api/projects/slim";
};

class AppModel {
 public:
  // What the model works with. The shell owns all of them and keeps them for
  // the model's life.
  struct Parts {
    ports::Engine& engine;
    ports::Catalogue& catalogue;
    ports::Downloads& downloads;
    ports::Recorder& recorder;
    ports::Permissions& permissions;
    ports::Chimes& chimes;
    ports::Music& music;
    ports::Paster& paster;
    ports::Clipboard& clipboard;
    ports::FrontApp& frontApp;
    ports::LoginItem& loginItem;
    ports::HttpGet& http;
    ports::Studio* studio = nullptr;  // this Mac's Studio, fixed for the run
    bool serving = false;             // the "listen" default, read once per run
    // Makes the update controller on first use (may be empty: no updater).
    std::function<std::unique_ptr<ports::Updater>(bool enabled)> makeUpdater;
    bool updatesAllowed = true;  // false in the self-check and film modes
  };

  using Files = AppModelFiles;

  // Reads the settings and the vocabulary, opens the history (throws
  // HistoryError when it cannot: the program cannot run without it), picks
  // the model and reads the history and the permissions.
  AppModel(platform::MainQueue& main, platform::Clock& clock, platform::Defaults& defaults, Parts parts,
           Files files = {});
  ~AppModel();
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  // ---- change notices
  using Subscription = std::shared_ptr<void>;
  // `changed` receives the field's name (one of `fields`) after each set; the
  // subscription ends when the token is dropped.
  Subscription subscribe(std::function<void(const char* field)> changed);

  // ---- published fields, in declared order
  Page page() const { return page_; }
  void setPage(Page value);
  const std::string& query() const { return query_; }
  void setQuery(std::string value);  // refreshes the history
  const std::vector<Dictation>& results() const { return results_; }
  long long total() const { return total_; }
  const Vocabulary& vocabulary() const { return vocabulary_; }
  const std::vector<std::string>& projects() const { return projects_; }
  VoiceModel model() const { return model_; }
  const EngineState& engineState() const { return engineState_; }
  const std::map<VoiceModel, double>& downloads() const { return downloads_; }
  const std::map<VoiceModel, std::string>& downloadFailed() const { return downloadFailed_; }
  float level() const { return level_; }
  void setLevel(float value);
  const std::vector<float>& spectrum() const { return spectrum_; }
  void setSpectrum(std::vector<float> value);
  std::optional<double> filmTime() const { return filmTime_; }
  void setFilmTime(std::optional<double> value);
  double phaseAt() const { return phaseAt_; }
  const std::string& status() const { return status_; }
  // Why the take that failed last wrote nothing, while its failure shows.
  const std::optional<std::string>& takeReason() const { return takeReason_; }
  const std::optional<std::string>& copiedNote() const { return copiedNote_; }
  // What is wrong with the history, for the user: a damaged file moved
  // aside, a lock, dictations that wait to be written, a failed read.
  const std::optional<std::string>& historyNote() const { return historyNote_; }
  Perms perms() const { return perms_; }
  ports::LoginStatus login() const { return login_; }
  const std::optional<std::string>& loginFailed() const { return loginFailed_; }
  const Stats& stats() const { return stats_; }
  StatsRange statsRange() const { return statsRange_; }
  void setStatsRange(StatsRange value);  // refreshes the history
  bool setupDone() const { return setupDone_; }
  void setSetupDone(bool value);  // stored at once
  const std::optional<std::string>& micUID() const { return micUID_; }
  void setMicUID(std::optional<std::string> value);  // stored at once; empty means the system default
  const std::optional<Result>& last() const { return last_; }
  bool testing() const { return testing_; }
  long long setupStep() const { return setupStep_; }
  void setSetupStep(long long value);
  const std::string& setupBox() const { return setupBox_; }
  void setSetupBox(std::string value);
  HoldChoice holdKey() const { return holdKey_; }
  void setHoldKey(HoldChoice value);  // stored at once, then onHoldKey
  const TapKey& tapKey() const { return tapKey_; }
  void setTapKey(TapKey value);  // stored at once, then onTapKey
  bool sounds() const { return sounds_; }
  void setSounds(bool value);
  bool pausesMusic() const { return pausesMusic_; }
  void setPausesMusic(bool value);
  std::optional<double> asking() const { return asking_; }
  Phase phase() const { return phase_; }
  bool panelOpen() const { return panelOpen_; }
  void setPanelOpen(bool value);

  // ---- callbacks the shell sets (main thread)
  std::function<void(const std::string&)> onLogin;
  std::function<void(HoldChoice)> onHoldKey;
  std::function<void(const TapKey&)> onTapKey;
  std::function<void(Phase)> onPhase;
  std::function<void(const EngineState&)> onEngine;
  std::function<void(const Result&, std::optional<PasteOutcome>)> onResult;
  std::function<void(const std::string&)> onMic;
  // Setting it also hands it to the media pauser.
  void setOnLog(std::function<void(const EventFields&)> onLog);
  const std::function<void(const EventFields&)>& onLog() const { return onLog_; }

  // ---- computed
  bool engineReady() const { return engineState_.kind == EngineState::ready; }
  std::string engineLabel() const;  // "Loaded", "Didn't load", "Loading…"
  bool hasStudio() const { return parts_.studio != nullptr; }
  // Whether the model's folder is on this computer.
  bool isHere(VoiceModel model) const { return parts_.catalogue.isDownloaded(model); }
  Vocabulary spelling() const;
  std::vector<DayGroup> days() const;
  std::vector<Page> pages() const;
  std::string loginLabel() const;
  std::string line(VoiceModel model) const;

  // ---- takes
  // Takes run without the microphone (the self-check).
  bool quietMic = false;
  // A take older than this asks before it is thrown away; the question stays open this long.
  static inline double askAfter = 30.0;
  static inline double askWindow = 4.0;

  void begin(double sureAfter);
  void toggle();
  void stop();
  void cancel();
  // Escape (true) or another key (false) during a take; whether the take goes on.
  bool escape(bool esc);
  void updateStatus();

  // ---- transcription
  // The one entry that local takes and other devices' recordings share.
  // `done` runs once, off the main thread.
  void transcribe(std::vector<float> samples, const std::string& app, bool test, std::function<void(Result)> done);
  // Transcribes and delivers on the main thread: paste (when `paste`), store, report.
  void finish(std::vector<float> samples, const std::string& into, bool paste);

  // ---- models
  void start();
  void pick(VoiceModel model);
  void setEngine(const EngineState& state);
  // The update controller, made on first use; null without a maker.
  ports::Updater* updater();

  // ---- history, vocabulary, projects
  void refreshHistory();
  void copy(const Dictation& dictation);
  void refreshWords();
  void saveWords();
  void addWord(const std::string& word);
  void addReplacement(const Replacement& replacement);
  void removeWord(const std::string& word);
  void removeReplacement(const Replacement& replacement);
  // A vocabulary sent by another device: saved here, then shown and used;
  // on an error nothing changes. The save's error text, empty when stored.
  std::string replaceVocabulary(Vocabulary vocabulary);
  void refreshProjects();

  // ---- permissions, login item, microphone test
  void refreshPerms();
  void askMic();
  void refreshLogin();
  void setOpensAtLogin(bool on);
  void startTest();
  void stopTest();

  // ---- demo setters of the self-check and film modes
  void show(Phase phase) { setPhase(phase); }
  void showAsking(double seconds);
  void showDownload(VoiceModel model, std::optional<double> progress);
  void showLast(Result result);
  void showPerms(bool mic, bool ax);

  const std::filesystem::path& speedFile() const { return files_.speed; }
  // The history database, open for the whole run; the remote-dictation
  // server stores its dictations here too, through the history's own queue.
  History& history() { return *history_; }
  // How long a history that can't take its rows rests before it is tried again.
  static inline double historyRetry = 10;

 private:
  template <class T, class V>
  void publish(T& slot, V&& value, const char* field) {
    slot = std::forward<V>(value);
    notify(field);
  }
  void notify(const char* field);
  void setPhase(Phase phase);
  void end();
  void listen();
  void micAnswer(uint64_t start, const std::optional<std::string>& error);
  void download(VoiceModel model);
  void downloadTick(VoiceModel model, uint64_t serial);
  void downloadFinished(VoiceModel model, uint64_t serial, const std::optional<std::string>& error);
  void deliver(const Result& result, const std::string& app, bool paste);
  void afterPhase(double seconds, Phase expected);
  void historyTold(std::optional<std::string> note);
  void keepHeldLater();
  void heldAnswered(uint64_t id, bool delivered);
  void showHistoryNote();
  void retryHistoryLater();
  std::weak_ptr<void> weak() const { return lifetime_.token(); }

  platform::MainQueue& main_;
  platform::Clock& clock_;
  platform::Defaults& defaults_;
  Parts parts_;
  Files files_;

  // published
  Page page_ = Page::history;
  std::string query_;
  std::vector<Dictation> results_;
  long long total_ = 0;
  Vocabulary vocabulary_;
  std::vector<std::string> projects_;
  VoiceModel model_ = VoiceModel::cohere4;
  EngineState engineState_ = EngineState::makeLoading();
  std::map<VoiceModel, double> downloads_;
  std::map<VoiceModel, std::string> downloadFailed_;
  float level_ = 0;
  std::vector<float> spectrum_ = std::vector<float>(32, 0.0f);
  std::optional<double> filmTime_;
  double phaseAt_ = 0;
  std::string status_ = "Cohere Transcribe";
  std::optional<std::string> copiedNote_;
  std::optional<std::string> historyNote_;
  Perms perms_;
  ports::LoginStatus login_ = ports::LoginStatus::notRegistered;
  std::optional<std::string> loginFailed_;
  Stats stats_;
  StatsRange statsRange_ = StatsRange::all;
  bool setupDone_ = false;
  std::optional<std::string> micUID_;
  std::optional<Result> last_;
  bool testing_ = false;
  long long setupStep_ = 0;
  std::string setupBox_;
  HoldChoice holdKey_ = HoldChoice::rightCommand;
  TapKey tapKey_;
  bool sounds_ = true;
  bool pausesMusic_ = true;
  std::optional<double> asking_;
  Phase phase_ = Phase::idle;
  bool panelOpen_ = false;

  std::function<void(const EventFields&)> onLog_;

  // not published
  std::unique_ptr<History> history_;
  std::optional<std::string> historyStoreNote_;  // the history's own word
  std::optional<std::string> historyReadError_;  // the last listing's failure
  bool historyRetrying_ = false;
  // Takes for the Studio that the disk did not take: held here, written as
  // soon as it does, dropped once the Studio has them.
  struct HeldTake {
    std::vector<float> samples;
    std::optional<std::filesystem::path> file;  // written since
    bool failed = false;                         // the Studio did not take it
  };
  std::map<uint64_t, HeldTake> held_;
  uint64_t nextHeld_ = 0;
  bool keepRetrying_ = false;
  std::optional<std::string> unsavedNote_;
  // Every callback from another thread passes this gate: once the model is
  // gone it does nothing, and the model's end waits for one under way, so
  // an answer landing as the program quits touches nothing freed.
  struct Gate {
    std::mutex mutex;
    bool open = true;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<ports::Updater> updater_;
  bool updaterMade_ = false;
  Subscription updaterSink_;
  long long take_ = 0;
  bool sure_ = false;
  double askedAt_;                    // steady seconds; the distant past at first
  std::optional<long long> chimeAt_;
  bool recorded_ = false;             // this take started the recorder
  std::string frontApp_;
  double startedAt_;                  // steady seconds
  bool askedPaste_ = false;
  struct Fetch {
    std::shared_ptr<ports::Download> download;
    uint64_t serial = 0;
  };
  std::map<VoiceModel, Fetch> fetching_;
  uint64_t nextDownload_ = 0;
  std::optional<VoiceModel> wanted_;
  std::optional<std::string> cantHear_;
  std::optional<std::string> copiedWhy_;  // the last take was only copied (why, when known)
  std::optional<std::string> takeReason_;
  // Raised by every recorder start and stop, so an answer of an earlier start
  // never acts on a later take or test.
  uint64_t micStart_ = 0;

  struct Observer {
    std::function<void(const char*)> changed;
  };
  std::vector<std::weak_ptr<Observer>> observers_;
  platform::Lifetime lifetime_;
};

}  // namespace murmelo
