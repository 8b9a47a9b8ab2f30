/*
 * Turns raw XInput 2 key and button events from the root window into KeyEvents, and translates
 * single toolkit key presses for the shortcut recorder. start() selects the events, then fills the
 * keycode table and the set of held keys before onEvent is hooked to the connection. Each event's
 * flags are worked out from that table and set, not read from the event, so both must be current
 * when it is handled. x11KeyPress shares none of this state and keeps a connection of its own.
 */
#include "X11KeyTap.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>

#include <array>
#include <bitset>

#include "X11Connection.h"

namespace platform {

namespace {

// Opens the display and answers whether XInput 2.1 or later is there: raw
// events on the root window reach a listener from 2.1 on, whatever grabs
// other clients hold.
bool hasXInput(Display* display, int* opcode) {
  int event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", opcode, &event, &error)) return false;
  // Both go in as the version this client speaks and come back as the server's answer: 2.0 is
  // refused, 2.1 passes.
  int major = 2, minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success) return false;
  return major > 2 || (major == 2 && minor >= 1);
}

}  // namespace

bool x11KeysPermitted() {
  auto connection = x11::Connection::open();
  if (!connection) return false;
  int opcode = 0;
  return hasXInput(connection->display(), &opcode);
}

struct X11KeyTap::State {
  // Doubles as the running flag: start(), running(), permitted() and reenable() test it for null.
  std::unique_ptr<x11::Connection> connection;
  int opcode = 0;
  std::function<void(const KeyEvent&)> sink;
  std::array<int64_t, 256> codes{};  // X keycode -> virtual key code
  std::bitset<256> held;             // X keycodes down, as far as we have seen
  x11::ServerTime time;

  // A repeated selection replaces the earlier mask, so reenable() can call this again without
  // doubling events.
  void select() {
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawKeyPress);
    XISetMask(mask, XI_RawKeyRelease);
    XISetMask(mask, XI_RawButtonPress);
    XIEventMask events{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
    XISelectEvents(connection->display(), connection->root(), &events, 1);
  }

  void readCodes() {
    Display* display = connection->display();
    // Keycodes outside the server's range, or left without a known keysym by a remap, must read as
    // none and not as 0 or a stale code.
    codes.fill(keycode::none);
    int low = 0, high = 0;
    XDisplayKeycodes(display, &low, &high);
    for (int kc = low; kc <= high && kc < 256; ++kc)
      codes[kc] = x11::virtualKey(x11::plainKeysym(display, kc)).value_or(keycode::none);
  }

  void seedHeld() {
    char keys[32] = {};
    XQueryKeymap(connection->display(), keys);
    held.reset();
    // One bit per keycode: 50 is bit 2 of byte 6. Without this, a Shift already down at the start
    // would be missing from flags().
    for (int kc = 0; kc < 256; ++kc)
      if (keys[kc / 8] & (1 << (kc % 8))) held.set(kc);
  }

  uint64_t flags() const {
    uint64_t bits = 0;
    for (int kc = 0; kc < 256; ++kc)
      if (held.test(kc)) bits |= x11::modifierBits(codes[kc]);
    return bits;
  }

  void deliver(const KeyEvent& event) {
    if (sink) sink(event);
  }

  void onEvent(XEvent& event) {
    if (event.type == MappingNotify) {
      // Xlib's cached keymap has to be refreshed before readCodes() looks keysyms up again. The
      // held set stays valid, being indexed by X keycode.
      XRefreshKeyboardMapping(&event.xmapping);
      readCodes();
      return;
    }
    if (event.type != GenericEvent || event.xcookie.extension != opcode) return;
    Display* display = connection->display();
    if (!XGetEventData(display, &event.xcookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
    // Copied out because raw points into data that XFreeEventData releases below.
    const int evtype = raw->evtype;
    const int detail = raw->detail;
    // Server time is 32-bit milliseconds, which wrap after about 49.7 days, hence widen(); the
    // factor then makes nanoseconds.
    const uint64_t at = time.widen(static_cast<uint32_t>(raw->time)) * 1'000'000ull;
    XFreeEventData(display, &event.xcookie);
    if (detail < 0 || detail > 255) return;

    KeyEvent out;
    out.timestamp = at;
    if (evtype == XI_RawKeyPress || evtype == XI_RawKeyRelease) {
      const bool press = evtype == XI_RawKeyPress;
      const int64_t code = codes[detail];
      // Read before the bit changes, since it tells a repeat from a first press; the bit in turn
      // changes before flags(), which must describe the state after the event.
      const bool wasHeld = held.test(detail);
      held.set(detail, press);
      out.keyCode = code;
      out.flags = flags();
      if (x11::isModifierKey(code)) {
        if (press == wasHeld) return;  // a modifier's repeat changes no flag
        out.type = keyevent::flagsChanged;
      } else {
        // The release has already cleared its held bit, so the next press does not count as a
        // repeat.
        if (!press) return;  // only presses of ordinary keys matter
        out.type = keyevent::keyDown;
        out.autorepeat = wasHeld ? 1 : 0;
      }
      deliver(out);
    } else if (evtype == XI_RawButtonPress) {
      switch (detail) {
        case 1: out.type = keyevent::leftMouseDown; break;
        case 3: out.type = keyevent::rightMouseDown; break;
        case 4: case 5: case 6: case 7: return;  // scroll steps are no click
        default: out.type = keyevent::otherMouseDown; break;
      }
      out.flags = flags();
      deliver(out);
    }
  }
};

X11KeyTap::X11KeyTap() : state_(std::make_unique<State>()) {}

X11KeyTap::~X11KeyTap() = default;

bool X11KeyTap::permitted() const { return state_->connection ? true : x11KeysPermitted(); }

bool X11KeyTap::running() const { return state_->connection != nullptr; }

bool X11KeyTap::start(std::function<void(const KeyEvent&)> sink) {
  if (state_->connection) return true;
  auto connection = x11::Connection::open();
  if (!connection) return false;
  int opcode = 0;
  if (!hasXInput(connection->display(), &opcode)) return false;
  state_->connection = std::move(connection);
  state_->opcode = opcode;
  {
    x11::Connection::Trap trap(*state_->connection);
    state_->select();
    if (!trap.errors().empty()) {
      state_->connection.reset();
      return false;
    }
  }
  // watch() can call onEvent at once, so the table, the held keys and the sink are all set before
  // it.
  state_->readCodes();
  state_->seedHeld();
  state_->sink = std::move(sink);
  // watch() drains whatever the round trips above have read.
  State* state = state_.get();
  state_->connection->watch([state](XEvent& event) { state->onEvent(event); });
  return true;
}

void X11KeyTap::reenable() {
  if (!state_->connection) return;
  state_->select();
  // Nothing here waits for a reply, so the request could otherwise sit in Xlib's buffer.
  XFlush(state_->connection->display());
}

PressedKey x11KeyPress(unsigned xKeycode, unsigned xState) {
  PressedKey press;
  // Opened on the first call and kept for the process; if that fails, every call returns the
  // default press.
  static std::unique_ptr<x11::Connection> connection = x11::Connection::open();
  if (!connection || xKeycode > 255) return press;
  Display* display = connection->display();
  const unsigned long keysym = x11::plainKeysym(display, xKeycode);
  press.keyCode = x11::virtualKey(keysym).value_or(keycode::none);
  // The characters as if no modifier but Shift applied, in the layout the
  // event was typed in.
  const int group = static_cast<int>((xState >> 13) & 3);
  // Bits 13 and 14 of the state carry the layout group: 0x2001 gives group 1 and, with Shift set,
  // level 1.
  unsigned long typed =
      XkbKeycodeToKeysym(display, static_cast<KeyCode>(xKeycode), group, (xState & ShiftMask) ? 1 : 0);
  if (typed == NoSymbol) typed = keysym;
  press.characters = x11::keysymText(typed);
  // Shift and Control have fixed mask bits, but Alt and Super sit on whichever modifiers the
  // keymap assigns. No left or right device bits are set here, unlike in the tap's flags.
  const auto masks = x11::modifierMasks(display);
  if (xState & ShiftMask) press.flags |= keyflag::shift;
  if (xState & ControlMask) press.flags |= keyflag::control;
  if (xState & masks.alt) press.flags |= keyflag::option;
  if (xState & masks.super) press.flags |= keyflag::command;
  connection->drain();
  return press;
}

bool isModifierPress(const PressedKey& press) { return x11::isModifierKey(press.keyCode); }

}  // namespace platform
