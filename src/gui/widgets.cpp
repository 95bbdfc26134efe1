#include "gui/widgets.h"

#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <mutex>

#include "gui/theme.h"

namespace gui {

TrafficChart::TrafficChart(Rgba c, QWidget* parent) : QWidget(parent), color(ToQColor(c)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void TrafficChart::AddPoint(float val) {
  {
    std::unique_lock lock(mu);
    PushSample(points, maxVal, val);
  }
  // Layout takes the lock for reading, so it must be free by now.
  Layout(size());
  update();
}

void TrafficChart::Layout(QSizeF size) {
  std::shared_lock lock(mu);
  PlaceLines(points, maxVal, static_cast<float>(size.width()), static_cast<float>(size.height()), lines);
}

ChartPoints TrafficChart::Points() const {
  std::shared_lock lock(mu);
  return points;
}

float TrafficChart::MaxVal() const {
  std::shared_lock lock(mu);
  return maxVal;
}

void TrafficChart::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Layout(size());
}

void TrafficChart::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, kLineWidth);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  for (const LineSegment& l : lines) painter.drawLine(QLineF(l.x1, l.y1, l.x2, l.y2));
}

SizedLabel::SizedLabel(const QString& t, Rgba c, float s, QSize min, QWidget* parent)
    : QWidget(parent), text(t), color(ToQColor(c)), size(s), minSize(min) {
  QFont f = font();
  f.setPixelSize(qRound(size));
  setFont(f);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setAccessibleName(text);
}

void SizedLabel::SetText(const QString& t) {
  text = t;
  setAccessibleName(text);  // screen readers follow the status
  update();
}

void SizedLabel::SetColor(QColor c) {
  color = c;
  update();
}

void SizedLabel::SetColor(Rgba c) { SetColor(ToQColor(c)); }

void SizedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setPen(color);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text);
}

Circle::Circle(Rgba f, Rgba s, float width, QWidget* parent)
    : QWidget(parent), fill(ToQColor(f)), stroke(ToQColor(s)), strokeWidth(width) {}

void Circle::SetStrokeColor(QColor c) {
  stroke = c;
  update();
}

void Circle::SetStrokeColor(Rgba c) { SetStrokeColor(ToQColor(c)); }

void Circle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal side = std::min(width(), height()) - strokeWidth;
  QRectF circle(0, 0, side, side);
  circle.moveCenter(QRectF(rect()).center());
  painter.setPen(QPen(stroke, strokeWidth));
  painter.setBrush(fill);
  painter.drawEllipse(circle);
}

Card::Card(const QString& title, const QString& subtitle, QWidget* body, QWidget* parent)
    : QFrame(parent), content(body) {
  setObjectName("card");
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(kPadding, 12, kPadding, kPadding);
  box->setSpacing(4);
  titleLabel = new QLabel(title, this);
  titleLabel->setObjectName("cardTitle");
  SetTextSize(titleLabel, 15, true);
  box->addWidget(titleLabel);
  if (!subtitle.isEmpty()) {
    subtitleLabel = new QLabel(subtitle, this);
    subtitleLabel->setObjectName("cardSubtitle");
    SetTextSize(subtitleLabel, 13);
    box->addWidget(subtitleLabel);
  }
  box->addSpacing(6);
  box->addWidget(content);
}

QFrame* NewSeparator(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setObjectName("separator");
  line->setFrameShape(QFrame::HLine);
  line->setFixedHeight(1);
  return line;
}

}  // namespace gui
