// The login window against an HTTPS service inside the test.
#include "gui/login_window.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QTest>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "account/test_support.h"
#include "base/log.h"
#include "gui/main_window.h"
#include "gui/theme.h"
#include "support/gui_support.h"

namespace {

using account::testing_support::TlsServer;
using namespace std::chrono_literals;

// A login handler that holds its answer until the test releases it.
class Gate {
 public:
  // Runs on a server thread. The body is recorded before the wait, so a test can see that the
  // request has arrived while its answer is still held. Waiting gives up the lock, which lets
  // Bodies() and Open() in. The 10 s limit lets the handler return even if a test fails before it
  // calls Open().
  void Arrive(const httplib::Request& req) {
    std::unique_lock lock(mu_);
    bodies_.push_back(req.body);
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  // Opening is for good: open_ is not set back, so a request that arrives later passes straight
  // through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns a copy made under the lock, because a handler may append while the test compares.
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::mutex mu_;  // guards bodies_ and open_
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
  bool open_ = false;
};

// What the success callback saw. NewWindow's callback holds a reference to it, so it has to be
// declared before the window and so outlive it.
struct Outcome {
  int successes = 0;
  account::LoginResponse last;
};

// Builds and shows a window whose only reaction to a successful sign-in is to count it and keep
// the response. The caller owns the window; a reset() closes it in the middle of a request.
std::unique_ptr<gui::LoginWindow> NewWindow(const account::Settings& settings, Outcome& outcome) {
  auto w = std::make_unique<gui::LoginWindow>(settings, [&outcome](const account::LoginResponse& resp) {
    ++outcome.successes;
    outcome.last = resp;
  });
  w->show();
  return w;
}

// Uses default settings and never presses the button, so no server is needed.
TEST(LoginWindow, TextsOrderAndKeys) {
  Outcome outcome;
  auto w = NewWindow(account::Settings{}, outcome);
  EXPECT_EQ(w->windowTitle(), "KivroVPN Access Control");
  EXPECT_FALSE(w->windowIcon().isNull()) << "the window manager shows the program's icon";
  // Equal minimum and maximum sizes are what fix the size; the test does not tie the window to
  // particular numbers.
  EXPECT_EQ(w->minimumSize(), w->maximumSize()) << "a window of fixed size";
  EXPECT_EQ(w->header->text(), QString::fromUtf8("\u26A1 ACCESS DENIED"));
  EXPECT_TRUE(w->header->font().bold());
  EXPECT_EQ(w->header->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
  EXPECT_EQ(w->header->palette().color(QPalette::WindowText), gui::ToQColor(gui::DangerColor));
  EXPECT_EQ(w->hintLabel->text(), "Identify yourself to proceed");
  EXPECT_EQ(w->hintLabel->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
  EXPECT_EQ(w->hintLabel->palette().color(QPalette::WindowText), gui::ToQColor(gui::TextMuted));
  EXPECT_EQ(w->userEntry->placeholderText(), "Operator ID");
  EXPECT_EQ(w->passEntry->placeholderText(), "Vault Key");
  EXPECT_EQ(w->passEntry->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(w->errorLabel->text().isEmpty());
  EXPECT_EQ(w->errorLabel->palette().color(QPalette::WindowText), gui::ToQColor(gui::DangerColor));
  EXPECT_EQ(w->loginBtn->text(), "AUTHORIZE");
  EXPECT_EQ(w->loginBtn->objectName(), "primary");

  // Top to bottom as the user reads them, each fully inside the window.
  auto top = [&](QWidget* x) { return x->mapTo(w.get(), QPoint()).y(); };
  QWidget* const order[] = {w->header, w->hintLabel, w->userEntry, w->passEntry, w->errorLabel, w->loginBtn};
  // Compares neighbours, so six widgets give five comparisons. The comparison is strict: two
  // widgets that start at the same height fail. Positions are mapped to the window first, which
  // makes them comparable whatever parent each widget has.
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    EXPECT_LT(top(order[i]), top(order[i + 1])) << i;
  }
  // The widget's whole rectangle is checked, not just its corner, so a header or button cut off by
  // the fixed size fails.
  for (QWidget* x : {static_cast<QWidget*>(w->header), static_cast<QWidget*>(w->loginBtn)}) {
    EXPECT_TRUE(w->rect().contains(QRect(x->mapTo(w.get(), QPoint()), x->size())));
  }

  // The reveal toggle shows the key and hides it again.
  ASSERT_EQ(w->passEntry->actions().size(), 1);
  // The action is triggered directly here; the keyboard test reaches the same toggle through the
  // eye button.
  w->passEntry->actions().front()->trigger();
  EXPECT_EQ(w->passEntry->echoMode(), QLineEdit::Normal);
  w->passEntry->actions().front()->trigger();
  EXPECT_EQ(w->passEntry->echoMode(), QLineEdit::Password);
  // The eye sits inside the field.
  EXPECT_EQ(w->revealBtn->parentWidget(), w->passEntry);
  EXPECT_TRUE(w->passEntry->rect().contains(w->revealBtn->geometry()));
}

// Two refused sign-ins in the same window, with a different text each time, so that a message left
// over from the first cannot pass for the second.
TEST(LoginWindow, RefusalShowsTheServiceTextAndEnablesAgain) {
  TlsServer server;
  // Atomic because the handler counts on a server thread.
  std::atomic<int> calls = 0;
  server.server().Post("/api/login", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    // The first request gets the plain text, every later one the text with markup.
    res.set_content(++calls == 1 ? R"({"error":"Invalid vault key"})" : R"({"error":"Operator <b>locked</b>"})",
                    "application/json");
  });
  server.Start();
  base::LogCapture log;
  Outcome outcome;
  auto w = NewWindow(server.settings(), outcome);

  w->loginBtn->click();
  // No events are processed between the click and this check, so it holds only if the click
  // handler itself turns the button off. Otherwise a fast second click could send another request.
  EXPECT_FALSE(w->loginBtn->isEnabled());
  // The button coming back on marks the end of the attempt, and the error text can be read from
  // then on.
  ASSERT_TRUE(testsupport::WaitFor([&] { return w->loginBtn->isEnabled(); }));
  EXPECT_EQ(w->errorLabel->text(), "Invalid vault key");

  // A new refusal replaces the text; the fields are left as they were.
  w->userEntry->setText("alice");
  w->loginBtn->click();
  ASSERT_TRUE(testsupport::WaitFor([&] { return w->loginBtn->isEnabled(); }));
  // The service's text is shown as it is: markup in it is not rendered.
  EXPECT_EQ(w->errorLabel->text(), "Operator <b>locked</b>");
  EXPECT_EQ(w->errorLabel->textFormat(), Qt::PlainText);
  EXPECT_EQ(w->userEntry->text(), "alice");
  EXPECT_EQ(outcome.successes, 0);
  EXPECT_TRUE(w->isVisible());
  // The capture began before the window was made, so it covers both attempts.
  EXPECT_TRUE(log.Lines().empty());  // nothing of the sign-in is logged
}

TEST(LoginWindow, TransportFailureShowsDidudLinkFailed) {
  account::Settings nowhere = account::testing_support::TestSettings(1);  // nothing listens on port 1
  base::LogCapture log;
  Outcome outcome;
  auto w = NewWindow(nowhere, outcome);
  w->loginBtn->click();
  EXPECT_FALSE(w->loginBtn->isEnabled());
  ASSERT_TRUE(testsupport::WaitFor([&] { return w->loginBtn->isEnabled(); }));
  // A connection failure gets this fixed text, unlike a refusal, which shows the service's own
  // words.
  EXPECT_EQ(w->errorLabel->text(), "Didud Link Failed");
  // The busy pointer that is set during a request has to be taken back on failure too.
  EXPECT_EQ(w->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(outcome.successes, 0);
  EXPECT_TRUE(log.Lines().empty());
}

// The gate holds the answer, which gives the test a stable moment in the middle of a request to
// type, click and press Return. The body that arrived must match what the fields held at the
// click.
TEST(LoginWindow, WhileWaitingTheButtonIsOffAndTypingChangesNothingSent) {
  TlsServer server;
  Gate gate;
  server.server().Post("/api/login", [&](const httplib::Request& req, httplib::Response& res) {
    gate.Arrive(req);
    res.set_content(R"({"token":"tok-1","username":"alice"})", "application/json");
  });
  server.Start();
  Outcome outcome;
  auto w = NewWindow(server.settings(), outcome);
  w->userEntry->setText("alice");
  w->passEntry->setText("s3cret<&>");

  w->loginBtn->click();
  // Checked straight after the click: the field is emptied by the click handler, not when the
  // answer comes. The request therefore needs its own copy of the key before the field is cleared.
  EXPECT_EQ(w->passEntry->text(), "") << "the key leaves the field once it is sent";
  // Once the gate has the body, the request is on the server and its answer is held until Open().
  ASSERT_TRUE(testsupport::WaitFor([&] { return gate.Bodies().size() == 1; }));
  EXPECT_FALSE(w->loginBtn->isEnabled());
  EXPECT_EQ(w->cursor().shape(), Qt::BusyCursor) << "the pointer says that work is going on";
  QTest::keyClicks(w->userEntry, "-mallory");
  QTest::keyClicks(w->passEntry, "-other");
  w->loginBtn->click();  // disabled: no second request
  // Return in a field is another way to submit, so the disabled button alone is not enough: this
  // path must not start a second request either.
  QTest::keyClick(w->passEntry, Qt::Key_Return);
  EXPECT_EQ(w->userEntry->text(), "alice-mallory");  // the fields stay editable
  gate.Open();

  ASSERT_TRUE(testsupport::WaitFor([&] { return outcome.successes == 1; }));
  // Comparing the whole list proves two things at once: exactly one request was sent, and it
  // carried "alice" and the original key, not "alice-mallory" or "-other". The characters <&> in
  // the key show whether it reaches the service unchanged.
  EXPECT_EQ(gate.Bodies(), std::vector<std::string>{account::LoginBody("alice", "s3cret<&>")});
  EXPECT_EQ(outcome.last.Token, "tok-1");
}

// Runs the real hand-over, from showLoginWindow through the success callback to showMainWindow,
// and checks the order: the main window is visible while the login window still is, and only then
// does the login window go. If it closed first, there would be a moment with no window open, and
// Qt by default quits the application when its last window closes.
TEST(LoginWindow, AcceptanceOpensTheMainWindowBeforeClosing) {
  // Any answer without an error counts, a proxy's HTML page included.
  const struct {
    int status;
    const char* body;
    // The token expected in the cookie of the key request; the HTML answer has none, so there it
    // is empty.
    const char* token;
  } answers[] = {
      {200, R"({"token":"tok-123","username":"alice"})", "tok-123"},
      {502, "<html><body>Bad Gateway</body></html>", ""},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.body);
    TlsServer server;
    std::mutex mu;
    std::string cookie;  // guarded by mu
    // Both answers go out as text/plain, so whether a body is read as JSON cannot depend on its
    // content type.
    server.server().Post("/api/login", [&](const httplib::Request&, httplib::Response& res) {
      res.status = answer.status;
      res.set_content(answer.body, "text/plain");
    });
    server.server().Get("/api/vpn/keys", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      // Written on a server thread and read by the test below, hence the lock on both sides.
      cookie = req.get_header_value("Cookie");
      res.set_content(
          R"({"server":{"address":"198.18.0.1","kivrovpn_port":51820},"kivrovpn":{"client_ip":"10.9.0.2"}})",
          "application/json");
    });
    server.Start();

    // A QPointer turns null when its window is deleted, so the test can ask whether the window
    // still exists without touching freed memory.
    QPointer<gui::LoginWindow> login;
    QPointer<gui::MainWindow> main;
    bool loginOpenWhenMainShown = false;
    login = gui::showLoginWindow(
        [&](const account::LoginResponse& resp) {
          main = gui::showMainWindow(server.settings(), resp, testsupport::InertHooks());
          // Recorded inside the callback, the one moment when both windows should be visible.
          // login is already set by then: the sign-in starts with the click below, after
          // showLoginWindow has returned.
          loginOpenWhenMainShown = login && login->isVisible() && main->isVisible();
        },
        server.settings());
    login->loginBtn->click();
    ASSERT_TRUE(testsupport::WaitFor([&] { return !main.isNull(); }));
    EXPECT_TRUE(loginOpenWhenMainShown);
    // Deletion may or may not have happened by now, so both a deleted and a hidden window count as
    // closed.
    EXPECT_TRUE(login.isNull() || !login->isVisible());
    EXPECT_TRUE(testsupport::WaitFor([&] { return login.isNull(); }));  // deleted once closed
    EXPECT_TRUE(main->isVisible());
    ASSERT_TRUE(main->keys.has_value());
    EXPECT_EQ(main->keys->Server.Address, "198.18.0.1");
    EXPECT_EQ(main->keys->Server.KivroVPNPort, 51820);
    {
      std::lock_guard lock(mu);
      // The token from the sign-in travels as a cookie: "session_token=tok-123" for the first
      // answer, and "session_token=" with nothing after it for the HTML page.
      EXPECT_EQ(cookie, std::string("session_token=") + answer.token);
    }
    // The QPointer does not own the window. It is deleted here so that the next answer starts
    // without it and it does not outlive this round's server.
    delete main.data();
  }
}

// Walks the Tab chain from the user field through the key field and its eye to the button, then
// submits with Return from each field.
TEST(LoginWindow, KeyboardOrderAndEnter) {
  TlsServer server;
  std::atomic<int> calls = 0;
  server.server().Post("/api/login", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.set_content(R"({"error":"no"})", "application/json");
  });
  server.Start();
  Outcome outcome;
  auto w = NewWindow(server.settings(), outcome);
  // Qt reports a focus widget only for the active window, so the focus checks below mean nothing
  // until this window is active.
  QApplication::setActiveWindow(w.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));

  w->userEntry->setFocus();
  // Each Tab goes to whatever holds the focus at that moment, as a real key press would, so a
  // wrong stop shows up in the next check.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), w->passEntry);
  // The key field's eye is on the way, and Space on it shows the key: one
  // name, the state in its checked mark.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), w->revealBtn);
  EXPECT_EQ(w->revealBtn->accessibleName(), "Show the key");
  QTest::keyClick(w->revealBtn, Qt::Key_Space);
  EXPECT_EQ(w->passEntry->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(w->revealBtn->accessibleName(), "Show the key");
  EXPECT_TRUE(w->revealBtn->isChecked());
  QTest::keyClick(w->revealBtn, Qt::Key_Space);
  EXPECT_EQ(w->passEntry->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(w->revealBtn->isChecked());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), w->loginBtn);

  // Grows by one per field. Comparing it with the server's count shows that each Return sends
  // exactly one request, neither none nor two.
  int expected = 0;
  for (QLineEdit* field : {w->userEntry, w->passEntry}) {
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_FALSE(w->loginBtn->isEnabled());
    ++expected;
    // The next field's Return has to wait for this, since a submit during a request is ignored.
    ASSERT_TRUE(testsupport::WaitFor([&] { return w->loginBtn->isEnabled(); }));
    EXPECT_EQ(calls.load(), expected);
    EXPECT_EQ(w->errorLabel->text(), "no");
  }
}

// The answer is held while the window is destroyed, then let go. It is a successful one, so a
// callback that still ran would be counted in outcome.
TEST(LoginWindow, ClosingDuringARequestDropsTheResult) {
  TlsServer server;
  Gate gate;
  // Set by the handler as its last step, so the test knows that the service has finished with the
  // request before it looks for a late result.
  std::atomic<bool> answered = false;
  server.server().Post("/api/login", [&](const httplib::Request& req, httplib::Response& res) {
    gate.Arrive(req);
    res.set_content(R"({"token":"t"})", "application/json");
    answered = true;
  });
  server.Start();
  Outcome outcome;
  auto w = NewWindow(server.settings(), outcome);
  w->loginBtn->click();
  ASSERT_TRUE(testsupport::WaitFor([&] { return gate.Bodies().size() == 1; }));
  // Destroyed with the request still held by the gate; the order of this line and gate.Open() is
  // the point of the test.
  w.reset();
  gate.Open();
  ASSERT_TRUE(testsupport::WaitFor([&] { return answered.load(); }));
  // The window's end joined its task, so whatever it handed over is queued
  // already; once the queue has run, the result is known to be dropped.
  ASSERT_TRUE(testsupport::RunPostedEvents());
  EXPECT_EQ(outcome.successes, 0);
}

// The service's tunnel as the login window sees it: what it holds, and the
// control calls it was asked, answered as `answer` says.
struct HeldTunnel {
  std::mutex mu;  // guards every field: the window reads on its own thread
  service::StateView state;
  bool panel = false;
  // Given to both control calls. As it starts out it means success; a test that wants a refusal
  // assigns a failure before the window asks.
  base::Status answer;
  std::vector<std::string> calls;

  // Hands out callbacks that all point back to this object, so it must outlive the window that
  // watches it. The members left empty are not set up for these tests; a path through the login
  // window that called one of them would fail.
  control::Tunnel Tunnel() {
    return control::Tunnel{
        .connect = {},
        .disconnect =
            [this](control::Done done) {
              // The status is copied under the lock and done is called after the lock is released.
              // If done led straight back to a read of the state, that read would need mu again,
              // and the mutex is not recursive.
              base::Status st;
              {
                std::lock_guard lock(mu);
                calls.push_back("disconnect");
                st = answer;
                // Only a successful disconnect drops the held state; after a refusal the window
                // goes on reading the tunnel as held.
                if (st) state = {};
              }
              done(st);
            },
        .setPanelKillSwitch =
            [this](bool on, const std::string& server, control::Done done) {
              base::Status st;
              {
                std::lock_guard lock(mu);
                // Flag and server go into one string, so a table row can state the whole call:
                // turning the lock off with no address gives "panel false ''".
                calls.push_back(fmt::format("panel {} '{}'", on, server));
                st = answer;
                // The lock follows the request only on success, as the state does for disconnect.
                if (st) panel = on;
              }
              done(st);
            },
        .state =
            [this] {
              std::lock_guard lock(mu);
              return state;
            },
        .stats = {},
        .activity = {},
        .panelKillSwitch =
            [this] {
              std::lock_guard lock(mu);
              return panel;
            },
        .listen = {},
    };
  }
  // A copy under the lock, because calls may be appended on another thread.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// Each row sets what the service holds, then expects either nothing on screen or a text with a
// button. Pressing the button must release everything that was held, in the listed order, with no
// sign-in before it.
TEST(LoginWindow, WhatTheServiceHoldsIsShownAndTurnedOffWithoutSigningIn) {
  const struct {
    const char* name;
    service::TunnelState state;
    bool panel;
    const char* text;  // empty: nothing shown
    // The exact calls in order. When both are held, the panel's lock is released before the
    // tunnel.
    std::vector<std::string> calls;
  } cases[] = {
      {"nothing held", service::TunnelState::kIdle, false, "", {}},
      {"a failed connect holds nothing", service::TunnelState::kFailed, false, "", {}},
      {"the tunnel",
       service::TunnelState::kConnected,
       false,
       "The KivroVPN service holds the tunnel (10.9.0.2) and its kill switch: traffic leaves this computer only "
       "through the tunnel.",
       {"disconnect"}},
      {"the panel's lock",
       service::TunnelState::kIdle,
       true,
       "The KivroVPN kill switch is on: traffic leaves this computer only through the tunnel, which is down.",
       {"panel false ''"}},
      {"both",
       service::TunnelState::kConnecting,
       true,
       "The KivroVPN service holds the tunnel (10.9.0.2) and its kill switch: traffic leaves this computer only "
       "through the tunnel.",
       {"panel false ''", "disconnect"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldTunnel held;
    // The address and the error are the same in every row, so only the state and the panel flag
    // can decide what is shown. The failed row in particular has an address, yet must count as
    // holding nothing.
    held.state = {.state = c.state, .clientAddress = "10.9.0.2", .error = "handshake failed"};
    held.panel = c.panel;
    // The settings point at port 1 and the success callback is empty: no row signs in.
    auto w = std::make_unique<gui::LoginWindow>(account::testing_support::TestSettings(1),
                                                [](const account::LoginResponse&) {});
    w->show();
    w->WatchTunnel(held.Tunnel());
    // There is no event to wait for when nothing should appear. The test runs the posted events
    // and allows another 50 ms, so that a wrongly shown label has time to come up.
    if (std::string(c.text).empty()) {
      ASSERT_TRUE(testsupport::RunPostedEvents());
      QTest::qWait(50);
      EXPECT_FALSE(w->holdLabel->isVisible());
      EXPECT_FALSE(w->releaseBtn->isVisible());
      continue;
    }
    ASSERT_TRUE(testsupport::WaitFor([&] { return w->releaseBtn->isVisible(); }));
    // With both held, the tunnel's text is the one shown; it already names a kill switch.
    EXPECT_EQ(w->holdLabel->text(), c.text);
    EXPECT_TRUE(w->holdLabel->isVisible());
    w->releaseBtn->click();
    // The button goes once nothing is held any more. In the row with both, that is after two
    // successful calls, so the list compared next is complete.
    ASSERT_TRUE(testsupport::WaitFor([&] { return !w->releaseBtn->isVisible(); }));
    EXPECT_EQ(held.Calls(), c.calls);
    EXPECT_FALSE(w->holdLabel->isVisible());
    EXPECT_EQ(w->errorLabel->text(), "");
  }
}

TEST(LoginWindow, ARefusedTurnOffSaysWhyAndChangesNothing) {
  HeldTunnel held;
  held.state = {.state = service::TunnelState::kConnected, .clientAddress = "10.9.0.2"};
  // With this answer the held tunnel keeps its state, so the notice has to remain after the
  // attempt.
  held.answer = base::Fail("you may not control the KivroVPN tunnel: not authorized by polkit");
  auto w = std::make_unique<gui::LoginWindow>(account::testing_support::TestSettings(1),
                                              [](const account::LoginResponse&) {});
  w->show();
  w->WatchTunnel(held.Tunnel());
  ASSERT_TRUE(testsupport::WaitFor([&] { return w->releaseBtn->isVisible(); }));
  w->releaseBtn->click();
  // Off for as long as the call is pending, which keeps a second click from asking twice; it comes
  // back when the refusal arrives.
  EXPECT_FALSE(w->releaseBtn->isEnabled());
  ASSERT_TRUE(testsupport::WaitFor([&] { return w->releaseBtn->isEnabled(); }));
  EXPECT_EQ(w->errorLabel->text(), "you may not control the KivroVPN tunnel: not authorized by polkit");
  EXPECT_TRUE(w->holdLabel->isVisible());
  // A refused turn-off must not block signing in.
  EXPECT_TRUE(w->loginBtn->isEnabled());
  EXPECT_EQ(held.Calls(), std::vector<std::string>{"disconnect"});
}

}  // namespace
