/*
 * Checks how the program's data directory is chosen and how it is created. data_directory works on
 * a HomeEnvironment passed in, so its rows need no change to the real environment.
 * ensure_directory is tried on the real file system, below a temporary directory that each test
 * gets fresh and that is removed afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "shell/config/data_dir.h"

namespace quiltane {
namespace {

constexpr const char* kId = "network.orvik.quiltane";

TEST(DataDirectory, Rule) {
  struct Case {
    const char* name;
    // In order: XDG_DATA_HOME, HOME, and the home from the user database. nullopt is unset and ""
    // is set but empty; both fall through to the next source.
    HomeEnvironment env;
    std::optional<std::string> expected;
  } cases[] = {
      {"absolute XDG_DATA_HOME", {"/x/data", "/home/u", "/home/pw"}, "/x/data/network.orvik.quiltane"},
      {"relative XDG_DATA_HOME ignored",
       {"rel/data", "/home/u", "/home/pw"},
       "/home/u/.local/share/network.orvik.quiltane"},
      {"empty XDG_DATA_HOME ignored", {"", "/home/u", std::nullopt}, "/home/u/.local/share/network.orvik.quiltane"},
      {"no XDG_DATA_HOME", {std::nullopt, "/home/u", "/home/pw"}, "/home/u/.local/share/network.orvik.quiltane"},
      {"HOME empty: user database", {std::nullopt, "", "/home/pw"}, "/home/pw/.local/share/network.orvik.quiltane"},
      {"HOME unset: user database",
       {std::nullopt, std::nullopt, "/home/pw"},
       "/home/pw/.local/share/network.orvik.quiltane"},
      {"no home at all", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {"relative XDG, no home", {"rel", "", std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = data_directory(c.env, kId);
    ASSERT_EQ(dir.has_value(), c.expected.has_value());
    if (dir) {
      EXPECT_EQ(dir->string(), *c.expected);
    }
  }
}

class EnsureDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quiltane-datadir-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // Gives the owner full access again, since remove_all cannot empty a directory it may not
    // write to.
    chmod(root_.c_str(), 0700);
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
};

TEST_F(EnsureDirectory, CreatesTheWholePathPrivately) {
  const auto dir = root_ / "a/b/c/network.orvik.quiltane";
  ASSERT_TRUE(ensure_directory(dir));
  // Parents made on the way must be private too, not just the last directory.
  for (auto p : {root_ / "a", root_ / "a/b", dir}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // st_mode also holds the file type; the mask leaves the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(ensure_directory(dir));  // existing: fine, left as it is
}

TEST_F(EnsureDirectory, LeavesExistingDirectoriesAlone) {
  const auto dir = root_ / "shared";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // Only "id" is missing here, so the 0755 of its parent must survive.
  ASSERT_TRUE(ensure_directory(dir / "id"));
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(EnsureDirectory, ReportsWhatCannotBeCreated) {
  const auto file = root_ / "file";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_TRUE(f);
  fclose(f);
  // A regular file stands where a parent directory is needed, which makes creation fail whatever
  // the user's rights.
  const auto made = ensure_directory(file / "id");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find((file / "id").string()), std::string::npos) << made.error();
}

}  // namespace
}  // namespace quiltane
