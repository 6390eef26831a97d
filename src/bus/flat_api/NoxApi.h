// The flat bus API: the exported plain functions through which an
// application subscribes, publishes and asks for notifications on the bus
// without the service table.
//
// Lifecycle: Nox_Init / Nox_Initialize (optional: the first subscription,
// publication or batch initialises with no properties) read "nox_api.cf"
// along cfile_path, create the handle lists and set up entitlements; then
// subscriptions and publications; the bus session's loop delivers the
// callbacks; Nox_Flush as needed and Nox_Terminate at the end.
//
// Handles: a subscription (kind 1), a publication (kind 2) or a LUME
// notification handle (kind 0) is the address of a record that begins with
// Nox_handle_head; the record's self field equals its own address while it
// is valid, so every entry point refuses a released or foreign handle with
// NOX_ERR_BAD_HANDLE. Records come from free lists and are zeroed when
// released.
//
// Property lists are pairs (int id, intptr_t value) ended by the id 0: a
// value may be a callback, a closure or an address, so every value in a
// list is pointer-sized (pass integers as (intptr_t)). The property calls
// take and give intptr_t values for the same reason.
//
// Everything runs on the thread that drives the bus session; nothing is
// locked.
#pragma once

#include <cstdint>

#include "bus/entitlement/Ea.h"
#include "bus/flat_api/Msa.h"
#include "bus/flat_api/NoxDqa.h"
#include "bus/flat_api/NoxForms.h"
#include "bus/flat_api/NoxHvr.h"
#include "bus/flat_api/NoxNotify.h"
#include "bus/flat_api/RtiItems.h"

namespace qmx {
namespace nox {

class NoxChannels;
class NoxLog;

extern "C" {

enum Nox_Errors {
  NOX_OK = 0,
  NOX_ERR_BAD_ARGUMENT = 1,
  NOX_ERR_OUT_OF_RESOURCES = 2,
  NOX_ERR_BAD_MESSAGE = 3,
  NOX_ERR_BAD_HANDLE = 4,
  NOX_ERR_COMM_DAEMON = 5,
  NOX_ERR_DOV = 6,
  NOX_ERR_ILLEGAL_DATA_FORMAT = 7,
  NOX_ERR_UNKNOWN_DATA_FORMAT = 8,
  NOX_ERR_UNSUPPORTED_PROPERTY = 9,
  NOX_ERR_PERMISSION_DENIED = 10,
  NOX_ERR_MSA = 11,
  NOX_ERR_SNAPSHOT_NOT_AVAILABLE = 12,
  NOX_ERR_SUBJECT_TOO_LONG = 13,
  NOX_ERR_HVR_CACHE_SYNC = 14,
  NOX_ERR_UNKNOWN = 15,
  NOX_ERR_PENDING = 16,
  NOX_ERR_INITIALIZATION_FAILED = 17,
  NOX_ERR_TRAVERSE_END = 18,
  NOX_ERR_NULL_SUBJECT = 19,
  NOX_ERR_BAD_DISTRIB_DOMAIN = 20,
  NOX_ERR_SLOW_CONSUMER = 21,
  NOX_ERR_DAEMON_PROTOCOL_ERROR = 22,
  NOX_ERR_NUM_CACHE_ATTRS = 23
};

enum NOX_PROPERTY {
  NOX_PROPERTY_END = 0,
  NOX_PROPERTY_SERVICE_DISCIPLINE = 1,
  NOX_PROPERTY_ENTL_DOMAIN = 2,
  NOX_PROPERTY_DATA_FORMAT = 3,
  NOX_PROPERTY_FORMCLASS = 4,
  NOX_PROPERTY_CALLBACK = 5,
  NOX_PROPERTY_FAILURE_CALLBACK = 6,
  NOX_PROPERTY_SUBJECT = 7,
  NOX_PROPERTY_DESTINATION = 8,
  NOX_PROPERTY_PUBLISH_MODE = 9,
  NOX_PROPERTY_NOTIFY_KIND = 10,
  NOX_PROPERTY_CURRENT_FORM = 11,
  NOX_PROPERTY_SUBSCR_VERSION = 19,
  NOX_PROPERTY_PAGE_ARG1 = 20,
  NOX_PROPERTY_PAGE_ARG9 = 28,
  NOX_PROPERTY_REQUEST_TYPE = 29,
  NOX_PROPERTY_MAP_STATUS = 30,
  NOX_PROPERTY_CLOSURE = 31,
  NOX_PROPERTY_NOTIFY_ATTR_MASK = 32,
  NOX_PROPERTY_APP_NAME = 36,
  NOX_PROPERTY_PUBLISHCREATE_CHECKING = 37,
  NOX_PROPERTY_ENTL_FAILURE_MODE = 38,
  NOX_PROPERTY_ENTL_FAILURE_CANCEL = 39,
  NOX_PROPERTY_EMPTY_NOTIFY = 41,
  NOX_PROPERTY_WANTS_IMAGE = 42,
  NOX_PROPERTY_DISTRIB_DOMAIN = 43,
  NOX_PROPERTY_MAX_REQUEST_SIZE = 44,
  NOX_PROPERTY_BATCH_START_PROC = 45,
  NOX_PROPERTY_BATCH_END_PROC = 46,
  NOX_PROPERTY_BATCH_CLOSURE = 47,
  NOX_PROPERTY_ENTL_BYPASS = 48,
  NOX_PROPERTY_ENTL_CACHE_CLIENT = 49,
  NOX_PROPERTY_CHANNELS = 59,
  NOX_PROPERTY_RPC_DICTIONARY = 60,
  NOX_PROPERTY_IGNORE_UPDATES = 91
};

// Handle kinds.
enum { NOX_KIND_NOTIFY = 0, NOX_KIND_SUBSCRIPTION = 1, NOX_KIND_PUBLICATION = 2 };
// Service disciplines.
enum { NOX_DISCIPLINE_MSA = 0, NOX_DISCIPLINE_LUME = 1 };
// Message actions.
enum { NOX_ACTION_USE = 0, NOX_ACTION_UNSUBSCRIBE = 1, NOX_ACTION_IGNORE = 2 };

// Every handle record begins with this: list links, self, kind.
struct Nox_handle_head {
  void* next;
  void* prev;
  void* self;
  int kind;
};

struct Sub_nox_node;
struct Pub_nox_node;

// One delivery, built on the sink's stack; valid only during the callback.
struct Nox_msg {
  const char* subject;
  int format;
  void* form;  // the form, or the data bytes of a buffer-format message
  int size;
  FORM* elements;
  int count;
  void* closure;
  // The engine's per-element arrays: partial numbers, offsets, lengths.
  int* elementBytes;
  int* wordsA;
  int* wordsB;
  int msgType;
  int16_t recType;
  int16_t seqNo;
  int status;
  int action;
  const char* statusText;
  int discipline;
  unsigned char* quickForm;
  unsigned char engineByte;
};

typedef void (*Nox_callback)(Sub_nox_node* handle, Nox_msg* message);
typedef void (*Nox_failure_callback)(void* handle, int code);
typedef int (*Nox_traverse_fn)(void* closure, void** handle, int kind, int reserved);
typedef int (*Nox_batch_proc)(void* closure);

struct Sub_nox_node {
  Nox_handle_head head;
  int discipline;
  Nox_callback callback;
  Nox_failure_callback failureCallback;
  void* closure;
  void* engine;  // Rti_node* (LUME) or Nox_rtitem* (msa); none after a cancel
  int state;     // 0 new, 2 a message came, 1 cancelled by this API
  int format;
  FORMCLASS formClass;
  char subject[64];
  int reserved;
  uint8_t requestType;
  int distribDomain;
  Ea_CBECache_Client cacheClient;
  int v5Word;
  uint8_t failureMode;
  uint8_t wildcards;
  uint8_t entlResult;
  uint8_t failureCancel;
  uint8_t bypass;
  uint8_t deferred;
  uint8_t options;
};

struct Pub_nox_node {
  Nox_handle_head head;
  int discipline;
  Nox_failure_callback failureCallback;
  int format;
  FORMCLASS formClass;
  char subject[64];
  const char* domain;
  unsigned char* channel;
  int publishMode;
  int distribDomain;
  int entlState;
  uint8_t wildcards;
  uint8_t checkingMode;
  uint8_t failureMode;
  uint8_t entlResult;
  uint8_t checkAtPublish;
  uint8_t failureCancel;
  uint8_t bypass;
  uint8_t deferred;
};

// --- process-wide settings ------------------------------------------------------

extern int Subsc_version;
extern int dqa_disabled;
extern int nox_rpc_dictionary;
extern int UseNewEntitlements;
extern int nox_entl_publishcreate_mode;
extern int nox_entl_failure_callback_mode;
extern char nox_entl_bypass_flag;
extern char nox_entl_failure_cancel_flag;
extern const char* destination;
extern char* User;
extern char* Group;
extern int Mapstatus;
extern char cancelOnDrop;
extern NoxLog* et_log;
// The number of _nox_Traverse walks under way (nonzero: releases are
// deferred) and of handles whose release waits for the walks to end.
extern int _Nox_traversing_lists;
extern int _Nox_traversing_deferred;

// --- lifecycle ------------------------------------------------------------------

int Nox_Init(int unused);
int Nox_Initialize(int id, ...);
int Nox_Flush(void);
int Nox_BlockingFlush(void);
int Nox_Terminate(void);
void _nox_Shutdown(void);
int Nox_EntlInit(int version, NoxLog* log);
int Nox_CheckPublishEntls(Pub_nox_node* publication, const char* subject);
int Nox_CheckSubscribeEntls(Sub_nox_node* subscription, Nox_msg* message, const char* subject);
void Nox_EntlShutdown(void);
int _nox_set_socket_blocking_mode(int fd, int blocking);

// --- results and properties -----------------------------------------------------

const char* Nox_Errstr(unsigned code);
int Nox_GetProp(void* handle, unsigned id, intptr_t* out);
int Nox_SetProp(void* handle, unsigned id, intptr_t value);
int Nox_GetGlobalProp(int id, intptr_t* out);
int Nox_SetGlobalProp(int id, intptr_t value);

// --- subscriptions --------------------------------------------------------------

int Nox_Subscribe(Sub_nox_node** out, const char* subject, FORMCLASS formClass,
                  Nox_callback callback, void* closure, int id, ...);
int Nox_UnSubscribe(Sub_nox_node* handle);
int Nox_Query(FORM* formOut, Sub_nox_node* handle);
int _nox_Traverse(Nox_traverse_fn fn, void* closure, unsigned which);
int Nox_msg_action_unsubscribe(const Nox_msg* message);
int Nox_msg_action_ignore_data(const Nox_msg* message);
// The 24-byte quick form of an entitlement status: bytes 11 11 11 12 00 00
// 00 10, the default control block, then message type, record type,
// sequence number and status big-endian in the 16-bit words at offsets 10,
// 14, 18 and 22.
void nox_build_noxmsg_control_vodad(unsigned char* area, int msgType, int recType, int seqNo,
                                    int status);

// --- publications, batching, notifications --------------------------------------

int Nox_PublishCreate(Pub_nox_node** out, const char* subject, int format, FORMCLASS formClass,
                      int id, ...);
int Nox_Publish(Pub_nox_node* handle, const char* subject, void* data, int length, int id, ...);
int Nox_PublishDestroy(Pub_nox_node* handle);
int EqNoxSubject(const char* pattern, const char* subject);
int Nox_Batch(int size, Nox_batch_proc start, Nox_batch_proc end);
int Nox_BatchWithProp(int id, ...);
int Nox_UnBatch(void);

// --- notification handles (the notify-packet layer, NoxNotify.h) ---------------

typedef NotifyCallback Nox_notify_callback;
int Nox_NotifyCreate(void** out, const char* subject, int mask, Nox_notify_callback callback,
                     void* closure, int id, ...);
int Nox_NotifyDestroy(void* handle);

}  // extern "C"

// --- for this library's own layers and tests ------------------------------------

// 1 once the initialisation body ran; the handle lists exist from then on.
int nox_api_initialized();
// Forgets every handle, setting and the entitlement set-up; the next call
// initialises afresh. For tests.
void nox_api_reset_for_tests();
// Releases a subscription or publication (deferred during a traversal).
void nox_release_subscription(Sub_nox_node* handle);
void nox_release_publication(Pub_nox_node* handle);
// The old-style entitlement object of the process (none unless scheme 2 or
// lower set it up).
struct _EntitleObjHandle* nox_entitle_object();
// The sinks the engines call.
void nox_nrti_sink(void* handle, FORM form, FORM* elements, int* bytes, int* wordsA, int* wordsB,
                   int count, int msgType, int indicator);
void nox_error_sink(void* handle, int error);

}  // namespace nox
}  // namespace qmx
