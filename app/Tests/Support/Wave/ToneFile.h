#pragma once

// A tone as a 16-bit mono WAV file, and a reader for exactly such files: the
// film tests' audio until they run on the shared decoder.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace testing_support::wave {

// A voice-like tone: a 180 Hz fundamental with eleven harmonics that swells
// and fades a few times, so the wave has level and bands to follow.
inline std::vector<float> tone(double seconds, double hz = 180, int rate = 16000) {
  const size_t n = static_cast<size_t>(seconds * rate);
  std::vector<float> s(n);
  for (size_t k = 0; k < n; ++k) {
    const double t = static_cast<double>(k) / rate;
    const double swell = 0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t);
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(2 * M_PI * hz * h * t + h) / h;
    s[k] = static_cast<float>(0.09 * swell * v);
  }
  return s;
}

inline void writeWav(const std::filesystem::path& file, const std::vector<float>& samples, int rate = 16000) {
  std::string out;
  const auto u32 = [&](uint32_t v) { for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF)); };
  const auto u16 = [&](uint16_t v) { for (int k = 0; k < 2; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF)); };
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  out += "RIFF";
  u32(36 + data);
  out += "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(static_cast<uint32_t>(rate)), u32(static_cast<uint32_t>(rate * 2)), u16(2), u16(16);
  out += "data";
  u32(data);
  for (float f : samples) {
    const long v = std::lround(std::fmax(-1.0, std::fmin(1.0, f)) * 32767);
    u16(static_cast<uint16_t>(static_cast<int16_t>(v)));
  }
  std::ofstream(file, std::ios::binary) << out;
}

// Reads what writeWav wrote; none for anything else.
inline std::optional<std::vector<float>> readWav(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(36, 4, "data") != 0) return std::nullopt;
  std::vector<float> s((bytes.size() - 44) / 2);
  for (size_t k = 0; k < s.size(); ++k) {
    int16_t v;
    std::memcpy(&v, bytes.data() + 44 + 2 * k, 2);
    s[k] = static_cast<float>(v) / 32768.0f;
  }
  return s;
}

// A stand-in spectrum: 32 log-spaced bands from 85 Hz to 6.5 kHz over the
// latest 512 samples, measured with Goertzel filters and mapped from -60 dB
// to 0 dB onto 0..1. Deterministic, so recorded frames stay comparable.
class ToneSpectrum {
 public:
  std::vector<float> operator()(const float* samples, size_t count) {
    if (count == 0) return std::vector<float>(32, 0.0f);
    for (size_t k = 0; k < count; ++k) {
      ring_.erase(ring_.begin());
      ring_.push_back(samples[k]);
    }
    std::vector<float> bands(32);
    for (int b = 0; b < 32; ++b) {
      const double hz = 85 * std::pow(6500.0 / 85, (b + 0.5) / 32);
      const double w = 2 * M_PI * hz / 16000, c = 2 * std::cos(w);
      double s1 = 0, s2 = 0;
      for (size_t k = 0; k < ring_.size(); ++k) {
        const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(k) / 511);
        const double s0 = ring_[k] * hann + c * s1 - s2;
        s2 = s1;
        s1 = s0;
      }
      const double mag = std::sqrt(std::fmax(s1 * s1 + s2 * s2 - c * s1 * s2, 0)) / 128;
      const double db = 20 * std::log10(mag + 1e-9);
      bands[static_cast<size_t>(b)] = static_cast<float>(std::fmin(std::fmax((db + 60) / 60, 0.0), 1.0));
    }
    return bands;
  }

 private:
  std::vector<float> ring_ = std::vector<float>(512, 0.0f);
};

}  // namespace testing_support::wave
