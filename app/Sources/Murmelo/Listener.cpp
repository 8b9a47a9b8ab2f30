// The server's thread: listeners, admission, one request per connection.

#include "Listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "Listener+Core.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"

namespace murmelo {

namespace {

constexpr double kLinger = 5;  // seconds a closing connection waits for the peer's end
constexpr const char* kLabel = "murmelo.listener";

}  // namespace

// ---- Listener ----------------------------------------------------------------------

Listener::Listener(ListenerHost host, Log log, Options options)
    : core_(std::make_shared<Core>(std::move(host), std::move(log), std::move(options))) {
  // Started in the body, once the shared pointer owns the core, because the loop calls
  // weak_from_this. The thread gets a raw pointer: a shared one would keep the core alive for as
  // long as the loop runs, while the destructor ends the loop first.
  core_->thread = std::thread([core = core_.get()] { core->run(); });
}

Listener::Listener(ListenerHost host, Log log) : Listener(std::move(host), std::move(log), Options{}) {}

// Waits for the loop and the decoding threads. A callback that has locked the core at this moment
// can keep it a little longer; the sockets are closed when the last owner lets go.
Listener::~Listener() { core_->stop(); }

void Listener::start() {
  // Opening the sockets is left to the loop's thread, which alone touches them, so start returns
  // before any port is bound. A second call does nothing.
  core_->post([core = core_.get()] {
    if (core->started) return;
    core->started = true;
    // The loopback listener gets no failure callback, so unlike the Tailscale one it is not tried
    // again.
    core->local = core->listen(core->options.loopback, nullptr);
    core->bind();
  });
}

std::optional<uint16_t> Listener::boundPort(const std::string& host) const {
  // The loop's thread writes the ports, so reading them takes the lock. A host has an entry only
  // while its listener is open.
  std::lock_guard lock(core_->mutex);
  auto it = core_->ports.find(host);
  if (it == core_->ports.end()) return std::nullopt;
  return it->second;
}

void Listener::wake() { core_->wakeUp(); }

void Listener::async(std::function<void()> task) { core_->post(std::move(task)); }

// Reads a count that the loop keeps equal to conns.size(), so other threads never touch the map
// itself.
size_t Listener::connections() const { return core_->open.load(); }

uint64_t Listener::received() const { return core_->received.load(); }

// ---- addresses --------------------------------------------------------------------

std::optional<std::string> Listener::tailscaleAddress(const std::vector<InterfaceAddress>& list) {
  // The first entry that passes the family, name and range tests wins; the order of the list
  // decides between several.
  for (const auto& entry : list) {
    if (entry.family != AF_INET) continue;
    // Tailscale names its interface "tailscale0" on Linux and "utunN" elsewhere.
    if (entry.name.rfind("tailscale", 0) != 0 && entry.name.rfind("utun", 0) != 0) continue;
    if ((entry.ipv4 >> 22) != 0x191) continue;  // 100.64.0.0/10
    return "100." + std::to_string((entry.ipv4 >> 16) & 0xFF) + "." + std::to_string((entry.ipv4 >> 8) & 0xFF) + "." +
           std::to_string(entry.ipv4 & 0xFF);
  }
  return std::nullopt;
}

std::optional<std::string> Listener::tailscaleAddress() {
  ifaddrs* list = nullptr;
  // Without a list there is no address, which bind treats as Tailscale being off.
  if (::getifaddrs(&list) != 0 || !list) return std::nullopt;
  std::vector<InterfaceAddress> entries;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    InterfaceAddress e;
    e.name = i->ifa_name ? i->ifa_name : "";
    // An interface can come without an address. It stays in the list with the default family.
    if (i->ifa_addr) {
      e.family = i->ifa_addr->sa_family;
      // Turned to host byte order, so that the first octet is the top byte, as the shifts in the
      // other overload expect.
      if (e.family == AF_INET) e.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    }
    entries.push_back(std::move(e));
  }
  ::freeifaddrs(list);
  return tailscaleAddress(entries);
}

bool Listener::isTailscale(const sockaddr* peer) {
  if (!peer) return false;
  if (peer->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(peer);
    const uint32_t ip = ntohl(a->sin_addr.s_addr);
    const unsigned first = ip >> 24, second = (ip >> 16) & 0xFF;
    // The top two bits of the second octet must be 01, which means 64 to 127: 100.100.x.x passes
    // and 100.128.x.x does not.
    if (first == 100 && (second & 0xC0) == 0x40) return true;
    return ip == 0x7F000001;  // 127.0.0.1 only: other loopback addresses stay out
  }
  if (peer->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(peer);
    static const unsigned char prefix[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    // Only the first six of the sixteen bytes count, a /48 prefix; the rest may be anything.
    return std::memcmp(a->sin6_addr.s6_addr, prefix, 6) == 0;
  }
  return false;
}

std::string Listener::endpointText(const sockaddr* peer) {
  // Zeroed, so a conversion that fails leaves an empty string rather than stray bytes.
  char text[INET6_ADDRSTRLEN] = {0};
  if (peer && peer->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(peer);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (peer && peer->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(peer);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    // The brackets keep the port apart from the colons inside an IPv6 address.
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "unknown";
}

// ---- the core ------------------------------------------------------------------------

Listener::Core::Core(ListenerHost h, Log l, Options o) : host(std::move(h)), logger(std::move(l)), options(std::move(o)) {
  // Options left unset get the real decoder and the real address lookup; those the caller set
  // stay.
  if (!options.decode) options.decode = Listener::fileDecoder();
  if (!options.tailscaleAddress) options.tailscaleAddress = [] { return Listener::tailscaleAddress(); };
  // Non-blocking, because the loop reads it until nothing is left and would otherwise hang there.
  wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Listener::Core::~Core() {
  // The loop must have ended before the descriptors are closed, or it could still poll or use
  // them.
  stop();
  for (auto& [id, c] : conns) ::close(c.fd);
  conns.clear();
  if (local) ::close(local->fd);
  if (tailscale) ::close(tailscale->fd);
  if (wakeFd >= 0) ::close(wakeFd);
}

void Listener::Core::stop() {
  {
    // The flag is set before the wake-up, so the loop finds it on its next pass. Calling stop
    // again is harmless: the second call, from the destructor, finds nothing left to join.
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wakeUp();
  decoders.stop();
  if (thread.joinable()) {
    // A thread that joins itself would deadlock, so a stop that comes from the loop's own thread
    // detaches it instead.
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
}

bool Listener::Core::stopped() const {
  std::lock_guard lock(mutex);
  return stopping;
}

void DecodeQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    // Jobs that come after the stop are dropped without running.
    if (state_->stopping) return;
    state_->jobs.push_back(std::move(job));
  }
  state_->changed.notify_one();
  std::lock_guard lock(mutex_);
  // Threads start on demand, one for each post until threads_ is reached, even if an earlier one
  // is idle. With a limit of 2, the first two posts each start one and the third only queues.
  if (workers_.size() >= threads_) return;
  // The worker shares the state rather than pointing at the queue, so a detached one can finish
  // after the queue object is gone.
  workers_.emplace_back([state = state_] {
    pthread_setname_np(pthread_self(), "murmelo.decode");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
        // An empty list here means the queue is stopping. Jobs still listed are run first, so a
        // stop drains the queue rather than discarding it.
        if (state->jobs.empty()) return;
        job = std::move(state->jobs.front());
        state->jobs.pop_front();
      }
      // Run with the lock released, so other workers can take jobs and this job may post more.
      platform::runGuarded(job, "murmelo.decode");
    }
  });
}

void DecodeQueue::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  // Taken out under the lock but joined without it: joining can last as long as a decode, and a
  // second stop finds the list empty.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.get_id() == std::this_thread::get_id())
      w.detach();  // the worker owns the state it still touches
    else
      w.join();
  }
}

// The way onto the loop's thread from any other; tasks run there in the order they were posted.
// Once stopping is set, they are dropped.
void Listener::Core::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex);
    if (stopping) return;
    tasks.push_back(std::move(task));
  }
  wakeUp();
}

void Listener::Core::after(double seconds, std::function<void()> task) {
  // The timers have no lock, so this may be called on the loop's thread only. A negative delay
  // counts as zero.
  timers.emplace(now() + std::max(0.0, seconds), std::move(task));
}

void Listener::Core::wakeUp() {
  if (wakeFd < 0) return;
  const uint64_t one = 1;
  // The result is ignored on purpose: a write fails for a full counter, and then the descriptor is
  // readable and the loop wakes anyway.
  [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
}

double Listener::Core::now() const { return (options.clock ? *options.clock : platform::clock()).now(); }

void Listener::Core::log(EventFields fields) const {
  if (logger) logger(fields);
}

platform::MainQueue& Listener::Core::main() const { return options.main ? *options.main : platform::mainQueue(); }

void Listener::Core::run() {
  // Linux allows 15 characters for a thread name and refuses longer ones. The label has 16, so its
  // last letter is cut.
  pthread_setname_np(pthread_self(), std::string(kLabel).substr(0, 15).c_str());
  std::vector<pollfd> fds;
  std::vector<int64_t> owners;  // -1 wake, -2 local, -3 tailscale, else a connection id
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
      // The whole queue is taken at once and run without the lock, so a task may post another.
      // That one waits for the next pass, and its wake-up keeps poll from sleeping over it.
      batch.swap(tasks);
    }
    for (auto& task : batch) platform::runGuarded(task, kLabel);

    const double t = now();
    while (!timers.empty() && timers.begin()->first <= t) {
      // Taken out of the map before it runs, because the task may add timers itself, as bind does
      // for its next try.
      auto task = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      platform::runGuarded(task, kLabel);
    }
    // The ids are gathered first, as closing erases from the map being walked. Waiting connections
    // are exempt: their answer is still being made, and that has no time limit here.
    std::vector<uint64_t> expired;
    for (const auto& [id, c] : conns)
      if (c.state != State::waiting && c.deadline <= t) expired.push_back(id);
    for (auto id : expired) {
      // Bytes already here arrived in time: the loop's own lateness (a busy
      // thread, a slow machine) must not cut off a peer that kept its
      // deadline, so they are taken in before it is judged.
      auto it = conns.find(id);
      if (it != conns.end() && it->second.state == State::reading) readFrom(id, it->second);
      // The read may have closed the connection, completed its request or moved its deadline, so
      // all of it is looked up and tested again.
      it = conns.find(id);
      if (it != conns.end() && it->second.state != State::waiting && it->second.deadline <= t) close(id);
    }

    fds.clear();
    owners.clear();
    fds.push_back({wakeFd, POLLIN, 0});
    owners.push_back(-1);
    // At the cap with no slot to take, newcomers wait in the listen backlog;
    // the loop looks again when a silent connection becomes one to evict.
    double evictable = INFINITY;
    // Below the cap idlest is not asked and evictable stays infinite. At the cap it either names a
    // connection to give up or sets the time when one will qualify.
    const bool accepting = (conns.size() < options.maxConnections || idlest(&evictable)) && acceptPausedUntil <= t;
    if (accepting && local) {
      fds.push_back({local->fd, POLLIN, 0});
      owners.push_back(-2);
    }
    if (accepting && tailscale) {
      fds.push_back({tailscale->fd, POLLIN, 0});
      owners.push_back(-3);
    }
    // The poll sleeps until the earliest of the timers, the deadlines, the next possible eviction
    // and the end of an accept pause.
    double next = timers.empty() ? INFINITY : timers.begin()->first;
    if (!accepting) next = std::min(next, evictable);
    if (acceptPausedUntil > t) next = std::min(next, acceptPausedUntil);
    for (const auto& [id, c] : conns) {
      short events = 0;
      switch (c.state) {
        case State::reading:
        case State::lingering: events = POLLIN; break;
        case State::writing: events = POLLOUT; break;
        // Even with no events asked for, poll reports errors and hang-ups, which is how a waiting
        // peer that has gone is noticed.
        case State::waiting: events = 0; break;
      }
      if (c.state != State::waiting) next = std::min(next, c.deadline);
      fds.push_back({c.fd, events, 0});
      owners.push_back(static_cast<int64_t>(id));
    }
    int timeout = -1;
    // Rounded up, as a wait cut to 0 ms just before a deadline would make the loop spin: 0.2 ms
    // becomes 1. An hour is the longest sleep, and with nothing due the poll waits for an event.
    if (std::isfinite(next)) timeout = static_cast<int>(std::clamp(std::ceil((next - now()) * 1000.0), 0.0, 3600000.0));

    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      const short revents = fds[i].revents;
      if (!revents) continue;
      const int64_t owner = owners[i];
      if (owner == -1) {
        uint64_t count;
        // Empties the counter; left unread, it would make each later poll return at once.
        while (::read(wakeFd, &count, sizeof count) > 0) {
        }
      } else if (owner == -2) {
        acceptOn(local);
      } else if (owner == -3) {
        acceptOn(tailscale);
      } else {
        // Looked up again because an event handled earlier in this pass may have closed it, for
        // instance to free a slot. Ids are not reused, whereas a descriptor number may already
        // belong to a newcomer.
        auto it = conns.find(static_cast<uint64_t>(owner));
        if (it == conns.end()) continue;
        Conn& c = it->second;
        switch (c.state) {
          case State::reading: readFrom(it->first, c); break;
          case State::writing: writeTo(it->first, c); break;
          case State::lingering: drain(it->first, c); break;
          case State::waiting:
            if (revents & (POLLERR | POLLHUP)) close(it->first);
            break;
        }
      }
    }
  }
}

// ---- listeners -----------------------------------------------------------------------

std::optional<Listener::Core::Socket> Listener::Core::listen(const std::string& host, std::function<void()> onFail) {
  in_addr ip{};
  if (::inet_pton(AF_INET, host.c_str(), &ip) != 1) {
    log({{"event", "iPhone listener"}, {"state", "failed: " + host + " is not an IPv4 address"}, {"on", host}});
    return std::nullopt;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log({{"event", "iPhone listener"}, {"state", "failed: " + platform::errnoText(errno)}, {"on", host}});
    return std::nullopt;
  }
  // SO_REUSEADDR lets the port be bound again while old connections are still in TIME_WAIT.
  // TCP_NODELAY sends short replies without delay.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  address.sin_addr = ip;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    // Kept at once, since closing the socket and the callback can both overwrite errno.
    const int error = errno;
    ::close(fd);
    // As a listener that failed once it ran: the caller's failure path. It
    // runs before the line is written, so whoever reads the line finds the
    // retry already scheduled.
    if (onFail) onFail();
    log({{"event", "iPhone listener"}, {"state", "failed: " + platform::errnoText(error)}, {"on", host}});
    return std::nullopt;
  }
  socklen_t length = sizeof address;
  // Asks for the port really bound, which differs from options.port when that is 0 and the system
  // picks one.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    std::lock_guard lock(mutex);
    ports[host] = ntohs(address.sin_port);
  }
  log({{"event", "iPhone listener"}, {"state", "listening"}, {"on", host}});
  // The callback travels with the socket, so failed() can run it if the listener breaks later.
  return Socket{fd, host, std::move(onFail)};
}

void Listener::Core::bind() {
  // Does nothing while a Tailscale listener is open, so a leftover retry cannot open a second one.
  if (tailscale) return;
  std::optional<std::string> found = options.tailscaleAddress ? options.tailscaleAddress() : std::nullopt;
  if (found) {
    address = found;
    // One callback serves a bind that fails now and a listener that fails later: both clear the
    // slot and schedule another try.
    tailscale = listen(*found, [this] {
      tailscale.reset();
      after(options.retry, [this] { bind(); });
    });
    return;
  }
  after(options.retry, [this] { bind(); });
  log({{"event", "iPhone listener"}, {"state", "off: no Tailscale address on this Mac, trying again in 30 s"}});
}

void Listener::Core::failed(std::optional<Socket>& slot, const std::string& reason) {
  if (!slot) return;
  // Copied, because the slot is emptied before the host is used in the log line.
  const std::string host = slot->host;
  {
    std::lock_guard lock(mutex);
    ports.erase(host);
  }
  ::close(slot->fd);
  // Moved out first, as the reset destroys the socket record. The callback then finds the slot
  // already empty.
  auto onFail = std::move(slot->onFail);
  slot.reset();
  if (onFail) onFail();
  log({{"event", "iPhone listener"}, {"state", "failed: " + reason}, {"on", host}});
}

// Picks the connection to give up when the server is full: a lingering one if there is any,
// otherwise the reading one furthest behind. Those waiting for an answer or being written to are
// never picked. When wake is given, it is lowered to the time the next young reader becomes
// eligible.
std::optional<uint64_t> Listener::Core::idlest(double* wake) const {
  std::optional<uint64_t> found;
  double oldest = INFINITY;
  const double t = now();
  bool closing = false;
  for (const auto& [id, c] : conns) {
    // A closing connection has had its answer; its slot goes first.
    if (c.state == State::lingering) {
      // The first lingering connection displaces any reader found so far; among several, the one
      // heard from longest ago wins.
      if (!closing || c.heard < oldest) {
        closing = true;
        oldest = c.heard;
        found = id;
      }
      continue;
    }
    if (closing || c.state != State::reading) continue;
    // One accepted a moment ago may have its whole request unread in the
    // socket: never that one, or well-behaved clients see resets under load.
    if (t - c.since < options.evictAfter) {
      if (wake) *wake = std::min(*wake, c.since + options.evictAfter);
      continue;
    }
    // How long it has waited, less the time its bytes would take at the
    // lowest rate: a peer that trickles counts as waiting all along, and
    // one uploading at a fair speed is the last to go.
    const double behind = c.since + static_cast<double>(c.buffer.size()) / std::max(1.0, options.minBodyRate);
    if (behind < oldest) {
      oldest = behind;
      found = id;
    }
  }
  return found;
}

void Listener::Core::acceptOn(std::optional<Socket>& slot) {
  // Takes as many newcomers as are queued and fit. The slot is tested on each round, because
  // failed() empties it.
  while (slot && (conns.size() < options.maxConnections || idlest())) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(slot->fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // Nothing is left for now, or one attempt came to nothing. If more are queued, the next poll
      // reports the socket again.
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) return;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // Out of descriptors: look again in a second rather than spin.
        acceptPausedUntil = now() + 1;
        return;
      }
      // Other errors are taken to mean that the listener itself is broken, so it is closed and its
      // callback may arrange a new one.
      failed(slot, platform::errnoText(error));
      return;
    }
    const auto* address = reinterpret_cast<const sockaddr*>(&peer);
    const std::string text = endpointText(address);
    // Checked before any slot is freed, so a refused peer cannot push out an accepted one.
    if (!isTailscale(address)) {
      log({{"event", "iPhone listener"}, {"refused", text}});
      ::close(fd);
      continue;
    }
    // Idle peers (a phone on a bad network, or any local process) must not
    // shut out the next one: it takes the slot of the one silent longest.
    if (conns.size() >= options.maxConnections) {
      if (auto victim = idlest()) close(*victim);
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const uint64_t id = nextId++;
    Conn c;
    c.fd = fd;
    c.peer = text;
    // since stays fixed and is the base for the total time allowed, while heard moves on with each
    // read.
    c.since = c.heard = now();
    // Until the head is complete, readFrom leaves this deadline alone, so sending the head byte by
    // byte gains no time.
    c.deadline = c.heard + std::min(options.headTimeout, options.idleTimeout);
    conns.emplace(id, std::move(c));
    open = conns.size();
  }
}

// ---- connections -----------------------------------------------------------------------

void Listener::Core::readFrom(uint64_t id, Conn& c) {
  // One scratch buffer serves all connections on this thread. There is a single recv for each
  // call, so a fast upload takes turns with the others.
  static thread_local std::string scratch;
  // The inner min keeps the unsigned subtraction from wrapping if the buffer has reached the
  // limit; the room is then 0.
  const size_t room = std::min(kReadSize, kBufferLimit - std::min(kBufferLimit, c.buffer.size()));
  if (room == 0) return;
  if (scratch.size() < room) scratch.resize(room);
  const ssize_t n = ::recv(c.fd, scratch.data(), room, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    close(id);  // a failed receive ends the connection without a reply
    return;
  }
  // The peer has ended its side, so what is here must be the whole request. If it is still
  // incomplete, it is answered 400 below.
  if (n == 0) c.peerDone = true;
  c.buffer.append(scratch.data(), static_cast<size_t>(n));
  received += static_cast<uint64_t>(n);
  c.heard = now();
  auto parsed = Request::parse(c.buffer);
  // The head has a fixed time to arrive whole; the whole request has one
  // that its length sets, counted from the connection's start, and may not
  // fall silent for long.
  if (!c.headDone && parsed.kind == Request::Parsed::more && parsed.announced) {
    c.headDone = true;
    // With a body timeout of 10 seconds, a lowest rate of 1000 bytes a second and 50000 bytes
    // announced, the request must be complete 60 seconds after the connection began.
    c.due = c.since + options.bodyTimeout + static_cast<double>(*parsed.announced) / std::max(1.0, options.minBodyRate);
  }
  // Each read renews the idle limit but never past due, so a steady trickle cannot hold the
  // connection for ever.
  if (c.headDone) c.deadline = std::min(c.heard + options.idleTimeout, c.due);

  // Reading goes on only while more is needed, the peer is still sending and there is room. A
  // request that fills the buffer unfinished is answered 400.
  if (parsed.kind == Request::Parsed::more && !c.peerDone && c.buffer.size() < kBufferLimit) return;
  // Set before any reply, as send ignores a connection that is not waiting. It also ends the
  // reading and the deadline.
  c.state = State::waiting;
  const Connection conn{weak_from_this(), id, c.peer};
  // Swapping frees the memory, where clear could keep it through a long transcription. The parsed
  // request must therefore own its data and not point into the buffer.
  std::string().swap(c.buffer);
  if (parsed.kind != Request::Parsed::some) {
    reply(conn, 400, {{"error", "bad request"}});
    return;
  }
  handle(parsed.request, conn);
}

void Listener::Core::writeTo(uint64_t id, Conn& c) {
  // sent remembers how far a partial write got, so the next writable event goes on from there.
  while (c.sent < c.out.size()) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which by default
    // ends the process.
    const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      close(id);
      return;
    }
    c.sent += static_cast<size_t>(n);
    // Progress renews the time, so a slow reader is kept as long as it takes something within each
    // idle period.
    c.deadline = now() + options.idleTimeout;
  }
  // All written: end our side, then wait briefly for the peer's end so that
  // unread bytes of its request never turn our close into a reset.
  ::shutdown(c.fd, SHUT_WR);
  std::string().swap(c.out);
  c.state = State::lingering;
  c.deadline = now() + std::min(kLinger, options.idleTimeout);
  // Tried at once, as the peer may already have closed and then the slot is free without another
  // poll.
  drain(id, c);
}

void Listener::Core::drain(uint64_t id, Conn& c) {
  char sink[65536];
  // At most 64 reads of 64 KiB, 4 MiB in all, for each call, so a peer that keeps sending cannot
  // hold up the loop. The next poll goes on with the rest.
  for (int rounds = 0; rounds < 64; ++rounds) {
    const ssize_t n = ::recv(c.fd, sink, sizeof sink, 0);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // Reached when the peer has ended its side or the read failed; either way nothing is left to
    // wait for.
    close(id);
    return;
  }
}

// Erases the entry, so a reference to the connection is dead afterwards: callers must return or
// look it up again. An unknown id is ignored.
void Listener::Core::close(uint64_t id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  ::close(it->second.fd);
  conns.erase(it);
  open = conns.size();
}

void Listener::Core::send(const Connection& connection, int status, std::string body) {
  auto core = connection.core.lock();
  if (!core) return;
  // May be called from any thread, since only the posted task touches the connection. The task
  // sits in the core's own queue, so a raw pointer is enough, and a shared one would let the core
  // keep itself alive.
  core->post([core = core.get(), id = connection.id, bytes = message(status, body)]() mutable {
    auto it = core->conns.find(id);
    // The peer may have gone while the answer was made. The state test also means that only the
    // first reply to a request is sent.
    if (it == core->conns.end() || it->second.state != State::waiting) return;
    it->second.out = std::move(bytes);
    it->second.sent = 0;
    it->second.state = State::writing;
    it->second.deadline = core->now() + core->options.idleTimeout;
    // Written straight away, since a short answer often fits in the socket's buffer; writeTo
    // leaves any rest to the poll.
    core->writeTo(id, it->second);
  });
}

void Listener::Core::reply(const Connection& connection, int status, const platform::json::Value& dictionary) {
  send(connection, status, replyBody(dictionary));
}

}  // namespace murmelo
