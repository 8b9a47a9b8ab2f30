#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Murmelo/Listener.h"

namespace testing_support {

// Reads only the WAV form this program writes (16-bit PCM, mono, 16 kHz):
// stands in for the audio-file decoder where its formats do not matter.
murmelo::Decoded decodeWavOnly(const std::filesystem::path& file, size_t maxSamples);

// Samples of a sine tone, `seconds` long at 16 kHz.
std::vector<float> tone(double seconds, double hertz = 440, float amplitude = 0.5f);

}  // namespace testing_support
