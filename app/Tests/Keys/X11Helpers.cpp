/*
 * Gives the X11 tests a wait that keeps Qt's event loop running and a simulated user whose key and
 * button events enter the server through XTest on a separate connection. The input methods only
 * queue and flush, so a test calls sync and then waitUntil, during which Qt can deliver what the
 * server sent back.
 */
#include <QApplication>
#include <QElapsedTimer>

#include "Support/QtApp.h"
#include "X11Helpers.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <stdexcept>

namespace keys_testing {

void ensureApplication() { testing_support::qtApp(); }

bool waitUntil(const std::function<bool()>& done, double seconds) {
  QElapsedTimer timer;
  timer.start();
  // The condition is checked before the clock, so one that already holds succeeds without running
  // the loop, even with a timeout of zero.
  while (!done()) {
    if (timer.elapsed() > seconds * 1000) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

User::User() : display_(XOpenDisplay(nullptr)) {
  if (!display_) throw std::runtime_error("the test's X connection does not open");
}

User::~User() {
  // The repeat rate is server state and would outlive this connection, so the saved values go back
  // before it closes.
  if (repeatChanged_) XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, oldDelay_, oldInterval_);
  XSync(display_, False);
  XCloseDisplay(display_);
}

static KeyCode code(Display* d, const char* keysym) {
  const KeyCode kc = XKeysymToKeycode(d, XStringToKeysym(keysym));
  // XKeysymToKeycode answers 0 when no key carries the keysym; the error then names the keysym
  // instead of a fake event going out for keycode 0.
  if (!kc) throw std::runtime_error(std::string("no key for ") + keysym);
  return kc;
}

void User::press(const char* keysym, unsigned long delayMs) {
  XTestFakeKeyEvent(display_, code(display_, keysym), True, delayMs);
  XFlush(display_);
}

void User::release(const char* keysym, unsigned long delayMs) {
  XTestFakeKeyEvent(display_, code(display_, keysym), False, delayMs);
  XFlush(display_);
}

void User::tap(const char* keysym) {
  press(keysym);
  release(keysym);
}

void User::tapKeycode(unsigned keycode) {
  XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
  XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
  XFlush(display_);
}

void User::button(unsigned button, bool down) {
  XTestFakeButtonEvent(display_, button, down, CurrentTime);
  XFlush(display_);
}

void User::sync() { XSync(display_, False); }

void User::fastRepeat() {
  // Saved on the first call alone: a second call would read back the fast 40 and 20 ms, and the
  // destructor would then restore those.
  if (!repeatChanged_) XkbGetAutoRepeatRate(display_, XkbUseCoreKbd, &oldDelay_, &oldInterval_);
  repeatChanged_ = true;
  XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, 40, 20);
  XSync(display_, False);
}

}  // namespace keys_testing
