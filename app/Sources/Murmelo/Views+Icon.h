#pragma once

// The program's icon: a near-black rounded square with five white bars of a
// wave. The onboarding's welcome page draws it, the windows carry it, and at
// build time it is rendered into the bundle ("AppIcon.png", the settings
// header's) and into the desktop's icon theme as "voxaro" in every size
// desktops ask for.

#include <QIcon>
#include <QImage>
#include <QRectF>

class QPainter;

namespace murmelo::views {

// The hicolor sizes, in pixels.
inline constexpr int appIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

// Draws the icon to fill `r`.
void drawAppIcon(QPainter& p, const QRectF& r);
// The icon in a square of `pixels`, on a clear background.
QImage appIconImage(int pixels);
// The icon for windows, in the hicolor sizes.
QIcon appIcon();

}  // namespace murmelo::views
