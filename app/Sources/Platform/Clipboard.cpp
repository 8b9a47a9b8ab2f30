// Qt first: its headers and Wayland's and Xlib's define the same names.
#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "Clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "WaylandEvents.h"
#include "X11Connection.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace platform {

// Hands copied text to the desktop in one of three ways, chosen once by `sessionHandover`: the
// toolkit's clipboard, a Wayland connection of its own that sets the compositor's clipboard, or
// the toolkit's X clipboard watched for the compositor's request. The caller runs `copy`, then
// `copyPrimary` if wanted, then `arrived`, which reports whether the text got across. Both later
// ways depend on the Qt event loop: the Wayland one serves its text from a socket notifier there,
// the X one sees requests through a native event filter.
void Handover::copyPrimary(const std::string& text) { x11::qtCopy(text, true); }

void ToolkitClipboard::copy(const std::string& text, bool) { x11::qtCopy(text); }

// ---- data-control ----------------------------------------------------------------------

struct DataControlClipboard::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
  // Our device, the source that holds the clipboard now and its text, and
  // the last offer the compositor made us.
  zwlr_data_control_device_v1* device = nullptr;
  zwlr_data_control_source_v1* source = nullptr;
  // `onSend` reads this each time a program pastes, so it has to stay in step with `source`.
  std::string text;
  // The primary selection's source and text, where the compositor has it (version 2).
  uint32_t version = 1;
  zwlr_data_control_source_v1* primarySource = nullptr;
  std::string primaryText;
  // Lets `arrived` tell a selection that was lost from one that was never set, since `source` is
  // null in both cases.
  bool copied = false;
  zwlr_data_control_offer_v1* offer = nullptr;
  QSocketNotifier* notifier = nullptr;

  // Runs during the first roundtrip, once for each global the compositor announces, and binds the
  // first manager and the first seat. The manager's version is held to 2, which is where the
  // primary selection came in; an older compositor gets 1.
  static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto* s = static_cast<State*>(data);
    if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && !s->manager) {
      s->version = version >= 2 ? 2 : 1;
      s->manager = static_cast<zwlr_data_control_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, s->version));
    }
    else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !s->seat)
      s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  }
  // Empty but needed: libwayland aborts when an event meets a null handler.
  static void globalRemove(void*, wl_registry*, uint32_t) {}
  static constexpr wl_registry_listener kRegistry = {global, globalRemove};

  // Nothing to do yet: the offer is named again in `onSelection` or `onPrimary`, which let it go.
  static void onDataOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
  static void onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    // We never read the clipboard: every offer is let go once the next comes.
    auto* s = static_cast<State*>(data);
    if (s->offer && s->offer != offer) zwlr_data_control_offer_v1_destroy(s->offer);
    // Null when the clipboard is empty; the offer before it has been let go all the same.
    s->offer = offer;
  }
  static void onFinished(void* data, zwlr_data_control_device_v1* device) {
    auto* s = static_cast<State*>(data);
    zwlr_data_control_device_v1_destroy(device);
    // Without a device `alive` turns false, and later copies go to the toolkit's clipboard.
    if (s->device == device) s->device = nullptr;
  }
  static void onPrimary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    if (offer) zwlr_data_control_offer_v1_destroy(offer);
  }
  static constexpr zwlr_data_control_device_v1_listener kDevice = {onDataOffer, onSelection, onFinished, onPrimary};

  static void onSend(void* data, zwlr_data_control_source_v1* source, const char*, int32_t fd) {
    auto* s = static_cast<State*>(data);
    // A source that has since been replaced matches neither pointer, so its reader gets no bytes,
    // only the close.
    const std::string* served = source == s->source ? &s->text : source == s->primarySource ? &s->primaryText : nullptr;
    if (served) {
      // A reader that stops reading must not stop the program.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      size_t done = 0;
      while (done < served->size()) {
        const ssize_t n = write(fd, served->data() + done, served->size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    // The descriptor is ours to close in every case; the reader sees the end of the text only
    // then.
    close(fd);
  }
  // Also arrives for our own older source after a new `set`. By then `source` points to the newer
  // one, so the comparison leaves that alone and only the old object is destroyed.
  static void onCancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* s = static_cast<State*>(data);
    if (source == s->source) s->source = nullptr;  // another program copied
    if (source == s->primarySource) s->primarySource = nullptr;
    zwlr_data_control_source_v1_destroy(source);
  }
  static constexpr zwlr_data_control_source_v1_listener kSource = {onSend, onCancelled};

  // A Wayland display error is final, so once this is false on its account it stays false.
  bool alive() const { return display && device && wl_display_get_error(display) == 0; }

  // Makes a source that offers the text under several type names. `onSend` doesn't look at the
  // type asked for, so each name yields the same bytes.
  zwlr_data_control_source_v1* offerText() {
    zwlr_data_control_source_v1* next = zwlr_data_control_manager_v1_create_data_source(manager);
    zwlr_data_control_source_v1_add_listener(next, &kSource, this);
    for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"})
      zwlr_data_control_source_v1_offer(next, type);
    return next;
  }

  // Wayland only buffers requests, hence the flush: without it the selection could stay unsent
  // until something else flushes the connection.
  void set(const std::string& t) {
    if (!alive()) return;
    text = t;
    copied = true;
    zwlr_data_control_source_v1* next = offerText();
    zwlr_data_control_device_v1_set_selection(device, next);
    source = next;  // the one before is cancelled by the compositor, and let go then
    wl_display_flush(display);
  }

  // Checks nothing itself: the caller has to make sure that the connection is alive and the
  // manager has version 2, as `copyPrimary` does.
  void setPrimary(const std::string& t) {
    primaryText = t;
    zwlr_data_control_source_v1* next = offerText();
    zwlr_data_control_device_v1_set_primary_selection(device, next);
    primarySource = next;
    wl_display_flush(display);
  }

  // Reads and handles what the compositor sent, from the Qt loop.
  void dispatch() {
    if (!display) return;
    // A broken connection can leave its socket readable for good, which would fire the notifier
    // over and over, so it is switched off.
    if (!wayland::dispatchWithoutWaiting(display) && wl_display_get_error(display) != 0 && notifier) notifier->setEnabled(false);
  }

  // The notifier goes first, so that the loop no longer watches the socket, and the display last,
  // because the other objects belong to it. Members are still null where the constructor stopped
  // early.
  ~State() {
    delete notifier;
    if (offer) zwlr_data_control_offer_v1_destroy(offer);
    if (source) zwlr_data_control_source_v1_destroy(source);
    if (primarySource) zwlr_data_control_source_v1_destroy(primarySource);
    if (device) zwlr_data_control_device_v1_destroy(device);
    if (manager) zwlr_data_control_manager_v1_destroy(manager);
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (display) {
      wl_display_flush(display);
      wl_display_disconnect(display);
    }
  }
};

DataControlClipboard::DataControlClipboard(const char* display) : state_(std::make_unique<State>()) {
  auto& s = *state_;
  // Each early return here leaves `device` null, so `usable` is false and `sessionHandover` moves
  // on to another way.
  if (!QCoreApplication::instance()) return;  // the text is served from the loop
  s.display = wl_display_connect(display);
  if (!s.display) return;
  s.registry = wl_display_get_registry(s.display);
  wl_registry_add_listener(s.registry, &State::kRegistry, &s);
  // The roundtrip waits until the registry has announced its globals; only after it can `manager`
  // and `seat` be set.
  if (wl_display_roundtrip(s.display) < 0 || !s.manager || !s.seat) return;
  s.device = zwlr_data_control_manager_v1_get_data_device(s.manager, s.seat);
  zwlr_data_control_device_v1_add_listener(s.device, &State::kDevice, &s);
  s.notifier = new QSocketNotifier(wl_display_get_fd(s.display), QSocketNotifier::Read);
  // The reference stays valid because the state lives on the heap and deletes the notifier in its
  // own destructor.
  QObject::connect(s.notifier, &QSocketNotifier::activated, s.notifier, [&s] { s.dispatch(); });
  wl_display_roundtrip(s.display);
}

// Defined here because the header only declares `State`, and `unique_ptr` needs the whole type to
// delete it.
DataControlClipboard::~DataControlClipboard() = default;

bool DataControlClipboard::usable() const { return state_->alive(); }

void DataControlClipboard::copy(const std::string& text, bool) {
  if (!state_->alive()) return x11::qtCopy(text);
  state_->set(text);
}

void DataControlClipboard::copyPrimary(const std::string& text) {
  if (!state_->alive() || state_->version < 2) return Handover::copyPrimary(text);
  state_->setPrimary(text);
}

bool DataControlClipboard::arrived() {
  auto& s = *state_;
  if (!s.alive()) return false;
  // The compositor has handled our selection once it answered what we sent after it.
  const bool answered = wl_display_roundtrip(s.display) >= 0;
  s.dispatch();
  // A null source after a copy means that it was cancelled, for example because another program
  // copied in the meantime. Before the first copy a live connection is enough.
  return answered && s.alive() && (s.source || !s.copied);
}

// ---- Xwayland -----------------------------------------------------------------------

struct XwaylandHandover::State final : QAbstractNativeEventFilter {
  double seconds = 3.0;
  xcb_connection_t* connection = nullptr;
  xcb_atom_t clipboard = 0;
  bool asked = false;  // another client asked our clipboard for its contents since the copy
  // The primary selection, where the paste reads it: the compositor takes
  // it over on its own, before the clipboard or after it.
  bool primaryCopied = false;
  bool primaryAsked = false;
  // Points to the loop on the stack of `arrived`, and is null outside that wait.
  QEventLoop* waiting = nullptr;

  // The primary selection counts only if it was copied too; otherwise the clipboard's request is
  // enough.
  bool taken() const { return asked && (!primaryCopied || primaryAsked); }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t" || !message) return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit only marks events sent by another client, so it is masked off before the
    // comparison.
    if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
    auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
    if (request->selection == clipboard)
      asked = true;
    else if (request->selection == XCB_ATOM_PRIMARY)
      primaryAsked = true;
    else
      return false;
    // The toolkit answers the request on its own; the wait ends after that.
    if (waiting && taken()) QTimer::singleShot(0, waiting, &QEventLoop::quit);
    // False passes the event on to Qt; swallowing it here would leave the request unanswered.
    return false;
  }
};

XwaylandHandover::XwaylandHandover(double seconds) : state_(std::make_unique<State>()) {
  state_->seconds = seconds;
  auto* x = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  state_->connection = x ? x->connection() : nullptr;
  if (!state_->connection) return;
  // 9 is the length of the name, and 0 has the server create the atom if it doesn't exist. Without
  // a reply `clipboard` stays 0 and `arrived` gives up at once.
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(state_->connection, xcb_intern_atom(state_->connection, 0, 9, "CLIPBOARD"), nullptr);
  if (reply) state_->clipboard = reply->atom;
  free(reply);
  QCoreApplication::instance()->installNativeEventFilter(state_.get());
}

XwaylandHandover::~XwaylandHandover() {
  if (state_->connection && QCoreApplication::instance())
    QCoreApplication::instance()->removeNativeEventFilter(state_.get());
}

void XwaylandHandover::copy(const std::string& text, bool) {
  // The flags are cleared before the toolkit takes the text, so requests for the earlier text
  // don't count. Clearing `primaryCopied` also means that `copyPrimary` has to come after `copy`,
  // or `arrived` won't wait for it.
  state_->asked = false;
  state_->primaryCopied = false;
  x11::qtCopy(text);
}

void XwaylandHandover::copyPrimary(const std::string& text) {
  state_->primaryAsked = false;
  state_->primaryCopied = true;
  Handover::copyPrimary(text);
}

bool XwaylandHandover::arrived() {
  auto& s = *state_;
  if (!s.connection || !s.clipboard) return false;
  // The request may already have come in since the copy; then there is no wait.
  if (s.taken()) return true;
  QEventLoop loop;
  s.waiting = &loop;
  // Ends the wait even if nobody asks: 3.0 s becomes 3000 ms.
  QTimer::singleShot(static_cast<int>(s.seconds * 1000), &loop, &QEventLoop::quit);
  // Clicks and keys are held back during the wait, while selection requests still come through to
  // the filter and the toolkit.
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  s.waiting = nullptr;
  // After a timeout this is false unless every request waited for has come.
  return s.taken();
}

std::shared_ptr<Handover> sessionHandover() {
  if (!x11::waylandSession()) return std::make_shared<ToolkitClipboard>();
  auto direct = std::make_shared<DataControlClipboard>();
  // Whether data-control works is found out by connecting; an unusable attempt is dropped on
  // return and its connection closed.
  if (direct->usable()) return direct;
  if (qGuiApp && qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
    return std::make_shared<XwaylandHandover>();
  // A native Wayland program without data-control: `false` makes `arrived` report that the text
  // won't reach the window in front.
  return std::make_shared<ToolkitClipboard>(false);
}

}  // namespace platform
