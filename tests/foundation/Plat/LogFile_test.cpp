// A log's roll-over moves and removes regular files only: a link at the
// log's own name or at its backup name stays the link it was, pointing
// where it pointed, and what it points at is neither moved nor emptied.
#include "foundation/Plat/LogFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/TempDir.h"

namespace {

using qmx::support::removeLogFile;
using qmx::support::rollLogFile;
using qmx::test::TempDir;

std::string linkTarget(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

TEST(LogFileRoll, ALinkAtEitherNameIsLeftAsItIs) {
  struct Row {
    int line;
    bool linkIsLog;  // the link stands at the log's name, else at the backup's
  };
  const Row rows[] = {{__LINE__, true}, {__LINE__, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    TempDir dir;
    const std::string precious = dir.write("precious", "keep me\n");
    const std::string log = dir.file("app.log");
    const std::string backup = dir.file("app.log.OLD");
    const std::string& link = r.linkIsLog ? log : backup;
    if (!r.linkIsLog) dir.write("app.log", "today\n");
    ASSERT_EQ(::symlink(precious.c_str(), link.c_str()), 0);

    errno = 0;
    EXPECT_FALSE(rollLogFile(log.c_str(), backup.c_str()));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(linkTarget(link), precious);
    EXPECT_EQ(TempDir::read(precious), "keep me\n");
    if (!r.linkIsLog) EXPECT_EQ(TempDir::read(log), "today\n");

    EXPECT_FALSE(removeLogFile(link.c_str()));
    EXPECT_EQ(linkTarget(link), precious);
  }
}

TEST(LogFileRoll, ARegularLogMovesOverAnOlderBackup) {
  TempDir dir;
  const std::string log = dir.write("app.log", "today\n");
  const std::string backup = dir.write("app.log.OLD", "yesterday\n");
  ASSERT_TRUE(rollLogFile(log.c_str(), backup.c_str()));
  EXPECT_EQ(TempDir::read(backup), "today\n");
  EXPECT_FALSE(removeLogFile(log.c_str()));  // gone already
  EXPECT_TRUE(removeLogFile(backup.c_str()));
}

}  // namespace
