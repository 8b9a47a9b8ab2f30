#pragma once

// Page furniture that the settings pages share: section headers, row labels,
// setting cards, and a painted page with hit areas.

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

// A widget drawn in one paint pass, whose clickable areas, named areas and
// tooltips are rebuilt with each layout.
class PaintedPage : public QWidget {
 public:
  using QWidget::QWidget;
  struct Hit {
    QRectF rect;
    std::function<void()> action;
  };
  // Lays the page out anew: its areas with it.
  virtual void relayout() {}
  // A named area of the last layout, in page coordinates.
  std::optional<QRectF> area(const std::string& name) const;

 protected:
  // The first hit under the press runs; a press elsewhere goes on as usual.
  void mousePressEvent(QMouseEvent* e) override;
  bool event(QEvent* e) override;

  std::vector<Hit> hits_;
  std::map<std::string, QRectF> areas_;
  std::vector<std::pair<QRectF, QString>> tips_;
};

}  // namespace murmelo::views::furniture
