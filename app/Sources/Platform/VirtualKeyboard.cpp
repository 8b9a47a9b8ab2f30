// Qt first: its headers and Wayland's both define names.
#include <QCoreApplication>

#include "VirtualKeyboard.h"

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>
#include <string>

#include "X11Connection.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace platform {

namespace {

// What one pass over the compositor's registry found. With `onlyLook` set, global() notes that the
// manager exists but binds nothing, so there are no proxies to destroy afterwards.
struct Globals {
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
  bool onlyLook = false;
  bool seen = false;
};

// Runs once for each global the compositor announces. The first manager and the first seat are
// bound, further ones ignored.
void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* g = static_cast<Globals*>(data);
  if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    g->seen = true;
    if (!g->onlyLook && !g->manager)
      g->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
          wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !g->onlyLook && !g->seat) {
    g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  }
}

// Does nothing, but the listener table needs the entry: libwayland aborts on an event whose
// handler is null.
void globalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistry = {global, globalRemove};

// Cut to 32 bits, the count wraps after about 49.7 days.
uint32_t milliseconds() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<std::chrono::milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// Holds a Wayland connection of its own, apart from the toolkit's. `keyboard` stays null unless
// the whole setup succeeded.
struct VirtualKeyboard::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  Globals globals;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  std::function<PasteChord()> chord;
  std::shared_ptr<Handover> handover;
  std::string text;  // the last copy's, for the primary selection xterm pastes
  std::string why;   // why the last paste sent nothing
  uint32_t control = 0, shift = 0;  // modifier masks of our keymap

  // A display error is final for a Wayland connection, so once this turns false through one it
  // stays false.
  bool alive() const { return display && keyboard && wl_display_get_error(display) == 0; }

  // The US layout's keymap, which the compositor hands to the window with
  // our keys: V, Control and Shift sit where every keymap has them.
  bool sendKeymap() {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return false;
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    bool ok = false;
    if (text) {
      // The keymap gives a modifier's index, the protocol wants a bit mask: index 2 becomes 1 << 2
      // = 4.
      control = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
      shift = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
      // The terminating zero is part of the size the compositor is told.
      const size_t size = std::strlen(text) + 1;
      const int fd = memfd_create("murmelo-keymap", MFD_CLOEXEC);
      if (fd >= 0) {
        size_t done = 0;
        while (done < size) {
          const ssize_t n = write(fd, text + done, size - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        if (done == size) {
          // This has to come before the first key: the protocol treats a key without a keymap as
          // an error.
          zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
          ok = true;
        }
        close(fd);  // the request carries its own copy of the descriptor
      }
      free(text);
    }
    if (keymap) xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return ok;
  }

  // Queues the key and then the full set of modifiers that hold after it. `code` is a Linux input
  // code. The round trip at the end of sendPaste() sends what is queued.
  void key(uint32_t code, bool down, uint32_t modifiers) {
    zwp_virtual_keyboard_v1_key(keyboard, milliseconds(), code,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    zwp_virtual_keyboard_v1_modifiers(keyboard, modifiers, 0, 0, 0);
  }

  // Proxies go before the connection they belong to. Destroying them only queues requests, hence
  // the flush before the disconnect.
  ~State() {
    if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
    if (globals.manager) zwp_virtual_keyboard_manager_v1_destroy(globals.manager);
    if (globals.seat) wl_seat_destroy(globals.seat);
    if (registry) wl_registry_destroy(registry);
    if (display) {
      wl_display_flush(display);
      wl_display_disconnect(display);
    }
  }
};

VirtualKeyboard::VirtualKeyboard(const char* display, std::function<PasteChord()> chord,
                                 std::shared_ptr<Handover> handover)
    : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.chord = std::move(chord);
  s.handover = std::move(handover);
  // Chosen before the connection is tried, so copy() works even where the compositor gives no
  // keyboard. A handover passed in wins, then the data-control clipboard if usable, then the
  // toolkit's.
  if (!s.handover) {
    auto direct = std::make_shared<DataControlClipboard>(display);
    if (direct->usable())
      s.handover = direct;
    else
      s.handover = std::make_shared<ToolkitClipboard>();
  }
  s.display = wl_display_connect(display);
  if (!s.display) return;
  s.registry = wl_display_get_registry(s.display);
  wl_registry_add_listener(s.registry, &kRegistry, &s.globals);
  // When the round trip returns, the globals present at the start have been announced, so a
  // missing manager or seat really is missing.
  if (wl_display_roundtrip(s.display) < 0 || !s.globals.manager || !s.globals.seat) return;
  s.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(s.globals.manager, s.globals.seat);
  // The second round trip brings back a refusal of the keyboard or keymap as an error. The
  // keyboard is then dropped, which makes permitted() false.
  if (!s.sendKeymap() || wl_display_roundtrip(s.display) < 0) {
    zwp_virtual_keyboard_v1_destroy(s.keyboard);
    s.keyboard = nullptr;
  }
}

// Defined here because the unique_ptr needs the complete State to delete it.
VirtualKeyboard::~VirtualKeyboard() = default;

void VirtualKeyboard::copy(const std::string& text, bool thisHostOnly) {
  state_->text = text;
  if (state_->handover) state_->handover->copy(text, thisHostOnly);
}

bool VirtualKeyboard::sendPaste(bool toSelf) {
  if (toSelf) return x11::qtPasteToSelf();
  auto& s = *state_;
  s.why.clear();
  if (!s.alive() || !s.handover) {
    s.why = "the compositor gave the program no keyboard to type with, so no paste key was sent";
    return false;
  }
  // Asked anew for each paste, so the answer can follow the window being pasted into.
  const PasteChord chord = s.chord ? s.chord() : PasteChord::controlV;
  // Shift+Insert may read the primary selection instead of the clipboard, so the last copied text
  // is offered there too.
  if (chord == PasteChord::shiftInsert) s.handover->copyPrimary(s.text);
  // The window fetches the text as soon as it sees the key, so the handover must be complete
  // first; otherwise it could paste the previous content.
  if (!s.handover->arrived()) {
    s.why = "the desktop did not take the copied text over in time, so no paste key was sent";
    return false;
  }
  if (chord == PasteChord::shiftInsert) {
    s.key(KEY_LEFTSHIFT, true, s.shift);
    s.key(KEY_INSERT, true, s.shift);
    s.key(KEY_INSERT, false, s.shift);
    s.key(KEY_LEFTSHIFT, false, 0);
    return wl_display_roundtrip(s.display) >= 0 && s.alive();
  }
  const bool terminal = chord == PasteChord::controlShiftV;
  // `held` follows the modifiers that are down. With Control as 4 and Shift as 1, a terminal paste
  // sends 4, 5, 5, 5, 4, 0 and a plain one 4, 4, 4, 0. Ending on 0 leaves no modifier stuck.
  uint32_t held = s.control;
  s.key(KEY_LEFTCTRL, true, held);
  if (terminal) s.key(KEY_LEFTSHIFT, true, held |= s.shift);
  s.key(KEY_V, true, held);
  s.key(KEY_V, false, held);
  if (terminal) s.key(KEY_LEFTSHIFT, false, held &= ~s.shift);
  s.key(KEY_LEFTCTRL, false, 0);
  // The round trip tells whether the compositor took the keys.
  const bool sent = wl_display_roundtrip(s.display) >= 0 && s.alive();
  return sent;
}

std::string VirtualKeyboard::why() const { return state_->why; }

bool VirtualKeyboard::permitted() const { return state_->alive(); }

// Looks through a short-lived connection and creates no keyboard. A null `display` lets libwayland
// take the name from the environment.
bool VirtualKeyboard::offered(const char* display) {
  wl_display* d = wl_display_connect(display);
  if (!d) return false;
  Globals globals;
  globals.onlyLook = true;
  wl_registry* registry = wl_display_get_registry(d);
  wl_registry_add_listener(registry, &kRegistry, &globals);
  const bool answered = wl_display_roundtrip(d) >= 0;
  wl_registry_destroy(registry);
  wl_display_disconnect(d);
  return answered && globals.seen;
}

}  // namespace platform
