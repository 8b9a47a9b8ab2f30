// Qt first: Xlib's macros (None, KeyPress, Bool …) break Qt's headers.
#include <QObject>

#include "Portal.h"

#include <systemd/sd-bus.h>

#include <X11/keysym.h>

#include "Clipboard.h"
#include "Json.h"
#include "X11Connection.h"

namespace platform {

struct RemoteDesktopPaste::State {
  Settings settings;
  std::shared_ptr<portal::Bus> bus;
  std::string session;
  bool starting = false;
  bool running = false;
  std::function<void(bool)>* onStarted = nullptr;
  std::string text;  // the last copy's, for the primary selection xterm pastes
  // How the last start ended, when it ended without a session; and why the
  // last paste sent nothing.
  std::string refusal;
  std::string why;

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
      if (handle.empty()) {
        refusal = kError;
        return ended(false);
      }
      session = handle;
      selectDevices(stored);
    });
    if (!asked) {
      refusal = kNoPortal;  // nobody answers the call: no portal, or one without the interface
      ended(false);
    }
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
          if (code != portal::kGranted) return failed(stored, answer(code));
          startSession(stored);
        });
    if (!asked) failed(stored, kError);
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
          if (code != portal::kGranted) return failed(stored, answer(code));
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
          if (!(devices & 1)) return failed(stored, kNoKeyboard);  // no keyboard after all
          // Each start may hand out a new token; the old one is spent.
          if (token.size() <= 512 && token != stored && settings.storeToken) settings.storeToken(json::validUtf8(token));
          refusal.clear();
          makeKeyboard();
          ended(true);
        });
    if (!asked) failed(stored, kError);
  }

  static constexpr const char* kNoPortal =
      "the desktop has no RemoteDesktop portal to type through, so no paste key was sent";
  static constexpr const char* kNotAnswered =
      "the desktop has not answered the RemoteDesktop portal's request to type, so no paste key was sent";
  static constexpr const char* kError =
      "the desktop's RemoteDesktop portal answered the request to type with an error, so no paste key was sent";
  // GNOME's question shares the screen unless "Allow remote interaction" is ticked.
  static constexpr const char* kNoKeyboard =
      "the desktop's RemoteDesktop portal allowed no keyboard (GNOME: \"Allow remote interaction\" was not ticked), "
      "so no paste key was sent";
  static std::string answer(uint32_t code) {
    if (code == 1) return "the desktop refused to let the program type (RemoteDesktop portal), so no paste key was sent";
    return kError;
  }

  void failed(const std::string& stored, const std::string& reason) {
    refusal = reason;
    // A token that did not restore the session is no use next time either.
    if (!stored.empty() && settings.storeToken) settings.storeToken("");
    if (!session.empty()) bus->closeSession(session);
    session.clear();
    ended(false);
  }

  // mutter makes a session's keyboard at its first key, which reaches no
  // window where the seat had no keyboard before (windows take up a new
  // one only after the compositor announced it): the first paste would be
  // lost. A key without a symbol makes the keyboard and types nothing.
  void makeKeyboard() {
    constexpr unsigned long kNoSymbol = 0;
    key(kNoSymbol, true);
    key(kNoSymbol, false);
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

void RemoteDesktopPaste::copy(const std::string& text, bool thisHostOnly) {
  state_->text = text;
  if (state_->settings.handover)
    state_->settings.handover->copy(text, thisHostOnly);
  else
    x11::qtCopy(text);
}

bool RemoteDesktopPaste::sendPaste(bool toSelf) {
  if (toSelf) return x11::qtPasteToSelf();
  auto& s = *state_;
  s.why.clear();
  if (!s.running) {
    const bool waiting = s.starting;
    s.start();  // the desktop is asked again, unless it is being asked now
    s.why = waiting ? State::kNotAnswered : whyNotPermitted();  // the last answer, if any
    return false;  // nothing typed: the text is only on the clipboard
  }
  const PasteChord chord = s.settings.chord ? s.settings.chord() : PasteChord::controlV;
  if (chord == PasteChord::shiftInsert) {
    if (s.settings.handover)
      s.settings.handover->copyPrimary(s.text);
    else
      x11::qtCopy(s.text, true);
  }
  // A chord before the desktop holds the text would paste what was there before.
  if (s.settings.handover && !s.settings.handover->arrived()) {
    s.why = "the desktop did not take the copied text over in time, so no paste key was sent";
    return false;
  }
  static constexpr const char* kKeysLost = "the RemoteDesktop portal did not take the paste keys";
  // The user may still hold the shortcut's modifiers: KWin ends a shortcut
  // with the release of its last key, and Ctrl and Alt held a moment longer
  // turn Ctrl+V into Ctrl+Alt+V, which pastes nothing. No portal tells
  // which keys are down, so every modifier key is let go first, as the X11
  // paste does with the ones it sees down; letting go of a key that is not
  // down changes nothing.
  for (const unsigned long modifier : x11::modifierKeysyms()) s.key(modifier, false);
  if (chord == PasteChord::shiftInsert) {
    const bool sent = s.key(XK_Shift_L, true) && s.key(XK_Insert, true);
    if (sent) s.key(XK_Insert, false);
    s.key(XK_Shift_L, false);
    if (!sent) s.why = kKeysLost;
    return sent;
  }
  const bool shift = chord == PasteChord::controlShiftV;
  if (!s.key(XK_Control_L, true)) {
    s.why = kKeysLost;
    return false;
  }
  bool ok = true;
  if (shift) ok = s.key(XK_Shift_L, true);
  const bool sent = ok && s.key(XK_v, true);
  if (sent) s.key(XK_v, false);
  if (shift && ok) s.key(XK_Shift_L, false);
  s.key(XK_Control_L, false);
  if (!sent) s.why = kKeysLost;
  return sent;
}

std::string RemoteDesktopPaste::why() const { return state_->why; }

std::string RemoteDesktopPaste::whyNotPermitted() const {
  const auto& s = *state_;
  if (s.running) return {};
  if (!s.bus) return State::kNoPortal;
  // The last answer, also while the desktop is asked again.
  return s.refusal.empty() ? State::kNotAnswered : s.refusal;
}

std::string RemoteDesktopPaste::refusal() const { return state_->running ? std::string() : state_->refusal; }

bool RemoteDesktopPaste::permitted() const { return state_->running; }

void RemoteDesktopPaste::ask() { state_->start(); }

}  // namespace platform
