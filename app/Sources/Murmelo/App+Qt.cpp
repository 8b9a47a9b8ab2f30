/*
 * Connects the application to Qt and the system: the talk window's view of the model, the three
 * windows, the tray and its menu, starting a program and decoding sound files. QtWindows::make has
 * to run before the windows are shown, moved or given edit keys. The tray asks for a fresh entry
 * list at each opening and hands the chosen entry back through a stored callback. The talk
 * window's place is kept in the defaults and applied again when the windows are made. Results of a
 * started program or a decoding come later, through callbacks run from a thread or queue.
 */
#include "App+Qt.h"

#include <QIconEngine>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWindow>
#include <cstring>
#include <sstream>
#include <thread>

#include "Murmelo/Theme.h"
#include "Platform/Files.h"
#include "Platform/Format.h"
#include "Platform/Json.h"
#include "Platform/X11Desktop.h"
#include "Speech/AudioFile.h"

extern char** environ;

namespace murmelo {

// ---- the talk window's view of the model -------------------------------------------

AppTalk::AppTalk(AppModel& model) : model_(model) {}

// Phases are matched one by one, so a phase added to the model needs a case here and in setPhase;
// without one here it shows as idle.
TalkPhase AppTalk::phase() const {
  switch (model_.phase()) {
    case Phase::idle: return TalkPhase::idle;
    case Phase::recording: return TalkPhase::recording;
    case Phase::working: return TalkPhase::working;
    case Phase::pasted: return TalkPhase::pasted;
    case Phase::failed: return TalkPhase::failed;
  }
  return TalkPhase::idle;
}

void AppTalk::setPhase(TalkPhase p) {
  switch (p) {
    case TalkPhase::idle: model_.show(Phase::idle); break;
    case TalkPhase::recording: model_.show(Phase::recording); break;
    case TalkPhase::working: model_.show(Phase::working); break;
    case TalkPhase::pasted: model_.show(Phase::pasted); break;
    case TalkPhase::failed: model_.show(Phase::failed); break;
  }
}

// Passes on only the fields the talk window knows; a change to another field gives no notice. The
// handle returned is the one the model gave.
std::shared_ptr<void> AppTalk::subscribe(std::function<void(Field)> notice) {
  return model_.subscribe([notice = std::move(notice)](const char* field) {
    // As a std::string the name is compared by its text, not by its address.
    const std::string f = field;
    if (f == fields::phase) notice(Field::phase);
    else if (f == fields::phaseAt) notice(Field::phaseAt);
    else if (f == fields::filmTime) notice(Field::filmTime);
    else if (f == fields::level) notice(Field::level);
    else if (f == fields::spectrum) notice(Field::spectrum);
    else if (f == fields::panelOpen) notice(Field::panelOpen);
    else if (f == fields::asking) notice(Field::asking);
  });
}

// ---- windows -------------------------------------------------------------------------

namespace {

// A window whose background drags it, as the title bar would.
class DragFilter final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::MouseButtonPress) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    auto* mouse = static_cast<QMouseEvent*>(event);
    // Only a left press on bare background counts. childAt finds a child at that point, so buttons
    // and labels keep their clicks.
    if (!widget || mouse->button() != Qt::LeftButton || widget->childAt(mouse->position().toPoint())) return false;
    // When the system takes over the move, true ends the press here; where it cannot, false lets
    // the press go on as usual. The handle is null until the native window exists.
    if (QWindow* handle = widget->window()->windowHandle()) return handle->startSystemMove();
    return false;
  }
};

QWidget* themedWindow(const QString& title, QSize size, Qt::WindowFlags flags,
                      const std::function<QWidget*(QWidget*)>& content, std::function<void()> done) {
  // The window has no parent, so the caller owns it; QtWindows deletes its windows in its
  // destructor.
  auto* w = new QWidget(nullptr, flags);
  w->setWindowTitle(title);
  w->setFixedSize(size);
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, QColor(18, 18, 20));
  pal.setColor(QPalette::WindowText, Theme::text());
  w->setPalette(pal);
  w->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(w);
  // An empty content function and one that returns null both lead to the plain window with its
  // title, and a Done button if done is set.
  if (QWidget* view = content ? content(w) : nullptr) {
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
  } else {
    // A window without its pages (tests, or a build without the views).
    auto* label = new QLabel(title, w);
    label->setAlignment(Qt::AlignCenter);
    label->setPalette(pal);
    layout->addStretch(1);
    layout->addWidget(label);
    if (done) {
      auto* button = new QPushButton(QStringLiteral("Done"), w);
      QObject::connect(button, &QPushButton::clicked, w, [done] { done(); });
      layout->addWidget(button, 0, Qt::AlignHCenter);
    }
    layout->addStretch(1);
  }
  w->installEventFilter(new DragFilter(w));
  return w;
}

// The available area leaves out panels and docks. On a free 1920 by 1080 screen the centre is
// (959, 539), so a 748 by 560 window goes to (585, 259). With no screen the window stays where it
// is.
void centre(QWidget* w) {
  if (QScreen* s = QGuiApplication::primaryScreen()) {
    const QRect area = s->availableGeometry();
    w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
  }
}

shell::Frame frameOf(const QRect& r) {
  return {static_cast<double>(r.x()), static_cast<double>(r.y()), static_cast<double>(r.width()),
          static_cast<double>(r.height())};
}

}  // namespace

QtWindows::QtWindows(TalkModel& talk, platform::Defaults& defaults, Content content)
    : talk_(talk), defaults_(defaults), content_(std::move(content)) {}

QtWindows::~QtWindows() {
  // The panel sends events while it is taken apart; by then it is no TalkHost
  // any more, and the filter must not look at it as one.
  if (panel_) panel_->removeEventFilter(this);
  delete settings_;
  delete setup_;
  delete panel_;
}

void QtWindows::darkAppearance() {
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(18, 18, 20));
  dark.setColor(QPalette::WindowText, Theme::text());
  dark.setColor(QPalette::Base, QColor(11, 11, 13));
  dark.setColor(QPalette::AlternateBase, QColor(24, 24, 28));
  dark.setColor(QPalette::Text, Theme::text());
  dark.setColor(QPalette::Button, QColor(31, 31, 36));
  dark.setColor(QPalette::ButtonText, Theme::text());
  dark.setColor(QPalette::ToolTipBase, QColor(31, 31, 36));
  dark.setColor(QPalette::ToolTipText, Theme::text());
  dark.setColor(QPalette::Highlight, QColor(0x0A, 0x84, 0xFF));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  // A default palette keeps the light theme's disabled colours, which on this
  // dark ground are brighter than the working items: the version line, say.
  const QColor dim(112, 112, 120);
  // setColor without a group fills active, inactive and disabled alike, so the disabled colours
  // must come after the lines above or be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText})
    dark.setColor(QPalette::Disabled, role, dim);
  dark.setColor(QPalette::Disabled, QPalette::Light, QColor(18, 18, 20));
  dark.setColor(QPalette::Disabled, QPalette::Window, QColor(18, 18, 20));
  dark.setColor(QPalette::Disabled, QPalette::Base, QColor(11, 11, 13));
  dark.setColor(QPalette::Disabled, QPalette::Button, QColor(31, 31, 36));
  QApplication::setPalette(dark);
}

// Builds all three windows hidden; the show functions bring them up later. setupDone goes to the
// setup pages and to the plain window's Done button, so both end setup the same way.
void QtWindows::make(std::function<void()> setupDone, std::function<void(double, double)> panelMoved) {
  panelMoved_ = std::move(panelMoved);
  settings_ = themedWindow(QStringLiteral("Voxaro"), QSize(748, 560),
                           Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint,
                           content_.settings, {});
  centre(settings_);
  // Setup has no close, minimise or zoom button: its pages end it.
  std::function<QWidget*(QWidget*)> setupContent;
  // The wrapper is made only around a real function: themedWindow tests whether content is
  // callable, and a lambda around an empty one would pass that test and throw when called.
  if (content_.setup)
    setupContent = [this, setupDone](QWidget* window) { return content_.setup(window, setupDone); };
  setup_ = themedWindow(QStringLiteral("Set up Voxaro"), QSize(416, 536),
                        Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint, setupContent, setupDone);
  centre(setup_);
  panel_ = new TalkHost(talk_);
  panel_->installEventFilter(this);
  applySavedFrame();
}

const EditKey kEditKeys[6] = {
    {"Undo", "undo", "Ctrl+Z"}, {"Redo", "redo", "Ctrl+Shift+Z"}, {"Cut", "cut", "Ctrl+X"},
    {"Copy", "copy", "Ctrl+C"}, {"Paste", "paste", "Ctrl+V"},      {"Select All", "selectAll", "Ctrl+A"},
};

void QtWindows::makeEditKeys() {
  // No menu bar shows it; its actions live in the settings and setup windows.
  // A focused text field takes its own standard keys first (Qt asks it before
  // any shortcut), so the actions only reach what has no key of its own.
  edit_ = std::make_unique<QMenu>(QStringLiteral("Edit"));
  // edit_ owns the actions, and the windows below only refer to them, so edit_ has to live as long
  // as the keys should work.
  for (const EditKey& k : kEditKeys) {
    QAction* action = edit_->addAction(QString::fromUtf8(k.title));
    action->setShortcut(QKeySequence(QString::fromLatin1(k.chord), QKeySequence::PortableText));
    action->setShortcutContext(Qt::WindowShortcut);
    const QByteArray slot = QByteArray(k.slot) + "()";
    QObject::connect(action, &QAction::triggered, edit_.get(), [name = QByteArray(k.slot), slot] {
      // The focus is looked up when the key is pressed, so one action serves whichever field has
      // it then. indexOfMethod wants the signature "undo()", while invokeMethod takes the bare
      // name "undo"; a widget without that slot is left alone.
      QWidget* focus = QApplication::focusWidget();
      if (focus && focus->metaObject()->indexOfMethod(slot.constData()) >= 0)
        QMetaObject::invokeMethod(focus, name.constData());
    });
    for (QWidget* window : {static_cast<QWidget*>(settings_), static_cast<QWidget*>(setup_)})
      if (window) window->addAction(action);
  }
}

bool QtWindows::eventFilter(QObject* watched, QEvent* event) {
  // placing_ marks a move made by applySavedFrame, which is neither saved nor reported while it is
  // set. The filter returns false in both cases, so the panel still handles its own events.
  if (watched == panel_ && event->type() == QEvent::Move && !placing_) {
    saveFrame();
    const QPoint at = panel_->pos();
    if (panelMoved_) panelMoved_(at.x(), at.y());
  }
  return false;
}

void QtWindows::saveFrame() {
  if (!panel_) return;
  const QRect f = panel_->geometry();
  QRect screen;
  if (QScreen* s = panel_->screen()) screen = s->availableGeometry();
  std::ostringstream text;
  // Eight whole numbers: the panel's x, y, width and height, then its screen's available area, as
  // in "100 80 300 60 0 0 1920 1080". With no screen the last four are 0.
  text << f.x() << ' ' << f.y() << ' ' << f.width() << ' ' << f.height() << ' ' << screen.x() << ' ' << screen.y()
       << ' ' << screen.width() << ' ' << screen.height();
  // Written through at once, so a crash right after a move keeps the place.
  defaults_.setString(kTalkFrameKey, text.str());
}

// For a window that is already open, show changes nothing; raise puts it above the others and
// activateWindow asks for the keyboard focus.
void QtWindows::showSettings() {
  settings_->show();
  settings_->raise();
  settings_->activateWindow();
}

void QtWindows::showSetup() {
  setup_->show();
  setup_->raise();
  setup_->activateWindow();
}

void QtWindows::hideSetup() { setup_->hide(); }
bool QtWindows::settingsVisible() const { return settings_ && settings_->isVisible(); }
bool QtWindows::setupVisible() const { return setup_ && setup_->isVisible(); }
bool QtWindows::panelVisible() const { return panel_ && panel_->isVisible(); }

void QtWindows::showPanel() {
  // The window manager forgets a hidden window's states: mark it again each time.
  if (!panel_->isVisible()) platform::showOnAllWorkspaces(panel_);
  // There is no activateWindow here, unlike settings and setup, so the panel does not ask for the
  // keyboard focus.
  panel_->show();
  panel_->raise();
}

void QtWindows::hidePanel() { panel_->hide(); }

bool QtWindows::applySavedFrame() {
  auto text = defaults_.string(kTalkFrameKey);
  if (!text || !panel_) return false;
  std::istringstream in(*text);
  int x = 0, y = 0, w = 0, h = 0;
  // Four numbers must be there for the text to count, but only x and y are used. The panel keeps
  // its own size, and the screen part is not read.
  if (!(in >> x >> y >> w >> h)) return false;
  placing_ = true;
  panel_->move(x, y);
  placing_ = false;
  return true;
}

std::optional<std::string> QtWindows::savedFrame() const { return defaults_.string(kTalkFrameKey); }

shell::Frame QtWindows::panelFrame() const { return frameOf(panel_->geometry()); }

std::vector<shell::Frame> QtWindows::screens() const {
  std::vector<shell::Frame> out;
  for (QScreen* s : QGuiApplication::screens()) out.push_back(frameOf(s->availableGeometry()));
  return out;
}

std::optional<shell::Frame> QtWindows::mainScreen() const {
  if (QScreen* s = QGuiApplication::primaryScreen()) return frameOf(s->availableGeometry());
  return std::nullopt;
}

void QtWindows::movePanel(double x, double y) {
  panel_->move(static_cast<int>(x), static_cast<int>(y));
  // Qt holds back the move event of a hidden widget until it is shown, so the place is saved here
  // without waiting for eventFilter.
  saveFrame();
}

// ---- the tray -----------------------------------------------------------------------

QImage waveformIcon(appmenu::Tint tint, int pixels) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const unsigned rgb = appmenu::tintRgb(tint);
  // Tint::none gets a neutral grey, as its number 0 would be drawn black.
  const QColor colour = tint == appmenu::Tint::none ? QColor(0x8E, 0x8E, 0x93) : Theme::hex(rgb);
  const double unit = pixels / 22.0;
  // Five bars, tallest in the middle: the waveform symbol.
  const double heights[] = {6, 12, 18, 10, 5};
  QPainterPath path;
  for (int i = 0; i < 5; ++i) {
    const double w = 2.4 * unit, h = heights[i] * unit;
    // The bars' centres lie at 4, 8, 12, 16 and 20 units, and each bar is centred in height. At 22
    // pixels the middle one starts at x 10.8, y 2 and is 18 tall.
    const double x = (3 + i * 4) * unit - w / 2 + unit, y = (pixels - h) / 2;
    path.addRoundedRect(QRectF(x, y, w, h), w / 2, w / 2);
  }
  p.fillPath(path, colour);
  return image;
}

QImage micIcon(int pixels) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor colour(0xF2, 0xF2, 0xF7);
  const double unit = pixels / 22.0;
  // The capsule, its cradle, the stem and the foot, on a 22-unit square.
  QPainterPath capsule;
  capsule.addRoundedRect(QRectF(7.5 * unit, 1.5 * unit, 7 * unit, 11.5 * unit), 3.5 * unit, 3.5 * unit);
  p.fillPath(capsule, colour);
  QPen pen(colour, 1.8 * unit, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // Qt counts arc angles in sixteenths of a degree from three o'clock, and negative goes
  // clockwise, so this is the lower half of the circle. Its lowest point, at 16 units, is where
  // the stem begins.
  p.drawArc(QRectF(5 * unit, 4 * unit, 12 * unit, 12 * unit), 0, -180 * 16);
  p.drawLine(QPointF(11 * unit, 16 * unit), QPointF(11 * unit, 19.5 * unit));
  p.drawLine(QPointF(7.5 * unit, 19.5 * unit), QPointF(14.5 * unit, 19.5 * unit));
  return image;
}

QtTray::QtTray() = default;
QtTray::~QtTray() = default;

void QtTray::make(std::function<std::vector<appmenu::Entry>()> opening,
                  std::function<void(const appmenu::Entry&)> chose) {
  opening_ = std::move(opening);
  chose_ = std::move(chose);
  menu_ = std::make_unique<QMenu>();
  icon_ = std::make_unique<QSystemTrayIcon>();
  // The list is built again just before each showing, so titles and ticks match the state at that
  // moment.
  QObject::connect(menu_.get(), &QMenu::aboutToShow, this, [this] { refresh(); });
  // Many trays (the status-notifier ones above all) send a left click as
  // "activate" and open no menu for it: the menu opens there as well.
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) popUp();
  });
  icon_->setContextMenu(menu_.get());
  icon_->setToolTip(QStringLiteral("Voxaro"));
  // Puts on a tint that was set before the icon existed; until then setTint only remembers it.
  setTint(tint_);
  refresh();
  icon_->show();
}

namespace {

constexpr int kTraySizes[] = {16, 22, 32, 44, 64};

// An icon with a theme name and pixels of our own drawing: the status
// notifier tray sends both, and the tray shows the named one when its theme
// has it.
class SymbolicTrayEngine final : public QIconEngine {
 public:
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
    // The drawing is square: a size of 22 by 30 gives 22 pixels. The lower bound of 1 keeps an
    // empty size from giving a null image. Mode and state make no difference.
    return QPixmap::fromImage(waveformIcon(appmenu::Tint::none, std::max(1, std::min(size.width(), size.height()))));
  }
  QIconEngine* clone() const override { return new SymbolicTrayEngine; }
  QString key() const override { return QStringLiteral("voxaro-symbolic-tray"); }
  QString iconName() override { return QString::fromLatin1(kTrayIconName); }
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    QList<QSize> sizes;
    for (int px : kTraySizes) sizes.append(QSize(px, px));
    return sizes;
  }
};

}  // namespace

QIcon trayIcon(appmenu::Tint tint) {
  // QIcon takes over the engine. This kind carries a theme name; a tinted icon has only pixmaps,
  // so a named icon from the tray's theme does not take the place of the colour.
  if (tint == appmenu::Tint::none) return QIcon(new SymbolicTrayEngine);
  QIcon icon;
  for (int px : kTraySizes) icon.addPixmap(QPixmap::fromImage(waveformIcon(tint, px)));
  return icon;
}

void QtTray::say(const std::string& text) {
  if (icon_) icon_->showMessage(QStringLiteral("Voxaro"), QString::fromStdString(text), QSystemTrayIcon::Warning, 8000);
}

void QtTray::setTint(appmenu::Tint tint) {
  tint_ = tint;
  if (!icon_) return;
  icon_->setIcon(trayIcon(tint));
}

void QtTray::popUp() {
  if (!menu_) return;
  // A second click closes the open menu instead of opening it again.
  if (menu_->isVisible()) {
    menu_->hide();
    return;
  }
  menu_->popup(QCursor::pos());
}

// The submenus are deleted first, then the actions cleared, then all is built from a new list.
// Nothing may hold on to an action or submenu of this menu across a call.
void QtTray::refresh() {
  if (!menu_ || !opening_) return;
  // clear() takes the actions away but leaves the submenus that addMenu()
  // made as children of the menu: every opening would keep two more.
  for (QMenu* sub : menu_->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) delete sub;
  menu_->clear();
  fill(menu_.get(), opening_());
}

namespace {
QKeySequence sequenceFor(const appmenu::Entry& e) {
  if (e.key.empty()) return {};
  int mods = 0;
  if (e.modifiers & 0x1000) mods |= Qt::ControlModifier;
  if (e.modifiers & 0x800) mods |= Qt::AltModifier;
  if (e.modifiers & 0x200) mods |= Qt::ShiftModifier;
  if (e.modifiers & 0x100) mods |= Qt::MetaModifier;
  std::string key = e.key == " " ? std::string("Space") : e.key;
  // The "," and "q" entries come without modifier bits. Control is added here, which gives Ctrl+,
  // and Ctrl+Q.
  if (e.action == appmenu::Entry::quit || e.action == appmenu::Entry::open) mods |= Qt::ControlModifier;
  QKeySequence base(QString::fromStdString(key));
  if (base.isEmpty()) return {};
  return QKeySequence(QKeyCombination(Qt::KeyboardModifiers(mods), base[0].key()));
}
}  // namespace

void QtTray::fill(QMenu* menu, const std::vector<appmenu::Entry>& entries) {
  for (const auto& e : entries) {
    if (e.kind == appmenu::Entry::separator) {
      menu->addSeparator();
      continue;
    }
    QAction* action = nullptr;
    if (e.hasSubmenu) {
      QMenu* sub = menu->addMenu(QString::fromStdString(e.title));
      // Fills the nested entries by the same rules. The submenu belongs to menu, and its title row
      // is the action that gets the icon and enabled state below.
      fill(sub, e.submenu);
      action = sub->menuAction();
    } else {
      action = menu->addAction(QString::fromStdString(e.title));
    }
    if (e.image == "waveform") action->setIcon(QIcon(QPixmap::fromImage(waveformIcon(appmenu::Tint::none, 32))));
    if (e.image == "mic") action->setIcon(QIcon(QPixmap::fromImage(micIcon(32))));
    action->setEnabled(e.enabled);
    if (e.checked) {
      action->setCheckable(true);
      action->setChecked(true);
    }
    // The key equivalent is shown, not grabbed: the global shortcut is the hot key.
    action->setShortcut(sequenceFor(e));
    action->setShortcutContext(Qt::WidgetShortcut);
    // The entry is captured by value, because the list it comes from ends with refresh while the
    // click comes later. Submenu titles and entries without an action get no handler.
    if (e.action != appmenu::Entry::none && !e.hasSubmenu)
      QObject::connect(action, &QAction::triggered, this, [this, e] {
        if (chose_) chose_(e);
      });
  }
}

// ---- the ask command --------------------------------------------------------------------

std::optional<std::string> PosixLauncher::run(const std::string& path, std::function<void(int)> ended) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  // No shell: the path is the program, run with our environment and streams.
  const int error = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
  if (error != 0) return platform::errnoText(error);
  // A child that has ended stays a zombie until its parent waits for it. The detached thread does
  // that, so run returns at once; ended is called on that thread, not on the caller's.
  std::thread([pid, ended = std::move(ended)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit status of 3 gives 3, and a child killed by signal 15 gives 15.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : status;
    if (ended) ended(code);
  }).detach();
  return std::nullopt;
}

SpeechAudioFiles::SpeechAudioFiles() : queue_(std::make_unique<platform::SerialQueue>("murmelo.files")) {}
SpeechAudioFiles::~SpeechAudioFiles() = default;

// Returns with the work queued, so the path is copied into the job. done is called from that job
// and gets either the sound or the error's text in the same type.
void SpeechAudioFiles::decode(const std::string& path, std::function<void(Decoded)> done) {
  queue_->async([path, done = std::move(done)] {
    Decoded d;
    try {
      d = speech::loadAudio(std::filesystem::path(path));
    } catch (const std::exception& e) {
      d = std::string(e.what());
    }
    if (done) done(std::move(d));
  });
}

}  // namespace murmelo
