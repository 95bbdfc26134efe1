#include "gui/login_window.h"

#include <QAction>
#include <QFocusEvent>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <algorithm>
#include <string>
#include <thread>

#include "gui/accessibility.h"
#include "gui/handoff.h"
#include "gui/theme.h"

namespace gui {
namespace {

// The key field's show/hide eye: reachable with Tab, pressed with Space, and
// drawn with a ring while it has the focus (the line edit's own icon buttons
// take no focus and draw none).
class RevealButton : public QToolButton {
 public:
  using QToolButton::QToolButton;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QSize sz = iconSize();
    const QRect target(QPoint((width() - sz.width()) / 2, (height() - sz.height()) / 2), sz);
    icon().paint(&painter, target, Qt::AlignCenter, underMouse() || hasFocus() ? QIcon::Active : QIcon::Normal);
    if (hasFocus()) {
      painter.setPen(QPen(ToQColor(PrimaryColor), 1.5));
      painter.setBrush(Qt::NoBrush);
      painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
  }
};

}  // namespace

LoginWindow::LoginWindow(account::Settings s, OnLoginSuccess onSuccess, QWidget* parent)
    : QWidget(parent), settings_(std::move(s)), onLoginSuccess(std::move(onSuccess)), handoff_(Handoff::For(this)) {
  InstallAccessibility();
  setWindowTitle("KivroVPN Access Control");
  setFixedSize(400, 550);

  header = new QLabel(QStringLiteral("\u26A1 ACCESS DENIED"), this);
  header->setAlignment(Qt::AlignCenter);
  SetTextColor(header, ToQColor(DangerColor));
  SetTextSize(header, 24, true);

  hintLabel = new QLabel("Identify yourself to proceed", this);
  hintLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  SetTextColor(hintLabel, ToQColor(TextMuted));

  BuildFields();
  BuildHoldNotice();
  LayOut();
  setTabOrder(userEntry, passEntry);
  setTabOrder(passEntry, revealBtn);
  setTabOrder(revealBtn, loginBtn);
  setTabOrder(loginBtn, releaseBtn);
  connect(loginBtn, &QPushButton::clicked, this, &LoginWindow::onAuthorize);
  connect(releaseBtn, &QPushButton::clicked, this, &LoginWindow::onRelease);
  // Enter in either field is a press of AUTHORIZE (ignored while disabled).
  connect(userEntry, &QLineEdit::returnPressed, loginBtn, &QPushButton::click);
  connect(passEntry, &QLineEdit::returnPressed, loginBtn, &QPushButton::click);
  userEntry->setFocus();
}

// The two fields; the key field carries its show/hide eye.
void LoginWindow::BuildFields() {
  userEntry = new QLineEdit(this);
  userEntry->setPlaceholderText("Operator ID");
  userEntry->setAccessibleName("Operator ID");
  passEntry = new KeyField(this);
  passEntry->setPlaceholderText("Vault Key");
  passEntry->setAccessibleName("Vault Key");
  passEntry->setEchoMode(QLineEdit::Password);
  // The eye is a widget of our own inside the field, so that the keyboard
  // reaches it; the action stays the one switch of the echo mode.
  revealBtn = new RevealButton(passEntry);
  revealBtn->setFocusPolicy(Qt::TabFocus);
  revealBtn->setCursor(Qt::ArrowCursor);
  revealBtn->setCheckable(true);
  revealBtn->setIcon(ThemeIcon("eye"));
  revealBtn->setIconSize(QSize(16, 16));
  revealBtn->setAccessibleName("Show the key");
  revealBtn->setToolTip("Show the key");
  auto* reveal = new QWidgetAction(passEntry);
  reveal->setCheckable(true);
  reveal->setDefaultWidget(revealBtn);
  passEntry->addAction(reveal, QLineEdit::TrailingPosition);
  connect(revealBtn, &QToolButton::clicked, reveal, &QAction::trigger);
  connect(reveal, &QAction::toggled, this, [this](bool shown) {
    passEntry->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    revealBtn->setChecked(shown);
    revealBtn->setIcon(ThemeIcon(shown ? "eye-off" : "eye"));
  });

  errorLabel = new QLabel(this);
  MakeLive(errorLabel);  // a refusal is heard, not only seen
  errorLabel->setAlignment(Qt::AlignCenter);
  errorLabel->setTextFormat(Qt::PlainText);  // the service's text, shown as it is
  errorLabel->setWordWrap(true);             // a long refusal must not widen a fixed window
  SetTextColor(errorLabel, ToQColor(DangerColor));

  loginBtn = new QPushButton("AUTHORIZE", this);
  loginBtn->setObjectName("primary");
  loginBtn->setDefault(true);
  loginBtn->setMinimumHeight(42);
}

// What the service holds, with TURN OFF: hidden until there is something.
void LoginWindow::BuildHoldNotice() {
  holdLabel = new QLabel(this);
  MakeLive(holdLabel);
  holdLabel->setTextFormat(Qt::PlainText);
  holdLabel->setWordWrap(true);
  holdLabel->setAlignment(Qt::AlignCenter);
  SetTextColor(holdLabel, ToQColor(TextMuted));
  holdLabel->hide();
  releaseBtn = new QPushButton("TURN OFF", this);
  releaseBtn->setAccessibleName("Turn off the tunnel and the kill switch");
  releaseBtn->hide();
}

void LoginWindow::LayOut() {
  auto* form = new QFormLayout;
  form->setHorizontalSpacing(kSpacing);
  form->setVerticalSpacing(kSpacing);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  form->addRow("USER", userEntry);
  form->addRow("PASS", passEntry);

  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(kPadding * 2, kPadding, kPadding * 2, kPadding);
  box->setSpacing(kSpacing);
  box->addStretch(1);
  box->addWidget(header);
  box->addWidget(hintLabel);
  box->addStretch(1);
  box->addLayout(form);
  box->addWidget(errorLabel);
  box->addStretch(1);
  box->addWidget(loginBtn);
  box->addStretch(1);
  box->addWidget(holdLabel);
  box->addWidget(releaseBtn);
}

LoginWindow::~LoginWindow() {
  // No result may reach a window that is going; a sign-in under way is cut
  // short and joined.
  handoff_->Close();
  loginTask = {};
  holdTask = {};
}

void LoginWindow::onAuthorize() {
  loginBtn->setEnabled(false);
  setCursor(Qt::BusyCursor);
  // The task owns copies: later typing changes nothing. The AUTHORIZE button
  // stays disabled until its result is in, so the previous task, if any,
  // has already handed its result over and only ends here.
  std::string password = passEntry->text().toStdString();
  {
    // The field lets go of the key (and of its editing history); the copy
    // left is this one alone, overwritten before it is freed.
    QString key = passEntry->text();
    passEntry->setText(QString());
    std::fill(key.begin(), key.end(), QChar(u'\0'));
  }
  loginTask = std::jthread([settings = settings_, username = userEntry->text().toStdString(),
                            password = std::move(password), handoff = handoff_, this](std::stop_token stop) mutable {
    base::Result<account::LoginResponse> result = account::Login(settings, username, password, stop);
    std::fill(password.begin(), password.end(), '\0');
    // `this` is only used inside the queued call, which Qt runs only while
    // the window (the call's context) is alive.
    handoff->Post([this, result = std::move(result)] { onLoginResult(result); });
  });
}

void LoginWindow::onLoginResult(const base::Result<account::LoginResponse>& result) {
  unsetCursor();
  if (!result) {
    ShowError("Didud Link Failed");
    return;
  }
  if (!result->Error.empty()) {
    ShowError(QString::fromStdString(result->Error));
    return;
  }
  onLoginSuccess(*result);
  close();
}

void LoginWindow::ShowError(const QString& text) {
  errorLabel->setText(text);
  Announce(errorLabel);
  loginBtn->setEnabled(true);
}

void LoginWindow::WatchTunnel(control::Tunnel tunnel) {
  tunnel_ = std::move(tunnel);
  CheckHold();
}

void LoginWindow::CheckHold(int polls) {
  if (!tunnel_.state) return;
  if (checking_) {
    pendingPolls_ = std::max(pendingPolls_, polls);
    return;
  }
  checking_ = true;
  holdTask = std::jthread([tunnel = tunnel_, handoff = handoff_, polls, this] {
    const service::StateView state = tunnel.state();
    const bool panel = tunnel.panelKillSwitch && tunnel.panelKillSwitch();
    handoff->Post([this, state, panel, polls] { ShowHold(state, panel, polls); });
  });
}

void LoginWindow::ShowHold(const service::StateView& state, bool panelLock, int polls) {
  checking_ = false;
  polls = std::max(polls, pendingPolls_);
  pendingPolls_ = 0;
  using service::TunnelState;
  tunnelHeld_ = state.state == TunnelState::kConnecting || state.state == TunnelState::kConnected ||
                state.state == TunnelState::kDisconnecting;
  panelHeld_ = panelLock;
  QString text;
  if (tunnelHeld_) {
    text = QString(
               "The KivroVPN service holds the tunnel (%1) and its kill switch: traffic leaves this computer "
               "only through the tunnel.")
               .arg(QString::fromStdString(state.clientAddress));
  } else if (panelHeld_) {
    text = "The KivroVPN kill switch is on: traffic leaves this computer only through the tunnel, which is down.";
  }
  const bool held = tunnelHeld_ || panelHeld_;
  if (held && holdLabel->text() != text) {
    holdLabel->setText(text);
    Announce(holdLabel);
  }
  holdLabel->setVisible(held);
  releaseBtn->setVisible(held);
  if (!held) holdLabel->clear();
  // A turn-off under way shows its end here.
  if (held && polls > 0) {
    QTimer::singleShot(500, this, [this, polls] { CheckHold(polls - 1); });
  } else {
    releaseBtn->setEnabled(true);
  }
}

void LoginWindow::onRelease() {
  if (!tunnel_.disconnect) return;
  releaseBtn->setEnabled(false);
  errorLabel->clear();
  // The service asks polkit, as for any control call; a refusal is shown
  // like a refused sign-in, and nothing changed.
  auto done = [handoff = handoff_, this](base::Status st) {
    handoff->Post([this, st = std::move(st)] {
      if (!st) {
        errorLabel->setText(QString::fromStdString(st.error().message()));
        Announce(errorLabel);
        releaseBtn->setEnabled(true);
        return;
      }
      CheckHold(20);
    });
  };
  if (panelHeld_) tunnel_.setPanelKillSwitch(false, "", done);
  if (tunnelHeld_) tunnel_.disconnect(done);
}

LoginWindow* showLoginWindow(LoginWindow::OnLoginSuccess onLoginSuccess, const account::Settings& settings,
                             control::Tunnel tunnel) {
  auto* w = new LoginWindow(settings, std::move(onLoginSuccess));
  w->setAttribute(Qt::WA_DeleteOnClose);
  if (tunnel.state) w->WatchTunnel(std::move(tunnel));
  w->show();
  return w;
}

}  // namespace gui
