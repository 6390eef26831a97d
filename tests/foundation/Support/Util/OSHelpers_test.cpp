// OS helper functions: tokenisers, names, path expansion and canonical form,
// directory creation, placeholders and their bounds on long paths.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/Support/Util/OSHelpers.h"
#include "support/TempDir.h"
#include "support/TestClock.h"

namespace qmx {
namespace support {
namespace {

using test::CwdGuard;
using test::EnvGuard;
using test::TempDirTest;

std::vector<std::string> tokens(std::string text, const char* delims) {
  std::vector<std::string> out;
  char* next = nullptr;
  char* cur = &text[0];
  for (char* t = QMX_STRTOK(cur, delims, next); t; t = QMX_STRTOK(next, delims, next)) {
    out.push_back(t);
  }
  return out;
}

TEST(OSHelpersTokens, SplitsAtDelimiterRuns) {
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), tokens("a,,b", ","));
  EXPECT_EQ((std::vector<std::string>{}), tokens(",,,", ","));
  EXPECT_EQ((std::vector<std::string>{"x", "y", "z"}), tokens(" x; y ;z;", " ;"));
  char* next = reinterpret_cast<char*>(1);
  EXPECT_EQ(nullptr, QMX_STRTOK(nullptr, ",", next));

  std::wstring w = L"k1 | k2|";
  wchar_t* wn = nullptr;
  std::vector<std::wstring> got;
  for (wchar_t* t = QMX_WCSTOK(&w[0], L" |", wn); t; t = QMX_WCSTOK(wn, L" |", wn)) {
    got.push_back(t);
  }
  EXPECT_EQ((std::vector<std::wstring>{L"k1", L"k2"}), got);
}

TEST(OSHelpersNames, ValidNamesAndUserName) {
  EXPECT_TRUE(QMX_checkValidName("dir/file.log"));
  EXPECT_TRUE(QMX_checkValidName("a\\b"));
  EXPECT_TRUE(QMX_checkValidName(""));
  for (const char* bad : {"c:file", "a\"b", "x*", "<", ">", "what?", "a|b"}) {
    EXPECT_FALSE(QMX_checkValidName(bad)) << bad;
  }

  struct passwd* pw = getpwuid(geteuid());
  ASSERT_NE(nullptr, pw);
  std::string want = pw->pw_name;
  // Exactly sized heap buffers, so an overrun shows under AddressSanitizer.
  std::vector<char> fits(want.size() + 1, 'Z');
  EXPECT_TRUE(QMX_GetDefaultUserName(fits.data(), static_cast<unsigned>(fits.size())));
  EXPECT_EQ(want, fits.data());
  std::vector<char> shortBuf(want.size(), 'Z');
  EXPECT_FALSE(QMX_GetDefaultUserName(shortBuf.data(), static_cast<unsigned>(shortBuf.size())));
  EXPECT_EQ('\0', shortBuf[0]);
  EXPECT_FALSE(QMX_GetDefaultUserName(nullptr, 10));
}

class OSHelpersPaths : public TempDirTest {
 protected:
  OSHelpersPaths() : cwd_(tmp_.path()) {
    char buf[4096];
    cwdPath_ = getcwd(buf, sizeof buf);
  }
  std::string full(const char* path, size_t size = QMX_PATH_BUFFER) {
    std::vector<char> out(size, 'Z');
    QMX_getFullPath(path, out.data(), size);
    return out.data();
  }
  CwdGuard cwd_;
  std::string cwdPath_;  // the real path of the temp dir
};

TEST_F(OSHelpersPaths, FullPathExpandsAndCanonicalises) {
  mkdir((cwdPath_ + "/y").c_str(), 0755);
  tmp_.write("y/f", "x");
  EnvGuard list("QMX_TEST_DIRS", ("/nonexistent:" + cwdPath_ + "/y").c_str());
  EnvGuard unset("QMX_TEST_UNSET", nullptr);
  EnvGuard plain("QMX_TEST_ROOT", "/r");
  EnvGuard empty("QMX_TEST_EMPTY", "");
  struct Row {
    int line;
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {__LINE__, "a/./b/../c", cwdPath_ + "/a/c"},
      {__LINE__, "my file", cwdPath_ + "/myfile"},  // blanks are dropped
      {__LINE__, "/a/b/../c", "/a/c"},
      {__LINE__, "/../c", "/c"},  // directly below the root
      {__LINE__, "/a/./", "/a/"},
      {__LINE__, "/a/.", "/a/."},  // a final dot stays
      {__LINE__, "/a/..", "/a/.."},
      {__LINE__, "/a/b..c/d", "/a/b..c/d"},
      {__LINE__, "a//b", cwdPath_ + "/a//b"},  // slashes written twice stay
      {__LINE__, "$QMX_TEST_ROOT/f", "/r/f"},
      {__LINE__, "a/$QMX_TEST_ROOT/f", cwdPath_ + "/a//r/f"},
      {__LINE__, "$QMX_TEST_ROOT", "/r"},
      {__LINE__, "$QMX_TEST_ROOT//f", "/r//f"},
      // A variable that gives nothing drops out with the '/' after it: the
      // rest stays relative to the working directory, never the root.
      {__LINE__, "$QMX_TEST_UNSET/f", cwdPath_ + "/f"},
      {__LINE__, "$QMX_TEST_EMPTY/f", cwdPath_ + "/f"},
      {__LINE__, "$QMX_TEST_UNSET/logs/q.log", cwdPath_ + "/logs/q.log"},
      {__LINE__, "$QMX_TEST_UNSET//f", cwdPath_ + "/f"},
      {__LINE__, "$QMX_TEST_UNSET/$QMX_TEST_EMPTY/f", cwdPath_ + "/f"},
      {__LINE__, "a/$QMX_TEST_UNSET/f", cwdPath_ + "/a/f"},
      {__LINE__, "/$QMX_TEST_UNSET/f", "/f"},  // written absolute, stays so
      {__LINE__, "$QMX_TEST_UNSET", ""},
      // Braces and a second '$' are part of the name: no such variable.
      {__LINE__, "${QMX_TEST_ROOT}/f", cwdPath_ + "/f"},
      {__LINE__, "$$/f", cwdPath_ + "/f"},
      {__LINE__, "$/f", cwdPath_ + "/f"},
      {__LINE__, "a/$", cwdPath_ + "/a/"},  // a '$' that ends the path names nothing
      // The list entry under which the rest of the path is readable.
      {__LINE__, "$QMX_TEST_DIRS/f", cwdPath_ + "/y/f"},
      // None readable: the whole value stands.
      {__LINE__, "$QMX_TEST_DIRS/g", "/nonexistent:" + cwdPath_ + "/y/g"},
      {__LINE__, "", ""},
      {__LINE__, "   ", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(r.want, full(r.in.c_str()));
  }
}

TEST_F(OSHelpersPaths, LongPathsAreRefusedNotCut) {
  // A path that fits only without the terminator, and one past the 2047
  // characters of expansion: both give an empty output, written in bounds.
  std::string p = "/" + std::string(98, 'p');  // 99 characters
  EXPECT_EQ(p, full(p.c_str(), 100));
  EXPECT_EQ("", full(p.c_str(), 99));
  std::string huge = "/" + std::string(3000, 'h');
  EXPECT_EQ("", full(huge.c_str(), 4096));
  EnvGuard env("QMX_TEST_LONG", std::string(1500, 'v').c_str());
  EXPECT_EQ("", full(("/$QMX_TEST_LONG/" + std::string(1000, 'w')).c_str(), 4096));
  // The default size is the callers' 1024 bytes.
  EXPECT_EQ("", full(("/" + std::string(1023, 'q')).c_str()));

  std::vector<char> dst(16, 'Z');
  dst[0] = 'K';
  dst[1] = '\0';
  QMX_GetFullFromPath("/a/very/long/path/name", dst.data(), 16);
  EXPECT_STREQ("K", dst.data());  // unchanged
  QMX_GetFullFromPath("/a/b/../c", dst.data(), 16);
  EXPECT_STREQ("/a/c", dst.data());
}

TEST_F(OSHelpersPaths, DirectoryListLookup) {
  mkdir((cwdPath_ + "/y").c_str(), 0755);
  tmp_.write("y/f", "x");
  char out[QMX_PATH_BUFFER];
  std::string value = "/x:" + cwdPath_ + "/y";
  EnvGuard env("QMX_TEST_DIRS", value.c_str());
  QMX_getEnvironment("QMX_TEST_DIRS", "/f", out);
  EXPECT_EQ(cwdPath_ + "/y", out);
  QMX_getEnvironment("QMX_TEST_DIRS", "/missing", out);
  EXPECT_EQ(value, out);
  EnvGuard unset("QMX_TEST_UNSET", nullptr);
  QMX_getEnvironment("QMX_TEST_UNSET", "/f", out);
  EXPECT_STREQ("", out);
  std::vector<char> small(value.size(), 'Z');  // one byte short
  QMX_getEnvironment("QMX_TEST_DIRS", "/missing", small.data(), small.size());
  EXPECT_STREQ("", small.data());
}

TEST_F(OSHelpersPaths, WriteDirectoryCreatesEveryLevel) {
  EXPECT_TRUE(QMX_WriteDirectory("x\\y//z"));
  struct stat st;
  ASSERT_EQ(0, stat((cwdPath_ + "/x/y/z").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(QMX_WriteDirectory(""));
  EXPECT_FALSE(QMX_WriteDirectory(std::string(500, 'd').c_str()));
  EXPECT_NE(0, access(std::string(500, 'd').c_str(), F_OK));
}

// Folders made for a log or usage file are 0755 less the umask at every
// level, so whoever may read the file (0644) may reach it.
TEST_F(OSHelpersPaths, MadeFoldersAre0755LessTheUmask) {
  const mode_t saved = umask(0);
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    umask(mask);
    const std::string top = "m" + std::to_string(mask);
    char out[QMX_PATH_BUFFER];
    QMX_CreateDirectory((top + "/a/f.log").c_str(), out, sizeof out, false);
    EXPECT_TRUE(QMX_WriteDirectory((top + "/b/c").c_str()));
    for (const std::string& level : {top, top + "/a", top + "/b", top + "/b/c"}) {
      struct stat st;
      ASSERT_EQ(0, stat((cwdPath_ + "/" + level).c_str(), &st)) << level;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
      EXPECT_EQ(0755u & ~mask, st.st_mode & 07777u) << level;
    }
  }
  umask(saved);
}

TEST_F(OSHelpersPaths, CreateDirectoryGivesBackTheFilePath) {
  char out[QMX_PATH_BUFFER];
  EXPECT_EQ(1u, QMX_CreateDirectory("logs/app.log", out, sizeof out, false));
  EXPECT_EQ(cwdPath_ + "/logs/app.log", out);
  struct stat st;
  EXPECT_EQ(0, stat((cwdPath_ + "/logs").c_str(), &st));

  // An existing directory gives an empty output.
  EXPECT_EQ(1u, QMX_CreateDirectory("logs", out, sizeof out, false));
  EXPECT_STREQ("", out);
  // So does a folder's name (one ending in '/'), and nothing is made for it.
  for (const char* name : {"q.log/", "new/q.log/"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(1u, QMX_CreateDirectory(name, out, sizeof out, false));
    EXPECT_STREQ("", out);
  }
  EXPECT_NE(0, access((cwdPath_ + "/q.log").c_str(), F_OK));
  EXPECT_NE(0, access((cwdPath_ + "/new").c_str(), F_OK));

  // Placeholders.
  EXPECT_EQ(1u, QMX_CreateDirectory((cwdPath_ + "/{p}.log").c_str(), out, sizeof out, true));
  EXPECT_EQ(cwdPath_ + "/" + std::to_string(getpid()) + ".log", out);

  // Too small an output: empty, and nothing written past it.
  std::vector<char> small(8, 'Z');
  QMX_CreateDirectory("logs/app.log", small.data(), static_cast<unsigned>(small.size()), false);
  EXPECT_STREQ("", small.data());
  // outSize 0 never writes.
  char untouched = 'U';
  QMX_CreateDirectory("logs/app.log", &untouched, 0, false);
  EXPECT_EQ('U', untouched);

  // An unwritable directory gives an empty output.
  if (geteuid() != 0) {
    mkdir((cwdPath_ + "/ro").c_str(), 0555);
    QMX_CreateDirectory("ro/f.log", out, sizeof out, false);
    EXPECT_STREQ("", out);
    QMX_CreateDirectory("ro/sub/f.log", out, sizeof out, false);
    EXPECT_STREQ("", out);
  }
  // A regular file is no folder, however writable: nothing goes under it.
  {
    const std::string file = cwdPath_ + "/afile";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("kept", f);
    fclose(f);
    ASSERT_EQ(0, access(file.c_str(), W_OK));
    QMX_CreateDirectory("afile/f.log", out, sizeof out, false);
    EXPECT_STREQ("", out);
    QMX_CreateDirectory((file + "/sub/f.log").c_str(), out, sizeof out, false);
    EXPECT_STREQ("", out);
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(4, st.st_size);
  }
  // A directory part of 500 characters or more is not created.
  std::string longDir = cwdPath_ + "/" + std::string(500, 'L') + "/f";
  QMX_CreateDirectory(longDir.c_str(), out, sizeof out, false);
  EXPECT_STREQ("", out);
}

TEST(OSHelpersPlaceholders, ExpandsAndGrows) {
  test::ScopedTestClock clock;
  clock->setRealtimeNs(int64_t{1700000000} * 1000000000 + 5);
  char name[64];
  QMX_GetProcessName(name, sizeof name);
  ASSERT_STRNE("", name);
  EXPECT_LT(strlen(name), 16u);
  std::string pid = std::to_string(getpid());
  struct Row {
    int line;
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {__LINE__, "x{P}y", "x" + pid + "y"},
      {__LINE__, "{p}{t}", pid + "1700000000"},
      {__LINE__, "{a}.log", std::string(name) + ".log"},
      {__LINE__, "{Q}{P", "{Q}{P"},  // other braces stay
      {__LINE__, "{}", "{}"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // A tight capacity forces the move to a larger buffer.
    unsigned cap = static_cast<unsigned>(r.in.size() + 1);
    char* text = new char[cap];
    memcpy(text, r.in.c_str(), cap);
    QMX_SearchAndReplace(0, static_cast<unsigned>(r.in.size()), text, cap);
    EXPECT_EQ(r.want, text);
    EXPECT_GT(cap, strlen(text));
    delete[] text;
  }
  // Only `count` characters from `start` are scanned.
  unsigned cap = 64;
  char* text = new char[cap];
  strcpy(text, "{p}{p}{p}");
  QMX_SearchAndReplace(3, 3, text, cap);
  EXPECT_EQ("{p}" + pid + "{p}", text);
  delete[] text;

  char dst[64];
  QMX_FormatOptionString("run-{P}", dst, sizeof dst);
  EXPECT_EQ("run-" + pid, dst);
  QMX_FormatOptionString("run-{P}", dst, 7 + 24);  // less than length + 25
  EXPECT_STREQ("", dst);
  char tiny[4] = "abc";
  QMX_GetProcessName(tiny, 1);
  EXPECT_STREQ("", tiny);
}

TEST_F(OSHelpersPaths, FileSize) {
  EXPECT_EQ(-1, QMX_GetFileSize("missing"));
  EXPECT_EQ(0, QMX_GetFileSize(tmp_.write("empty", "").c_str()));
  EXPECT_EQ(5, QMX_GetFileSize(tmp_.write("five", "12345").c_str()));
}

}  // namespace
}  // namespace support
}  // namespace qmx
