#include "X11Paste.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fstream>
#include <optional>
#include <vector>

#include "Json.h"
#include "PasteChord.h"
#include "X11Connection.h"

namespace platform {

namespace {

bool hasXTest(Display* display) {
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(display, &event, &error, &major, &minor);
}

// Texts that other clients put in properties: bounded, valid UTF-8.
std::string cleanName(const char* text, size_t limit = 256) {
  if (!text) return {};
  std::string s(text);
  if (s.size() > limit) s.resize(limit);
  return json::validUtf8(s);
}

// The chord the window in front pastes with (defined with the front window's search).
PasteChord x11PasteChord(x11::Connection& connection);

}  // namespace

bool x11PastePermitted() {
  auto connection = x11::Connection::open();
  return connection && hasXTest(connection->display());
}

namespace {

// The key codes that type a keysym, read fresh from the server each time:
// the user may switch layouts between two takes.
class KeyFinder {
 public:
  explicit KeyFinder(Display* d) : d_(d), xkb_(XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) group_ = state.group;
  }
  ~KeyFinder() {
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
  }
  KeyFinder(const KeyFinder&) = delete;
  KeyFinder& operator=(const KeyFinder&) = delete;

  // The key whose first level gives `sym` in the active group, else in any
  // group: toolkits match a shortcut on a key of a non-Latin group by the
  // Latin keysym the same key has in another group. 0 when none.
  KeyCode find(KeySym sym) const {
    if (!xkb_) return XKeysymToKeycode(d_, sym);
    KeyCode other = 0;
    for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
      const int groups = XkbKeyNumGroups(xkb_, kc);
      for (int g = 0; g < groups; ++g) {
        if (XkbKeyGroupWidth(xkb_, kc, g) < 1 || XkbKeySymEntry(xkb_, kc, 0, g) != sym) continue;
        if (g == effective(groups)) return static_cast<KeyCode>(kc);
        if (!other) other = static_cast<KeyCode>(kc);
      }
    }
    return other;
  }
  // A key code that no key of the keymap uses, or 0.
  KeyCode spare() const {
    if (!xkb_) return 0;
    for (int kc = xkb_->max_key_code; kc >= xkb_->min_key_code && kc > 8; --kc)
      if (XkbKeyNumGroups(xkb_, kc) == 0) return static_cast<KeyCode>(kc);
    return 0;
  }

 private:
  // The group a key with `groups` groups shows for the active group (the
  // keymap's default rule: wrap around).
  int effective(int groups) const { return groups > 0 ? group_ % groups : 0; }

  Display* d_;
  XkbDescPtr xkb_;
  int group_ = 0;
};

// How long the paste waits for the user to let go of the keys, and how
// long the clipboard must have gone unasked before the chord.
constexpr double kHeldBound = 2.0;
constexpr double kSettle = 0.06;

// A window the root carries in a property, None when it says none, and
// PointerRoot (no window can be that) when there is no such property.
Window rootWindowProperty(Display* d, Window root, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window w = PointerRoot;
  if (XGetWindowProperty(d, root, XInternAtom(d, name, False), 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data && type == XA_WINDOW && format == 32 && count == 1)
    w = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return w;
}

bool noKeyDown(Display* d) {
  char down[32] = {};
  XQueryKeymap(d, down);
  for (int kc = 8; kc < 256; ++kc)
    if (down[kc / 8] & (1 << (kc % 8))) return false;
  return true;
}

}  // namespace

const char* const ownWindowFocusedWhy = "a window of Voxaro's own had the keyboard focus, so no paste key was sent";

struct X11Paste::State {
  std::unique_ptr<x11::Connection> connection;
  bool xtest = false;
  std::string text;        // the text last copied, for PRIMARY when the chord pastes that
  KeyCode boundV = 0;      // a spare key code we bound to V, where no key of the layout has it
  std::string why;         // why the last keystroke was not sent

  ~State() {
    // The key code goes back to typing nothing, unless someone rebound it.
    if (!boundV || !connection) return;
    Display* d = connection->display();
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d, boundV, 1, &per);
    const bool ours = syms && per >= 1 && syms[0] == XK_v;
    if (syms) XFree(syms);
    if (ours) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, boundV, 2, none, 1);
      XSync(d, False);
    }
  }

  x11::Connection* display() {
    if (!connection) {
      connection = x11::Connection::open();
      if (connection) xtest = hasXTest(connection->display());
    }
    return connection.get();
  }

  // The key for V: one of the layout's, else a spare key code bound to v/V
  // for the rest of the run (bound once; the toolkits reread the keymap on
  // the change, before the keys that follow it).
  KeyCode keyForV(Display* d, const KeyFinder& keys) {
    if (const KeyCode kc = keys.find(XK_v)) return kc;
    if (boundV) {
      int per = 0;
      KeySym* syms = XGetKeyboardMapping(d, boundV, 1, &per);
      const bool still = syms && per >= 1 && syms[0] == XK_v;
      if (syms) XFree(syms);
      if (still) return boundV;
      boundV = 0;
    }
    const KeyCode spare = keys.spare();
    if (!spare) return 0;
    KeySym v[2] = {XK_v, XK_V};
    x11::Connection::Trap trap(*connection);
    XChangeKeyboardMapping(d, spare, 2, v, 1);
    if (!trap.errors().empty()) return 0;
    boundV = spare;
    return spare;
  }

  // Whether the window with the focus, or one it lies in, is ours.
  bool ours(Display* d, Window w) {
    x11::Connection::Trap trap(*connection);
    for (int depth = 0; w != None && w != PointerRoot && w != connection->root() && depth < 32; ++depth) {
      if (x11::qtOwnsWindow(w)) return true;
      Window root = None, parent = None, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(d, w, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      w = parent;
    }
    return false;
  }

  bool sendToFront() {
    auto* c = display();
    why.clear();
    if (!c || !xtest) {
      why = "the X display has no XTEST extension, so no paste key was sent";
      return false;
    }
    Display* d = c->display();
    auto fail = [&](std::string reason) {
      why = std::move(reason);
      c->drain();
      return false;
    };
    // While a key of the shortcut that stopped the take is down, its grab
    // sends every key to us, not to the window, and a chord pressed beside
    // it would be another command; the user's keys are never pressed or
    // let go for them. Meanwhile the event loop serves the clipboard to the
    // clients that ask what it holds on its change (a terminal that drops
    // a paste whose kinds it does not know yet), before the chord comes.
    if (!x11::qtServeUntil([&] { return noKeyDown(d); }, kSettle, kHeldBound))
      return fail("a key was still held down " + std::to_string(static_cast<int>(kHeldBound)) +
                  " s after the words were ready, so no paste key was sent");
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == PointerRoot || focus == c->root()) {
      // The keys go to the window under the pointer, if there is one.
      Window root = None, child = None;
      int x = 0, y = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (!XQueryPointer(d, c->root(), &root, &child, &x, &y, &wx, &wy, &mask) || child == None) focus = None;
      else if (focus == PointerRoot) focus = child;
    }
    // With no window to focus, window managers park the focus on a window
    // of their own (openbox on its check window) and say that none is
    // active: keys would go unread there.
    if (focus == None || focus == rootWindowProperty(d, c->root(), "_NET_SUPPORTING_WM_CHECK") ||
        rootWindowProperty(d, c->root(), "_NET_ACTIVE_WINDOW") == None)
      return fail("no window had the keyboard focus, so no paste key was sent");
    if (ours(d, focus)) return fail(ownWindowFocusedWhy);

    const PasteChord chord = x11PasteChord(*c);
    const KeyFinder keys(d);
    const KeyCode control = keys.find(XK_Control_L);
    const KeyCode shift = keys.find(XK_Shift_L);
    const KeyCode insert = keys.find(XK_Insert);
    const char* missing = nullptr;
    std::vector<KeyCode> held;  // the chord's modifiers, pressed in order
    KeyCode key = 0;
    if (chord == PasteChord::shiftInsert) {
      if (!shift) missing = "Shift";
      else if (!insert) missing = "Insert";
      held = {shift};
      key = insert;
    } else {
      if (!control) missing = "Control";
      else if (chord == PasteChord::controlShiftV && !shift) missing = "Shift";
      held = {control};
      if (chord == PasteChord::controlShiftV) held.push_back(shift);
    }
    if (missing) return fail(std::string("the keyboard map has no ") + missing + " key, so no paste key was sent");
    if (chord != PasteChord::shiftInsert) {
      key = keyForV(d, keys);
      if (!key)
        return fail("no key of the keyboard layout types V and no spare key code was free to bind it, so no paste key "
                    "was sent");
    }
    if (chord == PasteChord::shiftInsert) {
      // The selection xterm inserts; CLIPBOARD keeps the text as everywhere.
      x11::qtCopy(text, true);
    }
    x11::Connection::Trap trap(*c);
    for (KeyCode m : held) XTestFakeKeyEvent(d, m, True, CurrentTime);
    XTestFakeKeyEvent(d, key, True, CurrentTime);
    XTestFakeKeyEvent(d, key, False, CurrentTime);
    for (auto m = held.rbegin(); m != held.rend(); ++m) XTestFakeKeyEvent(d, *m, False, CurrentTime);
    if (!trap.errors().empty()) return fail("the X server refused the paste keys");
    c->drain();
    return true;
  }
};

X11Paste::X11Paste() : state_(std::make_unique<State>()) {}

X11Paste::~X11Paste() = default;

void X11Paste::copy(const std::string& text, bool /*thisHostOnly*/) {
  // X11 has no clipboard sharing of its own to keep the text from.
  state_->text = text;
  x11::qtCopy(text, false);
}

bool X11Paste::sendPaste(bool toSelf) {
  if (!toSelf) return state_->sendToFront();
  const bool sent = x11::qtPasteToSelf();
  state_->why = sent ? "" : "no field of the program's own had the focus, so nothing was pasted";
  return sent;
}

std::string X11Paste::why() const { return state_->why; }

bool X11Paste::permitted() const {
  auto* c = state_->display();
  if (c) return state_->xtest;
  return false;
}

void X11Paste::ask() {
  // X11 asks nobody: a display with XTEST lets every client type.
}

// ---- the application in front ----------------------------------------------------

namespace {

struct FrontWindow {
  std::string className, instance, process;
};

// _NET_ACTIVE_WINDOW, else the window with the keyboard focus up to the one
// that carries the application's class.
FrontWindow frontWindow(x11::Connection& connection) {
  Display* d = connection.display();
  const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  x11::Connection::Trap trap(connection);  // the window may be gone by now

  auto cardinal = [&](Window w, Atom property, Atom type) -> std::optional<unsigned long> {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(d, w, property, 0, 1, False, type, &actual, &format, &count, &after, &data) == Success &&
        data && actual == type && format == 32 && count == 1)
      value = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return value;
  };

  FrontWindow front;
  std::optional<unsigned long> window = cardinal(connection.root(), active, XA_WINDOW);
  if (!window) {
    // No window manager says which window is active.
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    for (int depth = 0; focus != None && focus != PointerRoot && focus != connection.root() && depth < 32;
         ++depth) {
      XClassHint probe{nullptr, nullptr};
      if (XGetClassHint(d, focus, &probe)) {
        if (probe.res_class) XFree(probe.res_class);
        if (probe.res_name) XFree(probe.res_name);
        window = focus;
        break;
      }
      Window root = None, parent = None, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(d, focus, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      focus = parent;
    }
  }
  if (window && *window != None) {
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(d, *window, &hint)) {
      front.className = cleanName(hint.res_class);
      front.instance = cleanName(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (hint.res_name) XFree(hint.res_name);
    }
    if (front.className.empty() && front.instance.empty()) {
      if (const auto pid = cardinal(*window, pidAtom, XA_CARDINAL); pid && *pid > 0 && *pid < 0x400000) {
        std::ifstream comm("/proc/" + std::to_string(*pid) + "/comm");
        std::string line;
        if (std::getline(comm, line)) front.process = cleanName(line.c_str());
      }
    }
  }
  trap.errors();
  connection.drain();
  return front;
}

PasteChord x11PasteChord(x11::Connection& connection) {
  const FrontWindow front = frontWindow(connection);
  for (const auto* name : {&front.className, &front.instance, &front.process})
    if (const PasteChord chord = pasteChordFor(*name); chord != PasteChord::controlV) return chord;
  return PasteChord::controlV;
}

}  // namespace

struct X11FrontApp::State {
  std::unique_ptr<x11::Connection> connection;
};

X11FrontApp::X11FrontApp() : state_(std::make_unique<State>()) {}

X11FrontApp::~X11FrontApp() = default;

std::string X11FrontApp::name() const {
  auto& s = *state_;
  if (!s.connection) s.connection = x11::Connection::open();
  if (!s.connection) return {};
  const FrontWindow front = frontWindow(*s.connection);
  if (!front.className.empty()) return front.className;
  if (!front.instance.empty()) return front.instance;
  return front.process;
}

}  // namespace platform
