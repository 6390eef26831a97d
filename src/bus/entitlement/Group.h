// The group database of the entitlement agent: named groups of names (a
// group is a bus record whose subject is its name, by default beginning with
// "GROUP."), each holding terminal names and subgroups. Groups are opened
// through monitors, looked up, enumerated, traversed and written as text;
// received images update them and monitors hear about every change.
//
// Plain functions over plain records; every operation returns a
// Group_Err_enum (0 success) and ends with a property list of (code, value)
// pairs closed by code 0. Values are read by the type the code gives: ints
// for flags and numbers, pointers for texts, records and out variables.
#pragma once

#include <stdint.h>

#include "bus/entitlement/EaTable.h"

enum Group_Err_enum {
  GROUP_OK = 0,
  GROUP_ERR_FORMINIT_FAILED = 1,
  GROUP_ERR_UNINITIALIZED = 2,
  GROUP_ERR_HANDLE_INVALID = 3,
  GROUP_ERR_INSTANCE_INVALID = 4,
  GROUP_ERR_ARGUMENT_INVALID = 5,
  GROUP_ERR_TYPE_INVALID = 6,
  GROUP_ERR_NAME_INVALID = 7,
  GROUP_ERR_PROP_INVALID = 8,
  GROUP_ERR_PROP_UNIMPLEMENTED = 9,
  GROUP_ERR_PROP_UNSUPPORTED = 10,
  GROUP_ERR_NOT_FOUND = 11,
  GROUP_ERR_GROUP_NONEXISTENT = 12,
  GROUP_ERR_UNIMPLEMENTED = 13,
  GROUP_ERR_UNSUPPORTED = 14,
  GROUP_ERR_ALREADY_EXISTS = 15,
  GROUP_ERR_TOO_BIG = 16,
  GROUP_ERR_CYCLE_DETECTED = 17,
  GROUP_ERR_RESOURCE_DEPLETION = 18,
  GROUP_ERR_INCOMPLETE = 19,
  GROUP_ERR_TRAVERSE_END = 20,
  GROUP_ERR_MONITOR_END = 21,
  GROUP_ERR_PENDING = 22,
  GROUP_ERR_PRIVATE_GROUP = 23,
  GROUP_ERR_DESTROYED = 24,
  GROUP_ERR_CANCELLED = 25,
  GROUP_ERR_INTERNAL_ERROR = 26,
  GROUP_ERR_NOX_ERROR = 27,
  GROUP_ERR_FORM_ERROR = 28,
  GROUP_ERR_EVM_ERROR = 29,
  GROUP_ERR_PERMISSION_DENIED = 30,
  _GROUP_ERR_DLC_REMOVED = 31,
  _GROUP_ERR_NO_MEMORY = 32,
  _GROUP_ERR_NO_QZ_SESSION = 33,
  _GROUP_ERR_ZZZ = 34,
  // A modified group stays local: the bus link cannot publish group images.
  GROUP_ERR_NOT_PUBLISHED = 35
};

enum Group_Prop_enum {
  GROUP_PROP_EOP = 0,
  GROUP_PROP_CREATE = 1,
  GROUP_PROP_EXCLUSIVE = 2,
  GROUP_PROP_RESOLUTION = 3,
  GROUP_PROP_SYNC_CALLBACK = 4,
  GROUP_PROP_SUBGROUPS_REQUIRED = 5,
  GROUP_PROP_CHANGED_SUBGROUP = 6,
  GROUP_PROP_MEMORY_CHECK = 7,
  GROUP_PROP_MEMORY_PRINT = 8,
  GROUP_PROP_MEMORY_USER = 9,
  GROUP_PROP_MEMORY_INDEX = 10,
  GROUP_PROP_PARTIAL = 11,
  GROUP_PROP_PRIVATE = 12,
  GROUP_PROP_MAX_DEPTH = 13,
  GROUP_PROP_ITEM_DEPTH = 14,
  GROUP_PROP_INITIALIZED = 15,
  GROUP_PROP_DESTROY = 16,
  GROUP_PROP_TRANSIENT = 17,
  GROUP_PROP_NAME = 18,
  GROUP_PROP_CLOSURE = 19,
  GROUP_PROP_ITEM_TYPE = 20,
  GROUP_PROP_ITEM_STATUS = 21,
  GROUP_PROP_ITEM_STATUS_PTR = 22,
  GROUP_PROP_PFX_GROUP_NAME = 23,
  GROUP_PROP_PFX_DOV = 24,
  GROUP_PROP_SEPARATOR = 25,
  GROUP_PROP_PFX_SUBGROUP = 26,
  GROUP_PROP_SFX_SUBGROUP = 27,
  GROUP_PROP_MSG_COPY = 28,
  GROUP_PROP_PREFIX = 29,
  GROUP_PROP_PFX_CHAR = 30,
  GROUP_PROP_FILE_SIZE = 31,
  GROUP_PROP_ASYNC_ERROR = 32,
  GROUP_PROP_INSTANCE = 33,
  GROUP_PROP_ROBUST = 34,
  GROUP_PROP_ECHO_FILTER = 35,
  GROUP_PROP_MY_UPDATE = 36,
  GROUP_PROP_PENDING_GROUPS = 37,
  _GROUP_PROP_RESTORE = 38,
  _GROUP_PROP_SKIP_UPDATE = 39,
  _GROUP_PROP_MEMORY_INFO = 40,
  _GROUP_PROP_MEMORY_CLEAN = 41,
  _GROUP_PROP_DEPTH_INFO = 42,
  _GROUP_PROP_STRING_INFO = 43,
  _GROUP_PROP_CYCLE_DEBUG = 44,
  _GROUP_PROP_NOX_DEBUG = 45,
  _GROUP_PROP_USE_QZ = 46,
  _GROUP_PROP_ZZZ = 47
};

enum Group_ItemType_enum {
  GROUP_ITEMTYPE_NONE = 0,
  GROUP_ITEMTYPE_TERMINAL = 1,
  GROUP_ITEMTYPE_SUBGROUP = 2,
  GROUP_ITEMTYPE_ITEM = 3,
  _GROUP_ITEMTYPE_UPLINK = 4,
  _GROUP_ITEMTYPE_ANY = 255,
  _GROUP_ITEMTYPE_ZZZ = 256
};

enum Group_ItemStatus_enum {
  GROUP_ITEMSTATUS_NONE = 0,
  GROUP_ITEMSTATUS_ADDED = 1,
  GROUP_ITEMSTATUS_OLD = 2,
  GROUP_ITEMSTATUS_CURRENT = 3,
  GROUP_ITEMSTATUS_REMOVED = 4,
  GROUP_ITEMSTATUS_ANY = 255,
  _GROUP_ITEMSTATUS_ZZZ = 256
};

struct _Group_MemoryInfo_struct {
  int32_t check, print, user;
};
struct _Group_DepthInfo_struct {
  int32_t resolution, maxDepth, currentDepth, subgroupsRequired;
};
struct _Group_PropString_struct {
  char* text[6];  // separator, subgroup prefix, subgroup suffix, group-name prefix,
                  // reserved terminal prefix, group prefix
  int32_t length[6];
};

struct _Group_Instance_struct;
struct _Group_Entry_struct;
struct _Group_Handle_struct;
struct _Group_MonitorHandle_struct;

struct _Group_MsgHandle_struct {
  _Group_MonitorHandle_struct* monitor;
  const char* name;
  void* reserved[2];
};

typedef int (*Group_MonitorCallback)(_Group_MonitorHandle_struct* monitor, void* closure,
                                     _Group_MsgHandle_struct* message, ...);
typedef int (*Group_TraverseCallback)(_Group_MonitorHandle_struct* monitor, void* closure,
                                      const char* name, int* type, int* status, int* value, ...);

struct _Group_ItemEntry_struct {
  _Group_Entry_struct* owner;
  char* name;
  int32_t useCount;
  int32_t type;
  int32_t status;
  int32_t pending;
  _Group_MonitorHandle_struct* monitor;
  _Group_Entry_struct* parent;
  void* slot;  // per-item data of the caller (freed with the item's free hook)
  void (*slotFree)(void* slot);
  int32_t value;
  uint32_t tag;  // 0x2435afd0
};

struct _Group_FlatEntry_struct {
  _Group_ItemEntry_struct* item;
  int32_t depth;
  uint32_t tag;  // 0x1178598b
};

struct _Group_CallbackRecord_struct {
  _Group_MonitorHandle_struct* monitor;
  Group_MonitorCallback callback;
  void* closure;
  Group_MonitorCallback prevCallback;
  void* prevClosure;
  _Group_CallbackRecord_struct* next;
  _Group_CallbackRecord_struct* prev;
  uint32_t tag;  // 115
};

struct _Group_Entry_struct {
  Table_structGroup_Item_Group_ItemEntryPtr* items;
  Table_structGroup_Flat_Group_FlatEntryPtr* flat;
  int32_t state;  // 1 pending, 2 known, 3 not found
  int32_t create, exclusive;
  int32_t myUpdate;
  int32_t sequence;
  uint32_t entryId;  // names this entry in its own images
  _Group_Instance_struct* instance;
  char* name;
  int32_t nameLength;
  int32_t handleCount;
  uint32_t itemBuckets;
  uint32_t flatBuckets;
  int32_t flattening, flatValid;
  int32_t destroy, transient;
  int32_t monitorsToPurge, callbackDepth;
  _Group_MemoryInfo_struct memory;
  _Group_PropString_struct texts;
  _Group_DepthInfo_struct depth;
  int32_t callbackStats, callbackCount;
  _Group_CallbackRecord_struct* callbacks;  // newest first
  // Bus link state.
  void* listen[2];
  int32_t timerRunning;
  void* timer;
  uint32_t tag;  // 0x18764587, 0x182930ff once freed
};

struct _Group_Handle_struct {
  _Group_Entry_struct* entry;
  _Group_DepthInfo_struct depth;
  _Group_PropString_struct texts;
  _Group_MemoryInfo_struct memory;
  int32_t closing;
  _Group_Handle_struct* next;
  _Group_Handle_struct* prev;
  uint32_t tag;  // 577
};

struct _Group_MonitorHandle_struct {
  _Group_DepthInfo_struct depth;
  _Group_PropString_struct texts;
  _Group_MemoryInfo_struct memory;
  _Group_Handle_struct* handle;
  _Group_CallbackRecord_struct* record;
  void* reserved;
  int32_t cancelled;
  int32_t destroyDeferred;
  int32_t inFirstCallback;
  int32_t ended;
  _Group_MonitorHandle_struct* next;
  _Group_MonitorHandle_struct* prev;
  uint32_t tag;  // 607, 608 once freed
};

// Bus binding of a database instance; the agent's bus link installs it.
struct _Group_BusOps {
  int (*subscribe)(_Group_Entry_struct* entry);
  void (*unsubscribe)(_Group_Entry_struct* entry);
  int (*startTimer)(_Group_Entry_struct* entry, int step);
  void (*removeTimer)(_Group_Entry_struct* entry, int fired);
  int (*cancel)(_Group_Instance_struct* instance, _Group_Entry_struct* entry);
  int (*outgoing)(_Group_Entry_struct* entry, const unsigned char* image, uint32_t size);
  void* closure;
};

struct _Group_Instance_struct {
  uint32_t id;
  _Group_MemoryInfo_struct memory;
  _Group_PropString_struct texts;
  _Group_DepthInfo_struct depth;
  int32_t handleStats, openHandles;
  _Group_Handle_struct* handles;
  int32_t monitorStats, liveMonitors;
  _Group_MonitorHandle_struct* monitors;
  int32_t pendingGroups;
  uint32_t nextEntryId;
  Table_structGroup_Name_Group_EntryPtr* directory;
  int32_t initialized;
  int32_t isPrivate;
  void* session;
  _Group_BusOps bus;
  uint32_t hostId, userId, processId;
  int32_t cycleDebug, noxDebug;
  int32_t shuttingDown;
  uint32_t tag;  // 740
};

// Group image: 80-byte header, 12-byte item records, then the name area.
enum { GROUP_IMAGE_HEADER = 80, GROUP_IMAGE_RECORD = 12, GROUP_IMAGE_FORMAT = 0x1cc1c11c };

struct Group_ImageHeader {
  uint32_t sequence, hostId, userId, processId, entryId;
  int32_t count;
  uint32_t nameOffset, nameLength, format;
};
struct Group_ImageItem {
  const char* name;  // points into the image, NUL within bounds
  uint32_t nameLength;
  int status;
  int type;
};

// Reads the header of a received image (big-endian); false when the image is
// shorter than its header.
bool Group_ImageReadHeader(const unsigned char* image, uint32_t size, Group_ImageHeader* out);
// Reads item record `index`; false when the record, or its name, lies outside
// the image or the name is not terminated where its length says.
bool Group_ImageReadItem(const unsigned char* image, uint32_t size, const Group_ImageHeader& h,
                         int32_t index, Group_ImageItem* out);

int Group_Initialize(_Group_Instance_struct** out, ...);
int _Group_Shutdown(_Group_Instance_struct** instance, ...);
int _Group_Open(_Group_Instance_struct* instance, _Group_Handle_struct** out, const char* name,
                ...);
int _Group_Close(_Group_Handle_struct** handle, ...);
int Group_Monitor(_Group_Instance_struct* instance, _Group_MonitorHandle_struct** out,
                  Group_MonitorCallback callback, void* closure, const char* name, ...);
int Group_Cancel(_Group_MonitorHandle_struct** monitor, ...);
int Group_Lookup(_Group_MonitorHandle_struct* monitor, const char** names, int* types, int* values,
                 int* count, ...);
// Names come back in pointer-sized slots; the other arrays are 32-bit.
int Group_Enumerate(_Group_MonitorHandle_struct* monitor, const char*** names, int** types,
                    int** values, int* count, ...);
int Group_Modify(_Group_MonitorHandle_struct* monitor, const char** names, int* types, int* values,
                 int* codes, int* count, ...);
int Group_Replace(_Group_MonitorHandle_struct* monitor, const char** names, int* types, int* values,
                  int* count, ...);
int Group_Traverse(_Group_MonitorHandle_struct* monitor, Group_TraverseCallback callback,
                   void* closure, ...);
// Writes the group's items as text. With *buffer null a buffer is allocated;
// with a caller buffer the text is cut to *size - 1 characters, and a buffer
// too small gives GROUP_ERR_TOO_BIG with the size needed in *size.
int Group_String(_Group_MonitorHandle_struct* monitor, char** buffer, int* size, ...);
int Group_InstanceProperty(_Group_Instance_struct* instance, int set, ...);
int Group_MonitorHandleProperty(_Group_MonitorHandle_struct* monitor, int set, ...);
int Group_Property(_Group_MonitorHandle_struct* monitor, int set, ...);
void* Group_Alloc(_Group_Instance_struct* instance, size_t size, const char* tag, int line, ...);
int Group_Free(void* pointerAddress, const char* tag, int line, ...);
int Group_MemoryCheck(_Group_Instance_struct* instance, ...);
int Group_ValidName(_Group_Instance_struct* instance, const char* name, int type);
int _Group_Flatten(_Group_Entry_struct* entry, int force, ...);
// Applies a received image (null: the record does not exist or cannot be read).
void _Group_Incoming(_Group_Entry_struct* entry, const unsigned char* image, uint32_t size,
                     int result);
int _Group_InvokeCallbacks(_Group_Entry_struct** entry, int all, int result);
// The not-found timer of an entry expired (or is run at once).
void _Group_TimerExpired(_Group_Entry_struct* entry);
// A dropped group (bus message type 4).
void _Group_Dropped(_Group_Entry_struct* entry);
_Group_Entry_struct* _Group_FindEntry(_Group_Instance_struct* instance, const char* name);

const char* Group_ErrString(int value);
const char* Group_Prop_String(int value);
const char* Group_ItemType_String(int value);
const char* Group_ItemStatus_String(int value);
int _get_processid();
