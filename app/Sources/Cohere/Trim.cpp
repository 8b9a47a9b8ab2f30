// The voice check and the silence trim. Every sum and product here is a plain
// 32-bit float operation taken in time order; this file is compiled without
// floating-point contraction so the verdicts do not depend on the compiler's
// choice of fused multiply-adds.

#include "Cohere/Trim.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace cohere {
namespace {

constexpr int kFramesPerSecond = 50;
constexpr float kPreEmphasis = 0.97f;
constexpr float kLevelFloor = 0.000001f;
constexpr float kRunFactor = 4.0f;
constexpr float kAbsoluteFloor = 0.002f;
constexpr int kRunLength = 5;
constexpr float kSteadiness = 0.1f;
constexpr float kTrimFactor = 0.1f;
constexpr float kTrimCeiling = 0.01f;

// Ascending, with every NaN after every number so that a broken sample can
// neither crash the sort nor land on the percentile by accident.
bool ascendingNanLast(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// The largest value; NaN never wins a comparison and so is passed over.
float largest(const std::vector<float>& values) {
  float best = -std::numeric_limits<float>::infinity();
  for (float v : values)
    if (v > best) best = v;
  return best;
}

float percentileFromBottom(std::vector<float> values, int64_t index) {
  std::sort(values.begin(), values.end(), ascendingNanLast);
  return values[static_cast<size_t>(index)];
}

float decibels(float rms) { return 20.0f * std::log10(std::max(rms, kLevelFloor)); }

// Raw RMS of every whole frame, and optionally the pre-emphasised RMS too, in
// one pass. The filter runs across frame borders; the first sample enters as is.
void measure(std::span<const float> x, int64_t frame, int64_t frames, std::vector<float>& raw,
             std::vector<float>* emphasised) {
  raw.assign(static_cast<size_t>(frames), 0.0f);
  if (emphasised) emphasised->assign(static_cast<size_t>(frames), 0.0f);
  const float length = static_cast<float>(frame);
  for (int64_t i = 0; i < frames; ++i) {
    float sumRaw = 0.0f;
    float sumEmph = 0.0f;
    const int64_t begin = i * frame;
    for (int64_t j = begin; j < begin + frame; ++j) {
      const float s = x[static_cast<size_t>(j)];
      const float square = s * s;
      sumRaw = sumRaw + square;
      if (emphasised) {
        float y = s;
        if (j > 0) {
          const float previous = kPreEmphasis * x[static_cast<size_t>(j - 1)];
          y = s - previous;
        }
        const float ySquare = y * y;
        sumEmph = sumEmph + ySquare;
      }
    }
    raw[static_cast<size_t>(i)] = std::sqrt(sumRaw / length);
    if (emphasised) (*emphasised)[static_cast<size_t>(i)] = std::sqrt(sumEmph / length);
  }
}

int64_t frameLength(int sampleRate) { return sampleRate >= kFramesPerSecond ? sampleRate / kFramesPerSecond : 0; }

}  // namespace

Heard listen(std::span<const float> samples, int sampleRate) {
  const int64_t frame = frameLength(sampleRate);
  const int64_t count = static_cast<int64_t>(samples.size());
  const int64_t frames = frame > 0 ? count / frame : 0;
  if (frames < 1) {
    const float minusInfinity = -std::numeric_limits<float>::infinity();
    return Heard{false, "shorter than 20 ms", minusInfinity, minusInfinity};
  }

  std::vector<float> r, e;
  measure(samples, frame, frames, r, &e);

  const int64_t quietIndex = frames / 20;
  Heard heard;
  heard.loudest = decibels(largest(r));
  heard.quietest = decibels(percentileFromBottom(r, quietIndex));
  const float v = percentileFromBottom(e, quietIndex);

  const float threshold = std::max(kRunFactor * v, kAbsoluteFloor);
  int run = 0;
  for (float level : e) {
    if (level > threshold) {
      if (++run >= kRunLength) {
        heard.voice = true;
        heard.why = "a voice: 100 ms well above its own quiet";
        return heard;
      }
    } else {
      run = 0;
    }
  }

  if (v < kAbsoluteFloor) {
    heard.voice = false;
    heard.why = "quiet, and nothing in it rose well above that quiet for 100 ms";
    return heard;
  }

  const float n = static_cast<float>(frames);
  float sum = 0.0f;
  for (float level : e) sum = sum + level;
  const float mean = sum / n;
  float deviations = 0.0f;
  for (float level : e) {
    const float d = level - mean;
    const float square = d * d;
    deviations = deviations + square;
  }
  const float deviation = std::sqrt(deviations / n);
  if (deviation < kSteadiness * mean) {
    heard.voice = false;
    heard.why = "one steady sound from start to end, like a fan or hum";
    return heard;
  }

  heard.voice = true;
  heard.why = "can't tell: sound from start to end, so it goes through";
  return heard;
}

std::vector<float> trimSilence(std::span<const float> samples, int sampleRate, const std::optional<Heard>& heard) {
  const int64_t frame = frameLength(sampleRate);
  const int64_t count = static_cast<int64_t>(samples.size());
  if (frame < 1 || count <= frame) return {};

  const Heard verdict = heard ? *heard : listen(samples, sampleRate);
  if (!verdict.voice) return {};

  const int64_t frames = count / frame;
  std::vector<float> r;
  measure(samples, frame, frames, r, nullptr);

  const float loudest = largest(r);
  const float threshold = std::min(std::max(kTrimFactor * loudest, kAbsoluteFloor), kTrimCeiling);

  int64_t first = -1, last = -1;
  for (int64_t i = 0; i < frames; ++i) {
    if (r[static_cast<size_t>(i)] > threshold) {
      if (first < 0) first = i;
      last = i;
    }
  }
  if (first < 0) return {};

  const int64_t margin = sampleRate / 4;
  const int64_t start = std::max<int64_t>(first * frame - margin, 0);
  const int64_t end = std::min<int64_t>((last + 1) * frame + margin, count);
  return std::vector<float>(samples.begin() + start, samples.begin() + end);
}

}  // namespace cohere
