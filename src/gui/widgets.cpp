/*
 * Paints the dashboard's widgets with QPainter: setters and event handlers store a value and ask
 * for a repaint, and the paint event turns the stored state into pixels. The chart has a stage in
 * between, since a new sample and a resize both go through Layout, which rebuilds the segments
 * that are drawn. The orb button and the tab bar remember whether focus came by keyboard, so a
 * mouse click shows no outline. Card paints nothing itself and only arranges child widgets.
 */
#include "gui/widgets.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <mutex>

#include "gui/accessibility.h"
#include "gui/theme.h"

namespace gui {

TrafficChart::TrafficChart(Rgba c, QWidget* parent) : QWidget(parent), color(ToQColor(c)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The paint event covers only the line's own pixels, so Qt has to fill in the background first.
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void TrafficChart::AddPoint(float val) {
  {
    // One exclusive lock spans the samples and their maximum, so a reader never pairs new samples
    // with the old scale.
    std::unique_lock lock(mu);
    PushSample(points, maxVal, val);
  }
  // Layout takes the lock for reading, so it must be free by now.
  Layout(size());
  update();
}

void TrafficChart::Layout(QSizeF size) {
  // The shared lock covers points and maxVal. lines is written here too, and a shared lock would
  // not keep two writers apart, so call this on the GUI thread only.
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
  // The segments are stored in widget pixels and go stale with the old size. Qt repaints after a
  // resize by itself, so no update() is needed.
  Layout(size());
}

void TrafficChart::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, kLineWidth);
  // The segments are drawn one by one, so round caps close the notches where two of them meet at
  // an angle.
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  for (const LineSegment& l : lines) painter.drawLine(QLineF(l.x1, l.y1, l.x2, l.y2));
}

SizedLabel::SizedLabel(const QString& t, Rgba c, float s, QSize min, QWidget* parent)
    : QWidget(parent), text(t), color(ToQColor(c)), size(s), minSize(min) {
  QFont f = font();
  // Fonts take whole pixels, so 13.5 becomes 14, while TextSize() still reports 13.5.
  f.setPixelSize(qRound(size));
  setFont(f);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setAccessibleName(text);
}

void SizedLabel::SetText(const QString& t) {
  text = t;
  setAccessibleName(text);  // screen readers follow the status
  // The new name is in place before the announcement. Setting the same text again announces it
  // again, as nothing compares old and new.
  Announce(this);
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
  // Half the pen's width falls outside the ellipse's path. In a 100 by 80 widget with a stroke of
  // 4 the path is 76 across, and the ring's outer edge reaches exactly 80.
  const qreal side = std::min(width(), height()) - strokeWidth;
  QRectF circle(0, 0, side, side);
  circle.moveCenter(QRectF(rect()).center());
  painter.setPen(QPen(stroke, strokeWidth));
  painter.setBrush(fill);
  painter.drawEllipse(circle);
}

OrbButton::OrbButton(int d, QWidget* parent) : QPushButton(parent), diameter(d) {
  setFlat(true);
  // Qt ignores setChecked() on a button that is not checkable. The empty nextCheckState() then
  // keeps a click from changing what the owner set.
  setCheckable(true);
  // Makes Qt repaint as the pointer enters and leaves. paintEvent reads underMouse(), and nothing
  // else here asks for that repaint.
  setAttribute(Qt::WA_Hover);
}

QRectF OrbButton::Circle() const {
  QRectF circle(0, 0, diameter, diameter);
  // The centre is taken from a QRectF because QRect rounds it down: for a height of 160 it gives
  // 79 instead of 80.
  circle.moveCenter(QRectF(rect()).center());
  return circle;
}

void OrbButton::focusInEvent(QFocusEvent* event) {
  // Other reasons, such as a click or the window becoming active again, clear the flag, so the
  // ring then stays hidden until focus next arrives by keyboard.
  keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason ||
                  event->reason() == Qt::ShortcutFocusReason;
  QPushButton::focusInEvent(event);
}

void OrbButton::focusOutEvent(QFocusEvent* event) {
  keyboardFocus = false;
  QPushButton::focusOutEvent(event);
}

void OrbButton::keyPressEvent(QKeyEvent* event) {
  // Only the first press of a held key clicks here; repeats and the other keys, Space among them,
  // get QPushButton's own handling.
  if (!event->isAutoRepeat() && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    click();
    return;
  }
  QPushButton::keyPressEvent(event);
}

void OrbButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF circle = Circle();
  if (isDown() || underMouse()) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, isDown() ? 22 : 10));
    painter.drawEllipse(circle);
  }
  if (ShowsFocusRing()) {
    QColor ring = ToQColor(PrimaryColor);
    ring.setAlpha(170);
    painter.setPen(QPen(ring, 2));
    painter.setBrush(Qt::NoBrush);
    // Inside the orb's own ring: the circle fills the button's height.
    painter.drawEllipse(circle.adjusted(12, 12, -12, -12));
  }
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
  // Adding the body to the layout makes it a child of the card, which then deletes it.
  box->addWidget(content);
}

TabBar::TabBar(int width, QWidget* parent) : QTabBar(parent), totalWidth(width) {
  // Without expanding, the tabs keep the width that tabSizeHint gives them.
  setExpanding(false);
  setUsesScrollButtons(false);
  setDrawBase(false);
  // Without tracking, move events come only while a mouse button is held, and the hover colour
  // would not follow the pointer.
  setMouseTracking(true);
}

// An empty bar must not divide by zero. The division rounds down: 400 pixels over 3 tabs gives 133
// each and leaves one pixel unused.
QSize TabBar::tabSizeHint(int) const { return QSize(totalWidth / std::max(1, count()), 46); }

void TabBar::mouseMoveEvent(QMouseEvent* event) {
  // tabAt() gives -1 outside the tabs, the same value hovered uses for none. Repainting only on a
  // change spares a repaint for each pixel of movement.
  const int under = tabAt(event->position().toPoint());
  if (under != hovered) {
    hovered = under;
    update();
  }
  QTabBar::mouseMoveEvent(event);
}

void TabBar::leaveEvent(QEvent* event) {
  hovered = -1;
  update();
  QTabBar::leaveEvent(event);
}

void TabBar::focusInEvent(QFocusEvent* event) {
  keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason ||
                  event->reason() == Qt::ShortcutFocusReason;
  QTabBar::focusInEvent(event);
}

void TabBar::focusOutEvent(QFocusEvent* event) {
  keyboardFocus = false;
  QTabBar::focusOutEvent(event);
}

// The base class's painting is not called, so whatever the bar shows is drawn here. Order matters:
// the selected tab's fill and 2-pixel stripe go over the hairline along the top.
void TabBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPalette& pal = palette();
  const QColor primary = ToQColor(PrimaryColor);
  painter.fillRect(rect(), pal.color(QPalette::Window));
  painter.fillRect(QRect(0, 0, width(), 1), pal.color(QPalette::Midlight));
  const QFontMetrics metrics(font());
  constexpr int gap = 6;
  for (int i = 0; i < count(); ++i) {
    const QRect r = tabRect(i);
    const bool selected = i == currentIndex();
    if (selected) {
      painter.fillRect(r, pal.color(QPalette::AlternateBase));
      painter.fillRect(QRect(r.left(), r.top(), r.width(), 2), primary);
    }
    const QColor fg = selected ? primary : (i == hovered ? pal.color(QPalette::WindowText) : ToQColor(TextMuted));
    const QString text = tabText(i);
    const QIcon icon = tabIcon(i);
    const QSize iconSz = icon.isNull() ? QSize(0, 0) : iconSize();
    const int textWidth = metrics.horizontalAdvance(text);
    const int groupWidth = iconSz.width() + (icon.isNull() ? 0 : gap) + textWidth;
    // Centres icon, gap and text as one group: in a 133-pixel tab, 20 + 6 + 47 makes 73, so the
    // group starts 30 pixels in. Text is not shortened, so a group wider than its tab spills over
    // both sides.
    int x = r.left() + (r.width() - groupWidth) / 2;
    if (!icon.isNull()) {
      const QPixmap pixmap = icon.pixmap(iconSz, devicePixelRatioF(), isEnabled() ? QIcon::Normal : QIcon::Disabled,
                                         selected ? QIcon::On : QIcon::Off);
      // The added pixel makes up for QRect::center() rounding down: in a 46-pixel tab at top 0 the
      // centre is 22, so a 20-pixel icon starts at 13 and has 13 rows free above and below.
      painter.drawPixmap(x, r.center().y() - iconSz.height() / 2 + 1, pixmap);
      x += iconSz.width() + gap;
    }
    painter.setPen(fg);
    painter.drawText(QRect(x, r.top() + 1, textWidth + 1, r.height()), Qt::AlignLeft | Qt::AlignVCenter, text);
  }
  if (hasFocus() && keyboardFocus && currentIndex() >= 0) {
    // Focus reached by keyboard: an outline inside the current tab.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(primary, 1));
    painter.setBrush(Qt::NoBrush);
    // The half pixels put the 1-pixel line squarely on a pixel row, and the larger top inset keeps
    // it clear of the stripe.
    painter.drawRoundedRect(QRectF(tabRect(currentIndex())).adjusted(3.5, 5.5, -3.5, -3.5), 4, 4);
  }
}

// The bar has to be set before any tab is added, and the tab widget takes ownership of it.
// setTabBar() is protected, hence the subclass.
TabWidget::TabWidget(int totalWidth, QWidget* parent) : QTabWidget(parent) { setTabBar(new TabBar(totalWidth)); }

QFrame* NewSeparator(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setObjectName("separator");
  line->setFrameShape(QFrame::HLine);
  line->setFixedHeight(1);
  return line;
}

}  // namespace gui
