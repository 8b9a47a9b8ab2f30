// A bare X11 window in a process of its own that records the keys it gets.
// Usage: KeysChordRecorder INSTANCE CLASS. It sets its WM_CLASS, takes the
// keyboard focus, says "ready", then prints "press <keysym> <modifiers>" for
// every key press it receives (modifiers as "control+shift", or "-"). It ends
// when its standard input closes or after 30 s.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
  XClassHint hint{argv[1], argv[2]};
  XSetClassHint(d, w, &hint);
  XSelectInput(d, w, KeyPressMask | StructureNotifyMask);
  XMapWindow(d, w);
  for (XEvent e; XWindowEvent(d, w, StructureNotifyMask, &e), e.type != MapNotify;) {
  }
  XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);

  const time_t end = time(nullptr) + 30;
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  while (time(nullptr) < end) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != KeyPress) continue;
      const KeySym sym = XLookupKeysym(&e.xkey, 0);
      std::string mods;
      if (e.xkey.state & ControlMask) mods += "control";
      if (e.xkey.state & ShiftMask) mods += mods.empty() ? "shift" : "+shift";
      const char* name = XKeysymToString(sym);
      std::printf("press %s %s\n", name ? name : "?", mods.empty() ? "-" : mods.c_str());
      std::fflush(stdout);
    }
    if (poll(fds, 2, 1000) > 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
      char buffer[64];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  }
  XCloseDisplay(d);
  return 0;
}
