// The LUME3 service table: the public object of the LUME3 subscription
// protocol. An application makes one table per bus session, attaches bus
// transports to it (ActivateSubscriber, ActivatePublisher,
// ActivateContribution), configures it through property lists, and then
// subscribes to subjects, publishes and contributes records through it.
//
// Everything runs on the thread that drives the table's bus session; the
// table starts session timers and is called back from them and from its
// transports. Callbacks into the application may re-enter the table: they may
// subscribe, unsubscribe and even delete the table.
//
// Property lists are (code, value) pairs ended by code 0. Every value is read
// as an intptr_t (callers cast ints and pointers to intptr_t), except
// NOX_PROPERTY_DQA_HB_INTERVAL, whose value is a double. For GetProperty each
// value is the address the property is written to.
#pragma once

#include <cstdint>

#include "busmsg/runtime/NoxErr.h"

namespace qmx {
namespace nox {

class NoxMsg;
class NoxSession;
class NoxTransport;
class Lume3Validator;
class _NoxServiceTable;
class NoxLume3SubHandle;
class NoxLume3SubUpdate;

// The codes of the LUME3 error class (NoxErr class 9).
enum NoxLume3_error : int32_t {
  NOX_LUME3_ERR_NONE = 0,
  NOX_LUME3_ERR_BAD_ARGUMENT = 1,
  NOX_LUME3_ERR_NOT_LUME3 = 2,
  NOX_LUME3_ERR_UNDECODABLE = 3,
  NOX_LUME3_ERR_CORRUPT = 4,
  NOX_LUME3_ERR_CACHE = 5,
  NOX_LUME3_ERR_TRANSPORT_INIT = 6,
  NOX_LUME3_ERR_TRANSPORT = 7,
  NOX_LUME3_ERR_ENTITLEMENT = 8,
  NOX_LUME3_ERR_NO_CACHING = 9,
  NOX_LUME3_ERR_NO_MEMORY = 10,
  NOX_LUME3_ERR_NO_DELTA_FIELDS = 11,
  NOX_LUME3_ERR_NOT_DELTA = 12,
  NOX_LUME3_ERR_SERVICE_LIST = 13,
  NOX_LUME3_ERR_VALIDATION_WARNING = 14,
  NOX_LUME3_ERR_VALIDATION_ERROR = 15,
};

// Property codes. One numbering shared with the flat API; each call reads
// the codes it knows in its own way (29 is a request type to Subscribe and a
// batching mode to Publish).
enum NOX_PROPERTY : int {
  NOX_PROPERTY_END = 0,
  NOX_PROPERTY_REQUEST_TYPE = 29,
  NOX_PROPERTY_APP_NAME = 36,
  NOX_PROPERTY_WANTS_IMAGE = 42,
  NOX_PROPERTY_MAX_REQUEST_SIZE = 44,
  NOX_PROPERTY_USE_CACHE = 61,
  NOX_PROPERTY_CONTROL_TYPE = 62,
  NOX_PROPERTY_SEND_IDENTITY = 63,
  NOX_PROPERTY_GROUP_ID = 64,
  NOX_PROPERTY_HOSTNAME = 65,
  NOX_PROPERTY_USERNAME = 66,
  NOX_PROPERTY_PID = 67,
  NOX_PROPERTY_DQA_CALLBACK = 68,
  NOX_PROPERTY_DQA_CALLBACK_DATA = 69,
  NOX_PROPERTY_DQA_CALLBACK_MODE = 70,
  NOX_PROPERTY_DQA_ACTIVE_SUPPORT = 71,
  NOX_PROPERTY_SUBJECT_ENTL_CALLBACK = 72,
  NOX_PROPERTY_SUBJECT_ENTL_CALLBACK_DATA = 73,
  NOX_PROPERTY_UPDATE_ENTL_CALLBACK = 74,
  NOX_PROPERTY_UPDATE_ENTL_CALLBACK_DATA = 75,
  NOX_PROPERTY_PUBLISH_ENTL_CALLBACK = 76,
  NOX_PROPERTY_PUBLISH_ENTL_CALLBACK_DATA = 77,
  NOX_PROPERTY_CONTRIB_ENTL_CALLBACK = 78,
  NOX_PROPERTY_CONTRIB_ENTL_CALLBACK_DATA = 79,
  NOX_PROPERTY_ENTL_DATA_HASH_SIZE = 80,
  NOX_PROPERTY_CONTRIB_CALLBACK = 81,
  NOX_PROPERTY_SINGLE_CALLBACK_MODE = 82,
  NOX_PROPERTY_SERVICE_CALLBACK = 83,
  NOX_PROPERTY_SERVICE_CALLBACK_DATA = 84,
  NOX_PROPERTY_PUBLISHER_ID = 85,
  NOX_PROPERTY_STATUS_TEXT = 86,
  NOX_PROPERTY_DICTIONARIES = 87,
  NOX_PROPERTY_DICT_CALLBACK = 88,
  NOX_PROPERTY_DICT_CALLBACK_DATA = 89,
  NOX_PROPERTY_TIMEOUT = 90,
  NOX_PROPERTY_IGNORE_UPDATES = 91,
  NOX_PROPERTY_NOT_CACHEABLE = 92,
  NOX_PROPERTY_FOLLOW_RENAME = 93,
  NOX_PROPERTY_DATA_TYPE = 94,
  NOX_PROPERTY_DQA_HB_INTERVAL = 95,
  NOX_PROPERTY_DQA_MISSED_BEATS = 96,
  NOX_PROPERTY_DELTA_PROCESSING_MODE = 97,
  NOX_PROPERTY_REC_TYPE_AS_CACHED = 98,
  NOX_PROPERTY_KFORM_EXTRACTION = 99,
  NOX_PROPERTY_KFORM_GROCERIES = 100,
  NOX_PROPERTY_TLINE_AS_STRING = 101,
  NOX_PROPERTY_REFRESH_FLAG = 102,
  NOX_PROPERTY_DICT_TIMEOUT = 103,
  NOX_PROPERTY_SERVICE_TIMEOUT = 104,
  NOX_PROPERTY_MSG_ROUTE_LIST = 105,
  NOX_PROPERTY_MSG_ROUTE_LIST_LEN = 106,
  NOX_PROPERTY_TLINE_WITH_FLIST = 107,
  NOX_PROPERTY_SERVICE_CHANNEL = 108,
  NOX_PROPERTY_DICT_CHANNEL = 109,
  NOX_PROPERTY_DQA_CHANNEL = 110,
  NOX_PROPERTY_DQA_EARLY_REQUEST = 111,
  NOX_PROPERTY_REPEAT_IMAGES = 112,
  // u8: watch every service on the bus, from the moment heartbeats are
  // listened for. Anything heard counts as life: a monitor or concentrator
  // heartbeat, a data packet, a service list; life from a publisher (the
  // "U" of its packets and heartbeats, its service list's publisher id)
  // counts for that publisher too. A publisher silent for one period while
  // its subjects are subscribed is lost (TMF_DOWN, or DOV_DOWN when it sent
  // no subject list) and back when next heard (TMF_UP, DOV_UP); the bus
  // silent for one period while anything is subscribed is a loss
  // (DQA_SUSPECT), back at the next life (DQA_ACTIVE). The period is the one
  // a monitor announced, else NOX_PROPERTY_DQA_WATCH_INTERVAL times
  // NOX_PROPERTY_DQA_WATCH_MISSED_BEATS; every life restarts it. Half a
  // period of silence asks for the service list, so a quiet service that
  // is still there answers before it would be lost. The concentrator check
  // of NOX_PROPERTY_DQA_HB_INTERVAL does not run on a watched bus.
  NOX_PROPERTY_DQA_WATCH_UNHEARD = 113,
  // double, seconds (at least 0.1, default 10): the watch's beat interval
  // until a monitor announces one.
  NOX_PROPERTY_DQA_WATCH_INTERVAL = 114,
  // u16 (at least 1, default 3): the watch's missed-beat count until a
  // monitor announces one.
  NOX_PROPERTY_DQA_WATCH_MISSED_BEATS = 115,
};

// Values of NOX_PROPERTY_REQUEST_TYPE for Subscribe.
enum {
  NOX_LUME3_SUBSCRIBE_AND_QUERY = 0,
  NOX_LUME3_SNAPSHOT = 1,
  NOX_LUME3_LISTEN_ONLY = 2,
  NOX_LUME3_SUBSCRIBE_AND_QUERY_NO_LISTEN = 3,
  NOX_LUME3_SNAPSHOT_NO_LISTEN = 4,
};
// Values of NOX_PROPERTY_REQUEST_TYPE for Publish.
enum { NOX_LUME3_PUBLISH_BATCHED = 10, NOX_LUME3_PUBLISH_IMMEDIATE = 11 };

// A subscriber's callback: the handle Subscribe gave and one update, valid
// only during the call.
using NoxLume3SubCallback = void (*)(NoxLume3SubHandle* handle, NoxLume3SubUpdate* update);
// Entitlement callbacks of subjects, publications and contributions: asked
// with a handle describing the request; 1 allows it.
using NoxLume3EntlCallback = int (*)(NoxLume3SubHandle* request, void* reserved, void* closure);
// The update entitlement callback: 0 refuses the subscriber this update, 1
// accepts it, anything else skips it.
using NoxLume3UpdateEntlCallback = int (*)(NoxLume3SubHandle* subscriber, NoxLume3SubUpdate* update,
                                           void* closure);
// Data-quality and contribution-reply callbacks.
using NoxLume3UpdateCallback = void (*)(NoxLume3SubUpdate* update, void* closure);
class NoxLume3ServiceList;
using NoxLume3ServiceCallback = void (*)(NoxLume3ServiceList* list, void* closure);
// The dictionary callback; its answer is the dictionary sink's answer for a
// failed update (non-zero asks for the dictionary again).
using NoxLume3DictCallback = int (*)(NoxLume3SubUpdate* update, unsigned long kind, void* closure);

class NoxLume3View {
 public:
  virtual ~NoxLume3View() = default;
  // True when the other view selects the same fields.
  virtual bool MatchingView(NoxLume3View* other) { return other == this; }
};

class NoxServiceTable {
 public:
  explicit NoxServiceTable(bool cacheData);
  NoxServiceTable(bool cacheData, NoxSession* session);
  virtual ~NoxServiceTable();
  NoxServiceTable(const NoxServiceTable&) = delete;
  NoxServiceTable& operator=(const NoxServiceTable&) = delete;

  // Releases the transports' session I/O and alert registrations, then the
  // table's state; the table answers code 1 to everything afterwards.
  void CleanUp();

  // From now on every incoming packet is validated first, at this level
  // (0 to 2); code 1 for any other level.
  NoxErr EnableFailSafe(int32_t level);

  NoxErr SetProperty(int code, ...);
  NoxErr GetProperty(int code, ...);

  // Subscribes to a subject; the callback gets (handle, update). Property
  // codes: 29, 42, 61, 65, 66, 90, 91, 93, 102, 112.
  NoxErr Subscribe(NoxLume3SubHandle** handle, const char* subject, NoxLume3SubCallback callback,
                   void* closure, int code, ...);
  // Ends a subscription (also from inside its own callback); sets *handle to
  // null.
  NoxErr Unsubscribe(NoxLume3SubHandle** handle);
  // Asks the subject's publisher for an image again on a live streaming
  // subscription, which keeps its place and the subject's listen meanwhile:
  // the next image that comes reaches it as its first did. The request goes
  // with the table's next batch, not spread over seconds as the resyncs the
  // table makes itself are. Code 1 for a handle that is not live, a
  // snapshot, a wildcard or a cancelled one.
  NoxErr Resync(NoxLume3SubHandle* handle);

  NoxErr Publish(const char* subject, int type, int status, void* data, unsigned long size,
                 void* entitlementData, unsigned long entitlementSize, void* closure, int code,
                 ...);
  virtual NoxErr Contribute(const char* subject, void* data, unsigned long size, void* closure);
  NoxErr StartDQAHeartbeat(unsigned long publisherId, NoxMsg* data, int status);
  NoxErr StopDQAHeartbeat();

  NoxErr ActivateSubscriber(NoxTransport* first, NoxTransport* second);
  NoxErr ActivatePublisher(NoxTransport* transport);
  NoxErr ActivateContribution(NoxTransport* transport);
  void RequestDictionaries();
  void RequestServiceTable();

  NoxErr AddViewField(NoxMsg* definition, const char* name);
  NoxErr CreateView(NoxMsg* definition, NoxLume3View** out);
  NoxErr DestroyView(NoxLume3View* view);

  NoxTransport* GetSubTransport1();
  NoxTransport* GetSubTransport2();
  NoxTransport* GetPubTransport();
  NoxTransport* GetContribTransport();

  // Debug print to the bus normal output.
  void Print(const char* subject);

  // Entry points of incoming packets: data (point to point or broadcast),
  // contribution replies, dictionary replies. 0 handled, -1 dropped.
  int Lume3_PacketSink(void* data, unsigned long size, bool broadcast, const char* subject,
                       void* node);
  int Lume3_ContribSink(void* data, unsigned long size);

  // The publisher's service list says the service is up or down: each
  // subscribed subject of the service takes it into its record of what its
  // publishers said (a subject left without a live publisher is told stale;
  // a publisher listing the service up again is asked for what it may
  // serve).
  void PublisherServiceState(uint32_t publisher, const char* service, bool up);

  NoxErr LastResult() const { return lastResult_; }
  NoxSession* Session() const { return session_; }
  _NoxServiceTable* Impl() { return impl_; }
  Lume3Validator* Validator() { return validator_; }
  bool FailSafe() const { return failSafe_; }

  // When set, the sinks print a line for packets that are not LUME3.
  bool reportForeignPackets = false;

 protected:
  NoxErr Result(int32_t code);

 private:
  friend class _NoxServiceTable;
  NoxErr lastResult_{NOX_ERR_CLASS_LUME3, 0};
  _NoxServiceTable* impl_ = nullptr;
  bool failSafe_ = false;
  Lume3Validator* validator_ = nullptr;
  NoxSession* session_ = nullptr;
};

}  // namespace nox
}  // namespace qmx
