#pragma once

// The kernels' paths by the names the benchmarks' --path takes.

#include <cstdio>
#include <map>
#include <string>

#include "Tensor/Kernels.h"

namespace bench {

inline const std::map<std::string, tensor::kernels::Path>& kernelPaths() {
  using tensor::kernels::Path;
  static const std::map<std::string, Path> paths = {{"fast", Path::Fast},     {"avx2", Path::Avx2},       {"avx2vnni", Path::Avx2Vnni},
                                                    {"avx512", Path::Avx512}, {"bf16", Path::Avx512Bf16}, {"avx512vnni", Path::Avx512Vnni}};
  return paths;
}

// Has the kernels take the path a --path names; false, having said which names it takes, for any other.
inline bool takeKernelPath(const std::string& name) {
  const auto it = kernelPaths().find(name);
  if (it == kernelPaths().end()) {
    std::fprintf(stderr, "--path takes fast, avx2, avx2vnni, avx512, bf16 or avx512vnni\n");
    return false;
  }
  tensor::kernels::setPath(it->second);
  return true;
}

// The name of the path the kernels take now ("reference" for the one no --path names).
inline std::string kernelPathName() {
  for (const auto& [name, path] : kernelPaths())
    if (path == tensor::kernels::path()) return name;
  return "reference";
}

}  // namespace bench
