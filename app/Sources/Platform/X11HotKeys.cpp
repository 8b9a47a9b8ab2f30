#include "X11HotKeys.h"

#include <X11/XKBlib.h>

#include <bitset>
#include <map>
#include <optional>
#include <vector>

#include "X11Connection.h"

namespace platform {

namespace {

struct Combination {
  unsigned keycode = 0;
  unsigned mask = 0;
  bool operator==(const Combination&) const = default;
};

// What an id asked for, and the X combination that stands for it on the
// current keymap (keycode 0 while none does).
struct Registration {
  uint32_t keyCode = 0;
  uint32_t modifiers = 0;
  Combination c;
};

}  // namespace

struct X11HotKeys::State {
  std::unique_ptr<x11::Connection> connection;
  x11::ModifierMasks masks;
  std::map<uint32_t, Registration> grabs;
  std::bitset<256> down;  // grabbed keys held now, so a held key fires once
  std::function<void(uint32_t)> pressed;

  // The lock keys' states a grab must cover: the server matches modifiers
  // exactly, so Caps Lock or Num Lock on would hide the combination.
  std::vector<unsigned> variants() const {
    return {0u, static_cast<unsigned>(LockMask), masks.numLock, LockMask | masks.numLock};
  }

  unsigned relevant() const { return ShiftMask | ControlMask | masks.alt | masks.super; }

  bool sharedByAnother(uint32_t id, const Combination& c) const {
    for (const auto& [other, g] : grabs)
      if (other != id && g.c == c) return true;
    return false;
  }

  std::optional<Combination> combination(uint32_t keyCode, uint32_t modifiers) {
    if (modifiers & ~uint32_t{0x1000 | 0x800 | 0x200 | 0x100}) return std::nullopt;
    const unsigned long keysym = x11::keysymOf(keyCode);
    if (!keysym) return std::nullopt;
    const KeyCode keycode = XKeysymToKeycode(connection->display(), keysym);
    if (!keycode) return std::nullopt;
    Combination c{keycode, 0};
    if (modifiers & 0x1000) c.mask |= ControlMask;
    if (modifiers & 0x800) c.mask |= masks.alt;
    if (modifiers & 0x200) c.mask |= ShiftMask;
    if (modifiers & 0x100) c.mask |= masks.super;
    return c;
  }

  // Grabs every lock variant; on a refusal gives back what it got.
  bool take(uint32_t id, const Combination& c) {
    Display* display = connection->display();
    x11::Connection::Trap trap(*connection);
    for (unsigned lock : variants())
      XGrabKey(display, static_cast<int>(c.keycode), c.mask | lock, connection->root(), False, GrabModeAsync,
               GrabModeAsync);
    if (trap.errors().empty()) return true;
    // Some variants may have been ours before the refusal: give them all back.
    if (!sharedByAnother(id, c)) {
      ungrab(c);
      trap.errors();
    }
    return false;
  }

  // A new keymap may put the keys elsewhere (or the modifiers on other
  // masks): every grab moves with it.
  void remap() {
    std::vector<Combination> old;
    for (const auto& [id, g] : grabs)
      if (g.c.keycode) old.push_back(g.c);
    for (const auto& c : old) ungrab(c);
    masks = x11::modifierMasks(connection->display());
    down.reset();
    for (auto& [id, g] : grabs) {
      g.c = {};
      const auto c = combination(g.keyCode, g.modifiers);
      if (c && take(id, *c)) g.c = *c;
    }
  }

  void ungrab(const Combination& c) {
    for (unsigned lock : variants())
      XUngrabKey(connection->display(), static_cast<int>(c.keycode), c.mask | lock, connection->root());
  }

  // The registry may be made before the application that runs the loop;
  // the first grab after it starts the reading then.
  void watch() {
    if (!connection->watching()) connection->watch([this](XEvent& event) { onEvent(event); });
  }

  void onEvent(XEvent& event) {
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      if (event.xmapping.request == MappingKeyboard || event.xmapping.request == MappingModifier) remap();
      return;
    }
    if (event.type != KeyPress && event.type != KeyRelease) return;
    const unsigned keycode = event.xkey.keycode;
    if (keycode > 255) return;
    if (event.type == KeyRelease) {
      down.reset(keycode);
      return;
    }
    if (down.test(keycode)) return;  // the server's repeat of a held key
    down.set(keycode);
    const Combination c{keycode, event.xkey.state & relevant()};
    std::vector<uint32_t> ids;
    for (const auto& [id, g] : grabs)
      if (g.c.keycode && g.c == c) ids.push_back(id);
    // The handlers may register and unregister keys, so they run on a copy.
    for (uint32_t id : ids)
      if (pressed) pressed(id);
  }
};

X11HotKeys::X11HotKeys() : state_(std::make_unique<State>()) {
  state_->connection = x11::Connection::open();
  if (!state_->connection) return;
  Display* display = state_->connection->display();
  // With detectable repeat a held key sends presses without releases in
  // between, which tells a repeat from a second press.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(display, True, &supported);
  state_->masks = x11::modifierMasks(display);
  state_->watch();
}

X11HotKeys::~X11HotKeys() {
  if (!state_->connection) return;
  for (const auto& [id, g] : state_->grabs)
    if (g.c.keycode) state_->ungrab(g.c);
  XSync(state_->connection->display(), False);
}

bool X11HotKeys::grab(uint32_t id, uint32_t keyCode, uint32_t modifiers) {
  auto& s = *state_;
  if (!s.connection) return false;
  s.watch();
  const auto c = s.combination(keyCode, modifiers);
  bool taken = c && s.take(id, *c);
  s.connection->drain();
  if (!taken) return false;
  s.grabs[id] = {keyCode, modifiers, *c};
  return true;
}

void X11HotKeys::release(uint32_t id) {
  auto& s = *state_;
  auto it = s.grabs.find(id);
  if (it == s.grabs.end()) return;
  const Combination c = it->second.c;
  s.grabs.erase(it);
  if (!s.connection || !c.keycode || s.sharedByAnother(id, c)) return;
  s.ungrab(c);
  s.down.reset(c.keycode);
  XFlush(s.connection->display());
  s.connection->drain();
}

void X11HotKeys::setPressed(std::function<void(uint32_t id)> pressed) { state_->pressed = std::move(pressed); }

}  // namespace platform
