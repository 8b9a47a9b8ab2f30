// The Whisper tokenizer's vocabulary: found in the model hub's cache, else
// fetched there once through the verified download.

#include "Engine.h"
#include "Engine+Catalogue.h"

namespace murmelo {

namespace fs = std::filesystem;

whisper::VocabularySource whisperVocabulary(const fs::path& hubCache, DownloadOptions options) {
  whisper::VocabularySource source;
  source.hubCache = hubCache.empty() ? whisper::defaultHubCache() : hubCache;
  source.repo = catalogue::kWhisperVocabularyRepo;
  source.revision = catalogue::kWhisperVocabularyRevision;
  // The catalogue's file unless the options name another (tests serve their own).
  const ModelFile file = options.files && !options.files->empty()
                             ? options.files->front()
                             : ModelFile{catalogue::kWhisperVocabulary.path, catalogue::kWhisperVocabulary.size, catalogue::kWhisperVocabulary.sha256};
  source.file = file.path;
  source.fetch = [file, options, repo = source.repo, revision = source.revision](const fs::path& destination) {
    if (auto error = fetchHubFile(repo, revision, file, destination, options))
      throw std::runtime_error("The Whisper vocabulary couldn't be fetched: " + error->description);
  };
  return source;
}

}  // namespace murmelo
