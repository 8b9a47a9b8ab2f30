// Checkpoints that must not load, each with a message that names the fault.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Support/TempDir.h"
#include "Support/Whisper/TinyWhisper.h"
#include "Whisper/WhisperModel.h"

namespace tw = testing_support::whisper;
namespace fs = std::filesystem;
using tensor::Tensor;

namespace {

// Returns an edit of the configuration text that sets one key, or removes it when the value is
// null: setting("n_text_layer", nullptr) makes the size missing, not null. Key and value are
// captured by copy because the edit runs later, when the checkpoint is written.
std::function<std::string(const std::string&)> setting(const std::string& key, nlohmann::json value) {
  return [key, value](const std::string& text) {
    auto doc = nlohmann::json::parse(text);
    if (value.is_null()) doc.erase(key);
    else doc[key] = value;
    return doc.dump();
  };
}

// Overwrites the tensor of that name or adds it if there is none. The cases use both:
// "encoder.conv1.weight" is replaced, "decoder.extra" is new.
std::function<void(tensor::TensorMap&)> replacing(const std::string& name, Tensor t) {
  return [name, t](tensor::TensorMap& w) { w[name] = t; };
}

// Loads and returns the error's message, or "" when it loaded.
std::string loadError(const fs::path& model, const fs::path& hub) {
  // The vocabulary is in the cache before each load, so the error can't be about fetching it.
  auto vocabulary = tw::tinyVocabulary(hub);
  tw::placeVocabulary(vocabulary);
  try {
    whisper::WhisperModel::fromDirectory(model, vocabulary);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

TEST(WhisperLoad, BadCheckpointsFailWithTheirFault) {
  // The options hold, in order, the quantisation, an edit of the tensors and an edit of the
  // configuration; each case fills only the one it needs. The message is a part of the expected
  // error, not all of it.
  struct Case {
    const char* what;
    tw::TinyOptions options;
    std::string message;
  };
  // Each case breaks one thing in an otherwise good checkpoint. The width 1 << 20 is the 1048576
  // in its message, and 7 heads leave a remainder of 4 in a width of 32. The channels-first kernel
  // holds as many values as the right one, 32 × 3 × 16 = 1536, so only its shape gives it away.
  // The packed scales arrive without the configuration entry that would explain them.
  std::vector<Case> cases = {
      {"an absurd width", {{}, {}, setting("n_audio_state", 1 << 20)}, "\"n_audio_state\": 1048576 is outside"},
      {"a negative vocabulary", {{}, {}, setting("n_vocab", -1)}, "\"n_vocab\": -1 is outside"},
      {"an absurd text context", {{}, {}, setting("n_text_ctx", 1000000000)}, "\"n_text_ctx\""},
      {"heads that do not divide the width", {{}, {}, setting("n_audio_head", 7)}, "7 heads do not divide n_audio_state 32"},
      {"another window length", {{}, {}, setting("n_audio_ctx", 3000)}, "\"n_audio_ctx\""},
      {"a missing size", {{}, {}, setting("n_text_layer", nullptr)}, "key not found: \"n_text_layer\""},
      {"a size that is text", {{}, {}, setting("n_mels", "sixteen")}, "\"n_mels\": expected an integer"},
      {"another model", {{}, {}, setting("model_type", "cohere_asr")}, "not a Whisper model"},
      {"a vocabulary larger than the token table", {{}, {}, setting("n_vocab", 20)}, "beyond the model's 20 tokens"},
      {"a three-bit quantisation", {{}, {}, setting("quantization", {{"group_size", 32}, {"bits", 3}})}, "\"quantization.bits\""},
      {"a missing tensor", {{}, [](tensor::TensorMap& w) { w.erase("decoder.blocks.1.mlp2.bias"); }, {}},
       "Parameter decoder.blocks.1.mlp2.bias of TextDecoder was not given"},
      {"a channels-first kernel", {{}, replacing("encoder.conv1.weight", Tensor({32, 16, 3}, tensor::DType::F16)), {}},
       "Shape mismatch for parameter encoder.conv1.weight: expected [32, 3, 16], got [32, 16, 3]"},
      {"integers where floats belong", {{}, replacing("decoder.ln.weight", Tensor({32}, tensor::DType::I32)), {}},
       "decoder.ln.weight holds I32"},
      {"a tensor of no layer", {{}, replacing("decoder.extra", Tensor({1}, tensor::DType::F16)), {}}, "Key decoder.extra not found"},
      {"packed weights without a quantisation", {{}, replacing("decoder.blocks.0.mlp1.scales", Tensor({128, 1}, tensor::DType::F16)), {}},
       "has no \"quantization\""},
  };
  for (auto& c : cases) {
    // A fresh folder for each case, so one fault can't hide behind another's files.
    testing_support::TempDir dir;
    tw::writeTinyWhisper(dir / "model", c.options);
    const std::string error = loadError(dir / "model", dir / "hub");
    // A checkpoint that loads after all gives "", which contains none of the messages, so that
    // fails here too.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
}

TEST(WhisperLoad, IntegerTablesTranscriptionDoesNotUseAreSkipped) {
  testing_support::TempDir dir;
  // This edit changes nothing. It makes sure the checkpoint really holds the table, without which
  // the test would pass with nothing to skip.
  tw::writeTinyWhisper(dir / "model", {{}, [](tensor::TensorMap& w) { ASSERT_TRUE(w.count("alignment_heads")); }, {}});
  EXPECT_EQ(loadError(dir / "model", dir / "hub"), "");
}

// These faults lie in the files themselves, so they are made after a good checkpoint is written
// and not through its options.
TEST(WhisperLoad, UnreadableFilesFailWithTheirFault) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no configuration", [](const fs::path& m) { fs::remove(m / "config.json"); }, "\"config.json\" couldn't be opened"},
      {"a configuration that is not JSON", [](const fs::path& m) { testing_support::writeText(m / "config.json", "{n_mels"); },
       "not valid JSON"},
      {"no weights", [](const fs::path& m) { fs::remove(m / "weights.safetensors"); }, "no .safetensors files found"},
      {"an unknown element type",
       [](const fs::path& m) {
         std::string bytes = testing_support::readText(m / "weights.safetensors");
         // The header comes before the data in a safetensors file, so the first match is a
         // tensor's element type.
         const size_t at = bytes.find("\"F16\"");
         // Five characters replace five, so the header keeps its length and the offsets stay
         // right; the unknown type is the only fault.
         bytes.replace(at, 5, "\"F64\"");
         testing_support::writeText(m / "weights.safetensors", bytes);
       },
       "F64"},
      {"a cut file",
       [](const fs::path& m) {
         const std::string bytes = testing_support::readText(m / "weights.safetensors");
         // The sizes recorded at the front still describe the whole file, while half of its bytes
         // are gone.
         testing_support::writeText(m / "weights.safetensors", bytes.substr(0, bytes.size() / 2));
       },
       "runs past the end of the file"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    tw::writeTinyWhisper(dir / "model");
    // Must come between writing and loading: earlier there is nothing to spoil, and later the load
    // has already succeeded.
    c.spoil(dir / "model");
    const std::string error = loadError(dir / "model", dir / "hub");
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
}
