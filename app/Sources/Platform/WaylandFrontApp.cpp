/*
 * Keeps a private Wayland connection whose listeners mirror the compositor's windows into a map,
 * each with its app id and whether it is active. The constructor binds the window manager global
 * and fills the map with two round trips. Nothing reads the socket in between: each query makes a
 * round trip of its own, which runs the listeners, and then searches the map. Without a connection
 * or a manager the queries answer with an empty name or false.
 */
#include "WaylandFrontApp.h"

#include <wayland-client.h>

#include <cstring>
#include <map>

#include "Json.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace platform {

struct WaylandFrontApp::State {
  struct Window {
    // The pending halves collect events; queries read only the halves that onDone has applied.
    std::string appId, pendingAppId;
    bool active = false, pendingActive = false;
  };
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  zwlr_foreign_toplevel_manager_v1* manager = nullptr;
  std::map<zwlr_foreign_toplevel_handle_v1*, Window> windows;

  static void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* s = static_cast<State*>(data);
    // Other globals are passed over, and so is a second manager while one is bound.
    if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) != 0 || s->manager) return;
    s->manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface, 1));
    zwlr_foreign_toplevel_manager_v1_add_listener(s->manager, &kManager, s);
  }
  static void onGlobalRemove(void*, wl_registry*, uint32_t) {}
  static constexpr wl_registry_listener kRegistry = {onGlobal, onGlobalRemove};

  static void onToplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* s = static_cast<State*>(data);
    // Enters the window at once, inactive and with an empty id until its first done.
    s->windows[handle];
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandle, s);
  }
  static void onFinished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
    auto* s = static_cast<State*>(data);
    zwlr_foreign_toplevel_manager_v1_destroy(manager);
    // Null keeps ~State from destroying the manager twice and makes later queries answer as if
    // there were none.
    if (s->manager == manager) s->manager = nullptr;
  }
  static constexpr zwlr_foreign_toplevel_manager_v1_listener kManager = {onToplevel, onFinished};

  // A window's changes come in a batch that its "done" applies.
  static void onTitle(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
  static void onAppId(void* data, zwlr_foreign_toplevel_handle_v1* h, const char* id) {
    std::string text(id ? id : "");
    // Cut before validUtf8, since a cut at byte 256 can split a character.
    if (text.size() > 256) text.resize(256);
    static_cast<State*>(data)->windows[h].pendingAppId = json::validUtf8(text);
  }
  static void onOutputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  static void onOutputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  static void onState(void* data, zwlr_foreign_toplevel_handle_v1* h, wl_array* states) {
    bool active = false;
    const auto* begin = static_cast<const uint32_t*>(states->data);
    // The size is in bytes: 8 bytes are two states. Each event carries the full set, so a missing
    // ACTIVATED means inactive.
    for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i)
      if (begin[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) active = true;
    static_cast<State*>(data)->windows[h].pendingActive = active;
  }
  static void onDone(void* data, zwlr_foreign_toplevel_handle_v1* h) {
    Window& w = static_cast<State*>(data)->windows[h];
    // The pending values stay after the copy, so a batch that changes only the state keeps the app
    // id.
    w.appId = w.pendingAppId;
    w.active = w.pendingActive;
  }
  static void onClosed(void* data, zwlr_foreign_toplevel_handle_v1* h) {
    static_cast<State*>(data)->windows.erase(h);
    zwlr_foreign_toplevel_handle_v1_destroy(h);
  }
  static void onParent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
  static constexpr zwlr_foreign_toplevel_handle_v1_listener kHandle = {
      onTitle, onAppId, onOutputEnter, onOutputLeave, onState, onDone, onClosed, onParent};

  // Proxies go before the display they belong to; the flush sends their last requests before the
  // disconnect.
  ~State() {
    for (auto& [handle, window] : windows) zwlr_foreign_toplevel_handle_v1_destroy(handle);
    if (manager) {
      // Its "finished" never comes: the connection closes first.
      zwlr_foreign_toplevel_manager_v1_stop(manager);
      zwlr_foreign_toplevel_manager_v1_destroy(manager);
    }
    if (registry) wl_registry_destroy(registry);
    if (display) {
      wl_display_flush(display);
      wl_display_disconnect(display);
    }
  }
};

WaylandFrontApp::WaylandFrontApp(const char* display) : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.display = wl_display_connect(display);
  if (!s.display) return;
  s.registry = wl_display_get_registry(s.display);
  wl_registry_add_listener(s.registry, &State::kRegistry, &s);
  wl_display_roundtrip(s.display);  // the globals
  // The manager was bound during the first round trip, so its windows arrive only in this one.
  wl_display_roundtrip(s.display);  // the windows there are now
}

WaylandFrontApp::~WaylandFrontApp() = default;

std::string WaylandFrontApp::name() const {
  auto& s = *state_;
  if (!s.display || !s.manager || wl_display_roundtrip(s.display) < 0) return {};
  for (const auto& [handle, window] : s.windows)
    if (window.active) return window.appId;
  return {};
}

// Tells "no window is active" from a failed query, which name() reports alike as empty; an empty
// list counts as none active.
bool WaylandFrontApp::noneActive() const {
  auto& s = *state_;
  if (!s.display || !s.manager || wl_display_roundtrip(s.display) < 0) return false;
  for (const auto& [handle, window] : s.windows)
    if (window.active) return false;
  return true;
}

}  // namespace platform
