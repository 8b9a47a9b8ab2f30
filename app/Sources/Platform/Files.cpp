#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace platform {

std::string errnoText(int error) { return std::system_category().message(error); }

bool makeDirectories(const fs::path& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (fs::is_directory(partial, ec)) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return fs::is_directory(dir, ec);
}

namespace {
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
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::string tmpl = (dir / ("murmelo-" + file.filename().string() + "-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return "can't create a temporary file in " + dir.string() + ": " + errnoText(errno);
  ::fchmod(fd, 0600);
  std::string error = writeAll(fd, bytes);
  if (error.empty() && ::fsync(fd) != 0) error = errnoText(errno);
  if (::close(fd) != 0 && error.empty()) error = errnoText(errno);
  if (error.empty() && ::rename(tmpl.c_str(), file.c_str()) != 0) error = errnoText(errno);
  if (!error.empty()) {
    ::unlink(tmpl.c_str());
    return "can't write " + file.string() + ": " + error;
  }
  return {};
}

int writeExclusive(const fs::path& file, std::string_view bytes) {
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
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!isLeftover(path.filename().string())) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const double changed = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    if (changed >= before) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

std::string writeDirectly(const fs::path& file, std::string_view bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "can't write " + file.string() + ": " + errnoText(errno);
  std::string error = writeAll(fd, bytes);
  if (::close(fd) != 0 && error.empty()) error = errnoText(errno);
  return error.empty() ? std::string() : "can't write " + file.string() + ": " + error;
}

std::string appendLine(const fs::path& file, std::string_view line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return "can't open " + file.string() + ": " + errnoText(errno);
  std::string buffer(line);
  if (buffer.empty() || buffer.back() != '\n') buffer += '\n';
  std::string error;
  // One write per line keeps lines whole when two processes append.
  for (;;) {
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
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) > limit) {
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
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return {};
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
  fs::path share = exe.parent_path().parent_path() / "share" / "voxaro";
  if (!fs::is_directory(share, ec)) return {};
  return share;
}

}  // namespace platform
