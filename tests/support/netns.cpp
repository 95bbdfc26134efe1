/*
 * Builds throwaway network namespaces with the `ip` tool, joins them with veth pairs and runs
 * programs or the calling thread inside them. Failures travel back as base::Status or base::Result
 * with the failing command's output, and cleanup sits in destructors, so an early return still
 * tears down what was already made. A namespace comes first, then its links, then the processes in
 * it, and destruction must run the other way round. Names carry the pid of the test binary, which
 * keeps binaries running side by side apart.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "firewall/killswitch_linux.h"

extern char** environ;

namespace netns {
namespace {

using namespace std::chrono_literals;

// Started programs get this list as their PATH, behind any prefix directories, so the PATH of the
// test binary does not influence what they find.
constexpr const char* kStandardPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Numbers the log files, so that processes started by one test binary, even from several threads,
// do not write to the same log.
std::atomic<int> counter{0};

base::Status CheckCommand(const Argv& argv) {
  auto r = base::RunCommand(argv, base::Output::Capture);
  if (!r.status) {
    return base::Fail(fmt::format("{}: {}: {}", base::FormatArgv(argv), r.status.error().message(), r.output));
  }
  return {};
}

// Uses the shell's convention: a program killed by SIGKILL (9) gives 128 + 9 = 137. A status that
// is neither an exit nor a death by signal gives -1.
int ExitCode(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

// The probe runs once and its answer is kept for the life of the process. Root alone proves
// little, since a container may forbid namespaces, so one is really made and deleted.
std::string SkipReason() {
  static const std::string reason = []() -> std::string {
    if (geteuid() != 0) return "not running as root";
    if (!base::RunCommand({"ip", "-V"}, base::Output::Discard).status) return "`ip` (iproute2) is missing";
    std::string probe = fmt::format("kvt-{}-probe", getpid());
    auto made = base::RunCommand({"ip", "netns", "add", probe}, base::Output::Capture);
    if (!made.status) return "cannot create a network namespace: " + made.output;
    (void)base::RunCommand({"ip", "netns", "del", probe}, base::Output::Discard);
    return "";
  }();
  return reason;
}

// Tags must differ between namespaces alive at the same time in one process: a second one with the
// same tag would delete the first by name before making its own.
base::Result<std::unique_ptr<Namespace>> Namespace::Create(std::string_view tag) {
  std::string name = fmt::format("kvt-{}-{}", getpid(), tag);
  // A namespace left behind by an earlier run of this pid would be reused.
  (void)base::RunCommand({"ip", "netns", "del", name}, base::Output::Discard);
  if (auto st = CheckCommand({"ip", "netns", "add", name}); !st) return base::Fail(st.error());
  // Ownership starts before loopback is brought up, so a failure on the next step still deletes
  // the namespace.
  std::unique_ptr<Namespace> ns(new Namespace(name));
  if (auto st = CheckCommand({"ip", "-n", name, "link", "set", "lo", "up"}); !st) return base::Fail(st.error());
  return ns;
}

Namespace::~Namespace() {
  // Only processes that tests started can be inside a namespace made here.
  auto pids = base::RunCommand({"ip", "netns", "pids", name_}, base::Output::Capture);
  // Reading stops at the first word that is not a number, so empty output or an error text kills
  // nothing.
  std::istringstream in(pids.output);
  for (pid_t pid; in >> pid;) kill(pid, SIGKILL);
  // Records and instance locks left for this namespace (a program killed
  // while it held them) would only fill the folder: the namespace's cookie
  // never comes back.
  if (auto id = Id()) {
    // With an error code passed in, a folder that does not exist gives an empty loop instead of an
    // exception.
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(firewall::kSaveFolder, ignored)) {
      const std::string name = e.path().filename().string();
      // The separator after the id matters: without it, the id netns-12 would also match records
      // of netns-123.
      if (name.starts_with(*id + "-") || name.starts_with("instance-" + *id + ".") || name == "tunnel-" + *id ||
          name == "panel-" + *id) {
        std::filesystem::remove(e.path(), ignored);
      }
    }
  }
  (void)base::RunCommand({"ip", "netns", "del", name_}, base::Output::Discard);
}

base::CommandResult Namespace::Run(const Argv& argv) const {
  Argv full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return base::RunCommand(full, base::Output::Capture);
}

base::Status Namespace::Check(const Argv& argv) const {
  auto r = Run(argv);
  if (!r.status) {
    return base::Fail(
        fmt::format("in {}: {}: {}: {}", name_, base::FormatArgv(argv), r.status.error().message(), r.output));
  }
  return {};
}

// The id is that of the calling thread's current namespace, so the thread moves in first; the
// guard moves it back only after the return value has been made.
base::Result<std::string> Namespace::Id() const {
  auto in = Enter();
  if (!in) return base::Fail(in.error());
  return firewall::NamespaceId();
}

// Opens thread-self because setns moves a single thread, while /proc/self would show the main
// thread's namespace. The way back is opened before the move, and the guard must be destroyed on
// the thread that called this.
base::Result<Namespace::Entered> Namespace::Enter() const {
  int original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original < 0) return base::Fail(base::Error::FromErrno("open /proc/thread-self/ns/net", errno));
  std::string path = "/var/run/netns/" + name_;
  int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) {
    // Saved at once, because close may overwrite errno.
    int err = errno;
    close(original);
    return base::Fail(base::Error::FromErrno("open " + path, err));
  }
  int rc = setns(target, CLONE_NEWNET);
  int err = errno;
  close(target);
  if (rc != 0) {
    close(original);
    return base::Fail(base::Error::FromErrno("setns", err));
  }
  return Entered(original);
}

// The moved-from guard gets -1, so only one object switches the thread back and closes the
// descriptor.
Namespace::Entered::Entered(Entered&& other) noexcept : original_(other.original_) { other.original_ = -1; }

Namespace::Entered::~Entered() {
  if (original_ < 0) return;
  if (setns(original_, CLONE_NEWNET) != 0) {
    // Carrying on in the wrong namespace could touch the host: stop here.
    perror("setns back to the original network namespace");
    std::abort();
  }
  close(original_);
}

base::Result<Link> Connect(Namespace& a, Namespace& b, int subnet) {
  Link link;
  link.aInterface = fmt::format("kva{}", subnet);
  link.bInterface = fmt::format("kvb{}", subnet);
  link.aAddress = fmt::format("198.18.{}.1", subnet);
  link.bAddress = fmt::format("198.18.{}.2", subnet);
  // Made inside a with its peer placed straight into b: the pair never
  // appears in the root namespace.
  const std::vector<Argv> steps = {
      {"ip", "-n", a.name(), "link", "add", link.aInterface, "type", "veth", "peer", "name", link.bInterface, "netns",
       b.name()},
      {"ip", "-n", a.name(), "addr", "add", link.aAddress + "/24", "dev", link.aInterface},
      {"ip", "-n", b.name(), "addr", "add", link.bAddress + "/24", "dev", link.bInterface},
      {"ip", "-n", a.name(), "link", "set", link.aInterface, "up"},
      {"ip", "-n", b.name(), "link", "set", link.bInterface, "up"},
  };
  for (const auto& argv : steps) {
    if (auto st = CheckCommand(argv); !st) return base::Fail(st.error());
  }
  return link;
}

// The command nests as timeout, ip netns exec, env, then the program. Success therefore means only
// that `timeout` started; a program that cannot be found shows up later, in the exit code and the
// log.
base::Result<std::unique_ptr<Process>> Process::Start(const Namespace& ns, const Argv& argv, Options options) {
  if (argv.empty()) return base::Fail("no program to start");
  std::string logPath = fmt::format("/tmp/kvt-{}-{}.log", getpid(), counter++);
  std::string path;
  // Each directory ends with a colon, so /a and /b give "/a:/b:" in front of the standard list.
  for (const auto& dir : options.pathPrefix) path += dir + ":";
  path += kStandardPath;

  Argv full = {"timeout", "-k",  "5",           std::to_string(options.limit.count()), "ip", "netns", "exec",
               ns.name(), "env", "PATH=" + path};
  // These entries must stand between env and the program, where env reads them as assignments; one
  // that sets PATH again overrides the one above.
  full.insert(full.end(), options.env.begin(), options.env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  // Holds pointers into the strings of `full`, which must not change or go away before the spawn.
  std::vector<char*> args;
  for (auto& s : full) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits blocked and ignored signals. Resetting both makes SIGTERM work in it whatever
  // the test binary has set.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return base::Fail(base::Error::FromErrno("spawn " + argv[0], rc));
  return std::unique_ptr<Process>(new Process(pid, logPath));
}

// The log file goes with the object, so a test that wants its text must read Log() before this.
Process::~Process() {
  Stop(SIGKILL, 5s);
  unlink(logPath_.c_str());
}

namespace {

// `timeout` leads a process group of its own with the program in it, so a
// kill of the group reaches the program even when `timeout` cannot pass it on.
void KillGroup(pid_t leader, int signal) {
  // Right after the spawn `timeout` may not have made its group yet; the group kill then fails and
  // the signal goes to the process alone.
  if (kill(-leader, signal) != 0) kill(leader, signal);
}

}  // namespace

// Once waitpid has collected the child, its pid may be given to another process, so the result is
// stored and the pid is not waited for again. Without blocking, a child still running gives
// nullopt.
std::optional<int> Process::Reap(bool block) {
  if (exit_) return exit_;
  int wstatus = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &wstatus, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) exit_ = ExitCode(wstatus);
  if (r < 0) exit_ = -1;  // not our child any more: nothing to wait for
  return exit_;
}

// Looks before checking the time, so a limit of zero still reports a program that has already
// ended.
std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto code = Reap(false)) return code;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// A program that has already ended gets no signal and its stored code is returned. If the grace
// period passes, the code is that of the forced kill, normally 137.
int Process::Stop(int signal, std::chrono::milliseconds grace) {
  if (auto code = Reap(false)) return *code;
  // `timeout` passes the signal on to the program and ends the way it ended.
  if (signal == SIGKILL) {
    KillGroup(pid_, SIGKILL);
  } else {
    kill(pid_, signal);
  }
  if (auto code = Wait(grace)) return *code;
  KillGroup(pid_, SIGKILL);
  // The blocking call leaves a value in each outcome, either the child's code or -1, so it can be
  // dereferenced.
  return *Reap(true);
}

std::string Process::Log() const { return ReadFile(logPath_); }

// Reads the whole log again on each round, so text written in several pieces is still found. It
// watches only the log: if the program ends without writing the text, the wait runs to its limit.
bool Process::WaitForLog(std::string_view text, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// mkdtemp writes the final name into the array. On failure path_ stays empty, which tells the
// destructor to remove nothing.
TempDir::TempDir() {
  char tmpl[] = "/tmp/kvt-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Stops at the first failure; whatever was made by then is already held by members and goes when
// the struct does.
base::Status TwoHosts::Init(int subnet, std::string_view serverTag, std::string_view clientTag) {
  auto s = Namespace::Create(serverTag);
  if (!s) return base::Fail(s.error());
  server = std::move(*s);
  auto c = Namespace::Create(clientTag);
  if (!c) return base::Fail(c.error());
  client = std::move(*c);
  auto l = Connect(*server, *client, subnet);
  if (!l) return base::Fail(l.error());
  link = *l;
  auto stub = WriteResolvectlStub(bin.path());
  if (!stub) return base::Fail(stub.error());
  resolvectlLog = *stub;
  return {};
}

base::Result<std::unique_ptr<Process>> TwoHosts::StartServer(const std::string& port) const {
#ifdef KIVRO_SERVER_BIN
  auto p = Process::Start(*server, {KIVRO_SERVER_BIN, "--listen", link.aAddress + ":" + port});
  if (!p) return p;
  // On a timeout the error takes in the log first; then p goes out of scope, which kills the
  // server and removes that log.
  if (!(*p)->WaitForLog("listening", std::chrono::seconds(5))) {
    return base::Fail("kivrovpn-server did not start listening: " + (*p)->Log());
  }
  return p;
#else
  (void)port;
  return base::Fail("kivrovpn-server is not part of this build");
#endif
}

base::Result<std::unique_ptr<Process>> TwoHosts::StartClient(const std::string& port, Process::Options options,
                                                             Argv wrap) const {
#ifdef KIVRO_TUNNEL_BIN
  if (options.pathPrefix.empty()) options.pathPrefix = {bin.path()};
  // The wrapper's words come first and the tunnel command becomes its arguments, so an empty wrap
  // runs the tunnel directly.
  wrap.insert(wrap.end(), {KIVRO_TUNNEL_BIN, link.aAddress, port, "10.9.0.2"});
  return Process::Start(*client, wrap, std::move(options));
#else
  (void)port, (void)options, (void)wrap;
  return base::Fail("kivrovpn-tunnel is not part of this build");
#endif
}

base::Result<std::string> WriteResolvectlStub(const std::string& dir) {
  std::string script = dir + "/resolvectl";
  std::string log = dir + "/resolvectl.log";
  {
    // The inner scope closes the script before it can be run; Linux refuses to execute a file that
    // is still open for writing. The log appears only with the first call, and until then ReadFile
    // gives "" for it.
    std::ofstream out(script, std::ios::trunc);
    out << "#!/bin/sh\n"
        << "# Stand-in for resolvectl: records the call, changes nothing.\n"
        << "echo \"$*\" >> '" << log << "'\n"
        << "exit 0\n";
    if (!out) return base::Fail("cannot write " + script);
  }
  if (chmod(script.c_str(), 0755) != 0) return base::Fail(base::Error::FromErrno("chmod " + script, errno));
  return log;
}

// Only a bare name that is executable in dir is replaced by its full path; a name with a slash, or
// one not in dir, runs unchanged. PATH itself stays as it is, so programs the command starts in
// turn are not redirected.
base::CommandRunner PathRunner(std::string dir) {
  return [dir = std::move(dir)](const Argv& argv, base::Output output) {
    if (!argv.empty() && argv[0].find('/') == std::string::npos) {
      std::string candidate = dir + "/" + argv[0];
      if (access(candidate.c_str(), X_OK) == 0) {
        Argv local = argv;
        local[0] = candidate;
        return base::RunCommand(local, output);
      }
    }
    return base::RunCommand(argv, output);
  };
}

// Changes the environment of the whole process, not of one thread. Nested objects must end in
// reverse order, or an older value is put back too early. An unset PATH is kept as nullopt, apart
// from an empty one, so it can be unset again.
PathPrefix::PathPrefix(const std::string& dir) {
  const char* old = getenv("PATH");
  if (old != nullptr) saved_ = old;
  setenv("PATH", (dir + ":" + saved_.value_or("/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);
}

PathPrefix::~PathPrefix() {
  if (saved_) {
    setenv("PATH", saved_->c_str(), 1);
  } else {
    unsetenv("PATH");
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Drops what changes between two dumps of the same rules, so the results can be compared as text:
// ":INPUT ACCEPT [12:3456]" becomes ":INPUT ACCEPT".
std::string FilterTable(const Namespace& ns, const char* save) {
  static const std::regex counters(R"( \[\d+:\d+\])");
  auto dump = ns.Run({save, "-t", "filter"});
  if (!dump.status) return "";
  std::istringstream in(dump.output);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("#")) out += std::regex_replace(line, counters, "") + "\n";
  }
  return out;
}

// Order counts: the chain must exist before rules are added to it or jump to it. Call it once per
// namespace, since creating HOST-OWN a second time fails.
base::Status AddHostFirewall(const Namespace& ns) {
  for (const std::string program : {"iptables", "ip6tables"}) {
    for (const Argv& rule : std::vector<Argv>{
             {program, "-P", "FORWARD", "DROP"},
             {program, "-N", "HOST-OWN"},
             {program, "-A", "HOST-OWN", "-p", "tcp", "--dport", "9", "-j", "REJECT"},
             {program, "-A", "INPUT", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"},
             {program, "-A", "OUTPUT", "-j", "HOST-OWN"},
         }) {
      if (auto st = ns.Check(rule); !st) return st;
    }
  }
  return {};
}

}  // namespace netns
