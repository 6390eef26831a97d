// Usage logging: records of logins and item accesses, buffered per client and
// written to the usage file (rolled over to a backup) or forwarded to the
// daemon when this client is the primary one.
//
// Usage record (big-endian; a text is a length byte, the characters and a
// pad byte when the two make an odd count):
//   length u32 (total - 4) | type u16 | time u32 | service u16 | lock length u32
//   | item | user | position | application | lock bytes
//   | [types 1, 12: pad to even, grant flags u16, exchange, product,
//      specialist elements u16] | [pad to even | resolved position (no pad)]
//   | pad to a multiple of 4 (types 7 and 8: 4 bytes)
//
// Usage file: "VOSK" followed by records; the backup file has the same form.
// Every path that has to drop records counts them (VOSK_GetUsageLoss) and
// makes the call report -1.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "entitlement/lib/voskInternal.h"
#include "entitlement/lib/voskVerify.h"
#include "foundation/Plat/Clock.h"
#include "ipc/wipc10/wipc10.h"

namespace vosk {

namespace {

std::mutex gLossMutex;
VoskUsageLoss gLoss{};
int64_t gLastRemovalMs = -1;

enum { kLockWaitMs = 250, kCopyBlock = 8192 };
const mode_t kFileMode = 0660;
// Shared usage files may be read by the group and others, never written by
// others.
const mode_t kSharedMode = 0664;

int64_t nowMs() { return qmx::support::monotonicMs(); }

std::string absoluteDir(const std::string& dir, bool* ok = nullptr) {
  if (ok) *ok = true;
  if (dir.empty() || dir[0] != '.') return dir;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) {
    if (ok) *ok = false;
    return dir;
  }
  return std::string(cwd) + dir.substr(1);
}

std::string usagePath() {
  const VoskUsageInfo& ui = usageInfo();
  return absoluteDir(ui.directory) + "/" + ui.fileName;
}

bool fileSize(const std::string& path, off_t* size) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = st.st_size;
  return true;
}

// Number of whole records in a buffer of records.
uint64_t countRecords(const uint8_t* p, size_t n) {
  uint64_t k = 0;
  size_t at = 0;
  while (n - at >= 4) {
    size_t len = size_t(be32(p + at)) + 4;
    if (len > n - at) break;
    at += len;
    ++k;
  }
  return k;
}

void dropBuffer(VoskClientInfo* c, int reason) {
  if (c->usageLength > 0)
    countUsageLoss(countRecords(c->usageBuffer, size_t(c->usageLength)), uint64_t(c->usageLength),
                   reason);
  c->usageLength = 0;
}

// Sets the mode of the entry at `path` when it is of the wanted type (a
// regular file, or a directory), never through a link: a link planted there
// meanwhile must not hand our mode to what it points to. 0, or -1.
int setModeNoFollow(const std::string& path, mode_t mode, bool directory) {
  const int fd = open(
      path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return -1;
  struct stat st;
  int rc = -1;
  if (fstat(fd, &st) == 0 && (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)))
    rc = fchmod(fd, mode);
  close(fd);
  return rc;
}

// Moves a file to a new name without losing it: the old name goes only once
// the new one holds the file.
bool moveFile(const std::string& from, const std::string& to) {
  if (link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

void VoskSendUsageFull(VoskClientInfo* c, const std::string& dir, const std::string& file) {
  if (c->state != kClientUp || !c->localAddress[0] || c->channel < 0) return;
  bool ok;
  std::string abs = absoluteDir(dir, &ok);
  if (!ok) return;
  FrameBuilder fb(c->frame, 15);
  fb.addText(6, c->localAddress);
  fb.addText(12, abs.c_str());
  fb.addText(24, (file + ".BAK").c_str());
  if (sendFrame(c, fb.finish()) == 0) Flush_IPC_Channel(c->channel);
}

// Appends the records of the usage file (after "VOSK") to the backup; false
// when the backup could not take them, leaving both files as they were.
bool appendToBackup(const std::string& usage, const std::string& backup) {
  int in = open(usage.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(backup.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = lseek(in, 4, SEEK_SET) == 4;
  char buf[kCopyBlock];
  while (ok) {
    ssize_t r = read(in, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ok = write(out, buf, size_t(r)) == r;
  }
  close(in);
  close(out);
  return ok;
}

int StoreToFile(VoskClientInfo* c, int mode) {
  VoskUsageInfo& ui = usageInfo();
  if (c->primaryFlag == 1) {
    if (c->state != kClientUp) {
      if (c->usageLength > 0) {
        dropBuffer(c, VOSK_ERR_MUX_DOWN);
        return -1;
      }
      return 0;
    }
    int rc = 0;
    if (c->usageLength > 0) {
      FrameBuilder fb(c->frame, 73);
      fb.addU32(25, uint32_t(c->usageLength));
      fb.add(39, c->usageBuffer, size_t(c->usageLength));
      if (sendFrame(c, fb.finish()) != 0) {
        dropBuffer(c, VOSK_ERR_MUX_DOWN);
        rc = -1;
      } else {
        Flush_IPC_Channel(c->channel);
      }
      c->usageLength = 0;
    }
    if (mode == 2) {
      FrameBuilder fb(c->frame, 15);
      fb.addText(6, c->localAddress);
      fb.addText(12, "NA");
      fb.addText(24, "UsageForward");
      if (sendFrame(c, fb.finish()) == 0) Flush_IPC_Channel(c->channel);
    }
    // Local files that still hold records belong to the daemon's collection
    // (and may have been written by other processes): only empty ones go.
    if (!c->multiConnection && (gLastRemovalMs < 0 || nowMs() - gLastRemovalMs >= 60000)) {
      gLastRemovalMs = nowMs();
      std::string u = usagePath();
      for (const std::string& f : {u, u + ".BAK"}) {
        off_t sz;
        if (fileSize(f, &sz) && sz <= 4) unlink(f.c_str());
      }
    }
    return rc;
  }
  std::string usage = usagePath();
  std::string lockName = usage + "lock";
  std::string backup = usage + ".BAK";
  int fd = open(lockName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0 && errno == EEXIST) fd = open(lockName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    dropBuffer(c, VOSK_ERR_USAGE_LOCK);
    return -1;
  }
  int64_t start = nowMs();
  while (lockf(fd, F_TLOCK, 0) != 0) {
    if (nowMs() - start >= kLockWaitMs) {
      close(fd);
      dropBuffer(c, VOSK_ERR_USAGE_LOCK);
      return -1;
    }
    poll(nullptr, 0, 1);
  }
  int rc = 0;
  int uf = open(usage.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (uf >= 0) {
    if (write(uf, "VOSK", 4) != 4) {
      close(uf);
      uf = -1;
    }
  } else if (errno == EEXIST) {
    uf = open(usage.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  }
  if (uf < 0) {
    dropBuffer(c, VOSK_ERR_USAGE_LOCK);
    rc = -1;
  } else {
    if (c->usageLength > 0) {
      lseek(uf, 0, SEEK_END);
      if (write(uf, c->usageBuffer, size_t(c->usageLength)) != c->usageLength) {
        dropBuffer(c, VOSK_ERR_USAGE_LOCK);
        rc = -1;
      }
    }
    close(uf);
    off_t size = 0;
    fileSize(usage, &size);
    if ((c->usageStoreMode == 1 || c->usageStoreMode == 2) &&
        (size > off_t(ui.sizeLimit) * 1024 || mode == 2)) {
      off_t bsize = 0;
      bool rolled = false;
      if (!fileSize(backup, &bsize)) {
        rolled = moveFile(usage, backup);
      } else if (bsize <= off_t(ui.sizeLimit) * 2048) {
        rolled = appendToBackup(usage, backup);
        if (rolled) unlink(usage.c_str());
      } else {
        // The daemon has not collected the backup for two limits' worth of
        // records: it is replaced, and the records in it are counted lost.
        if (unlink(backup.c_str()) == 0) {
          countUsageLoss(0, uint64_t(bsize > 4 ? bsize - 4 : 0), VOSK_ERR_USAGE_LOCK);
          rc = -1;
        }
        rolled = moveFile(usage, backup);
      }
      if (rolled) {
        setModeNoFollow(backup, c->usageFilesShared ? kSharedMode : kFileMode, false);
        VoskSendUsageFull(c, ui.directory, ui.fileName);
      }
    }
  }
  lockf(fd, F_ULOCK, 0);
  close(fd);
  c->usageLength = 0;
  return rc;
}

bool filtermatch(const std::string& filter, const char* value) {
  const char* p = filter.c_str();
  while (*p) {
    while (*p == ' ' || *p == '\t') ++p;
    const char* s = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    if (s == p) continue;
    if (wildmatch(std::string(s, size_t(p - s)).c_str(), value)) return true;
  }
  return false;
}

unsigned filterBit(unsigned type) {
  switch (type) {
    case 1: case 9: case 10: case 12: return 0x08;
    case 2: return 0x20;
    case 3: case 11: return 0x10;
    case 4: return 0x01;
    case 5: return 0x02;
    case 6: return 0x04;
    default: return 0;
  }
}

bool hasItem(unsigned type) {
  return type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11 ||
         type == 12;
}

// 0 record, -1 skip.
int filter_LogData(VoskClientInfo* c, unsigned type, const VoskUserInfo* u,
                   const VOSK_USAGE_DATA* d) {
  if (usageInfo().sizeLimit == 0 || (c->pingEnabled == 1 && c->primaryFlag != 1)) return -1;
  if (type == 7 || type == 8) return 0;
  if (!c->filter) return -1;
  const FilterTable& f = *c->filter;
  if (!(f.flags & filterBit(type))) return -1;
  if (u->userName[0]) {
    bool neg = !f.user.empty() && (f.user.front() == '!' || f.user.back() == '!');
    bool m = filtermatch(f.user, u->userName);
    if (neg ? m : !m) return -1;
  }
  if (u->resolvedPosition[0]) {
    if (!filtermatch(f.position, u->resolvedPosition)) return -1;
  } else if (u->position[0] && !filtermatch(f.position, u->position)) {
    return -1;
  }
  if (u->applicationId[0] && !filtermatch(f.application, u->applicationId)) return -1;
  if (hasItem(type) && d && d->itemName && d->itemName[0] && !filtermatch(f.item, d->itemName))
    return -1;
  return 0;
}

void putText(std::vector<uint8_t>& b, const char* s, bool pad = true) {
  size_t n = s ? strnlen(s, 255) : 0;
  b.push_back(uint8_t(n));
  if (n) b.insert(b.end(), s, s + n);
  if (pad && n % 2 == 0) b.push_back(0);
}

}  // namespace

// Builds the record of an event (exposed for the tests).
std::vector<uint8_t> buildUsageRecord(unsigned recorded, uint32_t time, const VoskUserInfo* u,
                                      const VOSK_USAGE_DATA* d, const VOSK_GRANT_RECORD& g) {
  std::vector<uint8_t> b(16, 0);
  bool item = recorded == 1 || recorded == 2 || recorded == 3 || recorded == 9 || recorded == 12;
  bool lock = recorded == 1 || recorded == 3 || recorded == 9 || recorded == 12;
  bool user = (recorded >= 1 && recorded <= 6) || recorded == 9 || recorded == 12;
  bool grants = recorded == 1 || recorded == 12;
  int lockLen = lock && d && d->lock && d->lockLength > 0 ? d->lockLength : 0;
  put16(&b[4], recorded);
  put32(&b[6], time);
  put16(&b[10], item && d ? d->serviceId : 0);
  put32(&b[12], uint32_t(lockLen));
  putText(b, item && d ? d->itemName : nullptr);
  putText(b, user ? u->userName : nullptr);
  putText(b, user && strnlen(u->position, 256) < 256 ? u->position : nullptr);
  putText(b, user ? u->applicationId : nullptr);
  if (lockLen) b.insert(b.end(), d->lock, d->lock + lockLen);
  if (grants) {
    if (b.size() % 2) b.push_back(0);
    uint8_t x[8];
    put16(x, uint32_t(g.exchangeGranted ? 1 : 0) | (g.productGranted ? 2 : 0) |
                 (g.specialistGranted ? 4 : 0));
    b.insert(b.end(), x, x + 2);
    put16(x, g.exchangeElement);
    put16(x + 2, g.productElement);
    put16(x + 4, g.specialistElement);
    b.insert(b.end(), x, x + 6);
  }
  if (user) {
    if (b.size() % 2) b.push_back(0);
    putText(b, u->resolvedPosition, false);
  }
  while (b.size() % 4) b.push_back(0);
  if (recorded == 7 || recorded == 8) b.insert(b.end(), 4, 0);
  put32(&b[0], uint32_t(b.size() - 4));
  return b;
}

namespace {

int store_LogData(VoskClientInfo* c, unsigned type, VoskUserInfo* u, const VOSK_USAGE_DATA* d,
                  bool ex) {
  int capacity = c->primaryFlag == 1 ? kUsagePrimaryBuffer : kUsageBuffer;
  VOSK_GRANT_RECORD g{};
  unsigned recorded = type;
  if (type == 10) recorded = 1;
  if (type == 11) recorded = 3;
  if (!ex && d && u) {
    if (type == 1 || type == 12)
      VOSK_ItemSuccessLog(c, u, d, &g);
    else if (type == 10)
      VOSK_InsertSuccessLog(c, u, d, &g);
  }
  uint32_t now = uint32_t(qmx::support::realtimeNs() / 1000000000);
  std::vector<uint8_t> rec;
  try {
    rec = buildUsageRecord(recorded, now, u, d, g);
  } catch (...) {
    countUsageLoss(1, 0, VOSK_ERR_NO_RESOURCES);
    return -1;
  }
  if (rec.size() > size_t(capacity)) {
    countUsageLoss(1, rec.size(), VOSK_ERR_NO_RESOURCES);
    return -1;
  }
  int rc = 0;
  if (rec.size() > size_t(capacity - c->usageLength)) rc = StoreToFile(c, 1);
  memcpy(c->usageBuffer + c->usageLength, rec.data(), rec.size());
  c->usageLength += int(rec.size());
  return rc;
}

int logAction(VoskClientInfo* c, unsigned type, VoskUserInfo* u, const VOSK_USAGE_DATA* d,
              bool ex) {
  if (!c || !c->permissioningEnabled || type > 12 || type == 0) return 0;
  if (type == 7 || type == 8) {
    u = nullptr;
    d = nullptr;
  } else {
    if (!u || !u->checkPermissions) return 0;
    if (type >= 4 && type <= 6) d = nullptr;
  }
  VoskUserInfo none;
  const VoskUserInfo* fu = u ? u : &none;
  if (filter_LogData(c, type, fu, d) != 0) return 0;
  return store_LogData(c, type, u ? u : &none, d, ex);
}

}  // namespace

// Never destroyed: a flush on the library thread may read it while the
// process ends.
VoskUsageInfo& usageInfo() {
  static auto* info = new VoskUsageInfo;
  return *info;
}

void countUsageLoss(uint64_t records, uint64_t bytes, int reason) {
  std::lock_guard<std::mutex> g(gLossMutex);
  gLoss.records += records;
  gLoss.bytes += bytes;
  gLoss.lastReason = reason;
}

int ProcessPrimary(VoskClientInfo* c, const uint8_t* p, size_t n) {
  Elements el = parseElements(p, n);
  int primary = el.find(4) ? int(el.number(4)) : 0;
  int mode = el.find(37) ? int(el.number(37)) : 2;
  if (n == 0) primary = mode = 0;
  // Records buffered beyond what a primary client may hold go to the usage
  // file first, while the client is still writing files.
  if (c->primaryFlag != 1 && primary == 1 && c->usageLength >= kUsagePrimaryBuffer)
    StoreToFile(c, 1);
  c->primaryFlag = primary;
  c->usageStoreMode = mode == 1 ? 1 : 0;
  return 1;
}

void ProcessFilterUpd(VoskClientInfo* c, const uint8_t* p, size_t n) {
  if (c->state == kClientDown) return;
  Elements el = parseElements(p, n);
  const Element* e = el.find(16);
  if (!e) return;
  DbplHandle h;
  dbplOpenRdMessage(e->value, e->length, &h);
  const uint8_t* rec;
  size_t len;
  if ((h.presence & 0x20) && dbplRecord(&h, dbplRd(6, &h), &rec, &len)) {
    try {
      std::unique_ptr<FilterTable> t(new FilterTable);
      decodeFilter(rec, len, t.get());
      c->filter = std::move(t);
    } catch (...) {
    }
  }
  dbplCloseRd(&h);
}

void ProcessDumpUsage(VoskClientInfo* c) { StoreToFile(c, 2); }

namespace {

// The time field of the first record, as stored (big-endian); 0 for none.
uint32_t firstRecordTime(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  uint8_t b[14];
  ssize_t r = read(fd, b, sizeof b);
  close(fd);
  if (r < 14 || memcmp(b, "VOSK", 4) != 0) return 0;
  uint32_t t;
  memcpy(&t, b + 10, 4);
  return t;
}

uint32_t GetOldestRecordTime(VoskClientInfo* c) {
  if (c->primaryFlag != 1) {
    std::string u = usagePath();
    for (const std::string& f : {u + ".BAK", u}) {
      uint32_t t = firstRecordTime(f);
      if (t) return t;
    }
  }
  if (c->usageLength > 10) {
    uint32_t t;
    memcpy(&t, c->usageBuffer + 6, 4);
    return t;
  }
  return 0;
}

}  // namespace

void ProcessUsageSize(VoskClientInfo* c) {
  if (c->state != kClientUp) return;
  uint32_t bytes = uint32_t(c->usageLength);
  if (c->primaryFlag != 1) {
    std::string u = usagePath();
    off_t s;
    if (fileSize(u, &s)) bytes += uint32_t(s);
    if (fileSize(u + ".BAK", &s)) bytes += uint32_t(s);
  }
  uint32_t limit = c->primaryFlag == 1 ? 0 : uint32_t(usageInfo().sizeLimit) * 1024;
  uint32_t oldest = GetOldestRecordTime(c);
  FrameBuilder fb(c->frame, 21);
  fb.addU32(25, bytes);
  fb.addU32(26, limit);
  fb.add(27, &oldest, 4);  // as stored
  if (sendFrame(c, fb.finish()) == 0) Flush_IPC_Channel(c->channel);
}

int VOSK_LogFlushEx(VoskClientInfo* c, int force) {
  c = keepAlive(c, force != 0);
  if (!c) return 0;
  // Output the socket could not take at the last send leaves now.
  if (c->channel >= 0) Flush_IPC_Channel(c->channel);
  if (!c->permissioningEnabled) return 0;
  off_t size;
  int rc = 0;
  if (fileSize(usagePath(), &size)) {
    if (c->usageLength != 0 || ((c->usageStoreMode == 1 || c->usageStoreMode == 2) &&
                                size > off_t(usageInfo().sizeLimit) * 1024))
      rc = StoreToFile(c, 1);
  } else if (c->usageLength != 0) {
    rc = StoreToFile(c, 1);
  }
  return rc;
}

int VOSK_mkdirs(const std::string& path, unsigned mode) {
  if (mkdir(path.c_str(), mode) == 0) return setModeNoFollow(path, mode, true);
  if (errno == EEXIST) {
    struct stat st;
    // An existing directory is used as it is: its owner decided its mode.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return -1;
  }
  if (errno != ENOENT) return -1;
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return -1;
  if (VOSK_mkdirs(path.substr(0, slash), mode) != 0) return -1;
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return -1;
  return setModeNoFollow(path, mode, true);
}

}  // namespace vosk

using namespace vosk;

int VOSK_LogInit(int sizeLimitKiB, const char* directory) {
  vosk_lock();
  VoskUsageInfo& ui = usageInfo();
  if (!ui.initAllowed || !directory) {
    vosk_unlock();
    return 0;
  }
  std::string oldDir = absoluteDir(ui.directory);
  std::string newDir = absoluteDir(directory);
  std::string oldUsage = oldDir + "/" + ui.fileName;
  std::string newUsage = newDir + "/" + ui.fileName;
  if (oldUsage != newUsage) {
    for (const std::string& sfx : {std::string(), std::string(".BAK")}) {
      std::string from = oldUsage + sfx;
      // A file that cannot take the new name stays where it is, records and all.
      if (access(from.c_str(), R_OK | W_OK) == 0) moveFile(from, newUsage + sfx);
    }
  }
  ui.sizeLimit = sizeLimitKiB;
  ui.directory = newDir;
  if (const char* m = getenv("VOSKMODDIRPERM")) VOSK_mkdirs(newDir, mode_t(strtol(m, nullptr, 0)));
  vosk_unlock();
  return 0;
}

int VOSK_LogAction(unsigned type, int handle, const VOSK_USAGE_DATA* data) {
  return VOSK_LogActionMC(type, handle, data, -1);
}

int VOSK_LogActionMC(unsigned type, int handle, const VOSK_USAGE_DATA* data, int clientId) {
  VoskClientInfo* c;
  if (clientId != -1)
    c = vosk_mutexLockMC(clientId);
  else
    c = handle ? vosk_mutexLockWithHandle(handle, -1) : vosk_mutexLock();
  VoskUserInfo* u = c && handle ? FindUsrOfHandle(c, uint32_t(handle)) : nullptr;
  int rc = logAction(c, type, u, data, false);
  vosk_unlock();
  return rc;
}

int VOSK_LogActionEx(unsigned type, const char* user, const char* position, const char* application,
                     const VOSK_USAGE_DATA* data) {
  return VOSK_LogActionExMC(type, user, position, application, data, -1);
}

int VOSK_LogActionExMC(unsigned type, const char* user, const char* position,
                       const char* application, const VOSK_USAGE_DATA* data, int clientId) {
  VoskClientInfo* c = clientId == -1 ? vosk_mutexLock() : vosk_mutexLockMC(clientId);
  int rc = 0;
  if (c && position && user && *user && application && *application) {
    VoskUserInfo u;
    snprintf(u.userName, sizeof u.userName, "%s", user);
    snprintf(u.position, sizeof u.position, "%s", position);
    snprintf(u.applicationId, sizeof u.applicationId, "%s", application);
    u.checkPermissions = 1;
    const char* slash = strchr(position, '/');
    if (slash) {
      size_t n = size_t(slash - position);
      if (n > 255) n = 255;
      memcpy(u.resolvedPosition, position, n);
      u.resolvedPosition[n] = '\0';
    }
    rc = logAction(c, type, &u, data, true);
  }
  vosk_unlock();
  return rc;
}

void VOSK_LogFlush(void) { VOSK_LogFlushMC(-1); }

void VOSK_LogFlushMC(int clientId) {
  VoskClientInfo* c = clientId == -1 ? vosk_mutexLock() : vosk_mutexLockMC(clientId);
  if (c) VOSK_LogFlushEx(c, 0);
  vosk_unlock();
}

void VOSK_GetUsageLoss(VoskUsageLoss* out) {
  std::lock_guard<std::mutex> g(gLossMutex);
  if (out) *out = gLoss;
}
