// Verified model downloads over libcurl, with SHA-256 from OpenSSL.

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "Engine.h"
#include "Engine+Catalogue.h"
#include "Platform/Files.h"
#include "Platform/Format.h"

namespace murmelo {

namespace fs = std::filesystem;

// Owned jointly by the ModelDownload and its Job, so either may go first. The mutex guards the two
// counters: done holds the bytes of finished files, received those of the file under way. cancel
// is atomic because the transfer polls it without the lock.
struct ModelDownload::Shared {
  std::mutex mutex;
  int64_t done = 0;
  int64_t received = 0;
  std::atomic<bool> cancel{false};
};

namespace {

constexpr size_t kHashBlock = 4u << 20;  // 4 MiB

EngineError badServerResponse() { return {"download", -1011, "The model hub sent a bad response"}; }

// One message for a path that is refused, a wrong length and a wrong digest.
EngineError notTheFile(const std::string& path) { return {kVoxaroDomain, 2, path + " isn't the file it should be"}; }

EngineError fileError(const std::string& what, int error) {
  return {"file", error, what + ": " + platform::errnoText(error)};
}

// High half of the byte first, in lowercase, so that the result compares directly with the
// catalogue's digests: 0xAF becomes "af".
std::string hex(const unsigned char* bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Both ways into a download call this, possibly from different threads; call_once makes the later
// callers wait until libcurl is set up.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A catalogue path stays inside the staging folder: relative, no "..", no empty parts.
bool safeRelative(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  for (const auto& part : fs::path(path)) {
    const auto s = part.string();
    // A trailing slash yields an empty last part, so "a/" is refused along with "a/../b", while
    // "a/b" passes.
    if (s.empty() || s == "." || s == "..") return false;
  }
  return true;
}

// Moves `from` to `to` in one step, failing when `to` exists, even as an empty folder.
int renameNoReplace(const fs::path& from, const fs::path& to) {
  // A plain rename would silently replace an empty folder at the target; the flag makes the kernel
  // refuse with EEXIST instead.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: check, then move. Two downloads of one
  // model never race here, because each holds the model's lock.
  struct stat st;
  // lstat rather than stat, so that a symbolic link pointing nowhere also counts as something in
  // the way.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The state of one attempt at one file. The curl callbacks run inside curl_easy_perform on the
// same thread, so its own fields need no lock; only the counters behind shared do. The flags
// record why a callback stopped the transfer, which curl's own result code can't tell.
struct Transfer {
  CURL* curl = nullptr;
  int fd = -1;
  int64_t expected = 0;
  int64_t received = 0;
  bool checked = false;
  bool badStatus = false;
  bool tooLong = false;
  bool stalled = false;
  bool slow = false;
  int writeError = 0;
  long stallSeconds = 60;
  std::chrono::steady_clock::time_point lastData = std::chrono::steady_clock::now();
  ModelDownload::Shared* shared = nullptr;
};

// Writes one chunk to the temporary file. Returning anything but n makes curl abort, so each
// refusal sets its flag first and returns 0.
size_t onData(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.checked) {
    long status = 0;
    // Checked on the first chunk, before a byte is written, so an error page never lands in the
    // file. curl follows redirects itself and hands over only the final answer's body.
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      t.badStatus = true;
      return 0;
    }
    t.checked = true;
  }
  // Never take more than the catalogue says the file holds.
  if (static_cast<int64_t>(n) > t.expected - t.received) {
    // With 420 bytes expected and 400 received, a chunk of 20 still fits and one of 21 stops the
    // transfer.
    t.tooLong = true;
    return 0;
  }
  size_t written = 0;
  while (written < n) {
    // write may take only part of the chunk or be interrupted by a signal, so the loop goes on
    // from what was written.
    const ssize_t w = ::write(t.fd, data + written, n - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      t.writeError = errno;
      return 0;
    }
    written += static_cast<size_t>(w);
  }
  t.received += static_cast<int64_t>(n);
  // Restarts the stall clock that onProgress reads.
  if (n > 0) t.lastData = std::chrono::steady_clock::now();
  std::lock_guard lock(t.shared->mutex);
  t.shared->received = t.received;
  return n;
}

// Called about once a second even while nothing arrives: stops a cancelled
// transfer, and one that has had no data for the stall time.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.shared->cancel) return 1;
  // The clock starts when the Transfer is made, so time spent connecting counts as silence too.
  if (std::chrono::steady_clock::now() - t.lastData > std::chrono::seconds(t.stallSeconds)) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

// One file from `url` into `folder` at the file's path, through a temporary
// file in `folder` (named in `temp` once made). Nothing when it is in and
// checked; the error otherwise. A cancelled transfer reports nothing useful.
std::optional<EngineError> transferFile(const std::string& url, const ModelFile& file, const fs::path& folder,
                                        const DownloadOptions& options, ModelDownload::Shared* shared, std::string& temp,
                                        bool* slowly) {
  // Cleared first, so that the early returns below don't count as slow and aren't tried again.
  if (slowly) *slowly = false;
  if (!safeRelative(file.path)) return notTheFile(file.path);
  // mkostemp fills in the X's in place. Being in the destination folder keeps the file on the same
  // file system, which the final rename needs.
  std::string name = (folder / "murmelo-XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fileError("Couldn't write into " + folder.string(), errno);
  // Set only once the file exists: a non-empty temp tells fetchFile that there is something to
  // remove.
  temp = name;
  ::fchmod(fd, 0600);

  CURL* curl = curl_easy_init();
  if (!curl) {
    ::close(fd);
    return EngineError{"curl", CURLE_FAILED_INIT, "Couldn't start the download of " + file.path};
  }
  Transfer t;
  t.curl = curl;
  t.fd = fd;
  t.expected = file.size;
  t.shared = shared;
  // Zero or a negative stall time means 60 seconds, not no limit.
  t.stallSeconds = options.stallTimeout > 0 ? options.stallTimeout : 60;
  char errors[CURL_ERROR_SIZE] = {0};
  const char* protocols = options.allowPlainHttp ? "http,https" : "https";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects get the same list, so an https download can't be sent on to plain http unless the
  // options allow it.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for its timeouts, which would not work well on a worker thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connectTimeout);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Voxaro");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // curl leaves progress calls off by default; without this onProgress never runs, and neither
  // cancelling nor the stall check works.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // Both values are needed for the speed check; with either at zero curl gets no limit.
  if (options.lowSpeedLimit > 0 && options.lowSpeedTime > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedLimit);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.lowSpeedTime);
  }
  if (!options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
  const CURLcode rc = curl_easy_perform(curl);
  // Stays 0 when no answer came at all. It has to be read before the handle is cleaned up.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  // The first matching cause wins. Cancelling and the callbacks' flags come before rc, because a
  // transfer stopped by a callback also ends with a general curl error that would hide the reason.
  std::optional<EngineError> error;
  if (shared->cancel)
    error = EngineError{"download", -999, "cancelled"};
  else if (t.badStatus)
    error = badServerResponse();
  else if (t.tooLong)
    error = notTheFile(file.path);
  else if (t.stalled)
    error = EngineError{"curl", CURLE_OPERATION_TIMEDOUT,
                        "Couldn't download " + file.path + ": nothing came for " +
                            (t.stallSeconds == 1 ? std::string("1 second")
                                                 : std::to_string(t.stallSeconds) + " seconds")};
  else if (t.writeError)
    error = fileError("Couldn't write " + file.path, t.writeError);
  else if (rc == CURLE_OPERATION_TIMEDOUT && status != 0 && options.lowSpeedLimit > 0 && options.lowSpeedTime > 0) {
    // Timed out once the hub had answered: only the speed check does that.
    t.slow = true;
    error = EngineError{"curl", CURLE_OPERATION_TIMEDOUT,
                        "Couldn't download " + file.path + ": the model hub sent less than " +
                            std::to_string(options.lowSpeedLimit) + " bytes a second for " +
                            (options.lowSpeedTime == 1 ? std::string("1 second")
                                                       : std::to_string(options.lowSpeedTime) + " seconds")};
  } else if (rc != CURLE_OK)
    error = EngineError{"curl", rc, "Couldn't download " + file.path + ": " +
                                        (errors[0] ? std::string(errors) : curl_easy_strerror(rc))};
  else if (status != 200)
    error = badServerResponse();
  // Flushed before the check and the rename, so a disk that fails late is noticed while the file
  // still has its temporary name.
  if (!error && ::fsync(fd) != 0) error = fileError("Couldn't write " + file.path, errno);
  // close stands first in the condition so that it runs even when there is already an error; the
  // earlier error is the one kept.
  if (::close(fd) != 0 && !error) error = fileError("Couldn't write " + file.path, errno);
  if (slowly) *slowly = t.stalled || t.slow;
  if (error) return error;

  if (file.sha256) {
    std::optional<std::string> digest;
    try {
      // Reads the file back from disk instead of hashing the chunks as they come, so what is
      // checked is what was stored. A wrong size gives no digest and fails below.
      digest = ModelDownload::sha256(temp, file.size);
    } catch (const std::system_error& e) {
      return EngineError{"file", e.code().value(), e.what()};
    }
    if (!digest || *digest != *file.sha256) return notTheFile(file.path);
  } else {
    // Without a digest the exact size is the only check; it catches a body that ended early.
    struct stat st;
    if (::stat(temp.c_str(), &st) != 0) return fileError("Couldn't read " + file.path, errno);
    if (st.st_size != file.size) return notTheFile(file.path);
  }

  const fs::path place = folder / file.path;
  if (!platform::makeDirectories(place.parent_path()))
    return fileError("Couldn't create the folder for " + file.path, errno ? errno : EIO);
  // Only a checked file gets its real name, and in one step, so no half-written file is ever seen
  // there.
  if (::rename(temp.c_str(), place.c_str()) != 0) return fileError("Couldn't move " + file.path, errno);
  return std::nullopt;
}

// The same, leaving no temporary file behind when it fails, and fetching a
// file that stalled or came too slowly again from its start: a hub's bad
// moment need not cost the whole download.
std::optional<EngineError> fetchFile(const std::string& url, const ModelFile& file, const fs::path& folder,
                                     const DownloadOptions& options, ModelDownload::Shared* shared) {
  // slowRetries counts the extra attempts: 2 allows three in all, and a negative value still
  // allows one.
  const int tries = 1 + std::max(0, options.slowRetries);
  std::optional<EngineError> error;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    std::string temp;
    bool slowly = false;
    error = transferFile(url, file, folder, options, shared, temp, &slowly);
    // After a success the temporary file has already been renamed, so only failures leave one to
    // remove.
    if (error && !temp.empty()) ::unlink(temp.c_str());
    // Only a stalled or slow transfer is worth another attempt; a wrong digest, a bad status or a
    // full disk ends it at once.
    if (!error || !slowly || shared->cancel) return error;
    {
      std::lock_guard lock(shared->mutex);
      // The next attempt starts from byte 0, so the progress drops back to the finished files.
      shared->received = 0;
    }
  }
  return error;
}

// Only opens the lock file, giving -1 and errno on failure; the caller takes the lock with flock
// and gives it up by closing the descriptor. The file lies beside the staging folder, so clearing
// that folder leaves it alone. O_NOFOLLOW refuses a symbolic link in its place.
int lockModel(const fs::path& models, VoiceModel model, int flags) {
  const fs::path lockFile = models / ("." + std::string(rawValue(model)) + ".lock");
  return ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | flags, 0600);
}

// All that the worker needs, held apart from the ModelDownload so that the thread can finish after
// its owner is gone.
struct Job {
  VoiceModel model;
  std::vector<ModelFile> files;
  DownloadOptions options;
  fs::path part;
  fs::path target;
  int lockFd = -1;
  ModelDownload::Finished finished;
  std::shared_ptr<ModelDownload::Shared> shared;

  // Closing the descriptor drops the lock. The -1 makes a second call harmless, so it can't close
  // a number that has since been reused.
  void release() {
    if (lockFd >= 0) ::close(lockFd);
    lockFd = -1;
  }

  void removePart() {
    std::error_code ec;
    fs::remove_all(part, ec);
  }

  // The order matters: the staging folder goes while the lock is still held, since after the
  // release it may belong to another download. Call this only when no other download can own that
  // folder.
  void finish(const std::optional<EngineError>& error) {
    if (error) removePart();
    release();  // before the owner hears of it, so it may start the next download at once
    if (finished) finished(error);
  }

  // Fetches the files one after another into the staging folder, then moves the whole folder into
  // place. A cancelled run cleans up without calling finished.
  void run() {
    // A folder already where the model goes is never replaced; say so before
    // fetching gigabytes that could not be put in place.
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) {
      finish(fileError("Couldn't put " + std::string(rawValue(model)) + " in place at " + target.string(), EEXIST));
      return;
    }
    for (const auto& file : files) {
      auto error = fetchFile(source(model, options.hub) + file.path, file, part, options, shared.get());
      // Looked at before the error, because a cancelled transfer comes back as an error too and
      // must not be reported.
      if (shared->cancel) {
        removePart();
        release();
        return;
      }
      if (error) {
        finish(error);
        return;
      }
      // Both counters change under one lock, so a reader never sees the finished file counted
      // twice.
      std::lock_guard lock(shared->mutex);
      shared->done += file.size;
      shared->received = 0;
    }
    // The model folder appears in one step with its full set of files, so a download cut short
    // never looks like a model.
    if (const int e = renameNoReplace(part, target)) {
      finish(fileError("Couldn't put " + std::string(rawValue(model)) + " in place at " + target.string(), e));
      return;
    }
    finish(std::nullopt);
  }
};

}  // namespace

// Prepares the folders and the lock on the caller's thread and starts the worker last. If the
// preparation fails, finished is called before the constructor returns and no thread is started.
ModelDownload::ModelDownload(VoiceModel model, Finished finished, DownloadOptions options)
    : model_(model), part_(stagingFolder(model, options.models)), shared_(std::make_shared<Shared>()) {
  auto job = std::make_unique<Job>();
  job->model = model;
  job->files = options.files ? *options.files : files(model);
  for (const auto& f : job->files) total_ += f.size;
  job->part = part_;
  job->target = directory(model, options.models);
  job->finished = std::move(finished);
  job->shared = shared_;
  // Moved only after files and models have been read from it; from here on the options belong to
  // the job.
  job->options = std::move(options);
  globalInit();

  const fs::path models = part_.parent_path();
  if (!platform::makeDirectories(models)) {
    job->finish(fileError("Couldn't create the folder " + models.string(), errno ? errno : EIO));
    return;
  }
  // One download of a model at a time, across processes too.
  job->lockFd = lockModel(models, model, O_CREAT);
  if (job->lockFd < 0) {
    const int e = errno;
    // Calls finished directly instead of finish, which would delete the staging folder; without
    // the lock that folder may be in use by another download.
    job->finished(fileError("Couldn't open " + (models / ("." + std::string(rawValue(model)) + ".lock")).string(), e));
    return;
  }
  // LOCK_NB reports a running download at once instead of waiting for it to end.
  if (::flock(job->lockFd, LOCK_EX | LOCK_NB) != 0) {
    job->release();
    job->finished(EngineError{kVoxaroDomain, 3, std::string(rawValue(model)) + " is already being downloaded"});
    return;
  }
  std::error_code ec;
  fs::remove_all(part_, ec);  // whatever an earlier download left; nothing there is fine
  if (!platform::makeDirectories(part_)) {
    // Saved before the release, whose close could overwrite errno.
    const int e = errno ? errno : EIO;
    job->release();
    job->finished(fileError("Couldn't create the folder " + part_.string(), e));
    return;
  }
  // The thread's function holds the job, so it lives until run returns, even if the ModelDownload
  // is destroyed first.
  worker_ = std::thread([job = std::shared_ptr<Job>(std::move(job))] { job->run(); });
}

// Cancels and waits for the worker, which notices at its next progress call or after the current
// file. If the constructor failed there is no thread to wait for.
ModelDownload::~ModelDownload() {
  shared_->cancel = true;
  if (!worker_.joinable()) return;
  // A thread can't join itself, so a worker that destroys its owner is let go instead.
  if (worker_.get_id() == std::this_thread::get_id())
    worker_.detach();  // destroyed from `finished`: the job owns all it still touches
  else
    worker_.join();
}

int64_t ModelDownload::done() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->done;
}

int64_t ModelDownload::received() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->received;
}

// Finished files plus the current one, over the total: 400 done and 100 received of 1000 give 0.5.
// An empty list gives 0 instead of dividing by zero.
double ModelDownload::progress() const {
  if (total_ < 1) return 0;
  std::lock_guard lock(shared_->mutex);
  return static_cast<double>(shared_->done + shared_->received) / static_cast<double>(total_);
}

// Two kinds of failure: no value when the path isn't a regular file of the given size, an
// exception when it can't be looked at or read. Comparing the size first saves hashing gigabytes
// that can't match.
std::optional<std::string> ModelDownload::sha256(const fs::path& file, int64_t size) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "Couldn't read " + file.string());
  if (!S_ISREG(st.st_mode) || st.st_size != size) return std::nullopt;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Couldn't open " + file.string());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    throw std::system_error(ENOMEM, std::generic_category(), "Couldn't start a SHA-256");
  }
  // Read in blocks so that memory stays at 4 MiB whatever the size; a file of 1505114042 bytes
  // takes at least 359 reads.
  std::vector<unsigned char> block(kHashBlock);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "Couldn't read " + file.string());
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  // SHA-256 gives 32 bytes, hence 64 hex digits.
  return hex(digest, length);
}

// Clears staging folders left by downloads that were cut off, and passes over those still in use.
void removeLeftoverDownloads(const fs::path& folder) {
  const fs::path models = folder.empty() ? Paths::models() : folder;
  for (const VoiceModel model : allVoiceModels) {
    const fs::path part = stagingFolder(model, models);
    std::error_code ec;
    // symlink_status doesn't follow links, so one pointing nowhere is still found. Models without
    // leftovers are skipped before a lock file is made for them.
    if (!fs::exists(fs::symlink_status(part, ec))) continue;
    // A running download holds its model's lock; one killed part-way does not.
    const int fd = lockModel(models, model, O_CREAT);
    if (fd < 0) continue;
    // Getting the lock proves that no download is running, and holding it during the removal keeps
    // a new one from starting in the folder.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) fs::remove_all(part, ec);
    ::close(fd);
  }
}

// Fetches a single file on the calling thread, with the same checks and retries but without the
// model lock or a staging folder. The file appears at the destination only once it has passed.
std::optional<EngineError> fetchHubFile(const std::string& repo, const std::string& revision, const ModelFile& file,
                                        const fs::path& destination, const DownloadOptions& options) {
  globalInit();
  const fs::path folder = destination.parent_path();
  if (!platform::makeDirectories(folder)) return fileError("Couldn't create the folder " + folder.string(), errno ? errno : EIO);
  // Local to this call: nobody else sees the counters or can set cancel.
  ModelDownload::Shared shared;
  // The address uses the file's path in the repository, while the copy on disk takes its name from
  // the destination, so the two may differ.
  const ModelFile placed{destination.filename().string(), file.size, file.sha256};
  return fetchFile(hubSource(options.hub, repo, revision) + file.path, placed, folder, options, &shared);
}

}  // namespace murmelo
