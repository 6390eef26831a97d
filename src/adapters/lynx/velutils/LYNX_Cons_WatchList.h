// The consumer connection's watch list: its register of open item streams
// (every stream but the login stream), with
//   - request entries: a single entry serves one client on its own stream;
//     an aggregated entry merges the equal requests of several clients onto
//     one stream (pending entries hold the clients that wait for a refresh,
//     a priority list keeps the merged priority), pauses the stream when
//     every client has paused and the server supports it, and closes it
//     when the last client leaves;
//   - the item-name index of the aggregated entries (a character trie);
//   - the request throttle (by count of unanswered requests, or by timer).
//
// Received messages are routed by stream id to their entry, which fans them
// out to its clients as item events. The tables exist only while the
// connection is up: a disconnection ends every stream silently, and the
// consumers' requests that come again afterwards start new streams.
//
// Threads: the connection's channel thread only; no locks.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "adapters/lynx/velutils/LynxBufferedMsg.h"
#include "events/Event/Handle.h"
#include "events/Throttle/ThrottleEventQueue.h"
#include "foundation/MainLoop/General/KVTTimerCmd.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "foundation/Support/OS/StockedPtr.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace logger {
class ComponentLogger;
}
namespace sessionLayer {

class VEL_Cons_Connection;
class VELReqMsg;
class VELCloseReqMsg;
class VELCloseAllReqMsg;
class VELReissueAllReqMsg;
class VELGenericMsg;
class LYNX_Cons_WatchList;
class LYNX_Cons_RequestEntry;
class LYNX_Cons_MultiRequestEntry;

// Each holder of a client's handle keeps a stock of references for the
// events it delivers to that client (see StockedPtr).
using HandleRef = support::StockedPtr<common::HandleInt>;
using HandleList = std::list<HandleRef>;

// An owned copy of a wire key (name and attribute bytes included).
struct OwnedKey {
  XnlKey key{};
  std::vector<char> name;
  std::vector<char> attributes;
  void assign(const XnlKey& from);
  void clear() { assign(XnlKey{}); }
};

// The item-name index: a character trie of the aggregated entries, each node
// holding the entries whose whole name ends there. Children are kept in
// ascending order of their character taken as a signed byte; a node exists
// only while some entry lies below it.
class NamedMres {
 public:
  void put(LYNX_Cons_MultiRequestEntry* entry, const XnlBuffer& name);
  bool remove(LYNX_Cons_MultiRequestEntry* entry, const XnlBuffer& name);
  // The entries of exactly that name, in insertion order; null when none.
  const std::vector<LYNX_Cons_MultiRequestEntry*>* find(const XnlBuffer& name) const;
  void removeAll();
  // Every entry, depth first: a node's own entries, then its children's
  // subtrees in ascending order. Each walk keeps its own position.
  std::vector<LYNX_Cons_MultiRequestEntry*> walk() const;
  size_t nodeCount() const;

 private:
  struct Node {
    signed char c = 0;
    std::vector<LYNX_Cons_MultiRequestEntry*> entries;
    std::vector<std::unique_ptr<Node>> children;
  };
  static void walk(const Node& n, std::vector<LYNX_Cons_MultiRequestEntry*>& out);
  static size_t count(const Node& n);
  Node root_;
};

// The merged priority of an entry's clients: per class the sum of counts;
// the top is the highest class present with its count ((0, 0) when empty).
class CompPriorityList {
 public:
  // Each answers whether the top changed.
  bool addPriorityInfo(common::HandleInt* h, unsigned cls, unsigned count);
  bool removePriorityInfo(common::HandleInt* h, unsigned cls, unsigned count);
  bool updatePriorityInfo(common::HandleInt* h, unsigned oldCls, unsigned oldCount, unsigned cls,
                          unsigned count);
  uint8_t topClass() const { return cells_.empty() ? 0 : cells_.back().cls; }
  uint16_t topCount() const { return cells_.empty() ? 0 : cells_.back().count; }

 private:
  struct Cell {
    uint8_t cls;
    uint16_t count;
  };
  std::vector<Cell> cells_;  // ascending class
  std::vector<common::HandleInt*> handles_;
};

// A timer of the connection's notifier.
class LYNX_Cons_ResponseTimerCmd : public KVTTimerCmd {
 public:
  using KVTTimerCmd::KVTTimerCmd;
  void startMs(long ms);
  void stop() {
    if (isActive()) deactivate();
  }
};

// Stream id -> entry, for routing each received message: open addressing
// over a power-of-two array of slots (at most half full), so the slot an id
// starts from is known from the id alone and its line can be asked for
// before the look-up runs. Ids are the consumer's own (handed out in
// sequence), and a multiplicative hash spreads them over the slots.
class StreamIndex {
 public:
  LYNX_Cons_RequestEntry* find(int32_t id) const {
    if (count_ == 0) return nullptr;
    for (size_t i = home(id);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.entry == nullptr) return nullptr;
      if (s.id == id) return s.entry;
    }
  }
  // Asks for the line of the slot the look-up of `id` starts from (none
  // before the first insert: a request for no address is dropped).
  void prefetch(int32_t id) const { __builtin_prefetch(slots_.data() + home(id)); }
  // Adds `id`, which must not be in yet; `e` is not null.
  void insert(int32_t id, LYNX_Cons_RequestEntry* e);
  // Takes `id` out (nothing when it is not in).
  void erase(int32_t id);
  void clear();
  size_t size() const { return count_; }

 private:
  struct Slot {
    int32_t id = 0;
    LYNX_Cons_RequestEntry* entry = nullptr;  // null: free
  };
  size_t home(int32_t id) const {
    return size_t((uint32_t(id) * 0x9E3779B1u) >> shift_) & mask_;
  }
  void place(int32_t id, LYNX_Cons_RequestEntry* e);
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 31;
  size_t count_ = 0;
};

// ---------------------------------------------------------------------------
class LYNX_Cons_RequestEntry {
 public:
  virtual ~LYNX_Cons_RequestEntry();
  virtual void processLynxResponse(XnlMsg* msg, unsigned n) = 0;
  virtual void processCloseRequest(common::HandleInt* h, bool closeWire, XnlMsg* msg) = 0;
  virtual void processCloseRequest(common::EventSourceHandler* esh, bool closeWire,
                                   XnlMsg* msg) = 0;
  virtual bool isMultiRequestEntry() const = 0;
  virtual const XnlKey* getKey() const { return nullptr; }
  // Asks the server for the item's refresh again on the same stream for
  // every client (n 0: nothing); the base does nothing.
  virtual void processLynxRequest(unsigned n) { (void)n; }
  virtual void init(common::HandleInt* h, XnlMsg* request) = 0;
  // Asks for what delivering a message to the entry's clients reads next:
  // the cell of the first client in its list, or (`handles`) the first
  // clients' handles. Reads only the entry (and the cells when `handles`).
  virtual void prefetchDelivery(bool handles) const { (void)handles; }

  // Makes the entry for a request no aggregated entry took, and starts it.
  // The entry takes over `request` (a copy from lynxCopyMsg).
  static void create(LYNX_Cons_WatchList* wl, common::HandleInt* h, XnlMsg* request);

  void notifyTimeoutExpired(common::HandleInt* h);
  // Ends the entry (it is deleted), closing the wire stream when asked.
  void closeRequest(XnlMsg* msg, bool sendClose);

  int32_t streamId() const { return streamId_; }
  uint16_t serviceId() const { return serviceId_; }
  uint8_t domainType() const { return domainType_; }
  LYNX_Cons_WatchList& watchList() const { return *wl_; }
  VEL_Cons_Connection& connection() const;
  // Delivers one message to one client.
  void deliver(common::HandleInt* h, const XnlMsg* msg, bool final);

 protected:
  LYNX_Cons_WatchList* wl_ = nullptr;
  uint8_t domainType_ = 0;
  uint8_t containerType_ = 1;
  uint16_t serviceId_ = 0;
  int32_t streamId_ = 0;
  bool keyInUpdatesWanted_ = false;
  uint8_t major_ = 14;
  uint8_t minor_ = 0;
  friend class LYNX_Cons_WatchList;
};

class LYNX_Cons_SingleRequestEntry : public LYNX_Cons_RequestEntry,
                                     public LYNX_Cons_ResponseTimerCmd {
 public:
  LYNX_Cons_SingleRequestEntry() : LYNX_Cons_ResponseTimerCmd(nullptr) {}
  ~LYNX_Cons_SingleRequestEntry() override;
  void processLynxResponse(XnlMsg* msg, unsigned n) override;
  void processCloseRequest(common::HandleInt* h, bool closeWire, XnlMsg* msg) override;
  void processCloseRequest(common::EventSourceHandler* esh, bool closeWire, XnlMsg* msg) override;
  bool isMultiRequestEntry() const override { return false; }
  void init(common::HandleInt* h, XnlMsg* request) override;
  void prefetchDelivery(bool handles) const override;
  void processTimerEvent() override;

 private:
  HandleRef handle_;
};

class LYNX_Cons_PendingHandleEntry : public LYNX_Cons_ResponseTimerCmd,
                                     public common::ThrottleTask {
 public:
  explicit LYNX_Cons_PendingHandleEntry(LYNX_Cons_MultiRequestEntry& owner);
  ~LYNX_Cons_PendingHandleEntry() override;
  bool hasHandle(common::HandleInt* h) const;
  // True when it was there already. A handle moved in keeps its stock.
  bool addHandle(HandleRef h);
  bool removeHandle(common::HandleInt* h);
  bool empty() const { return clients_.empty(); }
  HandleList& clients() { return clients_; }
  bool sent() const { return sent_; }
  // Takes the entry's task out of the throttle queue, counting a sent
  // request as answered once.
  void leaveThrottle();
  bool processCloseRequest(common::EventSourceHandler* esh, bool& removePriority);
  void processTimerEvent() override;
  bool processThrottleTask() override;
  int setStreamStateAtSent();
  void startTimer();
  // `n`: the ordering number that came with the message (0: none).
  void processLynxUpdate(XnlMsg* msg, unsigned n);
  void processLynxUnSolicitedRefresh(XnlMsg* msg, bool final);
  void processLynxSolicitedRefresh(XnlMsg* msg, bool final, unsigned n);
  void processLynxStatus(XnlMsg* msg, bool final);
  // Updates kept for the clients until their refresh (buffer depth above 0).
  int bufferedCount() const { return buffered_.count(); }

 private:
  void bufferUpdate(const XnlMsg* msg, unsigned n);
  void replayBuffered(unsigned n);
  void dropBuffered();

  LYNX_Cons_MultiRequestEntry& owner_;
  bool sent_ = false;
  // The request was answered (or left) and counted with the count throttle.
  bool counted_ = false;
  int streamStateAtSent_ = 0;
  // The connection's buffer depth: how many updates are kept while the
  // clients wait for the first part of their refresh (0: none).
  const unsigned bufferDepth_;
  LynxBufferedMsgList buffered_;
  HandleList clients_;
};

class LYNX_Cons_MultiRequestEntry : public LYNX_Cons_RequestEntry {
 public:
  ~LYNX_Cons_MultiRequestEntry() override;
  void processLynxResponse(XnlMsg* msg, unsigned n) override;
  void processCloseRequest(common::HandleInt* h, bool closeWire, XnlMsg* msg) override;
  void processCloseRequest(common::EventSourceHandler* esh, bool closeWire, XnlMsg* msg) override;
  bool isMultiRequestEntry() const override { return true; }
  const XnlKey* getKey() const override { return &key_.key; }
  void processLynxRequest(unsigned n) override;
  void init(common::HandleInt* h, XnlMsg* request) override;
  void prefetchDelivery(bool handles) const override;

  // A request offered by the watch list (or a reissue); true when taken.
  // The request is freed here unless refreshAll or reissueAll.
  bool tryAddRequest(common::HandleInt* h, XnlMsg* request, bool refreshAll, bool reissueAll);
  bool isTheSameRequest(const XnlMsg* request) const;
  bool canReissue(const XnlMsg* request) const;
  bool trySendGenericMsg(common::HandleInt* h, XnlMsg* msg);
  void fanoutReissueMsg(common::EventSourceHandler* esh, const XnlMsg* reissue);

  // Used by the pending entries.
  void addNewPendingHandleEntry(common::HandleInt* h, XnlMsg* request);
  void addPendingEntry(common::HandleInt* h);
  void removePendingEntry(LYNX_Cons_PendingHandleEntry* p);
  void promoteOtherPendingEntry(LYNX_Cons_PendingHandleEntry* p);
  bool sendPriorityChange(const XnlMsg* msg);
  bool sendEntryRequest(uint16_t flags, bool withPriority = true);
  bool allHandlesPaused() const;
  bool hasHandle(common::HandleInt* h) const;
  bool removeHandle(common::HandleInt* h);
  void activateHandle(const HandleRef& h);
  void setMreState();
  void fanoutMsg(HandleList& list, XnlMsg* msg, bool final, bool asUpdate, bool snapshotAdjust);
  // The message as it is to every client of `list`, in the list's order.
  void deliverToAll(HandleList& list, const XnlMsg* msg, bool final = false);
  void cleanActiveList();
  bool noClientLeft() const;

  int state() const { return state_; }
  void setState(int s) { state_ = s; }
  uint16_t requestFlags() const { return requestFlags_; }
  void addRequestFlags(uint16_t f) { requestFlags_ |= f; }
  bool pausedOnWire() const { return pausedOnWire_; }
  void setPausedOnWire(bool p) { pausedOnWire_ = p; }
  CompPriorityList& priorities() { return priorities_; }
  LYNX_Cons_PendingHandleEntry* currentPending() const { return current_; }
  LYNX_Cons_PendingHandleEntry* nextPending() const { return next_; }
  HandleList& active() { return active_; }

 private:
  bool tryToSendPauseOrResume(common::HandleInt* h, XnlMsg* request, bool priorityChanged,
                              bool reissueAll);
  void priorityMsgWhileTQenabled(uint16_t flags, common::HandleInt* h, bool priorityChanged);
  bool throttleLets(common::HandleInt* h) const;
  void moveActiveTo(LYNX_Cons_PendingHandleEntry* p);
  LYNX_Cons_PendingHandleEntry* nextOrNew();
  bool pauseSupported() const;
  void processSolicitedRefresh(XnlMsg* msg, bool final, unsigned n);
  // Every response but an update that goes out as it came.
  __attribute__((noinline)) void processOtherResponse(XnlMsg* msg, unsigned n);
  void sendPromotedRequest();

  HandleList active_;
  CompPriorityList priorities_;
  LYNX_Cons_PendingHandleEntry* current_ = nullptr;
  LYNX_Cons_PendingHandleEntry* next_ = nullptr;
  int state_ = 0;
  bool pausedOnWire_ = false;
  uint16_t requestFlags_ = 0;
  OwnedKey key_;
  XnlQos qos_{};
  XnlQos worstQos_{};
  OwnedKey lastRefreshKey_;
  friend class LYNX_Cons_PendingHandleEntry;
};

// The timer throttle's timer on the connection's notifier.
class LYNX_Cons_Request_ThrottleTimer : public common::ThrottleTimer, public KVTTimerCmd {
 public:
  explicit LYNX_Cons_Request_ThrottleTimer(LYNX_Cons_WatchList& wl);
  void activeTimer() override { activate(); }
  void deactivateTimer() override {
    if (isActive()) deactivate();
  }
  void setTimerOffset(long seconds, short milliseconds) override {
    setInterval(static_cast<int32_t>(seconds), milliseconds);
  }
  void processTimerEvent() override;
  common::ThrottleByTimerQueue* queue = nullptr;
};

// ---------------------------------------------------------------------------
class LYNX_Cons_WatchList {
 public:
  LYNX_Cons_WatchList(VEL_Cons_Connection* connection, logger::ComponentLogger& logger);
  ~LYNX_Cons_WatchList();
  LYNX_Cons_WatchList(const LYNX_Cons_WatchList&) = delete;
  LYNX_Cons_WatchList& operator=(const LYNX_Cons_WatchList&) = delete;

  void processConnectionUp();
  void processConnectionDown() { cleanup(); }
  void cleanup();
  bool processVELReqMsg(VELReqMsg* req, bool flag);
  bool processVELCloseReqMsg(VELCloseReqMsg* close);
  void processVELCloseAllReqMsg(VELCloseAllReqMsg* closeAll);
  void processVELReissueAllReqMsg(VELReissueAllReqMsg* reissue);
  bool processVELGenericMsg(VELGenericMsg* generic);
  // Routes a received message to its stream's entry. False when the
  // message belongs to the login stream (the caller's to handle); a message
  // of no open stream is logged and dropped.
  bool processLynxResponse(XnlMsg* msg, unsigned n) {
    if (!up_) return true;
    if (LYNX_Cons_RequestEntry* e = streams_.find(msg->msgBase.streamId)) {
      e->processLynxResponse(msg, n);
      return true;
    }
    return processUnrouted(msg);
  }
  // Called before a message is routed, with the `count` encoded messages
  // after it (at least one): asks for what routing them will read, one
  // stage per message so that each stage reads only what the one before
  // asked for - the fourth's index slot, the third's entry, the second's
  // client list, the next one's client handles. Reads only; every entry is
  // looked up afresh, so one that routing the current message ends is
  // never touched.
  void prefetchRouting(const XnlBuffer* ahead, size_t count) const;
  bool isStreamIdUsed(int32_t id) const;

  void registerRequestEntry(LYNX_Cons_RequestEntry* e, common::HandleInt* h);
  void unregisterRequestEntry(LYNX_Cons_RequestEntry* e);
  void registerHandle(LYNX_Cons_RequestEntry* e, common::HandleInt* h);
  void unregisterHandle(LYNX_Cons_RequestEntry* e, common::HandleInt* h);
  bool isHandleWatched(common::HandleInt* h) const;

  VEL_Cons_Connection& connection() const { return *connection_; }
  common::ThrottleEventQueue* throttleQueue() const { return throttle_.get(); }
  // Set up (size classes 64 to 4096 bytes) only when the connection reports
  // a buffer depth.
  LynxBufferedMsgPool& bufferPool() { return bufferPool_; }
  bool isUp() const { return up_; }
  size_t entryCount() const { return entries_.size(); }
  size_t handleCount() const { return handles_.size(); }
  const NamedMres& nameIndex() const { return names_; }
  // Settings as read.
  bool throttleEnabled() const { return throttleEnabled_; }
  bool timerThrottle() const { return throttleType_ == 1; }
  int32_t throttleMaxCount() const { return throttleMaxCount_; }
  int32_t throttleBatchCount() const { return throttleBatchCount_; }
  int32_t throttleTimerInterval() const { return throttleTimerInterval_; }
  int32_t throttleRequestsPerInterval() const { return throttleRequestsPerInterval_; }
  void log(uint32_t id, int severity, const char* a, const char* b = nullptr);

 private:
  void deliverGenericError(VELGenericMsg* generic, const char* text);
  // A message of no open stream: kept out of line, so routing each message
  // saves no registers for it.
  __attribute__((noinline)) bool processUnrouted(const XnlMsg* msg);

  VEL_Cons_Connection* connection_;
  std::vector<LYNX_Cons_RequestEntry*> sourceEntries_;
  bool up_ = false;
  std::unordered_map<int32_t, LYNX_Cons_RequestEntry*> entries_;
  // The same entries by stream id, for the routing of received messages.
  StreamIndex streams_;
  struct HandleCell {
    HandleRef handle;
    LYNX_Cons_RequestEntry* entry = nullptr;
  };
  std::unordered_map<common::HandleInt*, HandleCell> handles_;
  std::unique_ptr<LYNX_Cons_Request_ThrottleTimer> throttleTimer_;
  std::unique_ptr<common::ThrottleEventQueue> throttle_;
  uint8_t throttleType_ = 0;
  bool throttleEnabled_ = false;
  int32_t throttleMaxCount_ = 250;
  int32_t throttleBatchCount_ = 1;
  int32_t throttleTimerInterval_ = 50;
  int32_t throttleRequestsPerInterval_ = 100;
  logger::ComponentLogger* logger_ = nullptr;
  LynxBufferedMsgPool bufferPool_;
  NamedMres names_;
  friend class LYNX_Cons_RequestEntry;
};

inline VEL_Cons_Connection& LYNX_Cons_RequestEntry::connection() const {
  return wl_->connection();
}

}  // namespace sessionLayer
}  // namespace qmx
