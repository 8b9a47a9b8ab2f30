// The Qt half of the paste, kept apart from Xlib's macros.
#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QWindow>
#include <string>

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
