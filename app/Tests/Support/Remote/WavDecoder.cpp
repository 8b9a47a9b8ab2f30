/*
 * Decodes WAV files with one fixed 44-byte header layout into floats, and makes sine tones as test
 * input.
 */
#include "WavDecoder.h"

#include <cmath>
#include <cstring>

#include "Platform/Files.h"

namespace testing_support {

namespace {
uint32_t read32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t read16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }
}  // namespace

murmelo::Decoded decodeWavOnly(const std::filesystem::path& file, size_t maxSamples) {
  murmelo::Decoded out;
  auto bytes = platform::readFile(file);
  if (!bytes) {
    out.error = "the file cannot be read";
    return out;
  }
  const std::string& b = *bytes;
  // The size check must come first, as the reads after it use fixed offsets within those 44 bytes.
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0 || b.compare(12, 4, "fmt ") != 0 ||
      read16(b, 20) != 1 || read16(b, 22) != 1 || read32(b, 24) != 16000 || read16(b, 34) != 16 ||
      b.compare(36, 4, "data") != 0) {
    out.error = "not a 16 kHz mono WAV file";
    return out;
  }
  // A data length larger than the file is cut to the bytes present; an odd last byte is dropped.
  const size_t n = std::min<size_t>(read32(b, 40), b.size() - 44) / 2;
  // Too long a file gives maxSamples + 1 zeros and no error, so only the count shows it.
  if (n > maxSamples) {
    out.samples.resize(maxSamples + 1);
    return out;
  }
  out.samples.resize(n);
  // The signed cast restores negative values: 0x8000 becomes -32768, then -1.0.
  for (size_t i = 0; i < n; ++i) out.samples[i] = static_cast<int16_t>(read16(b, 44 + 2 * i)) / 32768.0f;
  return out;
}

std::vector<float> tone(double seconds, double hertz, float amplitude) {
  std::vector<float> out(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < out.size(); ++i) out[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hertz * i / 16000.0));
  return out;
}

}  // namespace testing_support
