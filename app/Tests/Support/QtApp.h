#pragma once

#include <QApplication>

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

}  // namespace testing_support
