#include "base/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace base {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

std::string SignalName(int sig) {
  const char* name = strsignal(sig);
  std::string text = name != nullptr ? name : fmt::format("signal {}", sig);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "signal: " + text;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, Output output) {
  CommandResult result;
  if (argv.empty()) {
    result.status = Fail("exec: no command");
    return result;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Pipe pipe;
  if (output == Output::Capture && pipe2(pipe.fds, O_CLOEXEC) != 0) {
    result.status = Fail(Error::FromErrno("pipe", errno));
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output == Output::Capture) {
    posix_spawn_file_actions_adddup2(&actions, pipe.fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe.fds[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling whatever this process set.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A stop signal meant for us (Ctrl-C in a terminal, a supervisor stopping
  // our process group) must not cut a command off halfway: an iptables of the
  // teardown killed that way leaves the packet filter half changed. So each
  // command leads a process group of its own, and SIGINT and SIGTERM stay
  // blocked in it: one sent to our group in the moment between the child's
  // creation and its move to that group then waits, harmless, until the
  // short command has run.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &stops);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (rc == ENOENT) {
      result.status = Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", argv[0]));
    } else {
      result.status = Fail(Wrap(fmt::format("exec: \"{}\"", argv[0]), Error::FromErrno(rc)));
    }
    return result;
  }
  if (output == Output::Capture) {
    close(pipe.fds[1]);
    pipe.fds[1] = -1;
    char buf[4096];
    for (;;) {
      ssize_t n = read(pipe.fds[0], buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      result.status = Fail(Error::FromErrno("wait", errno));
      return result;
    }
  }
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) {
    result.status = Fail(fmt::format("exit status {}", WEXITSTATUS(wstatus)));
  } else if (WIFSIGNALED(wstatus)) {
    result.status = Fail(SignalName(WTERMSIG(wstatus)));
  }
  return result;
}

CommandRunner HostRunner() { return &RunCommand; }

std::string FormatArgv(const std::vector<std::string>& argv) { return fmt::format("[{}]", fmt::join(argv, " ")); }

}  // namespace base
