/*
 * Slides samples through a fixed-size history and joins neighbouring ones into line segments,
 * scaled by a running maximum.
 */
#include "gui/chart_layout.h"

#include <algorithm>

namespace gui {

void PushSample(ChartPoints& points, float& maxVal, float val) {
  // The shift leaves the previous newest value in the last slot, so val must overwrite it.
  std::shift_left(points.begin(), points.end(), 1);
  points.back() = val;
  if (val > maxVal) maxVal = val;
}

void PlaceLines(const ChartPoints& points, float maxVal, float width, float height, ChartLines& out) {
  const float max = maxVal < 1.0f ? 1.0f : maxVal;
  const float w = width / static_cast<float>(kChartSegments);
  // Divide first, then scale: the order matters for the exact float results.
  auto y = [&](float sample) { return height - sample / max * height; };
  for (int i = 0; i < kChartSegments; ++i) {
    // The last segment, i = 58, ends at points[59], the newest sample.
    out[i] = LineSegment{static_cast<float>(i) * w, y(points[i]), static_cast<float>(i + 1) * w, y(points[i + 1])};
  }
}

}  // namespace gui
