// A Wayland window in a process of its own that records the keys it gets.
// Usage: KeysWaylandKeyRecorder DISPLAY APP_ID. It maps an xdg toplevel with
// that app id, says "ready" once it has the keyboard focus, then prints
// "key <evdev code> <1 pressed|0 released> mods <depressed mask>" for every
// key, and "closed" when the compositor asks it to close. It ends when its
// standard input closes, the compositor goes, or after 30 s.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "xdg-shell-client-protocol.h"

namespace {

// The globals below stay null until the registry announces them; main gives up if one it needs is
// still null after the first roundtrip.
wl_compositor* compositor = nullptr;
wl_shm* shm = nullptr;
xdg_wm_base* wmBase = nullptr;
wl_seat* seat = nullptr;
wl_keyboard* keyboard = nullptr;
wl_surface* surface = nullptr;
wl_buffer* shown = nullptr;
// Last depressed mask from the modifiers event. Key events carry no modifiers of their own, so key
// prints this stored value.
uint32_t mods = 0;
bool configured = false;

// The descriptor belongs to the receiver and would leak if left open. The map itself is not
// needed, as key codes are printed raw.
void keymap(void*, wl_keyboard*, uint32_t, int32_t fd, uint32_t) { close(fd); }
void enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {
  std::printf("ready\n");
  // Output to a pipe is buffered in blocks, so without the flush a reader waiting for this line
  // would not see it in time.
  std::fflush(stdout);
}
void leave(void*, wl_keyboard*, uint32_t, wl_surface*) {
  std::printf("leave\n");
  std::fflush(stdout);
}
void key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t code, uint32_t state) {
  std::printf("key %u %u mods %u\n", code, state, mods);
  std::fflush(stdout);
}
void modifiers(void*, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t, uint32_t, uint32_t) { mods = depressed; }
void repeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kKeyboard = {keymap, enter, leave, key, modifiers, repeat};

void capabilities(void*, wl_seat* s, uint32_t caps) {
  // A seat may announce its capabilities again; the null check keeps one keyboard, so no key is
  // printed twice.
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !keyboard) {
    keyboard = wl_seat_get_keyboard(s);
    wl_keyboard_add_listener(keyboard, &kKeyboard, nullptr);
  }
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeat = {capabilities, seatName};

// A client that leaves pings unanswered may be treated as hung by the compositor.
void ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBase = {ping};

// Called once per announced global. The seat is bound at the lower of the offered version and 5:
// asking for more than is offered is a protocol error, and the cap keeps out keyboard events newer
// than the listener's six handlers. With several seats, the first one is kept.
void global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  if (std::strcmp(interface, wl_compositor_interface.name) == 0)
    compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  else if (std::strcmp(interface, wl_shm_interface.name) == 0)
    shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0)
    wmBase = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
  else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !seat)
    seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, version < 5 ? version : 5));
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {global, globalRemove};

// Makes a plain grey window image in shared memory. Four bytes per pixel: 200 by 100 gives a
// stride of 800 and a size of 80,000 bytes.
wl_buffer* buffer(int width, int height) {
  const int stride = width * 4, size = stride * height;
  const int fd = memfd_create("murmelo-recorder", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, size) < 0) return nullptr;
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data != MAP_FAILED) {
    std::memset(data, 0x80, size);
    munmap(data, size);
  }
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
  wl_buffer* b = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
  // The buffer keeps the pool's memory alive, and the compositor has its own copy of the
  // descriptor, so both can go here.
  wl_shm_pool_destroy(pool);
  close(fd);
  return b;
}

// Each configure must be acknowledged, but only the first attaches the image. The acknowledgement
// has to come before that commit, which is what maps the window and lets it take the focus.
void surfaceConfigure(void*, xdg_surface* s, uint32_t serial) {
  xdg_surface_ack_configure(s, serial);
  if (!configured) {
    configured = true;
    shown = buffer(200, 100);
    wl_surface_attach(surface, shown, 0, 0);
    wl_surface_commit(surface);
  }
}
const xdg_surface_listener kSurface = {surfaceConfigure};

void toplevelConfigure(void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {}
void toplevelClose(void*, xdg_toplevel*) {
  std::printf("closed\n");  // asked to close: what no paste may ever cause
  std::fflush(stdout);
}
const xdg_toplevel_listener kToplevel = {toplevelConfigure, toplevelClose, nullptr, nullptr};  // bounds and capabilities: never sent at the version bound

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  wl_display* display = wl_display_connect(argv[1]);
  if (!display) return 1;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, nullptr);
  // Waits until the compositor has announced its globals, so the null checks below are meaningful.
  wl_display_roundtrip(display);
  if (!compositor || !shm || !wmBase || !seat) return 1;
  xdg_wm_base_add_listener(wmBase, &kWmBase, nullptr);
  wl_seat_add_listener(seat, &kSeat, nullptr);
  surface = wl_compositor_create_surface(compositor);
  xdg_surface* xs = xdg_wm_base_get_xdg_surface(wmBase, surface);
  xdg_surface_add_listener(xs, &kSurface, nullptr);
  xdg_toplevel* top = xdg_surface_get_toplevel(xs);
  xdg_toplevel_add_listener(top, &kToplevel, nullptr);
  xdg_toplevel_set_app_id(top, argv[2]);
  // This first commit carries no buffer on purpose: it asks for the initial configure, and
  // attaching an image before that is a protocol error.
  wl_surface_commit(surface);

  const time_t end = time(nullptr) + 30;
  pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  while (time(nullptr) < end) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    // Sends queued requests before sleeping; otherwise the compositor might never see them and
    // both sides would wait.
    wl_display_flush(display);
    // Wakes at least once a second so that the 30 s limit is checked even when nothing arrives.
    if (poll(fds, 2, 1000) < 0) break;
    if (fds[0].revents & POLLIN) {
      if (wl_display_read_events(display) < 0) break;
    } else {
      // A successful prepare_read must be followed by a read or a cancel, or later reads would
      // block.
      wl_display_cancel_read(display);
    }
    if (wl_display_dispatch_pending(display) < 0) break;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char b[64];
      // Input is thrown away; only end of file or an error ends the loop.
      if (read(STDIN_FILENO, b, sizeof b) <= 0) break;
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) break;
  }
  // Everything let go before the connection, so leak checks see no stray proxies.
  xdg_toplevel_destroy(top);
  // Role objects go before what they were made from: toplevel, then xdg_surface, then wl_surface,
  // and the shell base after them.
  xdg_surface_destroy(xs);
  wl_surface_destroy(surface);
  // Still null if no configure came before the loop ended; the same holds for a keyboard never
  // announced.
  if (shown) wl_buffer_destroy(shown);
  if (keyboard) wl_keyboard_destroy(keyboard);
  wl_seat_destroy(seat);
  xdg_wm_base_destroy(wmBase);
  wl_shm_destroy(shm);
  wl_compositor_destroy(compositor);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return 0;
}
