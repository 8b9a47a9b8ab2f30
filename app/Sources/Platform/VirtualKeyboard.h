#pragma once

// The paste on wlroots compositors (sway, Hyprland, river, labwc …) that
// have no RemoteDesktop portal: a keyboard of our own through the
// zwp_virtual_keyboard_v1 protocol, whose keys the compositor delivers to the
// focused window as a real keyboard's. The copy also sets the compositor's
// own clipboard through zwlr_data_control_v1 where it has that: a Wayland
// client may otherwise set the clipboard only while it has the focus, and
// these compositors hand Xwayland's clipboard to Wayland programs only once
// an X window had the focus.

#include <functional>
#include <memory>

#include "PasteChord.h"
#include "X11Paste.h"

namespace platform {

class VirtualKeyboard final : public PasteBackend {
 public:
  // `display`: the Wayland display's name or path, null for $WAYLAND_DISPLAY.
  // `chord`: the chord for the window in front; Control+V when empty.
  explicit VirtualKeyboard(const char* display = nullptr, std::function<PasteChord()> chord = {});
  ~VirtualKeyboard() override;
  VirtualKeyboard(const VirtualKeyboard&) = delete;
  VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

  // The toolkit's clipboard (Xwayland's) and the compositor's; the text is
  // served from the main thread's event loop until another program copies.
  void copy(const std::string& text, bool thisHostOnly) override;
  // Types the chord; false when the keyboard does not exist or the
  // compositor ended the connection.
  bool sendPaste(bool toSelf) override;
  // The compositor gave us the keyboard.
  bool permitted() const override;
  void ask() override {}  // compositors that offer the protocol ask nobody

  // Whether the compositor offers the protocol.
  static bool offered(const char* display);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform
