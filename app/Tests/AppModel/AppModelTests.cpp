// The application model on a manual main queue and a manual clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <thread>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "Support/AppModel/Rig.h"
#include "Support/ManualClock.h"
#include "Support/ManualMainQueue.h"
#include "Support/MemoryDefaults.h"
#include "Murmelo/AppModel.h"
#include "Murmelo/Studio.h"
#include "Support/FullDisk.h"
#include "Support/TempDir.h"

namespace murmelo {
namespace {

using namespace testing_support;
using namespace testing_support::appmodel;
using ::testing::ElementsAre;

// Fixture for the model with fakes in place of engine, microphone, Studio and network. A test sets
// up the fakes and the fields below, calls make(), and then drives time through queue. The fakes
// keep the callbacks they are given, so the test decides when and in which order answers arrive.
class Model : public ::testing::Test, protected Rig {
 protected:
  // Builds a new model from the fakes as they stand, so a test may change them and call it again.
  // The subscription starts after construction, so notices holds nothing sent by the constructor.
  AppModel& make() {
    Rig::make(studio, serving, makeUpdater);
    subscription = model->subscribe([this](const char* field) { notices.push_back(field); });
    model->onResult = [this](const Result& r, std::optional<PasteOutcome> o) { results.push_back({r, o}); };
    model->setOnLog([this](const EventFields& f) { logs.push_back(f); });
    return *model;
  }

  // The engine reports ready, as after a load.
  void ready() {
    // The report only queues work; the model's state changes when the queue runs.
    engine.onState(EngineState::makeReady(1));
    queue.runReady();
  }

  // A take that begins now and stops `seconds` later, its text answered by the engine.
  void take(double seconds, const std::string& text, double sureAfter = 0.4) {
    // Needs a model that is ready, since a take without one never reaches the engine. stop() hands
    // the engine its job, the answer comes back through the main queue, and settle() comes last
    // because tests read the history's total and results right after.
    model->begin(sureAfter);
    queue.advance(seconds);
    model->stop();
    engine.answer(Result{text, text, seconds, 0.5});
    queue.runReady();
    settle();
  }


  // The entries are std::string, so they are compared with the field name by content and not by
  // pointer.
  int count(const char* field) const { return static_cast<int>(std::count(notices.begin(), notices.end(), field)); }

  // Null means a model that transcribes and stores by itself. This and the next two fields are
  // read by make(), so a test sets them before it.
  ports::Studio* studio = nullptr;
  bool serving = false;
  std::function<std::unique_ptr<ports::Updater>(bool)> makeUpdater;
  // Held for the whole test, because dropping a subscription ends its notices.
  AppModel::Subscription subscription;
  std::vector<std::string> notices;
  std::vector<std::pair<Result, std::optional<PasteOutcome>>> results;
  std::vector<EventFields> logs;
};

// ---- construction and settings -------------------------------------------------------

TEST_F(Model, FirstLaunchWithNothingStored) {
  catalogue.here.clear();
  auto& m = make();
  EXPECT_EQ(m.model(), VoiceModel::cohere4);
  EXPECT_TRUE(m.sounds());
  EXPECT_TRUE(m.pausesMusic());
  EXPECT_EQ(m.holdKey(), HoldChoice::rightCommand);
  EXPECT_EQ(m.tapKey(), (TapKey{49, 0x1800, "Space"}));
  // Before start() the line shows the bare name although the engine state is already loading.
  EXPECT_EQ(m.status(), "Cohere Transcribe");
  EXPECT_EQ(m.engineState(), EngineState::makeLoading());
  EXPECT_EQ(m.engineLabel(), "Loading\u2026");
  EXPECT_EQ(m.phase(), Phase::idle);
  EXPECT_FALSE(m.setupDone());
  EXPECT_EQ(m.micUID(), std::nullopt);
  EXPECT_EQ(m.spectrum(), std::vector<float>(32, 0.0f));
  EXPECT_EQ(m.page(), Page::history);
  EXPECT_EQ(m.statsRange(), StatsRange::all);
  EXPECT_TRUE(defaults.writes.empty()) << "construction writes no default";
  EXPECT_EQ(m.perms(), (Perms{true, true}));
}

TEST_F(Model, StoredSettingsAndWrongOnes) {
  struct Case {
    std::map<std::string, std::string> stored;
    std::function<void(AppModel&)> check;
  };
  // A value that can't be read falls back to the default of its own setting: leftCommand is no
  // known choice, and maybe is no truth value. A tap key that lacks its modifiers falls back as a
  // whole, not just in the missing part.
  const std::vector<Case> cases = {
      {{{"holdKey", "leftCommand"}}, [](AppModel& m) { EXPECT_EQ(m.holdKey(), HoldChoice::rightCommand); }},
      {{{"holdKey", "fn"}}, [](AppModel& m) { EXPECT_EQ(m.holdKey(), HoldChoice::fn); }},
      {{{"sounds", "maybe"}, {"pausesMusic", "false"}},
       [](AppModel& m) {
         EXPECT_TRUE(m.sounds());
         EXPECT_FALSE(m.pausesMusic());
       }},
      {{{"tapKey", R"({"code":36,"modifiers":256,"key":"\u21a9"})"}},
       [](AppModel& m) { EXPECT_EQ(m.tapKey(), (TapKey{36, 0x100, "\u21a9"})); }},
      {{{"tapKey", R"({"code":36,"key":"x"})"}}, [](AppModel& m) { EXPECT_EQ(m.tapKey(), TapKey{}); }},
      {{{"tapKey", "garbage"}}, [](AppModel& m) { EXPECT_EQ(m.tapKey(), TapKey{}); }},
      {{{"setupDone", "true"}, {"mic", "usb-mic"}},
       [](AppModel& m) {
         EXPECT_TRUE(m.setupDone());
         EXPECT_EQ(m.micUID(), "usb-mic");
       }},
  };
  for (const auto& c : cases) {
    // Replaces the whole store, so no case sees a value from the one before.
    defaults.values = c.stored;
    defaults.writes.clear();
    c.check(make());
    // Unreadable values are left in the store as they were; construction repairs nothing.
    EXPECT_TRUE(defaults.writes.empty());
  }
  // Left by the last case: the stored microphone reaches the recorder during construction, before
  // any setter runs.
  EXPECT_EQ(recorder.device, "usb-mic");
}

TEST_F(Model, ModelChoice) {
  // The stored model is not here but another offered one is: that one, and the default keeps its text.
  defaults.values["model"] = "cohere-transcribe-q8";
  EXPECT_EQ(make().model(), VoiceModel::cohere4);
  EXPECT_EQ(defaults.values["model"], "cohere-transcribe-q8");

  // Whisper is here but not offered on a Mac in neither role.
  catalogue.here = {VoiceModel::whisperTurbo, VoiceModel::cohere8};
  defaults.values["model"] = "whisper-large-v3-turbo";
  // Whisper is stored and present but not offered, so the choice falls to the one model that is
  // both present and offered.
  EXPECT_EQ(make().model(), VoiceModel::cohere8);

  // The stored text was not rewritten by the fallback, so widening the offer is enough to bring
  // the stored choice back.
  catalogue.offer = {VoiceModel::cohere4, VoiceModel::cohere8, VoiceModel::whisperTurbo};
  EXPECT_EQ(make().model(), VoiceModel::whisperTurbo);
}

TEST_F(Model, SettersStoreThenNotifyThenObserve) {
  auto& m = make();
  std::vector<std::string> order;
  // Each entry records what an observer can see at the moment of the notice: whether the default
  // exists yet and which value the getter returns.
  auto sub = m.subscribe([&](const char* field) {
    order.push_back(std::string("notice ") + field + (defaults.values.count("sounds") ? " stored" : " not stored") +
                    (m.sounds() ? " true" : " false"));
  });
  m.setSounds(true);
  m.setSounds(true);
  // On the first call the getter already returns the new value but the default is not written yet.
  // On the second call the default exists from the first one. Observers therefore have to ask the
  // model and not the store.
  EXPECT_THAT(order, ElementsAre("notice sounds not stored true", "notice sounds stored true"));
  EXPECT_EQ(std::count(defaults.writes.begin(), defaults.writes.end(), "sounds"), 2) << "equal values are stored too";

  std::vector<HoldChoice> holds;
  m.onHoldKey = [&](HoldChoice c) { holds.push_back(c); };
  m.setHoldKey(HoldChoice::rightOption);
  EXPECT_EQ(defaults.values["holdKey"], "rightOption");
  EXPECT_THAT(holds, ElementsAre(HoldChoice::rightOption));

  std::vector<TapKey> taps;
  m.onTapKey = [&](const TapKey& k) { taps.push_back(k); };
  m.setTapKey(TapKey{49, 0x1100, "Space"});
  // The keys come out in alphabetical order, and the modifiers are written in decimal: 0x1100 is
  // 4352.
  EXPECT_EQ(defaults.values["tapKey"], R"({"code":49,"key":"Space","modifiers":4352})");
  EXPECT_EQ(taps.size(), 1u);

  m.setMicUID(std::string("usb"));
  EXPECT_EQ(defaults.values["mic"], "usb");
  EXPECT_EQ(recorder.device, "usb");
  // Clearing the choice removes the default instead of storing an empty text, so the next launch
  // finds no microphone chosen.
  m.setMicUID(std::nullopt);
  EXPECT_EQ(defaults.values.count("mic"), 0u);
  EXPECT_EQ(recorder.device, std::nullopt);

  m.setSetupDone(true);
  m.setPausesMusic(false);
  EXPECT_EQ(defaults.values["setupDone"], "true");
  EXPECT_EQ(defaults.values["pausesMusic"], "false");

  // A dropped subscription hears nothing more.
  sub.reset();
  order.clear();
  m.setSounds(false);
  EXPECT_TRUE(order.empty());
  // The fixture's own subscription still hears the change, so only the dropped one fell silent.
  EXPECT_EQ(notices.back(), "sounds");
}

TEST_F(Model, EngineReportsReachTheMainQueueAndAreNotSkipped) {
  auto& m = make();
  std::vector<EngineState> told;
  m.onEngine = [&](const EngineState& s) { told.push_back(s); };
  engine.onState(EngineState::makeReady(2));
  EXPECT_TRUE(told.empty()) << "only on the main queue";
  queue.runReady();
  // The same state a second time: reports from the engine are passed on even when nothing changed,
  // unlike a direct call of setEngine below.
  engine.onState(EngineState::makeReady(2));
  queue.runReady();
  EXPECT_EQ(told.size(), 2u);
  EXPECT_EQ(m.engineLabel(), "Loaded");
  m.setEngine(EngineState::makeReady(2));  // setEngine skips an equal state
  EXPECT_EQ(told.size(), 2u);
  m.setEngine(EngineState::makeFailed("no"));
  EXPECT_EQ(m.status(), "Cohere Transcribe did not load");
  EXPECT_EQ(m.engineLabel(), "Didn't load");
}

// ---- takes ------------------------------------------------------------------------------

TEST_F(Model, ReleaseBeforeTheSureMomentMakesNoSound) {
  auto& m = make();
  ready();
  front.app = "Mail";
  m.begin(0.4);
  EXPECT_EQ(m.phase(), Phase::recording);
  EXPECT_EQ(recorder.answers.size(), 1u);
  queue.advance(0.3);
  // The answer of escape() tells whether a take is still running: true while it goes on, with or
  // without a question, and false when it was thrown away or there was none.
  EXPECT_FALSE(m.escape(false));  // the hold key's early release
  EXPECT_EQ(m.phase(), Phase::idle);
  // The sure moment at 0.4 s passes now, after the take has ended at 0.3 s, and must neither chime
  // nor pause the music.
  queue.advance(1);
  EXPECT_TRUE(chimes.played.empty());
  EXPECT_THAT(music.calls, ElementsAre("resume"));  // resumed, never paused
  EXPECT_EQ(recorder.stops, 1);
  EXPECT_TRUE(engine.jobs.empty());
}

TEST_F(Model, SureTakeChimesPausesAndHandsOn) {
  auto& m = make();
  ready();
  // Emptied so that the first job below is surely the one of this take.
  engine.jobs.clear();
  recorder.samples = std::vector<float>(8000, 0.1f);
  recorder.heard = 1234;
  m.begin(0.4);
  // Together the two steps reach exactly 0.4 s; chime and pause must come at that moment and not
  // before it.
  queue.advance(0.39);
  EXPECT_TRUE(chimes.played.empty());
  queue.advance(0.01);
  EXPECT_THAT(chimes.played, ElementsAre("start"));
  EXPECT_THAT(music.calls, ElementsAre("pause"));
  m.stop();
  // The recorder's heard value goes to the chimes when the take stops, and the samples go on to
  // the engine afterwards.
  EXPECT_THAT(chimes.unheardAt, ElementsAre(std::optional<long long>(1234)));
  EXPECT_THAT(chimes.played, ElementsAre("start", "stop"));
  EXPECT_THAT(music.calls, ElementsAre("pause", "resume"));
  EXPECT_EQ(m.phase(), Phase::working);
  EXPECT_EQ(m.status(), "Writing\u2026");
  ASSERT_EQ(engine.jobs.size(), 1u);
  EXPECT_EQ(engine.jobs[0].samples.size(), 8000u);
}

TEST_F(Model, ChimesAndPauseFollowTheSettings) {
  auto& m = make();
  ready();
  m.setSounds(false);
  m.setPausesMusic(false);
  m.toggle();
  queue.runReady();  // sure on the next turn
  m.toggle();
  EXPECT_TRUE(chimes.played.empty());
  // Resume is called even though nothing was paused, as with a take released early.
  EXPECT_THAT(music.calls, ElementsAre("resume"));
  // With sounds off there was no start chime to take out, so the chimes get nullopt and not the
  // recorder's heard value.
  EXPECT_THAT(chimes.unheardAt, ElementsAre(std::nullopt));
}

TEST_F(Model, ToggleIsSureOnTheNextTurn) {
  auto& m = make();
  m.toggle();
  EXPECT_TRUE(chimes.played.empty());
  // A toggle has no key held down that could be released early, so the take is sure without a
  // delay. It still goes through the queue, and nothing plays inside the call itself.
  queue.runReady();
  EXPECT_THAT(chimes.played, ElementsAre("start"));
  m.toggle();
  EXPECT_EQ(m.phase(), Phase::working);
}

TEST_F(Model, WrongPhasesChangeNothing) {
  auto& m = make();
  EXPECT_FALSE(m.escape(true));
  m.stop();
  m.cancel();
  EXPECT_EQ(m.phase(), Phase::idle);
  // Neither stop() nor cancel() may touch the recorder when no take is running.
  EXPECT_EQ(recorder.stops, 0);
  m.begin(0.4);
  // A second begin() during a take must not start the recorder again; the count of pending answers
  // stays at one.
  m.begin(0.4);
  EXPECT_EQ(recorder.answers.size(), 1u);
  m.stop();
  m.begin(0.4);  // working: refused
  EXPECT_EQ(m.phase(), Phase::working);
  EXPECT_EQ(recorder.answers.size(), 1u);
}

TEST_F(Model, EscapeAtThirtySecondsAndJustPast) {
  auto& m = make();
  // 30.0 s counts as short: thrown away at once.
  m.begin(0.4);
  queue.advance(30.0);
  EXPECT_FALSE(m.escape(true));
  EXPECT_EQ(m.phase(), Phase::idle);
  // A short take leaves no log entry when thrown away; only the longer one below does.
  EXPECT_TRUE(logs.empty());

  // 30.1 s asks first.
  chimes.played.clear();
  m.begin(0.4);
  queue.advance(30.1);
  EXPECT_TRUE(m.escape(true));
  ASSERT_TRUE(m.asking());
  EXPECT_NEAR(*m.asking(), 30.1, 1e-6);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], (EventFields{{"event", "asked before throwing away"}, {"talk", "30.1"}, {"key", "esc"}}));

  // From here the steps add up on top of 30.1 s: Escape at 30.2 comes too soon after the question,
  // another key at 30.4 changes nothing, and Escape at 30.6 throws the take away. That sum is the
  // 30.6 in the log.
  queue.advance(0.1);
  EXPECT_TRUE(m.escape(true)) << "a second Escape within 0.2 s is ignored";
  EXPECT_EQ(m.phase(), Phase::recording);
  queue.advance(0.2);
  EXPECT_TRUE(m.escape(false)) << "another key keeps the question open";
  EXPECT_EQ(m.phase(), Phase::recording);

  queue.advance(0.2);
  EXPECT_FALSE(m.escape(true));
  EXPECT_EQ(m.phase(), Phase::idle);
  EXPECT_EQ(m.asking(), std::nullopt);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1], (EventFields{{"event", "thrown away"}, {"talk", "30.6"}, {"after", "esc twice"}}));
  EXPECT_THAT(chimes.played, ElementsAre("start")) << "no stop chime for a take thrown away";
}

TEST_F(Model, QuestionWindowClosesUnansweredAndTheTakeGoesOn) {
  auto& m = make();
  ready();
  m.begin(0.4);
  queue.advance(31);
  // Past the threshold another key opens the question too, and the log names it as such.
  EXPECT_TRUE(m.escape(false));
  EXPECT_EQ(logs.at(0).at("key"), "another key");
  // The window is four seconds long: the question is still open at 3.99 s and gone at 4.
  queue.advance(3.99);
  EXPECT_TRUE(m.asking());
  queue.advance(0.01);
  EXPECT_EQ(m.asking(), std::nullopt);
  EXPECT_EQ(m.phase(), Phase::recording);
  // The next Escape asks again rather than throwing the take away.
  EXPECT_TRUE(m.escape(true));
  EXPECT_EQ(m.phase(), Phase::recording);
  // Stopping a take after an unanswered question delivers it as usual and closes the question that
  // was opened again.
  m.stop();
  EXPECT_EQ(m.phase(), Phase::working);
  EXPECT_EQ(m.asking(), std::nullopt);
  EXPECT_EQ(engine.jobs.size(), 1u);
}

TEST_F(Model, AQuestionWindowOfAnEarlierTakeLeavesTheNextAlone) {
  auto& m = make();
  m.begin(0.4);
  // The question opens at 31 s, so its window ends at 35 s. The take is thrown away at 32 s, the
  // next begins at once, and the clock then runs to 35.5 s. The old timer fires in the new take
  // and has to leave the new question alone.
  queue.advance(31);
  EXPECT_TRUE(m.escape(true));
  queue.advance(1);
  EXPECT_FALSE(m.escape(true));  // thrown away
  m.begin(0.4);
  m.showAsking(5);  // a question open in the new take
  queue.advance(3.5);  // the old window's end passes
  EXPECT_EQ(m.asking(), 5.0);
}

TEST_F(Model, AskThresholdsCanBeChanged) {
  auto& m = make();
  // These thresholds are static and shared by all tests, so they are put back at the end. With 0.8
  // s a take of one second is already long enough to ask.
  AppModel::askAfter = 0.8;
  AppModel::askWindow = 2.0;
  m.begin(0.4);
  queue.advance(1.0);
  EXPECT_TRUE(m.escape(true));
  queue.advance(2.0);
  EXPECT_EQ(m.asking(), std::nullopt);
  AppModel::askAfter = 30;
  AppModel::askWindow = 4;
}

// ---- delivery -----------------------------------------------------------------------------

TEST_F(Model, PastedTakeIsStoredAndGoesIdleAfterAPause) {
  auto& m = make();
  ready();
  front.app = "Mail";
  take(2, "Hello there.");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].second, PasteOutcome::pasted);
  EXPECT_THAT(paster.pastes, ElementsAre(std::make_pair(std::string("Hello there."), true)));
  EXPECT_EQ(m.total(), 1);
  ASSERT_EQ(m.results().size(), 1u);
  EXPECT_EQ(m.results()[0].app, "Mail");
  EXPECT_EQ(m.results()[0].talk, 2);
  EXPECT_EQ(m.last()->text, "Hello there.");
  EXPECT_EQ(m.phase(), Phase::pasted);
  // The pasted phase lasts 0.6 s: still shown at 0.59 s, idle at 0.6 s.
  queue.advance(0.59);
  EXPECT_EQ(m.phase(), Phase::pasted);
  queue.advance(0.01);
  EXPECT_EQ(m.phase(), Phase::idle);
}

TEST_F(Model, EmptyTranscriptFails) {
  auto& m = make();
  ready();
  take(2, "");
  ASSERT_EQ(results.size(), 1u);
  // No outcome at all, since there was no text to paste; the result itself is still reported.
  EXPECT_EQ(results[0].second, std::nullopt);
  EXPECT_TRUE(paster.pastes.empty());
  EXPECT_EQ(m.total(), 0);
  EXPECT_EQ(m.last(), std::nullopt);
  EXPECT_EQ(m.phase(), Phase::failed);
  EXPECT_EQ(m.status(), "Nothing written: no words heard");
  // A failure stays visible for 1.4 s, longer than the 0.6 s of a pasted take, and its text leaves
  // the status line together with the phase.
  queue.advance(1.39);
  EXPECT_EQ(m.phase(), Phase::failed);
  queue.advance(0.01);
  EXPECT_EQ(m.phase(), Phase::idle);
  EXPECT_EQ(m.status(), "Cohere Transcribe");
}

TEST_F(Model, ChimeOnlyTakeUsesTheFilteredCopy) {
  auto& m = make();
  ready();
  recorder.samples = std::vector<float>(16000, 0.3f);
  // When the chimes return a filtered copy, the engine gets that copy and not the recorded
  // samples; the different fill values tell the two apart.
  chimes.filtered = std::vector<float>(16000, 0.0f);
  m.begin(0);
  queue.runReady();
  m.stop();
  ASSERT_EQ(engine.jobs.size(), 1u);
  EXPECT_EQ(engine.jobs[0].samples, *chimes.filtered);
}

TEST_F(Model, CopiedOnlyAsksForThePasteOnce) {
  auto& m = make();
  ready();
  permissions.ax = false;
  take(1, "one");
  // Passes the 0.6 s of the pasted phase, so the second take starts from idle.
  queue.advance(1);
  take(1, "two");
  EXPECT_EQ(results[0].second, PasteOutcome::copied);
  EXPECT_EQ(results[1].second, PasteOutcome::copied);
  // Both takes lack the permission, but the user is asked for it only at the first.
  EXPECT_EQ(permissions.axAsks, 1);
  EXPECT_EQ(m.phase(), Phase::pasted);
}

// Keys that could reach no window: the text is only copied, and the status
// line says where it is and why until the next take begins.
TEST_F(Model, ATakeOnlyCopiedSaysWhyUntilTheNextTake) {
  auto& m = make();
  ready();
  paster.because = "a key was still held down 2 s after the words were ready, so no paste key was sent";
  take(1, "held");
  EXPECT_EQ(results[0].second, PasteOutcome::copied);
  const std::string shown = "Copied; Ctrl+V pastes it again. Not pasted: " + paster.because + ".";
  EXPECT_EQ(m.status(), shown);
  // The phase goes back to idle after 0.6 s, but the note stays: the text is still waiting on the
  // clipboard, and the user needs to know why.
  queue.advance(1);
  EXPECT_EQ(m.phase(), Phase::idle);
  EXPECT_EQ(m.status(), shown);
  m.begin(0.4);
  EXPECT_EQ(m.status(), "Cohere Transcribe");
  m.cancel();
}

TEST_F(Model, NewTakeWithinTheReturnToIdle) {
  auto& m = make();
  ready();
  take(1, "first");
  // The return to idle is due 0.6 s after the paste. The new take begins at 0.3 s and the clock
  // moves on to 0.7 s, so that pending step fires during the recording and must not end it.
  queue.advance(0.3);
  m.begin(0.4);
  queue.advance(0.4);
  EXPECT_EQ(m.phase(), Phase::recording);
  m.cancel();
  EXPECT_EQ(m.phase(), Phase::idle);
}

TEST_F(Model, FileRunIsNeitherPastedNorStored) {
  auto& m = make();
  ready();
  // The last argument says whether the text is to be pasted. A run with false also stays out of
  // the history, yet it still becomes the last result and goes through the same phases.
  m.finish(std::vector<float>(16000, 0.1f), "file talk.wav", false);
  EXPECT_EQ(m.phase(), Phase::working);
  engine.answer(Result{"From a file.", "from a file", 1, 0.2});
  queue.runReady();
  EXPECT_TRUE(paster.pastes.empty());
  EXPECT_EQ(m.total(), 0);
  EXPECT_EQ(results.at(0).second, std::nullopt);
  EXPECT_EQ(m.last()->text, "From a file.");
  EXPECT_EQ(m.phase(), Phase::pasted);
}

TEST_F(Model, QuietTakeHasNoAudio) {
  auto& m = make();
  permissions.mic = ports::MicPermission::denied;
  recorder.samples = std::vector<float>(100, 0.5f);  // left over from an earlier take
  // Lets a take run with no microphone at all, even when the permission is denied. The recorder is
  // never started, so whatever samples it still holds belong to an earlier take and must not reach
  // the engine.
  m.quietMic = true;
  m.begin(0);
  EXPECT_EQ(m.phase(), Phase::recording);
  EXPECT_TRUE(recorder.answers.empty());
  m.stop();
  ASSERT_EQ(engine.jobs.size(), 1u);
  EXPECT_TRUE(engine.jobs[0].samples.empty());
}

TEST_F(Model, TranscriptionUsesTheSpellingAndRefreshesProjects) {
  serving = true;
  auto& m = make();
  m.addWord("photolab");
  m.refreshProjects();
  http.reply(R"({"projects":[{"name":"PhotoLab"},{"name":"NoteBook"}]})");
  queue.runReady();
  EXPECT_THAT(m.projects(), ElementsAre("PhotoLab", "NoteBook"));
  // The user's own word comes first and wins: photolab and PhotoLab differ only in case, so the
  // project name is not added beside it. NoteBook has no counterpart and is appended.
  EXPECT_THAT(m.spelling().words, ElementsAre("photolab", "NoteBook"));
  // Counted before the hand-over, so the check below sees just the one request that transcribe()
  // adds.
  const size_t asked = http.urls.size();
  m.transcribe({0.1f}, "", false, [](Result) {});
  ASSERT_EQ(engine.jobs.size(), 1u);
  EXPECT_THAT(engine.jobs[0].vocabulary.words, ElementsAre("photolab", "NoteBook"));
  EXPECT_EQ(http.urls.size(), asked + 1) << "names fetched again right after the hand-over";
}

// ---- the Studio -----------------------------------------------------------------------------

TEST_F(Model, StudioThatDoesNotAnswerKeepsTheRecording) {
  FakeStudio s;
  s.keepAt = dir / "unsent" / "2026-03-04T09-05-07Z.wav";
  studio = &s;
  auto& m = make();
  // With a Studio there are four pages; the model that works by itself has five, as the login item
  // test shows.
  EXPECT_EQ(m.pages().size(), 4u);
  m.start();
  ASSERT_EQ(s.hellos.size(), 1u);
  EXPECT_EQ(s.wordAsks.size(), 1u);
  EXPECT_EQ(m.status(), "Cohere Transcribe");
  s.hellos[0](StudioHello{"whisper", true});
  queue.runReady();
  // The Studio's hello takes the place of a load, so the engine counts as ready with a load time
  // of zero.
  EXPECT_EQ(m.engineState(), EngineState::makeReady(0));

  recorder.samples = std::vector<float>(24000, 0.1f);
  m.begin(0.4);
  queue.advance(1.5);
  m.stop();
  EXPECT_EQ(m.status(), "Writing on your Studio\u2026");
  ASSERT_EQ(s.dictations.size(), 1u);
  EXPECT_FALSE(s.dictations[0].test);
  EXPECT_EQ(s.dictations[0].app, "Editor");
  // On disk while the Studio holds it: the program may end before any answer.
  ASSERT_EQ(s.kept.size(), 1u);
  EXPECT_EQ(s.kept[0], recorder.samples);
  queue.advance(2);
  // A text in place of a result means failure. The model measures the times itself: 1.5 s of talk
  // up to stop(), then 2 s of waiting until this answer. Both appear in the reported result.
  s.dictations[0].done(std::string("Could not connect to the server."));
  queue.runReady();
  EXPECT_EQ(s.kept.size(), 1u) << "kept once, not again on failure";
  EXPECT_TRUE(s.forgotten.empty());
  // The Studio's own error is put in unchanged, with its full stop, which is why a semicolon
  // follows a stop here.
  const std::string message = "Your Studio's Voxaro didn't answer: Could not connect to the server.; the recording is kept in " +
                              s.keepAt->string();
  EXPECT_EQ(m.engineState(), EngineState::makeFailed(message));
  EXPECT_EQ(m.status(), message);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].first.talk, 1.5);
  EXPECT_EQ(results[0].first.wait, 2);
  EXPECT_EQ(m.phase(), Phase::failed);

  // Not kept on disk: the message says so, and the take is held.
  s.keepAt.reset();
  queue.advance(2);
  m.finish({0.1f}, "file a.wav", false);
  EXPECT_TRUE(s.dictations[1].test) << "a file run reaches the Studio as a test";
  s.dictations[1].done(std::string("timed out"));
  queue.runReady();
  EXPECT_EQ(m.engineState().message,
            "Your Studio's Voxaro didn't answer: timed out; the recording could not be saved (No space left on device) "
            "and is held in memory until it can be");
}

// A take for the Studio on a disk that refuses the write (the kernel's own
// error, here from a file size limit, as from a full disk): the take is
// held in memory, the user is told at once, and it is saved once the disk
// takes it.
TEST_F(Model, AStudioTakeTheDiskRefusesIsHeldToldAndSavedOnceItCan) {
  FakeStudio s;
  const auto unsent = dir / "unsent";
  // Goes through the real Studio::keep, so the file, its size and the error text come from actual
  // writes in the temporary folder.
  s.keepWith = [&](const std::vector<float>& samples, std::string& why) {
    return Studio::keep(samples, unsent, clock.wall(), &why);
  };
  studio = &s;
  auto& m = make();
  settle();  // the history is open before the disk refuses writes
  m.start();
  s.hellos[0](StudioHello{"whisper", true});
  queue.runReady();
  recorder.samples = std::vector<float>(16000, 0.25f);
  m.begin(0.4);
  queue.advance(1);

  // Spans stop() alone, since that is where the recording is written. Once ended, other files can
  // be written again, and the later retry finds a disk that works.
  testing_support::FullDisk full;
  ASSERT_TRUE(full.ok());
  m.stop();
  full.end();

  ASSERT_EQ(s.dictations.size(), 1u) << "sent all the same: the Studio may still take it";
  EXPECT_EQ(m.status().rfind("The recording could not be saved: can't write " + unsent.string(), 0), 0u) << m.status();
  EXPECT_NE(m.status().find("File too large"), std::string::npos) << "why, in the kernel's words: " << m.status();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().at("event"), "recording not saved");
  // The refused write leaves no half-written file that would count as an unsent recording.
  EXPECT_EQ(Studio::unsent(unsent), 0u);

  s.dictations[0].done(std::string("Could not connect to the server."));
  queue.runReady();
  EXPECT_NE(m.engineState().message.find("could not be saved"), std::string::npos) << m.engineState().message;
  EXPECT_EQ(m.status().rfind("The recording could not be saved", 0), 0u) << "still said while it is only in memory";

  // The retry runs on the history's interval, so moving the clock by that much is enough; no user
  // action and no new take is needed.
  queue.advance(AppModel::historyRetry);
  ASSERT_EQ(Studio::unsent(unsent), 1u) << "saved once the disk takes it";
  // The size shows that the whole take was written: 44 bytes of WAV header and two bytes for each
  // of the 16000 samples, 32044 in all.
  for (auto& e : std::filesystem::directory_iterator(unsent))
    EXPECT_EQ(std::filesystem::file_size(e.path()), 44u + 2 * 16000u);
  EXPECT_EQ(logs.back().at("event"), "recording saved");
  EXPECT_EQ(m.status(), m.engineState().message) << "the note is gone; the Studio's failure stays";
}

// The Studio's answer may land on its network thread as the program quits,
// after main()'s objects (the model, its clock and main queue) are gone:
// it must touch none of them. AddressSanitizer shows any touch.
TEST_F(Model, AStudioAnswerLandingAfterTheProgramsObjectsAreGoneTouchesNothing) {
  FakeStudio s;
  // The model, clock and queue are owned by the test here and not by the fixture, so they can be
  // destroyed while the fake Studio still holds their callbacks.
  auto ownClock = std::make_unique<ManualClock>();
  auto ownQueue = std::make_unique<ManualMainQueue>(*ownClock);
  AppModel::Parts parts{engine, catalogue, downloads, recorder, permissions, chimes, music, paster,
                        clipboard, front, login, http, &s, false, {}, false};
  AppModelFiles files{dir / "history.sqlite", dir / "vocabulary.json", dir / "speed.json", "http://127.0.0.1:4040/"};
  auto own = std::make_unique<AppModel>(*ownQueue, *ownClock, defaults, parts, files);
  own->start();
  // This call and the next leave one pending answer each: the plain transcription comes first in
  // the list and the finished take second.
  own->transcribe(std::vector<float>(1600, 0.1f), "Editor", false, [](Result) {});
  own->finish(std::vector<float>(1600, 0.1f), "Editor", true);
  ASSERT_EQ(s.dictations.size(), 2u);
  ASSERT_EQ(s.hellos.size(), 1u);
  ASSERT_FALSE(s.histories.empty());
  ASSERT_FALSE(s.wordAsks.empty());
  // main() ends: the model first, then the clock and the queue.
  own.reset();
  // The queue was built on the clock, so it goes before the clock does.
  ownQueue.reset();
  ownClock.reset();
  // Every kind of Studio answer is called once from a second thread: a finished text, a failure,
  // the hello, a history listing and the words.
  std::thread network([&] {
    s.dictations[0].done(StudioSaid{"late", "late", 1, 1});
    s.dictations[1].done(std::string("Could not connect to the server."));
    s.hellos[0](StudioHello{"whisper", true});
    s.histories[0].done(StudioListing{});
    s.wordAsks[0](StudioWords{});
  });
  network.join();
  EXPECT_TRUE(s.forgotten.empty());
}

TEST_F(Model, StudioAnswerIsPastedNotStoredAndHistoryComesFromTheStudio) {
  FakeStudio s;
  s.keepAt = dir / "unsent" / "2026-03-04T09-05-07Z.wav";
  studio = &s;
  auto& m = make();
  m.start();
  // A hello without a value means that the Studio did not answer, which sets the engine to failed
  // before the take even starts. The take is sent all the same.
  s.hellos[0](std::nullopt);
  queue.runReady();
  EXPECT_EQ(m.status(), "Your Studio's Voxaro isn't answering");
  const size_t asked = s.histories.size();
  m.begin(0.4);
  queue.advance(1);
  m.stop();
  ASSERT_EQ(s.kept.size(), 1u);
  EXPECT_TRUE(s.forgotten.empty()) << "kept until the Studio has answered";
  queue.advance(0.5);
  s.dictations[0].done(StudioSaid{"Hi.", "hi", 0.9, 99});
  queue.runReady();
  EXPECT_EQ(s.forgotten, std::vector<std::filesystem::path>{*s.keepAt}) << "the Studio has it: nothing waits";
  EXPECT_EQ(m.engineState(), EngineState::makeReady(0));
  // Text and talk time are taken from the Studio, but the wait is not: its 99 is replaced by the
  // 0.5 s that passed on the model's own clock since stop().
  EXPECT_EQ(results.at(0).first, (Result{"Hi.", "hi", 0.9, 0.5}));
  EXPECT_EQ(paster.pastes.size(), 1u);
  EXPECT_EQ(m.status(), "Written on your Studio");
  EXPECT_EQ(s.histories.size(), asked + 1) << "the shown history is refreshed from the Studio";
  // The count stays at zero because the take was not stored here; it would come from the Studio's
  // next listing.
  EXPECT_EQ(m.total(), 0);
}

TEST_F(Model, StudioHistoryAnswersForOlderSearchesAreDropped) {
  FakeStudio s;
  studio = &s;
  auto& m = make();
  m.setQuery("he");
  m.setQuery("hello");
  // Every change of the search text sends a new request, and earlier ones stay unanswered. The
  // model must cope with answers in any order.
  ASSERT_EQ(s.histories.size(), 3u);  // construction, then each keystroke
  EXPECT_EQ(s.histories[2].query, "hello");
  EXPECT_EQ(s.histories[2].since, std::nullopt);
  StudioListing old;
  old.total = 1;
  StudioListing fresh;
  fresh.total = 7;
  fresh.words = 40;
  fresh.results.push_back(Dictation{1, clock.wall(), "hello", "Mail", 2, 1});
  // The newest request is answered first and the older one after it. If the late answer were
  // taken, the total would fall from 7 to 1 and the list would no longer match the search text.
  s.histories[2].done(fresh);
  s.histories[1].done(old);
  queue.runReady();
  EXPECT_EQ(m.total(), 7);
  EXPECT_EQ(m.stats().words, 40);
  EXPECT_EQ(m.results().size(), 1u);
  m.setStatsRange(StatsRange::today);
  // The range is sent as a start time: there is none for all, and one for today.
  EXPECT_TRUE(s.histories.back().since.has_value());

  // Vocabulary lives at the Studio.
  m.refreshWords();
  s.wordAsks.back()(StudioWords{{"Voxaro"}, {{"a", "b"}}, std::vector<std::string>{"PhotoLab"}});
  queue.runReady();
  EXPECT_THAT(m.vocabulary().words, ElementsAre("Voxaro"));
  EXPECT_THAT(m.projects(), ElementsAre("PhotoLab"));
  m.addWord("Other");
  ASSERT_EQ(s.saved.size(), 1u);
  // The whole vocabulary is sent, not just the new word, so the words from the last answer have to
  // be there. Nothing is written to the local file.
  EXPECT_THAT(s.saved[0].words, ElementsAre("Voxaro", "Other"));
  EXPECT_FALSE(std::filesystem::exists(dir / "vocabulary.json"));
}

// ---- the microphone -------------------------------------------------------------------------

TEST_F(Model, MicrophoneThatCannotStartFailsTheTake) {
  auto& m = make();
  ready();
  std::vector<std::string> told;
  m.onMic = [&](const std::string& t) { told.push_back(t); };
  m.begin(0.4);
  // A text means that the microphone did not start, and nullopt that it did. The take fails inside
  // this call, without a turn of the queue.
  recorder.answers[0](std::string("Can't hear: no microphone is connected"));
  EXPECT_EQ(m.phase(), Phase::failed);
  EXPECT_EQ(m.status(), "Can't hear: no microphone is connected");
  EXPECT_THAT(told, ElementsAre("Can't hear: no microphone is connected"));
  EXPECT_EQ(recorder.stops, 1);
  // Runs past the sure moment at 0.4 s, but stays short of the 1.4 s after which a failure returns
  // to idle.
  queue.advance(1);
  EXPECT_TRUE(chimes.played.empty()) << "the sure moment of a failed take does nothing";
  // A new take within 1.4 s is left alone by the pending return to idle.
  m.begin(0.4);
  EXPECT_EQ(m.phase(), Phase::recording);
  // The failure was 1 s ago, so the clock now passes the 1.4 s mark at which that failure would
  // return to idle. The new take must not be ended by it.
  queue.advance(1);
  EXPECT_EQ(m.phase(), Phase::recording);
  recorder.answers[1](std::nullopt);
  m.cancel();
  EXPECT_EQ(m.status(), "Cohere Transcribe") << "a microphone that started clears the failure";
}

TEST_F(Model, FailureReturnsToIdle) {
  auto& m = make();
  m.begin(0.4);
  recorder.answers[0](std::string("Can't hear: the microphone didn't answer"));
  // The phase is idle again, but the microphone's failure is kept apart from the phase and
  // outlives it.
  queue.advance(1.4);
  EXPECT_EQ(m.phase(), Phase::idle);
  EXPECT_EQ(m.status(), "Can't hear: the microphone didn't answer") << "shown until the microphone next starts";
}

TEST_F(Model, LateMicrophoneAnswerDoesNotFailTheNextTake) {
  auto& m = make();
  m.begin(0.4);
  m.cancel();
  m.begin(0.4);
  // Each begin() has its own answer in the list. This one belongs to the cancelled take, so it
  // must neither fail the running take nor stop the recorder a second time.
  recorder.answers[0](std::string("Can't hear: the microphone didn't answer"));
  EXPECT_EQ(m.phase(), Phase::recording);
  EXPECT_EQ(recorder.stops, 1);
  recorder.answers[1](std::nullopt);
  EXPECT_EQ(m.phase(), Phase::recording);
}

TEST_F(Model, PermissionWaitingAsksAndDeniedSays) {
  auto& m = make();
  permissions.mic = ports::MicPermission::waiting;
  // Without a decision on the permission, begin() asks for it and starts no take. The key press is
  // not remembered, so a granted answer does not begin a recording by surprise.
  m.begin(0.4);
  EXPECT_EQ(m.phase(), Phase::idle);
  ASSERT_EQ(permissions.micAsks.size(), 1u);
  EXPECT_FALSE(m.perms().mic);
  permissions.mic = ports::MicPermission::granted;
  permissions.micAsks[0](true);
  EXPECT_FALSE(m.perms().mic) << "perms follow on a later turn";
  queue.runReady();
  EXPECT_TRUE(m.perms().mic);
  EXPECT_EQ(m.phase(), Phase::idle) << "the user presses again";

  permissions.mic = ports::MicPermission::denied;
  m.begin(0.4);
  EXPECT_EQ(m.phase(), Phase::idle);
  EXPECT_EQ(m.status(), "The microphone waits for your yes (Keys)");
  // Neither the undecided nor the denied attempt reached the recorder.
  EXPECT_EQ(recorder.answers.size(), 0u);
}

TEST_F(Model, RefreshPermsNotifiesOnlyOnChange) {
  auto& m = make();
  notices.clear();
  m.refreshPerms();
  // Nothing changed since construction, so the refresh stays silent.
  EXPECT_EQ(count(fields::perms), 0);
  permissions.ax = false;
  m.refreshPerms();
  EXPECT_EQ(count(fields::perms), 1);
  EXPECT_EQ(m.perms(), (Perms{true, false}));
  m.askMic();
  permissions.micAsks[0](false);
  // Changed after the answer but before the queue runs: the permissions are brought up to date on
  // that later turn and not inside the answer.
  permissions.mic = ports::MicPermission::waiting;
  queue.runReady();
  EXPECT_EQ(m.perms(), (Perms{false, false}));
}

TEST_F(Model, MicrophoneTest) {
  auto& m = make();
  // A level left over from before; starting the test resets it to zero so that an old value is not
  // taken for sound.
  m.setLevel(0.7f);
  m.startTest();
  EXPECT_TRUE(m.testing());
  EXPECT_EQ(m.level(), 0);
  recorder.answers[0](std::nullopt);
  recorder.onLevel(0.4f);
  EXPECT_FLOAT_EQ(m.level(), 0.4f);
  m.startTest();
  EXPECT_EQ(recorder.answers.size(), 1u) << "a running test is not started twice";
  // Pressing the hold key stops the test and starts the take.
  m.begin(0.4);
  EXPECT_FALSE(m.testing());
  // The one stop belongs to the test, which has to release the recorder before the take can start
  // it again.
  EXPECT_EQ(recorder.stops, 1);
  EXPECT_EQ(m.phase(), Phase::recording);
  m.startTest();
  EXPECT_FALSE(m.testing()) << "no test while a take runs";
  m.cancel();

  // A failure during a test leaves the phase alone.
  m.startTest();
  // Several starts have happened by now, so back() picks the answer of the test that is running.
  recorder.answers.back()(std::string("Can't hear Desk: it is gone"));
  EXPECT_FALSE(m.testing());
  EXPECT_EQ(m.phase(), Phase::idle);
  EXPECT_EQ(m.status(), "Can't hear Desk: it is gone");

  permissions.mic = ports::MicPermission::denied;
  m.startTest();
  EXPECT_FALSE(m.testing());
  m.stopTest();  // nothing runs: nothing happens
}

// ---- models and downloads --------------------------------------------------------------------

TEST_F(Model, FirstLaunchDownloadsTheChosenModel) {
  // With no model on disk, start() has nothing to load and begins a download instead.
  catalogue.here.clear();
  auto& m = make();
  m.start();
  ASSERT_EQ(downloads.started.size(), 1u);
  EXPECT_EQ(downloads.started[0].model, VoiceModel::cohere4);
  EXPECT_EQ(m.engineState(), EngineState::makeLoading());
  EXPECT_EQ(m.line(VoiceModel::cohere4), "Downloading\u2026 0% of 1.5 GB");
  // The share is read from the download object by a timer, so the new value shows only after the
  // clock has moved.
  downloads.started[0].download->value = 0.42;
  queue.advance(0.3);
  EXPECT_EQ(m.status(), "Downloading Cohere Transcribe\u2026 42% of 1.5 GB");
  EXPECT_EQ(m.downloads().at(VoiceModel::cohere4), 0.42);
  // The model has to be in the catalogue before the download reports its end, because the load
  // follows from there.
  catalogue.here.insert(VoiceModel::cohere4);
  downloads.started[0].finished(std::nullopt);
  EXPECT_TRUE(engine.loads.empty()) << "the completion comes through the main queue";
  queue.runReady();
  EXPECT_THAT(engine.loads, ElementsAre(VoiceModel::cohere4));
  EXPECT_TRUE(m.downloads().empty());
  // The user picked nothing, so the default stays unset even though a model was downloaded and
  // loaded.
  EXPECT_EQ(defaults.values.count("model"), 0u);
  queue.advance(1);
  EXPECT_EQ(queue.pending(), 0u) << "the progress timer ends with the download";
}

TEST_F(Model, PickingADownloadingModelStartsNoSecondDownload) {
  auto& m = make();
  m.pick(VoiceModel::cohere8);
  // The first pick started the download, and the second finds it running. The chosen model changes
  // only once a download ends, so it is still cohere4.
  m.pick(VoiceModel::cohere8);
  EXPECT_EQ(downloads.started.size(), 1u);
  EXPECT_EQ(m.engineState(), EngineState::makeLoading()) << "untouched: cohere8 is not the chosen model";
  EXPECT_EQ(m.model(), VoiceModel::cohere4);
}

TEST_F(Model, TwoDownloadsInARow) {
  catalogue.offer = {VoiceModel::cohere4, VoiceModel::cohere8, VoiceModel::whisperTurbo};
  auto& m = make();
  ready();
  m.pick(VoiceModel::cohere8);
  m.pick(VoiceModel::whisperTurbo);
  ASSERT_EQ(downloads.started.size(), 2u);
  // The first download ends while a later pick is still running. Its model is now present, but it
  // is neither chosen nor loaded, because the last pick is the one the user waits for.
  catalogue.here.insert(VoiceModel::cohere8);
  downloads.started[0].finished(std::nullopt);
  queue.runReady();
  EXPECT_EQ(m.model(), VoiceModel::cohere4) << "Whisper is wanted now";
  EXPECT_TRUE(engine.loads.empty());
  catalogue.here.insert(VoiceModel::whisperTurbo);
  downloads.started[1].finished(std::nullopt);
  queue.runReady();
  EXPECT_EQ(m.model(), VoiceModel::whisperTurbo);
  // The choice is stored now that the picked model is here, and not at the moment of the pick.
  EXPECT_EQ(defaults.values["model"], "whisper-large-v3-turbo");
  EXPECT_THAT(engine.loads, ElementsAre(VoiceModel::whisperTurbo));
  // Picking the model that is here and chosen again does nothing.
  m.pick(VoiceModel::whisperTurbo);
  EXPECT_EQ(engine.loads.size(), 1u);
}

TEST_F(Model, FailedDownloads) {
  auto& m = make();
  ready();
  m.pick(VoiceModel::cohere8);
  downloads.started[0].finished(std::string("model.safetensors isn't the file it should be"));
  queue.runReady();
  EXPECT_EQ(m.engineState(), EngineState::makeReady(1)) << "another model's failure leaves the engine alone";
  // The failure shows only in the line of its own model, while the status line goes on naming the
  // one in use.
  EXPECT_EQ(m.line(VoiceModel::cohere8), "Didn't download: model.safetensors isn't the file it should be");
  EXPECT_EQ(m.status(), "Cohere Transcribe");

  // A new pick starts again and clears the old failure.
  m.pick(VoiceModel::cohere8);
  EXPECT_EQ(downloads.started.size(), 2u);
  EXPECT_EQ(m.downloadFailed().count(VoiceModel::cohere8), 0u);
}

TEST_F(Model, FailedDownloadOfTheChosenModel) {
  catalogue.here.clear();
  auto& m = make();
  m.start();
  downloads.started[0].finished(std::string("The Internet connection appears to be offline."));
  queue.runReady();
  // The chosen model cannot be used without its files, so its failed download becomes the engine's
  // state as well. Status line and model line word it differently.
  EXPECT_EQ(m.engineState(),
            EngineState::makeFailed("Cohere Transcribe didn't download: The Internet connection appears to be offline."));
  EXPECT_EQ(m.status(), "Cohere Transcribe didn't download: The Internet connection appears to be offline.");
  EXPECT_EQ(m.line(VoiceModel::cohere4), "Didn't download: The Internet connection appears to be offline.");
}

TEST_F(Model, ATakeWithoutAModelSaysWhy) {
  // Collects the reason from each log entry for a take that wrote nothing. An entry without a
  // reason gives an empty text, so a missing one shows up in the comparison.
  const auto reasonLogs = [this] {
    std::vector<std::string> out;
    for (const auto& f : logs)
      if (f.count("event") && f.at("event") == "nothing written") out.push_back(f.count("why") ? f.at("why") : "");
    return out;
  };
  catalogue.here.clear();
  auto& m = make();
  m.start();
  downloads.started[0].download->value = 0.42;
  // Gives the progress timer a turn, so that the message can name 42%.
  queue.advance(0.3);

  // While the model downloads: the share so far, and the engine never asked.
  m.begin(0);
  queue.advance(1);
  m.stop();
  queue.runReady();
  EXPECT_EQ(m.phase(), Phase::failed);
  EXPECT_EQ(engine.jobs.size(), 0u);
  ASSERT_EQ(results.size(), 1u) << "the take still ends with its result";
  const std::string downloading =
      "Nothing written: the voice model is still downloading (42% of 1.5 GB); try again when it is ready";
  EXPECT_EQ(m.status(), downloading);
  EXPECT_EQ(m.takeReason(), downloading);
  EXPECT_EQ(reasonLogs(), std::vector<std::string>{downloading});
  // The reason belongs to the failed phase and disappears with it after 1.4 s.
  queue.advance(1.4);
  EXPECT_EQ(m.phase(), Phase::idle);
  EXPECT_EQ(m.takeReason(), std::nullopt);

  // After a failed download: that it failed, and where to mend it.
  downloads.started[0].finished(std::string("Could not resolve host"));
  queue.runReady();
  m.begin(0);
  m.stop();
  queue.runReady();
  const std::string failed = "Nothing written: the voice model didn't download; try again in Settings, Engine";
  EXPECT_EQ(m.status(), failed);
  EXPECT_EQ(reasonLogs().back(), failed);
  EXPECT_EQ(engine.jobs.size(), 0u);
}

TEST_F(Model, DownloadThatFailsAtOnceLeavesNoStaleEntry) {
  catalogue.here.clear();
  auto& m = make();
  downloads.failAtOnce = "the staging folder can't be made";
  m.start();
  queue.runReady();
  EXPECT_TRUE(m.downloads().empty());
  EXPECT_EQ(m.downloadFailed().at(VoiceModel::cohere4), "the staging folder can't be made");
  downloads.failAtOnce.reset();
  m.pick(VoiceModel::cohere4);
  // The download that failed at once is in this list too, so two entries mean one new start.
  EXPECT_EQ(downloads.started.size(), 2u) << "a later pick starts a new download";
  EXPECT_EQ(m.downloads().count(VoiceModel::cohere4), 1u);
}

TEST_F(Model, PicksThatChangeNothing) {
  auto& m = make();
  // Even a failed engine is not reloaded by picking the model that is already chosen and here.
  m.setEngine(EngineState::makeFailed("broken"));
  m.pick(VoiceModel::cohere4);  // chosen and here: no reload
  m.pick(VoiceModel::whisperTurbo);  // not offered
  EXPECT_TRUE(engine.loads.empty());
  EXPECT_TRUE(downloads.started.empty());
  EXPECT_EQ(m.line(VoiceModel::cohere4), "broken");
  catalogue.here.insert(VoiceModel::cohere8);
  // Now the model is present and offered but not the chosen one, so it loads at once and is
  // stored, without any download.
  m.pick(VoiceModel::cohere8);
  EXPECT_THAT(engine.loads, ElementsAre(VoiceModel::cohere8));
  EXPECT_EQ(defaults.values["model"], "cohere-transcribe-q8");
}

TEST_F(Model, LinesReadTheSpeedFileOnEveryCall) {
  auto& m = make();
  EXPECT_EQ(m.line(VoiceModel::cohere4), "14 languages \u00B7 the same words, smaller");
  // The model object stays the same while the file appears and changes; each call of line() picks
  // up the new contents.
  writeText(dir / "speed.json", R"({"cohere-transcribe-q4": 12.5})");
  EXPECT_EQ(m.line(VoiceModel::cohere4), "13\u00D7 real time \u00B7 14 languages \u00B7 the same words, smaller");
  // A negative speed is treated as no speed, so the line goes back to its first form.
  writeText(dir / "speed.json", R"({"cohere-transcribe-q4": -1})");
  EXPECT_EQ(m.line(VoiceModel::cohere4), "14 languages \u00B7 the same words, smaller");
  m.showDownload(VoiceModel::cohere8, 0.5);
  EXPECT_EQ(m.line(VoiceModel::cohere8), "Downloading\u2026 50% of 2.4 GB");
  // nullopt removes the entry altogether instead of setting its share to zero.
  m.showDownload(VoiceModel::cohere8, std::nullopt);
  EXPECT_TRUE(m.downloads().empty());
}

TEST_F(Model, StartLoadsAndFetchesNamesAndMakesTheUpdater) {
  std::vector<bool> made;
  FakeUpdater* updater = nullptr;
  makeUpdater = [&](bool enabled) {
    made.push_back(enabled);
    auto u = std::make_unique<FakeUpdater>();
    // The model takes over the unique_ptr, so the test keeps a plain pointer to trigger a change
    // later.
    updater = u.get();
    return u;
  };
  auto& m = make();
  m.start();
  EXPECT_THAT(engine.loads, ElementsAre(VoiceModel::cohere4));
  EXPECT_TRUE(http.urls.empty()) << "no names without the listen default";
  EXPECT_THAT(made, ElementsAre(true));
  notices.clear();
  updater->change();
  EXPECT_THAT(notices, ElementsAre("updater"));
  EXPECT_EQ(m.updater(), updater);
}

TEST_F(Model, ServingMacFetchesNamesAndHasAnUpdaterThatIsOff) {
  serving = true;
  std::vector<bool> made;
  makeUpdater = [&](bool enabled) {
    made.push_back(enabled);
    return std::make_unique<FakeUpdater>();
  };
  auto& m = make();
  m.start();
  EXPECT_TRUE(made.empty()) << "start makes no updater on a serving Mac";
  EXPECT_THAT(http.urls, ElementsAre("http://127.0.0.1:4040/api/projects/slim"));
  // The first call of updater() makes the object, with false for enabled. That is why the check
  // that none was made has to stand before it.
  EXPECT_NE(m.updater(), nullptr);
  EXPECT_THAT(made, ElementsAre(false));
}

// ---- history, vocabulary, projects ----------------------------------------------------------

TEST_F(Model, HistorySearchTotalStatsAndDays) {
  {
    // The block closes this history before the model opens the same file.
    History h(dir / "history.sqlite");
    h.add(Dictation{std::nullopt, clock.wall() - std::chrono::hours(24 * 10), "old words here", "Mail", 3, 1});
    h.add(Dictation{std::nullopt, clock.wall(), "fresh text", "Notes", 2, 1});
  }
  auto& m = make();
  settle();
  EXPECT_EQ(m.total(), 2);
  EXPECT_EQ(m.results().size(), 2u);
  // Both entries count: three words and two make 5, three seconds and two make 5, and there are
  // two takes. The week range then leaves out the one from ten days ago, which gives 2, 2 and 1.
  EXPECT_EQ(m.stats(), (Stats{5, 5, 2}));
  m.setStatsRange(StatsRange::week);
  settle();
  EXPECT_EQ(m.stats(), (Stats{2, 2, 1}));
  m.setQuery("fre");
  settle();
  ASSERT_EQ(m.results().size(), 1u);
  EXPECT_EQ(m.results()[0].text, "fresh text");
  // The search narrows the results but not the total, which still counts all that is stored.
  EXPECT_EQ(m.total(), 2);
  auto days = m.days();
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].label, "Today");
  // A remote dictation goes into the same store and shows after a refresh.
  m.history().add(Dictation{std::nullopt, clock.wall(), "from the phone", "iPhone", 1, 1});
  // An entry added directly to the store does not refresh the model; changing the search text
  // does.
  m.setQuery("");
  settle();
  EXPECT_EQ(m.total(), 3);
  EXPECT_EQ(m.days().at(0).dictations.size(), 2u);
}

TEST_F(Model, CopyFromTheHistory) {
  auto& m = make();
  Dictation d{1, clock.wall(), "copied words", "Mail", 1, 1};
  m.copy(d);
  EXPECT_THAT(clipboard.texts, ElementsAre("copied words"));
  EXPECT_EQ(m.copiedNote(), "Copied; Ctrl+V pastes it again.");
  // The copies are made at 0 s and 1 s. At 2 s the note is gone, although the second copy is only
  // one second old.
  queue.advance(1);
  m.copy(d);
  queue.advance(1);
  EXPECT_EQ(m.copiedNote(), std::nullopt) << "the first copy's clearing does not look at the second";
}

TEST_F(Model, VocabularyEditsAreSavedAtOnce) {
  auto& m = make();
  m.addWord("iPhone");
  // An exact repeat is ignored, but a word that differs in case counts as another word.
  m.addWord("iPhone");
  m.addWord("iphone");
  EXPECT_THAT(m.vocabulary().words, ElementsAre("iPhone", "iphone"));
  m.addReplacement({"open ai", "OpenAI"});
  // Replacements are not checked for repeats as words are: the same pair is stored twice, and the
  // one removal below takes out both.
  m.addReplacement({"open ai", "OpenAI"});
  EXPECT_EQ(m.vocabulary().replacements.size(), 2u);
  EXPECT_EQ(Vocabulary::load(dir / "vocabulary.json"), m.vocabulary());
  m.removeReplacement({"open ai", "OpenAI"});
  EXPECT_TRUE(m.vocabulary().replacements.empty());
  std::filesystem::remove(dir / "vocabulary.json");
  m.removeWord("missing");
  EXPECT_TRUE(std::filesystem::exists(dir / "vocabulary.json")) << "saved even when nothing matched";
  EXPECT_EQ(m.replaceVocabulary(Vocabulary{{"Voxaro"}, {}}), "");
  EXPECT_EQ(Vocabulary::load(dir / "vocabulary.json").words, std::vector<std::string>{"Voxaro"});
  // The next model reads the file back.
  EXPECT_THAT(make().vocabulary().words, ElementsAre("Voxaro"));
}

TEST_F(Model, AVocabularyThatCannotBeStoredIsNotUsed) {
  auto& m = make();
  ASSERT_EQ(m.replaceVocabulary(Vocabulary{{"Voxaro"}, {}}), "");
  // The data folder turns into a file: nothing can be written under it any more.
  const std::filesystem::path folder = dir.path(), moved = folder.string() + ".moved";
  std::filesystem::rename(folder, moved);
  { std::ofstream(folder) << "x"; }
  const std::string error = m.replaceVocabulary(Vocabulary{{"Other"}, {{"a", "b"}}});
  // The folder is put back before the checks, so that the stored file can be read again.
  std::filesystem::remove(folder);
  std::filesystem::rename(moved, folder);
  EXPECT_NE(error, "");
  EXPECT_THAT(m.vocabulary().words, ElementsAre("Voxaro")) << "only what was stored is in use";
  EXPECT_TRUE(m.vocabulary().replacements.empty());
  // The file agrees with what is in use: the failed change left neither the new word nor the new
  // pair behind.
  EXPECT_EQ(Vocabulary::load(dir / "vocabulary.json").words, std::vector<std::string>{"Voxaro"});
}

TEST_F(Model, ProjectNames) {
  serving = true;
  auto& m = make();
  m.refreshProjects();
  http.reply(R"({"projects":[{"name":"Garden"},{"name":"PhotoLab"},{"name":"PhotoLab"},{"name":"iOS26"}]})");
  EXPECT_TRUE(m.projects().empty()) << "published on the main queue";
  queue.runReady();
  EXPECT_THAT(m.projects(), ElementsAre("PhotoLab", "iOS26"));
  notices.clear();
  m.refreshProjects();
  http.reply(R"({"projects":[{"name":"PhotoLab"},{"name":"iOS26"}]})");
  queue.runReady();
  EXPECT_EQ(count(fields::projects), 0) << "an equal list sends no notice";
  // No answer, an object without the list, and text that is no JSON each leave the last good names
  // in place.
  for (std::optional<std::string> body : {std::optional<std::string>(), std::optional<std::string>("{}"),
                                          std::optional<std::string>("not json")}) {
    m.refreshProjects();
    http.reply(body);
    queue.runReady();
  }
  EXPECT_THAT(m.projects(), ElementsAre("PhotoLab", "iOS26"));
}

// ---- login item, pages ---------------------------------------------------------------------

TEST_F(Model, LoginItem) {
  auto& m = make();
  std::vector<std::string> told;
  m.onLogin = [&](const std::string& t) { told.push_back(t); };
  m.setOpensAtLogin(true);
  EXPECT_EQ(m.login(), ports::LoginStatus::enabled);
  EXPECT_EQ(m.loginLabel(), "on");
  m.setOpensAtLogin(false);
  EXPECT_EQ(m.loginLabel(), "off");

  // The system accepts the change but wants the user's consent, so the model opens the settings
  // where it can be given.
  login.afterEnable = ports::LoginStatus::requiresApproval;
  m.setOpensAtLogin(true);
  EXPECT_EQ(login.settingsOpened, 1);

  login.error = "Operation not permitted";
  // The switch itself fails here: the reason is kept in loginFailed() and told, and the next
  // change that works clears it.
  m.setOpensAtLogin(false);
  EXPECT_EQ(m.loginFailed(), "Operation not permitted");
  EXPECT_THAT(told, ElementsAre("on", "off", "waits for Login Items in System Settings",
                                "didn't change: Operation not permitted"));
  login.error.reset();
  m.setOpensAtLogin(false);
  EXPECT_EQ(m.loginFailed(), std::nullopt);
  EXPECT_EQ(m.pages().size(), 5u);
}

TEST_F(Model, PhaseChangesStampAndReport) {
  auto& m = make();
  std::vector<Phase> phases;
  m.onPhase = [&](Phase p) { phases.push_back(p); };
  std::vector<std::string> order;
  auto sub = m.subscribe([&](const char* f) {
    // Field names are C strings, so strcmp compares their text; comparing the pointers would
    // depend on where each one is stored.
    if (!std::strcmp(f, fields::phaseAt) || !std::strcmp(f, fields::phase)) order.push_back(f);
  });
  m.show(Phase::pasted);
  EXPECT_EQ(m.phaseAt(), clock.now());
  // The time is set and announced before the phase, so an observer of the phase already reads the
  // matching time.
  EXPECT_THAT(order, ElementsAre("phaseAt", "phase"));
  // A fixed time set by hand takes the place of the clock for the stamps that follow.
  m.setFilmTime(12.5);
  m.show(Phase::failed);
  EXPECT_EQ(m.phaseAt(), 12.5);
  EXPECT_THAT(phases, ElementsAre(Phase::pasted, Phase::failed));
  m.showPerms(false, true);
  EXPECT_EQ(m.perms(), (Perms{false, true}));
  m.showLast(Result{"x", "x", 1, 1});
  EXPECT_EQ(m.last()->text, "x");
}

TEST_F(Model, MusicLogsThroughTheModel) {
  auto& m = make();
  ASSERT_TRUE(music.onLog);
  music.onLog({{"event", "music"}, {"state", "paused"}});
  EXPECT_EQ(logs.back().at("state"), "paused");
  // Taking away the model's log function takes away the one of the music player as well, so no
  // call to an empty function is left.
  m.setOnLog(nullptr);
  EXPECT_FALSE(music.onLog);
}

TEST_F(Model, AnswersAfterTheModelIsGoneDoNothing) {
  FakeStudio s;
  studio = &s;
  serving = true;
  auto& m = make();
  m.start();
  m.refreshProjects();
  m.transcribe({0.1f}, "Phone", false, [](Result) {});
  m.begin(0.4);
  // Copied so that the test can call them after the model that set them is gone.
  auto onState = engine.onState;
  auto onLevel = recorder.onLevel;
  model.reset();
  onState(EngineState::makeReady(1));
  onLevel(0.5f);
  s.hellos[0](StudioHello{"m", true});
  s.wordAsks[0](StudioWords{{"x"}, {}, std::nullopt});
  s.dictations[0].done(std::string("gone"));
  recorder.answers[0](std::string("Can't hear: the microphone didn't answer"));
  // The queue outlives the model here, so the timers of the take begun above still run and must
  // find that there is nothing left to act on.
  queue.advance(10);
  SUCCEED();
}

// A take while a backup or sync tool holds a write lock on the history: the
// main thread goes on, the row waits in memory, the user is told, and the
// row is written once the lock is gone.
TEST_F(Model, ATakeWhileAnotherProgramHoldsTheHistoryIsKeptToldAndWrittenLater) {
  // A static value shared by all tests, put back at the end. The short wait makes the write give
  // up quickly while the lock is held.
  History::busyWait = 0.05;
  auto& m = make();
  ready();
  settle();
  sqlite3* tool = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "history.sqlite").c_str(), &tool), SQLITE_OK);
  // IMMEDIATE takes SQLite's write lock at once, without a statement that writes, so other
  // connections cannot write until the rollback.
  ASSERT_EQ(sqlite3_exec(tool, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  take(2, "Said while the history was held.");
  EXPECT_EQ(m.phase(), Phase::pasted) << "the text is delivered all the same";
  ASSERT_TRUE(m.historyNote());
  EXPECT_NE(m.historyNote()->find("1 dictation waits"), std::string::npos) << *m.historyNote();
  EXPECT_EQ(m.status(), *m.historyNote()) << "the status line says it";
  EXPECT_EQ(m.history().waiting(), 1u);
  const bool logged = std::any_of(logs.begin(), logs.end(), [](const EventFields& f) {
    auto e = f.find("event"), error = f.find("error");
    return e != f.end() && e->second == "history" && error != f.end() && error->second.find("waits") != std::string::npos;
  });
  EXPECT_TRUE(logged);
  // The pasted phase ends after 0.6 s, and the note has to outlive it, since the row is still only
  // in memory.
  queue.advance(0.6);
  EXPECT_EQ(m.status(), *m.historyNote()) << "and goes on saying it while idle";

  sqlite3_exec(tool, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(tool);
  // The retry comes after this interval and writes the waiting row; the settle() below lets the
  // list and the total catch up.
  queue.advance(AppModel::historyRetry);
  settle();
  EXPECT_EQ(m.history().waiting(), 0u);
  EXPECT_EQ(m.total(), 1);
  ASSERT_EQ(m.results().size(), 1u);
  EXPECT_EQ(m.results()[0].text, "Said while the history was held.");
  EXPECT_EQ(m.historyNote(), std::nullopt);
  EXPECT_EQ(m.status(), "Cohere Transcribe");
  History::busyWait = 5;
}

// A history that cannot be read at start (here a folder in its place) is
// moved aside; the program runs on a new one and tells where the old one is.
TEST_F(Model, ADamagedHistoryAtStartIsMovedAsideAndTheUserToldWhere) {
  // A folder can't be opened as a database, and the entry inside it later proves that the old
  // contents were moved and not deleted.
  std::filesystem::create_directories(dir / "history.sqlite" / "inside");
  auto& m = make();
  ready();
  settle();
  ASSERT_TRUE(m.historyNote());
  std::filesystem::path moved;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("history.sqlite.damaged-", 0) == 0) moved = e.path();
  ASSERT_FALSE(moved.empty());
  EXPECT_TRUE(std::filesystem::is_directory(moved / "inside")) << "nothing of the old one is deleted";
  EXPECT_NE(m.historyNote()->find(moved.string()), std::string::npos) << *m.historyNote();
  take(1, "A new start.");
  // The new history takes entries at once, so the take is counted.
  EXPECT_EQ(m.total(), 1);
}

}  // namespace
}  // namespace murmelo
