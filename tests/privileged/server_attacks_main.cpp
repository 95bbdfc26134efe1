// kivro_server_attacks SERVER_BIN ATTACK [SERVER_FLAG...]: one attack of
// server_attacks.h against the given server program, in namespaces of its
// own (root), and one RESULT line of what it saw. For comparing builds:
// the same driver against an older server and a newer one. Killed
// outright it leaves its "kvt-<pid>-asrv" and "-acli" namespaces behind
// (`ip netns del` them), as a test binary does.
//
//   table    the table filled from 16 addresses with empty data packets; a real client connects
//   hellos   forged ClientHellos (SOURCES=256 addresses, RATE=3000 a second); a returning and a new client,
//            RTT_MS=150 away, TRIALS=5 handshakes of the returning client
//   memory   SESSIONS=16 sessions of 66,000 empty data packets each; the server's resident set
//   replay   a client's first packet sent again from a new address after 70,000 more and 2.5 s idle
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "privileged/server_attacks.h"

namespace {

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: kivro_server_attacks SERVER_BIN table|hellos|memory|replay [SERVER_FLAG...]\n";
    return 2;
  }
  if (auto why = netns::SkipReason(); !why.empty()) {
    std::cerr << "needs network namespaces: " << why << "\n";
    return 2;
  }
  const std::string bin = argv[1], attack = argv[2];
  const netns::Argv flags(argv + 3, argv + argc);
  attacks::Bed bed;
  if (auto st = bed.Init(40, bin, flags); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  const std::string head = fmt::format("RESULT attack={} server={}", attack, bin);
  if (attack == "table") {
    auto r = attacks::FillTable(bed, 16, 16, 3);
    std::cout << fmt::format("{} flood_sessions={} real_connected={} real_attempts={}\n", head, r.sessions, r.connected,
                             r.attempts);
  } else if (attack == "hellos") {
    auto r = attacks::FloodHellos(bed, EnvInt("SOURCES", 256), EnvInt("RATE", 3000), EnvInt("TRIALS", 5), 5,
                                  std::chrono::seconds(1), std::chrono::milliseconds(EnvInt("RTT_MS", 150)));
    std::cout << fmt::format("{} sources={} rtt_ms={} sent_per_s={:.0f} returning_attempts={} newcomer_attempts={}\n",
                             head, EnvInt("SOURCES", 256), EnvInt("RTT_MS", 150), r.sentPerSecond,
                             fmt::join(r.returning, ","), r.newcomer);
    std::cout << "last load line: " << r.lastLoadLine << "\n";
  } else if (attack == "memory") {
    const long idle = bed.ServerRssKiB();
    auto r = attacks::FillReplayRecords(bed, EnvInt("SESSIONS", 16), 66000);
    std::cout << fmt::format(
        "{} sessions={} rss_idle_kib={} rss_before_kib={} rss_after_kib={} growth_kib={} drops={}\n", head,
        EnvInt("SESSIONS", 16), idle, r.rssBeforeKiB, r.rssAfterKiB, r.rssAfterKiB - r.rssBeforeKiB, r.drops);
    std::cout << "start-up: " << [&] {
      const std::string log = bed.server->Log();
      auto at = log.find("replay records");
      return at == std::string::npos ? std::string("(no replay records line)")
                                     : log.substr(at, log.find('\n', at) - at);
    }() << "\n";
  } else if (attack == "replay") {
    auto r = attacks::ReplayOldPacket(bed, 70000, std::chrono::milliseconds(2500));
    std::cout << fmt::format("{} moved={} at_attacker={} downstream_at_attacker={} client_answered={} drops={}\n", head,
                             r.moved, r.atAttacker, r.downstream, r.clientAnswered, r.drops);
  } else {
    std::cerr << "unknown attack " << attack << "\n";
    return 2;
  }
  return 0;
}
