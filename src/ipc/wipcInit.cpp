// Layer set-up and clean-up, version records, hook tables, option
// initialisers and the error record.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "ipc/wipcInternal.h"

wipcVersion wipc3XXVer;
wipcVersion wipc451Ver;
wipcVersion wipc46Ver;
wipcVersion wipc461Ver;
wipcVersion wipc47Ver;

const wipcCompression wipccompressions[2] = {{0, 0x00, 0}, {0, 0x01, 1}};
uint8_t qmx::ipc::compressionBitmap = 0;

// Statically initialised, so creating it can never race.
pthread_mutex_t wipcMutex = PTHREAD_MUTEX_INITIALIZER;
wipcBufferPool* qmx::ipc::gblInputBufs = nullptr;
wipcQueueHead qmx::ipc::freeServerList, qmx::ipc::freeUserServerList, qmx::ipc::freeSessionList,
    qmx::ipc::freeUserSessionList;
wipcQueueHead qmx::ipc::activeServerList, qmx::ipc::activeSessionList;
wipcTransFuncs qmx::ipc::transFuncs[2];
wipcCompFuncs qmx::ipc::compressFuncs[2];
wipcSslServerFuncs qmx::ipc::serverTransFuncs;
std::atomic<wipcDumpFunc> wipcDumpInFunc{nullptr};
std::atomic<wipcDumpFunc> wipcDumpOutFunc{nullptr};
std::atomic<wipcDumpTextFn> wipcDumpTextFunc{nullptr};
int qmx::ipc::protocolNumber = 6;
std::atomic<int32_t> wipc_high_water{6000};

namespace {
bool initialized = false;
int16_t numInitCalls = 0;

void setVersion(wipcVersion& v, uint32_t conn, uint32_t ipc, uint16_t h, uint16_t t) {
  v.connVersion = conn;
  v.ipcVersion = ipc;
  v.headerSize = h;
  v.trailerSize = t;
}

void freeList(wipcQueueHead* head) {
  while (void* e = ipc::wipcQTakeHead(head)) wipc47free(e);
}
}  // namespace

void ipc::wipcFormatError(wipcError* err, wipcSession* session, int code, int sysErrno,
                          const char* fmt, ...) {
  if (!err) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(err->text, sizeof err->text, fmt, ap);
  va_end(ap);
  err->session = session;
  err->code = code;
  err->sysErrno = sysErrno;
}

bool ipc::wipcOptsVersionOk(int version, const char* function, wipcError* err) {
  if (version == WIPC_OPTS_VERSION) return true;
  WIPC_ERR(err, nullptr, WIPC_ERR_ARGUMENT, 0,
           "<%s:%d> %s() invalid options version provided 0x%x, expected 0x%x. Must initialize "
           "opts with initWipcSbindOpts().",
           function, unsigned(version), unsigned(WIPC_OPTS_VERSION));
  return false;
}

bool ipc::wipcInputBufsOk(int numInputBufs, const char* function, wipcError* err) {
  if (numInputBufs >= 2) return true;
  WIPC_ERR(err, nullptr, WIPC_ERR_ARGUMENT, 0,
           "<%s:%d> %s() invalid number of input buffers <%d>, must be at least <%d>.", function,
           numInputBufs, 2);
  return false;
}

bool ipc::wipcGuarOutputBufsOk(int numGuarOutputBufs, const char* function, wipcError* err) {
  if (numGuarOutputBufs >= 1) return true;
  WIPC_ERR(err, nullptr, WIPC_ERR_ARGUMENT, 0,
           "<%s:%d> %s() invalid number of guaranteed output buffers <%d>, must be at least <%d>.",
           function, numGuarOutputBufs, 1);
  return false;
}

int wipc47NullPtr(const char* function, const char* argument, const char* file, int line,
                  wipcError* err) {
  if (!err) return 1;
  snprintf(err->text, sizeof err->text, "<%s:%d> %s(): %s is NULL", file, line, function, argument);
  err->session = nullptr;
  err->code = WIPC_ERR_ARGUMENT;
  err->sysErrno = 0;
  return 1;
}

wipcError* setWipc47Error(wipcError* err, wipcSession* session, int code, int sysErrno) {
  if (!err) return err;
  err->session = session;
  err->code = code;
  err->sysErrno = sysErrno;
  return err;
}

int wipc47SetCompFunc(int index, const wipcCompFuncs* table) {
  if (index < 0 || index > 1 || !table) return -1;
  compressFuncs[index] = *table;
  return 1;
}

int wipc47SetTransFunc(int index, const wipcTransFuncs* table) {
  if (index < 0 || index > 1 || !table) return -1;
  transFuncs[index] = *table;
  return 1;
}

int wipc47SetSSLSrvrFuncs(const wipcSslServerFuncs* pair) {
  if (!pair) return -1;
  pthread_mutex_lock(&wipcMutex);
  int rc = -1;
  if (!serverTransFuncs.init && !serverTransFuncs.shutdown) {
    serverTransFuncs = *pair;
    rc = 1;
  }
  pthread_mutex_unlock(&wipcMutex);
  return rc;
}

int wipc47SetDbgFuncs(wipcDumpFunc inFunc, wipcDumpFunc outFunc, wipcDumpTextFn textFunc) {
  pthread_mutex_lock(&wipcMutex);
  int rc = 0;
  if ((inFunc && wipcDumpInFunc.load()) || (outFunc && wipcDumpOutFunc.load()) ||
      (textFunc && wipcDumpTextFunc.load())) {
    rc = -1;
  } else {
    wipcDumpInFunc = inFunc;
    wipcDumpOutFunc = outFunc;
    wipcDumpTextFunc = textFunc;
  }
  pthread_mutex_unlock(&wipcMutex);
  return rc;
}

int initWipc47SbindOpts(wipcSBindOpts* o) {
  if (!o) return -1;
  memset(o, 0, sizeof *o);
  o->compressionLevel = -1;  // the compressor's default level
  o->version = WIPC_OPTS_VERSION;
  return 1;
}

int initWipc47SRecvOpts(wipcSRecvOpts* o) {
  if (!o) return -1;
  memset(o, 0, sizeof *o);
  o->version = WIPC_OPTS_VERSION;
  return 1;
}

int initWipc47CbindOpts(wipcCBindOpts* o) {
  if (!o) return -1;
  memset(o, 0, sizeof *o);
  o->version = WIPC_OPTS_VERSION;
  return 1;
}

int wipc47Initialize(int numServers, int numSessions, wipcError* err) {
  pthread_mutex_lock(&wipcMutex);
  if (!initialized) {
    ipc::wipcQInit(&freeServerList);
    ipc::wipcQInit(&freeUserServerList);
    ipc::wipcQInit(&freeSessionList);
    ipc::wipcQInit(&freeUserSessionList);
    ipc::wipcQInit(&activeServerList);
    ipc::wipcQInit(&activeSessionList);

    setVersion(wipc3XXVer, 16, 0, 8, 2);
    setVersion(wipc451Ver, 16, 1, 8, 2);
    setVersion(wipc46Ver, 17, 2, 5, 0);
    setVersion(wipc461Ver, 17, 3, 6, 0);
    setVersion(wipc47Ver, 18, 4, 6, 0);

    memset(&serverTransFuncs, 0, sizeof serverTransFuncs);
    memset(transFuncs, 0, sizeof transFuncs);
    wipc47SetSockFuncs();

    compressionBitmap = 0;
    for (const wipcCompression& c : wipccompressions)
      if (c.byteIndex == 0) compressionBitmap |= c.mask;
    memset(compressFuncs, 0, sizeof compressFuncs);
    wipcInitZlibComp();

    protocolNumber = wipc47ProtocolNum("tcp");

    gblInputBufs = smplcAllocatePool(&wipcMutex);
    if (!gblInputBufs) {
      WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> smplcAllocatePool() failed.\n");
      pthread_mutex_unlock(&wipcMutex);
      return -1;
    }
    if (!ipc::wipcIgnoreSignal(SIGPIPE)) {
      int e = errno;
      WIPC_ERR(err, nullptr, WIPC_ERR_SYSTEM, e,
               "<%s:%d> wipcInitialize() failed. Signal function call (SIGPIPE) failed (%d)", e);
      smplcFreePool(gblInputBufs);
      gblInputBufs = nullptr;
      pthread_mutex_unlock(&wipcMutex);
      return -1;
    }
    if (!ipc::wipcIgnoreSignal(SIGURG)) {
      int e = errno;
      WIPC_ERR(err, nullptr, WIPC_ERR_SYSTEM, e,
               "<%s:%d> wipcInitialize() failed. Signal function call (SIGURG) failed (%d)", e);
      smplcFreePool(gblInputBufs);
      gblInputBufs = nullptr;
      pthread_mutex_unlock(&wipcMutex);
      return -1;
    }
    initialized = true;
  }
  numInitCalls++;

  for (int i = 0; i < numServers; ++i) {
    if (wipcIntServer* s = wipcCreateServer()) ipc::wipcQInsert(&freeServerList, s);
    if (wipcServer* h = static_cast<wipcServer*>(wipc47malloc(sizeof(wipcServer)))) {
      memset(h, 0, sizeof *h);
      h->socket = -1;
      ipc::wipcQInsert(&freeUserServerList, h);
    }
  }
  for (int i = 0; i < numSessions; ++i) {
    if (wipcIntSession* c = static_cast<wipcIntSession*>(wipc47malloc(sizeof(wipcIntSession)))) {
      ipc::wipcResetSessionCore(c);
      ipc::wipcQInsert(&freeSessionList, c);
    }
    if (wipcSession* h = static_cast<wipcSession*>(wipc47malloc(sizeof(wipcSession)))) {
      memset(h, 0, sizeof *h);
      h->socket = -1;
      ipc::wipcQInsert(&freeUserSessionList, h);
    }
  }
  pthread_mutex_unlock(&wipcMutex);
  return 1;
}

int wipc47Cleanup() {
  pthread_mutex_lock(&wipcMutex);
  numInitCalls--;
  if (numInitCalls < 0) {
    numInitCalls = 0;
    pthread_mutex_unlock(&wipcMutex);
    return -1;
  }
  if (numInitCalls == 0 && initialized) {
    initialized = false;
    freeList(&freeServerList);
    freeList(&freeUserServerList);
    freeList(&freeSessionList);
    freeList(&freeUserSessionList);
    smplcFreePool(gblInputBufs);
    gblInputBufs = nullptr;
  }
  pthread_mutex_unlock(&wipcMutex);
  return 1;
}
