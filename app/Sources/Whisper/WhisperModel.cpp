#include "Whisper/WhisperModel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "Speech/Chunked.h"
#include "Speech/Mel.h"
#include "Speech/Output.h"
#include "Tensor/Kernels.h"
#include "Tensor/ThreadPool.h"
#include "Whisper/WhisperProducts.h"

namespace whisper {

using tensor::Tensor;
namespace kernels = tensor::kernels;

namespace {

constexpr int kFft = 400;
constexpr int kHop = 160;
constexpr float kWindowSeconds = 30.0f;

void linear(const tensor::Linear& l, const float* x, int64_t T, std::vector<float>& y) {
  y.resize(static_cast<size_t>(T * l.outFeatures()));
  linearHalf(x, T, l.matrix(), l.biasData(), y.data());
}

// Attention of `q` rows over `Tk` key/value rows; q and k are each scaled by
// hd^-1/4 in the published form, which is one factor hd^-1/2 on their product.
void attend(const float* q, const float* k, const float* v, int64_t Tq, int64_t Tk, int64_t heads, int64_t d, const float* mask,
            float* out) {
  const int64_t hd = d / heads;
  kernels::attention(q, d, k, d, v, d, Tq, Tk, heads, hd, 1.0f / std::sqrt(static_cast<float>(hd)), mask, out, d);
}

}  // namespace

// ---------------------------------------------------------------- layers

WhisperConv::WhisperConv(int64_t in, int64_t out, int64_t kernel, int64_t stride)
    : Module("Conv1d"), in_(in), out_(out), kernel_(kernel), stride_(stride) {
  weight.shape = {out, kernel, in};
  bias.shape = {out};
  addParam("weight", weight);
  addParam("bias", bias);
}

void WhisperConv::prepare() {
  // [out, kernel, in] read in place as [out, kernel * in], one row per output channel.
  matrix_ = tensor::QuantWeight::dense(weight.value.reshaped({out_, kernel_ * in_}));
  bias32_ = tensor::floatValue(bias);
}

int64_t WhisperConv::forward(const float* padded, int64_t T, float* y) const {
  const int64_t To = outLength(T);
  // Frame t's window is kernel_ rows of the padded input from row t * stride_,
  // one run of values: the product reads the windows where they lie. Copied
  // out first, they were 23 MB of fresh pages a window, a twentieth of the
  // encoder's time.
  // The activation joins the product, applied to each piece of sums while it is in the cache.
  const Product product[] = {{&matrix_, bias32_.f32(), y, false, true}};
  linearHalf(padded, stride_ * in_, To, product);
  return To;
}

WhisperAttention::WhisperAttention(int64_t d)
    : Module("MultiHeadAttention"), query(d, d), key(d, d, false), value(d, d), out(d, d) {
  addChild("query", query);
  addChild("key", key);
  addChild("value", value);
  addChild("out", out);
}

WhisperBlock::WhisperBlock(int64_t d, bool cross)
    : Module("ResidualAttentionBlock"), attn(d), attnLn(d), mlp1(d, 4 * d), mlp2(4 * d, d), mlpLn(d) {
  addChild("attn", attn);
  addChild("attn_ln", attnLn);
  if (cross) {
    crossAttn = std::make_unique<WhisperAttention>(d);
    crossAttnLn = std::make_unique<tensor::LayerNorm>(d);
    addChild("cross_attn", *crossAttn);
    addChild("cross_attn_ln", *crossAttnLn);
  }
  addChild("mlp1", mlp1);
  addChild("mlp2", mlp2);
  addChild("mlp_ln", mlpLn);
}

void WhisperBlock::mlpResidual(float* x, int64_t T) const {
  const int64_t d = mlp2.outFeatures();
  // Reused from call to call: zeroing megabytes per layer is time no thread shares.
  thread_local std::vector<float> h, wide;
  h.resize(static_cast<size_t>(T * d));
  wide.resize(static_cast<size_t>(T * mlp1.outFeatures()));
  mlpLn.forward(x, T, h.data());
  // The activation and the residual sum join the products, each applied to a piece of sums while it is in the cache.
  const Product in[] = {{&mlp1.matrix(), mlp1.biasData(), wide.data(), false, true}};
  linearHalf(h.data(), T, in);
  const Product out[] = {{&mlp2.matrix(), mlp2.biasData(), x, true}};
  linearHalf(wide.data(), T, out);
}

// ---------------------------------------------------------------- encoder

WhisperEncoder::WhisperEncoder(const WhisperConfig& c)
    : Module("AudioEncoder"), conv1(c.nMels, c.nAudioState, 3, 1), conv2(c.nAudioState, c.nAudioState, 3, 2), lnPost(c.nAudioState), config_(c) {
  addChild("conv1", conv1);
  addChild("conv2", conv2);
  for (int i = 0; i < c.nAudioLayer; ++i) {
    blocks.push_back(std::make_unique<WhisperBlock>(c.nAudioState, false));
    addChild("blocks." + std::to_string(i), *blocks.back());
  }
  addChild("ln_post", lnPost);
}

void WhisperEncoder::prepare() {
  // The standard sinusoid table: sines in the first half, cosines in the second.
  const int64_t n = config_.nAudioCtx, d = config_.nAudioState, half = d / 2;
  positions_ = Tensor({n, d});
  const double step = std::log(10000.0) / static_cast<double>(half - 1);
  for (int64_t t = 0; t < n; ++t)
    for (int64_t i = 0; i < half; ++i) {
      const double a = static_cast<double>(t) * std::exp(-step * static_cast<double>(i));
      positions_.f32()[t * d + i] = static_cast<float>(std::sin(a));
      positions_.f32()[t * d + half + i] = static_cast<float>(std::cos(a));
    }
}

Tensor WhisperEncoder::forward(const Tensor& mel, int64_t depth) const {
  if (mel.ndim() != 2 || mel.dim(1) != config_.nMels)
    throw tensor::Error("encoder: a spectrogram of " + std::to_string(mel.ndim() == 2 ? mel.dim(1) : 0) + " bands, expected " +
                        std::to_string(config_.nMels));
  const int64_t d = config_.nAudioState, T0 = mel.dim(0), mels = mel.dim(1);
  // Each convolution's input with a zero frame either side. Left unzeroed
  // where the products write: a pass of the main thread over 15 MB, and its
  // pages' faults, took a fortieth of the encoder's time.
  const std::unique_ptr<float[]> melPadded(new float[static_cast<size_t>((T0 + 2) * mels)]);
  std::fill(melPadded.get(), melPadded.get() + mels, 0.0f);
  std::copy(mel.f32(), mel.f32() + T0 * mels, melPadded.get() + mels);
  std::fill(melPadded.get() + (T0 + 1) * mels, melPadded.get() + (T0 + 2) * mels, 0.0f);
  const int64_t T1 = conv1.outLength(T0), T = conv2.outLength(T1);
  if (T != config_.nAudioCtx) throw tensor::Error("encoder: " + std::to_string(T) + " positions, expected " + std::to_string(config_.nAudioCtx));
  Tensor x = Tensor::uninitialized({T, d});
  float* xp = x.f32();
  {
    const std::unique_ptr<float[]> a(new float[static_cast<size_t>((T1 + 2) * d)]);
    std::fill(a.get(), a.get() + d, 0.0f);
    std::fill(a.get() + (T1 + 1) * d, a.get() + (T1 + 2) * d, 0.0f);
    conv1.forward(melPadded.get(), T0, a.get() + d);
    conv2.forward(a.get(), T1, xp);
  }
  kernels::add(xp, positions_.f32(), T * d);
  // Written whole by each step before the next reads them, and left for the
  // threads to touch first: zeroed, the main thread alone went over 38 MB.
  // Apart, as the decoder's cross-attention rows of the same size reuse them
  // once freed: one room of all five came and went from the system on its
  // own, and the peak grew by its size.
  const size_t frame = static_cast<size_t>(T * d);
  std::unique_ptr<float[]> rooms[5];
  for (auto& room : rooms) room.reset(new float[frame]);
  float *const h = rooms[0].get(), *const q = rooms[1].get(), *const k = rooms[2].get(), *const v = rooms[3].get(), *const att = rooms[4].get();
  const size_t run = depth < 0 ? blocks.size() : std::min(blocks.size(), static_cast<size_t>(depth));
  for (size_t i = 0; i < run; ++i) {
    const auto& block = blocks[i];
    const WhisperAttention& a = block->attn;
    block->attnLn.forward(xp, T, h);
    const Product projections[] = {{&a.query.matrix(), a.query.biasData(), q, false},
                                   {&a.key.matrix(), a.key.biasData(), k, false},
                                   {&a.value.matrix(), a.value.biasData(), v, false}};
    linearHalf(h, T, projections);
    selfAttention(q, k, v, d, T, config_.nAudioHead, d / config_.nAudioHead, att);
    // The attention's output joins the residual stream in the product itself.
    const Product out[] = {{&a.out.matrix(), a.out.biasData(), xp, true}};
    linearHalf(att, T, out);
    block->mlpResidual(xp, T);
  }
  Tensor out = Tensor::uninitialized({T, d});  // every value written by the norm
  lnPost.forward(xp, T, out.f32());
  return out;
}

// ---------------------------------------------------------------- decoder

WhisperDecoder::WhisperDecoder(const WhisperConfig& c)
    : Module("TextDecoder"), tokenEmbedding(c.nVocab, c.nTextState), ln(c.nTextState), config_(c) {
  addChild("token_embedding", tokenEmbedding);
  positionalEmbedding.shape = {c.nTextCtx, c.nTextState};
  addParam("positional_embedding", positionalEmbedding);
  for (int i = 0; i < c.nTextLayer; ++i) {
    blocks.push_back(std::make_unique<WhisperBlock>(c.nTextState, true));
    addChild("blocks." + std::to_string(i), *blocks.back());
  }
  addChild("ln", ln);
}

void WhisperDecoder::prepare() { positions32_ = tensor::floatValue(positionalEmbedding); }

WhisperKVCache WhisperDecoder::start(const Tensor& audio) const {
  const int64_t d = config_.nTextState, Ta = audio.dim(0);
  WhisperKVCache cache;
  cache.audio = Ta;
  cache.layers.resize(blocks.size());
  // Each layer's key and value are products of the same frames: one packing
  // of them and one parallel region for the two. A layer at a time, so that
  // only one layer's f32 keys and values are held before they are rounded.
  // Left unzeroed: the products write every value, and zeroing 15 MB was the
  // calling thread's alone.
  const std::unique_ptr<float[]> k(new float[static_cast<size_t>(Ta * d)]), v(new float[static_cast<size_t>(Ta * d)]);
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto& layer = cache.layers[i];
    layer.selfK.resize(static_cast<size_t>(config_.nTextCtx * d));
    layer.selfV.resize(static_cast<size_t>(config_.nTextCtx * d));
    const WhisperAttention& cross = *blocks[i]->crossAttn;
    const Product products[] = {{&cross.key.matrix(), cross.key.biasData(), k.get()},
                                {&cross.value.matrix(), cross.value.biasData(), v.get()}};
    linearHalf(audio.f32(), Ta, products);
    packFrameKeys(k.get(), v.get(), d, Ta, config_.nTextHead, d / config_.nTextHead, layer.cross);
  }
  return cache;
}

namespace {

// Rows [0, rows) of a matrix, read where they lie.
tensor::QuantWeight firstRows(const tensor::QuantWeight& w, int64_t rows) {
  auto head = [rows](const Tensor& t) {
    if (!t.defined() || t.ndim() != 2) return t;
    return Tensor::view({rows, t.dim(1)}, t.dtype(), t.raw(), std::make_shared<Tensor>(t));
  };
  tensor::QuantWeight out = w.quantized() ? tensor::QuantWeight::packed(head(w.weight), head(w.scales), head(w.biases), *w.quant)
                                          : tensor::QuantWeight::dense(head(w.weight));
  out.prepare();
  return out;
}

}  // namespace

void WhisperDecoder::scoreFirst(int64_t count) {
  const tensor::QuantWeight& table = tokenEmbedding.matrix();
  scored_ = count > 0 && count < table.rows ? firstRows(table, count) : tensor::QuantWeight{};
}

void WhisperDecoder::step(int32_t token, WhisperKVCache& cache, std::vector<float>& logits) const {
  const int64_t d = config_.nTextState;
  thread_local std::vector<float> x, h;
  layers(&token, 1, cache, x);
  h.resize(static_cast<size_t>(d));
  ln.forward(x.data(), 1, h.data());
  const tensor::QuantWeight& table = scored_.rows > 0 ? scored_ : tokenEmbedding.matrix();
  logits.resize(static_cast<size_t>(table.rows));
  linearHalf(h.data(), 1, table, nullptr, logits.data());
}

std::vector<float> WhisperDecoder::forward(const std::vector<int32_t>& tokens, WhisperKVCache& cache, std::vector<float>* firstLogits) const {
  const int64_t d = config_.nTextState, n = static_cast<int64_t>(tokens.size());
  if (n == 0) return {};
  std::vector<float> x;
  layers(tokens.data(), n, cache, x);
  std::vector<float> h(static_cast<size_t>(2 * d));
  // Only the last position's logits are wanted, against the token table
  // itself, and the first one's when asked: both rows in one pass over the table.
  const int64_t V = config_.nVocab;
  const bool both = firstLogits && n > 1;
  ln.forward(x.data() + (n - 1) * d, 1, h.data());
  if (both) ln.forward(x.data(), 1, h.data() + d);
  std::vector<float> logits(static_cast<size_t>(both ? 2 * V : V));
  linearHalf(h.data(), both ? 2 : 1, tokenEmbedding.matrix(), nullptr, logits.data());
  if (firstLogits) firstLogits->assign(logits.begin() + (both ? V : 0), logits.begin() + (both ? 2 * V : V));
  logits.resize(static_cast<size_t>(V));
  return logits;
}

void WhisperDecoder::layers(const int32_t* tokens, int64_t n, WhisperKVCache& cache, std::vector<float>& x) const {
  const int64_t d = config_.nTextState, at = cache.length;
  if (at + n > config_.nTextCtx) throw tensor::Error("decoder: more than " + std::to_string(config_.nTextCtx) + " tokens");
  x.resize(static_cast<size_t>(n * d));
  tokenEmbedding.forward(tokens, n, x.data());
  kernels::add(x.data(), positions32_.f32() + at * d, n * d);
  // Each new token sees every earlier one and itself.
  std::vector<float> mask;
  if (n > 1) {
    mask.assign(static_cast<size_t>(n * (at + n)), 0.0f);
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = at + i + 1; j < at + n; ++j) mask[static_cast<size_t>(i * (at + n) + j)] = -std::numeric_limits<float>::infinity();
  }
  std::vector<float> h(static_cast<size_t>(n * d)), q, att(static_cast<size_t>(n * d)), o;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const WhisperBlock& block = *blocks[i];
    auto& layer = cache.layers[i];
    block.attnLn.forward(x.data(), n, h.data());
    // The new keys and values straight into the cache.
    q.resize(static_cast<size_t>(n * d));
    const Product qkv[] = {{&block.attn.query.matrix(), block.attn.query.biasData(), q.data()},
                           {&block.attn.key.matrix(), block.attn.key.biasData(), layer.selfK.data() + at * d},
                           {&block.attn.value.matrix(), block.attn.value.biasData(), layer.selfV.data() + at * d}};
    linearHalf(h.data(), n, qkv);
    attend(q.data(), layer.selfK.data(), layer.selfV.data(), n, at + n, config_.nTextHead, d, mask.empty() ? nullptr : mask.data(), att.data());
    linear(block.attn.out, att.data(), n, o);
    kernels::add(x.data(), o.data(), n * d);

    block.crossAttnLn->forward(x.data(), n, h.data());
    linear(block.crossAttn->query, h.data(), n, q);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d / config_.nTextHead));
    for (int64_t t = 0; t < n; ++t) attendFrames(q.data() + t * d, layer.cross, scale, att.data() + t * d);
    linear(block.crossAttn->out, att.data(), n, o);
    kernels::add(x.data(), o.data(), n * d);
    block.mlpResidual(x.data(), n);
  }
  cache.length = at + n;
}

// ---------------------------------------------------------------- the model

WhisperModel::WhisperModel(const WhisperConfig& c) : Module("Whisper"), config(c), encoder(c), decoder(c) {
  addChild("encoder", encoder);
  addChild("decoder", decoder);
  filters_ = speech::melFilters(16000, kFft, c.nMels, 0.0, 8000.0, speech::MelNorm::Slaney, speech::MelScale::Slaney);
}

Tensor WhisperModel::logMel(std::span<const float> audio) const {
  // 30 s of samples, centred frames: reflected by half a window at both ends.
  constexpr int64_t half = kFft / 2, n = kWindowSamples + 2 * half;
  std::vector<float> padded(static_cast<size_t>(n), 0.0f);
  const size_t take = std::min(audio.size(), static_cast<size_t>(kWindowSamples));
  std::copy(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(take), padded.begin() + half);
  for (int64_t i = 1; i <= half; ++i) {
    padded[static_cast<size_t>(half - i)] = padded[static_cast<size_t>(half + i)];
    padded[static_cast<size_t>(half + kWindowSamples - 1 + i)] = padded[static_cast<size_t>(half + kWindowSamples - 1 - i)];
  }
  const Tensor power = speech::powerSpectrogram(padded.data(), n, speech::hannWindow(kFft, false), kFft, kHop);
  // The last frame is dropped: 3000 frames for 30 s.
  const int64_t frames = kWindowFrames, bins = kFft / 2 + 1, mels = config.nMels;
  Tensor out({frames, mels});
  float* o = out.f32();
  kernels::matmulNN(power.f32(), bins, filters_.f32(), mels, o, mels, frames, mels, bins);
  float top = -std::numeric_limits<float>::infinity();
  for (int64_t i = 0; i < frames * mels; ++i) {
    o[i] = std::log10(std::max(o[i], 1e-10f));
    top = std::max(top, o[i]);
  }
  for (int64_t i = 0; i < frames * mels; ++i) o[i] = (std::max(o[i], top - 8.0f) + 4.0f) / 4.0f;
  return out;
}

bool saidNothing(const WindowDecoding& decoding) {
  return decoding.noSpeech > kNoSpeechThreshold && !(decoding.averageLogProb && *decoding.averageLogProb > kLogProbThreshold);
}

WindowDecoding WhisperModel::decodeGreedy(const Tensor& audio, const speech::GenerationParameters& parameters,
                                          std::vector<float>* firstLogits) const {
  auto need = [&](const std::string& text) {
    auto id = tokenizer->special(text);
    if (!id || *id >= config.nVocab) throw std::runtime_error("The Whisper vocabulary has no token " + text);
    return *id;
  };
  const int eot = need("<|endoftext|>");
  // Older vocabularies name the no-speech token otherwise; one without either skips the rule.
  const int noSpeechToken = tokenizer->special("<|nospeech|>").value_or(tokenizer->special("<|nocaptions|>").value_or(-1));
  std::vector<int32_t> prompt = {need("<|startoftranscript|>"), need("<|" + parameters.language.value_or("en") + "|>"),
                                 need("<|" + parameters.task + "|>"), need("<|notimestamps|>")};
  const std::optional<int> blank = tokenizer->blank();
  const int64_t room = config.nTextCtx - static_cast<int64_t>(prompt.size());
  const int64_t steps = std::min<int64_t>({config.nTextCtx / 2, std::max(parameters.maxTokens, 0), room});

  WindowDecoding out;
  WhisperKVCache cache = decoder.start(audio);
  // The scores after the start-of-transcript token, the prompt's first, tell
  // how likely the window holds no speech at all.
  std::vector<float> atStart;
  std::vector<float> logits = decoder.forward(prompt, cache, &atStart);
  if (firstLogits) *firstLogits = logits;
  if (noSpeechToken >= 0 && noSpeechToken < config.nVocab) {
    const float top = *std::max_element(atStart.begin(), atStart.end());
    double sum = 0;
    for (float v : atStart) sum += std::exp(static_cast<double>(v - top));
    out.noSpeech = std::exp(static_cast<double>(atStart[static_cast<size_t>(noSpeechToken)] - top)) / sum;
  }
  // The words' log-probabilities matter only to a window that may hold no speech.
  const bool weigh = out.noSpeech > kNoSpeechThreshold;
  double sumLogProb = 0;
  const float never = -std::numeric_limits<float>::infinity();
  for (int64_t step = 0; step < steps; ++step) {
    // The choice is among the ordinary tokens and end-of-text, the first
    // eot + 1 (the steps score no others), where symbols of no speech never
    // come out and the first word is neither blank nor the end.
    const size_t choices = std::min(logits.size(), static_cast<size_t>(eot) + 1);
    for (int id : nonSpeech_)
      if (static_cast<size_t>(id) < choices) logits[static_cast<size_t>(id)] = never;
    if (step == 0) {
      logits[static_cast<size_t>(eot)] = never;
      if (blank && static_cast<size_t>(*blank) < choices) logits[static_cast<size_t>(*blank)] = never;
    }
    const auto end = logits.begin() + static_cast<std::ptrdiff_t>(choices);
    const auto best = std::max_element(logits.begin(), end);
    const int token = static_cast<int>(best - logits.begin());
    if (weigh) {
      // The chosen score is the largest: its log-probability is minus the log of the others' sum against it.
      const float top = *best;
      double sum = 0;
      for (auto it = logits.begin(); it != end; ++it) sum += std::exp(static_cast<double>(*it - top));
      sumLogProb -= std::log(sum);
    }
    if (token == eot) break;
    out.tokens.push_back(token);
    if (step + 1 < steps) decoder.step(token, cache, logits);
  }
  if (weigh) out.averageLogProb = sumLogProb / static_cast<double>(out.tokens.size() + 1);
  return out;
}

speech::TranscriptionOutput WhisperModel::transcribeWindow(std::span<const float> audio, const speech::GenerationParameters& parameters) const {
  const double start = speech::now();
  const Tensor xa = encoder.forward(logMel(audio));
  const double decodeStart = speech::now();
  WindowDecoding decoding = decodeGreedy(xa, parameters);
  // A window of noise or music is given no words, rather than invented ones.
  if (saidNothing(decoding)) decoding.tokens.clear();
  const std::vector<int>& tokens = decoding.tokens;
  const double end = speech::now();
  speech::TranscriptionOutput out;
  out.text = speech::trimmed(tokenizer->decode(tokens));
  out.language = parameters.language;
  out.promptTokens = 4;
  out.generationTokens = static_cast<int>(tokens.size());
  out.totalTokens = out.promptTokens + out.generationTokens;
  out.totalTime = end - start;
  out.promptTps = out.totalTime > 0 ? out.promptTokens / out.totalTime : 0;
  out.generationTps = end > decodeStart ? out.generationTokens / (end - decodeStart) : 0;
  return out;
}

std::vector<speech::AudioChunk> WhisperModel::windows(std::span<const float> audio, const speech::GenerationParameters& parameters) const {
  // The chunker looks for its cut up to 5 s past the nominal length, so a take
  // longer than one window is cut nominally 5 s short of it: no window then
  // holds more than 30 s, and nothing falls off its end.
  constexpr float kSearch = 5.0f;
  const float asked = parameters.chunkDuration > 0 ? parameters.chunkDuration : kWindowSeconds;
  const bool oneWindow = static_cast<double>(audio.size()) <= static_cast<double>(kWindowSeconds) * sampleRate() && asked >= kWindowSeconds;
  const float chunk = oneWindow ? kWindowSeconds : std::min(asked, kWindowSeconds - kSearch);
  return speech::chunkAudio(audio, sampleRate(), chunk, parameters.minChunkDuration, kSearch, 100.0f);
}

speech::TranscriptionOutput WhisperModel::generate(std::span<const float> audio, const speech::GenerationParameters& parameters) {
  tensor::flushDenormals();
  return speech::transcribeChunks(windows(audio, parameters), parameters,
                                  [&](const std::vector<float>& samples, const speech::GenerationParameters& one) {
                                    return transcribeWindow(samples, one);
                                  });
}

void WhisperModel::warmUp(std::span<const float> audio, const speech::GenerationParameters& parameters) {
  tensor::flushDenormals();
  // One read a page: the mapping's page faults come now, shared by the threads.
  constexpr size_t kPage = 4096;
  std::vector<std::pair<const uint8_t*, size_t>> spans;
  constexpr size_t kSpan = 1 << 20;  // the token table alone is a twelfth of the checkpoint
  for (const auto& [name, t] : weights_)
    for (size_t at = 0; at < t.bytes(); at += kSpan) spans.emplace_back(static_cast<const uint8_t*>(t.raw()) + at, std::min(kSpan, t.bytes() - at));
  std::atomic<uint32_t> seen{0};
  tensor::ThreadPool::shared().parallelFor(static_cast<int64_t>(spans.size()), 1, [&](int64_t b, int64_t e) {
    uint32_t sum = 0;
    for (int64_t i = b; i < e; ++i)
      for (size_t at = 0; at < spans[static_cast<size_t>(i)].second; at += kPage) sum += spans[static_cast<size_t>(i)].first[at];
    seen.fetch_add(sum, std::memory_order_relaxed);
  });
  decodeGreedy(encoder.forward(logMel(audio), 1), parameters);
}

void registerWhisperLoader(VocabularySource vocabulary) {
  speech::registerLoader(speech::kWhisperKind, [vocabulary](const std::filesystem::path& folder) -> std::unique_ptr<speech::SpeechModel> {
    return WhisperModel::fromDirectory(folder, vocabulary);
  });
}

}  // namespace whisper
