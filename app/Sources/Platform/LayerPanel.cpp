// Qt first: its headers and Wayland's both define names.
#include <QCoreApplication>
#include <QSocketNotifier>

#include "LayerPanel.h"
#include "WaylandEvents.h"

#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "wlr-layer-shell-unstable-v1-client-protocol.h"

namespace platform {

namespace {

// The constructor's first roundtrip fills this in through the registry listener; a pointer still
// null means no such global was bound. offered() uses one on its stack with onlyLook set and reads
// just seen.
struct Globals {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  wl_seat* seat = nullptr;
  zwlr_layer_shell_v1* shell = nullptr;
  bool onlyLook = false;
  bool seen = false;
};

// Called once per announced global. The first of each kind is bound and repeats are passed over.
// With onlyLook nothing is bound, so offered() has no proxy to destroy but its registry.
void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* g = static_cast<Globals*>(data);
  if (std::strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0) {
    g->seen = true;
    if (!g->onlyLook && !g->shell)
      g->shell = static_cast<zwlr_layer_shell_v1*>(wl_registry_bind(registry, name, &zwlr_layer_shell_v1_interface, 1));
  }
  if (g->onlyLook) return;
  // Binding above the announced version is a protocol error, hence the smaller of the two.
  // Compositor version 3 brings wl_surface_set_buffer_scale, which draw() uses; seat version 5
  // brings the pointer's frame and axis source events.
  if (std::strcmp(interface, wl_compositor_interface.name) == 0 && !g->compositor)
    g->compositor = static_cast<wl_compositor*>(
        wl_registry_bind(registry, name, &wl_compositor_interface, std::min<uint32_t>(version, 3)));
  else if (std::strcmp(interface, wl_shm_interface.name) == 0 && !g->shm)
    g->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !g->seat)
    g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min<uint32_t>(version, 5)));
}

void globalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistry = {global, globalRemove};

// One shared-memory buffer; the compositor says when it has let it go.
struct Buffer {
  wl_buffer* buffer = nullptr;
  void* pixels = nullptr;
  size_t bytes = 0;
  int width = 0, height = 0;
  // Set by draw() and cleared by onRelease. While true the compositor may still read the pixels,
  // so freeBuffer() neither hands the buffer out nor erases it.
  bool busy = false;

  ~Buffer() {
    if (buffer) wl_buffer_destroy(buffer);
    if (pixels) munmap(pixels, bytes);
  }
  static void onRelease(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }
  static constexpr wl_buffer_listener kListener = {onRelease};
};

}  // namespace

struct LayerPanel::State {
  QSize size;
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  Globals globals;
  QSocketNotifier* notifier = nullptr;
  LayerPanel* owner = nullptr;

  wl_surface* surface = nullptr;
  zwlr_layer_surface_v1* layer = nullptr;
  bool configured = false;
  bool drawn = false;  // a frame went out since it was made
  QPoint at;
  std::vector<std::unique_ptr<Buffer>> buffers;
  QImage pending;  // a frame that came before the compositor's first configure

  wl_pointer* pointer = nullptr;
  bool over = false;                // the pointer is over our surface
  QPointF local;                    // its position on the surface
  std::optional<QPointF> grab;      // where the left button went down, while dragging

  bool alive() const { return display && wl_display_get_error(display) == 0; }

  void flush() {
    if (!display) return;
    wl_display_flush(display);
  }

  // Reads and handles what the compositor sent, from the Qt loop.
  void dispatch() {
    if (!display) return;
    wayland::dispatchWithoutWaiting(display);
    // After an error the descriptor can stay readable, and an enabled notifier would wake the Qt
    // loop over and over.
    if (!alive() && notifier) notifier->setEnabled(false);
  }

  // ---- the layer surface --------------------------------------------------------

  static void onConfigure(void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t, uint32_t) {
    auto* s = static_cast<State*>(data);
    // The suggested width and height are ignored: the panel keeps the size asked for in map(). The
    // acknowledgement has to precede the commit that draw() may make below.
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    const bool first = !s->configured;
    // Set before draw(), which would otherwise just store the frame in pending again.
    s->configured = true;
    if (first && !s->pending.isNull()) s->draw(s->pending);
  }
  static void onClosed(void* data, zwlr_layer_surface_v1*) {
    // The compositor took it away (its output went, say): made again at the next show.
    static_cast<State*>(data)->unmap();
  }
  static constexpr zwlr_layer_surface_v1_listener kLayer = {onConfigure, onClosed};

  // Does nothing when a surface exists or a needed global is missing; visible() tells the caller
  // how it went.
  void map() {
    if (!alive() || !globals.compositor || !globals.shell || surface) return;
    surface = wl_compositor_create_surface(globals.compositor);
    layer = zwlr_layer_shell_v1_get_layer_surface(globals.shell, surface, nullptr, ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY,
                                                  "voxaro");
    zwlr_layer_surface_v1_add_listener(layer, &kLayer, this);
    zwlr_layer_surface_v1_set_size(layer, static_cast<uint32_t>(size.width()), static_cast<uint32_t>(size.height()));
    zwlr_layer_surface_v1_set_anchor(layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT);
    zwlr_layer_surface_v1_set_exclusive_zone(layer, -1);  // lies over other furniture, pushes nothing aside
    zwlr_layer_surface_v1_set_keyboard_interactivity(layer, 0);
    place();
    configured = false;
    // This commit carries no buffer on purpose: layer-shell answers it with the configure event,
    // and attaching a buffer before that is a protocol error.
    wl_surface_commit(surface);
    flush();
  }

  // Reached from hide(), the closed event and the destructor, possibly with nothing mapped, so
  // each handle is tested. The layer role goes before its surface. Buffers stay for the next
  // map(), busy ones still waiting for their release.
  void unmap() {
    if (layer) zwlr_layer_surface_v1_destroy(layer);
    if (surface) wl_surface_destroy(surface);
    layer = nullptr;
    surface = nullptr;
    configured = false;
    drawn = false;
    over = false;
    grab.reset();
    pending = QImage();
    flush();
  }

  // Margins go top, right, bottom, left: at = (40, 10) gives top 10 and left 40. They are pending
  // state, so nothing moves until the caller commits the surface.
  void place() {
    if (!layer) return;
    zwlr_layer_surface_v1_set_margin(layer, at.y(), 0, 0, at.x());
  }

  // Returns an idle buffer of exactly this pixel size or makes one, holding three at most. With
  // two busy and one idle of an old size, the idle one is erased and a new one made; with three
  // busy the answer is null.
  Buffer* freeBuffer(int width, int height) {
    for (auto& b : buffers)
      if (!b->busy && b->width == width && b->height == height) return b.get();
    if (buffers.size() >= 3) {
      // Sizes changed or all are with the compositor: let the idle ones go.
      std::erase_if(buffers, [](const std::unique_ptr<Buffer>& b) { return !b->busy; });
      if (buffers.size() >= 3) return nullptr;
    }
    auto b = std::make_unique<Buffer>();
    b->width = width;
    b->height = height;
    // Four bytes per pixel: a 200 x 60 panel at scale 2 needs 400 x 120 x 4 = 192000.
    b->bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    const int fd = memfd_create("murmelo-panel", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, static_cast<off_t>(b->bytes)) != 0) {
      close(fd);
      return nullptr;
    }
    // Kept in a local until checked: MAP_FAILED isn't null, so ~Buffer() would try to unmap it if
    // it were stored in b->pixels.
    void* pixels = mmap(nullptr, b->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
      close(fd);
      return nullptr;
    }
    b->pixels = pixels;
    wl_shm_pool* pool = wl_shm_create_pool(globals.shm, fd, static_cast<int32_t>(b->bytes));
    b->buffer = wl_shm_pool_create_buffer(pool, 0, width, height, width * 4, WL_SHM_FORMAT_ARGB8888);
    // The buffer keeps the pool's memory in use and our mapping outlives the descriptor, so both
    // can go now.
    wl_shm_pool_destroy(pool);
    close(fd);
    // The listener keeps this raw address. It stays valid when the vector grows or erases others,
    // since each Buffer sits on the heap behind its unique_ptr.
    wl_buffer_add_listener(b->buffer, &Buffer::kListener, b.get());
    buffers.push_back(std::move(b));
    return buffers.back().get();
  }

  // Without a surface the frame is dropped. Before the first configure only the newest one is
  // kept, for onConfigure to send.
  void draw(const QImage& frame) {
    if (!surface || !globals.shm) return;
    if (!configured) {
      pending = frame;
      return;
    }
    // The protocol wants a whole scale of at least 1, and buffer sides that are multiples of it. A
    // ratio of 2 gives 2; 1.25 gives 1.
    const int scale = std::max(1, static_cast<int>(std::lround(frame.devicePixelRatio())));
    const int width = size.width() * scale, height = size.height() * scale;
    Buffer* b = freeBuffer(width, height);
    if (!b) return;  // the compositor is behind: this frame is skipped
    // Premultiplied ARGB in native order is the protocol's ARGB8888.
    QImage target(static_cast<uchar*>(b->pixels), width, height, width * 4, QImage::Format_ARGB32_Premultiplied);
    // A reused buffer still holds an older frame, and the image may be smaller than the panel.
    target.fill(Qt::transparent);
    const QImage source = frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Only the overlap is copied, so a larger image can't write past the mapping. Rows go one by
    // one because the strides may differ.
    const int rows = std::min(height, source.height()), bytes = std::min(width, source.width()) * 4;
    for (int y = 0; y < rows; ++y) std::memcpy(target.scanLine(y), source.constScanLine(y), static_cast<size_t>(bytes));
    wl_surface_set_buffer_scale(surface, scale);
    wl_surface_attach(surface, b->buffer, 0, 0);
    // Damage is given in surface units, so the unscaled size covers the whole frame.
    wl_surface_damage(surface, 0, 0, size.width(), size.height());
    b->busy = true;
    drawn = true;
    wl_surface_commit(surface);
    flush();
  }

  // ---- the pointer: a press anywhere drags the panel ------------------------------------

  static void onEnter(void* data, wl_pointer*, uint32_t, wl_surface* surface, wl_fixed_t x, wl_fixed_t y) {
    auto* s = static_cast<State*>(data);
    s->over = surface && surface == s->surface;
    s->local = QPointF(wl_fixed_to_double(x), wl_fixed_to_double(y));
  }
  static void onLeave(void* data, wl_pointer*, uint32_t, wl_surface*) {
    auto* s = static_cast<State*>(data);
    s->over = false;
  }
  static void onMotion(void* data, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
    auto* s = static_cast<State*>(data);
    s->local = QPointF(wl_fixed_to_double(x), wl_fixed_to_double(y));
    if (!s->grab || !s->layer) return;
    // The surface moves under the pointer: the pointer's place on it stays
    // where it was pressed, so every offset from there is a move.
    const QPoint step = (s->local - *s->grab).toPoint();
    // grab stays as it was. Pressed at (30, 12) with the corner at (100, 200), a motion to (35,
    // 14) gives the step (5, 2) and the corner (105, 202), which puts the pointer back at (30,
    // 12). Offsets that round to zero aren't lost: they are measured from grab again next time.
    if (step.isNull()) return;
    s->at += step;
    s->place();
    wl_surface_commit(s->surface);
    s->flush();
    // at is already updated, so a callback that hands the same point to move() ends at its
    // equality test.
    if (s->owner && s->owner->onDrag) s->owner->onDrag(s->at);
  }
  static void onButton(void* data, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t state) {
    auto* s = static_cast<State*>(data);
    if (button != BTN_LEFT) return;
    // A press counts only over our surface; a release ends the drag wherever it comes.
    if (state == WL_POINTER_BUTTON_STATE_PRESSED && s->over) s->grab = s->local;
    if (state == WL_POINTER_BUTTON_STATE_RELEASED) s->grab.reset();
  }
  // Empty but needed: libwayland aborts on an event whose listener entry is null, and a version 5
  // seat sends these.
  static void onAxis(void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {}
  static void onFrame(void*, wl_pointer*) {}
  static void onAxisSource(void*, wl_pointer*, uint32_t) {}
  static void onAxisStop(void*, wl_pointer*, uint32_t, uint32_t) {}
  static void onAxisDiscrete(void*, wl_pointer*, uint32_t, int32_t) {}
  static constexpr wl_pointer_listener kPointer = {onEnter,  onLeave,      onMotion,   onButton,
                                                   onAxis,   onFrame,      onAxisSource, onAxisStop,
                                                   onAxisDiscrete, nullptr};  // axis_value120: seats of version 8 only

  static void onCapabilities(void* data, wl_seat* seat, uint32_t caps) {
    auto* s = static_cast<State*>(data);
    // This event can come again when devices change; the test keeps the pointer from being fetched
    // twice.
    if ((caps & WL_SEAT_CAPABILITY_POINTER) && !s->pointer) {
      s->pointer = wl_seat_get_pointer(seat);
      wl_pointer_add_listener(s->pointer, &kPointer, s);
    }
  }
  static void onName(void*, wl_seat*, const char*) {}
  static constexpr wl_seat_listener kSeat = {onCapabilities, onName};

  // The notifier goes first, so no activation reaches a half-destroyed State. The proxies must go
  // before the disconnect, as destroying them uses the connection.
  ~State() {
    delete notifier;
    unmap();
    buffers.clear();
    if (pointer) wl_pointer_destroy(pointer);
    if (globals.seat) wl_seat_destroy(globals.seat);
    if (globals.shell) zwlr_layer_shell_v1_destroy(globals.shell);
    if (globals.shm) wl_shm_destroy(globals.shm);
    if (globals.compositor) wl_compositor_destroy(globals.compositor);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }
};

LayerPanel::LayerPanel(QSize size, const char* display) : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.size = size;
  s.owner = this;
  s.display = wl_display_connect(display);
  if (!s.display) return;
  s.registry = wl_display_get_registry(s.display);
  wl_registry_add_listener(s.registry, &kRegistry, &s.globals);
  wl_display_roundtrip(s.display);
  if (s.globals.seat) {
    wl_seat_add_listener(s.globals.seat, &State::kSeat, &s);
    // A second wait, for the seat's capabilities, so that the pointer is there before the first
    // show().
    wl_display_roundtrip(s.display);
  }
  // A notifier needs a Qt application. Capturing s by reference holds because State is on the heap
  // and deletes the notifier itself.
  if (QCoreApplication::instance()) {
    s.notifier = new QSocketNotifier(wl_display_get_fd(s.display), QSocketNotifier::Read);
    QObject::connect(s.notifier, &QSocketNotifier::activated, s.notifier, [&s] { s.dispatch(); });
  }
  s.dispatch();
}

LayerPanel::~LayerPanel() = default;

bool LayerPanel::offered(const char* display) {
  wl_display* d = wl_display_connect(display);
  if (!d) return false;
  Globals g;
  g.onlyLook = true;
  wl_registry* registry = wl_display_get_registry(d);
  wl_registry_add_listener(registry, &kRegistry, &g);
  wl_display_roundtrip(d);
  wl_registry_destroy(registry);
  wl_display_disconnect(d);
  return g.seen;
}

bool LayerPanel::usable() const {
  const auto& s = *state_;
  return s.alive() && s.globals.compositor && s.globals.shm && s.globals.shell;
}

void LayerPanel::show(QPoint at) {
  auto& s = *state_;
  // Stored first, because map() places the new surface from it.
  s.at = at;
  if (s.surface) {
    s.place();
    wl_surface_commit(s.surface);
    s.flush();
    return;
  }
  s.map();
  // The first configure comes back at once: waiting for it here lets the
  // first frame go straight out.
  if (s.alive()) wl_display_roundtrip(s.display);
  s.dispatch();
}

void LayerPanel::hide() { state_->unmap(); }

// True once map() has made the surface, even with no frame out yet; mapped() waits for that too.
bool LayerPanel::visible() const { return state_->surface != nullptr; }

bool LayerPanel::mapped() const { return state_->surface && state_->configured && state_->drawn; }

void LayerPanel::move(QPoint at) {
  auto& s = *state_;
  if (s.at == at) return;
  s.at = at;
  // While hidden the point is only stored, and show() replaces it with its own argument.
  if (!s.surface) return;
  s.place();
  wl_surface_commit(s.surface);
  s.flush();
}

void LayerPanel::present(const QImage& frame) { state_->draw(frame); }

}  // namespace platform
