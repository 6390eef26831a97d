#include "session/Session/Impl/EntitlementAgentAccess.h"

#include <atomic>
#include <string>

#include "entitlement/Authorization/AuthorizationAgent.h"
#include "entitlement/Authorization/AuthorizationAgentEvent.h"
#include "entitlement/Authorization/AuthorizationException.h"
#include "entitlement/Authorization/AuthorizationLock.h"
#include "entitlement/Authorization/AuthorizationRequest.h"
#include "entitlement/Authorization/AuthorizationSystem.h"
#include "entitlement/lib/vosk.h"
#include "events/Event/InterestSpec.h"
#include "events/Event/Message.h"

namespace qmx {
namespace sessionLayer {

namespace {

// The entitlement client: the process's "VOSK" system, one agent of this
// event source, one login.
class VoskAgentAccess final : public EntitlementAgentAccess {
 public:
  ~VoskAgentAccess() override {
    // The agent ends its logins; no event is put on the queue afterwards.
    if (agent_ != nullptr) agent_->destroy();
    if (system_ != nullptr) system_->release();
  }

  bool takeNotice(std::string* line) override {
    char text[512];
    if (VOSK_TakeNotice(text, sizeof text) != 1) return false;
    *line = text;
    return true;
  }

  void initAuthorizationUsageLogging(const common::QMX_String& directory, unsigned size) override {
    vosk::AuthorizationSystem::initAuthorizationUsageLogging(directory, size);
  }

  common::Handle* login(common::EventQueue& queue, const common::StandardPrincipalIdentity& user,
                        common::Client& client) override {
    const char* label = "AuthorizationSystem::acquire()";
    try {
      if (system_ == nullptr) {
        common::QMX_Vector<vosk::AuthorizationSystem::_AA> options;
        if (connectTimeout_ > 0) {
          vosk::AuthorizationSystem::_AA option;
          option.name = "connecttimeout";
          option.value = std::to_string(connectTimeout_).c_str();
          options.push_back(option);
        }
        system_ = vosk::AuthorizationSystem::acquire("VOSK", &options);
      }
      label = "AuthorizationSystem::createAuthorizationAgent()";
      if (agent_ == nullptr) agent_ = system_->createAuthorizationAgent("qmx::vosk", false);
      label = "AuthorizationRequest::create()";
      std::unique_ptr<vosk::AuthorizationRequest> request(vosk::AuthorizationRequest::create());
      request->setPrincipalIdentity(user);
      request->setUsageLogging(vosk::AuthorizationRequest::LogAllUsage);
      label = "AuthorizationAgent::login()";
      common::Handle* handle = agent_->login(queue, *request, client, nullptr);
      if (handle == nullptr) throw Failure{label, 0, 0, "the agent takes no more logins"};
      return handle;
    } catch (const vosk::AuthorizationException& e) {
      const vosk::AuthorizationExceptionStatus* status = e.getStatus();
      throw Failure{label, status != nullptr ? static_cast<int32_t>(status->getState()) : 0,
                    status != nullptr ? static_cast<int32_t>(status->getStatusCode()) : 0,
                    status != nullptr ? status->getStatusText().c_str() : ""};
    }
  }

  void setConnectTimeout(int32_t seconds) override { connectTimeout_ = seconds; }

  int32_t checkSubscription(common::Handle* login, int usage, const common::QMX_String& service,
                            const common::QMX_String& item, int lockLength,
                            const unsigned char* lock, common::QMX_String& statusText) override {
    if (agent_ == nullptr || login == nullptr) {
      return EntitlementAgentAccess::checkSubscription(login, usage, service, item, lockLength,
                                                       lock, statusText);
    }
    vosk::AuthorizationCheckStatus status;
    const int32_t result = agent_->checkSubscription(
        *login, static_cast<vosk::AuthorizationRequest::PerformUsage>(usage), status, service, item,
        lockLength > 0 ? lockLength : 0, lockLength > 0 ? lock : nullptr);
    statusText = status.getStatusText();
    return result == vosk::AuthorizationAgent::AuthorizationAllowed ? 0 : 1;
  }

  int32_t checkPublication(common::Handle* login, int usage, const common::QMX_String& service,
                           const common::QMX_String& item,
                           common::QMX_String& statusText) override {
    if (agent_ == nullptr || login == nullptr) {
      return EntitlementAgentAccess::checkPublication(login, usage, service, item, statusText);
    }
    vosk::AuthorizationCheckStatus status;
    const int32_t result = agent_->checkPublication(
        *login, static_cast<vosk::AuthorizationRequest::PerformUsage>(usage), status, service,
        item);
    statusText = status.getStatusText();
    return result == vosk::AuthorizationAgent::AuthorizationAllowed ? 0 : 1;
  }

  std::unique_ptr<vosk::AuthorizationLock> createAuthorizationLock(
      const common::QMX_String& service, int op, const common::QMX_Vector<unsigned long>& entities,
      common::QMX_String& statusText) override {
    if (agent_ == nullptr) {
      return EntitlementAgentAccess::createAuthorizationLock(service, op, entities, statusText);
    }
    vosk::AuthorizationLockStatus status;
    std::unique_ptr<vosk::AuthorizationLock> lock(
        agent_->createAuthorizationLock(service, op, entities, status));
    statusText = status.getStatusText();
    return lock;
  }

  bool changeLock(const common::QMX_String& fromService, const common::QMX_String& toService,
                  common::Buffer& lock, common::QMX_String& statusText) override {
    if (agent_ == nullptr) {
      return EntitlementAgentAccess::changeLock(fromService, toService, lock, statusText);
    }
    vosk::AuthorizationLockData data(lock.getData(), static_cast<int>(lock.getSize()));
    vosk::AuthorizationLockStatus status;
    const bool done = agent_->changeLock(fromService, toService, data, status) ==
                      vosk::AuthorizationLockData::LockSuccess;
    statusText = status.getStatusText();
    if (done) {
      lock.setFrom(data.c_lockData(), data.size(), data.size());
    }
    return done;
  }

  bool readAgentEvent(const common::Event& event, AgentEventStatus& status,
                      common::StandardPrincipalIdentity& user) const override {
    if (event.getEventType() != common::AUTHORIZATION_AGENT_EVENT_TYPE) return false;
    const auto& agentEvent = static_cast<const vosk::AuthorizationAgentEvent&>(event);
    status.state = agentEvent.getStatus().getState();
    status.statusCode = agentEvent.getStatus().getStatusCode();
    status.text = agentEvent.getStatus().getStatusText();
    // The event's interest spec is the request of its login.
    if (event.getHandleInt() != nullptr) {
      user = static_cast<const vosk::AuthorizationRequest&>(event.getInterestSpec())
                 .getPrincipalIdentity();
    }
    return true;
  }

 private:
  vosk::AuthorizationSystem* system_ = nullptr;
  vosk::AuthorizationAgent* agent_ = nullptr;
  int32_t connectTimeout_ = 0;
};

std::unique_ptr<EntitlementAgentAccess> makeVoskAccess() {
  return std::unique_ptr<EntitlementAgentAccess>(new VoskAgentAccess);
}

std::atomic<EntitlementAgentAccess::Factory> gFactory{&makeVoskAccess};

}  // namespace

namespace {
const char kNoAgentText[] = "Access Denied: no entitlement agent is available";
}

int32_t EntitlementAgentAccess::checkSubscription(common::Handle*, int, const common::QMX_String&,
                                                  const common::QMX_String&, int,
                                                  const unsigned char*,
                                                  common::QMX_String& statusText) {
  statusText = kNoAgentText;
  return 1;
}

int32_t EntitlementAgentAccess::checkPublication(common::Handle*, int, const common::QMX_String&,
                                                 const common::QMX_String&,
                                                 common::QMX_String& statusText) {
  statusText = kNoAgentText;
  return 1;
}

std::unique_ptr<vosk::AuthorizationLock> EntitlementAgentAccess::createAuthorizationLock(
    const common::QMX_String&, int, const common::QMX_Vector<unsigned long>&,
    common::QMX_String& statusText) {
  statusText = kNoAgentText;
  return nullptr;
}

bool EntitlementAgentAccess::changeLock(const common::QMX_String&, const common::QMX_String&,
                                        common::Buffer&, common::QMX_String& statusText) {
  statusText = kNoAgentText;
  return false;
}

EntitlementAgentAccess::Factory EntitlementAgentAccess::setFactory(Factory factory) {
  return gFactory.exchange(factory);
}

std::unique_ptr<EntitlementAgentAccess> EntitlementAgentAccess::create() {
  Factory factory = gFactory.load();
  return factory != nullptr ? factory() : nullptr;
}

}  // namespace sessionLayer
}  // namespace qmx
