/*
 * Gives tests a held key and a focused window over plain Xlib and XTest; the opener's display
 * connection doubles as the handle its closer takes, since the window lives only as long as that
 * connection.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>

bool holdRightSuper(double seconds) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const KeyCode key = XKeysymToKeycode(d, XK_Super_R);
  if (key == 0) {
    XCloseDisplay(d);
    return false;
  }
  XTestFakeKeyEvent(d, key, True, CurrentTime);
  // Xlib buffers requests, so without this flush the press would not go out before the sleep.
  XFlush(d);
  // The program records for as long as the key is down: real time passes here.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  XTestFakeKeyEvent(d, key, False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
  return true;
}

void* openFrontWindow(const char* instance, const char* className) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
  XClassHint hint{const_cast<char*>(instance), const_cast<char*>(className)};
  XSetClassHint(d, w, &hint);
  XSelectInput(d, w, StructureNotifyMask);
  XMapWindow(d, w);
  // The comma expression fetches an event before each check, hence the empty body; focusing a
  // window that is not yet viewable is a BadMatch error.
  for (XEvent e; XWindowEvent(d, w, StructureNotifyMask, &e), e.type != MapNotify;) {
  }
  XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  return d;
}

void closeFrontWindow(void* handle) {
  auto* d = static_cast<Display*>(handle);
  if (!d) return;
  XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
  XCloseDisplay(d);
}
