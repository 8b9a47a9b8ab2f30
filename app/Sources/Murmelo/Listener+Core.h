#pragma once

// The server's insides, shared by its source files: one thread that runs
// posted tasks, timers and every socket of the server with poll.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Listener.h"
#include "Platform/MainQueue.h"

namespace murmelo {

// A connection as the routes see it: a weak handle, usable from any thread.
struct Connection {
  std::weak_ptr<Listener::Core> core;
  uint64_t id = 0;
  std::string peer;  // endpoint text
};

// A few threads that decode uploaded recordings in the order they came, so
// that a long decode never holds the thread that serves connections.
class DecodeQueue {
 public:
  explicit DecodeQueue(size_t threads) : threads_(std::max<size_t>(1, threads)) {}
  ~DecodeQueue() { stop(); }
  DecodeQueue(const DecodeQueue&) = delete;
  DecodeQueue& operator=(const DecodeQueue&) = delete;

  // Any thread. Jobs posted after stop() never run.
  void post(std::function<void()> job);
  // Runs what is queued, then ends the threads.
  void stop();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  size_t threads_;
  std::mutex mutex_;  // guards workers_
  std::vector<std::thread> workers_;
};

struct Listener::Core : std::enable_shared_from_this<Listener::Core> {
  Core(ListenerHost host, Log log, Options options);
  ~Core();

  // ---- the thread --------------------------------------------------------------
  void run();
  void stop();
  void post(std::function<void()> task);  // any thread
  void after(double seconds, std::function<void()> task);  // server thread
  void wakeUp();
  double now() const;
  void log(EventFields fields) const;
  platform::MainQueue& main() const;

  // ---- listeners (server thread) --------------------------------------------------
  struct Socket {
    int fd = -1;
    std::string host;
    std::function<void()> onFail;
  };
  std::optional<Socket> listen(const std::string& host, std::function<void()> onFail);
  void bind();
  void failed(std::optional<Socket>& slot, const std::string& reason);
  void acceptOn(std::optional<Socket>& slot);

  // ---- connections (server thread) ------------------------------------------------
  enum class State { reading, waiting, writing, lingering };
  struct Conn {
    int fd = -1;
    std::string peer;
    std::string buffer;
    bool peerDone = false;
    State state = State::reading;
    std::string out;
    size_t sent = 0;
    double deadline = 0;
    double since = 0;       // when it connected
    double heard = 0;       // when the peer last sent bytes (or connected)
    bool headDone = false;  // the head's terminator has arrived
    double due = 0;         // once the head is in: when the whole request must be
  };
  void readFrom(uint64_t id, Conn& c);
  void writeTo(uint64_t id, Conn& c);
  void drain(uint64_t id, Conn& c);
  void close(uint64_t id);
  // The connection whose slot a newcomer may take: a closing one, else the
  // one connected for `evictAfter` that has waited longest for its request,
  // less what its bytes earn; nothing when every connection is busy or
  // new. `wake` gets the moment a reading one would qualify.
  std::optional<uint64_t> idlest(double* wake = nullptr) const;
  void handle(const Request& request, const Connection& connection);  // routes

  // Any thread: writes the reply, then closes the connection in order.
  static void send(const Connection& connection, int status, std::string body);
  static void reply(const Connection& connection, int status, const platform::json::Value& dictionary);

  // ---- routes (Listener+Routes.cpp) -------------------------------------------------
  void hello(const Connection& c);
  void getVocabulary(const Connection& c);
  void postVocabulary(const Request& r, const Connection& c);
  void getHistory(const Request& r, const Connection& c);
  void postHistory(const Request& r, const Connection& c);
  void dictate(const Request& r, const Connection& c);
  // A decoding thread: the upload's samples, or its 415.
  void decodeUpload(const Connection& c, const std::string& label, bool test, double started,
                    const std::filesystem::path& file, size_t bytes);
  bool stopped() const;
  std::string macName() const;
  std::filesystem::path uploads() const;

  ListenerHost host;
  Log logger;
  Options options;

  std::thread thread;
  int wakeFd = -1;
  mutable std::mutex mutex;  // guards tasks, stopping, ports
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::map<std::string, uint16_t> ports;
  std::atomic<size_t> open{0};
  std::atomic<uint64_t> received{0};
  bool started = false;
  DecodeQueue decoders{options.decoders};

  // Server thread only.
  std::multimap<double, std::function<void()>> timers;
  std::optional<Socket> local;
  std::optional<Socket> tailscale;
  std::optional<std::string> address;
  std::map<uint64_t, Conn> conns;
  uint64_t nextId = 1;
  double acceptPausedUntil = 0;
};

}  // namespace murmelo
