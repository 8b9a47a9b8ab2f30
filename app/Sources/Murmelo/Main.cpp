// The program's entry: the one-job modes first, then the tray application.
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Murmelo/Modes.h"
#include "Murmelo/Seed.h"
#include "Platform/QtMainQueue.h"

int main(int argc, char** argv) {
  // Copied before Qt sees them: QApplication removes the arguments it knows.
  std::vector<std::string> args(argv, argv + argc);

  if (auto mode = murmelo::scanModes(args)) {
    switch (mode->kind) {
      case murmelo::Mode::seed: {
        std::error_code ec;
        auto dir = std::filesystem::absolute(mode->values[0], ec);
        return murmelo::Seed::write(ec ? std::filesystem::path(mode->values[0]) : dir);
      }
      case murmelo::Mode::download:
      case murmelo::Mode::play:
        std::fputs("voxaro: this mode is not available in this build\n", stdout);
        return 2;
    }
  }

  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  platform::QtMainQueue mainQueue;
  platform::setMainQueue(&mainQueue);

  QSystemTrayIcon tray;
  QMenu menu;
  menu.addAction("Quit Voxaro", &app, &QCoreApplication::quit);
  tray.setContextMenu(&menu);
  tray.setToolTip("Voxaro");
  tray.show();
  return app.exec();
}
