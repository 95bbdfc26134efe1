#include "service/tunnel_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <semaphore>

#include "firewall/saved_tables_linux.h"
#include "support/eventually.h"
#include "support/recording_runner.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using testsupport::Eventually;

const ConnectRequest kRequest{.serverAddress = "vpn.example", .port = 51820, .clientAddress = "10.9.0.2"};

// Tunnel clients whose connect answers `result`, optionally after the test
// lets it go; every request and call is counted.
struct FakeTunnels {
  std::mutex mu;  // guards requests and result
  std::vector<ConnectRequest> requests;
  base::Status result;
  std::atomic<bool> hold{false};
  std::binary_semaphore release{0};
  std::atomic<int> disconnects{0};

  NewTunnelFunc New() {
    return [this](const ConnectRequest& request) {
      {
        std::lock_guard lock(mu);
        requests.push_back(request);
      }
      return TunnelClient{
          .connect =
              [this] {
                if (hold) release.acquire();
                std::lock_guard lock(mu);
                return result;
              },
          .disconnect = [this] { ++disconnects; },
          .stats =
              [] {
                return std::pair<int64_t, int64_t>{1200, 3400};
              },
      };
    };
  }
  size_t Requests() {
    std::lock_guard lock(mu);
    return requests.size();
  }
};

class TunnelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kivro-service-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_ = root_ + "/run";
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
  }
  void TearDown() override { fs::remove_all(root_); }

  // `run` names the run the panel's lock is recorded for; empty: this one.
  std::unique_ptr<TunnelService> Make(std::string run = "") {
    firewall::Host host{
        .runner = rec.Runner(),
        .saveFolder = folder_ + "/fw",
        .hasIPv6 = [] { return false; },
        .resolveIPv4 = [](const std::string&) -> base::Result<std::string> { return std::string("198.18.0.1"); },
        .note = [](std::string_view) {}};
    if (!run.empty()) host.run = run;
    auto s = std::make_unique<TunnelService>(ServiceSettings{
        .newTunnel = tunnels.New(),
        .panelHost = std::move(host),
        .stateFolder = folder_,
    });
    s->SetListeners(
        [this](const StateView& v) {
          std::lock_guard lock(mu);
          states.push_back(std::string(StateName(v.state)) + (v.clientAddress.empty() ? "" : " " + v.clientAddress) +
                           (v.error.empty() ? "" : ": " + v.error));
        },
        [this](const std::string& line) {
          std::lock_guard lock(mu);
          lines.push_back(line.substr(line.find(' ') + 1));
        });
    return s;
  }
  std::vector<std::string> States() {
    std::lock_guard lock(mu);
    return states;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }

  FakeTunnels tunnels;
  testsupport::RecordingRunner rec;
  std::string root_, folder_;
  std::mutex mu;  // guards states and lines
  std::vector<std::string> states, lines;
};

TEST_F(TunnelServiceTest, ConnectAndDisconnectWithTheirLinesAndCounters) {
  auto s = Make();
  ASSERT_TRUE(s->Connect(kRequest));
  s->Drain();
  EXPECT_EQ(s->State().state, TunnelState::kConnected);
  EXPECT_EQ(s->State().clientAddress, "10.9.0.2");
  EXPECT_EQ(s->GetStats(), (std::pair<int64_t, int64_t>{1200, 3400}));
  ASSERT_TRUE(s->Disconnect());
  s->Drain();
  EXPECT_EQ(tunnels.disconnects, 1);
  EXPECT_EQ(s->GetStats(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(States(),
            (std::vector<std::string>{"connecting 10.9.0.2", "connected 10.9.0.2", "disconnecting 10.9.0.2", "idle"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Initializing KivroVPN Protocol...", "Tunnel established at 10.9.0.x",
                                               "Shutdown complete."}));
  // Windows that open later read the same lines.
  auto kept = s->Activity();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_TRUE(kept[0].ends_with("] Initializing KivroVPN Protocol...")) << kept[0];
  EXPECT_EQ(kept[0].size(), std::string("[hh:mm:ss] Initializing KivroVPN Protocol...").size());
}

// A request the tunnel could not use, or one while a tunnel is on its way,
// is refused before anything starts.
TEST_F(TunnelServiceTest, ABadOrSecondConnectChangesNothing) {
  auto s = Make();
  struct Case {
    ConnectRequest request;
    std::string message;
  };
  const Case cases[] = {
      {{"", 51820, "10.9.0.2"}, "server address \"\" is not an IPv4 address or a host name"},
      {{"vpn.example;reboot", 51820, "10.9.0.2"},
       "server address \"vpn.example;reboot\" is not an IPv4 address or a host name"},
      {{"-vpn.example", 51820, "10.9.0.2"}, "server address \"-vpn.example\" is not an IPv4 address or a host name"},
      {{"198.18.0.1", 0, "10.9.0.2"}, "port 0 is not in 1..65535"},
      {{"198.18.0.1", 65536, "10.9.0.2"}, "port 65536 is not in 1..65535"},
      {{"198.18.0.1", 51820, "10.9.0"}, "client address \"10.9.0\" is not an IPv4 address"},
      {{"198.18.0.1", 51820, "vpn.example"}, "client address \"vpn.example\" is not an IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto st = s->Connect(c.request);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(st.error().Is(base::ErrorKind::Invalid));
  }
  s->Drain();
  EXPECT_EQ(tunnels.Requests(), 0u);
  EXPECT_EQ(s->State().state, TunnelState::kIdle);
  EXPECT_TRUE(States().empty());

  tunnels.hold = true;
  ASSERT_TRUE(s->Connect(kRequest));
  auto second = s->Connect({"198.18.0.9", 51820, "10.9.0.3"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "the tunnel is connecting");
  EXPECT_TRUE(second.error().Is(base::ErrorKind::Busy));
  tunnels.release.release();
  s->Drain();
  EXPECT_EQ(tunnels.Requests(), 1u);
  EXPECT_EQ(s->State().state, TunnelState::kConnected);
  auto third = s->Connect(kRequest);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "the tunnel is connected");
}

TEST_F(TunnelServiceTest, AFailedConnectIsShownAndTheNextMayTry) {
  auto s = Make();
  tunnels.result = base::Fail("dial udp 198.18.0.1:51820: connection refused");
  ASSERT_TRUE(s->Connect(kRequest));
  s->Drain();
  EXPECT_EQ(s->State().state, TunnelState::kFailed);
  EXPECT_EQ(s->State().error, "dial udp 198.18.0.1:51820: connection refused");
  EXPECT_EQ(Lines().back(), "Error: dial udp 198.18.0.1:51820: connection refused");
  tunnels.result = {};
  ASSERT_TRUE(s->Connect(kRequest));
  s->Drain();
  EXPECT_EQ(s->State().state, TunnelState::kConnected);
  // Disconnecting a failed tunnel only clears the failure.
  tunnels.result = base::Fail("again");
  ASSERT_TRUE(s->Disconnect());
  s->Drain();
  ASSERT_TRUE(s->Connect(kRequest));
  s->Drain();
  ASSERT_TRUE(s->Disconnect());
  s->Drain();
  EXPECT_EQ(s->State().state, TunnelState::kIdle);
  EXPECT_EQ(tunnels.disconnects, 1);
}

// The tunnel the user last asked for comes back with a new service (one that
// died and was started again); one the user took down stays down. The record
// holds the three fields only, in a folder that is root's alone.
TEST_F(TunnelServiceTest, ARestartBringsBackWhatWasAskedLast) {
  {
    auto s = Make();
    ASSERT_TRUE(s->Connect(kRequest));
    s->Drain();
  }  // gone without a disconnect
  auto path = firewall::NamespaceId();
  ASSERT_TRUE(path);
  const std::string record = folder_ + "/tunnel-" + *path;
  std::ifstream in(record);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "vpn.example 51820 10.9.0.2\n");
  struct stat st {};
  ASSERT_EQ(stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto again = Make();
  again->Restore();
  again->Drain();
  EXPECT_EQ(again->State().state, TunnelState::kConnected);
  ASSERT_EQ(tunnels.Requests(), 2u);
  EXPECT_EQ(tunnels.requests[1].serverAddress, "vpn.example");
  ASSERT_TRUE(again->Disconnect());
  again->Drain();
  EXPECT_FALSE(fs::exists(record));
  again.reset();

  auto third = Make();
  third->Restore();
  third->Drain();
  EXPECT_EQ(third->State().state, TunnelState::kIdle);
  EXPECT_EQ(tunnels.Requests(), 2u);

  // A record in a folder others may write is not read.
  ASSERT_TRUE(firewall::WritePrivateFile(record, "198.18.0.66 51820 10.9.0.2\n"));
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  third->Restore();
  third->Drain();
  EXPECT_EQ(tunnels.Requests(), 2u);
  EXPECT_NE(Lines().back().find("mode 0755"), std::string::npos) << Lines().back();
}

TEST_F(TunnelServiceTest, ThePanelSwitchRunsItsRulesAndSaysSo) {
  auto s = Make();
  auto bad = s->SetPanelKillSwitch(true, "vpn example");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(base::ErrorKind::Invalid));
  EXPECT_TRUE(rec.Calls().empty());

  auto on = s->SetPanelKillSwitch(true, "vpn.example");
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(s->PanelKillSwitch());
  auto calls = rec.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      testsupport::Argv{"iptables", "-A", "OUTPUT", "-d", "198.18.0.1", "-j", "ACCEPT"}),
            calls.end());
  EXPECT_EQ(Lines().back(), "\U0001F512 Kill-switch ENGAGED");
  ASSERT_TRUE(s->SetPanelKillSwitch(false, ""));
  EXPECT_FALSE(s->PanelKillSwitch());
  EXPECT_EQ(Lines().back(), "\U0001F513 Kill-switch DISENGAGED");

  rec.answer = [](const testsupport::Argv&, size_t) { return testsupport::Failed("no", "exit status 4"); };
  auto failed = s->SetPanelKillSwitch(true, "vpn.example");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(s->PanelKillSwitch());
  EXPECT_EQ(Lines().back(), "Error: " + failed.error().message());
}

// The switch's caller does not wait behind a connect: the call returns at
// once, and its outcome comes from the worker once the connect is through
// and the rules ran. A refused call never calls back.
TEST_F(TunnelServiceTest, ThePanelSwitchAnswersFromTheWorkerWhenItsRulesRan) {
  auto s = Make();
  tunnels.hold = true;
  ASSERT_TRUE(s->Connect(kRequest));
  std::mutex doneMu;  // guards outcome
  std::optional<base::Status> outcome;
  auto done = [&](base::Status st) {
    std::lock_guard lock(doneMu);
    outcome = std::move(st);
  };
  auto answered = [&] {
    std::lock_guard lock(doneMu);
    return outcome.has_value();
  };
  ASSERT_TRUE(s->SetPanelKillSwitch(true, "vpn.example", done));
  EXPECT_FALSE(answered()) << "the rules wait behind the connect";
  EXPECT_FALSE(s->PanelKillSwitch());
  EXPECT_TRUE(rec.Calls().empty());

  tunnels.release.release();
  ASSERT_TRUE(Eventually(answered));
  {
    std::lock_guard lock(doneMu);
    EXPECT_TRUE(*outcome) << outcome->error().message();
  }
  EXPECT_TRUE(s->PanelKillSwitch());
  EXPECT_FALSE(rec.Calls().empty());

  bool called = false;
  auto refused = s->SetPanelKillSwitch(true, "vpn example", [&](base::Status) { called = true; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::ErrorKind::Invalid));
  s->Drain();
  EXPECT_FALSE(called);
}

// What the user asked of the settings tab's switch outlives the service: a
// killed service's lock is taken over as it stands (no rule goes in twice),
// a stop lets go of it and the next start puts it back, and a switch the
// user turned off stays off.
TEST_F(TunnelServiceTest, ThePanelSwitchIsTakenOverAfterAKillAndBackAfterAStop) {
  auto ruleChanges = [this] {
    std::vector<testsupport::Argv> changes;
    for (const auto& argv : rec.Calls()) {
      if (argv.size() > 1 && (argv[1] == "-A" || argv[1] == "-P")) changes.push_back(argv);
    }
    return changes;
  };
  {
    auto killed = Make("4194304:1");  // a run that is not running any more
    ASSERT_TRUE(killed->SetPanelKillSwitch(true, "vpn.example"));
  }  // gone without a stop
  rec.Clear();
  auto s = Make();
  EXPECT_FALSE(s->PanelKillSwitch());
  s->Restore();
  s->Drain();
  EXPECT_TRUE(s->PanelKillSwitch());
  EXPECT_EQ(ruleChanges(), std::vector<testsupport::Argv>{});
  EXPECT_EQ(Lines().back(), "The settings tab's kill switch held while the service was down; it stays on");

  s->Shutdown();
  EXPECT_FALSE(s->PanelKillSwitch());
  EXPECT_EQ(Lines().back(), "\U0001F513 Kill-switch DISENGAGED");
  s.reset();
  rec.Clear();
  s = Make();
  s->Restore();
  s->Drain();
  EXPECT_TRUE(s->PanelKillSwitch());
  const auto changes = ruleChanges();
  EXPECT_NE(std::find(changes.begin(), changes.end(),
                      testsupport::Argv{"iptables", "-A", "OUTPUT", "-d", "198.18.0.1", "-j", "ACCEPT"}),
            changes.end());

  ASSERT_TRUE(s->SetPanelKillSwitch(false, ""));
  s.reset();
  s = Make();
  s->Restore();
  s->Drain();
  EXPECT_FALSE(s->PanelKillSwitch());
}

}  // namespace
}  // namespace service
