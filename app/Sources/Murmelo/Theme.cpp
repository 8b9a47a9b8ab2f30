/*
 * Defines the program's look with Qt: its colours, fonts, rounded shapes, blur, wrapped text, key
 * chips, icons and line-drawn glyphs. Sizes are given in logical units, which font() converts for
 * the target's DPI, while blank() and icon() make images that carry their own pixel ratio. Most
 * shapes go through continuousRect(), which capsules, key chips and icon clips share. TextBlock
 * breaks and measures its text once when built, and draw() then repeats the same measuring to
 * place each line. Colours and the standard fonts are built on first use and kept, so the fonts
 * need the QGuiApplication to exist by then.
 */
#include "Theme.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPathStroker>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <mutex>

#include "Platform/Files.h"

namespace murmelo::Theme {

// Reads 0xRRGGBB and ignores any higher bits; the result is opaque. 0xFACC15 gives red 250, green
// 204 and blue 21, each divided by 255.
QColor hex(uint32_t rgb) {
  return QColor::fromRgbF(((rgb >> 16) & 0xFF) / 255.0f, ((rgb >> 8) & 0xFF) / 255.0f, (rgb & 0xFF) / 255.0f, 1.0f);
}

QColor white(double opacity) { return QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity)); }

// A static inside each function is built at its first call, so no colour depends on the order in
// which files are initialised, and the returned reference stays valid while the program runs.
#define THEME_COLOR(name, value) \
  const QColor& name() {         \
    static const QColor c = value; \
    return c;                    \
  }
// `line`, `rule` and `edge` are see-through whites whose final shade depends on what lies beneath
// them; the rest are opaque.
THEME_COLOR(bg, hex(0x121214))
THEME_COLOR(bar, hex(0x0E0E10))
THEME_COLOR(well, hex(0x0B0B0D))
THEME_COLOR(card, hex(0x18181C))
THEME_COLOR(raised, hex(0x1F1F24))
THEME_COLOR(tab, hex(0x25252A))
THEME_COLOR(line, white(0.085f))
THEME_COLOR(rule, white(0.05f))
THEME_COLOR(edge, white(0.14f))
THEME_COLOR(text, hex(0xF4F4F5))
THEME_COLOR(dim, hex(0xA1A1AA))
THEME_COLOR(mute, hex(0x71717A))
THEME_COLOR(faint, hex(0x52525B))
THEME_COLOR(green, hex(0x4ADE80))
THEME_COLOR(mark, hex(0xFACC15))
THEME_COLOR(amber, hex(0xF59E0B))
THEME_COLOR(red, hex(0xF87171))
#undef THEME_COLOR

// ---- fonts ------------------------------------------------------------------

namespace {

// Inter comes with fonts-inter; when fontconfig does not list it (a bare
// offscreen run), the files are added to the application's fonts once.
void ensureInter() {
  static std::once_flag once;
  // The flag is spent even when the lambda returns early, so the first font() call has to come
  // after the application object is created.
  std::call_once(once, [] {
    if (!QGuiApplication::instance()) return;
    if (QFontDatabase::families().contains("Inter")) return;
    for (const char* file : {"Inter-Regular.otf", "Inter-Medium.otf", "Inter-SemiBold.otf", "Inter-Bold.otf"})
      QFontDatabase::addApplicationFont(QString("/usr/share/fonts/opentype/inter/") + file);
  });
}

// Falls back to 96 when there is no application or no screen to ask.
double screenDpi() {
  if (QGuiApplication::instance())
    if (const QScreen* screen = QGuiApplication::primaryScreen()) return std::round(screen->logicalDotsPerInchY());
  return 96;
}

}  // namespace

// `pts` is a size in logical pixels, not typographic points. Qt multiplies a point size by dpi /
// 72, so this divides by it first: 13.5 at 96 dpi is stored as 10.125 and drawn 13.5 pixels high.
// Passing the paint device keeps that true on an image whose DPI differs from the screen's.
QFont font(double pts, QFont::Weight weight, const QPaintDevice* device) {
  ensureInter();
  QFont f(QStringLiteral("Inter"));
  f.setStyleHint(QFont::SansSerif);
  f.setWeight(weight);
  // Unhinted outlines keep fractional sizes and spacing true.
  f.setHintingPreference(QFont::PreferNoHinting);
  const double dpi = device && device->logicalDpiY() > 0 ? device->logicalDpiY() : screenDpi();
  // Qt rejects sizes of zero or less, hence the floor of 0.5; NaN and infinity become the body
  // size.
  f.setPointSizeF((std::isfinite(pts) ? std::max(pts, 0.5) : 13.5) * 72.0 / dpi);
  return f;
}

// Reverses font() for a font made without a device: 10.125 at 96 dpi gives 13.5 again.
double points(const QFont& f) { return f.pointSizeF() * screenDpi() / 72.0; }

// This font and the two below keep the size computed at their first call; a later change of the
// screen's DPI does not reach them.
const QFont& body() {
  static const QFont f = font(13.5);
  return f;
}
const QFont& small() {
  static const QFont f = font(11.5);
  return f;
}
const QFont& caps() {
  static const QFont f = font(10.5, QFont::DemiBold);
  return f;
}

// ---- shapes -----------------------------------------------------------------

QPainterPath continuousRect(const QRectF& rect, double radius) {
  QPainterPath path;
  if (rect.isEmpty()) return path;
  const double shortSide = std::min(rect.width(), rect.height());
  radius = std::max(radius, 0.0);
  // The smooth corner reaches 1.52866 radii along each edge.
  constexpr double reach = 1.52866483;
  // Two smooth corners must fit on the short side. For a height of 24, radius 6 reaches 9.2 and
  // fits within 12, but radius 10 reaches 15.3 and gets plain circular corners instead, with the
  // radius capped at half the side.
  if (radius * reach > shortSide / 2) {
    const double r = std::min(radius, shortSide / 2);
    path.addRoundedRect(rect, r, r);
    return path;
  }
  if (radius == 0) {
    path.addRect(rect);
    return path;
  }
  const double r = radius, L = rect.left(), T = rect.top(), R = rect.right(), B = rect.bottom();
  // Corner curves from the continuous-corner approximation, in radii from the corner.
  const auto tl = [&](double x, double y) { return QPointF(L + x * r, T + y * r); };
  // Each helper measures inwards from its own corner, so one set of coefficients serves all four
  // by mirroring.
  const auto tr = [&](double x, double y) { return QPointF(R - x * r, T + y * r); };
  const auto br = [&](double x, double y) { return QPointF(R - x * r, B - y * r); };
  const auto bl = [&](double x, double y) { return QPointF(L + x * r, B - y * r); };
  // The outline runs clockwise from the top edge. Each corner is a curve, a short line and two
  // more curves. The coordinates swap places from one corner to the next because the path enters
  // alternately along a horizontal and a vertical edge.
  path.moveTo(tl(reach, 0));
  path.lineTo(tr(reach, 0));
  path.cubicTo(tr(1.08849323, 0), tr(0.86840689, 0), tr(0.66993427, 0.06549600));
  path.lineTo(tr(0.63149399, 0.07491100));
  path.cubicTo(tr(0.37282392, 0.16905899), tr(0.16906013, 0.37282401), tr(0.07491176, 0.63149399));
  path.cubicTo(tr(0, 0.86840701), tr(0, 1.08849299), tr(0, reach));
  path.lineTo(br(0, reach));
  path.cubicTo(br(0, 1.08849323), br(0, 0.86840689), br(0.06549600, 0.66993427));
  path.lineTo(br(0.07491100, 0.63149399));
  path.cubicTo(br(0.16905899, 0.37282392), br(0.37282401, 0.16906013), br(0.63149399, 0.07491176));
  path.cubicTo(br(0.86840701, 0), br(1.08849299, 0), br(reach, 0));
  path.lineTo(bl(reach, 0));
  path.cubicTo(bl(1.08849323, 0), bl(0.86840689, 0), bl(0.66993427, 0.06549600));
  path.lineTo(bl(0.63149399, 0.07491100));
  path.cubicTo(bl(0.37282392, 0.16905899), bl(0.16906013, 0.37282401), bl(0.07491176, 0.63149399));
  path.cubicTo(bl(0, 0.86840701), bl(0, 1.08849299), bl(0, reach));
  path.lineTo(tl(0, reach));
  path.cubicTo(tl(0, 1.08849323), tl(0, 0.86840689), tl(0.06549600, 0.66993427));
  path.lineTo(tl(0.07491100, 0.63149399));
  path.cubicTo(tl(0.16905899, 0.37282392), tl(0.37282401, 0.16906013), tl(0.63149399, 0.07491176));
  path.cubicTo(tl(0.86840701, 0), tl(1.08849299, 0), tl(reach, 0));
  path.closeSubpath();
  return path;
}

// Half the short side is always too much for the smooth corner, so continuousRect() takes its
// circular branch: a 60 by 20 rectangle gets radius 10 and true half-circle ends.
QPainterPath capsule(const QRectF& rect) { return continuousRect(rect, std::min(rect.width(), rect.height()) / 2); }

// The height comes from the font rather than the letters, so capsules with the same font and
// padding line up whatever their text.
QSizeF capsuleSize(const QString& text, const QFont& font, double padX, double padY) {
  const QFontMetricsF m(font);
  return {m.horizontalAdvance(text) + 2 * padX, m.height() + 2 * padY};
}

void capsuleButton(QPainter& p, const QRectF& r, const QString& text, const QFont& font, const QColor& fill,
                   const QColor& ink) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(capsule(r), fill);
  p.setFont(font);
  p.setPen(ink);
  p.drawText(r, Qt::AlignCenter, text);
  p.restore();
}

// The outline is centred on the shape's edge, so half its width falls outside: leave that much
// room around the shape. It is drawn after the fill, so a translucent outline blends with the fill
// on its inner half.
void fillAndOutline(QPainter& painter, const QPainterPath& shape, const QColor& fill, const QColor& outline, double width) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(shape, fill);
  QPen pen(outline, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  pen.setMiterLimit(10);
  painter.strokePath(shape, pen);
  painter.restore();
}

// ---- blur -------------------------------------------------------------------

namespace {

// One box pass of half-width r along rows (or columns) of premultiplied pixels.
void boxPass(QImage& img, int r, bool horizontal) {
  // A half-width of zero would average each pixel with itself, so the pass is skipped.
  if (r <= 0) return;
  const int w = img.width(), h = img.height();
  const int lines = horizontal ? h : w, len = horizontal ? w : h;
  // Holds the line's original pixels, because the sliding window still needs values that have
  // already been overwritten.
  std::vector<uint32_t> src(static_cast<size_t>(len));
  const int window = 2 * r + 1;
  for (int ln = 0; ln < lines; ++ln) {
    const auto px = [&](int k) -> uint32_t& {
      return horizontal ? reinterpret_cast<uint32_t*>(img.scanLine(ln))[k] : reinterpret_cast<uint32_t*>(img.scanLine(k))[ln];
    };
    for (int k = 0; k < len; ++k) src[static_cast<size_t>(k)] = px(k);
    // One running sum for each 8-bit channel. Premultiplied colour lets the channels be averaged
    // separately without transparent pixels tinting the result.
    long sum[4] = {0, 0, 0, 0};
    const auto add = [&](int k, int sign) {
      // Pixels beyond the ends add nothing, yet the divisor stays the full window, so the image
      // fades out at its borders. Leave a transparent margin if a shadow should not look cut off.
      if (k < 0 || k >= len) return;
      const uint32_t v = src[static_cast<size_t>(k)];
      for (int c = 0; c < 4; ++c) sum[c] += sign * static_cast<long>((v >> (8 * c)) & 0xFF);
    };
    for (int k = -r; k <= r; ++k) add(k, 1);
    for (int k = 0; k < len; ++k) {
      uint32_t out = 0;
      // Adding half the window rounds to the nearest value. With r = 1, a lone 255 among zeros
      // becomes (255 + 1) / 3 = 85 in three neighbouring pixels.
      for (int c = 0; c < 4; ++c) out |= static_cast<uint32_t>((sum[c] + window / 2) / window) << (8 * c);
      px(k) = out;
      // Moves the window one pixel on by dropping its first and adding its next, so the cost does
      // not grow with the radius.
      add(k - r, -1);
      add(k + r + 1, 1);
    }
  }
}

}  // namespace

// Rounds up so that nothing is cut: 10.2 points at scale 2 need 21 pixels. With the ratio set, a
// painter on the image works in points. An empty size still gives one pixel, hence a valid image.
QImage blank(QSizeF points, double scale) {
  QImage image(std::max(1, static_cast<int>(std::ceil(points.width() * scale))),
               std::max(1, static_cast<int>(std::ceil(points.height() * scale))), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(scale);
  image.fill(Qt::transparent);
  return image;
}

// The radius is the Gaussian's standard deviation in image pixels, not points, so callers scale it
// for dense screens. Written this way, the test also turns away NaN.
void blur(QImage& image, double radius) {
  if (!(radius > 0) || image.isNull()) return;
  if (image.format() != QImage::Format_ARGB32_Premultiplied)
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Three box passes whose widths add up to a Gaussian of this deviation.
  const double sigma = std::min(radius, 200.0);
  const int n = 3;
  // The ideal box width for this deviation is seldom a whole odd number, so the passes mix the odd
  // widths just below and above it. For 10 the ideal is 20.02, so wl = 19 and wu = 21; mIdeal is
  // 1.5, m becomes 2, and the widths are 19, 19 and 21.
  const double ideal = std::sqrt(12 * sigma * sigma / n + 1);
  int wl = static_cast<int>(std::floor(ideal));
  if (wl % 2 == 0) --wl;
  const int wu = wl + 2;
  const double mIdeal = (12 * sigma * sigma - n * wl * wl - 4 * n * wl - 3 * n) / (-4 * wl - 4);
  const int m = static_cast<int>(std::round(mIdeal));
  for (int i = 0; i < n; ++i) {
    // Converts a width to boxPass()'s half-width: 19 gives 9. A very small radius such as 0.3
    // gives width 1 in each pass and leaves the image unchanged.
    const int r = ((i < m ? wl : wu) - 1) / 2;
    boxPass(image, r, true);
    boxPass(image, r, false);
  }
}

// ---- text block -------------------------------------------------------------

namespace {

QFont tracked(const TextStyle& style) {
  QFont f = style.font;
  if (style.tracking != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, style.tracking);
  return f;
}

// The widest of the ten digits sets the cell, so that a changing number, such as a running timer,
// does not shift the text around it.
double digitCell(const QFontMetricsF& fm) {
  double w = 0;
  for (QChar c = '0'; c <= '9'; c = QChar(c.unicode() + 1)) w = std::max(w, fm.horizontalAdvance(c));
  return w;
}

}  // namespace

// Must walk the line just as draw() does, or alignment and wrapping would disagree with what is
// painted. With equal digits, "12:05" is four cells plus the width of ":". Text between digits is
// measured as a whole run.
double TextBlock::lineAdvance(const QString& line) const {
  const QFontMetricsF fm(tracked(style_));
  if (!style_.equalDigits) return fm.horizontalAdvance(line);
  const double cell = digitCell(fm) + style_.tracking;
  double w = 0;
  QString run;
  for (QChar c : line) {
    if (c.isDigit()) {
      w += fm.horizontalAdvance(run) + cell;
      run.clear();
    } else {
      run += c;
    }
  }
  return w + fm.horizontalAdvance(run);
}

// Breaks the text greedily at spaces, and always at '\n'; a width of zero or less turns wrapping
// off. An empty paragraph still yields a line, so blank lines keep their height.
TextBlock::TextBlock(QString text, TextStyle style, double width) : text_(std::move(text)), style_(std::move(style)) {
  for (const QString& paragraph : text_.split('\n')) {
    if (width <= 0) {
      lines_.push_back(paragraph);
      continue;
    }
    QString current;
    for (const QString& word : paragraph.split(' ')) {
      const QString tryLine = current.isEmpty() ? word : current + ' ' + word;
      // A word too wide for the block is not split: it gets a line of its own, which may stick out
      // past `width`.
      if (!current.isEmpty() && lineAdvance(tryLine) > width) {
        lines_.push_back(current);
        current = word;
      } else {
        current = tryLine;
      }
    }
    lines_.push_back(current);
  }
  const QFontMetricsF fm(tracked(style_));
  double w = 0;
  for (const auto& l : lines_) w = std::max(w, lineAdvance(l));
  // Spacing goes between lines, not after the last: three lines take three heights and two
  // spacings.
  const double h = lines_.size() * fm.height() + (lines_.size() > 1 ? (lines_.size() - 1) * style_.lineSpacing : 0);
  size_ = QSizeF(w, h);
}

void TextBlock::draw(QPainter& painter, QPointF topLeft, Qt::Alignment align) const {
  painter.save();
  const QFont f = tracked(style_);
  painter.setFont(f);
  painter.setPen(style_.color);
  const QFontMetricsF fm(f);
  const double cell = digitCell(fm) + style_.tracking;
  // Qt places text by its baseline, so the first line starts one ascent below the top.
  double y = topLeft.y() + fm.ascent();
  for (const auto& line : lines_) {
    const double lw = lineAdvance(line);
    double x = topLeft.x();
    // Lines are aligned within the block's own measured width, not the wrapping width: in a block
    // 100 wide, a line of 60 moves by 20 when centred and by 40 when right-aligned.
    if (align & Qt::AlignHCenter) x += (size_.width() - lw) / 2;
    if (align & Qt::AlignRight) x += size_.width() - lw;
    if (!style_.equalDigits) {
      painter.drawText(QPointF(x, y), line);
    } else {
      QString run;
      for (QChar c : line) {
        if (!c.isDigit()) {
          run += c;
          continue;
        }
        painter.drawText(QPointF(x, y), run);
        x += fm.horizontalAdvance(run);
        run.clear();
        const double dw = fm.horizontalAdvance(c);
        // A digit narrower than its cell is centred in it: 6 wide in a cell of 8 moves by 1. The
        // pen then advances by the whole cell.
        painter.drawText(QPointF(x + (cell - dw) / 2, y), QString(c));
        x += cell;
      }
      painter.drawText(QPointF(x, y), run);
    }
    y += fm.height() + style_.lineSpacing;
  }
  painter.restore();
}

// ---- Kbd --------------------------------------------------------------------

namespace Kbd {

// Leaves 7 on each side and 2.5 above and below. draw() repeats these numbers, so change them
// together.
QSizeF size(const QString& s) {
  const QFontMetricsF fm(font(11, QFont::DemiBold));
  return {fm.horizontalAdvance(s) + 14, fm.height() + 5};
}

void draw(QPainter& painter, QPointF topLeft, const QString& s) {
  // Uses the painter's own device, so a chip drawn into an image keeps its size even if that
  // image's DPI is not the screen's.
  const QFont f = font(11, QFont::DemiBold, painter.device());
  const QFontMetricsF fm(f);
  const QRectF chip(topLeft, QSizeF(fm.horizontalAdvance(s) + 14, fm.height() + 5));
  fillAndOutline(painter, continuousRect(chip, 6), raised(), edge());
  painter.save();
  painter.setFont(f);
  painter.setPen(text());
  painter.drawText(QPointF(chip.left() + 7, chip.top() + 2.5 + fm.ascent()), s);
  painter.restore();
}

}  // namespace Kbd

KbdChip::KbdChip(QString s, QWidget* parent) : QWidget(parent), s_(std::move(s)) {
  // Lets the parent show through outside the chip's rounded corners.
  setAttribute(Qt::WA_TranslucentBackground);
}

QSize KbdChip::sizeHint() const {
  const QSizeF s = Kbd::size(s_);
  // Rounded up so that a fractional width does not lose its right edge.
  return {static_cast<int>(std::ceil(s.width())), static_cast<int>(std::ceil(s.height()))};
}

void KbdChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  Kbd::draw(p, {0, 0}, s_);
}

// ---- icon -------------------------------------------------------------------

QImage icon(const QString& name, double size, double scale, const std::filesystem::path& folder) {
  if (!std::isfinite(size)) size = 0;
  if (!std::isfinite(scale)) scale = 1;
  // The clamps bound the memory an odd size or scale can ask for, and the floor of 1 keeps the
  // image valid.
  const int px = std::max(1, static_cast<int>(std::lround(std::clamp(size, 0.0, 4096.0) * std::clamp(scale, 0.1, 8.0))));
  QImage out(px, px, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  // Uses the rounded pixel count, not `scale`, so that `size` units span the image exactly: 33 at
  // 1.25 becomes 41 pixels and a ratio of about 1.242.
  out.setDevicePixelRatio(px / std::max(size, 1e-6));
  const auto share = folder.empty() ? platform::bundleShare() : folder;
  // A slash is refused so that a name cannot lead out of the folder. Here and below, an icon that
  // cannot be found or read gives a transparent image, not an error.
  if (share.empty() || name.contains('/') || name.isEmpty()) return out;
  const QString file = QString::fromStdString((share / (name.toStdString() + ".png")).string());
  QImage source;
  if (!QFile::exists(file) || !source.load(file, "PNG") || source.isNull()) return out;
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setClipPath(continuousRect(QRectF(0, 0, size, size), 5));
  p.drawImage(QRectF(0, 0, size, size), source);
  return out;
}

IconView::IconView(QString name, double size, QWidget* parent) : QWidget(parent), name_(std::move(name)), size_(size) {
  const int s = static_cast<int>(std::ceil(size));
  setFixedSize(s, s);
}

QSize IconView::sizeHint() const {
  const int s = static_cast<int>(std::ceil(size_));
  return {s, s};
}

void IconView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The icon is made for the widget's current pixel ratio at every paint, so it stays sharp after
  // a move to another screen.
  p.drawImage(QPointF(0, 0), icon(name_, size_, devicePixelRatioF()));
}

// ---- glyphs -----------------------------------------------------------------

namespace {

// The three layers of a glyph. drawGlyph() widens the strokes into areas, joins them with the
// fills and then takes the cuts away.
struct Glyph {
  QPainterPath strokes;  // stroked with round caps and joins
  QPainterPath fills;    // filled
  QPainterPath cuts;     // stroked shapes cut out of the fills
};

QPainterPath polyline(std::initializer_list<QPointF> points) {
  QPainterPath p;
  bool first = true;
  for (const QPointF& pt : points) {
    if (first) p.moveTo(pt);
    else p.lineTo(pt);
    first = false;
  }
  return p;
}

QPainterPath circle(QPointF c, double r) {
  QPainterPath p;
  p.addEllipse(c, r, r);
  return p;
}

// Each glyph in a unit square, y growing downwards.
bool glyph(const QString& name, Glyph& g) {
  if (name == "checkmark") {
    g.strokes = polyline({{0.14, 0.54}, {0.40, 0.80}, {0.88, 0.22}});
  } else if (name == "arrow.right") {
    g.strokes = polyline({{0.12, 0.5}, {0.88, 0.5}});
    g.strokes.addPath(polyline({{0.56, 0.18}, {0.88, 0.5}, {0.56, 0.82}}));
  } else if (name == "arrow.counterclockwise") {
    QPainterPath arc;
    // Angles run counterclockwise from three o'clock: the arc starts at 120 degrees and sweeps
    // 270, leaving a gap between 30 and 120 for the arrowhead.
    arc.arcMoveTo(QRectF(0.14, 0.16, 0.72, 0.72), 120);
    arc.arcTo(QRectF(0.14, 0.16, 0.72, 0.72), 120, 270);
    g.strokes = arc;
    // The arc's starting point, about (0.32, 0.21). The sine is negated because y grows downwards
    // here.
    const QPointF tip = QRectF(0.14, 0.16, 0.72, 0.72).center() + QPointF(0.36 * std::cos(120 * M_PI / 180), -0.36 * std::sin(120 * M_PI / 180));
    g.strokes.addPath(polyline({tip + QPointF(-0.02, -0.2), tip, tip + QPointF(0.2, 0.04)}));
  } else if (name == "arrow.down.circle") {
    g.strokes = circle({0.5, 0.5}, 0.42);
    g.strokes.addPath(polyline({{0.5, 0.27}, {0.5, 0.72}}));
    g.strokes.addPath(polyline({{0.32, 0.54}, {0.5, 0.72}, {0.68, 0.54}}));
  } else if (name == "mic" || name == "mic.fill") {
    const QPainterPath body = capsule(QRectF(0.35, 0.06, 0.30, 0.54));
    if (name == "mic") g.strokes = body;
    else g.fills = body;
    QPainterPath cradle;
    cradle.moveTo(0.22, 0.44);
    cradle.cubicTo(0.22, 0.86, 0.78, 0.86, 0.78, 0.44);
    g.strokes.addPath(cradle);
    g.strokes.addPath(polyline({{0.5, 0.76}, {0.5, 0.92}}));
    g.strokes.addPath(polyline({{0.34, 0.93}, {0.66, 0.93}}));
  } else if (name == "waveform") {
    const double heights[] = {0.22, 0.5, 0.8, 0.42, 0.66, 0.34, 0.16};
    for (int i = 0; i < 7; ++i) {
      // Seven bars with centres from 0.11 to 0.89, each centred on the middle line: the first runs
      // from 0.39 to 0.61.
      const double x = 0.11 + i * 0.13, h = heights[i];
      g.strokes.addPath(polyline({{x, 0.5 - h / 2}, {x, 0.5 + h / 2}}));
    }
  } else if (name == "accessibility") {
    g.strokes = circle({0.5, 0.5}, 0.44);
    g.fills = circle({0.5, 0.27}, 0.075);
    g.strokes.addPath(polyline({{0.27, 0.41}, {0.5, 0.45}, {0.73, 0.41}}));
    g.strokes.addPath(polyline({{0.5, 0.45}, {0.5, 0.6}}));
    g.strokes.addPath(polyline({{0.38, 0.8}, {0.5, 0.6}, {0.62, 0.8}}));
  } else if (name == "exclamationmark.triangle.fill") {
    QPainterPath tri = polyline({{0.5, 0.07}, {0.96, 0.89}, {0.04, 0.89}});
    tri.closeSubpath();
    // Joining the triangle with its own round-jointed stroke softens the corners and grows it by
    // 0.06 on every side.
    QPainterPathStroker round;
    round.setWidth(0.12);
    round.setJoinStyle(Qt::RoundJoin);
    g.fills = tri.united(round.createStroke(tri)).simplified();
    g.cuts = polyline({{0.5, 0.36}, {0.5, 0.6}});
    // The line is almost without length, so its round caps alone make the dot of the exclamation
    // mark.
    g.cuts.addPath(polyline({{0.5, 0.75}, {0.5, 0.751}}));
  } else if (name == "xmark.circle.fill") {
    g.fills = circle({0.5, 0.5}, 0.46);
    g.cuts = polyline({{0.34, 0.34}, {0.66, 0.66}});
    g.cuts.addPath(polyline({{0.66, 0.34}, {0.34, 0.66}}));
  } else if (name == "minus.circle.fill") {
    g.fills = circle({0.5, 0.5}, 0.46);
    g.cuts = polyline({{0.3, 0.5}, {0.7, 0.5}});
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Asks glyph() itself rather than a separate list of names, so the two cannot drift apart.
bool hasGlyph(const QString& name) {
  Glyph g;
  return glyph(name, g);
}

// Returns false for an unknown name and leaves the painter untouched, so the caller can draw
// something else.
bool drawGlyph(QPainter& painter, const QString& name, QPointF center, double pts, const QColor& color,
               QFont::Weight weight) {
  Glyph g;
  if (!glyph(name, g)) return false;
  const double width = 0.085 * std::pow(static_cast<double>(weight) / 400.0, 0.6);
  QPainterPathStroker stroker;
  stroker.setWidth(width);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(Qt::RoundJoin);
  QPainterPath shape = g.fills;
  // Everything becomes one shape filled once, so a translucent colour does not darken where
  // strokes cross.
  if (!g.strokes.isEmpty()) shape = shape.united(stroker.createStroke(g.strokes));
  if (!g.cuts.isEmpty()) {
    QPainterPathStroker cut;
    cut.setWidth(width * 1.25);
    cut.setCapStyle(Qt::RoundCap);
    shape = shape.subtracted(cut.createStroke(g.cuts));
  }
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The later scale applies first to the shape, so the unit square grows to `pts` and then lands
  // centred on `center`.
  painter.translate(center.x() - pts / 2, center.y() - pts / 2);
  painter.scale(pts, pts);
  painter.fillPath(shape, color);
  painter.restore();
  return true;
}

}  // namespace murmelo::Theme
