/*
 * Pairs a lock file with a listening Unix socket so that one process at a time owns an instance.
 * claim() takes the lock before it touches the socket, and serve() then runs one thread that
 * accepts a client, reads one line, answers "ok" and passes the line to the callback. The static
 * send() is the client side of that exchange. Reads and writes work against absolute deadlines, so
 * interrupted polls and trickling bytes don't lengthen the wait. The lock and socket descriptors
 * stay open until destruction, after the thread has been joined.
 */
#include "SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Files.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// lstat, so a symbolic link counts as a link and is refused. Mode 0700 passes; 0750 fails, since
// 0750 & 077 leaves 050.
bool privateFolder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool fillAddress(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // Linux gives sun_path 108 bytes, so 107 characters and the terminating zero just fit; a longer
  // path is refused rather than cut to another name.
  if (s.empty() || s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// The kernel supplies these credentials, so the other end can't misstate its user.
bool samePeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

double seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Reads up to a line feed, at most `limit` bytes, within `deadline`.
// Nothing on a timeout, an oversized message or a closed connection
// without a line feed.
std::optional<std::string> readLine(int fd, size_t limit, double deadline) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const double left = deadline - seconds();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // The cast drops fractions and the 1 makes up for it: with 0.4 ms left, poll waits 1 ms
    // instead of spinning with a zero timeout.
    const int r = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    out.append(buffer, static_cast<size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      // The limit counts the line feed: with 16384, a text of 16383 bytes passes. Bytes after the
      // line feed are dropped, as a connection carries one line each way.
      if (nl + 1 > limit) return std::nullopt;
      out.resize(nl);
      return out;
    }
    if (out.size() >= limit) return std::nullopt;
  }
}

// A send may take only part of the bytes, so `done` moves on by what was accepted. MSG_NOSIGNAL
// turns a closed peer into an error return; SIGPIPE would by default end the process.
bool writeAll(int fd, const std::string& bytes, double deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    const double left = deadline - seconds();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

fs::path SingleInstance::socketPath(const std::string& key) {
  // FNV-1a: a short, stable name for the key.
  unsigned long long h = 1469598103934665603ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[40];
  std::snprintf(name, sizeof name, "voxaro-%016llx.sock", h);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/' && privateFolder(runtime)) return fs::path(runtime) / name;
  fs::path tmp = privateTempDir();
  return tmp.empty() ? fs::path() : tmp / name;
}

SingleInstance::SingleInstance(fs::path socket) : socket_(std::move(socket)) {
  if (!socket_.empty()) lock_ = fs::path(socket_.string() + ".lock");
}

// The thread goes first, because loop() polls the listening descriptor. The socket file is removed
// while the lock is still held, so it can't be one that a successor has just bound. Closing the
// lock descriptor releases the lock; the lock file itself stays.
SingleInstance::~SingleInstance() {
  stop();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socket_.c_str());
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstance::claim() {
  // A repeated claim must stop here: flock treats a second open of the same file as a rival, even
  // within one process.
  if (lockFd_ >= 0 && listenFd_ >= 0) return true;
  heldElsewhere_ = false;
  sockaddr_un addr{};
  if (!fillAddress(socket_, addr)) {
    error_ = "no private runtime folder for the instance socket";
    return false;
  }
  if (!privateFolder(socket_.parent_path())) {
    error_ = socket_.parent_path().string() + " is not a folder only this user can enter";
    return false;
  }
  // The lock lives as long as any descriptor of this open file, so O_CLOEXEC keeps it from passing
  // to programs started from here.
  const int lock = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) {
    error_ = "can't open " + lock_.string() + ": " + errnoText(errno);
    return false;
  }
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    heldElsewhere_ = true;
    error_ = "another Voxaro runs";
    return false;
  }
  // The lock is ours, so a socket file left there belongs to a process that is gone.
  ::unlink(socket_.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ::close(lock);
    error_ = "can't make a socket: " + errnoText(errno);
    return false;
  }
  // The mask makes the socket private from the moment bind creates it, with no gap before the
  // chmod. It applies to the whole process, so it is put back at once.
  const mode_t old = ::umask(077);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::chmod(socket_.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    error_ = "can't listen on " + socket_.string() + ": " + errnoText(errno);
    ::close(fd);
    ::close(lock);
    return false;
  }
  // The members are set only when everything worked, so a failed claim leaves both at -1 and can
  // be tried again.
  lockFd_ = lock;
  listenFd_ = fd;
  error_.clear();
  return true;
}

void SingleInstance::serve(std::function<void(const std::string&)> received) {
  if (listenFd_ < 0 || thread_.joinable()) return;
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // Stored before the thread starts, which lets the thread read it without a lock.
  received_ = std::move(received);
  thread_ = std::thread([this] { loop(); });
}

void SingleInstance::stop() {
  if (!thread_.joinable()) return;
  // The byte makes the pipe readable and so ends the endless poll in loop(). A client being
  // handled is finished first, callback included. Don't call stop() from that callback: the thread
  // would be joining itself.
  const char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
  wake_[0] = wake_[1] = -1;
}

void SingleInstance::loop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake pipe is looked at before the listening socket, so a stop wins over clients still
    // queued.
    if (r < 0 || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    // The listening socket doesn't block, so a client that left between poll and accept can't hang
    // the thread.
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void SingleInstance::handle(int fd) {
  if (!samePeer(fd)) return;
  // A slow or silent client holds the line for one second at most.
  const double deadline = seconds() + 1.0;
  auto message = readLine(fd, kMaxMessage, deadline);
  if (!message) return;
  // The answer goes out before the callback runs: "ok" means received, not carried out, and the
  // sender doesn't wait for the work.
  writeAll(fd, "ok\n", deadline);
  // An exception that left the thread's function would end the whole program.
  try {
    if (received_) received_(*message);
  } catch (...) {
  }
}

std::string SingleInstance::send(const fs::path& socket, const std::string& message, double timeout) {
  // A line feed inside the text would end the message early at the receiver. The 1 is for the line
  // feed added below.
  if (message.find('\n') != std::string::npos || message.size() + 1 > kMaxMessage) return "the message is too long";
  sockaddr_un addr{};
  if (!fillAddress(socket, addr)) return "no instance socket";
  const double deadline = seconds() + timeout;
  std::string lastError;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "can't make a socket: " + errnoText(errno);
    // Only a failed connection is retried. Once connected, the result is final, so one call
    // doesn't deliver a message twice.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string error;
      if (!samePeer(fd)) error = "the socket " + socket.string() + " belongs to another user";
      else if (!writeAll(fd, message + "\n", deadline)) error = "the running Voxaro did not take the message";
      else if (auto reply = readLine(fd, 64, deadline); !reply || *reply != "ok")
        error = "the running Voxaro did not answer";
      ::close(fd);
      return error;
    }
    // Read before close(), which may overwrite errno.
    lastError = errnoText(errno);
    ::close(fd);
    // Gives up when the next 50 ms pause would reach the deadline: with a timeout of 3 s, from
    // 2.95 s on.
    if (seconds() + 0.05 >= deadline) return "can't reach the running Voxaro: " + lastError;
    ::usleep(50000);
  }
}

}  // namespace platform
