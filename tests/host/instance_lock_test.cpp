/*
 * Checks host::InstanceLock on a real file system: who gets the lock, what its file says, when it
 * is let go and which folders are turned down. The fixture gives each test a temporary root, and
 * Take receives a folder beneath it, a namespace number and a program name. It yields either a
 * lock object, which holds the lock until it is destroyed, or an error whose text names the holder
 * or the fault. One test forks, since a holder that dies without running destructors cannot be
 * played inside the test process itself.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "host/instance_lock_linux.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A file that cannot be opened reads as an empty string, so a missing lock file shows up as a
// failed comparison.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kivro-lock-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Just a name at this point: Take has to create the folder, so the mode the first test reads
    // is the one Take gave it.
    folder_ = root_ + "/locks";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_, folder_;
};

TEST_F(InstanceLockTest, TakesAPrivateFolderAndNamesTheHolderInTheFile) {
  auto lock = host::InstanceLock::Take(folder_, "42", "kivrovpn-tunnel");
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(lock->path(), folder_ + "/instance-netns-42.lock");
  EXPECT_EQ(lock->socketPath(), folder_ + "/instance-netns-42.sock");
  EXPECT_EQ(Slurp(lock->path()), fmt::format("{} kivrovpn-tunnel\n", getpid()));
  struct stat st {};
  ASSERT_EQ(stat(folder_.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the folder must
  // be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(InstanceLockTest, SecondTakeIsRefusedAndNamesTheHolder) {
  auto first = host::InstanceLock::Take(folder_, "42", "kivrovpn-gui");
  ASSERT_TRUE(first) << first.error().message();
  // Both takes come from this one process, so the lock must also exclude its own holder, and the
  // PID in the message is ours.
  auto second = host::InstanceLock::Take(folder_, "42", "kivrovpn-tunnel");
  ASSERT_FALSE(second);
  EXPECT_TRUE(host::IsHeldElsewhere(second.error()));
  EXPECT_THAT(second.error().message(), HasSubstr(fmt::format("kivrovpn-gui (PID {}) already runs", getpid())));
  EXPECT_THAT(second.error().message(), HasSubstr(first->path()));
  // Another namespace has a lock of its own.
  auto other = host::InstanceLock::Take(folder_, "43", "kivrovpn-tunnel");
  EXPECT_TRUE(other) << other.error().message();
}

TEST_F(InstanceLockTest, ReleasedWhenDropped) {
  std::string path;
  {
    auto first = host::InstanceLock::Take(folder_, "42", "kivrovpn-gui");
    ASSERT_TRUE(first) << first.error().message();
    // Copied now, because first is moved from on the next line and the path is needed after the
    // block.
    path = first->path();
    host::InstanceLock moved = std::move(*first);  // the moved-from one releases nothing
    EXPECT_FALSE(host::InstanceLock::Take(folder_, "42", "kivrovpn-gui"));
  }
  EXPECT_FALSE(fs::exists(path));
  auto again = host::InstanceLock::Take(folder_, "42", "kivrovpn-gui");
  EXPECT_TRUE(again) << again.error().message();
}

// Another process holds the lock: it is named while it lives, and the file it
// leaves behind when it dies without letting go blocks nobody.
TEST_F(InstanceLockTest, HolderInAnotherProcessIsNamedAndItsDeathFreesTheLock) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must drop its copy of done's write end, or its own read below would never see end
    // of file.
    close(ready[0]);
    close(done[1]);
    auto lock = host::InstanceLock::Take(folder_, "7", "kivrovpn-tunnel");
    char c = lock ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);  // until the parent closes its end (or dies)
    _exit(0);                     // no destructor: the file stays, as after a crash
  }
  // With the parent's copy closed, a child that dies before writing makes the read return 0
  // instead of blocking for good.
  close(ready[1]);
  close(done[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');

  auto refused = host::InstanceLock::Take(folder_, "7", "kivrovpn-gui");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr(fmt::format("kivrovpn-tunnel (PID {}) already runs", child)));

  // This was the last write end of done, so the child's read returns and it exits.
  close(done[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::string path = folder_ + "/instance-netns-7.lock";
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(host::ReadLockHolder(path)->pid, child);

  // The dead child's file must be rewritten whole: kivrovpn-gui is three characters shorter than
  // kivrovpn-tunnel, so leftover bytes would show in the comparison.
  auto taken = host::InstanceLock::Take(folder_, "7", "kivrovpn-gui");
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(Slurp(path), fmt::format("{} kivrovpn-gui\n", getpid()));
}

TEST_F(InstanceLockTest, UnsafeFolderOrFileIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder, const std::string& elsewhere)> plant;
    const char* error;  // part of the message after the path
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"symbolic link to a private folder",
       [](const std::string& folder, const std::string& elsewhere) {
         // The target has the right owner and mode, which leaves the link itself as the reason for
         // refusal.
         fs::create_directory(elsewhere);
         fs::permissions(elsewhere, fs::perms::owner_all);
         fs::create_directory_symlink(elsewhere, folder);
       },
       " is not a directory"},
      {"folder others can read",
       [](const std::string& folder, const std::string&) {
         fs::create_directory(folder);
         // Set explicitly because the umask may narrow what create_directory makes: 0700 + 0044 +
         // 0011 = 0755.
         fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                     fs::perms::group_exec | fs::perms::others_exec);
       },
       " has mode 0755, not 0700"},
      {"plain file", [](const std::string& folder, const std::string&) { std::ofstream(folder) << "x"; },
       " is not a directory"},
      {"folder of another user",
       [](const std::string& folder, const std::string&) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all);
         ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
       },
       " is owned by uid 65534", true},
      {"symbolic link planted at the lock file",
       [](const std::string& folder, const std::string& elsewhere) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all);
         // The link dangles, as elsewhere was removed before planting; the expected text is that
         // of ELOOP, which open gives for a link under O_NOFOLLOW.
         fs::create_symlink(elsewhere, folder + "/instance-netns-42.lock");
       },
       "/instance-netns-42.lock: too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) continue;  // only root can give a folder away
    const std::string folder = root_ + "/case";
    const std::string elsewhere = root_ + "/elsewhere";
    fs::remove_all(folder);
    fs::remove_all(elsewhere);
    c.plant(folder, elsewhere);
    auto lock = host::InstanceLock::Take(folder, "42", "kivrovpn-gui");
    ASSERT_FALSE(lock);
    // A bad folder must not pass for a running instance, so callers can tell the two refusals
    // apart.
    EXPECT_FALSE(host::IsHeldElsewhere(lock.error()));
    EXPECT_THAT(lock.error().message(), HasSubstr(folder + c.error));
    // Had the first case's link been followed, the lock file would have appeared here.
    EXPECT_FALSE(fs::exists(elsewhere + "/instance-netns-42.lock"));
    fs::remove_all(folder);
    fs::remove_all(elsewhere);
  }
}

}  // namespace
