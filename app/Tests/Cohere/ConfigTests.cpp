/*
 * Checks how a model's JSON configuration is read: the values taken, the fallbacks, and the
 * message when a document is refused. The tests start from one small valid document; the table
 * test edits a fresh copy per row and passes it through `read`, which turns a `ConfigError` into
 * text. A row therefore expects either a successful read, followed by a check of the result, or a
 * part of the message that names the offending key. Text that is no JSON object at all is tried
 * last, straight on `fromJson`.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "Cohere/CohereTranscribeConfig.h"

using namespace cohere;
using Json = nlohmann::json;

namespace {

// A document that passes every check, so that one edit in a row is the only reason for its
// outcome. The sizes depend on each other: the width 16 must divide by the 2 heads, and the kernel
// size must be odd. Keep that when changing them. The `unrelated` key shows that unknown keys are
// ignored.
Json baseDocument() {
  return Json::parse(R"({
    "model_type": "cohere_asr", "vocab_size": 300, "sample_rate": 16000, "max_audio_clip_s": 35,
    "encoder": {"d_model": 16, "ff_expansion_factor": 4, "n_heads": 2, "conv_kernel_size": 9, "n_layers": 2,
                "pos_emb_max_len": 64, "subsampling_conv_channels": 4, "subsampling_factor": 8, "feat_in": 16},
    "transf_decoder": {"config_dict": {"hidden_size": 16, "inner_size": 32, "num_attention_heads": 2, "num_layers": 2,
                                       "max_sequence_length": 24}},
    "unrelated": {"anything": [1, 2]}
  })");
}

// Returns the empty text on success, else the error's message. `out` is written only on success
// and keeps its old value otherwise. Exceptions of other types are not caught here, so a raw JSON
// exception leaking out of `fromJson` fails the test.
std::string read(const Json& doc, CohereTranscribeConfig* out = nullptr) {
  try {
    auto c = CohereTranscribeConfig::fromJson(doc.dump());
    if (out) *out = c;
    return "";
  } catch (const ConfigError& e) {
    return e.what();
  }
}

}  // namespace

TEST(CohereConfig, ReadsEveryField) {
  CohereTranscribeConfig c;
  // An assertion, because after a failed read `c` would still hold its defaults and each check
  // below would fail for no useful reason.
  ASSERT_EQ(read(baseDocument(), &c), "");
  EXPECT_EQ(c.modelType, "cohere_asr");
  EXPECT_EQ(c.vocabSize, 300);
  EXPECT_EQ(c.sampleRate, 16000);
  EXPECT_EQ(c.maxAudioClipS, 35);
  EXPECT_EQ(c.encoder.dModel, 16);
  EXPECT_EQ(c.encoder.ffExpansionFactor, 4);
  EXPECT_EQ(c.encoder.nHeads, 2);
  EXPECT_EQ(c.encoder.convKernelSize, 9);
  EXPECT_EQ(c.encoder.nLayers, 2);
  EXPECT_EQ(c.encoder.posEmbMaxLen, 64);
  EXPECT_EQ(c.encoder.subsamplingConvChannels, 4);
  EXPECT_EQ(c.encoder.subsamplingFactor, 8);
  EXPECT_EQ(c.encoder.featIn, 16);
  // The values that `decoder()` gives lie under `transf_decoder.config_dict` in the document.
  EXPECT_EQ(c.decoder().hiddenSize, 16);
  EXPECT_EQ(c.decoder().innerSize, 32);
  EXPECT_EQ(c.decoder().numAttentionHeads, 2);
  EXPECT_EQ(c.decoder().numLayers, 2);
  EXPECT_EQ(c.decoder().maxSequenceLength, 24);
  // Without either quantization key both optionals stay empty, which is different from a table
  // without rows.
  EXPECT_FALSE(c.quantization);
  EXPECT_FALSE(c.perLayerQuantization);
}

TEST(CohereConfig, TableOfDocuments) {
  // A row edits the base document, then expects success or an error. `check` is called only for
  // rows that must read.
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string error;  // empty: reads; else a part of the message
    std::function<void(const CohereTranscribeConfig&)> check;
  };
  // Fills the `check` column of rows that expect an error, where it is never called.
  auto none = [](const CohereTranscribeConfig&) {};
  const std::vector<Case> cases = {
      {"vocabulary from head", [](Json& d) { d.erase("vocab_size"); d["head"] = {{"num_classes", 77}}; }, "",
       [](const CohereTranscribeConfig& c) { EXPECT_EQ(c.vocabSize, 77); }},
      {"null vocabulary falls back to head", [](Json& d) { d["vocab_size"] = nullptr; d["head"] = {{"num_classes", 5}}; }, "",
       [](const CohereTranscribeConfig& c) { EXPECT_EQ(c.vocabSize, 5); }},
      {"neither vocabulary nor head", [](Json& d) { d.erase("vocab_size"); }, "key not found: \"head\"", none},
      {"vocabulary wins over a broken head", [](Json& d) { d["head"] = "nonsense"; }, "",
       [](const CohereTranscribeConfig& c) { EXPECT_EQ(c.vocabSize, 300); }},
      {"head without num_classes", [](Json& d) { d.erase("vocab_size"); d["head"] = Json::object(); }, "key not found: \"head.num_classes\"", none},
      {"quantization wins", [](Json& d) {
         // Next to the two defaults, a key names a layer. `false` leaves the layer unquantized,
         // `true` means the defaults, and an object gives the layer its own values.
         d["quantization"] = {{"group_size", 64}, {"bits", 4}, {"encoder.layers.0.feed_forward1.linear1", false},
                              {"lm_head", true}, {"decoder.core.layers.0.first_sub_layer.qkv_proj", {{"group_size", 32}, {"bits", 8}}}};
         // Differs from the values above in both numbers, so the checks can tell which of the two
         // keys was used.
         d["quantization_config"] = {{"group_size", 128}, {"bits", 8}};
       }, "", [](const CohereTranscribeConfig& c) {
         ASSERT_TRUE(c.quantization);
         EXPECT_EQ(c.quantization->bits, 4);
         EXPECT_EQ(c.quantization->groupSize, 64);
         // No mode is given in the document, so this is the default.
         EXPECT_EQ(c.quantization->mode, tensor::QuantMode::Affine);
         ASSERT_TRUE(c.perLayerQuantization);
         const auto& t = *c.perLayerQuantization;
         EXPECT_EQ(t.rows.size(), 2u);  // true adds no row
         // An empty result means "do not quantize". It comes from a stored row, unlike a layer
         // without a row, which gets the defaults.
         EXPECT_FALSE(t.lookup("encoder.layers.0.feed_forward1.linear1"));
         // `true` stored nothing, so the lookup falls back to the default of 4 bits. An unknown
         // name takes the same way and gets group size 64.
         EXPECT_EQ(t.lookup("lm_head")->bits, 4);
         EXPECT_EQ(t.lookup("decoder.core.layers.0.first_sub_layer.qkv_proj")->bits, 8);
         EXPECT_EQ(t.lookup("decoder.core.layers.0.first_sub_layer.qkv_proj")->groupSize, 32);
         EXPECT_EQ(t.lookup("anything.else")->groupSize, 64);
       }},
      {"only quantization_config", [](Json& d) { d["quantization_config"] = {{"group_size", 32}, {"bits", 8}, {"mode", "mxfp8"}}; }, "",
       [](const CohereTranscribeConfig& c) {
         ASSERT_TRUE(c.quantization);
         EXPECT_EQ(c.quantization->mode, tensor::QuantMode::MxFp8);
         // The second key supplies the defaults only; a per-layer table comes from `quantization`
         // alone.
         EXPECT_FALSE(c.perLayerQuantization);
       }},
      {"broken quantization_config fails even beside quantization", [](Json& d) {
         d["quantization"] = {{"group_size", 64}, {"bits", 4}};
         // Lacks `group_size`. The key is still parsed although `quantization` is complete and
         // would win, so the whole document is refused.
         d["quantization_config"] = {{"bits", 4}};
       }, "key not found: \"quantization_config.group_size\"", none},
      {"quantization without group_size", [](Json& d) { d["quantization"] = {{"bits", 4}}; }, "key not found: \"quantization.group_size\"", none},
      {"unknown mode", [](Json& d) { d["quantization"] = {{"group_size", 64}, {"bits", 4}, {"mode", "fancy"}}; }, "unknown quantization mode \"fancy\"", none},
      {"bits that no kernel runs", [](Json& d) { d["quantization"] = {{"group_size", 64}, {"bits", 7}}; }, "invalid value for key \"quantization\"", none},
      {"eos as text drops the table only", [](Json& d) {
         d["quantization"] = {{"group_size", 64}, {"bits", 4}};
         // A text here does not refuse the document. It only costs the per-layer table, while the
         // default quantization stays.
         d["eos_token_id"] = "three";
       }, "", [](const CohereTranscribeConfig& c) {
         EXPECT_TRUE(c.quantization);
         EXPECT_FALSE(c.perLayerQuantization);
       }},
      {"eos as a list keeps the table", [](Json& d) {
         d["quantization"] = {{"group_size", 64}, {"bits", 4}};
         // The JSON library turns this list into an array, because its first element is not a
         // text. The double braces in the next line make an object.
         d["eos_token_id"] = {1, 2};
         d["text_config"] = {{"eos_token_id", 3}};
       }, "", [](const CohereTranscribeConfig& c) { EXPECT_TRUE(c.perLayerQuantization); }},
      {"row that is neither flag nor object", [](Json& d) { d["quantization"] = {{"group_size", 64}, {"bits", 4}, {"lm_head", 3}}; }, "",
       [](const CohereTranscribeConfig& c) {
         // One malformed row drops the whole table, not just that row, and raises no error.
         EXPECT_TRUE(c.quantization);
         EXPECT_FALSE(c.perLayerQuantization);
       }},
      {"text for an integer", [](Json& d) { d["sample_rate"] = "16000"; }, "type mismatch for key \"sample_rate\"", none},
      {"missing model type", [](Json& d) { d.erase("model_type"); }, "key not found: \"model_type\"", none},
      {"missing encoder key", [](Json& d) { d["encoder"].erase("conv_kernel_size"); }, "key not found: \"encoder.conv_kernel_size\"", none},
      {"missing decoder key", [](Json& d) { d["transf_decoder"]["config_dict"].erase("max_sequence_length"); },
       "key not found: \"transf_decoder.config_dict.max_sequence_length\"", none},
      {"missing config_dict", [](Json& d) { d["transf_decoder"] = Json::object(); }, "key not found: \"transf_decoder.config_dict\"", none},
      {"encoder not an object", [](Json& d) { d["encoder"] = 3; }, "type mismatch for key \"encoder\"", none},
      {"heads that do not divide", [](Json& d) { d["encoder"]["n_heads"] = 3; }, "\"encoder.n_heads\"", none},
      {"decoder heads that do not divide", [](Json& d) { d["transf_decoder"]["config_dict"]["num_attention_heads"] = 5; },
       "\"transf_decoder.config_dict.num_attention_heads\"", none},
      {"zero heads", [](Json& d) { d["encoder"]["n_heads"] = 0; }, "\"encoder.n_heads\"", none},
      {"even kernel", [](Json& d) { d["encoder"]["conv_kernel_size"] = 8; }, "\"encoder.conv_kernel_size\": 8 is not odd", none},
      {"zero subsampling", [](Json& d) { d["encoder"]["subsampling_factor"] = 0; }, "\"encoder.subsampling_factor\"", none},
      {"subsampling that does not fit", [](Json& d) { d["encoder"]["subsampling_factor"] = 4; }, "\"encoder.subsampling_factor\"", none},
      {"huge width", [](Json& d) { d["encoder"]["d_model"] = 1 << 30; }, "\"encoder.d_model\"", none},
      {"negative layers", [](Json& d) { d["transf_decoder"]["config_dict"]["num_layers"] = -1; }, "\"transf_decoder.config_dict.num_layers\"", none},
      {"position table too large", [](Json& d) { d["transf_decoder"]["config_dict"]["max_sequence_length"] = 65536;
                                                 // 65536 positions times a width of 16384 make
                                                 // 1,073,741,824 values. The two sizes are refused
                                                 // together, and the message names the length.
                                                 d["transf_decoder"]["config_dict"]["hidden_size"] = 16384;
                                                 // 16384 divides by 16, so the check on heads passes
                                                 // and cannot be the cause of the error.
                                                 d["transf_decoder"]["config_dict"]["num_attention_heads"] = 16; },
       "\"transf_decoder.config_dict.max_sequence_length\"", none},
      {"relative table too large", [](Json& d) { d["encoder"]["pos_emb_max_len"] = 1 << 20; d["encoder"]["d_model"] = 256; }, "\"encoder.pos_emb_max_len\"", none},
      {"other sample rate", [](Json& d) { d["sample_rate"] = 8000; }, "\"sample_rate\"", none},
      {"integer too large", [](Json& d) { d["vocab_size"] = 1ll << 40; }, "\"vocab_size\"", none},
  };
  for (const auto& c : cases) {
    // A new copy for each row, so no edit reaches the next one.
    Json d = baseDocument();
    c.edit(d);
    CohereTranscribeConfig cfg;
    const std::string err = read(d, &cfg);
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.name;
      // The guard keeps a failed read from being reported a second time through checks on a
      // default configuration.
      if (err.empty()) c.check(cfg);
    } else {
      // Only a part of the message is compared, so its wording may change as long as the key is
      // named as expected. The full message is printed on failure.
      EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
    }
  }
  // Empty text, an unclosed object, an array at the top level and a cut-off literal. All must
  // surface as `ConfigError`, including `[1]`, which is valid JSON but no object.
  for (const char* bad : {"", "{", "[1]", "nul"})
    EXPECT_THROW(CohereTranscribeConfig::fromJson(bad), ConfigError) << bad;
}
