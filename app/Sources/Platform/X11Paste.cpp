#include "X11Paste.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fstream>
#include <optional>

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

struct X11Paste::State {
  std::unique_ptr<x11::Connection> connection;
  bool xtest = false;

  x11::Connection* display() {
    if (!connection) {
      connection = x11::Connection::open();
      if (connection) xtest = hasXTest(connection->display());
    }
    return connection.get();
  }

  bool sendToFront() {
    auto* c = display();
    if (!c || !xtest) return false;
    Display* d = c->display();
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    const KeyCode control = XKeysymToKeycode(d, XK_Control_L);
    const KeyCode v = XKeysymToKeycode(d, XK_v);
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    if ((focus == PointerRoot || focus == c->root()) && control && v) {
      // The keys go to the window under the pointer, if there is one.
      Window root = None, child = None;
      int x = 0, y = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (!XQueryPointer(d, c->root(), &root, &child, &x, &y, &wx, &wy, &mask) || child == None) focus = None;
    }
    const bool terminal = focus != None && x11PasteChord(*c) == PasteChord::controlShiftV;
    // Shift is needed only for a terminal's chord.
    if (focus == None || !control || !v || (terminal && !shift)) {
      c->drain();
      return false;  // no window would take the keystroke
    }
    // A modifier the user still holds (the shortcut's, say) would turn
    // Control+V into another command.
    char keys[32] = {};
    XQueryKeymap(d, keys);
    for (int kc = 8; kc < 256; ++kc) {
      if (!(keys[kc / 8] & (1 << (kc % 8)))) continue;
      const auto code = x11::virtualKey(x11::plainKeysym(d, kc));
      if (code && x11::isModifierKey(*code)) XTestFakeKeyEvent(d, kc, False, CurrentTime);
    }
    XTestFakeKeyEvent(d, control, True, CurrentTime);
    if (terminal) XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, v, True, CurrentTime);
    XTestFakeKeyEvent(d, v, False, CurrentTime);
    if (terminal) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    XTestFakeKeyEvent(d, control, False, CurrentTime);
    XSync(d, False);
    c->drain();
    return true;
  }
};

X11Paste::X11Paste() : state_(std::make_unique<State>()) {}

X11Paste::~X11Paste() = default;

void X11Paste::copy(const std::string& text, bool /*thisHostOnly*/) {
  // X11 has no clipboard sharing of its own to keep the text from.
  x11::qtCopy(text);
}

bool X11Paste::sendPaste(bool toSelf) { return toSelf ? x11::qtPasteToSelf() : state_->sendToFront(); }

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
    if (pasteChordFor(*name) == PasteChord::controlShiftV) return PasteChord::controlShiftV;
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
