#pragma once

// The paste on wlroots compositors (sway, Hyprland, river, labwc …) that
// have no RemoteDesktop portal: a keyboard of our own through the
// zwp_virtual_keyboard_v1 protocol, whose keys the compositor delivers to the
// focused window as a real keyboard's. The chord goes only once the
// clipboard has reached the window in front (Clipboard.h).

#include <functional>
#include <memory>

#include "Clipboard.h"
#include "PasteChord.h"
#include "X11Paste.h"

namespace platform {

class VirtualKeyboard final : public PasteBackend {
 public:
  // `display`: the Wayland display's name or path, null for $WAYLAND_DISPLAY.
  // `chord`: the chord for the window in front; Control+V when empty.
  // `handover`: where the copy goes; the compositor's data-control when it
  // offers that, else the toolkit's clipboard, when null.
  explicit VirtualKeyboard(const char* display = nullptr, std::function<PasteChord()> chord = {},
                           std::shared_ptr<Handover> handover = nullptr);
  ~VirtualKeyboard() override;
  VirtualKeyboard(const VirtualKeyboard&) = delete;
  VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

  void copy(const std::string& text, bool thisHostOnly) override;
  // Types the chord (Shift+Insert with the primary selection set too for
  // xterm); false when the keyboard does not exist, the
  // compositor ended the connection or the clipboard did not reach it.
  bool sendPaste(bool toSelf) override;
  // The compositor gave us the keyboard.
  bool permitted() const override;
  std::string why() const override;
  void ask() override {}  // compositors that offer the protocol ask nobody

  // Whether the compositor offers the protocol.
  static bool offered(const char* display);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform
