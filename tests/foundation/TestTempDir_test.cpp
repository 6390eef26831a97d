// The tests' temporary folder cleans up after itself without reaching
// outside: folders made read-only inside it still go, while what a link
// inside it points to keeps its mode and its contents.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/SpecialFile.h"
#include "support/TempDir.h"

namespace qmx {
namespace test {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(TestTempDir, RemovalFollowsNoLinkAndChangesNoModeOutside) {
  TempDir outside;
  const std::string file = outside.write("file", "kept");
  const std::string folder = outside.file("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0500), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
  const std::string device = outside.file("null");
  const bool haveDevice = makeNullDevice(device).empty();
  if (haveDevice) ASSERT_EQ(::chmod(device.c_str(), 0600), 0);

  std::string inside;
  {
    TempDir dir;
    inside = dir.path();
    ASSERT_EQ(::symlink(file.c_str(), dir.file("to-file").c_str()), 0);
    ASSERT_EQ(::symlink(folder.c_str(), dir.file("to-folder").c_str()), 0);
    if (haveDevice) ASSERT_EQ(::symlink(device.c_str(), dir.file("to-device").c_str()), 0);
    // A read-only folder of its own, holding a file: still removed.
    ASSERT_EQ(::mkdir(dir.file("locked").c_str(), 0700), 0);
    dir.write("locked/f", "x");
    ASSERT_EQ(::chmod(dir.file("locked").c_str(), 0500), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  }
  EXPECT_FALSE(pathExists(inside));
  EXPECT_EQ(modeOf(file), 0400u);
  EXPECT_EQ(TempDir::read(file), "kept");
  EXPECT_EQ(modeOf(folder), 0500u);
  if (haveDevice) {
    EXPECT_TRUE(isCharDevice(device));
    EXPECT_EQ(modeOf(device), 0600u);
  }
  ::chmod(folder.c_str(), 0700);
}

}  // namespace
}  // namespace test
}  // namespace qmx
