#pragma once

// What the desktop shell needs of the X server beyond the keys and the
// paste: a window on every workspace, and which extensions it offers.

class QWidget;

namespace platform {

// Marks a window to show on every workspace, as EWMH window managers read it
// when the window is mapped: _NET_WM_DESKTOP 0xFFFFFFFF and the sticky state
// beside the states it has. Call it before each show.
void showOnAllWorkspaces(QWidget* window);

// Whether the X server offers XInput (the key tap), asked once per run; false
// in a Wayland session or without a display. The paste asks for XTEST itself.
bool xHasInput();

}  // namespace platform
