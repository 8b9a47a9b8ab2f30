#include "Engine.h"

#include <exception>

#include "Platform/Clock.h"

namespace murmelo {
namespace {

constexpr int kSampleRate = 16000;

}  // namespace

Engine::Engine(Cleanup cleanup, std::filesystem::path models)
    : cleanup_(std::move(cleanup)), models_(std::move(models)), queue_("murmelo.engine") {}

// The queue is the last member, so it is destroyed first: it runs what is
// still queued, with every other member alive, then joins.
Engine::~Engine() = default;

const speech::GenerationParameters& Engine::parameters() {
  static const speech::GenerationParameters p;
  return p;
}

const speech::GenerationParameters& Engine::warmUpParameters() {
  static const speech::GenerationParameters p = [] {
    speech::GenerationParameters w = parameters();
    w.maxTokens = 4;
    return w;
  }();
  return p;
}

const char* Engine::loaderKind(VoiceModel model) {
  return model == VoiceModel::whisperTurbo ? speech::kWhisperKind : speech::kCohereKind;
}

void Engine::report(const State& state) {
  if (!onState) return;
  try {
    onState(state);
  } catch (...) {
    // The owner's callback failing must not stop the queue's work.
  }
}

void Engine::load(VoiceModel model) {
  model_ = model;
  report(State::makeLoading());
  queue_.async([this, model] { loadWork(model); });
}

void Engine::loadWork(VoiceModel model) {
  const double start = platform::clock().now();
  // The old model goes before anything new is read, so only one model's
  // weights are ever held; a failed load leaves none.
  loaded_.reset();

  const std::string id = rawValue(model);
  if (!isDownloaded(model, models_)) {
    report(State::makeFailed(id + " is not on this Mac yet (" + repo(model) + ")"));
    return;
  }

  std::string failure;
  try {
    loaded_ = speech::loadModel(loaderKind(model), directory(model, models_));
    // The first run carries one-time costs; pay them now rather than on the first take.
    const std::vector<float> warmUp(kSampleRate, 0.001f);
    loaded_->setContextWords("");
    loaded_->warmUp(warmUp, warmUpParameters());
    report(State::makeReady(platform::clock().now() - start));
    return;
  } catch (const speech::NoLoader&) {
    failure = id + " can't run in this build yet";
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
  }
  if (failure.empty()) failure = id + " didn't load";
  loaded_.reset();
  report(State::makeFailed(failure));
}

void Engine::transcribe(std::vector<float> samples, Vocabulary vocabulary, std::function<void(Result)> done) {
  const double talk = static_cast<double>(samples.size()) / kSampleRate;
  const double noted = platform::clock().now();
  auto work = std::make_shared<std::tuple<std::vector<float>, Vocabulary, std::function<void(Result)>>>(
      std::move(samples), std::move(vocabulary), std::move(done));
  queue_.async([this, work, talk, noted] {
    auto& [s, v, d] = *work;
    transcribeWork(s, v, talk, noted, d);
  });
}

void Engine::transcribeWork(const std::vector<float>& samples, const Vocabulary& vocabulary, double talk,
                            double noted, const std::function<void(Result)>& done) {
  std::string raw;
  try {
    const cohere::Heard heard = cohere::listen(samples, kSampleRate);
    if (!heard.voice && onDrop) {
      try {
        onDrop(heard, talk);
      } catch (...) {
      }
    }
    const std::vector<float> trimmed = cohere::trimSilence(samples, kSampleRate, heard);
    if (!trimmed.empty()) raw = run(trimmed, "", parameters());
  } catch (...) {
    // A model that fails on one take gives no text for it; the take still ends.
    raw.clear();
  }

  std::string text = raw;
  if (cleanup_) {
    try {
      text = cleanup_(raw, vocabulary);
    } catch (...) {
      text = raw;
    }
  }
  Result result{std::move(text), std::move(raw), talk, platform::clock().now() - noted};
  if (!done) return;
  try {
    done(std::move(result));
  } catch (...) {
  }
}

std::string Engine::run(std::span<const float> samples, const std::string& hint, const speech::GenerationParameters& parameters) {
  if (!loaded_) return "";
  loaded_->setContextWords(hint);
  return loaded_->generate(samples, parameters).text;
}

}  // namespace murmelo
