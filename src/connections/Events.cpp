/*
 * Implements the event messages that are handed to the application as events. Each has two ways of
 * being copied: clone() only adds a reference to the same message and is undone by destroy(),
 * while cloneEventMsg() builds a separate message and fills it field by field. Setting a handle
 * stores the counted pointer and also passes the raw one to the base, so the two must change
 * together. Item event strings are built only when first asked for.
 */
#include "connections/Events.h"

#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

MarketDataItemEvent::~MarketDataItemEvent() = default;

// Builds the string at the first call and returns that same object afterwards; a null raw pointer
// gives an empty string. The raw text must therefore still be valid at the first call, and is not
// looked at again once `owned` is filled.
const QMX_String& MarketDataItemEvent::lazy(std::unique_ptr<QMX_String>& owned, const char* raw) {
  if (!owned) owned.reset(new QMX_String(raw != nullptr ? raw : ""));
  return *owned;
}

const QMX_String& MarketDataItemEvent::getSubject() const { return lazy(subject_, subjectRaw_); }
const QMX_String& MarketDataItemEvent::getItemName() const { return lazy(itemName_, itemNameRaw_); }
const QMX_String& MarketDataItemEvent::getServiceName() const {
  return lazy(serviceName_, serviceNameRaw_);
}
const QMX_String& MarketDataItemEvent::getNewSubject() const {
  return lazy(newSubject_, subjectRaw_);
}
const QMX_String& MarketDataItemEvent::getNewItemName() const {
  return lazy(newItemName_, itemNameRaw_);
}

// The reference points into this event, so it must not be kept beyond the event's life. The flag,
// not the content, decides which member counts.
const common::PrincipalIdentity& EntitlementsAuthenticationEvent::getPrincipalIdentity() const {
  if (standardInUse_) return standard_;
  return tokenized_;
}

namespace {
// The const_cast is needed because clone() is const while counting changes the message. Both
// holders share one object, so a change made through one is seen by the other.
template <class M>
common::Event* addReference(const M* m) {
  M* self = const_cast<M*>(m);
  self->incrementReference();
  return self;
}
// The holder that brings the count to zero disposes of the message, so nobody may touch it after
// their own destroy(). A clone() followed by one destroy() leaves the count where it was.
template <class M>
void dropReference(M* m) {
  if (m->decrementReference() == 0) m->dispose();
}
}  // namespace

// --- ConnectionEventImplMsg ---

common::Event* ConnectionEventImplMsg::clone() const { return addReference(this); }
void ConnectionEventImplMsg::destroy() { dropReference(this); }

// The base keeps only the raw pointer; handle_ is what holds on to the object behind it. Assigning
// handle_ alone would leave the base pointing at the previous handle.
void ConnectionEventImplMsg::setHandleInt(SmartPtr<HandleInt>& handle) {
  handle_ = handle;
  setHandlePtr(handle_.get());
}

common::EventMsg* ConnectionEventImplMsg::cloneEventMsg() const {
  auto* retVal = new ConnectionEventImplMsg;
  QMX_VERIFY(retVal);
  retVal->setLastEventFromEventStream(isLastEventFromEventStream());
  // A local copy is needed because handle_ is const in this method and setHandleInt() takes a
  // non-const reference.
  SmartPtr<HandleInt> handle(handle_);
  retVal->setHandleInt(handle);
  retVal->name_ = name_;
  retVal->connType_ = connType_;
  retVal->status_ = status_;
  return retVal;
}

// --- EntitlementsAuthenticationEventImplMsg ---

common::Event* EntitlementsAuthenticationEventImplMsg::clone() const { return addReference(this); }
void EntitlementsAuthenticationEventImplMsg::destroy() { dropReference(this); }

void EntitlementsAuthenticationEventImplMsg::setHandleInt(SmartPtr<HandleInt>& handle) {
  handle_ = handle;
  setHandlePtr(handle_.get());
}

EventSourceHandler* EntitlementsAuthenticationEventImplMsg::getEventSourceHandlerPtr() const {
  return handle_.isNull() ? nullptr : handle_->getEventSourceHandler();
}

// Type 2 is taken as tokenized and any other value as standard. The casts are unchecked, so
// getIdentityType() must match the object's real class. The member not chosen keeps its old
// content, which does no harm because getPrincipalIdentity() follows the flag.
void EntitlementsAuthenticationEventImplMsg::setPrincipalIdentity(
    const common::PrincipalIdentity& identity) {
  if (identity.getIdentityType() == 2) {
    standardInUse_ = false;
    tokenized_ = static_cast<const common::TokenizedPrincipalIdentity&>(identity);
  } else {
    standardInUse_ = true;
    const auto& s = static_cast<const common::StandardPrincipalIdentity&>(identity);
    standard_.setName(s.getName());
    standard_.setAppName(s.getAppName());
    standard_.setPosition(s.getPosition());
  }
}

common::EventMsg* EntitlementsAuthenticationEventImplMsg::cloneEventMsg() const {
  auto* retVal = new EntitlementsAuthenticationEventImplMsg;
  QMX_VERIFY(retVal);
  // Goes through the setter so that the flag and the member it selects are set together in the
  // copy.
  retVal->setPrincipalIdentity(getPrincipalIdentity());
  retVal->status_.setState(status_.getState());
  retVal->status_.setStatusCode(status_.getStatusCode());
  retVal->status_.setStatusText(status_.getStatusText());
  retVal->status_.setStatusTextW(status_.getStatusTextW());
  return retVal;
}

// --- MarketDataSvcEventImplMsg ---

common::Event* MarketDataSvcEventImplMsg::clone() const { return addReference(this); }
void MarketDataSvcEventImplMsg::destroy() { dropReference(this); }

void MarketDataSvcEventImplMsg::setHandleInt(SmartPtr<HandleInt>& handle) {
  handle_ = handle;
  setHandlePtr(handle_.get());
}

// Appends to the list already held: a call with two entries followed by one with three leaves
// five. cloneEventMsg() gets an exact copy because its new message starts with an empty list.
void MarketDataSvcEventImplMsg::setDictInfo(const QMX_Vector<DataDictInfo>& dicts) {
  for (unsigned i = 0; i < dicts.size(); ++i) dicts_.push_back(dicts[i]);
}

void MarketDataSvcEventImplMsg::setQualityOfServiceInfo(
    const QMX_Vector<QualityOfServiceInfo>& qos) {
  for (unsigned i = 0; i < qos.size(); ++i) qos_.push_back(qos[i]);
}

common::EventMsg* MarketDataSvcEventImplMsg::cloneEventMsg() const {
  auto* retVal = new MarketDataSvcEventImplMsg;
  QMX_VERIFY(retVal);
  SmartPtr<HandleInt> handle(handle_);
  retVal->setHandleInt(handle);
  retVal->setLastEventFromEventStream(isLastEventFromEventStream());
  retVal->serviceName_ = serviceName_;
  retVal->setDictInfo(dicts_);
  retVal->setQualityOfServiceInfo(qos_);
  retVal->status_ = status_;
  return retVal;
}

// --- PubErrorEventImplMsg ---

common::Event* PubErrorEventImplMsg::clone() const { return addReference(this); }
void PubErrorEventImplMsg::destroy() { dropReference(this); }

void PubErrorEventImplMsg::setHandleInt(SmartPtr<HandleInt>& handle) {
  handle_ = handle;
  setHandlePtr(handle_.get());
}

// An envelope must have been set before this is called. The publication belongs to that envelope,
// so the reference is good only as long as the envelope is.
const Publication& PubErrorEventImplMsg::getPublication() const {
  QMX_VERIFY(_pubEnvPtr);
  return _pubEnvPtr->getPublication();
}

common::EventMsg* PubErrorEventImplMsg::cloneEventMsg() const {
  auto* retVal = new PubErrorEventImplMsg;
  QMX_VERIFY(retVal);
  SmartPtr<HandleInt> handle(handle_);
  retVal->setHandleInt(handle);
  retVal->setLastEventFromEventStream(isLastEventFromEventStream());
  retVal->handler_ = handler_;
  // Copies the pointer, not the publication, so the original and the copy refer to the same
  // envelope.
  retVal->_pubEnvPtr = _pubEnvPtr;
  retVal->pubId_ = pubId_;
  retVal->status_ = status_;
  retVal->setConnectionPtr(getConnectionPtr());
  return retVal;
}

}  // namespace sessionLayer
}  // namespace qmx
