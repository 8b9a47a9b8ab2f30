// One frame of the talk window: the motion step, the plan, and painting the
// plan at one and two pixels per point. A frame must fit well inside a
// display refresh (16 ms) on one core.
#include <QGuiApplication>
#include <QImage>
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "Murmelo/Wave.h"

using namespace murmelo;

namespace {

QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "wave-bench";
  static char* argv[] = {name, nullptr};
  if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static auto* a = new QGuiApplication(argc, argv);
  return *a;
}

// A loud take 1.5 s in: the fullest dot field with sparks.
WaveMotion listening(double& t) {
  WaveMotion m;
  std::vector<float> bands(32);
  for (size_t k = 0; k < 32; ++k) bands[k] = 0.3f + 0.02f * static_cast<float>(k);
  t = 100;
  m.advance(t, 0.9, bands, TalkPhase::recording, t);
  for (int f = 0; f < 90; ++f) m.advance(t += 1.0 / 60, 0.9, bands, TalkPhase::recording, 100);
  return m;
}

void MotionAndPlan(benchmark::State& state) {
  double t;
  WaveMotion m = listening(t);
  const std::vector<float> bands(32, 0.5f);
  for (auto _ : state) {
    m.advance(t += 1.0 / 60, 0.9, bands, TalkPhase::recording, 100);
    benchmark::DoNotOptimize(planWave(m, QSizeF(260, 64), t, true));
  }
}
BENCHMARK(MotionAndPlan);

void Paint(benchmark::State& state) {
  app();
  double t;
  const WaveMotion m = listening(t);
  const WavePlan plan = planWave(m, QSizeF(260, 64), t, true);
  const double scale = static_cast<double>(state.range(0));
  for (auto _ : state) {
    QImage img(static_cast<int>(260 * scale), static_cast<int>(64 * scale), QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(scale);
    img.fill(Qt::transparent);
    paintPlan(plan, img);
    benchmark::DoNotOptimize(img.constBits());
  }
  state.counters["ops"] = static_cast<double>(plan.size());
}
BENCHMARK(Paint)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The finished mark with its blurred glow.
void PaintFinished(benchmark::State& state) {
  app();
  double t;
  WaveMotion m = listening(t);
  for (int f = 0; f < 40; ++f) m.advance(t += 1.0 / 60, 0, {}, TalkPhase::pasted, 101.5);
  const WavePlan plan = planWave(m, QSizeF(260, 64), t, true);
  for (auto _ : state) {
    QImage img(520, 128, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(2);
    img.fill(Qt::transparent);
    paintPlan(plan, img);
    benchmark::DoNotOptimize(img.constBits());
  }
}
BENCHMARK(PaintFinished)->Unit(benchmark::kMillisecond);

}  // namespace
