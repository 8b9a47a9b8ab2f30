#pragma once

// The program's one look: palette, fonts on Inter, continuous-corner shapes,
// a text block with tracking, our own vector glyphs, a small blur, and the
// two small shared controls (the key cap `Kbd` and the bundle `icon`).
// Sizes are in points, and one point is one device-independent pixel.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <vector>

class QPainter;

namespace murmelo::Theme {

// 0xRRGGBB as an opaque sRGB colour.
QColor hex(uint32_t rgb);
// White at an opacity from 0 to 1.
QColor white(double opacity = 1);

// Palette: created on first use, unchanged for the run.
const QColor& bg();      // #121214
const QColor& bar();     // #0E0E10
const QColor& well();    // #0B0B0D
const QColor& card();    // #18181C
const QColor& raised();  // #1F1F24
const QColor& tab();     // #25252A
const QColor& line();    // white at 0.085
const QColor& rule();    // white at 0.05
const QColor& edge();    // white at 0.14
const QColor& text();    // #F4F4F5
const QColor& dim();     // #A1A1AA
const QColor& mute();    // #71717A
const QColor& faint();   // #52525B
const QColor& green();   // #4ADE80
const QColor& mark();    // #FACC15
const QColor& amber();   // #F59E0B
const QColor& red();     // #F87171

// Hairlines and outlines.
inline constexpr double hairline = 0.75;

// Inter at a size in points (fractions kept) and a weight. With a device the
// size fits that device's resolution; without one, the screen's.
QFont font(double points, QFont::Weight weight = QFont::Normal, const QPaintDevice* device = nullptr);
// The size in points that `font` was made with.
double points(const QFont& font);

const QFont& body();   // 13.5 regular
const QFont& small();  // 11.5 regular
const QFont& caps();   // 10.5 semibold

// A rounded rectangle with continuous (squircle) corners. A radius too large
// for the smoothing falls back to plain circular corners of at most half the
// short side, so capsules stay round.
QPainterPath continuousRect(const QRectF& rect, double radius);
QPainterPath capsule(const QRectF& rect);

// A capsule button: the text centred in a capsule of `fill`. Its size is the
// text's advance and line height plus the padding on each side.
QSizeF capsuleSize(const QString& text, const QFont& font, double padX, double padY);
void capsuleButton(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font, const QColor& fill,
                   const QColor& ink);

// Fills `shape` and strokes the same outline over it (0.75 wide, butt caps,
// mitre joins, limit 10), as every bordered surface here is drawn.
void fillAndOutline(QPainter& painter, const QPainterPath& shape, const QColor& fill, const QColor& outline,
                    double width = hairline);

// A transparent image of `points` at `scale` device pixels a point (each
// side rounded up, at least one pixel), to paint in points.
QImage blank(QSizeF points, double scale);

// A Gaussian-like blur (three box passes) of `radius` pixels, in place.
void blur(QImage& image, double radius);

// A block of text: tracking (extra points between letters), extra line
// spacing, digits of equal width, wrapping at spaces within a width.
struct TextStyle {
  QFont font = body();
  QColor color = text();
  double tracking = 0;
  double lineSpacing = 0;
  bool equalDigits = false;
};

class TextBlock {
 public:
  TextBlock(QString text, TextStyle style, double width = 0);  // width 0: no wrapping
  QSizeF size() const { return size_; }
  const std::vector<QString>& lines() const { return lines_; }
  double lineAdvance(const QString& line) const;
  void draw(QPainter& painter, QPointF topLeft, Qt::Alignment align = Qt::AlignLeft) const;

 private:
  QString text_;
  TextStyle style_;
  std::vector<QString> lines_;
  QSizeF size_;
};

// The key cap: the text in 11 pt semibold, padded 7 by 2.5, on a raised
// rounded rectangle (radius 6) with an edge outline.
namespace Kbd {
QSizeF size(const QString& s);
void draw(QPainter& painter, QPointF topLeft, const QString& s);
}  // namespace Kbd

class KbdChip : public QWidget {
 public:
  explicit KbdChip(QString s, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  const QString& s() const { return s_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString s_;
};

// A bundle image "<name>.png" scaled to size × size points and clipped to a
// rounded square (radius 5); a missing or unreadable file gives a clear square.
// `folder` replaces the bundle's resource folder (tests).
QImage icon(const QString& name, double size, double scale = 1, const std::filesystem::path& folder = {});

class IconView : public QWidget {
 public:
  IconView(QString name, double size, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString name_;
  double size_;
};

// Our own vector glyphs for the symbols the views show ("waveform", "mic",
// "mic.fill", "accessibility", "checkmark", "arrow.counterclockwise",
// "arrow.right", "arrow.down.circle", "exclamationmark.triangle.fill",
// "xmark.circle.fill", "minus.circle.fill"). Drawn in a square of the font
// size, centred on `center`; the weight thickens strokes. Unknown names draw
// nothing and answer false.
bool hasGlyph(const QString& name);
bool drawGlyph(QPainter& painter, const QString& name, QPointF center, double points, const QColor& color,
               QFont::Weight weight = QFont::Normal);

}  // namespace murmelo::Theme
