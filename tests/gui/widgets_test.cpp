#include "gui/widgets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QTest>

#include "gui/theme.h"

namespace {

// Wayland desktops find a window's menu entry, and so its icon and group,
// by the window's app id: Qt's desktop file name. X11 ones by its class,
// which the entry names as StartupWMClass.
TEST(Theme, TheWindowNamesItsMenuEntryOnWaylandAndX11) {
  // The test environment's application went through gui::ApplyDarkTheme.
  const QString entry = QString(KIVRO_PACKAGING_DIR) + "/" + QGuiApplication::desktopFileName() + ".desktop";
  QFile file(entry);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << entry.toStdString() << " is not the menu entry";
  const QString text = QString::fromUtf8(file.readAll());
  EXPECT_TRUE(text.contains("\nStartupWMClass=" + QCoreApplication::applicationName() + "\n")) << text.toStdString();
}

TEST(TrafficChart, NewChartAndSamples) {
  gui::TrafficChart chart(gui::PrimaryColor);
  EXPECT_EQ(chart.minimumSizeHint(), QSize(100, 45));
  EXPECT_EQ(chart.Color(), gui::ToQColor(gui::PrimaryColor));
  EXPECT_EQ(chart.MaxVal(), 0.0f);
  for (float p : chart.Points()) EXPECT_EQ(p, 0.0f);

  chart.resize(590, 45);
  chart.Layout(QSizeF(590, 45));
  EXPECT_EQ(chart.Lines()[0].x2, 10.0f);
  EXPECT_EQ(chart.Lines()[58].y2, 45.0f);

  // Each sample is placed at once, without a resize.
  chart.AddPoint(0.5f);
  EXPECT_FLOAT_EQ(chart.Lines()[58].y2, 22.5f);
  chart.AddPoint(1000);
  chart.AddPoint(10);
  EXPECT_EQ(chart.MaxVal(), 1000.0f);
  EXPECT_EQ(chart.Points()[59], 10.0f);
  EXPECT_EQ(chart.Points()[58], 1000.0f);
  EXPECT_EQ(chart.Lines()[57].y2, 0.0f);
}

TEST(TrafficChart, DrawsInItsColour) {
  gui::TrafficChart chart(gui::AccentColor);
  chart.resize(200, 50);
  for (int i = 0; i < 60; ++i) chart.AddPoint(100);  // every sample at the scale: a line along the top edge
  chart.AddPoint(50);
  QImage image = chart.grab().toImage();
  // Somewhere on the left half, at the top, the line shows the accent colour.
  bool found = false;
  for (int x = 10; x < 100 && !found; ++x)
    for (int y = 0; y < 3 && !found; ++y) found = image.pixelColor(x, y) == gui::ToQColor(gui::AccentColor);
  EXPECT_TRUE(found);
}

TEST(SizedLabel, KeepsItsMinimumSizeAndChanges) {
  gui::SizedLabel label("SYSTEM IDLE", gui::TextMuted, 16, QSize(200, 30));
  EXPECT_EQ(label.Text(), "SYSTEM IDLE");
  EXPECT_EQ(label.Color(), gui::ToQColor(gui::TextMuted));
  EXPECT_EQ(label.TextSize(), 16.0f);
  EXPECT_EQ(label.font().pixelSize(), 16);
  EXPECT_EQ(label.minimumSizeHint(), QSize(200, 30));

  label.SetText("A TEXT MUCH WIDER THAN TWO HUNDRED PIXELS AT SIXTEEN");
  label.SetColor(gui::SuccessColor);
  EXPECT_EQ(label.minimumSizeHint(), QSize(200, 30));
  EXPECT_EQ(label.Color(), gui::ToQColor(gui::SuccessColor));
  EXPECT_EQ(label.accessibleName(), label.Text());
}

TEST(Circle, FillRingAndWidth) {
  gui::Circle circle(gui::BgCardColor, gui::OrbIdleRing, 8);
  circle.resize(220, 220);
  QImage image = circle.grab().toImage();
  EXPECT_EQ(image.pixelColor(110, 110), gui::ToQColor(gui::BgCardColor));
  EXPECT_EQ(image.pixelColor(110, 4), QColor(30, 30, 50));  // on the ring, top
  const QColor outside = image.pixelColor(2, 2);
  EXPECT_NE(outside, gui::ToQColor(gui::BgCardColor));
  EXPECT_NE(outside, QColor(30, 30, 50));
  circle.SetStrokeColor(gui::SuccessColor);
  EXPECT_EQ(circle.grab().toImage().pixelColor(110, 4), gui::ToQColor(gui::SuccessColor));
}

TEST(OrbButton, FocusRingFollowsTheCircleOnlyForTheKeyboard) {
  QWidget window;
  auto* other = new QPushButton("other", &window);
  auto* orb = new gui::OrbButton(220, &window);
  orb->setGeometry(0, 40, 488, 220);
  window.resize(488, 260);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  EXPECT_EQ(orb->Circle(), QRectF(134, 0, 220, 220));

  other->setFocus();
  const QImage idle = orb->grab().toImage();
  orb->setFocus(Qt::MouseFocusReason);  // a click: no ring
  EXPECT_FALSE(orb->ShowsFocusRing());
  EXPECT_EQ(orb->grab().toImage(), idle);

  other->setFocus();
  QTest::keyClick(other, Qt::Key_Tab);
  ASSERT_TRUE(orb->hasFocus());
  EXPECT_TRUE(orb->ShowsFocusRing());
  const QImage focused = orb->grab().toImage();
  // The ring: just inside the circle, at its top, right and bottom.
  for (QPoint p : {QPoint(244, 12), QPoint(134 + 220 - 12, 110), QPoint(244, 220 - 12)}) {
    EXPECT_NE(focused.pixelColor(p), idle.pixelColor(p)) << p.x() << "," << p.y();
  }
  // Nothing across the wide press area: the corners and the sides stay as they were.
  for (QPoint p : {QPoint(2, 2), QPoint(485, 2), QPoint(2, 217), QPoint(485, 217), QPoint(60, 110), QPoint(430, 110)}) {
    EXPECT_EQ(focused.pixelColor(p), idle.pixelColor(p)) << p.x() << "," << p.y();
  }
}

}  // namespace
