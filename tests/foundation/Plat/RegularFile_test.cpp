// Files the system reads are taken only when they are regular files, and
// the refusal never waits on a FIFO that has no writer.
#include "foundation/Plat/RegularFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using qmx::support::fopenRegularFile;
using qmx::support::openRegularFile;
using qmx::support::regularFileError;

TEST(RegularFile, ReadsARegularFileAndRefusesEverythingElseAtOnce) {
  qmx::test::TempDir dir;
  std::string plain = dir.write("plain.cf", "a 1;\n");
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link names itself, so resolving it never ends and the system gives ELOOP.
  std::string loop = dir.file("loop");
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  std::string viaLink = dir.file("link");
  ASSERT_EQ(::symlink(plain.c_str(), viaLink.c_str()), 0);

  // A FIFO without a writer would block a plain open for ever.
  qmx::test::Watchdog dog(std::chrono::seconds(30), "opening files that are not regular");
  struct Row {
    int line;
    std::string path;
    int err;  // 0: opens
    // Expected text from regularFileError, null for rows that open. The EINVAL rows expect wording
    // of their own, not the system's general "Invalid argument".
    const char* words;
  };
  const Row rows[] = {
      {__LINE__, plain, 0, nullptr},
      {__LINE__, viaLink, 0, nullptr},  // a link to a regular file is that file
      {__LINE__, fifo, EINVAL, "not a regular file"},
      {__LINE__, "/dev/zero", EINVAL, "not a regular file"},
      {__LINE__, "/dev/null", EINVAL, "not a regular file"},
      {__LINE__, dir.path(), EISDIR, "is a directory"},
      {__LINE__, dir.file("absent"), ENOENT, "No such file or directory"},
      {__LINE__, loop, ELOOP, "Too many levels of symbolic links"},
      {__LINE__, "", ENOENT, "No such file or directory"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // Cleared for each row so that a value left by the previous one cannot satisfy the check
    // below.
    errno = 0;
    int fd = openRegularFile(r.path.c_str());
    if (r.err == 0) {
      ASSERT_GE(fd, 0);
      char buf[8] = {};
      // The file holds the five bytes of "a 1;\n". The buffer has room for eight, so the count
      // also shows that nothing follows them.
      EXPECT_EQ(::read(fd, buf, sizeof buf), 5);
      EXPECT_EQ(::close(fd), 0);
      continue;
    }
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, r.err);
    EXPECT_STREQ(regularFileError(errno), r.words);
  }
  EXPECT_EQ(openRegularFile(nullptr), -1);
}

TEST(RegularFile, StreamReadsBlockingAndIsRefusedLikeTheDescriptor) {
  qmx::test::TempDir dir;
  std::string plain = dir.write("plain.cf", "line one\nline two\n");
  std::FILE* f = fopenRegularFile(plain.c_str());
  ASSERT_NE(f, nullptr);
  // Non-blocking mode is a status flag read with F_GETFL, while close-on-exec belongs to the
  // descriptor and needs F_GETFD. The first must be clear so that reads on the stream wait for
  // data as usual; the second must be set so that the file does not stay open across an exec.
  EXPECT_EQ(::fcntl(fileno(f), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
  char line[32];
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "line one\n");
  std::fclose(f);

  errno = 0;
  // POSIX lets a directory be opened read-only, so a plain open would not produce this refusal.
  // The mode is passed explicitly here, while the call above relies on the default.
  EXPECT_EQ(fopenRegularFile(dir.path().c_str(), "rb"), nullptr);
  EXPECT_EQ(errno, EISDIR);
}

}  // namespace
