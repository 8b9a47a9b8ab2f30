// Qt first: its headers and Wayland's both define names.
#include <QCoreApplication>
#include <QSocketNotifier>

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
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace platform {

namespace {

struct Globals {
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
  zwlr_data_control_manager_v1* clipboard = nullptr;
  bool onlyLook = false;
  bool seen = false;
};

void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* g = static_cast<Globals*>(data);
  if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    g->seen = true;
    if (!g->onlyLook && !g->manager)
      g->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
          wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && !g->onlyLook &&
             !g->clipboard) {
    g->clipboard = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !g->onlyLook && !g->seat) {
    g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  }
}

void globalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistry = {global, globalRemove};

uint32_t milliseconds() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<std::chrono::milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

struct VirtualKeyboard::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  Globals globals;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  std::function<PasteChord()> chord;
  uint32_t control = 0, shift = 0;  // modifier masks of our keymap

  // The compositor's clipboard: our device, the source that holds the
  // clipboard now and its text, and the last offer the compositor made us.
  zwlr_data_control_device_v1* device = nullptr;
  zwlr_data_control_source_v1* source = nullptr;
  std::string text;
  zwlr_data_control_offer_v1* offer = nullptr;
  QSocketNotifier* notifier = nullptr;

  static void onDataOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
  static void onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    // We never read the clipboard: every offer is let go once the next comes.
    auto* s = static_cast<State*>(data);
    if (s->offer && s->offer != offer) zwlr_data_control_offer_v1_destroy(s->offer);
    s->offer = offer;
  }
  static void onFinished(void* data, zwlr_data_control_device_v1* device) {
    auto* s = static_cast<State*>(data);
    zwlr_data_control_device_v1_destroy(device);
    if (s->device == device) s->device = nullptr;
  }
  static void onPrimary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    if (offer) zwlr_data_control_offer_v1_destroy(offer);
  }
  static constexpr zwlr_data_control_device_v1_listener kDevice = {onDataOffer, onSelection, onFinished, onPrimary};

  static void onSend(void* data, zwlr_data_control_source_v1* source, const char*, int32_t fd) {
    auto* s = static_cast<State*>(data);
    if (source == s->source) {
      // A reader that stops reading must not stop the program.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      size_t done = 0;
      while (done < s->text.size()) {
        const ssize_t n = write(fd, s->text.data() + done, s->text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    close(fd);
  }
  static void onCancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* s = static_cast<State*>(data);
    if (source == s->source) s->source = nullptr;  // another program copied
    zwlr_data_control_source_v1_destroy(source);
  }
  static constexpr zwlr_data_control_source_v1_listener kSource = {onSend, onCancelled};

  void setClipboard(const std::string& t) {
    if (!device || !display || wl_display_get_error(display) != 0) return;
    text = t;
    zwlr_data_control_source_v1* next = zwlr_data_control_manager_v1_create_data_source(globals.clipboard);
    zwlr_data_control_source_v1_add_listener(next, &kSource, this);
    for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"})
      zwlr_data_control_source_v1_offer(next, type);
    zwlr_data_control_device_v1_set_selection(device, next);
    source = next;  // the one before is cancelled by the compositor, and let go then
    wl_display_flush(display);
  }

  // Reads and handles what the compositor sent, from the Qt loop.
  void dispatch() {
    if (!display) return;
    while (wl_display_prepare_read(display) != 0)
      if (wl_display_dispatch_pending(display) < 0) return;
    wl_display_flush(display);
    pollfd fd{wl_display_get_fd(display), POLLIN, 0};
    if (poll(&fd, 1, 0) > 0) {
      if (wl_display_read_events(display) < 0) return;
    } else {
      wl_display_cancel_read(display);
    }
    wl_display_dispatch_pending(display);
    wl_display_flush(display);
    if (wl_display_get_error(display) != 0 && notifier) notifier->setEnabled(false);
  }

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
      control = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
      shift = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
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

  void key(uint32_t code, bool down, uint32_t modifiers) {
    zwp_virtual_keyboard_v1_key(keyboard, milliseconds(), code,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    zwp_virtual_keyboard_v1_modifiers(keyboard, modifiers, 0, 0, 0);
  }

  ~State() {
    delete notifier;
    if (offer) zwlr_data_control_offer_v1_destroy(offer);
    if (source) zwlr_data_control_source_v1_destroy(source);
    if (device) zwlr_data_control_device_v1_destroy(device);
    if (globals.clipboard) zwlr_data_control_manager_v1_destroy(globals.clipboard);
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

VirtualKeyboard::VirtualKeyboard(const char* display, std::function<PasteChord()> chord)
    : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.chord = std::move(chord);
  s.display = wl_display_connect(display);
  if (!s.display) return;
  s.registry = wl_display_get_registry(s.display);
  wl_registry_add_listener(s.registry, &kRegistry, &s.globals);
  if (wl_display_roundtrip(s.display) < 0 || !s.globals.manager || !s.globals.seat) return;
  s.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(s.globals.manager, s.globals.seat);
  if (!s.sendKeymap() || wl_display_roundtrip(s.display) < 0) {
    zwp_virtual_keyboard_v1_destroy(s.keyboard);
    s.keyboard = nullptr;
  }
  if (s.globals.clipboard && QCoreApplication::instance()) {
    s.device = zwlr_data_control_manager_v1_get_data_device(s.globals.clipboard, s.globals.seat);
    zwlr_data_control_device_v1_add_listener(s.device, &State::kDevice, &s);
    s.notifier = new QSocketNotifier(wl_display_get_fd(s.display), QSocketNotifier::Read);
    QObject::connect(s.notifier, &QSocketNotifier::activated, s.notifier, [&s] { s.dispatch(); });
    wl_display_roundtrip(s.display);
  }
}

VirtualKeyboard::~VirtualKeyboard() = default;

void VirtualKeyboard::copy(const std::string& text, bool) {
  x11::qtCopy(text);
  state_->setClipboard(text);
}

bool VirtualKeyboard::sendPaste(bool toSelf) {
  if (toSelf) return x11::qtPasteToSelf();
  auto& s = *state_;
  if (!s.alive()) return false;
  const bool terminal = s.chord && s.chord() == PasteChord::controlShiftV;
  uint32_t held = s.control;
  s.key(KEY_LEFTCTRL, true, held);
  if (terminal) s.key(KEY_LEFTSHIFT, true, held |= s.shift);
  s.key(KEY_V, true, held);
  s.key(KEY_V, false, held);
  if (terminal) s.key(KEY_LEFTSHIFT, false, held &= ~s.shift);
  s.key(KEY_LEFTCTRL, false, 0);
  // The round trip tells whether the compositor took the keys.
  const bool sent = wl_display_roundtrip(s.display) >= 0 && s.alive();
  s.dispatch();  // what the round trip read and left for the loop
  return sent;
}

bool VirtualKeyboard::permitted() const { return state_->alive(); }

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
