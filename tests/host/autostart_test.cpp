/*
 * Checks the login-start entry from the escaping of its Exec value to the file on disk. The
 * fixture supplies variables and the program path through an injected environment, and tests
 * compare the resulting content, modes and error texts. Enabling goes through folder creation, the
 * lookup of the program and the write, while disabling only removes the file. The final test takes
 * the default environment instead, and so changes real process variables.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/autostart_linux.h"

namespace {

namespace fs = std::filesystem;

// Two layers of escaping apply in order: quoting puts a backslash before a reserved character,
// then the string value rule doubles backslashes. So a" becomes a\" and then a\\", and one
// backslash grows to two and then four. A tab or newline ends up as \t or \n with a single
// backslash. A percent sign is doubled but does not by itself call for quotes.
TEST(ExecValue, QuotesAndEscapesReservedCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/kivrovpn-gui", "/usr/bin/kivrovpn-gui"},
      {"/opt/Kivro VPN/kivrovpn-gui", "\"/opt/Kivro VPN/kivrovpn-gui\""},
      {"/opt/it's/gui", "\"/opt/it's/gui\""},
      {"/opt/a\"b/gui", "\"/opt/a\\\\\"b/gui\""},    // \" inside quotes, then \ doubled
      {"/opt/a\\b/gui", "\"/opt/a\\\\\\\\b/gui\""},  // four backslashes for one
      {"/opt/a$b/gui", "\"/opt/a\\\\$b/gui\""},      // \\$ as the desktop entry format shows
      {"/opt/a`b/gui", "\"/opt/a\\\\`b/gui\""},
      {"/opt/a\tb", "\"/opt/a\\tb\""},
      {"/opt/a\nb", "\"/opt/a\\nb\""},
      {"/opt/(x)/gui", "\"/opt/(x)/gui\""},
      {"/opt/a;b&c|d", "\"/opt/a;b&c|d\""},
      {"/opt/~x/<y>", "\"/opt/~x/<y>\""},
      {"/opt/*?#", "\"/opt/*?#\""},
      {"/opt/100%/gui", "/opt/100%%/gui"},  // not a field code
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(host::ExecValue(in), out) << in;
}

TEST(ExecutablePath, IsThisProgram) {
  auto path = host::ExecutablePath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(fs::path(*path).is_absolute());
  EXPECT_EQ(fs::path(*path).filename(), "host_test");
  // equivalent compares the files themselves rather than their names, so the path must lead to the
  // very binary that is running.
  EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe"));
}

class AutoStart : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivro-autostart-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The mask is process-wide, so it is pinned for the mode checks and put back in TearDown. With
    // 022, a folder requested as 0777 comes out as 0755, whatever mask the caller had.
    oldMask = umask(022);
  }
  void TearDown() override {
    umask(oldMask);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The getenv callback reads vars through this, so a test may change vars after building the
  // environment. An unset variable reads as an empty string. The program path is captured by copy.
  host::AutoStartEnv Env(std::string exec = "/usr/bin/kivrovpn-gui") {
    return host::AutoStartEnv{
        .getenv = [this](const char* name) { return vars.count(name) ? vars[name] : std::string(); },
        .execPath = [exec]() -> base::Result<std::string> { return exec; },
    };
  }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits but keeps setuid, setgid and sticky, so a stray special bit would
    // fail the comparison too.
    return st.st_mode & 07777;
  }

  std::string dir;
  std::map<std::string, std::string> vars;
  mode_t oldMask = 022;
};

// The whole file, compared byte for byte. Its Exec line matches the default argument of Env, so
// the two must change together.
const char* const kEntry =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=KivroVPN Tarsel\n"
    "Exec=/usr/bin/kivrovpn-gui\n"
    "Hidden=false\n"
    "NoDisplay=false\n"
    "X-GNOME-Autostart-enabled=true\n"
    "Name[en_US]=KivroVPN\n"
    "Comment[en_US]=Start KivroVPN on login\n";

TEST_F(AutoStart, XdgConfigHomeWithTrailingSeparator) {
  // The folder does not exist yet, so both it and autostart below it have to be created, which is
  // why both modes are checked.
  vars["XDG_CONFIG_HOME"] = dir + "/cfg/";
  vars["HOME"] = dir + "/home";  // ignored while XDG_CONFIG_HOME is set
  auto st = host::setAutoStart(true, Env());
  ASSERT_TRUE(st) << st.error().message();
  const fs::path file = dir + "/cfg/autostart/kivrovpn.desktop";
  EXPECT_EQ(Read(file), kEntry);
  EXPECT_EQ(Mode(file), 0644u);
  EXPECT_EQ(Mode(dir + "/cfg"), 0755u);
  EXPECT_EQ(Mode(dir + "/cfg/autostart"), 0755u);
  EXPECT_FALSE(fs::exists(dir + "/home"));
}

TEST_F(AutoStart, HomeWithoutConfigDirectory) {
  // Set but empty counts as unset, so the path falls back to .config under HOME, whose missing
  // parents are created as well.
  vars["XDG_CONFIG_HOME"] = "";
  vars["HOME"] = dir + "/home/u";
  auto st = host::setAutoStart(true, Env());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Read(dir + "/home/u/.config/autostart/kivrovpn.desktop"), kEntry);
  EXPECT_EQ(Mode(dir + "/home/u/.config"), 0755u);
}

TEST_F(AutoStart, EnablingTwiceLeavesOneEqualFile) {
  vars["XDG_CONFIG_HOME"] = dir;
  ASSERT_TRUE(host::setAutoStart(true, Env()));
  // A longer earlier content must not survive the rewrite.
  std::ofstream(dir + "/autostart/kivrovpn.desktop", std::ios::app) << "X-Stale=1\n";
  ASSERT_TRUE(host::setAutoStart(true, Env()));
  EXPECT_EQ(Read(dir + "/autostart/kivrovpn.desktop"), kEntry);
  // Counts the folder's entries: exactly one means no temporary or backup file stays beside the
  // entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/autostart"), fs::directory_iterator()), 1);
}

TEST_F(AutoStart, DisableRemovesAndThenReportsNotFound) {
  vars["XDG_CONFIG_HOME"] = dir;
  ASSERT_TRUE(host::setAutoStart(true, Env()));
  ASSERT_TRUE(host::setAutoStart(false, Env()));
  EXPECT_FALSE(fs::exists(dir + "/autostart/kivrovpn.desktop"));
  EXPECT_TRUE(fs::exists(dir + "/autostart"));  // directories stay

  // The same call succeeded a moment ago; with the file gone, a second removal is an error and not
  // a silent success.
  auto st = host::setAutoStart(false, Env());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "remove " + dir + "/autostart/kivrovpn.desktop: no such file or directory");
}

TEST_F(AutoStart, DisableTouchesNothingElse) {
  vars["HOME"] = dir + "/home";
  bool looked = false;
  host::AutoStartEnv env = Env();
  env.execPath = [&]() -> base::Result<std::string> {
    looked = true;
    return std::string("/x");
  };
  // Fails because there is no entry to remove. The checks below show that disabling neither looks
  // up the program nor creates folders on the way.
  EXPECT_FALSE(host::setAutoStart(false, env));
  EXPECT_FALSE(looked);
  EXPECT_FALSE(fs::exists(dir + "/home"));
}

TEST_F(AutoStart, NoConfigurationDirectory) {
  // vars is empty here, and both directions must give the same error.
  for (bool enable : {true, false}) {
    auto st = host::setAutoStart(enable, Env());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
}

TEST_F(AutoStart, FileSystemErrorsNameOperationAndPath) {
  // A regular file where the configuration directory should be.
  std::ofstream(dir + "/cfg") << "x";
  vars["XDG_CONFIG_HOME"] = dir + "/cfg";
  auto st = host::setAutoStart(true, Env());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + dir + "/cfg: not a directory");

  // A directory where the entry should be.
  vars["XDG_CONFIG_HOME"] = dir + "/c2";
  // The parent folders already exist, so the mkdir step passes and the failure comes from opening
  // the entry.
  fs::create_directories(dir + "/c2/autostart/kivrovpn.desktop");
  st = host::setAutoStart(true, Env());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + dir + "/c2/autostart/kivrovpn.desktop: is a directory");

  // The executable's path cannot be found.
  vars["XDG_CONFIG_HOME"] = dir + "/c3";
  host::AutoStartEnv env = Env();
  env.execPath = []() -> base::Result<std::string> {
    return base::Fail("readlink /proc/self/exe: no such file or directory");
  };
  st = host::setAutoStart(true, env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "readlink /proc/self/exe: no such file or directory");
  EXPECT_TRUE(fs::is_directory(dir + "/c3/autostart"));  // created before the lookup, and kept
}

// Root keeping a user's $HOME (su, sudo) writes into folders the user
// controls: a link planted there is not followed.
TEST_F(AutoStart, AsRootALinkPlantedOnTheWayIsNotFollowed) {
  host::AutoStartEnv env = Env();
  vars["HOME"] = dir + "/home";
  fs::create_directories(dir + "/home/.config/autostart");
  // The link's target does not exist, so following the link would create it, and the check for
  // victim below would notice.
  fs::create_symlink(dir + "/victim", dir + "/home/.config/autostart/kivrovpn.desktop");
  auto st = host::setAutoStart(true, env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "open " + dir + "/home/.config/autostart/kivrovpn.desktop: too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(dir + "/victim"));
  EXPECT_TRUE(fs::is_symlink(dir + "/home/.config/autostart/kivrovpn.desktop"));

  if (geteuid() != 0) return;  // the folder link case needs a home that belongs to someone else
  // Clears the real folder so that a link can take its name; the link now sits one level above the
  // entry.
  fs::remove_all(dir + "/home/.config");
  fs::create_directories(dir + "/elsewhere");
  fs::create_directory_symlink(dir + "/elsewhere", dir + "/home/.config");
  // lchown changes the owner of the link itself, where chown would change the folder it points to.
  ASSERT_EQ(lchown((dir + "/home/.config").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown((dir + "/home").c_str(), 65534, 65534), 0);
  st = host::setAutoStart(true, env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + dir + "/home/.config: too many levels of symbolic links");
  EXPECT_TRUE(fs::is_empty(dir + "/elsewhere"));
  // Disabling meets the same link, but it opens the folder instead of making it, hence "open" in
  // place of "mkdir" in the message.
  st = host::setAutoStart(false, env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + dir + "/home/.config: too many levels of symbolic links");
}

TEST_F(AutoStart, ExecLineQuotesAPathWithBlanks) {
  vars["XDG_CONFIG_HOME"] = dir;
  ASSERT_TRUE(host::setAutoStart(true, Env("/opt/Kivro VPN/bin/kivrovpn-gui")));
  const std::string entry = Read(dir + "/autostart/kivrovpn.desktop");
  // The newlines on both sides pin the complete line, so nothing may precede or trail the quoted
  // value.
  EXPECT_THAT(entry, ::testing::HasSubstr("\nExec=\"/opt/Kivro VPN/bin/kivrovpn-gui\"\n"));
}

TEST_F(AutoStart, DefaultEnvironmentUsesTheRunningProgram) {
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  auto st = host::setAutoStart(true);
  // Unset before the first assertion, since a failing ASSERT returns at once and would leave the
  // variable set for later tests.
  unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(st) << st.error().message();
  auto self = host::ExecutablePath();
  ASSERT_TRUE(self);
  // Compares with the raw path, so it relies on the test binary living at a path that needs no
  // quoting or escaping.
  EXPECT_THAT(Read(dir + "/autostart/kivrovpn.desktop"), ::testing::HasSubstr("\nExec=" + *self + "\n"));
}

}  // namespace
