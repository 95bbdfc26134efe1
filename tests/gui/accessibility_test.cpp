// What a screen reader is told about both windows, read through Qt's
// accessibility interfaces on an X server (run by accessibility_test.sh): the
// tree's roles, names and states, the events while the key is typed, and the
// announcements of the status and the sign-in error.
//   KIVRO_PRINT_ACCESSIBLE_TREE=1 prints both windows' trees.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QToolButton>
#include <QtTest/QTest>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "account/test_support.h"
#include "gui/login_window.h"
#include "gui/main_window.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "support/gui_support.h"

namespace {

// Serves both the printed tree and CheckRows, where a failed comparison then shows words instead
// of enum numbers. A role without a case keeps its number in the text, so two such roles still
// compare as different.
std::string RoleName(QAccessible::Role role) {
  switch (role) {
    case QAccessible::Window:
      return "window";
    case QAccessible::Dialog:
      return "dialog";
    case QAccessible::Client:
      return "client";
    case QAccessible::Grouping:
      return "grouping";
    case QAccessible::StaticText:
      return "label";
    case QAccessible::EditableText:
      return "text";
    case QAccessible::Button:
      return "button";
    case QAccessible::CheckBox:
      return "check box";
    case QAccessible::ComboBox:
      return "combo box";
    case QAccessible::PageTab:
      return "page tab";
    case QAccessible::PageTabList:
      return "page tab list";
    case QAccessible::ScrollBar:
      return "scroll bar";
    case QAccessible::Separator:
      return "separator";
    case QAccessible::Graphic:
      return "image";
    case QAccessible::Notification:
      return "notification";
    case QAccessible::Chart:
      return "chart";
    case QAccessible::Pane:
      return "pane";
    case QAccessible::List:
      return "list";
    case QAccessible::ListItem:
      return "list item";
    default:
      return "role " + std::to_string(static_cast<int>(role));
  }
}

std::string States(const QAccessible::State& s) {
  std::string out;
  auto add = [&out](bool on, const char* name) {
    // The comma goes in front of every name but the first, so focusable and checkable give
    // "focusable,checkable" and no set flag gives an empty string.
    if (on) out += std::string(out.empty() ? "" : ",") + name;
  };
  add(s.invisible, "invisible");
  add(s.focusable, "focusable");
  add(s.focused, "focused");
  add(s.checkable, "checkable");
  add(s.checked, "checked");
  add(s.selected, "selected");
  add(s.disabled, "disabled");
  add(s.passwordEdit, "password");
  add(s.editable, "editable");
  add(s.readOnly, "read-only");
  add(s.busy, "busy");
  add(s.active, "active");
  return out;
}

// One line per accessible object: depth, role, name and states; objects a
// screen reader does not see (invisible) are listed but marked.
void Dump(QAccessibleInterface* iface, int depth, std::vector<std::string>& lines) {
  // A missing or invalid object ends its branch without a line, so Tree returns an empty list for
  // a widget that has no interface.
  if (iface == nullptr || !iface->isValid()) return;
  lines.push_back(std::string(depth * 2, ' ') + RoleName(iface->role()) + " \"" +
                  iface->text(QAccessible::Name).toStdString() + "\" [" + States(iface->state()) + "]");
  // Depth first: a parent's line is followed by its whole subtree before the next sibling, which
  // is what makes the indentation readable as a tree.
  for (int i = 0; i < iface->childCount(); ++i) Dump(iface->child(i), depth + 1, lines);
}

std::vector<std::string> Tree(QWidget* w) {
  std::vector<std::string> lines;
  Dump(QAccessible::queryAccessibleInterface(w), 0, lines);
  return lines;
}

void Print(const char* title, const std::vector<std::string>& lines) {
  // Only the presence of the variable counts, not its value; setting it to 0 prints the trees as
  // well.
  if (std::getenv("KIVRO_PRINT_ACCESSIBLE_TREE") == nullptr) return;
  std::printf("== %s\n", title);
  for (const std::string& l : lines) std::printf("%s\n", l.c_str());
}

// What the platform's bridge would be handed, copied as it arrives.
struct Captured {
  QAccessible::Event type;
  // Not owned, and used here only to compare addresses.
  QObject* object;
  // Both strings stay empty for events other than the three text kinds, so a check over all events
  // can read them without looking at the type.
  QString inserted;
  QString removed;
};
// An update handler is a plain function without a context argument, so Capture finds its
// destination through this pointer. It is set only while an EventCapture lives, and there can be
// only one of those at a time.
std::vector<Captured>* sink = nullptr;

void Capture(QAccessibleEvent* event) {
  Captured c{event->type(), event->object(), {}, {}};
  // The type decides which event class the cast may name; casting before checking it would read
  // members the event does not have.
  if (event->type() == QAccessible::TextInserted) {
    c.inserted = static_cast<QAccessibleTextInsertEvent*>(event)->textInserted();
  } else if (event->type() == QAccessible::TextRemoved) {
    c.removed = static_cast<QAccessibleTextRemoveEvent*>(event)->textRemoved();
  } else if (event->type() == QAccessible::TextUpdated) {
    // An update replaces text, so it carries both the old and the new string.
    c.inserted = static_cast<QAccessibleTextUpdateEvent*>(event)->textInserted();
    c.removed = static_cast<QAccessibleTextUpdateEvent*>(event)->textRemoved();
  }
  sink->push_back(c);
}

// The capture standing where the platform's bridge
// would. Made before the window, whose own handler goes in front of it.
class EventCapture {
 public:
  EventCapture() {
    // Set before the handler is installed, since Capture writes through the pointer without
    // checking it.
    sink = &events;
    QAccessible::installUpdateHandler(&Capture);
  }
  ~EventCapture() {
    // The reverse of the constructor's order: the handler goes first, so that no event reaches
    // Capture once the pointer is null.
    QAccessible::installUpdateHandler(nullptr);
    sink = nullptr;
  }
  std::vector<Captured> Of(QObject* object, QAccessible::Event type) const {
    std::vector<Captured> out;
    // Matches are copied in order of arrival. The events themselves stay, so counts taken later in
    // a test include the earlier ones unless the test clears the list.
    for (const Captured& c : events) {
      if (c.object == object && c.type == type) out.push_back(c);
    }
    return out;
  }
  std::vector<Captured> events;
};

QAccessibleInterface* Iface(QWidget* w) { return QAccessible::queryAccessibleInterface(w); }

TEST(Accessibility, TheKeyLeavesTheFieldOnlyAsMaskCharacters) {
  EventCapture capture;
  gui::LoginWindow w(account::Settings{}, [](const account::LoginResponse&) {});
  w.show();
  const QString key = "s3cr3t-K3y";
  w.passEntry->setFocus();
  // Ten characters go in here. Backspace takes one, Home with Delete another, and Ctrl+A with
  // Delete the remaining eight, so ten are removed; setText then puts ten back, which makes twenty
  // inserted.
  QTest::keyClicks(w.passEntry, key);
  QTest::keyClick(w.passEntry, Qt::Key_Backspace);
  QTest::keyClick(w.passEntry, Qt::Key_Home);
  QTest::keyClick(w.passEntry, Qt::Key_Delete);
  QTest::keyClick(w.passEntry, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(w.passEntry, Qt::Key_Delete);  // the whole key removed at once
  w.passEntry->setText(key);
  ASSERT_EQ(w.passEntry->text(), key);

  // The mask as the field draws it.
  const QString drawn = w.passEntry->displayText();
  ASSERT_EQ(drawn.size(), key.size());
  const QChar mask = drawn.at(0);
  // If the key held the mask character, a leaked key character could pass for a mask.
  ASSERT_FALSE(key.contains(mask));
  // An empty string passes too, so this alone would accept a field that reports nothing; the
  // totals counted below rule that out.
  auto onlyMask = [&](const QString& t) { return t.count(mask) == t.size(); };

  qsizetype typed = 0, removed = 0;
  // The mask check covers events from every object, so the key may not slip out through another
  // widget either. Only the field's own events enter the totals.
  for (const Captured& c : capture.events) {
    EXPECT_TRUE(onlyMask(c.inserted)) << "inserted: " << c.inserted.toStdString();
    EXPECT_TRUE(onlyMask(c.removed)) << "removed: " << c.removed.toStdString();
    if (c.object == w.passEntry) {
      typed += c.inserted.size();
      removed += c.removed.size();
    }
  }
  // Every character typed and removed was reported, as a mask character.
  EXPECT_EQ(typed, 2 * key.size());
  EXPECT_EQ(removed, key.size());

  QAccessibleInterface* field = Iface(w.passEntry);
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->state().passwordEdit);
  EXPECT_EQ(field->text(QAccessible::Value), drawn);
  QAccessibleTextInterface* text = field->textInterface();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->characterCount(), key.size());
  EXPECT_EQ(text->text(0, text->characterCount()), drawn);
  int start = 0, end = 0;
  // The offsets written to start and end are not examined; only the returned text matters here.
  EXPECT_TRUE(onlyMask(text->textAtOffset(2, QAccessible::LineBoundary, &start, &end)));
  EXPECT_TRUE(onlyMask(text->textAfterOffset(0, QAccessible::CharBoundary, &start, &end)));
  // The remaining boundary queries run with the whole text selected, because a selection must not
  // expose the key either.
  w.passEntry->selectAll();
  EXPECT_TRUE(onlyMask(text->textAtOffset(0, QAccessible::WordBoundary, &start, &end)));
  EXPECT_TRUE(onlyMask(text->textBeforeOffset(3, QAccessible::WordBoundary, &start, &end)));
  EXPECT_TRUE(onlyMask(text->textAfterOffset(3, QAccessible::SentenceBoundary, &start, &end)));

  // Shown, the field is read as it is drawn: the key itself.
  w.revealBtn->click();
  // The interfaces fetched while the key was hidden are used again from here on, so their answers
  // have to follow the current echo mode and not the one they were obtained in.
  ASSERT_EQ(w.passEntry->echoMode(), QLineEdit::Normal);
  EXPECT_FALSE(field->state().passwordEdit);
  EXPECT_EQ(field->text(QAccessible::Value), key);
  EXPECT_EQ(text->text(0, text->characterCount()), key);
  w.revealBtn->click();
  EXPECT_EQ(field->text(QAccessible::Value), drawn);
}

// Without a capture the events go on to Qt's bridge, which is on here; the
// window's handler stays in place after handing each one over.
TEST(Accessibility, EventsReachTheBridgeThroughTheMasking) {
  QAccessible::installUpdateHandler(nullptr);
  gui::LoginWindow w(account::Settings{}, [](const account::LoginResponse&) {});
  w.show();
  // Installing a handler returns the previous one, which is how the window's handler is read. It
  // has to be put back before the typing below, or the key events would not pass through it.
  const QAccessible::UpdateHandler installed = QAccessible::installUpdateHandler(nullptr);
  ASSERT_NE(installed, nullptr);
  QAccessible::installUpdateHandler(installed);
  QTest::keyClicks(w.passEntry, "k3y");
  QTest::keyClick(w.passEntry, Qt::Key_Backspace);
  EXPECT_EQ(w.passEntry->text(), "k3");
  // Reads the handler by swapping it out once more: one that steps aside to pass an event on must
  // be back by now, or the next event would go around it.
  EXPECT_EQ(QAccessible::installUpdateHandler(nullptr), installed);
}

// One row per control: its role, name and the states that matter.
struct Row {
  const char* what;
  QWidget* widget;
  QAccessible::Role role;
  QString name;
  // The defaults describe a control that cannot be checked, so such rows leave both flags out.
  bool checkable = false;
  bool checked = false;
};

void CheckRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    // Names the row in any failure below, as all rows share the same lines.
    SCOPED_TRACE(r.what);
    QAccessibleInterface* iface = Iface(r.widget);
    // A fatal failure leaves only this function: the remaining rows are skipped, but the calling
    // test goes on.
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(RoleName(iface->role()), RoleName(r.role));
    EXPECT_EQ(iface->text(QAccessible::Name), r.name);
    EXPECT_EQ(iface->state().checkable, r.checkable);
    EXPECT_EQ(iface->state().checked, r.checked);
  }
}

TEST(Accessibility, LoginWindowRolesNamesAndStates) {
  gui::LoginWindow w(account::Settings{}, [](const account::LoginResponse&) {});
  w.show();
  Print("login window", Tree(&w));
  // The error label has its notification role before any error exists; until then its name is
  // empty.
  CheckRows({
      {"window", &w, QAccessible::Window, "KivroVPN Access Control"},
      {"operator", w.userEntry, QAccessible::EditableText, "Operator ID"},
      {"key", w.passEntry, QAccessible::EditableText, "Vault Key"},
      {"eye", w.revealBtn, QAccessible::CheckBox, "Show the key", true, false},
      {"error", w.errorLabel, QAccessible::Notification, ""},
      {"authorize", w.loginBtn, QAccessible::Button, "AUTHORIZE"},
  });
  w.revealBtn->click();
  // The name stays the same in both positions, and only the checked state tells whether the key is
  // shown.
  CheckRows({{"eye, key shown", w.revealBtn, QAccessible::CheckBox, "Show the key", true, true}});
}

TEST(Accessibility, MainWindowRolesNamesAndStates) {
  gui::MainWindow w(testsupport::KeyRecord("198.18.0.1", 51820), testsupport::InertHooks());
  w.show();
  Print("main window", Tree(&w));
  CheckRows({
      {"window", &w, QAccessible::Window, "KivroVPN Tarsel v4"},
      {"power", w.orbBtn(), QAccessible::CheckBox, "Power", true, false},
      {"status", w.statusLabel(), QAccessible::Notification, "SYSTEM IDLE"},
      {"symbol", w.powerIcon(), QAccessible::StaticText, "Power symbol"},
      {"ping", w.pingLabel(), QAccessible::StaticText, "PING: --- ms"},
      {"kill switch", w.killSwitchCheck(), QAccessible::CheckBox, "Enable Kill-switch (iptables)", true, false},
  });
  // The checked state is what the owner sets, never the press alone.
  w.orbBtn()->setChecked(true);
  CheckRows({{"power, up", w.orbBtn(), QAccessible::CheckBox, "Power", true, true}});

  // The tabs and nothing else; only the current one selected.
  QAccessibleInterface* bar = Iface(w.tabs()->tabBar());
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->role(), QAccessible::PageTabList);
  const std::vector<QString> names{"DASHBOARD", "PROTOCOLS", "TRAFFIC LOGS", "SETTINGS"};
  // Fatal on purpose, because the loop below uses child indexes to read names.
  ASSERT_EQ(bar->childCount(), static_cast<int>(names.size()));
  // Two different tabs are made current in turn, and all four are examined each time, so a tab
  // that keeps its selected state after losing its place is noticed.
  for (int current : {0, 2}) {
    w.tabs()->setCurrentIndex(current);
    for (int i = 0; i < bar->childCount(); ++i) {
      QAccessibleInterface* tab = bar->child(i);
      ASSERT_NE(tab, nullptr);
      EXPECT_EQ(tab->role(), QAccessible::PageTab);
      EXPECT_EQ(tab->text(QAccessible::Name), names[i]);
      EXPECT_EQ(tab->state().selected, i == current) << i;
      // Child, index and parent have to agree, so that the tree can be walked in either direction.
      EXPECT_EQ(bar->indexOfChild(tab), i);
      EXPECT_EQ(tab->parent(), bar);
    }
  }
  // A tab is chosen through its action, as a screen reader does.
  bar->child(3)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  // The loop left tab 2 current, so index 3 can only come from the action.
  EXPECT_EQ(w.tabs()->currentIndex(), 3);
}

TEST(Accessibility, EnterReturnAndSpacePressThePowerToggle) {
  gui::MainWindow w(std::nullopt, testsupport::InertHooks());
  w.show();
  // The spy has to be connected before the first key. Each key must give exactly one click, hence
  // three in total.
  QSignalSpy presses(w.orbBtn(), &QPushButton::clicked);
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) QTest::keyClick(w.orbBtn(), key);
  EXPECT_EQ(presses.count(), 3);
  EXPECT_FALSE(w.orbBtn()->isChecked()) << "no tunnel: a press alone does not turn the toggle on";
}

TEST(Accessibility, StatusChangesAreAnnounced) {
  EventCapture capture;
  gui::MainWindow w(testsupport::KeyRecord("198.18.0.1", 51820), testsupport::InertHooks());
  w.show();
  // Building and showing the window may raise events of their own; dropping them leaves only those
  // caused by SetText in the counts of one.
  capture.events.clear();
  w.statusLabel()->SetText("PROTECTED");
  EXPECT_EQ(capture.Of(w.statusLabel(), QAccessible::Alert).size(), 1u);
  EXPECT_EQ(capture.Of(w.statusLabel(), QAccessible::ObjectShow).size(), 1u);
  EXPECT_EQ(Iface(w.statusLabel())->text(QAccessible::Name), "PROTECTED");
  // The latency changes every second: shown, not announced.
  w.pingLabel()->SetText("PING: 9 ms");
  EXPECT_TRUE(capture.Of(w.pingLabel(), QAccessible::Alert).empty());
  EXPECT_TRUE(capture.Of(w.pingLabel(), QAccessible::ObjectShow).empty());
}

TEST(Accessibility, AFailedSignInIsAnnounced) {
  EventCapture capture;
  gui::LoginWindow w(account::testing_support::TestSettings(1), [](const account::LoginResponse&) {});
  w.show();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    w.loginBtn->click();
    // The button being enabled again marks the end of an attempt. This relies on the click
    // disabling it before returning; otherwise the wait would end at once and the count would be
    // read too early.
    ASSERT_TRUE(testsupport::WaitFor([&] { return w.loginBtn->isEnabled(); }));
    // The same text again is a new failure, announced again.
    EXPECT_EQ(capture.Of(w.errorLabel, QAccessible::Alert).size(), static_cast<size_t>(attempt));
    EXPECT_EQ(Iface(w.errorLabel)->text(QAccessible::Name), "Didud Link Failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Has to exist before any widget is created, and lives until the last test has run.
  QApplication app(argc, argv);
  gui::ApplyDarkTheme(app);
  // The bridge switches itself on from the event loop.
  if (!testsupport::WaitFor([] { return QAccessible::isActive(); }, std::chrono::seconds(5))) {
    // Ends the run with an error before any test starts, so a platform without accessibility shows
    // up as one clear message.
    std::fprintf(stderr, "accessibility stayed off on platform %s: run through accessibility_test.sh\n",
                 qPrintable(QGuiApplication::platformName()));
    return 1;
  }
  return RUN_ALL_TESTS();
}
