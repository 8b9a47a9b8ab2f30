#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// Encodes 16 kHz mono samples as AAC in an MP4 (.m4a) file with FFmpeg's own
// encoder, as a phone would send them. An error text, empty on success.
std::string writeM4a(const std::filesystem::path& file, const std::vector<float>& samples);

}  // namespace testing_support
