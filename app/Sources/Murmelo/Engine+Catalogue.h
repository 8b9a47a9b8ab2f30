#pragma once

// The model catalogue's facts, fixed at build time. This is the one place
// where repositories, revisions, file sizes and digests live: a digest that
// becomes known is added here and nowhere else. nullptr as a digest means it
// is not pinned; only files the program never reads may be left so, and the
// download then checks their size alone.

#include <cstdint>

#include "Murmelo/Values.h"

namespace murmelo::catalogue {

inline constexpr const char* kHub = "https://huggingface.co/";

struct File {
  const char* path;
  int64_t size;
  const char* sha256;  // 64 lowercase hex digits, or nullptr: not pinned
};

struct Model {
  const char* name;
  const char* tag;
  const char* size;
  const char* repo;
  const char* revision;
};

// The files both Cohere conversions share, in this order, before their own.
inline constexpr File kCohereShared[] = {
    {".gitattributes", 1519, nullptr},
    {"conversion_summary.json", 5237, "f3f763b9ff233b194df209277ab670d7768745f92eab0efb52b769991743b159"},
    {"key_map.json", 179652, "42cf585ab25335db650b353abcaa9d219d51a04ef04eae5869de6122e85a7be8"},
    {"preprocessor_config.json", 420, "9f297d330646ecc8ebb9dc5784f48b7c35b118c913e306a1ccd0192f2c976332"},
    {"special_tokens_map.json", 4091, "1814ce01458ff6a72b04a6618e75f18ce627be4dc17619cd3a7cd7f71e137f0f"},
    {"tokenizer.model", 492827, "6d21e6a83b2d0d3e1241a7817e4bef8eb63bcb7cfe4a2675af9a35ff3bbf0e14"},
    {"tokenizer_config.json", 48141, "0dfeb3eeba07bccaa1b4bf78f3135ad3059acf8d18f681675832b285ac0035b0"},
};

inline constexpr Model kCohere4 = {"Cohere Transcribe", "4-bit", "1.5 GB",
                                   "beshkenadze/cohere-transcribe-03-2026-mlx-4bit",
                                   "104bc4391b5b1a12b040859793d7148525e1a08c"};
inline constexpr File kCohere4Own[] = {
    {"README.md", 1855, nullptr},
    {"config.json", 4336, "f5f4e46ea8a74e4e868d08504cb212afca7abfe55cd900d9b677bb2f9a1c210b"},
    {"model.safetensors", 1505114042, "5284ab5b678da720da092604323c7ce82cffe544e42b2da95064fbc85e281609"},
};

inline constexpr Model kCohere8 = {"Cohere Transcribe", "8-bit", "2.4 GB",
                                   "beshkenadze/cohere-transcribe-03-2026-mlx-8bit",
                                   "d1f843476f84846e6fe7aa58a6033f17882f0ec9"};
inline constexpr File kCohere8Own[] = {
    {"README.md", 1804, nullptr},
    {"config.json", 4336, "206113921b2b75ad43461e9d2d4cd361405be9acaf29aa3ec1ed751c16347bb6"},
    {"model.safetensors", 2418031831, "bd1edbe982f47d22e64ba5723a4204b43ca93ea703b18946160d44ec26c83ab9"},
};

inline constexpr Model kWhisperTurbo = {"Whisper Turbo", "large v3", "1.6 GB", "mlx-community/whisper-large-v3-turbo",
                                        "a4aaeec0636e6fef84abdcbe3544cb2bf7e9f6fb"};
inline constexpr File kWhisperTurboOwn[] = {
    {".gitattributes", 1519, "11ad7efa24975ee4b0c3c3a38ed18737f0658a5f75a0a96787b576a78a023361"},
    {"README.md", 359, "78f2d3dc65072211d957fc1b646c2d96e8e8f96dd45ceb2ac5f2643d0c5c05da"},
    {"config.json", 268, "b34fc29e4e11e0a25e812775dd67f4dd16fc2c8eb43d28ae25ff7d660ecb6379"},
    {"weights.safetensors", 1613977612, "951ed3fc1203e6a62467abb2144a96ce7eafca8fa77e3704fdb8635ff3e7f8a6"},
};

// The facts of a model of the menu.
inline constexpr const Model& of(VoiceModel m) {
  switch (m) {
    case VoiceModel::cohere4: return kCohere4;
    case VoiceModel::cohere8: return kCohere8;
    case VoiceModel::whisperTurbo: return kWhisperTurbo;
  }
  return kCohere4;
}

// The Whisper folder holds no vocabulary; the loader takes the one of the
// model's original repository from the model hub's cache, fetching it there once.
inline constexpr const char* kWhisperVocabularyRepo = "openai/whisper-large-v3-turbo";
inline constexpr const char* kWhisperVocabularyRevision = "41f01f3fe87f28c78e2fbf8b568835947dd65ed9";
inline constexpr File kWhisperVocabulary = {"tokenizer.json", 2710337,
                                            "297b13372ac43916285644fb9687add3cc62ee2a1adb60da3dc25cc94c1871fd"};

}  // namespace murmelo::catalogue
