#pragma once

// The desktop's keys and mouse buttons as the hold-to-talk machine sees them.
// Every event is given in one key space whatever the keyboard: the virtual key
// codes and flag bits of the other platform's event taps (right Command 54
// with device bit 0x10, right Option 61 with 0x40, fn 63 with 0x800000), so
// no X keycode ever leaves this layer. Physical keys: right Super is right
// Command, right Alt (AltGr) right Option, right Control fn; Super is
// Command, Alt is Option.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// Event types, numbered as the other platform numbers them.
namespace keyevent {
inline constexpr uint32_t leftMouseDown = 1;
inline constexpr uint32_t rightMouseDown = 3;
inline constexpr uint32_t keyDown = 10;
inline constexpr uint32_t flagsChanged = 12;
inline constexpr uint32_t otherMouseDown = 25;
inline constexpr uint32_t tapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr uint32_t tapDisabledByUserInput = 0xFFFFFFFF;
}  // namespace keyevent

// Event flag bits.
namespace keyflag {
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;
inline constexpr uint64_t option = 0x80000;
inline constexpr uint64_t command = 0x100000;
inline constexpr uint64_t fn = 0x800000;  // also fn's device bit
inline constexpr uint64_t leftControlDevice = 0x1;
inline constexpr uint64_t leftShiftDevice = 0x2;
inline constexpr uint64_t rightShiftDevice = 0x4;
inline constexpr uint64_t leftCommandDevice = 0x8;
inline constexpr uint64_t rightCommandDevice = 0x10;
inline constexpr uint64_t leftOptionDevice = 0x20;
inline constexpr uint64_t rightOptionDevice = 0x40;
}  // namespace keyflag

// Virtual key codes of the keys this layer treats as modifiers.
namespace keycode {
inline constexpr int64_t escape = 53;
inline constexpr int64_t rightCommand = 54;
inline constexpr int64_t command = 55;
inline constexpr int64_t shift = 56;
inline constexpr int64_t capsLock = 57;
inline constexpr int64_t option = 58;
inline constexpr int64_t control = 59;
inline constexpr int64_t rightShift = 60;
inline constexpr int64_t rightOption = 61;
inline constexpr int64_t fn = 63;
// A key that has no virtual key code (a media key, an unusual keysym).
inline constexpr int64_t none = -1;
}  // namespace keycode

struct KeyEvent {
  uint32_t type = 0;
  int64_t keyCode = 0;     // key down and flags changed
  uint64_t flags = 0;      // the modifiers held after the event
  int64_t autorepeat = 0;  // key down: non-zero for a repeat of a held key
  uint64_t timestamp = 0;  // nanoseconds on the server's clock
};

// A listen-only source of the whole desktop's key and button events. It never
// changes or swallows an event.
class KeyTap {
 public:
  virtual ~KeyTap() = default;
  // Whether this session lets the program listen to every key.
  virtual bool permitted() const = 0;
  // Starts delivering events to `sink` on the main thread; whether events
  // flow afterwards. Calling it again while running keeps the first sink.
  virtual bool start(std::function<void(const KeyEvent&)> sink) = 0;
  virtual bool running() const = 0;
  // Turns delivery back on after the source reported itself disabled.
  virtual void reenable() = 0;
};

// The X11 key tap: its own connection, XInput 2 raw key and button events
// on the root window for every master device, read from the Qt event loop
// through a socket notifier. A QCoreApplication must exist before start().
class X11KeyTap final : public KeyTap {
 public:
  X11KeyTap();
  ~X11KeyTap() override;
  X11KeyTap(const X11KeyTap&) = delete;
  X11KeyTap& operator=(const X11KeyTap&) = delete;

  bool permitted() const override;
  bool start(std::function<void(const KeyEvent&)> sink) override;
  bool running() const override;
  void reenable() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// An X display answers with XInput 2.1 or later, and the session is not a
// Wayland one (where X sees only its own clients' keys).
bool x11KeysPermitted();

// A key press as the shortcut recorder gets it from the toolkit (the X
// keycode and the X modifier state of the event, QKeyEvent's nativeScanCode
// and nativeModifiers on xcb), in the key space above: the virtual key code,
// the modifier flags and the characters the key types with no modifier but
// Shift (empty when it types none).
struct PressedKey {
  int64_t keyCode = keycode::none;
  uint64_t flags = 0;
  std::string characters;
};
PressedKey x11KeyPress(unsigned xKeycode, unsigned xState);
// Whether the press is of a modifier key itself (Control, Alt, Shift, Super,
// Caps Lock): never a key of a shortcut on its own.
bool isModifierPress(const PressedKey& press);

}  // namespace platform
