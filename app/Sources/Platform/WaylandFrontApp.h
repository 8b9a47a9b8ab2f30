#pragma once

// The application in front on wlroots compositors (sway, Hyprland, river,
// labwc …): the app id of the active window in the compositor's list of
// windows (zwlr_foreign_toplevel_manager_v1). Other Wayland desktops do not
// tell clients which window is active; there the name is empty.

#include <memory>
#include <string>

#include "X11Paste.h"

namespace platform {

class WaylandFrontApp final : public FrontApp {
 public:
  // `display`: the Wayland display's name or path, null for $WAYLAND_DISPLAY.
  explicit WaylandFrontApp(const char* display = nullptr);
  ~WaylandFrontApp() override;
  WaylandFrontApp(const WaylandFrontApp&) = delete;
  WaylandFrontApp& operator=(const WaylandFrontApp&) = delete;

  // Asks the compositor first (one round trip), so the answer is current.
  std::string name() const override;
  // The compositor's list of windows has none active: no window would get
  // a key. False where the compositor keeps no such list.
  bool noneActive() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform
