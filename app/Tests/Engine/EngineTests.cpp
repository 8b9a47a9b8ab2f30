/*
 * Runs the engine against a fake speech model and checks what it reports for loads and for takes
 * of audio. The fixture registers a scripted loader, and the engine's callbacks append strings to
 * one event log under a lock. A test asks for work, blocks until the log holds the expected number
 * of events, then reads the states, results and model calls. Gates hold a load at a known point
 * and a manual clock gives exact durations. Callbacks can arrive from the engine's queue, so a
 * test reads shared data after waiting for the event that follows it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <future>
#include <mutex>

#include "Murmelo/Engine.h"
#include "Support/Engine/FakeSpeechModel.h"
#include "Support/ManualClock.h"
#include "Support/TempDir.h"

using namespace murmelo;
using testing_support::FakeSpeechModel;
using testing_support::FakeSpeechScript;
using testing_support::Gate;
namespace fs = std::filesystem;

namespace {

constexpr int kRate = 16000;

std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<size_t>(seconds * kRate), 0.0f); }

// `seconds` of take with a loud square wave from `from` to `to`.
std::vector<float> voice(double seconds, double from, double to) {
  // Precondition: `to` must not exceed `seconds`, because the loop writes by index without a
  // bounds check. voice(3.0, 1.0, 2.0) gives 48000 samples, of which 16000 to 31999 are loud.
  auto take = silence(seconds);
  for (size_t j = static_cast<size_t>(from * kRate); j < static_cast<size_t>(to * kRate); ++j)
    take[j] = (j % 2) ? -0.2f : 0.2f;
  return take;
}

// The load time of a ready state is left out of the text, so event lists compare equal on any
// clock; tests that care about the time compare `states` instead.
std::string describe(const EngineState& s) {
  switch (s.kind) {
    case EngineState::loading: return "loading";
    case EngineState::ready: return "ready";
    case EngineState::failed: return "failed: " + s.message;
  }
  return "?";
}

// An engine over a models folder, with a fake Cohere loader and every report
// written down in the order it came.
class EngineTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The Whisper folder is created too although no loader is registered for its kind here, so
    // loading it fails for want of a loader and not for want of files.
    for (auto m : {VoiceModel::cohere4, VoiceModel::cohere8, VoiceModel::whisperTurbo}) {
      fs::create_directories(directory(m, models));
      testing_support::writeText(directory(m, models) / "config.json", "{}");
    }
    speech::registerLoader(speech::kCohereKind, [this](const fs::path& folder) -> std::unique_ptr<speech::SpeechModel> {
      const std::string name = folder.filename().string();
      Gate* gate = nullptr;
      std::string fail;
      std::function<void()> during;
      {
        // Copies what the script asks for and lets go of the lock before waiting. Holding it
        // through the gate would deadlock: a second load reports "loading" on the test's thread,
        // and note() needs the same mutex.
        std::lock_guard lock(mutex);
        loaderCalls.push_back(name);
        if (gates.count(name)) gate = gates[name];
        if (loadFailures.count(name)) fail = loadFailures[name];
        during = loaderDuring;
      }
      // The gate comes before the clock step, so a test that holds the gate sees the clock as it
      // was before the load took any time.
      if (gate) gate->wait();
      if (during) during();
      if (!fail.empty()) throw std::runtime_error(fail);
      auto model = std::make_unique<FakeSpeechModel>(name, script);
      std::lock_guard lock(mutex);
      lastModel = model.get();
      return model;
    });
    engine = std::make_unique<Engine>(
        [](const std::string& raw, const Vocabulary& v) {
          return "clean[" + raw + "]" + std::to_string(v.words.size());
        },
        models);
    engine->onState = [this](const EngineState& s) { note(describe(s), s); };
    engine->onDrop = [this](const cohere::Heard& h, double talk) {
      note("drop: " + h.why + " " + std::to_string(talk), std::nullopt);
    };
  }

  void TearDown() override {
    // Queued work still uses the loader, the script and the callbacks into this fixture, so the
    // engine must finish before anything else is taken down.
    engine.reset();  // drains the queue first
    speech::registerLoader(speech::kCohereKind, nullptr);
    platform::setClock(nullptr);
  }

  // The event and its state go in under one lock, so whoever has waited for the event also finds
  // the state. `states` skips drops and dones, so its indexes differ from those of `events` once
  // takes are logged.
  void note(const std::string& event, std::optional<EngineState> state) {
    std::lock_guard lock(mutex);
    events.push_back(event);
    if (state) states.push_back(*state);
    changed.notify_all();
  }

  void transcribe(std::vector<float> take, Vocabulary v = {}) {
    engine->transcribe(std::move(take), std::move(v), [this](Result r) {
      {
        // The result is stored before its "done" event, so waiting for that event guarantees the
        // result is there. The inner scope ends first because note() locks the same non-recursive
        // mutex.
        std::lock_guard lock(mutex);
        results.push_back(r);
      }
      note("done: " + r.raw, std::nullopt);
    });
  }

  // Waits (without a time step of its own) until `count` events have come.
  std::vector<std::string> waitFor(size_t count) {
    std::unique_lock lock(mutex);
    // This timeout runs on real time, not on the manual clock. On timeout the test is marked
    // failed but goes on, with the shorter list of events that did come.
    if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= count; }))
      ADD_FAILURE() << "only " << events.size() << " of " << count << " events came";
    return events;
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(script.mutex);
    return script.calls;
  }

  testing_support::TempDir dir;
  fs::path models = dir / "models";
  FakeSpeechScript script;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::vector<EngineState> states;
  std::vector<Result> results;
  std::vector<std::string> loaderCalls;
  // Plain pointers to gates that live in the test body, keyed by folder name; a gate must outlive
  // the load that waits on it.
  std::map<std::string, Gate*> gates;
  std::map<std::string, std::string> loadFailures;
  std::function<void()> loaderDuring;
  // Owned by the engine, not by the fixture, so it may be read only while the engine still holds
  // that model.
  FakeSpeechModel* lastModel = nullptr;
  std::unique_ptr<Engine> engine;
};

}  // namespace

TEST_F(EngineTest, LoadsThenWarmsUp) {
  testing_support::ManualClock clock;
  platform::setClock(&clock);
  loaderDuring = [&] { clock.advance(1.5); };
  script.during = [&] { clock.advance(0.25); };

  EXPECT_EQ(engine->model(), VoiceModel::cohere4);
  engine->load(VoiceModel::cohere8);
  EXPECT_EQ(engine->model(), VoiceModel::cohere8);
  {
    std::lock_guard lock(mutex);
    ASSERT_GE(events.size(), 1u);  // loading comes on the calling thread, before load returns
    EXPECT_EQ(events[0], "loading");
  }
  EXPECT_EQ(waitFor(2), (std::vector<std::string>{"loading", "ready"}));
  // The loader moves the clock by 1.5 s and the warm-up run by 0.25 s, which makes 1.75 exactly.
  EXPECT_EQ(states[1], EngineState::makeReady(1.75));  // from the start of the load to the end of the warm-up
  // The warm-up: one second at 0.001, no hint, the engine's parameters but a
  // few tokens only: a model that never chooses end-of-text must not decode to
  // its step limit before it is ready.
  EXPECT_EQ(calls(), (std::vector<std::string>{"cohere-transcribe-q8:16000:"}));
  EXPECT_FLOAT_EQ(lastModel->lastFirst, 0.001f);
  speech::GenerationParameters warmUp = Engine::parameters();
  warmUp.maxTokens = 4;
  EXPECT_EQ(lastModel->lastParameters, warmUp);
  EXPECT_EQ(Engine::parameters(), speech::GenerationParameters{});
}

TEST_F(EngineTest, TranscribesTheTrimmedVoiceAndCleansTheText) {
  engine->load(VoiceModel::cohere4);
  // Waiting for "ready" before setting the clock and the script keeps the warm-up out of the
  // measured wait: the 0.5 s comes from the take's own run.
  waitFor(2);
  testing_support::ManualClock clock;
  platform::setClock(&clock);
  script.during = [&] { clock.advance(0.5); };
  transcribe(voice(3.0, 1.0, 2.0), Vocabulary{{"Voxaro", "Cadenzo"}, {}});
  EXPECT_EQ(waitFor(3).back(), "done: text from cohere-transcribe-q4");
  ASSERT_EQ(results.size(), 1u);
  // Talk time is the whole 3.0 s take, although the model got just 0.75 s to 2.25 s of it, which
  // is 1.5 s or 24000 samples. The 2 after the bracket is the number of vocabulary words handed to
  // the cleanup.
  EXPECT_EQ(results[0], (Result{"clean[text from cohere-transcribe-q4]2", "text from cohere-transcribe-q4", 3.0, 0.5}));
  // The model saw 250 ms either side of the loud second, and no hint, with the engine's parameters.
  EXPECT_EQ(calls().back(), "cohere-transcribe-q4:24000:");
  EXPECT_EQ(lastModel->lastParameters, Engine::parameters());
}

TEST_F(EngineTest, WorkRunsInTheOrderAsked) {
  Gate first;
  gates["cohere-transcribe-q4"] = &first;
  engine->load(VoiceModel::cohere4);
  engine->load(VoiceModel::cohere8);
  transcribe(voice(2.0, 0.5, 1.5));
  // Holds the check until the first load is stuck in the loader, with the second load and the take
  // queued behind it.
  first.reached();
  // Both loads said loading at once; nothing else happened while the first load waits.
  EXPECT_EQ(waitFor(2), (std::vector<std::string>{"loading", "loading"}));
  first.open();
  // The take waited for both loads and their warm-ups, and the second model answered it.
  EXPECT_EQ(waitFor(5), (std::vector<std::string>{"loading", "loading", "ready", "ready",
                                                  "done: text from cohere-transcribe-q8"}));
  EXPECT_EQ(engine->model(), VoiceModel::cohere8);
  EXPECT_EQ(loaderCalls, (std::vector<std::string>{"cohere-transcribe-q4", "cohere-transcribe-q8"}));
}

TEST_F(EngineTest, TheWaitIncludesTimeQueuedBehindALoad) {
  testing_support::ManualClock clock;
  platform::setClock(&clock);
  Gate loading;
  gates["cohere-transcribe-q4"] = &loading;
  loaderDuring = [&] { clock.advance(2.0); };
  script.during = [&] { clock.advance(0.25); };
  engine->load(VoiceModel::cohere4);
  loading.reached();
  // Must come before the gate opens: the clock still stands at zero, so the wait counts 2.0 for
  // the load, 0.25 for the warm-up and 0.25 for the run, 2.5 in all.
  transcribe(voice(4.0, 1.0, 3.0));  // noted now, then queued behind the load
  loading.open();
  EXPECT_EQ(waitFor(3).back(), "done: text from cohere-transcribe-q4");
  EXPECT_EQ(states[1], EngineState::makeReady(2.25));
  EXPECT_EQ(results[0].talk, 4.0);
  EXPECT_EQ(results[0].wait, 2.5);  // the load, its warm-up and the run itself
}

// Each case first gets a working model, then makes a second load fail, and shows that the next
// take gets empty text rather than an answer from the earlier model.
TEST_F(EngineTest, AFailedLoadLeavesNoModel) {
  struct Case {
    std::string name;
    VoiceModel model;
    std::function<void(EngineTest&)> arrange;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"not on this Mac", VoiceModel::cohere8,
       [](EngineTest& t) { fs::remove(directory(VoiceModel::cohere8, t.models) / "config.json"); },
       "failed: cohere-transcribe-q8 is not on this Mac yet (beshkenadze/cohere-transcribe-03-2026-mlx-8bit)"},
      {"the loader throws", VoiceModel::cohere8,
       [](EngineTest& t) { t.loadFailures["cohere-transcribe-q8"] = "model.safetensors is cut short"; },
       "failed: model.safetensors is cut short"},
      {"no loader for the kind", VoiceModel::whisperTurbo, [](EngineTest&) {},
       "failed: whisper-large-v3-turbo can't run in this build yet"},
      {"the warm-up throws", VoiceModel::cohere8, [](EngineTest& t) { t.script.failWith = "out of memory"; },
       "failed: out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is rebuilt by hand for each case. The engine goes first so that no late callback
    // writes into the lists being cleared, and SetUp puts back the config.json that the first case
    // removes.
    TearDown();
    events.clear();
    states.clear();
    results.clear();
    script.failWith.clear();
    script.calls.clear();
    loadFailures.clear();
    SetUp();
    engine->load(VoiceModel::cohere4);
    ASSERT_EQ(waitFor(2).back(), "ready");
    c.arrange(*this);
    engine->load(c.model);
    EXPECT_EQ(waitFor(4)[3], c.failure);
    // Cleared before the take, so that empty text can't be put down to the script still throwing;
    // the unchanged call count then shows that no model was asked.
    script.failWith.clear();
    const size_t before = calls().size();
    transcribe(voice(2.0, 0.5, 1.5));
    EXPECT_EQ(waitFor(5)[4], "done: ");  // the old model went with the failed load
    EXPECT_EQ(results.at(0).text, "clean[]0");
    EXPECT_EQ(calls().size(), before);
  }
}

TEST_F(EngineTest, BeforeAnyLoadATakeGivesEmptyText) {
  transcribe(voice(2.0, 0.5, 1.5));
  EXPECT_EQ(waitFor(1), (std::vector<std::string>{"done: "}));
  EXPECT_EQ(results[0].talk, 2.0);
  // The cleanup runs even on empty raw text, with zero vocabulary words, and no drop is reported:
  // the sole event is "done".
  EXPECT_EQ(results[0].text, "clean[]0");
  EXPECT_GE(results[0].wait, 0.0);
}

TEST_F(EngineTest, ATakeWithoutAVoiceIsDroppedOnce) {
  engine->load(VoiceModel::cohere4);
  waitFor(2);
  transcribe(silence(1.0));
  transcribe({});
  // Two events from the load, then a drop and a done for each of the two takes, make six.
  const auto seen = waitFor(6);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 2, seen.end()),
            (std::vector<std::string>{
                "drop: quiet, and nothing in it rose well above that quiet for 100 ms 1.000000", "done: ",
                "drop: shorter than 20 ms 0.000000", "done: "}));
  EXPECT_EQ(results[1].talk, 0.0);
  EXPECT_EQ(calls().size(), 1u);  // the warm-up only: no silent take reached the model
}

TEST_F(EngineTest, AModelThatThrowsGivesEmptyTextAndOneDone) {
  engine->load(VoiceModel::cohere4);
  waitFor(2);
  {
    std::lock_guard lock(script.mutex);
    // Fails a single run, unlike `failWith`, which stays until cleared. The second take's text
    // shows that the engine keeps its model after a failed run, whereas a failed load loses it.
    script.failNext.push_back("the decoder fell over");
  }
  transcribe(voice(2.0, 0.5, 1.5));
  transcribe(voice(2.0, 0.5, 1.5));  // behind it in the queue: it answers after the first's only done
  const auto seen = waitFor(4);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 2, seen.end()),
            (std::vector<std::string>{"done: ", "done: text from cohere-transcribe-q4"}));
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].text, "clean[]0");
}

TEST_F(EngineTest, WithoutACleanupTheRawTextStands) {
  // An empty cleanup function and no state or drop callbacks: the engine has to work with none of
  // them set.
  Engine plain({}, models);
  std::promise<Result> got;
  plain.load(VoiceModel::cohere4);
  plain.transcribe(voice(2.0, 0.5, 1.5), {}, [&](Result r) { got.set_value(r); });
  // Taking the future after the work was queued is fine, since the promise keeps a value that was
  // set earlier.
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Result r = f.get();
  EXPECT_EQ(r.text, "text from cohere-transcribe-q4");
  EXPECT_EQ(r.raw, r.text);
}
