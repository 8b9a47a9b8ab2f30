#pragma once

// Global key combinations that reach this program whatever window is in
// front. Keys and modifiers come in the program's key space: a virtual key
// code and the shortcut modifier bits (0x1000 Control, 0x800 Option, 0x200
// Shift, 0x100 Command).

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class HotKeyGrabber {
 public:
  virtual ~HotKeyGrabber() = default;
  // Takes the combination for `id` (an id already taken is released first by
  // the caller); whether it is in force. False leaves nothing taken.
  virtual bool grab(uint32_t id, uint32_t keyCode, uint32_t modifiers) = 0;
  // Gives the combination of `id` back; nothing when it has none.
  virtual void release(uint32_t id) = 0;
  // `pressed` runs on the main thread with the id, once per press: a key
  // held down does not repeat it.
  virtual void setPressed(std::function<void(uint32_t id)> pressed) = 0;
};

// XGrabKey on the root window of its own connection, once for every state
// of Caps Lock and Num Lock. A combination that another client holds
// (BadAccess) is refused with no grab left behind. Needs a QCoreApplication
// for its events; without a display every grab is refused.
class X11HotKeys final : public HotKeyGrabber {
 public:
  X11HotKeys();
  ~X11HotKeys() override;
  X11HotKeys(const X11HotKeys&) = delete;
  X11HotKeys& operator=(const X11HotKeys&) = delete;

  bool grab(uint32_t id, uint32_t keyCode, uint32_t modifiers) override;
  void release(uint32_t id) override;
  void setPressed(std::function<void(uint32_t id)> pressed) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
