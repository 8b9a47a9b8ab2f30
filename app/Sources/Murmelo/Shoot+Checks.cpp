// The window, paste and hold-key checks of the self-check.
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "Murmelo/AppModel.h"
#include "Murmelo/Keys.h"
#include "Murmelo/Shoot.h"

namespace murmelo::Shoot {

namespace {

// The same text goes into the paste and is compared with the clipboard a step later, so both sides
// stay equal if the wording changes.
const char kStays[] = "Voxaro's check: these words stay on the clipboard.";

// Gives the modifier flags an event carries while this key is down. The two right-hand keys need
// both the general modifier bit and the bit for that side, while fn has a single bit. A value
// outside the three cases gives 0, which reads as nothing held.
uint64_t heldBits(HoldChoice key) {
  switch (key) {
    case HoldChoice::rightCommand: return platform::keyflag::command | platform::keyflag::rightCommandDevice;
    case HoldChoice::rightOption: return platform::keyflag::option | platform::keyflag::rightOptionDevice;
    case HoldChoice::fn: return platform::keyflag::fn;
  }
  return 0;
}

bool active() { return QGuiApplication::applicationState() == Qt::ApplicationActive; }

// One press on the panel through the window's own event dispatch, as the
// window system would deliver it. A drag has started when the panel then
// follows the pointer; the panel is put back and the press ended after.
// Whether the press hit a widget that takes a click without activation, and
// whether one drag followed.
struct Probe {
  bool hit = false;
  bool firstMouse = false;
  // 0 when the panel stayed put, 1 when it moved exactly with the pointer, 2 when it moved by some
  // other amount. Only 1 passes the check.
  int drags = 0;
};

Probe probe(QWidget* panel, QPoint at, Qt::KeyboardModifiers mods) {
  Probe result;
  QWindow* window = panel ? panel->windowHandle() : nullptr;
  // With no panel, or a panel without a native window, there is nothing to send events to. The
  // default result then makes the caller's check fail instead of crashing.
  if (!window) return result;
  QWidget* hit = panel->childAt(at);
  // childAt gives null over the panel's bare background, so the panel itself counts as hit when
  // the point is inside it.
  if (!hit && panel->rect().contains(at)) hit = panel;
  result.hit = hit != nullptr;
  // A click on a window that never takes the focus reaches it at once.
  result.firstMouse = hit && hit->isEnabled() && !hit->testAttribute(Qt::WA_TransparentForMouseEvents) &&
                      (panel->windowFlags() & Qt::WindowDoesNotAcceptFocus);

  const QPoint start = panel->pos();
  const QPointF local(at);
  const QPointF global = QPointF(panel->mapToGlobal(at));
  QMouseEvent press(QEvent::MouseButtonPress, local, local, global, Qt::LeftButton, Qt::LeftButton, mods);
  QCoreApplication::sendEvent(window, &press);
  // The two offsets differ, so a panel that swapped the axes would not pass. From (100, 200) it
  // must land on (107, 205).
  const QPoint step(7, 5);
  const QPointF movedGlobal = global + QPointF(step);
  QMouseEvent move(QEvent::MouseMove, local + QPointF(step), local + QPointF(step), movedGlobal, Qt::NoButton,
                   Qt::LeftButton, mods);
  QCoreApplication::sendEvent(window, &move);
  // sendEvent returns only after the event was handled, so the position can be read straight after
  // the move.
  if (panel->pos() == start + step) result.drags = 1;
  else if (panel->pos() != start) result.drags = 2;  // moved, but not with the pointer
  // The local point is the one of the press again, because a window that followed the pointer
  // still has it at the same place inside.
  QMouseEvent release(QEvent::MouseButtonRelease, local, local, movedGlobal, Qt::LeftButton, Qt::NoButton, mods);
  QCoreApplication::sendEvent(window, &release);
  // Moved back only after the release, once the drag has had its end, so each probe starts from
  // the same position.
  if (panel->pos() != start) panel->move(start);
  return result;
}

}  // namespace

// Probes the drag at three points, then checks that a moved position survives hiding and placing
// the panel again, and also reaches a newly made panel. The panel is put back at its start
// position at the end.
void checkDrag(Host& host) {
  QWidget* panel = host.panel();
  if (!panel) {
    check(false, "the talk window exists for its drag and position checks");
    return;
  }
  host.placePanel();
  panel->show();
  panel->raise();

  struct Point {
    const char* label;
    QPoint at;  // window coordinates, y down
    Qt::KeyboardModifiers mods;
  };
  const int h = panel->height();
  // The probes, given from the panel's foot as well: 28 and 40 points up.
  const Point probes[] = {
      {"in its middle", QPoint(118, h - 28), Qt::NoModifier},
      {"at its left end", QPoint(14, h - 28), Qt::NoModifier},
      {"with ⌘ held", QPoint(200, h - 40), Qt::MetaModifier},
  };
  const QPoint before = panel->pos();
  for (const auto& p : probes) {
    const Probe r = probe(panel, p.at, p.mods);
    check(r.drags == 1 && r.hit && r.firstMouse, std::string("a mouse-down on the talk window ") + p.label +
                                                     " starts its drag (Voxaro in front: " +
                                                     (active() ? "true" : "false") + ")");
  }
  if (panel->pos() != before) panel->move(before);

  const QPoint start = panel->pos();
  QScreen* screen = panel->screen() ? panel->screen() : QGuiApplication::primaryScreen();
  // The full screen geometry is used, not the available one, because the target must lie in the
  // strip a dock may occupy.
  const QRect area = screen ? screen->geometry() : QRect(0, 0, 1024, 768);
  // The foot of the screen, where a dock or panel sits.
  const QPoint target(start.x() + 300, area.y() + area.height() - 4 - panel->height());
  host.movePanel(target);
  panel->hide();
  host.placePanel();
  const auto saved = host.savedPanelOrigin();
  const QPoint shown = panel->pos();
  // The fallback point only fills the message. The check also asks that a saved origin exists, so
  // a missing one fails even if the target were (0, 0).
  const QPoint fresh = saved.value_or(QPoint());
  check(shown == target && saved && fresh == target,
        "moved to the foot of the screen, beside the Dock, the talk window comes back there: shown again at " +
            point(shown.x(), shown.y()) + ", a new window at " + point(fresh.x(), fresh.y()) + ", from " +
            point(start.x(), start.y()) + ", left at " + point(target.x(), target.y()));

  auto again = host.talkPanel();
  const QPoint made = again ? again->pos() : QPoint();
  check(again && made == target, "after a restart (the talk window made as at launch), it is where he left it: at " +
                                     point(made.x(), made.y()) + ", left at " + point(target.x(), target.y()));
  // The second panel is gone before the first is moved back.
  again.reset();
  host.movePanel(start);
}

// The returned function keeps a plain pointer to the host, which must outlive it, and shares the
// checks.
KeyFeed keyFeed(Host& host, std::shared_ptr<Checks> checks) {
  Host* h = &host;
  return [h, checks](HoldChoice key, bool down, std::optional<HoldChoice> other, double advance) {
    // The clock advances before the event is stamped, so the value passed with a release is how
    // long the key was held since the previous event. An advance of 0.05 adds 50,000,000 to the
    // timestamp, which is in nanoseconds.
    checks->clock += advance;
    KeyEvent e;
    e.type = platform::keyevent::flagsChanged;
    e.keyCode = keyCode(key);
    uint64_t flags = down ? heldBits(key) : 0;
    // Flags describe what is held after the event, so a second key that stays down must keep its
    // bits even when the first is released.
    if (other) flags |= heldBits(*other);
    e.flags = flags;
    e.timestamp = static_cast<uint64_t>(checks->clock * 1e9);
    h->hold().handle(platform::keyevent::flagsChanged, e);
  };
}

// Feeds a letter typed with Command held. It carries no timestamp of its own and leaves the
// checks' clock alone.
void letter(HoldKey& hold) {
  KeyEvent e;
  e.type = platform::keyevent::keyDown;
  e.keyCode = 8;
  e.flags = platform::keyflag::command;
  hold.handle(platform::keyevent::keyDown, e);
}

void addChecks(Host& host, std::vector<Shot>& steps, std::shared_ptr<Checks> checks, KeyFeed key) {
  Host* h = &host;
  auto settings = [h] { return h->settings(); };
  // The steps are stored and run later, so their closures take the host pointer and the checks by
  // value. Only this helper captures by reference, and it is used just within this call.
  auto add = [&](std::function<void()> setup) { steps.push_back(Shot{"", std::move(setup), settings}); };

  // 1. the talk window
  add([h] { checkDrag(*h); });

  // 2. the setup window in front for the paste
  add([h] {
    AppModel& m = h->model();
    m.show(Phase::idle);
    m.setSetupStep(3);
    m.setSetupBox("");
    if (QWidget* s = h->setup()) {
      s->show();
      s->raise();
      s->activateWindow();
    }
  });

  // 3. the paste
  add([checks] {
    if (auto* clipboard = QGuiApplication::clipboard()) {
      // Different words go on the clipboard first, so that finding the dictation there later
      // proves the paste put it there.
      clipboard->clear();
      clipboard->setText(QStringLiteral("copied before the dictation"));
    }
    // The outcome is kept for the next step's message and doesn't decide whether that check
    // passes.
    checks->pasted = Paster::paste(kStays, true);
  });

  // 4. a second later, the clipboard holds the dictation
  add([h, checks] {
    const QString now = QGuiApplication::clipboard() ? QGuiApplication::clipboard()->text() : QString();
    check(now == QString::fromUtf8(kStays),
          std::string("a second after the paste (⌘V ") +
              (checks->pasted == PasteOutcome::pasted ? "sent" : "not sent") +
              ", Accessibility here: " + (h->pasteTrusted() ? "true" : "false") +
              "), the dictation is on the clipboard");
    if (QWidget* s = h->setup()) s->hide();
  });

  // 5. held to talk on right Command
  add([h, checks, key] {
    HoldKey& hold = h->hold();
    auto count = checks->count;
    hold.onDown = [count] { ++count->down; };
    hold.onUp = [count] { ++count->up; };
    hold.onCancel = [count] { ++count->cancel; };
    hold.onTap = [count] { ++count->tap; };
    // A chord is counted together with the cancels.
    hold.onChord = [count](bool) {
      ++count->cancel;
      return false;
    };
    hold.setChoice(HoldChoice::rightCommand);
    const auto cmd = HoldChoice::rightCommand;
    // Five presses follow: 0.05 s, 0.3 s, one with a letter, one with a click, and 0.5 s. Only the
    // last should talk, which gives 5 downs, 1 up, 4 cancels and 2 taps.
    key(cmd, true, std::nullopt, 0.05);
    key(cmd, false, std::nullopt, 0.05);
    key(cmd, true, std::nullopt, 0.05);
    key(cmd, false, std::nullopt, 0.3);
    key(cmd, true, std::nullopt, 0.05);
    letter(hold);
    key(cmd, false, std::nullopt, 0.05);
    key(cmd, true, std::nullopt, 0.05);
    KeyEvent click;
    click.type = platform::keyevent::otherMouseDown;
    hold.handle(platform::keyevent::otherMouseDown, click);
    key(cmd, false, std::nullopt, 0.05);
    key(cmd, true, std::nullopt, 0.05);
    key(cmd, false, std::nullopt, 0.5);
  });

  // 6. held to talk on right Option
  add([h, checks, key] {
    // Taken at the start of this step, so anything the hold key reported after the previous step's
    // last event still counts for the first run.
    checks->snapshots.push_back(checks->count->all());
    HoldKey& hold = h->hold();
    hold.setChoice(HoldChoice::rightOption);
    const auto cmd = HoldChoice::rightCommand, opt = HoldChoice::rightOption;
    key(cmd, true, std::nullopt, 0.05);
    key(cmd, false, std::nullopt, 0.3);
    key(cmd, true, std::nullopt, 0.05);
    letter(hold);
    key(cmd, false, std::nullopt, 0.05);
    key(opt, true, std::nullopt, 0.05);
    key(opt, false, std::nullopt, 0.05);
    key(opt, true, std::nullopt, 0.05);
    key(opt, false, std::nullopt, 0.3);
    key(opt, true, std::nullopt, 0.05);
    // Right Command goes down and up while right Option stays held, so both events carry Option's
    // bits. Option is held 0.05 + 0.05 + 0.5 = 0.6 s in all.
    key(cmd, true, opt, 0.05);
    key(cmd, false, opt, 0.05);
    key(opt, false, std::nullopt, 0.5);
  });

  // 7. the verdict
  add([h, checks] {
    const auto now = checks->count->all();
    const auto& first = checks->snapshots.empty() ? std::vector<int>(4, 0) : checks->snapshots.front();
    std::vector<int> second(4);
    // The counters run on through both runs, so the second run is the difference: totals of 8, 3,
    // 5, 3 less 5, 1, 4, 2 leave 3, 2, 1, 1.
    for (size_t i = 0; i < 4; ++i) second[i] = now[i] - first[i];
    checks->snapshots.push_back(second);
    HoldKey& hold = h->hold();
    hold.setChoice(HoldChoice::rightCommand);
    // With the handlers emptied, later key events no longer reach the counters.
    hold.onDown = nullptr;
    hold.onUp = nullptr;
    hold.onCancel = nullptr;
    hold.onTap = nullptr;
    hold.onChord = nullptr;
    const std::vector<std::vector<int>> expected{{5, 1, 4, 2}, {3, 2, 1, 1}};
    check(checks->snapshots == expected,
          std::string("the keys, their events fed to the hold key (this Mac's tap listening: ") +
              (hold.running() ? "true" : "false") +
              "). Held to talk on right ⌘: a tap of right ⌘ alone asks, and so does a press of 0.3 s, which "
              "doesn't talk; with ⌘C or a click it doesn't ask; held half a second it talks. Held to talk on right "
              "⌥: a tap of right ⌘ alone asks; with ⌘C, or while right ⌥ is down, it doesn't; a tap of right ⌥ "
              "doesn't ask; right ⌥ pressed 0.3 s talks, and held longer too. Presses, talks, cancels, asks: " +
              numbers(checks->snapshots) + " of [[5, 1, 4, 2], [3, 2, 1, 1]]");
  });
}

}  // namespace murmelo::Shoot
