// The 22 pictures of the self-check: the settings pages, the setup pages
// and the talk window in each phase.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include "Murmelo/AppModel.h"
#include "Murmelo/Keys.h"
#include "Murmelo/Seed.h"
#include "Murmelo/Shoot.h"

namespace murmelo::Shoot {

namespace {

const char kFirstRecording[] = "This is my first recording with Voxaro.";

// Shows the window and asks for it to come to the front; a null widget is skipped, as in out()
// below.
void front(QWidget* w) {
  if (!w) return;
  w->show();
  w->raise();
  w->activateWindow();
}

void out(QWidget* w) {
  if (w) w->hide();
}

// Turns the status read back from the model into words for the log. A status other than the two
// named here reads as "off".
std::string loginWord(ports::LoginStatus status) {
  switch (status) {
    case ports::LoginStatus::enabled: return "on";
    case ports::LoginStatus::requiresApproval: return "waits for Login Items in System Settings";
    default: return "off";
  }
}

bool active() { return QGuiApplication::applicationState() == Qt::ApplicationActive; }

// Whether a menu of the program carries the paste action on its usual key.
bool pasteInMenu() {
  // The platform's own paste sequence, not a fixed "⌘V". The search below takes in hidden menus
  // too, since allWidgets() lists widgets whether shown or not.
  const QKeySequence paste(QKeySequence::Paste);
  for (QWidget* w : QApplication::allWidgets()) {
    if (!qobject_cast<QMenu*>(w) && !qobject_cast<QMenuBar*>(w)) continue;
    for (QAction* a : w->actions())
      if (a->shortcut() == paste) return true;
  }
  return false;
}

// The paste into the setup window's box, by the key when the program is in
// front, else straight to the box.
void pasteIntoBox(Host& host) {
  AppModel& model = host.model();
  // The step before this one left the chosen model's download at 0.42; it has to be cleared, or
  // the progress would still be in the pasted picture.
  model.showDownload(model.model(), std::nullopt);
  if (auto* clipboard = QGuiApplication::clipboard()) {
    // Replaces what the clipboard held with the sample text; the old content is not put back.
    clipboard->clear();
    clipboard->setText(QString::fromUtf8(kFirstRecording));
  }
  QWidget* setup = host.setup();
  // The widget with the focus inside the setup window, else the window itself. Null without a
  // setup window, and then no paste is sent.
  QWidget* target = setup ? (setup->focusWidget() ? setup->focusWidget() : setup) : nullptr;
  std::string method;
  if (active()) {
    method = "⌘V";
    if (target) {
      // Qt on the Mac reports the ⌘ key as ControlModifier, so this is ⌘V; the text is the control
      // character for V. sendEvent() runs the handlers before it returns, so the box can be read
      // further down in the same call.
      QKeyEvent press(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, QStringLiteral("\x16"));
      QApplication::sendEvent(target, &press);
      QKeyEvent release(QEvent::KeyRelease, Qt::Key_V, Qt::ControlModifier, QStringLiteral("\x16"));
      QApplication::sendEvent(target, &release);
    }
  } else {
    method = "Paste sent to the box (not in front: this Mac's screen is locked)";
    // The box's own paste, as the Edit menu's item would send it.
    if (target && target->metaObject()->indexOfMethod("paste()") >= 0) QMetaObject::invokeMethod(target, "paste");
  }
  // A note, not a verdict: it begins with neither "ok" nor "FAIL", so it can't change the exit
  // status. The last part is read from the model, so "filled" means that some text reached it, not
  // that it equals the sample.
  lines().push_back("paste: " + method + "; ⌘V in the menu: " + (pasteInMenu() ? "true" : "false") +
                    "; box: " + (model.setupBox().empty() ? "empty" : "filled"));
}

}  // namespace

// Appends the steps in the order they are to run. They share one model, and many set just what
// differs from the step before: "models-downloading" relies on the page that "models" chose.
// Moving, adding or dropping a step can therefore change the pictures after it. The closures keep
// plain pointers to the host and its model, so both must outlive the steps.
void addShots(Host& host, std::vector<Shot>& steps) {
  AppModel& model = host.model();
  Host* h = &host;
  AppModel* m = &model;
  auto settings = [h] { return h->settings(); };
  auto setup = [h] { return h->setup(); };
  auto talk = [h] { return h->panel(); };
  // Takes the view before the setup, while Shot stores the setup first; the setup may be long, so
  // it reads better last.
  auto add = [&steps](std::string name, std::function<QWidget*()> view, std::function<void()> setupStep) {
    steps.push_back(Shot{std::move(name), std::move(setupStep), std::move(view)});
  };

  // The permissions as the model found them at start. With one missing the
  // banner covers the page's foot: the page scrolls, and at its end the
  // startup card shows above the banner.
  add("keys-off", settings, [h, m] {
    m->setPage(Page::keys);
    if (auto* page = h->settings()->findChild<QScrollArea*>("keys page")) {
      QScrollBar* bar = page->verticalScrollBar();
      bar->setValue(bar->maximum());
    }
  });
  add("history", settings, [m] {
    // Both permissions show as granted from here until the setup pages change them, which keeps
    // the banner off the settings pages that follow.
    m->showPerms(true, true);
    m->setPage(Page::history);
    const auto& sample = Seed::sample();
    // Without a sample the query is empty. It has to be set before refreshHistory(), so that the
    // list is refreshed with the new query in place.
    m->setQuery(sample ? sample->query : std::string());
    m->refreshHistory();
  });
  add("vocabulary", settings, [m] { m->setPage(Page::vocabulary); });
  add("models", settings, [m] { m->setPage(Page::models); });
  add("models-downloading", settings, [m] { m->showDownload(VoiceModel::cohere8, 0.42); });
  add("keys", settings, [m] {
    // Ends the download shown by the step before, for the same model.
    m->showDownload(VoiceModel::cohere8, std::nullopt);
    m->setPage(Page::keys);
  });
  add("keys-login", settings, [m] {
    // Turned on here and off at the start of "keys-backtick", so these two steps belong together.
    // The status is read back after the change, and may be the wait for approval instead of "on".
    m->setOpensAtLogin(true);
    lines().push_back("open at login, turned on: " + loginWord(m->login()));
  });
  add("keys-backtick", settings, [h, m] {
    m->setOpensAtLogin(false);
    lines().push_back("open at login, turned off: " + loginWord(m->login()));
    // The backtick alone, as the shortcut recorder would take its press.
    platform::PressedKey press;
    press.keyCode = 50;
    press.flags = 0;
    press.characters = "`";
    const TapKey key = tapKey(press);
    // Two separate calls: one gives the key to the model, the other registers it with the host.
    // Whether the registration worked goes into the log as a note and fails nothing.
    m->setTapKey(key);
    const bool ok = h->registerTapKey(key);
    std::string shown;
    for (const auto& s : symbols(key)) shown += s;
    lines().push_back("tap key " + shown + " alone: " + (ok ? "registered" : "not registered"));
  });
  add("sound", settings, [m] { m->setPage(Page::sound); });
  add("setup-1-welcome", setup, [h, m] {
    // A default TapKey is the standard shortcut. It goes back to both the model and the host,
    // because the step before changed both.
    const TapKey standard;
    m->setTapKey(standard);
    h->registerTapKey(standard);
    out(h->settings());
    m->setSetupStep(0);
    front(h->setup());
  });
  add("setup-2-switches", setup, [m] {
    // Setup steps count from 0, so the picture "setup-2" is step 1. The second permission is shown
    // as missing here and granted in the next picture.
    m->setSetupStep(1);
    m->showPerms(true, false);
  });
  add("setup-2-switches-done", setup, [m] { m->showPerms(true, true); });
  add("setup-3-mic", setup, [m] {
    m->setSetupStep(2);
    m->setLevel(0.7f);
  });
  add("setup-3-mic-off", setup, [m] { m->showPerms(false, true); });
  add("setup-4-try", setup, [m] {
    m->showPerms(true, true);
    m->setSetupStep(3);
    // Empties the box, so that the text found after the paste two steps later can't be an older
    // one.
    m->setSetupBox("");
  });
  add("setup-4-try-downloading", setup, [m] { m->showDownload(m->model(), 0.42); });
  add("setup-4-try-pasted", setup, [h] { pasteIntoBox(*h); });
  add("setup-4-try-done", setup, [m] {
    // Sets the text directly, so this picture doesn't depend on whether the paste worked. It must
    // come before the result, which is built from the box.
    m->setSetupBox(kFirstRecording);
    m->showLast(Result{m->setupBox(), m->setupBox(), 2.9, 0.21});
  });
  add("talk-listening", talk, [h, m] {
    // Both other windows go out of the way for the pictures of the talk panel.
    out(h->setup());
    out(h->settings());
    m->show(Phase::recording);
    m->setLevel(0.7f);
  });
  add("talk-writing", talk, [m] {
    m->setLevel(0);
    m->show(Phase::working);
  });
  add("talk-pasted", talk, [m] { m->show(Phase::pasted); });
  add("talk-failed", talk, [m] {
    // The step before ended in the pasted phase; going through recording first makes the failure
    // follow a take.
    m->show(Phase::recording);
    m->show(Phase::failed);
  });
}

}  // namespace murmelo::Shoot
