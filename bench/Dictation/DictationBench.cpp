// Key release to pasted text, measured whole.
//
// Runs the program's own dictation path on a full-size model folder
// (CohereBench's seeded random weights, q4 and q8) with the real components:
// the recorder fed a speech-like take through its capture callback and
// stopped at key-up, the start-chime filter, the engine (voice check, trim,
// queue, model, clean-up with 50 replacements and 200 words), the hop back to
// the main queue, the paste (through a backend that only keeps the text: the
// bench runs without a display), the history insert into a real SQLite file
// and the event log line. Prints each stage's median and share.
//
// Seeded random weights never choose end-of-text, so the bench's loader ends
// each run after 3 tokens per second of trimmed speech, the last step being
// where the real checkpoint would choose end-of-text: the same decoder work
// as a user with the real model waits for. The model's text (random pieces)
// is replaced by an English sentence of that length before the clean-up.
//
//   DictationBench [--quant q4|q8] [--threads N] [--runs N] [--keep DIR]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <queue>
#include <thread>

#include "../Support/CohereFolder.h"
#include "../Support/Measure.h"
#include "Cohere/CohereTranscribe.h"
#include "Cohere/Trim.h"
#include "Murmelo/App+Log.h"
#include "Murmelo/Cleanup.h"
#include "Murmelo/Engine.h"
#include "Murmelo/Keys.h"
#include "Murmelo/Recorder.h"
#include "Murmelo/Sound.h"
#include "Murmelo/Store.h"
#include "Tensor/ThreadPool.h"

namespace {

namespace fs = std::filesystem;
using namespace murmelo;

using bench::loadAverage;
using bench::median;
using bench::now;

// The main queue on a thread of its own, with real delays (the recorder's
// watchdog must not fire before the input has opened).
class BenchMainQueue final : public platform::MainQueue {
 public:
  BenchMainQueue() : worker_([this] { loop(); }) {}
  ~BenchMainQueue() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }
  void post(platform::Task task) override { after(0, std::move(task)); }
  void after(double seconds, platform::Task task) override {
    std::lock_guard lock(mutex_);
    tasks_.push({now() + std::max(seconds, 0.0), ++order_, std::move(task)});
    wake_.notify_all();
  }
  bool onMain() const override { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  struct Item {
    double at;
    long order;
    platform::Task task;
    bool operator>(const Item& o) const { return at != o.at ? at > o.at : order > o.order; }
  };
  void loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (tasks_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const double wait = tasks_.top().at - now();
      if (wait > 0) {
        wake_.wait_for(lock, std::chrono::duration<double>(wait));
        continue;
      }
      auto task = tasks_.top().task;
      tasks_.pop();
      lock.unlock();
      platform::runGuarded(task, "bench main");
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> tasks_;
  long order_ = 0;
  bool stopping_ = false;
  std::thread worker_;  // last: started once the rest exists
};

// A microphone whose input hands the bench its chunk callback.
class BenchCapture final : public Capture {
 public:
  struct Input final : CaptureInput {
    void close() override {}
  };
  MicPicked pick(const std::optional<std::string>&) override { return {"bench", "Bench microphone"}; }
  std::unique_ptr<CaptureInput> open(const MicPicked&, Chunk chunk) override {
    std::lock_guard lock(mutex_);
    chunk_ = std::move(chunk);
    opened_.notify_all();
    return std::make_unique<Input>();
  }
  // Waits for the input to open, then delivers the take as the sound server would, in 20 ms chunks.
  void speak(const std::vector<float>& take) {
    Chunk chunk;
    {
      std::unique_lock lock(mutex_);
      opened_.wait(lock, [&] { return static_cast<bool>(chunk_); });
      chunk = std::move(chunk_);
      chunk_ = nullptr;
    }
    for (size_t i = 0; i < take.size(); i += 320)
      chunk(std::vector<float>(take.begin() + static_cast<long>(i), take.begin() + static_cast<long>(std::min(take.size(), i + 320))));
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  Chunk chunk_;
};

class KeepingPaste final : public platform::PasteBackend {
 public:
  void copy(const std::string& text, bool) override { clipboard = text; }
  bool sendPaste(bool) override { return true; }
  bool permitted() const override { return true; }
  void ask() override {}
  std::string clipboard;
};

// What one take's stages took, in seconds, stamped by the components' callbacks.
struct Stamps {
  std::mutex mutex;
  double modelStart = 0, modelEnd = 0, cleanupStart = 0, cleanupEnd = 0;
};

const char* kWords[] = {"the", "meeting", "moved", "to", "Thursday", "so", "please", "send", "your", "notes", "before",
                        "noon", "and", "check", "that", "Kubernetes", "cluster", "is", "ready", "for", "review"};

std::string sentence(int tokens) {
  std::string out;
  for (int i = 0; i < tokens * 3 / 4 + 1; ++i) {
    if (i > 0) out.push_back(' ');
    out.append(kWords[i % std::size(kWords)]);
  }
  return out + ".";
}

// The real model, ended after a fixed number of tokens per second of what it hears.
class FixedLengthModel final : public speech::SpeechModel {
 public:
  FixedLengthModel(std::unique_ptr<speech::SpeechModel> inner, Stamps& stamps) : inner_(std::move(inner)), stamps_(stamps) {}
  speech::TranscriptionOutput generate(std::span<const float> audio, const speech::GenerationParameters& parameters) override {
    const double start = now();
    speech::GenerationParameters p = parameters;
    const int tokens = std::max(1, static_cast<int>(3.0 * static_cast<double>(audio.size()) / 16000.0 + 0.5));
    p.maxTokens = std::min(p.maxTokens, tokens);
    auto out = inner_->generate(audio, p);
    steps = out.generationTokens;
    out.text = sentence(out.generationTokens);
    std::lock_guard lock(stamps_.mutex);
    stamps_.modelStart = start;
    stamps_.modelEnd = now();
    return out;
  }
  void setContextWords(const std::string& words) override { inner_->setContextWords(words); }
  int steps = 0;

 private:
  std::unique_ptr<speech::SpeechModel> inner_;
  Stamps& stamps_;
};

Vocabulary realisticVocabulary() {
  Vocabulary v;
  for (int i = 0; i < 200; ++i) v.words.push_back("Word" + std::to_string(i) + (i % 3 ? "ix" : "Corp"));
  for (int i = 0; i < 50; ++i) v.replacements.push_back({"phrase " + std::to_string(i) + " here", "Replacement" + std::to_string(i)});
  v.replacements.push_back({"Kubernetes", "K8s"});
  return v;
}

// A take of speech-like sound: voiced stretches with short pauses, as a person talks.
std::vector<float> take(double seconds) {
  auto audio = bench::speechLike(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < audio.size(); ++i)
    if ((i / 8000) % 5 == 4) audio[i] *= 0.02f;
  return audio;
}

const char* kStages[] = {"recorder stop (take handed on)",
                         "start-chime filter",
                         "queue hop, voice check and trim",
                         "model",
                         "clean-up",
                         "back to the main queue",
                         "paste",
                         "history insert",
                         "event log line"};
constexpr size_t kStageCount = std::size(kStages);

int run(const std::string& quant, int threads, int runs, const fs::path& folder) {
  tensor::ThreadPool::setThreads(threads);
  BenchMainQueue main;
  platform::setMainQueue(&main);
  KeepingPaste pasteBackend;
  Paster::use(&pasteBackend);

  const fs::path scratch = fs::temp_directory_path() / ("murmelo-dictation-bench-" + std::to_string(getpid()));
  const fs::path models = scratch / "models";
  fs::create_directories(models);
  fs::create_directory_symlink(fs::absolute(folder), directory(VoiceModel::cohere4, models));

  Stamps stamps;
  FixedLengthModel* model = nullptr;
  speech::registerLoader(speech::kCohereKind, [&](const fs::path& dir) -> std::unique_ptr<speech::SpeechModel> {
    auto m = std::make_unique<FixedLengthModel>(cohere::CohereTranscribeModel::fromDirectory(dir), stamps);
    model = m.get();
    return m;
  });
  Engine engine(
      [&](const std::string& raw, const Vocabulary& vocabulary) {
        const double start = now();
        auto text = Cleanup::apply(raw, vocabulary);
        std::lock_guard lock(stamps.mutex);
        stamps.cleanupStart = start;
        stamps.cleanupEnd = now();
        return text;
      },
      models);
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<EngineState> state;
  engine.onState = [&](const EngineState& s) {
    std::lock_guard lock(mutex);
    state = s;
    changed.notify_all();
  };
  const double loadStart = now();
  engine.load(VoiceModel::cohere4);
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return state && state->kind != EngineState::loading; });
    if (state->kind != EngineState::ready) {
      std::fprintf(stderr, "the model did not load: %s\n", state->message.c_str());
      return 1;
    }
  }
  std::printf("%s, %d threads: model loaded (load and warm-up) in %.2f s, the warm-up decoding %d steps; load average %s\n",
              quant.c_str(), threads, now() - loadStart, model->steps, loadAverage().c_str());

  History history(scratch / "history.sqlite");
  const Vocabulary vocabulary = realisticVocabulary();
  BenchCapture capture;
  Recorder recorder(capture);
  recorder.micFile.reset();

  for (double seconds : {5.0, 15.0}) {
    const auto audio = take(seconds);
    std::vector<std::vector<double>> stages(kStageCount);
    std::vector<double> totals, pastes;
    double first = 0;
    for (int r = 0; r <= runs; ++r) {
      // The take: the recorder opens its input and the user speaks.
      recorder.start(nullptr);
      capture.speak(audio);

      // Key-up.
      const double up = now();
      auto samples = recorder.stop();
      const double stopped = now();
      samples = Chime::unheard(std::move(samples), 8000);  // the start chime sounded half a second in
      const double filtered = now();
      double back = 0, pasted = 0, inserted = 0, logged = 0;
      std::promise<void> over;
      engine.transcribe(std::move(samples), vocabulary, [&](Result result) {
        main.post([&, result] {
          back = now();
          const auto outcome = Paster::paste(result.text, true);
          pasted = now();
          history.add(Dictation{std::nullopt, std::chrono::system_clock::now(), result.text, "bench", result.talk, result.wait});
          inserted = now();
          applog::appendLog(scratch, applog::dictationFields(result, outcome, {"", "cohere-transcribe-q4", false, std::nullopt}),
                            std::chrono::system_clock::now());
          logged = now();
          over.set_value();
        });
      });
      over.get_future().wait();
      std::lock_guard lock(stamps.mutex);
      const double marks[] = {up, stopped, filtered, stamps.modelStart, stamps.modelEnd, stamps.cleanupEnd, back, pasted, inserted, logged};
      // The first take after the load shows what the warm-up left undone; it is reported on its own.
      if (r == 0) {
        first = pasted - up;
        continue;
      }
      for (size_t s = 0; s < kStageCount; ++s) stages[s].push_back(marks[s + 1] - marks[s]);
      totals.push_back(logged - up);
      pastes.push_back(pasted - up);
    }
    const double total = median(totals);
    std::printf("  %.0f s take, %d tokens, median of %d (first take after the load %.3f s); load average %s\n", seconds, model->steps,
                runs, first, loadAverage().c_str());
    for (size_t s = 0; s < kStageCount; ++s) {
      const double m = median(stages[s]);
      std::printf("    %-34s %8.2f ms  %5.1f %%\n", kStages[s], m * 1000, total > 0 ? 100 * m / total : 0);
    }
    std::printf("    %-34s %8.2f ms\n", "key-up to pasted", median(pastes) * 1000);
    std::printf("    %-34s %8.2f ms\n", "key-up to the log line", total * 1000);
  }
  speech::registerLoader(speech::kCohereKind, nullptr);
  platform::setMainQueue(nullptr);
  Paster::use(nullptr);
  fs::remove_all(scratch);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> quants = {"q4", "q8"};
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  int runs = 5;
  std::optional<fs::path> keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--quant") quants = {v};
    else if (a == "--threads") threads = std::max(1, std::atoi(v.c_str()));
    else if (a == "--runs") runs = std::max(1, std::atoi(v.c_str()));
    else if (a == "--keep") keep = v;
  }
  for (const auto& q : quants) {
    const auto dir = keep ? *keep / q : fs::temp_directory_path() / ("murmelo-dictation-bench-" + q);
    if (!fs::exists(dir / "model.safetensors")) bench::writeCohereFolder(dir, bench::cohereConfig(q == "q8" ? 8 : 4));
    const int rc = run(q, threads, runs, dir);
    if (!keep) fs::remove_all(dir);
    if (rc != 0) return rc;
  }
  return 0;
}
