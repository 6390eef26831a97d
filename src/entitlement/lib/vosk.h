// Entitlement client library: the plain-function side of the entitlement
// client. It keeps the connections (clients) to the entitlement daemon over
// the WIPC 1.0 client, logs users in, holds the daemon's dictionary and each
// user's profiles, evaluates permission locks, decides item, subscription and
// publication access locally and records usage.
//
// Two modes: the classic entry points (no suffix) work on one implicit client;
// the MC entry points take a client id as their last argument, any number of
// clients per process. A classic entry point is its MC twin called with -1.
//
// Every entry point returns 0 on success (for checks: allowed) and -1 on
// failure (refused), and fills a caller-supplied VoskErrorRecord; an error n of
// the IPC layer is reported as code n + 10. Nothing throws.
//
// Threads: one process-wide lock guards every client and user record; all
// entry points take it. Callbacks (VoskCallbacks) run with the lock released,
// so they may call back into the library, except the descriptor-closed
// callback made while a lost connection is being swept (see slot 9).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Error codes used by name in this library (index into the error table).
enum {
  VOSK_OK = 0,
  VOSK_ERR_RANGE = 1,
  VOSK_ERR_LOCK_MALLOC = 2,
  VOSK_ERR_BAD_OPERATOR = 3,
  VOSK_ERR_NOT_ORDERED = 4,
  VOSK_ERR_LOCK_BUFFER = 5,
  VOSK_ERR_NO_LOCKS = 6,
  VOSK_ERR_COMBINE_MALLOC = 7,
  VOSK_ERR_ENTRY_MALLOC = 8,
  VOSK_ERR_CODE_MALLOC = 9,
  VOSK_ERR_BAD_LOCK_LENGTH = 10,
  VOSK_ERR_MUX_DOWN = 11,
  VOSK_ERR_NO_RESOURCES = 22,
  VOSK_ERR_USER_MALLOC = 32,
  VOSK_ERR_LOGIN_DOWN = 33,
  VOSK_ERR_LOGIN_PENDING = 34,
  VOSK_ERR_LOGIN_SEND = 35,
  VOSK_ERR_NO_PROFILE = 36,
  VOSK_ERR_USER_PROFILE_MALLOC = 37,
  VOSK_ERR_FORCED_LOGOUT = 40,
  VOSK_ERR_NO_VENDOR_TABLE = 41,
  VOSK_ERR_NO_MAPPING_TABLE = 42,
  VOSK_ERR_USER_DENIED = 43,
  VOSK_ERR_POSITION_DENIED = 44,
  VOSK_ERR_APPLICATION_DENIED = 45,
  VOSK_ERR_VENDOR_DENIED = 47,
  VOSK_ERR_NO_VENDOR = 50,
  VOSK_ERR_NO_MAPPING = 51,
  VOSK_ERR_UNKNOWN_HANDLE = 52,
  VOSK_ERR_NOT_A_LOCK = 53,
  VOSK_ERR_KEY_MALLOC = 55,
  VOSK_ERR_BAD_TYPE = 56,
  VOSK_ERR_BAD_FORMAT = 65,
  VOSK_ERR_LOCKDATA_MALLOC = 66,
  VOSK_ERR_SMALL_BUFFER = 67,
  VOSK_ERR_LIST_MALLOC = 68,
  VOSK_ERR_USAGE_LOCK = 69,
  VOSK_ERR_NULL_ARG = 70,
  VOSK_ERR_PERM_DISABLED = 71,
  VOSK_ERR_V4_COMBINE = 72,
  VOSK_ERR_MIGRATED = 73,
  VOSK_ERROR_COUNT = 74,
};

struct VoskErrorRecord {
  int16_t code;        // index into the error table; 0 = no error
  int16_t errorClass;  // 0 none, 1 system or resource, 3 usage or entitlement
};

// Message handler handed to the descriptor-registration callback: call it
// with the client id it was registered for (-1 for the classic client)
// whenever the descriptor is readable.
typedef int (*VoskMessageHandlerFn)(int clientId);
// Usage flush handed along with it; call it periodically (it also sends the
// keep-alives).
typedef void (*VoskFlushFn)(void);

// The ten callback slots, in slot order. A null slot is not called.
struct VoskCallbacks {
  int (*loginPass)(int handle);                          // 0 login accepted
  int (*loginFail)(int handle, const char* reason);      // 1 login denied or lost
  int (*logoutPass)(int handle);                         // 2 logout done
  int (*forceLogout)(int handle);                        // 3 forced out / recovery denied
  int (*reverifyLogin)(int handle);                      // 4 daemon asks to re-verify
  int (*reloginPass)(int handle);                        // 5 relogin or recovery accepted
  int (*reloginFail)(int handle, const char* reason);    // 6 relogin denied
  int (*forceRepermission)(int handle);                  // 7 new dictionary while up
  // 8: register the channel descriptor. `userDefinedId` is null for the
  // classic client and the "user_defined" start option of an MC client.
  int (*addFd)(int fd, const char* userDefinedId, VoskMessageHandlerFn handler, VoskFlushFn flush);
  int (*deleteFd)(int fd);                               // 9 channel closed
};

// Start option list of VOSK_ClientStartMC: "user_defined", "hosts", "ping",
// "forcecase", "connecttimeout".
struct VoskStartOption {
  char key[33];
  char value[1027];
  VoskStartOption* next;
};

// Usage data of an item event.
struct VOSK_USAGE_DATA {
  uint16_t serviceId;
  const char* itemName;
  int lockLength;
  const unsigned char* lock;  // may be null
};

// Which exchange, product or specialist element granted an access.
struct VOSK_GRANT_RECORD {
  uint16_t exchangeGranted, productGranted, specialistGranted;
  uint16_t exchangeElement, productElement, specialistElement;
};

// A lock handed to VOSK_ItemVerify.
struct VOSK_LOCK {
  const unsigned char* data;
  int length;
};

// Input of VOSK_GetLock: operator '&' or '|' and ascending entity numbers.
struct VOSK_PE_LIST {
  char op;
  uint16_t count;
  const uint32_t* entities;
};

// Entry of a lock list for VOSK_CsLock; the list ends with a null lock.
struct VOSK_LOCK_ENTRY {
  uint32_t reserved1, reserved2;
  const unsigned char* lock;
  int length;
};

struct VOSK_SUBSERVICE {
  char name[33];
  char type;  // 'E', 'P', 'S' or 'U'
  int reserved;
};

struct VOSK_PE_SUBSERVICE {
  uint32_t entity;
  char type;  // 'E', 'P', 'S' or 'U'
  char op;    // '&', '|' or 'U'
  int count;
  char (*names)[33];  // `count` element names
  int reserved;
};

// Records dropped by usage logging since the process started (a record the
// library could not store or forward, or stored records it had to discard).
struct VoskUsageLoss {
  uint64_t records;  // records dropped while being stored or forwarded
  uint64_t bytes;    // bytes of records dropped, also from discarded files
  int lastReason;    // error code of the last loss (e.g. 69: lock file busy)
};

// Daemon connection.
int VOSK_ClientStart(const char* name, int type, const VoskCallbacks* callbacks,
                     VoskErrorRecord* error);
int VOSK_ClientStartMC(const char* name, int type, const VoskCallbacks* callbacks, int* clientId,
                       const VoskStartOption* options, VoskErrorRecord* error);
int VOSK_ClientExit(const char* name, int type, VoskErrorRecord* error);
int VOSK_ClientExitMC(const char* name, int type, VoskErrorRecord* error, int clientId);
int VOSK_MessageHandler(void);
int VOSK_MessageHandlerMC(int clientId);
int VOSK_perror(char* buffer, int size, const char* prefix, const VoskErrorRecord* error);
int VOSK_error(int code, VoskErrorRecord* error);
int VOSK_NoFunction(void);
// Library text of an error code (code 1's text outside 0..73).
const char* VOSK_ErrorText(int code);

// Login, logout, relogin.
int VOSK_UserLogin(const char* user, const char* position, const char* application, int usage,
                   int* handle, VoskErrorRecord* error);
int VOSK_UserLoginMC(const char* user, const char* position, const char* application, int usage,
                     int* handle, VoskErrorRecord* error, int clientId);
// 0 when the logout request went out; -1 when it could not be sent (the user
// is ended either way and slot 2 reports it).
int VOSK_UserLogout(int handle);
int VOSK_UserLogoutMC(int handle, int clientId);
int VOSK_ReloginUser(int handle, VoskErrorRecord* error);
// The oldest login, recovery login or relogin of the client that went to
// the daemon and is still unanswered: 0 with the time it was sent
// (milliseconds of the toolkit's monotonic clock) in *sentMs; -1 when none
// waits for an answer (or there is no such client).
int VOSK_OldestUnansweredLogin(int64_t* sentMs);
int VOSK_OldestUnansweredLoginMC(int64_t* sentMs, int clientId);

// Lines the library keeps for its caller's log (entries of a daemon's
// dictionary it could not read), oldest first: copies the oldest into
// `text` (cut to fit `size`, terminated) and drops it. 1 when one was
// taken, 0 when none is kept. At most 64 are kept; one more line counts
// those dropped beyond.
int VOSK_TakeNotice(char* text, int size);

// Locks.
int VOSK_GetLock(int serviceId, const VOSK_PE_LIST* list, unsigned char** lock, int* length,
                 VoskErrorRecord* error);
int VOSK_GetLockV4(int serviceId, const char* expression, unsigned char** lock, int* length,
                   VoskErrorRecord* error);
int VOSK_CmpLock(const unsigned char* lock1, int length1, const unsigned char* lock2, int length2,
                 VoskErrorRecord* error);
int VOSK_CsLock(int, int, unsigned char** lock, int* length, const VOSK_LOCK_ENTRY* list,
                VoskErrorRecord* error);
int VOSK_lock_compress(const unsigned char* block, int blockLength, unsigned char** lock,
                       int* length, VoskErrorRecord* error);
int VOSK_lock_uncompress(const unsigned char* lock, int length, unsigned char block[132],
                         VoskErrorRecord* error);

// Verification and lookups (text buffers hold 256 bytes).
int VOSK_ItemVerify(int handle, const VOSK_LOCK* lock, VoskErrorRecord* error, char* text);
int VOSK_InsertVerify(int handle, int serviceId, const char* item, VoskErrorRecord* error,
                      char* text);
int VOSK_SubscribeVerify(int handle, int serviceId, const char* item, VoskErrorRecord* error,
                         char* text);
// *list points into a library buffer that the next call overwrites.
int VOSK_GetSubscribeList(int handle, int serviceId, char** list, VoskErrorRecord* error,
                          char* text);
int VOSK_CreateKey(int handle, int serviceId, void** key, int* status, VoskErrorRecord* error);
// The caller frees *list with free().
int VOSK_GetUserSubServices(int handle, int serviceId, VOSK_SUBSERVICE** list, int* count,
                            VoskErrorRecord* error, char* text);
// The caller frees each record's names and then *list with free().
int VOSK_PeToSubService(int serviceId, VOSK_PE_SUBSERVICE** list, int* count,
                        VoskErrorRecord* error, char* text);
int VOSK_PeToSubServiceMC(int serviceId, VOSK_PE_SUBSERVICE** list, int* count,
                          VoskErrorRecord* error, char* text, int clientId);

// Special variables: a query by name answered as text into `answer` of
// `answerSize` bytes (an answer that does not fit fails). Commands:
// "GET_DICTIONARY_CHECKSUM", "GET_CHANNEL_STATUS" (one byte: 1 down,
// 2 connecting, 3 up), "GET_SERVICEID_SIZE", "GET_SERVICEID_LIST",
// "GET_VENDOR_SERVICE_SIZE", "GET_VENDOR_SERVICE_LIST"; prefix queries
// "S2I_<name>", "I2S_<id>", "I2Q_<id>", "I2T_<id>"; and "U.<var>", "P.<var>",
// "A.<var>" for a variable of the handle's user, position or application
// profile. 0 with the answer, or -1 (answer empty, except "I2Q_": "R:0").
int VOSK_SpecialVariables(int handle, const char* query, char* answer, size_t answerSize);
int VOSK_SpecialVariablesMC(int handle, const char* query, char* answer, size_t answerSize,
                            int clientId);

struct VOSK_QOS_PAIR {
  char name[33];
  char value[33];
};
struct VOSK_QOS_VALUES {
  uint32_t count;
  VOSK_QOS_PAIR* pairs;  // follows the header in the same allocation
};
struct VOSK_QOS_SERVICE {
  uint32_t qualityId;
  uint32_t second;
};
struct VOSK_QOS_SERVICE_LIST {
  uint32_t count;
  VOSK_QOS_SERVICE* entries;  // follows the header in the same allocation
};
// The pairs of the first "QOS_MAPPING" entry with that quality id, or null;
// one allocation, freed by the caller with free().
VOSK_QOS_VALUES* VOSK_GetQoSValues(int qualityId);
VOSK_QOS_VALUES* VOSK_GetQoSValuesMC(int qualityId, int clientId);
// (quality id, second value) of every "QOS_MAPPING" entry of that service,
// or null; one allocation, freed by the caller with free().
VOSK_QOS_SERVICE_LIST* VOSK_GetServiceList(const char* serviceName);
VOSK_QOS_SERVICE_LIST* VOSK_GetServiceListMC(const char* serviceName, int clientId);

// Permission entities the handle's user holds for the vendor of a service,
// ascending, optionally limited to ranges ("1-5,9"; null or empty: all).
// 0 with *count and *list (null for none; the caller frees it with free()),
// or -1 with the error and, when `text` (256 bytes) is given, its text.
int VOSK_GetPEList(int handle, int serviceId, const char* ranges, int* count, uint32_t** list,
                   VoskErrorRecord* error, char* text);

// Usage logging. The action calls return 0, or -1 when the event's record (or
// records already buffered) had to be dropped; VOSK_GetUsageLoss counts them.
int VOSK_LogInit(int sizeLimitKiB, const char* directory);
int VOSK_LogAction(unsigned type, int handle, const VOSK_USAGE_DATA* data);
int VOSK_LogActionMC(unsigned type, int handle, const VOSK_USAGE_DATA* data, int clientId);
int VOSK_LogActionEx(unsigned type, const char* user, const char* position, const char* application,
                     const VOSK_USAGE_DATA* data);
int VOSK_LogActionExMC(unsigned type, const char* user, const char* position,
                       const char* application, const VOSK_USAGE_DATA* data, int clientId);
void VOSK_LogFlush(void);
void VOSK_LogFlushMC(int clientId);
void VOSK_GetUsageLoss(VoskUsageLoss* out);
