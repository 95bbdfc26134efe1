// The main window's structure, its first log line and the handlers of the
// settings tab, with the host commands and the dialog replaced.
#include "gui/main_window.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "account/test_support.h"
#include "base/log.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "support/gui_support.h"

namespace {

using Argv = std::vector<std::string>;

using testsupport::LogMessages;

// A usable record, with an address and a port in range; tests that need a bad one pass it to Open
// themselves.
account::VPNKeysResponse Keys() { return testsupport::KeyRecord("198.18.0.1", 51820); }

// One word per layout item, top to bottom.
std::vector<std::string> Describe(QLayout* layout) {
  // Lets a test compare a whole tab with one list, so an added, lost or moved item fails along
  // with wrong texts. Nested layouts and the insides of cards are not entered; a test that cares
  // calls this again on the inner layout.
  std::vector<std::string> out;
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    // Stays only if the item is neither a spacer, a widget nor a layout.
    std::string d = "?";
    if (item->spacerItem() != nullptr) {
      d = "stretch";
    } else if (QWidget* w = item->widget()) {
      // The casts go from one known class to the next and the first match wins. The object name is
      // looked at only when none fits, and a plain widget such as the orb's area ends as "widget".
      if (auto* card = qobject_cast<gui::Card*>(w)) {
        d = "card:" + card->titleLabel->text().toStdString();
      } else if (auto* check = qobject_cast<QCheckBox*>(w)) {
        d = "check:" + check->text().toStdString();
      } else if (auto* button = qobject_cast<QPushButton*>(w)) {
        d = "button:" + button->text().toStdString();
      } else if (qobject_cast<QComboBox*>(w)) {
        d = "choice";
      } else if (qobject_cast<QPlainTextEdit*>(w)) {
        d = "log";
      } else if (auto* label = qobject_cast<QLabel*>(w)) {
        d = "label:" + label->text().toStdString();
      } else if (w->objectName() == "separator") {
        d = "separator";
      } else {
        d = "widget";
      }
    } else if (item->layout() != nullptr) {
      // Grids are told apart because the dashboard's two traffic cards sit in one.
      d = qobject_cast<QGridLayout*>(item->layout()) ? "grid" : "layout";
    }
    out.push_back(d);
  }
  return out;
}

// Opens the window with recording hooks in place of the host's commands, autostart and dialog. The
// window is held by a QPointer, which does not own it, so TearDown deletes it while rec is still
// alive.
class MainWindowTest : public ::testing::Test {
 protected:
  // Without an argument the record is usable; std::nullopt or a bad record opens the window
  // without one it can use.
  void Open(std::optional<account::VPNKeysResponse> keys = Keys()) {
    w = gui::OpenMainWindow(std::move(keys), rec.Hooks());
    // Lets events that are already pending run, so that the tests look at a window which has been
    // laid out and shown.
    QTest::qWait(0);
  }
  // The pointer is null if a test's window has already deleted itself, as after a logout, and
  // deleting null does nothing.
  void TearDown() override { delete w.data(); }
  // Messages logged after the first line.
  std::vector<QString> NewLines() {
    // Relies on the window having logged its opening line: with an empty log, begin() + 1 would
    // run past the end.
    auto all = LogMessages(w->logBuffer());
    return {all.begin() + 1, all.end()};
  }

  testsupport::HostRecorder rec;
  QPointer<gui::MainWindow> w;
};

TEST_F(MainWindowTest, WindowAndTabs) {
  Open();
  EXPECT_EQ(w->windowTitle(), "KivroVPN Tarsel v4");
  EXPECT_EQ(w->minimumSize(), QSize(520, 800));
  EXPECT_EQ(w->maximumSize(), QSize(520, 800));
  EXPECT_TRUE(w->isVisible());
  ASSERT_EQ(w->tabs()->count(), 4);
  EXPECT_EQ(w->tabs()->tabPosition(), QTabWidget::South);
  EXPECT_EQ(w->tabs()->currentIndex(), 0);
  const char* titles[] = {"DASHBOARD", "PROTOCOLS", "TRAFFIC LOGS", "SETTINGS"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(w->tabs()->tabText(i), titles[i]);
    EXPECT_FALSE(w->tabs()->tabIcon(i).isNull()) << titles[i];
    EXPECT_EQ(w->tabs()->widget(i)->layout()->contentsMargins(), QMargins(16, 16, 16, 16)) << titles[i];
    // The tabs share the window's fixed width: 520 / 4 = 130.
    EXPECT_EQ(w->tabs()->tabBar()->tabRect(i).width(), 130) << titles[i];  // four equal tabs, full width
  }
  // The window is 800 high, so a bar that starts below 700 lies along the lower edge.
  EXPECT_GT(w->tabs()->tabBar()->mapTo(w.data(), QPoint()).y(), 700);  // along the bottom
}

TEST_F(MainWindowTest, FirstLogLine) {
  Open();
  // Compares the complete list, so a second line at start-up fails as well as a different text.
  EXPECT_EQ(LogMessages(w->logBuffer()), std::vector<QString>{"Tarsel v4 Online. System Ready."});
  EXPECT_TRUE(w->logBuffer()->isReadOnly());
  EXPECT_EQ(w->logBuffer()->lineWrapMode(), QPlainTextEdit::NoWrap);
  // Monospace, judged by the glyphs (some monospace fonts do not declare it).
  const QFontMetrics metrics(w->logBuffer()->font());
  // Four of the narrowest letters take as much room as four of the widest only if all glyphs have
  // the same advance.
  EXPECT_EQ(metrics.horizontalAdvance("iiii"), metrics.horizontalAdvance("WWWW"));
}

// Checks the idle dashboard from the outside in: the tab's items, the orb with its texts and the
// button over it, then the contents of the cards. Positions are mapped to window coordinates
// before they are compared, because the widgets have different parents.
TEST_F(MainWindowTest, Dashboard) {
  Open();
  EXPECT_EQ(Describe(w->tabs()->widget(0)->layout()),
            (std::vector<std::string>{"widget", "stretch", "card:LOCATION", "stretch", "grid"}));

  // The idle state: the three texts and their muted colour, the orb's idle ring.
  const std::pair<gui::SizedLabel*, const char*> labels[] = {
      {w->statusLabel(), "SYSTEM IDLE"},
      {w->powerIcon(), "\u23FB"},
      {w->pingLabel(), "PING: --- ms"},
  };
  for (const auto& [label, text] : labels) {
    EXPECT_EQ(label->Text(), QString::fromUtf8(text));
    EXPECT_EQ(label->Color(), gui::ToQColor(gui::TextMuted));
    // The label must be at least as large as its own minimum hint, or the text would be cut off.
    EXPECT_TRUE(label->rect().contains(QRect(QPoint(), label->minimumSizeHint()))) << "the text fits its label";
  }
  EXPECT_EQ(w->orbOuter()->FillColor(), gui::ToQColor(gui::BgCardColor));
  // The success colour is not used while the window is idle, so the ring is only required to
  // differ from it.
  EXPECT_NE(w->orbOuter()->StrokeColor(), gui::ToQColor(gui::SuccessColor));

  // The three texts sit in the circle's middle, one above the other.
  auto centre = [&](QWidget* x) { return x->mapTo(w.data(), x->rect().center()); };
  const QPoint orb = centre(w->orbOuter());
  EXPECT_LT(centre(w->statusLabel()).y(), centre(w->powerIcon()).y());
  EXPECT_LT(centre(w->powerIcon()).y(), centre(w->pingLabel()).y());
  // The icon is the middle of the three texts, so it is the one measured against the orb's centre.
  // It may be up to 20 pixels off vertically, while all three may be only 1 pixel off sideways.
  EXPECT_LE(std::abs(centre(w->powerIcon()).y() - orb.y()), 20);
  for (QWidget* x : {(QWidget*)w->statusLabel(), (QWidget*)w->powerIcon(), (QWidget*)w->pingLabel()})
    EXPECT_LE(std::abs(centre(x).x() - orb.x()), 1);

  // The power button: no text or icon, flat, over the whole orb area.
  EXPECT_TRUE(w->orbBtn()->text().isEmpty());
  EXPECT_TRUE(w->orbBtn()->icon().isNull());
  EXPECT_TRUE(w->orbBtn()->isFlat());
  const QRect orbArea(w->orbOuter()->mapTo(w.data(), QPoint()), w->orbOuter()->size());
  const QRect buttonArea(w->orbBtn()->mapTo(w.data(), QPoint()), w->orbBtn()->size());
  // The button has no look of its own, so an uncovered part of the orb would ignore a press with
  // nothing on screen to explain it.
  EXPECT_TRUE(buttonArea.contains(orbArea)) << "a press anywhere on the orb reaches the button";
  // The button shows no text, so a screen reader depends on this name and on the description
  // checked below.
  EXPECT_EQ(w->orbBtn()->accessibleName(), "Power");
  // Its focus ring follows the orb's circle.
  auto* orbButton = qobject_cast<gui::OrbButton*>(w->orbBtn());
  ASSERT_NE(orbButton, nullptr);
  // Circle() is in the button's own coordinates, so its centre is mapped to the window before the
  // orb's centre is subtracted. Two pixels in all, across and down together, allow for rounding to
  // whole points.
  EXPECT_LE((w->orbBtn()->mapTo(w.data(), orbButton->Circle().center().toPoint()) - orb).manhattanLength(), 2);
  EXPECT_EQ(orbButton->Circle().size(), QSizeF(w->orbOuter()->size()));
  EXPECT_FALSE(w->orbBtn()->accessibleDescription().isEmpty());
  EXPECT_EQ(w->dlChart()->accessibleName(), "Download traffic, last 60 seconds");
  EXPECT_EQ(w->ulChart()->accessibleName(), "Upload traffic, last 60 seconds");
  EXPECT_FALSE(w->dlChart()->accessibleDescription().isEmpty());

  // LOCATION.
  auto* serverCard = qobject_cast<gui::Card*>(w->tabs()->widget(0)->layout()->itemAt(2)->widget());
  // Index 2 is the card:LOCATION entry in the list at the top of this test; a change in the tab's
  // order moves both.
  ASSERT_NE(serverCard, nullptr);
  ASSERT_NE(serverCard->subtitleLabel, nullptr);
  EXPECT_EQ(serverCard->subtitleLabel->text(), "Ashburn, VA (Primary Didud)");
  // The address is taken from the window's own label, so this checks its place in the row and not
  // its wording; further down it only has to be non-empty.
  EXPECT_EQ(
      Describe(serverCard->content->layout()),
      (std::vector<std::string>{"label:" + w->serverAddress()->text().toStdString(), "stretch", "label:UDP 51821"}));
  auto* port = qobject_cast<QLabel*>(serverCard->content->layout()->itemAt(2)->widget());
  EXPECT_EQ(port->palette().color(QPalette::WindowText), gui::ToQColor(gui::SuccessColor));
  EXPECT_EQ(w->serverAddress()->palette().color(QPalette::WindowText), gui::ToQColor(gui::TextMuted));
  EXPECT_FALSE(w->serverAddress()->text().isEmpty());

  // DOWNLINK and UPLINK, two equal columns.
  auto* grid = qobject_cast<QGridLayout*>(w->tabs()->widget(0)->layout()->itemAt(4)->layout());
  // Index 4 is the "grid" entry of the same list, the last item of the tab.
  ASSERT_NE(grid, nullptr);
  auto* down = qobject_cast<gui::Card*>(grid->itemAtPosition(0, 0)->widget());
  auto* up = qobject_cast<gui::Card*>(grid->itemAtPosition(0, 1)->widget());
  ASSERT_TRUE(down && up);
  EXPECT_EQ(down->titleLabel->text(), "DOWNLINK");
  EXPECT_EQ(up->titleLabel->text(), "UPLINK");
  // These cards have no subtitle at all: the pointer is null, not a label with empty text, so code
  // that uses subtitleLabel has to check it.
  EXPECT_EQ(down->subtitleLabel, nullptr);
  EXPECT_EQ(up->subtitleLabel, nullptr);
  EXPECT_EQ(down->width(), up->width());
  // The accessors must return the very widgets inside the cards; otherwise updates through them
  // would not show. The speed comes first and the chart below it, the same in both cards.
  EXPECT_EQ(down->content->layout()->itemAt(0)->widget(), w->dlSpeed());
  EXPECT_EQ(down->content->layout()->itemAt(1)->widget(), w->dlChart());
  EXPECT_EQ(up->content->layout()->itemAt(0)->widget(), w->ulSpeed());
  EXPECT_EQ(up->content->layout()->itemAt(1)->widget(), w->ulChart());
  EXPECT_EQ(w->dlSpeed()->text(), "0 B/s");
  EXPECT_EQ(w->ulSpeed()->text(), "0 B/s");
  // The two directions are told apart by colour.
  EXPECT_EQ(w->dlChart()->Color(), gui::ToQColor(gui::PrimaryColor));
  EXPECT_EQ(w->ulChart()->Color(), gui::ToQColor(gui::AccentColor));
  EXPECT_GE(w->dlChart()->width(), 100);
  EXPECT_GE(w->dlChart()->height(), 45);
}

// Pins the order and the texts of the other three tabs, and their state before the user touches
// anything.
TEST_F(MainWindowTest, ProtocolsLogsAndSettingsTabs) {
  Open();
  EXPECT_EQ(Describe(w->tabs()->widget(1)->layout()),
            (std::vector<std::string>{"label:NETWORK ENGINE", "choice", "separator", "card:Engine Specs", "stretch"}));
  ASSERT_EQ(w->protoSelect()->count(), 3);
  EXPECT_EQ(w->protoSelect()->itemText(0), "KivroVPN (Ultra Low Latency)");
  EXPECT_EQ(w->protoSelect()->itemText(1), "WireGuard (Standard)");
  EXPECT_EQ(w->protoSelect()->itemText(2), "OpenVPN (Legacy)");
  EXPECT_EQ(w->protoSelect()->currentIndex(), 0);
  // The list below is Markdown source, so with any other text format its asterisks and dashes
  // could show up literally.
  EXPECT_EQ(w->engineSpecs()->textFormat(), Qt::MarkdownText);
  EXPECT_EQ(w->engineSpecs()->text(),
            "- **Cipher:** ChaCha20-Poly1305\n"
            "- **KEX:** Curve25519 (Diffie-Hellman)\n"
            "- **MTU:** 1420 (Dynamic)\n"
            "- **State:** Persistent Keepalive Enabled");

  EXPECT_EQ(Describe(w->tabs()->widget(2)->layout()),
            (std::vector<std::string>{"label:REAL-TIME TRAFFIC ANALYTICS", "log"}));

  EXPECT_EQ(
      Describe(w->tabs()->widget(3)->layout()),
      (std::vector<std::string>{"label:TUNNEL OPTIONS", "check:Enable Kill-switch (iptables)",
                                "check:Launch on System Boot", "check:Minimize to System Tray", "separator",
                                "label:AUTHENTICATION", "button:ROTATE KEYS", "stretch", "button:LOGOUT OPERATOR"}));
  // All three options start cleared, so the first click on a box in the tests below always turns
  // it on.
  for (QCheckBox* c : {w->killSwitchCheck(), w->autoStartCheck(), w->trayCheck()}) EXPECT_FALSE(c->isChecked());
  EXPECT_TRUE(w->rotateBtn()->icon().isNull());
  EXPECT_FALSE(w->logoutBtn()->icon().isNull());
}

TEST_F(MainWindowTest, KillSwitchOnAndOff) {
  Open();
  // Every command prints the same table: the lock leaves it as it was.
  rec.runner.otherwise = base::CommandResult{"*filter\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n", {}};
  // The rules run on the tunnel's worker; its line comes once they ran.
  w->killSwitchCheck()->click();
  // The click returns before the commands have run, so the log line is the sign that the recorded
  // calls are complete.
  ASSERT_TRUE(testsupport::WaitFor([&] { return NewLines().size() == 1; }));
  // The host's table saved, then the seven rules, then the table they left;
  // off checks the table and gives the saved one back.
  ASSERT_EQ(rec.runner.Calls().size(), 9u);
  // Of the nine calls, 0 saves the table, 1 to 7 are the rules and 8 reads the table they left.
  // Index 3 is therefore the third rule, which lets traffic to the server out, and index 5 the
  // fifth, which lets out what goes through the tunnel's interface.
  EXPECT_EQ(rec.runner.Calls()[0], (Argv{"iptables-save", "-t", "filter"}));
  EXPECT_EQ(rec.runner.Calls()[3], (Argv{"iptables", "-A", "OUTPUT", "-d", "198.18.0.1", "-j", "ACCEPT"}));
  EXPECT_EQ(rec.runner.Calls()[5], (Argv{"iptables", "-A", "OUTPUT", "-o", "kivro0", "-j", "ACCEPT"}));
  w->killSwitchCheck()->click();
  ASSERT_TRUE(testsupport::WaitFor([&] { return NewLines().size() == 2; }));
  // Turning off adds two calls to the nine: one that reads the table (index 9) and the restore
  // (index 10).
  ASSERT_EQ(rec.runner.Calls().size(), 11u);
  EXPECT_EQ(rec.runner.Calls()[10].at(0), "iptables-restore");
  EXPECT_EQ(NewLines(), (std::vector<QString>{QString::fromUtf8("\U0001F512 Kill-switch ENGAGED"),
                                              QString::fromUtf8("\U0001F513 Kill-switch DISENGAGED")}));
  // Success is only logged; the dialog is kept for failures.
  EXPECT_TRUE(rec.dialogs.shown.empty());
}

TEST_F(MainWindowTest, KillSwitchFailureLogsAndShowsTheDialog) {
  Open();
  // Every command now fails the same way, so the very first one ends the attempt, whichever it is.
  rec.runner.otherwise = testsupport::Failed("Permission denied (you must be root)", "exit status 4");
  w->killSwitchCheck()->click();
  // Built from the failed command's exit status and output. The log shows it after "Error: ", the
  // dialog as it stands.
  const QString message = "killswitch error: exit status 4, output: Permission denied (you must be root)";
  ASSERT_TRUE(testsupport::WaitFor([&] { return !rec.dialogs.shown.empty(); }));
  EXPECT_EQ(NewLines(), std::vector<QString>{"Error: " + message});
  ASSERT_EQ(rec.dialogs.shown.size(), 1u);
  // The dialog must belong to this window.
  EXPECT_EQ(rec.dialogs.shown[0].first, w.data());
  EXPECT_EQ(rec.dialogs.shown[0].second, message);
  EXPECT_TRUE(w->killSwitchCheck()->isChecked());  // the box keeps the user's choice

  // The box stayed checked after the failure, so this click clears it and takes the disable path,
  // whose message has a different prefix. The recorder still holds the first dialog, so the new
  // one is at index 1.
  w->killSwitchCheck()->click();
  ASSERT_TRUE(testsupport::WaitFor([&] { return rec.dialogs.shown.size() >= 2; }));
  ASSERT_EQ(rec.dialogs.shown.size(), 2u);
  EXPECT_EQ(rec.dialogs.shown[1].second,
            "disable killswitch error: exit status 4, output: Permission denied (you must be root)");
}

// A toggle refused before any rule ran (polkit, no service, an address the
// rules cannot use) is logged as an error and shown in the dialog, as a
// failure of the rules is.
TEST_F(MainWindowTest, ARefusedKillSwitchToggleLogsAndShowsTheDialog) {
  struct Case {
    const char* name;
    control::Tunnel tunnel;
    std::string message;
  };
  // The test's own tunnel, whose settings switch refuses with `error`.
  auto refusing = [this](base::Error error) {
    // Starts from a working tunnel and swaps a single callback, so everything else in the window
    // behaves as usual. The callback answers within the call itself instead of later from a
    // worker.
    control::Tunnel t = rec.Hooks().newTunnel();
    t.setPanelKillSwitch = [error](bool, const std::string&, control::Done done) { done(std::unexpected(error)); };
    return t;
  };
  const std::string polkit =
      "not authorized to control the tunnel: polkit refused the action net.kivrovpn.Tarsel.control for this user";
  const std::string address = "server address \"a b\" is not an IPv4 address or a host name";
  const std::string busy = "too many calls of this user wait for polkit; try again";
  // This case replaces the whole tunnel: every control call has to fail with this text, not just
  // the kill switch.
  const std::string none = "the KivroVPN service is not running; start it with: sudo systemctl start kivrovpn";
  const Case cases[] = {
      {"polkit refuses", refusing(base::Error(polkit, base::ErrorKind::Denied)), polkit},
      {"an address the rules cannot use", refusing(base::Error(address, base::ErrorKind::Invalid)), address},
      {"too many calls waiting", refusing(base::Error(busy, base::ErrorKind::Busy)), busy},
      {"no service", control::UnavailableTunnel(none), none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so the previous window is deleted by hand. It goes before the
    // recorder is cleared, so that nothing it does while closing is left in the new record. In the
    // first round the pointer is null.
    delete w.data();
    rec.Clear();
    gui::MainWindowHooks hooks = rec.Hooks();
    // Set before the window opens, because the window is built with these hooks.
    hooks.tunnel = c.tunnel;
    w = gui::OpenMainWindow(Keys(), std::move(hooks));
    QTest::qWait(0);
    // What the window said when it opened (without a service: that it is
    // not running) stays; the toggle adds its one line.
    const std::vector<QString> opened = NewLines();
    w->killSwitchCheck()->click();
    ASSERT_TRUE(testsupport::WaitFor([&] { return !rec.dialogs.shown.empty(); }));
    std::vector<QString> want = opened;
    want.push_back("Error: " + QString::fromStdString(c.message));
    EXPECT_EQ(NewLines(), want);
    ASSERT_EQ(rec.dialogs.shown.size(), 1u);
    EXPECT_EQ(rec.dialogs.shown[0].second, QString::fromStdString(c.message));
    // The refusal comes before any rule, so no host command may have run.
    EXPECT_TRUE(rec.runner.Calls().empty());
  }
}

using testsupport::UnusableKeyRecords;

TEST(UsableKeyRecord, NeedsAnAddressAndAPortInRange) {
  for (const auto& [name, keys] : UnusableKeyRecords()) EXPECT_FALSE(gui::UsableKeyRecord(keys)) << name;
  // Both ends of the valid range count as usable, 1 and 65535, as does an ordinary port between
  // them.
  for (int64_t port : {1, 51820, 65535}) {
    auto keys = Keys();
    keys.Server.KivroVPNPort = port;
    EXPECT_TRUE(gui::UsableKeyRecord(keys)) << port;
  }
}

// Turning on needs a server address for its rules, so a bad record is refused before any command.
// Turning off needs none and must still work, or a user without a record could not lift a lock
// that is already there.
TEST_F(MainWindowTest, KillSwitchWithoutUsableKeyRecord) {
  for (const auto& [name, keys] : UnusableKeyRecords()) {
    SCOPED_TRACE(name);
    delete w.data();
    rec.Clear();
    Open(keys);
    w->killSwitchCheck()->click();
    // Checked without waiting: this refusal is made in the click itself and does not go through
    // the tunnel's worker.
    EXPECT_TRUE(rec.runner.Calls().empty());
    EXPECT_EQ(NewLines(), std::vector<QString>{"Error: no VPN key record"});
    ASSERT_EQ(rec.dialogs.shown.size(), 1u);
    EXPECT_EQ(rec.dialogs.shown[0].first, w.data());
    EXPECT_EQ(rec.dialogs.shown[0].second, "no VPN key record");

    // Clearing the box still opens the filter (on the tunnel's worker).
    w->killSwitchCheck()->click();
    EXPECT_TRUE(testsupport::WaitFor([&] { return NewLines().size() == 2; }));
    // Both commands belong to the clearing, since the refused click ran none.
    EXPECT_EQ(rec.runner.Calls().size(), 2u);
  }
}

// Four clicks: on and off with success, then on and off with the hook failing. Both directions
// report a failure with the same text.
TEST_F(MainWindowTest, AutoStart) {
  Open();
  w->autoStartCheck()->click();
  w->autoStartCheck()->click();
  // The same status is given for adding and removing, so its wording does not fit the third click;
  // only its way into the log matters.
  rec.autoStartStatus = base::Fail("remove /home/u/.config/autostart/kivrovpn.desktop: no such file or directory");
  w->autoStartCheck()->click();
  w->autoStartCheck()->click();
  // After a failure the fourth click still asks for false, so the box kept its checked state
  // although the third call had failed.
  EXPECT_EQ(rec.autoStarts, (std::vector<bool>{true, false, true, false}));
  const QString error = "Autostart Error: remove /home/u/.config/autostart/kivrovpn.desktop: no such file or directory";
  EXPECT_EQ(NewLines(), (std::vector<QString>{QString::fromUtf8("\U0001F680 Added to Startup"),
                                              QString::fromUtf8("\U0001F6D1 Removed from Startup"), error, error}));
  // Unlike the kill switch, a failed autostart change is logged and opens no dialog.
  EXPECT_TRUE(rec.dialogs.shown.empty());
}

TEST_F(MainWindowTest, QuietHandlersAndRotateKeys) {
  Open();
  w->trayCheck()->click();
  w->trayCheck()->click();
  // Index 0 is selected at the start, so 1 and then 2 are both real changes that emit a signal.
  w->protoSelect()->setCurrentIndex(1);
  w->protoSelect()->setCurrentIndex(2);
  EXPECT_TRUE(NewLines().empty());
  w->rotateBtn()->click();
  w->rotateBtn()->click();
  // Each press logs its own line; equal lines are not merged.
  EXPECT_EQ(NewLines(), (std::vector<QString>{"Rotating keys via API...", "Rotating keys via API..."}));
  // Neither the tray box, the engine choice nor the key button may reach the host's commands or
  // autostart.
  EXPECT_TRUE(rec.runner.Calls().empty());
  EXPECT_TRUE(rec.autoStarts.empty());
}

TEST_F(MainWindowTest, LogoutClosesTheWindow) {
  Open();
  w->logoutBtn()->click();
  // Hidden by the click itself; the deletion follows once events run, hence the wait below.
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(testsupport::WaitFor([&] { return w.isNull(); }));
  // Logging out with the kill switch untouched must not run any filter command.
  EXPECT_TRUE(rec.runner.Calls().empty());
}

// The key request fails, yet the window has to open. The missing record shows only as an empty
// keys, with nothing in the window's log or the program's, and comes up again when the user turns
// on the kill switch.
TEST(ShowMainWindow, FailedKeyRequestOpensSilentlyWithoutRecord) {
  base::LogCapture log;
  testsupport::HostRecorder rec;
  account::LoginResponse login;
  login.Token = "tok";
  QPointer<gui::MainWindow> w =
      gui::showMainWindow(account::testing_support::TestSettings(1), login, rec.Hooks());  // nothing listens
  ASSERT_FALSE(w.isNull());
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(w->keys.has_value());
  EXPECT_EQ(LogMessages(w->logBuffer()), std::vector<QString>{"Tarsel v4 Online. System Ready."});
  EXPECT_TRUE(log.Lines().empty());
  // This test has no fixture to clean up, so it deletes the window itself, before the recorder
  // behind its hooks goes out of scope.
  delete w.data();
}

}  // namespace
