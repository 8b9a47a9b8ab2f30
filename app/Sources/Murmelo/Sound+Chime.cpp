// Synthesised chimes, their playback, and the filter that takes the start
// chime's notes out of a take.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "Cohere/Trim.h"
#include "Platform/Pulse.h"
#include "Platform/TestMode.h"
#include "Sound.h"

namespace murmelo {

std::vector<double> Chime::notes() const {
  if (kind == start) return {1046.5, 1568};
  return {1568, 1046.5};
}

std::vector<float> Chime::samples(double rate, float peak) const {
  const auto L = static_cast<long>(rate * 0.045);
  const auto G = static_cast<long>(rate * 0.06);
  std::vector<float> out;
  if (L <= 0) return out;
  bool first = true;
  for (double f : notes()) {
    if (!first) out.insert(out.end(), static_cast<size_t>(std::max(G, 0L)), 0.0f);
    first = false;
    for (long j = 0; j < L; ++j) {
      const double t = static_cast<double>(j) / rate;
      const double A = std::sin(std::min(t / 0.008, 1.0) * M_PI / 2);
      const double D = std::exp(-t / 0.014);
      const double S = std::sin(2 * M_PI * f * t) + 0.25 * std::sin(4 * M_PI * f * t);
      out.push_back(static_cast<float>(S * (D * A * A) / 1.25) * peak);
    }
  }
  return out;
}

namespace {

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

int16_t pcm16(float s) {
  if (s >= 1) return 32767;
  return static_cast<int16_t>(std::max(s, -1.0f) * 32767.0f);
}

}  // namespace

std::string Chime::wav(double rate) const {
  const auto values = samples(rate, 0.5f);
  const auto n = static_cast<uint32_t>(values.size());
  const auto r = static_cast<uint32_t>(rate);
  std::string out;
  out.reserve(44 + 2 * values.size());
  out += "RIFF";
  put32(out, 36 + 2 * n);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, r);
  put32(out, 2 * r);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, 2 * n);
  for (float s : values) put16(out, static_cast<uint16_t>(pcm16(s)));
  return out;
}

std::vector<Chime>& Chime::played() {
  static std::vector<Chime> list;
  return list;
}

bool& Chime::test() {
  static bool on = platform::testMode();
  return on;
}

void Chime::play() const {
  if (test()) {
    played().push_back(*this);
    return;
  }
  // Made once per chime from its WAV form and kept for the whole run.
  static std::map<Kind, std::shared_ptr<const std::vector<int16_t>>> cache;
  auto& sound = cache[kind];
  if (!sound) {
    const std::string bytes = wav(44100);
    auto pcm = std::make_shared<std::vector<int16_t>>((bytes.size() - 44) / 2);
    std::memcpy(pcm->data(), bytes.data() + 44, pcm->size() * 2);
    sound = std::move(pcm);
  }
  platform::PulsePlayer::shared().play(rawValue(), sound, 44100);
}

std::vector<float> Chime::withoutNotes(std::span<const float> samples, double rate) {
  std::vector<float> x(samples.begin(), samples.end());
  if (x.empty() || rate <= 0) return x;
  // A notch at every note and its octave, each run twice: one cascade of
  // sections, every sample through all of them in turn. Each section sees the
  // same input as when it ran over the whole take by itself, but one pass
  // lets the processor work on several sections at once instead of waiting
  // on each section's own recurrence (a 15 s take's filter took 5.5 ms after key-up).
  struct Section {
    float b0, b1, b2, a1, a2;
  };
  std::vector<Section> sections;
  for (double note : Chime(start).notes())
    for (double f : {note, 2 * note}) {
      const double w0 = 2 * M_PI * f / rate;
      const double alpha = std::sin(w0) / 12;
      const auto b0 = static_cast<float>(1 / (1 + alpha)), b1 = static_cast<float>(-2 * std::cos(w0) / (1 + alpha));
      const Section section{b0, b1, b0, b1, static_cast<float>((1 - alpha) / (1 + alpha))};
      sections.push_back(section);
      sections.push_back(section);
    }
  // Eight sections a pass, their states in registers.
  constexpr size_t kAtOnce = 8;
  for (size_t first = 0; first < sections.size(); first += kAtOnce) {
    const size_t count = std::min(kAtOnce, sections.size() - first);
    Section q[kAtOnce];
    // A section past the end passes its input through unchanged.
    for (size_t k = 0; k < kAtOnce; ++k) q[k] = k < count ? sections[first + k] : Section{1, 0, 0, 0, 0};
    float x1[kAtOnce] = {}, x2[kAtOnce] = {}, y1[kAtOnce] = {}, y2[kAtOnce] = {};
    for (float& v : x) {
      float in = v;
#pragma GCC unroll 8
      for (size_t k = 0; k < kAtOnce; ++k) {
        // The input joins last: it is what waits on the section before.
        const float y = (q[k].b1 * x1[k] + q[k].b2 * x2[k] - q[k].a1 * y1[k] - q[k].a2 * y2[k]) + q[k].b0 * in;
        x2[k] = x1[k];
        x1[k] = in;
        y2[k] = y1[k];
        y1[k] = y;
        in = y;
      }
      v = in;
    }
  }
  return x;
}

std::vector<float> Chime::unheard(std::vector<float> samples, std::optional<long long> at) {
  if (!at) return samples;
  auto filtered = withoutNotes(samples, 16000);
  if (cohere::listen(filtered, 16000).voice) return samples;
  return filtered;
}

}  // namespace murmelo
