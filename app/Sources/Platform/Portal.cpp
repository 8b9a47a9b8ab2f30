// Qt first: Xlib's macros (None, KeyPress, Bool …) break Qt's headers.
#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include "Portal.h"

#include <systemd/sd-bus.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>

#include "Json.h"
#include "X11Connection.h"

namespace platform {

namespace portal {

namespace {

constexpr uint64_t kCallTimeout = 2'000'000;  // µs: the portal answers calls at once; the user answers later

// An option of an a{sv}: a text, an object path or a number.
struct Option {
  const char* key;
  char type;  // 's', 'o' or 'u'
  std::string text;
  uint32_t number = 0;
};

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

// Reads an a{sv}; `field` reads the value of the keys it knows (positioned
// at the variant) and returns false for the others, which are skipped.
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

// A text or an object path inside a variant (portals differ in which they send).
std::optional<std::string> readPathOrText(sd_bus_message* m) {
  const char* contents = nullptr;
  char type = 0;
  if (sd_bus_message_peek_type(m, &type, &contents) < 0 || type != 'v' || !contents) return std::nullopt;
  const char* value = nullptr;
  if ((contents[0] == 's' || contents[0] == 'o') && contents[1] == 0 &&
      sd_bus_message_read(m, "v", contents, &value) >= 0 && value)
    return std::string(value);
  return std::nullopt;
}

}  // namespace

// The session bus connection of one portal client, read from the Qt loop.
class Bus {
 public:
  using Done = std::function<void(uint32_t code, sd_bus_message* results)>;
  using Append = std::function<int(sd_bus_message*, const std::string& token)>;

  static std::shared_ptr<Bus> open() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return nullptr;
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus, &unique) < 0 || !unique) {
      sd_bus_flush_close_unref(bus);
      return nullptr;
    }
    return std::shared_ptr<Bus>(new Bus(bus, unique));
  }

  ~Bus() {
    delete notifier_;
    // Every match goes before the connection it is on.
    pending_.clear();
    finished_.clear();
    signals_.clear();
    sd_bus_flush_close_unref(bus_);
  }

  // Asks `interface` for a new session; `done` gets its handle, empty when the
  // user refused or the answer carried none. False as for request().
  bool createSession(const char* interface, std::function<void(const std::string& handle)> done) {
    return request(
        interface, "CreateSession",
        [](sd_bus_message* m, const std::string& token) {
          return appendOptions(m, {{"handle_token", 's', token}, {"session_handle_token", 's', token}});
        },
        [done = std::move(done)](uint32_t code, sd_bus_message* results) {
          std::string handle;
          if (code == kGranted)
            readDict(results, [&](const std::string& key, sd_bus_message* v) {
              if (key != "session_handle") return false;
              handle = readPathOrText(v).value_or("");
              return true;
            });
          done(handle);
        });
  }

  // Calls a portal method that answers with a request; `done` gets the
  // request's Response. False when the call itself failed (then `done` never runs).
  bool request(const char* interface, const char* method, const Append& append, Done done) {
    const std::string token = "voxaro" + std::to_string(++tokens_);
    const std::string path = std::string(kPath) + "/request/" + sender_ + "/" + token;
    // Subscribed before the call, so an answer that comes at once is not missed.
    auto pending = std::make_unique<Pending>(Pending{this, nullptr, std::move(done)});
    const auto listen = [&](const std::string& at) {
      return sd_bus_match_signal(bus_, &pending->slot, nullptr, at.c_str(), "org.freedesktop.portal.Request", "Response",
                                 &Bus::onResponse, pending.get()) >= 0;
    };
    if (!listen(path)) return false;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, kService, kPath, interface, method);
    if (r >= 0) r = append(m, token);
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (r >= 0) r = sd_bus_call(bus_, m, kCallTimeout, &error, &reply);
    const char* handle = nullptr;
    std::string answered;
    if (r >= 0 && sd_bus_message_read(reply, "o", &handle) >= 0 && handle) answered = handle;
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    sd_bus_error_free(&error);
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

  // A plain method call; whether it returned without an error.
  bool call(const char* interface, const char* method, const std::function<int(sd_bus_message*)>& append) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, kService, kPath, interface, method);
    if (r >= 0) r = append(m);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (r >= 0) r = sd_bus_call(bus_, m, kCallTimeout, &error, nullptr);
    sd_bus_message_unref(m);
    sd_bus_error_free(&error);
    schedule();
    return r >= 0;
  }

  // Closes a portal session object.
  void closeSession(const std::string& session) {
    sd_bus_call_method(bus_, kService, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                       "");
    schedule();
  }

  // Calls `handler` for every signal `member` of `interface` on `path`, for this bus's life.
  bool subscribe(const char* path, const char* interface, const char* member,
                 std::function<void(sd_bus_message*)> handler) {
    auto s = std::make_unique<Signal>(Signal{nullptr, std::move(handler)});
    if (sd_bus_match_signal(bus_, &s->slot, nullptr, path, interface, member, &Bus::onSignal, s.get()) < 0)
      return false;
    signals_.push_back(std::move(s));
    schedule();
    return true;
  }

  QObject* context() { return &context_; }

 private:
  struct Pending {
    Bus* bus;
    sd_bus_slot* slot;
    Done done;
    ~Pending() { sd_bus_slot_unref(slot); }
  };
  struct Signal {
    sd_bus_slot* slot;
    std::function<void(sd_bus_message*)> handler;
    ~Signal() { sd_bus_slot_unref(slot); }
  };

  Bus(sd_bus* bus, const std::string& unique) : bus_(bus) {
    // ":1.42" is "1_42" in request paths.
    for (char c : unique.substr(unique[0] == ':' ? 1 : 0)) sender_ += c == '.' ? '_' : c;
    if (QCoreApplication::instance()) {
      notifier_ = new QSocketNotifier(sd_bus_get_fd(bus_), QSocketNotifier::Read);
      QObject::connect(notifier_, &QSocketNotifier::activated, &context_, [this] { pump(); });
    }
  }

  void schedule() {
    // sd_bus_call reads whatever came before its reply into the queue, where
    // the notifier cannot see it.
    if (QCoreApplication::instance()) QTimer::singleShot(0, &context_, [this] { pump(); });
  }

  void pump() {
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    finished_.clear();  // requests whose answer came, freed outside their own callback
  }

  static int onResponse(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* pending = static_cast<Pending*>(data);
    Bus* self = pending->bus;
    uint32_t code = 2;
    if (sd_bus_message_read(m, "u", &code) < 0) code = 2;
    auto it = std::find_if(self->pending_.begin(), self->pending_.end(),
                           [&](const auto& p) { return p.get() == pending; });
    if (it == self->pending_.end()) return 0;
    auto owned = std::move(*it);
    self->pending_.erase(it);
    Done done = std::move(owned->done);
    self->finished_.push_back(std::move(owned));
    if (done) done(code, m);
    return 0;
  }

  static int onSignal(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* s = static_cast<Signal*>(data);
    if (s->handler) s->handler(m);
    return 0;
  }

  sd_bus* bus_;
  std::string sender_;
  uint64_t tokens_ = 0;
  QObject context_;
  QSocketNotifier* notifier_ = nullptr;
  std::vector<std::unique_ptr<Pending>> pending_, finished_;
  std::vector<std::unique_ptr<Signal>> signals_;
};

bool available(const char* interface) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  uint32_t version = 0;
  int r = sd_bus_message_new_method_call(bus, &m, kService, kPath, "org.freedesktop.DBus.Properties", "Get");
  if (r >= 0) r = sd_bus_message_append(m, "ss", interface, "version");
  if (r >= 0) r = sd_bus_call(bus, m, 1'000'000, &error, &reply);
  if (r >= 0 && sd_bus_message_read(reply, "v", "u", &version) < 0) version = 0;
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return version > 0;
}

}  // namespace portal

// ---- GlobalShortcuts ----------------------------------------------------------------

struct GlobalShortcutsPortal::State {
  std::shared_ptr<portal::Bus> bus;
  std::map<std::string, Shortcut> shortcuts;
  std::string session;
  bool bound = false;
  bool answered = false;
  bool scheduled = false;
  bool binding = false;  // a session or a bind is on its way; another change binds again afterwards
  bool again = false;
  std::map<std::string, std::string> triggers;
  std::vector<std::function<void(const std::string&, bool, uint64_t)>> listeners;
  GlobalShortcutsPortal* owner = nullptr;

  void schedule() {
    if (!bus || scheduled) return;
    scheduled = true;
    QTimer::singleShot(0, bus->context(), [this] {
      scheduled = false;
      bind();
    });
  }

  void finish(bool granted) {
    binding = false;
    bound = granted;
    answered = true;
    if (!granted) triggers.clear();
    if (auto f = owner->onBound) f(granted, triggers);
    if (again) {
      again = false;
      schedule();
    }
  }

  // A new session for every bind: desktops differ in whether a session may
  // be bound twice, and a new one always may.
  void bind() {
    if (binding) {
      again = true;
      return;
    }
    binding = true;
    if (!session.empty()) bus->closeSession(session);
    session.clear();
    const bool asked = bus->createSession(portal::kGlobalShortcuts, [this](const std::string& handle) {
      if (handle.empty()) return finish(false);
      session = handle;
      bindShortcuts();
    });
    if (!asked) finish(false);
  }

  void bindShortcuts() {
    const bool asked = bus->request(
        portal::kGlobalShortcuts, "BindShortcuts",
        [this](sd_bus_message* m, const std::string& token) {
          int r = sd_bus_message_append(m, "o", session.c_str());
          if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sa{sv})");
          for (const auto& [id, s] : shortcuts) {
            if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sa{sv}");
            if (r >= 0) r = sd_bus_message_append(m, "s", id.c_str());
            std::vector<portal::Option> options{{"description", 's', s.description}};
            if (!s.preferredTrigger.empty()) options.push_back({"preferred_trigger", 's', s.preferredTrigger});
            if (r >= 0) r = portal::appendOptions(m, options);
            if (r >= 0) r = sd_bus_message_close_container(m);
          }
          if (r >= 0) r = sd_bus_message_close_container(m);
          if (r >= 0) r = sd_bus_message_append(m, "s", "");
          if (r >= 0) r = portal::appendOptions(m, {{"handle_token", 's', token}});
          return r;
        },
        [this](uint32_t code, sd_bus_message* results) {
          triggers.clear();
          if (code != portal::kGranted) return finish(false);
          portal::readDict(results, [&](const std::string& key, sd_bus_message* v) {
            if (key != "shortcuts") return false;
            if (sd_bus_message_enter_container(v, 'v', "a(sa{sv})") < 0) return false;
            if (sd_bus_message_enter_container(v, 'a', "(sa{sv})") >= 0) {
              while (sd_bus_message_enter_container(v, 'r', "sa{sv}") > 0) {
                const char* id = nullptr;
                std::string trigger;
                if (sd_bus_message_read(v, "s", &id) < 0) break;
                portal::readDict(v, [&](const std::string& k, sd_bus_message* value) {
                  if (k != "trigger_description") return false;
                  trigger = portal::readPathOrText(value).value_or("");
                  return true;
                });
                if (id) triggers[json::validUtf8(id)] = json::validUtf8(trigger.substr(0, 200));
                sd_bus_message_exit_container(v);
              }
              sd_bus_message_exit_container(v);
            }
            sd_bus_message_exit_container(v);
            return true;
          });
          finish(true);
        });
    if (!asked) finish(false);
  }

  void signal(sd_bus_message* m, bool active) {
    const char* handle = nullptr;
    const char* id = nullptr;
    uint64_t timestamp = 0;
    if (sd_bus_message_read(m, "ost", &handle, &id, &timestamp) < 0 || !handle || !id) return;
    if (session.empty() || session != handle) return;  // another program's shortcut, or an old session
    const std::string shortcut = id;
    auto listeners = this->listeners;  // a listener may add another
    for (auto& l : listeners) l(shortcut, active, timestamp);
  }
};

GlobalShortcutsPortal::GlobalShortcutsPortal() : state_(std::make_unique<State>()) {
  state_->owner = this;
  state_->bus = portal::Bus::open();
  if (!state_->bus) return;
  State* s = state_.get();
  s->bus->subscribe(portal::kPath, portal::kGlobalShortcuts, "Activated",
                    [s](sd_bus_message* m) { s->signal(m, true); });
  s->bus->subscribe(portal::kPath, portal::kGlobalShortcuts, "Deactivated",
                    [s](sd_bus_message* m) { s->signal(m, false); });
}

GlobalShortcutsPortal::~GlobalShortcutsPortal() {
  if (state_->bus && !state_->session.empty()) state_->bus->closeSession(state_->session);
}

void GlobalShortcutsPortal::set(const Shortcut& shortcut) {
  state_->shortcuts[shortcut.id] = shortcut;
  if (!state_->bus) {
    if (auto f = onBound) f(false, {});
    return;
  }
  state_->schedule();
}

void GlobalShortcutsPortal::remove(const std::string& id) {
  if (state_->shortcuts.erase(id)) state_->schedule();
}

void GlobalShortcutsPortal::listen(std::function<void(const std::string&, bool, uint64_t)> listener) {
  state_->listeners.push_back(std::move(listener));
}

bool GlobalShortcutsPortal::bound() const { return state_->bound; }

bool GlobalShortcutsPortal::usable() const { return state_->bus && (state_->bound || !state_->answered); }

std::map<std::string, std::string> GlobalShortcutsPortal::triggers() const { return state_->triggers; }

std::string portalTrigger(uint32_t keyCode, uint32_t modifiers) {
  std::string trigger;
  if (modifiers & 0x1000) trigger += "CTRL+";
  if (modifiers & 0x800) trigger += "ALT+";
  if (modifiers & 0x200) trigger += "SHIFT+";
  if (modifiers & 0x100) trigger += "LOGO+";
  const unsigned long keysym = x11::keysymOf(keyCode);
  const char* name = keysym ? XKeysymToString(keysym) : nullptr;
  if (!name) return {};
  return trigger + name;
}

PortalHotKeys::PortalHotKeys(std::shared_ptr<GlobalShortcutsPortal> portal)
    : portal_(std::move(portal)), pressed_(std::make_shared<std::function<void(uint32_t)>>()) {
  std::weak_ptr<std::function<void(uint32_t)>> pressed = pressed_;
  portal_->listen([pressed](const std::string& id, bool active, uint64_t) {
    if (!active || id.rfind("tap-", 0) != 0) return;
    auto p = pressed.lock();
    uint32_t number = 0;
    for (char c : id.substr(4)) {
      if (c < '0' || c > '9' || number > 100'000'000) return;
      number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    if (p && *p) (*p)(number);
  });
}

bool PortalHotKeys::grab(uint32_t id, uint32_t keyCode, uint32_t modifiers) {
  const std::string trigger = portalTrigger(keyCode, modifiers);
  portal_->set({"tap-" + std::to_string(id), "Start and stop dictation", trigger});
  // Asked for: the desktop may still bind it to another key, as its bind
  // reports. Refused once the user has said no, and without a portal.
  return portal_->usable();
}

void PortalHotKeys::release(uint32_t id) { portal_->remove("tap-" + std::to_string(id)); }

void PortalHotKeys::setPressed(std::function<void(uint32_t)> pressed) { *pressed_ = std::move(pressed); }

PortalKeyTap::PortalKeyTap(std::shared_ptr<GlobalShortcutsPortal> portal, std::function<HoldKeyCode()> key)
    : portal_(std::move(portal)), key_(std::move(key)),
      sink_(std::make_shared<std::function<void(const KeyEvent&)>>()) {
  std::weak_ptr<std::function<void(const KeyEvent&)>> sink = sink_;
  auto hold = key_;
  portal_->listen([sink, hold](const std::string& id, bool active, uint64_t microseconds) {
    if (id != "hold") return;
    auto s = sink.lock();
    if (!s || !*s) return;
    const HoldKeyCode key = hold();
    KeyEvent e;
    e.type = keyevent::flagsChanged;
    e.keyCode = key.keyCode;
    e.flags = active ? key.deviceBits : 0;
    e.timestamp = microseconds * 1000;
    (*s)(e);
  });
}

bool PortalKeyTap::permitted() const { return portal_->usable(); }

bool PortalKeyTap::start(std::function<void(const KeyEvent&)> sink) {
  if (!running_) *sink_ = std::move(sink);
  running_ = true;
  portal_->set({"hold", "Hold to talk", key_().preferredTrigger});
  return true;
}

// ---- RemoteDesktop --------------------------------------------------------------------

struct RemoteDesktopPaste::State {
  Settings settings;
  std::shared_ptr<portal::Bus> bus;
  std::string session;
  bool starting = false;
  bool running = false;
  std::function<void(bool)>* onStarted = nullptr;

  void ended(bool ok) {
    starting = false;
    running = ok;
    if (onStarted && *onStarted) (*onStarted)(ok);
  }

  void start() {
    if (!bus || starting || running) return;
    starting = true;
    const std::string stored = settings.loadToken ? settings.loadToken() : std::string();
    const bool asked = bus->createSession(portal::kRemoteDesktop, [this, stored](const std::string& handle) {
      if (handle.empty()) return ended(false);
      session = handle;
      selectDevices(stored);
    });
    if (!asked) ended(false);
  }

  void selectDevices(const std::string& stored) {
    const bool asked = bus->request(
        portal::kRemoteDesktop, "SelectDevices",
        [this, stored](sd_bus_message* m, const std::string& token) {
          int r = sd_bus_message_append(m, "o", session.c_str());
          // The keyboard only (1), and kept until the user revokes it (2).
          std::vector<portal::Option> options{{"handle_token", 's', token}, {"types", 'u', {}, 1},
                                              {"persist_mode", 'u', {}, 2}};
          if (!stored.empty()) options.push_back({"restore_token", 's', stored});
          if (r >= 0) r = portal::appendOptions(m, options);
          return r;
        },
        [this, stored](uint32_t code, sd_bus_message*) {
          if (code != portal::kGranted) return failed(stored);
          startSession(stored);
        });
    if (!asked) failed(stored);
  }

  void startSession(const std::string& stored) {
    const bool asked = bus->request(
        portal::kRemoteDesktop, "Start",
        [this](sd_bus_message* m, const std::string& token) {
          int r = sd_bus_message_append(m, "os", session.c_str(), "");
          if (r >= 0) r = portal::appendOptions(m, {{"handle_token", 's', token}});
          return r;
        },
        [this, stored](uint32_t code, sd_bus_message* results) {
          if (code != portal::kGranted) return failed(stored);
          uint32_t devices = 0;
          std::string token;
          portal::readDict(results, [&](const std::string& key, sd_bus_message* v) {
            if (key == "devices") return sd_bus_message_read(v, "v", "u", &devices) >= 0;
            if (key == "restore_token") {
              token = portal::readPathOrText(v).value_or("");
              return true;
            }
            return false;
          });
          if (!(devices & 1)) return failed(stored);  // no keyboard after all
          // Each start may hand out a new token; the old one is spent.
          if (token.size() <= 512 && token != stored && settings.storeToken) settings.storeToken(json::validUtf8(token));
          ended(true);
        });
    if (!asked) failed(stored);
  }

  void failed(const std::string& stored) {
    // A token that did not restore the session is no use next time either.
    if (!stored.empty() && settings.storeToken) settings.storeToken("");
    if (!session.empty()) bus->closeSession(session);
    session.clear();
    ended(false);
  }

  bool key(unsigned long keysym, bool down) {
    return bus->call(portal::kRemoteDesktop, "NotifyKeyboardKeysym", [&](sd_bus_message* m) {
      int r = sd_bus_message_append(m, "o", session.c_str());
      if (r >= 0) r = portal::appendOptions(m, {});
      if (r >= 0) r = sd_bus_message_append(m, "iu", static_cast<int32_t>(keysym), down ? 1u : 0u);
      return r;
    });
  }
};

RemoteDesktopPaste::RemoteDesktopPaste(Settings settings) : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  state_->onStarted = &onStarted;
  state_->bus = portal::Bus::open();
  if (!state_->bus) return;
  State* s = state_.get();
  s->bus->subscribe(nullptr, "org.freedesktop.portal.Session", "Closed", [s](sd_bus_message* m) {
    const char* path = sd_bus_message_get_path(m);
    if (path && !s->session.empty() && s->session == path) {
      s->session.clear();
      s->running = false;
    }
  });
  if (state_->settings.loadToken && !state_->settings.loadToken().empty()) state_->start();
}

RemoteDesktopPaste::~RemoteDesktopPaste() {
  state_->onStarted = nullptr;
  if (state_->bus && !state_->session.empty()) state_->bus->closeSession(state_->session);
}

void RemoteDesktopPaste::copy(const std::string& text, bool) { x11::qtCopy(text); }

bool RemoteDesktopPaste::sendPaste(bool toSelf) {
  if (toSelf) return x11::qtPasteToSelf();
  auto& s = *state_;
  if (!s.running) {
    s.start();
    return false;  // nothing typed: the text is only on the clipboard
  }
  const bool shift = s.settings.chord && s.settings.chord() == PasteChord::controlShiftV;
  if (!s.key(XK_Control_L, true)) return false;
  bool ok = true;
  if (shift) ok = s.key(XK_Shift_L, true);
  const bool sent = ok && s.key(XK_v, true);
  if (sent) s.key(XK_v, false);
  if (shift && ok) s.key(XK_Shift_L, false);
  s.key(XK_Control_L, false);
  return sent;
}

bool RemoteDesktopPaste::permitted() const { return state_->running; }

void RemoteDesktopPaste::ask() { state_->start(); }

}  // namespace platform
