/*
 * Draws the icon as vector shapes on a 64-unit grid, so a single routine serves every size: the
 * image function paints it into a transparent square, and the window icon gathers one such image
 * for each listed size.
 */
#include "Views+Icon.h"

#include <QPainter>
#include <QPixmap>
#include <algorithm>

#include "Theme.h"

namespace murmelo::views {

void drawAppIcon(QPainter& p, const QRectF& r) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(r.topLeft());
  p.scale(r.width() / 64, r.height() / 64);
  Theme::fillAndOutline(p, Theme::continuousRect(QRectF(2, 2, 60, 60), 14), Theme::hex(0x121214), Theme::edge(), 1);
  QPen pen(Theme::hex(0xF2F2F7), 4.5, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  // Each bar is x, top and bottom on that grid; the round caps reach 2.25 past both ends.
  const double bars[][3] = {{14, 27, 37}, {23, 19, 45}, {32, 12, 52}, {41, 22, 42}, {50, 28, 36}};
  for (const auto& b : bars) p.drawLine(QPointF(b[0], b[1]), QPointF(b[0], b[2]));
  p.restore();
}

QImage appIconImage(int pixels) {
  const int px = std::clamp(pixels, 1, 4096);
  QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  drawAppIcon(p, QRectF(0, 0, px, px));
  p.end();
  return image;
}

QIcon appIcon() {
  QIcon icon;
  for (int px : appIconSizes) icon.addPixmap(QPixmap::fromImage(appIconImage(px)));
  return icon;
}

}  // namespace murmelo::views
