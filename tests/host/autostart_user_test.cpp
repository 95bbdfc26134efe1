// Who the launch-on-login entry is for when the program runs elevated, and
// how it recognises the launcher that started it. The file work as another
// user needs root: tests/privileged/autostart_user_test.cpp.
#include "host/autostart_user.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "host/autostart_linux.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct UserCase {
  std::map<std::string, std::string> vars;
  uid_t euid;
  std::optional<uid_t> want;  // none: no user
  std::string error;          // non-empty: this error instead
};

TEST(ElevatingUser, Table) {
  const UserCase cases[] = {
      {{}, 0, std::nullopt, ""},
      {{{"PKEXEC_UID", "1000"}}, 0, 1000u, ""},
      {{{"SUDO_UID", "1001"}}, 0, 1001u, ""},
      {{{"PKEXEC_UID", "1000"}, {"SUDO_UID", "1001"}}, 0, 1000u, ""},  // pkexec is the nearer one
      {{{"PKEXEC_UID", ""}, {"SUDO_UID", "1001"}}, 0, 1001u, ""},
      {{{"PKEXEC_UID", "0"}, {"SUDO_UID", "1001"}}, 0, std::nullopt, ""},  // root for root: the plain case
      {{{"PKEXEC_UID", "1000"}}, 1000, std::nullopt, ""},                  // not elevated: nothing to switch
      {{{"SUDO_UID", "12ab"}}, 0, std::nullopt, "$SUDO_UID is not a user id: \"12ab\""},
      {{{"PKEXEC_UID", "-1"}}, 0, std::nullopt, "$PKEXEC_UID is not a user id: \"-1\""},
      {{{"PKEXEC_UID", "4294967295"}}, 0, std::nullopt, "$PKEXEC_UID is not a user id: \"4294967295\""},
  };
  for (const UserCase& c : cases) {
    auto getenv = [&](const char* name) {
      auto it = c.vars.find(name);
      return it == c.vars.end() ? std::string() : it->second;
    };
    auto got = host::ElevatingUser(getenv, c.euid);
    SCOPED_TRACE(::testing::PrintToString(c.vars) + " euid " + std::to_string(c.euid));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// A shell script that says "ready" and waits for its input to close.
class Script : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivro-launcher-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::ofstream(dir + "/launcher") << "#!/bin/sh\necho ready\nread -r line\n";
    std::ofstream(dir + "/other") << "#!/bin/sh\n";
    ASSERT_EQ(chmod((dir + "/launcher").c_str(), 0755), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Starts the script as `path` from the folder dir; returns its pid once it runs.
  pid_t Start(const std::string& path) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdinOfChild = in[1];
    char buf[6] = {};
    EXPECT_EQ(read(out[0], buf, 6), 6);  // "ready\n": the shell runs the script
    close(out[0]);
    return pid;
  }
  void Stop(pid_t pid) {
    close(stdinOfChild);
    int status = 0;
    waitpid(pid, &status, 0);
  }

  std::string dir;
  int stdinOfChild = -1;
};

TEST_F(Script, RecognisesTheScriptByAbsoluteAndRelativePath) {
  for (std::string started : {dir + "/launcher", std::string("./launcher")}) {
    SCOPED_TRACE(started);
    pid_t pid = Start(started);
    EXPECT_TRUE(host::RunsScript(pid, dir + "/launcher"));
    EXPECT_FALSE(host::RunsScript(pid, dir + "/other"));
    EXPECT_FALSE(host::RunsScript(pid, dir + "/missing"));
    EXPECT_FALSE(host::RunsScript(getpid(), dir + "/launcher"));
    Stop(pid);
  }
}

TEST(StartingLauncher, NoneWhenTheParentIsNotTheLauncher) { EXPECT_EQ(host::StartingLauncher(), ""); }

TEST(AutoStartElevated, NotRootKeepsThePlainPlaceWhateverTheVariables) {
  char tmpl[] = "/tmp/kivro-autostart-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::map<std::string, std::string> vars{{"XDG_CONFIG_HOME", dir}, {"PKEXEC_UID", "1000"}, {"SUDO_UID", "1000"}};
  host::AutoStartEnv env{
      .getenv = [&](const char* name) { return vars.count(name) ? vars[name] : std::string(); },
      .execPath = []() -> base::Result<std::string> { return std::string("/usr/libexec/kivrovpn/kivrovpn-gui"); },
      .euid = [] { return uid_t{1000}; },
      .launcher = [] { return std::string("/usr/bin/kivrovpn"); },
  };
  ASSERT_TRUE(host::setAutoStart(true, env));
  std::ifstream in(dir + "/autostart/kivrovpn.desktop");
  const std::string entry{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(entry, host::AutoStartEntry("/usr/libexec/kivrovpn/kivrovpn-gui"));

  // As root with a value that is no user id: an error, nothing written.
  vars["PKEXEC_UID"] = "x";
  env.euid = [] { return uid_t{0}; };
  auto st = host::setAutoStart(false, env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "$PKEXEC_UID is not a user id: \"x\"");
  EXPECT_TRUE(fs::exists(dir + "/autostart/kivrovpn.desktop"));
  fs::remove_all(dir);
}

}  // namespace
