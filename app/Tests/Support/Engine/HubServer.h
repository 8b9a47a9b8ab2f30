#pragma once

// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port that stands in
// for the model hub: fixed replies per path, and replies that stall, stop
// short or close half way. With TLS it serves a certificate made when it
// starts, which only a client told to trust caFile() accepts.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class HubServer {
 public:
  struct Reply {
    Reply() = default;
    Reply(int status, std::string body, std::map<std::string, std::string> headers = {})
        : status(status), body(std::move(body)), headers(std::move(headers)) {}
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
    long long contentLength = -1;  // the body's size unless set
    long long stallAfter = -1;     // send this many body bytes, then nothing until the client goes
    double dripEvery = 0;          // after `stallAfter` bytes: one more byte every this many seconds
    long long closeAfter = -1;     // send this many body bytes, then close
    std::function<void()> before;  // runs when the request has come, before the reply goes
  };

  explicit HubServer(bool tls = false);
  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  void route(const std::string& path, Reply reply);
  // Replies for the path's requests in turn; the last one answers all that follow.
  void route(const std::string& path, std::vector<Reply> replies);
  // "http://127.0.0.1:<port>/" or "https://127.0.0.1:<port>/".
  std::string base() const;
  int port() const { return port_; }
  // The PEM file of the server's certificate (TLS only).
  std::string caFile() const { return caFile_.string(); }
  // The paths asked for, in order.
  std::vector<std::string> requests() const;

 private:
  void acceptLoop();
  void serve(int fd);

  bool tls_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  int port_ = 0;
  std::filesystem::path dir_;
  std::filesystem::path caFile_;
  void* ctx_ = nullptr;  // SSL_CTX
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Reply>> routes_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace testing_support
