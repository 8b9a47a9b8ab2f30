// The model's construction, its published fields and their observers.

#include "AppModel.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>

#include "Platform/Json.h"

namespace murmelo {

namespace {

// Builds the model from stored settings, the vocabulary, the history and the ports, and then
// spreads every later change to subscribers. The constructor writes settings straight into the
// fields, while the setters publish first and then do what follows, such as storing the setting,
// passing it to the recorder or refreshing the history. Engine and history reports are posted to
// the main queue and check there that the model still lives. The tap key is stored as a JSON
// object, and stored text that does not fit that shape is ignored.
std::optional<TapKey> decodeTapKey(const std::string& text) {
  bool ok = false;
  auto v = platform::json::parse(platform::json::validUtf8(text), &ok);
  if (!ok || !v.is_object()) return std::nullopt;
  auto code = v.find("code"), modifiers = v.find("modifiers"), key = v.find("key");
  if (code == v.end() || modifiers == v.end() || key == v.end()) return std::nullopt;
  if (!code->is_number_integer() || !modifiers->is_number_integer() || !key->is_string()) return std::nullopt;
  long long c = code->get<long long>(), m = modifiers->get<long long>();
  // The range is checked before narrowing to unsigned, because the cast alone would turn a stored
  // -1 into a huge positive number. A code of 65535 passes and 65536 is refused.
  if (c < 0 || c > 0xFFFF || m < 0 || m > std::numeric_limits<unsigned>::max()) return std::nullopt;
  return TapKey{static_cast<unsigned>(c), static_cast<unsigned>(m), key->get<std::string>()};
}

// Gives none when building the text throws. setTapKey then removes the stored setting, so the next
// launch starts with the default key.
std::optional<std::string> encodeTapKey(const TapKey& key) {
  try {
    return platform::json::compact({{"code", key.code}, {"modifiers", key.modifiers}, {"key", key.key}});
  } catch (...) {
    return std::nullopt;
  }
}

// Compares by full Unicode case folding rather than byte by byte, so "STRASSE" and "straße" count
// as the same word.
bool sameIgnoringCase(const std::string& a, const std::string& b) {
  return icu::UnicodeString::fromUTF8(a).caseCompare(icu::UnicodeString::fromUTF8(b), U_FOLD_CASE_DEFAULT) == 0;
}

}  // namespace

// The order of the steps matters: empty paths are filled in before the vocabulary and history use
// them, and the microphone choice is read before the recorder gets it. The settings need no change
// notices, as nobody can have subscribed yet.
AppModel::AppModel(platform::MainQueue& main, platform::Clock& clock, platform::Defaults& defaults, Parts parts,
                   Files files)
    : main_(main), clock_(clock), defaults_(defaults), parts_(std::move(parts)), files_(std::move(files)) {
  if (files_.history.empty()) files_.history = Paths::history();
  if (files_.vocabulary.empty()) files_.vocabulary = Paths::vocabulary();
  if (files_.speed.empty()) files_.speed = Paths::speed();

  // 1. Settings and the vocabulary.
  vocabulary_ = Vocabulary::load(files_.vocabulary);
  login_ = parts_.loginItem.status();
  setupDone_ = defaults_.boolean("setupDone").value_or(false);
  if (auto mic = defaults_.string("mic"); mic && !mic->empty()) micUID_ = *mic;
  // A stored value that is not recognised leaves the member's default in place; the tap key below
  // is treated the same way.
  if (auto raw = defaults_.string("holdKey"))
    if (auto choice = holdChoice(*raw)) holdKey_ = *choice;
  if (auto raw = defaults_.string("tapKey"))
    if (auto key = decodeTapKey(*raw)) tapKey_ = *key;
  sounds_ = defaults_.boolean("sounds").value_or(true);
  pausesMusic_ = defaults_.boolean("pausesMusic").value_or(true);

  // 2. Take bookkeeping.
  startedAt_ = clock_.now();
  // Before the first question the time since askedAt_ is infinite, so the 0.2 second guard in
  // escape does not apply.
  askedAt_ = -std::numeric_limits<double>::infinity();

  // 3. The history opens on its own queue: a locked file is waited for and
  // a damaged one moved aside there, while the program runs.
  history_ = std::make_unique<History>(files_.history, [this, alive = weak(), &main = main_](std::optional<std::string> note) {
    // The queue is captured by its own reference, so posting does not read the model, which may be
    // gone by then. The lifetime check belongs inside the posted task, where the model is about to
    // be used.
    main.post([this, alive, note = std::move(note)]() mutable {
      if (!alive.expired()) historyTold(std::move(note));
    });
  });

  // 4. The model: the stored one when it is here and offered, else the first
  // offered one that is here, else the small Cohere model.
  auto offered = parts_.catalogue.offered();
  auto isOffered = [&](VoiceModel m) { return std::find(offered.begin(), offered.end(), m) != offered.end(); };
  std::optional<VoiceModel> chosen;
  if (auto raw = defaults_.string("model"))
    if (auto m = voiceModel(*raw); m && isOffered(*m) && parts_.catalogue.isDownloaded(*m)) chosen = *m;
  if (!chosen)
    for (auto m : offered)
      if (parts_.catalogue.isDownloaded(m)) {
        chosen = m;
        break;
      }
  // The constructor does not store this choice, so if the stored model is missing now, a later
  // launch that finds it downloaded takes it again. The last fallback may itself not be
  // downloaded; finish then ends a take with the reason.
  model_ = chosen.value_or(VoiceModel::cohere4);

  // 5. Engine reports reach the fields on the main queue.
  auto alive = weak();
  parts_.engine.setOnState([this, alive, &main = main_](EngineState state) {
    main.post([this, alive, state] {
      if (alive.expired()) return;
      publish(engineState_, state, fields::engineState);
      updateStatus();
      if (onEngine) onEngine(state);
    });
  });

  // 6. Level and spectrum, already on the main queue.
  parts_.recorder.setOnLevel([this, alive](float value) {
    if (!alive.expired()) setLevel(value);
  });
  parts_.recorder.setOnSpectrum([this, alive](std::vector<float> value) {
    if (!alive.expired()) setSpectrum(std::move(value));
  });

  // 7.-8.
  parts_.recorder.setDeviceUID(micUID_);
  refreshHistory();
  refreshPerms();
}

// Holding the mutex makes this wait for a Studio answer already inside the gate, and a later one
// finds the gate closed. The answer's handler shares ownership of the gate, so the mutex outlives
// the model.
AppModel::~AppModel() {
  std::lock_guard lock(gate_->mutex);
  gate_->open = false;
}

// The list keeps only a weak pointer and the returned token owns the observer, so a caller that
// ignores the token is unsubscribed at once. Expired entries are swept here, not in notify.
AppModel::Subscription AppModel::subscribe(std::function<void(const char*)> changed) {
  auto observer = std::make_shared<Observer>(Observer{std::move(changed)});
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(), [](auto& w) { return w.expired(); }),
                   observers_.end());
  observers_.push_back(observer);
  return observer;
}

// Each observer is locked just before its call: one dropped earlier in the same round is skipped,
// and one added during the round first hears the next notice.
void AppModel::notify(const char* field) {
  auto observers = observers_;  // a subscriber may subscribe or leave while told
  for (auto& weakObserver : observers)
    if (auto o = weakObserver.lock(); o && o->changed) o->changed(field);
}

// ---- setters and their observers ------------------------------------------------

void AppModel::setPage(Page value) { publish(page_, value, fields::page); }

void AppModel::setQuery(std::string value) {
  publish(query_, std::move(value), fields::query);
  refreshHistory();
}

void AppModel::setLevel(float value) { publish(level_, value, fields::level); }
void AppModel::setSpectrum(std::vector<float> value) { publish(spectrum_, std::move(value), fields::spectrum); }
void AppModel::setFilmTime(std::optional<double> value) { publish(filmTime_, value, fields::filmTime); }

void AppModel::setStatsRange(StatsRange value) {
  publish(statsRange_, value, fields::statsRange);
  refreshHistory();
}

void AppModel::setSetupDone(bool value) {
  publish(setupDone_, value, fields::setupDone);
  defaults_.setBool("setupDone", value);
}

void AppModel::setMicUID(std::optional<std::string> value) {
  // Empty text becomes none before anything else, so the field, the stored setting and the
  // recorder agree on the system default.
  if (value && value->empty()) value.reset();
  publish(micUID_, std::move(value), fields::micUID);
  // The field is read from here on, because value has been moved into it.
  if (micUID_)
    defaults_.setString("mic", *micUID_);
  else
    defaults_.remove("mic");
  parts_.recorder.setDeviceUID(micUID_);
}

void AppModel::setSetupStep(long long value) { publish(setupStep_, value, fields::setupStep); }
void AppModel::setSetupBox(std::string value) { publish(setupBox_, std::move(value), fields::setupBox); }

void AppModel::setHoldKey(HoldChoice value) {
  publish(holdKey_, value, fields::holdKey);
  defaults_.setString("holdKey", rawValue(value));
  if (onHoldKey) onHoldKey(value);
}

void AppModel::setTapKey(TapKey value) {
  publish(tapKey_, std::move(value), fields::tapKey);
  // Stored before onTapKey runs, so a handler that reads the settings finds the new key.
  if (auto json = encodeTapKey(tapKey_))
    defaults_.setString("tapKey", *json);
  else
    defaults_.remove("tapKey");
  if (onTapKey) onTapKey(tapKey_);
}

void AppModel::setSounds(bool value) {
  publish(sounds_, value, fields::sounds);
  defaults_.setBool("sounds", value);
}

void AppModel::setPausesMusic(bool value) {
  publish(pausesMusic_, value, fields::pausesMusic);
  defaults_.setBool("pausesMusic", value);
}

void AppModel::setPanelOpen(bool value) { publish(panelOpen_, value, fields::panelOpen); }

void AppModel::setOnLog(std::function<void(const EventFields&)> onLog) {
  onLog_ = std::move(onLog);
  if (onLog_)
    parts_.music.setOnLog([this, alive = weak()](EventFields fields) {
      // Reads onLog_ when the event arrives instead of holding a copy of the callback.
      if (!alive.expired() && onLog_) onLog_(fields);
    });
  else
    parts_.music.setOnLog(nullptr);
}

// ---- computed -------------------------------------------------------------------

Vocabulary AppModel::spelling() const {
  // Works on a copy, so project names reach the engine without entering the user's own vocabulary.
  // With the word "murmelo" and the projects "Murmelo" and "Atlas", only "Atlas" is added.
  Vocabulary out = vocabulary_;
  for (const auto& project : projects_) {
    bool known = std::any_of(vocabulary_.words.begin(), vocabulary_.words.end(),
                             [&](const std::string& w) { return sameIgnoringCase(w, project); });
    if (!known) out.words.push_back(project);
  }
  return out;
}

// With a Studio the models page is left out, since transcribe then sends takes there and not to
// the local engine.
std::vector<Page> AppModel::pages() const {
  std::vector<Page> out;
  for (auto p : allPages)
    if (!(hasStudio() && p == Page::models)) out.push_back(p);
  return out;
}

std::string AppModel::loginLabel() const {
  switch (login_) {
    case ports::LoginStatus::requiresApproval: return "waits for Login Items in System Settings";
    case ports::LoginStatus::enabled: return "on";
    // Covers every status other than the two above, including a login item that was never
    // registered.
    default: return "off";
  }
}

// ---- demo setters -----------------------------------------------------------------

void AppModel::showAsking(double seconds) { publish(asking_, std::optional<double>(seconds), fields::asking); }

// Changes only what is shown and starts no download. The map is edited as a copy and published
// whole, so subscribers get one notice for the finished state; no progress means the entry is
// removed.
void AppModel::showDownload(VoiceModel model, std::optional<double> progress) {
  auto next = downloads_;
  if (progress)
    next[model] = *progress;
  else
    next.erase(model);
  publish(downloads_, std::move(next), fields::downloads);
}

void AppModel::showLast(Result result) { publish(last_, std::optional<Result>(std::move(result)), fields::last); }

void AppModel::showPerms(bool mic, bool ax) { publish(perms_, Perms{mic, ax}, fields::perms); }

}  // namespace murmelo
