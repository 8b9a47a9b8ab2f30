#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "Tensor/Tensor.h"

// The safetensors format: an 8-byte little-endian header length, a JSON header
// naming each tensor's dtype, shape and byte range, then the data. Files come
// from outside, so everything in the header is checked before use.
namespace tensor {

using TensorMap = std::map<std::string, Tensor>;

// Maps the file read-only and returns views into it (copies only where the
// data is not aligned for its type). Throws Error naming the file and the fault.
TensorMap readSafetensors(const std::filesystem::path& file);
// The same checks on bytes already in memory (the tensors keep `bytes` alive).
TensorMap parseSafetensors(std::shared_ptr<const std::string> bytes, const std::string& label);

// Writes tensors in name order, data 8-byte aligned, with optional metadata.
void writeSafetensors(const std::filesystem::path& file, const TensorMap& tensors,
                      const std::map<std::string, std::string>& metadata = {});
std::string serializeSafetensors(const TensorMap& tensors, const std::map<std::string, std::string>& metadata = {});

}  // namespace tensor
