/*
 * Carries a consumer's request to a provider application, together with the token used to answer
 * it. The wire message is decoded on the first getMsg() call. References are counted on the shared
 * object, and the last destroy() empties it, drops its pin on the token, and returns it to its
 * pool or deletes it. cloneEventMsg() instead builds a separate event that belongs to no pool but
 * pins the same token.
 */
#include "connections/VEL/EventsAndMessages/VELSolicitedItemEventImplMsg.h"

#include <memory>

#include "connections/VEL/Connections/LYNXTokens.h"
#include "connections/VEL/EventsAndMessages/Impl/VELPooledMsgs.h"

namespace qmx {
namespace sessionLayer {

using message::ReqMsgInt;

namespace {

// What an event without a token answers: closed, so every answer on it is
// dropped. Never written: the provider drops answers on a closed token
// before it writes anything.
LYNXRequestToken& noRequestToken() {
  // Made on first use and never deleted, so the reference stays valid for events that live until
  // the program ends.
  static LYNXRequestToken* token = [] {
    auto* t = new LYNXRequestToken();
    t->_isClosed = true;
    return t;
  }();
  return *token;
}

}  // namespace

VELSolicitedItemEvent::~VELSolicitedItemEvent() {
  delete _pDecodedMsg;
  _pDecodedMsg = nullptr;
}

RequestToken& VELSolicitedItemEvent::getRequestToken() const {
  return _pRequestToken != nullptr ? *_pRequestToken : noRequestToken();
}

const common::Msg& VELSolicitedItemEvent::getMsg() const {
  if (_pDecodedMsg != nullptr) return *_pDecodedMsg;
  const auto* self = static_cast<const VELSolicitedItemEventImplMsg*>(this);
  // With no wire message this leaves an undecoded ReqMsgInt in the slot, so the result is never
  // null.
  velpooled::decode<ReqMsgInt, message::ReqMsgTranslator>(self->_pEncodedMsg, self->wireMsg(),
                                                          self->_pReqMsgPool,
                                                          self->_pGenericMsgPool, _pDecodedMsg);
  return *_pDecodedMsg;
}

VELSolicitedItemEventImplMsg::VELSolicitedItemEventImplMsg()
    : ConnectionReplyEventMsg(VELSolicitedItemEventImplMsgEnum) {}

VELSolicitedItemEventImplMsg::~VELSolicitedItemEventImplMsg() {
  // Drops the pin of an event deleted without dispose(); after dispose() the token is already null
  // and this does nothing.
  setRequestToken(nullptr);
  if (_pEncodedMsg != nullptr) _pEncodedMsg->destroy();
  _pEncodedMsg = nullptr;
  delete _pDecodedMsg;
  _pDecodedMsg = nullptr;
  if (_out && _pPool != nullptr) _pPool->release();
}

VELSolicitedItemEventImplMsg* VELSolicitedItemEventImplMsg::create() {
  auto* m = new VELSolicitedItemEventImplMsg();
  m->setCreationTime();
  return m;
}

void VELSolicitedItemEventImplMsg::bindToPool(
    VELEventMsgPoolCore<VELSolicitedItemEventImplMsg>* core, message::ReqMsgIntPool* reqPool,
    message::GenericMsgIntPool* genericPool) {
  // Set on every hand-out, while the pool pointers are set only on the first.
  _out = true;
  if (_pPool != nullptr) return;
  _pPool = core;
  _pReqMsgPool = reqPool;
  _pGenericMsgPool = genericPool;
}

const XnlMsg* VELSolicitedItemEventImplMsg::wireMsg() const {
  return _pEncodedMsg != nullptr ? _pEncodedMsg->getLynxMsg() : nullptr;
}

void VELSolicitedItemEventImplMsg::giveBackDecodedMsg() {
  velpooled::giveBack<message::ReqMsg, ReqMsgInt>(_pDecodedMsg, _pReqMsgPool, _pGenericMsgPool);
}

void VELSolicitedItemEventImplMsg::dispose() {
  giveBackDecodedMsg();
  handle_.release();
  setConnectionPtr(nullptr);
  setHandlePtr(nullptr);
  setLastEventFromEventStream(false);
  // An idle event in the pool must not keep a token pinned.
  setRequestToken(nullptr);
  // The limit here is 512, so a wrapper with a copy block of 600 is destroyed and one of 400 is
  // kept.
  velpooled::emptyEncoded(_pEncodedMsg, velpooled::kKeptRequestBlock);
  if (_pPool == nullptr) {
    delete this;
    return;
  }
  if (!_out) return;  // already idle in its pool
  VELEventMsgPoolCore<VELSolicitedItemEventImplMsg>* core = _pPool;
  // Cleared first, so that if the pool deletes the event its destructor does not release the
  // core's count again.
  _out = false;
  core->giveBack(this);
}

common::Event* VELSolicitedItemEventImplMsg::clone() const {
  auto* self = const_cast<VELSolicitedItemEventImplMsg*>(this);
  self->incrementReference();
  return self;
}

void VELSolicitedItemEventImplMsg::destroy() {
  if (decrementReference() == 0) dispose();
}

void VELSolicitedItemEventImplMsg::setHandleInt(SmartPtr<HandleInt>& handle) {
  if (&handle != &handle_) handle_ = handle;
  setHandlePtr(handle_.get());
}

common::EventMsg* VELSolicitedItemEventImplMsg::cloneEventMsg() const {
  // The unique_ptr deletes the half-filled copy if a later step throws.
  std::unique_ptr<VELSolicitedItemEventImplMsg> copy(new VELSolicitedItemEventImplMsg());
  // setHandleInt() takes a non-const reference and handle_ is const here, so a local pointer is
  // passed.
  SmartPtr<HandleInt> handle(handle_);
  copy->setHandleInt(handle);
  copy->setLastEventFromEventStream(isLastEventFromEventStream());
  copy->_pEventSourceHandler = getEventSourceHandlerPtr();
  // The copy takes its own pin, so either event may go first.
  copy->setRequestToken(_pRequestToken);
  // Without a wire message the copy has none either (and decodes empty).
  const XnlMsg* wire = wireMsg();
  if (wire != nullptr) {
    // Copies the wire message, so the new event does not depend on this one's buffer. It also
    // creates the wrapper that the next line writes to.
    copy->setLynxMsg(wire, true);
    copy->_pEncodedMsg->serviceName() = _pEncodedMsg->serviceName();
  }
  copy->setConnectionPtr(getConnectionPtr());
  return copy.release();
}

void VELSolicitedItemEventImplMsg::setRequestToken(RequestToken* token) {
  // Setting the same token again changes no pin, so an event holds at most one.
  if (token == _pRequestToken) return;
  // The new token first: it may be the one the old pin keeps alive.
  if (token != nullptr) LYNXRequestToken::pin(token);
  RequestToken* old = _pRequestToken;
  _pRequestToken = token;
  if (old != nullptr) LYNXRequestToken::unpin(old);
}

void VELSolicitedItemEventImplMsg::setLynxMsg(const XnlMsg* msg, bool copy) {
  // The wrapper kept by dispose() is filled again; one is created only when there is none.
  if (_pEncodedMsg == nullptr) {
    _pEncodedMsg = message::LynxEncodedMsg::create(msg, copy);
  } else {
    _pEncodedMsg->setLynxMsg(msg, copy);
  }
}

}  // namespace sessionLayer
}  // namespace qmx
