/*
 * Turns the fixed model catalogue into what the rest of the program asks for: labels, hub
 * addresses, file lists and places on disk. The label functions read one catalogue record, and
 * files joins the tables that totalSize then adds up. directory and stagingFolder both go through
 * modelsOr, so an empty path means the default folder and the two results are siblings.
 */
#include <system_error>

#include "Engine+Catalogue.h"
#include "Engine.h"

namespace murmelo {
namespace {

const catalogue::Model& facts(VoiceModel m) { return catalogue::of(m); }

template <size_t N>
void append(std::vector<ModelFile>& out, const catalogue::File (&table)[N]) {
  // A null digest becomes an empty optional here, because building a std::string from a null
  // pointer is undefined.
  for (const auto& f : table)
    out.push_back(ModelFile{f.path, f.size, f.sha256 ? std::optional<std::string>(f.sha256) : std::nullopt});
}

const std::filesystem::path& modelsOr(const std::filesystem::path& models) {
  return models.empty() ? Paths::models() : models;
}

}  // namespace

const std::string& defaultHub() {
  static const std::string hub = catalogue::kHub;
  return hub;
}

const char* name(VoiceModel m) { return facts(m).name; }
const char* tag(VoiceModel m) { return facts(m).tag; }
const char* size(VoiceModel m) { return facts(m).size; }
const char* repo(VoiceModel m) { return facts(m).repo; }
const char* revision(VoiceModel m) { return facts(m).revision; }

std::string hubSource(const std::string& hub, const std::string& repo, const std::string& revision) {
  std::string base = hub;
  // The final slash is optional: hubs "h" and "h/" with repo "a/b" and revision "r" both give
  // "h/a/b/resolve/r/".
  if (base.empty() || base.back() != '/') base += '/';
  return base + repo + "/resolve/" + revision + "/";
}

std::string source(VoiceModel m, const std::string& hub) { return hubSource(hub, repo(m), revision(m)); }

std::vector<ModelFile> files(VoiceModel m) {
  std::vector<ModelFile> out;
  switch (m) {
    case VoiceModel::cohere4:
      append(out, catalogue::kCohereShared);
      append(out, catalogue::kCohere4Own);
      break;
    case VoiceModel::cohere8:
      append(out, catalogue::kCohereShared);
      append(out, catalogue::kCohere8Own);
      break;
    case VoiceModel::whisperTurbo:
      append(out, catalogue::kWhisperTurboOwn);
      break;
  }
  return out;
}

int64_t totalSize(VoiceModel m) {
  int64_t total = 0;
  for (const auto& f : files(m)) total += f.size;
  return total;
}

std::filesystem::path directory(VoiceModel m, const std::filesystem::path& models) {
  return modelsOr(models) / rawValue(m);
}

std::filesystem::path stagingFolder(VoiceModel m, const std::filesystem::path& models) {
  return modelsOr(models) / ("." + std::string(rawValue(m)) + ".part");
}

bool isDownloaded(VoiceModel m, const std::filesystem::path& models) {
  std::error_code ec;
  // The error code overload keeps this from throwing; a failed look counts as not downloaded.
  return std::filesystem::is_regular_file(directory(m, models) / "config.json", ec);
}

std::vector<VoiceModel> offered(bool his) {
  if (his) return {std::begin(allVoiceModels), std::end(allVoiceModels)};
  return {VoiceModel::cohere4, VoiceModel::cohere8};
}

}  // namespace murmelo
