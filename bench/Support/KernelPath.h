#pragma once

// The kernels' paths by the names the benchmarks' --path takes.

#include <map>
#include <optional>
#include <string>

#include "Tensor/Kernels.h"

namespace bench {

inline constexpr const char* kPathNames = "fast, avx2, avx2vnni, avx512, bf16 or avx512vnni";

inline const std::map<std::string, tensor::kernels::Path>& kernelPaths() {
  using tensor::kernels::Path;
  static const std::map<std::string, Path> paths = {{"fast", Path::Fast},     {"avx2", Path::Avx2},       {"avx2vnni", Path::Avx2Vnni},
                                                    {"avx512", Path::Avx512}, {"bf16", Path::Avx512Bf16}, {"avx512vnni", Path::Avx512Vnni}};
  return paths;
}

inline std::optional<tensor::kernels::Path> kernelPath(const std::string& name) {
  const auto it = kernelPaths().find(name);
  if (it == kernelPaths().end()) return std::nullopt;
  return it->second;
}

// The name of the path the kernels take now ("reference" for the one no --path names).
inline std::string kernelPathName() {
  for (const auto& [name, path] : kernelPaths())
    if (path == tensor::kernels::path()) return name;
  return "reference";
}

}  // namespace bench
