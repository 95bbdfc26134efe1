// The traffic chart's history and line placement, kept free of Qt so tests
// can check the geometry without a display.
#pragma once

#include <array>
#include <span>

namespace gui {

inline constexpr int kChartHistory = 60;                  // samples kept, one per second
inline constexpr int kChartSegments = kChartHistory - 1;  // lines joining neighbouring samples

struct LineSegment {
  float x1, y1, x2, y2;
};

using ChartPoints = std::array<float, kChartHistory>;
using ChartLines = std::array<LineSegment, kChartSegments>;

// Drops the oldest sample, appends val as the newest and raises maxVal when
// val exceeds it. maxVal is never lowered, so the scale only ever grows.
void PushSample(ChartPoints& points, float& maxVal, float val);

// Places the segments inside width x height, y growing downward: a sample
// equal to the scale touches the top edge, zero lies on the bottom edge. The
// scale is maxVal, but at least 1, so tiny samples are not blown up.
void PlaceLines(const ChartPoints& points, float maxVal, float width, float height, ChartLines& out);

}  // namespace gui
