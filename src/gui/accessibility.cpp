/*
 * Replaces Qt's accessible interfaces for a few widget classes and filters the accessibility
 * events that go out. Qt asks Factory for an interface when an object is first queried; the key
 * field's reads go through VisibleText, so a hidden secret comes back as mask characters, while
 * its events take a second path through MaskingHandler, which swaps the text and hands the result
 * to Pass. InstallAccessibility puts the factory and the handler in place, and nextHandler keeps
 * whichever handler stood there before. Live widgets carry a dynamic property that MakeLive sets
 * and that Factory, TextAccessible and Announce read.
 */
#include "gui/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTabBar>
#include <QVariant>
#include <QWidget>
#include <vector>

namespace gui {
namespace {

constexpr const char* kLiveProperty = "kivroLive";

// ---- The key field -------------------------------------------------------

class KeyFieldAccessible : public QAccessibleWidget,
                           public QAccessibleTextInterface,
                           public QAccessibleEditableTextInterface {
 public:
  explicit KeyFieldAccessible(KeyField* field) : QAccessibleWidget(field, QAccessible::EditableText) {}

  // The result is a void pointer, so each cast must name the exact interface: with several bases
  // the sub-objects lie at different addresses, and a plain `this` would hand Qt the wrong one.
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    if (t == QAccessible::EditableTextInterface) return static_cast<QAccessibleEditableTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.editable = !Field()->isReadOnly();
    s.readOnly = Field()->isReadOnly();
    s.passwordEdit = Field()->echoMode() != QLineEdit::Normal;
    s.selectableText = true;
    return s;
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return Field()->VisibleText();
    if (t == QAccessible::Name && Field()->accessibleName().isEmpty()) return Field()->placeholderText();
    return QAccessibleWidget::text(t);
  }
  void setText(QAccessible::Text t, const QString& text) override {
    if (t == QAccessible::Value && !Field()->isReadOnly()) Field()->setText(text);
  }

  // QAccessibleTextInterface: offsets are the text's; characters are drawn ones.
  void selection(int index, int* start, int* end) const override {
    *start = *end = 0;
    // Only index 0 exists, since a line edit has at most one selection. The end is exclusive:
    // three characters selected from 2 give 2 and 5.
    if (index != 0 || !Field()->hasSelectedText()) return;
    *start = Field()->selectionStart();
    *end = *start + static_cast<int>(Field()->selectedText().size());
  }
  int selectionCount() const override { return Field()->hasSelectedText() ? 1 : 0; }
  void addSelection(int start, int end) override { setSelection(0, start, end); }
  void removeSelection(int index) override {
    if (index == 0) Field()->deselect();
  }
  void setSelection(int index, int start, int end) override {
    if (index == 0) Field()->setSelection(start, end - start);
  }
  int cursorPosition() const override { return Field()->cursorPosition(); }
  void setCursorPosition(int position) override { Field()->setCursorPosition(position); }
  QString text(int start, int end) const override {
    if (start > end) return {};
    return Field()->VisibleText().mid(start, end - start);
  }
  // Qt's own boundary search never ends on a run of mask characters; hidden,
  // the text is one word, line and sentence, and its characters are masks.
  QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
    if (Shown()) return QAccessibleTextInterface::textBeforeOffset(offset, type, start, end);
    // Outside character steps, -1 makes MaskedUnit report no unit: the whole masked text is a
    // single word, so nothing comes before it.
    return MaskedUnit(type == QAccessible::CharBoundary ? offset - 1 : -1, type, start, end);
  }
  QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
    if (Shown()) return QAccessibleTextInterface::textAfterOffset(offset, type, start, end);
    return MaskedUnit(type == QAccessible::CharBoundary ? offset + 1 : -1, type, start, end);
  }
  QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
    if (Shown()) return QAccessibleTextInterface::textAtOffset(offset, type, start, end);
    return MaskedUnit(offset, type, start, end);
  }
  int characterCount() const override { return static_cast<int>(Field()->VisibleText().size()); }
  QRect characterRect(int offset) const override { return Field()->CharacterRect(offset); }
  int offsetAtPoint(const QPoint& point) const override {
    return Field()->cursorPositionAt(Field()->mapFromGlobal(point));
  }
  void scrollToSubstring(int, int end) override { Field()->setCursorPosition(end); }
  QString attributes(int offset, int* start, int* end) const override {
    *start = *end = offset;
    return {};
  }

  // QAccessibleEditableTextInterface
  void deleteText(int start, int end) override { replaceText(start, end, {}); }
  void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
  // Edits the real text, not the masked one; the drawn mask has one character for each real one,
  // so offsets a client took from it fit here. The end is exclusive: on "abcdef", replacing 1 to 3
  // with "X" gives "aXdef". deleteText and insertText come through here too, so these checks cover
  // them. setText leaves the caret at the end and clears the undo history.
  void replaceText(int start, int end, const QString& text) override {
    if (Field()->isReadOnly() || start < 0 || start > end) return;
    QString t = Field()->text();
    Field()->setText(t.replace(start, end - start, text));
  }

 private:
  KeyField* Field() const { return static_cast<KeyField*>(widget()); }
  bool Shown() const { return Field()->echoMode() == QLineEdit::Normal; }
  // The unit of the masked text at `offset`: one character, or all of it.
  QString MaskedUnit(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const {
    const QString masked = Field()->VisibleText();
    const int n = static_cast<int>(masked.size());
    // A character unit needs a character after the offset, but the caret may stand at the end:
    // with four characters, offset 4 is refused for CharBoundary and still yields 0 to 4 for a
    // word or line. Empty text, which is what NoEcho gives, has no unit.
    if (offset < 0 || offset > n || n == 0 || (type == QAccessible::CharBoundary && offset == n)) {
      *start = *end = -1;
      return {};
    }
    if (type == QAccessible::CharBoundary) {
      *start = offset;
      *end = offset + 1;
    } else {
      *start = 0;
      *end = n;
    }
    return masked.mid(*start, *end - *start);
  }
};

// Text events of a hidden key field, rewritten with the mask characters
// before anything else sees them. Other events pass unchanged.
QAccessible::UpdateHandler nextHandler = nullptr;
void MaskingHandler(QAccessibleEvent* event);

void Pass(QAccessibleEvent* event) {
  if (nextHandler != nullptr) {
    nextHandler(event);
    return;
  }
  // Qt gives an event to the platform's bridge only while no handler is set.
  QAccessible::installUpdateHandler(nullptr);
  QAccessible::updateAccessibility(event);
  // Goes back in place at once; without this the next text event of a hidden field would reach the
  // bridge unmasked.
  QAccessible::installUpdateHandler(&MaskingHandler);
}

void MaskingHandler(QAccessibleEvent* event) {
  // A table's model change is applied before a handler runs and the bridge
  // ignores it; passing it on would apply it twice.
  if (event->type() == QAccessible::TableModelChanged && nextHandler == nullptr) return;
  // Null for an event of another class or of no object, such as one sent for a tab's interface;
  // there is nothing to mask then.
  auto* field = qobject_cast<KeyField*>(event->object());
  if (field == nullptr || field->echoMode() == QLineEdit::Normal) {
    Pass(event);
    return;
  }
  switch (event->type()) {
    case QAccessible::TextInserted: {
      const auto* e = static_cast<QAccessibleTextInsertEvent*>(event);
      // A new event is built, so the original with the typed text goes no further. "ab" inserted
      // at position 3 becomes two mask characters at 3.
      QAccessibleTextInsertEvent masked(field, e->changePosition(), field->Mask(e->textInserted().size()));
      // The event's constructor works out a caret position of its own, so the original's is copied
      // over it.
      masked.setCursorPosition(e->cursorPosition());
      Pass(&masked);
      return;
    }
    case QAccessible::TextRemoved: {
      const auto* e = static_cast<QAccessibleTextRemoveEvent*>(event);
      QAccessibleTextRemoveEvent masked(field, e->changePosition(), field->Mask(e->textRemoved().size()));
      masked.setCursorPosition(e->cursorPosition());
      Pass(&masked);
      return;
    }
    case QAccessible::TextUpdated: {
      const auto* e = static_cast<QAccessibleTextUpdateEvent*>(event);
      QAccessibleTextUpdateEvent masked(field, e->changePosition(), field->Mask(e->textRemoved().size()),
                                        field->Mask(e->textInserted().size()));
      masked.setCursorPosition(e->cursorPosition());
      Pass(&masked);
      return;
    }
    default:
      Pass(event);
  }
}

// ---- Tabs -------------------------------------------------------------------

// One tab of a tab bar: it has no object of its own, so its bar's interface
// registers and deletes it.
class TabAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  TabAccessible(QTabBar* bar, int index) : bar_(bar), index_(index) {}

  void* interface_cast(QAccessible::InterfaceType t) override {
    return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  QObject* object() const override { return nullptr; }
  // The bar may be destroyed or lose tabs while a client still holds this interface. QPointer
  // turns null in the first case and the count check covers the second; text, rect, state and
  // doAction test this before they touch the bar.
  bool isValid() const override { return !bar_.isNull() && index_ < bar_->count(); }
  QWindow* window() const override { return parent() != nullptr ? parent()->window() : nullptr; }
  QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation) const override {
    return {};
  }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(bar_.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text t) const override {
    if (!isValid()) return {};
    // Drops the shortcut marker, so that "&Log" is read as "Log".
    if (t == QAccessible::Name) return QString(bar_->tabText(index_)).remove(QLatin1Char('&'));
    if (t == QAccessible::Description) return bar_->tabToolTip(index_);
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect r = bar_->tabRect(index_);
    return QRect(bar_->mapToGlobal(r.topLeft()), r.size());
  }
  QAccessible::Role role() const override { return QAccessible::PageTab; }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!isValid()) {
      s.invalid = true;
      return s;
    }
    s.focusable = true;
    s.selectable = true;
    s.selected = index_ == bar_->currentIndex();
    s.focused = s.selected && bar_->hasFocus();
    s.disabled = !bar_->isTabEnabled(index_);
    s.invisible = !bar_->isVisible() || !bar_->isTabVisible(index_);
    return s;
  }

  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction() && isValid()) bar_->setCurrentIndex(index_);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

  int Index() const { return index_; }
  const QTabBar* Bar() const { return bar_.data(); }

 private:
  QPointer<QTabBar> bar_;
  // A position, not an identity: after tabs are moved or removed, this interface describes
  // whichever tab now stands at the index.
  const int index_;
};

// A tab bar: its tabs and nothing else (its scroll buttons are never shown).
class TabBarAccessible : public QAccessibleWidget {
 public:
  explicit TabBarAccessible(QTabBar* bar) : QAccessibleWidget(bar, QAccessible::PageTabList) {}
  ~TabBarAccessible() override {
    // Registration gave Qt's cache these interfaces under their ids. A tab has no object whose end
    // would clear them, so they are deleted here.
    for (QAccessible::Id id : ids_) QAccessible::deleteAccessibleInterface(id);
  }

  int childCount() const override { return Bar()->count(); }
  QAccessibleInterface* child(int index) const override {
    if (index < 0 || index >= Bar()->count()) return nullptr;
    // Slots are made on demand, with 0 for a tab not asked for yet: asking for child 2 first grows
    // the list to three and fills only the last. Later calls return the same interface for an
    // index, so a client keeps a stable id. The list does not shrink when tabs go; isValid answers
    // for the leftovers.
    if (static_cast<size_t>(index) >= ids_.size()) ids_.resize(index + 1, 0);
    if (ids_[index] == 0) ids_[index] = QAccessible::registerAccessibleInterface(new TabAccessible(Bar(), index));
    return QAccessible::accessibleInterface(ids_[index]);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (child == nullptr || child->role() != QAccessible::PageTab) return -1;
    const auto* tab = static_cast<const TabAccessible*>(child);
    return tab->Bar() == Bar() ? tab->Index() : -1;
  }
  QAccessibleInterface* focusChild() const override {
    // With no current tab the index is -1, which child answers with null.
    return Bar()->hasFocus() ? child(Bar()->currentIndex()) : nullptr;
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && Bar()->accessibleName().isEmpty() && Bar()->currentIndex() >= 0) {
      return QString(Bar()->tabText(Bar()->currentIndex())).remove(QLatin1Char('&'));
    }
    return QAccessibleWidget::text(t);
  }

 private:
  QTabBar* Bar() const { return static_cast<QTabBar*>(widget()); }
  mutable std::vector<QAccessible::Id> ids_;
};

// ---- Labels and windows -------------------------------------------------------

// A widget that shows one text, read as its name: a QLabel's text, or the
// accessible name a painted label keeps up to date.
class TextAccessible : public QAccessibleWidget {
 public:
  TextAccessible(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {}
  // A painted label's interface may exist before it is made live.
  QAccessible::Role role() const override {
    return widget()->property(kLiveProperty).toBool() ? QAccessible::Notification : QAccessibleWidget::role();
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) {
      if (auto* label = qobject_cast<QLabel*>(widget())) return label->text();
    }
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.readOnly = true;
    return s;
  }
};

// Qt calls this with the object's class name and, while the answer is null, again with the name of
// each base class, so a subclass of KeyField is served too. When no name matches, Qt falls back to
// its own interfaces.
QAccessibleInterface* Factory(const QString& key, QObject* object) {
  auto* w = qobject_cast<QWidget*>(object);
  if (w == nullptr) return nullptr;
  // Comes before the class names, so a gui::SizedLabel made live is a notification rather than
  // static text.
  if (w->property(kLiveProperty).toBool()) return new TextAccessible(w, QAccessible::Notification);
  if (key == QLatin1String("gui::KeyField")) return new KeyFieldAccessible(static_cast<KeyField*>(w));
  if (key == QLatin1String("gui::TabBar")) return new TabBarAccessible(static_cast<QTabBar*>(w));
  if (key == QLatin1String("gui::SizedLabel")) return new TextAccessible(w, QAccessible::StaticText);
  if (w->isWindow() && (key == QLatin1String("gui::LoginWindow") || key == QLatin1String("gui::MainWindow"))) {
    return new QAccessibleWidget(w, QAccessible::Window);
  }
  return nullptr;
}

}  // namespace

KeyField::KeyField(QWidget* parent) : QLineEdit(parent) { InstallAccessibility(); }

QString KeyField::Mask(qsizetype n) const {
  // NoEcho draws nothing, so not even the length of the text is given out.
  if (echoMode() == QLineEdit::NoEcho) return {};
  QStyleOptionFrame option;
  initStyleOption(&option);
  // The style chooses the character, so it is asked with the field's own options; a fixed bullet
  // could differ from what is on screen.
  const QChar mask(style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, &option, this));
  return QString(n, mask);
}

QRect KeyField::CharacterRect(int offset) const {
  const QString shown = VisibleText();
  if (offset < 0 || offset >= shown.size()) return {};
  // The line edit keeps its character positions to itself: measured from the
  // start of its text area (2 pixels in, as QLineEdit draws), not scrolled.
  QStyleOptionFrame option;
  initStyleOption(&option);
  const QRect area = style()->subElementRect(QStyle::SE_LineEditContents, &option, this).marginsRemoved(textMargins());
  const QFontMetrics metrics(font());
  // For offset 3 the left edge is the area's left, plus 2, plus the width of the first three drawn
  // characters. In a hidden field these are mask widths, so the rectangle tells nothing about the
  // typed ones.
  const QPoint topLeft(area.left() + 2 + metrics.horizontalAdvance(shown.left(offset)), area.top());
  return QRect(mapToGlobal(topLeft), QSize(metrics.horizontalAdvance(shown.at(offset)), area.height()));
}

// Hidden text keeps its length, six characters giving six masks, so offsets and caret positions
// mean the same in both; NoEcho is the exception and gives an empty string.
QString KeyField::VisibleText() const { return echoMode() == QLineEdit::Normal ? text() : Mask(text().size()); }

void InstallAccessibility() {
  // The initialiser runs on the first call only, so the factory is added once, while the handler
  // below is put in front again on every call.
  static const bool factoryInstalled = [] {
    QAccessible::installFactory(&Factory);
    return true;
  }();
  (void)factoryInstalled;
  const QAccessible::UpdateHandler previous = QAccessible::installUpdateHandler(&MaskingHandler);
  // On a repeated call the previous handler can be MaskingHandler itself. Storing it would make
  // Pass call back into MaskingHandler without end, so nextHandler then stays as it was.
  if (previous != &MaskingHandler) nextHandler = previous;
}

// Call this before Announce, which ignores a widget without the mark. A TextAccessible made
// earlier still picks up the new role, since it reads the property on each query.
void MakeLive(QWidget* w) { w->setProperty(kLiveProperty, true); }

void Announce(QWidget* w) {
  if (!w->property(kLiveProperty).toBool()) return;
  QAccessibleEvent alert(w, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
  // A hidden widget gets the alert alone; reporting it as shown would be untrue.
  if (w->isVisible()) {
    QAccessibleEvent shown(w, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
  }
}

}  // namespace gui
