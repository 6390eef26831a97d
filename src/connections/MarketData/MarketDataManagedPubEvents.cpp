#include "connections/MarketData/MarketDataManagedPubEvents.h"

#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

common::EventMsg* MarketDataManagedActiveItemsPubEventImplMsg::cloneEventMsg() const {
  auto* retVal = new MarketDataManagedActiveItemsPubEventImplMsg;
  QMX_VERIFY(retVal);
  copyMessagePartInto(*retVal);
  retVal->requestToken_ = requestToken_;
  retVal->serviceName_ = serviceName_.c_str();
  retVal->itemName_ = itemName_.c_str();
  retVal->criteria_ = criteria_.c_str();
  retVal->qos_ = qos_;
  retVal->interactionType_ = interactionType_;
  retVal->permissionedNames_ = permissionedNames_;
  retVal->nonPermissionedNames_ = nonPermissionedNames_;
  return retVal;
}

common::EventMsg* MarketDataManagedInactiveItemsPubEventImplMsg::cloneEventMsg() const {
  auto* retVal = new MarketDataManagedInactiveItemsPubEventImplMsg;
  QMX_VERIFY(retVal);
  copyMessagePartInto(*retVal);
  retVal->requestToken_ = requestToken_;
  return retVal;
}

common::EventMsg* MarketDataManagedItemContReqPubEventImplMsg::cloneEventMsg() const {
  auto* retVal = new MarketDataManagedItemContReqPubEventImplMsg;
  QMX_VERIFY(retVal);
  copyMessagePartInto(*retVal);
  retVal->requestToken_ = requestToken_;
  retVal->serviceName_ = serviceName_;
  retVal->itemName_ = itemName_;
  retVal->buffer_ = buffer_;
  retVal->status_ = status_;
  return retVal;
}

MarketDataManagedPubMirroringModeEvent::MirroringModeTypeEnum
MarketDataManagedPubMirroringModeEvent::fromOperatingMode(int32_t operatingMode) {
  switch (operatingMode) {
    case 1:
      return StandbyMode;
    case 2:
      return ActiveMode;
    case 3:
      return ActiveNoStandbyMode;
    default:
      return UnknownMode;
  }
}

common::EventMsg* MarketDataManagedPubMirroringModeEventImplMsg::cloneEventMsg() const {
  auto* retVal = new MarketDataManagedPubMirroringModeEventImplMsg;
  QMX_VERIFY(retVal);
  copyMessagePartInto(*retVal);
  retVal->serviceName_ = serviceName_;
  retVal->mode_ = mode_;
  retVal->clientSessionID_ = clientSessionID_;
  return retVal;
}

MarketDataManagedActiveClientSessionPubEvent::~MarketDataManagedActiveClientSessionPubEvent() =
    default;

common::Event* MarketDataManagedActiveClientSessionPubEventImplMsg::clone() const {
  auto* self = const_cast<MarketDataManagedActiveClientSessionPubEventImplMsg*>(this);
  self->incrementReference();
  return self;
}

void MarketDataManagedActiveClientSessionPubEventImplMsg::destroy() {
  if (decrementReference() == 0) dispose();
}

EventSourceHandler* MarketDataManagedActiveClientSessionPubEventImplMsg::getEventSourceHandlerPtr()
    const {
  return handle_.isNull() ? nullptr : handle_->getEventSourceHandler();
}

void MarketDataManagedActiveClientSessionPubEventImplMsg::setHandleInt(
    SmartPtr<HandleInt>& handle) {
  SmartPtr<HandleInt> keep(handle);
  handle_ = keep;
  setHandlePtr(handle_.get());
}

void MarketDataManagedActiveClientSessionPubEventImplMsg::setPrincipalIdentity(
    const common::PrincipalIdentity& identity) {
  if (identity.getIdentityType() != common::PrincipalIdentity::StandardIdentity) return;
  const auto& from = static_cast<const common::StandardPrincipalIdentity&>(identity);
  identity_.setName(from.getName());
  identity_.setAppName(from.getAppName());
  identity_.setPosition(from.getPosition());
}

void MarketDataManagedActiveClientSessionPubEventImplMsg::setConnection(Connection* spConnection) {
  QMX_VERIFY(!((spConnection) == 0));
  _spConnection = spConnection;
}

Connection* MarketDataManagedActiveClientSessionPubEventImplMsg::getConnection() const {
  QMX_VERIFY(!((_spConnection) == 0));
  return _spConnection;
}

common::EventMsg* MarketDataManagedActiveClientSessionPubEventImplMsg::cloneEventMsg() const {
  auto* retVal = new MarketDataManagedActiveClientSessionPubEventImplMsg;
  QMX_VERIFY(retVal);
  SmartPtr<HandleInt> handle(handle_);
  retVal->setHandleInt(handle);
  retVal->setLastEventFromEventStream(isLastEventFromEventStream());
  retVal->setPrincipalIdentity(identity_);
  retVal->clientHandle_ = clientHandle_;
  retVal->_spConnection = _spConnection;
  retVal->clientSessionID_ = clientSessionID_;
  retVal->hostName_ = hostName_;
  retVal->instanceID_ = instanceID_;
  return retVal;
}

MarketDataManagedInactiveClientSessionPubEvent::~MarketDataManagedInactiveClientSessionPubEvent() =
    default;

common::EventMsg* MarketDataManagedInactiveClientSessionPubEventImplMsg::cloneEventMsg() const {
  auto* retVal = new MarketDataManagedInactiveClientSessionPubEventImplMsg;
  QMX_VERIFY(retVal);
  copyMessagePartInto(*retVal);
  retVal->clientSessionID_ = clientSessionID_;
  retVal->hostName_ = hostName_;
  retVal->instanceID_ = instanceID_;
  return retVal;
}

void MarketDataManagedActiveClientSessionMsg::setConnection(Connection* spConnection) {
  QMX_VERIFY(!((spConnection) == 0));
  _spConnection = spConnection;
}

Connection* MarketDataManagedActiveClientSessionMsg::getConnection() const {
  QMX_VERIFY(!((_spConnection) == 0));
  return _spConnection;
}

}  // namespace sessionLayer
}  // namespace qmx
