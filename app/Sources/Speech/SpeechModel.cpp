/*
 * Supplies the shared behaviour of speech models and a process-wide table of loaders. Interleaved
 * audio is averaged to one channel and then handed to the model's own generate or stream. Loaders
 * are stored by kind under a mutex, and loadModel looks one up and runs it on a folder.
 */
#include "Speech/SpeechModel.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <system_error>

#include "Speech/Chunk.h"

namespace speech {

std::vector<StreamEvent> SpeechModel::stream(std::span<const float> audio, const GenerationParameters& parameters) {
  TranscriptionOutput output = generate(audio, parameters);
  std::vector<StreamEvent> events;
  // The text is copied into its event before the output is moved into the last one; swapping the
  // two steps would read a moved-from string. Empty text gets no event of its own, so a run
  // without speech yields just the output.
  if (!output.text.empty()) events.push_back(StreamEvent{output.text, std::nullopt});
  events.push_back(StreamEvent{std::nullopt, std::move(output)});
  return events;
}

std::vector<float> mono(std::span<const float> audio, size_t channels) {
  if (channels == 0) return {};
  // The count is capped before the cast because a larger size_t could become a negative int.
  return averageChannels(audio, static_cast<int>(std::min<size_t>(channels, INT_MAX)));
}

TranscriptionOutput SpeechModel::generateChannels(std::span<const float> audio, size_t channels,
                                                  const GenerationParameters& parameters) {
  if (channels == 1) return generate(audio, parameters);
  // The averaged vector is a temporary that lives until the call returns, so the span stays valid
  // during the run but must not be kept by the model.
  return generate(mono(audio, channels), parameters);
}

std::vector<StreamEvent> SpeechModel::streamChannels(std::span<const float> audio, size_t channels,
                                                     const GenerationParameters& parameters) {
  if (channels == 1) return stream(audio, parameters);
  return stream(mono(audio, channels), parameters);
}

std::string unreadableConfig(const std::filesystem::path& configFile) {
  std::error_code ec;
  // The error_code overload does not throw; a check that fails is reported as a missing file.
  const bool exists = std::filesystem::exists(configFile, ec);
  return std::string("The file \"config.json\" couldn't be ") + (exists ? "read" : "opened because there is no such file") +
         " (" + configFile.string() + ")";
}

NoLoader::NoLoader(const std::string& kind)
    : std::runtime_error("This build can't run " + kind + " models yet"), kind_(kind) {}

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, Loader> loaders;
};

Registry& registry() {
  // Built on first use, so registering from another file's static initialiser finds it ready.
  static Registry r;
  return r;
}

}  // namespace

void registerLoader(const std::string& kind, Loader loader) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (loader)
    r.loaders[kind] = std::move(loader);
  else
    r.loaders.erase(kind);
}

bool hasLoader(const std::string& kind) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.loaders.count(kind) != 0;
}

std::unique_ptr<SpeechModel> loadModel(const std::string& kind, const std::filesystem::path& folder) {
  // A copy, so replacing or removing the kind during a load leaves the running loader intact.
  // Since the mutex is not recursive, running it unlocked also lets a loader call the registry
  // itself.
  Loader loader;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loaders.find(kind);
    if (it == r.loaders.end()) throw NoLoader(kind);
    loader = it->second;  // run outside the lock: loading takes seconds
  }
  auto model = loader(folder);
  // An empty result becomes an exception, so callers get a model or a throw, not null.
  if (!model) throw std::runtime_error("The " + kind + " loader gave no model for " + folder.string());
  return model;
}

}  // namespace speech
