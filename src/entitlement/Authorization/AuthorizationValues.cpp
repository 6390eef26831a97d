// The value classes of the object layer: requests, check and lock statuses,
// the exception, and the agent event message.
#include "common/QualityOfService/QualityOfService.h"
#include "entitlement/Authorization/AuthorizationAgentEvent.h"
#include "entitlement/Authorization/AuthorizationCheckStatus.h"
#include "entitlement/Authorization/AuthorizationException.h"
#include "entitlement/Authorization/AuthorizationLockStatus.h"
#include "entitlement/Authorization/Impl/CVoskAgentEventMsg.h"
#include "entitlement/Authorization/Impl/CVoskAgentImpl.h"
#include "entitlement/Authorization/Impl/CVoskRequestImpl.h"

namespace qmx {
namespace vosk {

// --- Requests.

AuthorizationRequest::~AuthorizationRequest() = default;
AuthorizationRequest* AuthorizationRequest::create() { return CVoskRequestImpl::createImpl(); }

CVoskRequestImpl::CVoskRequestImpl(const CVoskRequestImpl& other)
    : AuthorizationRequest(other), usage(other.usage) {
  setPrincipalIdentity(other.getPrincipalIdentity());
}
CVoskRequestImpl::~CVoskRequestImpl() = default;

void CVoskRequestImpl::setPrincipalIdentity(const common::StandardPrincipalIdentity& identity) {
  principalIdentity.setName(identity.getName());
  principalIdentity.setAppName(identity.getAppName());
  principalIdentity.setPosition(identity.getPosition());
}

// --- Check status.

AuthorizationCheckStatus::CVoskCheckStatusImpl::CVoskCheckStatusImpl()
    : state(LoginInactive),
      statusCode(CheckDenied),
      timeliness(common::QualityOfService::unspecifiedTimeliness),
      rate(common::QualityOfService::unspecifiedRate) {}

AuthorizationCheckStatus::AuthorizationCheckStatus() : _pImpl(new CVoskCheckStatusImpl) {}
AuthorizationCheckStatus::AuthorizationCheckStatus(const AuthorizationCheckStatus& other)
    : common::Status(other), _pImpl(new CVoskCheckStatusImpl(*other._pImpl)) {}
AuthorizationCheckStatus& AuthorizationCheckStatus::operator=(const AuthorizationCheckStatus& o) {
  if (this == &o) return *this;
  common::Status::operator=(o);
  *_pImpl = *o._pImpl;
  return *this;
}
AuthorizationCheckStatus::~AuthorizationCheckStatus() { delete _pImpl; }

AuthorizationCheckStatus::State AuthorizationCheckStatus::getState() const {
  return _pImpl->getState();
}
void AuthorizationCheckStatus::setState(State s) { _pImpl->setState(s); }
AuthorizationCheckStatus::StatusCode AuthorizationCheckStatus::getStatusCode() const {
  return _pImpl->getStatusCode();
}
void AuthorizationCheckStatus::setStatusCode(StatusCode c) { _pImpl->setStatusCode(c); }
long AuthorizationCheckStatus::getTimeliness() const { return _pImpl->getTimeliness(); }
void AuthorizationCheckStatus::setTimeliness(long t) { _pImpl->setTimeliness(t); }
long AuthorizationCheckStatus::getRate() const { return _pImpl->getRate(); }
void AuthorizationCheckStatus::setRate(long r) { _pImpl->setRate(r); }

// --- Lock status.

AuthorizationLockStatus::AuthorizationLockStatus() : _pImpl(new CVoskLockStatusImpl) {}
AuthorizationLockStatus::AuthorizationLockStatus(const AuthorizationLockStatus& other)
    : _pImpl(new CVoskLockStatusImpl(*other._pImpl)) {}
AuthorizationLockStatus& AuthorizationLockStatus::operator=(const AuthorizationLockStatus& o) {
  if (this != &o) *_pImpl = *o._pImpl;
  return *this;
}
AuthorizationLockStatus::~AuthorizationLockStatus() { delete _pImpl; }
void AuthorizationLockStatus::setStatusText(const common::QMX_String& text) {
  // Copied by its characters: the caller's string may borrow its text.
  _pImpl->setStatusText(common::QMX_String(text.c_str()));
}
const common::QMX_String& AuthorizationLockStatus::getStatusText() const {
  return _pImpl->getStatusText();
}

// --- Exceptions.

AuthorizationExceptionStatus::~AuthorizationExceptionStatus() = default;
AuthorizationException::~AuthorizationException() = default;
CVoskException::~CVoskException() = default;

void AuthorizationException::throwAuthorizationException(
    CommonErrorType type, CommonErrorSeverityType severity,
    CommonErrorClassificationType classification, const AuthorizationExceptionStatus& status) {
  CVoskException::throwAuthorizationException(type, severity, classification, status);
}

void CVoskException::throwAuthorizationException(CommonErrorType type,
                                                  CommonErrorSeverityType severity,
                                                  CommonErrorClassificationType classification,
                                                  const AuthorizationExceptionStatus& status) {
  throw CVoskException(type, severity, classification, status);
}

// --- Agent events.

AuthorizationAgentEventStatus::~AuthorizationAgentEventStatus() = default;
AuthorizationAgentEvent::~AuthorizationAgentEvent() = default;

CVoskAgentEventMsg::CVoskAgentEventMsg() : common::EventMsg(common::AUTHORIZATION_AGENT_EVENT_TYPE) {}

CVoskAgentEventMsg::CVoskAgentEventMsg(common::CommonMsgType type) : common::EventMsg(type) {
  setLastEventFromEventStream(type == common::COMPL_EVENT_MSG_TYPE);
}

CVoskAgentEventMsg::~CVoskAgentEventMsg() = default;

void CVoskAgentEventMsg::setAgent(const support::SmartPtr<CVoskAgentImpl>& agent) {
  agent_ = agent;
}

common::Event* CVoskAgentEventMsg::clone() const {
  const_cast<CVoskAgentEventMsg*>(this)->incrementReference();
  return const_cast<CVoskAgentEventMsg*>(this);
}

void CVoskAgentEventMsg::destroy() {
  if (decrementReference() == 0) dispose();
}

void CVoskAgentEventMsg::setHandleInt(support::SmartPtr<common::HandleInt>& handle) {
  if (handle.get() != handle_.get()) handle_ = handle;
  setHandlePtr(handle_.get());
}

common::EventSourceHandler* CVoskAgentEventMsg::getEventSourceHandlerPtr() const {
  return handle_->getEventSourceHandler();
}

common::EventMsg* CVoskAgentEventMsg::cloneEventMsg() const {
  auto* copy = new CVoskAgentEventMsg();
  support::SmartPtr<common::HandleInt> handle(handle_);
  copy->setHandleInt(handle);
  copy->setAgent(agent_);
  copy->setLastEventFromEventStream(isLastEventFromEventStream());
  copy->status = status;
  return copy;
}

}  // namespace vosk
}  // namespace qmx
