#include "gui/main_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedLayout>
#include <QTabBar>
#include <QTabWidget>
#include <QTextCursor>
#include <QTime>
#include <QVBoxLayout>

#include "gui/accessibility.h"
#include "gui/handoff.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "host/autostart_linux.h"

namespace gui {
namespace {

constexpr int kWindowWidth = 520;
constexpr int kWindowHeight = 800;
constexpr int kOrbSize = 220;
// Shown on the location card; a fixed text, not taken from the key record.
constexpr const char* kServerAddressText = "ash-01.kivrovpn.net";
constexpr const char* kEngineSpecs =
    "- **Cipher:** ChaCha20-Poly1305\n"
    "- **KEX:** Curve25519 (Diffie-Hellman)\n"
    "- **MTU:** 1420 (Dynamic)\n"
    "- **State:** Persistent Keepalive Enabled";

// A tab's content with the standard padding around it.
QVBoxLayout* PaddedBox(QWidget* page) {
  auto* box = new QVBoxLayout(page);
  box->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  box->setSpacing(kSpacing);
  return box;
}

QLabel* SectionLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName("section");
  SetTextSize(label, 13, true);
  return label;
}

QLabel* RateLabel(QWidget* parent) {
  auto* label = new QLabel("0 B/s", parent);
  SetTextSize(label, 20, true);
  return label;
}

QString ToQString(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

MainWindowHooks DefaultMainWindowHooks() {
  return MainWindowHooks{
      .setAutoStart = [](bool enable) { return host::setAutoStart(enable); },
      .showError =
          [](QWidget* parent, const QString& message) {
            // Messages carry outside text (server addresses, iptables output): never rich text.
            QMessageBox box(QMessageBox::Critical, "Error", message, QMessageBox::Ok, parent);
            box.setTextFormat(Qt::PlainText);
            box.exec();
          },
  };
}

MainWindow::MainWindow(std::optional<account::VPNKeysResponse> k, MainWindowHooks h, QWidget* parent)
    : QWidget(parent), keys(std::move(k)), handoff_(Handoff::For(this)), hooks_(std::move(h)) {
  if (hooks_.tunnel.state) {
    tunnel_ = hooks_.tunnel;
  } else {
    tunnel_ = hooks_.newTunnel ? hooks_.newTunnel() : control::InProcessTunnel();
  }
  InstallAccessibility();
  setWindowTitle("KivroVPN Tarsel v4");
  setFixedSize(kWindowWidth, kWindowHeight);

  logBuffer_ = new QPlainTextEdit(this);
  logBuffer_->setObjectName("logBuffer");
  logBuffer_->setReadOnly(true);
  logBuffer_->setLineWrapMode(QPlainTextEdit::NoWrap);
  logBuffer_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  logBuffer_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  logBuffer_->setAccessibleName("Activity log");
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(12);
  // Log lines start with emoji; name the colour emoji font so they are not
  // picked from whatever monochrome symbol font comes first.
  // The resolved family, not an alias such as "monospace", must come first.
  mono.setFamilies({QFontInfo(mono).family(), "Noto Color Emoji"});
  logBuffer_->setFont(mono);

  statusLabel_ = new SizedLabel("SYSTEM IDLE", TextMuted, 16, QSize(200, 30));
  powerIcon_ = new SizedLabel(QStringLiteral("\u23FB"), TextMuted, 64, QSize(80, 80));
  pingLabel_ = new SizedLabel("PING: --- ms", TextMuted, 12, QSize(100, 20));
  powerIcon_->setAccessibleName("Power symbol");
  MakeLive(statusLabel_);  // the tunnel's state is heard when it changes

  dlChart_ = new TrafficChart(PrimaryColor);
  ulChart_ = new TrafficChart(AccentColor);
  dlChart_->setAccessibleName("Download traffic, last 60 seconds");
  dlChart_->setAccessibleDescription("Bytes received per second over the last 60 seconds, newest on the right");
  ulChart_->setAccessibleName("Upload traffic, last 60 seconds");
  ulChart_->setAccessibleDescription("Bytes sent per second over the last 60 seconds, newest on the right");

  BuildToggleFunc();

  tabs_ = new TabWidget(kWindowWidth, this);
  tabs_->setDocumentMode(true);
  tabs_->setTabPosition(QTabWidget::South);
  tabs_->setIconSize(QSize(18, 18));
  tabs_->addTab(BuildDashboardTab(), ThemeIcon("home"), "DASHBOARD");
  tabs_->addTab(BuildProtocolsTab(), ThemeIcon("view-refresh"), "PROTOCOLS");
  tabs_->addTab(BuildLogsTab(), ThemeIcon("info"), "TRAFFIC LOGS");
  tabs_->addTab(BuildSettingsTab(), ThemeIcon("settings"), "SETTINGS");
  tabs_->setCurrentIndex(0);

  // What the tunnel holds now and said before this window opened; from
  // here on its changes arrive through the handoff.
  tunnel_.listen([handoff = handoff_,
                  this](const service::StateView& state) { handoff->Post([this, state] { ShowReported(state); }); },
                 [handoff = handoff_, this](const std::string& line) {
                   handoff->Post([this, line = QString::fromStdString(line)] { AppendLogLine(line); });
                 });
  const std::vector<std::string> backlog = tunnel_.activity();
  for (const auto& line : backlog) AppendLogLine(QString::fromStdString(line));
  const service::StateView state = tunnel_.state();
  ShowReported(state);
  // A tunnel that cannot be asked at all says why in the log.
  if (state.state == service::TunnelState::kFailed && backlog.empty() && !state.error.empty()) {
    addLog("Error: " + ToQString(state.error));
  }
  {
    const QSignalBlocker quiet(killSwitchCheck_);
    killSwitchCheck_->setChecked(tunnel_.panelKillSwitch());
  }

  StartStatsUpdater();

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->addWidget(tabs_);
}

void MainWindow::ShowReported(const service::StateView& state) {
  {
    std::lock_guard lock(mu);
    reported_ = state;
  }
  ShowState(state);
}

bool MainWindow::IsConnected() {
  std::lock_guard lock(mu);
  return shown_.state == service::TunnelState::kConnected;
}

MainWindow::~MainWindow() {
  // Late results of background tasks are dropped from here on; the
  // statistics loop is stopped and joined before the widgets it feeds go.
  handoff_->Close();
  StopStatsUpdater();
  tunnel_.listen({}, {});
  // A tunnel of this window's own goes with it: a connect under way finishes
  // first (within its handshake's time limits); nothing of the host is torn
  // down, as at any end of the program.
  tunnel_ = {};
}

// The dashboard, top to bottom: the power orb, the server's card, the two
// rate cards with their charts.
QWidget* MainWindow::BuildDashboardTab() {
  auto* page = new QWidget;
  auto* box = PaddedBox(page);
  box->addWidget(BuildOrb());
  box->addStretch(1);
  box->addWidget(BuildLocationCard());
  box->addStretch(1);
  box->addLayout(BuildRateCards());
  return page;
}

// The orb: a ring with the three state texts in its middle, and a flat
// button over the whole area so a press anywhere on it toggles the tunnel.
QWidget* MainWindow::BuildOrb() {
  orbOuter_ = new Circle(BgCardColor, OrbIdleRing, 8);
  auto* orbContent = new QWidget;
  auto* orbText = new QVBoxLayout(orbContent);
  orbText->setContentsMargins(0, 0, 0, 0);
  orbText->setSpacing(2);
  orbText->addStretch(1);
  orbText->addWidget(statusLabel_);
  orbText->addWidget(powerIcon_);
  orbText->addWidget(pingLabel_);
  orbText->addStretch(1);

  auto* orbStack = new QWidget;
  orbStack->setFixedSize(kOrbSize, kOrbSize);
  auto* orbStackLayout = new QStackedLayout(orbStack);
  orbStackLayout->setStackingMode(QStackedLayout::StackAll);
  orbStackLayout->addWidget(orbOuter_);
  orbStackLayout->addWidget(orbContent);
  orbStackLayout->setCurrentWidget(orbContent);

  auto* orbWrapper = new QWidget;
  auto* centre = new QHBoxLayout(orbWrapper);
  centre->setContentsMargins(0, 0, 0, 0);
  centre->addWidget(orbStack, 0, Qt::AlignCenter);

  orbBtn_ = new OrbButton(kOrbSize);
  orbBtn_->setObjectName("orbButton");
  orbBtn_->setCursor(Qt::PointingHandCursor);
  orbBtn_->setAccessibleName("Power");
  orbBtn_->setAccessibleDescription("Connects or disconnects the VPN tunnel");
  orbBtn_->setToolTip("Power");
  orbBtn_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  connect(orbBtn_, &QPushButton::clicked, this, [this] {
    if (toggleFunc) toggleFunc();
  });

  auto* dashboardOrb = new QWidget;
  dashboardOrb->setFixedHeight(kOrbSize);
  auto* orbLayers = new QStackedLayout(dashboardOrb);
  orbLayers->setStackingMode(QStackedLayout::StackAll);
  orbLayers->addWidget(orbWrapper);
  orbLayers->addWidget(orbBtn_);
  orbLayers->setCurrentWidget(orbBtn_);  // on top, to take the presses
  return dashboardOrb;
}

// LOCATION: fixed texts.
QWidget* MainWindow::BuildLocationCard() {
  auto* serverRow = new QWidget;
  auto* serverBox = new QHBoxLayout(serverRow);
  serverBox->setContentsMargins(0, 0, 0, 0);
  serverAddress_ = new QLabel(kServerAddressText);
  SetTextColor(serverAddress_, ToQColor(TextMuted));
  auto* port = new QLabel("UDP 51821");
  SetTextColor(port, ToQColor(SuccessColor));
  serverBox->addWidget(serverAddress_);
  serverBox->addStretch(1);
  serverBox->addWidget(port);
  return new Card("LOCATION", "Ashburn, VA (Primary Didud)", serverRow);
}

// DOWNLINK and UPLINK: each rate over its chart.
QGridLayout* MainWindow::BuildRateCards() {
  auto statsColumn = [](QLabel* speed, TrafficChart* chart) {
    auto* column = new QWidget;
    auto* v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(kSpacing);
    v->addWidget(speed);
    v->addWidget(chart);
    return column;
  };
  dlSpeed_ = RateLabel(nullptr);
  ulSpeed_ = RateLabel(nullptr);
  auto* statsGrid = new QGridLayout;
  statsGrid->setContentsMargins(0, 0, 0, 0);
  statsGrid->setHorizontalSpacing(kSpacing);
  statsGrid->addWidget(new Card("DOWNLINK", "", statsColumn(dlSpeed_, dlChart_)), 0, 0);
  statsGrid->addWidget(new Card("UPLINK", "", statsColumn(ulSpeed_, ulChart_)), 0, 1);
  statsGrid->setColumnStretch(0, 1);
  statsGrid->setColumnStretch(1, 1);

  return statsGrid;
}

QWidget* MainWindow::BuildProtocolsTab() {
  auto* page = new QWidget;
  auto* box = PaddedBox(page);
  protoSelect_ = new QComboBox;
  protoSelect_->addItems({"KivroVPN (Ultra Low Latency)", "WireGuard (Standard)", "OpenVPN (Legacy)"});
  protoSelect_->setCurrentIndex(0);
  protoSelect_->setMinimumHeight(36);
  protoSelect_->setAccessibleName("Network engine");
  connect(protoSelect_, &QComboBox::currentTextChanged, this, &MainWindow::onProtocolChanged);

  engineSpecs_ = new QLabel;
  engineSpecs_->setTextFormat(Qt::MarkdownText);
  engineSpecs_->setText(kEngineSpecs);
  engineSpecs_->setWordWrap(true);

  box->addWidget(SectionLabel("NETWORK ENGINE", page));
  box->addWidget(protoSelect_);
  box->addWidget(NewSeparator());
  box->addWidget(new Card("Engine Specs", "", engineSpecs_));
  box->addStretch(1);
  return page;
}

QWidget* MainWindow::BuildLogsTab() {
  auto* page = new QWidget;
  auto* box = PaddedBox(page);
  box->addWidget(SectionLabel("REAL-TIME TRAFFIC ANALYTICS", page));
  // The log is its own scroll area, scrolling both ways since lines never wrap.
  box->addWidget(logBuffer_, 1);
  return page;
}

QWidget* MainWindow::BuildSettingsTab() {
  auto* page = new QWidget;
  auto* box = PaddedBox(page);
  killSwitchCheck_ = new QCheckBox("Enable Kill-switch (iptables)");
  autoStartCheck_ = new QCheckBox("Launch on System Boot");
  trayCheck_ = new QCheckBox("Minimize to System Tray");
  connect(killSwitchCheck_, &QCheckBox::toggled, this, &MainWindow::onKillSwitchToggled);
  connect(autoStartCheck_, &QCheckBox::toggled, this, &MainWindow::onAutoStartToggled);
  connect(trayCheck_, &QCheckBox::toggled, this, &MainWindow::onTrayToggled);

  rotateBtn_ = new QPushButton("ROTATE KEYS");
  logoutBtn_ = new QPushButton(ThemeIcon("logout"), "LOGOUT OPERATOR");
  connect(rotateBtn_, &QPushButton::clicked, this, &MainWindow::onRotateKeys);
  connect(logoutBtn_, &QPushButton::clicked, this, &MainWindow::onLogout);

  box->addWidget(SectionLabel("TUNNEL OPTIONS", page));
  box->addWidget(killSwitchCheck_);
  box->addWidget(autoStartCheck_);
  box->addWidget(trayCheck_);
  box->addWidget(NewSeparator());
  box->addWidget(SectionLabel("AUTHENTICATION", page));
  box->addWidget(rotateBtn_);
  box->addStretch(1);
  box->addWidget(logoutBtn_);
  return page;
}

void MainWindow::addLog(const QString& msg) {
  AppendLogLine("[" + QTime::currentTime().toString("hh:mm:ss") + "] " + msg);
}

void MainWindow::AppendLogLine(const QString& line) {
  // Appended at the end without moving the view or the selection.
  QTextCursor cursor(logBuffer_->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(line + "\n");
}

bool UsableKeyRecord(const std::optional<account::VPNKeysResponse>& keys) {
  return keys && !keys->Server.Address.empty() && keys->Server.KivroVPNPort >= 1 && keys->Server.KivroVPNPort <= 65535;
}

void MainWindow::onKillSwitchToggled(bool b) {
  // Without a usable key record there is no server to let through; running
  // the rules anyway would cut the host off.
  if (b && !UsableKeyRecord(keys)) {
    const QString message = "no VPN key record";
    addLog("Error: " + message);
    hooks_.showError(this, message);
    return;
  }
  // The tunnel's lines say what was done, a failure of the rules included;
  // a call refused before the rules ran (polkit, no service, an address the
  // rules could not use) has no line there, so it is logged here. Either
  // way the dialog opens.
  tunnel_.setPanelKillSwitch(b, b ? keys->Server.Address : std::string(),
                             [handoff = handoff_, this](base::Status status) {
                               if (status) return;
                               const base::Error& e = status.error();
                               const bool refused = e.Is(base::ErrorKind::Denied) || e.Is(base::ErrorKind::Invalid) ||
                                                    e.Is(base::ErrorKind::Busy) || e.Is(base::ErrorKind::Unreachable);
                               handoff->Post([this, refused, message = ToQString(e.message())] {
                                 if (refused) addLog("Error: " + message);
                                 hooks_.showError(this, message);
                               });
                             });
}

void MainWindow::onAutoStartToggled(bool b) {
  base::Status status = hooks_.setAutoStart(b);
  if (!status) {
    addLog("Autostart Error: " + ToQString(status.error().message()));
    return;
  }
  addLog(b ? QStringLiteral("\U0001F680 Added to Startup") : QStringLiteral("\U0001F6D1 Removed from Startup"));
}

void MainWindow::onTrayToggled(bool) {}

void MainWindow::onProtocolChanged(const QString&) {}

void MainWindow::onRotateKeys() { addLog("Rotating keys via API..."); }

void MainWindow::onLogout() { close(); }

MainWindow* OpenMainWindow(std::optional<account::VPNKeysResponse> keys, MainWindowHooks hooks) {
  auto* w = new MainWindow(std::move(keys), std::move(hooks));
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->show();
  w->addLog("Tarsel v4 Online. System Ready.");
  return w;
}

MainWindow* showMainWindow(const account::Settings& settings, const account::LoginResponse& login,
                           MainWindowHooks hooks) {
  std::optional<account::VPNKeysResponse> keys;
  if (auto record = account::fetchVPNKeys(settings, login.Token)) keys = std::move(*record);
  return OpenMainWindow(std::move(keys), std::move(hooks));
}

}  // namespace gui
