// The built program on the desktops' own compositors, as a user meets it: a
// take started from the tray menu (over the tray's D-Bus menu), recorded
// from a PulseAudio source that hears speech, and the text judged by what
// arrived in a real GTK 3 Wayland text view that has the focus.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "Support/App/Program.h"
#include "Support/Cohere/TinyCohere.h"
#include "Support/Cohere/TinySentencePiece.h"
#include "Support/Environment.h"
#include "Support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using testing_support::Line;
using testing_support::Program;
using testing_support::TempDir;

const std::string kHere = DESKTOP_TESTS_DIR;
// Debian's own, which has the GTK bindings (a python3 earlier on PATH may not).
const std::string kPython = "/usr/bin/python3";

bool waitUntil(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// The settings of a user past the setup who records from the test's speech
// source, and a tiny model that says "hello" for every frame.
void setUpLikeAUser(Program& p) {
  testing_support::writeText(p.dir / "config" / "Voxaro" / "Voxaro.conf",
                             "[General]\nlisten=false\nsetupDone=true\nmic=voxaro_speech_mic\n");
  namespace tc = testing_support::cohere;
  tc::TinyOptions model;
  model.oneHotToken = tc::tinyPieceId("\xE2\x96\x81hello");
  model.maxSequenceLength = 12;
  model.checkpointNames = true;
  model.quant = tensor::QuantParams{32, 8, tensor::QuantMode::Affine};
  tc::writeTinyCohere(p.dir / "models" / "cohere-transcribe-q4", model);
}

// The program's n-th "dictation" line, once it is in its log (within `seconds`).
std::optional<Line> nthDictation(Program& p, size_t n, double seconds) {
  std::optional<Line> last;
  waitUntil(
      [&] {
        size_t seen = 0;
        for (auto& l : p.log())
          if (l.at("event") == "dictation" && ++seen == n) last = l;
        return last.has_value();
      },
      seconds);
  return last;
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A process of the test's, stopped with it. Output goes to `log`.
struct Child {
  pid_t pid = -1;
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its children end with it
    if (posix_spawnp(&pid, a[0], &actions, &attr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  Child(Child&& o) noexcept : pid(o.pid) { o.pid = -1; }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid, o.pid);
    return *this;
  }
  ~Child() { stop(); }
  bool running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
  int wait() {
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void stop() {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  return env;
}

void put(std::vector<std::string>& env, const std::string& name, const std::optional<std::string>& value) {
  std::erase_if(env, [&](const std::string& v) { return v.rfind(name + "=", 0) == 0; });
  if (value) env.push_back(name + "=" + *value);
}

// A desktop: its compositor running, the Wayland socket's path, and
// Xwayland's display where it runs one.
struct Desktop {
  TempDir dir;
  std::vector<Child> children;
  std::string wayland, display, why;
  std::string xauthority;              // the cookie file Xwayland asks X programs for, where it asks for one
  std::function<std::string()> focus;  // which window has the focus, for failure messages
  std::function<void()> click;         // the user's click into a window that just opened, where one is needed
  bool layerShell = true;              // the compositor offers the layer-shell protocol
  std::vector<fs::path> services;      // what the desktop made the bus able to start, taken back at the end
  std::string current;                 // XDG_CURRENT_DESKTOP, as the desktop's session sets it
  std::string tray = "watch";          // how tray.py meets the tray: its own watcher, or the desktop's ("shell")
  std::vector<std::string> settings;   // the desktop's settings ("schema key") the test set, reset at the end
  std::function<void()> allow;         // the user, ready to answer the desktop's next remote desktop question
  virtual ~Desktop() {
    // Later tests meet the settings' defaults.
    for (const auto& setting : settings) testing_support::run("gsettings reset " + setting + " 2>/dev/null");
    // The services the bus started for this desktop end with it, so that
    // later tests meet the bus as they expect it.
    for (const auto& service : services) {
      const std::string name = service.stem();
      const std::string pid = testing_support::run(
          "dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
          "org.freedesktop.DBus.GetConnectionUnixProcessID string:" + name + " 2>/dev/null | awk '{print $2}'");
      if (const int n = std::atoi(pid.c_str()); n > 1) kill(n, SIGTERM);
      fs::remove(service);
    }
    if (!services.empty())
      testing_support::run("dbus-send --session --dest=org.freedesktop.DBus --type=method_call /org/freedesktop/DBus "
                           "org.freedesktop.DBus.ReloadConfig");
    for (auto it = children.rbegin(); it != children.rend(); ++it) it->stop();
  }
  bool up() const { return why.empty(); }
  std::string log() const {
    std::string all;
    for (auto& f : fs::directory_iterator(dir.path()))
      if (f.path().extension() == ".log") all += "--- " + f.path().filename().string() + "\n" + slurp(f.path());
    return all;
  }
};

// sway's headless backend, as scripts/test-env starts it, with Xwayland.
// sway refuses to run as root: then it runs as nobody.
std::unique_ptr<Desktop> sway() {
  auto d = std::make_unique<Desktop>();
  int status = 0;
  testing_support::run("command -v sway Xwayland swaymsg >/dev/null", &status);
  if (status != 0) {
    d->why = "sway or Xwayland is not installed (scripts/setup installs them)";
    return d;
  }
  const fs::path runtime = d->dir / "runtime";
  fs::create_directories(runtime);
  testing_support::writeText(d->dir / "config", "output HEADLESS-1 resolution 1280x800\nxwayland force\n");
  std::vector<std::string> as;
  if (getuid() == 0) {
    testing_support::run("chown -R 65534:65534 '" + d->dir.path().string() + "'");
    as = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  chmod(runtime.c_str(), 0700);
  chmod(d->dir.path().c_str(), 0755);
  std::vector<std::string> argv = as;
  for (auto s : {"sway", "-c"}) argv.push_back(s);
  argv.push_back((d->dir / "config").string());
  d->children.emplace_back(argv,
                           std::vector<std::string>{"PATH=" + std::string(getenv("PATH")), "HOME=" + d->dir.path().string(),
                                                    "XDG_RUNTIME_DIR=" + runtime.string(), "WLR_BACKENDS=headless",
                                                    "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"},
                           d->dir / "sway.log");
  std::string socket, ipc;
  waitUntil(
      [&] {
        for (auto& f : fs::directory_iterator(runtime)) {
          const std::string name = f.path().filename();
          if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos) socket = f.path();
          if (name.rfind("sway-ipc", 0) == 0) ipc = f.path();
        }
        return !socket.empty() && !ipc.empty();
      },
      10);
  if (socket.empty() || ipc.empty()) {
    d->why = "sway did not start: " + slurp(d->dir / "sway.log").substr(0, 400);
    return d;
  }
  d->wayland = socket;
  // Xwayland's display, from sway's own environment.
  const fs::path shown = d->dir / "display";
  std::string swaymsg;
  for (auto& s : as) swaymsg += s + " ";
  waitUntil(
      [&] {
        testing_support::run(swaymsg + "env XDG_RUNTIME_DIR='" + runtime.string() + "' swaymsg -s '" + ipc +
                             "' exec 'echo $DISPLAY > " + shown.string() + "' >/dev/null 2>&1");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string text = slurp(shown);
        d->display = text.substr(0, text.find('\n'));
        return d->display.size() > 1;
      },
      10);
  if (d->display.size() <= 1) {
    d->why = "sway's Xwayland did not start: " + slurp(d->dir / "sway.log").substr(0, 400);
    return d;
  }
  d->focus = [swaymsg, runtime, ipc] {
    return testing_support::run(swaymsg + "env XDG_RUNTIME_DIR='" + runtime.string() + "' swaymsg -s '" + ipc +
                                "' -t get_tree | /usr/bin/python3 -c 'import json,sys\n"
                                "def walk(n):\n"
                                "  if n.get(\"focused\"): print(n.get(\"app_id\"), (n.get(\"window_properties\") or {}).get(\"class\"), n.get(\"name\"))\n"
                                "  for c in n.get(\"nodes\", []) + n.get(\"floating_nodes\", []): walk(c)\n"
                                "walk(json.load(sys.stdin))'");
  };
  // Xwayland lets in only the user who started the compositor; the test's
  // own user is let in, as a desktop lets in its user's programs.
  if (getuid() == 0) {
    waitUntil(
        [&] {
          testing_support::run(swaymsg + "env XDG_RUNTIME_DIR='" + runtime.string() + "' swaymsg -s '" + ipc +
                               "' exec 'xhost +si:localuser:root' >/dev/null 2>&1");
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          int status = 0;
          testing_support::run("DISPLAY=" + d->display + " XAUTHORITY=/dev/null xdpyinfo >/dev/null 2>&1", &status);
          return status == 0;
        },
        10);
  }
  return d;
}

// The X display of the Xwayland that `parent` started, from its command line.
std::string xwaylandOf(pid_t parent) {
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(Xwayland)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    std::string cmdline = slurp(e.path() / "cmdline");
    for (size_t at = 0; at < cmdline.size();) {
      const std::string arg = cmdline.substr(at, cmdline.find('\0', at) - at);
      if (arg.size() > 1 && arg[0] == ':') return arg;
      at += arg.size() + 1;
    }
  }
  return {};
}

// KWin's virtual backend with Xwayland, and the desktop portal with KDE's
// backend on the test's private bus, activated from there as a Plasma
// session's bus would. Debian's kwin_wayland carries a file capability that
// a container may refuse to run; a plain copy runs.
// `layout`: the keyboard layouts, the first one active ("ru", "ru,us"); the
// default keymap when empty.
std::unique_ptr<Desktop> kwin(const std::string& layout = {}) {
  auto d = std::make_unique<Desktop>();
  const char* services = getenv("MURMELO_TEST_DBUS_SERVICES");
  const fs::path portal = "/usr/libexec/xdg-desktop-portal";
  const fs::path kde = "/usr/share/dbus-1/services/org.freedesktop.impl.portal.desktop.kde.service";
  if (!fs::exists("/usr/bin/kwin_wayland") || !fs::exists(portal) || !fs::exists(kde)) {
    d->why = "kwin_wayland, xdg-desktop-portal or xdg-desktop-portal-kde is not installed (scripts/setup installs them)";
    return d;
  }
  if (!services) {
    d->why = "the test environment's bus has no service folder (run under scripts/test-env)";
    return d;
  }
  for (const char* name : {"org.freedesktop.portal.Desktop", "org.freedesktop.impl.portal.desktop.kde",
                           "org.freedesktop.impl.portal.PermissionStore"}) {
    const fs::path to = fs::path(services) / (std::string(name) + ".service");
    fs::copy_file("/usr/share/dbus-1/services/" + std::string(name) + ".service", to,
                  fs::copy_options::overwrite_existing);
    d->services.push_back(to);
  }
  const fs::path runtime = d->dir / "runtime";
  fs::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  fs::copy_file("/usr/bin/kwin_wayland", d->dir / "kwin_wayland");
  auto env = environment();
  put(env, "XDG_RUNTIME_DIR", runtime.string());
  put(env, "WAYLAND_DISPLAY", std::nullopt);
  put(env, "DISPLAY", std::nullopt);
  put(env, "QT_QPA_PLATFORM", std::nullopt);
  // Read where no kxkbrc names layouts, as in a fresh Plasma account.
  put(env, "XKB_DEFAULT_LAYOUT", layout.empty() ? std::nullopt : std::optional<std::string>(layout));
  d->children.emplace_back(std::vector<std::string>{(d->dir / "kwin_wayland").string(), "--virtual", "--xwayland",
                                                    "--no-lockscreen", "--socket", "kwin-test", "--width", "1280",
                                                    "--height", "800"},
                           env, d->dir / "kwin.log");
  const pid_t pid = d->children.back().pid;
  waitUntil([&] { return fs::exists(runtime / "kwin-test") && !xwaylandOf(pid).empty(); }, 20);
  d->display = xwaylandOf(pid);
  if (!fs::exists(runtime / "kwin-test") || d->display.empty()) {
    const std::string log = slurp(d->dir / "kwin.log");  // its end says why; it starts with the OpenGL banner
    d->why = "KWin did not start: " + log.substr(log.size() > 600 ? log.size() - 600 : 0);
    return d;
  }
  d->wayland = (runtime / "kwin-test").string();
  d->current = "KDE";
  // What a Plasma session puts in the bus's activation environment.
  testing_support::run(
      "dbus-send --session --dest=org.freedesktop.DBus --type=method_call /org/freedesktop/DBus "
      "org.freedesktop.DBus.ReloadConfig && dbus-update-activation-environment XDG_CURRENT_DESKTOP=KDE "
      "WAYLAND_DISPLAY='" + d->wayland + "' XDG_RUNTIME_DIR='" + runtime.string() + "' QT_QPA_PLATFORM=wayland");
  return d;
}

// Xwayland's display and cookie file, where mutter (or GNOME Shell, which
// is mutter too) started it: from its process, else from the compositor's
// log, waiting up to `seconds` for it. Whether the display is known.
bool findXwayland(Desktop& d, pid_t pid, const fs::path& runtime, const std::string& log, double seconds) {
  waitUntil([&] { return !xwaylandOf(pid).empty(); }, seconds);
  d.display = xwaylandOf(pid);
  if (d.display.empty()) {
    const std::string text = slurp(d.dir / log);
    const size_t at = text.find("Using public X11 display ");
    if (at != std::string::npos) d.display = text.substr(at + 25, text.find_first_of(",\n", at + 25) - at - 25);
  }
  for (auto& f : fs::directory_iterator(runtime))
    if (f.path().filename().string().rfind(".mutter-Xwaylandauth", 0) == 0) d.xauthority = f.path();
  return !d.display.empty();
}

// mutter's headless backend with Xwayland, and the desktop portal with
// GNOME's backend on the test's private bus. With no gnome-shell, the
// portal asks its remote desktop question in a dialog of its own, which the
// user answers as `answer` says (consent.py: allow, or cancel).
std::unique_ptr<Desktop> mutter(const std::string& answer = "allow") {
  auto d = std::make_unique<Desktop>();
  const char* services = getenv("MURMELO_TEST_DBUS_SERVICES");
  if (!fs::exists("/usr/bin/mutter") ||
      !fs::exists("/usr/share/dbus-1/services/org.freedesktop.impl.portal.desktop.gnome.service")) {
    d->why = "mutter or xdg-desktop-portal-gnome is not installed (scripts/setup installs them)";
    return d;
  }
  if (!services) {
    d->why = "the test environment's bus has no service folder (run under scripts/test-env)";
    return d;
  }
  int found = 0;
  testing_support::run("/usr/bin/python3 -c 'import gi; gi.require_version(\"Atspi\", \"2.0\")' 2>/dev/null", &found);
  if (found != 0 || !fs::exists("/usr/share/dbus-1/services/org.a11y.Bus.service")) {
    d->why = "the accessibility bus or its Python bindings are not installed (scripts/setup installs at-spi2-core, "
             "gir1.2-atspi-2.0)";
    return d;
  }
  // The accessibility bus too, through which the test answers the portal's question.
  for (const char* name : {"org.freedesktop.portal.Desktop", "org.freedesktop.impl.portal.desktop.gnome",
                           "org.freedesktop.impl.portal.PermissionStore", "org.a11y.Bus"}) {
    const fs::path to = fs::path(services) / (std::string(name) + ".service");
    fs::copy_file("/usr/share/dbus-1/services/" + std::string(name) + ".service", to,
                  fs::copy_options::overwrite_existing);
    d->services.push_back(to);
  }
  const fs::path runtime = d->dir / "runtime";
  fs::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  auto env = environment();
  put(env, "XDG_RUNTIME_DIR", runtime.string());
  put(env, "WAYLAND_DISPLAY", std::nullopt);
  put(env, "DISPLAY", std::nullopt);
  d->children.emplace_back(std::vector<std::string>{"mutter", "--headless", "--wayland", "--virtual-monitor",
                                                    "1280x800", "--wayland-display", "mutter-test"},
                           env, d->dir / "mutter.log");
  const pid_t pid = d->children.back().pid;
  waitUntil([&] { return fs::exists(runtime / "mutter-test"); }, 20);
  if (!fs::exists(runtime / "mutter-test")) {
    d->why = "mutter did not start: " + slurp(d->dir / "mutter.log").substr(0, 400);
    return d;
  }
  d->wayland = (runtime / "mutter-test").string();
  // mutter starts Xwayland when the first X client comes; its display is in mutter's log.
  if (!findXwayland(*d, pid, runtime, "mutter.log", 2)) {
    d->why = "mutter's Xwayland display is not known: " + slurp(d->dir / "mutter.log").substr(0, 400);
    return d;
  }
  testing_support::run(
      "dbus-send --session --dest=org.freedesktop.DBus --type=method_call /org/freedesktop/DBus "
      "org.freedesktop.DBus.ReloadConfig && dbus-update-activation-environment XDG_CURRENT_DESKTOP=GNOME "
      "WAYLAND_DISPLAY='" + d->wayland + "' XDG_RUNTIME_DIR='" + runtime.string() + "' GDK_BACKEND=wayland");
  d->click = [env = env, wayland = d->wayland, log = d->dir / "click.log"] {
    auto e = env;
    put(e, "WAYLAND_DISPLAY", wayland);
    Child c({kPython, kHere + "/click.py"}, e, log);
    c.wait();
  };
  d->layerShell = false;
  // The user, ready to answer when the portal asks whether the program may type.
  auto user = env;
  put(user, "WAYLAND_DISPLAY", d->wayland);
  d->children.emplace_back(
      std::vector<std::string>{kPython, kHere + "/consent.py", (d->dir / "consent").string(), answer}, user,
      d->dir / "consent.log");
  return d;
}

// A desktop setting, through dconf on the test's bus as the desktop's own
// settings write it; reset when the desktop ends.
bool setting(Desktop& d, const std::string& schema, const std::string& key, const std::string& value) {
  int status = 0;
  testing_support::run("gsettings set " + schema + " " + key + " \"" + value + "\" 2>&1", &status);
  d.settings.push_back(schema + " " + key);
  return status == 0;
}

// GNOME Shell itself, as Debian 12's default session runs it, headless:
// its own system bus (nothing of the machine's), its settings through
// dconf, the AppIndicator extension as the tray, the desktop portal with
// GNOME's backend, and Xwayland. `layout`: the keyboard layouts, the first
// one active ("ru", "ru,us"); the default keymap when empty.
std::unique_ptr<Desktop> gnomeShell(const std::string& layout = {}) {
  auto d = std::make_unique<Desktop>();
  const char* services = getenv("MURMELO_TEST_DBUS_SERVICES");
  const std::string extension = "ubuntu-appindicators@ubuntu.com";
  const std::string shared = "/usr/share/dbus-1/services/";
  if (!fs::exists("/usr/bin/gnome-shell")) {
    d->why = "gnome-shell is not installed (scripts/setup installs it)";
    return d;
  }
  if (!fs::exists("/usr/share/gnome-shell/extensions/" + extension)) {
    d->why = "the AppIndicator extension is not installed (scripts/setup installs gnome-shell-extension-appindicator)";
    return d;
  }
  if (!fs::exists(shared + "ca.desrt.dconf.service")) {
    d->why = "dconf's service is not installed (scripts/setup installs dconf-service)";
    return d;
  }
  if (!fs::exists(shared + "org.freedesktop.impl.portal.desktop.gnome.service")) {
    d->why = "xdg-desktop-portal-gnome is not installed (scripts/setup installs it)";
    return d;
  }
  int found = 0;
  testing_support::run("/usr/bin/python3 -c 'import gi; gi.require_version(\"Atspi\", \"2.0\")' 2>/dev/null", &found);
  if (found != 0 || !fs::exists(shared + "org.a11y.Bus.service")) {
    d->why = "the accessibility bus or its Python bindings are not installed (scripts/setup installs at-spi2-core, "
             "gir1.2-atspi-2.0)";
    return d;
  }
  if (!services) {
    d->why = "the test environment's bus has no service folder (run under scripts/test-env)";
    return d;
  }
  // Where systemd keeps seats, mutter asks logind for one, which a test may
  // not: the folder is hidden from the shell in a mount namespace of its own.
  std::vector<std::string> argv = {"prlimit", "--core=0"};  // it may crash as it ends: no core file
  if (fs::exists("/run/systemd/seats")) {
    int hidden = 1;
    const std::string mount = "mount -t tmpfs -o size=4k murmelo-seats /run/systemd/seats";
    // As root in a namespace of its own; a normal user is root in a user
    // namespace only to mount, and back to their own ids in a nested one.
    const std::string back = getuid() == 0 ? std::string() : "unshare --map-user=" + std::to_string(getuid()) +
                                                                " --map-group=" + std::to_string(getgid()) + " ";
    std::vector<std::string> hide = {"unshare", "--mount", "sh", "-c", mount + " && exec " + back + "\"$@\"", "sh"};
    if (getuid() != 0) hide.insert(hide.begin() + 1, "--map-root-user");
    std::string probe;
    for (const auto& a : hide) probe += "'" + a + "' ";
    testing_support::run(probe + "true 2>&1", &hidden);
    if (hidden == 0) argv.insert(argv.end(), hide.begin(), hide.end());
    if (hidden != 0) {
      d->why = "/run/systemd/seats exists and cannot be hidden from the shell here (needs a mount namespace), so "
               "mutter would ask the machine's logind for a seat";
      return d;
    }
  }
  const fs::path runtime = d->dir / "runtime";
  fs::create_directories(runtime);
  chmod(runtime.c_str(), 0700);

  // The system bus the shell talks to: the test's own, open to all.
  const fs::path system = d->dir / "system-bus";
  testing_support::writeText(d->dir / "system.conf",
                             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n  <type>system</type>\n  <listen>unix:path=" + system.string() +
                                 "</listen>\n  <auth>EXTERNAL</auth>\n"
                                 "  <policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n</busconfig>\n");
  d->children.emplace_back(
      std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + (d->dir / "system.conf").string()},
      environment(), d->dir / "system-bus.log");
  if (!waitUntil([&] { return fs::exists(system); }, 10)) {
    d->why = "the shell's system bus did not start: " + slurp(d->dir / "system-bus.log").substr(0, 400);
    return d;
  }

  // What the session's bus may start for the desktop: dconf for its
  // settings, the portal, and the accessibility bus through which the test
  // answers the portal's question.
  testing_support::run("dbus-update-activation-environment XDG_CURRENT_DESKTOP=GNOME XDG_RUNTIME_DIR='" +
                       runtime.string() + "' GDK_BACKEND=wayland");
  for (const char* name : {"ca.desrt.dconf", "org.freedesktop.portal.Desktop",
                           "org.freedesktop.impl.portal.desktop.gnome", "org.freedesktop.impl.portal.PermissionStore",
                           "org.a11y.Bus"}) {
    const fs::path to = fs::path(services) / (std::string(name) + ".service");
    fs::copy_file(shared + name + ".service", to, fs::copy_options::overwrite_existing);
    d->services.push_back(to);
  }
  testing_support::run("dbus-send --session --dest=org.freedesktop.DBus --type=method_call /org/freedesktop/DBus "
                       "org.freedesktop.DBus.ReloadConfig");
  std::string sources;
  for (size_t at = 0; at < layout.size();) {
    const size_t comma = std::min(layout.find(',', at), layout.size());
    sources += std::string(sources.empty() ? "" : ", ") + "('xkb', '" + layout.substr(at, comma - at) + "')";
    at = comma + 1;
  }
  if ((!layout.empty() && !setting(*d, "org.gnome.desktop.input-sources", "sources", "[" + sources + "]")) ||
      !setting(*d, "org.gnome.shell", "enabled-extensions", "['" + extension + "']") ||
      !setting(*d, "org.gnome.shell", "disable-user-extensions", "false")) {
    d->why = "the desktop's settings could not be written through dconf";
    return d;
  }

  auto env = environment();
  put(env, "XDG_RUNTIME_DIR", runtime.string());
  put(env, "WAYLAND_DISPLAY", std::nullopt);
  put(env, "DISPLAY", std::nullopt);
  put(env, "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + system.string());
  put(env, "XDG_SESSION_TYPE", "wayland");
  put(env, "XDG_CURRENT_DESKTOP", "GNOME");
  for (auto s : {"gnome-shell", "--headless", "--wayland", "--virtual-monitor", "1280x800", "--wayland-display",
                 "gnome-shell-test"})
    argv.push_back(s);
  d->children.emplace_back(argv, env, d->dir / "gnome-shell.log");
  const pid_t pid = d->children.back().pid;
  const fs::path socket = runtime / "gnome-shell-test";
  // Up once its socket is there and the extension runs the tray's watcher.
  auto extensionState = [&] {
    return testing_support::run("gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell "
                                "--method org.gnome.Shell.Extensions.GetExtensionInfo " + extension + " 2>&1");
  };
  auto owner = [](const std::string& name) {
    return testing_support::run("dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus "
                                "/org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID string:" +
                                name + " 2>/dev/null | awk '{print $2}'");
  };
  if (!waitUntil([&] { return fs::exists(socket) && std::atoi(owner("org.kde.StatusNotifierWatcher").c_str()) == pid; },
                 40)) {
    const std::string log = slurp(d->dir / "gnome-shell.log");
    d->why = "GNOME Shell did not start with its tray (" + extensionState().substr(0, 600) + "): " +
             log.substr(log.size() > 1200 ? log.size() - 1200 : 0);
    return d;
  }
  d->wayland = socket.string();
  d->current = "GNOME";
  d->tray = "shell";
  d->layerShell = false;
  // The shell starts Xwayland with it; its display is in the log too.
  if (!findXwayland(*d, pid, runtime, "gnome-shell.log", 10)) {
    d->why = "GNOME Shell's Xwayland display is not known: " + slurp(d->dir / "gnome-shell.log").substr(0, 400);
    return d;
  }
  testing_support::run("dbus-update-activation-environment WAYLAND_DISPLAY='" + d->wayland + "' DISPLAY='" +
                       d->display + "' XAUTHORITY='" + d->xauthority + "'");
  // The X window in front, as the shell tells X programs; none while a Wayland one has the focus.
  d->focus = [x = "DISPLAY=" + d->display + " XAUTHORITY='" + d->xauthority + "' "] {
    const std::string active = testing_support::run(x + "xprop -root _NET_ACTIVE_WINDOW 2>&1");
    const size_t at = active.find("# ");
    if (at == std::string::npos) return active;
    const std::string id = active.substr(at + 2, active.find_first_of(",\n", at) - at - 2);
    return active + testing_support::run(x + "xprop -id " + id + " WM_CLASS WM_NAME 2>&1");
  };
  // A session starts in the overview; the user leaves it for the desktop.
  auto overview = [] {
    return testing_support::run("gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell --method "
                                "org.freedesktop.DBus.Properties.Get org.gnome.Shell OverviewActive 2>&1");
  };
  waitUntil([&] { return overview().find("true") != std::string::npos; }, 10);
  testing_support::run("gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell --method "
                       "org.freedesktop.DBus.Properties.Set org.gnome.Shell OverviewActive '<false>' >/dev/null 2>&1");
  if (!waitUntil([&] { return overview().find("false") != std::string::npos; }, 10)) {
    d->why = "GNOME Shell stayed in its overview: " + overview();
    return d;
  }
  // The user, ready to allow the first question of the portal; `allow`
  // again for each one after.
  d->allow = [d = d.get(), env] {
    auto user = env;
    put(user, "WAYLAND_DISPLAY", d->wayland);
    d->children.emplace_back(std::vector<std::string>{kPython, kHere + "/consent.py", (d->dir / "consent").string()},
                             user, d->dir / "consent.log");
  };
  d->allow();
  return d;
}

// A PulseAudio source that hears what is played into its sink: a null sink
// whose monitor is remapped into a source of its own, since the program
// leaves monitors out of its device list.
struct SpeechSource {
  std::vector<std::string> modules;
  SpeechSource() {
    int status = 0;
    const std::string sink = testing_support::run(
        "pactl load-module module-null-sink sink_name=voxaro_speech sink_properties=device.description=Speech",
        &status);
    if (status == 0) modules.push_back(sink.substr(0, sink.find('\n')));
    const std::string mic = testing_support::run(
        "pactl load-module module-remap-source master=voxaro_speech.monitor source_name=voxaro_speech_mic "
        "source_properties=device.description=Speech-Microphone",
        &status);
    if (status == 0) modules.push_back(mic.substr(0, mic.find('\n')));
    testing_support::run("pactl set-default-source voxaro_speech_mic");
  }
  ~SpeechSource() {
    testing_support::run("pactl set-default-source murmelo_sine");
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) testing_support::run("pactl unload-module " + *it);
  }
  bool ok() const { return modules.size() == 2; }
};

// GNOME's terminal server, started as `server`, on the session bus under a
// name of the test's own, as the session's bus would start it. The client
// hands its window to the server by that name, so it is returned only once
// the server has it; empty if it never does.
std::string gnomeTerminalServer(const std::vector<std::string>& env, const fs::path& log, Child& server) {
  const std::string id = "org.voxaro.TestTerminal" + std::to_string(getpid());
  server = Child({"/usr/libexec/gnome-terminal-server", "--app-id", id}, env, log);
  const bool owned = waitUntil(
      [&] {
        return testing_support::run("dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus "
                                    "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:" + id +
                                    " 2>/dev/null")
                   .find("true") != std::string::npos;
      },
      20);
  return owned ? id : std::string();
}

// The last text the text view showed; empty before any.
std::string shownText(const fs::path& log) {
  std::string text;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("text") && j["text"].is_string()) text = j["text"];
  }
  return text;
}

struct Mode {
  const char* name;
  bool xwayland;  // the program through Xwayland, else natively on Wayland
};

class OnSway : public ::testing::TestWithParam<Mode> {};
class OnKWin : public ::testing::TestWithParam<Mode> {};
class OnMutter : public ::testing::TestWithParam<Mode> {};
class OnGnomeShell : public ::testing::TestWithParam<Mode> {};

// Where the takes go: an X text view and then a Wayland one; the Wayland
// one alone; or a terminal, judged by the bytes that the program in it read.
// Or nowhere: no window is open. Or refused: a Wayland view, where the
// user did not let the program type.
enum class Into { textViews, waylandView, xterm, konsole, gnomeTerminal, nowhere, refused };

// How the user starts and stops a take: from the tray menu, with the
// start/stop shortcut pressed twice, holding the hold shortcut, or with the
// program's --toggle command twice (what a shortcut of the desktop's own
// settings runs where the portal gives no global keys), or with that
// shortcut itself, bound in the desktop's settings and pressed twice.
enum class By { tray, shortcut, hold, command, desktopKey };

// The user's keyboard (keys.py): evdev key codes pressed and released
// through the desktop's own input path, one line of them at a time.
struct Keyboard {
  fs::path fifo, out, log;
  Child child;
  int sent = 0;
  Keyboard(const fs::path& dir, const std::vector<std::string>& env)
      : fifo(dir / "keys"), out(dir / "keys.out"), log(dir / "keys.log") {
    mkfifo(fifo.c_str(), 0600);
    child = Child({kPython, kHere + "/keys.py", fifo.string(), out.string()}, env, log);
  }
  std::string why() const { return slurp(out) + slurp(log); }
  bool started() {
    waitUntil([&] { return slurp(out).find_first_of("sr") != std::string::npos; }, 30);
    return slurp(out).find("started") != std::string::npos;
  }
  // "down 29 56 57", "up 57 56 29": true once the desktop took them.
  bool send(const std::string& line) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    const std::string text = line + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) return false;
    const std::string done = "done " + std::to_string(++sent) + "\n";
    return waitUntil([&] { return slurp(out).find(done) != std::string::npos; }, 10);
  }
};
// Evdev key codes.
constexpr const char* kCtrl = "29";
constexpr const char* kAlt = "56";
constexpr const char* kSpace = "57";
constexpr const char* kV = "47";
constexpr const char* kD = "32";
// The keys the user gives the hold shortcut in the desktop's settings:
// their evdev codes, and Qt's number for them as KDE's settings store it.
// Not right Super alone, the program's own hold key: KWin 5.27 takes a
// lone modifier as a shortcut's key and never fires it.
constexpr const char* kSuper = "125";
constexpr const char* kH = "35";
constexpr const char* kHoldKeyQt = "0x10000048";  // Super+H

// Takes from the tray into an X program, then into a Wayland one; or into
// Debian's stock xterm, which binds no Control chord to paste.
// Into::refused: `refusal` is the reason the program gives.
void takesArrive(const std::function<std::unique_ptr<Desktop>()>& start, const Mode setup,
                 const Into into = Into::textViews, const By by = By::tray, const std::string& refusal = {}) {
  testing_support::requirePulse();
  testing_support::requireSessionBus();
  auto desktop = start();
  if (!desktop->up()) GTEST_SKIP() << desktop->why;
  int status = 0;
  testing_support::run("/usr/bin/python3 -c 'import gi; gi.require_version(\"Gtk\", \"3.0\"); from gi.repository import Gtk'",
                       &status);
  if (status != 0) GTEST_SKIP() << "GTK 3 for Python is not installed (scripts/setup installs python3-gi, gir1.2-gtk-3.0)";
  if (!setup.xwayland && !fs::exists("/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqwayland-generic.so"))
    GTEST_SKIP() << "Qt's Wayland backend is not installed (scripts/setup installs qt6-wayland)";
  SpeechSource speech;
  ASSERT_TRUE(speech.ok());

  TempDir here;
  const fs::path runtime = here / "runtime";
  fs::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  auto env = environment();
  put(env, "WAYLAND_DISPLAY", desktop->wayland);
  put(env, "XDG_RUNTIME_DIR", runtime.string());

  // The tray, as the desktop's panel has it.
  Child tray({kPython, kHere + "/tray.py", desktop->tray, (here / "tray").string()}, env, here / "tray.log");
  ASSERT_TRUE(waitUntil([&] { return slurp(here / "tray").find("ready") != std::string::npos; }, 10))
      << slurp(here / "tray.log");

  Program p;
  std::erase_if(p.env, [](const std::string& v) { return v.rfind("MURMELO_MIC=", 0) == 0; });
  put(p.env, "WAYLAND_DISPLAY", desktop->wayland);
  put(p.env, "XDG_SESSION_TYPE", "wayland");
  if (!desktop->current.empty()) put(p.env, "XDG_CURRENT_DESKTOP", desktop->current);
  if (setup.xwayland) {
    put(p.env, "DISPLAY", desktop->display);
    put(p.env, "QT_QPA_PLATFORM", std::nullopt);
  } else {
    // Asked for Wayland in a session that runs Xwayland too, as a user's does.
    put(p.env, "DISPLAY", desktop->display);
    put(p.env, "QT_QPA_PLATFORM", "wayland");
  }
  if (!desktop->xauthority.empty()) put(p.env, "XAUTHORITY", desktop->xauthority);
  setUpLikeAUser(p);
  testing_support::run("espeak-ng -w '" + (here / "speech.wav").string() +
                           "' 'Hello there, this is a dictation test for the program on a real desktop.'",
                       &status);
  ASSERT_EQ(status, 0);

  std::optional<Keyboard> keyboard;
  if (into == Into::refused || by == By::desktopKey) {
    // The user's own keyboard is there before the program asks to type:
    // one question of the desktop's at a time (GNOME's portal ends when a
    // question is answered while it destroys the dialog of the one before).
    keyboard.emplace(here.path(), env);
    ASSERT_TRUE(keyboard->started()) << keyboard->why() << desktop->log();
    if (desktop->allow) desktop->allow();  // then ready for the program's
  }
  p.start();
  ASSERT_TRUE(p.waitFor([](const Line& l) { return l.at("event") == "model loaded"; })) << p.text();
  ASSERT_TRUE(waitUntil([&] { return slurp(here / "tray").find("/") != std::string::npos; }, 20))
      << "the tray icon never registered\n" << p.text();
  // Asked for Wayland, the program stays there where the compositor has a
  // layer shell for the talk window, and says when it goes through Xwayland
  // instead.
  bool throughXwayland = false;
  for (auto& l : p.log())
    if (l.at("event") == "desktop" && l.at("state").rfind("through Xwayland", 0) == 0) throughXwayland = true;
  if (!setup.xwayland) {
    EXPECT_EQ(throughXwayland, !desktop->layerShell) << p.text();
  }

  auto menu = [&](const char* what, const std::string& label) {
    Child c({kPython, kHere + "/tray.py", what, (here / "tray").string(), label}, env, here / "click.log");
    return c.wait() == 0;
  };
  size_t takes = 0;
  auto dictated = [&](double seconds) { return nthDictation(p, takes, seconds); };
  if (by == By::command || by == By::desktopKey) {
    // The desktop has no GlobalShortcuts: the log and the Keys page say how to bind the command.
    EXPECT_TRUE(p.waitFor(
        [](const Line& l) {
          return l.at("event") == "desktop" &&
                 l.at("state").rfind("No global keys on this desktop: bind a key to the program's --toggle command",
                                     0) == 0;
        },
        30))
        << p.text() << desktop->log();
  }
  // The user binds Ctrl+Alt+D to the command in GNOME's keyboard settings
  // (a custom shortcut, run by the settings daemon's media keys, which the
  // shell grabs for it), with what the test's program needs to find its
  // running instance.
  std::optional<Child> mediaKeys;
  if (by == By::desktopKey) {
    if (!fs::exists("/usr/libexec/gsd-media-keys"))
      GTEST_SKIP() << "gsd-media-keys is not installed (scripts/setup installs gnome-settings-daemon)";
    std::string command = "env";
    for (const auto& v : p.env)
      if (v.rfind("MURMELO_", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0 || v.rfind("XDG_RUNTIME_DIR=", 0) == 0)
        command += " " + v;
    command += " " + testing_support::voxaroProgram() + " --toggle";
    const std::string keys = "org.gnome.settings-daemon.plugins.media-keys";
    const std::string custom = keys + ".custom-keybinding:/org/gnome/settings-daemon/plugins/media-keys/"
                                      "custom-keybindings/custom0/";
    ASSERT_TRUE(setting(*desktop, custom, "name", "'Voxaro'") &&
                setting(*desktop, custom, "command", "'" + command + "'") &&
                setting(*desktop, custom, "binding", "'<Control><Alt>d'") &&
                setting(*desktop, keys, "custom-keybindings",
                        "['/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/']"));
    auto session = env;
    put(session, "DISPLAY", desktop->display);
    if (!desktop->xauthority.empty()) put(session, "XAUTHORITY", desktop->xauthority);
    put(session, "XDG_SESSION_TYPE", "wayland");
    put(session, "XDG_CURRENT_DESKTOP", desktop->current);
    put(session, "G_MESSAGES_DEBUG", "all");  // says when the shell has the keys grabbed
    mediaKeys.emplace(std::vector<std::string>{"/usr/libexec/gsd-media-keys"}, session, here / "gsd-media-keys.log");
    ASSERT_TRUE(waitUntil(
        [&] { return slurp(here / "gsd-media-keys.log").find("Grab call completed!") != std::string::npos; }, 30))
        << slurp(here / "gsd-media-keys.log") << desktop->log();
    // The program's question has been answered too.
    ASSERT_TRUE(waitUntil(
        [&] {
          const std::string answers = slurp(desktop->dir / "consent");
          return answers.find("allowed ") != answers.rfind("allowed ");
        },
        30))
        << desktop->log();
  }
  // What the settings daemon did with the desktop's shortcut, for failure messages.
  auto mediaKeysSaid = [&] {
    std::string said;
    std::istringstream lines(slurp(here / "gsd-media-keys.log"));
    for (std::string line; std::getline(lines, line);)
      if (line.find("ccel") != std::string::npos || line.find("custom") != std::string::npos ||
          line.find("Launch") != std::string::npos || line.find("rab") != std::string::npos)
        said += line + "\n";
    return said.empty() ? said : "--- gsd-media-keys\n" + said;
  };
  if (by == By::shortcut || by == By::hold) {
    // The desktop has bound the program's shortcuts before the user presses them.
    auto bound = p.waitFor([](const Line& l) { return l.at("event") == "desktop"; }, 30);
    ASSERT_TRUE(bound && bound->at("state").find("; shortcut: Ctrl+Alt+Space") != std::string::npos)
        << p.text() << desktop->log();
    keyboard.emplace(here.path(), env);
    ASSERT_TRUE(keyboard->started()) << keyboard->why() << desktop->log();
  }
  if (by == By::hold) {
    // The program asks for the hold shortcut with no key: the user gives it one.
    Child settings({kPython, kHere + "/shortcut.py", "hold", kHoldKeyQt}, env, here / "shortcut.log");
    ASSERT_EQ(settings.wait(), 0) << slurp(here / "shortcut.log");
    // The program learns the key, as the log and the Keys page show it.
    EXPECT_TRUE(p.waitFor(
        [](const Line& l) {
          return l.at("event") == "desktop" && l.at("state").find("; hold key: Meta+H") != std::string::npos;
        },
        10))
        << p.text();
  }
  auto press = [&](const std::vector<std::string>& lines) {
    for (auto& l : lines)
      if (!keyboard->send(l)) return false;
    return true;
  };
  const std::string chord = std::string(kCtrl) + " " + kAlt + " " + kSpace;
  // One take as a user makes it: the tray menu's entry, speech, the entry
  // again; the shortcut, speech, the shortcut again; or the hold shortcut
  // held through the speech.
  auto take = [&]() -> std::optional<Line> {
    bool started = false;
    if (by == By::tray) started = menu("click", "Start talking");
    if (by == By::shortcut) {
      // Held a moment, past the keyboard's repeat delay, as a user may.
      started = press({"down " + chord});
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      started = press({std::string("up ") + kSpace + " " + kAlt + " " + kCtrl}) && started;
    }
    if (by == By::hold) started = press({std::string("down ") + kSuper + " " + kH});
    if (by == By::command) started = p.again({"--toggle"}) == 0;
    const std::string desktopKey = std::string(kCtrl) + " " + kAlt + " " + kD;
    const std::vector<std::string> pressDesktopKey = {"down " + desktopKey,
                                                      std::string("up ") + kD + " " + kAlt + " " + kCtrl};
    if (by == By::desktopKey) started = press(pressDesktopKey);
    if (!started || !menu("find", "Stop talking")) return std::nullopt;
    Child play({"paplay", "--device=voxaro_speech", (here / "speech.wav").string()}, env, here / "play.log");
    play.wait();
    ++takes;
    if (by == By::tray) return menu("click", "Stop talking") ? dictated(60) : std::nullopt;
    if (by == By::command) return p.again({"--toggle"}) == 0 ? dictated(60) : std::nullopt;
    if (by == By::desktopKey) return press(pressDesktopKey) ? dictated(60) : std::nullopt;
    // Let go slowly: the key first, the modifiers only once the program has its text.
    const bool stopped = by == By::shortcut ? press({"down " + chord, std::string("up ") + kSpace})
                                            : press({std::string("up ") + kH});
    if (!stopped) return std::nullopt;
    auto t = dictated(20);
    if (!press({by == By::shortcut ? std::string("up ") + kAlt + " " + kCtrl : std::string("up ") + kSuper}))
      return std::nullopt;
    return t ? t : dictated(60);
  };
  // A window the user dictates into, which takes the focus when it opens.
  auto open = [&](const std::string& name, bool x11) {
    auto e = env;
    put(e, "GDK_BACKEND", x11 ? "x11" : "wayland");
    put(e, "DISPLAY", x11 ? std::optional<std::string>(desktop->display) : std::nullopt);
    if (x11 && !desktop->xauthority.empty()) put(e, "XAUTHORITY", desktop->xauthority);
    Child c({kPython, kHere + "/textview.py", (here / name).string()}, e, here / (name + ".log"));
    if (desktop->click) {
      waitUntil([&] { return slurp(here / name).find("ready") != std::string::npos; }, 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // mapped and placed
      desktop->click();
    }
    waitUntil([&] { return slurp(here / name).find("focus") != std::string::npos; }, 20);
    return c;
  };
  auto arrives = [&](const std::string& name, const std::optional<Line>& t, std::string expected = {}) {
    if (!t)
      return testing::AssertionFailure() << "no take\n" << p.text() << slurp(here / "click.log") << mediaKeysSaid();
    if (t->at("text").empty()) return testing::AssertionFailure() << "an empty take\n" << p.text();
    // What the user sees: the take's text, once, in the window that has the focus.
    if (expected.empty()) expected = t->at("text");
    if (waitUntil([&] { return shownText(here / name) == expected; }, 10)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the window shows \"" << shownText(here / name) << "\", not \""
                                       << expected << "\"\n"
                                       << p.text() << desktop->log()
                                       << "--- focused: " << (desktop->focus ? desktop->focus() : "")
                                       << "--- the window's log\n" << slurp(here / name) << slurp(here / (name + ".log"));
  };

  if (into == Into::nowhere) {
    auto t = take();
    ASSERT_TRUE(t) << p.text() << slurp(here / "click.log");
    EXPECT_EQ(t->at("paste"), "copied only: no window had the keyboard focus, so no paste key was sent");
    return;
  }

  if (into == Into::xterm || into == Into::konsole || into == Into::gnomeTerminal) {
    // stock xterm (an X client), Konsole and GNOME's terminal (Wayland clients)
    const char* program = into == Into::xterm ? "xterm" : into == Into::konsole ? "konsole" : "gnome-terminal";
    int found = 0;
    testing_support::run(std::string("command -v ") + program + " >/dev/null", &found);
    if (found != 0 || (into == Into::gnomeTerminal && !fs::exists("/usr/libexec/gnome-terminal-server")))
      GTEST_SKIP() << program << " is not installed (scripts/setup installs it)";
    // What the terminal hands the program in it, byte by byte, as typed.
    const fs::path typed = here / "terminal-typed";
    // Focus reporting on (ESC [ ? 1004 h): the terminal then types ESC [ I
    // when its window gets the focus, which tells the test when it has it.
    const std::string command =
        "printf '\\033[?1004h'; stty -icanon -iexten -echo; exec cat > '" + typed.string() + "'";
    const auto arrived = [&] {
      std::string text = slurp(typed);
      for (const std::string focus : {"\x1b[I", "\x1b[O"})
        for (size_t at; (at = text.find(focus)) != std::string::npos;) text.erase(at, focus.size());
      return text;
    };
    auto e = env;
    put(e, "DISPLAY", desktop->display);
    if (!desktop->xauthority.empty()) put(e, "XAUTHORITY", desktop->xauthority);
    std::vector<std::string> argv = {"xterm", "-e", "/bin/sh", "-c", command};
    if (into == Into::konsole) {
      put(e, "QT_QPA_PLATFORM", "wayland");
      argv = {"konsole", "--nofork", "--separate", "-e", "/bin/sh", "-c", command};
    }
    std::optional<Child> server;
    if (into == Into::gnomeTerminal) {
      put(e, "GDK_BACKEND", "wayland");
      put(e, "GSETTINGS_BACKEND", "memory");  // its profile's defaults, and nothing of it kept
      server.emplace();
      const std::string id = gnomeTerminalServer(e, here / "gnome-terminal-server.log", *server);
      ASSERT_FALSE(id.empty()) << slurp(here / "gnome-terminal-server.log");
      argv = {"gnome-terminal", "--app-id", id, "--wait", "--", "/bin/sh", "-c", command};
    }
    Child terminal(argv, e, here / "terminal.log");
    const char* shown = into == Into::xterm ? "XTerm" : "";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(typed) && (!desktop->focus || desktop->focus().find(shown) !=
                                                                                      std::string::npos); },
                          30))
        << program << " did not get the focus: " << (desktop->focus ? desktop->focus() : "")
        << slurp(here / "terminal.log");
    // Bare mutter focuses nothing by itself: the user clicks into the
    // window, again while it has not come up under the pointer yet.
    if (desktop->click) {
      waitUntil(
          [&] {
            if (slurp(typed).find("\x1b[I") != std::string::npos) return true;
            desktop->click();
            return waitUntil([&] { return slurp(typed).find("\x1b[I") != std::string::npos; }, 2);
          },
          30);
    }
    auto t = take();
    ASSERT_TRUE(t) << p.text() << slurp(here / "click.log");
    ASSERT_FALSE(t->at("text").empty()) << p.text();
    // Not a literal ^V (0x16): the paste, as the user sees it.
    EXPECT_TRUE(waitUntil([&] { return arrived() == t->at("text"); }, 10))
        << program << " got \"" << arrived() << "\", not \"" << t->at("text") << "\"\n"
        << p.text() << desktop->log() << "--- focused: " << (desktop->focus ? desktop->focus() : "") << "--- PRIMARY on Wayland: "
        << testing_support::run("WAYLAND_DISPLAY='" + desktop->wayland + "' XDG_RUNTIME_DIR='" + runtime.string() +
                                "' timeout 5 wl-paste --primary --no-newline 2>&1")
        << "\n--- PRIMARY under X: "
        << testing_support::run("DISPLAY='" + desktop->display + "' GDK_BACKEND=x11 timeout 5 " + kPython +
                                " -c 'import gi; gi.require_version(\"Gtk\", \"3.0\"); from gi.repository "
                                "import Gtk, Gdk; print(Gtk.Clipboard.get(Gdk.SELECTION_PRIMARY).wait_for_text())' "
                                "2>&1");
    EXPECT_EQ(t->at("paste").rfind("pasted", 0), 0u) << t->at("paste");
    return;
  }

  if (into == Into::refused) {
    Child wayland = open("wayland-view", false);
    auto t = take();
    ASSERT_TRUE(t) << p.text() << slurp(here / "click.log");
    ASSERT_FALSE(t->at("text").empty()) << p.text();
    // The log says why nothing was typed: what the desktop answered.
    EXPECT_EQ(t->at("paste"), "copied only: " + refusal) << p.text() << desktop->log();
    // The Keys page's line, as the log has it.
    EXPECT_TRUE(p.waitFor(
        [&](const Line& l) {
          return l.at("event") == "desktop" && l.at("state").find("; typing refused: " + refusal) != std::string::npos;
        },
        10))
        << p.text();
    // Nothing was typed, and the words wait on the clipboard: the user's own Ctrl+V pastes them.
    EXPECT_EQ(shownText(here / "wayland-view"), "") << desktop->log();
    // The program asks again after the take; its question has the focus
    // until the user has cancelled it, and the view has it back after.
    const auto count = [](const std::string& text, const std::string& what) {
      size_t n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_TRUE(waitUntil([&] { return count(slurp(desktop->dir / "consent"), "cancelled") >= 2; }, 30))
        << desktop->log();
    waitUntil([&] { return count(slurp(here / "wayland-view"), "\"focus\"") >= 2; }, 5);
    ASSERT_TRUE(press({std::string("down ") + kCtrl + " " + kV, std::string("up ") + kV + " " + kCtrl}))
        << keyboard->why();
    EXPECT_TRUE(arrives("wayland-view", t));
    return;
  }

  if (into == Into::waylandView) {
    Child wayland = open("wayland-view", false);
    auto t = take();
    EXPECT_TRUE(arrives("wayland-view", t));
    if (t) {
      EXPECT_EQ(t->at("paste").rfind("pasted", 0), 0u) << t->at("paste");
    }
    return;
  }

  // An X program (as xterm is), then a Wayland one after it: the X window
  // has had the focus, which is when Xwayland's clipboard and the
  // compositor's can take each other's place.
  {
    Child x = open("x11-view", true);
    auto t = take();
    EXPECT_TRUE(arrives("x11-view", t));
    if (t) { EXPECT_EQ(t->at("paste").rfind("pasted", 0), 0u) << t->at("paste"); }
  }
  Child wayland = open("wayland-view", false);
  std::string shown;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto t = take();
    if (t) shown += t->at("text");  // each paste goes in after the one before
    EXPECT_TRUE(arrives("wayland-view", t, shown));
    if (t) { EXPECT_EQ(t->at("paste").rfind("pasted", 0), 0u) << t->at("paste"); }
  }
}

TEST_P(OnSway, ATakeFromTheTrayArrivesInTheFocusedWindow) { takesArrive(sway, GetParam()); }
TEST_P(OnSway, ATakeFromTheTrayArrivesInStockXterm) { takesArrive(sway, GetParam(), Into::xterm); }
// sway lists its windows: with none active, no key could reach one.
TEST_P(OnSway, WithNoWindowInFrontATakeIsCopiedAndSaysWhy) { takesArrive(sway, GetParam(), Into::nowhere); }
TEST_P(OnKWin, ATakeFromTheTrayArrivesInTheFocusedWindow) { takesArrive([] { return kwin(); }, GetParam()); }
// KWin names no window in front to its clients: terminals get a chord that
// pastes there too, never the literal ^V of Control+V.
TEST_P(OnKWin, ATakeFromTheTrayArrivesInStockXterm) { takesArrive([] { return kwin(); }, GetParam(), Into::xterm); }
TEST_P(OnKWin, ATakeFromTheTrayArrivesInKonsole) { takesArrive([] { return kwin(); }, GetParam(), Into::konsole); }
TEST_P(OnMutter, ATakeFromTheTrayArrivesInStockXterm) { takesArrive([] { return mutter(); }, GetParam(), Into::xterm); }
// GNOME's terminal pastes the primary selection, which mutter takes over
// from Xwayland apart from the clipboard.
TEST_P(OnMutter, ATakeFromTheTrayArrivesInGnomeTerminal) {
  takesArrive([] { return mutter(); }, GetParam(), Into::gnomeTerminal);
}
// GNOME 43's portal has no GlobalShortcuts: a key of the desktop's own
// settings runs the program's toggle command, twice per take.
TEST_P(OnMutter, ATakeByTheToggleCommandArrivesInTheFocusedWindow) {
  takesArrive([] { return mutter(); }, GetParam(), Into::waylandView, By::command);
}
// A layout without V, alone or active beside a Latin one: the paste keys
// are ones that every layout has.
TEST_P(OnKWin, ATakeArrivesWithARussianLayout) {
  for (const char* layout : {"ru", "ru,us"}) {
    SCOPED_TRACE(layout);
    takesArrive([layout] { return kwin(layout); }, GetParam(), Into::waylandView);
  }
}
TEST_P(OnMutter, ATakeFromTheTrayArrivesInTheFocusedWindow) { takesArrive([] { return mutter(); }, GetParam()); }
// The user cancels GNOME's question: nothing is typed, and the program
// says what the desktop answered.
TEST_P(OnMutter, WhereTheUserDidNotAllowTypingATakeIsCopiedAndSaysWhy) {
  const std::pair<const char*, const char*> answers[] = {
      {"cancel", "the desktop refused to let the program type (RemoteDesktop portal), so no paste key was sent"},
  };
  for (const auto& [answer, refusal] : answers) {
    SCOPED_TRACE(answer);
    takesArrive([answer = std::string(answer)] { return mutter(answer); }, GetParam(), Into::refused, By::tray,
                refusal);
  }
}
// GNOME Shell, Debian 12's default desktop: the tray is the AppIndicator
// extension's, which the shell's menus click as the user does.
TEST_P(OnGnomeShell, ATakeFromTheTrayArrivesInTheFocusedWindow) {
  takesArrive([] { return gnomeShell(); }, GetParam());
}
// Terminals paste with Shift+Insert from the primary selection, which the
// shell takes over from Xwayland by itself: not a literal ^V.
TEST_P(OnGnomeShell, ATakeFromTheTrayArrivesInStockXterm) {
  takesArrive([] { return gnomeShell(); }, GetParam(), Into::xterm);
}
TEST_P(OnGnomeShell, ATakeFromTheTrayArrivesInGnomeTerminal) {
  takesArrive([] { return gnomeShell(); }, GetParam(), Into::gnomeTerminal);
}
TEST_P(OnGnomeShell, ATakeArrivesWithARussianLayout) {
  for (const char* layout : {"ru", "ru,us"}) {
    SCOPED_TRACE(layout);
    takesArrive([layout] { return gnomeShell(layout); }, GetParam(), Into::waylandView);
  }
}
// GNOME 43's portal has no GlobalShortcuts: the user binds a key to the
// program's toggle command in the desktop's settings and presses it twice.
TEST_P(OnGnomeShell, ATakeByTheDesktopsOwnShortcutArrivesInTheFocusedWindow) {
  takesArrive([] { return gnomeShell(); }, GetParam(), Into::waylandView, By::desktopKey);
}
// Pressed as a user presses it, on KWin's own input path: the shortcut
// starts a take, pressed again it stops it, and the text arrives.
TEST_P(OnKWin, ATakeByTheShortcutArrivesInTheFocusedWindow) {
  takesArrive([] { return kwin(); }, GetParam(), Into::textViews, By::shortcut);
}
// The hold shortcut, given a key in KDE's settings, held through the speech.
TEST_P(OnKWin, ATakeByTheHoldShortcutArrivesInTheFocusedWindow) {
  takesArrive([] { return kwin(); }, GetParam(), Into::textViews, By::hold);
}

// The start/stop shortcut through KDE's own GlobalShortcuts portal: bound,
// with the trigger KDE reports, and said so in the log.
TEST_P(OnKWin, KdesPortalBindsTheShortcut) {
  testing_support::requireSessionBus();
  const Mode setup = GetParam();
  auto desktop = kwin();
  if (!desktop->up()) GTEST_SKIP() << desktop->why;
  Program p;
  put(p.env, "WAYLAND_DISPLAY", desktop->wayland);
  put(p.env, "XDG_SESSION_TYPE", "wayland");
  put(p.env, "XDG_CURRENT_DESKTOP", "KDE");
  if (setup.xwayland) {
    put(p.env, "DISPLAY", desktop->display);
    put(p.env, "QT_QPA_PLATFORM", std::nullopt);
  } else {
    put(p.env, "DISPLAY", std::nullopt);
    put(p.env, "QT_QPA_PLATFORM", "wayland");
  }
  testing_support::writeText(p.dir / "config" / "Voxaro" / "Voxaro.conf", "[General]\nlisten=false\nsetupDone=true\n");
  p.start();
  auto launch = p.waitFor([](const Line& l) { return l.at("event") == "launch"; }, 60);
  ASSERT_TRUE(launch) << p.text() << desktop->log();
  EXPECT_EQ(launch->at("desktop").rfind("Wayland: keys through the GlobalShortcuts portal", 0), 0u)
      << launch->at("desktop");
  auto bound = p.waitFor([](const Line& l) { return l.at("event") == "desktop"; }, 30);
  ASSERT_TRUE(bound) << p.text() << desktop->log();
  EXPECT_NE(bound->at("state").find("; shortcut: Ctrl+Alt+Space"), std::string::npos) << bound->at("state");
}

// ---- X11: Xvfb and openbox, the program as an X11 session starts it -------------

// An X server of the test's own with a real window manager, as an X11
// desktop has; the display number comes from Xvfb itself.
std::unique_ptr<Desktop> x11() {
  auto d = std::make_unique<Desktop>();
  int status = 0;
  testing_support::run("command -v Xvfb openbox xprop xdotool >/dev/null", &status);
  if (status != 0) {
    d->why = "Xvfb, openbox, xprop or xdotool is not installed (scripts/setup installs them)";
    return d;
  }
  d->children.emplace_back(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24",
                                                    "-nolisten", "tcp", "-noreset"},
                           environment(), d->dir / "xvfb.log");
  waitUntil(
      [&] {
        std::istringstream lines(slurp(d->dir / "xvfb.log"));
        for (std::string line; std::getline(lines, line);)
          if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) d->display = ":" + line;
        return !d->display.empty();
      },
      10);
  if (d->display.empty()) {
    d->why = "Xvfb did not start: " + slurp(d->dir / "xvfb.log").substr(0, 400);
    return d;
  }
  auto env = environment();
  put(env, "DISPLAY", d->display);
  put(env, "WAYLAND_DISPLAY", std::nullopt);
  d->children.emplace_back(std::vector<std::string>{"openbox", "--sm-disable"}, env, d->dir / "openbox.log");
  const std::string x = "DISPLAY=" + d->display + " ";
  if (!waitUntil([&] { return testing_support::run(x + "xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
                                  .find("window id") != std::string::npos; },
                 10)) {
    d->why = "openbox did not take the screen: " + slurp(d->dir / "openbox.log").substr(0, 400);
    return d;
  }
  d->focus = [x] {
    const std::string active = testing_support::run(x + "xprop -root _NET_ACTIVE_WINDOW 2>/dev/null");
    const size_t at = active.find("# ");
    if (at == std::string::npos) return std::string("no active window");
    return testing_support::run(x + "xprop -id " + active.substr(at + 2, active.find_first_of(",\n", at) - at - 2) +
                                " WM_CLASS 2>/dev/null");
  };
  return d;
}

// A program the user dictates into on X11, and how its text is read: what
// a terminal hands the program running in it, or what an editor shows.
// `nothing`: no window of any program is open.
enum class Target { xterm, gtk, featherpad, gnomeTerminal, konsole, nothing };

struct X11Take {
  const char* name;
  Target target;
  const char* wmClass;  // in the active window's WM_CLASS once it has the focus
  By by;                // the shortcut or the hold key
  double holdAfter;     // seconds the hand holds the stopping shortcut before it lets go
};

std::string x11Missing(Target t) {
  int status = 0;
  switch (t) {
    case Target::xterm: testing_support::run("command -v xterm >/dev/null", &status); break;
    case Target::gtk:
      testing_support::run(kPython + " -c 'import gi; gi.require_version(\"Gtk\", \"3.0\")' 2>/dev/null", &status);
      break;
    case Target::featherpad: testing_support::run("command -v featherpad >/dev/null", &status); break;
    case Target::gnomeTerminal:
      testing_support::run("command -v gnome-terminal >/dev/null && test -x /usr/libexec/gnome-terminal-server",
                           &status);
      break;
    case Target::konsole: testing_support::run("command -v konsole >/dev/null", &status); break;
    case Target::nothing: break;
  }
  if (status == 0) return {};
  static const char* names[] = {"xterm", "python3-gi with GTK 3", "featherpad", "gnome-terminal", "konsole"};
  return std::string(names[static_cast<int>(t)]) + " is not installed (scripts/setup installs it)";
}

// Takes started and stopped as a user does on an X11 desktop, each into its
// program, judged by what arrived there.
void x11TakesArrive(const std::vector<X11Take>& takes) {
  testing_support::requirePulse();
  testing_support::requireSessionBus();
  for (const auto& t : takes)
    if (const std::string why = x11Missing(t.target); !why.empty()) GTEST_SKIP() << t.name << ": " << why;
  auto desktop = x11();
  if (!desktop->up()) GTEST_SKIP() << desktop->why;
  SpeechSource speech;
  ASSERT_TRUE(speech.ok());
  TempDir here;
  auto env = environment();
  put(env, "DISPLAY", desktop->display);
  put(env, "WAYLAND_DISPLAY", std::nullopt);
  put(env, "XDG_SESSION_TYPE", "x11");
  put(env, "GDK_BACKEND", "x11");
  put(env, "QT_QPA_PLATFORM", "xcb");
  put(env, "GSETTINGS_BACKEND", "memory");
  const std::string x = "DISPLAY=" + desktop->display + " ";

  Program p;
  std::erase_if(p.env, [](const std::string& v) { return v.rfind("MURMELO_MIC=", 0) == 0; });
  put(p.env, "DISPLAY", desktop->display);
  put(p.env, "WAYLAND_DISPLAY", std::nullopt);
  put(p.env, "XDG_SESSION_TYPE", "x11");
  put(p.env, "QT_QPA_PLATFORM", "xcb");
  setUpLikeAUser(p);
  int status = 0;
  testing_support::run("espeak-ng -w '" + (here / "speech.wav").string() + "' 'Hello there, this is a dictation test.'",
                       &status);
  ASSERT_EQ(status, 0);
  p.start();
  ASSERT_TRUE(p.waitFor([](const Line& l) { return l.at("event") == "model loaded"; })) << p.text();
  // The shortcut is the program's on this X server.
  ASSERT_TRUE(p.waitFor(
      [](const Line& l) {
        if (l.at("event") != "launch") return false;
        for (const auto& [key, value] : l)
          if (key.rfind("tap key ", 0) == 0) return value == "registered";
        return false;
      },
      10))
      << p.text();

  auto xdotool = [&](const std::string& args) {
    int s = 0;
    testing_support::run(x + "xdotool " + args + " 2>&1", &s);
    return s == 0;
  };
  // The talk window shows while the take records: the program's only visible window here.
  auto recording = [&] {
    return waitUntil([&] { return !testing_support::run(x + "xdotool search --onlyvisible --pid " +
                                                        std::to_string(p.pid) + " 2>/dev/null").empty(); },
                     10);
  };
  size_t count = 0;
  auto dictated = [&](double seconds) { return nthDictation(p, count, seconds); };
  // Keys down, held a moment as a hand holds them, let go in reverse.
  const std::string chordDown = "keydown Control_L keydown Alt_L keydown space";
  const std::string chordUp = "keyup space keyup Alt_L keyup Control_L";
  auto take = [&](const X11Take& t) -> std::optional<Line> {
    const bool started = t.by == By::shortcut ? xdotool(chordDown + " sleep 0.15 " + chordUp)
                                              : xdotool("keydown Super_R");
    if (!started || !recording()) return std::nullopt;
    Child play({"paplay", "--device=voxaro_speech", (here / "speech.wav").string()}, env, here / "play.log");
    play.wait();
    ++count;
    const bool stopped = t.by == By::shortcut
                             ? xdotool(chordDown + " sleep " + std::to_string(t.holdAfter) + " " + chordUp)
                             : xdotool("keyup Super_R");
    if (!stopped) return std::nullopt;
    return dictated(60);
  };

  auto logs = [&] {
    std::string all;
    for (auto& f : fs::directory_iterator(here.path()))
      if (f.path().extension() == ".log") all += "--- " + f.path().filename().string() + "\n" + slurp(f.path());
    return all;
  };
  for (const auto& t : takes) {
    SCOPED_TRACE(t.name);
    const fs::path typed = here / (std::string(t.name) + ".typed");
    std::vector<Child> programs;
    std::function<std::string()> arrived = [&] { return slurp(typed); };
    switch (t.target) {
      case Target::xterm:
        programs.emplace_back(std::vector<std::string>{"xterm", "-e", "/bin/sh", "-c",
                                                       "stty -icanon -echo; exec cat > '" + typed.string() + "'"},
                              env, here / "xterm.log");
        break;
      case Target::gtk:
        programs.emplace_back(std::vector<std::string>{kPython, kHere + "/textview.py", typed.string()}, env,
                              here / "textview.log");
        arrived = [&] { return shownText(typed); };
        break;
      case Target::featherpad:
        testing_support::writeText(typed, "");
        programs.emplace_back(std::vector<std::string>{"featherpad", "--standalone", typed.string()}, env,
                              here / "featherpad.log");
        // What the editor holds, saved to its file as the user saves it
        // (it ends the file with a line break of its own).
        arrived = [&] {
          xdotool("key ctrl+s");
          std::string text = slurp(typed);
          if (!text.empty() && text.back() == '\n') text.pop_back();
          return text;
        };
        break;
      case Target::gnomeTerminal: {
        programs.emplace_back();
        const std::string id = gnomeTerminalServer(env, here / "gnome-terminal-server.log", programs.back());
        ASSERT_FALSE(id.empty()) << slurp(here / "gnome-terminal-server.log");
        programs.emplace_back(std::vector<std::string>{"gnome-terminal", "--app-id", id, "--wait", "--", "sh", "-c",
                                                       "stty -icanon -echo; exec cat > '" + typed.string() + "'"},
                              env, here / "gnome-terminal.log");
        break;
      }
      case Target::konsole:
        programs.emplace_back(std::vector<std::string>{"konsole", "--separate", "--nofork", "-e", "sh", "-c",
                                                       "stty -icanon -echo; exec cat > '" + typed.string() + "'"},
                              env, here / "konsole.log");
        break;
      case Target::nothing: break;
    }
    if (t.target == Target::nothing) {
      ASSERT_TRUE(waitUntil([&] { return desktop->focus().find("WM_CLASS(STRING)") == std::string::npos; }, 10))
          << desktop->focus();
    } else {
      ASSERT_TRUE(waitUntil([&] { return (t.target == Target::gtk ? slurp(typed).find("focus") != std::string::npos
                                                                  : fs::exists(typed)) &&
                                         desktop->focus().find(t.wmClass) != std::string::npos; },
                            30))
          << "the program did not get the focus: " << desktop->focus() << desktop->log() << logs();
    }
    auto l = take(t);
    ASSERT_TRUE(l) << "no take\n" << p.text();
    ASSERT_FALSE(l->at("text").empty()) << p.text();
    if (t.target == Target::nothing) {
      // No window could take the keys: only copied, and the log says why.
      EXPECT_EQ(l->at("paste"), "copied only: no window had the keyboard focus, so no paste key was sent");
      continue;
    }
    EXPECT_TRUE(waitUntil([&] { return arrived() == l->at("text"); }, 10))
        << "arrived: \"" << arrived() << "\", not \"" << l->at("text") << "\"\n"
        << p.text() << desktop->log() << logs() << "--- focused: " << desktop->focus();
    EXPECT_EQ(l->at("paste").rfind("pasted", 0), 0u) << l->at("paste");
    for (auto it = programs.rbegin(); it != programs.rend(); ++it) it->stop();
  }
}

// The start/stop shortcut pressed as a hand presses it, into a terminal, a
// GTK editor and a Qt editor; once the hand lets go only well after the
// words are ready; once with no window open at all.
TEST(OnX11, TakesByTheShortcutArriveInXtermAndGtkAndQtEditors) {
  x11TakesArrive({{"xterm", Target::xterm, "XTerm", By::shortcut, 0.15},
                  {"gtk", Target::gtk, "Textview.py", By::shortcut, 0.15},
                  {"featherpad", Target::featherpad, "FeatherPad", By::shortcut, 0.15},
                  {"gtk-late", Target::gtk, "Textview.py", By::shortcut, 1.2},
                  {"no window", Target::nothing, "", By::shortcut, 0.15}});
}

// The hold key, into the desktops' own terminals, which paste with
// Ctrl+Shift+V and drop a paste whose clipboard they have not learnt yet.
TEST(OnX11, TakesByTheHoldKeyArriveInGnomeTerminalAndKonsole) {
  x11TakesArrive({{"gnome-terminal", Target::gnomeTerminal, "Gnome-terminal", By::hold, 0},
                  {"konsole", Target::konsole, "konsole", By::hold, 0}});
}

INSTANTIATE_TEST_SUITE_P(Desktop, OnGnomeShell,
                         ::testing::Values(Mode{"ThroughXwayland", true}, Mode{"Natively", false}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Desktop, OnMutter,
                         ::testing::Values(Mode{"ThroughXwayland", true}, Mode{"Natively", false}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Desktop, OnKWin,
                         ::testing::Values(Mode{"ThroughXwayland", true}, Mode{"Natively", false}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Desktop, OnSway,
                         ::testing::Values(Mode{"ThroughXwayland", true}, Mode{"Natively", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
