/*
 * Reads, writes, renames and clears files, and finds the folders they belong in. A whole file is
 * written in one of three ways: writeAtomically swaps in a finished temporary file, writeExclusive
 * refuses a name that is taken, and writeDirectly changes the file in place. writeDirectly,
 * appendLine and readFile open through openRegular. Failures come back as values, such as an error
 * text, an errno or an empty result, and no state is kept between calls.
 */
#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

namespace platform {

std::string errnoText(int error) { return std::system_category().message(error); }

bool makeDirectories(const fs::path& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::path partial;
  // Walks down from the top: "a/b/c" tries "a", then "a/b", then "a/b/c". Folders that already
  // exist keep their mode.
  for (const auto& part : dir) {
    partial /= part;
    if (fs::is_directory(partial, ec)) continue;
    // Another process may make the folder between the check and this call, so EEXIST is no failure
    // here. The name may also belong to a file, which the check after the loop catches.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return fs::is_directory(dir, ec);
}

namespace {
// Opens without waiting on a FIFO or a device, then refuses anything but a
// regular file: a pipe put where a data file belongs must never hang a start.
// The descriptor, or -1 with the reason in `why`.
int openRegular(const fs::path& file, int flags, std::string* why, mode_t mode = 0600) {
  const int fd = ::open(file.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    if (why) *why = errnoText(errno);
    return -1;
  }
  struct stat st {};
  // Asks the descriptor, not the path, so the thing judged is the thing that was opened even if
  // the name changes meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (why) *why = S_ISDIR(st.st_mode) ? "it is a folder, not a file" : "it is not a regular file";
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// write may take fewer bytes than offered, so `done` advances by what was taken: 10 bytes taken as
// 6 and then 4 need two rounds. An interrupted call is repeated from the same place.
std::string writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoText(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}
}  // namespace

std::string writeAtomically(const fs::path& file, std::string_view bytes) {
  // The temporary file has to share the target's folder because rename cannot cross file systems.
  // A bare file name has no parent, hence ".".
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // removeLeftovers recognises these files by this exact pattern, so the two must change together.
  std::string tmpl = (dir / ("murmelo-" + file.filename().string() + "-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return "can't create a temporary file in " + dir.string() + ": " + errnoText(errno);
  ::fchmod(fd, 0600);
  std::string error = writeAll(fd, bytes);
  // The bytes must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete data.
  if (error.empty() && ::fsync(fd) != 0) error = errnoText(errno);
  // The descriptor is closed whatever happened before, but the first error is the one reported.
  if (::close(fd) != 0 && error.empty()) error = errnoText(errno);
  if (error.empty() && ::rename(tmpl.c_str(), file.c_str()) != 0) error = errnoText(errno);
  if (!error.empty()) {
    ::unlink(tmpl.c_str());
    return "can't write " + file.string() + ": " + error;
  }
  return {};
}

int writeExclusive(const fs::path& file, std::string_view bytes) {
  // O_EXCL makes the check for the name and its creation one step, so two processes cannot both
  // succeed.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  int error = 0;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) return 0;
  ::unlink(file.c_str());
  // EEXIST means "the name is taken" to callers: a failure after creating it is not that.
  return error == EEXIST ? EIO : error;
}

size_t removeLeftovers(const fs::path& dir, const std::vector<std::string>& names, double before) {
  const auto isLeftover = [&](const std::string& file) {
    for (const auto& name : names) {
      const std::string head = "murmelo-" + name + "-";
      // For the name "a.json" the head "murmelo-a.json-" has 15 characters, so only file names of
      // exactly 21 go on to the check of the last six.
      if (file.size() != head.size() + 6 || file.compare(0, head.size(), head) != 0) continue;
      bool ok = true;
      for (size_t i = head.size(); i < file.size(); ++i) {
        const char c = file[i];
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
      }
      if (ok) return true;
    }
    return false;
  };
  std::error_code ec;
  size_t removed = 0;
  // An error while listing ends the loop and the count so far is returned; a folder that cannot be
  // opened gives 0.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!isLeftover(path.filename().string())) continue;
    struct stat st {};
    // lstat does not follow links, so a link with a matching name is left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const double changed = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    // A file changed exactly at `before` is kept.
    if (changed >= before) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

std::string writeDirectly(const fs::path& file, std::string_view bytes) {
  std::string why;
  // Truncated only once it is known to be a regular file.
  int fd = openRegular(file, O_WRONLY | O_CREAT, &why);
  if (fd < 0) return "can't write " + file.string() + ": " + why;
  std::string error = ::ftruncate(fd, 0) == 0 ? writeAll(fd, bytes) : errnoText(errno);
  if (::close(fd) != 0 && error.empty()) error = errnoText(errno);
  return error.empty() ? std::string() : "can't write " + file.string() + ": " + error;
}

std::string appendLine(const fs::path& file, std::string_view line) {
  std::string why;
  int fd = openRegular(file, O_WRONLY | O_CREAT | O_APPEND, &why);
  if (fd < 0) return "can't open " + file.string() + ": " + why;
  std::string buffer(line);
  // An empty line still adds a newline, and a line that already ends in one gets no second.
  if (buffer.empty() || buffer.back() != '\n') buffer += '\n';
  std::string error;
  // One write per line keeps lines whole when two processes append.
  for (;;) {
    // A partial write is reported and not continued, since the rest could land after another
    // process's line.
    ssize_t n = ::write(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errnoText(errno);
    else if (static_cast<size_t>(n) != buffer.size()) error = "short write";
    break;
  }
  ::close(fd);
  return error;
}

std::optional<std::string> readFile(const fs::path& file, size_t limit) {
  int fd = openRegular(file, O_RDONLY, nullptr);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Refuses an oversized file before any of it is read; a file of exactly `limit` bytes passes.
  if (::fstat(fd, &st) != 0 || static_cast<unsigned long long>(st.st_size) > limit) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // The file can grow after its size was taken, so the limit is checked again on the bytes
    // really read.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

fs::path privateTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = (tmp && *tmp == '/') ? fs::path(tmp) : fs::path("/tmp");
  fs::path dir = base / ("murmelo-" + std::to_string(::getuid()));
  // A folder left from an earlier run is fine here; the checks below decide whether it can be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  // lstat looks at the name itself, so a link is refused even when it leads to a folder this user
  // owns.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return {};
  // The user's own folder is narrowed when group or others have access: 0750 & 077 leaves 050, so
  // the mode is set back to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return {};
  return dir;
}

namespace {
fs::path absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || *v != '/') return {};
  return fs::path(v);
}
}  // namespace

fs::path homeDir() {
  if (auto h = absoluteEnv("HOME"); !h.empty()) return h;
  return fs::path("/");
}

fs::path configHome() {
  auto p = absoluteEnv("XDG_CONFIG_HOME");
  return p.empty() ? homeDir() / ".config" : p;
}

fs::path dataHome() {
  auto p = absoluteEnv("XDG_DATA_HOME");
  return p.empty() ? homeDir() / ".local" / "share" : p;
}

fs::path cacheHome() {
  auto p = absoluteEnv("XDG_CACHE_HOME");
  return p.empty() ? homeDir() / ".cache" : p;
}

fs::path programPath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

fs::path bundleShare() {
  const fs::path exe = programPath();
  if (exe.empty()) return {};
  std::error_code ec;
  // Goes up two levels from the executable: "/opt/x/bin/app" looks for "/opt/x/share/voxaro".
  fs::path share = exe.parent_path().parent_path() / "share" / "voxaro";
  if (!fs::is_directory(share, ec)) return {};
  return share;
}

bool isNotAFile(const fs::path& path) {
  struct stat st {};
  // stat follows links, so this fails both for a missing path and for a link with no target; the
  // lstat below tells them apart.
  if (::stat(path.c_str(), &st) != 0) {
    // A dangling link is not a file either; nothing at all is fine.
    struct stat link {};
    return ::lstat(path.c_str(), &link) == 0;
  }
  return !S_ISREG(st.st_mode);
}

std::optional<fs::path> moveAside(const fs::path& path, const std::string& tag, std::string* why) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%SZ", &tm);
  const std::string base = path.filename().string() + "." + tag + "-" + stamp;
  // The first try has no suffix, then "-2" up to "-999" follow, all with the one time stamp taken
  // above.
  for (int n = 1; n < 1000; ++n) {
    const fs::path target = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    // With RENAME_NOREPLACE the kernel checks the target and renames in one step, so a file that
    // appears meanwhile is not overwritten.
    int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system without the no-replace flag: check, then rename.
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0) continue;
      rc = ::rename(path.c_str(), target.c_str());
    }
    if (rc == 0) return target;
    // The target name is taken, so the next suffix is tried; other errors end the search.
    if (errno == EEXIST) continue;
    if (why) *why = errnoText(errno);
    return std::nullopt;
  }
  if (why) *why = "every dated name beside it is taken";
  return std::nullopt;
}

}  // namespace platform
