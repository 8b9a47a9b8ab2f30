// Qt first: Xlib's macros (None, KeyPress, Bool …) break Qt's headers.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "Portal.h"

#include <systemd/sd-bus.h>

#include <algorithm>

namespace platform::portal {

namespace {
constexpr uint64_t kCallTimeout = 2'000'000;  // µs: the portal answers calls at once; the user answers later
}  // namespace

// Stops at the first failed append and returns its negative code, so the caller must drop the
// message instead of sending it half built. A type other than 'u' or 'o' goes out as a string, and
// an empty list still writes the empty a{sv} that the portal's signature requires.
int appendOptions(sd_bus_message* m, const std::vector<Option>& options) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& o : options) {
    if (r < 0) break;
    if (o.type == 'u')
      r = sd_bus_message_append(m, "{sv}", o.key, "u", o.number);
    else
      r = sd_bus_message_append(m, "{sv}", o.key, o.type == 'o' ? "o" : "s", o.text.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Each entry must be left fully read, or leaving its container fails: `field` either consumes the
// variant and returns true, or leaves it untouched and returns false so that it is skipped here.
// The loop ends with 0 at the end of the array and with a negative code on a malformed message,
// which is returned.
int readDict(sd_bus_message* m, const std::function<bool(const std::string&, sd_bus_message*)>& field) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    if (!field(key ? key : "", m) && (r = sd_bus_message_skip(m, "v")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

std::optional<std::string> readPathOrText(sd_bus_message* m) {
  const char* contents = nullptr;
  char type = 0;
  if (sd_bus_message_peek_type(m, &type, &contents) < 0 || type != 'v' || !contents) return std::nullopt;
  const char* value = nullptr;
  // The variant must hold exactly one string or object path; a signature such as "sv" fails the
  // check on its second character. On a mismatch nothing has been consumed, so the caller may
  // still skip the value.
  if ((contents[0] == 's' || contents[0] == 'o') && contents[1] == 0 &&
      sd_bus_message_read(m, "v", contents, &value) >= 0 && value)
    return std::string(value);
  return std::nullopt;
}

// One request waiting for its Response. sd-bus holds its raw address as callback data, so it lives
// behind a unique_ptr and stays put when the vectors grow or hand it over. Dropping it removes the
// match, after which `done` can no longer run.
struct Bus::Pending {
  Bus* bus;
  sd_bus_slot* slot;
  Done done;
  ~Pending() { sd_bus_slot_unref(slot); }
};
struct Bus::Signal {
  sd_bus_slot* slot;
  std::function<void(sd_bus_message*)> handler;
  ~Signal() { sd_bus_slot_unref(slot); }
};
struct Bus::Reply {
  Bus* bus;
  sd_bus_slot* slot;
  std::function<void(std::optional<uint32_t>)> done;
  ~Reply() { sd_bus_slot_unref(slot); }
};

// The static functions sd-bus calls back. They stand outside the unnamed namespace because Bus
// befriends platform::portal::Handlers, which is how they reach its private types and lists.
struct Handlers {
static int onResponse(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* pending = static_cast<Bus::Pending*>(data);
  Bus* self = pending->bus;
  // Neither kGranted nor kRefused, so an unreadable answer reaches the caller as a failure.
  uint32_t code = 2;
  if (sd_bus_message_read(m, "u", &code) < 0) code = 2;
  auto it = std::find_if(self->pending_.begin(), self->pending_.end(),
                         [&](const auto& p) { return p.get() == pending; });
  if (it == self->pending_.end()) return 0;
  // The entry leaves pending_ before `done` runs, because `done` may start the next request and
  // change that vector. It is parked in finished_ rather than freed, since freeing it would
  // release the slot whose callback is still running; pump() frees it afterwards.
  auto owned = std::move(*it);
  self->pending_.erase(it);
  Bus::Done done = std::move(owned->done);
  self->finished_.push_back(std::move(owned));
  if (done) done(code, m);
  return 0;
}

static int onSignal(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* s = static_cast<Bus::Signal*>(data);
  if (s->handler) s->handler(m);
  // Zero lets sd-bus offer the message to the other matches too; a positive value would end its
  // handling here.
  return 0;
}

static int onReply(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* reply = static_cast<Bus::Reply*>(data);
  Bus* self = reply->bus;
  auto it = std::find_if(self->replies_.begin(), self->replies_.end(),
                         [&](const auto& r) { return r.get() == reply; });
  if (it == self->replies_.end()) return 0;
  auto owned = std::move(*it);
  self->replies_.erase(it);
  auto done = std::move(owned->done);
  self->answered_.push_back(std::move(owned));
  // Stays empty only when no answer came in time. Any other error, or a reply that holds no
  // number, becomes 0, so the caller can tell a silent portal from one without the interface.
  std::optional<uint32_t> version;
  const sd_bus_error* error = sd_bus_message_get_error(m);
  if (!error) {
    uint32_t v = 0;
    version = sd_bus_message_read(m, "v", "u", &v) >= 0 ? v : 0;
  } else if (!sd_bus_error_has_name(error, SD_BUS_ERROR_TIMEOUT) &&
             !sd_bus_error_has_name(error, SD_BUS_ERROR_NO_REPLY)) {
    version = 0;  // answered: no such interface, or no portal can start
  }
  if (done) done(version);
  return 0;
}
};

std::shared_ptr<Bus> Bus::open() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return nullptr;
  const char* unique = nullptr;
  // The unique name is needed to work out the request paths, so a connection without one is given
  // up.
  if (sd_bus_get_unique_name(bus, &unique) < 0 || !unique) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return std::shared_ptr<Bus>(new Bus(bus, unique));
}

Bus::~Bus() {
  // The notifier goes first, so that it no longer watches the descriptor when the connection
  // closes.
  delete notifier_;
  // Every match goes before the connection it is on.
  pending_.clear();
  finished_.clear();
  signals_.clear();
  replies_.clear();
  answered_.clear();
  sd_bus_flush_close_unref(bus_);
}

bool Bus::createSession(const char* interface, std::function<void(const std::string& handle)> done,
                        std::function<int(sd_bus_message*)> more) {
  return request(
      interface, "CreateSession",
      [&more](sd_bus_message* m, const std::string& token) {
        int r = sd_bus_message_open_container(m, 'a', "{sv}");
        if (r >= 0) r = sd_bus_message_append(m, "{sv}", "handle_token", "s", token.c_str());
        if (r >= 0) r = sd_bus_message_append(m, "{sv}", "session_handle_token", "s", token.c_str());
        if (r >= 0 && more) r = more(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
        return r;
      },
      [done = std::move(done)](uint32_t code, sd_bus_message* results) {
        std::string handle;
        // With any other code the results are not read, and `done` still runs, with an empty
        // handle.
        if (code == kGranted)
          readDict(results, [&](const std::string& key, sd_bus_message* v) {
            if (key != "session_handle") return false;
            handle = readPathOrText(v).value_or("");
            return true;
          });
        done(handle);
      });
}

bool Bus::request(const char* interface, const char* method, const Append& append, Done done) {
  const std::string token = "voxaro" + std::to_string(++tokens_);
  // The portal builds the same path from the caller's name and the token. For the connection
  // ":1.42" the first request is at "/org/freedesktop/portal/desktop/request/1_42/voxaro1". The
  // counter keeps the paths of one connection apart.
  const std::string path = std::string(kPath) + "/request/" + sender_ + "/" + token;
  // Subscribed before the call, so an answer that comes at once is not missed.
  auto pending = std::make_unique<Pending>(Pending{this, nullptr, std::move(done)});
  const auto listen = [&](const std::string& at) {
    return sd_bus_match_signal(bus_, &pending->slot, nullptr, at.c_str(), "org.freedesktop.portal.Request", "Response",
                               &Handlers::onResponse, pending.get()) >= 0;
  };
  if (!listen(path)) return false;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, kService, kPath, interface, method);
  if (r >= 0) r = append(m, token);
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // Waits for the method's reply only. A Response that arrives meanwhile is queued, not
  // dispatched, so `pending` need not be in pending_ yet; schedule() below gets it handled.
  if (r >= 0) r = sd_bus_call(bus_, m, kCallTimeout, &error, &reply);
  const char* handle = nullptr;
  std::string answered;
  if (r >= 0 && sd_bus_message_read(reply, "o", &handle) >= 0 && handle) answered = handle;
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  sd_bus_error_free(&error);
  // Leaving here destroys `pending` and its match, which is what keeps the promise that `done`
  // never runs after false.
  if (r < 0) return false;
  if (!answered.empty() && answered != path) {
    // An older portal chose its own path for the request.
    sd_bus_slot_unref(pending->slot);
    pending->slot = nullptr;
    if (!listen(answered)) return false;
  }
  pending_.push_back(std::move(pending));
  schedule();
  return true;
}

bool Bus::call(const char* interface, const char* method, const std::function<int(sd_bus_message*)>& append) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, kService, kPath, interface, method);
  if (r >= 0) r = append(m);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (r >= 0) r = sd_bus_call(bus_, m, kCallTimeout, &error, nullptr);
  sd_bus_message_unref(m);
  sd_bus_error_free(&error);
  // Needed after a failed call as well, since signals may have been queued while it waited.
  schedule();
  return r >= 0;
}

// The Reply owns the slot of the asynchronous call: dropping it cancels the call. It joins
// replies_ only once the call is sent, and from then on `done` runs from onReply(), with a
// time-out delivered as an error message. The floor of 0.001 s turns 0 into 1000 µs, because
// sd-bus takes a time-out of 0 to mean its default.
bool Bus::version(const char* interface, double seconds, std::function<void(std::optional<uint32_t>)> done) {
  auto reply = std::make_unique<Reply>(Reply{this, nullptr, std::move(done)});
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, kService, kPath, "org.freedesktop.DBus.Properties", "Get");
  if (r >= 0) r = sd_bus_message_append(m, "ss", interface, "version");
  if (r >= 0)
    r = sd_bus_call_async(bus_, &reply->slot, m, &Handlers::onReply, reply.get(),
                          static_cast<uint64_t>(std::max(0.001, seconds) * 1e6));
  sd_bus_message_unref(m);
  if (r < 0) return false;
  replies_.push_back(std::move(reply));
  schedule();
  return true;
}

void Bus::closeSession(const std::string& session) {
  // Blocks until the reply or sd-bus's default time-out. The outcome is not reported, so the
  // caller forgets its handle either way.
  sd_bus_call_method(bus_, kService, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr, "");
  schedule();
}

bool Bus::subscribe(const char* path, const char* interface, const char* member,
                    std::function<void(sd_bus_message*)> handler) {
  auto s = std::make_unique<Signal>(Signal{nullptr, std::move(handler)});
  if (sd_bus_match_signal(bus_, &s->slot, nullptr, path, interface, member, &Handlers::onSignal, s.get()) < 0)
    return false;
  signals_.push_back(std::move(s));
  schedule();
  return true;
}

Bus::Bus(sd_bus* bus, const std::string& unique) : bus_(bus) {
  // ":1.42" is "1_42" in request paths.
  for (char c : unique.substr(unique[0] == ':' ? 1 : 0)) sender_ += c == '.' ? '_' : c;
  // Without a Qt application there is no event loop to watch the socket, and nothing here
  // dispatches incoming messages.
  if (QCoreApplication::instance()) {
    auto* notifier = new QSocketNotifier(sd_bus_get_fd(bus_), QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, &context_, [this] { pump(); });
    notifier_ = notifier;
  }
}

void Bus::schedule() {
  // sd_bus_call reads whatever came before its reply into the queue, where
  // the notifier cannot see it; an asynchronous call's time-out is sd-bus's
  // own timer, which nothing else drives.
  if (!QCoreApplication::instance()) return;
  QTimer::singleShot(0, &context_, [this] { pump(); });
  uint64_t at = 0;
  // sd-bus gives the deadline as an absolute CLOCK_MONOTONIC time in µs, and UINT64_MAX when there
  // is none, so it is compared with the same clock.
  if (!replies_.empty() && sd_bus_get_timeout(bus_, &at) >= 0 && at != UINT64_MAX) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
    // Rounded up so that the timer does not fire before the deadline: 1500 µs left gives 1 + 1 = 2
    // ms. A deadline already past gives 0, and the cap of a minute keeps the value within an int.
    const int ms = at > nowUs ? static_cast<int>(std::min<uint64_t>((at - nowUs) / 1000 + 1, 60'000)) : 0;
    QTimer::singleShot(ms, &context_, [this] { pump(); });
  }
}

void Bus::pump() {
  // Each call handles at most one message or time-out, so it repeats until nothing is left (0) or
  // the connection fails (negative).
  while (sd_bus_process(bus_, nullptr) > 0) {
  }
  finished_.clear();  // requests whose answer came, freed outside their own callback
  answered_.clear();
  if (!replies_.empty()) schedule();
}


// Uses a connection of its own, so no Bus or event loop is needed. Every failure, from a missing
// bus to a time-out, leaves the version at 0 and gives false.
bool available(const char* interface, double seconds) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  uint32_t version = 0;
  int r = sd_bus_message_new_method_call(bus, &m, kService, kPath, "org.freedesktop.DBus.Properties", "Get");
  if (r >= 0) r = sd_bus_message_append(m, "ss", interface, "version");
  if (r >= 0) r = sd_bus_call(bus, m, static_cast<uint64_t>(std::max(0.001, seconds) * 1e6), &error, &reply);
  if (r >= 0 && sd_bus_message_read(reply, "v", "u", &version) < 0) version = 0;
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return version > 0;
}

bool present() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  bool found = false;
  // A running portal settles it with the first question; the list of names the bus can start is
  // fetched only when the first did not find one.
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const bool owner = method[0] == 'N';
    int r = owner ? sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, &error, &reply, "s", kService)
                  : sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, &error, &reply, "");
    if (r >= 0 && owner) {
      // sd-bus writes a D-Bus boolean as an int, so a C++ bool would be too small here.
      int has = 0;
      found = sd_bus_message_read(reply, "b", &has) >= 0 && has;
    } else if (r >= 0 && sd_bus_message_enter_container(reply, 'a', "s") >= 0) {
      const char* name = nullptr;
      while (!found && sd_bus_message_read(reply, "s", &name) > 0) found = name && std::string(name) == kService;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (found) break;
  }
  sd_bus_flush_close_unref(bus);
  return found;
}

}  // namespace platform::portal
