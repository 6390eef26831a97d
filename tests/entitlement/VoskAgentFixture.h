// A fixture for the entitlement object layer against the loopback daemon: an
// event queue dispatched by the test thread, a client that records the
// agent events it receives, requests built from an identity, and a
// dictionary with one service "SVC" (id 7, vendor VND) whose items starting
// with "A" need element 1.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "entitlement/Authorization/AuthorizationAgentEvent.h"
#include "entitlement/Authorization/AuthorizationSystem.h"
#include "entitlement/Authorization/Impl/CVoskAgentImpl.h"
#include "entitlement/Authorization/Impl/CVoskLibThread.h"
#include "entitlement/VoskClientFixture.h"
#include "entitlement/VoskTestDaemon.h"
#include "events/Event/EventQueue.h"
#include "support/TempDir.h"

namespace vosktest {

using qmx::common::QMX_String;
using qmx::vosk::AuthorizationAgent;
using qmx::vosk::AuthorizationAgentEvent;
using qmx::vosk::AuthorizationAgentEventStatus;
using qmx::vosk::AuthorizationCheckStatus;
using qmx::vosk::AuthorizationRequest;
using qmx::vosk::AuthorizationSystem;

struct Seen {
  int eventType;
  int state;
  int code;
  std::string text;
  bool last;
};

class RecordingClient : public qmx::common::Client {
 public:
  void processEvent(const qmx::common::Event& event) override {
    Seen s{event.getEventType(), 0, 0, "", event.isLastEventFromEventStream()};
    if (auto* a = dynamic_cast<const AuthorizationAgentEvent*>(&event)) {
      s.state = a->getStatus().getState();
      s.code = a->getStatus().getStatusCode();
      s.text = a->getStatus().getStatusText().c_str();
    }
    seen.push_back(s);
  }
  std::vector<Seen> seen;
};

// Service "SVC" is id 7 (vendor VND); entity 100 needs exchange element 1,
// entity 200 product element 2 (both OR groups); "Subscription_Info" lets
// items "A*" through with element 1; every usage record type is enabled.
inline Bytes agentImage() {
  Bytes ids = textValue("SVC");
  ids.push_back(0x89);
  raw(ids, std::string("7"));
  return image({
      dictionaryRecord({{1, "E1", 2, 'E', 's'}, {2, "P2", 2, 'P', 's'}, {3, "S3", 2, 'S', 's'}}),
      mappingRecord({{"VND", 1, 0, {{2, 1, {{100, {1}}}}, {2, 2, {{200, {2}}}}}}}),
      serviceRecord({{7, "VND", 0, 0}}),
      filterRecord(FilterSpec{}),
      configRecord({{"serviceID", ids},
                    {"Subscription_Info", ruleBlock({{"VND", {{1, "A*"}}}})}}),
  });
}

// A daemon serving agentImage() that knows the user "alice" (element 1).
inline DaemonConfig aliceDaemon() {
  DaemonConfig cfg;
  cfg.image = agentImage();
  cfg.users["alice"] = user({1});
  return cfg;
}

class VoskAgentTest : public ::testing::Test {
 protected:
  static const std::string& usageDir() {
    static qmx::test::TempDir* dir = new qmx::test::TempDir();
    return dir->path();
  }

  void SetUp() override {
    queue_ = qmx::common::EventQueue::create("VoskAgentTest");
    usageEnv_.reset(new qmx::test::EnvGuard("VOSK_USAGE_PATH", usageDir().c_str()));
    pingEnv_.reset(new qmx::test::EnvGuard("VOSKMUXPING", nullptr));
    AuthorizationSystem::initAuthorizationUsageLogging(QMX_String(usageDir().c_str()), 100);
  }

  void TearDown() override {
    for (AuthorizationSystem* s : systems_) s->release();
    systems_.clear();
    // A release that ends a system returns with its connection closed.
    EXPECT_EQ(qmx::vosk::CVoskLibThread::connectionCount(), 0u);
    queue_->destroy();
    muxEnv_.reset();
  }

  // The "VOSK" system on the daemon (through VOSKMUXNAME).
  AuthorizationSystem* classic(VoskDaemon& d) { return classicOnPort(d.port()); }
  AuthorizationSystem* classicOnPort(int port) {
    muxName_ = "#" + std::to_string(port) + ":vosk_lib";
    muxEnv_.reset(new qmx::test::EnvGuard("VOSKMUXNAME", muxName_.c_str()));
    AuthorizationSystem* s = AuthorizationSystem::acquire("VOSK", nullptr);
    systems_.push_back(s);
    return s;
  }
  AuthorizationSystem* multi(int port,
                             std::vector<std::pair<std::string, std::string>> extra = {}) {
    qmx::common::QMX_Vector<AuthorizationSystem::_AA> opts;
    AuthorizationSystem::_AA a;
    a.name = QMX_String("hosts");
    a.value = QMX_String(("localhost:" + std::to_string(port)).c_str());
    opts.push_back(a);
    for (auto& kv : extra) {
      a.name = QMX_String(kv.first.c_str());
      a.value = QMX_String(kv.second.c_str());
      opts.push_back(a);
    }
    AuthorizationSystem* s = AuthorizationSystem::acquire("VOSKMC", &opts);
    systems_.push_back(s);
    return s;
  }
  void release(AuthorizationSystem* s) {
    for (auto it = systems_.begin(); it != systems_.end(); ++it) {
      if (*it == s) {
        systems_.erase(it);
        break;
      }
    }
    s->release();
  }

  static std::unique_ptr<AuthorizationRequest> request(
      const std::string& name, const std::string& position = "127.0.0.1/net",
      const std::string& app = "app",
      AuthorizationRequest::PerformUsage usage = AuthorizationRequest::LogAllUsage) {
    std::unique_ptr<AuthorizationRequest> r(AuthorizationRequest::create());
    qmx::common::StandardPrincipalIdentity id;
    id.setName(QMX_String(name.c_str()));
    id.setPosition(QMX_String(position.c_str()));
    id.setAppName(QMX_String(app.c_str()));
    r->setPrincipalIdentity(id);
    r->setUsageLogging(usage);
    return r;
  }

  qmx::common::Handle* login(AuthorizationAgent* agent, const std::string& name,
                             RecordingClient& client, const std::string& position = "127.0.0.1/net",
                             const std::string& app = "app") {
    auto r = request(name, position, app);
    return agent->login(*queue_, *r, client, nullptr);
  }

  // Dispatches the queue until `cond` holds; false after `ms`.
  bool dispatchUntil(const std::function<bool()>& cond, int ms = 8000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      queue_->dispatch(20);
    }
    return true;
  }
  bool waitEvents(RecordingClient& c, size_t n, int ms = 8000) {
    return dispatchUntil([&] { return c.seen.size() >= n; }, ms);
  }
  // Dispatches for `ms` more (to see that nothing else arrives).
  void settle(int ms = 300) {
    dispatchUntil([] { return false; }, ms);
  }

  static AuthorizationAgent::AuthorizationCheckResult check(
      AuthorizationAgent* agent, qmx::common::Handle* h, const std::string& service,
      const std::string& item, AuthorizationCheckStatus* st,
      AuthorizationRequest::PerformUsage usage = AuthorizationRequest::NoUsageLogging,
      const Bytes& lock = {}) {
    return agent->checkSubscription(*h, usage, *st, QMX_String(service.c_str()),
                                    QMX_String(item.c_str()), int(lock.size()),
                                    lock.empty() ? nullptr : lock.data());
  }

  // Bytes of usage records the classic client holds.
  static int classicUsageBuffered() {
    vosk::VoskClientInfo* c = vosk::vosk_mutexLock();
    int n = c ? c->usageLength : -1;
    vosk::vosk_mutexUnlock();
    return n;
  }

  qmx::common::EventQueue* queue_ = nullptr;
  std::vector<AuthorizationSystem*> systems_;
  std::string muxName_;
  std::unique_ptr<qmx::test::EnvGuard> muxEnv_, usageEnv_, pingEnv_;
};

}  // namespace vosktest
