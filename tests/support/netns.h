// Network namespaces for tests that need root. Everything a test builds here
// is torn down by destructors, also when an assertion fails half-way, and
// the root namespace's links, addresses and packet filter are never touched.
//
//   TEST(Tunnel, Works) {
//     KIVRO_REQUIRE_NETNS();                                  // skips unless root
//     auto server = netns::Namespace::Create("srv");          // "kvt-<pid>-srv", lo up
//     auto client = netns::Namespace::Create("cli");
//     ASSERT_TRUE(server && client);
//     auto link = netns::Connect(**server, **client, 1);      // veth: 198.18.1.1/24 <-> 198.18.1.2/24
//     ASSERT_TRUE(link) << link.error().message();
//
//     // A program in the background, inside a namespace, output to a log:
//     auto proc = netns::Process::Start(**server, {KIVRO_SERVER_BIN, "--listen", "198.18.1.1:51820"});
//     ASSERT_TRUE(proc && (*proc)->WaitForLog("listening", 5s)) << (*proc)->Log();
//
//     // A command inside a namespace (ip netns exec), output captured:
//     auto ping = (*client)->Run({"ping", "-c1", "-W1", "198.18.1.1"});
//     EXPECT_TRUE(ping.status) << ping.output;
//
//     // In-process code inside a namespace: the calling thread moves in until
//     // the guard dies. Sockets, TUN devices and child processes (iptables, ip)
//     // made by this thread, and threads it starts, belong to the namespace.
//     {
//       auto in = (*client)->Enter();
//       ASSERT_TRUE(in);
//       ... client.Connect() ...
//     }
//     EXPECT_EQ((*proc)->Stop(), 0);                          // SIGTERM, bounded wait, exit code
//   }
//
// A client inside a namespace must not reach the host's systemd-resolved
// (D-Bus is not namespaced): put a stand-in `resolvectl` first on its PATH,
//   netns::TempDir bin;  auto calls = netns::WriteResolvectlStub(bin.path());
// and either start the client with Process::Options{.pathPrefix = {bin.path()}}
// or, for in-process code, hand it a runner from netns::PathRunner(bin.path()).
// Declare processes after the namespaces they run in, so they stop first;
// the namespace's destructor still kills anything left inside it. A test
// binary killed outright leaves its "kvt-<pid>-*" namespaces behind:
// `ip netns list` shows them, `ip netns del NAME` removes them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command.h"
#include "base/error.h"

namespace netns {

using Argv = std::vector<std::string>;

// Why namespace tests cannot run on this host ("" when they can): not root,
// no `ip`, or namespaces cannot be made (a container without the right).
std::string SkipReason();

#define KIVRO_REQUIRE_NETNS()                                       \
  do {                                                              \
    if (auto kivroWhy = ::netns::SkipReason(); !kivroWhy.empty()) { \
      GTEST_SKIP() << "needs network namespaces: " << kivroWhy;     \
    }                                                               \
  } while (0)

class Namespace {
 public:
  // Creates "kvt-<pid>-<tag>" with its loopback up.
  static base::Result<std::unique_ptr<Namespace>> Create(std::string_view tag);
  // Kills whatever still runs inside, removes the kill switch records left
  // for it under /run/kivrovpn, and deletes the namespace (its veth ends and
  // TUN interfaces go with it).
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  const std::string& name() const { return name_; }

  // `ip netns exec <name> argv...`, standard output and error captured.
  base::CommandResult Run(const Argv& argv) const;
  // Run as a status whose error holds the command, the cause and the output.
  base::Status Check(const Argv& argv) const;

  // Moves the calling thread into the namespace; the destructor moves it
  // back to where it was. Only this thread moves.
  class Entered {
   public:
    Entered(Entered&& other) noexcept;
    Entered& operator=(Entered&&) = delete;
    ~Entered();

   private:
    friend class Namespace;
    explicit Entered(int original) : original_(original) {}
    int original_ = -1;  // the thread's previous namespace
  };
  [[nodiscard]] base::Result<Entered> Enter() const;

  // "netns-<cookie>": the name the kill switches give this namespace's
  // records under /run/kivrovpn.
  [[nodiscard]] base::Result<std::string> Id() const;

 private:
  explicit Namespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

struct Link {
  std::string aInterface, bInterface;  // "kva<subnet>" in a, "kvb<subnet>" in b
  std::string aAddress, bAddress;      // "198.18.<subnet>.1", "198.18.<subnet>.2" (no prefix)
};

// A veth pair between a and b with 198.18.<subnet>.1/24 in a and .2/24 in b,
// both up. subnet 0 to 255, distinct per pair.
base::Result<Link> Connect(Namespace& a, Namespace& b, int subnet);

// A program running inside a namespace under `timeout`, so that it never
// outlives the test by more than Options::limit, with standard output and
// standard error in a log file that the object removes.
class Process {
 public:
  struct Options {
    std::vector<std::string> pathPrefix;  // directories searched before the usual PATH
    std::vector<std::string> env;         // extra NAME=VALUE entries
    std::chrono::seconds limit{120};      // TERM after this, KILL 5 s later
  };
  static base::Result<std::unique_ptr<Process>> Start(const Namespace& ns, const Argv& argv, Options options);
  static base::Result<std::unique_ptr<Process>> Start(const Namespace& ns, const Argv& argv) {
    return Start(ns, argv, Options{});
  }
  // Stop() unless already stopped.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `signal`, waits up to `grace`, then kills. Returns the exit code,
  // or 128 + signal number when a signal ended it. Later calls return the
  // same value.
  int Stop(int signal = 15 /* SIGTERM */, std::chrono::milliseconds grace = std::chrono::seconds(5));
  // The exit code once the program ended by itself within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Everything written so far.
  std::string Log() const;
  // Polls the log until it contains `text`; false after `limit`.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds limit) const;

 private:
  Process(pid_t pid, std::string logPath) : pid_(pid), logPath_(std::move(logPath)) {}
  std::optional<int> Reap(bool block);
  pid_t pid_;
  std::string logPath_;
  std::optional<int> exit_;
};

// A fresh directory under /tmp, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes an executable `resolvectl` into dir that appends its arguments, one
// call per line, to dir/resolvectl.log and exits 0. Returns the log's path.
base::Result<std::string> WriteResolvectlStub(const std::string& dir);

// A command runner that searches `dir` before the usual PATH, for in-process
// code that takes a base::CommandRunner (e.g. tun::Manager's SetDNS).
base::CommandRunner PathRunner(std::string dir);

// PATH with a directory in front while it lives, for in-process code that
// runs host tools by name through the default runner; the old value comes
// back at its end.
class PathPrefix {
 public:
  explicit PathPrefix(const std::string& dir);
  ~PathPrefix();
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The usual shape of a tunnel test: a server and a client namespace joined by
// a veth pair (server 198.18.<subnet>.1, client .2), and a directory holding
// a stand-in resolvectl for the client's search path. Declare processes
// after it, so they stop before the namespaces go.
struct TwoHosts {
  std::unique_ptr<Namespace> server, client;
  Link link;
  TempDir bin;
  std::string resolvectlLog;

  [[nodiscard]] base::Status Init(int subnet, std::string_view serverTag = "srv", std::string_view clientTag = "cli");
  // kivrovpn-server on the server end, once it listens on `port`.
  [[nodiscard]] base::Result<std::unique_ptr<Process>> StartServer(const std::string& port = "51820") const;
  // kivrovpn-tunnel on the client end towards the server's `port`, as
  // 10.9.0.2, with `bin` (the stand-in resolvectl) first on its search path
  // unless options name other directories; `wrap` runs in front of it. Does
  // not wait for it to connect.
  [[nodiscard]] base::Result<std::unique_ptr<Process>> StartClient(const std::string& port = "51820",
                                                                   Process::Options options = {}, Argv wrap = {}) const;
};

// The whole contents of a file, "" when it cannot be read.
std::string ReadFile(const std::string& path);

// A filter table's rules and policies as `save` (iptables-save or
// ip6tables-save) prints them inside ns, without comment lines and packet
// counters; "" when it cannot be read.
std::string FilterTable(const Namespace& ns, const char* save);

// A firewall of the host's own inside ns, in both families: FORWARD at DROP,
// a chain HOST-OWN that rejects TCP port 9, jumped to from OUTPUT, and SSH
// accepted on INPUT.
[[nodiscard]] base::Status AddHostFirewall(const Namespace& ns);

}  // namespace netns
