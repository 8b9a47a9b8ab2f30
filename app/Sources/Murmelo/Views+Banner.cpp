/*
 * Paints a one-row warning with an icon, a text taken from the current permissions and an "Allow"
 * capsule, and turns a press on that capsule into a permission request. Nothing here is a child
 * widget: the capsule is paint plus a rectangle, and both drawing and hit testing take it from
 * allowRect. The height depends on how the text wraps, so measuring and painting must build the
 * text block with the same font and width.
 */
#include <QMouseEvent>
#include <QPainter>

#include "Theme.h"
#include "Views.h"

namespace murmelo::views {

namespace {
constexpr double kPadX = 14, kPadY = 9, kGap = 10, kMinSpace = 6;

QFont allowFont() { return Theme::font(11.5, QFont::DemiBold); }

QSizeF allowSize() {
  QFontMetricsF m(allowFont());
  return {m.horizontalAdvance("Allow") + 24, m.height() + 10};
}

double glyphSize() { return Theme::points(Theme::body()); }

// What is left for the text after both paddings, the icon, two gaps, the minimum space and the
// button: at 708 wide, 654 minus the icon and button widths.
double messageWidth(double total) { return total - 2 * kPadX - glyphSize() - kGap - kMinSpace - kGap - allowSize().width(); }
}  // namespace

PermissionBanner::PermissionBanner(AppModel& app, std::function<void()> askAccessibility, QWidget* parent)
    : QWidget(parent), app_(app), askAccessibility_(std::move(askAccessibility)) {
  setAttribute(Qt::WA_TranslucentBackground);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int PermissionBanner::heightForWidth(int width) const {
  // The floor of 40 keeps the wrapping width positive in a very narrow banner; paintEvent uses the
  // same floor, or the text would outgrow this height.
  Theme::TextBlock block(QString::fromStdString(bannerText(app_.perms())), {Theme::small(), Theme::text()},
                         std::max(40.0, messageWidth(width)));
  const double content = std::max({block.size().height(), allowSize().height(), glyphSize()});
  return static_cast<int>(std::ceil(content + 2 * kPadY));
}

QSize PermissionBanner::sizeHint() const { return {708, heightForWidth(708)}; }

QRectF PermissionBanner::allowRect() const {
  const QSizeF s = allowSize();
  return {width() - kPadX - s.width(), (height() - s.height()) / 2, s.width(), s.height()};
}

void PermissionBanner::allow() {
  if (app_.perms().mic) {
    // Only synthetic input is missing: the system's own prompt; the
    // permission watch picks the answer up.
    if (askAccessibility_) askAccessibility_();
  } else {
    app_.askMic();
  }
}

void PermissionBanner::mousePressEvent(QMouseEvent* e) {
  if (allowRect().contains(e->position())) allow();
}

void PermissionBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Inset by half the 0.9 outline, so that the stroke is not cut at the widget's edge.
  const QRectF r = QRectF(rect()).adjusted(0.45, 0.45, -0.45, -0.45);
  QColor outline = Theme::amber();
  outline.setAlphaF(0.4f);
  Theme::fillAndOutline(p, Theme::continuousRect(r, 12), Theme::hex(0x1F1A12), outline, 0.9);
  const double g = glyphSize();
  Theme::drawGlyph(p, "exclamationmark.triangle.fill", {kPadX + g / 2, height() / 2.0}, g, Theme::amber());
  Theme::TextBlock block(QString::fromStdString(bannerText(app_.perms())), {Theme::small(), Theme::text()},
                         std::max(40.0, messageWidth(width())));
  block.draw(p, {kPadX + g + kGap, (height() - block.size().height()) / 2});
  const QRectF a = allowRect();
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawPath(Theme::capsule(a));
  p.setFont(allowFont());
  p.setPen(Theme::hex(0x09090B));
  p.drawText(a, Qt::AlignCenter, "Allow");
}

}  // namespace murmelo::views
