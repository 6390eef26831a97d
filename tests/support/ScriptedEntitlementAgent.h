// A scripted entitlement agent for the session layer's tests: it stands
// behind EntitlementAgentAccess in place of the entitlement client, logs in
// at once, answers the checks from a script the test sets, and posts the
// agent events (logged in, logged out, ...) from a thread of its own, as
// the entitlement client does.
//
//   ScriptedAgentInstalled installed;          // the next login takes it
//   ... create the event source ...
//   installed.agent->post(ScriptedAgent::kLoggedIn, ScriptedAgent::kNoStatus);
//   installed.agent->setAllowed({"SVC"});       // subscriptions to SVC only
//
// Subscription checks pass for the services in the allowed set and are
// refused for the others (an empty set refuses every one). Publication
// checks are recorded ("service/item/usage") and refused for the one
// service named `refused`.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "events/Event/EventQueue.h"
#include "events/Event/Handle.h"
#include "events/Event/Message.h"
#include "session/Session/Impl/EntitlementAgentAccess.h"

namespace qmx {
namespace test {

// The agent's event: the entitlement client's outcome of a login.
class ScriptedAgentEvent : public common::Event, public common::EventMsg {
 public:
  ScriptedAgentEvent() : Event(common::AUTHORIZATION_AGENT_EVENT_TYPE), EventMsg(301) {}
  common::Event* clone() const override {
    const_cast<ScriptedAgentEvent*>(this)->incrementReference();
    return const_cast<ScriptedAgentEvent*>(this);
  }
  void destroy() override {
    if (decrementReference() == 0) dispose();
  }
  const common::Event* getAsEvent() const override { return this; }
  void setHandleInt(support::SmartPtr<common::HandleInt>& handle) override {
    handle_ = handle;
    setHandlePtr(handle.get());
  }
  common::EventMsg* cloneEventMsg() const override {
    auto* copy = new ScriptedAgentEvent;
    copy->status = status;
    return copy;
  }
  bool hasEventSource() const override { return false; }
  common::EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }
  sessionLayer::EntitlementAgentAccess::AgentEventStatus status;
};

class ScriptedAgent : public sessionLayer::EntitlementAgentAccess {
 public:
  // The states and status codes an agent event carries.
  enum State : int32_t { kLoggedIn = 1, kLoggedOut = 2 };
  enum StatusCode : int32_t {
    kNoStatus = 0,
    kLoginDenied = 1,
    kLogoutForced = 2,
    kEntitlementsChanged = 3,
    kNotAvailable = 4,
  };

  void initAuthorizationUsageLogging(const common::QMX_String&, unsigned) override {}
  common::Handle* login(common::EventQueue& q, const common::StandardPrincipalIdentity&,
                        common::Client& client) override {
    queue_ = static_cast<common::EventQueueInt*>(&q);
    table_ = common::HandleTable::acquire();
    support::SmartPtr<common::HandleSetInt> h = table_->acquireHandle();
    h->setClient(client);
    h->setEventQueueInt(support::SmartPtr<common::EventQueueInt>(queue_));
    h->setEventSourceHandler(dynamic_cast<common::EventSourceHandler*>(&client));
    handle_ = support::SmartPtr<common::HandleInt>(h.get());
    return handle_->getApplicationHandle();
  }
  bool readAgentEvent(const common::Event& event, AgentEventStatus& s,
                      common::StandardPrincipalIdentity&) const override {
    if (event.getEventType() != common::AUTHORIZATION_AGENT_EVENT_TYPE) return false;
    s = static_cast<const ScriptedAgentEvent&>(event).status;
    return true;
  }
  int32_t checkSubscription(common::Handle*, int, const common::QMX_String& service,
                            const common::QMX_String&, int, const unsigned char*,
                            common::QMX_String& text) override {
    ++subscriptionChecks;
    std::lock_guard<std::mutex> g(mutex_);
    if (allowed_.count(service.c_str()) != 0) return 0;
    text = "Access Denied: not for you";
    return 1;
  }
  int32_t checkPublication(common::Handle*, int usage, const common::QMX_String& service,
                           const common::QMX_String& item, common::QMX_String& text) override {
    std::lock_guard<std::mutex> g(mutex_);
    publicationChecks_.push_back(std::string(service.c_str()) + "/" + item.c_str() + "/" +
                                 std::to_string(usage));
    if (std::string(service.c_str()) == refused) {
      text = "Access Denied: not for you";
      return 1;
    }
    return 0;
  }

  // Posts an agent event to the logged-in event source, from a thread of
  // its own.
  void post(int32_t state, int32_t code) {
    std::thread t([&] {
      support::SmartPtr<common::EventMsg> m(new ScriptedAgentEvent);
      static_cast<ScriptedAgentEvent&>(*m).status.state = state;
      static_cast<ScriptedAgentEvent&>(*m).status.statusCode = code;
      m->setHandleInt(handle_);
      queue_->put(m.get());
    });
    t.join();
  }
  // The services subscriptions may use; any thread.
  void setAllowed(std::set<std::string> services) {
    std::lock_guard<std::mutex> g(mutex_);
    allowed_ = std::move(services);
  }
  // True once an event source has logged in through it.
  bool loggedIn() const { return queue_ != nullptr; }
  // The publication checks made so far.
  std::vector<std::string> publicationChecks() {
    std::lock_guard<std::mutex> g(mutex_);
    return publicationChecks_;
  }

  std::atomic<int> subscriptionChecks{0};
  // Set before the event source logs in.
  std::string refused = "DENY";

 private:
  common::EventQueueInt* queue_ = nullptr;
  support::SmartPtr<common::HandleTable> table_;
  support::SmartPtr<common::HandleInt> handle_;
  std::mutex mutex_;
  std::set<std::string> allowed_;
  std::vector<std::string> publicationChecks_;
};

// Installs a new agent for the next event source that logs in; the event
// source owns it from then on. One at a time.
class ScriptedAgentInstalled {
 public:
  ScriptedAgentInstalled() : agent(new ScriptedAgent) {
    pending() = agent;
    previous_ = sessionLayer::EntitlementAgentAccess::setFactory(&take);
  }
  ~ScriptedAgentInstalled() {
    sessionLayer::EntitlementAgentAccess::setFactory(previous_);
    delete pending();  // never taken
    pending() = nullptr;
  }
  ScriptedAgentInstalled(const ScriptedAgentInstalled&) = delete;
  ScriptedAgentInstalled& operator=(const ScriptedAgentInstalled&) = delete;

  ScriptedAgent* agent;

 private:
  static ScriptedAgent*& pending() {
    static ScriptedAgent* p = nullptr;
    return p;
  }
  static std::unique_ptr<sessionLayer::EntitlementAgentAccess> take() {
    ScriptedAgent* a = pending();
    pending() = nullptr;
    return std::unique_ptr<sessionLayer::EntitlementAgentAccess>(a);
  }
  sessionLayer::EntitlementAgentAccess::Factory previous_;
};

}  // namespace test
}  // namespace qmx
