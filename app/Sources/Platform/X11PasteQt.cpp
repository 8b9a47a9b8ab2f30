// The Qt half of the paste, kept apart from Xlib's macros.
#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QTimer>
#include <QWindow>
#include <string>
#include <xcb/xcb.h>

#include "X11Paste.h"

namespace platform::x11 {

void qtCopy(const std::string& text, bool primary) {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  QGuiApplication::clipboard()->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                                        primary ? QClipboard::Selection : QClipboard::Clipboard);
}

bool qtOwnsWindow(unsigned long id) {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  for (QWindow* w : QGuiApplication::allWindows())
    if (w->handle() && w->winId() == id) return true;  // only windows that exist on the server
  return false;
}

bool qtPasteToSelf() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  // The program's own focused widget, as a real Control+V would reach it.
  QObject* target = QGuiApplication::focusObject();
  if (!target) target = QGuiApplication::focusWindow();
  if (!target) return false;
  QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, "\x16"));
  QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyRelease, Qt::Key_V, Qt::ControlModifier, "\x16"));
  return true;
}

namespace {

// Notes when another client last asked one of our selections for its
// contents; the toolkit answers each request itself.
struct SelectionAsks final : QAbstractNativeEventFilter {
  QElapsedTimer* clock = nullptr;
  qint64 last = 0;  // ms on `clock`
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t" || !message) return false;
    if ((static_cast<xcb_generic_event_t*>(message)->response_type & 0x7f) == XCB_SELECTION_REQUEST)
      last = clock->elapsed();
    return false;
  }
};

}  // namespace

bool qtServeUntil(const std::function<bool()>& ready, double quiet, double limit) {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return ready();
  QElapsedTimer clock;
  clock.start();
  SelectionAsks asks;
  asks.clock = &clock;
  QCoreApplication::instance()->installNativeEventFilter(&asks);
  const auto quietMs = static_cast<qint64>(quiet * 1000), limitMs = static_cast<qint64>(limit * 1000);
  bool held = false;
  QEventLoop loop;
  QTimer tick;
  // The keyboard's state has no event of its own to wait on here: it is
  // looked at every 10 ms, as briefly as a key is ever held.
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    held = ready();
    if ((held && clock.elapsed() - asks.last >= quietMs) || clock.elapsed() >= limitMs) loop.quit();
  });
  tick.start(10);
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  QCoreApplication::instance()->removeNativeEventFilter(&asks);
  return held;
}

}  // namespace platform::x11

namespace platform {

bool ownWindowFocused() {
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) && QGuiApplication::focusWindow() != nullptr;
}

bool ownTextFieldFocused() {
  if (!ownWindowFocused()) return false;
  QObject* focus = QGuiApplication::focusObject();
  if (!focus) return false;
  QInputMethodQueryEvent query(Qt::ImEnabled);
  QCoreApplication::sendEvent(focus, &query);
  return query.value(Qt::ImEnabled).toBool();
}

}  // namespace platform
