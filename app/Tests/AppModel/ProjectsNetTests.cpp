// Project names over real HTTP from a server on 127.0.0.1.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Support/AppModel/Rig.h"
#include "Support/ManualClock.h"
#include "Support/ManualMainQueue.h"
#include "Support/MemoryDefaults.h"
#include "Murmelo/AppModel.h"
#include "Platform/CurlHttpGet.h"
#include "Support/TempDir.h"

namespace murmelo {
namespace {

using namespace testing_support;
using namespace testing_support::appmodel;
using platform::CurlHttpGet;

// A one-route HTTP server on an ephemeral loopback port. `reply` is sent
// after the request head; an empty optional holds the connection open
// without answering until the server ends.
class LoopbackServer {
 public:
  // Port 0 lets the system pick a free port, and `getsockname` reads back which one, so servers in
  // the same test never clash. The socket already listens when the constructor returns: a client
  // may connect at once, even if the thread has not reached `accept4` yet.
  explicit LoopbackServer(std::optional<std::string> reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the constructor's body, when every member is initialised. `thread_` is declared
    // before the mutex and the condition variable, so starting it in the initialiser list would
    // let `serve` use them too early.
    thread_ = std::thread([this] { serve(); });
  }
  // Frees the thread from either place it may wait. The flag and the notification end a held
  // connection, and `shutdown` makes a blocked `accept4` return on Linux, as happens when no
  // client ever came. The join comes last, before the members that the thread uses go away.
  ~LoopbackServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path = "/api/projects/slim") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Empty until a request head has been read, so an empty text also means that nobody asked.
  std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  // Serves a single connection and then ends; a second request to the same server gets no answer.
  void serve() {
    int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string head;
    char buffer[1024];
    // The head may arrive in pieces, so reading goes on until the blank line that ends it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, n);
    }
    {
      // Stored before the reply is sent: a client that has its answer can rely on `request()`
      // being filled.
      std::lock_guard lock(mutex_);
      request_ = head;
    }
    if (reply_) {
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(reply_->size()) + "\r\nConnection: close\r\n\r\n" + *reply_;
      size_t sent = 0;
      // `write` may take only part of the data, so the rest is sent in further rounds.
      while (sent < out.size()) {
        ssize_t n = write(client, out.data() + sent, out.size() - sent);
        if (n <= 0) break;
        sent += n;
      }
    } else {
      std::unique_lock lock(mutex_);
      // The predicate covers a stop that was signalled before the wait began, and spurious
      // wake-ups.
      wake_.wait(lock, [this] { return stopping_; });
    }
    close(client);
  }

  std::optional<std::string> reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::string request_;
};

TEST(ProjectsOverHttp, FetchBodyCapTimeOutAndRefusal) {
  LoopbackServer ok(R"({"projects":[{"name":"PhotoLab"}]})");
  EXPECT_EQ(CurlHttpGet::fetch(ok.url(), 3, 1 << 20), R"({"projects":[{"name":"PhotoLab"}]})");
  EXPECT_NE(ok.request().find("GET /api/projects/slim HTTP/1.1\r\n"), std::string::npos);

  // 5000 bytes against a cap of 4096: the result is empty, not the first 4096 bytes.
  LoopbackServer big(std::string(5000, 'x'));
  EXPECT_EQ(CurlHttpGet::fetch(big.url(), 3, 4096), std::nullopt) << "a body past the cap is dropped";

  LoopbackServer silent(std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(CurlHttpGet::fetch(silent.url(), 1, 1 << 20), std::nullopt);
  // The time-out is one second; the wider limit leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "the time-out holds";

  int port;
  {
    LoopbackServer gone(std::string("{}"));
    port = std::stoi(gone.url().substr(17, 5));
    (void)CurlHttpGet::fetch(gone.url(), 1, 100);
  }
  EXPECT_EQ(CurlHttpGet::fetch("http://127.0.0.1:" + std::to_string(port) + "/", 1, 100), std::nullopt);
  EXPECT_EQ(CurlHttpGet::fetch("file:///etc/passwd", 1, 1 << 20), std::nullopt) << "only http and https";
}

TEST(ProjectsOverHttp, TheCompanionIsAskedDirectlyPastAnyProxy) {
  // The companion program runs on this machine; a proxy from the environment
  // would take the request elsewhere (or nowhere).
  LoopbackServer proxy(std::string(R"({"projects":[{"name":"FromTheProxy"}]})"));
  struct Env {
    explicit Env(const std::string& proxy) {
      for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) setenv(name, proxy.c_str(), 1);
      // An exemption already in the environment could let the requests bypass the proxy and make
      // the test pass for the wrong reason.
      unsetenv("no_proxy");
      unsetenv("NO_PROXY");
    }
    ~Env() {
      for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    }
  } env(proxy.url("/"));
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    LoopbackServer companion(std::string(R"({"projects":[{"name":"PhotoLab"}]})"));
    // Keeps ":port/path" of the server's address and puts the host under test in front.
    const std::string url = "http://" + host + companion.url().substr(std::string("http://127.0.0.1").size());
    EXPECT_EQ(CurlHttpGet::fetch(url, 3, 1 << 20), R"({"projects":[{"name":"PhotoLab"}]})") << host;
  }
  EXPECT_EQ(proxy.request(), "") << "nothing went through the proxy";
}

// The callback writes to locals by reference, so it must not run after them. Destroying the getter
// has to wait for the open request, which the one-second time-out ends with an empty body.
TEST(ProjectsOverHttp, NoRequestOutlivesTheGetter) {
  LoopbackServer silent(std::nullopt);
  std::atomic<bool> answered{false};
  {
    CurlHttpGet http(1, 1 << 20);
    http.get(silent.url(), [&](std::optional<std::string> body) {
      EXPECT_EQ(body, std::nullopt);
      answered = true;
    });
  }
  // The getter's thread ended with it: the answer has come, nothing runs on afterwards.
  EXPECT_TRUE(answered);
}

TEST(ProjectsOverHttp, TheModelPublishesTheNamesOnTheMainQueue) {
  LoopbackServer server(R"({"projects":[{"name":"Garden","id":1},{"name":"PhotoLab","id":2},{"name":"iOS26"}]})");
  Rig rig;
  CurlHttpGet http(3, 1 << 20);
  rig.useHttp = &http;
  AppModel& model = rig.make(nullptr, true, {}, server.url());
  ManualMainQueue& queue = rig.queue;
  model.refreshProjects();
  // The reply comes from the getter's own thread; wait for its hop to the main queue.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (queue.pending() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Runs the queued work on the test's thread, so `projects()` is read without a race. "Garden" is
  // in the reply but not among the names the model publishes.
  queue.runReady();
  EXPECT_THAT(model.projects(), ::testing::ElementsAre("PhotoLab", "iOS26"));
}

}  // namespace
}  // namespace murmelo
