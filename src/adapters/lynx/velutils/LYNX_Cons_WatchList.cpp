/*
 * Routes a consumer connection's item traffic: client requests come in, are offered to an existing
 * stream of the same name or given a new entry, and received messages find their entry by stream
 * id. The entries are held in several tables at once (by id twice, by name, and through their
 * clients' handles), and registerRequestEntry and unregisterRequestEntry keep these in step. The
 * tables fill only between processConnectionUp and cleanup, which the up_ flag marks. Closing or
 * reissuing can delete entries in mid-loop, so loops over entries work on copies and check each
 * one again before using it.
 */
#include "adapters/lynx/velutils/LYNX_Cons_WatchList.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "adapters/lynx/velutils/LYNX_Cons_Delivery.h"
#include "common/Context/Context.h"
#include "config/ConfigNode.h"
#include "connections/VEL/Connections/VEL_Cons_Connection.h"
#include "connections/VEL/EventsAndMessages/VELCmdErrorEvent.h"
#include "connections/VEL/EventsAndMessages/VELReqMsg.h"
#include "events/Event/EventSourceFactory.h"
#include "events/Event/EventSourceHandler.h"
#include "events/Event/HandOverBatch.h"
#include "foundation/Support/Util/Prefetch.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"
#include "session/VEL/VELRequestMsgs.h"

namespace qmx {
namespace sessionLayer {

namespace {
constexpr uint32_t kUnknownStreamId = 0x8000271Fu;
// How many messages ahead of the one being routed each stage of
// prefetchRouting runs; a stage reads what the one before asked for a
// message earlier, and handling a message takes longer than a load from
// memory, so one message apart is enough.
constexpr size_t kSlotAhead = 3;
// Calls advance one message at a time, so the message at ahead[3] in this call is at ahead[2] in
// the next, then at ahead[1] and ahead[0]. The stages need descending, distinct distances, or a
// stage would read memory that was not asked for beforehand.
constexpr size_t kEntryAhead = 2;
constexpr size_t kListAhead = 1;
}

// ---------------------------------------------------------------------------
// StreamIndex

void StreamIndex::place(int32_t id, LYNX_Cons_RequestEntry* e) {
  // Probing ends only at a free slot, which insert guarantees by keeping the array at most half
  // full. count_ is left alone here, so the same routine serves both a new id and the laying out
  // again of old ones.
  size_t i = home(id);
  while (slots_[i].entry != nullptr) i = (i + 1) & mask_;
  slots_[i].id = id;
  slots_[i].entry = e;
}

void StreamIndex::insert(int32_t id, LYNX_Cons_RequestEntry* e) {
  // With 16 slots the eighth id still fits (8 * 2 = 16), while the ninth (18 > 16) doubles the
  // array to 32. An empty array also takes this branch, so the first insert allocates.
  if ((count_ + 1) * 2 > slots_.size()) {
    // Grows by doubling (16 slots at first) and lays every id out again.
    std::vector<Slot> old;
    old.swap(slots_);
    const size_t n = old.empty() ? 16 : old.size() * 2;
    slots_.assign(n, Slot{});
    mask_ = n - 1;
    unsigned bits = 0;
    while ((size_t(1) << bits) < n) ++bits;
    // home takes the top bits of the 32-bit product: 16 slots give 4 bits and a shift of 28,
    // leaving values 0 to 15. mask_ and shift_ must both be set before place runs, as each id's
    // home depends on them.
    shift_ = 32 - bits;
    for (const Slot& s : old)
      if (s.entry != nullptr) place(s.id, s.entry);
  }
  // Placed after any growth, because the new array size changes the slot the id starts from.
  place(id, e);
  ++count_;
}

void StreamIndex::erase(int32_t id) {
  // Also covers the time before the first insert, when there is no slot array to index.
  if (count_ == 0) return;
  size_t i = home(id);
  while (slots_[i].entry != nullptr && slots_[i].id != id) i = (i + 1) & mask_;
  if (slots_[i].entry == nullptr) return;
  slots_[i] = Slot{};
  --count_;
  // The ids after the freed slot, up to the next free one, move back into
  // it when their own home lies at or before it, so that every look-up
  // still meets its id before a free slot.
  for (size_t j = (i + 1) & mask_; slots_[j].entry != nullptr; j = (j + 1) & mask_) {
    const size_t k = home(slots_[j].id);
    // True when home k lies after the hole i and no later than j, counted around the end of the
    // array. With the hole at 14 and an id at slot 1, home 15 stays, since its look-up never
    // crosses 14; home 14 moves, since its look-up would stop at the hole.
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    slots_[j] = Slot{};
    // The slot just vacated becomes the new hole, and the scan goes on from j until it meets a
    // free slot.
    i = j;
  }
}

void StreamIndex::clear() {
  // The array keeps its size, so mask_ and shift_ remain valid for the next insert.
  std::fill(slots_.begin(), slots_.end(), Slot{});
  count_ = 0;
}

// ---------------------------------------------------------------------------
// OwnedKey

void OwnedKey::assign(const XnlKey& from) {
  // Copies the plain fields, but for the moment also the source's two pointers; the lines below
  // replace them with this object's own bytes.
  key = from;
  // A null data pointer counts as empty whatever length comes with it.
  name.assign(from.name.data, from.name.data + (from.name.data != nullptr ? from.name.length : 0));
  attributes.assign(from.opaque.data,
                    from.opaque.data + (from.opaque.data != nullptr ? from.opaque.length : 0));
  // The pointers lead into the vectors of this object, so a change to name or attributes must be
  // followed by setting them again. An empty vector gives a null pointer and length 0.
  key.name = XnlBuffer{static_cast<uint32_t>(name.size()), name.empty() ? nullptr : name.data()};
  key.opaque = XnlBuffer{static_cast<uint32_t>(attributes.size()),
                         attributes.empty() ? nullptr : attributes.data()};
}

// ---------------------------------------------------------------------------
// NamedMres

void NamedMres::put(LYNX_Cons_MultiRequestEntry* entry, const XnlBuffer& name) {
  // An empty name runs through no character and is stored at the root itself.
  Node* n = &root_;
  for (uint32_t i = 0; i < name.length; ++i) {
    const signed char c = static_cast<signed char>(name.data[i]);
    // Finds either the child for this character or the place where it belongs, so one search
    // serves both cases and keeps the children sorted. As a signed byte, 0xE9 is -23 and comes
    // before 'A'.
    auto it = std::find_if(n->children.begin(), n->children.end(),
                           [c](const std::unique_ptr<Node>& k) { return k->c >= c; });
    if (it == n->children.end() || (*it)->c != c) {
      auto node = std::make_unique<Node>();
      node->c = c;
      it = n->children.insert(it, std::move(node));
    }
    n = it->get();
  }
  // Putting the same entry under the same name twice leaves a single occurrence, so one remove is
  // enough.
  if (std::find(n->entries.begin(), n->entries.end(), entry) == n->entries.end())
    n->entries.push_back(entry);
}

// The name must equal the one given to put, since it alone leads to the node. On false the trie is
// unchanged.
bool NamedMres::remove(LYNX_Cons_MultiRequestEntry* entry, const XnlBuffer& name) {
  // The path from the root, so emptied nodes can be pruned on the way back.
  std::vector<Node*> path{&root_};
  for (uint32_t i = 0; i < name.length; ++i) {
    const signed char c = static_cast<signed char>(name.data[i]);
    Node* n = path.back();
    auto it = std::find_if(n->children.begin(), n->children.end(),
                           [c](const std::unique_ptr<Node>& k) { return k->c == c; });
    if (it == n->children.end()) return false;
    path.push_back(it->get());
  }
  Node* last = path.back();
  auto e = std::find(last->entries.begin(), last->entries.end(), entry);
  if (e == last->entries.end()) return false;
  last->entries.erase(e);
  // Stops at the first node still in use: removing "ABC" while "AB" has an entry frees only the
  // node for C. The root, at index 0, is never freed.
  for (size_t i = path.size() - 1; i > 0; --i) {
    Node* n = path[i];
    if (!n->entries.empty() || !n->children.empty()) break;
    Node* parent = path[i - 1];
    parent->children.erase(
        std::find_if(parent->children.begin(), parent->children.end(),
                     [n](const std::unique_ptr<Node>& k) { return k.get() == n; }));
  }
  return true;
}

// The result points into the trie, so a later put or remove can change or free the list; callers
// that may cause one take a copy first. If only "AB" is stored, looking up "A" reaches a node but
// answers null.
const std::vector<LYNX_Cons_MultiRequestEntry*>* NamedMres::find(const XnlBuffer& name) const {
  const Node* n = &root_;
  for (uint32_t i = 0; i < name.length; ++i) {
    const signed char c = static_cast<signed char>(name.data[i]);
    auto it = std::find_if(n->children.begin(), n->children.end(),
                           [c](const std::unique_ptr<Node>& k) { return k->c == c; });
    if (it == n->children.end()) return nullptr;
    n = it->get();
  }
  return n->entries.empty() ? nullptr : &n->entries;
}

void NamedMres::removeAll() {
  root_.children.clear();
  root_.entries.clear();
}

void NamedMres::walk(const Node& n, std::vector<LYNX_Cons_MultiRequestEntry*>& out) {
  out.insert(out.end(), n.entries.begin(), n.entries.end());
  for (const auto& k : n.children) walk(*k, out);
}

// The result is a separate list of plain pointers: it stays iterable while the trie changes, but
// an entry in it may have been deleted since.
std::vector<LYNX_Cons_MultiRequestEntry*> NamedMres::walk() const {
  std::vector<LYNX_Cons_MultiRequestEntry*> out;
  walk(root_, out);
  return out;
}

size_t NamedMres::count(const Node& n) {
  // Counts the node itself, so an empty trie has a count of 1 for its root.
  size_t c = 1;
  for (const auto& k : n.children) c += count(*k);
  return c;
}

size_t NamedMres::nodeCount() const { return count(root_); }

// ---------------------------------------------------------------------------
// CompPriorityList

bool CompPriorityList::addPriorityInfo(common::HandleInt* h, unsigned cls, unsigned count) {
  const uint8_t beforeClass = topClass();
  const uint16_t beforeCount = topCount();
  // One element per call, even for a handle that is already listed; removePriorityInfo takes out
  // one element in turn.
  handles_.push_back(h);
  auto it =
      std::find_if(cells_.begin(), cells_.end(), [cls](const Cell& c) { return c.cls >= cls; });
  // Clients of one class share a cell: with (1, 5) and (2, 3) present, adding (1, 4) makes class 1
  // hold 9, but the top stays (2, 3) and the answer is false.
  if (it != cells_.end() && it->cls == cls) {
    it->count = static_cast<uint16_t>(it->count + count);
  } else {
    cells_.insert(it, Cell{static_cast<uint8_t>(cls), static_cast<uint16_t>(count)});
  }
  return topClass() != beforeClass || topCount() != beforeCount;
}

bool CompPriorityList::removePriorityInfo(common::HandleInt* h, unsigned cls, unsigned count) {
  auto hit = std::find(handles_.begin(), handles_.end(), h);
  // A handle that was never added must not reduce the sums of the others.
  if (hit == handles_.end()) return false;
  const uint8_t beforeClass = topClass();
  const uint16_t beforeCount = topCount();
  handles_.erase(hit);
  auto it =
      std::find_if(cells_.begin(), cells_.end(), [cls](const Cell& c) { return c.cls >= cls; });
  if (it != cells_.end() && it->cls == cls) {
    // A class left with nothing is removed, because topClass reads the last cell and would
    // otherwise still report it.
    if (it->count <= count) {
      cells_.erase(it);
    } else {
      it->count = static_cast<uint16_t>(it->count - count);
    }
  }
  return topClass() != beforeClass || topCount() != beforeCount;
}

// The class and count given as old must be those the handle was added with, as the list keeps only
// sums and cannot look them up.
bool CompPriorityList::updatePriorityInfo(common::HandleInt* h, unsigned oldCls, unsigned oldCount,
                                          unsigned cls, unsigned count) {
  if (oldCls == cls && oldCount == count) return false;
  // The top is compared across both steps, not after each one. With (2, 1) and (1, 4) present,
  // moving the first client to (1, 2) changes the top from (2, 1) to (1, 6).
  const uint8_t beforeClass = topClass();
  const uint16_t beforeCount = topCount();
  removePriorityInfo(h, oldCls, oldCount);
  addPriorityInfo(h, cls, count);
  return topClass() != beforeClass || topCount() != beforeCount;
}

// ---------------------------------------------------------------------------
// Timers

void LYNX_Cons_ResponseTimerCmd::startMs(long ms) {
  // A running timer keeps its first deadline, and -1 means no timer is wanted.
  if (isActive() || ms == -1 || eventNotifier == nullptr) return;
  setIntervalMs(static_cast<int32_t>(ms));
  activate();
}

LYNX_Cons_Request_ThrottleTimer::LYNX_Cons_Request_ThrottleTimer(LYNX_Cons_WatchList& wl)
    : KVTTimerCmd(nullptr) {
  // The base is built without a notifier, and the connection's own is set here, before anything
  // can activate the timer.
  eventNotifier = wl.connection().getNotifier();
}

void LYNX_Cons_Request_ThrottleTimer::processTimerEvent() {
  // queue is filled in only after construction, because the queue itself needs the timer to be
  // built first.
  if (queue != nullptr) queue->sendBatch();
}

// ---------------------------------------------------------------------------
// The watch list

LYNX_Cons_WatchList::LYNX_Cons_WatchList(VEL_Cons_Connection* connection, logger::ComponentLogger&)
    : connection_(connection) {
  logger_ = connectionsLogger();
  if (connection_ != nullptr && connection_->getBufferDepthConfig() != 0) {
    static const int kSizes[] = {64, 128, 256, 512, 1024, 2048, 4096};
    bufferPool_.init(kSizes, sizeof kSizes / sizeof kSizes[0], 25, 100);
  }
  const config::ConfigTree* tree = connection_ != nullptr ? connection_->getConfigTree() : nullptr;
  // Without a configuration throttleEnabled_ keeps its initial false, so requests go without a
  // throttle queue.
  if (tree == nullptr) return;
  throttleEnabled_ = tree->getChildAsBool(common::QMX_String("throttleEnabled"), true);
  if (!throttleEnabled_) return;
  common::QMX_String type =
      tree->getChildAsString(common::QMX_String("throttleType"), common::QMX_String("count"));
  // Compared without regard to case; any value other than "timer" selects the count throttle.
  if (strcasecmp(type.c_str(), "timer") == 0) {
    throttleType_ = 1;
    throttleTimerInterval_ = tree->getChildAsLong(common::QMX_String("throttleTimerInterval"), 50);
    // A setting below 1 falls back to the default, so an interval of 0 becomes 50. The other
    // throttle settings follow the same rule.
    if (throttleTimerInterval_ < 1) throttleTimerInterval_ = 50;
    throttleRequestsPerInterval_ =
        tree->getChildAsLong(common::QMX_String("throttleRequestsPerInterval"), 100);
    if (throttleRequestsPerInterval_ < 1) throttleRequestsPerInterval_ = 100;
  } else {
    throttleType_ = 0;
    throttleMaxCount_ = tree->getChildAsLong(common::QMX_String("throttleMaxCount"), 250);
    if (throttleMaxCount_ < 1) throttleMaxCount_ = 250;
    throttleBatchCount_ = tree->getChildAsLong(common::QMX_String("throttleBatchCount"), 1);
    if (throttleBatchCount_ < 1) throttleBatchCount_ = 1;
  }
}

LYNX_Cons_WatchList::~LYNX_Cons_WatchList() {
  // Runs while the logger and all members still exist, since deleting entries calls back into this
  // object.
  cleanup();
  if (logger_ != nullptr) logger_->destroy();
}

void LYNX_Cons_WatchList::log(uint32_t id, int severity, const char* a, const char* b) {
  if (logger_ != nullptr)
    logger_->log(id, static_cast<common::CommonErrorSeverityType>(severity), a, b);
}

void LYNX_Cons_WatchList::processConnectionUp() {
  // An up that follows another up without a down in between also starts from empty tables.
  cleanup();
  up_ = true;
  if (!throttleEnabled_) return;
  if (throttleType_ == 1) {
    // The timer comes first because the queue takes a reference to it; the pointer back to the
    // queue is set once both exist.
    throttleTimer_.reset(new LYNX_Cons_Request_ThrottleTimer(*this));
    auto* q = new common::ThrottleByTimerQueue(throttleTimerInterval_, throttleRequestsPerInterval_,
                                               *throttleTimer_, nullptr);
    throttle_.reset(q);
    throttleTimer_->queue = q;
  } else {
    throttle_.reset(
        new common::ThrottleByCountQueue(throttleMaxCount_, throttleBatchCount_, nullptr));
  }
}

void LYNX_Cons_WatchList::cleanup() {
  if (!up_) return;
  // Cleared before anything is deleted, so that registerRequestEntry and registerHandle refuse new
  // entries during the teardown and a nested cleanup returns at once.
  up_ = false;
  // The tables are detached first: the entries' destructors call back and
  // find nothing left to unregister.
  std::unordered_map<int32_t, LYNX_Cons_RequestEntry*> entries;
  entries.swap(entries_);
  streams_.clear();
  std::unordered_map<common::HandleInt*, HandleCell> handles;
  handles.swap(handles_);
  if (throttleTimer_) throttleTimer_->deactivateTimer();
  // Deleted after the entries, which take their tasks out of it.
  std::unique_ptr<common::ThrottleEventQueue> throttle = std::move(throttle_);
  std::unique_ptr<LYNX_Cons_Request_ThrottleTimer> timer = std::move(throttleTimer_);
  // Waiting tasks are unlinked before their entries go.
  if (throttle) throttle->cancelAllWaitingActions();
  for (auto& e : entries) delete e.second;
  // The list's own references to the client handles are dropped only after the entries are
  // deleted.
  handles.clear();
  names_.removeAll();
}

// False means the request was not accepted: the connection is down, the message is missing or not
// a request, it has no handle, or copying it failed. The caller's message is left as it was, as
// entries work on a copy.
bool LYNX_Cons_WatchList::processVELReqMsg(VELReqMsg* req, bool flag) {
  if (!up_ || req == nullptr || req->getEncodedMsg() == nullptr) return false;
  const XnlMsg* wire = req->getEncodedMsg()->getLynxMsg();
  if (wire == nullptr || wire->msgBase.mClass != LYNX_MC_REQUEST) return false;
  common::HandleInt* h = req->getHandleIntPtr().get();
  if (h == nullptr) return false;
  XnlMsg* copy = lynxCopyMsg(wire, LYNX_COPY_ALL, 0, nullptr);
  if (copy == nullptr) return false;
  setHandleVersion(h, connection_->getMajorVersion(), connection_->getMinorVersion());
  // Dictionary requests, and all requests under a simple watch list, skip the search for an
  // existing entry and go straight to create.
  if (!connection_->getSimpleWatchList() && copy->msgBase.mType != XNL_MT_DICTIONARY) {
    if (const auto* list = names_.find(copy->requestMsg.requestKey.name)) {
      // A copy of the list: an entry that takes the request may change it.
      std::vector<LYNX_Cons_MultiRequestEntry*> candidates = *list;
      for (LYNX_Cons_MultiRequestEntry* e : candidates) {
        // The first entry that accepts ends the search; a refusal leaves the copy to be offered to
        // the next one and finally to create.
        if (e->tryAddRequest(h, copy, flag, false)) return true;
      }
    }
  }
  setHandleRequestFlags(h, copy->requestMsg.requestFlags);
  LYNX_Cons_RequestEntry::create(this, h, copy);
  return true;
}

// A multi-request entry must have its key set by now, and the name must stay the same until
// unregisterRequestEntry, which finds the trie node by it.
void LYNX_Cons_WatchList::registerRequestEntry(LYNX_Cons_RequestEntry* e, common::HandleInt* h) {
  if (!up_) return;
  registerHandle(e, h);
  // An id already in use keeps its first entry. This also upholds the rule of StreamIndex::insert
  // that the id is not in yet; the handle has been registered by then all the same.
  if (entries_.count(e->streamId()) != 0) return;
  entries_[e->streamId()] = e;
  streams_.insert(e->streamId(), e);
  if (e->isMultiRequestEntry())
    names_.put(static_cast<LYNX_Cons_MultiRequestEntry*>(e), e->getKey()->name);
  if (e->domainType() == XNL_MT_SOURCE &&
      std::find(sourceEntries_.begin(), sourceEntries_.end(), e) == sourceEntries_.end())
    sourceEntries_.push_back(e);
}

void LYNX_Cons_WatchList::unregisterRequestEntry(LYNX_Cons_RequestEntry* e) {
  if (e->isMultiRequestEntry())
    names_.remove(static_cast<LYNX_Cons_MultiRequestEntry*>(e), e->getKey()->name);
  auto it = entries_.find(e->streamId());
  // Checks the entry as well as the id, so that an entry whose id was refused at registration does
  // not remove the one that holds it. Both id tables change together.
  if (it != entries_.end() && it->second == e) {
    entries_.erase(it);
    streams_.erase(e->streamId());
  }
  sourceEntries_.erase(std::remove(sourceEntries_.begin(), sourceEntries_.end(), e),
                       sourceEntries_.end());
}

void LYNX_Cons_WatchList::registerHandle(LYNX_Cons_RequestEntry* e, common::HandleInt* h) {
  if (!up_ || h == nullptr) return;
  auto it = handles_.find(h);
  if (it == handles_.end()) {
    HandleCell cell;
    cell.handle = HandleRef(h);
    cell.entry = e;
    // Holds a reference to the handle for as long as the cell exists.
    handles_.emplace(h, cell);
  } else if (it->second.entry == nullptr) {
    // A handle belongs to the first entry that registered it; a later one takes over only a cell
    // without an entry.
    it->second.entry = e;
  }
}

void LYNX_Cons_WatchList::unregisterHandle(LYNX_Cons_RequestEntry* e, common::HandleInt* h) {
  auto it = handles_.find(h);
  // A cell that belongs to another entry stays, so an entry cannot drop a client it does not own.
  if (it != handles_.end() && (it->second.entry == e || it->second.entry == nullptr))
    handles_.erase(it);
}

bool LYNX_Cons_WatchList::isHandleWatched(common::HandleInt* h) const {
  return handles_.count(h) != 0;
}

bool LYNX_Cons_WatchList::isStreamIdUsed(int32_t id) const { return entries_.count(id) != 0; }

bool LYNX_Cons_WatchList::processVELCloseReqMsg(VELCloseReqMsg* close) {
  if (!up_) return false;
  common::HandleInt* h = close->getHandleIntPtr().get();
  auto it = handles_.find(h);
  // A handle that is no longer watched counts as closed already, so the answer is true. False is
  // kept for a connection that is down.
  if (it == handles_.end() || it->second.entry == nullptr) return true;
  LYNX_Cons_RequestEntry* e = it->second.entry;
  // Service id 0 matches any entry; with another value, a close for a different service is ignored
  // and still answered with true.
  if (close->_serviceId != 0 && close->_serviceId != e->serviceId()) return true;
  // The close's own message: the entry may copy its extended header.
  XnlMsg* wire = const_cast<XnlMsg*>(close->getLynxMsg());
  // Closing may delete the entry and drop the watch list's reference, so one is held here until
  // the call returns.
  HandleRef keep(h);
  e->processCloseRequest(h, close->_closeFlag, wire);
  return true;
}

void LYNX_Cons_WatchList::processVELCloseAllReqMsg(VELCloseAllReqMsg* closeAll) {
  if (!up_) return;
  // Ids are collected rather than iterators or pointers, because a close can erase map elements
  // and delete entries; each id is then looked up again.
  std::vector<int32_t> ids;
  ids.reserve(entries_.size());
  for (auto& e : entries_) ids.push_back(e.first);
  XnlMsg* wire = const_cast<XnlMsg*>(closeAll->getLynxMsg());
  for (int32_t id : ids) {
    auto it = entries_.find(id);
    if (it == entries_.end()) continue;  // gone with an earlier one
    it->second->processCloseRequest(closeAll->getEventSourceHandlerPtr(), true, wire);
  }
}

void LYNX_Cons_WatchList::processVELReissueAllReqMsg(VELReissueAllReqMsg* reissue) {
  if (!up_ || reissue->getLynxMsg() == nullptr) return;
  // The name index holds only multi-request entries, so single ones get no reissue from here.
  for (LYNX_Cons_MultiRequestEntry* e : names_.walk()) {
    // An earlier reissue may have ended this one.
    bool live = false;
    // Compares addresses without reading through e, which may already be deleted; asking it for
    // its stream id to speed up the search would not be possible. The cost is one pass over all
    // entries per multi-request entry.
    for (auto& x : entries_)
      if (x.second == e) live = true;
    if (live) e->fanoutReissueMsg(reissue->getEventSourceHandlerPtr(), reissue->getLynxMsg());
  }
}

// On false the client has been sent an error event where one could be delivered, whether the
// connection was down or no entry took the message.
bool LYNX_Cons_WatchList::processVELGenericMsg(VELGenericMsg* generic) {
  if (!up_) {
    deliverGenericError(generic,
                        "No watch list available for processing VELGenericMsg.  This may be due to "
                        "the connection being down.");
    return false;
  }
  common::HandleInt* h = generic->getHandleIntPtr().get();
  XnlMsg* wire = const_cast<XnlMsg*>(generic->getLynxMsg());
  if (h != nullptr && wire != nullptr) {
    const common::QMX_String& item = h->getItemName();
    // Borrows the item name's characters without copying them; the cast only satisfies the buffer
    // type, as find just reads them.
    XnlBuffer name{static_cast<uint32_t>(item.length()), const_cast<char*>(item.c_str())};
    if (const auto* list = names_.find(name)) {
      // Copied for the same reason as in processVELReqMsg: the list lives inside the trie.
      std::vector<LYNX_Cons_MultiRequestEntry*> candidates = *list;
      for (LYNX_Cons_MultiRequestEntry* e : candidates)
        if (e->trySendGenericMsg(h, wire)) return true;
    }
  }
  deliverGenericError(generic,
                      "Problem sending VELGenericMsg.  This may be an issue related to the "
                      "connection or the item may not exist in the internal watch list. ");
  return false;
}

void LYNX_Cons_WatchList::deliverGenericError(VELGenericMsg* generic, const char* text) {
  common::HandleInt* h = generic->getHandleIntPtr().get();
  if (h == nullptr) return;
  common::EventSourceHandler* esh = h->getEventSourceHandler();
  common::EventSourceFactory* session = esh != nullptr ? esh->getEventSourceFactoryPtr() : nullptr;
  // With no session to post to, or a handle no longer active, the error is dropped silently.
  if (session == nullptr || !h->isActive()) return;
  if (!generic->_pCmd) return;  // an error event always carries the command
  auto* event = new VELCmdErrorEventImplMsg(VELCmdErrorEventImplMsg::VELConsumerCmdErrorEnum);
  support::SmartPtr<common::HandleInt> ref(h);
  event->setHandleInt(ref);
  event->setEventSourceHandler(esh);
  // The command id and closure are handed back so that the client can match the error to what it
  // submitted.
  event->setCmdID(generic->_cmdId);
  event->setSubmitClosure(generic->_closure);
  event->setCmd(*generic->_pCmd);
  VELErrorStatus status;
  status.setState(VELErrorStatus::StateFailed);
  status.setStatusCode(VELErrorStatus::StatusCodeRefused);
  status.setStatusText(common::QMX_String(text));
  event->setStatus(status);
  common::HandOverBatch::put(session, event);
}

// Expects count to be at least 1, since ahead[0] is read without a check. With fewer messages
// waiting the far stages are skipped: a count of 2 runs only the list and handle stages.
void LYNX_Cons_WatchList::prefetchRouting(const XnlBuffer* ahead, size_t count) const {
  if (!up_ || streams_.size() == 0) return;
  if (count > kSlotAhead) streams_.prefetch(lynxPeekStreamId(&ahead[kSlotAhead]));
  if (count > kEntryAhead) {
    if (const LYNX_Cons_RequestEntry* e = streams_.find(lynxPeekStreamId(&ahead[kEntryAhead]))) {
      const char* p = reinterpret_cast<const char*>(e);
      support::prefetchRead(p);
      support::prefetchRead(p + 64);
      // An entry need not start on a cache line: 128 bytes from offset 16 span three 64-byte
      // lines, and p + 127 reaches the last. For an aligned entry it merely repeats the second
      // line.
      support::prefetchRead(p + 127);
    }
  }
  if (count > kListAhead) {
    if (const LYNX_Cons_RequestEntry* e = streams_.find(lynxPeekStreamId(&ahead[kListAhead])))
      e->prefetchDelivery(false);
  }
  if (const LYNX_Cons_RequestEntry* e = streams_.find(lynxPeekStreamId(&ahead[0])))
    e->prefetchDelivery(true);
}

bool LYNX_Cons_WatchList::processUnrouted(const XnlMsg* msg) {
  const uint8_t c = msg->msgBase.mClass;
  // Only these four classes on the login domain are passed back to the caller with false. A login
  // message of another class is logged and dropped like one for an unknown stream, and true tells
  // the caller it is finished with.
  if ((c == LYNX_MC_REFRESH || c == LYNX_MC_STATUS || c == LYNX_MC_UPDATE || c == LYNX_MC_CLOSE) &&
      msg->msgBase.mType == XNL_MT_LOGIN)
    return false;
  std::string id = "stream id = " + std::to_string(msg->msgBase.streamId);
  log(kUnknownStreamId, 2, connection_->getComponentName().getName().c_str(), id.c_str());
  return true;
}

}  // namespace sessionLayer
}  // namespace qmx
