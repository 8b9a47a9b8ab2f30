// Synthesised chimes, their playback, and the filter that takes the start
// chime's notes out of a take.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "Cohere/Trim.h"
#include "Platform/Files.h"
#include "Platform/Pulse.h"
#include "Sound.h"

namespace murmelo {

bool soundTestMode() {
  static const bool test = [] {
    if (std::getenv("MURMELO_MIC")) return true;
    auto cmdline = platform::readFile("/proc/self/cmdline", 1 << 20);
    if (!cmdline) return false;
    size_t at = 0;
    bool first = true;
    while (at < cmdline->size()) {
      size_t end = cmdline->find('\0', at);
      if (end == std::string::npos) end = cmdline->size();
      if (!first && cmdline->compare(at, end - at, "--shoot") == 0) return true;
      first = false;
      at = end + 1;
    }
    return false;
  }();
  return test;
}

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
  static bool on = soundTestMode();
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
  std::vector<double> frequencies;
  for (double f : Chime(start).notes()) {
    frequencies.push_back(f);
    frequencies.push_back(2 * f);
  }
  for (double f : frequencies) {
    const double w0 = 2 * M_PI * f / rate;
    const double alpha = std::sin(w0) / 12;
    const auto b0 = static_cast<float>(1 / (1 + alpha));
    const float b2 = b0;
    const auto b1 = static_cast<float>(-2 * std::cos(w0) / (1 + alpha));
    const float a1 = b1;
    const auto a2 = static_cast<float>((1 - alpha) / (1 + alpha));
    for (int pass = 0; pass < 2; ++pass) {
      float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
      for (float& v : x) {
        const float in = v;
        const float y = b0 * in + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = y;
        v = y;
      }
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
