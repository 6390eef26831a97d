#include "bus/flat_api/NoxHvr.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bus/flat_api/LumeInternal.h"
#include "bus/sessions/NoxChannels.h"
#include "bus/sessions/NoxEvm.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

using support::loadBe16;
using support::loadBe32;
using support::storeBe16;
using support::storeBe32;

namespace {

constexpr int kPingPacket = 1024;
constexpr int kShutUpPacket = 512;
constexpr int32_t kPrevCleared = 12345;

struct HvrState {
  bool activated = false;
  bool inUse = false;
  char srcType[64] = {};
  char hvrSubject[64] = {};
  ChannelValue hvrCv = {};
  ChannelValue* ptpCv = nullptr;  // the channel layer's copy
  ChannelValue* listenCv = nullptr;
  NoxChannels* pubSide = nullptr;
  NotifyRecord* record = nullptr;
  HvrPacketCallback packetCb = nullptr;
  HvrStatusCallback statusCb = nullptr;
  bool upNew = false;
  bool present = false;
  int16_t fhIndex = -1;
  int32_t incar = -1;
  uint32_t hostAddr = 0;
  int32_t prevIncar = kPrevCleared;
  uint32_t prevHostAddr = kPrevCleared;
  int pingsLeft = 0;
  int hvrPingThreshold = 5;
  int hvrPingInterval = 3000;
  int fhPingThreshold = 5;
  int fhPingInterval = 15000;
  int16_t maxRecs = -1, maxPages = -1, subscRecs = -1, subscPages = -1, loadFactor = -1;
  int numCacheAttrs = 0;
  int32_t capacity[1 + HVR_MAX_CACHE_ATTRS] = {};  // [0] the count, values from 1
  int32_t quality[1 + HVR_MAX_CACHE_ATTRS] = {};
  bool capacityUsed = false, capacityChanged = false;
  bool qualityUsed = false, qualityChanged = false;
  int32_t confirm = 0;
  bool confirmUsed = false;
  bool sentExistingPing = false;
  bool heartbeatRunning = false;
  bool monitorStarted = false;
  _NoxEventId* heartbeatTimer = nullptr;
  _NoxEventId* monitorTimer = nullptr;
  unsigned char ping[kPingPacket] = {};
  int pingHsize = 0;
  int pingOrigSize = 0;
  int pingSize = 0;
  unsigned char shutup[kShutUpPacket] = {};
  unsigned char cache[HVR_CACHE_BUFFER] = {};
  int cachePos = 0;
  int cacheStart = 0;  // after the two count attributes
  int cacheCount = 0;
  int cacheCountAt = 0;
  int cacheMoreAt = 0;
  bool cacheSyncing = false;
};

HvrState* hvrState = nullptr;

HvrState& st() {
  if (!hvrState) hvrState = new HvrState;
  return *hvrState;
}

int four(int n) { return (n + 3) & ~3; }
int even(int n) { return (n + 1) & ~1; }

// The header trace line, on the bus error output.
void headerLine(int len) {
  NoxOutput.Err("%s: Initialized tkr_admin header for %s - len = %d\n", "notif_hvr",
                st().hvrSubject, len);
}

int publish(const unsigned char* data, int len) {
  HvrState& s = st();
  if (!s.pubSide) return -1;
  return s.pubSide->Publish(&s.hvrCv, data, static_cast<unsigned>(len), 0);
}

// Writes one attribute (u16 type, u16 length, value) at `at`, padded to 4.
int putAttr32(unsigned char* p, int at, int type, uint32_t value) {
  storeBe16(p + at, static_cast<uint16_t>(type));
  storeBe16(p + at + 2, 4);
  storeBe32(p + at + 4, value);
  return at + 8;
}

// The figures of the body (index and the five 16-bit values).
void refreshFigures() {
  HvrState& s = st();
  unsigned char* b = s.ping + s.pingHsize;
  storeBe16(b + 4, static_cast<uint16_t>(s.fhIndex));
  storeBe16(b + 6, static_cast<uint16_t>(s.maxRecs));
  storeBe16(b + 8, static_cast<uint16_t>(s.maxPages));
  storeBe16(b + 10, static_cast<uint16_t>(s.subscRecs));
  storeBe16(b + 12, static_cast<uint16_t>(s.subscPages));
  storeBe16(b + 14, static_cast<uint16_t>(s.loadFactor));
}

void setMessageType(int type) {
  HvrState& s = st();
  s.ping[s.pingHsize + 2] = static_cast<unsigned char>(type);
}

int messageType() {
  HvrState& s = st();
  return s.ping[s.pingHsize + 2];
}

// Writes header and base body into the registration packet.
bool buildBase(int type) {
  HvrState& s = st();
  int at = 0;
  if (init_tkr_admin_header(s.ping, kPingPacket, s.hvrSubject, NOTIFY_KIND_TO_MANAGER, nullptr, 0,
                            nullptr, &at) != 0)
    return false;
  headerLine(at);
  s.pingHsize = at;
  unsigned char* p = s.ping;
  memset(p + at, 0, static_cast<size_t>(kPingPacket - at));
  p[at] = 2;
  p[at + 2] = static_cast<unsigned char>(type);
  refreshFigures();
  at += 16;
  unsigned char value[NOX_CV_MAX_SIZE] = {};
  int c = s.ptpCv ? cv_Size(s.ptpCv) : 0;
  if (c) memcpy(value, s.ptpCv->bytes, static_cast<size_t>(c));
  if (c) htoncv(value);
  storeBe16(p + at, static_cast<uint16_t>(c));
  memcpy(p + at + 2, value, static_cast<size_t>(c));
  at = even(at + 2 + c);
  char host[257];
  if (lumeHost[0]) {
    snprintf(host, sizeof host, "%s", lumeHost);
  } else if (gethostname(host, sizeof host) != 0) {
    host[0] = 0;
  }
  host[sizeof host - 1] = 0;
  char* dot = strchr(host, '.');
  if (dot) *dot = 0;
  host[63] = 0;
  int hl = static_cast<int>(strlen(host)) + 1;
  storeBe16(p + at, static_cast<uint16_t>(hl));
  memcpy(p + at + 2, host, static_cast<size_t>(hl));
  at = even(at + 2 + hl);
  int sl = static_cast<int>(strlen(s.srcType)) + 1;
  storeBe16(p + at, static_cast<uint16_t>(sl));
  memcpy(p + at + 2, s.srcType, static_cast<size_t>(sl));
  at = four(at + 2 + sl);
  storeBe32(p + at, 4);
  storeBe32(p + at + 4, static_cast<uint32_t>(getpid()));
  at += 8;
  s.pingOrigSize = at;
  s.pingSize = at;
  return true;
}

// Appends the cache attributes to the registration packet and sets its size.
void create_new_fh_pkt() {
  HvrState& s = st();
  int at = four(s.pingOrigSize);
  if (s.numCacheAttrs > 0) {
    at = putAttr32(s.ping, at, 6, static_cast<uint32_t>(s.numCacheAttrs));
    if (s.capacityUsed)
      for (int i = 1; i <= s.numCacheAttrs; ++i)
        at = putAttr32(s.ping, at, 7, static_cast<uint32_t>(s.capacity[i]));
    if (s.qualityUsed)
      for (int i = 1; i <= s.numCacheAttrs; ++i)
        at = putAttr32(s.ping, at, 8, static_cast<uint32_t>(s.quality[i]));
    if (s.confirmUsed) {
      storeBe16(s.ping + at, 9);
      storeBe16(s.ping + at + 2, 1);
      s.ping[at + 4] = static_cast<unsigned char>(s.confirm);
      at = four(at + 5);
    }
    storeBe16(s.ping + at, 0);
    at += 2;
  }
  s.pingSize = at;
}

void send_hvr_ping(bool withAttrs) {
  HvrState& s = st();
  if (!s.activated) return;
  refreshFigures();
  int len = s.pingOrigSize;
  if (withAttrs && (s.capacityChanged || s.qualityChanged)) {
    int at = four(s.pingOrigSize);
    if (s.capacityChanged)
      for (int i = 1; i <= s.numCacheAttrs; ++i)
        at = putAttr32(s.ping, at, 7, static_cast<uint32_t>(s.capacity[i]));
    if (s.qualityChanged)
      for (int i = 1; i <= s.numCacheAttrs; ++i)
        at = putAttr32(s.ping, at, 8, static_cast<uint32_t>(s.quality[i]));
    storeBe16(s.ping + at, 0);
    len = at + 2;
    s.capacityChanged = s.qualityChanged = false;
  }
  if (publish(s.ping, len) != 0) NoxOutput.Err("send_hvr_ping(): publish call failed\n");
  // The registration packet keeps its full attributes for re-sending.
  create_new_fh_pkt();
}

bool valid(int32_t incar, uint32_t addr) { return incar >= 0 && addr != 0; }

void send_shut_up(int32_t incar, uint32_t addr) {
  HvrState& s = st();
  int at = 0;
  if (init_tkr_admin_header(s.shutup, kShutUpPacket, s.hvrSubject, NOTIFY_KIND_TO_MANAGER, nullptr,
                            0, nullptr, &at) != 0)
    return;
  headerLine(at);
  unsigned char* p = s.shutup;
  p[at] = 2;
  p[at + 1] = 0;
  p[at + 2] = HVR_MSG_SHUT_UP;
  p[at + 3] = 0;
  at = putAttr32(p, at + 4, 4, static_cast<uint32_t>(incar));
  at = putAttr32(p, at, 5, addr);
  storeBe16(p + at, 0);
  at += 2;
  if (publish(p, at) != 0) NoxOutput.Err("ERROR: publish call failed for FH_HVR_SHUTUP message\n");
}

void higherLine(int32_t ni, uint32_t na) {
  HvrState& s = st();
  NoxOutput.Err(
      "New HVR incr# %d, haddr 0x%x has higher priority than\n Old HVR incr# %d, haddr 0x%x\n", ni,
      na, s.incar, s.hostAddr);
}

void shutUpLine(int32_t ni, uint32_t na) {
  HvrState& s = st();
  NoxOutput.Err(
      "Sending FH_HVR_SHUTUP to new HVR incr# %d, haddr 0x%x which has\nlower priority than Old "
      "HVR incr# %d, haddr 0x%x\n",
      ni, na, s.incar, s.hostAddr);
}

// Re-registration with a new manager: no manager present, index -1,
// message type 4 with the attributes rebuilt.
void sendExisting() {
  HvrState& s = st();
  s.present = false;
  s.fhIndex = -1;
  setMessageType(HVR_MSG_EXISTING_FH);
  refreshFigures();
  create_new_fh_pkt();
  if (publish(s.ping, s.pingSize) != 0)
    NoxOutput.Err("send_existing_fh_info():  publish call failed\n");
  s.sentExistingPing = true;
}

struct Attrs {
  char srcType[64] = {};
  bool hasSrc = false;
  int32_t incar = -1;
  uint32_t addr = 0;
  int32_t hvrInterval = 0, hvrThreshold = 0, fhInterval = 0, fhThreshold = 0;
};

bool readAttrs(const unsigned char* p, int len, int at, Attrs* a) {
  while (at + 2 <= len) {
    int type = loadBe16(p + at);
    if (type == 0) return true;
    if (at + 4 > len) return false;
    int l = loadBe16(p + at + 2);
    if (l > len - at - 4) return false;
    const unsigned char* v = p + at + 4;
    if (type == 1) {
      int n = l < 63 ? l : 63;
      memcpy(a->srcType, v, static_cast<size_t>(n));
      a->srcType[n] = 0;
      a->hasSrc = true;
    } else if (type >= 2 && type <= 7 && l >= 4) {
      int32_t x = static_cast<int32_t>(loadBe32(v));
      switch (type) {
        case 2:
          a->incar = x;
          break;
        case 3:
          a->addr = static_cast<uint32_t>(x);
          break;
        case 4:
          a->hvrInterval = x;
          break;
        case 5:
          a->hvrThreshold = x;
          break;
        case 6:
          a->fhInterval = x;
          break;
        default:
          a->fhThreshold = x;
          break;
      }
    }
    at = four(at + 4 + l);
  }
  return true;
}

void takeManager(const Attrs& a) {
  HvrState& s = st();
  s.prevIncar = kPrevCleared;
  s.prevHostAddr = kPrevCleared;
  s.incar = a.incar;
  s.hostAddr = a.addr;
  if (a.hvrInterval > 0) s.hvrPingInterval = a.hvrInterval;
  if (a.hvrThreshold > 0) s.hvrPingThreshold = a.hvrThreshold;
  if (a.fhInterval > 0) s.fhPingInterval = a.fhInterval;
  if (a.fhThreshold > 0) s.fhPingThreshold = a.fhThreshold;
  s.pingsLeft = s.hvrPingThreshold;
}

bool knownOther(const Attrs& a) {
  HvrState& s = st();
  return s.incar >= 0 && (a.incar != s.incar || a.addr != s.hostAddr);
}

void new_hvr_up(const Attrs& a) {
  HvrState& s = st();
  NoxOutput.Err("\t src_type = %s\n", a.srcType);
  if (!valid(a.incar, a.addr)) {
    NoxOutput.Err("Error: Incar # = %d, hostaddr = 0x%x\n", a.incar, a.addr);
    NoxOutput.Err("Message ignored \n");
    return;
  }
  if (s.upNew) {
    if (publish(s.ping, s.pingSize) != 0) NoxOutput.Err("  publish call failed\n");
  } else {
    if (knownOther(a)) {
      if (!hvr_new_wins(a.incar, a.addr, s.incar, s.hostAddr)) {
        shutUpLine(a.incar, a.addr);
        send_shut_up(a.incar, a.addr);
        return;
      }
      higherLine(a.incar, a.addr);
      send_shut_up(s.incar, s.hostAddr);
    }
    sendExisting();
  }
  takeManager(a);
}

int do_new_fh_ack(const Attrs& a, int index) {
  HvrState& s = st();
  NoxOutput.Err("Message from HVR():  NEW_FH_ACK\n");
  if (!valid(a.incar, a.addr)) {
    NoxOutput.Err("Error: Incar # = %d, hostaddr = 0x%x\n", a.incar, a.addr);
    NoxOutput.Err("Message ignored \n");
    return 0;
  }
  if (knownOther(a)) {
    if (!hvr_new_wins(a.incar, a.addr, s.incar, s.hostAddr)) {
      shutUpLine(a.incar, a.addr);
      send_shut_up(a.incar, a.addr);
      return 0;
    }
    higherLine(a.incar, a.addr);
    send_shut_up(s.incar, s.hostAddr);
    sendExisting();
    takeManager(a);
    return 0;
  }
  takeManager(a);
  s.fhIndex = static_cast<int16_t>(index);
  setMessageType(HVR_MSG_HEARTBEAT);
  refreshFigures();
  s.present = true;
  s.upNew = false;
  return 1;
}

void do_hvr_ping(const Attrs& a) {
  HvrState& s = st();
  if (!a.hasSrc || strcmp(a.srcType, s.srcType) != 0) return;
  if (s.upNew && publish(s.ping, s.pingSize) != 0) NoxOutput.Err("  publish call failed\n");
  if (!valid(a.incar, a.addr)) {
    NoxOutput.Err("Error: HVR_PING Incar # = %d, hostaddr = 0x%x\n", a.incar, a.addr);
    NoxOutput.Err("Message ignored \n");
    return;
  }
  if (s.incar >= 0 && a.incar == s.incar && a.addr == s.hostAddr) {
    s.pingsLeft = s.hvrPingThreshold;
    return;
  }
  if (s.incar >= 0) {
    if (!hvr_new_wins(a.incar, a.addr, s.incar, s.hostAddr)) {
      shutUpLine(a.incar, a.addr);
      send_shut_up(a.incar, a.addr);
      return;
    }
    higherLine(a.incar, a.addr);
    send_shut_up(s.incar, s.hostAddr);
    sendExisting();
  } else if (a.incar == s.prevIncar && a.addr == s.prevHostAddr) {
    s.pingsLeft = s.hvrPingThreshold;
  } else if (!s.upNew) {
    sendExisting();
  }
  s.prevIncar = kPrevCleared;
  s.prevHostAddr = kPrevCleared;
  s.incar = a.incar;
  s.hostAddr = a.addr;
  s.pingsLeft = s.hvrPingThreshold;
}

// Resets and cache synchronisation requests: only from the current manager
// (or when there is none).
void managerRequest(const Attrs& a, int event) {
  HvrState& s = st();
  if (!valid(a.incar, a.addr)) {
    NoxOutput.Err("Error: Incar # = %d, hostaddr = 0x%x\n", a.incar, a.addr);
    NoxOutput.Err("Message ignored \n");
    return;
  }
  if (knownOther(a)) {
    if (s.upNew) {
      NoxOutput.Err("Feed is up new. Hence no reset needed\n");
    } else {
      NoxOutput.Err("Not current known HVR. Send shutup message to it.\n");
      send_shut_up(a.incar, a.addr);
    }
    return;
  }
  if (s.statusCb) s.statusCb(event, s.record);
}

int schedule_func_in(_NoxEventId** id, NoxTimerCallback fn, int ms, const char* name) {
  int rc = evm_AddTimer(id, static_cast<uint32_t>(ms > 0 ? ms : 1), fn, nullptr);
  if (rc != 0) {
    NoxOutput.Err("Nox API (LUME notify): Failed to schedule %s. ", name);
    NoxOutput.Err("Error = %d\n", rc);
  }
  return rc;
}

void HVR_ping_mon(void*, _NoxEventId*) {
  HvrState& s = st();
  s.monitorTimer = nullptr;
  // The check that finds the counter already below 0 forgets the manager.
  if (s.pingsLeft >= 0) {
    --s.pingsLeft;
  } else if (s.incar >= 0) {
    NoxOutput.Err("\n No pings from HVR_incar_num = %d, host_addr = 0x%x\n", s.incar, s.hostAddr);
    s.prevIncar = s.incar;
    s.prevHostAddr = s.hostAddr;
    s.incar = -1;
    s.hostAddr = 0;
  }
  schedule_func_in(&s.monitorTimer, HVR_ping_mon, s.hvrPingInterval, "next HVR ping check");
}

void heart_beat(void*, _NoxEventId*) {
  HvrState& s = st();
  s.heartbeatTimer = nullptr;
  if (!s.activated) {
    s.heartbeatRunning = false;
    return;
  }
  if (s.sentExistingPing) {
    s.sentExistingPing = false;
  } else if (messageType() == HVR_MSG_NEW_FH || messageType() == HVR_MSG_EXISTING_FH) {
    if (publish(s.ping, s.pingSize) != 0) NoxOutput.Err("heart_beat(): publish call failed\n");
  } else {
    send_hvr_ping(false);
  }
  if (schedule_func_in(&s.heartbeatTimer, heart_beat, s.fhPingInterval, "next heartbeat") != 0)
    s.heartbeatRunning = false;
}

bool recordOk(NotifyRecord* r, int* rc) {
  if (r == reinterpret_cast<NotifyRecord*>(-1) || r == nullptr) return true;
  if (!notify_record_alive(r)) {
    *rc = HVR_DEAD_RECORD;
    return false;
  }
  if (notify_record_kind(r) == 0 || r != st().record) {
    *rc = HVR_NOT_REGISTRATION;
    return false;
  }
  return true;
}

int sendCachePart(int more, const char* failure) {
  HvrState& s = st();
  storeBe32(s.cache + s.cacheCountAt, static_cast<uint32_t>(s.cacheCount));
  storeBe32(s.cache + s.cacheMoreAt, static_cast<uint32_t>(more));
  storeBe16(s.cache + s.cachePos, 0);
  if (publish(s.cache, s.cachePos + 2) != 0) {
    NoxOutput.Err("%s", failure);
    return HVR_CACHE_SYNC_REFUSED;
  }
  s.cachePos = s.cacheStart;
  s.cacheCount = 0;
  return 0;
}

int setArray(int32_t* target, bool* used, bool* changed, intptr_t value) {
  HvrState& s = st();
  const auto* a = reinterpret_cast<const int32_t*>(value);
  if (!a) return HVR_BAD_ATTRIBUTES;
  int n = a[0];
  // The arrays hold 8 attributes; more are refused.
  if (n < 1 || n > HVR_MAX_CACHE_ATTRS) return HVR_BAD_ATTRIBUTES;
  if (s.numCacheAttrs != 0 && n != s.numCacheAttrs) return HVR_BAD_ATTRIBUTES;
  bool diff = !*used;
  for (int i = 1; i <= n; ++i) diff = diff || target[i] != a[i];
  s.numCacheAttrs = n;
  target[0] = n;
  for (int i = 1; i <= n; ++i) target[i] = a[i];
  *used = true;
  if (diff) {
    *changed = true;
    create_new_fh_pkt();
    send_hvr_ping(true);
  }
  return 0;
}

}  // namespace

extern "C" {

int hvr_new_wins(int32_t ni, uint32_t na, int32_t ci, uint32_t ca) {
  if (ni == ci && na < ca) return 1;
  if (ni != 0 && ci != 0 && ni > ci) return 1;
  if (ni == 0 && ci > 0) return 1;
  return 0;
}

int hvr_comm_init(const char* service, HvrPacketCallback packetCb, HvrStatusCallback statusCb,
                  NotifyRecord* record, NoxChannels* channels) {
  HvrState& s = st();
  if (s.activated) {
    NoxOutput.Err("\n hvr_comm_init() already activated\n");
    return HVR_ALREADY_ACTIVATED;
  }
  if (!service || !channels) return LUME_ERROR_BAD_CHANNEL;
  s.pubSide = channels;
  NoxOutput.Err("\nhvr_comm_init():\n");
  NoxOutput.Err("\tpid: %d\n", static_cast<int>(getpid()));
  NoxOutput.Err("\tload factor: %d\n ", s.loadFactor);
  NoxOutput.Err("\tnum cache attrs: %d\n ", s.numCacheAttrs);
  if (s.capacityUsed) {
    NoxOutput.Err("\tcache_capacity: ");
    for (int i = 1; i <= s.numCacheAttrs; ++i) NoxOutput.Err("%d ", s.capacity[i]);
    NoxOutput.Err("\n");
  } else {
    NoxOutput.Err("\ttotal_cache: %d, max pages: %d\n", s.maxRecs, s.maxPages);
  }
  if (s.qualityUsed) {
    NoxOutput.Err("\tcache_quality: ");
    for (int i = 1; i <= s.numCacheAttrs; ++i) NoxOutput.Err("%d ", s.quality[i]);
    NoxOutput.Err("\n");
  }
  if (strlen(service) > 57) return LUME_ERROR_SUBJECT_TOO_LONG;
  if (!s.ptpCv) {
    uint32_t sel = 0x15000000u | (static_cast<uint32_t>(chan_ServiceToken("lume") & 0xFF) << 16) |
                   (static_cast<uint32_t>(getpid()) & 0xFFFF);
    ChannelValue cv;
    lumeChannelValue(sel, &cv);
    ChannelValue* copy = nullptr;
    if (channels->Subscribe(&cv, message_from_HVR, nullptr, &copy) != 0 || !copy)
      return LUME_ERROR_BAD_CHANNEL;
    s.ptpCv = copy;
    NoxOutput.Err("Created PTP channel. Requested %x, Returned %x\n", sel, cv_Selector(copy));
  }
  snprintf(s.srcType, sizeof s.srcType, "%s", service);
  snprintf(s.hvrSubject, sizeof s.hvrSubject, "$HVR..%s", service);
  if (!buildBase(HVR_MSG_NEW_FH)) return LUME_ERROR_SUBJECT_TOO_LONG;
  create_new_fh_pkt();
  uint32_t sel = lume_subject_selector(s.hvrSubject, '.', 1, NOTIFY_CHANNEL_CLASS);
  if (sel == LUME_HASH_INVALID) {
    NoxOutput.Err("hvr_comm_init():Could not create channel for %s subject: %s\n", s.srcType,
                  s.hvrSubject);
    return LUME_ERROR_SUBJECT_TOO_LONG;
  }
  lumeChannelValue(sel, &s.hvrCv);
  if (publish(s.ping, s.pingSize) != 0) {
    NoxOutput.Err("hvr_comm_init(): hvr comm publish call failed\n");
    return LUME_ERROR_BAD_CHANNEL;
  }
  NoxOutput.Err("Sent NEW_FH packet\n");
  s.packetCb = packetCb;
  s.statusCb = statusCb;
  s.record = record;
  s.inUse = true;
  if (!s.monitorStarted) {
    uint32_t lsel = lume_subject_selector("HVR..FH.", '.', 1, NOTIFY_CHANNEL_CLASS);
    ChannelValue cv;
    lumeChannelValue(lsel, &cv);
    ChannelValue* copy = nullptr;
    int rc = channels->Subscribe(&cv, message_from_HVR, nullptr, &copy);
    if (rc != 0) {
      NoxOutput.Err("hvr_comm_init: subscribe returned error %d\n", rc);
      return LUME_ERROR_BAD_CHANNEL;
    }
    if (!copy || cv_Selector(copy) != lsel) {
      NoxOutput.Err("hvr_comm_init: BAD Channel from subscribe\n");
      if (copy) channels->Unsubscribe(copy);
      return LUME_ERROR_BAD_CHANNEL;
    }
    s.listenCv = copy;
    s.pingsLeft = s.hvrPingThreshold;
    if (schedule_func_in(&s.monitorTimer, HVR_ping_mon, s.hvrPingInterval, "HVR ping monitor") != 0)
      return LUME_ERROR_EVM_FAILURE;
    s.monitorStarted = true;
  }
  if (!s.heartbeatRunning) {
    if (schedule_func_in(&s.heartbeatTimer, heart_beat, s.fhPingInterval, "heartbeats") != 0)
      return LUME_ERROR_EVM_FAILURE;
    s.heartbeatRunning = true;
  }
  s.activated = true;
  s.upNew = true;
  return 0;
}

void hvr_comm_term() {
  HvrState& s = st();
  NoxOutput.Err("hvr_comm_term():\n");
  s.activated = false;
  if (s.present) {
    setMessageType(HVR_MSG_TERMINATE);
    refreshFigures();
    if (publish(s.ping, s.pingOrigSize) != 0)
      NoxOutput.Err("hvr_comm_term(): hvr comm publish call failed\n");
  }
  s.maxRecs = s.maxPages = s.subscRecs = s.subscPages = s.loadFactor = -1;
  s.fhIndex = -1;
  s.present = false;
  s.upNew = false;
  s.packetCb = nullptr;
  s.statusCb = nullptr;
  s.record = nullptr;
  s.inUse = false;
  s.cacheSyncing = false;
}

void message_from_HVR(void* data, unsigned length, void*) {
  HvrState& s = st();
  auto* p = static_cast<const unsigned char*>(data);
  int len = static_cast<int>(length);
  if (!p || len < 8 || p[0] != 0x2E || p[1] != 0x03 || p[2] != 2) return;
  if (!s.activated) {
    NoxOutput.Err("Message from HVR():Error: FH Not activated\n");
    return;
  }
  int kind = p[4];
  if (kind == NOTIFY_KIND_PACKET) {
    if (s.present && s.packetCb && notify_record_alive(s.record)) s.packetCb(p, len, s.record);
    return;
  }
  if (kind != NOTIFY_KIND_FROM_MANAGER) {
    NoxOutput.Err("Message from HVR(): UNKNOWN message type\n");
    return;
  }
  int subjLen = loadBe16(p + 6);
  if (subjLen > len - 8) return;
  int body = four(8 + subjLen);
  if (body + 4 > len || p[body] != 1) return;
  int type = p[body + 2];
  int attrsAt = body + 4;
  int index = -1;
  if (type == HVR_NEW_FH_ACK || type == HVR_CACHE_SYNC_REQUEST) {
    if (body + 8 > len) return;
    index = loadBe16(p + body + 4);
    attrsAt = body + 8;
  }
  Attrs a;
  if (!readAttrs(p, len, attrsAt, &a)) return;
  switch (type) {
    case HVR_IS_UP:
      NoxOutput.Err("Message from HVR(): HVR_IS_UP\n");
      break;
    case HVR_NEW_FH_ACK:
      do_new_fh_ack(a, index);
      break;
    case HVR_RESET:
      NoxOutput.Err("Message from HVR(): RESET MESSAGE from HVR\n");
      managerRequest(a, HVR_STATUS_RESET);
      break;
    case HVR_IS_UP_NEW:
      if (a.hasSrc && strcmp(a.srcType, s.srcType) == 0) new_hvr_up(a);
      break;
    case HVR_CACHE_SYNC_REQUEST:
      NoxOutput.Err("Message from HVR(): Cache synchronization request\n");
      managerRequest(a, HVR_STATUS_CACHE_SYNC);
      break;
    case HVR_PING:
      do_hvr_ping(a);
      break;
    default:
      NoxOutput.Err("Message from HVR(): UNKNOWN message type\n");
      break;
  }
}

int lume_setprop(void* handle, int code, intptr_t value) {
  auto* record = static_cast<NotifyRecord*>(handle);
  HvrState& s = st();
  int rc = 0;
  if (!recordOk(record, &rc)) return rc;
  switch (code) {
    case LUME_PROP_MAX_RECS:
      s.maxRecs = static_cast<int16_t>(value);
      return 0;
    case LUME_PROP_MAX_PAGES:
      s.maxPages = static_cast<int16_t>(value);
      return 0;
    case LUME_PROP_SUBSC_RECS:
      s.subscRecs = static_cast<int16_t>(value);
      return 0;
    case LUME_PROP_SUBSC_PAGES:
      s.subscPages = static_cast<int16_t>(value);
      return 0;
    case LUME_PROP_LOAD_FACTOR:
      s.loadFactor = static_cast<int16_t>(value);
      send_hvr_ping(true);
      return 0;
    case LUME_PROP_CACHE_SYNC_START: {
      if (!s.activated || s.cacheSyncing) return HVR_CACHE_SYNC_REFUSED;
      refreshFigures();
      memcpy(s.cache, s.ping, static_cast<size_t>(s.pingOrigSize));
      s.cache[s.pingHsize + 2] = HVR_MSG_CACHE_SYNC;
      int at = four(s.pingOrigSize);
      memset(s.cache + s.pingOrigSize, 0, static_cast<size_t>(at - s.pingOrigSize));
      s.cacheCountAt = at + 4;
      at = putAttr32(s.cache, at, 1, 0);
      s.cacheMoreAt = at + 4;
      at = putAttr32(s.cache, at, 3, 0);
      s.cacheStart = s.cachePos = at;
      s.cacheCount = 0;
      s.cacheSyncing = true;
      return 0;
    }
    case LUME_PROP_CACHE_SYNC_SUBJECT: {
      if (!s.activated || !s.cacheSyncing) return HVR_CACHE_SYNC_REFUSED;
      const char* text = reinterpret_cast<const char*>(value);
      if (!text) return HVR_CACHE_SYNC_REFUSED;
      int n = static_cast<int>(strnlen(text, 64));
      if (n > 63) return HVR_CACHE_SYNC_REFUSED;
      if (s.cachePos + n + 33 > HVR_CACHE_BUFFER - 1 &&
          sendCachePart(1,
                        "ERROR: notif_hvr - send_part_cache_buf() hvr comm publish call "
                        "failed\n") != 0)
        return HVR_CACHE_SYNC_REFUSED;
      storeBe16(s.cache + s.cachePos, 2);
      storeBe16(s.cache + s.cachePos + 2, static_cast<uint16_t>(n + 1));
      memcpy(s.cache + s.cachePos + 4, text, static_cast<size_t>(n + 1));
      int end = four(s.cachePos + 4 + n + 1);
      memset(s.cache + s.cachePos + 4 + n + 1, 0, static_cast<size_t>(end - (s.cachePos + 5 + n)));
      s.cachePos = end;
      ++s.cacheCount;
      return 0;
    }
    case LUME_PROP_CACHE_SYNC_ATTR: {
      if (!s.activated || !s.cacheSyncing) return HVR_CACHE_SYNC_REFUSED;
      const auto* a = reinterpret_cast<const unsigned char*>(value);
      if (!a || a[0] < 1 || a[0] > 8) return HVR_CACHE_SYNC_REFUSED;
      int n = a[0];
      if (s.cachePos + n + 13 > HVR_CACHE_BUFFER - 1 &&
          sendCachePart(1,
                        "ERROR: notif_hvr - send_part_cache_buf() hvr comm publish call "
                        "failed\n") != 0)
        return HVR_CACHE_SYNC_REFUSED;
      storeBe16(s.cache + s.cachePos, 10);
      storeBe16(s.cache + s.cachePos + 2, static_cast<uint16_t>(n));
      memcpy(s.cache + s.cachePos + 4, a + 1, static_cast<size_t>(n));
      int end = four(s.cachePos + 4 + n);
      memset(s.cache + s.cachePos + 4 + n, 0, static_cast<size_t>(end - (s.cachePos + 4 + n)));
      s.cachePos = end;
      return 0;
    }
    case LUME_PROP_CACHE_SYNC_END: {
      if (!s.activated || !s.cacheSyncing) return HVR_CACHE_SYNC_REFUSED;
      s.cacheSyncing = false;
      if (sendCachePart(0,
                        "ERROR: notif_hvr - end_hvr_cache_sync() hvr comm publish call "
                        "failed\n") != 0)
        return HVR_CACHE_SYNC_REFUSED;
      NoxOutput.Err("Cache sync complete!\n");
      return 0;
    }
    case LUME_PROP_CACHE_CAPACITY:
      return setArray(s.capacity, &s.capacityUsed, &s.capacityChanged, value);
    case LUME_PROP_CACHE_QUALITY:
      return setArray(s.quality, &s.qualityUsed, &s.qualityChanged, value);
    case LUME_PROP_SUBSC_CONFIRM:
      if (!s.confirmUsed) {
        s.confirm = static_cast<int32_t>(value);
        s.confirmUsed = true;
        create_new_fh_pkt();
      }
      return 0;
    default:
      return HVR_UNKNOWN_CODE;
  }
}

int lume_getprop(void* handle, int code, intptr_t* value) {
  auto* record = static_cast<NotifyRecord*>(handle);
  HvrState& s = st();
  if (!notify_record_alive(record)) return HVR_DEAD_RECORD;
  if (!value) return HVR_UNKNOWN_CODE;
  switch (code) {
    case LUME_PROP_KIND:
      *value = notify_record_kind(record);
      return 0;
    default:
      break;
  }
  if (notify_record_kind(record) == 0 || record != s.record) return HVR_NOT_REGISTRATION;
  switch (code) {
    case LUME_PROP_MAX_RECS:
      *value = s.maxRecs;
      return 0;
    case LUME_PROP_MAX_PAGES:
      *value = s.maxPages;
      return 0;
    case LUME_PROP_SUBSC_RECS:
      *value = s.subscRecs;
      return 0;
    case LUME_PROP_SUBSC_PAGES:
      *value = s.subscPages;
      return 0;
    case LUME_PROP_LOAD_FACTOR:
      *value = s.loadFactor;
      return 0;
    case LUME_PROP_CACHE_CAPACITY:
      *value = reinterpret_cast<intptr_t>(s.capacity);
      return 0;
    case LUME_PROP_CACHE_QUALITY:
      *value = reinterpret_cast<intptr_t>(s.quality);
      return 0;
    case LUME_PROP_SUBSC_CONFIRM:
      *value = s.confirm;
      return 0;
    default:
      return HVR_UNKNOWN_CODE;
  }
}

const ChannelValue* get_fh_to_hvr_cv() { return &st().hvrCv; }

int hvr_feed_handler_mode(void) { return hvrState && hvrState->inUse ? 1 : 0; }

}  // extern "C"

HvrView hvr_view() {
  HvrState& s = st();
  HvrView v;
  v.activated = s.activated;
  v.inUse = s.inUse;
  v.upNew = s.upNew;
  v.present = s.present;
  v.fhIndex = s.fhIndex;
  v.incarnation = s.incar;
  v.hostAddr = s.hostAddr;
  v.prevIncarnation = s.prevIncar;
  v.prevHostAddr = s.prevHostAddr;
  v.pingsLeft = s.pingsLeft;
  v.messageType = s.pingHsize ? messageType() : 0;
  v.hvrPingInterval = s.hvrPingInterval;
  v.hvrPingThreshold = s.hvrPingThreshold;
  v.fhPingInterval = s.fhPingInterval;
  v.fhPingThreshold = s.fhPingThreshold;
  return v;
}

NotifyRecord* hvr_registration_record() { return st().record; }

void hvr_setup_for_fuzzing(const char* service, NotifyRecord* record, HvrStatusCallback statusCb) {
  HvrState& s = st();
  snprintf(s.srcType, sizeof s.srcType, "%s", service);
  snprintf(s.hvrSubject, sizeof s.hvrSubject, "$HVR..%s", service);
  buildBase(HVR_MSG_NEW_FH);
  create_new_fh_pkt();
  s.record = record;
  s.packetCb = notify_pkt_sink;
  s.statusCb = statusCb;
  s.inUse = true;
  s.activated = true;
  s.upNew = true;
}

void hvr_reset_for_tests() {
  HvrState& s = st();
  if (s.heartbeatTimer) evm_RemoveTimer(s.heartbeatTimer);
  if (s.monitorTimer) evm_RemoveTimer(s.monitorTimer);
  if (s.pubSide) {
    if (s.ptpCv) s.pubSide->Unsubscribe(s.ptpCv);
    if (s.listenCv) s.pubSide->Unsubscribe(s.listenCv);
  }
  delete hvrState;
  hvrState = nullptr;
}

}  // namespace nox
}  // namespace qmx
