// The session record and the internal operations of sessions, message
// buffers, hooks, the event tables, the inter-process queue, the daemon link,
// sending and delivery.
#pragma once

#include <time.h>

#include "bus/client/qzprivate.h"

// ---- ids handed to callers ----------------------------------------------------------

// Listen, hook and event ids are handed out through a table of live records
// of their session. Every id carries a serial that the process hands out
// once: a stale or forged id, or an id of another session, is refused
// without reading the record it once named.
enum { QZ_ID_LISTEN = 1, QZ_ID_HOOK = 2, QZ_ID_EVENT = 3, QZ_ID_TIMER = 4 };

typedef struct {
  void* record;
  uint64_t serial;  // of the id naming this slot; 0 while free
  int kind;         // 0: free
} qz_IdSlot;

typedef struct {
  qz_IdSlot* slots;
  int count;
  int capacity;
  int freeHead;  // index of a free slot chain through `record`, -1 none
} qz_IdTable;

// A new id for `record`, or 0 when memory (or the table's 2^24 - 1 slots)
// runs out.
uintptr_t _qz_idAlloc(qz_IdTable* table, int kind, void* record);
// The record of a live id of `kind`, or null.
void* _qz_idLookup(const qz_IdTable* table, int kind, uintptr_t id);
// Names another record with a live id (the record made after its id).
void _qz_idSetRecord(qz_IdTable* table, uintptr_t id, void* record);
void _qz_idFree(qz_IdTable* table, uintptr_t id);
void _qz_idDestroy(qz_IdTable* table);

// ---- message buffers -------------------------------------------------------------------

struct qzmb {
  struct qzmb* parent;  // null for an owner of its bytes
  unsigned char* data;
  uint32_t size;
  int refs;
  struct qz_Session* session;
  uint32_t capacity;  // bytes allocated at data (owners)
};
typedef struct qzmb qzmb;

qzmb* _qzmb_Alloc(struct qz_Session* session, uint32_t size);
qzmb* _qzmb_CreateChild(qzmb* buffer, uint32_t offset, uint32_t size);
int _qzmb_Expand(qzmb* buffer, uint32_t size);
int _qzmb_Release(qzmb* buffer);
#define QZMB_POOL_LIMIT 500

// ---- listen ids ---------------------------------------------------------------------------

enum { QZ_LISTEN_NO_INBOX = 1, QZ_LISTEN_TEXT = 2 };

typedef struct qz_ListenRec {
  struct qz_ListenRec* self;  // the record itself while valid
  qz_SubListItem item;
  qz_ListenCallback callback;
  void* closure;
  int flags;
  struct qz_ListenRec* inbox;  // the private inbox of an ordinary listen
  uintptr_t id;
} qz_ListenRec;

// ---- hooks ---------------------------------------------------------------------------------

enum {
  QZ_HOOK_BEFORE_SEND = 0,
  QZ_HOOK_BEFORE_DELIVERY = 1,
  QZ_HOOK_BEFORE_LISTEN = 2,
  QZ_HOOK_DISCONNECT = 3,
  QZ_HOOK_RECONNECT = 4,
  QZ_HOOK_BEFORE_END = 5,
  QZ_HOOK_END = 6,
  QZ_HOOK_KINDS = 7
};

typedef struct qz_HookRec {
  int kind;
  qz_HookCallback callback;
  void* closure;
  uintptr_t id;
} qz_HookRec;

int _qz_RunHooks(struct qz_Session* session, qz_DS* set, qzmb* buffer);
int _qz_RunBeforeSendHooks(struct qz_Session* session, qzmb* buffer);
int _qz_RunBeforeDeliveryHooks(struct qz_Session* session, qzmb* buffer);
int _qz_RunBeforeListenStartHooks(struct qz_Session* session, qzmb* buffer);
void _qz_RemoveAllHooks(struct qz_Session* session);

// ---- event records ---------------------------------------------------------------------------

#define QZEVM_LIVE_TAG 0x45766e74U
#define QZEVM_DEAD_TAG 0xba89918bU

typedef struct qz_EventSource {
  int key;  // descriptor or signal number
  struct qz_Session* session;
  qzevm_LowId lowId;
  int condition;
  qz_DS events;
} qz_EventSource;

typedef struct qz_EventRecord {
  uint32_t tag;
  int kind;
  qzevm_Callback callback;
  void* closure;
  qz_EventSource* source;
  uintptr_t id;
} qz_EventRecord;

// ---- inter-process queue -----------------------------------------------------------------------

typedef struct qz_Ipq qz_Ipq;
typedef void (*qz_IpqDataCB)(qz_Ipq* q, qzmb* message, void* closure);
typedef void (*qz_IpqNoPeerCB)(qz_Ipq* q, void* closure);
typedef void (*qz_IpqErrorCB)(qz_Ipq* q, int state, void* closure);

enum {
  QZ_IPQ_OK = 0,
  QZ_IPQ_NO_MEMORY = 1,
  QZ_IPQ_SEGMENT = 2,
  QZ_IPQ_LIMIT = 3,
  QZ_IPQ_EMPTY = 4,
  QZ_IPQ_TOO_LARGE = 5,
  QZ_IPQ_EVM = 6,
  QZ_IPQ_PEER_GONE = 7,
  QZ_IPQ_TYPE = 8
};

#define QZ_IPQ_SEGMENT_SIZE 0x4000000U
#define QZ_IPQ_RECORD_SIZE 64

int _qz_ipqInit(qz_Ipq** out, struct qz_Session* session, const unsigned char* description, int fd);
int _qz_ipqExtendedInit(qz_Ipq** out, struct qz_Session* session, const unsigned char* record,
                        int fd);
void _qz_ipqDescribeTransport(unsigned char* record);
int _qz_ipqExtendedGetNumberOfTransports(void);
void _qz_ipqExtendedDescribeTransport(int index, unsigned char* record);
void _qz_ipqExtendedCheckTransport(unsigned char* record);
int _qz_ipqEnqueue(qz_Ipq* q, qzmb* message, int urgent);
// A complete incoming message, or null with the state set. It never waits
// for bytes, also in blocking mode: state 4 while nothing (or only part of a
// frame) has arrived.
qzmb* _qz_ipqDequeue(qz_Ipq* q);
int _qz_ipqSetBlockingMode(qz_Ipq* q, int blocking);
uint32_t _qz_ipqSetPendingLimit(qz_Ipq* q, uint32_t limit);
uint32_t _qz_ipqSetPendingMemoryLimit(qz_Ipq* q, uint32_t limit);
qz_IpqDataCB _qz_ipqSetDataAvailCB(qz_Ipq* q, qz_IpqDataCB cb, void* closure);
qz_IpqNoPeerCB _qz_ipqSetNoPeerCB(qz_Ipq* q, qz_IpqNoPeerCB cb, void* closure);
qz_IpqErrorCB _qz_ipqSetErrorCB(qz_Ipq* q, qz_IpqErrorCB cb, void* closure);
int _qz_ipqSetSession(qz_Ipq* q, struct qz_Session* session);
void _qz_ipqTerminate(qz_Ipq* q, int graceful);
const char* _qz_ipqErrorText(int code);
int _qz_ipqState(const qz_Ipq* q);
// 1 while a frame has begun to arrive and is not complete yet.
int _qz_ipqReceiving(const qz_Ipq* q);
int _qz_ipqSocket(const qz_Ipq* q);
uint32_t _qz_ipqPendingMessages(const qz_Ipq* q);
uint32_t _qz_ipqPendingBytes(const qz_Ipq* q);
// The flush timer's interval, or 0 while flushing by write readiness.
uint32_t _qz_ipqFlushInterval(const qz_Ipq* q);
int _qz_ipqPendingBatches(const qz_Ipq* q);
// Reads what a header announces: the total size of a frame header that is not
// a ping or a goodbye, checked against the agreed segment size. 0 for a
// message of that size, 1 ping, 2 goodbye, -1 a broken header.
int _qz_ipqParseHeader(const unsigned char* header, uint32_t segment, uint32_t* size);

// ---- the session
// ---------------------------------------------------------------------------------

struct qz_Session {
  qzevm_Manager* manager;
  int* ownerCount;
  qzevm_LowId lowTimer;
  qzevm_Ops ops;
  qz_DS ioSources;
  qz_DS sigSources;
  qz_TimerList* timers;
  qz_DS dispatch;
  uint32_t fireOffset;
  uint32_t reportedFireOffset;  // the late firing already reported
  int evmReady;

  uint32_t daemonAddr;  // network order; 0 = the local host
  uint16_t daemonPort;  // network order
  uint32_t seenAddr;
  uint16_t seenPort;
  int localDaemon;
  time_t created;
  qz_Ipq* link;
  qzevm_EventId reconnectTimer;
  qz_SubListNode* tree;
  uint32_t advisoryCounter;
  long nextListen;
  qz_DS matched;
  qz_ListenRec* control;
  char name[100];
  char userId[64];
  qz_DS bufferPool;
  char* service;
  char* network;
  char* daemon;
  int sync;
  int delivering;
  int dispatching;
  int terminated;
  // The first stage of ending runs (its before-end hooks may call back):
  // a second first stage is refused and the freeing waits for it to end.
  int ending;
  // The record is being freed (its end hooks run): ending it again is
  // refused.
  int destroying;
  // The second stage of ending was asked for while a delivery or a dispatch
  // ran: the outermost one completes it when it returns.
  int completePending;
  // An out-of-memory advisory waits for the delivery under way to end.
  int oomPending;
  int oomDelivering;
  int* destroyedFlag;
  qz_Assoc* data;
  qzmb* current;
  qz_DS incoming;
  qzmb* oomAdvisory;
  void* certified;
  qz_DS* hooks[QZ_HOOK_KINDS];
  alignas(8) unsigned char localForm[2][16];
  qz_IdTable ids;
  uint32_t unique;
};

extern char qzUserIdent[64];

int _qz_CreateSession(qz_SessionHandle* out, qzevm_Manager* manager, const qzevm_Ops* ops,
                      const char* service, const char* network, const char* daemon);
int DestroySession(qz_SessionHandle session);
int _qz_ValidateSession(qz_SessionHandle session);
const char* _qz_SessionName(qz_SessionHandle session);
qzmb* _qz_CurrentMsgBuf(qz_SessionHandle session);
void* _qz_CertifiedSession(qz_SessionHandle session);
int _qz_SetCertifiedSession(qz_SessionHandle session, void* pointer);
int _qz_GetSessParms(qz_SessionHandle session, char* service, int serviceSize, char* network,
                     int networkSize, char* daemon, int daemonSize);
int _qz_Socket(qz_SessionHandle session);

// Event tables.
int _qz_SetupQzEvm(qz_SessionHandle session);
void _qz_CleanupQzEvm(qz_SessionHandle session);
int _qz_IsSyncSession(qz_SessionHandle session);
const qzevm_Bridge* _qzevm_bridge(void);

// Daemon link.
int _qzl_map_port(const char* daemon, uint32_t* address, uint16_t* port);
int _qz_link_open(qz_Ipq** out, qz_SessionHandle session);
void _qz_link_close(qz_Ipq* link);
void _qz_link_terminate(qz_Ipq* link);
int _qz_TryToConnect(qz_SessionHandle session);
void _qz_DaemonEofCallback(qz_Ipq* link, void* session);
void _qz_DaemonErrorCallback(qz_Ipq* link, int state, void* session);
char* _qz_IpAddrToStr(uint32_t address, char* buffer);
// Reads an init response: 0 with either a nonzero error code of the daemon's
// or the address and port it sees (network order); else the session code of
// a response that is not one.
int _qz_ReadInitResponse(qz_SessionHandle s, const void* response, int32_t* error,
                         uint32_t* address, uint16_t* port);
// Process-wide link times in milliseconds.
uint32_t _qz_handshakeMs(void);
uint32_t _qz_goodbyeMs(void);
uint32_t _qz_retryPauseMs(void);
// What the process's link cancel check (qz_SetConnectCancel) says on this
// thread: non-zero to give up a connect, or the waits of a graceful end.
int _qz_linkCancelled(void);

// Sending and listening.
int qzs_ListenInbox(qz_SessionHandle s, qz_ListenId* id, void* name, uint32_t nameSize,
                    qz_ListenCallback cb, void* closure, int text);
int qzs_ListenSubject(qz_SessionHandle s, qz_ListenId* id, const unsigned char* subject,
                      qz_ListenCallback cb, void* closure, int text);
int qzs_Send(qz_SessionHandle s, const void* subject, int type, uint32_t size, const void* data,
             int text);
int qzs_SendWithReply(qz_SessionHandle s, const void* subject, const char* reply, int type,
                      uint32_t size, const void* data, int text);
int qzs_Rpc(qz_SessionHandle s, qz_ListenId* id, const void* subject, int type, uint32_t size,
            const void* data, qz_ListenCallback cb, void* closure, int text);
qzmb* _qz_BuildDataMessage(qz_SessionHandle s, const char* reply, const unsigned char* subject,
                           const char* mtype, int type, uint32_t size, const void* data);
int _qz_PrepareMessage(qz_SessionHandle s, void* buffer, uint32_t capacity, const char* reply,
                       const unsigned char* subject, const char* mtype, int type, uint32_t size,
                       const void* data);
int _qz_SendToDaemon(qz_SessionHandle s, const unsigned char* subject, qzmb* message);
int _qz_SendListenMessage(qz_SessionHandle s, qz_ListenRec* listen, const unsigned char* subject,
                          const char* kind);
qz_ListenRec* _qz_listenRecord(qz_SessionHandle s, qz_ListenId id);

// Delivery.
void _qz_ProcessMessageFromDaemon(qz_SessionHandle s, const unsigned char* subject, qzmb* message);
void _qz_HandleMessageFromDaemon(qz_SessionHandle s, qzmb* message);
int Distribute(qz_SessionHandle s, const unsigned char* subject, qzmb* message);
int _qz_GenerateAdvisoryMessage(qz_SessionHandle s, const char* reply, const unsigned char* subject,
                                int type, uint32_t size, const void* data);
// Delivers the prebuilt out-of-memory advisory without allocating and
// returns the callbacks made. Raised during a delivery, it waits for that
// delivery to end (every listener due the message under way still gets it)
// and returns 0.
int _qz_GenerateOutOfMemoryAdvisory(qz_SessionHandle s);

// A session that callers may use: not null and not ended. Between the two
// stages of ending a session stays allocated but every call that would use
// it is refused.
inline bool _qz_SessionUsable(const qz_Session* s) { return s != nullptr && !s->terminated; }

// Frees a session whose second stage of ending waits, once no delivery, no
// dispatch and no first stage of ending of it runs any more; true when it
// was freed.
bool _qz_CompleteDeferredTerm(qz_Session* s);

// Held by every public entry point that can deliver to listeners: a listener
// that ends the session inside it (qz_Term, or qz_TermComplete with or
// without qz_TermSession) only runs the first stage, and the outermost guard
// completes the ending once the call is done with the session. A session
// ended by qz_TermSession alone is never freed here: its second stage is
// the caller's.
struct qz_DeliveryGuard {
  qz_Session* s;
  int outer;
  explicit qz_DeliveryGuard(qz_Session* session)
      : s(session), outer(session ? session->delivering : 1) {
    if (s) s->delivering = 1;
  }
  ~qz_DeliveryGuard() {
    if (s == nullptr) return;
    s->delivering = outer;
    if (!outer) _qz_CompleteDeferredTerm(s);
  }
  qz_DeliveryGuard(const qz_DeliveryGuard&) = delete;
  qz_DeliveryGuard& operator=(const qz_DeliveryGuard&) = delete;
};
