// Kept apart from the Qt code: Xlib's macros clash with Qt's headers (the
// few Qt headers here come first).
#include <QGuiApplication>
#include <QWidget>

#include "X11Desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "X11Connection.h"

namespace platform {

void showOnAllWorkspaces(QWidget* window) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* d = x11 ? x11->display() : nullptr;
  if (!d || !window) return;
  // Qt's own connection: these requests reach the server before its map of the window.
  const Window w = static_cast<Window>(window->winId());
  const Atom desktop = XInternAtom(d, "_NET_WM_DESKTOP", False);
  const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  const Atom sticky = XInternAtom(d, "_NET_WM_STATE_STICKY", False);
  unsigned long all = 0xFFFFFFFFul;
  XChangeProperty(d, w, desktop, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&all), 1);
  // Qt adds its own states (on top) to what the property holds when it maps the window.
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool has = false;
  if (XGetWindowProperty(d, w, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    const auto* atoms = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < count; ++i) has = has || atoms[i] == sticky;
  }
  if (data) XFree(data);
  unsigned long value = sticky;
  if (!has) XChangeProperty(d, w, state, XA_ATOM, 32, PropModeAppend, reinterpret_cast<unsigned char*>(&value), 1);
  XFlush(d);
}

bool xHasInput() {
  static const bool present = [] {
    if (x11::waylandSession()) return false;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    int op = 0, event = 0, error = 0;
    const bool found = XQueryExtension(d, "XInputExtension", &op, &event, &error);
    XCloseDisplay(d);
    return found;
  }();
  return present;
}

}  // namespace platform
