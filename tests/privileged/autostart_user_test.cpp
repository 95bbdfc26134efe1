// The launch-on-login entry of a program elevated on a user's behalf: a
// throw-away user, made and removed here, gets the entry in its own folder,
// owned by it, and a link placed where the entry goes is not followed.
#include "host/autostart_user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/command.h"
#include "host/autostart_linux.h"

namespace {

namespace fs = std::filesystem;

// An entry that cannot be opened reads as an empty string and so fails the comparison with the
// expected text.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs setAutoStart as root for a temporary account whose home lies in a temporary directory.
// SetUp creates the account and then the home, and Env supplies the surroundings that setAutoStart
// would otherwise take from the process.
class AutoStartAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp here and the test body does not run, but TearDown still does; it
    // therefore checks created and dir before undoing anything.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: it creates a user and switches to it";
    if (!fs::exists("/usr/sbin/useradd")) GTEST_SKIP() << "useradd is missing (package passwd)";
    char tmpl[] = "/tmp/kivro-autostart-user-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // the user must reach its home inside
    // The PID keeps test processes running at the same time apart, for example kivro-t4242.
    name = "kivro-t" + std::to_string(getpid());
    home = dir + "/home";
    auto made = base::HostRunner()({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir", home,
                                    "--shell", "/usr/sbin/nologin", name},
                                   base::Output::Capture);
    ASSERT_TRUE(made.status) << made.status.error().message() << ": " << made.output;
    // Set once useradd has succeeded, so TearDown never runs userdel for an account this test did
    // not make.
    created = true;
    // The result points to storage that later lookups may overwrite, so the ids are copied out at
    // once.
    struct passwd* pw = getpwnam(name.c_str());
    ASSERT_NE(pw, nullptr);
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    fs::create_directory(home);
    // Root has just created the home and owns it; without this the user could not write its entry
    // there.
    ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(home.c_str(), 0700), 0);
    // Root's own places: the entry must not go there.
    vars = {{"HOME", dir + "/root"}, {"XDG_CONFIG_HOME", dir + "/root-config"}, {"PKEXEC_UID", std::to_string(uid)}};
  }
  void TearDown() override {
    if (created) base::HostRunner()({"userdel", name}, base::Output::Capture);
    // With an error code remove_all reports failure instead of throwing out of TearDown.
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // The getenv callback reads vars when it is called, so a test may change vars beforehand, and
  // the result must not outlive the fixture. An unset variable reads as an empty string.
  host::AutoStartEnv Env(std::string launcher) {
    return host::AutoStartEnv{
        .getenv = [this](const char* n) { return vars.count(n) ? vars[n] : std::string(); },
        .execPath = []() -> base::Result<std::string> { return std::string("/usr/libexec/kivrovpn/kivrovpn-gui"); },
        .euid = [] { return uid_t{0}; },
        .launcher = [launcher] { return launcher; },
    };
  }
  void ExpectOwnedByUser(const fs::path& p, unsigned mode) {
    // lstat looks at the path itself, so a link would be judged by its own owner and mode, not its
    // target's.
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, uid) << p;
    EXPECT_EQ(st.st_gid, gid) << p;
    EXPECT_EQ(st.st_mode & 07777, mode) << p;
  }

  std::string dir, name, home;
  bool created = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::map<std::string, std::string> vars;
};

TEST_F(AutoStartAsUser, EntryInTheUsersFolderOwnedByTheUser) {
  const std::string file = home + "/.config/autostart/kivrovpn.desktop";
  for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
    SCOPED_TRACE(var);
    // Each round leaves one variable naming the user: the first erases PKEXEC_UID and sets it
    // again, the second erases it and sets SUDO_UID alone.
    vars.erase("PKEXEC_UID");
    vars[var] = std::to_string(uid);
    ASSERT_TRUE(host::setAutoStart(true, Env("/usr/bin/kivrovpn")));
    EXPECT_EQ(Read(file), host::AutoStartEntry("/usr/bin/kivrovpn"));
    // SetUp made just the home, so in the first round both folders are created by the call, and
    // they must belong to the user as well as the file.
    ExpectOwnedByUser(home + "/.config", 0755);
    ExpectOwnedByUser(home + "/.config/autostart", 0755);
    ExpectOwnedByUser(file, 0644);
    // HOME and XDG_CONFIG_HOME point to these two, so either would exist if root's environment had
    // chosen the folder.
    EXPECT_FALSE(fs::exists(dir + "/root"));
    EXPECT_FALSE(fs::exists(dir + "/root-config"));

    auto st = host::setAutoStart(false, Env(""));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_FALSE(fs::exists(file));
    // Removing an entry that is already gone is an error, not a silent success.
    st = host::setAutoStart(false, Env(""));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "remove " + file + ": no such file or directory");
  }
}

TEST_F(AutoStartAsUser, NotStartedByTheLauncherNamesTheProgram) {
  // With an empty launcher the entry falls back to the path from execPath.
  ASSERT_TRUE(host::setAutoStart(true, Env("")));
  EXPECT_EQ(Read(home + "/.config/autostart/kivrovpn.desktop"),
            host::AutoStartEntry("/usr/libexec/kivrovpn/kivrovpn-gui"));
}

TEST_F(AutoStartAsUser, LinkWhereTheEntryGoesIsNotFollowed) {
  // A file only root may write, and one of the user's own: neither is
  // written through a link, and the link stays as it was.
  const std::string rootFile = dir + "/root-owned";
  std::ofstream(rootFile) << "root's\n";
  const std::string userFile = home + "/mine";
  std::ofstream(userFile) << "mine\n";
  ASSERT_EQ(chown(userFile.c_str(), uid, gid), 0);
  fs::create_directories(home + "/.config/autostart");
  // Root created these folders; left that way, the user would be stopped by permissions before the
  // link was ever tried.
  ASSERT_EQ(chown((home + "/.config").c_str(), uid, gid), 0);
  ASSERT_EQ(chown((home + "/.config/autostart").c_str(), uid, gid), 0);
  const std::string file = home + "/.config/autostart/kivrovpn.desktop";
  // The user cannot write rootFile but can write userFile, so the second round shows that the link
  // is refused even where its target is writable.
  for (const std::string& target : {rootFile, userFile}) {
    SCOPED_TRACE(target);
    // Removes the link of the previous round, not its target; in the first round nothing is there,
    // which is no error.
    fs::remove(file);
    fs::create_symlink(target, file);
    auto st = host::setAutoStart(true, Env("/usr/bin/kivrovpn"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "open " + file + ": too many levels of symbolic links");
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), target);
  }
  EXPECT_EQ(Read(rootFile), "root's\n");
  EXPECT_EQ(Read(userFile), "mine\n");
  // Removal takes the link away, not its target.
  ASSERT_TRUE(host::setAutoStart(false, Env("")));
  // The last round left the link pointing at userFile, so that is the file a removal through the
  // link would have hit.
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(Read(userFile), "mine\n");
}

TEST_F(AutoStartAsUser, FolderTheUserCannotWriteFailsAsTheUser) {
  // A .config that belongs to root: root could write there, the user cannot.
  fs::create_directory(home + "/.config");
  // Root owns the folder and 0755 lets the user enter but not write, so creating autostart fails
  // only if it is tried with the user's rights.
  ASSERT_EQ(chmod((home + "/.config").c_str(), 0755), 0);
  auto st = host::setAutoStart(true, Env("/usr/bin/kivrovpn"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + home + "/.config/autostart: permission denied");
  EXPECT_FALSE(fs::exists(home + "/.config/autostart"));
}

TEST_F(AutoStartAsUser, UnknownUser) {
  // Calls the per-user function directly with a uid that is expected to have no account, so the
  // lookup itself must fail and name the number.
  auto st = host::SetUserAutoStart(3999999, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "look up user 3999999: no such user");
}

}  // namespace
