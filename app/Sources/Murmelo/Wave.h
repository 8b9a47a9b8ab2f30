#pragma once

// The talk window's wave: the motion model (pure arithmetic, stepped at a
// fixed 1/240 s), the drawing as a pure list of operations, and the painter
// that carries such a list out on a QImage.

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QTransform>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QImage;

namespace murmelo {

// The take's phase as the talk window sees it, compared by its order.
enum class TalkPhase { idle = 0, recording = 1, working = 2, pasted = 3, failed = 4 };

// Red, green and blue on a 0-255 scale.
using Rgb255 = std::array<double, 3>;

// Everything in the wave that moves over time. `advance` is called once per
// displayed frame, before drawing; the rest are pure reads of the state.
class WaveMotion {
 public:
  struct Spark {
    double u = 0;     // fraction of the dot field's width
    double h = 0;     // cell pitches above the baseline
    double vu = 0;    // width fractions per second
    double vh = 0;    // cell pitches per second
    double life = 1;  // dies at 0
    Rgb255 col{};
  };

  static constexpr double dt = 1.0 / 240.0;
  static constexpr int maxSteps = 60;     // a long gap simulates only its last 0.25 s
  static constexpr double catchUp = 0.25;
  static constexpr size_t maxSparks = 28;
  static constexpr size_t bandCount = 32;

  double smooth = 0;
  double slow = 0;
  double done = 0;
  double compress = 0;
  double start = 0;
  double work = 0;
  double workStart = 0;
  double doneStart = 0;
  bool failed = false;
  std::vector<Spark> sparks;
  std::array<double, bandCount> bands{};
  bool hasLiveSpectrum = false;
  std::optional<double> hidden;
  double speed = 0;
  double compressSpeed = 0;
  std::optional<double> at;
  TalkPhase phase = TalkPhase::idle;
  TalkPhase before = TalkPhase::idle;
  double changed = 0;
  int64_t sparkTick = 0;
  // Steps run by the last call of advance (0 to maxSteps).
  int lastSteps = 0;

  // Moves the state to time `to`. A non-finite time makes the call do
  // nothing; a non-finite level leaves the level followers where they are; a
  // non-finite band leaves that band where it is.
  void advance(double to, double level, const std::vector<float>& spectrum, TalkPhase phase, double since);

  // Height factor of the wave at u (0 left, 1 right): at most 1.25 without a
  // live spectrum, 1.3 with one.
  double band(double u, double t, double env) const;

  // Opacity of the whole drawing at t.
  double alpha(double t) const;

 private:
  void enter(TalkPhase next, double c);
  void step(double e, double level, bool levelOk, const std::vector<float>& spectrum);
};

// The colour ramp across the wave, x normally 0 to 1.
Rgb255 spectrumColor(double x);

// x held to 0..1; NaN stays NaN.
double clamp01(double x);
// smoothstep on x clamped to 0..1.
double smoothstep(double x);

// ---- the drawing as a plan ---------------------------------------------------

// A colour with straight (not premultiplied) opacity, channels 0 to 1.
struct Rgba {
  double r = 0, g = 0, b = 0, a = 1;
  static Rgba hex(uint32_t rgb, double a = 1);
  static Rgba of(const Rgb255& c, double a = 1) { return {c[0] / 255, c[1] / 255, c[2] / 255, a}; }
  static Rgba clear() { return {0, 0, 0, 0}; }
  bool operator==(const Rgba&) const = default;
};

enum class Blend { normal, plus };

struct GradientStop {
  double at = 0;
  Rgba color;
};

struct Paint {
  enum Kind { solid, radial, linear } kind = solid;
  Rgba color;                        // solid
  QPointF center;                    // radial: stops run from r0 to r1
  double r0 = 0, r1 = 0;
  QPointF from, to;                  // linear
  std::vector<GradientStop> stops;   // radial and linear
  static Paint of(Rgba c) { Paint p; p.color = c; return p; }
};

// One drawing operation; which fields count depends on the kind.
struct DrawOp {
  enum Kind {
    beginLayer,     // a transparency layer, composited with `opacity` at its end
    endLayer,
    maskLayer,      // keeps only what of the current layer lies inside the rounded `rect`
    fillRect,       // `rect` with `paint`
    fillRounded,    // rounded `rect` (`radius`, continuous corners) with `paint`
    strokeRounded,  // its outline, `width` wide, with `paint`
    fillEllipse,    // the ellipse in `rect` with `paint`
    text,           // `text` anchored at its left-middle point `rect.topLeft()`
    strokeLines,    // `lines` under `transform`, `width` wide, optional `blur`
  } kind = fillRect;
  QRectF rect;
  double radius = 0;
  Paint paint;
  double opacity = 1;  // of the drawing context the operation runs in
  Blend blend = Blend::normal;
  double width = 0;
  // text
  std::string label;
  double points = 0;
  int weight = 400;  // CSS-style weight: 400 regular, 500 medium, 600 semibold
  // strokeLines
  std::vector<std::vector<QPointF>> lines;
  QTransform transform;
  double blur = 0;  // Gaussian radius in points
  bool roundCaps = true;
};

using WavePlan = std::vector<DrawOp>;

// Measures a line of text in points: its advance width and its line height.
struct TextMeasure {
  std::function<double(const std::string& text, double points, int weight)> width;
  std::function<double(double points, int weight)> height;
};

// Dot-field grid facts, shared by the plan and its tests.
struct DitherGrid {
  double margin, pitch, cell, inset, sparkSide;
  int rows, columns;
  double x0, y0;
  static DitherGrid of(const QRectF& rect, bool window);
};

// The wave at time t for a surface of `size` points, after the motion was
// advanced to t. `window` picks the talk-window style (plate, label, mark,
// sweep, rim, fades) over the plain dot field.
WavePlan planWave(const WaveMotion& motion, QSizeF size, double t, bool window);

// The still miniature wave of the onboarding: 42 columns of 9 rows.
WavePlan planMiniWave(QSizeF size);

// The throw-away question over the wave: plate, "esc" chip and prompt.
WavePlan planAsking(double asking, QSizeF size, const TextMeasure& measure);

// "again throws away " + m:ss of the seconds cut to whole seconds.
std::string askingText(double seconds);

// Points of the mark: the ring trimmed to `ring` of its length and the symbol
// (tick, or exclamation mark when failed) trimmed to `symbol` of its length.
std::vector<std::vector<QPointF>> markLines(double R, bool failed, double ring, double symbol);

// Carries the plan out on `target` (ARGB32 premultiplied; its device pixel
// ratio maps points to pixels).
void paintPlan(const WavePlan& plan, QImage& target);

// Text metrics on the theme's fonts.
TextMeasure themeMeasure();

}  // namespace murmelo
