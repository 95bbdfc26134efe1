// The dashboard's own widgets. Setters store state and ask for a repaint;
// paintEvent only reads. All of them live on the GUI thread.
#pragma once

#include <QColor>
#include <QFrame>
#include <QPushButton>
#include <QString>
#include <QTabBar>
#include <QTabWidget>
#include <QWidget>
#include <shared_mutex>

#include "gui/chart_layout.h"
#include "gui/palette.h"

class QLabel;

namespace gui {

// A line chart of the last 60 samples of one traffic direction, 59 joined
// segments. The vertical scale is the largest sample ever added, so a burst
// keeps the scale after it has scrolled out of view.
class TrafficChart : public QWidget {
  Q_OBJECT

 public:
  static constexpr int history = kChartHistory;
  static constexpr float kLineWidth = 2.5f;

  explicit TrafficChart(Rgba color, QWidget* parent = nullptr);

  // Appends one sample and redraws.
  void AddPoint(float val);
  // Places the lines for a size; runs on every resize and every sample.
  void Layout(QSizeF size);

  ChartPoints Points() const;
  float MaxVal() const;
  const ChartLines& Lines() const { return lines; }
  QColor Color() const { return color; }

  QSize minimumSizeHint() const override { return {100, 45}; }
  QSize sizeHint() const override { return {200, 110}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Guards points and maxVal between AddPoint (writer) and Layout (reader).
  // Both run on the GUI thread today; the lock keeps that assumption cheap to
  // drop.
  mutable std::shared_mutex mu;
  ChartPoints points{};
  float maxVal = 0;
  ChartLines lines{};  // GUI thread only
  const QColor color;
};

// One line of centred text with its own size and colour, independent of the
// theme, whose minimum size is fixed by its creator whatever the text.
class SizedLabel : public QWidget {
  Q_OBJECT

 public:
  SizedLabel(const QString& text, Rgba color, float size, QSize min, QWidget* parent = nullptr);

  void SetText(const QString& text);
  void SetColor(QColor color);
  void SetColor(Rgba color);

  QString Text() const { return text; }
  QColor Color() const { return color; }
  float TextSize() const { return size; }

  QSize minimumSizeHint() const override { return minSize; }
  QSize sizeHint() const override { return minSize; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text;
  QColor color;
  const float size;
  const QSize minSize;
};

// A filled circle with a ring, centred in its area.
class Circle : public QWidget {
  Q_OBJECT

 public:
  Circle(Rgba fill, Rgba stroke, float strokeWidth, QWidget* parent = nullptr);

  void SetStrokeColor(QColor color);
  void SetStrokeColor(Rgba color);
  QColor FillColor() const { return fill; }
  QColor StrokeColor() const { return stroke; }
  float StrokeWidth() const { return strokeWidth; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fill;
  QColor stroke;
  const float strokeWidth;
};

// The power button: a flat button over the whole orb area that draws only on
// the orb's circle (diameter given): a faint disc while the pointer is over
// it or it is pressed, and a ring just inside the circle while it has the
// keyboard focus, so the focus follows the round button, not the wide press area.
// It is a toggle whose checked state its owner sets (the tunnel is up); a
// press does not flip it. Space, Enter and Return press it.
class OrbButton : public QPushButton {
  Q_OBJECT

 public:
  explicit OrbButton(int diameter, QWidget* parent = nullptr);

  // The circle the focus ring and the hover disc follow, in own coordinates.
  QRectF Circle() const;
  bool ShowsFocusRing() const { return hasFocus() && keyboardFocus; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void nextCheckState() override {}

 private:
  const int diameter;
  bool keyboardFocus = false;  // focus came from the keyboard, so it is shown
};

// A titled surface, slightly lighter than the window, holding one content
// widget. An empty subtitle is not shown.
class Card : public QFrame {
  Q_OBJECT

 public:
  Card(const QString& title, const QString& subtitle, QWidget* content, QWidget* parent = nullptr);

  QLabel* titleLabel = nullptr;
  QLabel* subtitleLabel = nullptr;  // null without a subtitle
  QWidget* content = nullptr;
};

// The main window's tab bar: equal tabs across a fixed width, each with its
// icon and title centred together, the selected one marked by a primary line
// on its top edge (the bar sits at the window's bottom).
class TabBar : public QTabBar {
  Q_OBJECT

 public:
  explicit TabBar(int totalWidth, QWidget* parent = nullptr);

 protected:
  QSize tabSizeHint(int index) const override;
  QSize minimumTabSizeHint(int index) const override { return tabSizeHint(index); }
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  const int totalWidth;
  int hovered = -1;
  bool keyboardFocus = false;  // focus came from Tab, so it is shown
};

// A tab container that uses TabBar.
class TabWidget : public QTabWidget {
  Q_OBJECT

 public:
  explicit TabWidget(int totalWidth, QWidget* parent = nullptr);
};

// A thin horizontal rule.
QFrame* NewSeparator(QWidget* parent = nullptr);

}  // namespace gui
