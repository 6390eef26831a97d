// The process's message files: each read once while loggers hold it, shared
// by every one that names it, read again once nobody does.
#include "logger/MessageFileCache.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "support/TempDir.h"

namespace qmx {
namespace logger {
namespace {

TEST(MessageFileCacheTest, OneReadSharedByEveryHolderOfTheFile) {
  test::TempDir dir;
  test::CwdGuard cwd(dir.path());
  const size_t before = heldMessageFileCount();
  dir.write("a.mc", "MessageId=1\nLanguage=English\nfirst A\n.\n");
  dir.write("b.mc", "MessageId=1\nLanguage=English\nfirst B\n.\n");

  bool readA1 = false, readA2 = false, readA3 = false, readB = false;
  auto a1 = acquireMessageFile(dir.file("a.mc").c_str(), "", &readA1);
  // The same file named relative to the working directory is the same file.
  auto a2 = acquireMessageFile("a.mc", "", &readA2);
  auto a3 = acquireMessageFile(dir.file("a.mc").c_str(), "", &readA3);
  auto b = acquireMessageFile(dir.file("b.mc").c_str(), "", &readB);
  EXPECT_TRUE(readA1);
  EXPECT_FALSE(readA2);
  EXPECT_FALSE(readA3);
  EXPECT_TRUE(readB);
  EXPECT_EQ(a1.get(), a2.get());
  EXPECT_EQ(a1.get(), a3.get());
  EXPECT_NE(a1.get(), b.get());
  EXPECT_STREQ(a2->getMessageString(1), "first A\r\n");
  EXPECT_STREQ(b->getMessageString(1), "first B\r\n");
  EXPECT_EQ(heldMessageFileCount(), before + 2);

  // While one holder is left the file is not read again, even when it
  // changed; after the last one the next holder reads it anew.
  dir.write("a.mc", "MessageId=1\nLanguage=English\nsecond A\n.\n");
  a1.reset();
  a2.reset();
  bool readAgain = true;
  auto a4 = acquireMessageFile(dir.file("a.mc").c_str(), "", &readAgain);
  EXPECT_FALSE(readAgain);
  EXPECT_STREQ(a4->getMessageString(1), "first A\r\n");
  a3.reset();
  a4.reset();
  EXPECT_EQ(heldMessageFileCount(), before + 1);
  auto a5 = acquireMessageFile(dir.file("a.mc").c_str(), "", &readAgain);
  EXPECT_TRUE(readAgain);
  EXPECT_STREQ(a5->getMessageString(1), "second A\r\n");
}

TEST(MessageFileCacheTest, AFileThatCannotBeOpenedIsSharedLikeAnyOther) {
  test::TempDir dir;
  bool first = false, second = true;
  ::testing::internal::CaptureStderr();
  auto x = acquireMessageFile(dir.file("absent.mc").c_str(), "", &first);
  auto y = acquireMessageFile(dir.file("absent.mc").c_str(), "", &second);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(x.get(), y.get());
  EXPECT_NE(std::string(x->getOpenError().c_str()).find("absent.mc"), std::string::npos);
  EXPECT_STREQ(y->getMessageString(1), "%1");
}

// Out of descriptors, a file cannot be opened through no fault of its own:
// the failure is not shared, the next logger reads the file again, and a
// second failure of the same kind is not said again.
TEST(MessageFileCacheTest, AReadThatFailedForWantOfDescriptorsIsTriedAgain) {
  test::TempDir dir;
  const std::string path = dir.write("c.mc", "MessageId=1\nLanguage=English\nC\n.\n");
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit none = saved;
  none.rlim_cur = 0;  // no new descriptor; those open stay usable
  bool first = false, second = true, third = false;
  {
    // One whole acquire and release first: the undefined-behaviour checker
    // needs a pipe to check an object's type the first time it meets it,
    // and there is none to be had under the limit below.
    bool warm = false;
    auto other = acquireMessageFile(dir.write("w.mc", "").c_str(), "", &warm);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto failed = acquireMessageFile(path.c_str(), "", &first);
  auto failedAgain = acquireMessageFile(path.c_str(), "", &second);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(first);
  EXPECT_EQ(failed->getOpenErrno(), EMFILE);
  EXPECT_FALSE(second);  // the same shortage again is not news
  EXPECT_EQ(failedAgain->getOpenErrno(), EMFILE);
  EXPECT_NE(failed.get(), failedAgain.get());  // tried again, not shared

  auto read = acquireMessageFile(path.c_str(), "", &third);
  EXPECT_TRUE(third);
  EXPECT_EQ(read->getOpenErrno(), 0);
  EXPECT_STREQ(read->getMessageString(1), "C\r\n");
  // The holders of the failed reads keep what they had.
  EXPECT_STREQ(failed->getMessageString(1), "%1");
}

}  // namespace
}  // namespace logger
}  // namespace qmx
