#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "foundation/Plat/Clock.h"
#include "pex/PexApi.h"
#include "pex/PexChannel.h"
#include "pex/PexConfig.h"
#include "pex/PexEntries.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexSend.h"

int pex_first_query = 1;
int pex_not_init = 1;
int errlog_init = 0;
PEXMsg pex_msg;

// The process lock. Created once for the life of the process: taking a
// second table must not replace a lock another thread may hold. The owner
// and the flag are atomic because other threads compare them while the
// owner holds the lock; only the owner touches the count.
static pthread_mutex_t pexMutex = PTHREAD_MUTEX_INITIALIZER;
static std::atomic<pthread_t> pexThrId;
static std::atomic<bool> pexThrIdSet{false};
static int pexThrRecursiveCnt = 0;
static int64_t g_last_unique_seconds = -1;

static const PEXInterface_45 kTable = {
    pexDispatchEvent, pexErrorLog,           pexGetErrorText,
    pexGetProperty,   pexDeregisterCallBack, pexDeregisterClassCallBack,
    pexMsgClose,      pexMsgMount,           pexMsgOpen,
    pexPostEvent,     pexRegisterCallBack,   pexRegisterClassCallBack,
    pexSetProperty,   pexSnkMount,           pexSrcMount,
};

static int frame__first_call();
static void frame__read_configuration();
static int frame__configured(PEX_CONFIG_FILE* cfg, const char* key, char** value);

bool pex_lock_held() {
  // Only the owner sets the flag with its own id, and clears it before it
  // lets the lock go, so no other thread can make this true for us.
  return pexThrIdSet.load() && pthread_equal(pexThrId.load(), pthread_self());
}

void pex_lock() {
  // A re-entry (a dispatch pass's handlers calling back in) only counts: it
  // touches neither the mutex nor its line.
  if (pex_lock_held()) {
    ++pexThrRecursiveCnt;
    return;
  }
  pthread_mutex_lock(&pexMutex);
  pexThrId.store(pthread_self());
  pexThrIdSet.store(true);
}

void pex_unlock() {
  if (!pex_lock_held()) return;
  if (pexThrRecursiveCnt > 0) {
    --pexThrRecursiveCnt;
    return;
  }
  pexThrIdSet.store(false);
  pthread_mutex_unlock(&pexMutex);
}

namespace {
struct Locked {
  Locked() { pex_lock(); }
  ~Locked() { pex_unlock(); }
};
}  // namespace

// The first-call steps; 0 or -4. A failure leaves the library as it was
// before, so a later call may try again.
static int frame__first_call() {
  if (pex_not_init == 0)
    return pex_interr("pex/edapi", "pexQueryInterface", __LINE__, -4, -1,
                      "Attempt to call pexInit() more than once.\n");
  if (pex_channel_table_init() != 0)
    return pex_interr("pex/edapi", "pexQueryInterface", __LINE__, -4, -1,
                      "Can not allocated CHANNEL Hash Table.\n");
  pex_indispatch = 0;
  pex_not_init = 0;
  pex_Error_Text[0] = '\0';
  pex_LogEventFail = 0;
  pex_LogFunctionError = 0;
  pex_MessageTracingFilesize = 0;
  pex_MessageTracingFlags = 0;
  if (pex_msg_alloc(&pex_msg, PEX_PRIMARY_DATA_CAPACITY, PEX_PRIMARY_TEXT_CAPACITY,
                    PEX_NAME_CAPACITY) != 0) {
    // The library runs inside the host's process: report, never exit.
    cleanup_HashTable(&pex_channel_hash);
    pex_not_init = 1;
    return pex_interr("pex/edapi", "pexQueryInterface", __LINE__, -4, -1,
                      "pex: Unable to malloc space for the primary message structure.\n");
  }
  if (Cpex_init(CPEX_INTERFACE_VERSION, 1) != 0) {
    pex_msg_free(&pex_msg);
    cleanup_HashTable(&pex_channel_hash);
    pex_not_init = 1;
    return pex_interr("pex/edapi", "pexQueryInterface", __LINE__, -4, -1,
                      "pexInit Failure. code: #%d\n", pex_errno);
  }
  pex_first_query = 0;
  return 0;
}

// 1 when the key came from a configuration source; the value is then set
// (a copy the caller frees); the default counts as not configured.
static int frame__configured(PEX_CONFIG_FILE* cfg, const char* key, char** value) {
  *value = nullptr;
  int r =
      pexGetConfigFileEntry(cfg, nullptr, nullptr, nullptr, 1, nullptr, nullptr, key, "", value);
  if (r > 1) return 1;
  free(*value);
  *value = nullptr;
  return 0;
}

static void frame__read_configuration() {
  PEX_CONFIG_FILE* cfg = nullptr;
  pexOpenConfigFile(&cfg);
  char* v = nullptr;
  if (pexGetConfigFileEntry(cfg, nullptr, nullptr, nullptr, 1, nullptr, nullptr,
                            "maxProcessBuffers", "1048576", &v) >= 1)
    T2_pex_appl.process_buffers = atoi(v);
  free(v);
  const char* logs[2] = {"eventLogging", "functionLogging"};
  for (int i = 0; i < 2; ++i) {
    if (!frame__configured(cfg, logs[i], &v)) continue;
    int size = atoi(v);
    free(v);
    if (size <= 0) size = 10000;
    if (!errlog_init) pexErrorLog(".", size);
    if (i == 0)
      pex_LogEventFail = 1;
    else
      pex_LogFunctionError = 1;
  }
  int trace_size = 0;
  if (frame__configured(cfg, "messageTracing", &v)) {
    trace_size = atoi(v);
    if (trace_size <= 0) trace_size = 10000;
    free(v);
  }
  if (frame__configured(cfg, "messageTracingFlags", &v)) {
    int flags = 0;
    if (strstr(v, "PEX_TRACE_IN") != nullptr) flags |= 1;
    if (strstr(v, "PEX_TRACE_OUT") != nullptr) flags |= 2;
    if (flags != 0) {
      if (strstr(v, "PEX_TRACE_DATA") != nullptr) flags |= 4;
      if (strstr(v, "PEX_TRACE_HEX") != nullptr) flags |= 8;
      pex_MessageTracingFilesize = trace_size;
      pex_MessageTracingFlags = flags;
    }
    free(v);
  }
  pexCloseConfigFile(&cfg);
}

int pexQueryInterface(int version, PEXInterface_45* table, int length) {
  Locked hold;
  if (version != PEX_INTERFACE_VERSION) return -2;
  if (pex_first_query) {
    Locked inner;
    int r = frame__first_call();
    if (r != 0) return r;
  }
  if (length != PEX_INTERFACE_LENGTH || table == nullptr) return -2;
  memcpy(table, &kTable, sizeof kTable);
  frame__read_configuration();
  if (T2_pex_appl.buffer_pool == nullptr && T2_pex_appl.process_buffers > 0)
    Cwipc_Init_BufferPool(T2_pex_appl.process_buffers, &T2_pex_appl.buffer_pool);
  return 0;
}

int pexErrorLog(const char* path, int32_t max_size) {
  Locked hold;
  if (pex_not_init)
    return pex_interr("pex/edapi", "pexErrorLog", __LINE__, -4, -1,
                      "PEX 4.5 has not been initialized.\n");
  if (max_size < 0)
    return pex_interr("pex/edapi", "pexErrorLog", __LINE__, -2, -1,
                      "Negative file size specified for the error logging file!!\n");
  if (path == nullptr || path[0] == '\0') path = ".";
  if (Cpex_errlog(CPEX_ERRLOG_ALL, path, max_size) != 0)
    return pex_interr("pex/edapi", "pexErrorLog", __LINE__, -4, -1,
                      "Error Log cannot be initialized. Code: %d\n", pex_errno);
  errlog_init = 1;
  return 0;
}

const char* pexGetErrorText(int channel) {
  Locked hold;
  if (!pex_not_init) {
    PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
    if (ch != nullptr) return ch->error_text;
  }
  return pex_Error_Text;
}

// The design waited under the process lock for the clock's next second;
// handing out the next unused second instead gives the same distinct
// values without stalling every other caller for up to a second.
uint16_t create_unique_u16() {
  int64_t s = qmx::support::realtimeNs() / 1000000000;
  if (s <= g_last_unique_seconds) s = g_last_unique_seconds + 1;
  g_last_unique_seconds = s;
  int32_t v = static_cast<int32_t>(s);
  return static_cast<uint16_t>(v ^ (v >> 16));
}
