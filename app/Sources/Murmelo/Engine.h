#pragma once

// The speech engine: the model catalogue, verified model downloads, and the
// engine that loads one model at a time and turns takes into text on its own
// serial queue.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Cohere/Trim.h"
#include "Platform/SerialQueue.h"
#include "Speech/SpeechModel.h"
#include "Store.h"
#include "Values.h"
#include "Whisper/WhisperTokenizer.h"

namespace murmelo {

// A failure the engine or a download reports: an error domain, a code and the
// text the user sees. The engine's own errors use the domain "Voxaro" with
// code 1 (the model is not on this Mac) or 2 (a downloaded file failed its check).
struct EngineError {
  std::string domain;
  long code = 0;
  std::string description;
  bool operator==(const EngineError&) const = default;
};

inline constexpr char kVoxaroDomain[] = "Voxaro";

// ---- the catalogue -----------------------------------------------------------

// One file of a model. `sha256` is absent only for the few files whose digest
// is not pinned; those are never read by the program and are checked by size.
struct ModelFile {
  std::string path;
  int64_t size = 0;
  std::optional<std::string> sha256;
  bool operator==(const ModelFile&) const = default;
};

// The model hub's base address, "https://huggingface.co/".
const std::string& defaultHub();

const char* name(VoiceModel m);  // "Cohere Transcribe", "Whisper Turbo"
const char* tag(VoiceModel m);   // "4-bit", "8-bit", "large v3"
const char* size(VoiceModel m);  // "1.5 GB", "2.4 GB", "1.6 GB"
const char* repo(VoiceModel m);  // "account/repository" at the hub
const char* revision(VoiceModel m);  // the pinned commit, 40 hex digits
// hub + repo + "/resolve/" + revision + "/"; a hub without its final "/" gets one.
std::string source(VoiceModel m, const std::string& hub = defaultHub());
// The same for any repository and revision of the hub.
std::string hubSource(const std::string& hub, const std::string& repo, const std::string& revision);
std::vector<ModelFile> files(VoiceModel m);
int64_t totalSize(VoiceModel m);

// The model's folder in the models directory (Paths::models() when `models` is empty).
std::filesystem::path directory(VoiceModel m, const std::filesystem::path& models = {});
// The staging folder of a download: models / ".<identifier>.part".
std::filesystem::path stagingFolder(VoiceModel m, const std::filesystem::path& models = {});
// Whether "config.json" is in the model's folder; asks the file system every time.
bool isDownloaded(VoiceModel m, const std::filesystem::path& models = {});

// The models this Mac offers: all of them when it serves other devices or has
// a Studio (`his`), else the two Cohere models.
std::vector<VoiceModel> offered(bool his);

// ---- verified downloads -------------------------------------------------------

struct DownloadOptions {
  std::string hub = defaultHub();
  std::filesystem::path models;  // empty: Paths::models()
  // Outside tests only HTTPS is spoken, for the first request and every redirect.
  bool allowPlainHttp = false;
  // A certificate file to trust instead of the system's (tests make their own).
  std::string caFile;
  long connectTimeout = 30;  // seconds
  long stallTimeout = 60;    // seconds without a byte fail the transfer
  // A transfer slower than `lowSpeedLimit` bytes a second for `lowSpeedTime`
  // seconds fails too: a hub that drips a byte now and then is no download.
  long lowSpeedLimit = 1024;
  long lowSpeedTime = 60;
  // A file that stalled or came too slowly is fetched again from its start
  // this many times before the download fails.
  int slowRetries = 2;
  // The files to fetch; the model's catalogue entries when absent.
  std::optional<std::vector<ModelFile>> files;
};

// Fetches every file of one model, one after the other, into the staging
// folder, checks each file's size and digest, and moves the staging folder
// into place as the model's folder. Any failure removes the staging folder and
// reports the error; only a file that stalled or came too slowly is fetched
// again, a few times.
//
// `finished` runs exactly once, on the download's own thread, or before the
// constructor returns when the staging folder cannot be prepared. The owner
// may destroy the download inside `finished`. Destroying it earlier stops the
// transfer and removes the staging folder without calling `finished`.
class ModelDownload {
 public:
  using Finished = std::function<void(const std::optional<EngineError>& error)>;

  ModelDownload(VoiceModel model, Finished finished, DownloadOptions options = {});
  ~ModelDownload();
  ModelDownload(const ModelDownload&) = delete;
  ModelDownload& operator=(const ModelDownload&) = delete;

  VoiceModel model() const { return model_; }
  const std::filesystem::path& part() const { return part_; }
  int64_t total() const { return total_; }
  // Bytes of the files accepted so far, and of the running transfer. Safe from any thread.
  int64_t done() const;
  int64_t received() const;
  // (done + received) / total, 0 when the total is below 1. Safe from any thread.
  double progress() const;

  // The lowercase hexadecimal SHA-256 of a file, read in 4 MiB blocks, or
  // nothing when its size is not `size`. Throws std::system_error when the file
  // cannot be examined or read.
  static std::optional<std::string> sha256(const std::filesystem::path& file, int64_t size);

  struct Shared;

 private:
  VoiceModel model_;
  std::filesystem::path part_;
  int64_t total_ = 0;
  std::shared_ptr<Shared> shared_;
  std::thread worker_;
};

// Removes the staging folders that downloads killed part-way left in the
// models directory (Paths::models() when `models` is empty), except those of
// downloads that are running, here or in another process.
void removeLeftoverDownloads(const std::filesystem::path& models = {});

// One file of a hub repository at a revision, fetched and checked as a
// model's files are, into `destination` (its folder made when missing)
// through a temporary file beside it; nothing is left behind when it fails.
std::optional<EngineError> fetchHubFile(const std::string& repo, const std::string& revision, const ModelFile& file,
                                        const std::filesystem::path& destination, const DownloadOptions& options = {});

// Where the Whisper loader finds its vocabulary: the hub cache (`hubCache`,
// else the hub's default location), fetched from `options.hub` when missing:
// the catalogue's vocabulary file, or the first of `options.files` when given.
whisper::VocabularySource whisperVocabulary(const std::filesystem::path& hubCache = {}, DownloadOptions options = {});

// The "--download <id>" mode: prints progress every `interval` seconds and a
// final line, and returns the process's exit status (0, 1 or 2). The calling
// thread does all the printing; the download's thread only signals it.
struct DownloadModeOptions {
  DownloadOptions download;
  std::FILE* out = stdout;
  double interval = 15;  // seconds between progress lines
};
int runDownloadMode(const std::string& id);
int runDownloadMode(const std::string& id, const DownloadModeOptions& options);

// ---- the engine ----------------------------------------------------------------

// Loads one model at a time and runs every load, warm-up and transcription on
// one serial queue, "murmelo.engine", in the order asked. Load failures become
// the failed state; a transcription always delivers a Result.
class Engine {
 public:
  using State = EngineState;
  using Cleanup = std::function<std::string(const std::string& raw, const Vocabulary& vocabulary)>;

  // `cleanup` turns the model's text into the transcript (the raw text is kept
  // when it is empty); `models` is the models directory (Paths::models() when empty).
  explicit Engine(Cleanup cleanup = {}, std::filesystem::path models = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Set once, before the first load. `onState` reports loading on the calling
  // thread and ready or failed on the queue; `onDrop` (a take with no voice,
  // with its seconds) runs on the queue.
  std::function<void(const State&)> onState;
  std::function<void(const cohere::Heard&, double)> onDrop;

  // Main thread. Reports loading at once, then queues the load and its warm-up.
  void load(VoiceModel model);
  // Any thread. `done` runs exactly once, on the queue.
  void transcribe(std::vector<float> samples, Vocabulary vocabulary, std::function<void(Result)> done);

  // The model last passed to load(); cohere4 before any.
  VoiceModel model() const { return model_; }

  // The parameters every run gets.
  static const speech::GenerationParameters& parameters();
  // The warm-up's: the same with a few tokens only. The first run's one-time
  // costs are all paid by then, and a model that never chooses end-of-text
  // (an untrained or damaged checkpoint) does not decode to its step limit
  // before it is ready.
  static const speech::GenerationParameters& warmUpParameters();
  // The kind of loader a model needs.
  static const char* loaderKind(VoiceModel model);

 private:
  void loadWork(VoiceModel model);
  void transcribeWork(const std::vector<float>& samples, const Vocabulary& vocabulary, double talk, double noted,
                      const std::function<void(Result)>& done);
  std::string run(std::span<const float> samples, const std::string& hint, const speech::GenerationParameters& parameters);
  void report(const State& state);

  Cleanup cleanup_;
  std::filesystem::path models_;
  std::atomic<VoiceModel> model_{VoiceModel::cohere4};
  std::unique_ptr<speech::SpeechModel> loaded_;  // touched on the queue only
  platform::SerialQueue queue_;                  // last: it drains before the rest goes
};

}  // namespace murmelo
