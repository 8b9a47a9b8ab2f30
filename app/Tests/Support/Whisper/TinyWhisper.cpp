/*
 * Builds small Whisper model folders from stored reference files and hands out the values the
 * tests compare with. The weights are read afresh for each folder, quantised if asked, then passed
 * to the edit hook and written beside the config. The vocabulary goes separately into a hub cache,
 * at the path that its source resolves to.
 */
#include "Support/Whisper/TinyWhisper.h"

#include "Support/TempDir.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace testing_support::whisper {

namespace fs = std::filesystem;
using tensor::Tensor;

namespace {

bool endsWith(const std::string& s, const std::string& p) { return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0; }

// The layers a quantised conversion packs: every linear layer and the token table.
bool packed(const std::string& name, const Tensor& t) {
  // Only two-dimensional weights qualify, so a bias or a one-dimensional norm weight is left as it
  // is.
  if (t.ndim() != 2 || !endsWith(name, ".weight")) return false;
  return name == "decoder.token_embedding.weight" || name.find("attn.") != std::string::npos || endsWith(name, ".mlp1.weight") ||
         endsWith(name, ".mlp2.weight");
}

}  // namespace

fs::path referenceDir() { return WHISPER_REFERENCE_DIR; }

tensor::TensorMap referenceWeights() { return tensor::readSafetensors(referenceDir() / "weights.safetensors"); }

tensor::TensorMap expected() { return tensor::readSafetensors(referenceDir() / "expected.safetensors"); }

std::string expectedMetadata(const std::string& key) {
  const std::string bytes = testing_support::readText(referenceDir() / "expected.safetensors");
  uint64_t n = 0;
  // The file opens with the header length as a little-endian 64-bit number, so the bytes are taken
  // from the last to the first: 10 01 and six zeros in hex give 0x110, or 272 bytes of JSON from
  // offset 8.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
  return nlohmann::json::parse(bytes.substr(8, n))["__metadata__"][key].get<std::string>();
}

std::string expectedText() { return expectedMetadata("text"); }

std::string vocabularyJson() { return testing_support::readText(referenceDir() / "tokenizer.json"); }

void writeTinyWhisper(const fs::path& dir, const TinyOptions& options) {
  fs::create_directories(dir);
  tensor::TensorMap weights = referenceWeights();
  nlohmann::json config = nlohmann::json::parse(testing_support::readText(referenceDir() / "config.json"));
  if (options.quant) {
    tensor::TensorMap out;
    for (const auto& [name, t] : weights) {
      if (!packed(name, t)) {
        out[name] = t;
        continue;
      }
      const tensor::QuantWeight q = tensor::quantize(t, *options.quant, tensor::DType::F16);
      // Cuts the seven characters of .weight, so decoder.token_embedding.weight gets
      // decoder.token_embedding.scales and decoder.token_embedding.biases beside it.
      const std::string base = name.substr(0, name.size() - 7);
      out[name] = q.weight;
      out[base + ".scales"] = q.scales;
      out[base + ".biases"] = q.biases;
    }
    weights = std::move(out);
    config["quantization"] = {{"group_size", options.quant->groupSize}, {"bits", options.quant->bits}};
  }
  // Runs after the packing, so an edit of a quantised model sees the packed weights with their
  // scales and biases.
  if (options.edit) options.edit(weights);
  std::string text = config.dump(2);
  if (options.editConfig) text = options.editConfig(text);
  testing_support::writeText(dir / "config.json", text);
  // Converted checkpoints carry the alignment table as 64-bit integers.
  std::map<std::string, tensor::RawEntry> raw;
  if (auto it = weights.find("alignment_heads"); it != weights.end() && it->second.dtype() == tensor::DType::I32) {
    tensor::RawEntry entry{"I64", it->second.shape(), {}};
    const auto* values = static_cast<const int32_t*>(it->second.raw());
    for (int64_t i = 0; i < it->second.size(); ++i) {
      const int64_t v = values[i];
      entry.bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    raw.emplace(it->first, std::move(entry));
    // Erased last, as the steps above still read through the iterator, and erased at all so that
    // the name is not handed over twice, as I32 and as I64.
    weights.erase(it);
  }
  tensor::writeSafetensors(dir / "weights.safetensors", weights, {}, raw);
}

::whisper::VocabularySource tinyVocabulary(const fs::path& hubCache) {
  ::whisper::VocabularySource s;
  s.hubCache = hubCache;
  s.repo = "openai/whisper-large-v3-turbo";
  s.revision = "41f01f3fe87f28c78e2fbf8b568835947dd65ed9";
  return s;
}

void placeVocabulary(const ::whisper::VocabularySource& source) {
  const fs::path file = ::whisper::cachedFile(source);
  fs::create_directories(file.parent_path());
  testing_support::writeText(file, vocabularyJson());
}

}  // namespace testing_support::whisper
