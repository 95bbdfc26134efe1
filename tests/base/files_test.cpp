#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;

TEST(CleanPath, Table) {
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
  EXPECT_EQ(base::JoinPath("cfg", "../x"), "x");
}

class Files : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivro-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(Files, MakeDirsCreatesEveryMissingElementAndAcceptsExistingOnes) {
  const std::string deep = dir_ + "/a//b/c/";
  ASSERT_TRUE(base::MakeDirs(deep, 0755));
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
  EXPECT_TRUE(base::MakeDirs(deep, 0755));
}

TEST_F(Files, MakeDirsNamesTheElementInTheWay) {
  std::ofstream(dir_ + "/file") << "x";
  auto st = base::MakeDirs(dir_ + "/file/sub", 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + dir_ + "/file: not a directory");
}

TEST_F(Files, WriteFileCreatesThenTruncates) {
  const std::string path = dir_ + "/entry";
  ASSERT_TRUE(base::WriteFile(path, "longer content\n", 0600));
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

}  // namespace
