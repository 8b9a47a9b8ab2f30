#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Store.h"

namespace murmelo::Seed {

struct Today {
  std::string text;
  std::string app;
  double talk = 0;
  double wait = 0;
  long long h = 0;
  long long m = 0;
};

struct Sample {
  std::string query;
  std::vector<std::string> words;
  std::vector<Replacement> replacements;
  std::vector<std::vector<std::string>> lines;
  std::vector<Today> today;
};

// Nothing when the text is not a sample (every key is required).
std::optional<Sample> decode(const std::string& text);

// The bundle's "sample.json", else the file named by MURMELO_SAMPLE; read once.
const std::optional<Sample>& sample();

// Fills `directory` with a demo vocabulary and a fresh history. Returns the
// exit status of the "--seed" mode: 0, or 1 after printing why it could not.
int write(const std::filesystem::path& directory);
// The same from a given sample and midnight (for tests).
int write(const std::filesystem::path& directory, const std::optional<Sample>& sample, Date now);

}  // namespace murmelo::Seed
