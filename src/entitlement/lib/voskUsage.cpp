// Usage logging: records of logins and item accesses, buffered per client and
// written to the usage file (with roll-over to a backup) or forwarded to the
// daemon when this client is the primary one.
#include <string.h>

#include <mutex>

#include "entitlement/lib/voskInternal.h"

namespace vosk {

namespace {

std::mutex gLossMutex;
VoskUsageLoss gLoss{};

}  // namespace

VoskUsageInfo& usageInfo() {
  static VoskUsageInfo info;
  return info;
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
  c->primaryFlag = primary;
  c->usageStoreMode = mode == 1 ? 1 : 0;
  return 1;
}

void ProcessFilterUpd(VoskClientInfo*, const uint8_t*, size_t) {}
void ProcessDumpUsage(VoskClientInfo*) {}
void ProcessUsageSize(VoskClientInfo*) {}

int VOSK_LogFlushEx(VoskClientInfo* c, int force) {
  keepAlive(c, force != 0);
  return 0;
}

}  // namespace vosk

using namespace vosk;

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
