// The program's look: a dark Fusion theme built from the palette, fixed text
// sizes, spacing, and our own icons (desktops' icon themes differ too much to
// rely on them).
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

#include "gui/palette.h"

class QApplication;
class QLabel;
class QWidget;

namespace gui {

// The toolkit's application name (X11's window class, which the menu entry
// names as StartupWMClass).
inline constexpr const char* kAppId = "com.kivrovpn.tarsel.v4";
// The menu entry's id (net.kivrovpn.Tarsel.desktop), which Wayland
// desktops match a window's app id against for its icon and grouping.
inline constexpr const char* kDesktopEntryId = "net.kivrovpn.Tarsel";

// Sizes in device-independent pixels.
inline constexpr int kPadding = 16;   // around a window's or a tab's content
inline constexpr int kSpacing = 10;   // between the children of a box
inline constexpr int kTextSize = 14;  // the standard text size

inline QColor ToQColor(Rgba c) { return QColor(c.r, c.g, c.b, c.a); }

// Application identity, Fusion style, dark palette, style sheet and font.
// The palette sets every role of every group, so a light desktop preference
// has nothing left to fill in.
void ApplyDarkTheme(QApplication& app);

// "home", "view-refresh", "info", "settings", "logout", "eye", "eye-off":
// drawn in the muted text colour, and in the primary colour for the "on"
// state (a selected tab).
QIcon ThemeIcon(const QString& name);

// Text colour of a label (or any widget that draws WindowText).
void SetTextColor(QWidget* widget, QColor color);
// Pixel size and weight of a widget's font.
void SetTextSize(QWidget* widget, int pixelSize, bool bold = false);

}  // namespace gui
