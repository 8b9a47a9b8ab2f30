#pragma once

// One running program per data home. The first process to claim the instance
// listens on a Unix socket in the user's runtime folder; a later one hands
// its request ("settings", or "url <URL>") over that socket and ends. Both
// sides check that the other end runs as the same user, the socket is 0600
// in a folder only this user can enter, and every message is bounded.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace platform {

class SingleInstance {
 public:
  // The longest message either side accepts, line feed included.
  static constexpr size_t kMaxMessage = 16384;

  // "$XDG_RUNTIME_DIR/voxaro-<key hash>.sock" when that folder is absolute,
  // owned by this user and closed to others; else the same name in
  // privateTempDir(). Empty when neither is usable. `key` tells instances
  // apart (the data home), so test runs with their own homes never meet.
  static std::filesystem::path socketPath(const std::string& key);

  explicit SingleInstance(std::filesystem::path socket);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process is now the running one (it holds the lock and the
  // socket is bound); false when another process holds the instance or the
  // folder cannot be used (`error()` then says why).
  bool claim();
  const std::string& error() const { return error_; }
  const std::filesystem::path& socket() const { return socket_; }
  // After a failed claim: another process holds the instance (so a message
  // can be handed to it), rather than the folder being unusable.
  bool heldElsewhere() const { return heldElsewhere_; }

  // Starts serving: each accepted message (without its line feed) goes to
  // `received` on the serving thread. Only after a successful claim().
  void serve(std::function<void(const std::string&)> received);
  void stop();

  // Hands one message to the running process and waits (up to `timeout`
  // seconds) for its acknowledgement. Retries the connection for that long,
  // since the running one may still be starting. Error text, empty on success.
  static std::string send(const std::filesystem::path& socket, const std::string& message, double timeout = 3.0);

 private:
  void loop();
  void handle(int fd);

  std::filesystem::path socket_;
  std::filesystem::path lock_;
  std::string error_;
  bool heldElsewhere_ = false;
  int lockFd_ = -1;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  std::function<void(const std::string&)> received_;
  std::thread thread_;
};

}  // namespace platform
