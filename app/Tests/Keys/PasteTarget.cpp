// A line edit in a process of its own, the window a paste is aimed at. It
// says "ready" once it has the keyboard focus and "text:<text>" on every
// change; it ends when its standard input closes or after 30 s.
#include <QApplication>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLineEdit edit;
  edit.setWindowTitle("paste target");
  edit.resize(400, 40);
  edit.move(0, 0);
  edit.show();
  edit.activateWindow();
  edit.setFocus();

  QObject::connect(&edit, &QLineEdit::textChanged, [](const QString& text) {
    std::printf("text:%s\n", text.toUtf8().constData());
    std::fflush(stdout);
  });
  bool ready = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (ready) return;
    if (!edit.isActiveWindow() || !edit.hasFocus()) {
      edit.activateWindow();
      return;
    }
    ready = true;
    std::printf("ready\n");
    std::fflush(stdout);
  });
  poll.start(20);

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[64];
    if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) app.quit();
  });
  QTimer::singleShot(30000, &app, &QApplication::quit);
  return app.exec();
}
