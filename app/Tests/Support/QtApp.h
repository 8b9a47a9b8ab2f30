#pragma once

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include "Environment.h"

namespace testing_support {

// The one application object of a test program, made on first use on the
// test environment's X server and kept to the end.
inline QApplication& qtApp() {
  static int argc = 1;
  static char name[] = "voxaro-tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Drags `window` by the spot `local` in it: the left button pressed there,
// moved by `by` and let go, then the events that follow handled.
inline void dragWindow(QWidget& window, QPoint local, QPoint by) {
  const QPoint g = window.mapToGlobal(local);
  const auto mouse = [&](QEvent::Type type, QPoint global, Qt::MouseButtons buttons) {
    QMouseEvent e(type, QPointF(window.mapFromGlobal(global)), QPointF(global), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(&window, &e);
  };
  mouse(QEvent::MouseButtonPress, g, Qt::LeftButton);
  mouse(QEvent::MouseMove, g + by, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, g + by, Qt::NoButton);
  QApplication::processEvents();
}

}  // namespace testing_support
