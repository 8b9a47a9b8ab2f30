// Qt first: Xlib's macros (None, KeyPress, Bool …) break Qt's headers.
#include <QTimer>

#include "Portal.h"

#include <systemd/sd-bus.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "Json.h"
#include "X11Connection.h"

namespace platform {

struct GlobalShortcutsPortal::State : std::enable_shared_from_this<State> {
  Waits waits;
  std::shared_ptr<portal::Bus> bus;
  std::map<std::string, Shortcut> shortcuts;  // what the program asks for now
  std::map<std::string, Shortcut> inForce;    // what the last bind asked for
  std::string session;
  enum class Portal { asking, there, absent } portal = Portal::asking;
  bool bound = false;
  bool failed = false;  // the last bind was refused or bound nothing
  bool scheduled = false;
  bool binding = false;  // a session or a bind is on its way; another change binds again afterwards
  bool again = false;
  std::map<std::string, std::string> triggers;
  std::vector<std::function<void(const std::string&, bool)>> listeners;
  GlobalShortcutsPortal* owner = nullptr;

  // Whether the portal serves the interface. A portal the bus has to start
  // first takes a second or more; a silence is asked about again later,
  // while the program runs without global keys.
  void ask() {
    portal = Portal::asking;
    std::weak_ptr<State> weak = shared_from_this();
    const bool sent = bus->version(portal::kGlobalShortcuts, waits.answer, [weak](std::optional<uint32_t> version) {
      auto self = weak.lock();
      if (!self) return;
      if (!version) {
        self->report(false);
        QTimer::singleShot(static_cast<int>(self->waits.again * 1000), self->bus->context(), [weak] {
          if (auto s = weak.lock(); s && s->portal == Portal::asking) s->ask();
        });
        return;
      }
      self->portal = *version > 0 ? Portal::there : Portal::absent;
      if (self->portal == Portal::absent) return self->report(false);
      if (!self->shortcuts.empty()) self->schedule();
    });
    if (!sent) {
      portal = Portal::absent;
      report(false);
    }
  }

  void schedule() {
    if (!bus || scheduled || portal != Portal::there) return;
    scheduled = true;
    QTimer::singleShot(0, bus->context(), [this] {
      scheduled = false;
      bind();
    });
  }

  void report(bool ok) {
    if (!owner) return;
    if (auto f = owner->onBound) f(ok, triggers);
  }

  void finish(bool granted) {
    binding = false;
    bound = granted;
    failed = !granted;
    if (!granted) triggers.clear();
    report(granted);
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
    if (bound && shortcuts == inForce) return;
    binding = true;
    if (!session.empty()) bus->closeSession(session);
    session.clear();
    inForce = shortcuts;
    // The shortcuts go with the session too: KDE's portal (Plasma 5.27)
    // binds those of CreateSession and answers BindShortcuts with them; one
    // that binds without them answers with no shortcut at all.
    const bool asked = bus->createSession(
        portal::kGlobalShortcuts,
        [this](const std::string& handle) {
          if (handle.empty()) return finish(false);
          session = handle;
          bindShortcuts();
        },
        [this](sd_bus_message* m) {
          int r = sd_bus_message_open_container(m, 'e', "sv");
          if (r >= 0) r = sd_bus_message_append(m, "s", "shortcuts");
          if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a(sa{sv})");
          if (r >= 0) r = appendShortcuts(m);
          if (r >= 0) r = sd_bus_message_close_container(m);
          if (r >= 0) r = sd_bus_message_close_container(m);
          return r;
        });
    if (!asked) finish(false);
  }

  int appendShortcuts(sd_bus_message* m) {
    int r = sd_bus_message_open_container(m, 'a', "(sa{sv})");
    for (const auto& [id, s] : inForce) {
      if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sa{sv}");
      if (r >= 0) r = sd_bus_message_append(m, "s", id.c_str());
      std::vector<portal::Option> options{{"description", 's', s.description}};
      if (!s.preferredTrigger.empty()) options.push_back({"preferred_trigger", 's', s.preferredTrigger});
      if (r >= 0) r = portal::appendOptions(m, options);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  void bindShortcuts() {
    const bool asked = bus->request(
        portal::kGlobalShortcuts, "BindShortcuts",
        [this](sd_bus_message* m, const std::string& token) {
          int r = sd_bus_message_append(m, "o", session.c_str());
          if (r >= 0) r = appendShortcuts(m);
          if (r >= 0) r = sd_bus_message_append(m, "s", "");
          if (r >= 0) r = portal::appendOptions(m, {{"handle_token", 's', token}});
          return r;
        },
        [this](uint32_t code, sd_bus_message* results) {
          triggers.clear();
          if (code != portal::kGranted) return finish(false);
          bool any = false;
          portal::readDict(results, [&](const std::string& key, sd_bus_message* v) {
            if (key != "shortcuts") return false;
            if (sd_bus_message_enter_container(v, 'v', "a(sa{sv})") < 0) return false;
            any = readShortcuts(v, triggers);
            sd_bus_message_exit_container(v);
            return true;
          });
          // An answer of yes that bound nothing leaves the program without keys.
          finish(any);
        });
    if (!asked) finish(false);
  }

  // An a(sa{sv}) of shortcuts: each id's trigger as the desktop words it.
  // Whether it held any shortcut.
  static bool readShortcuts(sd_bus_message* m, std::map<std::string, std::string>& into) {
    bool any = false;
    if (sd_bus_message_enter_container(m, 'a', "(sa{sv})") < 0) return false;
    while (sd_bus_message_enter_container(m, 'r', "sa{sv}") > 0) {
      const char* id = nullptr;
      std::string trigger;
      if (sd_bus_message_read(m, "s", &id) < 0) break;
      portal::readDict(m, [&](const std::string& k, sd_bus_message* value) {
        if (k != "trigger_description") return false;
        trigger = portal::readPathOrText(value).value_or("");
        return true;
      });
      if (id) {
        any = true;
        into[json::validUtf8(id)] = json::validUtf8(trigger.substr(0, 200));
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return any;
  }

  // The user gave a shortcut another key in the desktop's settings.
  void changed(sd_bus_message* m) {
    const char* handle = nullptr;
    if (sd_bus_message_read(m, "o", &handle) < 0 || !handle || session.empty() || session != handle || !bound) return;
    std::map<std::string, std::string> now;
    if (!readShortcuts(m, now)) return;
    for (const auto& [id, trigger] : now)
      if (triggers.count(id)) triggers[id] = trigger;
    report(true);
  }

  void signal(sd_bus_message* m, bool active) {
    const char* handle = nullptr;
    const char* id = nullptr;
    if (sd_bus_message_read(m, "os", &handle, &id) < 0 || !handle || !id) return;
    if (session.empty() || session != handle) return;  // another program's shortcut, or an old session
    const std::string shortcut = id;
    auto listeners = this->listeners;  // a listener may add another
    for (auto& l : listeners) l(shortcut, active);
  }
};

GlobalShortcutsPortal::GlobalShortcutsPortal() : GlobalShortcutsPortal(Waits{}) {}

GlobalShortcutsPortal::GlobalShortcutsPortal(Waits waits) : state_(std::make_shared<State>()) {
  state_->waits = waits;
  state_->owner = this;
  state_->bus = portal::Bus::open();
  if (!state_->bus) {
    state_->portal = State::Portal::absent;
    return;
  }
  State* s = state_.get();
  s->bus->subscribe(portal::kPath, portal::kGlobalShortcuts, "Activated",
                    [s](sd_bus_message* m) { s->signal(m, true); });
  s->bus->subscribe(portal::kPath, portal::kGlobalShortcuts, "Deactivated",
                    [s](sd_bus_message* m) { s->signal(m, false); });
  s->bus->subscribe(portal::kPath, portal::kGlobalShortcuts, "ShortcutsChanged",
                    [s](sd_bus_message* m) { s->changed(m); });
  s->ask();
}

GlobalShortcutsPortal::~GlobalShortcutsPortal() {
  state_->owner = nullptr;
  if (state_->bus && !state_->session.empty()) state_->bus->closeSession(state_->session);
  // The bus goes with the state: its time-outs and answers end here.
  state_->bus.reset();
}

void GlobalShortcutsPortal::set(const Shortcut& shortcut) {
  state_->shortcuts[shortcut.id] = shortcut;
  if (state_->portal == State::Portal::absent) {
    if (auto f = onBound) f(false, {});
    return;
  }
  state_->schedule();
}

void GlobalShortcutsPortal::remove(const std::string& id) { state_->shortcuts.erase(id); }

void GlobalShortcutsPortal::listen(std::function<void(const std::string&, bool)> listener) {
  state_->listeners.push_back(std::move(listener));
}

bool GlobalShortcutsPortal::bound() const { return state_->bound; }

bool GlobalShortcutsPortal::usable() const {
  return state_->bus && state_->portal != State::Portal::absent && !state_->failed;
}

std::map<std::string, std::string> GlobalShortcutsPortal::triggers() const { return state_->triggers; }

std::string portalTrigger(uint32_t keyCode, uint32_t modifiers) {
  std::string trigger;
  if (modifiers & 0x1000) trigger += "CTRL+";
  if (modifiers & 0x800) trigger += "ALT+";
  if (modifiers & 0x200) trigger += "SHIFT+";
  if (modifiers & 0x100) trigger += "LOGO+";
  const unsigned long keysym = x11::keysymOf(keyCode);
  // The trigger format has no modifier key on its own (the hold keys):
  // KDE's portal reads "Super_R" as a key no keyboard has. The desktop or
  // the user chooses the trigger then.
  if (keysym && IsModifierKey(keysym) && trigger.empty()) return {};
  const char* name = keysym ? XKeysymToString(keysym) : nullptr;
  if (!name) return {};
  return trigger + name;
}

PortalHotKeys::PortalHotKeys(std::shared_ptr<GlobalShortcutsPortal> portal, const Clock* clock)
    : portal_(std::move(portal)), shared_(std::make_shared<Shared>()) {
  std::weak_ptr<Shared> shared = shared_;
  portal_->listen([shared, clock](const std::string& id, bool active) {
    if (id.rfind("tap-", 0) != 0) return;
    auto s = shared.lock();
    if (!s) return;
    uint32_t number = 0;
    for (char c : id.substr(4)) {
      if (c < '0' || c > '9' || number > 100'000'000) return;
      number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    // A shortcut let go (here or by the desktop) is not held down either.
    if (!active || !s->held.count(number)) {
      s->down.erase(number);
      return;
    }
    const double now = (clock ? *clock : platform::clock()).now();
    const auto last = s->down.find(number);
    const bool repeat = last != s->down.end() && now - last->second < kRepeatGap;
    s->down[number] = now;
    if (!repeat && s->pressed) s->pressed(number);
  });
}

bool PortalHotKeys::grab(uint32_t id, uint32_t keyCode, uint32_t modifiers) {
  if (modifiers == 0) return false;
  const std::string trigger = portalTrigger(keyCode, modifiers);
  portal_->set({"tap-" + std::to_string(id), "Start and stop dictation", trigger});
  // Asked for: the desktop may still bind it to another key, as its bind
  // reports. Refused once the desktop has said no, and without a portal.
  if (!portal_->usable()) return false;
  shared_->held.insert(id);
  return true;
}

void PortalHotKeys::release(uint32_t id) {
  shared_->held.erase(id);
  shared_->down.erase(id);
  portal_->remove("tap-" + std::to_string(id));
}

void PortalHotKeys::setPressed(std::function<void(uint32_t)> pressed) { shared_->pressed = std::move(pressed); }

}  // namespace platform
