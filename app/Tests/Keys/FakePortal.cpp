/*
 * Answers portal calls on the session bus from a thread of its own and keeps what callers sent, so
 * a test can script the desktop's side and read back the client's. sd-bus hands calls to onMethod
 * and so to State::method, which branches on interface and member, records the arguments and
 * replies, through respond where a Response signal must follow. The bus thread and the test's
 * thread share State under one mutex. Calls build on each other: CreateSession gives the path that
 * activations carry, SelectDevices leaves the token and mode Start uses, and keysyms need a
 * session Start has allowed.
 */
#include "FakePortal.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace keys_testing {

namespace {

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kGlobalShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";

// ":1.42" as request and session paths write it.
std::string senderPart(const char* sender) {
  // ":1.42" gives "1_42": the leading colon is dropped and dots become underscores, since an
  // object path element may hold only letters, digits and underscores.
  std::string s;
  for (const char* c = sender + (sender[0] == ':' ? 1 : 0); *c; ++c) s += *c == '.' ? '_' : *c;
  return s;
}

// Reads an a{sv} of texts and numbers into two maps; other values are skipped.
int readOptions(sd_bus_message* m, std::map<std::string, std::string>& texts,
                std::map<std::string, uint32_t>& numbers, std::vector<FakePortal::Bound>* shortcuts = nullptr) {
  // The read position must stand at the array. On failure nothing has been read and the caller's
  // maps stay as they were.
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  // Zero means the array has no entry left, a negative value an error; both end the loop.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    const char* contents = nullptr;
    char type = 0;
    // For a variant, peeking gives the signature of the value inside, which picks the branch
    // before anything is consumed.
    sd_bus_message_peek_type(m, &type, &contents);
    if (contents && std::strcmp(contents, "s") == 0) {
      const char* v = nullptr;
      sd_bus_message_read(m, "v", "s", &v);
      // The text is copied into the map because the pointer leads into the message and is good
      // only as long as the message lives.
      texts[key] = v ? v : "";
    } else if (contents && std::strcmp(contents, "u") == 0) {
      uint32_t v = 0;
      sd_bus_message_read(m, "v", "u", &v);
      numbers[key] = v;
    } else if (shortcuts && contents && std::strcmp(contents, "a(sa{sv})") == 0) {
      sd_bus_message_enter_container(m, 'v', contents);
      sd_bus_message_enter_container(m, 'a', "(sa{sv})");
      while (sd_bus_message_enter_container(m, 'r', "sa{sv}") > 0) {
        const char* id = nullptr;
        sd_bus_message_read(m, "s", &id);
        std::map<std::string, std::string> t;
        std::map<std::string, uint32_t> n;
        // The nested call passes no shortcut vector, so recursion ends one level down: a list
        // inside a shortcut's own options would be skipped. A missing key reads as an empty text
        // below.
        readOptions(m, t, n);
        shortcuts->push_back({id ? id : "", t["description"], t["preferred_trigger"]});
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
      sd_bus_message_exit_container(m);
    } else {
      // An unwanted value still has to be consumed, as sd-bus refuses to leave a container that is
      // not read to its end.
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  return sd_bus_message_exit_container(m);
}

}  // namespace

// Lives on the heap behind state_, so the address that sd-bus and the thread hold stays the same
// for the portal's whole life.
struct FakePortal::State {
  Options options;
  std::vector<Bound> created;  // the shortcuts the last GlobalShortcuts CreateSession brought
  sd_bus* bus = nullptr;
  sd_bus_slot* object = nullptr;
  sd_bus_slot* sessions = nullptr;
  mutable std::mutex mutex;  // the bus and everything below
  // Atomic because the loop tests it before it takes the mutex, while the destructor sets it from
  // another thread.
  std::atomic<bool> stop{false};
  std::thread thread;

  std::vector<Bound> bound;
  int binds = 0;
  // Set by CreateSession, so activations go out under the newest shortcuts session, bound or not.
  std::string shortcutsSession;
  std::vector<Keysym> keysyms;
  int questions = 0;
  std::string offered;
  uint32_t persistMode = 0, types = 0;
  std::set<std::string> tokens;  // restore tokens handed out and not spent
  // Counts up and is never reset, so a spent token's text, such as "restore-1", does not come
  // back.
  int issued = 0;
  std::map<std::string, std::string> tokenOfSession;  // the token a RemoteDesktop session brought
  std::set<std::string> started;  // RemoteDesktop sessions the user allowed
  int closed = 0;

  // Replies with the request's path, then answers it with a Response whose
  // results `fill` appends (inside the open a{sv}).
  int respond(sd_bus_message* call, const std::string& token, uint32_t code,
              const std::function<void(sd_bus_message*)>& fill) {
    // Sender ":1.42" with token "abc" gives kPath + "/request/1_42/abc". A client that chose the
    // token can work out this path and listen on it before it calls. Without a token the last
    // element is "t", as a path may not end in a slash.
    const std::string path = std::string(kPath) + "/request/" + senderPart(sd_bus_message_get_sender(call)) + "/" +
                             (token.empty() ? "t" : token);
    // The reply goes out before the signal on the same connection, so the caller knows the
    // request's path by the time the Response arrives.
    int r = sd_bus_reply_method_return(call, "o", path.c_str());
    if (r < 0) return r;
    sd_bus_message* signal = nullptr;
    r = sd_bus_message_new_signal(bus, &signal, path.c_str(), "org.freedesktop.portal.Request", "Response");
    if (r >= 0) r = sd_bus_message_append(signal, "u", code);
    if (r >= 0) r = sd_bus_message_open_container(signal, 'a', "{sv}");
    // An empty `fill`, as SelectDevices passes, leaves the results an empty a{sv}.
    if (r >= 0 && fill) fill(signal);
    if (r >= 0) r = sd_bus_message_close_container(signal);
    // With a destination the signal goes to the caller alone instead of to every listener.
    if (r >= 0) r = sd_bus_message_set_destination(signal, sd_bus_message_get_sender(call));
    if (r >= 0) r = sd_bus_send(bus, signal, nullptr);
    sd_bus_message_unref(signal);
    // A positive result tells sd-bus that the call is dealt with, so it looks for no other
    // handler.
    return r >= 0 ? 1 : r;
  }

  // The result lies below the prefix the constructor registers as a fallback, which is how a Close
  // sent to a session's own path reaches method.
  std::string sessionPath(sd_bus_message* call, const std::string& token) {
    return std::string(kPath) + "/session/" + senderPart(sd_bus_message_get_sender(call)) + "/" + token;
  }

  // Runs inside sd_bus_process with the mutex already held, so nothing here may lock it again:
  // std::mutex is not recursive. Returning 0 leaves the call to sd-bus, which answers with an
  // error of its own when no handler takes it.
  int method(sd_bus_message* m) {
    const char* interface = sd_bus_message_get_interface(m);
    const char* member = sd_bus_message_get_member(m);
    if (!interface || !member) return 0;
    const std::string iface = interface, name = member;
    // An interface switched off in the options matches no branch of its own, so its calls fall
    // through to the final 0.
    const bool shortcuts = iface == kGlobalShortcuts && options.globalShortcuts;
    const bool remote = iface == kRemoteDesktop && options.remoteDesktop;

    if (iface == "org.freedesktop.DBus.Properties" && name == "Get") {
      const char* asked = nullptr;
      const char* property = nullptr;
      sd_bus_message_read(m, "ss", &asked, &property);
      const bool serves = (asked && std::strcmp(asked, kGlobalShortcuts) == 0 && options.globalShortcuts) ||
                          (asked && std::strcmp(asked, kRemoteDesktop) == 0 && options.remoteDesktop);
      // With silentVersions at 2 the first two Get calls are swallowed and the third is answered.
      // The countdown comes before the test of `serves`, so a question about a switched-off
      // interface uses one up too.
      if (options.silentVersions > 0) {
        --options.silentVersions;
        return 1;  // no answer: the caller's time-out runs out
      }
      if (!serves || !property || std::strcmp(property, "version") != 0)
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownInterface", "no such interface");
      return sd_bus_reply_method_return(m, "v", "u", 1u);
    }
    if ((shortcuts || remote) && name == "CreateSession") {
      std::map<std::string, std::string> texts;
      std::map<std::string, uint32_t> numbers;
      std::vector<Bound> given;
      readOptions(m, texts, numbers, &given);
      // Replaced even by an empty list, so shortcuts from an earlier session do not linger for
      // bindsAtCreate.
      if (shortcuts) created = given;
      const std::string session = sessionPath(m, texts["session_handle_token"]);
      if (shortcuts) shortcutsSession = session;
      // The two interfaces differ in the type of the handle they give.
      const char* type = shortcuts ? "o" : "s";
      // Capturing by reference is fine here because respond calls the lambda before it returns.
      return respond(m, texts["handle_token"], 0, [&](sd_bus_message* s) {
        sd_bus_message_append(s, "{sv}", "session_handle", type, session.c_str());
      });
    }
    if (shortcuts && name == "BindShortcuts") {
      const char* session = nullptr;
      // Arguments can only be read in the order they were sent: session, shortcuts, parent,
      // options. The parent is read merely to get to the options behind it.
      sd_bus_message_read(m, "o", &session);
      std::vector<Bound> asked;
      sd_bus_message_enter_container(m, 'a', "(sa{sv})");
      while (sd_bus_message_enter_container(m, 'r', "sa{sv}") > 0) {
        const char* id = nullptr;
        sd_bus_message_read(m, "s", &id);
        std::map<std::string, std::string> texts;
        std::map<std::string, uint32_t> numbers;
        readOptions(m, texts, numbers);
        asked.push_back({id ? id : "", texts["description"], texts["preferred_trigger"]});
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
      const char* parent = nullptr;
      sd_bus_message_read(m, "s", &parent);
      std::map<std::string, std::string> texts;
      std::map<std::string, uint32_t> numbers;
      readOptions(m, texts, numbers);
      // Both counters rise before the answer is looked at, so a refused request counts as well.
      ++binds;
      ++questions;
      // KDE's portal binds what CreateSession brought, not what BindShortcuts does.
      if (options.bindsAtCreate) asked = created;
      // Recorded whatever the answer: bound() gives the list even when consent is false or
      // bindsNothing keeps it out of the reply. With bindsAtCreate it is CreateSession's list.
      bound = asked;
      const bool yes = options.consent;
      return respond(m, texts["handle_token"], yes ? 0 : 1, [&](sd_bus_message* s) {
        if (!yes) return;
        // The entry is built by hand, as its array has a length known only at run time. The three
        // containers opened here are closed in reverse order after the loop.
        sd_bus_message_open_container(s, 'e', "sv");
        sd_bus_message_append(s, "s", "shortcuts");
        sd_bus_message_open_container(s, 'v', "a(sa{sv})");
        sd_bus_message_open_container(s, 'a', "(sa{sv})");
        for (const auto& b : asked) {
          // The "shortcuts" key is still sent, with an empty array: a yes that binds nothing,
          // unlike a refusal, which carries code 1 and no key.
          if (options.bindsNothing) break;
          const auto t = options.triggers.find(b.id);
          const std::string trigger = t != options.triggers.end() ? t->second : b.preferredTrigger;
          sd_bus_message_open_container(s, 'r', "sa{sv}");
          sd_bus_message_append(s, "s", b.id.c_str());
          sd_bus_message_append(s, "a{sv}", 2, "description", "s", b.description.c_str(), "trigger_description", "s",
                                trigger.c_str());
          sd_bus_message_close_container(s);
        }
        sd_bus_message_close_container(s);
        sd_bus_message_close_container(s);
        sd_bus_message_close_container(s);
      });
    }
    if (remote && name == "SelectDevices") {
      const char* session = nullptr;
      sd_bus_message_read(m, "o", &session);
      std::map<std::string, std::string> texts;
      std::map<std::string, uint32_t> numbers;
      readOptions(m, texts, numbers);
      offered = texts["restore_token"];
      // A missing option reads as 0 here and as an empty text above, and overwrites what an
      // earlier SelectDevices left.
      persistMode = numbers["persist_mode"];
      types = numbers["types"];
      // Kept per session because the token arrives here but is spent in Start.
      tokenOfSession[session ? session : ""] = offered;
      return respond(m, texts["handle_token"], 0, nullptr);
    }
    if (remote && name == "Start") {
      const char* session = nullptr;
      const char* parent = nullptr;
      sd_bus_message_read(m, "os", &session, &parent);
      std::map<std::string, std::string> texts;
      std::map<std::string, uint32_t> numbers;
      readOptions(m, texts, numbers);
      const std::string brought = tokenOfSession[session ? session : ""];
      bool yes = false;
      // Erasing tests and spends the token in one step. If "restore-1" was handed out, the first
      // Start that brings it passes without a question, even with consent false; bringing it again
      // asks.
      if (!brought.empty() && tokens.erase(brought)) {
        yes = true;  // restored: no question
      } else {
        ++questions;
        yes = options.consent;
      }
      std::string token;
      if (yes) {
        started.insert(session ? session : "");
        // No other mode yields a token. A restored session gets a fresh one too, so "restore-1" is
        // followed by "restore-2".
        if (persistMode == 2) {
          token = "restore-" + std::to_string(++issued);
          tokens.insert(token);
        }
      }
      return respond(m, texts["handle_token"], yes ? 0 : 1, [&](sd_bus_message* s) {
        if (!yes) return;
        // Grants exactly the device types that the last SelectDevices asked for.
        sd_bus_message_append(s, "{sv}", "devices", "u", types);
        if (!token.empty()) sd_bus_message_append(s, "{sv}", "restore_token", "s", token.c_str());
      });
    }
    if (remote && name == "NotifyKeyboardKeysym") {
      const char* session = nullptr;
      sd_bus_message_read(m, "o", &session);
      std::map<std::string, std::string> texts;
      std::map<std::string, uint32_t> numbers;
      readOptions(m, texts, numbers);
      int32_t keysym = 0;
      uint32_t state = 0;
      sd_bus_message_read(m, "iu", &keysym, &state);
      // A session that was refused, closed or revoked is not in `started`; its keysym gets an
      // error and is not recorded.
      if (!session || !started.count(session))
        return sd_bus_reply_method_errorf(m, "org.freedesktop.portal.Error.Failed", "session not started");
      keysyms.emplace_back(keysym, state);
      return sd_bus_reply_method_return(m, "");
    }
    if (iface == "org.freedesktop.portal.Session" && name == "Close") {
      ++closed;
      // The call's own path names the session. Erasing one that was never started does nothing,
      // but the close is still counted.
      started.erase(sd_bus_message_get_path(m));
      return sd_bus_reply_method_return(m, "");
    }
    return 0;
  }

  // CreateSession has to come first, as an empty text is no valid object path for the signal's
  // first argument. The 0 at the end is the entry count of an empty a{sv}.
  void emit(const char* member, const std::string& id, uint64_t microseconds) {
    std::lock_guard lock(mutex);
    sd_bus_emit_signal(bus, kPath, kGlobalShortcuts, member, "osta{sv}", shortcutsSession.c_str(), id.c_str(),
                       microseconds, 0);
    sd_bus_flush(bus);
  }

  static int onMethod(sd_bus_message* m, void* data, sd_bus_error*) {
    return static_cast<State*>(data)->method(m);
  }
};

FakePortal::FakePortal(Options options) : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.options = std::move(options);
  if (sd_bus_open_user(&s.bus) < 0) throw std::runtime_error("the fake portal reaches no session bus");
  // The objects are registered before the name is requested, so a client that sees the name finds
  // them there. Flags of 0 neither queue for the name nor replace its owner, so a name already
  // taken is a failure.
  if (sd_bus_add_object(s.bus, &s.object, kPath, &State::onMethod, &s) < 0 ||
      sd_bus_add_fallback(s.bus, &s.sessions, "/org/freedesktop/portal/desktop/session", &State::onMethod, &s) < 0 ||
      sd_bus_request_name(s.bus, "org.freedesktop.portal.Desktop", 0) < 0) {
    // A constructor that throws gets no destructor call, so the bus is closed here.
    sd_bus_flush_close_unref(s.bus);
    throw std::runtime_error("the fake portal cannot own org.freedesktop.portal.Desktop");
  }
  // Started last, when options, objects and name are in place.
  s.thread = std::thread([&s] {
    while (!s.stop) {
      {
        // Held for a whole batch of messages, so an accessor sees a call either fully recorded or
        // not at all.
        std::lock_guard lock(s.mutex);
        while (sd_bus_process(s.bus, nullptr) > 0) {
        }
      }
      // 10'000 microseconds cap the wait at 10 ms, so an idle loop soon notices `stop`.
      sd_bus_wait(s.bus, 10'000);
    }
  });
}

FakePortal::~FakePortal() {
  state_->stop = true;
  // Joined before anything is released, as the thread uses the bus until it ends; after that no
  // lock is needed.
  state_->thread.join();
  sd_bus_slot_unref(state_->object);
  sd_bus_slot_unref(state_->sessions);
  sd_bus_release_name(state_->bus, "org.freedesktop.portal.Desktop");
  sd_bus_flush_close_unref(state_->bus);
}

void FakePortal::setConsent(bool consent) {
  std::lock_guard lock(state_->mutex);
  // Counts from the next question on; sessions already started stay allowed.
  state_->options.consent = consent;
}

void FakePortal::activate(const std::string& id, uint64_t us) { state_->emit("Activated", id, us); }
void FakePortal::deactivate(const std::string& id, uint64_t us) { state_->emit("Deactivated", id, us); }

// Clearing `started` makes later keysyms fail. closedSessions() does not rise, as it counts Close
// calls from clients, and unspent restore tokens stay valid.
void FakePortal::revoke() {
  std::lock_guard lock(state_->mutex);
  for (const auto& session : state_->started)
    sd_bus_emit_signal(state_->bus, session.c_str(), "org.freedesktop.portal.Session", "Closed", "a{sv}", 0);
  state_->started.clear();
  sd_bus_flush(state_->bus);
}

// The return value is copied before the guard unlocks, so callers get a snapshot. The macro is two
// statements and fits only as a whole function body.
#define READ(member)                      \
  std::lock_guard lock(state_->mutex);    \
  return state_->member

std::vector<FakePortal::Bound> FakePortal::bound() const { READ(bound); }
int FakePortal::binds() const { READ(binds); }
std::vector<FakePortal::Keysym> FakePortal::keysyms() const { READ(keysyms); }
int FakePortal::questions() const { READ(questions); }
std::string FakePortal::restoreTokenOffered() const { READ(offered); }
uint32_t FakePortal::persistMode() const { READ(persistMode); }
uint32_t FakePortal::deviceTypes() const { READ(types); }
int FakePortal::closedSessions() const { READ(closed); }

#undef READ

}  // namespace keys_testing
