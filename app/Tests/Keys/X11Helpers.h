#pragma once

// What the X11 tests share: a Qt application for the socket notifiers and
// the clipboard, a wait that runs the event loop until something happened,
// and a second X connection that types and clicks with XTest like a user.

#include <X11/Xlib.h>

#include <functional>
#include <string>

namespace keys_testing {

// The one QApplication of the test program.
void ensureApplication();

// Runs the Qt event loop until `done` holds or `seconds` have passed;
// whether it holds. It waits on events, not on time.
bool waitUntil(const std::function<bool()>& done, double seconds = 5.0);

// A user at the keyboard, on its own connection.
class User {
 public:
  User();
  ~User();
  User(const User&) = delete;
  User& operator=(const User&) = delete;
  Display* display() const { return display_; }

  // `delayMs`: the server waits that long before the event, on its own clock.
  void press(const char* keysym, unsigned long delayMs = 0);
  void release(const char* keysym, unsigned long delayMs = 0);
  void tap(const char* keysym);
  void tapKeycode(unsigned keycode);
  void button(unsigned button, bool down);
  // Waits until the server has taken every event sent so far.
  void sync();
  // The server's key repeat, for tests of held keys; restored at the end.
  void fastRepeat();

 private:
  Display* display_;
  bool repeatChanged_ = false;
  unsigned oldDelay_ = 660, oldInterval_ = 40;
};

}  // namespace keys_testing
