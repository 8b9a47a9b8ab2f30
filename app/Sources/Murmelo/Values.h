#pragma once

// Small values that several components exchange. Each component that owns one
// adds its behaviour (catalogue facts, JSON forms, labels) in its own files;
// the shapes live here so every side agrees on them.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Store.h"

namespace murmelo {

// ---- speech models and the engine -----------------------------------------

enum class VoiceModel { cohere4, cohere8, whisperTurbo };
inline constexpr VoiceModel allVoiceModels[] = {VoiceModel::cohere4, VoiceModel::cohere8, VoiceModel::whisperTurbo};

// "cohere-transcribe-q4", "cohere-transcribe-q8", "whisper-large-v3-turbo".
inline const char* rawValue(VoiceModel m) {
  switch (m) {
    case VoiceModel::cohere4: return "cohere-transcribe-q4";
    case VoiceModel::cohere8: return "cohere-transcribe-q8";
    case VoiceModel::whisperTurbo: return "whisper-large-v3-turbo";
  }
  return "cohere-transcribe-q4";
}

// Exact, case-sensitive match of an identifier.
inline std::optional<VoiceModel> voiceModel(const std::string& raw) {
  for (auto m : allVoiceModels)
    if (raw == rawValue(m)) return m;
  return std::nullopt;
}

// Engine.State: loading, ready (seconds of load and warm-up), failed (message).
struct EngineState {
  enum Kind { ready, failed, loading } kind = loading;
  double seconds = 0;    // ready only
  std::string message;   // failed only

  static EngineState makeLoading() { return {loading, 0, {}}; }
  static EngineState makeReady(double s) { return {ready, s, {}}; }
  static EngineState makeFailed(std::string m) { return {failed, 0, std::move(m)}; }
  bool operator==(const EngineState& o) const {
    if (kind != o.kind) return false;
    if (kind == ready) return seconds == o.seconds;
    if (kind == failed) return message == o.message;
    return true;
  }
};

// One finished transcription.
struct Result {
  std::string text;  // after clean-up
  std::string raw;   // model output
  double talk = 0;   // seconds of audio as handed in
  double wait = 0;   // seconds from the request to the result
  bool operator==(const Result&) const = default;
};

// ---- keys and paste ----------------------------------------------------------

enum class HoldChoice { rightCommand, rightOption, fn };
inline constexpr HoldChoice allHoldChoices[] = {HoldChoice::rightCommand, HoldChoice::rightOption, HoldChoice::fn};

inline const char* rawValue(HoldChoice c) {
  switch (c) {
    case HoldChoice::rightCommand: return "rightCommand";
    case HoldChoice::rightOption: return "rightOption";
    case HoldChoice::fn: return "fn";
  }
  return "rightCommand";
}

inline std::optional<HoldChoice> holdChoice(const std::string& raw) {
  for (auto c : allHoldChoices)
    if (raw == rawValue(c)) return c;
  return std::nullopt;
}

// "Right ⌘", "Right ⌥", "fn".
inline const char* label(HoldChoice c) {
  switch (c) {
    case HoldChoice::rightCommand: return "Right \u2318";
    case HoldChoice::rightOption: return "Right \u2325";
    case HoldChoice::fn: return "fn";
  }
  return "";
}

// The start/stop shortcut: a virtual key code, modifier bits (control 0x1000,
// option 0x800, shift 0x200, command 0x100) and the key's display text.
struct TapKey {
  unsigned code = 49;
  unsigned modifiers = 0x1800;
  std::string key = "Space";
  bool operator==(const TapKey&) const = default;
};

// Paster.Outcome.
enum class PasteOutcome { pasted, copied };

// ---- sound -------------------------------------------------------------------

// An input device.
struct Mic {
  std::string uid;
  std::string name;
  bool operator==(const Mic&) const = default;
};

// ---- the Studio's replies ------------------------------------------------------

struct StudioHello {
  std::string model;
  bool ready = false;
};

struct StudioSaid {
  std::string text;
  std::string raw;
  double talk = 0;
  double wait = 0;
};

struct StudioWords {
  std::vector<std::string> words;
  std::vector<Replacement> replacements;
  std::optional<std::vector<std::string>> projects;
};

struct StudioListing {
  std::vector<Dictation> results;
  long long total = 0;
  long long words = 0;
  double talk = 0;
  long long apps = 0;
};

// Event fields: a flat table of texts with an "event" key.
using EventFields = std::map<std::string, std::string>;

}  // namespace murmelo
