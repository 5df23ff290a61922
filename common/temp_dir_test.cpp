/*
 * Checks that two TempDirs get distinct empty folders, and that destroying one removes nested
 * files and subfolders.
 */
#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace merovane::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, IsFreshAndGoesAwayWithItsContents) {
  std::string kept;
  {
    TempDir a, b;
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_EQ(a.file("x.db"), a.path() + "/x.db");
    std::ofstream(a.file("x.db")) << "bytes";
    fs::create_directory(a.file("sub"));
    std::ofstream(a.file("sub/y")) << "more";
    EXPECT_TRUE(fs::exists(a.file("sub/y")));
    // The path is copied out because the helper is destroyed at the end of the block.
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace merovane::testing
