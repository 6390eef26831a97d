// Daemon connections (clients): the library lock, the client and user
// registries, start, exit, the message handler, connection loss and the
// keep-alive.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "entitlement/lib/voskInternal.h"
#include "foundation/Plat/Clock.h"
#include "ipc/wipc10/wipc10.h"

extern char** environ;

namespace vosk {

namespace {

// The library lock is always taken: the library thread calls in with its own
// lock released while agents check items on other threads, so a lock that
// only works when an environment variable asks for it would leave the records
// unguarded.
std::mutex gMutex;
VoskClientInfo* gClassic = nullptr;  // classic clients, newest first
VoskClientInfo* gMC = nullptr;       // multi-connection clients, newest first
uint32_t gNextClient = 1;
uint32_t gNextHandle = 1;
struct HandleNode {
  VoskClientInfo* client;
  VoskUserInfo* user;
};
std::unordered_map<uint32_t, HandleNode> gUserHash;
pid_t gAutoStartPid = -1;

const char kLostText[] = "Lost Connection to VOSK Multiplexer";
const char kExitText[] = "VOSK Client requested exit before login success";

int64_t nowMs() { return qmx::support::monotonicMs(); }
int64_t wallMs() { return qmx::support::realtimeNs() / 1000000; }

bool hasUser(VoskClientInfo* c, uint32_t handle) {
  for (VoskUserInfo* u = c->users; u; u = u->older)
    if (u->handle == handle) return true;
  return false;
}

void unlinkClient(VoskClientInfo* c) {
  for (VoskClientInfo** pp : {&gClassic, &gMC}) {
    for (VoskClientInfo** q = pp; *q; q = &(*q)->next) {
      if (*q == c) {
        *q = c->next;
        return;
      }
    }
  }
}

bool listed(VoskClientInfo* c) {
  for (VoskClientInfo* l : {gClassic, gMC})
    for (; l; l = l->next)
      if (l == c) return true;
  return false;
}

void freeUsers(VoskClientInfo* c) {
  while (c->users) RemoveUserHandle(c, c->users);
}

void deleteClient(VoskClientInfo* c) {
  unlinkClient(c);
  freeUsers(c);
  delete c;
}

void localAddressOf(VoskClientInfo* c) {
  char host[256];
  if (gethostname(host, sizeof host) == 0) {
    host[sizeof host - 1] = '\0';
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
      const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
      inet_ntop(AF_INET, &a->sin_addr, c->localAddress, sizeof c->localAddress);
      freeaddrinfo(res);
      if (c->localAddress[0]) return;
    }
  }
  snprintf(c->localAddress, sizeof c->localAddress, "127.0.0.1");
}

void copyCut(char* dst, size_t cap, const char* src) {
  size_t n = src ? strnlen(src, cap - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = '\0';
}

bool envSet(const char* name, std::string* value = nullptr) {
  const char* v = getenv(name);
  if (!v) return false;
  if (value) *value = v;
  return true;
}

// Starts the program named by VOSK_AUTO_SNKD (backslashes read as slashes)
// with the argument "-auto", in the background and without a shell: the
// value names the program, it is never parsed as a command line.
void autoStartDaemon(const std::string& value) {
  if (gAutoStartPid > 0) {
    int st;
    if (waitpid(gAutoStartPid, &st, WNOHANG) == gAutoStartPid) gAutoStartPid = -1;
  }
  std::string prog = value;
  for (char& ch : prog)
    if (ch == '\\') ch = '/';
  if (prog.empty()) return;
  char* argv[] = {&prog[0], const_cast<char*>("-auto"), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  if (posix_spawnp(&pid, prog.c_str(), nullptr, &attr, argv, environ) == 0) gAutoStartPid = pid;
  posix_spawnattr_destroy(&attr);
}

int ipcError() { return cs_errno + 10; }

// The longest VOSKMUXNAME the classic connection binds to.
constexpr size_t kMuxNameMax = 256;

// The users of a client as (handle, state) pairs, newest first.
std::vector<std::pair<uint32_t, uint32_t>> snapshotUsers(VoskClientInfo* c) {
  std::vector<std::pair<uint32_t, uint32_t>> v;
  for (VoskUserInfo* u = c->users; u; u = u->older) v.emplace_back(u->handle, u->state);
  return v;
}

// User sweep after a connection loss: pending logins fail, pending relogins
// and recovery logins fall back to logged in, pending logouts complete.
VoskClientInfo* CleanUpUserHdl(VoskClientInfo* c) {
  VoskCallbacks cb = c->callbacks;
  for (auto hs : snapshotUsers(c)) {
    VoskUserInfo* u = FindUsrOfHandle(c, hs.first);
    if (!u || u->state != hs.second) continue;
    int h = int(hs.first);
    switch (u->state) {
      case kUserLoginPending:
        c = callUnlocked(c, [&] {
          if (cb.loginFail) cb.loginFail(h, kLostText);
        });
        if (!c) return nullptr;
        if ((u = FindUsrOfHandle(c, hs.first)) != nullptr) RemoveUserHandle(c, u);
        break;
      case kUserReloginPending:
        u->state = kUserLoggedIn;
        c = callUnlocked(c, [&] {
          if (cb.reloginPass) cb.reloginPass(h);
        });
        if (!c) return nullptr;
        break;
      case kUserRecoveryPending:
        u->state = kUserLoggedIn;
        break;
      case kUserLogoutPending:
        c = callUnlocked(c, [&] {
          if (cb.logoutPass) cb.logoutPass(h);
        });
        if (!c) return nullptr;
        if ((u = FindUsrOfHandle(c, hs.first)) != nullptr) RemoveUserHandle(c, u);
        break;
      default:
        break;
    }
  }
  return c;
}

int intVOSK_ClientStart(const char* name, int type, const VoskCallbacks* callbacks, int* clientId,
                        const VoskStartOption* options, VoskErrorRecord* error, bool mc) {
  if (type != 1) return VOSK_error(VOSK_ERR_BAD_TYPE, error), -1;
  if (mc && !clientId) return VOSK_error(VOSK_ERR_NULL_ARG, error), -1;
  VoskCallbacks cbs = callbacks ? *callbacks : VoskCallbacks{};
  bool autoStarted = false;
  int64_t deadline = -1;
  for (;;) {
    vosk_lock();
    VoskClientInfo* c = nullptr;
    bool created = false;
    bool foundById = false;
    if (mc && *clientId != 0) {
      c = findClientById(uint32_t(*clientId));
      if (!c) {
        vosk_unlock();
        return VOSK_error(VOSK_ERR_NULL_ARG, error), -1;
      }
      foundById = true;
    } else if (mc) {
      c = new (std::nothrow) VoskClientInfo;
      if (!c) {
        vosk_unlock();
        return VOSK_error(VOSK_ERR_NO_RESOURCES, error), -1;
      }
      created = true;
      c->clientId = gNextClient++;
      c->creatorThread = pthread_self();
      *clientId = int(c->clientId);
      c->forceLowerCase = c->forceUpperCase = 2;
      for (const VoskStartOption* o = options; o; o = o->next) {
        if (strcmp(o->key, "user_defined") == 0) {
          copyCut(c->userDefinedId, 1026, o->value);
        } else if (strcmp(o->key, "hosts") == 0) {
          copyCut(c->hosts, 1026, o->value);
        } else if (strcmp(o->key, "ping") == 0) {
          c->pingOption = (o->value[0] == 'T' || o->value[0] == 't') ? 1 : 0;
        } else if (strcmp(o->key, "forcecase") == 0) {
          if (o->value[0] == 'L' || o->value[0] == 'l') {
            c->forceLowerCase = 1;
            c->forceUpperCase = 2;
          } else if (o->value[0] == 'U' || o->value[0] == 'u') {
            c->forceLowerCase = 2;
            c->forceUpperCase = 1;
          }
        }
      }
      c->multiConnection = 1;
    } else {
      c = vosk_FindClientInfo(-1, -1, 0);
      if (!c) {
        c = new (std::nothrow) VoskClientInfo;
        if (!c) {
          vosk_unlock();
          return VOSK_error(VOSK_ERR_NO_RESOURCES, error), -1;
        }
        created = true;
        c->clientId = gNextClient++;
        c->creatorThread = pthread_self();
      }
    }
    if (c->state == kClientConnecting || c->state == kClientUp) {
      vosk_unlock();
      return 0;
    }
    if (!c->localAddress[0]) localAddressOf(c);
    copyCut(c->clientName, sizeof c->clientName, name);
    if (strcmp(c->clientName, "Sink Distributor") == 0) c->clientName[0] = '\0';
    std::string service = "vosk_lib";
    // A daemon name longer than the bind takes is refused whole: cut, its
    // head could name a daemon the value as written does not.
    bool nameTooLong = false;
    if (mc) {
      c->pingEnabled = c->pingOption;
    } else {
      c->pingEnabled = envSet("VOSKMUXPING") ? 1 : 0;
      std::string v;
      if (envSet("VOSKMUXNAME", &v)) {
        service = v;
        nameTooLong = v.size() > kMuxNameMax;
      }
      VoskUsageInfo& ui = usageInfo();
      if (envSet("VOSK_USAGE_PATH", &v)) {
        ui.directory = v.substr(0, 1025);
        ui.initAllowed = 0;
      }
      if (envSet("VOSK_USAGE_SIZE", &v)) {
        long l = atol(v.c_str());
        ui.sizeLimit = l != 0 ? int(l) : 600;
        ui.initAllowed = 0;
      }
      c->usageFilesShared = envSet("VOSKMODBAKPERM", &v) && (v[0] == 't' || v[0] == 'T') ? 1 : 0;
      std::string to;
      if (!c->connectedBefore && deadline < 0 && envSet("VOSK_AUTO_SNKD") &&
          envSet("VOSK_AUTO_TIMEOUT", &to)) {
        char* end = nullptr;
        long t = strtol(to.c_str(), &end, 0);
        if (t < 0) t = 0;
        if (t > 65535) t = 65535;
        if (end && *end == '\0' && !to.empty()) deadline = wallMs() + t;
      }
    }
    int rc;
    // A client made by this call is seen by no other thread until it is
    // listed: its bind, which may wait for the daemon, runs without the
    // library lock, so the checks of other clients go on meanwhile.
    const bool unlisted = created && !listed(c);
    if (unlisted) vosk_unlock();
    if (mc)
      rc = c_bindEx(c->hosts, &c->channel, &c->bindOut1, &c->bindOut2, nullptr, 0xB0, 0, 30);
    else if (nameTooLong)
      rc = -1;
    else
      rc = c_bind(service.c_str(), &c->channel, &c->bindOut1, &c->bindOut2, nullptr);
    if (unlisted) vosk_lock();
    if (rc != 0) {
      c->channel = -1;
      // A name refused here fails as the bind fails a malformed one.
      int code = nameTooLong ? WIPC10_ILLEGAL_ARGS + 10 : ipcError();
      VOSK_error(code, error);
      int64_t noted = wallMs();
      bool exists = true;
      if (!foundById && !c->users) {
        if (created && !listed(c)) {
          delete c;
        } else {
          deleteClient(c);
        }
        exists = false;
      }
      bool before = exists && c->connectedBefore;
      vosk_unlock();
      if (!mc) {
        std::string prog;
        if (code == VOSK_ERR_MUX_DOWN && !autoStarted && envSet("VOSK_AUTO_SNKD", &prog)) {
          autoStartDaemon(prog);
          autoStarted = true;
        }
      }
      // A bind its caller gave up is not tried again.
      if (before || deadline < 0 || noted > deadline || code == WIPC10_INTERRUPTED + 10) return -1;
      usleep(10000);
      continue;
    }
    c->connectedBefore = 1;
    if (!c->clientName[0]) {
      char host[232] = {};
      gethostname(host, sizeof host);
      host[231] = '\0';
      snprintf(c->clientName, sizeof c->clientName, "%s.%u.%u.%u.sink_dist", host,
               unsigned(getpid()), unsigned(syscall(SYS_gettid)), unsigned(c->clientId));
    }
    FrameBuilder fb(c->frame, 51);
    fb.addText(38, c->clientName);
    size_t len = fb.finish();
    int err = sendFrame(c, len);
    if (err != 0) {
      VOSK_error(err + 10, error);
      c_ioctl(c->channel, WIPC10_IOCTL_CLOSE);
      c->channel = -1;
      if (!c->users) {
        if (created && !listed(c))
          delete c;
        else
          deleteClient(c);
      }
      vosk_unlock();
      return -1;
    }
    Flush_IPC_Channel(c->channel);
    c->callbacks = cbs;
    c->lastReceiveMs = nowMs();
    c->lastPingMs = c->lastReceiveMs;
    if (created) {
      VoskClientInfo** head = mc ? &gMC : &gClassic;
      c->next = *head;
      *head = c;
    }
    int fd = c->channel;
    uint32_t id = c->clientId;
    vosk_unlock();
    if (cbs.addFd) {
      if (mc)
        cbs.addFd(fd, c->userDefinedId, VOSK_MessageHandlerMC, VOSK_LogFlush);
      else
        cbs.addFd(fd, nullptr, VOSK_MessageHandlerMC, VOSK_LogFlush);
    }
    vosk_lock();
    VoskClientInfo* again = mc ? findClientById(id) : vosk_FindClientInfo(-1, -1, 0);
    if (again) again->state = kClientConnecting;
    vosk_unlock();
    return 0;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Lock and registries.

void vosk_lock() { gMutex.lock(); }
void vosk_unlock() { gMutex.unlock(); }
void vosk_mutexUnlock() { gMutex.unlock(); }

VoskClientInfo* vosk_mutexLock() {
  gMutex.lock();
  return vosk_FindClientInfo(-1, -1, 0);
}

VoskClientInfo* vosk_mutexLockMC(int clientId) {
  gMutex.lock();
  return vosk_FindClientInfo(-1, clientId, 1);
}

VoskClientInfo* vosk_mutexLockWithHandle(int handle, int clientId) {
  gMutex.lock();
  return vosk_FindClientInfo(handle, clientId, 0);
}

VoskClientInfo* findClientById(uint32_t id) {
  for (VoskClientInfo* l : {gMC, gClassic})
    for (; l; l = l->next)
      if (l->clientId == id) return l;
  return nullptr;
}

VoskClientInfo* classicClient() { return vosk_FindClientInfo(-1, -1, 0); }

VoskClientInfo* vosk_FindClientInfo(int handle, int clientId, int byIdOnly) {
  if (clientId != -1 || byIdOnly == 1) return findClientById(uint32_t(clientId));
  if (handle != -1) {
    for (VoskClientInfo* c = gMC; c; c = c->next)
      if (hasUser(c, uint32_t(handle))) return c;
  }
  if (!gClassic) return nullptr;
  pthread_t self = pthread_self();
  for (VoskClientInfo* c = gClassic; c; c = c->next)
    if (pthread_equal(c->creatorThread, self)) return c;
  if (handle == -1) {
    for (VoskClientInfo* c = gClassic; c; c = c->next)
      if (c->state == kClientUp) return c;
    return gClassic;
  }
  for (VoskClientInfo* c = gClassic; c; c = c->next)
    if (hasUser(c, uint32_t(handle))) return c;
  if (handle == 0) {
    for (VoskClientInfo* c = gClassic; c; c = c->next) {
      if (!strstr(c->clientName, "cVoskLib") && !strstr(c->clientName, "jVoskLib")) continue;
      int dots = 0;
      for (const char* p = c->clientName; *p; ++p) dots += *p == '.';
      if (dots >= 2) return c;
    }
  }
  return nullptr;
}

VoskUserInfo* FindUsrOfHandle(VoskClientInfo* client, uint32_t handle) {
  auto it = gUserHash.find(handle);
  if (it == gUserHash.end() || it->second.client != client) return nullptr;
  return it->second.user;
}

VoskUserInfo* FindUsrOfMessage(VoskClientInfo* client, uint32_t messageId) {
  if (!client || messageId == 0) return nullptr;
  auto range = client->messageIds.equal_range(messageId);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second->pendingMessageId == messageId) return it->second;
  return nullptr;
}

VoskUserInfo* insertUsrOfMessage(VoskClientInfo* client, VoskUserInfo* user) {
  if (!client || !user) return nullptr;
  try {
    client->messageIds.emplace(user->pendingMessageId, user);
  } catch (...) {
    return nullptr;
  }
  return user;
}

void deleteUsrOfMessage(VoskClientInfo* client, uint32_t messageId) {
  auto range = client->messageIds.equal_range(messageId);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second->pendingMessageId == messageId) {
      client->messageIds.erase(it);
      return;
    }
  }
}

bool insertUserHandle(VoskClientInfo* client, VoskUserInfo* user) {
  try {
    gUserHash[user->handle] = HandleNode{client, user};
  } catch (...) {
    return false;
  }
  return true;
}

uint32_t takeHandle() { return gNextHandle++; }

VoskUserInfo* RemoveUserHandle(VoskClientInfo* client, VoskUserInfo* user) {
  for (auto it = client->messageIds.begin(); it != client->messageIds.end();) {
    if (it->second == user)
      it = client->messageIds.erase(it);
    else
      ++it;
  }
  auto h = gUserHash.find(user->handle);
  if (h == gUserHash.end() || h->second.user != user) return nullptr;
  gUserHash.erase(h);
  VoskUserInfo* older = user->older;
  if (user->newer)
    user->newer->older = user->older;
  else
    client->users = user->older;
  if (user->older) user->older->newer = user->newer;
  delete user;
  return older;
}

// ---------------------------------------------------------------------------
// Channel.

// The WIPC 1.0 client flushes without waiting and reports a failure only when
// a write failed; output the socket cannot take yet stays queued and leaves
// with the next send or flush.
int Flush_IPC_Channel(int channel) {
  for (int i = 0; i < 50; ++i) {
    if (c_ioctl(channel, WIPC10_IOCTL_FLUSH_NOWAIT) == 0) return 0;
    if (cs_errno != WIPC10_NO_ERROR) return -1;
  }
  return -1;
}

int sendFrame(VoskClientInfo* client, size_t length) {
  if (length == 0) return WIPC10_BUFFER_SMALL;
  if (client->channel < 0) return WIPC10_NOT_OPEN;
  if (c_send(client->channel, reinterpret_cast<const char*>(client->frame), int(length), 0) != 0)
    return cs_errno ? cs_errno : WIPC10_IO;
  return 0;
}

VoskClientInfo* connectionLost(VoskClientInfo* c, bool unlockAroundClose) {
  c->usageStoreMode = 2;
  if (c->channel >= 0) {
    int fd = c->channel;
    c_ioctl(fd, WIPC10_IOCTL_CLOSE);
    c->channel = -1;
    if (c->callbacks.deleteFd) {
      if (unlockAroundClose) {
        auto del = c->callbacks.deleteFd;
        c = callUnlocked(c, [&] { del(fd); });
        if (!c) return nullptr;
      } else {
        c->callbacks.deleteFd(fd);
      }
    }
  }
  c->state = kClientDown;
  c->dictionaryBuffer.clear();
  c->dictionaryBuffer.shrink_to_fit();
  c->dictionaryIncomplete = false;
  return CleanUpUserHdl(c);
}

VoskClientInfo* keepAlive(VoskClientInfo* c, bool force) {
  if (c->state != kClientUp || c->pingEnabled != 1) return c;
  int64_t now = nowMs();
  if (!force && now - c->lastPingMs <= 30000) return c;
  c->lastPingMs = now;
  FrameBuilder fb(c->frame, 72);
  fb.addU32(9, 0);
  if (sendFrame(c, fb.finish()) != 0) return connectionLost(c, true);
  Flush_IPC_Channel(c->channel);
  if (now - c->lastReceiveMs > 180000) return connectionLost(c, true);
  return c;
}

namespace {

const size_t kNoticesKept = 64;
std::deque<std::string>& notices() {
  static auto* q = new std::deque<std::string>;
  return *q;
}
uint64_t gNoticesDropped = 0;

}  // namespace

void keepNotice(const std::string& line) {
  if (notices().size() >= kNoticesKept) {
    ++gNoticesDropped;
    return;
  }
  try {
    notices().push_back(line);
  } catch (const std::bad_alloc&) {
    ++gNoticesDropped;
  }
}

uint32_t linkClientForTests(VoskClientInfo* c) {
  std::lock_guard<std::mutex> g(gMutex);
  c->clientId = gNextClient++;
  c->multiConnection = 1;
  c->next = gMC;
  gMC = c;
  return c->clientId;
}

uint32_t addUserForTests(VoskClientInfo* c, VoskUserInfo* u) {
  std::lock_guard<std::mutex> g(gMutex);
  u->handle = gNextHandle++;
  insertUserHandle(c, u);
  u->older = c->users;
  if (c->users) c->users->newer = u;
  c->users = u;
  return u->handle;
}

void resetForTests() {
  std::lock_guard<std::mutex> g(gMutex);
  for (VoskClientInfo* l : {gClassic, gMC}) {
    while (l) {
      VoskClientInfo* n = l->next;
      if (l->channel >= 0) c_ioctl(l->channel, WIPC10_IOCTL_CLOSE);
      freeUsers(l);
      delete l;
      l = n;
    }
  }
  gClassic = gMC = nullptr;
  gUserHash.clear();
  usageInfo() = VoskUsageInfo{};
  notices().clear();
  gNoticesDropped = 0;
}

}  // namespace vosk

using namespace vosk;

int VOSK_ClientStart(const char* name, int type, const VoskCallbacks* callbacks,
                     VoskErrorRecord* error) {
  return intVOSK_ClientStart(name, type, callbacks, nullptr, nullptr, error, false);
}

int VOSK_ClientStartMC(const char* name, int type, const VoskCallbacks* callbacks, int* clientId,
                       const VoskStartOption* options, VoskErrorRecord* error) {
  return intVOSK_ClientStart(name, type, callbacks, clientId, options, error, true);
}

int VOSK_ClientExit(const char* name, int type, VoskErrorRecord* error) {
  return VOSK_ClientExitMC(name, type, error, -1);
}

int VOSK_ClientExitMC(const char*, int, VoskErrorRecord* error, int clientId) {
  VoskClientInfo* c = clientId == -1 ? vosk_mutexLock() : vosk_mutexLockMC(clientId);
  if (!c) {
    vosk_unlock();
    return 0;
  }
  uint32_t id = c->clientId;
  VOSK_LogFlushEx(c, 1);
  c = findClientById(id);
  if (!c) {
    vosk_unlock();
    return 0;
  }
  c->usageStoreMode = 2;
  if (c->state == kClientDown) {
    deleteClient(c);
    vosk_unlock();
    return 0;
  }
  int fd = c->channel;
  if (fd >= 0 && c_ioctl(fd, WIPC10_IOCTL_CLOSE) != 0) {
    VOSK_error(ipcError(), error);
    deleteClient(c);
    vosk_unlock();
    return -1;
  }
  c->channel = -1;
  VoskCallbacks cb = c->callbacks;
  for (auto hs : snapshotUsers(c)) {
    VoskUserInfo* u = FindUsrOfHandle(c, hs.first);
    if (!u) continue;
    int h = int(hs.first);
    uint32_t st = u->state;
    c = callUnlocked(c, [&] {
      if (st == kUserLoginPending) {
        if (cb.loginFail) cb.loginFail(h, kExitText);
      } else if (st == kUserLogoutPending) {
        if (cb.logoutPass) cb.logoutPass(h);
      } else if (cb.forceLogout) {
        cb.forceLogout(h);
      }
    });
    if (!c) {
      vosk_unlock();
      return 0;
    }
    if ((u = FindUsrOfHandle(c, hs.first)) != nullptr) RemoveUserHandle(c, u);
  }
  if (fd >= 0 && cb.deleteFd) {
    c = callUnlocked(c, [&] { cb.deleteFd(fd); });
    if (!c) {
      vosk_unlock();
      return 0;
    }
  }
  deleteClient(c);
  vosk_unlock();
  return 0;
}

int VOSK_MessageHandler(void) { return VOSK_MessageHandlerMC(-1); }

int VOSK_MessageHandlerMC(int clientId) {
  VoskClientInfo* c = clientId == -1 ? vosk_mutexLock() : vosk_mutexLockMC(clientId);
  if (!c || c->channel == -1) {
    vosk_unlock();
    return 0;
  }
  int fd = c->channel;
  int len = 0;
  timeval zero{0, 0};
  if (c_recv(&fd, reinterpret_cast<char*>(c->frame), kFrameBuffer, &len, &zero) != 0) {
    if (cs_errno != WIPC10_NO_MESSAGE) connectionLost(c, false);
    vosk_unlock();
    return 0;
  }
  const uint8_t* f = c->frame;
  if (len < kFrameHeader || f[5] != 4 || f[6] != 4) {
    vosk_unlock();
    return 0;
  }
  // The frame's own length field may claim less than was received; the
  // payload ends at whichever is shorter.
  size_t total = size_t(len);
  size_t claimed = be16(f);
  if (claimed >= kFrameHeader && claimed < total) total = claimed;
  c->lastReceiveMs = qmx::support::monotonicMs();
  const uint8_t* p = f + kFrameHeader;
  size_t n = total - kFrameHeader;
  switch (f[7]) {
    case 5: ProcessFilterUpd(c, p, n); break;
    case 6: ProcessDumpUsage(c); break;
    case 20: ProcessUsageSize(c); break;
    case 51: ProcessPrimary(c, p, n); break;
    case 55: ProcessLoginSuccess(c, p, n); break;
    case 56: ProcessLoginFailure(c, p, n); break;
    case 58: ProcessLogoutSuccess(c, p, n); break;
    case 60: ProcessReLoginSuccess(c, p, n); break;
    case 61: ProcessForceLogout(c, p, n); break;
    case 62: ProcessReVerify(c, p, n); break;
    case 63: ProcessDictUpd(c, p, n, f[4]); break;
    case 69: ProcessReLoginFailure(c, p, n); break;
    default: break;
  }
  vosk_unlock();
  return 0;
}

int VOSK_TakeNotice(char* text, int size) {
  if (!text || size <= 0) return 0;
  std::lock_guard<std::mutex> g(gMutex);
  std::string line;
  if (!notices().empty()) {
    line.swap(notices().front());
    notices().pop_front();
  } else if (gNoticesDropped != 0) {
    line = std::to_string(gNoticesDropped) + " more lines of the entitlement client were dropped";
    gNoticesDropped = 0;
  } else {
    return 0;
  }
  size_t n = std::min(line.size(), size_t(size) - 1);
  memcpy(text, line.data(), n);
  text[n] = '\0';
  return 1;
}
