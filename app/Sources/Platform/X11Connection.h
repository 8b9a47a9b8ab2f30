#pragma once

// What the X11 key tap, hot keys and paste share: one Xlib connection each,
// read from the Qt loop, with X errors caught per request instead of ending
// the process; and the one table between keysyms and the virtual key codes
// the rest of the program speaks.

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QSocketNotifier;

namespace platform::x11 {

// A session where X sees only its own clients (Wayland with Xwayland).
bool waylandSession();

class Connection {
 public:
  // Opens $DISPLAY; none when it does not answer or the session is Wayland.
  static std::unique_ptr<Connection> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }

  // Reads events from the Qt loop: `onEvent` gets every event of this
  // connection. Needs a QCoreApplication.
  void watch(std::function<void(XEvent&)> onEvent);
  // Whether a notifier reads for the watcher (false before the application existed).
  bool watching() const { return notifier_ != nullptr; }
  // Hands every event Xlib has already read to the watcher. Called after
  // every Xlib call that may read from the socket, since the notifier only
  // sees bytes still in the socket.
  void drain();

  // Collects the X errors of the requests made while it lives; errors() syncs.
  class Trap {
   public:
    explicit Trap(Connection& connection);
    ~Trap();
    Trap(const Trap&) = delete;
    Trap& operator=(const Trap&) = delete;
    // The error codes of the trapped requests, after a round trip.
    std::vector<int> errors();

   private:
    Connection& connection_;
    unsigned long first_;
  };

 private:
  explicit Connection(Display* display);
  Display* display_;
  QSocketNotifier* notifier_ = nullptr;
  std::function<void(XEvent&)> onEvent_;
  bool draining_ = false;
};

// The server's 32-bit millisecond times, which wrap every 49.7 days, widened
// to a count that keeps rising; times a little older than the newest seen
// (events of two devices crossing) stay in their own lap.
class ServerTime {
 public:
  uint64_t widen(uint32_t milliseconds);

 private:
  bool seen_ = false;
  uint32_t last_ = 0;
  uint64_t lap_ = 0;  // multiples of 2^32 ms
};

// ---- keys ---------------------------------------------------------------------

// The virtual key code of a keysym (by the key's place on a US keyboard;
// modifiers by their side), or none.
std::optional<int64_t> virtualKey(unsigned long keysym);
// The keysym that stands for a virtual key code, or 0.
unsigned long keysymOf(int64_t virtualKey);
// Whether a virtual key code is one of the modifier keys (flags-changed keys).
bool isModifierKey(int64_t virtualKey);
// The flag bits a held modifier key contributes.
uint64_t modifierBits(int64_t virtualKey);
// The keysyms of the modifier keys that act while held, both sides and
// their alternative names (Meta_L, ISO_Level3_Shift); Caps Lock, a toggle,
// is not among them.
std::vector<unsigned long> modifierKeysyms();

// The X modifier masks of this server's Alt, Super and Num Lock keys.
struct ModifierMasks {
  unsigned alt = Mod1Mask;
  unsigned super = Mod4Mask;
  unsigned numLock = Mod2Mask;
};
ModifierMasks modifierMasks(Display* display);

// The keysym at the first level of a keycode, the keycode's plain meaning.
unsigned long plainKeysym(Display* display, unsigned keycode);

// UTF-8 text a keysym types without modifiers; empty when it types none.
std::string keysymText(unsigned long keysym);

// ---- the toolkit's side of the paste (X11PasteQt.cpp, free of Xlib) ---------------

// Replaces the text of the Qt clipboard (of PRIMARY when `primary`);
// nothing without a QGuiApplication.
void qtCopy(const std::string& text, bool primary = false);
// Whether an X window of this program's Qt windows has this id.
bool qtOwnsWindow(unsigned long id);
// Posts Control+V to the program's own focused object; false when none has focus.
bool qtPasteToSelf();
// Runs the event loop, which serves the clipboard to the clients that ask
// for it, until `ready` holds and no client has asked for one of our
// selections for `quiet` seconds, or `limit` seconds have passed. Whether
// `ready` held when it ended.
bool qtServeUntil(const std::function<bool()>& ready, double quiet, double limit);

}  // namespace platform::x11
