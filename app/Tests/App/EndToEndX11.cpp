#include <X11/Xlib.h>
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
  XFlush(d);
  // The program records for as long as the key is down: real time passes here.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  XTestFakeKeyEvent(d, key, False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
  return true;
}
