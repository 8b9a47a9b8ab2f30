#pragma once

// A full-size Cohere model folder with seeded random weights, for the
// benchmarks: the real checkpoint's dimensions (or a given configuration's),
// linear layers packed in the affine 4- or 8-bit form with groups of 64.

#include <filesystem>
#include <nlohmann/json.hpp>

#include "RandomWeights.h"

namespace bench {

// The real checkpoint's configuration, quantised to `bits`.
nlohmann::json cohereConfig(int bits);
// Writes "config.json", the tokenizer and "model.safetensors" into `dir`.
void writeCohereFolder(const std::filesystem::path& dir, const nlohmann::json& config);

}  // namespace bench
