/*
 * Turns a file of one JSON object per line into maps in file order; fields that are not strings,
 * such as numbers, are left out.
 */
#include "Support/Log.h"

#include <fstream>

#include "Platform/Json.h"

namespace testing_support {

std::vector<LogLine> readLog(const std::filesystem::path& file) {
  std::vector<LogLine> out;
  std::ifstream in(file);
  for (std::string text; std::getline(in, text);) {
    auto v = platform::json::parse(text);
    LogLine l;
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.value().is_string()) l[it.key()] = it.value().get<std::string>();
    out.push_back(l);
  }
  return out;
}

}  // namespace testing_support
