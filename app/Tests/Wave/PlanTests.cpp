// The wave's drawing plan: what is drawn, where, and when nothing is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "Murmelo/Wave.h"

using namespace murmelo;

namespace {

// Checks the lists of drawing operations without painting them. Script or a direct loop advances a
// WaveMotion by a made-up clock, planWave turns its state at a given time into a plan, and the
// small helpers pick operations out of that plan by kind, blend, paint or size. The order in a
// plan matters, since later operations are drawn over earlier ones. The last tests call the parts
// that need no motion: markLines, askingText, planAsking and planMiniWave.
const std::vector<float> silence(32, 0.0f);
// The talk window in points; expected figures such as 259 = 260 - 1 and 59 = 64 - 5 rest on it.
const QSizeF talk(260, 64);

// Runs the motion at 60 frames a second through (phase, seconds) legs.
struct Script {
  WaveMotion m;
  // The clock runs on from leg to leg and never goes back, so a later phase sees the age and state
  // left by the earlier ones.
  double t = 1000;
  // The start of the phase is fixed once for the leg, and the first frame comes 1/60 s after it.
  // Level stays constant throughout.
  void leg(TalkPhase p, double seconds, double level = 0.5) {
    const double since = t;
    // Whole frames only, so a leg may run slightly long: 0.34 s takes 21 frames, or 0.35 s. The
    // 1e-9 keeps summed rounding errors from adding a 61st frame to a leg of one second.
    for (double end = t + seconds; t < end - 1e-9;) {
      t += 1.0 / 60;
      m.advance(t, level, silence, p, since);
    }
  }
};

int count(const WavePlan& plan, DrawOp::Kind kind) {
  return static_cast<int>(std::count_if(plan.begin(), plan.end(), [&](const DrawOp& o) { return o.kind == kind; }));
}

// Cells of the dot field: small solid squares added with plus blending.
std::vector<DrawOp> cells(const WavePlan& plan, double side) {
  std::vector<DrawOp> out;
  for (const auto& o : plan)
    if (o.kind == DrawOp::fillRect && o.blend == Blend::plus && o.paint.kind == Paint::solid &&
        std::abs(o.rect.width() - side) < 1e-9)
      out.push_back(o);
  return out;
}

// Counts distinct left edges. They are rounded to thousandths, so floating point noise cannot
// split one column in two; a column without a drawn cell is not counted.
int columns(const std::vector<DrawOp>& cells) {
  std::set<long> xs;
  for (const auto& c : cells) xs.insert(std::lround(c.rect.x() * 1000));
  return static_cast<int>(xs.size());
}

bool hasText(const WavePlan& plan, const std::string& label) {
  return std::any_of(plan.begin(), plan.end(), [&](const DrawOp& o) { return o.kind == DrawOp::text && o.label == label; });
}

// A linear gradient on a plain rectangle is the sign of a sweep band; dots use solid paint.
int sweepBands(const WavePlan& plan) {
  return static_cast<int>(std::count_if(plan.begin(), plan.end(), [](const DrawOp& o) {
    return o.kind == DrawOp::fillRect && o.paint.kind == Paint::linear;
  }));
}

}  // namespace

TEST(WavePlan, NothingIsDrawnAtAlphaZero) {
  WaveMotion fresh;
  fresh.advance(10, 0.5, silence, TalkPhase::idle, 0);
  EXPECT_TRUE(planWave(fresh, talk, 10, true).empty()) << "idle before any take: not even plate or rim";

  Script s;
  s.leg(TalkPhase::recording, 1);
  s.leg(TalkPhase::idle, 0.34);
  // hidden is an optional and is dereferenced below, so the test must stop here if it was never
  // set.
  ASSERT_TRUE(s.m.hidden);
  // planWave takes its own time: the same motion, not advanced in between, is asked about two
  // moments of the fade.
  EXPECT_TRUE(planWave(s.m, talk, *s.m.hidden + 0.34, true).empty()) << "0.34 s after the return to idle";
  EXPECT_FALSE(planWave(s.m, talk, *s.m.hidden + 0.2, true).empty());

  // The very first frame of a take has alpha 0 too.
  WaveMotion first;
  // The phase starts at the very time of the frame, so its age is 0 and the fade in has not begun.
  first.advance(5, 0, silence, TalkPhase::recording, 5);
  EXPECT_TRUE(planWave(first, talk, 5, true).empty());
}

TEST(WavePlan, ListeningAtFullSizeHasPlateLabelAndSeventyEightColumns) {
  Script s;
  s.leg(TalkPhase::recording, 1, 0.6);
  const WavePlan plan = planWave(s.m, talk, s.t, true);
  ASSERT_FALSE(plan.empty());
  EXPECT_EQ(plan.front().kind, DrawOp::beginLayer);
  EXPECT_NEAR(plan.front().opacity, 1, 1e-12);
  EXPECT_EQ(plan[1].kind, DrawOp::fillRounded);
  // 260 - 2 × 0.5 = 259 and 64 - 2 × 0.5 = 63.
  EXPECT_EQ(plan[1].rect, QRectF(0.5, 0.5, 259, 63)) << "the full-size plate, inset by 0.5";
  EXPECT_EQ(plan[1].radius, 20);
  EXPECT_EQ(plan[2].kind, DrawOp::maskLayer);
  EXPECT_TRUE(hasText(plan, "Listening…"));
  EXPECT_EQ(count(plan, DrawOp::endLayer), 1);
  EXPECT_EQ(plan.back().kind, DrawOp::strokeRounded) << "the rim comes last, outside the layer";
  EXPECT_NEAR(plan.back().width, 1.15, 1e-12);
  // The stroke reaches 1.15 / 2 = 0.575 to each side of its path, so an inset of 0.65 keeps its
  // outer edge 0.075 inside the window.
  EXPECT_EQ(plan.back().rect, QRectF(0.65, 0.65, 258.7, 62.7));

  const DitherGrid g = DitherGrid::of(QRectF(0, 0, 260, 64), true);
  EXPECT_EQ(g.columns, 78);
  const auto c = cells(plan, 2.05);
  // Every column of the grid shows at least one cell, although the spectrum passed in is all
  // zeros.
  EXPECT_EQ(columns(c), 78);
  EXPECT_LE(c.size(), 78u * 13u);
  for (const auto& cell : c) {
    // Columns and rows are 3.05 apart. The lowest cells end at 64 - 5 = 59, and twelve steps up
    // the thirteenth row starts at 59 - 36.6 - 2.05 = 20.35.
    EXPECT_GE(cell.rect.x(), g.x0 - 1e-9);
    EXPECT_LE(cell.rect.x(), g.x0 + 3.05 * 77 + 1e-9);
    EXPECT_LE(cell.rect.bottom(), 59 + 1e-9) << "cells stand on the baseline 5 points above the bottom";
    EXPECT_GE(cell.rect.y(), 59 - 3.05 * 12 - 2.05 - 1e-9) << "13 rows at most";
  }
}

TEST(WavePlan, GridCountsForBadgeNarrowAndPlainFields) {
  // 74.24 is 1.16 × 64, the width of the badge to which the window shrinks while working.
  EXPECT_EQ(DitherGrid::of(QRectF(0, 0, 74.24, 64), true).columns, 17);
  EXPECT_EQ(DitherGrid::of(QRectF(0, 0, 40, 64), true).columns, 12) << "at least 12 columns";
  const DitherGrid plain = DitherGrid::of(QRectF(0, 0, 300, 40), false);
  // Height 40 alone would give (40 - 28) / 4.1, so 2 rows; the minimum of 14 takes over.
  EXPECT_EQ(plain.rows, 14) << "the plain view gets at least 14 rows";
  EXPECT_EQ(plain.columns, static_cast<int>((300 - 32) / 4.1));
  // 172 / 4.1 = 41.95 gives 41 rows: a part of a row is cut off, never rounded up.
  EXPECT_EQ(DitherGrid::of(QRectF(0, 0, 300, 200), false).rows, static_cast<int>((200 - 28) / 4.1));
}

TEST(WavePlan, WorkingContractsToTheBadgeAndDropsTheLabel) {
  Script s;
  s.leg(TalkPhase::recording, 1);
  s.leg(TalkPhase::working, 1.5);
  const WavePlan plan = planWave(s.m, talk, s.t, true);
  // Makes sure that the contraction is as good as finished before its final width is measured.
  ASSERT_GT(smoothstep(s.m.compress), 0.99);
  EXPECT_FALSE(hasText(plan, "Listening…"));
  // The plate is inset by 0.5 on both sides, so adding 1 gives back the full width of 74.24.
  EXPECT_NEAR(plan[1].rect.width() + 1, 1.16 * 64, 0.2) << "a near-square badge";
  EXPECT_EQ(columns(cells(plan, 2.05)), 17);
}

TEST(WavePlan, TheSweepCrossesOnlyASuccessfulTakeInItsWindow) {
  Script s;
  s.leg(TalkPhase::recording, 1);
  s.leg(TalkPhase::working, 0.5);
  // One frame right after the working leg, with its own time as the start of the phase, begins the
  // finish and sets doneStart.
  s.m.advance(s.t + 0.001, 0, silence, TalkPhase::pasted, s.t + 0.001);
  const double d0 = s.m.doneStart;
  struct Case {
    // Seconds after doneStart, with the number of bands expected then. Nothing shows at the start
    // itself, and by 0.515 the sweep is already over.
    double e;
    int bands;
  } cases[] = {{0.0, 0}, {0.1, 4}, {0.3, 4}, {0.515, 0}, {0.52, 0}, {0.6, 0}};
  for (const auto& c : cases) {
    // Each case advances its own copy, so it makes a single jump from the same state and the cases
    // do not build on each other.
    WaveMotion m = s.m;
    m.advance(d0 + c.e, 0, silence, TalkPhase::pasted, d0);
    EXPECT_EQ(sweepBands(planWave(m, talk, d0 + c.e, true)), c.bands) << "e = " << c.e;
  }
  // Band centres at cx - 5, cx, cx + 5, cx + 10 for cx = -42 + progress * (pw + 84), relative to the plate.
  WaveMotion m = s.m;
  m.advance(d0 + 0.24, 0, silence, TalkPhase::pasted, d0);
  const WavePlan plan = planWave(m, talk, d0 + 0.24, true);
  std::vector<double> centres;
  for (const auto& o : plan)
    if (o.paint.kind == Paint::linear) centres.push_back(o.rect.center().x());
  // The indices below need all four bands to be there.
  ASSERT_EQ(centres.size(), 4u);
  EXPECT_NEAR(centres[1] - centres[0], 5, 1e-9);
  EXPECT_NEAR(centres[3] - centres[1], 10, 1e-9);

  Script f;
  f.leg(TalkPhase::recording, 1);
  f.m.advance(f.t + 0.001, 0, silence, TalkPhase::failed, f.t + 0.001);
  // At 0.1 and 0.3 the pasted take above shows four bands, so their absence here comes from the
  // phase and not from the time.
  for (double e : {0.05, 0.1, 0.3}) {
    WaveMotion fm = f.m;
    fm.advance(f.m.doneStart + e, 0, silence, TalkPhase::failed, f.m.doneStart);
    EXPECT_EQ(sweepBands(planWave(fm, talk, f.m.doneStart + e, true)), 0) << "a failed take never sweeps";
  }
}

TEST(WavePlan, TheFinishedMarkGrowsWithDone) {
  Script s;
  s.leg(TalkPhase::recording, 1);
  s.leg(TalkPhase::pasted, 1);
  const WavePlan plan = planWave(s.m, talk, s.t, true);
  std::vector<DrawOp> strokes;
  for (const auto& o : plan)
    if (o.kind == DrawOp::strokeLines) strokes.push_back(o);
  // The blurred glow comes first and the crisp mark is drawn over it.
  ASSERT_EQ(strokes.size(), 2u);
  EXPECT_EQ(strokes[0].blend, Blend::plus);
  EXPECT_EQ(strokes[0].blur, 4);
  EXPECT_EQ(strokes[1].blur, 0);
  // Both widths follow the mark's radius of 13: 3.64 for the glow and 2.08 for the crisp line.
  EXPECT_NEAR(strokes[0].width, 0.28 * 13, 1e-9);
  EXPECT_NEAR(strokes[1].width, 0.16 * 13, 1e-9);
  EXPECT_EQ(strokes[0].lines.size(), 2u) << "ring and tick";
  // The crisp tick is the mark colour lightened 30 % towards white.
  EXPECT_NEAR(strokes[1].paint.color.g * 255, 242 + (255 - 242) * 0.3, 1e-9);
  EXPECT_TRUE(cells(plan, 2.05).empty()) << "the dots have faded";

  // Before done passes 0.05, no mark.
  Script early;
  early.leg(TalkPhase::recording, 1);
  early.m.advance(early.t + 0.001, 0, silence, TalkPhase::pasted, early.t + 0.001);
  EXPECT_EQ(count(planWave(early.m, talk, early.t + 0.001, true), DrawOp::strokeLines), 0);
}

TEST(WavePlan, MarkLinesAreTrimmedByLength) {
  // Sums the segments within each line; the jump from one line to the next does not count as
  // length.
  const auto length = [](const std::vector<std::vector<QPointF>>& lines) {
    double total = 0;
    for (const auto& l : lines)
      for (size_t k = 1; k < l.size(); ++k) total += std::hypot(l[k].x() - l[k - 1].x(), l[k].y() - l[k - 1].y());
    return total;
  };
  const double R = 13;
  const double ring = length(markLines(R, false, 1, 0));
  // The ring is made of straight chords, which are a little shorter than the circle's 81.68; hence
  // the wider tolerance.
  EXPECT_NEAR(ring, 2 * M_PI * R, 0.05);
  EXPECT_NEAR(length(markLines(R, false, 0.5, 0)), ring / 2, 1e-9);
  EXPECT_EQ(markLines(R, false, 0.5, 0)[0].front(), QPointF(R, 0)) << "the ring starts at one fixed point";
  // With nothing to show there are no lines at all, not lines without points.
  EXPECT_TRUE(markLines(R, false, 0, 0).empty());
  const double tick = length(markLines(R, false, 0, 1));
  EXPECT_NEAR(tick, std::hypot(0.28 * R, 0.28 * R) + std::hypot(0.49 * R, 0.58 * R), 1e-9);
  // The whole tick is 5.15 + 9.87 = 15.02 long. A quarter is 3.75, less than either stroke, so the
  // cut falls inside a segment and not at a corner.
  EXPECT_NEAR(length(markLines(R, false, 0, 0.25)), tick / 4, 1e-9);
  const auto bang = markLines(R, true, 0, 1);
  ASSERT_EQ(bang.size(), 2u) << "an exclamation mark: a line and a dot";
  EXPECT_NEAR(length(bang), 0.51 * R + 0.01 * R, 1e-9);
  // Half of 6.76 is 3.38, which ends within the line of 0.51 × 13 = 6.63, so the dot has not
  // begun.
  EXPECT_EQ(markLines(R, true, 0, 0.5).size(), 1u);
}

TEST(WavePlan, PlainFieldHasOnlyDots) {
  WaveMotion m;
  // The frames run from 1/60 to 1 s, so the last one matches the time of 1 given to planWave.
  for (int f = 1; f <= 60; ++f) m.advance(f / 60.0, 0.7, silence, TalkPhase::recording, 0);
  const WavePlan plan = planWave(m, QSizeF(300, 120), 1, false);
  EXPECT_EQ(plan.front().kind, DrawOp::beginLayer);
  EXPECT_EQ(plan.front().opacity, 1);
  // The last argument, false, leaves out plate, rim, label and mask, and only the layer with its
  // dots remains.
  EXPECT_EQ(count(plan, DrawOp::fillRounded), 0);
  EXPECT_EQ(count(plan, DrawOp::strokeRounded), 0);
  EXPECT_EQ(count(plan, DrawOp::text), 0);
  EXPECT_EQ(count(plan, DrawOp::maskLayer), 0);
  // 268 / 4.1 = 65.4, so 65 columns.
  EXPECT_EQ(columns(cells(plan, 2.75)), static_cast<int>((300 - 32) / 4.1));
  // A plain field draws even at the first frame.
  WaveMotion first;
  first.advance(1, 0, silence, TalkPhase::recording, 1);
  EXPECT_FALSE(planWave(first, QSizeF(300, 120), 1, false).empty());
}

TEST(WavePlan, SparksOutsideTheFieldAreNotDrawnButStayAlive) {
  Script s;
  s.leg(TalkPhase::recording, 1, 0);
  // Set after the last advance, so nothing moves them before planning. They differ in the second
  // value, where 2 falls within the field and 40 outside it, and in colour, which shows below that
  // the red one was drawn.
  s.m.sparks = {{0.5, 2, 0, 0, 1, {255, 0, 0}}, {0.5, 40, 0, 0, 1, {0, 255, 0}}};
  const WavePlan plan = planWave(s.m, talk, s.t, true);
  const auto sparks = cells(plan, 1.85);
  ASSERT_EQ(sparks.size(), 1u);
  EXPECT_EQ(sparks[0].paint.color.r, 1);
  EXPECT_NEAR(sparks[0].paint.color.a, 0.92, 1e-12);
  // Planning leaves the motion's own list as it was; the spark that was not drawn is still in it.
  EXPECT_EQ(s.m.sparks.size(), 2u);
}

TEST(WavePlan, CellsFadeAndPaleUpTheColumn) {
  Script s;
  s.leg(TalkPhase::recording, 1, 1);
  const auto c = cells(planWave(s.m, talk, s.t, true), 2.05);
  ASSERT_FALSE(c.empty());
  for (const auto& cell : c) {
    // The faintest cell allowed has alpha 0.16 × 0.42 = 0.067.
    EXPECT_GE(cell.paint.color.a, 0.16 * 0.42 - 1e-12);
    EXPECT_LE(cell.paint.color.a, 1);
  }
  // The bottom cell of a column is the palest and most opaque.
  const auto bottom = *std::max_element(c.begin(), c.end(), [](const DrawOp& a, const DrawOp& b) { return a.rect.y() < b.rect.y(); });
  // y grows downwards, so the cell with the largest y is a bottom one.
  EXPECT_NEAR(bottom.paint.color.a, 1, 1e-12);
}

TEST(AskingText, CutsToWholeSeconds) {
  struct Case {
    double s;
    const char* text;
  } cases[] = {
      {31.9, "again throws away 0:31"}, {95, "again throws away 1:35"},   {3725, "again throws away 62:05"},
      {59.99, "again throws away 0:59"}, {60, "again throws away 1:00"},  {0.4, "again throws away 0:00"},
      {3665, "again throws away 61:05"}, {-3, "again throws away 0:00"},
      {std::nan(""), "again throws away 0:00"},
  };
  // Fractions are cut, so 59.99 stays at 0:59. Minutes run on past the hour: 3725 = 62 × 60 + 5
  // gives 62:05. Negative numbers and NaN count as 0; NaN needs care because converting it to an
  // integer is undefined in C++.
  for (const auto& c : cases) EXPECT_EQ(askingText(c.s), c.text) << c.s;
}

TEST(AskingPlan, PlateAndCentredRow) {
  TextMeasure fixed;
  fixed.width = [](const std::string& text, double, int) { return 5.0 * static_cast<double>(text.size()); };
  fixed.height = [](double pts, int) { return pts + 2; };
  const WavePlan plan = planAsking(31.9, talk, fixed);
  // Plate, its edge, chip, chip edge, chip label and prompt, in drawing order; the indices below
  // depend on it.
  ASSERT_EQ(plan.size(), 6u);
  EXPECT_EQ(plan[0].kind, DrawOp::fillRounded);
  EXPECT_EQ(plan[0].rect, QRectF(0.5, 0.5, 259, 63));
  EXPECT_EQ(plan[0].radius, 18);
  EXPECT_NEAR(plan[0].paint.color.a, 0.9, 1e-12);
  EXPECT_NEAR(plan[0].paint.color.r * 255, 20, 1e-9);
  EXPECT_EQ(plan[1].kind, DrawOp::strokeRounded);
  EXPECT_EQ(plan[1].width, 1);
  EXPECT_NEAR(plan[1].paint.color.a, 0.14, 1e-12);
  // chip 15 + 14 wide, gap 6, prompt 22 × 5 = 110: row 145 wide, centred.
  const double x = (260 - 145) / 2.0;
  EXPECT_EQ(plan[2].rect, QRectF(x, 32 - 9, 29, 18));
  EXPECT_EQ(plan[2].radius, 6);
  EXPECT_NEAR(plan[3].width, 0.75, 1e-12);
  EXPECT_EQ(plan[4].label, "esc");
  // The chip's extra 14 points are split into 7 on each side of its label. y is 64 / 2 = 32, as
  // text is anchored at its left-middle point.
  EXPECT_EQ(plan[4].rect.topLeft(), QPointF(x + 7, 32));
  EXPECT_EQ(plan[5].label, "again throws away 0:31");
  // x is 57.5, so the prompt starts at 92.5 and ends at 202.5, leaving 57.5 free on the right as
  // on the left.
  EXPECT_EQ(plan[5].rect.topLeft(), QPointF(x + 29 + 6, 32));
  EXPECT_EQ(plan[5].points, 12);
  EXPECT_EQ(plan[5].weight, 500);
}

TEST(MiniWave, FortyTwoColumnsOfAtMostNineRows) {
  const WavePlan plan = planMiniWave(QSizeF(210, 34));
  ASSERT_FALSE(plan.empty());
  std::set<long> xs;
  for (const auto& o : plan) {
    EXPECT_EQ(o.kind, DrawOp::fillRounded);
    EXPECT_EQ(o.rect.size(), QSizeF(2.6, 2.6));
    EXPECT_EQ(o.radius, 0.6);
    EXPECT_GE(o.paint.color.a, 0.16 - 1e-12);
    EXPECT_LE(o.paint.color.a, 0.92 + 1e-12);
    // Rows are 34 / 9 = 3.78 apart, so a ninth row begins at the very top, y = 0; the tolerance
    // covers rounding.
    EXPECT_GE(o.rect.y(), -1e-9);
    xs.insert(std::lround(o.rect.x() * 1000));
  }
  EXPECT_LE(xs.size(), 42u);
  EXPECT_GE(xs.size(), 36u) << "the ends taper to nothing, the rest stand";
  // The first row of each column is the most opaque; the edges are empty (sin 0).
  EXPECT_EQ(xs.count(0), 0u);
  const auto bottom = std::count_if(plan.begin(), plan.end(), [](const DrawOp& o) { return std::abs(o.rect.y() - (34 - 34.0 / 9)) < 1e-9; });
  // There are as many cells in the bottom row, at y = 30.22, as there are columns, so no column
  // hangs in the air.
  EXPECT_EQ(static_cast<size_t>(bottom), xs.size());
}
