#include "WaylandEvents.h"

#include <poll.h>
#include <wayland-client.h>

namespace platform::wayland {

bool dispatchWithoutWaiting(wl_display* display) {
  if (!display) return false;
  // Another reader (none today) may have queued events: handle those first,
  // as the library asks before a read of our own.
  while (wl_display_prepare_read(display) != 0)
    if (wl_display_dispatch_pending(display) < 0) return false;
  wl_display_flush(display);
  pollfd fd{wl_display_get_fd(display), POLLIN, 0};
  if (poll(&fd, 1, 0) > 0) {
    if (wl_display_read_events(display) < 0) return false;
  } else {
    wl_display_cancel_read(display);
  }
  wl_display_dispatch_pending(display);
  wl_display_flush(display);
  return wl_display_get_error(display) == 0;
}

}  // namespace platform::wayland
