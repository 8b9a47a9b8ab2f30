/*
 * Paints the settings page for shortcuts, permissions and opening at login, and handles its clicks
 * and keys. relayout() works out the rectangles from the width and the model's state; paintEvent()
 * runs it first and draws from the same rectangles, so what is seen and what can be clicked agree.
 * Changes go to the model, whose notices bring a new layout and paint. While a shortcut is being
 * recorded, the page filters the events of the whole application. The hold-key picker is a child
 * widget that draws itself and takes its own clicks.
 */
#include <QApplication>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

#include "Keys.h"
#include "Platform/Session.h"
#include "Platform/X11KeyTap.h"
#include "Texts.h"
#include "Views+Pages.h"

namespace murmelo::views {

namespace {
constexpr double kMarginX = 22, kTop = 18, kGapAfterCard = 18, kBottom = 18;
// The line under the permissions that names the desktop's keys and paste
// path; no room is kept for it while there is none.
constexpr double kSessionLine = 16;
// What the user has to do on this desktop for keys and typing, under that
// line; wrapped to the cards' width, which the last layout found.
double noteWidth = 480;
// Joins the notes that apply, one per line and in a fixed order. An empty result means there is
// nothing to draw and no room to keep.
std::string keysNote() {
  std::string note;
  const auto add = [&](const std::string& text) { note += (note.empty() ? "" : "\n") + text; };
  if (!platform::activeSession().empty() && platform::noGlobalKeys())
    add(texts::noGlobalKeysHowTo(platform::gnomeDesktop(), QSystemTrayIcon::isSystemTrayAvailable(),
                                 platform::toggleCommand()));
  if (platform::holdKeyUnbound()) add(texts::holdKeyInDesktopSettings);
  if (!platform::typingRefused().empty()) add(texts::typingRefusedNote);
  return note;
}
// Used both to measure the note and to draw it, so the wrapping is the same in both as long as
// noteWidth stays put between them.
Theme::TextBlock noteBlock(const std::string& note) {
  return Theme::TextBlock(QString::fromStdString(note), {Theme::font(10), Theme::dim()}, noteWidth);
}
// The extra height under the permission card: 0 without a session name, 16 with one, and with a
// note also its height rounded up plus 4. A note 25.3 high makes 16 + 26 + 4 = 46. The page
// height, the layout and the painting all add it, so the startup section moves down alike in each.
double sessionLine() {
  if (platform::activeSession().empty()) return 0;
  const std::string note = keysNote();
  return kSessionLine + (note.empty() ? 0 : std::ceil(noteBlock(note).size().height()) + 4);
}

// The cards are of fixed heights: the page is as tall as them, and the
// scroll view around it shows what the window has no room for.
int pageHeight() {
  const double header = furniture::sectionHeaderHeight();
  // 144 + 104 + 48 = 296, plus three hairlines. relayout() and paintEvent() repeat these row
  // heights, so a change to one has to be made in all three.
  const double cards = (48 * 3 + 2 * Theme::hairline) + (52 * 2 + Theme::hairline) + 48;
  return static_cast<int>(std::ceil(kTop + 3 * header + cards + 2 * kGapAfterCard + sessionLine() + kBottom));
}

}  // namespace

std::string holdSubtitle(bool ax) {
  return ax ? "Talk while held, release to paste" : std::string("Needs ") + texts::pasteName();
}

// A failure goes before the status, so it is told even while approval is pending. With neither,
// the hint is the same whether the setting is on or off.
std::string loginSubtitle(const std::optional<std::string>& failed, ports::LoginStatus status) {
  if (failed) return "Didn't change: " + *failed;
  if (status == ports::LoginStatus::requiresApproval) return texts::loginApproval;
  return texts::waitsInTray;
}

KeysPage::KeysPage(AppModel& app, std::function<void()> askAccessibility, QWidget* parent)
    : PaintedPage(parent), app_(app), askAccessibility_(std::move(askAccessibility)) {
  setMouseTracking(true);
  // A click only passes the wish to the model. The subscription below sets the switch again from
  // the model's status, so a change that failed does not leave it in the wrong position.
  login_ = new Switch(app_.login() == ports::LoginStatus::enabled, [this](bool on) { app_.setOpensAtLogin(on); }, this);
  login_->setAccessibleName("Open at login");
  picker_ = new HoldPicker(app_, this);
  setMinimumHeight(pageHeight());
  sub_ = app_.subscribe([this](const char* field) {
    // What the page shows; it lays itself out again as it paints.
    static const std::set<std::string_view> shown = {fields::login, fields::loginFailed, fields::perms,
                                                     fields::holdKey, fields::tapKey};
    // The set compares text, not pointers, so any string with a field's name matches.
    if (!shown.count(field)) return;
    // Kept current even while the page is hidden; the layout can wait, as the next paint makes it
    // anew.
    login_->setOn(app_.login() == ports::LoginStatus::enabled);
    if (!isVisible()) return;
    // Done now and not left to the paint alone, so a click or key that comes before it meets the
    // new rectangles.
    relayout();
    update();
  });
}

KeysPage::~KeysPage() { stopRecording(); }

// The filter sits on the application and not on the page, so the key is caught whichever widget
// has the focus. `monitoring_` tells whether it is installed, so a second call adds nothing.
void KeysPage::startRecording() {
  recording_ = true;
  if (!monitoring_) {
    qApp->installEventFilter(this);
    monitoring_ = true;
  }
  update();
}

// May be called with no recording under way, as hideEvent() and the destructor do; then it only
// asks for a repaint.
void KeysPage::stopRecording() {
  recording_ = false;
  if (monitoring_) {
    qApp->removeEventFilter(this);
    monitoring_ = false;
  }
  update();
}

bool KeysPage::eventFilter(QObject* watched, QEvent* event) {
  // Other events pass during a recording, so a click on the chip can still end it.
  if (recording_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // The first key after the click, with the modifiers held then, counts;
    // the press goes no further. A modifier's own press comes first and is
    // passed over: recorded alone it would take that modifier from every
    // program.
    platform::PressedKey press = platform::x11KeyPress(key->nativeScanCode(), key->nativeModifiers());
    // Swallowed, but the recording goes on: Ctrl followed by D records the two together, not Ctrl.
    if (platform::isModifierPress(press)) return true;
    // Escape leaves also when the press carries no key code of the server's
    // (one a program or an input method made).
    if (press.keyCode != platform::keycode::escape && key->key() != Qt::Key_Escape) {
      TapKey recorded = tapKey(press);
      // Ended before the model is told, so a layout set off by the new shortcut shows its keys and
      // not the prompt.
      stopRecording();
      app_.setTapKey(recorded);
    } else {
      // Escape leaves the stored shortcut as it was, also with modifiers held, so it cannot be
      // recorded itself.
      stopRecording();
    }
    return true;
  }
  return PaintedPage::eventFilter(watched, event);
}

void KeysPage::showEvent(QShowEvent* e) {
  PaintedPage::showEvent(e);
  // Shown again, after another page or a closed window, the page starts at
  // its shortcuts rather than where it was left.
  for (QWidget* w = parentWidget(); w; w = w->parentWidget())
    if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
      // Only the nearest scroll area up the parent chain is reset.
      scroll->verticalScrollBar()->setValue(0);
      break;
    }
  app_.refreshLogin();
}

void KeysPage::hideEvent(QHideEvent* e) {
  // Without this a hidden page would go on swallowing the program's key presses until one ended
  // the recording.
  stopRecording();
  PaintedPage::hideEvent(e);
}

bool KeysPage::event(QEvent* e) {
  // Handled first, since buttons can be made during the event; the count is compared afterwards.
  const bool handled = PaintedPage::event(e);
  // Focus buttons are made as the layout first needs them, after the login
  // switch: Tab reaches the switch last, as it stands last on the page.
  if (focusButtons_.size() != tabOrdered_) {
    tabOrdered_ = focusButtons_.size();
    if (tabOrdered_) QWidget::setTabOrder(focusButtons_.back(), login_);
  }
  return handled;
}

void KeysPage::relayout() {
  // The session line or note may have come or gone. As this also runs inside paintEvent(), the
  // minimum is touched only when the height really differs.
  if (minimumHeight() != pageHeight()) setMinimumHeight(pageHeight());
  areas_.clear();
  hits_.clear();
  tips_.clear();
  const double w = width() - 2 * kMarginX;
  double y = kTop + furniture::sectionHeaderHeight();
  // Shortcut card: three rows of 48.
  const QRectF shortcuts(kMarginX, y, w, 48 * 3 + 2 * Theme::hairline);
  // paintEvent() finds the rectangles by these names. A misspelt one there gives an empty
  // rectangle and no error.
  areas_["card shortcuts"] = shortcuts;
  // Hold picker at the end of row 1.
  {
    // The row is 48 high and the picker 24, so the picker's top lands at y + 12.
    const QPointF at(shortcuts.right() - 14 - picker_->width(), y + 24 - picker_->height() / 2.0);
    picker_->move(at.toPoint());
    for (const auto& [choice, r] : picker_->chips()) {
      // The chips come in the picker's own coordinates, so the picker has to be moved before they
      // are shifted by its position.
      const QRectF chip = r.translated(picker_->pos());
      areas_[std::string("hold ") + rawValue(choice)] = chip;
      // The picker takes the mouse; the hit is the keyboard's and screen readers'.
      PaintedPage::Hit hit(chip, [this, c = choice] { app_.setHoldKey(c); },
                           QStringLiteral("Hold ") + QString::fromUtf8(texts::holdKey(choice)) +
                               QStringLiteral(" to talk"),
                           6.5);
      hit.checked = app_.holdKey() == choice;
      hits_.push_back(std::move(hit));
    }
  }
  // Shortcut recorder at the end of row 2.
  {
    const double mid = y + 48 + Theme::hairline + 24;
    // The row is filled from the right edge leftwards: with the reset arrow present, the chip ends
    // 20 further left, 14 for the arrow and 6 for the gap.
    double x = shortcuts.right() - 14;
    std::optional<QRectF> reset;
    // A default TapKey is the standard shortcut. The arrow is there only when the stored one
    // differs, and its click stores the default again.
    if (!(app_.tapKey() == TapKey{})) {
      reset = QRectF(x - 14, mid - 7, 14, 14);
      areas_["reset"] = *reset;
      tips_.emplace_back(*reset, QString::fromStdString(texts::resetShortcutTip()));
      x -= 14 + 6;
    }
    double cw = 0;
    if (recording_) {
      // The 18 is 9 on each side, where paintEvent() starts the text; it also has to use this
      // font, or the prompt would not fit its outline.
      cw = QFontMetricsF(Theme::font(11.5, QFont::DemiBold)).horizontalAdvance("Press a shortcut\u2026") + 18;
    } else {
      const auto syms = texts::shortcutKeys(app_.tapKey());
      // The gap of 4 stands before each cap but the first: three caps 20 wide take 20 + 24 + 24 =
      // 68.
      for (size_t i = 0; i < syms.size(); ++i) cw += Theme::Kbd::size(QString::fromStdString(syms[i])).width() + (i ? 4 : 0);
    }
    QRectF chip(x - cw, mid - 12.5, cw, 25);
    areas_["shortcut"] = chip;
    // The action looks at `recording_` when clicked, while the spoken name is fixed here; starting
    // and stopping ask for a paint, which lays out again with the other name.
    hits_.push_back({chip, [this] { recording_ ? stopRecording() : startRecording(); },
                     recording_ ? QStringLiteral("Press a shortcut\u2026")
                                : QStringLiteral("Tap-to-talk shortcut: ") +
                                      QString::fromStdString(texts::shortcut(app_.tapKey())),
                     7});
    tips_.emplace_back(chip, "Click, then press the new shortcut");
    // After the chip, as it stands right of it.
    if (reset)
      hits_.push_back({*reset, [this] { app_.setTapKey(TapKey{}); },
                       QString::fromStdString(texts::resetShortcutTip()), 7});
  }
  y += shortcuts.height() + kGapAfterCard + furniture::sectionHeaderHeight();
  // Permission card: two rows of 52.
  const QRectF perms(kMarginX, y, w, 52 * 2 + Theme::hairline);
  areas_["card perms"] = perms;
  // Set before sessionLine() is added below, so the startup card is placed by the note's height at
  // the present width.
  noteWidth = std::max(200.0, w - 8);
  const auto allow = [&](const std::string& name, double mid, bool granted, const QString& spoken,
                         std::function<void()> action) {
    // A granted permission has nothing to press; paintEvent() writes "Allowed" in its place.
    if (granted) return;
    // Without a painter this only yields the rectangle. paintEvent() repeats the call with a
    // painter and the same edge, middle and sizes, so the drawn button covers the hit.
    QRectF b = furniture::whiteButton(nullptr, perms.right() - 14, mid, "Allow", 13, 5);
    areas_[name] = b;
    hits_.push_back({b, std::move(action), spoken});
  };
  allow("allow mic", y + 26, app_.perms().mic, QStringLiteral("Allow the microphone"), [this] { app_.askMic(); });
  allow("allow ax", y + 52 + Theme::hairline + 26, app_.perms().ax,
        QStringLiteral("Allow ") + QString::fromUtf8(texts::pasteName()).toLower(), [this] {
          // The callback may be empty; the click then only refreshes the permissions.
          if (askAccessibility_) askAccessibility_();
          app_.refreshPerms();
        });
  y += perms.height() + sessionLine() + kGapAfterCard + furniture::sectionHeaderHeight();
  const QRectF startup(kMarginX, y, w, 48);
  areas_["card startup"] = startup;
  // Child widgets stand on whole pixels, so fractions are cut off.
  login_->move(static_cast<int>(startup.right() - 14 - 34), static_cast<int>(startup.center().y() - 10));
}

void KeysPage::paintEvent(QPaintEvent*) {
  // Needed even without a notice from the model: the width or the desktop session's state may have
  // changed since the last layout.
  relayout();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF shortcuts = areas_["card shortcuts"];
  const QRectF perms = areas_["card perms"];
  const QRectF startup = areas_["card startup"];
  furniture::sectionHeader(p, {kMarginX, kTop}, "SHORTCUTS");
  furniture::card(p, shortcuts);
  // Row 1: hold to talk.
  double y = shortcuts.top();
  furniture::rowLabel(p, shortcuts.left() + 14, y + 24, "Hold to talk", QString::fromStdString(holdSubtitle(app_.perms().ax)));
  y += 48;
  furniture::divider(p, shortcuts, y);
  y += Theme::hairline;
  // Row 2: tap to talk.
  furniture::rowLabel(p, shortcuts.left() + 14, y + 24, "Tap to talk", "Start, then tap again to stop");
  const QRectF chip = areas_["shortcut"];
  if (recording_) {
    p.setPen(QPen(Qt::white, 1.2));
    p.setBrush(Qt::NoBrush);
    // Inset by half the pen's width, so the outline stays within the chip.
    p.drawPath(Theme::continuousRect(chip.adjusted(0.6, 0.6, -0.6, -0.6), 7));
    Theme::TextBlock t("Press a shortcut\u2026", {Theme::font(11.5, QFont::DemiBold), Qt::white});
    t.draw(p, {chip.left() + 9, chip.center().y() - t.size().height() / 2});
  } else {
    double x = chip.left();
    // Steps by the widths and gaps that relayout() added up, so the last cap ends at the chip's
    // right edge.
    for (const auto& s : texts::shortcutKeys(app_.tapKey())) {
      const QString q = QString::fromStdString(s);
      const QSizeF k = Theme::Kbd::size(q);
      Theme::Kbd::draw(p, {x, chip.center().y() - k.height() / 2}, q);
      x += k.width() + 4;
    }
  }
  // Asked with count(), as operator[] would itself add the entry that is absent for the standard
  // shortcut.
  if (areas_.count("reset"))
    Theme::drawGlyph(p, "arrow.counterclockwise", areas_["reset"].center(), 11, Theme::dim(), QFont::DemiBold);
  y += 48;
  furniture::divider(p, shortcuts, y);
  y += Theme::hairline;
  // Row 3: cancel.
  furniture::rowLabel(p, shortcuts.left() + 14, y + 24, "Cancel", "While talking; past 30 seconds, asks first");
  // Only a picture of the key: relayout() makes no hit for it.
  const QSizeF esc = Theme::Kbd::size("esc");
  Theme::Kbd::draw(p, {shortcuts.right() - 14 - esc.width(), y + 24 - esc.height() / 2}, "esc");

  furniture::sectionHeader(p, {kMarginX, shortcuts.bottom() + kGapAfterCard}, "PERMISSIONS");
  furniture::card(p, perms);
  const auto permRow = [&](double top, const char* symbol, bool granted, const char* title, const char* subtitle,
                           const std::string& allowName) {
    const QRectF band(perms.left(), top, perms.width(), 52);
    if (!granted) {
      QColor tint = Theme::amber();
      tint.setAlphaF(0.06f);
      p.save();
      // The band has square corners, so the card's rounded shape clips it; restore() lifts the
      // clip before the rest is drawn.
      p.setClipPath(Theme::continuousRect(perms, 14));
      p.fillRect(band, tint);
      p.restore();
    }
    // The circle's radius is 14 and it stands 14 in, so its centre is at 28 and the label starts
    // at 14 + 28 + 11 = 53.
    const QPointF c(band.left() + 14 + 14, band.center().y());
    QColor circle = Theme::green();
    circle.setAlphaF(0.12f);
    p.setPen(Qt::NoPen);
    p.setBrush(granted ? circle : Theme::raised());
    p.drawEllipse(c, 14, 14);
    Theme::drawGlyph(p, symbol, c, 12, granted ? Theme::green() : Theme::text(), QFont::DemiBold);
    furniture::rowLabel(p, band.left() + 14 + 28 + 11, band.center().y(), title, subtitle);
    if (granted) {
      Theme::TextBlock allowed("Allowed", {Theme::font(11.5, QFont::DemiBold), Theme::green()});
      const double right = band.right() - 14;
      allowed.draw(p, {right - allowed.size().width(), band.center().y() - allowed.size().height() / 2});
      Theme::drawGlyph(p, "checkmark", {right - allowed.size().width() - 4 - 6, band.center().y()}, 11.5, Theme::green(),
                       QFont::DemiBold);
    } else {
      furniture::whiteButton(&p, band.right() - 14, band.center().y(), "Allow", 13, 5);
    }
    (void)allowName;
  };
  permRow(perms.top(), "mic.fill", app_.perms().mic, "Microphone", "To hear you while you talk", "allow mic");
  furniture::divider(p, perms, perms.top() + 52);
  permRow(perms.top() + 52 + Theme::hairline, "accessibility", app_.perms().ax, texts::pasteName(),
          "To paste at your cursor and read hold keys", "allow ax");
  Theme::TextBlock(QString::fromStdString(platform::activeSession()), {Theme::font(10), Theme::dim()})
      .draw(p, {perms.left() + 4, perms.bottom() + 5});
  if (const std::string note = keysNote(); !note.empty())
    noteBlock(note).draw(p, {perms.left() + 4, perms.bottom() + 5 + kSessionLine});

  // The heading's top follows from the card above; relayout() has left the header's height between
  // it and the card below.
  furniture::sectionHeader(p, {kMarginX, perms.bottom() + sessionLine() + kGapAfterCard}, "STARTUP");
  furniture::card(p, startup);
  furniture::rowLabel(p, startup.left() + 14, startup.center().y(), "Open at login",
                      QString::fromStdString(loginSubtitle(app_.loginFailed(), app_.login())));
}

// ---- HoldPicker -------------------------------------------------------------------------

HoldPicker::HoldPicker(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
  setAttribute(Qt::WA_TranslucentBackground);
  sub_ = app_.subscribe([this](const char* field) {
    // The choice can also change through the page's keyboard hits, which do not pass through this
    // widget.
    if (std::string_view(field) == fields::holdKey) update();
  });
  const QSize s = sizeHint();
  // Taken once, so the labels and their font must stay the same while the picker lives.
  setFixedSize(s);
}

// One row from the left, each chip its label's width plus 18, with gaps of 5: labels 30 and 40
// wide give chips from 0 to 48 and from 53 to 111. Sizing, clicks, painting and the page's hits
// all use this, so they agree.
std::vector<std::pair<HoldChoice, QRectF>> HoldPicker::chips() const {
  std::vector<std::pair<HoldChoice, QRectF>> out;
  const QFontMetricsF m(Theme::font(11, QFont::DemiBold));
  double x = 0;
  for (HoldChoice c : allHoldChoices) {
    const double w = m.horizontalAdvance(texts::holdKey(c)) + 18;
    out.emplace_back(c, QRectF(x, 0, w, 24));
    x += w + 5;
  }
  return out;
}

QSize HoldPicker::sizeHint() const {
  const auto all = chips();
  // The last chip's right edge is the full width, with no gap after it. back() needs at least one
  // choice in the list.
  return {static_cast<int>(std::ceil(all.back().second.right())), 24};
}

void HoldPicker::mousePressEvent(QMouseEvent* e) {
  // A click in the gap between two chips changes nothing.
  for (const auto& [choice, r] : chips())
    if (r.contains(e->position())) {
      // Also when it is already chosen: the setter stores it again.
      app_.setHoldKey(choice);
      return;
    }
}

void HoldPicker::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QFont f = Theme::font(11, QFont::DemiBold, this);
  for (const auto& [choice, r] : chips()) {
    const bool selected = app_.holdKey() == choice;
    // Drawn slightly inside the chip, so the outline is not cut at the widget's edge.
    const QRectF shape = r.adjusted(0.375, 0.375, -0.375, -0.375);
    Theme::fillAndOutline(p, Theme::continuousRect(shape, 6.5), selected ? QColor(Qt::white) : Theme::raised(),
                          selected ? QColor(Qt::transparent) : Theme::line());
    p.setFont(f);
    p.setPen(selected ? Theme::hex(0x09090B) : Theme::dim());
    p.drawText(r, Qt::AlignCenter, texts::holdKey(choice));
  }
}

}  // namespace murmelo::views
