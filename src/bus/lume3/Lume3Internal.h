// The private state of a LUME3 service table, shared by the engine's
// sources: the services with their request batches, the subject tree and its
// subscriber nodes, the transport handles, and the update objects built for
// deliveries. Nothing here is for callers of the table.
//
// Lifetimes. Application callbacks may delete a subscription, a subject node
// or the whole table. The table and other objects that a loop calls back from
// carry an alive token: the loop holds a reference to the token across the
// callback and afterwards reads only the token, never the object, to learn
// whether it is still there. A subject node is watched from the stack instead
// (NodeWatch), and a table's end deletes all its nodes, so a walk over one
// node's subscribers needs only its watch. Subscription handles the
// application holds are kept in the table's set of live handles, so
// Unsubscribe tells a live handle from a stale one without touching it.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bus/lume3/Lume3Index.h"
#include "bus/lume3/NoxLume3SubHandle.h"
#include "bus/lume3/NoxServiceTable.h"
#include "bus/lume3/NoxSubject.h"
#include "bus/lume3/NoxSubjectPublishers.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxErr.h"

namespace qmx {
namespace nox {

class NoxCache;
class NoxLog;
class _NoxEventId;
class NoxService;
class NoxSubjectNode;
class NoxSubscNode;
class _NoxTransportHdl;
class FetchDictionary;

// Shared liveness flag of an object that callbacks may destroy.
struct AliveToken {
  int refs = 1;
  bool alive = true;
};

// A reference to an alive token, held across a callback.
class AliveRef {
 public:
  explicit AliveRef(AliveToken* t) : t_(t) { ++t_->refs; }
  ~AliveRef() {
    if (--t_->refs == 0) delete t_;
  }
  AliveRef(const AliveRef&) = delete;
  AliveRef& operator=(const AliveRef&) = delete;
  bool alive() const { return t_->alive; }

 private:
  AliveToken* t_;
};

// Ends an owner's token: marks it dead and drops the owner's reference.
inline void KillToken(AliveToken*& t) {
  if (!t) return;
  t->alive = false;
  if (--t->refs == 0) delete t;
  t = nullptr;
}

// A watch on a subject node, held on the stack across callbacks that may
// delete the node (or the whole table, which deletes its nodes). The node's
// destructor clears every watch on it, so the caller learns whether the node
// is still there from its own stack, without reading the node or any heap
// object: one load after each callback.
class NodeWatch {
 public:
  explicit NodeWatch(NoxSubjectNode* node);
  ~NodeWatch();
  NodeWatch(const NodeWatch&) = delete;
  NodeWatch& operator=(const NodeWatch&) = delete;
  bool alive() const { return node_ != nullptr; }

 private:
  friend class NoxSubjectNode;
  NoxSubjectNode* node_;
  NodeWatch* outer_;  // the watch on the same node made before this one
};

// Indicator bits of a data packet.
enum : uint8_t {
  LUME3_IND_IMAGE = 0x02,
  LUME3_IND_CACHED_IMAGE = 0x10,
  LUME3_IND_IMAGE_NO_DATA = 0x20,
  LUME3_IND_FORCE = 0x40,
};

// Request bits and request codes.
enum : uint16_t {
  LUME3_REQ_SNAPSHOT = 1,
  LUME3_REQ_SUBSCRIBE = 2,
  LUME3_REQ_QUERY = 4,
  LUME3_REQ_CANCEL = 8,
  LUME3_REQ_RESYNC = 16,
  LUME3_REQ_REFRESH = 32,
  LUME3_REQ_RESUBSCRIBE = 128,
};

constexpr uint32_t LUME3_MAX_REQUEST_SIZE = 16000;
constexpr uint32_t LUME3_REVIEW_MS = 120000;
// The longest subject a listen converts (the converted text must stay
// below this many bytes).
constexpr size_t LUME3_LISTEN_BUFFER = 10000;

// The update built for data, status, rename, time-out, cached-image,
// dictionary and error deliveries; lives on the delivering code's stack.
class _NoxLume3SubUpdate : public NoxLume3SubUpdate {
 public:
  const char* Subject() override { return subject; }
  int MsgType() override { return type; }
  int MsgStatus() override { return status; }
  bool IsCacheable() override;
  uint8_t IndicatorFlag() override { return indicator; }
  void* UpdateData() override { return data; }
  NoxErr ViewData(NoxLume3View* view, char* buffer, unsigned long& length, char delta) override;
  NoxErr DeltaProcessedData(char* buffer, unsigned long& length) override;
  unsigned long DataSize() override { return dataSize; }
  unsigned long DataType() override { return dataType; }
  const char* DataStatusStr() override { return statusText ? statusText : ""; }
  void* EntitlementData() override { return entitlementData; }
  unsigned long EntitlementDataSize() override { return entitlementSize; }
  unsigned long DovId() override { return dovId; }
  int GroupMsgType() override { return groupType; }
  uint16_t NewGroupId() override { return newGroup; }
  uint16_t OldGroupId() override { return oldGroup; }
  void* WireData() override { return wireData; }
  unsigned long WireDataSize() override { return wireSize; }
  uint8_t getMsgRouteListLength() override { return routeLength; }
  void* getMsgRouteList() override { return routeList; }
  uint8_t GetDictChannel() override { return dictChannel; }

  NoxSubjectNode* node = nullptr;
  const char* subject = nullptr;
  int type = NOX_MSG_DROP;
  int status = NOX_STATUS_PERMISSION_DENIED;
  int groupType = NOX_MSG_TYPE_COUNT;
  uint8_t indicator = 0;
  const char* statusText = nullptr;
  void* data = nullptr;
  void* entitlementData = nullptr;
  unsigned long attributes = 0;
  unsigned long entitlementSize = 0;
  unsigned long dataSize = 0;
  unsigned long dovId = 0;
  uint16_t newGroup = 0;
  uint16_t oldGroup = 0;
  void* wireData = nullptr;
  unsigned long wireSize = 0;
  unsigned long dataType = 0;
  void* routeList = nullptr;
  uint8_t routeLength = 0;
  uint8_t dictChannel = 0;
};

// A (user, host) pair shared by the subscribers that use it, in the table
// that keeps it.
struct EntitleData {
  std::string name;
  std::string host;
  _NoxServiceTable* table = nullptr;
  int count = 0;
};

// A short-lived handle that describes a request to an entitlement callback.
class SBECalloutNode : public NoxLume3SubHandle {
 public:
  const char* Subject() override { return subject; }
  bool IsWildcardSubject() override;
  int MsgType() override { return NOX_MSG_DROP; }
  int MsgStatus() override { return NOX_STATUS_PERMISSION_DENIED; }
  void* ClosureData() override { return closure; }
  const char* UserName() override { return user; }
  const char* HostName() override { return host; }

  const char* subject = nullptr;
  const char* user = nullptr;
  const char* host = nullptr;
  void* closure = nullptr;
};

// One subscription: the handle Subscribe returns.
class NoxSubscNode : public NoxLume3SubHandle {
 public:
  enum : uint32_t {
    kInitReceived = 0x001,
    kWantsImage = 0x002,
    kIgnoreUpd = 0x004,
    kIsDead = 0x008,
    kEntitled = 0x010,
    kActive = 0x020,
    kNoListen = 0x040,
    kDataSeen = 0x080,
    kRefreshFlag = 0x100,
    kIsInactive = 0x200,
    kRepeatImages = 0x400,
    // A time-out timer runs for the subscriber (in the table's timers).
    kTimer = 0x800,
  };
  // `entitle` is the subscriber's identity record, never null; it names the
  // table too.
  NoxSubscNode(NoxSubjectNode* node, NoxLume3SubCallback cb, void* closure, uint16_t requestType,
               EntitleData* entitle, uint32_t flags = 0);
  ~NoxSubscNode() override;

  // Nodes come from slabs of neighbouring slots, not one heap block each:
  // a subject's subscribers then sit close together in memory however the
  // heap was used before, and the delivery walk stays in a few cache lines
  // and pages. Address-sanitised builds use the heap, to keep its checks.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
  // Where the calling thread's next subscriber node will be made, or null
  // when that is not known beforehand.
  static const void* NextSlot();

  const char* Subject() override;
  bool IsWildcardSubject() override;
  uint8_t SubscriptionType() override;
  int MsgType() override;
  int MsgStatus() override;
  NoxErr CacheData(NoxMsg* msg) override;
  void* ClosureData() override { return closure; }
  const char* UserName() override;
  const char* HostName() override;
  void SetClosureData(void* c) override { closure = c; }
  void ApplyMessage(NoxMsg* msg) override;
  NoxErr SetCachedImage(NoxMsg* msg) override;

  static void TimeoutCBack(void* closure, _NoxEventId* id);
  void ApplyCachedData();
  void DataUpdate(uint8_t indicator, _NoxLume3SubUpdate& u, int dqaStatus, const char* dqaText);
  void Print(const char* prefix);

  bool Has(uint32_t f) const { return (flags & f) != 0; }
  _NoxServiceTable* Table() const { return entitle->table; }

  // The node fills one cache line (its slab slots are aligned to them): a
  // delivery reads its callback, list link, node, flags and request type
  // from that line alone. The table comes from the identity record, and a
  // time-out timer lives in the table.
  NoxLume3SubCallback callback;
  void* closure;
  NoxSubscNode* next = nullptr;
  NoxSubjectNode* node;
  EntitleData* entitle;
  uint32_t flags = 0;
  uint16_t requestType;
};

// One subject with subscribers (or a service's group node).
class NoxSubjectNode {
 public:
  enum : uint32_t {
    kGroup = 0x001,
    kInitReceived = 0x002,
    kIsCached = 0x004,
    kCacheEnabled = 0x008,
    kSubscribed = 0x010,
    kSnapshot = 0x020,
    kQuery = 0x040,
    kIsWildcard = 0x080,
    kDelivering = 0x100,
    kNoListen = 0x200,
    kFollowRename = 0x400,
    kRefresh = 0x800,
    // The table's subject index names this node for its subject, so a
    // packet that arrives on the node's own listen needs no look-up.
    kIndexed = 0x1000,
    // A subscriber of the list is dead or inactive: the clean-up after a
    // delivery has work to do.
    kNeedsClean = 0x2000,
    // The subject's record of its publishers has a decision to take on the
    // next packet even from the publisher the node follows (dovId): none
    // is followed, it no longer serves, or the subject was told stale.
    kUnsettled = 0x4000,
  };
  NoxSubjectNode(NoxService* service, bool followRename);
  ~NoxSubjectNode();
  NoxSubjectNode(const NoxSubjectNode&) = delete;
  NoxSubjectNode& operator=(const NoxSubjectNode&) = delete;

  // Subject nodes come from slabs as subscriber nodes do: a subscribe then
  // allocates nothing for a subject that fits the node's own text buffer.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);

  // Names the node (n bytes); sets IsWildcard from the subject, or from
  // `wildcard` when the caller has tested it already.
  void SetSubject(const char* subject, size_t n);
  void SetSubject(const char* subject, size_t n, bool wildcard);
  const char* Subject() const { return subjectSize_ != kNoSubject ? Text() : nullptr; }
  // True when the node has `subject` (n bytes) as its subject.
  bool HasSubject(const char* subject, size_t n) const {
    return subjectSize_ == n && memcmp(Text(), subject, n) == 0;
  }
  NoxServiceTable* GetServiceTable();
  inline _NoxServiceTable* Table() const;

  // Makes a subscriber of the node. `subscFlags` are its NoxSubscNode flags
  // as asked (kActive, kWantsImage, kIgnoreUpd, kNoListen, kRefreshFlag,
  // kRepeatImages); the node's own kind and the table's settings add the
  // rest.
  void AddSubscriber(NoxSubscNode** out, NoxLume3SubCallback cb, void* closure,
                     uint16_t requestType, uint32_t subscFlags, bool useCache, unsigned timeout,
                     EntitleData* entitle);
  void AddSubscNodeList(NoxSubscNode* first, bool useCache, bool noListen);
  void CancelSubscriber(NoxSubscNode* s, uint16_t type, const char* subject);
  void RemoveSubscriber(NoxSubscNode* s, uint16_t type, const char* subject);
  void CleanSubscList();
  bool IsActiveSubscriber() const;
  bool HasSubscribers() const { return subscribers != nullptr; }
  void GroupSubscribe(const char* name);
  NoxErr Rename(const char* newSubject, int status, void* data, unsigned long size);
  void ApplyMessage(NoxMsg* msg);
  void SetExpireTime(uint8_t e);
  void ResyncSubject();
  void DataUpdate(const char* subject, uint8_t indicator, int type, int status,
                  unsigned long attributes, void* data, unsigned long size, const char* statusText,
                  unsigned long dataType, void* entData, unsigned long entSize, void* wire,
                  unsigned long wireSize, bool withCacheMsg, uint8_t routeLength, void* routeList);
  NoxErr GetCachedData(NoxMsg* msg);
  NoxErr SetCachedImage(NoxMsg* msg);
  void StopListening();
  void Print(const char* prefix);

  bool Has(uint32_t f) const { return (flags & f) != 0; }
  void Unlink(NoxSubscNode* s);

  // The fields are ordered widest first, so the node fills two cache lines
  // exactly (its slab slots are aligned to them) with room for a subject of
  // kInlineSubject bytes; the first line holds what a delivery reads.
  NoxSubscNode* subscribers = nullptr;
  NoxService* service;
  NoxSubjectNode* prev = nullptr;
  NoxSubjectNode* next = nullptr;
  void** listen = nullptr;  // two listen ids (listenSlots), or null when not listening
  void* listenSlots[2] = {nullptr, nullptr};

 private:
  friend class NodeWatch;
  NodeWatch* watches_ = nullptr;  // the newest watch on this node

 public:
  uint32_t flags = 0;
  uint32_t dovId = 0;
  int timeoutsLeft = 0;
  uint16_t groupId = 0;
  uint16_t reqFlags = 0;  // request types asked for the subject
  uint8_t msgType = NOX_MSG_TRANSIENT;
  uint8_t recStatus = NOX_STATUS_NO_REPLY;
  uint8_t timeoutCount = 0;
  // True while DataUpdate delivers a record that was applied to the cache.
  bool currentCacheMsg = false;

 private:
  // Subjects up to this many bytes (and their terminator) live in the node;
  // a longer one is on the heap, its address kept in the first bytes of the
  // same buffer.
  static constexpr size_t kInlineSubject = 38;
  static constexpr uint32_t kNoSubject = UINT32_MAX;
  bool OnHeap() const { return subjectSize_ != kNoSubject && subjectSize_ > kInlineSubject; }
  char* HeapText() const {
    char* p = nullptr;
    if (OnHeap()) memcpy(&p, text_, sizeof p);
    return p;
  }
  const char* Text() const { return OnHeap() ? HeapText() : text_; }
  uint32_t subjectSize_ = kNoSubject;
  bool destroyed_ = false;
  char text_[kInlineSubject + 1];
};

inline NodeWatch::NodeWatch(NoxSubjectNode* node) : node_(node), outer_(node->watches_) {
  node->watches_ = this;
}

inline NodeWatch::~NodeWatch() {
  if (!node_) return;
  // Watches end in the reverse order of their making: this one is the
  // newest on its node, but the walk stays correct if it is not.
  for (NodeWatch** w = &node_->watches_; *w; w = &(*w)->outer_)
    if (*w == this) {
      *w = outer_;
      return;
    }
}

// One service of a table, with its subject nodes and request batches.
class NoxService {
 public:
  enum : uint32_t {
    kWalking = 0x001,
    kPendSubQuery = 0x002,
    kPendSubscribe = 0x004,
    kPendSnapshot = 0x008,
    kPendRefresh = 0x010,
    kPendResync = 0x020,
    kPendResubscribe = 0x040,
    kPendQuery = 0x080,
    kPendCancel = 0x100,
    kPendEntlCancel = 0x200,
    kPendContentCancel = 0x400,
    // The batched resyncs go with the next flush, not spread over seconds:
    // they were asked for this client's own loss, not for one that every
    // client of the bus saw at once.
    kResyncNow = 0x800,
  };
  enum Batch {
    kBSnapshot,
    kBSubscribe,
    kBQuery,
    kBSubQuery,
    kBCancel,
    kBEntlCancel,
    kBContentCancel,
    kBResync,
    kBRefresh,
    kBResubscribe,
    kBatches
  };
  NoxService(const char* name, _NoxServiceTable* table);
  ~NoxService();

  void BatchSend(uint16_t flags, NoxSubjectNode* node, const char* subject, const char* user,
                 const char* host);
  void FlushBatch();
  // Sends the batched cancels now (before a subscribe, query or snapshot).
  void flushCancelsFirst();
  static void FlushResyncCB(void* closure, _NoxEventId* id);
  void FlushResync(_NoxEventId* id);
  void FlushOne(Batch b, uint16_t code);
  void MarkResyncSubCancelled(const char* subject);
  void RefreshSubjects(bool force);
  void ReviewStep(bool reRequest);
  NoxSubjectNode* RemoveSubject(NoxSubjectNode* node);
  void AddSubject(NoxSubjectNode* node);
  void CleanSubjList();
  void GroupCallback(NoxMsg* msg, const char* subject, void* data, unsigned long size);
  void Print(const char* prefix);
  // Sets the walking flag; returns the previous one.
  bool BeginWalk();
  void EndWalk(bool previous);

  std::string name;
  _NoxServiceTable* table;
  NoxSubjectNode* subjects = nullptr;
  NoxSubjectNode* groupNode = nullptr;
  _NoxEventId* resyncTimer = nullptr;
  uint32_t flags = 0;
  NoxMsg tmpl;
  NoxMsg batches[kBatches];

 private:
  void append(Batch b, const char* subject, uint8_t wildcard);
  void sizeRule(Batch b, uint32_t pendBit, uint16_t code);
  bool identityDiffers(const char* field, const char* value);
  void SetIdentity(const char* user, const char* host, const char* app, const uint32_t* pid);
};

inline _NoxServiceTable* NoxSubjectNode::Table() const {
  return service ? service->table : nullptr;
}

// Data-quality state of a transport handle (shared by the two subscriber
// handles).
struct DovHbData {
  NoxMsg* subjects = nullptr;
  // Its list before the current one, kept while the current one leaves out
  // a service that one named: what it served there before it went down.
  NoxMsg* before = nullptr;
  // The services its service list says are down (names as listed).
  std::vector<std::string> down;
  // The bus link came back since it was last heard: its next hearing is
  // the link's return, not a new instance.
  bool linkBack = false;
  uint32_t dovId = 0;
  int16_t countdown = 0;
  uint8_t status = 0;
  uint8_t noData = 0;
  uint8_t state = 'W';
  // The watch of every service: when the publisher was last heard from (0
  // before), and whether it was heard since its loss.
  int64_t lastMs = 0;
  bool heardSinceLoss = false;
  // The publisher has been asked for the subscribed subjects it serves
  // since it was first heard, since its return and since its subject list
  // last changed; subjects subscribed later reach it with their own
  // request. Until then it serves none of them, whatever its list says: a
  // new instance knows nothing of the subscriptions of the one before.
  bool asked = false;
  // It is back after its loss: it is asked for every subscribed subject it
  // serves. Heard for the first time or with a new list it is asked only
  // for those another publisher serves (their data came from another): a
  // subscription made while it was there reached it with its own request.
  bool askAll = false;
  // The services it has sent records for subscribed subjects of, followed
  // or not: without a subject list, what it is known to serve.
  std::vector<const NoxService*> served;
  // The services its last answer to a service-list request named: without
  // a subject list, the services it may serve besides those it sent
  // records for.
  std::vector<std::string> named;
  // When its last data packet came (0 before any), and whether it has sent
  // none for a period while its subjects are subscribed. Without a subject
  // list, an instance that answers for itself but sends nothing was
  // restarted and knows nothing of the subscriptions, or is quiet: either
  // way its subjects take the next publisher heard for them, and it is
  // asked for them once again.
  int64_t lastDataMs = 0;
  bool dataSilent = false;
  // Its subjects were subscribed when the bus link was lost: until it is
  // heard again it counts as in use, whether or not the subscriptions are
  // made again yet. A subscriber may wait for its service to be listed up
  // before asking again, and a publisher without heartbeats is heard only
  // when the service list is asked for.
  bool inUseAtLinkLoss = false;
};
struct DQAInfo {
  _NoxEventId* dqaTimer = nullptr;
  _NoxEventId* dovTimer = nullptr;
  std::vector<DovHbData*> dovs;  // newest first
  // The record of publisher `id` (each has one at most), or null.
  DovHbData* Find(uint32_t id) const {
    for (DovHbData* r : dovs)
      if (r->dovId == id) return r;
    return nullptr;
  }
  uint32_t missedBeats = 0;
  uint8_t beatsSeen = 0;
  uint32_t beatInterval = 0;
  // The longest beat interval a monitor announced (s; 0 before any): every
  // publisher on the bus is heard within it.
  uint32_t longestBeat = 0;
  uint8_t up = 1;
  // A monitor heartbeat has been heard, so the announced interval and
  // missed-beat count hold.
  bool heard = false;
  // The watch of every service: its timer, when anything was last heard,
  // whether anything was heard since the bus was lost, and when the service
  // list was last asked for as a probe (0 before each).
  _NoxEventId* watchTimer = nullptr;
  int64_t lastLifeMs = 0;
  bool heardSinceLoss = false;
  int64_t probeMs = 0;
  // Something was subscribed when the bus link was lost; from the link's
  // return until anything is heard the bus's silence counts as in use,
  // whether or not the subscriptions are made again yet.
  bool inUseAtLinkLoss = false;
  bool unheardSinceLink = false;
};

// One attached transport with the listens and requests made on it.
class _NoxTransportHdl {
 public:
  _NoxTransportHdl(_NoxServiceTable* table, uint8_t channel);
  ~_NoxTransportHdl();
  _NoxTransportHdl(const _NoxTransportHdl&) = delete;
  _NoxTransportHdl& operator=(const _NoxTransportHdl&) = delete;

  // Asks for the service list and listens for its updates. With `retry`
  // it is asked again every service time-out until one comes; without, it
  // is asked once (a retry under way goes on).
  int RegisterServicesCallback(bool retry = true);
  // How long a service-list ask waits for its answers: four service
  // time-outs (the pace the list is asked again at while no answer has
  // come), so an answer that takes that long still counts; 0 without a
  // time-out (an ask then lasts until the next one).
  int64_t ServiceAskLifeMs() const;
  static void ServiceTimerCB(void* closure, _NoxEventId* id);
  void RequestDictionaries();
  void RequestDictionary(const char* subject, unsigned long kind, const char* description);
  int StartListenDQAs();
  void StartDQATimer();
  // Starts the watch of every service (when the table asks for it), in
  // place of the monitor's watchdog and the concentrator check.
  void StartUnheardDQATimer();
  void StartDovHbTimer();
  // The watch of every service (NOX_PROPERTY_DQA_WATCH_UNHEARD): life heard
  // now, from a publisher when id is not 0. A return is reported at once
  // when `now` is set, else from the watch's timer (the caller is in the
  // middle of a packet the report could pull nodes from under).
  // `data`: a data packet of the publisher, not a heartbeat or a list.
  void Life(uint32_t id, bool now, bool data = false);
  // Reports the returns and losses due and arms the timer for the next.
  void Watch();
  // The bus link made again: the bus counts as heard from now, and its
  // silence is watched (or the monitor's watchdog counts) from here.
  void LinkBack();
  // The watch's period in ms: the monitor's announced one once heard,
  // else the table's watch period; 0 for none.
  uint32_t WatchPeriod() const;
  // The handle whose DQA record this handle uses (the timers' closure).
  _NoxTransportHdl* DqaOwner();
  // Withdraws the session I/O and the alert registration of the transport.
  void Detach();
  // Withdraws everything this handle holds on its transport.
  void Release();
  // The closure the transport's alerts carry: a registry key, so an alert
  // that arrives after the table has gone finds nothing.
  void* AlertKey() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(alertKey)); }

  _NoxServiceTable* table;
  NoxTransport* transport = nullptr;
  uint8_t channel;
  void* serviceListen = nullptr;
  void* serviceRequest = nullptr;  // the latest service-list ask
  int64_t serviceRequestMs = 0;    // when it went out
  // The service-list asks before the latest, still open for their answers,
  // oldest first, with when each went out: over a slow link the answers to
  // an ask come after the next ask went out, and they are still the bus's
  // answers. Each is closed once it is older than ServiceAskLifeMs().
  struct ServiceAsk {
    void* request;
    int64_t sentMs;
  };
  std::vector<ServiceAsk> earlierServiceAsks;
  _NoxEventId* serviceTimer = nullptr;
  bool serviceReceived = false;
  void* dqaHbListen = nullptr;
  void* dqaAlertListen = nullptr;
  void* dovHbListen = nullptr;
  bool dqaListening = false;
  DQAInfo* dqa;
  std::vector<FetchDictionary*> fetches;
  DQAInfo ownDqa;
  uint32_t alertKey = 0;
  bool ioAdded = false;
};

// One dictionary request and its time-out.
class FetchDictionary {
 public:
  FetchDictionary(_NoxTransportHdl* handle, const char* subject, _NoxServiceTable* table,
                  unsigned long kind);
  ~FetchDictionary();
  int SendRequest();
  static void FetchCBHandler(char* subject, void* data, unsigned long size, void* closure);
  static void TimerCB(void* closure, _NoxEventId* id);

  _NoxTransportHdl* handle;
  std::string subject;
  _NoxServiceTable* table;
  unsigned long kind;
  void* request = nullptr;
  _NoxEventId* timer = nullptr;
  NoxLume3DictCallback callback = nullptr;
  void* closure = nullptr;
  AliveToken* token;
};

// The table's private state.
class _NoxServiceTable {
 public:
  _NoxServiceTable(NoxServiceTable* owner, bool cacheData);
  ~_NoxServiceTable();
  _NoxServiceTable(const _NoxServiceTable&) = delete;
  _NoxServiceTable& operator=(const _NoxServiceTable&) = delete;

  NoxSession* Session() const;
  // The service of a subject of `size` bytes (made when the table has none
  // of that name).
  NoxService* FindService(const char* subject, size_t size);
  int InitForSubscribe();
  void StartListenSubject(void*** out, const char* subject, NoxSubjectNode* node);
  static void BatchFlush(void* closure, _NoxEventId* id);
  void AddBatchTimer();
  static void ReviewSubjects(void* closure, _NoxEventId* id);
  void FlushPublish();
  void FlushContribution();
  void NeedsCachedData(NoxSubscNode* s);
  static void ApplyCachedData(void* closure, _NoxEventId* id);
  void Forget(NoxSubscNode* s);
  // The loss status an image of the node's subject from publisher `from`
  // (0: unknown) carries: that of a lost publisher whose list covers it,
  // unless another live publisher serves it.
  int GetUpdateStatus(NoxSubjectNode* node, const char* subject, uint32_t from = 0);
  void DQASink(NoxLume3SubUpdate* update, _NoxTransportHdl* handle, int status, const char* subject,
               uint32_t dovId, NoxMsg* subjectList, bool targeted);
  // A publisher's loss or return, applied to the record of every
  // subscribed subject of the service; each is told what its record says.
  void ApplyLume3DQAStatus(int type, int status, uint32_t id, NoxService* service, AliveRef& alive);
  // The publisher was heard anew (first, back after its loss or the link's,
  // with a new subject list): each subscribed subject's record decides
  // whether it is asked for it, and it is marked asked; a subject its new
  // list leaves without a publisher is told stale. False when the table
  // went away meanwhile.
  bool AskPublisher(DovHbData* publisher);
  // Some subscribed subject takes records from publisher `id` that `list`
  // does not cover: a first list saying so is a new instance's.
  bool SendsBeyond(uint32_t id, NoxMsg* list) const;
  void DeliverStatus(NoxSubjectNode* node, int type, int status);

  // Transport callbacks.
  static void PtpPacketHandler(char* subject, void* data, unsigned long size, void* closure);
  static void BCPacketHandler(char* subject, void* data, unsigned long size, void* closure);
  static void ServicesCBHandler(char* subject, void* data, unsigned long size, void* closure);
  static void ContribCBHandler(char* subject, void* data, unsigned long size, void* closure);
  static void AdvisoryHandler(char* subject, void* data, unsigned long size, void* closure);
  static void DQACBHandler(char* subject, void* data, unsigned long size, void* closure);
  static void DQAAlertCBHandler(char* subject, void* data, unsigned long size, void* closure);
  static void DovHbCBHandler(char* subject, void* data, unsigned long size, void* closure);
  static void DQAListenTimerCB(void* closure, _NoxEventId* id);
  static void WatchTimerCB(void* closure, _NoxEventId* id);
  static void DovHbTimerCB(void* closure, _NoxEventId* id);
  static void SendDQAHeartbeat(void* closure, _NoxEventId* id);
  int DictionarySink(int status, unsigned long kind, void* data, unsigned long size,
                     FetchDictionary* fetch);

  NoxSubjectNode* FindNode(const char* subject);
  // The node of a subject of n bytes whose index hash is `hash`.
  NoxSubjectNode* FindNode(const char* subject, size_t n, uint64_t hash);
  void IndexNode(NoxSubjectNode* node);
  void UnindexNode(NoxSubjectNode* node);
  bool IsLiveHandle(NoxLume3SubHandle* h) const;
  void AddLiveHandle(NoxLume3SubHandle* h);
  void DropLiveHandle(NoxLume3SubHandle* h);
  bool Alive() const { return token->alive; }
  // Some subject is subscribed through the table.
  bool InUse() const;
  // Some subscribed subject has its data from the publisher: its packets
  // came with the id, or its subject is in the publisher's list.
  bool InUseBy(const DovHbData* publisher) const;
  // Life heard from a publisher (0: unknown) in a packet or service list,
  // for the watch of every service.
  void HeardFrom(uint32_t publisher, bool data = false);
  _NoxTransportHdl* Handle(int i) { return handles[i]; }

  NoxServiceTable* owner;
  AliveToken* token;
  NoxCache* cache = nullptr;
  NoxLog* cacheLog = nullptr;
  std::vector<NoxService*> services;
  std::vector<NoxSubscNode*> waiting;  // subscribers waiting for a cached image
  // The time-out timers of subscribers that asked for one.
  std::unordered_map<NoxSubscNode*, _NoxEventId*> subscTimers;
  std::vector<NoxLume3View*> views;
  _NoxEventId* batchTimer = nullptr;
  _NoxEventId* reviewTimer = nullptr;
  _NoxEventId* cachedDataTimer = nullptr;
  unsigned long reviewCount = 1;
  uint32_t maxRequestSize = LUME3_MAX_REQUEST_SIZE;
  bool cacheData;
  uint8_t singleCallback = 0;
  NoxMsg* heartbeat = nullptr;
  _NoxEventId* heartbeatTimer = nullptr;
  _NoxTransportHdl* handles[4];  // subscriber 1, subscriber 2, publisher, contributor
  uint32_t identityChanged = 15;
  std::string userName;
  std::string hostName;
  std::string appName;
  int pid;

  // Options and callbacks.
  NoxLume3UpdateCallback dqaCallback = nullptr;
  void* dqaClosure = nullptr;
  uint8_t dqaMode = 3;
  uint8_t dqaActiveSupport = 0;
  NoxLume3EntlCallback subjectEntl = nullptr;
  void* subjectEntlClosure = nullptr;
  NoxLume3UpdateEntlCallback updateEntl = nullptr;
  void* updateEntlClosure = nullptr;
  NoxLume3EntlCallback publishEntl = nullptr;
  void* publishEntlClosure = nullptr;
  NoxLume3EntlCallback contribEntl = nullptr;
  void* contribEntlClosure = nullptr;
  int entlHashSize = 1;
  NoxLume3UpdateCallback contribCallback = nullptr;
  NoxLume3ServiceCallback serviceCallback = nullptr;
  void* serviceClosure = nullptr;
  unsigned dictionaries = 0;
  NoxLume3DictCallback dictCallback = nullptr;
  void* dictClosure = nullptr;
  uint32_t hbIntervalMs = 10000;
  uint16_t missedBeats = 3;
  uint32_t watchIntervalMs = 10000;
  uint16_t watchMissedBeats = 3;
  uint8_t deltaProcessing = 0;
  uint8_t recTypeAsCached = 0;
  uint8_t kformExtraction = 0;
  uint8_t kformGroceries = 1;
  uint8_t tlineAsString = 0;
  int dictTimeout = 0;
  int serviceTimeout = 0;
  uint8_t tlineWithFlist = 0;
  uint8_t serviceChannel = 1;
  uint8_t dictChannel = 1;
  uint8_t dqaChannel = 1;
  uint8_t dqaEarlyRequest = 0;
  uint8_t dqaWatchUnheard = 0;

  bool entitleReady = false;
  std::unordered_map<std::string, EntitleData*> entitle;
  EntitleData* lastEntitle = nullptr;
  // The record of the table's own user and host, while they stay the same.
  EntitleData* ownEntitle = nullptr;
  EntitleData* RetrieveEntitle(const char* user, const char* host);
  void ReleaseEntitle(EntitleData* e);

  // Pending publication.
  struct Pending {
    std::string service;
    int type = 1;
    int status = 0;
    int control = 0;
    uint8_t identity = 1;
    uint32_t publisherId = 0;
    uint32_t attributes = 0;
    uint32_t dataType = 0;
    uint16_t group = 0;
    std::string statusText;
    std::string routeList;
    NoxMsg data;
    bool pending = false;
  } pub;
  struct PendingContrib {
    std::string service;
    NoxMsg data;
    bool pending = false;
  } contrib;
  // Contribution closures by the 4-byte key sent to the peer: the low 16
  // bits index the slot, the high 16 bits are its generation.
  struct ClosureSlot {
    void* closure = nullptr;
    uint16_t generation = 1;
    bool used = false;
  };
  std::vector<ClosureSlot> closures;
  std::vector<uint32_t> freeClosures;
  uint32_t InsertClosure(void* closure);
  bool TakeClosure(uint32_t key, void** closure);

  void* subRequest = nullptr;
  void* contribRequest = nullptr;

  // Several publishers of a service: one record per subscribed subject of
  // what each publisher said of it (SubjectPublishers), and every decision
  // taken from it.
  //
  // Plain subscribed subjects have a record; wildcards and group nodes not.
  static bool Tracked(const NoxSubjectNode* n);
  // The subject's record, made from the publishers known when it is first
  // needed.
  SubjectPublishers& StateOf(NoxSubjectNode* n);
  // The subject was told stale by its record of its publishers and is kept
  // open until one serves it again: its subscribers' time-outs say nothing.
  bool HeldOpen(const NoxSubjectNode* n) const;
  // The subject's node goes: its record with it. Whom it followed is kept a
  // moment (kResumeMs, on the same link) for a subscription of the same
  // subject right after, which goes on from that publisher
  // (SubjectPublishers::Resume).
  void ForgetState(const NoxSubjectNode* n);
  // The moment after a subject's node went is over: whom it followed is
  // forgotten by a timer once kResumeMs have passed (a universe dropped at
  // once, then nothing more, keeps no entry), and the map, once empty,
  // gives its buckets back. The timer runs again while entries remain.
  void ForgetOldFollowed();
  static void FollowedTimerCB(void* closure, _NoxEventId* id);
  // Applies an event to the subject's record, settles the node (the
  // publisher it follows, whether its packets need a decision) and asks
  // the service again when the record says so. Tells nothing itself.
  SubjectDecision Decide(NoxSubjectNode* n, SubjectEvent e, uint32_t id, bool arg = true,
                         bool ofService = true, bool listed = true);
  // Tells the subject what the decision says, with the event's own status
  // (type, status) for a stale or a delivery and NOT_FOUND for the end.
  void Tell(NoxSubjectNode* n, const SubjectDecision& d, int type, int status);
  void TellNotFound(NoxSubjectNode* n, int type, int status);
  // A packet of `publisher` for a plain node, of group `group` (-1: the
  // packet names none): true when it is delivered.
  // `deliverStatus` (when given) is the status the delivered record carries:
  // a stale one while the followed publisher's group is stale.
  bool OnPacket(NoxSubjectNode* node, uint32_t publisher, int type, int status, int group = -1,
                uint8_t* deliverStatus = nullptr);
  // The publisher's group status: its groups said stale, so that a subject
  // that first hears of it later knows.
  void NoteGroupStatus(uint32_t publisher, uint16_t group, bool stale);
  bool GroupStale(uint32_t publisher, uint16_t group) const;
  // The publisher's service list says the service is up or down.
  void PublisherServiceState(uint32_t publisher, const char* service, bool up);
  // The bus link (or the bus) is lost or back; `told` when the subjects
  // were told so.
  void LinkState(bool up, bool told);
  // Each subscribed plain subject of the service (every one when null),
  // walked so that a callback may end subscriptions or the table.
  void ForEachSubject(const char* service, AliveRef& alive,
                      const std::function<void(NoxSubjectNode*)>& f);
  // After the link comes up, refusals wait this long (the beat interval,
  // 0.1 s to 2 s) for every publisher on the bus to answer before one is
  // final: the longest a monitor announced, the configured one before.
  uint32_t GraceMs() const;
  void StartGrace();
  static void GraceTimerCB(void* closure, _NoxEventId* id);
  // Applies an event of the table's own timers (kGraceOver, kBusAnswered)
  // to every subscribed subject, and tells each what it decided.
  void DecideEverySubject(SubjectEvent e, bool arg = true);
  // Before a refusal is final the bus is asked for its service list, and
  // its answers are waited for one beat (GraceMs); subjects that ask
  // meanwhile share the wait.
  void AskBus();
  static void BusTimerCB(void* closure, _NoxEventId* id);
  // Publisher `publisher` answered a service-list request naming
  // `services`: each subject learns whether it may serve it, and one first
  // heard here is asked for it.
  // `answer`: to a service-list request (else a publisher's own update).
  void ServiceListAnswer(uint32_t publisher, std::vector<std::string> services, bool answer = true);
  // True when a heartbeat's subject list covers the subject.
  static bool ListCovers(NoxMsg* list, const char* subject);
  // The publisher may serve the subject: its list covers it, or without a
  // list it has sent records for the subject's service or its service-list
  // answer names the service.
  static bool Covers(const DovHbData* r, const NoxSubjectNode* n);
  // The publisher serves the subject's service: its list names the service
  // (or any), or without a list as Covers says.
  static bool OfService(const DovHbData* r, const NoxSubjectNode* n);
  // A pattern of the list names the service, or any service.
  static bool ListNames(NoxMsg* list, const std::string& service);
  // The publisher gets a new subject list: the one before is kept as what
  // it served while the new one leaves out a service it named.
  static void NewList(DovHbData* r, NoxMsg* list);
  // The publisher has sent records for a subscribed subject of the service.
  void NoteServing(uint32_t publisher, const NoxService* service);
  std::unordered_map<const NoxSubjectNode*, SubjectPublishers> subjectStates;
  // Whom each subject whose node went followed, and when, on which link
  // (linkEpoch): see ForgetState.
  struct Followed {
    uint32_t publisher;
    int64_t ms;
    uint32_t linkEpoch;
  };
  static constexpr int64_t kResumeMs = 2000;
  // Buckets a table emptied keeps; beyond them it is made anew.
  static constexpr size_t kKeptBuckets = 1024;
  std::unordered_map<std::string, Followed> lastFollowed;
  size_t lastFollowedPurgeAt = 64;
  uint32_t linkEpoch = 0;  // counts the link's losses and returns
  // (publisher, group) pairs whose last group status was stale; forgotten
  // when the publisher or the link is lost.
  std::vector<std::pair<uint32_t, uint16_t>> staleGroups;
  bool linkUp = true;
  _NoxEventId* graceTimer = nullptr;
  // The bus was asked for its service list since the grace began: the
  // grace is then the wait for its answers.
  bool graceAsked = false;
  _NoxEventId* busTimer = nullptr;
  _NoxEventId* followedTimer = nullptr;  // see ForgetOldFollowed
  // When the last answer to a service-list request arrived: for one beat
  // from then the bus has said who publishes each service.
  int64_t busAnsweredMs = 0;
  // A subject's NOT_FOUND is being told: a subject subscribed meanwhile
  // (the item's next sector) needs no new wait.
  bool tellingNotFound = false;

  // Subject text to the node that has it, keyed by the nodes' own subjects.
  Lume3Index<NoxSubjectNode> nodes;
  // The handles given out and not yet unsubscribed: a handle is looked up
  // here before it is read, so a stale one is refused unread.
  Lume3Index<NoxLume3SubHandle> liveHandles;
};

// The time of day in ms, through the process clock (NoxGetTimeOfDay).
int64_t Lume3NowMs();

// The hash of a subject text in the table's subject index.
inline uint64_t Lume3SubjectHash(const char* subject, size_t n) {
  return NoxSubject::Hash(subject, n);
}

// The class-wide request trace: set up from the LUME3API_TRACE_PARAMETERS
// token of "nox_api.cf" (found along "cfile_path") by the first table whose
// configuration asks for it; the bus output goes through it then.
extern NoxLog* lume3Trace;
void Lume3TraceSetUp();
void Lume3TraceTearDown();
// Whether the trace exists and has the role enabled.
bool Lume3TraceOn(const char* role);
void Lume3Trace(const char* role, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The hex dump of a traced message: 16 bytes a line with their offset, hex
// and printable characters.
std::string NoxLogMsgToHex(const void* bytes, size_t n);

// Checks the native frame of a received packet against the bytes that
// arrived (its header, then its length) and unpacks it into `msg`; false,
// after an error line on the bus output, when it is not usable.
bool Lume3UnpackPacket(NoxMsg& msg, void* data, unsigned long size);

// Applies the alert registry: the handle an alert key names, or null.
_NoxTransportHdl* Lume3AlertHandle(void* key);

}  // namespace nox
}  // namespace qmx
