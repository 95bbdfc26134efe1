/*
 * Tests path cleaning and file writing against real directories. The path functions are compared
 * with tables of text, while the Files fixture gives each test a fresh directory to create, write
 * and remove things in. The Folder tests go through Make or Open first and then work on names
 * inside the folder they got, so both the walk to the folder and the last step to the file are
 * covered. Failures are checked by message, which has to name the path element that caused them.
 */
#include "base/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;

TEST(CleanPath, Table) {
  // Cleaning works on the text alone, as none of these paths need to exist. A ".." cancels the
  // element before it, is dropped at the root, and is kept at the front of a relative path: in
  // "a/../.." the first ".." removes "a" and the second remains, giving "..". A path with nothing
  // left becomes ".".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"/tmp/cfg/", "/tmp/cfg"},
      {"/tmp//cfg///autostart", "/tmp/cfg/autostart"},
      {"/tmp/./cfg/.", "/tmp/cfg"},
      {"/tmp/x/../cfg", "/tmp/cfg"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"cfg/autostart", "cfg/autostart"},
      {"./cfg/", "cfg"},
      {"../cfg", "../cfg"},
      {"a/../..", ".."},
      {"a/..", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base::CleanPath(in), out) << '"' << in << '"';
}

TEST(JoinPath, CleansTheJoinedPath) {
  EXPECT_EQ(base::JoinPath("/tmp/cfg/", "autostart"), "/tmp/cfg/autostart");
  // Joined as "cfg/../x", where ".." cancels "cfg"; the second part can therefore lead out of the
  // first.
  EXPECT_EQ(base::JoinPath("cfg", "../x"), "x");
}

// Owns one temporary directory per test; dir_ has no trailing slash, so tests append "/name" to
// it.
class Files : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/kivro-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes symbolic links themselves and does not follow them, so planted links do no
  // harm here.
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(Files, MakeDirsCreatesEveryMissingElementAndAcceptsExistingOnes) {
  // The doubled and the trailing slash must not count as empty elements.
  const std::string deep = dir_ + "/a//b/c/";
  ASSERT_TRUE(base::MakeDirs(deep, 0755));
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
  EXPECT_TRUE(base::MakeDirs(deep, 0755));
}

TEST_F(Files, MakeDirsNamesTheElementInTheWay) {
  std::ofstream(dir_ + "/file") << "x";
  auto st = base::MakeDirs(dir_ + "/file/sub", 0755);
  ASSERT_FALSE(st);
  // The message names "/file", the element that is not a directory, and not the full path that was
  // asked for.
  EXPECT_EQ(st.error().message(), "mkdir " + dir_ + "/file: not a directory");
}

TEST_F(Files, WriteFileCreatesThenTruncates) {
  const std::string path = dir_ + "/entry";
  ASSERT_TRUE(base::WriteFile(path, "longer content\n", 0600));
  // Shorter than the first content, so without truncation the old tail would remain and the file
  // would read "short\n content\n". The different mode shows that it applies only when the file is
  // created.
  ASSERT_TRUE(base::WriteFile(path, "short\n", 0644));
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(content.str(), "short\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file keeps its mode";
}

TEST_F(Files, WriteFileIntoAMissingDirectoryNamesOpenAndThePath) {
  auto st = base::WriteFile(dir_ + "/missing/entry", "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + dir_ + "/missing/entry: no such file or directory");
}

// Folder walks without following a link that someone other than root or us
// could have planted; each case plants something, then makes dir_/<folder>
// and writes "entry" into it.
TEST_F(Files, FolderRefusesPlantedLinksAndOddFiles) {
  struct Case {
    const char* name;
    // Runs after dir and dir/elsewhere have been created, and before Folder::Make.
    std::function<void(const std::string& dir)> plant;
    const char* folder;
    std::string error;              // "" when the write succeeds; else the message after dir_
    // Relative to the case's directory; needed when error is empty, as the check then reads this
    // file.
    const char* written = nullptr;  // where the entry lands on success
    bool needsRoot = false;
  };
  // The permissions are set in a second step because the umask limits what directory creation
  // grants; a mode of 0777 could otherwise lose its write bits for others.
  auto makeDir = [](const std::string& path, fs::perms perms) {
    fs::create_directories(path);
    fs::permissions(path, perms);
  };
  const fs::perms open755 = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;
  const Case cases[] = {
      {"link planted at the file",
       [](const std::string& dir) {
         fs::create_directories(dir + "/cfg");
         fs::create_symlink(dir + "/elsewhere/victim", dir + "/cfg/entry");
       },
       "cfg", "/cfg/entry: too many levels of symbolic links"},
      {"link to a folder, in a folder everyone can write",
       [&](const std::string& dir) {
         makeDir(dir + "/shared", fs::perms::all);
         // The link belongs to the user running the test, yet it is refused: in a folder everyone
         // can write, anyone could have put it there.
         fs::create_directory_symlink(dir + "/elsewhere", dir + "/shared/cfg");
       },
       "shared/cfg/autostart", "/shared/cfg: too many levels of symbolic links"},
      {"link to a folder, in another user's folder",
       [&](const std::string& dir) {
         makeDir(dir + "/home", open755);
         fs::create_directory_symlink(dir + "/elsewhere", dir + "/home/.config");
         // lchown changes the owner of the link itself, where chown would follow it and change
         // elsewhere.
         ASSERT_EQ(lchown((dir + "/home/.config").c_str(), 65534, 65534), 0);
         ASSERT_EQ(chown((dir + "/home").c_str(), 65534, 65534), 0);
       },
       "home/.config/autostart", "/home/.config: too many levels of symbolic links", nullptr, true},
      {"FIFO at the file",
       [](const std::string& dir) {
         fs::create_directories(dir + "/cfg");
         // The expected text is that of ENXIO, which a non-blocking open for writing gives on a
         // FIFO without a reader. A blocking open would hang the test here.
         ASSERT_EQ(mkfifo((dir + "/cfg/entry").c_str(), 0600), 0);
       },
       "cfg", "/cfg/entry: no such device or address"},
      {"file with a second name",
       [](const std::string& dir) {
         fs::create_directories(dir + "/cfg");
         std::ofstream(dir + "/elsewhere/victim") << "keep";
         // The entry is now a second name for victim, so writing through it would change a file
         // outside the folder. No link is there to refuse, only the count of names gives it away.
         fs::create_hard_link(dir + "/elsewhere/victim", dir + "/cfg/entry");
       },
       "cfg", "/cfg/entry has 2 names (hard links)"},
      {"our own link in our own folder is followed",
       [](const std::string& dir) { fs::create_directory_symlink(dir + "/elsewhere", dir + "/cfg"); }, "cfg/autostart",
       "", "elsewhere/autostart/entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) continue;  // only root can give a folder away
    const std::string dir = dir_ + "/case";
    fs::create_directories(dir + "/elsewhere");
    c.plant(dir);
    // Joins both steps into one status, so a case may fail either on the way to the folder or at
    // the file.
    base::Status st = [&]() -> base::Status {
      auto folder = base::Folder::Make(dir + "/" + c.folder, 0755);
      if (!folder) return base::Fail(folder.error());
      // The path stays as it was asked for, even when a link was followed on the way.
      EXPECT_EQ(folder->path(), dir + "/" + c.folder);
      return folder->WriteFile("entry", "new\n", 0644);
    }();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      std::stringstream content;
      content << std::ifstream(dir + "/" + c.written).rdbuf();
      EXPECT_EQ(content.str(), "new\n");
    } else {
      ASSERT_FALSE(st);
      // Only the end is compared, so the name of the failed operation in front of the path is left
      // open.
      EXPECT_THAT(st.error().message(), ::testing::EndsWith(dir + c.error));
      // Nothing reached the place a link pointed at.
      std::stringstream victim;
      victim << std::ifstream(dir + "/elsewhere/victim").rdbuf();
      EXPECT_TRUE(victim.str().empty() || victim.str() == "keep") << victim.str();
      // Would exist if Make had gone through the link and created the rest of the path behind it.
      EXPECT_FALSE(fs::exists(dir + "/elsewhere/autostart"));
    }
    // The next case uses the same directory name and must not find anything left from this one.
    fs::remove_all(dir);
  }
}

TEST_F(Files, FolderOpenMakesNothingAndRemoveTakesTheLinkItself) {
  auto missing = base::Folder::Open(dir_ + "/a/b");
  ASSERT_FALSE(missing);
  // Names the first missing element, "/a", although "/a/b" was asked for.
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/a: no such file or directory");
  EXPECT_FALSE(fs::exists(dir_ + "/a"));

  std::ofstream(dir_ + "/target") << "keep";
  fs::create_symlink(dir_ + "/target", dir_ + "/entry");
  auto folder = base::Folder::Open(dir_);
  ASSERT_TRUE(folder) << folder.error().message();
  ASSERT_TRUE(folder->Remove("entry"));
  EXPECT_FALSE(fs::is_symlink(dir_ + "/entry"));
  EXPECT_TRUE(fs::exists(dir_ + "/target"));
  // Removing a name that is gone is an error; a caller that accepts this has to handle it.
  auto again = folder->Remove("entry");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "remove " + dir_ + "/entry: no such file or directory");
}

TEST(NetworkNamespaceId, IsTheSameForEveryCallInOneNamespace) {
  auto a = base::NetworkNamespaceId();
  auto b = base::NetworkNamespaceId();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->empty());
  EXPECT_EQ(*a, *b);
  // Without a slash the id can stand as a single path element.
  EXPECT_EQ(a->find('/'), std::string::npos);
}

}  // namespace
