/*
 * Carries the start and the end of a client session to the application as two reference-counted
 * event messages, and switches off the session's handle once the end has been dealt with. clone()
 * shares the message and destroy() gives a reference back. cloneEventMsg() of the inactive event
 * builds a second message instead, and the two then share one retirement object, so the handle is
 * retired once, when the last holder goes.
 */
#include "connections/VEL/EventsAndMessages/VELClientSessionEvents.h"

#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

namespace {

const common::QMX_String& nameOf(const Connection* connection) {
  // Allocated once and never deleted, so the returned reference stays valid even while other
  // statics are being destroyed.
  static const common::QMX_String* const kNone = new common::QMX_String();
  return connection != nullptr ? connection->getComponentName().getName() : *kNone;
}

}  // namespace

VELActiveClientSessionEvent::~VELActiveClientSessionEvent() = default;
VELInactiveClientSessionEvent::~VELInactiveClientSessionEvent() = default;

// --- active

VELActiveClientSessionEventImplMsg::~VELActiveClientSessionEventImplMsg() = default;

const common::Handle* VELActiveClientSessionEventImplMsg::getClientSessionHandle() const {
  return _spClientSessionHandle.isNull() ? nullptr : _spClientSessionHandle->getApplicationHandle();
}

const common::QMX_String& VELActiveClientSessionEventImplMsg::getListenerName() const {
  return nameOf(_spConnection.get());
}

common::Event* VELActiveClientSessionEventImplMsg::clone() const {
  // No copy is made: the cast is needed because counting changes the object, and the caller owes
  // one destroy() for this reference.
  auto* self = const_cast<VELActiveClientSessionEventImplMsg*>(this);
  self->incrementReference();
  return self;
}

void VELActiveClientSessionEventImplMsg::destroy() {
  if (decrementReference() == 0) dispose();
}

void VELActiveClientSessionEventImplMsg::setHandleInt(SmartPtr<HandleInt>& handle) {
  // A caller may pass handle_ itself, which needs no assignment. The base's plain pointer is set
  // in either case so that it follows the counted one.
  if (&handle != &handle_) handle_ = handle;
  setHandlePtr(handle_.get());
}

EventSourceHandler* VELActiveClientSessionEventImplMsg::getEventSourceHandlerPtr() const {
  return handle_.isNull() ? nullptr : handle_->getEventSourceHandler();
}

common::EventMsg* VELActiveClientSessionEventImplMsg::cloneEventMsg() const {
  auto* retVal = new VELActiveClientSessionEventImplMsg();
  QMX_VERIFY(retVal);
  return retVal;
}

// --- retirement

void VELClientSessionRetirement::retire(HandleInt* handle, Connection* connection) {
  if (handle == nullptr || connection == nullptr) return;
  // Every handle of a handle table can be switched off.
  static_cast<common::HandleSetInt*>(handle)->setInactive();
  connection->setChannelDeletion(handle);
}

VELClientSessionRetirement::~VELClientSessionRetirement() {
  retire(_spHandleInt.get(), _spConnection.get());
}

// --- inactive

VELInactiveClientSessionEventImplMsg::~VELInactiveClientSessionEventImplMsg() {
  // Without a cloneEventMsg() copy this event is the sole holder and retires the handle itself.
  // With two copies made, three events share one retirement, and the third destructor sets it off.
  if (_spRetirement.isNull())
    VELClientSessionRetirement::retire(handle_.get(), _spConnection.get());
  // Otherwise the shared retirement runs with its last holder.
}

const common::QMX_String& VELInactiveClientSessionEventImplMsg::getListenerName() const {
  return nameOf(_spConnection.get());
}

void VELInactiveClientSessionEventImplMsg::setConnection(Connection* connection) {
  _spConnection = connection;
  setConnectionPtr(connection);
}

common::Event* VELInactiveClientSessionEventImplMsg::clone() const {
  auto* self = const_cast<VELInactiveClientSessionEventImplMsg*>(this);
  self->incrementReference();
  return self;
}

void VELInactiveClientSessionEventImplMsg::destroy() {
  if (decrementReference() == 0) dispose();
}

void VELInactiveClientSessionEventImplMsg::setHandleInt(SmartPtr<HandleInt>& handle) {
  if (&handle != &handle_) handle_ = handle;
  setHandlePtr(handle_.get());
}

common::EventMsg* VELInactiveClientSessionEventImplMsg::cloneEventMsg() const {
  // The shared retirement first, so nothing is left behind if it throws.
  if (_spRetirement.isNull() && !handle_.isNull() && !_spConnection.isNull())
    _spRetirement = new VELClientSessionRetirement(handle_, _spConnection.get());
  // An event lacking a handle or a connection gets here without a retirement. Its copy lacks the
  // same one, so both destructors reach retire() with a null and do nothing.
  auto* retVal = new VELInactiveClientSessionEventImplMsg();
  QMX_VERIFY(retVal);
  // Without this share the copy's destructor would retire the handle while the source event still
  // uses it.
  retVal->_spRetirement = _spRetirement;
  // setHandleInt() takes a non-const reference and handle_ is const in this method, hence the
  // local counted copy.
  SmartPtr<HandleInt> handle(handle_);
  retVal->setHandleInt(handle);
  retVal->setLastEventFromEventStream(isLastEventFromEventStream());
  retVal->_pEventSourceHandler = getEventSourceHandlerPtr();
  retVal->setConnection(_spConnection.get());
  return retVal;
}

}  // namespace sessionLayer
}  // namespace qmx
