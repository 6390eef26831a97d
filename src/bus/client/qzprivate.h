// Internals of the bus client library shared by its sources (and its tests):
// containers, operating-system services, encoded subjects and the listener
// tree, the timer list, message buffers, the inter-process queue and the
// session record.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include "bus/client/qz.h"

// ---- association table --------------------------------------------------------------

typedef struct {
  char* key;      // the table's own copy; null for a free slot
  void* value;    // null: never used; the freed marker: freed
  uint32_t hash;  // the key's hash, compared before the key itself
} qz_AssocSlot;

typedef struct {
  int count;
  int size;
  qz_AssocSlot* slots;
  uint64_t sizeInverse;  // 2^64 / size rounded up: the home slot without a division
} qz_Assoc;

typedef void (*qz_AssocMatchProc)(void* closure, const char* key, void* value);
typedef void* (*qz_AssocFindProc)(void* closure, const char* key, void* value);
typedef int (*qz_AssocForAllProc)(void* closure, const char* key, void* value);

qz_Assoc* _qz_assocCreate(int size);
void _qz_assocDestroy(qz_Assoc* table);
int _qz_assocNumItems(const qz_Assoc* table);
const char* _qz_assocInsert(qz_Assoc* table, const char* key, void* value);
const char* _qz_assocSet(qz_Assoc* table, const char* key, void* value);
void* _qz_assocGet(const qz_Assoc* table, const char* key);
void _qz_assocDelete(qz_Assoc* table, const char* key, void* value);
void _qz_assocMatch(const qz_Assoc* table, const char* key, qz_AssocMatchProc cb, void* closure);
void* _qz_assocFindKey(const qz_Assoc* table, const char* key, qz_AssocFindProc cb, void* closure);
void* _qz_assocFind(const qz_Assoc* table, qz_AssocFindProc cb, void* closure);
void _qz_assocApply(const qz_Assoc* table, qz_AssocMatchProc cb, void* closure);
int _qz_assocForAll(const qz_Assoc* table, qz_AssocForAllProc cb, void* closure);
uint32_t _qz_assocHash(const char* key);
// The same with the key's hash (_qz_assocHash) already at hand.
void* _qz_assocGetHashed(const qz_Assoc* table, const char* key, uint32_t hash);
void _qz_assocMatchHashed(const qz_Assoc* table, const char* key, uint32_t hash,
                          qz_AssocMatchProc cb, void* closure);

// ---- dynamic set ------------------------------------------------------------------------

typedef struct {
  int count;
  int capacity;
  void** array;
} qz_DS;

typedef int (*qz_DSCompare)(const void* key, const void* entry);

int _qz_DSInit(qz_DS* set, int capacity);
void _qz_DSDestroy(qz_DS* set);
int _qz_DSAdd(qz_DS* set, void* p);
int _qz_DSFindByContent(const qz_DS* set, const void* p);
int _qz_DSZeroByContent(qz_DS* set, const void* p);
int _qz_DSRemoveByContent(qz_DS* set, const void* p);
int _qz_DSFindByContentOrdered(const qz_DS* set, const void* key, qz_DSCompare cmp);
int _qz_DSAddOrdered(qz_DS* set, void* element, qz_DSCompare cmp);
int _qz_DSRemoveByContentOrdered(qz_DS* set, const void* key, qz_DSCompare cmp);
void _qz_DSRemoveOrdered(qz_DS* set, int index);

// ---- intrusive list ------------------------------------------------------------------------

typedef struct qz_ListOpLink {
  struct qz_ListOpLink* next;
  struct qz_ListOpLink* prev;
} qz_ListOpLink;

typedef struct {
  qz_ListOpLink* first;
  qz_ListOpLink* last;
} qz_ListOpHead;

// Result of the calling thread's last list operation: 0, or -2 for a refused
// insertion.
int _qz_listOp_lastError(void);
void _qz_listOp_Init(qz_ListOpHead* head);
void _qz_listOp_Insert(qz_ListOpHead* head, void* reference, void* element);
void _qz_listOp_Append(qz_ListOpHead* head, void* reference, void* element);
int _qz_listOp_Remove(qz_ListOpHead* head, void* element);

// ---- operating-system services ------------------------------------------------------------

typedef struct {
  int32_t seconds;
  int32_t milliseconds;
} qz_Time;

int _qz_getHostName(char* buffer, size_t size);
int _qz_getHostByName(const char* name, void* address4);
int _qz_getNetByName(const char* name, uint32_t* net);
int _qz_getServByName(const char* service, const char* protocol, uint16_t* port);
int _qz_setSigHandler(int sig, void (*handler)(int), struct sigaction* previous);
int _qz_restoreSigHandler(int sig, const struct sigaction* action);
int _qz_compareSigHandler(void (*handler)(int), const struct sigaction* action);
int _qz_sleep(uint32_t ms);
int _qz_set_socket_blocking_mode(int fd, int blocking);
// Starts `program` with the arguments -listen <listen> (no shell), its
// standard input and output on /dev/null, and reaps it. 1 when it ran, 0 when
// it could not be started.
int _qz_spawnDaemon(const char* program, const char* listen);
void _qz_getCurrentTime(qz_Time* now);
// The login name, or the password entry's name of the real user, or "Unknown
// user". The text lives in a buffer of the calling thread.
const char* _qz_getUserName(void);
int _qz_getProcessId(void);

// ---- encoded subjects and the listener tree ---------------------------------------------------

#define QZ_SUBJ_MAX_TOKEN 250
#define QZ_SUBJ_MAX_TOKENS 102
#define QZ_SUBJ_MAX_TEXT_ENCODED 1000

int _qz_subjCreate(unsigned char* buffer, int capacity);
uint16_t _qz_subjLength(const unsigned char* subject);
int _qz_subjNumTokens(const unsigned char* subject);
int _qz_subjFromString(unsigned char* buffer, int capacity, const char* text);
char* _qz_subjToString(char* text, int capacity, const unsigned char* subject);
int _qz_subjAddToken(unsigned char* subject, int capacity, const char* token);
const char* _qz_subjFindToken(const unsigned char* subject, int index);
int _qz_subjHasWildCards(const unsigned char* subject);
int _qz_subjCopyTokens(unsigned char* dst, int capacity, const unsigned char* src, int first,
                       int last);
int subjRemoveLastToken(unsigned char* subject);
int _qzsess_subjFromString(unsigned char* buffer, int capacity, const char* text);
char* _qzsess_subjToString(char* text, int capacity, const unsigned char* subject);
// 1 when `subject` is a well-formed encoded subject that fits in `available`
// bytes: its length word, every token's length and terminating NUL, and the
// token count agree with the bytes. Received subjects pass this before any
// other operation reads them.
int _qz_subjValidate(const unsigned char* subject, uint32_t available);
// Tokens of a valid subject: fills up to QZ_SUBJ_MAX_TOKENS pointers and
// returns the count, or -1 for more tokens than that.
int _qz_subjTokens(const unsigned char* subject, const char** tokens);
// 1 when the first three tokens are "_QZ", one of INFO/WARN/ERROR, "SYSTEM"
// and there are more than two tokens.
int _qz_subjIsReserved(const unsigned char* subject);

typedef struct qz_SubListNode qz_SubListNode;
typedef struct {
  qz_SubListNode* node;
  const char* key;
} qz_SubListItem;

typedef void (*qz_SubListMatchProc)(void* closure, void* item);
typedef void* (*qz_SubListFindProc)(void* closure, void* item);

qz_SubListNode* _qz_subListCreate(void);
void _qz_subListDestroy(qz_SubListNode* node);
int _qz_subListInsert(qz_SubListNode* root, qz_SubListItem* handle, const unsigned char* pattern,
                      void* item);
void _qz_subListDeleteItem(qz_SubListItem* handle, void* item);
void _qz_subListMatch(qz_SubListNode* root, const unsigned char* subject, qz_SubListMatchProc cb,
                      void* closure);
void* _qz_subListFind(qz_SubListNode* root, const unsigned char* pattern, qz_SubListFindProc cb,
                      void* closure, void* unused);
void* _qz_subListFindWC(qz_SubListNode* root, const unsigned char* subject, qz_SubListFindProc cb,
                        void* closure, void* unused);
int _qz_subListSubject(const qz_SubListItem* handle, unsigned char* buffer, int capacity);
int _qz_subListSubjectString(const qz_SubListItem* handle, char* text, int capacity,
                             char separator);
// Children of a node (its star child counted), for tests of the pruning.
int _qz_subListChildCount(const qz_SubListNode* node);

// ---- message internals ------------------------------------------------------------------------

// Decodes the field at `field`, which must lie before `end`: its name (null
// without one; nameLength counts the NUL), type, data size and data, and the
// position of the next field. 0, or QZMSG_BAD_DATA for a field that does not
// fit before `end` (outputs untouched then). Any output may be null.
int _qzmsg_fieldDecode(const void* field, const void* end, const void** next, const char** name,
                       uint32_t* nameLength, int* type, uint32_t* size, const void** data);
// The size of a well-formed message: the magic and a size word of at least 8.
// 0, or QZMSG_NOT_INITIALIZED.
int _qzmsg_checkHeader(const void* message, uint32_t* size);
int _qzmsgl_Append(void* context, void* message, uint32_t capacity, const char* name, int type,
                   uint32_t size, const void* data);
int _qz_assignField(unsigned char** position, uint32_t* room, const char* name, int type,
                    uint32_t size, const void* data);
int _qzmsgl_Get(void* area, const void* message, const char* name, int* type, uint32_t* size,
                const void** data);
int _qzmsgl_local_form(void* area, int* type, uint32_t* size, const void** data);
int _qzmsgl_Apply(qz_SessionHandle session, qzmsg_LocalArea* area, const void* message,
                  const char* name, qzmsg_WalkCallback cb, void* closure, int* lastResult);

// ---- timer list
// ----------------------------------------------------------------------------------

typedef struct qz_TimerList qz_TimerList;
typedef struct qz_Timer qz_Timer;
typedef void (*qz_TimerUpdateProc)(void* user, qz_TimerList* list, const qz_Time* delay);
typedef void (*qz_TimerFreeProc)(void* user, qz_Timer* timer);

struct qz_Timer {
  int32_t expirySeconds;
  int32_t expiryMilliseconds;
  void* session;
  qzevm_Callback callback;
  void* closure;
  qz_TimerList* list;
  qz_Timer* self;
  uint32_t repeat;
  void* id;  // what the callback receives as its id; the timer itself unless set
};

struct qz_TimerList {
  qz_TimerUpdateProc update;
  void* user;
  qz_TimerList* self;
  qz_Timer** timers;
  int count;
  int capacity;
  qz_DS due;
  uint32_t* fireOffset;
  qz_TimerFreeProc freeProc;  // told of every timer the list frees
  void* freeUser;
  qz_Timer* firing;  // the one-shot timer whose callback runs
  int firingRemoved;
  int cancelled;
  int checking;
  int destroyRequested;
};

enum {
  QZ_TIMLST_INVALID_LIST = -255,
  QZ_TIMLST_INVALID_TIMER = -254,
  QZ_TIMLST_NULL_CALLBACK = -252,
  QZ_TIMLST_NO_MEMORY = -250,
  QZ_TIMLST_EMPTY = -249
};

int _qz_timLst_Create(qz_TimerList** out, int capacity);
int _qz_timLst_Destroy(qz_TimerList* list);
int _qz_timLst_AddTimer(qz_Timer** out, qz_TimerList* list, void* session, uint32_t ms,
                        qzevm_Callback cb, void* closure);
int _qz_timLst_AddRepeatingTimer(qz_Timer** out, qz_TimerList* list, void* session, uint32_t ms,
                                 qzevm_Callback cb, void* closure);
int _qz_timLst_RemoveTimer(qz_TimerList* list, qz_Timer* timer);
int _qz_timLst_ResetTimer(qz_TimerList* list, qz_Timer* timer, uint32_t ms);
int _qz_timLst_CheckTimers(qz_TimerList* list, qz_Time* delay);
int _qz_timLst_CancelTimers(qz_TimerList* list);
int _qz_timLst_SetUpdateProc(qz_TimerList* list, qz_TimerUpdateProc proc, void* user);
int _qz_timLst_SetFireOffsetAddr(qz_TimerList* list, uint32_t* address);
int _qz_timLst_SetFreeProc(qz_TimerList* list, qz_TimerFreeProc proc, void* user);
