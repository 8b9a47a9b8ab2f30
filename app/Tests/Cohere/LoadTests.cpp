/*
 * Writes tiny checkpoints into temporary folders, loads them with
 * CohereTranscribeModel::fromDirectory and checks either the model that results or the exact text
 * of the error. TinyOptions steers what is written: the naming scheme, the quantisation, the float
 * type, and an edit function that changes the tensor map before it is saved. The last tests call
 * the helpers behind loading directly, for key renaming, query/key/value fusing, kernel layouts
 * and the failure report. One test also runs the encoder on several kernel paths and compares
 * their outputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "Cohere/CohereTranscribe.h"
#include "Cohere/CohereTranscribeAudio.h"
#include "Speech/Mel.h"
#include "Tensor/Kernels.h"
#include "Support/Cohere/TinyCohere.h"
#include "Support/Cohere/TinySentencePiece.h"
#include "Support/TempDir.h"

using namespace cohere;
namespace tc = testing_support::cohere;
using tensor::Tensor;

namespace {

// Returns the message of the exception that loading throws, or an empty string if the folder
// loads. A test that expects a fault therefore fails on its text comparison when no fault is
// raised.
std::string loadError(const std::filesystem::path& dir) {
  try {
    CohereTranscribeModel::fromDirectory(dir);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Copies the model's float parameters, widened to F32, into a map keyed by parameter name, so that
// two models can be compared with ==, exactly and without regard to order. F16 and BF16 values are
// widened by toF32 first, because f32() reads the data as 32-bit floats.
std::map<std::string, std::vector<float>> values(CohereTranscribeModel& m) {
  std::map<std::string, std::vector<float>> out;
  for (auto& [name, p] : m.parameterMap()) {
    // Parameters of an integer dtype, as packed weights have, hold codes and not numbers, so they
    // stay out of the comparison.
    if (!tensor::isFloat(p->value.dtype())) continue;
    Tensor f = p->value.toF32();
    out[name] = std::vector<float>(f.f32(), f.f32() + f.size());
  }
  return out;
}

}  // namespace

TEST(CohereLoad, BothNamingSchemesGiveTheSameParameters) {
  for (bool quant : {false, true}) {
    testing_support::TempDir a, b;
    tc::TinyOptions o;
    if (quant) o.quant = tensor::QuantParams{32, 4, tensor::QuantMode::Affine};
    tc::writeTinyCohere(a.path(), o);
    // The same options are written again with only the naming scheme changed, so a difference
    // between the two models can come only from how names are mapped and tensors are rearranged.
    o.checkpointNames = true;
    tc::writeTinyCohere(b.path(), o);
    auto ma = CohereTranscribeModel::fromDirectory(a.path());
    auto mb = CohereTranscribeModel::fromDirectory(b.path());
    EXPECT_EQ(values(*ma), values(*mb)) << (quant ? "quantised" : "float");
    auto la = ma->parameterList(), lb = mb->parameterList();
    // The lists are compared by position, so both models must also register their parameters in
    // the same order. The size check is an ASSERT because the loop indexes lb with la's length.
    ASSERT_EQ(la.size(), lb.size());
    for (size_t i = 0; i < la.size(); ++i) {
      EXPECT_EQ(la[i].name, lb[i].name);
      EXPECT_EQ(la[i].shape, lb[i].shape) << la[i].name;
    }
    if (quant) {
      EXPECT_TRUE(ma->lmHead.quantization());
      // A quantised layer keeps its codes packed in 32-bit words, so the weight's dtype is U32
      // whatever the number of bits.
      EXPECT_EQ(ma->lmHead.matrix().weight.dtype(), tensor::DType::U32);
      EXPECT_TRUE(ma->decoder.core.layers[0]->firstSubLayer.qkvProj.quantization());
      EXPECT_FALSE(ma->encoder.subsampling.out.quantization());  // width 8: stored as floats, loaded as floats
    }
    // The packed weights stay in the mapped file.
    EXPECT_TRUE(ma->lmHead.weight.value.borrowed());
    // The encoder and decoder of the default tiny model are equally wide, so no projection is made
    // between them.
    EXPECT_FALSE(ma->bridgeProj);
  }
}

TEST(CohereLoad, EveryFormatAndFloatTypeLoadsAndRuns) {
  struct Case { std::optional<tensor::QuantParams> q; tensor::DType type; };
  // QuantParams takes the group size first and then the bits: {32, 8} means 8-bit codes with a
  // scale for every 32 columns. The float type applies to the tensors that are not packed, so the
  // rows mix packed formats with different float types.
  const Case cases[] = {
      {std::nullopt, tensor::DType::F16}, {std::nullopt, tensor::DType::BF16},
      {tensor::QuantParams{32, 8, tensor::QuantMode::Affine}, tensor::DType::BF16},
      {tensor::QuantParams{32, 4, tensor::QuantMode::MxFp4}, tensor::DType::F32},
      {tensor::QuantParams{32, 8, tensor::QuantMode::MxFp8}, tensor::DType::F16},
      {tensor::QuantParams{16, 4, tensor::QuantMode::NvFp4}, tensor::DType::F32},
  };
  std::vector<float> second(16000);
  for (size_t i = 0; i < second.size(); ++i) second[i] = 0.2f * std::sin(0.05f * static_cast<float>(i));
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    tc::TinyOptions o;
    o.quant = c.q;
    o.floatType = c.type;
    o.checkpointNames = true;
    tc::writeTinyCohere(dir.path(), o);
    auto m = CohereTranscribeModel::fromDirectory(dir.path());
    speech::GenerationParameters p;
    auto out = m->generate(second, p);
    EXPECT_EQ(out.promptTokens, 10);
    // The prompt takes 10 of the 24 positions, which leaves at most 14 steps. The weights are not
    // set up to predict a given word here, so an end-of-text token may stop the run sooner and
    // only the upper limit can be checked.
    EXPECT_LE(out.generationTokens, 24 - 10);
  }
}

// The fast path may multiply packed weights in bf16 or in 8-bit integers (see
// roundsToBf16, roundsToInt8Blocks); over the whole encoder the result stays close
// to the reference path's, on the fast path and on AVX2's.
TEST(CohereLoad, QuantisedEncoderFastPathStaysCloseToTheReference) {
  std::vector<float> samples(32000);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.2f * std::sin(0.03f * static_cast<float>(i)) + 0.05f * std::sin(0.31f * static_cast<float>(i));
  // 32000 samples give 1 + 32000 / 160 = 201 feature frames, which the encoder shortens about
  // eightfold, to some 25. That is well over the 8 that the check on dim(1) asks for.
  const Tensor features = CohereTranscribeAudio::computeFeatures(samples, speech::melFilters(16000, 512, 16, 0, 8000), 512, 400, 160);
  for (int bits : {4, 8}) {
    SCOPED_TRACE(bits);
    testing_support::TempDir dir;
    tc::TinyOptions o;
    o.quant = tensor::QuantParams{32, bits, tensor::QuantMode::Affine};
    tc::writeTinyCohere(dir.path(), o);
    auto m = CohereTranscribeModel::fromDirectory(dir.path());
    // The kernel path is set outside the model and holds until it is set again. The reference
    // output must therefore be computed before the loop switches paths, and the same model and
    // features serve for every path.
    tensor::kernels::setPath(tensor::kernels::Path::Reference);
    auto [reference, referenceLength] = m->encoder(features);
    // AVX2's 8-bit frames as well, which a processor without AVX-512 takes.
    for (auto path : {tensor::kernels::Path::Fast, tensor::kernels::Path::Avx2}) {
      tensor::kernels::setPath(path);
      auto [fast, fastLength] = m->encoder(features);
      ASSERT_EQ(fast.shape(), reference.shape());
      ASSERT_GT(reference.dim(1), 8) << "enough frames for the many-frame products";
      EXPECT_EQ(fastLength, referenceLength);
      double squares = 0, worst = 0;
      for (int64_t i = 0; i < reference.size(); ++i) {
        squares += std::pow(reference.f32()[i], 2);
        worst = std::max(worst, static_cast<double>(std::fabs(fast.f32()[i] - reference.f32()[i])));
      }
      // The largest single error is measured against the root mean square of the reference output,
      // so the bound does not depend on the scale of the tiny weights. With an rms of 0.5, a bound
      // of 0.02 allows a deviation of 0.01 in any one value.
      const double rms = std::sqrt(squares / static_cast<double>(reference.size()));
      // Frames in one 8-bit code a value (a scale for every 32 columns) stray about twice as far as bf16 ones.
      const tensor::QuantWeight& W = m->encoder.layers[0]->feedForward1.linear1.matrix();
      // The kernels are asked, for this weight and this number of frames, whether they round to
      // 8-bit blocks. The first layer's linear1 stands for the whole encoder in choosing between
      // the two bounds.
      const double bound = tensor::kernels::roundsToInt8Blocks(W, reference.dim(1)) ? 0.05 : 0.02;
      EXPECT_LT(worst, bound * rms) << "rms " << rms << " path " << static_cast<int>(path);
    }
    // Put the fast path back, since the setting would otherwise carry over to the next bit width
    // and to later tests in the same process.
    tensor::kernels::setPath(tensor::kernels::Path::Fast);
  }
}

TEST(CohereLoad, BridgeProjectionFollowsTheWidths) {
  testing_support::TempDir dir, extra;
  tc::TinyOptions o;
  // The decoder stays 32 wide, so an encoder of 64 needs a projection from 64 to 32.
  o.encoderWidth = 64;
  o.checkpointNames = true;
  tc::writeTinyCohere(dir.path(), o);
  auto m = CohereTranscribeModel::fromDirectory(dir.path());
  ASSERT_TRUE(m->bridgeProj);
  EXPECT_EQ(m->bridgeProj->inFeatures(), 64);
  // Equal widths: a checkpoint with bridge tensors has one tensor too many.
  tc::TinyOptions same;
  // The edit sees names as they will stand in the file, hence the checkpoint's name for the bridge
  // here. The error reports the module's name, bridge_proj.weight, and lists the checkpoint's name
  // as its alias.
  same.edit = [](tensor::TensorMap& w) { w["encoder_decoder_proj.weight"] = Tensor({32, 32}); };
  same.checkpointNames = true;
  tc::writeTinyCohere(extra.path(), same);
  const std::string err = loadError(extra.path());
  EXPECT_NE(err.find("Unexpected tensor bridge_proj.weight"), std::string::npos) << err;
  EXPECT_NE(err.find("accepted_aliases=encoder_decoder_proj.weight; optional_by_config=true; model_type=cohere_asr, bits=none, group_size=none, "
                     "per_layer_quantization=absent"),
            std::string::npos)
      << err;
}

// Each case damages one thing in an otherwise good checkpoint and compares the whole message, so
// changing the wording, the alias order or the closing configuration summary breaks these cases.
// Messages use the model's own parameter names even when the file uses the checkpoint's names.
TEST(CohereLoad, InventoryFaultsGiveTheirMessages) {
  const tensor::QuantParams q4{32, 4, tensor::QuantMode::Affine};
  struct Case {
    const char* name;
    bool checkpointNames;
    std::optional<tensor::QuantParams> quant;
    std::function<void(tensor::TensorMap&)> edit;
    std::string expected;
  };
  const std::string summary = "model_type=cohere_asr, bits=none, group_size=none, per_layer_quantization=absent";
  const std::string qsummary = "model_type=cohere_asr, bits=4, group_size=32, per_layer_quantization=present";
  // The model holds query, key and value as one fused qkv_proj, so a missing linear_v or value_net
  // is reported as the fused tensor that could not be built. In the mismatched companions case,
  // lm_head is 32 wide with groups of 32, giving one scale per row; biases with two columns then
  // no longer match scales of [pieces, 1].
  const std::vector<Case> cases = {
      {"missing value projection", true, std::nullopt, [](tensor::TensorMap& w) { w.erase("encoder.layers.1.self_attn.linear_v.weight"); },
       "Missing required tensor encoder.layers.1.self_attn.qkv_proj.weight. accepted_aliases=none; optional_by_config=false; " + summary},
      {"missing decoder value net", true, std::nullopt, [](tensor::TensorMap& w) { w.erase("transf_decoder._decoder.layers.0.first_sub_layer.value_net.bias"); },
       "Missing required tensor decoder.core.layers.0.first_sub_layer.qkv_proj.bias. accepted_aliases=transf_decoder._decoder.layers.0.first_sub_layer.qkv_proj.bias, "
       "transf_decoder.decoder.layers.0.first_sub_layer.qkv_proj.bias; optional_by_config=false; " + summary},
      {"unexpected tensor", false, std::nullopt, [](tensor::TensorMap& w) { w["encoder.layers.0.extra.weight"] = Tensor({2}); },
       "Unexpected tensor encoder.layers.0.extra.weight does not match any module parameter of the model. accepted_aliases=none; optional_by_config=false; " + summary},
      {"packed without scales", false, q4, [](tensor::TensorMap& w) { w.erase("lm_head.scales"); },
       "Packed quantized tensor lm_head.weight is missing matching .scales companion. sibling_keys=[\"lm_head.bias\", \"lm_head.biases\", \"lm_head.weight\"]. "
       "accepted_aliases=log_softmax.mlp.layer0.weight; optional_by_config=false; " + qsummary},
      {"mismatched companions", false, q4, [](tensor::TensorMap& w) { w["lm_head.biases"] = Tensor({tc::tinyPieces().size() > 0 ? static_cast<int64_t>(tc::tinyPieces().size()) : 1, 2}); },
       "Quantized tensor lm_head.weight has incompatible companion shapes: scales=[" + std::to_string(tc::tinyPieces().size()) + ", 1], biases=[" +
           std::to_string(tc::tinyPieces().size()) + ", 2]. accepted_aliases=log_softmax.mlp.layer0.weight; optional_by_config=false; " + qsummary},
      {"companion without a parameter", false, q4, [](tensor::TensorMap& w) { w["encoder.ghost.scales"] = Tensor({1}); },
       "Quantized companion tensor encoder.ghost.scales does not resolve to any module parameter of the model. accepted_aliases=none; optional_by_config=false; " + qsummary},
      {"a used tensor of a dtype the model cannot have", true, std::nullopt,
       [](tensor::TensorMap& w) { w.erase("encoder.layers.0.conv.batch_norm.running_mean"); },
       "Tensor encoder.layers.0.conv.batch_norm.running_mean has dtype I64, which the model cannot use. " + summary},
      {"shape mismatch", false, std::nullopt, [](tensor::TensorMap& w) { w["decoder.core.final_layer_norm.weight"] = Tensor({31}); },
       "Shape mismatch for decoder.core.final_layer_norm.weight: expected [32], got [31]. accepted_aliases=transf_decoder._decoder.final_layer_norm.weight, "
       "transf_decoder.decoder.final_layer_norm.weight; optional_by_config=false; " + summary},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    tc::TinyOptions o;
    o.checkpointNames = c.checkpointNames;
    // This case is recognised by its name, so the text here and in the table must stay the same.
    // The edit erases the float running_mean, and the raw entry takes its place with 32 values of
    // 8 bytes, 256 bytes in all.
    if (std::string(c.name) == "a used tensor of a dtype the model cannot have")
      o.raw["encoder.layers.0.conv.batch_norm.running_mean"] = {"I64", {32}, std::string(32 * 8, '\0')};
    o.quant = c.quant;
    o.edit = c.edit;
    tc::writeTinyCohere(dir.path(), o);
    EXPECT_EQ(loadError(dir.path()), c.expected) << c.name;
  }
}

TEST(CohereLoad, FolderFaults) {
  testing_support::TempDir dir;
  tc::writeTinyCohere(dir.path());
  // The extension is matched with regard to case, so a file ending in .SAFETENSORS does not count
  // as weights.
  std::filesystem::rename(dir / "model.safetensors", dir / "model.SAFETENSORS");
  EXPECT_EQ(loadError(dir.path()), "Failed to load Cohere checkpoint from " + dir.path().string() +
                                       ": no .safetensors files found. model_type=cohere_asr, bits=none, group_size=none, per_layer_quantization=absent");
  // The weights are still under the wrong name from the step above, yet the error is now about
  // config.json: the configuration is read before the weights are looked for. The next check
  // relies on the same order.
  std::filesystem::remove(dir / "config.json");
  EXPECT_NE(loadError(dir.path()).find("config.json"), std::string::npos);
  testing_support::writeText(dir / "config.json", "{\"model_type\": 3}");
  EXPECT_NE(loadError(dir.path()).find("type mismatch for key \"model_type\""), std::string::npos);
  testing_support::TempDir noTokenizer;
  tc::writeTinyCohere(noTokenizer.path());
  std::filesystem::remove(noTokenizer / "tokenizer.model");
  EXPECT_NE(loadError(noTokenizer.path()).find("tokenizer.model"), std::string::npos);
  testing_support::TempDir truncated;
  tc::writeTinyCohere(truncated.path());
  // A safetensors file starts with an 8-byte header length and a JSON header. 100 bytes leave room
  // for only 92 bytes of that header, far less than it takes to list the model's tensors.
  std::filesystem::resize_file(truncated / "model.safetensors", 100);
  EXPECT_NE(loadError(truncated.path()).find("Invalid safetensors file"), std::string::npos);
  testing_support::TempDir scales;
  tc::TinyOptions noScales;
  noScales.quant = tensor::QuantParams{32, 4, tensor::QuantMode::Affine};
  noScales.edit = [](tensor::TensorMap& w) {
    // Every layer stored as floats: the quantisation in the configuration is not used.
    tensor::TensorMap floats;
    // Copies everything but the scales and biases companions. Both suffixes are 7 characters long,
    // and shorter names are let through first because name.size() - 7 would wrap round for them.
    // An ordinary .bias tensor does not match and is kept.
    for (auto& [name, t] : w)
      if (name.size() < 7 || (name.compare(name.size() - 7, 7, ".scales") != 0 && name.compare(name.size() - 7, 7, ".biases") != 0)) floats[name] = t;
    w = floats;
    // The remaining packed weights are overwritten by their float versions under the same names.
    // The configuration still asks for 4 bits, but a layer without scales is loaded as floats.
    for (const auto& [name, t] : tc::tinyModelWeights({})) w[name] = t;
  };
  tc::writeTinyCohere(scales.path(), noScales);
  auto m = CohereTranscribeModel::fromDirectory(scales.path());
  EXPECT_FALSE(m->lmHead.quantization());
}

TEST(CohereLoad, UpdateFailureReport) {
  testing_support::TempDir dir;
  tc::TinyOptions o;
  // The tensor has the right name and shape and only the wrong dtype, so it is refused when the
  // parameter is set. The message names no missing key and no tensor is absent, which is why the
  // report says unknown three times.
  o.edit = [](tensor::TensorMap& w) { w["decoder.core.final_layer_norm.bias"] = Tensor({32}, tensor::DType::I32); };
  tc::writeTinyCohere(dir.path(), o);
  EXPECT_EQ(loadError(dir.path()), "Failed to load Cohere checkpoint from " + dir.path().string() +
                                       ": Parameter decoder.core.final_layer_norm.bias holds I32, expected F16, BF16 or F32. missing_key=unknown; "
                                       "accepted_aliases=unknown; optional_by_config=unknown; model_type=cohere_asr, bits=none, group_size=none, "
                                       "per_layer_quantization=absent");
  auto config = CohereTranscribeConfig::fromJson(tc::tinyConfigJson({}));
  CohereTranscribeModel model(config);
  tensor::TensorMap w = tc::tinyModelWeights({});
  // The key is taken from the message text itself, "Key ... not found in", and its alias is made
  // by turning the lm_head prefix back into the checkpoint's log_softmax.mlp.layer0, even though
  // no such parameter exists.
  EXPECT_EQ(cohereUpdateFailureReport("/m", "Key lm_head.extra not found in Linear", model, w, config),
            "Failed to load Cohere checkpoint from /m: Key lm_head.extra not found in Linear. missing_key=lm_head.extra; "
            "accepted_aliases=log_softmax.mlp.layer0.extra; optional_by_config=false; model_type=cohere_asr, bits=none, group_size=none, "
            "per_layer_quantization=absent");
  w.erase("lm_head.bias");
  w.erase("decoder.core.final_layer_norm.bias");
  // With no key in the message, the report looks for a parameter that the weights lack. Two are
  // missing here, and the one named is decoder.core.final_layer_norm.bias, which comes before
  // lm_head.bias in name order.
  EXPECT_NE(cohereUpdateFailureReport("/m", "something else", model, w, config).find("missing_key=decoder.core.final_layer_norm.bias; "),
            std::string::npos);
}

TEST(CohereLoad, NameMapping) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"encoder.pre_encode.out.weight", "encoder.subsampling.out.weight"},
      {"encoder_decoder_proj.bias", "bridge_proj.bias"},
      {"log_softmax.mlp.layer0.weight", "lm_head.weight"},
      {"transf_decoder._decoder.layers.1.first_sub_layer.out_projection.weight", "decoder.core.layers.1.first_sub_layer.out_proj.weight"},
      {"transf_decoder.embedding.token_embedding.weight", "decoder.embedding.token_embedding.weight"},
      {"encoder.layers.3.self_attn.linear_pos.weight", "encoder.layers.3.self_attn.pos_proj.weight"},
      {"decoder.core.final_layer_norm.weight", "decoder.core.final_layer_norm.weight"},
  };
  for (const auto& c : cases) EXPECT_EQ(cohereMapWeightKeyName(c.in), c.out);
  // A separate projection's key is split into the layer's prefix, the letter of its part and the
  // suffix, which is what fusing needs to bring the three parts together. A suffix such as "other"
  // gives no result.
  auto fused = cohereQKVSpec("transf_decoder._decoder.layers.0.first_sub_layer.query_net.weight");
  ASSERT_TRUE(fused);
  EXPECT_EQ(std::get<0>(*fused), "transf_decoder._decoder.layers.0.first_sub_layer");
  EXPECT_EQ(std::get<1>(*fused), 'q');
  EXPECT_EQ(std::get<2>(*fused), "weight");
  EXPECT_FALSE(cohereQKVSpec("encoder.layers.0.self_attn.linear_q.other"));
  // A .scales key leads back to the .weight it belongs to. An ordinary .bias is a parameter of its
  // own and no companion, so it gives nothing.
  EXPECT_EQ(cohereCompanionBaseKey("a.b.scales"), "a.b.weight");
  EXPECT_EQ(cohereCompanionBaseKey("a.b.bias"), std::nullopt);
  // Kernels: [C, 1, 3, 3] becomes [C, 3, 3, 1]; [C, 3, 3, 1] stays; [C, C, 1, 1] becomes [C, 1, 1, C].
  tensor::TensorMap w;
  Tensor k({4, 1, 3, 3});
  // Numbering the elements makes the move visible: in the old layout, element [c, 0, y, x] holds
  // 9c + 3y + x.
  for (int64_t i = 0; i < k.size(); ++i) k.f32()[i] = static_cast<float>(i);
  w["encoder.pre_encode.conv.0.weight"] = k;
  w["encoder.pre_encode.conv.2.weight"] = Tensor({4, 3, 3, 1});
  w["encoder.pre_encode.conv.3.weight"] = Tensor({4, 4, 1, 1});
  w["encoder.layers.0.conv.pointwise_conv1.weight"] = Tensor({8, 4, 1});
  w["encoder.layers.0.conv.depthwise_conv.weight"] = Tensor({4, 1, 5});
  // The shape alone does not settle the layout: [4, 1, 5] is turned for the depthwise kernel,
  // while this [4, 1, 4] pointwise kernel already has its width of 1 in the middle and must stay.
  w["encoder.layers.0.conv.pointwise_conv2.weight"] = Tensor({4, 1, 4});
  auto n = normalizeCohereWeightKeys(w);
  EXPECT_EQ(n.at("encoder.subsampling.conv0.weight").shape(), (tensor::Shape{4, 3, 3, 1}));
  EXPECT_EQ(n.at("encoder.subsampling.conv0.weight").f32()[1 * 3 + 2], 5.0f);  // [0, y=1, x=2, 0] was [0, 0, 1, 2]
  EXPECT_EQ(n.at("encoder.subsampling.conv2.weight").shape(), (tensor::Shape{4, 3, 3, 1}));
  EXPECT_EQ(n.at("encoder.subsampling.conv3.weight").shape(), (tensor::Shape{4, 1, 1, 4}));
  EXPECT_EQ(n.at("encoder.layers.0.conv.pointwise_conv1.weight").shape(), (tensor::Shape{8, 1, 4}));
  EXPECT_EQ(n.at("encoder.layers.0.conv.depthwise_conv.weight").shape(), (tensor::Shape{4, 5, 1}));
  EXPECT_EQ(n.at("encoder.layers.0.conv.pointwise_conv2.weight").shape(), (tensor::Shape{4, 1, 4}));
}
