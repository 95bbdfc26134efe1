/*
 * Gives the program its dark look and supplies helpers for tinted icons and label text.
 * ApplyDarkTheme installs three layers on the application: a Fusion-based style that paints check
 * boxes itself, a palette for what the style draws, and a style sheet for the finer shapes. The
 * palette and the sheet take their shared colours from the constants below and from palette.h, so
 * a change there reaches both. ThemeIcon, SetTextColor and SetTextSize work on single icons or
 * widgets.
 */
#include "gui/theme.h"

#include <QApplication>
#include <QFile>
#include <QFont>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QSvgRenderer>
#include <QWidget>

// Resources of a static library are registered by hand.
static void InitGuiResources() { Q_INIT_RESOURCE(gui); }

namespace gui {
namespace {

// Surfaces, darkest first. Cards sit slightly above the window.
const QColor kWindow(13, 13, 24);
const QColor kBase(16, 16, 28);
const QColor kCard(24, 24, 41);
const QColor kButton(32, 32, 54);
const QColor kBorder(40, 40, 64);
const QColor kText(228, 228, 240);
// Also used for disabled icons and for selected text in disabled widgets.
const QColor kDisabledText(85, 85, 110);

// Fusion draws check boxes in the base colour, which all but vanishes on our
// dark window; ours get a visible outline and a primary-coloured tick.
class DarkStyle : public QProxyStyle {
 public:
  DarkStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}

  // Only the check box indicator is painted here; other elements go to Fusion unchanged.
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element != PE_IndicatorCheckBox) {
      QProxyStyle::drawPrimitive(element, option, painter, widget);
      return;
    }
    const bool on = option->state & State_On;
    const bool enabled = option->state & State_Enabled;
    const bool hover = option->state & State_MouseOver;
    const QColor primary = ToQColor(PrimaryColor);
    // The painter belongs to the caller, so its pen, brush and antialiasing hint are put back at
    // the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // A one-pixel pen is centred on its path, so the half-pixel inset lands the outline on whole
    // pixels. A 16-pixel indicator gives a box 15 wide, from 0.5 to 15.5.
    const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    painter->setPen(QPen(on || hover ? primary : kBorder.lighter(160), 1));
    // A box that is checked but disabled gets the grey border colour as its fill, yet keeps the
    // primary outline because the pen looks only at on and hover.
    painter->setBrush(on ? (enabled ? primary : kBorder) : kBase);
    painter->drawRoundedRect(box, 3, 3);
    if (on) {
      QPen tick(kWindow, 2);
      tick.setCapStyle(Qt::RoundCap);
      tick.setJoinStyle(Qt::RoundJoin);
      painter->setPen(tick);
      const qreal w = box.width(), h = box.height();
      // The corners are fractions of the box, so the tick scales with the indicator. For a box 15
      // wide and high they lie at about (3.6, 7.8), (6.5, 10.5) and (11.4, 4.8) from its top left.
      const QPointF points[] = {box.topLeft() + QPointF(w * 0.24, h * 0.52),
                                box.topLeft() + QPointF(w * 0.43, h * 0.70),
                                box.topLeft() + QPointF(w * 0.76, h * 0.32)};
      painter->drawPolyline(points, 3);
    }
    painter->restore();
  }
};

QPalette DarkPalette() {
  const QColor primary = ToQColor(PrimaryColor);
  const QColor muted = ToQColor(TextMuted);
  QPalette p;
  // Each group is filled explicitly, since colours set for one do not carry over to another.
  // Active and inactive come out the same, so a window keeps its look when it loses focus;
  // disabled differs only in text and highlight colours.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const bool off = group == QPalette::Disabled;
    p.setColor(group, QPalette::Window, kWindow);
    p.setColor(group, QPalette::WindowText, off ? kDisabledText : kText);
    p.setColor(group, QPalette::Base, kBase);
    p.setColor(group, QPalette::AlternateBase, kCard);
    p.setColor(group, QPalette::ToolTipBase, kCard);
    p.setColor(group, QPalette::ToolTipText, kText);
    p.setColor(group, QPalette::PlaceholderText, muted);
    p.setColor(group, QPalette::Text, off ? kDisabledText : kText);
    p.setColor(group, QPalette::Button, kButton);
    p.setColor(group, QPalette::ButtonText, off ? kDisabledText : kText);
    p.setColor(group, QPalette::BrightText, ToQColor(DangerColor));
    p.setColor(group, QPalette::Light, kBorder.lighter(130));
    p.setColor(group, QPalette::Midlight, kBorder);
    p.setColor(group, QPalette::Mid, kCard);
    p.setColor(group, QPalette::Dark, kWindow.darker(130));
    p.setColor(group, QPalette::Shadow, Qt::black);
    p.setColor(group, QPalette::Highlight, off ? kBorder : primary);
    p.setColor(group, QPalette::HighlightedText, off ? kDisabledText : kWindow);
    p.setColor(group, QPalette::Link, primary);
    p.setColor(group, QPalette::LinkVisited, ToQColor(AccentColor));
    p.setColor(group, QPalette::NoRole, kWindow);
  }
  return p;
}

// Gives #AARRGGBB, the alpha-first order Qt style sheets read: kCard becomes #ff181829.
QString Css(QColor c) { return c.name(QColor::HexArgb); }

// Names starting with @ are placeholders filled in below. The literal hex shades, such as those
// for hover and pressed buttons, are not derived from the constants and must be adjusted by hand
// when a base colour changes.
QString StyleSheet() {
  QString css = R"(
QFrame#card { background-color: @card; border: 1px solid @border; border-radius: 12px; }
QLabel#cardTitle { color: @text; }
QLabel#cardSubtitle { color: @muted; }
QLabel#section { color: @muted; }
QLineEdit { background: @base; border: 1px solid @border; border-radius: 6px; padding: 7px 8px; color: @text;
            selection-background-color: @primary; selection-color: @window; }
QLineEdit:focus { border-color: @primary; }
QPushButton { background: @button; border: 1px solid @border; border-radius: 8px; padding: 9px 18px; color: @text; }
QPushButton:hover { background: #2a2a48; }
QPushButton:pressed { background: #1a1a2e; }
QPushButton:focus { border-color: @primary; }
QPushButton:disabled { background: #16162a; color: @disabled; }
QPushButton#primary { background: @primary; color: #04161a; border: 1px solid @primary; font-weight: 700; }
QPushButton#primary:hover { background: #66fbff; border-color: #66fbff; }
QPushButton#primary:focus { border: 2px solid @text; }
QPushButton#primary:disabled { background: #1c4a50; border-color: #1c4a50; color: #0a2226; }
QComboBox QAbstractItemView { background: @card; border: 1px solid @border; color: @text;
                              selection-background-color: @primary; selection-color: @window; }
QPlainTextEdit#logBuffer { background: @base; border: 1px solid @border; border-radius: 8px; color: #c8c8dc;
                           padding: 6px; }
QFrame#separator { background: @border; border: none; max-height: 1px; min-height: 1px; }
QTabWidget::pane { border: none; border-bottom: 1px solid @border; }
QToolTip { background: @card; color: @text; border: 1px solid @border; }
QScrollBar:vertical, QScrollBar:horizontal { background: transparent; border: none; margin: 2px; }
QScrollBar:vertical { width: 10px; }
QScrollBar:horizontal { height: 10px; }
QScrollBar::handle { background: @border; border-radius: 3px; min-width: 24px; min-height: 24px; }
QScrollBar::handle:hover { background: #3c3c60; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
)";
  const std::pair<const char*, QColor> vars[] = {
      {"@window", kWindow},
      {"@base", kBase},
      {"@card", kCard},
      {"@button", kButton},
      {"@border", kBorder},
      {"@text", kText},
      {"@disabled", kDisabledText},
      {"@muted", ToQColor(TextMuted)},
      {"@primary", ToQColor(PrimaryColor)},
  };
  // This is plain text replacement, so no name may be the beginning of another: adding
  // @borderHover would let @border eat its first half. A name missing from the table would stay in
  // the sheet as written.
  for (const auto& [name, color] : vars) css.replace(QLatin1String(name), Css(color));
  return css;
}

// Tints by rewriting currentColor in the SVG source, so shapes with a fixed colour of their own
// keep it. The colour goes in as #rrggbb without alpha; kDisabledText becomes #55556e.
QPixmap RenderIcon(const QByteArray& svg, QColor color, int size, qreal dpr) {
  QByteArray tinted = svg;
  tinted.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
  QSvgRenderer renderer(tinted);
  // The pixmap is allocated in device pixels: size 16 at ratio 2 gives 32 by 32. Once the ratio is
  // set, the painter works in logical units, which is why the icon is rendered into a 16 by 16
  // rectangle. The ratio must be set before the painter starts.
  QPixmap pixmap(QSize(size, size) * dpr);
  // A new pixmap's content is undefined, so it is cleared before drawing.
  pixmap.fill(Qt::transparent);
  pixmap.setDevicePixelRatio(dpr);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(0, 0, size, size));
  return pixmap;
}

}  // namespace

// Call this once the QApplication exists, as it changes application-wide settings. The application
// takes ownership of the style.
void ApplyDarkTheme(QApplication& app) {
  QApplication::setApplicationName(kAppId);
  QApplication::setDesktopFileName(kDesktopEntryId);
  // Every window carries the program's icon; the installed theme's copy
  // wins, the built-in one serves a program run from a build folder.
  InitGuiResources();
  // The built-in fallback has a resource path, so the resources must be registered before this
  // line.
  QApplication::setWindowIcon(QIcon::fromTheme(kDesktopEntryId, QIcon(QString(":/app/") + kDesktopEntryId + ".svg")));
  app.setStyle(new DarkStyle);
  app.setPalette(DarkPalette());
  // Starting from the current application font keeps its family and changes only the size.
  QFont font = QApplication::font();
  font.setPixelSize(kTextSize);
  QApplication::setFont(font);
  app.setStyleSheet(StyleSheet());
}

// Returns an empty icon when no resource has that name. It registers the resources itself, so it
// does not depend on ApplyDarkTheme having run.
QIcon ThemeIcon(const QString& name) {
  InitGuiResources();
  QFile file(":/icons/" + name + ".svg");
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray svg = file.readAll();
  QIcon icon;
  // Four sizes at two pixel ratios in three looks make 24 pixmaps, so Qt can pick a close match
  // instead of scaling one picture. The On state, which Qt uses for checked or selected items,
  // takes the primary colour.
  for (int size : {16, 20, 24, 32}) {
    for (qreal dpr : {1.0, 2.0}) {
      icon.addPixmap(RenderIcon(svg, ToQColor(TextMuted).lighter(140), size, dpr), QIcon::Normal, QIcon::Off);
      icon.addPixmap(RenderIcon(svg, ToQColor(PrimaryColor), size, dpr), QIcon::Normal, QIcon::On);
      icon.addPixmap(RenderIcon(svg, kDisabledText, size, dpr), QIcon::Disabled, QIcon::Off);
    }
  }
  return icon;
}

// Sets both text roles because labels draw with WindowText and input widgets with Text. The
// disabled group is included, so the widget does not turn grey when disabled. A color rule in the
// style sheet, such as the one for QLineEdit, still takes precedence.
void SetTextColor(QWidget* widget, QColor color) {
  QPalette p = widget->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::WindowText, color);
    p.setColor(group, QPalette::Text, color);
  }
  widget->setPalette(p);
}

// Changes a copy of the widget's own font, so its family stays. Passing false for bold also
// removes a bold weight set earlier.
void SetTextSize(QWidget* widget, int pixelSize, bool bold) {
  QFont f = widget->font();
  f.setPixelSize(pixelSize);
  f.setBold(bold);
  widget->setFont(f);
}

}  // namespace gui
