// The wave's motion: a fixed-step simulation, so it looks the same at any
// frame rate and in the film.
#include "Wave.h"

#include <algorithm>
#include <cmath>

namespace murmelo {

namespace {

// Turns a sound level, a spectrum and the phase of a take into the moving state of a wave.
// `advance` first settles a phase change through `enter`, then runs `step` in fixed slices of
// 1/240 s, which moves the level followers, the bands, two springs and the sparks. `band` and
// `alpha` only read that state, so a frame calls `advance` before it draws. Entering the recording
// phase is what clears the state of the last take.
constexpr double pi = 3.14159265358979323846;
constexpr Rgb255 ramp[6] = {
    {255, 118, 28}, {255, 42, 118}, {158, 52, 255}, {34, 126, 255}, {0, 214, 255}, {24, 232, 144},
};

// Springs: response 0.36 s at damping ratio 0.94, and 0.44 s at 0.96.
const double K1 = std::pow(2 * pi / 0.36, 2);
const double B1 = 4 * pi * 0.94 / 0.36;
const double K2 = std::pow(2 * pi / 0.44, 2);
const double B2 = 4 * pi * 0.96 / 0.44;
const double workK = 1 - std::exp(-WaveMotion::dt / 0.1);

// Closes the same share of the remaining gap in each step; `tau` is in seconds. With 0.028 that
// share is 1 - exp(-0.149), about 14 %.
double follow(double x, double target, double tau) {
  return x + (target - x) * (1 - std::exp(-WaveMotion::dt / tau));
}

}  // namespace

double clamp01(double x) { return x < 0 ? 0 : (x > 1 ? 1 : x); }

double smoothstep(double x) {
  x = clamp01(x);
  return x * x * (3 - 2 * x);
}

Rgb255 spectrumColor(double x) {
  // The cap at 0.999 keeps p below 5, so `ramp[i + 1]` stays inside the table. For x = 0.5, p is
  // 2.5 and the result lies halfway between entries 2 and 3: {96, 89, 255}.
  const double p = (std::isnan(x) || x < 0) ? 0 : std::min(x, 0.999) * 5;
  const int i = std::clamp(static_cast<int>(p), 0, 4);
  const double f = p - i;
  Rgb255 c;
  for (int k = 0; k < 3; ++k) c[k] = ramp[i][k] + f * (ramp[i + 1][k] - ramp[i][k]);
  return c;
}

void WaveMotion::enter(TalkPhase next, double c) {
  switch (next) {
    case TalkPhase::recording:
      work = smooth = slow = done = compress = speed = compressSpeed = 0;
      failed = false;
      start = c;
      at = c;
      hidden.reset();
      doneStart = 0;
      sparks.clear();  // keeps its storage
      bands.fill(0);
      hasLiveSpectrum = false;
      break;
    case TalkPhase::working:
      workStart = c;
      break;
    case TalkPhase::pasted:
      failed = false;
      doneStart = c;
      break;
    case TalkPhase::failed:
      failed = true;
      doneStart = c;
      break;
    case TalkPhase::idle:
      // Staying idle sets no hiding time, so `alpha` gives 0 rather than fading out a wave that
      // was never shown.
      if (before != TalkPhase::idle) hidden = c;
      break;
  }
}

void WaveMotion::advance(double t, double level, const std::vector<float>& spectrum, TalkPhase next, double since) {
  lastSteps = 0;
  if (!std::isfinite(t)) return;

  // 1-2. A phase change, a first call or a clock that went back.
  if (next != phase || !at || t < *at) {
    before = next != phase ? phase : TalkPhase::idle;
    phase = next;
    // The change may lie before this frame but never after it; `step` compares its own time with
    // it.
    changed = std::isfinite(since) ? std::min(t, since) : t;
    enter(next, changed);
  }

  // 3. A live spectrum, once seen, stays until the next recording.
  if (!spectrum.empty()) {
    float top = 0;
    bool any = false;
    for (float s : spectrum)
      if (std::isfinite(s) && (!any || s > top)) top = s, any = true;
    if (any && top > 0.01f) hasLiveSpectrum = true;
  }

  // 4-6. Fixed steps over at most the last 0.25 s; e is carried by adding.
  const bool levelOk = std::isfinite(level);
  // Entering `recording` has set `at` to the start of the take, so the steps begin there. A first
  // call in another phase finds no `at`, starts at t and runs no step.
  const double a = at.value_or(t);
  double e = std::max(a, t - catchUp);
  while (e < t && lastSteps < maxSteps) {
    step(e, level, levelOk, spectrum);
    e += dt;
    ++lastSteps;
  }
  at = t;
}

void WaveMotion::step(double e, double L, bool levelOk, const std::vector<float>& S) {
  // One frame can span a phase change: steps that lie before it still run under the old phase.
  const TalkPhase p = e >= changed ? phase : before;

  double D = 0, C = 0;
  switch (p) {
    case TalkPhase::pasted:
    case TalkPhase::failed: D = 1, C = 1; break;
    case TalkPhase::working: D = 0, C = 1; break;
    case TalkPhase::recording: D = 0, C = 0; break;
    case TalkPhase::idle:
      // Idle holds each spring at the end it is nearer to, so the drawing keeps its shape while it
      // fades.
      D = done > 0.5 ? 1 : 0;
      C = compress > 0.5 ? 1 : 0;
      break;
  }

  if (levelOk) {
    smooth = follow(smooth, L, smooth < L ? 0.028 : 0.115);
    slow = follow(slow, L, L > slow ? 0.075 : 0.42);
  }

  const double w = p == TalkPhase::working ? 1 : 0;
  work = work + (w - work) * workK;

  // Bands move only when all 32 values are passed, and that includes their fall to 0 outside
  // recording.
  if (S.size() == bands.size()) {
    for (size_t i = 0; i < bands.size(); ++i) {
      if (!std::isfinite(S[i])) continue;
      const double v = p == TalkPhase::recording ? static_cast<double>(S[i]) : 0;
      const double tau = v > bands[i] ? 0.025 : 0.13;
      bands[i] = bands[i] + (1 - std::exp(-dt / tau)) * (v - bands[i]);
    }
  }

  // Speed first, then position from the new speed: this order keeps the stepped spring from
  // gaining energy.
  speed = speed + (-K1 * (done - D) - B1 * speed) * dt;
  done = done + speed * dt;
  compressSpeed = compressSpeed + (-K2 * (compress - C) - B2 * compressSpeed) * dt;
  compress = compress + compressSpeed * dt;

  ++sparkTick;
  // Sparks move on every eighth step, 30 times per simulated second, hence the divisions by 30. A
  // life of 1 lasts at most 32 such moves, a little over a second.
  if (sparkTick % 8 != 0) return;

  // Backwards, so that erasing one spark doesn't skip the next.
  for (size_t n = sparks.size(); n-- > 0;) {
    Spark& s = sparks[n];
    s.u += s.vu / 30;
    s.h += s.vh / 30;
    s.vh -= 0.06;
    s.life -= 0.95 / 30;
    if (s.life <= 0 || s.h < 0) sparks.erase(sparks.begin() + static_cast<std::ptrdiff_t>(n));
  }

  if (p == TalkPhase::recording && work < 0.15 && smooth > 0.36 && sparks.size() < maxSparks) {
    const int64_t k = sparkTick / 8;
    // The place comes from the tick and not from a random source, so runs with the same input
    // repeat. It stays within 0.16 to 0.84; k = 2 gives 16/22 × 0.68 + 0.16, about 0.65.
    const double u = static_cast<double>((17 * k + 5) % 23) / 22 * 0.68 + 0.16;
    const double s = band(u, e, smooth) * std::pow(std::sin(pi * u), 1.2);
    if (s > 0.45 && k % 2 == 0)
      sparks.push_back({u, 1.5 + 10.5 * s, 0.045 * std::sin(2.1 * static_cast<double>(k)), 2.2 + 3.8 * s, 1,
                        spectrumColor(u)});
  }
}

double WaveMotion::band(double u, double t, double env) const {
  const double m = (0.56 + 0.44 * std::cos(17 * u + 4.7 * t)) * (0.88 * (0.56 + 0.44 * std::sin(11 * u - 6.4 * t))) + 0.36;
  const double v = env * m;
  if (!hasLiveSpectrum) return std::min(v, 1.25);
  const int n = static_cast<int>(bands.size());
  // The bands are mirrored about the middle: u = 0.5 reads band 0, both edges read band 31, and u
  // = 0.75 gives x = 15.5, halfway between bands 15 and 16.
  const double x = std::abs(2 * u - 1) * (n - 1);
  const int i = std::clamp(std::isfinite(x) ? static_cast<int>(x) : 0, 0, n - 1);
  const int j = std::min(i + 1, n - 1);
  const double b = bands[static_cast<size_t>(i)] + (x - i) * (bands[static_cast<size_t>(j)] - bands[static_cast<size_t>(i)]);
  return std::min(0.88 * b + 0.3 * v, 1.3);
}

double WaveMotion::alpha(double t) const {
  if (!hidden) return phase == TalkPhase::idle ? 0 : smoothstep((t - start) / 0.18);
  // The fade-out holds full opacity for the first tenth of 0.34 s, is at one half after 0.187 s
  // and ends at 0.
  const double x = clamp01((t - *hidden) / 0.34);
  const double y = clamp01((x - 0.1) / 0.9);
  return 1 - smoothstep(y);
}

}  // namespace murmelo
