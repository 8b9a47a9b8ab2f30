// The paste and the talk window against real programs on an X server of the
// tests' own that runs a real window manager (openbox): Debian's stock
// xterm, a GTK 3 text view and a Qt plain-text editor, under the keyboard
// layouts us, de and ru. What counts is the text each program says arrived.
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <QStringList>

#include "Murmelo/Wave+Talk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <optional>
#include <string>
#include <vector>

#include "Murmelo/Keys.h"
#include "Support/Environment.h"
#include "X11Helpers.h"

namespace {

// ---- the desktop: Xvfb and openbox, started once for the whole program ----------

struct DesktopProcesses {
  pid_t xvfb = 0, wm = 0;
  std::string why;  // why it did not start; empty when it runs
} desktop;

bool onPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

pid_t spawn(const std::vector<std::string>& args, int keepFd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = 0;
}

// Polls `done` every 20 ms for up to `seconds`: for starting servers only.
bool poll(const std::function<bool()>& done, double seconds) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (done()) return true;
    usleep(20000);
  }
  return done();
}

void startDesktop() {
  for (const char* program : {"Xvfb", "openbox", "setxkbmap"})
    if (!onPath(program)) {
      desktop.why = std::string(program) + " is not installed (scripts/setup installs it)";
      return;
    }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    desktop.why = "no pipe for Xvfb's display number";
    return;
  }
  desktop.xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten",
                        "tcp", "-noreset"},
                       fds[1]);
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0) {
    char c = 0;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    desktop.why = "Xvfb did not start";
    stop(desktop.xvfb);
    return;
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);
  // The X11 layer, as on an X11 desktop.
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  desktop.wm = spawn({"openbox", "--sm-disable"});
  Display* d = XOpenDisplay(nullptr);
  const bool managed = d && poll([&] { return XGetSelectionOwner(d, XInternAtom(d, "WM_S0", False)) != None; }, 10);
  if (d) XCloseDisplay(d);
  if (!managed) {
    desktop.why = "openbox did not take the screen";
    stop(desktop.wm);
    stop(desktop.xvfb);
  }
}

// ---- what the tests read of the X server ---------------------------------------------

std::optional<Window> windowProperty(Display* d, Window w, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<Window> value;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data && format == 32 && count == 1)
    value = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return value;
}

struct Focus {
  Window active = None;  // _NET_ACTIVE_WINDOW
  Window input = None;   // XGetInputFocus
  bool operator==(const Focus&) const = default;
};

Focus focusOf(Display* d) {
  Focus f;
  f.active = windowProperty(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW").value_or(None);
  int revert = 0;
  XGetInputFocus(d, &f.input, &revert);
  return f;
}

std::optional<unsigned long> cardinal(Display* d, Window w, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> value;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data && format == 32 && count == 1)
    value = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return value;
}

// The window the window manager manages for a process, by its _NET_WM_PID.
Window windowOf(Display* d, qint64 pid) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window found = None;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 1024, False, XA_WINDOW,
                         &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    const auto* windows = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < count && found == None; ++i)
      if (cardinal(d, windows[i], "_NET_WM_PID") == static_cast<unsigned long>(pid)) found = windows[i];
  }
  if (data) XFree(data);
  return found;
}

// Whether `w` is `top` or lies inside it.
bool within(Display* d, Window w, Window top) {
  for (int depth = 0; w != None && w != PointerRoot && depth < 32; ++depth) {
    if (w == top) return true;
    Window root = None, parent = None, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
    if (children) XFree(children);
    w = parent;
  }
  return false;
}

// Whether the window manager says `w` is active and the keyboard focus is in it.
bool focusIn(Display* d, Window w) {
  const Focus f = focusOf(d);
  return f.active == w && within(d, f.input, w);
}

// Asks the window manager to activate a window, as a pager does.
void activate(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

std::string classOf(Display* d, Window w) {
  XClassHint hint{nullptr, nullptr};
  std::string out;
  if (w != None && XGetClassHint(d, w, &hint)) {
    out = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return out;
}

// ---- the programs a paste is aimed at ------------------------------------------------

enum class Kind { xterm, gtk, qt };

const char* nameOf(Kind k) {
  switch (k) {
    case Kind::xterm: return "xterm";
    case Kind::gtk: return "GTK 3 text view";
    case Kind::qt: return "Qt plain-text editor";
  }
  return "";
}

// Why a program cannot run here, or empty. The clients run on Debian's
// python, which has its GTK bindings.
std::string missing(Kind k) {
  if (k == Kind::xterm && !onPath("xterm")) return "xterm is not installed (scripts/setup installs it)";
  if (k == Kind::gtk) {
    int status = 0;
    testing_support::run("/usr/bin/python3 -c 'import gi; gi.require_version(\"Gtk\", \"3.0\"); from gi.repository import Gtk'"
                         " 2>/dev/null",
                         &status);
    if (status != 0) return "python3-gi with GTK 3 is not installed (scripts/setup installs it)";
  }
  return {};
}

class Client {
 public:
  Client(Kind kind, const std::string& dir) : kind_(kind) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString clients = QStringLiteral(KEYS_CLIENTS);
    switch (kind) {
      case Kind::xterm:
        log_ = QString::fromStdString(dir) + QStringLiteral("/xterm.log");
        QFile::remove(log_);
        process_.setProgram(QStringLiteral("xterm"));
        process_.setArguments({QStringLiteral("-geometry"), QStringLiteral("80x10+0+0"), QStringLiteral("-e"),
                               QStringLiteral("/usr/bin/python3"), clients + QStringLiteral("/tty-log.py"), log_});
        break;
      case Kind::gtk:
        process_.setProgram(QStringLiteral("/usr/bin/python3"));
        process_.setArguments({clients + QStringLiteral("/gtk-text-view.py")});
        break;
      case Kind::qt:
        process_.setProgram(QStringLiteral(KEYS_PASTE_TARGET));
        process_.setArguments({QStringLiteral("plain")});
        break;
    }
    process_.start();
  }
  ~Client() {
    if (kind_ == Kind::xterm) {
      QFile end(log_ + QStringLiteral(".end"));
      end.open(QIODevice::WriteOnly);
    }
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished(1000);
  }

  // Whether it says it has the keyboard focus.
  bool ready() {
    return keys_testing::waitUntil([&] { return read().first; }, 15);
  }
  qint64 pid() const { return process_.processId(); }
  // The text it holds (what arrived in a terminal).
  std::string text() { return read().second; }
  bool waitForText(const std::string& want) {
    return keys_testing::waitUntil([&] { return text() == want; }, 10);
  }

 private:
  std::pair<bool, std::string> read() {
    if (kind_ == Kind::xterm) {
      QFile file(log_);
      if (!file.open(QIODevice::ReadOnly)) return {false, {}};
      const std::string all = file.readAll().toStdString();
      if (all.rfind("ready\n", 0) != 0) return {false, {}};
      return {true, all.substr(6)};
    }
    while (process_.canReadLine()) {
      const std::string line = process_.readLine().chopped(1).toStdString();
      if (line == "ready") ready_ = true;
      if (line.rfind("text:", 0) == 0) text_ = line.substr(5);
    }
    return {ready_, text_};
  }

  Kind kind_;
  QProcess process_;
  QString log_;
  bool ready_ = false;
  std::string text_;
};

// ---- the tests -----------------------------------------------------------------------

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop.why.empty()) GTEST_SKIP() << desktop.why;
    keys_testing::ensureApplication();
    murmelo::Paster::use(&paste);
    dir = testing_support::run("mktemp -d");
    while (!dir.empty() && dir.back() == '\n') dir.pop_back();
    ASSERT_TRUE(layout("us"));
  }
  void TearDown() override {
    murmelo::Paster::use(nullptr);
    if (!dir.empty()) testing_support::run("rm -rf '" + dir + "'");
  }
  bool layout(const char* name) {
    int status = 0;
    testing_support::run(std::string("setxkbmap ") + name + " 2>&1", &status);
    user.sync();
    return status == 0;
  }
  // Gives the client's window the focus through the window manager, which
  // then has also dealt with every window that came and went before, and
  // returns that window.
  Window focusOn(Client& client) {
    Display* d = user.display();
    Window w = None;
    EXPECT_TRUE(keys_testing::waitUntil([&] { return (w = windowOf(d, client.pid())) != None; }))
        << "the window manager never managed the program's window";
    activate(d, w);
    EXPECT_TRUE(keys_testing::waitUntil([&] { return focusIn(d, w); })) << "the program's window never got the focus";
    return w;
  }
  // Shows the talk window the way the program does and waits until it is on screen.
  void showPanel(QWidget& panel) {
    panel.show();
    panel.raise();
    ASSERT_TRUE(keys_testing::waitUntil([&] {
      XWindowAttributes a{};
      return XGetWindowAttributes(user.display(), panel.winId(), &a) && a.map_state == IsViewable;
    }));
    // The window manager reacts to a map at once: give it the chance to
    // take the focus, as it would if the window were one it manages.
    const Focus before = focusOf(user.display());
    keys_testing::waitUntil([&] { return !(focusOf(user.display()) == before); }, 0.5);
  }

  platform::X11Paste paste;
  keys_testing::User user;
  std::string dir;
};

// What a take said, with letters that no key of the layouts types alone.
const std::string kTake = "Grüße aus Köln: 3 Äpfel, ещё чай & „Zitate“.";

TEST_F(Desktop, ATakeArrivesExactlyInEachProgramUnderEachLayoutWhileTheTalkWindowShows) {
  murmelo::TalkState talk;
  talk.setPanelOpen(true);
  talk.setPhase(murmelo::TalkPhase::recording);
  murmelo::TalkHost panel(talk);
  panel.move(500, 600);
  // The programs run all along, as on a desktop; the user switches layouts.
  std::vector<std::pair<Kind, std::unique_ptr<Client>>> clients;
  for (Kind kind : {Kind::xterm, Kind::gtk, Kind::qt}) {
    if (const std::string why = missing(kind); !why.empty()) {
      ADD_FAILURE() << nameOf(kind) << ": " << why;
      continue;
    }
    clients.emplace_back(kind, std::make_unique<Client>(kind, dir));
    ASSERT_TRUE(clients.back().second->ready()) << nameOf(kind) << " never had the keyboard focus";
  }
  Display* d = user.display();
  for (const char* name : {"us", "de", "ru"}) {
    ASSERT_TRUE(layout(name)) << name;
    for (auto& [kind, client] : clients) {
      SCOPED_TRACE(std::string(name) + ", " + nameOf(kind));
      const Window w = focusOn(*client);
      if (kind == Kind::xterm) { EXPECT_EQ(classOf(d, w), "XTerm"); }
      const std::string before = client->text();

      showPanel(panel);
      // Window managers that focus every window that maps (sway's Xwayland
      // does) leave an unmanaged one alone; openbox honours the input hint.
      XWindowAttributes a{};
      ASSERT_TRUE(XGetWindowAttributes(d, panel.winId(), &a));
      EXPECT_TRUE(a.override_redirect) << "the talk window is left to the window manager";
      EXPECT_TRUE(focusIn(d, w)) << "the talk window took the focus";
      EXPECT_EQ(QGuiApplication::focusWindow(), nullptr);

      EXPECT_EQ(murmelo::Paster::paste(kTake, true), murmelo::PasteOutcome::pasted) << murmelo::Paster::why();
      EXPECT_TRUE(client->waitForText(before + kTake)) << "arrived: \"" << client->text().substr(before.size()) << '"';
      EXPECT_TRUE(focusIn(d, w));
      EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString(), kTake);
      if (kind == Kind::xterm) {
        EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection).toStdString(), kTake)
            << "xterm pastes PRIMARY";
      }
      panel.hide();
    }
  }
}

TEST_F(Desktop, DraggingTheTalkWindowMovesItAndLeavesTheFocusWithTheProgram) {
  Client client(Kind::qt, dir);
  ASSERT_TRUE(client.ready());
  const Window focus = focusOn(client);
  murmelo::TalkState talk;
  talk.setPanelOpen(true);
  murmelo::TalkHost panel(talk);
  panel.move(300, 400);
  showPanel(panel);
  const QPoint start = panel.pos();
  Display* d = user.display();
  XTestFakeMotionEvent(d, -1, start.x() + 130, start.y() + 32, CurrentTime);
  user.button(1, true);
  for (int step = 1; step <= 4; ++step) {
    XTestFakeMotionEvent(d, -1, start.x() + 130 + 10 * step, start.y() + 32 + 5 * step, CurrentTime);
    user.sync();
    keys_testing::waitUntil([&] { return panel.pos() == start + QPoint(10 * step, 5 * step); }, 2);
  }
  user.button(1, false);
  user.sync();
  EXPECT_TRUE(keys_testing::waitUntil([&] { return panel.pos() == start + QPoint(40, 20); }))
      << panel.pos().x() << "," << panel.pos().y();
  EXPECT_TRUE(focusIn(d, focus)) << "a press on the talk window took the focus";
  EXPECT_EQ(QGuiApplication::focusWindow(), nullptr);
}

// A window of ours that takes the focus but no text, and the keys it got.
class KeyLog : public QWidget {
 public:
  KeyLog() { setFocusPolicy(Qt::StrongFocus); }
  std::vector<int> keys;

 protected:
  void keyPressEvent(QKeyEvent* e) override { keys.push_back(e->key()); }
};

TEST_F(Desktop, WhileAWindowOfOurOwnHasTheFocusNoKeyGoesToTheDesktop) {
  Client client(Kind::qt, dir);
  ASSERT_TRUE(client.ready());
  Display* d = user.display();
  auto focusOurs = [&](QWidget& window) {
    window.show();
    window.activateWindow();
    window.setFocus();
    ASSERT_TRUE(keys_testing::waitUntil([&] { return window.winId() && window.isVisible(); }));
    activate(d, window.winId());
    ASSERT_TRUE(keys_testing::waitUntil(
        [&] { return focusIn(d, window.winId()) && QGuiApplication::focusWindow() == window.windowHandle(); }))
        << "the window manager did not give our window the focus";
  };

  // A window of ours without a text field: only copied, and it says why.
  {
    KeyLog ours;
    focusOurs(ours);
    EXPECT_EQ(murmelo::Paster::paste("not for us", true), murmelo::PasteOutcome::copied);
    EXPECT_EQ(murmelo::Paster::why(), platform::ownWindowFocusedWhy);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "not for us");
    // A marker typed after it is the first key our window gets.
    user.tap("x");
    user.sync();
    ASSERT_TRUE(keys_testing::waitUntil([&] { return !ours.keys.empty(); }));
    EXPECT_EQ(ours.keys, std::vector<int>{Qt::Key_X});
  }

  // A text field of ours (the setup's try-it box): the text arrives there.
  {
    QLineEdit box;
    focusOurs(box);
    EXPECT_EQ(murmelo::Paster::paste(kTake, true), murmelo::PasteOutcome::pasted);
    EXPECT_TRUE(keys_testing::waitUntil([&] { return box.text().toStdString() == kTake; })) << box.text().toStdString();
  }
  EXPECT_EQ(client.text(), "") << "the other program got something";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const bool listing = GTEST_FLAG_GET(list_tests);
  if (!listing) startDesktop();
  const int status = RUN_ALL_TESTS();
  stop(desktop.wm);
  stop(desktop.xvfb);
  return status;
}
