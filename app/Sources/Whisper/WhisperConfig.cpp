/*
 * Turns the text of config.json into a checked WhisperConfig, or throws ConfigError with a message
 * that says what is wrong. The parse step copies the sizes and the optional quantization settings
 * out of the JSON, testing presence and type as it goes. The range checks and the rules that tie
 * one size to another run last, on the filled struct, so a caller of fromJson never receives a
 * half-read or inconsistent configuration.
 */
#include "Whisper/WhisperConfig.h"

#include <nlohmann/json.hpp>

namespace whisper {
namespace {

using Json = nlohmann::json;

[[noreturn]] void fail(const std::string& key, const std::string& what) {
  throw ConfigError("config.json: invalid value for key \"" + key + "\": " + what);
}

// Looks up the bare `key` in `obj`; `at` only builds the dotted path for messages, such as
// "quantization.bits". A null counts as missing, and 3.0 is refused because JSON stores it as a
// float.
int requiredInt(const Json& obj, const std::string& at, const std::string& key) {
  const std::string path = at.empty() ? key : at + "." + key;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) throw ConfigError("config.json: key not found: \"" + path + "\"");
  if (!it->is_number_integer()) throw ConfigError("config.json: type mismatch for key \"" + path + "\": expected an integer");
  const int64_t v = it->get<int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) throw ConfigError("config.json: type mismatch for key \"" + path + "\": expected an integer of 32 bits");
  return static_cast<int>(v);
}

// Both ends are inclusive.
void bound(const char* key, int value, int lo, int hi) {
  if (value < lo || value > hi) fail(key, std::to_string(value) + " is outside " + std::to_string(lo) + "..." + std::to_string(hi));
}

}  // namespace

WhisperConfig WhisperConfig::fromJson(std::string_view text) {
  // The final false turns parse exceptions off: bad text yields a discarded value, which the next
  // line turns into a ConfigError.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) throw ConfigError("config.json: data corrupted: the file is not valid JSON");
  if (!doc.is_object()) throw ConfigError("config.json: data corrupted: the document is not a JSON object");
  WhisperConfig c;
  // An absent or null model_type leaves the text empty, which check() accepts.
  auto mt = doc.find("model_type");
  if (mt != doc.end() && !mt->is_null()) {
    if (!mt->is_string()) throw ConfigError("config.json: type mismatch for key \"model_type\": expected a text");
    c.modelType = mt->get<std::string>();
  }
  c.nMels = requiredInt(doc, "", "n_mels");
  c.nAudioCtx = requiredInt(doc, "", "n_audio_ctx");
  c.nAudioState = requiredInt(doc, "", "n_audio_state");
  c.nAudioHead = requiredInt(doc, "", "n_audio_head");
  c.nAudioLayer = requiredInt(doc, "", "n_audio_layer");
  c.nVocab = requiredInt(doc, "", "n_vocab");
  c.nTextCtx = requiredInt(doc, "", "n_text_ctx");
  c.nTextState = requiredInt(doc, "", "n_text_state");
  c.nTextHead = requiredInt(doc, "", "n_text_head");
  c.nTextLayer = requiredInt(doc, "", "n_text_layer");
  // Absent or null means dense weights; the loader then refuses a checkpoint that holds ".scales"
  // tensors.
  auto q = doc.find("quantization");
  if (q != doc.end() && !q->is_null()) {
    if (!q->is_object()) throw ConfigError("config.json: type mismatch for key \"quantization\": expected an object");
    tensor::QuantParams p;
    p.groupSize = requiredInt(*q, "quantization", "group_size");
    p.bits = requiredInt(*q, "quantization", "bits");
    auto mode = q->find("mode");
    if (mode != q->end() && !mode->is_null() && !(mode->is_string() && mode->get<std::string>() == "affine"))
      fail("quantization.mode", "only the affine form is read");
    c.quantization = p;
  }
  c.check();
  return c;
}

// A default-constructed config fails here, as its zero n_mels is below 1.
void WhisperConfig::check() const {
  if (!modelType.empty() && modelType != "whisper") fail("model_type", "\"" + modelType + "\" is not a Whisper model");
  bound("n_mels", nMels, 1, 512);
  // The front end always makes 3000 frames of a 30 s window, and the second convolution halves them.
  if (nAudioCtx != kWindowFrames / 2) fail("n_audio_ctx", std::to_string(nAudioCtx) + " is not the 1500 positions of a 30 s window");
  bound("n_audio_state", nAudioState, 2, 8192);
  bound("n_audio_head", nAudioHead, 1, 256);
  bound("n_audio_layer", nAudioLayer, 0, 256);
  bound("n_vocab", nVocab, 1, 1 << 20);
  // The prompt takes four positions, so the smallest context of 8 still leaves four for decoding.
  bound("n_text_ctx", nTextCtx, 8, 1 << 14);
  bound("n_text_state", nTextState, 2, 8192);
  bound("n_text_head", nTextHead, 1, 256);
  bound("n_text_layer", nTextLayer, 0, 256);
  // The bounds above have already ruled out zero heads, so the remainder is safe to take; keep
  // them first.
  if (nAudioState % nAudioHead != 0)
    fail("n_audio_head", std::to_string(nAudioHead) + " heads do not divide n_audio_state " + std::to_string(nAudioState));
  // The encoder's sinusoid table divides by half the width minus one: a width of 2 would divide by
  // zero, 4 divides by one.
  if (nAudioState % 2 != 0 || nAudioState < 4) fail("n_audio_state", std::to_string(nAudioState) + " cannot hold a sine and a cosine half");
  if (nTextState % nTextHead != 0)
    fail("n_text_head", std::to_string(nTextHead) + " heads do not divide n_text_state " + std::to_string(nTextState));
  // Cross-attention feeds the encoder's frames to key and value layers built at the text width.
  if (nAudioState != nTextState)
    fail("n_text_state", std::to_string(nTextState) + " differs from n_audio_state " + std::to_string(nAudioState));
  // Widened before multiplying, since 2^20 x 8192 is 2^33 and overflows an int. At width 1280 the
  // limit allows 209715 tokens.
  if (static_cast<int64_t>(nVocab) * nTextState > (int64_t{1} << 28))
    fail("n_vocab", "a token table of " + std::to_string(nVocab) + " x " + std::to_string(nTextState) + " is too large");
  if (quantization) {
    try {
      tensor::checkQuantParams(*quantization);
    } catch (const tensor::Error& e) {
      // Rethrown as ConfigError, so the caller gets the same error type as for every other key.
      fail("quantization", e.what());
    }
    if (quantization->bits != 4 && quantization->bits != 8) fail("quantization.bits", std::to_string(quantization->bits) + " is not 4 or 8");
  }
}

}  // namespace whisper
