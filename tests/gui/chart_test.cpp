/*
 * Pins how samples become the line segments of a chart. PushSample drops the oldest point, appends
 * the new one and raises the running maximum; PlaceLines then maps the points into a 590 by 45
 * area whose y grows downwards. The caller owns the points and the maximum and passes both to each
 * step.
 */
#include <gtest/gtest.h>

#include "gui/chart_layout.h"

namespace {

using gui::ChartLines;
using gui::ChartPoints;

TEST(ChartLayout, NewChartLiesOnTheBottomEdge) {
  ChartPoints points{};
  ChartLines lines{};
  gui::PlaceLines(points, 0, 590, 45, lines);
  // 590 across 59 segments makes each one 10 wide.
  for (int i = 0; i < gui::kChartSegments; ++i) {
    EXPECT_FLOAT_EQ(lines[i].x1, 10.0f * i) << i;
    EXPECT_FLOAT_EQ(lines[i].x2, 10.0f * (i + 1)) << i;
    EXPECT_EQ(lines[i].y1, 45.0f) << i;
    EXPECT_EQ(lines[i].y2, 45.0f) << i;
  }
}

TEST(ChartLayout, SamplesBelowOneUseScaleOne) {
  ChartPoints points{};
  float maxVal = 0;
  gui::PushSample(points, maxVal, 0.5f);
  EXPECT_EQ(maxVal, 0.5f);
  ChartLines lines{};
  gui::PlaceLines(points, maxVal, 590, 45, lines);
  EXPECT_EQ(lines[58].y1, 45.0f);
  // The scale is at least 1: 45 - 0.5 / 1 * 45 = 22.5. Scaling by 0.5 itself would put the point
  // on the top edge.
  EXPECT_FLOAT_EQ(lines[58].y2, 22.5f);  // half the height
  EXPECT_FLOAT_EQ(lines[58].x2, 590.0f);
}

TEST(ChartLayout, ScaleStaysAfterTheLargestSampleLeaves) {
  ChartPoints points{};
  float maxVal = 0;
  gui::PushSample(points, maxVal, 1'000'000);
  // Sixty pushes replace every point, so the million survives only in maxVal.
  for (int i = 0; i < 60; ++i) gui::PushSample(points, maxVal, 1'000);
  for (float p : points) ASSERT_EQ(p, 1000.0f);
  EXPECT_EQ(maxVal, 1'000'000.0f);
  ChartLines lines{};
  gui::PlaceLines(points, maxVal, 590, 45, lines);
  const float expected = 45.0f - 1000.0f / 1'000'000.0f * 45.0f;
  for (const auto& l : lines) {
    EXPECT_EQ(l.y1, expected);
    EXPECT_EQ(l.y2, expected);
  }
}

TEST(ChartLayout, SixtyFirstSamplePushesTheFirstOut) {
  ChartPoints points{};
  float maxVal = 0;
  for (int v = 1; v <= 60; ++v) gui::PushSample(points, maxVal, static_cast<float>(v));
  EXPECT_EQ(points.front(), 1.0f);
  gui::PushSample(points, maxVal, 61);
  EXPECT_EQ(points.size(), 60u);
  EXPECT_EQ(points.front(), 2.0f);
  EXPECT_EQ(points.back(), 61.0f);
  EXPECT_EQ(maxVal, 61.0f);

  // A sample equal to the scale touches the top edge and leaves the scale alone.
  gui::PushSample(points, maxVal, 61);
  EXPECT_EQ(maxVal, 61.0f);
  ChartLines lines{};
  gui::PlaceLines(points, maxVal, 590, 45, lines);
  EXPECT_EQ(lines[58].y2, 0.0f);
}

}  // namespace
