// The wave's drawing as a list of operations: a pure function of the motion,
// the size and the time, so it can be checked without pixels.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Wave.h"

namespace murmelo {

namespace {

constexpr double pi = 3.14159265358979323846;

DrawOp op(DrawOp::Kind kind, QRectF rect = {}) {
  DrawOp o;
  o.kind = kind;
  o.rect = rect;
  return o;
}

Paint radial(QPointF center, double r0, double r1, std::vector<GradientStop> stops) {
  Paint p;
  p.kind = Paint::radial;
  p.center = center;
  p.r0 = r0;
  p.r1 = r1;
  p.stops = std::move(stops);
  return p;
}

// Appends the glow, then the dots, then the sparks. `wave` goes unchanged into the opacity of each
// operation, so a caller fades the whole field with one number.
void drawDitherField(WavePlan& plan, const WaveMotion& m, const QRectF& rect, double env, double work, double wave,
                     double t, bool window) {
  const DitherGrid g = DitherGrid::of(rect, window);
  const int n = g.columns, rows = g.rows;

  // Under-glow.
  {
    DrawOp o = op(DrawOp::fillRect, rect);
    o.paint = radial({rect.center().x(), g.y0 + 4}, 2, 0.34 * rect.width(),
                     {{0, Rgba::hex(0x9430FF, 0.11 + 0.14 * env)},
                      {0.48, Rgba::hex(0x1884FF, 0.06 + 0.08 * (env + work))},
                      {1, Rgba::clear()}});
    o.opacity = wave;
    o.blend = Blend::plus;
    plan.push_back(std::move(o));
  }

  const double z = (t - m.workStart) * 1.65;
  // The hump's centre runs from -0.2 to 1.2 in about 0.61 s, so it enters and leaves beyond the
  // field's ends. Subtracting the floor keeps the phase in 0..1 even when t is before workStart.
  const double hp = (z - std::floor(z)) * 1.4 - 0.2;

  for (int i = 0; i < n; ++i) {
    const double u = static_cast<double>(i) / (n - 1);
    // u stays within 0..1, so the sine is not negative; a negative base with this fractional power
    // would give NaN.
    const double e = std::pow(std::sin(pi * u), 1.15);
    const double b = m.band(u, t, env);
    const double hump = 0.38 + 0.42 * std::exp(-std::pow((u - hp) / 0.24, 2));
    const double ripple = 0.5 + 0.5 * std::sin(9 * u - 8 * t);
    // Column height in rows. `work` blends from the sound band to the travelling hump, leaving 15
    // % of the band at full work. With 13 rows, work 1, e 1, hump 0.8, ripple 1 and b 0 it is 11.6
    // + 0.9 = 12.5. Where e is 0, the 0.9 still lights the bottom row.
    const double Hc = (rows - 1.4) * ((hump + 0.2 * ripple) * work * e + (1 - 0.85 * work) * e * b) + 0.9;
    // The leading 1 keeps the sum positive, because fmod keeps the sign: at u = 0 the sine term
    // can reach -0.07, which becomes 0.93 and not a negative colour position.
    const double y = std::fmod(1 + 0.92 * u + 0.07 * std::sin(0.8 * t), 1.0);
    const Rgb255 col = spectrumColor(y);
    // Only a bound for the loop; the test inside decides on each dot. The clamp keeps dots inside
    // the grid: Hc 12.5 gives 15, cut to row 12 of 13.
    const int top = std::clamp(static_cast<int>(std::ceil(Hc + 1.6)), 0, rows - 1);
    for (int j = 0; j <= top; ++j) {
      // A ragged edge of 0 to 0.78 rows that depends only on the cell's column and row, so the
      // pattern holds still from frame to frame.
      const double scatter = static_cast<double>((3 * i + 5 * j) % 7) / 7 * 1.4 * 0.65;
      if (!(j < Hc + scatter && j < Hc + 1.6)) continue;
      // 1 at the bottom row, falling with height: for Hc 12.5, row 12 gets 1 - 12 / 13.7, about
      // 0.12. It drives both the opacity and the mix towards white, which is 48 % at the bottom.
      const double a = clamp01(1 - j / std::max(Hc + 1.2, 1.2));
      const double opacity = clamp01(0.16 + 0.84 * std::pow(a, 0.85)) * (j > Hc ? 0.42 : 1);
      const double x = 0.48 * std::pow(a, 4.2);
      // y grows downwards, so rows are subtracted from y0 and row 0 rests on it. The gap between
      // dots is pitch minus cell.
      DrawOp o = op(DrawOp::fillRect, QRectF(g.x0 + g.pitch * i, g.y0 - g.pitch * j - g.cell, g.cell, g.cell));
      o.paint = Paint::of({(col[0] + (255 - col[0]) * x) / 255, (col[1] + (255 - col[1]) * x) / 255,
                           (col[2] + (255 - col[2]) * x) / 255, opacity});
      o.opacity = wave;
      o.blend = Blend::plus;
      plan.push_back(std::move(o));
    }
  }

  for (const auto& s : m.sparks) {
    // A spark's u is a share of the field's width, but its h counts rows. Sparks that have left
    // the rectangle are skipped.
    const QPointF at(g.x0 + g.pitch * s.u * n, g.y0 - g.pitch * s.h);
    if (!rect.contains(at)) continue;
    DrawOp o = op(DrawOp::fillRect, QRectF(at, QSizeF(g.sparkSide, g.sparkSide)));
    o.paint = Paint::of(Rgba::of(s.col, 0.92 * std::max(std::min(s.life, 1.0), 0.0)));
    o.opacity = wave;
    o.blend = Blend::plus;
    plan.push_back(std::move(o));
  }
}

void drawDistortionSweep(WavePlan& plan, const QRectF& rect, double progress, double opacity) {
  // The 42 points on each side hide the whole group at both ends. At progress 0 the rightmost band
  // ends at -42 + 10 + 22, 10 points left of the plate; at 1 the leftmost starts 15 points past
  // the right edge.
  const double cx = rect.left() - 42 + progress * (rect.width() + 84);
  struct Band {
    double offset;
    Rgba color;
  };
  const Band bands[] = {{-5, Rgba::hex(0xFFA84C, 0.34)},
                        {0, Rgba::hex(0xFFFFFF, 0.42)},
                        {5, Rgba::hex(0x4CB2FF, 0.38)},
                        {10, Rgba::hex(0xC466FF, 0.28)}};
  for (const auto& band : bands) {
    const double c = cx + band.offset;
    DrawOp o = op(DrawOp::fillRect, QRectF(c - 22, rect.top(), 44, rect.height()));
    o.paint.kind = Paint::linear;
    o.paint.from = {c - 22, rect.top()};
    o.paint.to = {c + 22, rect.top()};
    o.paint.stops = {{0, Rgba::clear()}, {0.5, band.color}, {1, Rgba::clear()}};
    o.opacity = opacity;
    o.blend = Blend::plus;
    plan.push_back(std::move(o));
  }
}

// The first `fraction` of a set of polylines, measured over their whole length.
std::vector<std::vector<QPointF>> trim(const std::vector<std::vector<QPointF>>& lines, double fraction) {
  if (fraction >= 1) return lines;
  // Written as a negation so that NaN also gives an empty result.
  if (!(fraction > 0)) return {};
  const auto length = [](QPointF a, QPointF b) { return std::hypot(b.x() - a.x(), b.y() - a.y()); };
  double total = 0;
  for (const auto& l : lines)
    for (size_t k = 1; k < l.size(); ++k) total += length(l[k - 1], l[k]);
  // The length still to be drawn, used up across the lines in order, so a later line appears only
  // when the earlier ones are complete.
  double left = fraction * total;
  std::vector<std::vector<QPointF>> out;
  for (const auto& l : lines) {
    if (left <= 0 || l.empty()) break;
    std::vector<QPointF> part{l[0]};
    for (size_t k = 1; k < l.size(); ++k) {
      const double len = length(l[k - 1], l[k]);
      if (len <= left) {
        part.push_back(l[k]);
        left -= len;
      } else {
        // len is greater than left here, so it is not zero and the cut falls inside the segment.
        part.push_back(l[k - 1] + (l[k] - l[k - 1]) * (left / len));
        left = 0;
        break;
      }
    }
    out.push_back(std::move(part));
  }
  return out;
}

}  // namespace

Rgba Rgba::hex(uint32_t rgb, double a) {
  return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, a};
}

DitherGrid DitherGrid::of(const QRectF& rect, bool window) {
  DitherGrid g{};
  if (window) {
    g.margin = 20, g.pitch = 3.05, g.cell = 2.05, g.inset = 5, g.sparkSide = 1.85, g.rows = 13;
  } else {
    g.margin = 32, g.pitch = 4.1, g.cell = 2.75, g.inset = 12, g.sparkSide = 2.5;
    g.rows = std::max(static_cast<int>(std::floor((rect.height() - 28) / g.pitch)), 14);
  }
  // The minimum of 12 also keeps the division by n - 1 in drawDitherField away from zero. A plate
  // 260 wide gives 240 / 3.05, so 78 columns; one compressed to 74.24 gives 17.
  g.columns = std::max(static_cast<int>(std::floor((rect.width() - g.margin) / g.pitch)), 12);
  g.x0 = rect.center().x() - g.pitch * g.columns / 2;
  g.y0 = rect.bottom() - g.inset;
  return g;
}

// Points lie around the origin, and the caller places them. Ring and symbol are trimmed
// separately, so each has its own progress.
std::vector<std::vector<QPointF>> markLines(double R, bool failed, double ring, double symbol) {
  // The ring starts at its rightmost point and runs clockwise on screen.
  std::vector<QPointF> circle;
  constexpr int segments = 96;
  // The last step repeats the first point, which closes the ring.
  for (int k = 0; k <= segments; ++k) {
    const double a = 2 * pi * k / segments;
    circle.emplace_back(R * std::cos(a), R * std::sin(a));
  }
  std::vector<std::vector<QPointF>> glyph;
  // An exclamation mark or a tick. Trimming draws the mark's bar first: it is 0.51 of 0.52 R, so
  // the dot shows only after about 98 % of the progress.
  if (failed)
    glyph = {{{0, -0.44 * R}, {0, 0.07 * R}}, {{0, 0.39 * R}, {0, 0.40 * R}}};
  else
    glyph = {{{-0.37 * R, 0.02 * R}, {-0.09 * R, 0.30 * R}, {0.40 * R, -0.28 * R}}};
  auto lines = trim({circle}, ring);
  for (auto& l : trim(glyph, symbol)) lines.push_back(std::move(l));
  return lines;
}

WavePlan planWave(const WaveMotion& m, QSizeF size, double t, bool window) {
  WavePlan plan;
  // Room for a full dot field (78 × 13 cells), the sparks and the rest.
  plan.reserve(1100);
  const double W = size.width(), H = size.height();
  const double d = clamp01(m.done), w = clamp01(m.work);
  // The larger value wins, so a high `slow` holds the field up when `smooth` drops: 0.2 and 0.6
  // give 0.51.
  const double v = std::min(std::max(0.92 * m.smooth, 0.85 * m.slow), 1.0);
  const double k = smoothstep(m.compress);
  const Rgba mark = m.failed ? Rgba::hex(0xF59E0B) : Rgba::hex(0x52F298);

  // The plain style fills the whole size with the field and ignores alpha, hiding and the done
  // state.
  if (!window) {
    plan.push_back(op(DrawOp::beginLayer));
    drawDitherField(plan, m, QRectF(0, 0, W, H), v, w, 1, t, false);
    plan.push_back(op(DrawOp::endLayer));
    return plan;
  }

  const double a = m.alpha(t);
  // Leaves before a layer is opened, so beginLayer and endLayer stay paired.
  if (!(a > 0.001)) return plan;
  const double g = smoothstep((t - m.start) / 0.2);
  double f = 0;
  if (m.hidden) {
    const double x = clamp01((t - *m.hidden) / 0.34);
    // Cubic ease in and out; both halves meet at 0.5. A quarter of the way gives 0.0625, three
    // quarters 0.9375.
    f = x < 0.5 ? 4 * x * x * x : 1 - std::pow(2 - 2 * x, 3) / 2;
  }
  const double sh = 1 - 0.26 * f;
  // k blends from the full width to a compact plate. For 260 × 64, fully grown and not hiding, k =
  // 0 gives 260, 0.5 gives 167.12 and 1 gives 74.24.
  const double pw = sh * (std::min(1.16 * H, W) * k + W * (0.94 + 0.06 * g) * (1 - k));
  const double ph = sh * H * (0.86 + 0.14 * g);
  const double r = std::min(ph / 2, 20 * sh);
  const double px = (W - pw) / 2, py = (H - ph) / 2;
  const QRectF plate(px, py, pw, ph);
  const QRectF inner = plate.adjusted(0.5, 0.5, -0.5, -0.5);

  {
    DrawOp o = op(DrawOp::beginLayer);
    o.opacity = a;
    plan.push_back(std::move(o));
  }
  {
    DrawOp o = op(DrawOp::fillRounded, inner);
    o.radius = r;
    o.paint = Paint::of(Rgba::hex(0x0B0B0D));
    plan.push_back(std::move(o));
    // The glow, sweep and field are laid out on plain rectangles; this mask keeps them within the
    // rounded corners until endLayer.
    DrawOp clip = op(DrawOp::maskLayer, inner);
    clip.radius = r;
    plan.push_back(std::move(clip));
  }

  // Label and blinking dot.
  const double q = (1 - smoothstep(k / 0.32)) * (1 - smoothstep(d / 0.3));
  if (q > 0.01) {
    DrawOp text = op(DrawOp::text, QRectF(px + 14, py + 13.5, 0, 0));
    text.label = "Listening…";
    text.points = 10.5;
    text.weight = 500;
    text.paint = Paint::of(Rgba::hex(0x9C9CA6, q));
    plan.push_back(std::move(text));
    // Runs from -0.1 to 1 before q, and negative values draw nothing, so the dot is out for about
    // 0.2 s of each 1.05 s cycle.
    const double blink = (0.45 + 0.55 * std::sin(6 * t)) * q;
    if (blink > 0) {
      DrawOp dot = op(DrawOp::fillEllipse, QRectF(px + pw - 16 - 2.3, py + 13.5 - 2.3, 4.6, 4.6));
      dot.paint = Paint::of(Rgba::hex(0xF4F4F5, blink));
      plan.push_back(std::move(dot));
    }
  }

  // The field is gone at d = 0.48 while the mark starts at 0.05, so the two cross-fade.
  const double M = 1 - smoothstep(d / 0.48);
  if (M > 0.01) drawDitherField(plan, m, plate, v, w, M, t, true);

  if (!m.failed && m.doneStart > 0) {
    const double e = t - m.doneStart;
    if (e >= 0 && e < 0.52) {
      // Rises in 0.08 s, holds until 0.28 s and is gone at 0.52 s, where the enclosing test ends
      // the sweep.
      const double N = smoothstep(e / 0.08) * (1 - smoothstep((e - 0.28) / 0.24));
      if (N > 0.01) drawDistortionSweep(plan, plate, smoothstep(e / 0.48), N);
    }
  }

  if (d > 0.05) {
    const double G = 1 - smoothstep((f - 0.15) / 0.7);
    if (G > 0.01) {
      DrawOp glow = op(DrawOp::fillRect, plate);
      Rgba inner0 = mark;
      inner0.a = 0.28 * d * G;
      glow.paint = radial(plate.center(), 2, 0.68 * ph, {{0, inner0}, {1, Rgba::clear()}});
      plan.push_back(std::move(glow));

      const double R = 13 * sh;
      // The ring closes at d = 0.8; the symbol starts at 0.22 and ends at 0.87. At d = 0.5 they
      // stand at 0.625 and about 0.43.
      auto lines = markLines(R, m.failed, std::min(1.25 * d, 1.0), clamp01((d - 0.22) / 0.65));
      QTransform tr;
      // QTransform applies the last call to the points first: they are rotated, scaled, then
      // moved, so the mark turns about its own centre.
      tr.translate(plate.center().x(), plate.center().y());
      const double scale = 0.84 + 0.16 * smoothstep(d / 0.65);
      tr.scale(scale, scale);
      tr.rotate(-45 * (1 - std::min(d, 1.0)));
      const double opacity = std::min(1.3 * d, 1.0) * G;

      DrawOp soft = op(DrawOp::strokeLines);
      // A copy, because the crisp stroke below takes the lines by move; swapping the two would
      // leave this one empty.
      soft.lines = lines;
      soft.transform = tr;
      soft.opacity = opacity;
      soft.blend = Blend::plus;
      soft.blur = 4;
      soft.width = 0.28 * R;
      Rgba glowColor = mark;
      glowColor.a = 0.8;
      soft.paint = Paint::of(glowColor);
      plan.push_back(std::move(soft));

      DrawOp crisp = op(DrawOp::strokeLines);
      crisp.lines = std::move(lines);
      crisp.transform = tr;
      crisp.opacity = opacity;
      crisp.width = 0.16 * R;
      crisp.paint = Paint::of({mark.r + (1 - mark.r) * 0.3, mark.g + (1 - mark.g) * 0.3, mark.b + (1 - mark.b) * 0.3, 1});
      plan.push_back(std::move(crisp));
    }
  }

  plan.push_back(op(DrawOp::endLayer));

  // Rim, outside the clip.
  {
    const double mm = d > 0.4 ? 0.58 : 0.92;
    // Half the 1.15 stroke is 0.575, so an inset of 0.65 keeps the rim inside the plate. It lies
    // outside the layer and needs the alpha itself.
    DrawOp rim = op(DrawOp::strokeRounded, plate.adjusted(0.65, 0.65, -0.65, -0.65));
    rim.radius = r - 0.65;
    rim.width = 1.15;
    rim.opacity = a;
    // The highlight circles the plate once in about 3.9 s.
    const QPointF c(plate.center().x() + std::cos(1.6 * t) * 0.48 * pw, plate.center().y() + std::sin(1.6 * t) * 0.85 * ph);
    rim.paint = radial(c, 2, 0.46 * pw,
                       {{0, Rgba::hex(0xFFFFFF, 0.68 * mm)}, {0.3, Rgba::hex(0xDCE0E8, 0.24 * mm)}, {1, Rgba::hex(0xFFFFFF, 0.08)}});
    plan.push_back(std::move(rim));
  }
  return plan;
}

WavePlan planMiniWave(QSizeF size) {
  WavePlan plan;
  const double W = size.width(), H = size.height();
  for (int i = 0; i < 42; ++i) {
    const double u = i / 41.0;
    const double e = std::pow(std::sin(pi * u), 1.35);
    const double h = 9 * e * (0.55 + 0.45 * std::sin(13 * u) * std::cos(5 * u));
    const Rgb255 col = spectrumColor(u);
    // A column gets h rounded up, at most nine: h = 3.2 draws four dots.
    for (int j = 0; j < 9 && j < h; ++j) {
      DrawOp o = op(DrawOp::fillRounded, QRectF(W / 42 * i, H - H / 9 * (j + 1), 2.6, 2.6));
      o.radius = 0.6;
      o.paint = Paint::of(Rgba::of(col, std::max(std::min(0.92 * (1 - j / std::max(h, 1.0)), 0.92), 0.16)));
      plan.push_back(std::move(o));
    }
  }
  return plan;
}

std::string askingText(double seconds) {
  const double cut = std::trunc(seconds);
  // NaN, infinity and negative times become 0, and huge ones are capped, because converting a
  // double outside the integer's range is undefined. 125.9 s reads 2:05; minutes run on past 60,
  // so 3725 s reads 62:05.
  const long long n = std::isfinite(cut) && cut > 0 ? (cut < 1e15 ? static_cast<long long>(cut) : 999999999999999LL) : 0;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "again throws away %lld:%02lld", n / 60, n % 60);
  return buffer;
}

// RecordingView appends this plan after the wave's, so the plate covers the wave and lets a tenth
// of it through.
WavePlan planAsking(double asking, QSizeF size, const TextMeasure& measure) {
  WavePlan plan;
  const QRectF plate = QRectF(QPointF(0, 0), size).adjusted(0.5, 0.5, -0.5, -0.5);
  DrawOp fill = op(DrawOp::fillRounded, plate);
  fill.radius = 18;
  fill.paint = Paint::of(Rgba::hex(0x141416, 0.9));
  plan.push_back(fill);
  DrawOp stroke = op(DrawOp::strokeRounded, plate);
  stroke.radius = 18;
  stroke.width = 1;
  stroke.paint = Paint::of({1, 1, 1, 0.14});
  plan.push_back(stroke);

  // "esc" chip and the prompt, a row centred in the window, 6 points apart.
  const std::string prompt = askingText(asking);
  const double chipText = measure.width("esc", 11, 600);
  // 7 points of padding on each side, matched by the x + 7 of the "esc" text below.
  const double chipW = chipText + 14, chipH = measure.height(11, 600) + 5;
  const double promptW = measure.width(prompt, 12, 500);
  const double rowW = chipW + 6 + promptW;
  // With a chip text of 20 and a prompt of 140 the row is 34 + 6 + 140 = 180, so in 260 points it
  // starts at 40 and the prompt at 80.
  const double x = (size.width() - rowW) / 2, mid = size.height() / 2;
  const QRectF chip(x, mid - chipH / 2, chipW, chipH);
  DrawOp cap = op(DrawOp::fillRounded, chip);
  cap.radius = 6;
  cap.paint = Paint::of(Rgba::hex(0x1F1F24));
  plan.push_back(cap);
  DrawOp capEdge = op(DrawOp::strokeRounded, chip);
  capEdge.radius = 6;
  capEdge.width = 0.75;
  capEdge.paint = Paint::of({1, 1, 1, 0.14});
  plan.push_back(capEdge);
  DrawOp esc = op(DrawOp::text, QRectF(x + 7, mid, 0, 0));
  esc.label = "esc";
  esc.points = 11;
  esc.weight = 600;
  esc.paint = Paint::of(Rgba::hex(0xF4F4F5));
  plan.push_back(esc);
  DrawOp line = op(DrawOp::text, QRectF(x + chipW + 6, mid, 0, 0));
  line.label = prompt;
  line.points = 12;
  line.weight = 500;
  line.paint = Paint::of(Rgba::hex(0xF4F4F5));
  plan.push_back(line);
  return plan;
}

}  // namespace murmelo
