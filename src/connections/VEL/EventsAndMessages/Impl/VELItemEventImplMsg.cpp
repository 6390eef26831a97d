/*
 * Carries one wire message to the application as an item event and decodes it only when getMsg()
 * is first called. Holders share the one object by reference count: clone() adds a reference, and
 * the destroy() that drops the last one runs dispose(). That empties the event and gives it back
 * to the pool it was bound to, or deletes it when it has none. While a delivery run is dropping
 * events, they gather in a thread-local batch, so that neighbours from one pool go back in a
 * single step.
 */
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"

#include "connections/VEL/EventsAndMessages/Impl/VELPooledMsgs.h"
#include "events/Event/DeliveryRun.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

using message::RespMsgInt;

namespace {

// The dispatching thread's item events on their way back to their pools
// (see DeliveryRun), in the order they were let go of.
class GiveBackRun {
 public:
  static constexpr int32_t kCapacity = 64;

  // Flushes what is still waiting when the thread ends, since the batch is thread-local.
  ~GiveBackRun() { end(); }
  // False when the thread can open no run now: give back at once.
  bool add(VELItemEventImplMsg* m) {
    // Only the first event of a batch enlists the flush callback. The 64th event flushes at once
    // and sets the count to 0, so a 65th enlists again.
    if (count_ == 0 && !common::DeliveryRun::enlist(&endThreadRun)) return false;
    msgs_[count_++] = m;
    if (count_ == kCapacity) end();
    return true;
  }
  // With an empty batch n is 0 and the loop in giveBackRun() does nothing, so a second flush has
  // no effect.
  void end() {
    const int32_t n = count_;
    count_ = 0;
    VELItemEventImplMsg::giveBackRun(msgs_, n);
  }

 private:
  static void endThreadRun();

  VELItemEventImplMsg* msgs_[kCapacity];
  int32_t count_ = 0;
};

thread_local GiveBackRun t_giveBackRun;

void GiveBackRun::endThreadRun() { t_giveBackRun.end(); }

}  // namespace

VELItemEvent::~VELItemEvent() {
  // The implementation's destructor runs first and leaves this pointer null, so the message is not
  // deleted twice.
  delete _pDecodedMsg;
  _pDecodedMsg = nullptr;
}

const common::Msg& VELItemEvent::getMsg() const {
  if (_pDecodedMsg != nullptr) return *_pDecodedMsg;
  // The encoded message and the pools live in the implementation class, so this event must be part
  // of a VELItemEventImplMsg.
  const auto* self = static_cast<const VELItemEventImplMsg*>(this);
  // Without a wire message the slot still gets an undecoded RespMsgInt, so the dereference below
  // holds. The result is kept for later calls, and the reference lasts until the event is emptied
  // or deleted.
  velpooled::decode<RespMsgInt, message::RespMsgTranslator>(self->_pEncodedMsg, self->wireMsg(),
                                                            self->_pRespMsgPool,
                                                            self->_pGenericMsgPool, _pDecodedMsg);
  return *_pDecodedMsg;
}

VELItemEventImplMsg::VELItemEventImplMsg() : ConnectionReplyEventMsg(VELItemEventImplMsgEnum) {}

VELItemEventImplMsg::~VELItemEventImplMsg() {
  if (_pEncodedMsg != nullptr) _pEncodedMsg->destroy();
  _pEncodedMsg = nullptr;
  // Deleted here, not given back to its pool. After dispose() it is already null.
  delete _pDecodedMsg;
  _pDecodedMsg = nullptr;
  // A message deleted while out (not through dispose) still gives back its
  // count on the pool's core.
  if (_out && _pPool != nullptr) _pPool->release();
}

VELItemEventImplMsg* VELItemEventImplMsg::create() {
  VELItemEventImplMsg* m = new VELItemEventImplMsg();
  m->setCreationTime();
  return m;
}

void VELItemEventImplMsg::bindToPool(VELEventMsgPoolCore<VELItemEventImplMsg>* core,
                                     message::RespMsgIntPool* respPool,
                                     message::GenericMsgIntPool* genericPool) {
  // Set on every hand-out, before the early return, because dispose() clears it each time the
  // event goes back.
  _out = true;
  if (_pPool != nullptr) return;  // bound on its first hand-out, for good
  _pPool = core;
  _pRespMsgPool = respPool;
  _pGenericMsgPool = genericPool;
}

// Null in two cases: there is no wrapper, or the wrapper was kept by emptyEncodedMsg() with its
// message taken out.
const XnlMsg* VELItemEventImplMsg::wireMsg() const {
  return _pEncodedMsg != nullptr ? _pEncodedMsg->getLynxMsg() : nullptr;
}

void VELItemEventImplMsg::giveBackDecodedMsg() {
  velpooled::giveBack<message::RespMsg, RespMsgInt>(_pDecodedMsg, _pRespMsgPool, _pGenericMsgPool);
}

void VELItemEventImplMsg::emptyEncodedMsg() {
  // The limit is 2048: a wrapper whose copy block is 3000 is destroyed and the pointer becomes
  // null, while one of 1500 stays with its block for the next message.
  velpooled::emptyEncoded(_pEncodedMsg, velpooled::kKeptResponseBlock);
}

// Empties the event while its holder keeps it. Unlike dispose(), it leaves the connection pointer
// and the pool state alone.
void VELItemEventImplMsg::cleanup() {
  giveBackDecodedMsg();
  handle_.release();
  setHandlePtr(nullptr);
  setLastEventFromEventStream(false);
  emptyEncodedMsg();
}

// Everything is emptied before the event goes back, because from then on another taker may own it.
void VELItemEventImplMsg::dispose() {
  giveBackDecodedMsg();
  handle_.release();
  setConnectionPtr(nullptr);
  setHandlePtr(nullptr);
  setLastEventFromEventStream(false);
  emptyEncodedMsg();
  if (_pPool == nullptr) {
    delete this;
    return;
  }
  if (!_out) return;  // already idle in its pool
  VELEventMsgPoolCore<VELItemEventImplMsg>* core = _pPool;
  // Cleared before the return: the pool may delete the event, and a destructor that still saw _out
  // set would release the core's count a second time.
  _out = false;
  // A batched event still holds its count on the core, which giveBackRun() drops later, so the
  // core stays alive while the event waits.
  if (common::DeliveryRun::dropping() && t_giveBackRun.add(this)) return;
  core->giveBack(this);  // `this` may be taken or deleted from here on
}

void VELItemEventImplMsg::giveBackRun(VELItemEventImplMsg* const* msgs, int32_t n) {
  // Each stretch of one pool's events goes back in one step; the next
  // stretch's pool is read before this one's events may be taken again.
  for (int32_t i = 0; i < n;) {
    VELEventMsgPoolCore<VELItemEventImplMsg>* core = msgs[i]->_pPool;
    int32_t j = i + 1;
    while (j < n && msgs[j]->_pPool == core) ++j;
    // For events of pools A, A, B this passes two events to A, then one to B. Only neighbours are
    // joined, so A, B, A takes three calls.
    core->giveBackRun(msgs + i, j - i);
    i = j;
  }
}

// Returns this same object with one more reference, so the decoded message is shared and each
// clone needs its own destroy().
common::Event* VELItemEventImplMsg::clone() const {
  auto* self = const_cast<VELItemEventImplMsg*>(this);
  self->incrementReference();
  return self;
}

void VELItemEventImplMsg::destroy() {
  if (decrementReference() == 0) dispose();
}

// handle_ holds the reference and the handle pointer set below mirrors it, so the two must change
// together.
void VELItemEventImplMsg::setHandleInt(SmartPtr<HandleInt>& handle) {
  if (&handle != &handle_) handle_ = handle;
  setHandlePtr(handle_.get());
}

void VELItemEventImplMsg::adoptHandleInt(HandleInt* handle) {
  handle_ = SmartPtr<HandleInt>::adopt(handle);
  setHandlePtr(handle);
}

EventSourceHandler* VELItemEventImplMsg::getEventSourceHandlerPtr() const {
  HandleInt* h = getHandleInt();
  return h != nullptr ? h->getEventSourceHandler() : nullptr;
}

// Holders share this event through clone(); a request for a separate copy is reported as an
// internal failure.
common::EventMsg* VELItemEventImplMsg::cloneEventMsg() const {
  __QMX_ProblemReport("QMX Internal failure", "VELItemEventImplMsg cannot be cloned",
                      qmxSourcePath(__FILE__), __LINE__, 1, 1, 0, nullptr);
}

void VELItemEventImplMsg::setLynxMsg(const XnlMsg* msg, bool copy) {
  // A wrapper is made only on first use or after an oversized one was dropped; otherwise the kept
  // one is filled again.
  if (_pEncodedMsg == nullptr) {
    _pEncodedMsg = message::LynxEncodedMsg::create(msg, copy);
  } else {
    _pEncodedMsg->setLynxMsg(msg, copy);
  }
}

XnlKey* VELItemEventImplMsg::getLynxKey() const {
  XnlMsg* w = const_cast<XnlMsg*>(wireMsg());
  if (w == nullptr) return nullptr;
  // The class decides which member of the message may be read, and the flag whether its key is
  // present. The pointer leads into the wire message, so it is good only while that message stays
  // in place.
  switch (w->msgBase.mClass) {
    case LYNX_MC_REFRESH:
      return (w->refreshMsg.refreshFlags & LYNX_REFRESH_HAS_KEY) ? &w->refreshMsg.refreshKey
                                                                 : nullptr;
    case LYNX_MC_STATUS:
      return (w->statusMsg.statusFlags & LYNX_STATUS_HAS_KEY) ? &w->statusMsg.statusKey : nullptr;
    case LYNX_MC_UPDATE:
      return (w->updateMsg.updateFlags & LYNX_UPDATE_HAS_KEY) ? &w->updateMsg.updateKey : nullptr;
    default:
      return nullptr;
  }
}

XnlState* VELItemEventImplMsg::getState() const {
  XnlMsg* w = const_cast<XnlMsg*>(wireMsg());
  if (w == nullptr) return nullptr;
  // A refresh has a state without any flag, a status only with its flag, and other classes have
  // none.
  if (w->msgBase.mClass == LYNX_MC_REFRESH) return &w->refreshMsg.state;
  if (w->msgBase.mClass == LYNX_MC_STATUS && (w->statusMsg.statusFlags & LYNX_STATUS_HAS_STATE))
    return &w->statusMsg.state;
  return nullptr;
}

bool VELItemEventImplMsg::hasGroupId() const {
  const XnlMsg* w = wireMsg();
  if (w == nullptr) return false;
  if (w->msgBase.mClass == LYNX_MC_REFRESH) return true;
  return w->msgBase.mClass == LYNX_MC_STATUS &&
         (w->statusMsg.statusFlags & LYNX_STATUS_HAS_GROUP_ID) != 0;
}

const XnlBuffer* VELItemEventImplMsg::getGroupId() const {
  if (!hasGroupId()) return nullptr;
  // A group set on the wrapper wins over the one in the wire message. hasGroupId() was true, so
  // the wrapper exists and the class is refresh or status.
  if (_pEncodedMsg->getItemGroup().length != 0) return &_pEncodedMsg->getItemGroup();
  const XnlMsg* w = wireMsg();
  return w->msgBase.mClass == LYNX_MC_REFRESH ? &w->refreshMsg.groupId : &w->statusMsg.groupId;
}

}  // namespace sessionLayer
}  // namespace qmx
