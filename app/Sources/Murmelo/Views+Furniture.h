#pragma once

// Page furniture that the settings pages share: section headers, row labels,
// setting cards, and a painted page with hit areas.

#include <QAbstractButton>
#include <QPainter>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Theme.h"

namespace murmelo::views::furniture {

// "SHORTCUTS": caps, tracking 0.8, faint. Returns its height (7 below included).
double sectionHeader(QPainter& p, QPointF at, const QString& text, double padX = 4, double padBelow = 7);
double sectionHeaderHeight(double padBelow = 7);

// Title in the body font, subtitle in small/mute, 2 apart; centred on `midY`.
void rowLabel(QPainter& p, double x, double midY, const QString& title, const QString& subtitle);

// A card: radius 14, card fill, line outline.
void card(QPainter& p, const QRectF& r);

// A 0.75 high divider of `Theme.rule`, inset 14 from both sides.
void divider(QPainter& p, const QRectF& card, double y);

// White capsule button with dark semibold text; returns its rect (right-aligned at `right`).
QRectF whiteButton(QPainter* p, double right, double midY, const QString& text, double padX, double padY);

// A vertical scroll view with hidden scroll bars around `page`, which keeps
// at least its minimum height and fills the view's width.
QWidget* verticalScroll(QWidget* page, QWidget* parent);

// The keyboard's way to a control that is only painted: a button laid over
// it that Tab reaches, that draws a focus ring while it has the focus, that
// Space and Return press, and that screen readers read by its name. The
// mouse goes through it to the painting underneath, as before.
const QColor& focusRing();
class FocusButton : public QAbstractButton {
 public:
  FocusButton(const QString& name, std::function<void()> action, QWidget* parent);
  // Lays the button over `control` (in the parent's coordinates); `radius`
  // rounds the ring as the control is rounded (a capsule when negative).
  void place(const QRectF& control, double radius = -1);
  void setAction(std::function<void()> action) { action_ = std::move(action); }
  // The ring's margin around the control.
  static constexpr int kRing = 3;

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  // The owner sets the checked state from what it shows; a press does not.
  void nextCheckState() override {}

 private:
  std::function<void()> action_;
  double radius_ = -1;
};

// A widget drawn in one paint pass, whose clickable areas, named areas and
// tooltips are rebuilt with each layout. Each named hit gets a FocusButton.
class PaintedPage : public QWidget {
 public:
  using QWidget::QWidget;
  struct Hit {
    Hit(QRectF r, std::function<void()> a, QString n = {}, double round = -1)
        : rect(r), action(std::move(a)), name(std::move(n)), radius(round) {}
    QRectF rect;
    std::function<void()> action;
    QString name;        // what the keyboard and screen readers call it; none: mouse only
    double radius = -1;  // its rounding, for the focus ring; negative: a capsule
    std::optional<bool> checked;  // a choice among others: whether it is the one chosen
  };
  // Lays the page out anew: its areas with it.
  virtual void relayout() {}
  // A named area of the last layout, in page coordinates.
  std::optional<QRectF> area(const std::string& name) const;
  // Lays the page out and its FocusButtons with it, before it is painted.
  void refreshFocusButtons() {
    relayout();
    placeFocusButtons();
  }

 protected:
  // The first hit under the press runs; a press elsewhere goes on as usual.
  void mousePressEvent(QMouseEvent* e) override;
  bool event(QEvent* e) override;

  // Lays a FocusButton over each named hit of the last layout, in order.
  void placeFocusButtons();

  std::vector<Hit> hits_;
  std::vector<FocusButton*> focusButtons_;
  std::map<std::string, QRectF> areas_;
  std::vector<std::pair<QRectF, QString>> tips_;
};

}  // namespace murmelo::views::furniture
