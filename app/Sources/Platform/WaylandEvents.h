#pragma once

// A Wayland connection of our own beside the toolkit's, driven by a socket
// notifier on the Qt loop.

struct wl_display;

namespace platform::wayland {

// Reads and handles what the compositor has sent, without waiting for more,
// and flushes what the handlers asked. False once the connection has failed
// (the caller then stops listening to its socket).
bool dispatchWithoutWaiting(wl_display* display);

}  // namespace platform::wayland
