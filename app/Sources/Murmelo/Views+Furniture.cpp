/*
 * Draws the shared pieces of settings pages and makes painted controls reachable by mouse,
 * keyboard and screen reader. A page's layout fills a list of hits; mouse presses search that list
 * directly, while each named hit also gets an invisible button laid over it for focus and key
 * presses. Those buttons are matched to hits by position in the list and are brought up to date
 * after each paint or show. The switch is a real widget instead: input only asks its callback for
 * the opposite value, and setOn changes what it shows.
 */
#include "Views+Furniture.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QToolTip>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QVariantAnimation>
#include <QEasingCurve>

#include "Views.h"

namespace murmelo::views {

namespace furniture {

// Measures a single line without a painter, so it matches what sectionHeader returns only while
// the header does not wrap.
double sectionHeaderHeight(double padBelow) { return QFontMetricsF(Theme::caps()).height() + padBelow; }

double sectionHeader(QPainter& p, QPointF at, const QString& text, double padX, double padBelow) {
  Theme::TextBlock t(text, {Theme::caps(), Theme::faint(), 0.8});
  t.draw(p, {at.x() + padX, at.y()});
  return t.size().height() + padBelow;
}

void rowLabel(QPainter& p, double x, double midY, const QString& title, const QString& subtitle) {
  Theme::TextBlock a(title, {Theme::body(), Theme::text()});
  Theme::TextBlock b(subtitle, {Theme::small(), Theme::mute()});
  // The pair is centred as one block: with heights 16 and 14 the total is 32, so the title starts
  // 16 above midY and the subtitle 2 above it.
  const double h = a.size().height() + 2 + b.size().height();
  a.draw(p, {x, midY - h / 2});
  b.draw(p, {x, midY - h / 2 + a.size().height() + 2});
}

void card(QPainter& p, const QRectF& r) {
  Theme::fillAndOutline(p, Theme::continuousRect(r.adjusted(0.375, 0.375, -0.375, -0.375), 14), Theme::card(),
                        Theme::line());
}

void divider(QPainter& p, const QRectF& c, double y) {
  p.fillRect(QRectF(c.left() + 14, y, c.width() - 28, Theme::hairline), Theme::rule());
}

// With a null painter it only measures, so layout and hit testing can get the same rectangle that
// painting uses.
QRectF whiteButton(QPainter* p, double right, double midY, const QString& text, double padX, double padY) {
  const QFont f = Theme::font(11.5, QFont::DemiBold);
  const QSizeF s = Theme::capsuleSize(text, f, padX, padY);
  QRectF r(right - s.width(), midY - s.height() / 2, s.width(), s.height());
  if (p) Theme::capsuleButton(*p, r, text, f, Qt::white, Theme::hex(0x09090B));
  return r;
}

QWidget* verticalScroll(QWidget* page, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setStyleSheet("background: transparent;");
  // The scroll area takes ownership of the page here.
  scroll->setWidget(page);
  return scroll;
}

// The keyboard focus, in the selection's blue.
const QColor& focusRing() {
  static const QColor c(0x0A, 0x84, 0xFF);
  return c;
}

FocusButton::FocusButton(const QString& name, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), action_(std::move(action)) {
  setText(name);
  setAccessibleName(name);
  // Tab reaches it; a click does not take the focus from where it is.
  setFocusPolicy(Qt::TabFocus);
  // Mouse events pass to the page below, whose own hit list handles them; otherwise a click would
  // be handled here instead.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  QObject::connect(this, &QAbstractButton::clicked, this, [this] {
    // The action may rebuild the owner's buttons, this one among them.
    if (auto action = action_) action();
  });
}

void FocusButton::place(const QRectF& control, double radius) {
  radius_ = radius;
  // Grown by the ring's margin and rounded outward to whole pixels, so fractional control edges
  // stay covered.
  const QRect r = control.adjusted(-kRing, -kRing, kRing, kRing).toAlignedRect();
  if (geometry() != r) setGeometry(r);
}

void FocusButton::paintEvent(QPaintEvent*) {
  if (!hasFocus()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
  // The ring's line runs 1 inside the widget and so about 2 outside the control; a control radius
  // of 14 becomes 16, which keeps both curves parallel. A negative radius gives half the height, a
  // capsule.
  const double radius = radius_ < 0 ? r.height() / 2 : radius_ + kRing - 1;
  p.setPen(QPen(focusRing(), 2));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(r, radius, radius);
}

void FocusButton::keyPressEvent(QKeyEvent* e) {
  // The base class presses on Space; Return and Enter are added here.
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    click();
    return;
  }
  QAbstractButton::keyPressEvent(e);
}

// The nth named hit uses the nth button, so buttons are reused across layouts and keyboard focus
// stays at its position in the list. If an earlier named hit appears or goes, a button takes over
// another control, which is why name, action, checked state and place are all renewed.
void PaintedPage::placeFocusButtons() {
  size_t n = 0;
  for (const auto& h : hits_) {
    if (h.name.isEmpty()) continue;
    if (n == focusButtons_.size()) {
      auto* b = new FocusButton(h.name, h.action, this);
      // A child added to a parent that is already visible stays hidden until shown.
      b->show();
      focusButtons_.push_back(b);
    }
    FocusButton* b = focusButtons_[n++];
    if (b->text() != h.name) {
      b->setText(h.name);
      b->setAccessibleName(h.name);
    }
    b->setAction(h.action);
    // Must come before setChecked, which has no effect on a button that is not checkable.
    b->setCheckable(h.checked.has_value());
    if (h.checked && b->isChecked() != *h.checked) b->setChecked(*h.checked);
    b->place(h.rect, h.radius);
    if (b->isHidden()) b->show();
  }
  // Buttons of controls the layout no longer has: hidden, kept for later.
  for (size_t k = n; k < focusButtons_.size(); ++k)
    if (!focusButtons_[k]->isHidden()) focusButtons_[k]->hide();
}

std::optional<QRectF> PaintedPage::area(const std::string& name) const {
  // Lays out first even though the method is const, so the answer fits the page's present content
  // rather than its last paint.
  const_cast<PaintedPage*>(this)->relayout();
  auto it = areas_.find(name);
  if (it == areas_.end()) return std::nullopt;
  return it->second;
}

void PaintedPage::mousePressEvent(QMouseEvent* e) {
  relayout();
  // Copy first: an action may relayout the page and rebuild the list.
  const auto hits = hits_;
  // The first hit in list order wins where areas overlap; one without an action does not block
  // those after it.
  for (const auto& h : hits)
    if (h.rect.contains(e->position()) && h.action) {
      h.action();
      return;
    }
  QWidget::mousePressEvent(e);
}

bool PaintedPage::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(e);
    for (const auto& [r, tip] : tips_)
      if (r.contains(help->pos())) {
        QToolTip::showText(help->globalPos(), tip, this);
        return true;
      }
    // No tip lies under the pointer, so one still showing from another area is taken away.
    QToolTip::hideText();
    return true;
  }
  const bool handled = QWidget::event(e);
  // The layout of the paint just made holds the controls as they now are.
  if (e->type() == QEvent::Paint || e->type() == QEvent::Show) {
    // No paint has happened yet on show, so the hits must be built before buttons can be placed on
    // them.
    if (e->type() == QEvent::Show) relayout();
    placeFocusButtons();
  }
  return handled;
}

}  // namespace furniture

namespace {

// The switch to assistive technology: one button, checkable, whose value
// reads "on" or "off" and whose press is a click.
class SwitchAccessible : public QAccessibleWidget {
 public:
  explicit SwitchAccessible(Switch* s) : QAccessibleWidget(s, QAccessible::Button) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return self()->on() ? QStringLiteral("on") : QStringLiteral("off");
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.checkable = true;
    s.checked = self()->on();
    return s;
  }
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  QStringList actionNames() const override { return {pressAction(), toggleAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction() || name == toggleAction()) self()->click();
  }

 private:
  Switch* self() const { return static_cast<Switch*>(widget()); }
};

QAccessibleInterface* switchAccessible(const QString&, QObject* object) {
  // A null answer for other objects lets Qt go on to its other accessibility factories.
  if (auto* s = dynamic_cast<Switch*>(object)) return new SwitchAccessible(s);
  return nullptr;
}

}  // namespace

Switch::Switch(bool on, std::function<void(bool)> set, QWidget* parent)
    : QWidget(parent), on_(on), knob_(on ? 1 : 0), set_(std::move(set)) {
  // The static initialiser installs the factory once per process, with the first switch, however
  // many are made.
  static const bool factory = (QAccessible::installFactory(switchAccessible), true);
  (void)factory;
  setFixedSize(34, 20);
  setFocusPolicy(Qt::TabFocus);
  animation_ = new QVariantAnimation(this);
  animation_->setDuration(150);
  animation_->setEasingCurve(QEasingCurve::OutCubic);
  QObject::connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    knob_ = v.toDouble();
    update();
  });
}

void Switch::setOn(bool on) {
  // Setting the present value neither notifies screen readers nor restarts the slide.
  if (on == on_) return;
  // Changed before the notification, so a screen reader that asks back at once reads the new
  // value.
  on_ = on;
  QAccessibleValueChangeEvent changed(this, on ? QStringLiteral("on") : QStringLiteral("off"));
  QAccessible::updateAccessibility(&changed);
  animation_->stop();
  // Starts from where the knob is now, so a reversal in mid-slide does not jump.
  animation_->setStartValue(knob_);
  animation_->setEndValue(on ? 1.0 : 0.0);
  animation_->start();
}

void Switch::click() {
  // The state stays as it was until setOn is called, so a callback that declines the change leaves
  // the switch showing the old value.
  if (set_) set_(!on_);
}

void Switch::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    click();
    return;
  }
  QWidget::keyPressEvent(e);
}

void Switch::mousePressEvent(QMouseEvent* e) {
  // Tests the capsule shape, so presses in the corners outside its round ends do nothing.
  if (Theme::capsule(QRectF(rect())).contains(e->position())) click();
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track(0.375, 0.375, 34 - 0.75, 20 - 0.75);
  const auto mix = [](const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                            static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                            static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t),
                            static_cast<float>(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
  };
  QColor clearEdge = Theme::edge();
  // Same colour at zero opacity, so the outline fades out as the switch turns on without shifting
  // in hue.
  clearEdge.setAlphaF(0);
  Theme::fillAndOutline(p, Theme::capsule(track), mix(Theme::raised(), Theme::green(), knob_),
                        mix(Theme::edge(), clearEdge, knob_));
  const double d = 15.6;
  // The knob travels 34 - 4.4 - 15.6 = 14, from x 2.2 when off to 16.2 when on, leaving 2.2 free
  // at either end.
  const double x = 2.2 + (34 - 4.4 - d) * knob_;
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(x, 2.2, d, d));
  if (hasFocus()) {
    p.setPen(QPen(furniture::focusRing(), 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(Theme::capsule(QRectF(rect()).adjusted(1, 1, -1, -1)));
  }
}

}  // namespace murmelo::views
