// The bus entitlement agent: decides what a bus user may subscribe to and
// publish, from permission records and groups received over the bus.
//
// Plain functions over plain records. Every operation returns an
// Ea_Errorcode_enum (0 EA_OK, positive values are failures or states) and
// most end with a property list of (code, value) pairs closed by code 0
// (EA_PROPERTY_EOA). Each value is read by the type its code gives: an int
// for flags, numbers and kinds, a pointer for texts, records, callbacks and
// out variables. A code the operation does not know stops the list before
// its value is read: 7 for codes of 54 and above, 8 for known codes the
// operation does not accept.
//
// Threads: no thread of its own. Every call runs on the thread that drives
// the agent's bus session; callers serialise all agent calls. The blocking
// wait for the first permission records runs a bus loop inside the calling
// thread, so it must be kept off threads that may not block.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bus/entitlement/EaSubject.h"
#include "bus/entitlement/Group.h"

enum Ea_Errorcode_enum {
  EA_OK = 0,
  EA_ERR_PENDING = 1,
  EA_ERR_UNKNOWN = 2,
  EA_ERR_UNSUPPORTED = 3,
  EA_ERR_PERMISSION_DENIED = 4,
  EA_ERR_BAD_PARAM = 5,
  EA_ERR_NOMEM = 6,
  EA_ERR_UNKNOWN_PROPERTY = 7,
  EA_ERR_UNSUPPORTED_PROPERTY = 8,
  EA_ERR_BUSY_TRY_LATER = 9,
  EA_ERR_ENTITLE_OP_DENIED = 10,
  EA_ERR_LIB_CREATE_FAILED = 11,
  EA_ERR_SERVICE_SUBJECT_MISMATCH = 12,
  EA_ERR_NOT_FOUND = 13,
  EA_ERR_CHANINIT_FAILED = 14,
  EA_ERR_NOXINIT_FAILED = 15,
  EA_ERR_CBEINIT_FAILED = 16,
  EA_ERR_CONFIGINIT_FAILED = 17,
  EA_ERR_END_TRAVERSE = 18,
  EA_ERR_CBE_INTERNALS = 19,
  EA_ERR_STALE = 20,
  EA_ERR_NOQZHDL = 21,
  // Results of Ea_IsServiceEntitled (no texts).
  EA_SERVICE_ALL = 23,
  EA_SERVICE_PART = 24,
  EA_SERVICE_NONE = 25
};

enum EA_PROPERTY {
  EA_PROPERTY_EOA = 0,
  EA_PROPERTY_TIMEOUT = 1,
  EA_PROPERTY_GROUP = 2,
  EA_PROPERTY_PAGE_TYPE = 3,
  EA_PROPERTY_ACTION_NAME = 4,
  EA_PROPERTY_USER_NAME = 5,
  EA_PROPERTY_METHOD_NAME = 6,
  EA_PROPERTY_SERVICE_NAME = 7,
  EA_PROPERTY_SUBJECT_NAME = 8,
  EA_PROPERTY_CBE = 9,
  EA_PROPERTY_MSG_TYPE = 10,
  EA_PROPERTY_MSG_PTR = 11,
  EA_PROPERTY_MSG_FCLASS = 12,
  EA_PROPERTY_CBE_CACHE_CLIENT_PTR = 13,
  EA_PROPERTY_CBE_CACHE_CLIENT_SIZE = 14,
  EA_PROPERTY_CBE_STATE_PTR = 15,
  EA_PROPERTY_CBE_EVAL_FUNC = 16,
  EA_PROPERTY_MY_ENTL_LEVEL = 17,
  EA_PROPERTY_TRACE_LEVEL = 18,
  EA_PROPERTY_NOX_TYPE = 19,
  EA_PROPERTY_BYPASS_FLAG = 20,
  EA_PROPERTY_STICKY_CBE_FLAG = 21,
  EA_PROPERTY_PUBLISHCREATE_CHECK = 22,
  EA_PROPERTY_NON_BLOCKING_FLAG = 23,
  EA_PROPERTY_DECIDING_RECORD = 24,
  EA_PROPERTY_WILDCARD_SUBJECT = 25,
  EA_PROPERTY_CONFIG_VERSION = 26,
  EA_PROPERTY_CONFIG_LEVEL = 27,
  EA_PROPERTY_CONFIG_ADMIN_COUNT = 28,
  EA_PROPERTY_CONFIG_ADMIN_LIST = 29,
  EA_PROPERTY_CONFIG_ADMIN_ADD = 30,
  EA_PROPERTY_CONFIG_ADMIN_DROP = 31,
  EA_PROPERTY_CONFIG_BYPASS_FLAG = 32,
  EA_PROPERTY_CONFIG_STICKY_CBE_FLAG = 33,
  EA_PROPERTY_CONFIG_RESTORING_FLAG = 34,
  EA_PROPERTY_STATION = 35,
  EA_PROPERTY_APPLICATION = 36,
  EA_PROPERTY_PAGE_SUBJECT = 37,
  EA_PROPERTY_ASYNC_CALLBACK = 38,
  EA_PROPERTY_ASYNC_CLOSURE = 39,
  EA_PROPERTY_PRIVATE_FLAG = 40,
  EA_PROPERTY_INTERNAL_FLAG = 41,
  EA_PROPERTY_MNEMONIC = 42,
  EA_PROPERTY_GROUP_PREFIX = 43,
  EA_PROPERTY_IS_EMPTY = 44,
  EA_PROPERTY_DROP_CODE = 45,
  EA_PROPERTY_STATECHANGE_CODE = 46,
  EA_PROPERTY_ENTL_DOV_DOWN = 47,
  EA_PROPERTY_ENTL_INITSTATE = 48,
  EA_PROPERTY_USE_QZ = 49,
  EA_PROPERTY_QZ_SERVICE = 50,
  EA_PROPERTY_QZ_NETWORK = 51,
  EA_PROPERTY_QZ_DAEMON = 52,
  EA_PROPERTY_USE_LUME3 = 53,
  _EA_PROPERTY_ZZZ = 54
};

enum {
  EA_STATECHANGE_UNKNOWN = 0,
  EA_STATECHANGE_ALREADY_COMPLETE = 1,
  EA_STATECHANGE_NOW_COMPLETE = 2,
  EA_STATECHANGE_RESTORE = 3,
  EA_STATECHANGE_MIGRATE = 4,
  EA_STATECHANGE_DROP = 5,
  EA_STATECHANGE_ADD_ENTITLEMENT = 6,
  EA_STATECHANGE_SET_GROUP = 7,
  EA_STATECHANGE_SET_MNEMONIC = 8,
  EA_STATECHANGE_UPDATE = 9,
  EA_STATECHANGE_INDIRECT = 10,
  EA_STATECHANGE_DESTROY = 11,
  EA_STATECHANGE_DAMAGED = 12,
  EA_STATECHANGE_WAITING_GROUP = 13
};

enum {
  EA_EVALMSGTYPE_UNKNOWN = 0,
  EA_EVALMSGTYPE_ASCII = 1,
  EA_EVALMSGTYPE_NOX_MSG_FORM_DELTAS = 2,
  EA_EVALMSGTYPE_NOX_MSG_FORM = 3,
  EA_EVALMSGTYPE_FORM = 4,
  EA_EVALMSGTYPE_QZMSG = 5,
  EA_EVALMSGTYPE_LUME3_NOXMSG = 7
};

enum {
  EA_INITSTATE_NONE = 0,
  EA_INITSTATE_STATIC = 1,
  EA_INITSTATE_CHANNEL_FAILURE = 2,
  EA_INITSTATE_CHANNEL = 3,
  EA_INITSTATE_NOX = 4,
  EA_INITSTATE_CONFIG = 5,
  EA_INITSTATE_CBE = 6,
  EA_INITSTATE_COMPLETE = 7,
  EA_INITSTATE_FAILURE = 8
};

enum Entitle_NodeType {
  ENTL_FULL_SUBJECT = 15,
  ENTL_PAGE_RANGE = 16,
  ENTL_NOX_SUBJECT = 17,
  ENTL_GROUP = 19,
  ENTL_PAGE = 20,
  ENTL_PAGE_WILDCARD = 21
};

enum Ea_DropCode {
  EA_DROP_UNKNOWN = 0,
  EA_DROP_RESTORE = 1,
  EA_DROP_MIGRATE = 2,
  EA_DROP_UPDATE = 3
};

// ---- expressions ----------------------------------------------------------------

enum EACBE_ERR_enum {
  EACBE_OK = 0,
  EACBE_ERR_FAIL = 1,
  EACBE_ERR_PARSE = 2,
  EACBE_ERR_PERMISSION = 3,
  EACBE_ERR_RESOURCE_DEPLETION = 4,
  EACBE_ERR_NOT_FOUND = 5
};
enum EACBE_BINOP_enum {
  EACBE_BINOP_NONE = 0,
  EACBE_BINOP_LT = 1,
  EACBE_BINOP_LE = 2,
  EACBE_BINOP_GT = 3,
  EACBE_BINOP_GE = 4,
  EACBE_BINOP_EQ = 5,
  EACBE_BINOP_NE = 6
};
enum EACBE_TYPE_enum {
  EACBE_TYPE_UNKNOWN = 0,
  EACBE_TYPE_LONG = 1,
  EACBE_TYPE_DOUBLE = 2,
  EACBE_TYPE_STRING = 3
};
enum EACBE_MATCH_enum { EACBE_MATCH_ALL = 1, EACBE_MATCH_ANY = 2, EACBE_MATCH_NONE = 3 };

union EaCBE_Value_union {
  int32_t l;  // "long": 32-bit signed
  double d;
  char* s;
};

struct _Ea_Lib_struct;
struct _Ea_Cache_struct;
struct _Ea_Record_struct;
struct _Ea_RecordPerm_struct;
struct _Ea_Entitlement_struct;
struct _Ea_CBECache_struct;
struct EaCBE_List_struct;

struct EaCBE_Opnd_struct {
  EaCBE_List_struct* term;
  EaCBE_Opnd_struct* next;
  int _unop;  // 0 none, 1 '!', 2 '@', 3 '*'
  char* _str;
  char* _str2;
  int _type;
  EaCBE_Value_union value;
  EaCBE_Value_union upper;
  _Group_MonitorHandle_struct* monitor;
  EaCBE_Opnd_struct* parent;
  uint32_t _magic;  // 0x54628748
};

struct EaCBE_List_struct {
  char* _str;
  EaCBE_Opnd_struct* _field;
  int _op;
  EaCBE_Opnd_struct* _values;
  EaCBE_List_struct* next;
  int _cbe_fields;
  char* _cbe_field;
  _Ea_Entitlement_struct* entitlement;
  uint32_t magic;  // 179
};

struct _Ea_EvalCBE_struct;
typedef int (*EaCBE_Getter)(_Ea_EvalCBE_struct* context, const char* name, int* type,
                            unsigned* size, void* dst, unsigned dstSize);
typedef int (*EaCBE_Finder)(_Ea_EvalCBE_struct* context, const char* name, int* type,
                            EaCBE_Value_union* value);

struct Ea_CBECache_Client {
  _Ea_CBECache_struct* cache;
  int counter;
  int state;
  uint32_t magic;  // 0x67897561, 0x67897562 once destroyed
  void* reserved[4];
};

struct _Ea_EvalCBE_struct {
  EaCBE_Getter getter;
  Ea_CBECache_Client* client;
  _Ea_CBECache_struct* clientCache;
  int msgKind;
  const void* msg;
  void* qz;
  uint32_t magic;  // 410
};

struct _Ea_CBECache_struct {
  int refs;
  _Ea_Lib_struct* lib;
  _Ea_Entitlement_struct* entitlement;
  int state;  // 1 no expression, 2 with one
  int counter;
  int named;
  char* name;
  uint32_t magic;  // 499
};

int _EaCBE_Parse(const char* text, EaCBE_List_struct** out, char** field_name,
                 _Ea_Entitlement_struct* entitlement);
int _EaCBE_ParseCBEValues(char** cursor, EaCBE_Opnd_struct** out, int* any, EaCBE_List_struct* term,
                          EaCBE_Opnd_struct* parent);
int _EaCBE_Evaluateopnds(EaCBE_Opnd_struct* first);
int _EaCBE_EvaluateString(const char* text, EaCBE_Value_union* value, int* type);
int _EaCBE_EvaluateOne(EaCBE_List_struct* term, EaCBE_Finder finder, _Ea_EvalCBE_struct* context,
                       char** field_name, EaCBE_Value_union* value, int* type);
int _EaCBE_Evaluate(EaCBE_List_struct* first, int mode, long* count, char*** field_names,
                    EaCBE_Finder finder, _Ea_EvalCBE_struct* context);
// Writes the expression back as text into `out` of `size` bytes; 4 when it
// does not fit (the text is cut and terminated), with the size needed in
// `*needed` when given.
int _EaCBE_Print(EaCBE_List_struct* first, char* out, size_t size, size_t* needed);
void _EaCBE_Dump(EaCBE_List_struct* first);
void _EaCBE_Free(EaCBE_List_struct** first);
void EaCBE_FieldNames_Destroy(char*** names);
int _EaCBE_GroupCallback(_Group_MonitorHandle_struct* monitor, void* operand,
                         _Group_MsgHandle_struct* message, ...);
const char* EaCBE_Binop_String(int code);
const char* EaCBE_Errorcode_String(int code);

int Ea_CBECache_ClientInitialize(Ea_CBECache_Client* client);
_Ea_CBECache_struct* Ea_CBECache_ClientHandle(Ea_CBECache_Client* client);
int Ea_CBECache_ClientDestroy(Ea_CBECache_Client* client);
int Ea_CBECache_Valid(const _Ea_CBECache_struct* cache);
int Ea_CBECache_ClientState(Ea_CBECache_Client* client);
int Ea_CBECache_ClientReusable(Ea_CBECache_Client* client);
int Ea_CBECache_ClientSticky(Ea_CBECache_Client* client);
int Ea_CBECache_Release(void* holder);
const char* Ea_CBECache_FormclassName(const _Ea_CBECache_struct* cache);
int Ea_CBECache_FormclassId(const _Ea_CBECache_struct* cache);
int _Ea_CBECache_Constructor(_Ea_CBECache_struct** holder, _Ea_Entitlement_struct* entitlement,
                             const char* name);
_Ea_CBECache_struct* _Ea_CBECache_Share(_Ea_CBECache_struct* cache);
int _Ea_CBECache_Refresh(_Ea_CBECache_struct** cache);
void _Ea_CBECache_Destructor(_Ea_CBECache_struct** cache);

// ---- records, entitlements, caches ----------------------------------------------

typedef void (*Ea_StateCallback)(void* object, void* closure, int code, int eoa);

struct Ea_PtrList {
  void** items;
  int count;
  int capacity;
};

struct _Ea_SpecValues_struct {
  int _type;
  int _page_type;
  char* _text;
  int _text_length;
  intptr_t _low_value;   // page number, owned text, or the group monitor
  intptr_t _high_value;  // page number or owned text
  void (*print)(const _Ea_SpecValues_struct*);
  uint32_t _magic;  // 103
};

struct _Ea_Entitlement_struct {
  _Ea_CBECache_struct* cache;
  _Ea_RecordPerm_struct* perm;
  unsigned char action;  // 0 grant, else revoke
  char* expression;
  EaCBE_List_struct* list;
  _Ea_SpecValues_struct spec;
  int reference;
  uint32_t magic;  // 251
  // What a subject pattern holds after its head (Ea_PatternHead), worked
  // out when the entitlement is made: an Ea_PatternTail.
  unsigned char tail;
};

// The shapes of a subject pattern made of its head (a literal of one to
// eight characters, none of them '.', '*' or '>') and what follows it, for
// which a subject that begins with the head matches as its next characters
// say; any other pattern is kTailOther and goes through the full match.
// - kTailEnd, the head alone ("A"): the subject ends or goes on with '.'.
// - kTailToken, the head and ".*" ("A.*"): the subject ends, or goes on with
//   '.' and a character other than '.'.
// - kTailRest, the head and ".>" ("A.>"): the subject goes on with '.' and a
//   character other than '.'.
enum Ea_PatternTail : unsigned char { kTailOther = 0, kTailEnd, kTailToken, kTailRest };

// What a walk can tell about one entitlement without reading it, kept in two
// flat arrays so that each test reads 16 bytes per entitlement:
// - Ea_PageBounds: its numeric page bounds, as the low end and the span
//   above it; a numeric page p with (p - low) above the span (in unsigned
//   arithmetic) cannot match it. Pages and ranges that are not numeric, and
//   ranges that hold no number, can match no numeric page (low is below any
//   page, span 0); every other kind holds the whole span.
// - Ea_PatternHead: the literal characters its subject pattern begins with
//   (up to the first '.', '*' or '>', at most 8), which every subject it
//   matches begins with too; zero for kinds other than subject patterns.
struct Ea_PageBounds {
  intptr_t low;
  uint64_t span;
};
struct Ea_PatternHead {
  uint64_t bytes;
  uint64_t mask;
};

struct _Ea_RecordPerm_struct {
  Ea_PtrList entitlements;  // oldest first; walked from the end (newest first)
  char* service;
  char* method;
  _Ea_Record_struct* record;
  uint32_t magic;  // 305
  // The bounds and head of each entitlement, index for index with
  // `entitlements` and changed with it, so a walk reads flat arrays and only
  // the entitlements that may match. One allocation holds both.
  Ea_PageBounds* bounds;
  Ea_PatternHead* heads;
  int summaryCapacity;
  // What `method` and `service` say, worked out once when the list is made,
  // so a decision tells its lists apart without reading their texts: the
  // method's kind (ea_detail::MethodKind, 0 for any other text) and whether
  // the service is "NOX".
  int methodKind;
  int serviceIsNox;
};

struct _Ea_Record_struct {
  Ea_PtrList* permissions;
  char* name;
  int nameLength;
  char* group;
  int groupLength;
  char* mnemonic;
  int mnemonicLength;
  char* subject;
  int subjectSize;
  int complete;
  int damaged;
  void* qz;
  void* qzSync;
  void* listen;
  void* listenSync;
  void* timer;
  _Ea_Record_struct* next;
  int refs;
  _Ea_Lib_struct* lib;
  uint32_t magic;  // 547
  // Its lists of the service "NOX" by method kind (ea_detail::MethodKind:
  // subscribe, publish, grant, revoke; slot 0 unused), each also in
  // `permissions`, null where there is none: a record holds one list per
  // method and service, and a decision on "NOX" reads it without looking
  // through the others. Set when a list is made, cleared with them.
  _Ea_RecordPerm_struct* noxLists[5];
};

struct _Ea_Cache_struct {
  _Ea_Cache_struct* next;
  _Ea_Cache_struct* prev;
  _Ea_Cache_struct* self;
  uint32_t magic;  // 0x52109d2
  _Ea_Lib_struct* lib;
  char* key;
  int kind;  // 1 system, 2 group, 3 user, 4 user at station
  int level;
  Ea_StateCallback callback;
  void* closure;
  _Ea_Record_struct* records;
  int listed;
  int complete;
  int damaged;
};

struct _Ea_Entl_struct {
  const char* action;
  int actionLength;
  const char* name;
  int nameLength;
  const char* station;
  int stationLength;
  const char* mnemonic;
  int mnemonicLength;
  const char* method;
  int methodLength;
  const char* service;
  int serviceLength;
  const char* text;
  int textLength;
  const char* expression;
  int expressionLength;
  int borrowed;
  int internal;
  int reference;
  EaCBE_List_struct* list;
  _Ea_CBECache_struct* cache;
  _Group_MonitorHandle_struct* monitor;
  uint32_t magic;  // 0x12adffeb
};

typedef int (*Ea_TraverseCallback)(const _Ea_Cache_struct* cache, void* closure,
                                   const _Ea_Entl_struct* entitlement, int eoa);

// ---- the instance -----------------------------------------------------------------

// The bus link behind an instance: the operations the records, caches and
// configuration call to reach the bus. A private instance has none.
struct Ea_BusLink {
  int (*recordSubscribe)(_Ea_Record_struct* record);  // listen (again) to its subject
  void (*recordClose)(_Ea_Record_struct* record);     // close its listens
  int (*propertySet)(_Ea_Lib_struct* lib, const char* user, const char* qualifier,
                     const char* selector);
  int (*drop)(_Ea_Lib_struct* lib, const char* subject, int code, int status);
  int (*setConfig)(_Ea_Lib_struct* lib, const char* adminText, unsigned short count, short version);
  void (*syncWait)(_Ea_Lib_struct* lib);        // the blocking wait for first replies
  int (*startCacheTimer)(_Ea_Lib_struct* lib);  // 0 started
  void (*stopCacheTimer)(_Ea_Lib_struct* lib);
  void (*shutdown)(_Ea_Lib_struct* lib);
};

struct _Ea_EntlConfig_struct {
  short recordVersion;
  short configVersion;
  unsigned short adminCount;
  char** adminList;
  char* splitBuffer;
  char* adminText;
  int adminCapacity;
  int semanticsCapacity;
  char* semantics;
  char* semanticsWork;
  unsigned char* permBuffer;
  int permBufferSize;
  char group[64];
  char mnemonic[64];
  uint32_t magic;  // 275
};

typedef int (*Ea_GrantFn)(_Ea_Lib_struct* lib, const char* user, const char* service,
                          const char* subject, const char* method, unsigned char type,
                          const char* expression);

struct _Ea_Lib_struct {
  _Ea_Lib_struct* self;
  uint32_t magic;  // 0x1976feab
  _Ea_Cache_struct* cacheFirst;
  _Ea_Cache_struct* cacheLast;
  _Ea_Cache_struct* defaultCache;
  Ea_PtrList* records;
  int counter;
  Ea_StateCallback callback;
  void* closure;
  int isPrivate;
  int configReceived;
  Ea_GrantFn grant;
  int level;
  _Ea_EntlConfig_struct config;
  _Group_Instance_struct* groups;
  char* groupPrefix;
  void* qz;
  void* qzSync;
  void* cacheTimer;
  int ownsSession;
  const Ea_BusLink* bus;
  void* busState;  // the bus link's own state (listens, buffers)
};

// Process-wide settings (one copy per process).
extern int _Ea_Entitlements_version;
extern int _Ea_Entitlements_standalone;
extern int NOX_station_based_entitlements;
extern int _Ea_Entitlements_timeout;
extern int _Ea_Entitlements_cbe_not_found;
extern int useLume3;
extern int use_qz_async;
extern unsigned char NOX_within_publish_subscribe;
extern int _Ea_InitState;
extern int _Ea_DovDown;

// ---- instance and properties ----------------------------------------------------------

int Ea_LibCreate(_Ea_Lib_struct** out, ...);
int Ea_LibDestroy(_Ea_Lib_struct** inout, ...);
int Ea_Lib_Property_Set(_Ea_Lib_struct* lib, ...);
int Ea_Lib_Property_Get(_Ea_Lib_struct* lib, ...);
_Ea_Lib_struct* Ea_MyLibrary();
_Ea_Lib_struct* _Ea_MyLibrary();
int Ea_CurrentState(_Ea_Cache_struct* cache, int* counter);
void Ea_SetCacheChangeCb(void (*cb)(void* closure), void* closure);
void set_use_qz_async();
// Identity: each returns a new copy the caller frees with free().
char* Ea_Username();
void Ea_SetUsername(const char* name);
char* Ea_Hostname();
char* Ea_Stationname();
int Ea_Userid();
int is_valid_user_name(const char* name);
int Ea_MyLevel(_Ea_Lib_struct* lib);
int Ea_UserLevel(_Ea_Lib_struct* lib, const char* name);
int Ea_LibraryVersion(int* major, int* minor, int* patch, ...);
int Ea_EntitlementsVersion();
int Ea_IsStub();
int Ea_GetEntlConfig(_Ea_Lib_struct* lib, ...);
int Ea_SetEntlConfig(_Ea_Lib_struct* lib, ...);
// The process instance with the agent's rules: null means the process
// instance; 5 for an invalid given one, 11 when the process one is missing.
int _Ea_ResolveLib(_Ea_Lib_struct** lib);

const char* Ea_Errorcode_String(int code);
const char* Ea_Property_String(int code);
const char* Ea_StateChangeCode_String(int code);
const char* Ea_EvalMsgType_String(int code);
const char* Ea_InitState_String(int code);
const char* Ea_EntitlePageType_String(int code);
const char* Ea_EntitleNodeType_String(int code);
const char* Ea_DropCode_String(int code);
Ea_DropCode Ea_DropCode_FromRecStatus(int status);

// ---- caches, records, traversal ------------------------------------------------------

int Ea_CacheEntitlements(_Ea_Lib_struct* lib, _Ea_Cache_struct** out, const char* user, ...);
int Ea_CacheEntitlementsDestroy(_Ea_Cache_struct** inout, ...);
int Ea_Cache_Complete(_Ea_Cache_struct* cache, ...);
int Ea_Cache_Property_Get(_Ea_Cache_struct* cache, ...);
int Ea_Cache_Property_Set(_Ea_Cache_struct* cache, ...);
int Ea_CacheTraverse(_Ea_Cache_struct* cache, Ea_TraverseCallback callback, void* closure, ...);
int _Ea_CacheTraverse(_Ea_Cache_struct* cache, Ea_TraverseCallback callback, void* closure,
                      const char* action, const char* user, const char* method, const char* service,
                      const char* subject, const char* expression, ...);

_Ea_Record_struct* _Ea_Record_Find(_Ea_Lib_struct* lib, const char* name);
int _Ea_Record_Create(_Ea_Lib_struct* lib, _Ea_Record_struct** out, const char* name, ...);
int _Ea_Record_Append(_Ea_Record_struct* record, const char* name);
int _Ea_Record_Reset(_Ea_Record_struct* record, int kind);
int _Ea_Record_Destroy(_Ea_Record_struct** inout, int mode, ...);
void _Ea_Record_Free(_Ea_Record_struct** inout);
void _Ea_Record_NotFound(_Ea_Record_struct* record);
void _Ea_Record_Drop_Incoming(_Ea_Record_struct* record, Ea_DropCode code);
void _Ea_Record_PopGroup(_Ea_Record_struct* record);
int Ea_Record_Changed(_Ea_Record_struct* record, ...);
int _Ea_Entitlement_Add(_Ea_Record_struct* record, const unsigned char* action, const char* method,
                        const char* service, const char* subject, const char* expression);
void _Ea_Entitlement_Free(_Ea_Entitlement_struct* entitlement);
_Ea_Record_struct* _Ea_Entitlement_Record(const _Ea_Entitlement_struct* entitlement);
_Group_Instance_struct* _Ea_Entitlement_GroupInstance(const _Ea_Entitlement_struct* entitlement);
int _Ea_Entitlement_Match(const _Ea_Entitlement_struct* entitlement,
                          const _Ea_SpecValues_struct* target);
int _Ea_SpecValues_Parse(const char* service, const char* text, _Ea_SpecValues_struct** inout,
                         _Ea_Entitlement_struct* entitlement);
int _Ea_IsPageRange(const char* text, _Ea_SpecValues_struct* spec);
char* remove_backslash(char* text);
void _Ea_SpecValues_Free_Contents(_Ea_SpecValues_struct* spec);

int Ea_Record_Property_Get(_Ea_Lib_struct* lib, const char* name, const char* station, ...);
int Ea_Record_Property_Set(_Ea_Lib_struct* lib, const char* name, const char* station, ...);
int Ea_Record_Drop(_Ea_Lib_struct* lib, const char* user, int code, ...);
int Ea_Record_LinkAllowed(const char* name, const char* target, ...);

// ---- decisions ----------------------------------------------------------------------

int Ea_IsEntitled(_Ea_Cache_struct* cache, const char* method, const char* service,
                  const char* subject, ...);
int Ea_IsServiceEntitled(_Ea_Cache_struct* cache, const char* method, const char* service);
int Ea_IsServiceEntitledP(_Ea_Cache_struct* cache, const char* method, const char* service);
int Ea_AddEntitlement(_Ea_Lib_struct* lib, const char* action, const char* user, const char* method,
                      const char* service, const char* subject, ...);
int _Ea_GetValueFrom_Ascii(_Ea_EvalCBE_struct* context, const char* name, int* type,
                           EaCBE_Value_union* value);

int Ea_Entl_Action(const _Ea_Entl_struct* e, char** buffer, unsigned* size);
int Ea_Entl_Name(const _Ea_Entl_struct* e, char** buffer, unsigned* size);
int Ea_Entl_Station(const _Ea_Entl_struct* e, char** buffer, unsigned* size);
int Ea_Entl_Mnemonic(const _Ea_Entl_struct* e, char** buffer, unsigned* size);
int Ea_Entl_Method(const _Ea_Entl_struct* e, char** buffer, unsigned* size);
int Ea_Entl_Service(const _Ea_Entl_struct* e, char** buffer, unsigned* size);
int Ea_Entl_Text(const _Ea_Entl_struct* e, char** buffer, unsigned* size);
int Ea_Entl_CBE(const _Ea_Entl_struct* e, char** buffer, unsigned* size);
int Ea_Entl_Reference(const _Ea_Entl_struct* e, int* out);
int _Ea_Entl_GroupMonitorHandle(const _Ea_Entl_struct* e, _Group_MonitorHandle_struct** out);
int Ea_Entl_Copy(const _Ea_Entl_struct* e, _Ea_Entl_struct** out);
int Ea_Entl_Free(_Ea_Entl_struct** inout);
int _Ea_Entl_Free_Contents(_Ea_Entl_struct* e);

// ---- small helpers shared inside the agent ---------------------------------------------

int Ea_PtrList_Append(Ea_PtrList* list, void* item);
void Ea_PtrList_Remove(Ea_PtrList* list, void* item);
void Ea_PtrList_Clear(Ea_PtrList* list);
