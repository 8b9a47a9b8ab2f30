#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// One line of the program's event log: its fields that hold text.
using LogLine = std::map<std::string, std::string>;

// The event log's lines in order ("log.jsonl"); none when the file is missing.
std::vector<LogLine> readLog(const std::filesystem::path& file);

}  // namespace testing_support
