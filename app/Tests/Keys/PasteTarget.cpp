// A text field in a process of its own, the window a paste is aimed at: a
// line edit, or with the argument "plain" a QPlainTextEdit. It says "ready"
// once it has the keyboard focus and "text:<text>" (newlines as \n) on every
// change; it ends when its standard input closes or after 120 s.
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {
void say(const QString& text) {
  QString line = text;
  line.replace(QLatin1Char('\n'), QLatin1String("\\n"));
  std::printf("text:%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const bool plain = argc > 1 && std::strcmp(argv[1], "plain") == 0;
  QWidget* edit = nullptr;
  if (plain) {
    auto* text = new QPlainTextEdit;
    QObject::connect(text, &QPlainTextEdit::textChanged, [text] { say(text->toPlainText()); });
    edit = text;
  } else {
    auto* line = new QLineEdit;
    QObject::connect(line, &QLineEdit::textChanged, [](const QString& t) { say(t); });
    edit = line;
  }
  edit->setWindowTitle("paste target");
  edit->resize(400, plain ? 160 : 40);
  edit->move(0, 0);
  edit->show();
  edit->activateWindow();
  edit->setFocus();

  bool ready = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (ready) return;
    if (!edit->isActiveWindow() || !edit->hasFocus()) {
      edit->activateWindow();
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
  QTimer::singleShot(120000, &app, &QApplication::quit);
  const int status = app.exec();
  delete edit;
  return status;
}
