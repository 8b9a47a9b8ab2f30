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

// Entries of a dtype the format defines that a Tensor does not hold (I64
// counters, BOOL masks, F64, the other integer and 8-bit float types): their
// names and dtypes. Their headers are checked like every other's.
using OtherEntries = std::map<std::string, std::string>;

// Maps the file read-only and returns views into it (copies only where the
// data is not aligned for its type). Throws Error naming the file and the
// fault. Entries of other dtypes go to `others`; without it they are a fault,
// as is a dtype the format does not define.
TensorMap readSafetensors(const std::filesystem::path& file, OtherEntries* others = nullptr);
// Hands the memory pages that a view into a file read by readSafetensors
// covers whole back to the system, for a tensor the program has copied and
// never reads again: those pages then fault on any access. Other tensors
// (the program's own memory) are left as they are.
void releaseMappedPages(const Tensor& t);
// The same checks on bytes already in memory (the tensors keep `bytes` alive).
TensorMap parseSafetensors(std::shared_ptr<const std::string> bytes, const std::string& label,
                           OtherEntries* others = nullptr);

// An entry of any dtype, written as given (tests write what real files carry).
struct RawEntry {
  std::string dtype;
  Shape shape;
  std::string bytes;
};

// Writes tensors and raw entries in name order, data 8-byte aligned, with optional metadata.
void writeSafetensors(const std::filesystem::path& file, const TensorMap& tensors,
                      const std::map<std::string, std::string>& metadata = {},
                      const std::map<std::string, RawEntry>& raw = {});
std::string serializeSafetensors(const TensorMap& tensors, const std::map<std::string, std::string>& metadata = {},
                                 const std::map<std::string, RawEntry>& raw = {});

}  // namespace tensor
