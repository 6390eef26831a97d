// Usage logging: record layout, the filter, the usage files with their lock,
// roll-over and backup, and every loss reported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "entitlement/VoskImage.h"
#include "entitlement/lib/voskInternal.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

using namespace vosktest;
using namespace vosk;
using qmx::test::EnvGuard;
using qmx::test::TempDir;
using qmx::test::Watchdog;

namespace {

Bytes hex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

TEST(VoskUsageRecords, LayoutByteForByte) {
  VoskUserInfo u;
  strcpy(u.userName, "u1");
  strcpy(u.position, "p/1");
  strcpy(u.applicationId, "a");
  strcpy(u.resolvedPosition, "p");
  VOSK_USAGE_DATA d{7, "IBM.N", 0, nullptr};
  VOSK_GRANT_RECORD g{};
  Bytes r = buildUsageRecord(1, 0x01020304, &u, &d, g);
  // clang-format off
  EXPECT_EQ(r, hex("00000028" "0001" "01020304" "0007" "00000000"
                   "05" "49424D2E4E"      // IBM.N
                   "02" "7531" "00"       // u1 and its pad
                   "03" "702F31"          // p/1
                   "01" "61"              // a
                   "0000" "0000" "0000" "0000"  // grants
                   "01" "70"              // resolved position, no pad
                   "0000"));
  // clang-format on
  Bytes seven = buildUsageRecord(7, 5, &u, nullptr, g);
  EXPECT_EQ(seven.size(), 28u);
  EXPECT_EQ(Bytes(seven.begin(), seven.begin() + 16), hex("00000018" "0007" "00000005" "0000" "00000000"));
  // A lock and grants: the lock is followed by a pad to even before the grants.
  const unsigned char lock[] = {3, 0, 7, 0x5C, 0xAA};
  VOSK_USAGE_DATA dl{7, "X", 5, lock};
  g.productGranted = 1;
  g.productElement = 2;
  Bytes withLock = buildUsageRecord(12, 0, &u, &dl, g);
  EXPECT_EQ(withLock.size() % 4, 0u);
  EXPECT_EQ(Bytes(withLock.begin() + 12, withLock.begin() + 16), hex("00000005"));
  size_t at = 16 + 2 /* X */ + 4 /* u1 */ + 4 /* p/1 */ + 2 /* a */;
  EXPECT_EQ(Bytes(withLock.begin() + long(at), withLock.begin() + long(at) + 5), Bytes(lock, lock + 5));
  at += 5 + 1;  // pad to even
  EXPECT_EQ(Bytes(withLock.begin() + long(at), withLock.begin() + long(at) + 8), hex("0002000000020000"));
  // Types 4 to 6 carry no item; a position of 256 characters is left empty.
  memset(u.position, 'p', 256);
  u.position[256] = '\0';
  Bytes four = buildUsageRecord(4, 0, &u, nullptr, g);
  EXPECT_EQ(four[16], 0);       // item empty
  EXPECT_EQ(four[18], 2);       // user u1
  EXPECT_EQ(four[22], 0);       // position empty
}

// A client on a temporary usage directory, with a filter and logged-in users.
class VoskUsage : public ::testing::Test {
 protected:
  void SetUp() override {
    resetForTests();
    c_ = new VoskClientInfo;
    c_->state = kClientUp;
    c_->filter.reset(new FilterTable);
    c_->filter->flags = 0x3F;
    c_->filter->user = c_->filter->position = c_->filter->application = c_->filter->item = "*";
    id_ = int(linkClientForTests(c_));
    usageInfo().directory = tmp_.path();
    usageInfo().initAllowed = 0;
  }
  void TearDown() override { resetForTests(); }
  int user(const char* name, const char* pos = "p/1") {
    VoskUserInfo* u = new VoskUserInfo;
    u->state = kUserLoggedIn;
    snprintf(u->userName, sizeof u->userName, "%s", name);
    snprintf(u->position, sizeof u->position, "%s", pos);
    snprintf(u->applicationId, sizeof u->applicationId, "app");
    return int(addUserForTests(c_, u));
  }
  int log(unsigned type, int h, const char* item = "IBM.N") {
    VOSK_USAGE_DATA d{7, item, 0, nullptr};
    return VOSK_LogActionMC(type, h, &d, id_);
  }
  int buffered() {
    vosk_lock();
    int n = c_->usageLength;
    vosk_unlock();
    return n;
  }
  int flush() {
    vosk_lock();
    int rc = VOSK_LogFlushEx(c_, 0);
    vosk_unlock();
    return rc;
  }
  std::string usage() { return tmp_.file("vosk.usage"); }
  static VoskUsageLoss loss() {
    VoskUsageLoss l;
    VOSK_GetUsageLoss(&l);
    return l;
  }

  TempDir tmp_;
  VoskClientInfo* c_ = nullptr;
  int id_ = 0;
};

TEST_F(VoskUsage, FilterDecidesWhatIsRecorded) {
  int alice = user("alice");
  int bob = user("bob");
  struct Row {
    int line;
    bool filter;
    std::string userF, posF;
    uint32_t flags;
    int who;
    unsigned type;
    bool recorded;
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, false, "*", "*", 0x3F, alice, 1, false},   // no filter table: only 7 and 8
    {__LINE__, false, "*", "*", 0x3F, 0, 7, true},
    {__LINE__, true, "! alice", "*", 0x3F, alice, 1, false},
    {__LINE__, true, "! alice", "*", 0x3F, bob, 1, true},
    {__LINE__, true, "!alice", "*", 0x3F, alice, 1, true},  // one pattern "!alice"
    {__LINE__, true, "al*", "*", 0x3F, bob, 1, false},
    {__LINE__, true, "*", "", 0x3F, alice, 1, false},        // empty position filter
    {__LINE__, true, "*", "p/?", 0x3F, alice, 4, true},
    {__LINE__, true, "*", "*", 0x3F & ~0x08, alice, 1, false},  // type 1 not enabled
    {__LINE__, true, "*", "*", 0x01, alice, 4, true},
    {__LINE__, true, "*", "*", 0, 0, 8, true},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    vosk_lock();
    c_->usageLength = 0;
    if (r.filter) {
      c_->filter.reset(new FilterTable);
      c_->filter->flags = r.flags;
      c_->filter->user = r.userF;
      c_->filter->position = r.posF;
      c_->filter->application = c_->filter->item = "*";
    } else {
      c_->filter.reset();
    }
    vosk_unlock();
    EXPECT_EQ(log(r.type, r.who), 0);
    EXPECT_EQ(buffered() > 0, r.recorded);
  }
}

TEST_F(VoskUsage, FlushWritesTheFileAndRollsOver) {
  int h = user("alice");
  usageInfo().sizeLimit = 1;  // KiB
  ASSERT_EQ(log(1, h), 0);
  int one = buffered();
  ASSERT_EQ(flush(), 0);
  EXPECT_EQ(buffered(), 0);
  std::string f = TempDir::read(usage());
  ASSERT_EQ(f.size(), 4u + size_t(one));
  EXPECT_EQ(f.substr(0, 4), "VOSK");
  struct stat st;
  ASSERT_EQ(lstat(usage().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0660u, 0u);  // created no wider than 0660
  // Past the limit: the usage file becomes the backup.
  while (buffered() < 1100) log(1, h);
  ASSERT_EQ(flush(), 0);
  EXPECT_NE(lstat(usage().c_str(), &st), 0);
  ASSERT_EQ(lstat((usage() + ".BAK").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  off_t first = st.st_size;
  // Next time the records are appended to the backup (within twice the limit).
  while (buffered() < 1100) log(1, h);
  ASSERT_EQ(flush(), 0);
  ASSERT_EQ(lstat((usage() + ".BAK").c_str(), &st), 0);
  EXPECT_GT(st.st_size, first);
  EXPECT_EQ(TempDir::read(usage() + ".BAK").substr(0, 4), "VOSK");
  EXPECT_EQ(TempDir::read(usage() + ".BAK").find("VOSK", 4), std::string::npos);
  // A backup over twice the limit is replaced: its records are counted lost.
  uint64_t before = loss().bytes;
  while (buffered() < 1100) log(1, h);
  EXPECT_EQ(flush(), -1);
  EXPECT_GT(loss().bytes, before);
  // Shared usage files are readable by others, never writable by them.
  vosk_lock();
  c_->usageFilesShared = 1;
  vosk_unlock();
  while (buffered() < 1100) log(1, h);
  flush();
  ASSERT_EQ(lstat((usage() + ".BAK").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
}

TEST_F(VoskUsage, ARecordThatDoesNotFitEmptiesTheBufferFirst) {
  int h = user("alice");
  std::string item(200, 'I');
  ASSERT_EQ(log(1, h, item.c_str()), 0);
  int size = buffered();
  while (buffered() + size <= kUsageBuffer) ASSERT_EQ(log(1, h, item.c_str()), 0);
  int before = buffered();
  ASSERT_EQ(log(1, h, item.c_str()), 0);
  EXPECT_LT(buffered(), before);
  EXPECT_EQ(TempDir::read(usage()).size(), 4u + size_t(before));
}

TEST_F(VoskUsage, LockHeldElsewhereDropsAndReportsTheRecords) {
  int h = user("alice");
  ASSERT_EQ(log(1, h), 0);
  std::string lockName = usage() + "lock";
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(lockName.c_str(), O_RDWR | O_CREAT, 0660);
    lockf(fd, F_LOCK, 0);
    (void)write(ready[1], "x", 1);
    char b;
    (void)read(done[0], &b, 1);  // until the parent is done
    _exit(0);
  }
  Watchdog dog(std::chrono::seconds(10), "lock holder");
  char b;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  VoskUsageLoss before = loss();
  EXPECT_EQ(flush(), -1);
  EXPECT_EQ(buffered(), 0);
  EXPECT_EQ(loss().records, before.records + 1);
  EXPECT_EQ(loss().lastReason, VOSK_ERR_USAGE_LOCK);
  (void)write(done[1], "x", 1);
  int st;
  waitpid(pid, &st, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  // Free again: the next records reach the file.
  ASSERT_EQ(log(1, h), 0);
  EXPECT_EQ(flush(), 0);
  EXPECT_GT(TempDir::read(usage()).size(), 4u);
}

TEST_F(VoskUsage, PlantedLinksAreNotFollowed) {
  int h = user("alice");
  std::string victim = tmp_.write("victim", "keep");
  ASSERT_EQ(symlink(victim.c_str(), usage().c_str()), 0);
  ASSERT_EQ(log(1, h), 0);
  EXPECT_EQ(flush(), -1);
  EXPECT_EQ(TempDir::read(victim), "keep");
  unlink(usage().c_str());
  unlink((usage() + "lock").c_str());
  ASSERT_EQ(symlink(victim.c_str(), (usage() + "lock").c_str()), 0);
  ASSERT_EQ(log(1, h), 0);
  EXPECT_EQ(flush(), -1);
  EXPECT_EQ(TempDir::read(victim), "keep");
}

TEST_F(VoskUsage, NoRecordForUnknownUsersOrWithChecksOff) {
  int h = user("alice");
  EXPECT_EQ(log(1, h + 100), 0);
  EXPECT_EQ(log(13, h), 0);
  EXPECT_EQ(log(0, h), 0);
  EXPECT_EQ(buffered(), 0);
  vosk_lock();
  c_->pingEnabled = 1;  // pinging and not primary: nothing recorded
  vosk_unlock();
  EXPECT_EQ(log(1, h), 0);
  EXPECT_EQ(buffered(), 0);
  vosk_lock();
  c_->pingEnabled = 0;
  vosk_unlock();
  VOSK_USAGE_DATA d{7, "IBM.N", 0, nullptr};
  EXPECT_EQ(VOSK_LogActionExMC(2, "ext", "desk/9", "app", &d, id_), 0);
  vosk_lock();
  Bytes rec(c_->usageBuffer, c_->usageBuffer + c_->usageLength);
  vosk_unlock();
  ASSERT_FALSE(rec.empty());
  std::string s(rec.begin(), rec.end());
  EXPECT_NE(s.find("\x04" "desk"), std::string::npos);  // resolved: before the '/'
}

TEST(VoskUsageInit, MovesFilesAndCreatesDirectories) {
  resetForTests();
  TempDir tmp;
  std::string oldDir = tmp.path() + "/old";
  mkdir(oldDir.c_str(), 0700);
  tmp.write("old/vosk.usage", "VOSKrecords");
  usageInfo().directory = oldDir;
  std::string newDir = tmp.path() + "/a/b";
  EnvGuard perm("VOSKMODDIRPERM", "0750");
  // The directory is made after the files are moved: into a missing
  // directory nothing moves, and nothing is lost.
  ASSERT_EQ(VOSK_LogInit(100, newDir.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(newDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(stat((tmp.path() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(TempDir::read(oldDir + "/vosk.usage"), "VOSKrecords");
  EXPECT_EQ(usageInfo().sizeLimit, 100);
  usageInfo().directory = oldDir;
  ASSERT_EQ(VOSK_LogInit(100, newDir.c_str()), 0);
  EXPECT_EQ(TempDir::read(newDir + "/vosk.usage"), "VOSKrecords");
  EXPECT_NE(stat((oldDir + "/vosk.usage").c_str(), &st), 0);
  // A file that cannot take the new name stays where it was.
  tmp.write("a/b/vosk.usage.BAK", "VOSKtheirs");
  std::string third = tmp.path() + "/c";
  mkdir(third.c_str(), 0700);
  tmp.write("c/vosk.usage.BAK", "VOSKmine");
  usageInfo().directory = third;
  ASSERT_EQ(VOSK_LogInit(100, newDir.c_str()), 0);
  EXPECT_EQ(TempDir::read(third + "/vosk.usage.BAK"), "VOSKmine");
  EXPECT_EQ(TempDir::read(newDir + "/vosk.usage.BAK"), "VOSKtheirs");
  // An existing directory keeps its mode.
  chmod(third.c_str(), 0700);
  ASSERT_EQ(VOSK_LogInit(100, third.c_str()), 0);
  ASSERT_EQ(stat(third.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  usageInfo().initAllowed = 0;
  ASSERT_EQ(VOSK_LogInit(5, newDir.c_str()), 0);
  EXPECT_EQ(usageInfo().sizeLimit, 100);
  resetForTests();
}

}  // namespace
