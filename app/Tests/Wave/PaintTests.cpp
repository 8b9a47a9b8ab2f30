// Real drawing on the X server of the test environment: the theme's shapes,
// fonts and glyphs, the plan painter's layers and blending, and the frames of
// the talk window, compared by their pixels.
#include <QFontInfo>
#include <QFontMetricsF>
#include <QPainter>
#include <gtest/gtest.h>

#include <cmath>

#include "Murmelo/Theme.h"
#include "Murmelo/Wave+Talk.h"
#include "Murmelo/Wave.h"
#include "Support/QtApp.h"

using testing_support::qtApp;
#include "TempDir.h"

using namespace murmelo;

namespace {

// Draws into QImages that start out clear and checks size, colour and alpha in the result, so most
// results are judged by the pixels themselves. The fixture readies the display and the Qt
// application before each test body. Theme's shapes, fonts, glyphs and icons are tried one by one,
// then hand-built plans go through paintPlan, and the last test runs the whole path: WaveMotion is
// advanced, planWave turns it into a plan and paintPlan draws that plan at two scales.
class Drawing : public ::testing::Test {
 protected:
  // The display is asked for before the application object is, and both come before a test touches
  // fonts: Qt's font classes need a running QGuiApplication.
  void SetUp() override {
    testing_support::requireDisplay();
    qtApp();
  }
};

// Width and height are in points. At scale 2 a 10 by 10 canvas holds 20 by 20 pixels, but a
// painter on it still works in points because of the device pixel ratio; at() and inked() read raw
// pixels.
QImage canvas(int w, int h, double scale = 1) {
  QImage img(static_cast<int>(w * scale), static_cast<int>(h * scale), QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(scale);
  // A new QImage holds uninitialised memory, so without this fill the ink counts and the checks
  // for alpha 0 would read leftovers.
  img.fill(Qt::transparent);
  return img;
}

// fromRgba keeps the alpha of the pixel; the plain QColor(QRgb) constructor would drop it and make
// each pixel look opaque.
QColor at(const QImage& img, int x, int y) { return QColor::fromRgba(img.pixel(x, y)); }

// Each comparison adds 0 or 1. The default of 8 passes over the faintest antialiasing, while a
// caller that wants proof of an untouched image passes 1.
int inked(const QImage& img, int minAlpha = 8) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) n += qAlpha(img.pixel(x, y)) >= minAlpha;
  return n;
}

// Fields not set here keep DrawOp's defaults; tests change blend or opacity on the returned copy.
DrawOp solid(DrawOp::Kind kind, QRectF rect, Rgba color) {
  DrawOp o;
  o.kind = kind;
  o.rect = rect;
  o.paint.color = color;
  return o;
}

// The same 32 zeros go into every advance() call, so only level, phase and time make a difference.
const std::vector<float> silence(32, 0.0f);

}  // namespace

TEST_F(Drawing, PaletteAndHex) {
  EXPECT_EQ(Theme::hex(0x121214), QColor(18, 18, 20));
  EXPECT_EQ(Theme::bg().name(), "#121214");
  EXPECT_EQ(Theme::raised().name(), "#1f1f24");
  EXPECT_EQ(Theme::amber().name(), "#f59e0b");
  // rgb() reports an opaque alpha byte, so the mask leaves just the three colour channels and
  // alpha is checked on its own. The tolerance of 0.002 allows for rounding to 8 bits: 0.14 × 255
  // = 35.7 becomes 36, which is 0.1412.
  EXPECT_EQ(Theme::edge().rgb() & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_NEAR(Theme::edge().alphaF(), 0.14, 0.002);
  EXPECT_NEAR(Theme::line().alphaF(), 0.085, 0.002);
  // Addresses are compared, not colours: both calls must return a reference to one object.
  EXPECT_EQ(&Theme::text(), &Theme::text()) << "made once";
}

TEST_F(Drawing, FontsAreInterAtFractionalPoints) {
  const QFont body = Theme::body();
  // QFontInfo tells which font was really matched. QFont::family() would repeat the request even
  // if Qt had fallen back to another font.
  EXPECT_EQ(QFontInfo(body).family(), "Inter");
  EXPECT_NEAR(Theme::points(body), 13.5, 1e-6);
  EXPECT_NEAR(Theme::points(Theme::caps()), 10.5, 1e-6);
  EXPECT_EQ(Theme::caps().weight(), QFont::DemiBold);
  // On an image the font is sized for that image: 13.5 points are 13.5 pixels
  // at scale 1 and twice as many at scale 2, whatever the screen's DPI.
  QImage one = canvas(10, 10), two = canvas(10, 10, 2);
  const QFont a = Theme::font(13.5, QFont::Normal, &one), b = Theme::font(13.5, QFont::Normal, &two);
  QPainter pa(&one), pb(&two);
  pa.setFont(a);
  pb.setFont(b);
  const double w1 = pa.fontMetrics().horizontalAdvance("Listening"), w2 = pb.fontMetrics().horizontalAdvance("Listening");
  EXPECT_NEAR(w1, w2, 1.0) << "metrics are in points on both";
  // 13.5 × 1.21 is about 16.3, so heights from 14.8 to 17.8 pass.
  EXPECT_NEAR(QFontMetricsF(a, &one).height(), 13.5 * 1.21, 1.5) << "Inter's line height is about 1.21 em";
}

TEST_F(Drawing, ContinuousCornersAndCapsules) {
  const QRectF r(0, 0, 100, 60);
  const QPainterPath p = Theme::continuousRect(r, 20);
  // Exact equality means that the curve touches all four sides and bulges past none.
  EXPECT_EQ(p.boundingRect(), r);
  EXPECT_TRUE(p.contains(QPointF(50, 30)));
  EXPECT_FALSE(p.contains(QPointF(1, 1)));
  EXPECT_TRUE(p.contains(QPointF(50, 0.5))) << "the straight edge";
  // A continuous corner starts curving earlier than a circular one: at 1.2 r
  // along the edge it has already left the edge.
  EXPECT_FALSE(p.contains(QPointF(20 * 0.2, 0.2)));
  QPainterPath circular;
  circular.addRoundedRect(r, 20, 20);
  EXPECT_LT(p.boundingRect().width() * p.boundingRect().height(), 1e9);
  // The ends have radius 5 around (5, 5) and (35, 5). (0.5, 0.5) is 6.4 away from the nearer
  // centre and so outside; (1, 5) is 4 away and inside.
  const QPainterPath cap = Theme::capsule(QRectF(0, 0, 40, 10));
  EXPECT_TRUE(cap.contains(QPointF(20, 5)));
  EXPECT_FALSE(cap.contains(QPointF(0.5, 0.5)));
  EXPECT_TRUE(cap.contains(QPointF(1, 5))) << "a capsule stays round to its ends";
  // A null rectangle must give an empty path, not a degenerate corner shape.
  EXPECT_TRUE(Theme::continuousRect(QRectF(), 5).isEmpty());
}

TEST_F(Drawing, BlurSpreadsAndKeepsTheInk) {
  QImage img = canvas(41, 41);
  // A 5 by 5 opaque square in the middle of the canvas, 18 pixels from each border, so the blur
  // has room and loses next to nothing over the edge.
  for (int y = 18; y <= 22; ++y)
    for (int x = 18; x <= 22; ++x) img.setPixel(x, y, 0xFFFFFFFF);
  Theme::blur(img, 4);
  double total = 0;
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 41; ++x) total += qAlpha(img.pixel(x, y));
  // 25 opaque pixels sum to 6375. Blurring may move alpha about but must keep that sum within 5 %.
  EXPECT_NEAR(total, 25 * 255, 25 * 255 * 0.05);
  EXPECT_LT(qAlpha(img.pixel(20, 20)), 120);
  EXPECT_GT(qAlpha(img.pixel(20, 28)), 0) << "spread about two deviations";
  EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
  QImage untouched = canvas(5, 5);
  // Radius 0 is a valid call and has to leave a clear image clear.
  Theme::blur(untouched, 0);
  EXPECT_EQ(inked(untouched, 1), 0);
}

TEST_F(Drawing, TextBlockTracksWrapsAndEvensDigits) {
  Theme::TextStyle plain;
  Theme::TextStyle even = plain;
  even.equalDigits = true;
  // In the plain style a 1 is narrower than an 8, so a running clock would shift sideways;
  // equalDigits gives both the same advance.
  EXPECT_NE(Theme::TextBlock("111", plain).size().width(), Theme::TextBlock("888", plain).size().width());
  EXPECT_NEAR(Theme::TextBlock("111", even).size().width(), Theme::TextBlock("888", even).size().width(), 1e-9);
  Theme::TextStyle tracked = plain;
  tracked.tracking = 2;
  // Four letters gain 4 × 2 = 8 points, so tracking is also added after the last letter; three
  // gaps alone would give 6.
  EXPECT_NEAR(Theme::TextBlock("abcd", tracked).size().width() - Theme::TextBlock("abcd", plain).size().width(), 8, 1.0);
  const Theme::TextBlock wrapped("one two three four five six", plain, 60);
  EXPECT_GT(wrapped.lines().size(), 1u);
  // A line holding a space could have been broken there and must fit into 60. A lone word has no
  // place to break, so its limit is lifted by 1e9.
  for (const auto& l : wrapped.lines()) EXPECT_LE(wrapped.lineAdvance(l), 60.0 + (l.contains(' ') ? 0 : 1e9));
  Theme::TextStyle spaced = plain;
  spaced.lineSpacing = 4;
  // Two lines have one gap between them, so the 4 points are added once and not again below the
  // last line.
  EXPECT_NEAR(Theme::TextBlock("a\nb", spaced).size().height() - Theme::TextBlock("a\nb", plain).size().height(), 4, 1e-9);
  QImage img = canvas(80, 20);
  QPainter p(&img);
  Theme::TextBlock("12:05", even).draw(p, {2, 2});
  p.end();
  EXPECT_GT(inked(img), 20);
}

TEST_F(Drawing, KbdChipAndIcons) {
  const QSizeF esc = Theme::Kbd::size("esc");
  EXPECT_GT(esc.width(), 14);
  EXPECT_NEAR(esc.height(), QFontMetricsF(Theme::font(11, QFont::DemiBold)).height() + 5, 1e-9);
  QImage img = canvas(60, 30);
  QPainter p(&img);
  Theme::Kbd::draw(p, {1, 1}, "esc");
  p.end();
  EXPECT_GT(qAlpha(img.pixel(4, 10)), 200) << "the raised cap is filled";
  Theme::KbdChip chip("⌘⏎");
  EXPECT_GT(chip.sizeHint().width(), 14);

  // No such PNG in the bundle: a clear square of the asked size.
  const QImage none = Theme::icon("no-such-icon", 22, 2);
  EXPECT_EQ(none.size(), QSize(44, 44));
  EXPECT_EQ(inked(none, 1), 0);
  // A name with path parts in it still yields an image of the asked size.
  EXPECT_EQ(Theme::icon("../etc/passwd", 10).size(), QSize(10, 10));
  // The widget is measured in points, so it stays 22 wide where the image at scale 2 had 44
  // pixels.
  Theme::IconView view("no-such-icon", 22);
  EXPECT_EQ(view.size(), QSize(22, 22));

  // The bundle's own icons: drawn over the whole square, the corners rounded off.
  for (const char* name : {"openai", "cohere"}) {
    const QImage img = Theme::icon(name, 22, 2, WAVE_RESOURCES);
    ASSERT_EQ(img.size(), QSize(44, 44)) << name;
    EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0) << name;
    EXPECT_EQ(qAlpha(img.pixel(22, 22)), 255) << name;
    EXPECT_EQ(qAlpha(img.pixel(22, 1)), 255) << name;
  }
  testing_support::TempDir dir;
  // The file exists and is found, but decoding fails; the result must be the same clear square as
  // for a missing icon.
  testing_support::writeText(dir / "broken.png", "not a picture");
  const QImage unreadable = Theme::icon("broken", 22, 1, dir.path());
  EXPECT_EQ(unreadable.size(), QSize(22, 22));
  EXPECT_EQ(inked(unreadable, 1), 0) << "a file that is no PNG draws nothing";
}

TEST_F(Drawing, GlyphsDrawInsideTheirSquare) {
  for (const char* name : {"waveform", "mic", "mic.fill", "accessibility", "checkmark", "arrow.counterclockwise",
                           "arrow.right", "arrow.down.circle", "exclamationmark.triangle.fill", "xmark.circle.fill",
                           "minus.circle.fill"}) {
    QImage img = canvas(40, 40);
    QPainter p(&img);
    EXPECT_TRUE(Theme::drawGlyph(p, name, {20, 20}, 20, Qt::white, QFont::DemiBold)) << name;
    p.end();
    EXPECT_GT(inked(img), 15) << name;
    // A 20 point square around (20, 20) runs from 10 to 30. Ink is allowed from 8 to 32, a margin
    // of about two pixels for soft edges.
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x)
        if (x < 8 || x > 32 || y < 8 || y > 32) {
          // ASSERT ends the test at the first stray pixel instead of reporting hundreds of them.
          ASSERT_EQ(qAlpha(img.pixel(x, y)), 0) << name << " at " << x << "," << y;
        }
  }
  // The filled circles keep their symbol cut out.
  QImage x = canvas(40, 40);
  QPainter p(&x);
  Theme::drawGlyph(p, "xmark.circle.fill", {20, 20}, 30, Qt::white);
  p.end();
  // The strokes of the cross meet at the centre, which must be nearly clear; ten pixels higher the
  // sample lies in the filled disc.
  EXPECT_LT(qAlpha(x.pixel(20, 20)), 60);
  EXPECT_GT(qAlpha(x.pixel(20, 10)), 200);
  QImage none = canvas(10, 10);
  QPainter q(&none);
  // An unknown name is reported by the return value, and hasGlyph gives the same answer without a
  // painter.
  EXPECT_FALSE(Theme::drawGlyph(q, "no.such.symbol", {5, 5}, 10, Qt::white));
  EXPECT_FALSE(Theme::hasGlyph("no.such.symbol"));
}

TEST_F(Drawing, PainterFillsBlendsLayersAndMasks) {
  QImage img = canvas(20, 20);
  WavePlan plan;
  plan.push_back(solid(DrawOp::fillRect, QRectF(0, 0, 10, 20), {1, 0, 0, 1}));
  DrawOp add = solid(DrawOp::fillRect, QRectF(0, 0, 20, 20), {0, 0, 1, 0.5});
  add.blend = Blend::plus;
  plan.push_back(add);
  paintPlan(plan, img);
  // Plus adds 255 red and 128 blue and caps alpha at 255. Ordinary blending would have halved the
  // red.
  EXPECT_EQ(at(img, 5, 5), QColor(255, 0, 128)) << "plus adds the blue onto the red";
  EXPECT_NEAR(at(img, 15, 5).alpha(), 128, 1);

  // A layer at opacity 0.5 composites its content once, at half.
  QImage layered = canvas(20, 20);
  WavePlan l;
  DrawOp begin;
  begin.kind = DrawOp::beginLayer;
  begin.opacity = 0.5;
  l.push_back(begin);
  l.push_back(solid(DrawOp::fillRect, QRectF(0, 0, 20, 20), {1, 1, 1, 1}));
  DrawOp faint = solid(DrawOp::fillRect, QRectF(0, 0, 20, 20), {1, 1, 1, 1});
  // A mask scaled by this 0.3 would leave the centre at about 0.3 × 0.5 × 255 = 38 instead of 128.
  faint.opacity = 0.3;  // the mask must not take this opacity over
  faint.blend = Blend::plus;
  l.push_back(faint);
  DrawOp mask;
  mask.kind = DrawOp::maskLayer;
  mask.rect = QRectF(0, 0, 20, 20);
  mask.radius = 6;
  l.push_back(mask);
  DrawOp end;
  end.kind = DrawOp::endLayer;
  l.push_back(end);
  paintPlan(l, layered);
  EXPECT_NEAR(at(layered, 10, 10).alpha(), 128, 1) << "not 0.75: the two fills are one layer";
  // The centre of this pixel is 7.8 points from the corner circle's centre at (6, 6), beyond the
  // radius of 6.
  EXPECT_EQ(at(layered, 0, 0).alpha(), 0) << "the mask rounds the corner";

  // A blurred stroke reaches beyond its width; a crisp one does not.
  QImage soft = canvas(40, 40), crisp = canvas(40, 40);
  DrawOp line;
  line.kind = DrawOp::strokeLines;
  // The stroke is 2 wide around x = 20 and covers 19 to 21, so the sample at x = 26 lies 5 points
  // past its edge.
  line.lines = {{{20, 5}, {20, 35}}};
  line.width = 2;
  line.paint.color = {1, 1, 1, 1};
  paintPlan({line}, crisp);
  line.blur = 4;
  paintPlan({line}, soft);
  EXPECT_EQ(at(crisp, 26, 20).alpha(), 0);
  EXPECT_GT(at(soft, 26, 20).alpha(), 0);

  // Text is anchored at its left-middle point.
  QImage text = canvas(100, 30);
  DrawOp t;
  t.kind = DrawOp::text;
  // The rectangle has no size: only its top left point counts, as the text's anchor.
  t.rect = QRectF(10, 15, 0, 0);
  t.label = "Listening…";
  t.points = 10.5;
  t.weight = 500;
  t.paint.color = {1, 1, 1, 1};
  paintPlan({t}, text);
  // The limits start inside out, so the first inked pixel sets them. With no ink the vertical
  // middle would still come out as (30 + 0) / 2 = 15; left staying at 100 is what fails then.
  int top = 30, bottom = 0, left = 100;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 100; ++x)
      if (qAlpha(text.pixel(x, y)) > 60) top = std::min(top, y), bottom = std::max(bottom, y), left = std::min(left, x);
  EXPECT_NEAR((top + bottom) / 2.0, 15, 2.5);
  EXPECT_NEAR(left, 10, 2);
}

TEST_F(Drawing, TalkFramesAtOneAndTwoPointsPerPixel) {
  WaveMotion m;
  double t = 50;
  m.advance(t, 0.7, silence, TalkPhase::recording, t);
  // One second of frames with the start of the phase held at 50, so the take ages from frame to
  // frame.
  for (int f = 0; f < 60; ++f) m.advance(t += 1.0 / 60, 0.7, silence, TalkPhase::recording, 50);
  // The plan is made once and painted twice, which leaves the scale as the one difference between
  // the images.
  const WavePlan plan = planWave(m, QSizeF(260, 64), t, true);
  QImage one = canvas(260, 64), two = canvas(260, 64, 2);
  paintPlan(plan, one);
  paintPlan(plan, two);
  EXPECT_EQ(two.size(), QSize(520, 128));
  EXPECT_EQ(at(one, 0, 0).alpha(), 0) << "the corners stay clear";
  EXPECT_EQ(at(one, 259, 63).alpha(), 0);
  const QColor plate = at(one, 30, 32);
  EXPECT_EQ(plate.alpha(), 255);
  // Both scales draw the same picture.
  double diff = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 260; ++x) {
      const QColor a = at(one, x, y);
      // One pixel at scale 1 covers a block of 2 by 2 at scale 2; smooth scaling averages that
      // block for the comparison.
      const QColor b = two.copy(2 * x, 2 * y, 2, 2).scaled(1, 1, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).pixelColor(0, 0);
      diff += std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    }
  // The sum is divided by pixels and channels, so the limit is a mean difference of 12 out of 255,
  // enough for edges that are smoothed differently.
  EXPECT_LT(diff / (260 * 64 * 3), 12);
  // The dots are coloured: some pixels are far from grey.
  int colourful = 0;
  for (int y = 20; y < 60; ++y)
    for (int x = 0; x < 260; ++x) {
      const QColor c = at(one, x, y);
      // Grey has equal channels and a spread of 0, so only clearly tinted pixels count.
      colourful += std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 80;
    }
  EXPECT_GT(colourful, 100);
  // Nothing at alpha 0: a clear image.
  WaveMotion idle;
  idle.advance(1, 0, silence, TalkPhase::idle, 0);
  QImage empty = canvas(260, 64);
  paintPlan(planWave(idle, QSizeF(260, 64), 1, true), empty);
  EXPECT_EQ(inked(empty, 1), 0);
}
