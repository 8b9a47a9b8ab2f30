#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Whisper's vocabulary: the id -> token table and the added (special) tokens
// of a byte-level "tokenizer.json", and where that file is found: the model
// hub's own cache, in the hub's layout, so that a copy another program
// fetched is reused; otherwise it is fetched once into that cache.
namespace whisper {

class WhisperTokenizer {
 public:
  // Reads a "tokenizer.json" document; throws std::runtime_error naming the fault.
  static WhisperTokenizer fromJson(const std::string& text);
  static WhisperTokenizer fromFile(const std::filesystem::path& file);

  // The id of an added token by its text ("<|endoftext|>"), or of an ordinary token.
  std::optional<int> special(const std::string& content) const;
  std::optional<int> ordinary(const std::string& token) const;
  // The id of the token that is a single space.
  std::optional<int> blank() const;
  // The ordinary tokens that stand for no speech, which decoding never gives:
  // each symbol of the usual non-speech list and that symbol after a space,
  // where either is one token; the first token of each music sign and of it
  // after a space (the longest token its bytes start with); " -" and " '".
  // Ascending, no repeats.
  std::vector<int> nonSpeech() const;
  int size() const { return static_cast<int>(tokens_.size()); }

  // The UTF-8 text of ordinary tokens; added tokens and unknown ids give nothing.
  // Bytes that do not make a whole character come out as U+FFFD.
  std::string decode(const std::vector<int>& ids) const;

 private:
  std::vector<std::string> tokens_;      // by id: the token's bytes ("Ġ" already one space byte)
  std::vector<bool> added_;              // by id
  std::map<std::string, int> specials_;  // added tokens by their text
  std::map<std::string, int> ordinary_;  // ordinary tokens by their bytes
};

// The model hub's cache folder: $HF_HUB_CACHE, else $HF_HOME/hub, else
// $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub.
std::filesystem::path defaultHubCache();

// Where the vocabulary comes from.
struct VocabularySource {
  std::filesystem::path hubCache;  // empty: defaultHubCache()
  std::string repo;                // "openai/whisper-large-v3-turbo"
  std::string revision;            // the pinned commit
  std::string file = "tokenizer.json";
  // Fetches the file to `destination` (verified, nothing half-written left
  // behind) or throws with the message the user sees. Absent: no fetching.
  std::function<void(const std::filesystem::path& destination)> fetch;
};

// cache / "models--<owner>--<name>" / "snapshots" / revision / file.
std::filesystem::path cachedFile(const VocabularySource& source);

// The vocabulary from the cache, fetched first when it is not there.
WhisperTokenizer loadVocabulary(const VocabularySource& source);

}  // namespace whisper
