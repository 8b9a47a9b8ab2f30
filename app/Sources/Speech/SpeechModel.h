#pragma once

// The generation side of a speech model: the parameters a run takes, the
// output it gives, the interface every model implements and the registry
// through which a model kind's loader is found.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace speech {

// What a run of a model takes. The defaults are the values the engine passes
// to every run of every model.
struct GenerationParameters {
  int maxTokens = 1024;
  float temperature = 0;
  float topP = 1;
  int topK = 0;
  bool verbose = false;
  std::optional<std::string> language = "en";
  float chunkDuration = 30;    // seconds
  float minChunkDuration = 1;  // seconds
  float repetitionPenalty = 1;
  int repetitionContextSize = 32;
  std::optional<int> kvBits;
  int kvGroupSize = 64;
  int quantizedKVStart = 0;
  std::string task = "transcribe";

  bool operator==(const GenerationParameters&) const = default;
};

// One timed piece of a transcript, as a model may report it.
using SegmentValue = std::variant<double, std::string>;
using Segment = std::map<std::string, SegmentValue>;

// What a run gives. Callers that only want the transcript read `text`.
struct TranscriptionOutput {
  std::string text;
  std::optional<std::vector<Segment>> segments;
  std::optional<std::string> language;
  int promptTokens = 0;
  int generationTokens = 0;
  int totalTokens = 0;
  double promptTps = 0;        // tokens per second
  double generationTps = 0;    // tokens per second
  double totalTime = 0;        // seconds
  double peakMemoryUsage = 0;  // gigabytes

  bool operator==(const TranscriptionOutput&) const = default;
};

// One event of a streamed run: a text fragment, or the final output.
struct StreamEvent {
  std::optional<std::string> text;
  std::optional<TranscriptionOutput> output;
};

// A loaded speech model. Not safe for concurrent use: the owner calls it from
// one thread at a time.
class SpeechModel {
 public:
  virtual ~SpeechModel() = default;

  // Mono 32-bit samples at sampleRate() in, a transcript out. May throw; the
  // engine turns any exception into an empty transcript.
  virtual TranscriptionOutput generate(std::span<const float> audio, const GenerationParameters& parameters) = 0;

  virtual int sampleRate() const { return 16000; }
  virtual GenerationParameters defaultParameters() const { return {}; }

  // Words the next runs may put into the model's prompt as context. Models
  // without a prompt ignore them.
  virtual void setContextWords(const std::string& words) { (void)words; }

  // Pays a first run's one-time costs ahead of the first take: by default a
  // run of `audio` whose text is dropped. A model may do less where that has
  // the same effect.
  virtual void warmUp(std::span<const float> audio, const GenerationParameters& parameters) { (void)generate(audio, parameters); }

  // A run delivered as events; the default gives the whole text at once and
  // then the output.
  virtual std::vector<StreamEvent> stream(std::span<const float> audio, const GenerationParameters& parameters);

  // The generation entries for audio of any channel count, frames of
  // `channels` interleaved samples (channels on the last axis): two or more
  // channels are averaged to one before the run.
  TranscriptionOutput generateChannels(std::span<const float> audio, size_t channels,
                                       const GenerationParameters& parameters);
  std::vector<StreamEvent> streamChannels(std::span<const float> audio, size_t channels,
                                          const GenerationParameters& parameters);
};

// Frames of `channels` interleaved samples averaged to one sample each; a
// partial frame at the end is dropped. One channel is returned as it is.
std::vector<float> mono(std::span<const float> audio, size_t channels);

// What the user reads when a model folder's "config.json" (the file at
// `configFile`) could not be read: missing, or there and unreadable.
std::string unreadableConfig(const std::filesystem::path& configFile);

// The kinds of model the engine knows how to load.
inline constexpr const char* kCohereKind = "cohere";
inline constexpr const char* kWhisperKind = "whisper";

// Makes a loaded model from a model folder, or throws an exception whose
// what() is the message the user sees.
using Loader = std::function<std::unique_ptr<SpeechModel>(const std::filesystem::path& folder)>;

// Thrown by loadModel() when no loader of that kind has been registered.
class NoLoader : public std::runtime_error {
 public:
  explicit NoLoader(const std::string& kind);
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// Registers (or replaces; an empty function removes) the loader of a kind.
// Thread-safe. A model module calls this once at start-up, for example
// registerLoader(kCohereKind, …).
void registerLoader(const std::string& kind, Loader loader);
bool hasLoader(const std::string& kind);

// Runs the kind's loader on the folder. Throws NoLoader, or whatever the loader throws.
std::unique_ptr<SpeechModel> loadModel(const std::string& kind, const std::filesystem::path& folder);

}  // namespace speech
