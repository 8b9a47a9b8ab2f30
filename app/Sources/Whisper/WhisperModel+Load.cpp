// Checkpoint loading: the configuration read and checked, the vocabulary
// found or fetched, the weights mapped and checked against the layers (names,
// shapes, types) before any is used.
#include <algorithm>
#include <exception>
#include <future>
#include <system_error>

#include "Platform/Files.h"
#include "Tensor/Safetensors.h"
#include "Whisper/WhisperModel.h"

namespace whisper {

namespace fs = std::filesystem;

namespace {

bool endsWith(const std::string& s, const std::string& p) { return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0; }

// Tensors a checkpoint may carry that transcription does not use.
bool unused(const std::string& name) { return name == "alignment_heads"; }

// The checkpoint's files mapped and checked against the layers, into `weights`.
void readWeights(WhisperModel& model, const WhisperConfig& config, const fs::path& directory, tensor::TensorMap& weights) {
  const std::string failed = "Failed to load Whisper checkpoint from " + directory.string() + ": ";
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) throw WhisperLoadError("Cannot list the model folder " + directory.string() + ": " + ec.message());
  for (const auto& entry : it)
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) throw WhisperLoadError(failed + "no .safetensors files found");

  try {
    // Entries of types no layer holds (the alignment table is written as
    // 64-bit integers): skipped when transcription does not use them.
    tensor::OtherEntries others;
    for (const auto& f : files)
      for (auto& [name, t] : tensor::readSafetensors(f, &others))
        if (!unused(name)) weights[name] = std::move(t);
    for (const auto& [name, dtype] : others)
      if (!unused(name)) throw tensor::Error("Tensor " + name + " has dtype " + dtype + ", which the model cannot use");
    if (config.quantization) {
      model.quantize([&](const std::string& path, tensor::Module&) -> std::optional<tensor::QuantParams> {
        if (!weights.count(path + ".scales")) return std::nullopt;
        return config.quantization;
      });
    } else {
      for (const auto& [name, t] : weights)
        if (endsWith(name, ".scales")) throw tensor::Error("the tensor " + name + " is quantised but config.json has no \"quantization\"");
    }
    model.update(weights);
  } catch (const tensor::Error& e) {
    throw WhisperLoadError(failed + e.what());
  }
}

}  // namespace

std::unique_ptr<WhisperModel> WhisperModel::fromDirectory(const fs::path& directory, const VocabularySource& vocabulary) {
  const auto configFile = directory / "config.json";
  auto text = platform::readFile(configFile, 1u << 20);
  if (!text) throw WhisperLoadError(speech::unreadableConfig(configFile));
  const WhisperConfig config = WhisperConfig::fromJson(*text);
  auto model = std::make_unique<WhisperModel>(config);

  // A cached vocabulary (a JSON text of some 50 000 entries, a tenth of a
  // second to read) is read beside the weights; one still to fetch is
  // fetched on this thread, as before. Its faults still come first.
  std::error_code cachedError;
  const bool cached = fs::is_regular_file(cachedFile(vocabulary), cachedError);
  auto vocabularyRead =
      std::async(cached ? std::launch::async : std::launch::deferred, [&vocabulary] { return loadVocabulary(vocabulary); });
  std::exception_ptr weightsFault;
  tensor::TensorMap weights;
  try {
    readWeights(*model, config, directory, weights);
  } catch (...) {
    weightsFault = std::current_exception();
  }
  model->tokenizer = std::make_unique<WhisperTokenizer>(vocabularyRead.get());
  for (const char* special : {"<|endoftext|>", "<|startoftranscript|>", "<|transcribe|>", "<|notimestamps|>"}) {
    auto id = model->tokenizer->special(special);
    if (!id) throw WhisperLoadError(std::string("The Whisper vocabulary has no token ") + special);
    if (*id >= config.nVocab)
      throw WhisperLoadError(std::string("The Whisper vocabulary's token ") + special + " (" + std::to_string(*id) + ") is beyond the model's " +
                             std::to_string(config.nVocab) + " tokens");
  }

  for (int id : model->tokenizer->nonSpeech())
    if (id < config.nVocab) model->nonSpeech_.push_back(id);
  // Decoding chooses among the ordinary tokens and end-of-text, which come first.
  const int eot = *model->tokenizer->special("<|endoftext|>");

  if (weightsFault) std::rethrow_exception(weightsFault);
  model->eval();
  model->decoder.scoreFirst(eot + 1);
  model->weights_ = std::move(weights);
  return model;
}

}  // namespace whisper
