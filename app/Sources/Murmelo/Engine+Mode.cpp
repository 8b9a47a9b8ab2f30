// The "--download <id>" mode.

#include <condition_variable>
#include <mutex>

#include "Engine.h"
#include "Platform/Format.h"

namespace murmelo {
namespace {

void say(std::FILE* out, const std::string& line) {
  std::fputs(("download: " + line + "\n").c_str(), out);
  std::fflush(out);
}

}  // namespace

int runDownloadMode(const std::string& id) { return runDownloadMode(id, DownloadModeOptions{}); }

int runDownloadMode(const std::string& id, const DownloadModeOptions& options) {
  const auto model = voiceModel(id);
  if (!model) {
    say(options.out, "no model " + id);
    return 2;
  }
  const auto& models = options.download.models.empty() ? Paths::models() : options.download.models;
  removeLeftoverDownloads(models);
  if (isDownloaded(*model, models)) {
    say(options.out, id + " is already on this Mac");
    return 0;
  }

  // The download's thread only records the outcome and wakes this one, which
  // prints and returns; nothing ends the process from another thread.
  std::mutex mutex;
  std::condition_variable wake;
  bool over = false;
  std::optional<EngineError> failure;
  DownloadOptions download = options.download;
  download.models = models;
  ModelDownload job(
      *model,
      [&](const std::optional<EngineError>& error) {
        std::lock_guard lock(mutex);
        failure = error;
        over = true;
        wake.notify_all();
      },
      download);

  // The first line comes before any wait, also for a download that has
  // already ended (one that could not even start ends inside its constructor).
  const auto interval = std::chrono::duration<double>(options.interval > 0 ? options.interval : 15);
  for (;;) {
    say(options.out, platform::format::fixed(job.progress() * 100, 0) + "%");
    std::unique_lock lock(mutex);
    if (wake.wait_for(lock, interval, [&] { return over; })) break;
  }

  if (failure) {
    say(options.out, failure->description);
    return 1;
  }
  say(options.out, id + " is on this Mac, in " + directory(*model, models).string());
  return 0;
}

}  // namespace murmelo
