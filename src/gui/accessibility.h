// What the windows tell assistive technology beyond Qt's own widget
// interfaces: the key field's text masked as it is drawn, top-level windows as
// windows, the tab bar's tabs with their selected state, and labels whose
// changes are announced.
//
// Everything here runs on the GUI thread.
#pragma once

#include <QLineEdit>
#include <QRect>
#include <QString>

class QWidget;

namespace gui {

// A line edit for a secret. While its echo mode hides the text, its
// accessible text and every text event sent for it carry the mask characters
// the field draws, never the characters typed.
class KeyField : public QLineEdit {
  Q_OBJECT

 public:
  explicit KeyField(QWidget* parent = nullptr);

  // The text as the field draws it: the text itself when shown, else one mask
  // character per character (nothing for NoEcho).
  QString VisibleText() const;
  // `n` characters as the field draws them when hidden.
  QString Mask(qsizetype n) const;
  // Where character `offset` of the drawn text is, in screen coordinates.
  QRect CharacterRect(int offset) const;
};

// Installs the interfaces of this file for every later query, and puts the
// key fields' event masking in front of whatever update handler is installed
// now. Each window calls it; repeated calls are cheap.
void InstallAccessibility();

// Marks `w` as a live element: its accessible role is a notification, and
// Announce reports its changes.
void MakeLive(QWidget* w);

// Tells assistive technology that the text of live element `w` changed: an
// alert, and a fresh "showing" for bridges that speak a notification when it
// appears (AT-SPI).
void Announce(QWidget* w);

}  // namespace gui
