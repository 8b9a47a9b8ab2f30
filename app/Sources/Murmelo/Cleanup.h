#pragma once

// The transcript clean-up: what a speech model heard becomes what is pasted.
// Pure; safe on any thread (the engine calls it on its own queue).

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Store.h"

namespace murmelo {

namespace Cleanup {

// Hesitation sounds removed as whole words, in this order.
inline constexpr const char* fillers[] = {"um", "uh", "ah", "er", "erm", "uhm", "umm", "uhh", "hmm", "mm"};

// Fillers out, the user's replacements and spellings in, no blanks before
// punctuation, single blanks, trimmed, first letter raised (unless the text
// starts with one of the user's words). Invalid UTF-8 is replaced, never thrown on.
std::string apply(const std::string& text, const Vocabulary& vocabulary);

}  // namespace Cleanup

// Each element's first occurrence, in order, by the key `by` computes.
template <class T, class Key>
std::vector<T> uniqued(const std::vector<T>& items, const std::function<Key(const T&)>& by) {
  std::unordered_set<Key> seen;
  std::vector<T> out;
  for (const auto& item : items)
    if (seen.insert(by(item)).second) out.push_back(item);
  return out;
}

template <class T>
std::vector<T> uniqued(const std::vector<T>& items) {
  return uniqued<T, T>(items, [](const T& t) { return t; });
}

}  // namespace murmelo
