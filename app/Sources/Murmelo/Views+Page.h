#pragma once

// The settings window's pages, which the model publishes as the one shown.
// Header only: the model names the pages without the views' code.

#include <optional>
#include <string>

namespace murmelo {

// The settings pages, in order; raw values "History", "Vocabulary", "Models", "Keys", "Sound".
enum class Page { history, vocabulary, models, keys, sound };
inline constexpr Page allPages[] = {Page::history, Page::vocabulary, Page::models, Page::keys, Page::sound};

inline const char* rawValue(Page page) {
  switch (page) {
    case Page::history: return "History";
    case Page::vocabulary: return "Vocabulary";
    case Page::models: return "Models";
    case Page::keys: return "Keys";
    case Page::sound: return "Sound";
  }
  return "History";
}

inline std::optional<Page> page(const std::string& raw) {
  for (auto p : allPages)
    if (raw == rawValue(p)) return p;
  return std::nullopt;
}

}  // namespace murmelo
