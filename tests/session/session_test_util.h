// Fixtures for the session layer tests: the test world on the process clock
// (support/TestWorld.h); fake adapter connections that run a thread of their own
// and answer the session's requests through its ConnectionClient, as real
// adapters do; and a small session event-source handler that records what
// it is handed.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Context/Context.h"
#include "config/ConfigDatabase.h"
#include "config/StagingConfigDatabase.h"
#include "connections/Connection.h"
#include "connections/ConnectionMsgs.h"
#include "connections/Events.h"
#include "events/Event/EventQueue.h"
#include "events/Event/EventSource.h"
#include "events/Event/Message.h"
#include "logger/AppLoggerInterestSpec.h"
#include "logger/AppLoggerMonitor.h"
#include "logger/ApplicationLogger.h"
#include "logger/LoggerNotifyEvent.h"
#include "session/Session/Impl/ServiceRouter.h"
#include "session/Session/Impl/SessionEventSourceHandler.h"
#include "session/Session/Impl/SessionImpl.h"
#include "session/Session/Impl/SessionLayerPackageClass.h"
#include "support/TempDir.h"
#include "support/TestClock.h"
#include "support/TestWorld.h"
#include "support/Watchdog.h"

namespace qmx {
namespace test {

inline const std::string kSessionSourceRootAtStart = sourceRoot();

// The session tests' world: on the process clock, whose timers the
// session threads wait on, in the caller's directory (support/TestWorld.h).
class SessionWorld : public TestWorld {
 public:
  explicit SessionWorld(const std::string& config) : TestWorld(config, kRealTime) {}
};

// A fake adapter connection: what the session puts into it is handed to its
// own thread, which answers through the session's ConnectionClient the way
// an adapter does: 120 with a connection status (130, Up, with the
// configured capabilities), 121 with 122, 118 with 119. It can be told to
// stay silent on 121, and tests can post any response from its thread.
class FakeConnection : public sessionLayer::Connection {
 public:
  FakeConnection(const std::string& name, ConnectionType type, long capabilities)
      : Connection(common::ComponentName(name.c_str()), nullptr, type, nullptr,
                   common::EventSourceFactory::Throughput),
        capabilities_(capabilities),
        thread_([this] { run(); }) {}
  ~FakeConnection() override {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void release() override;
  void put(support::SmartPtr<common::Message>& msg) override {
    {
      std::lock_guard<std::mutex> g(mutex_);
      received_.push_back(msg->getMsgType());
      if (keepMessages.load()) messages_.push_back(msg);
      inbox_.push_back(msg);
    }
    cv_.notify_all();
  }

  // Latency mode: the caller hands the message over for handling at once on
  // its own thread. Recorded apart from what put() queued, with the thread.
  void processMessage(support::SmartPtr<common::Message>& msg) override {
    std::lock_guard<std::mutex> g(mutex_);
    direct_.push_back(Direct{msg, std::this_thread::get_id()});
  }
  struct Direct {
    support::SmartPtr<common::Message> msg;
    std::thread::id thread;
  };
  std::vector<Direct> direct() const {
    std::lock_guard<std::mutex> g(mutex_);
    return direct_;
  }

  // Runs `post` on the connection's thread, with the session's client.
  void postFromAdapter(std::function<void(sessionLayer::ConnectionClient&)> post) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      jobs_.push_back(std::move(post));
    }
    cv_.notify_all();
  }
  std::vector<int32_t> received() const {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
  }
  // What was put into the connection, when keepMessages is set.
  std::vector<support::SmartPtr<common::Message>> messages() const {
    std::lock_guard<std::mutex> g(mutex_);
    return messages_;
  }
  // The messages of that type kept so far.
  std::vector<support::SmartPtr<common::Message>> messagesOfType(int32_t type) const {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<support::SmartPtr<common::Message>> out;
    for (const auto& m : messages_) {
      if (m->getMsgType() == type) out.push_back(m);
    }
    return out;
  }
  void clearMessages() {
    std::lock_guard<std::mutex> g(mutex_);
    messages_.clear();
  }
  sessionLayer::ConnectionClient* client() const {
    std::lock_guard<std::mutex> g(mutex_);
    return client_;
  }
  std::atomic<bool> silentOnClose{false};
  // Milliseconds the connection's thread waits before it answers a close
  // request, and the close requests answered so far. While `holdClose` is
  // set the answer waits for it to be cleared: a reply late by however long
  // the test needs.
  std::atomic<int> closeDelayMs{0};
  std::atomic<bool> holdClose{false};
  std::atomic<int> closesAnswered{0};
  // While set, the answer to the capabilities open waits: an adapter whose
  // first reply comes only after a long connect.
  std::atomic<bool> holdOpen{false};
  std::atomic<bool> keepMessages{false};
  long capabilities_;

 private:
  void run();
  void answer(const support::SmartPtr<common::Message>& msg);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<support::SmartPtr<common::Message>> inbox_;
  std::deque<std::function<void(sessionLayer::ConnectionClient&)>> jobs_;
  std::vector<int32_t> received_;
  std::vector<support::SmartPtr<common::Message>> messages_;
  std::vector<Direct> direct_;
  sessionLayer::ConnectionClient* client_ = nullptr;
  bool stop_ = false;
  std::thread thread_;
};

// The fakes alive, by name; registered as the adapters of PEXED, PEXED_MP and
// LUME3 for the life of the object.
class FakeAdapters {
 public:
  FakeAdapters();
  ~FakeAdapters();
  static FakeAdapters& current();
  FakeConnection* find(const std::string& name);
  int alive();
  // Capabilities of connections made from now on.
  long capabilities = sessionLayer::MarketDataSubStreamConnCapability;
  // Connections made from now on keep what is put into them.
  bool keepMessages = false;
  // The connection of this name, when made, holds its answer to the
  // capabilities open (holdOpen) until the test clears it.
  std::string holdOpenOf;

 private:
  friend class FakeConnection;
  static sessionLayer::Connection* acquire(const common::QMX_String& name,
                                           const common::PrincipalIdentity*, void*,
                                           const common::EventSourceFactory*,
                                           sessionLayer::Connection::VELPerfOptimizationEnum);
  std::mutex mutex_;
  std::map<std::string, FakeConnection*> fakes_;
  sessionLayer::Connection::AcquireFunction saved_[3];
};

// A session event source handler that records what it is handed.
class RecordingHandler : public sessionLayer::SessionEventSourceHandler,
                         public common::EventSource {
 public:
  explicit RecordingHandler(const sessionLayer::SessionInt* session, const char* name = "Rec")
      : SessionEventSourceHandler(common::ComponentName(name), nullptr, session),
        EventSource(common::MARKET_DATA_SUBSCRIBER_TYPE) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  common::EventSource* getAsEventSource() override { return this; }
  void destroy() override {}
  bool processReqMsg(support::SmartPtr<common::Message>& msg) override {
    std::lock_guard<std::mutex> g(mutex);
    requests.push_back(msg);
    return true;
  }
  bool processResponseMsg(support::SmartPtr<common::Message>& msg) override {
    std::lock_guard<std::mutex> g(mutex);
    responses.push_back(msg);
    responseThreads.push_back(std::this_thread::get_id());
    return true;
  }
  void processConnectionStatusMsg4ItemReqMgr(support::SmartPtr<common::Message>& msg,
                                             sessionLayer::ConnectionInfoExtended*) override {
    std::lock_guard<std::mutex> g(mutex);
    statuses.push_back(msg->getMsgType());
  }
  void processServiceStatusMsg4ItemReqMgr(support::SmartPtr<common::Message>& msg,
                                          sessionLayer::ServiceInfoExtended*) override {
    std::lock_guard<std::mutex> g(mutex);
    statuses.push_back(msg->getMsgType());
  }
  void notifyClients(support::SmartPtr<common::EventMsg>& msg) override {
    std::lock_guard<std::mutex> g(mutex);
    notified.push_back(msg);
  }
  size_t requestCount() {
    std::lock_guard<std::mutex> g(mutex);
    return requests.size();
  }
  size_t responseCount() {
    std::lock_guard<std::mutex> g(mutex);
    return responses.size();
  }

  std::mutex mutex;
  std::vector<support::SmartPtr<common::Message>> requests;
  std::vector<support::SmartPtr<common::Message>> responses;
  std::vector<std::thread::id> responseThreads;
  std::vector<int32_t> statuses;
  std::vector<support::SmartPtr<common::EventMsg>> notified;
};

// A message that names its handler, numbered so tests can check order.
class TaggedMsg : public common::Message {
 public:
  TaggedMsg(common::EventSourceHandler* handler, int tag, int32_t type = 9000)
      : Message(type), handler_(handler), tag(tag) {}
  bool hasEventSource() const override { return handler_ != nullptr; }
  common::EventSourceHandler* getEventSourceHandlerPtr() const override { return handler_; }

 private:
  common::EventSourceHandler* handler_;

 public:
  const int tag;
};

inline FakeAdapters*& currentAdapters() {
  static FakeAdapters* current = nullptr;
  return current;
}

inline FakeAdapters::FakeAdapters() {
  currentAdapters() = this;
  using sessionLayer::Connection;
  saved_[0] = Connection::setAcquireFunction(Connection::PEXED, &FakeAdapters::acquire);
  saved_[1] = Connection::setAcquireFunction(Connection::PEXED_MP, &FakeAdapters::acquire);
  saved_[2] = Connection::setAcquireFunction(Connection::LUME3, &FakeAdapters::acquire);
}

inline FakeAdapters::~FakeAdapters() {
  using sessionLayer::Connection;
  Connection::setAcquireFunction(Connection::PEXED, saved_[0]);
  Connection::setAcquireFunction(Connection::PEXED_MP, saved_[1]);
  Connection::setAcquireFunction(Connection::LUME3, saved_[2]);
  // Connections a test left behind (a close that was never answered).
  std::map<std::string, FakeConnection*> left;
  {
    std::lock_guard<std::mutex> g(mutex_);
    left.swap(fakes_);
  }
  for (auto& f : left) delete f.second;
  currentAdapters() = nullptr;
}

inline FakeAdapters& FakeAdapters::current() { return *currentAdapters(); }

inline FakeConnection* FakeAdapters::find(const std::string& name) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = fakes_.find(name);
  return it == fakes_.end() ? nullptr : it->second;
}

inline int FakeAdapters::alive() {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<int>(fakes_.size());
}

inline sessionLayer::Connection* FakeAdapters::acquire(
    const common::QMX_String& name, const common::PrincipalIdentity*, void*,
    const common::EventSourceFactory*, sessionLayer::Connection::VELPerfOptimizationEnum) {
  FakeAdapters& self = current();
  std::lock_guard<std::mutex> g(self.mutex_);
  FakeConnection*& slot = self.fakes_[name.c_str()];
  if (slot == nullptr) {
    slot = new FakeConnection(name.c_str(), sessionLayer::Connection::PEXED, self.capabilities);
    slot->keepMessages.store(self.keepMessages);
    slot->holdOpen.store(self.holdOpenOf == name.c_str());
  }
  slot->incrementReference();
  return slot;
}

// The last reference leaves the table in the same step that drops it, under
// the mutex acquire() holds while it finds a connection and takes its
// reference: an acquire racing the last release either shares the
// connection before the release (which then is not the last) or no longer
// finds it and makes a new one. It never gets the one being deleted.
inline void FakeConnection::release() {
  FakeAdapters& adapters = FakeAdapters::current();
  {
    std::lock_guard<std::mutex> g(adapters.mutex_);
    if (decrementReference() != 0) return;
    auto it = adapters.fakes_.find(getComponentName().getName().c_str());
    if (it != adapters.fakes_.end() && it->second == this) adapters.fakes_.erase(it);
  }
  delete this;
}

inline void FakeConnection::answer(const support::SmartPtr<common::Message>& msg) {
  using namespace sessionLayer;
  switch (msg->getMsgType()) {
    case ConnectionCapabilitiesOpenReqMsgEnum: {
      while (holdOpen.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto* open = static_cast<ConnectionCapabilitiesOpenReqMsg*>(msg.get());
      {
        std::lock_guard<std::mutex> g(mutex_);
        client_ = open->getConnectionClientPtr();
      }
      auto* reply = new ConnectionStatusMsg;
      reply->setConnectionPtr(this);
      ConnectionInfo info;
      info.setCapabilities(capabilities_);
      ConnectionStatus status;
      status.setState(ConnectionStatus::Up);
      info.setConnectionStatus(status);
      reply->setConnectionInfo(info);
      open->getConnectionClientPtr()->putResponse(reply);
      break;
    }
    case ConnectionCapabilitiesCloseReqMsgEnum: {
      if (silentOnClose.load()) break;
      while (holdClose.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (int delay = closeDelayMs.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      }
      auto* close = static_cast<ConnectionCapabilitiesCloseReqMsg*>(msg.get());
      auto* reply = new ConnectionCapabilitiesCloseReplyMsg;
      reply->setConnectionPtr(this);
      close->getConnectionClientPtr()->putResponse(reply);
      ++closesAnswered;
      break;
    }
    case ClientShutdownReqMsgEnum: {
      auto* req = static_cast<ClientShutdownReqMsg*>(msg.get());
      auto* reply = new ClientShutdownReplyMsg;
      reply->setConnectionPtr(this);
      reply->setEventSourceHandlerPtr(req->getEventSourceHandlerPtr());
      req->getConnectionClientPtr()->putResponse(reply);
      break;
    }
    default:
      break;
  }
}

inline void FakeConnection::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !inbox_.empty() || !jobs_.empty(); });
    if (!inbox_.empty()) {
      support::SmartPtr<common::Message> msg = inbox_.front();
      inbox_.pop_front();
      lock.unlock();
      answer(msg);
      msg.release();
      lock.lock();
      continue;
    }
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      sessionLayer::ConnectionClient* client = client_;
      lock.unlock();
      job(*client);
      lock.lock();
      continue;
    }
    if (stop_) return;
  }
}

}  // namespace test

namespace sessionLayer {
// Reaches into a session for the pipe and batching tests.
class SessionTestAccess {
 public:
  // A session built from its configuration but not started: the test thread
  // plays the session thread.
  static SessionImpl* createUnstarted(const char* name,
                                      const common::PrincipalIdentity* principal = nullptr) {
    SessionLayerPackageClass* package = SessionLayerPackageClass::initialize();
    config::ConfigDatabase* db = package->getConfigDatabase();
    const config::ConfigTree* tree =
        common::Component::getInstanceConfigTree(common::ComponentName(name), *db, "Sessions");
    return new SessionImpl(common::ComponentName(name), tree, package, principal);
  }
  static void destroyUnstarted(SessionImpl* s) {
    SessionLayerPackageClass* package = s->getPackage();
    delete s;
    package->uninitialize();
  }
  static bool checkConnectionList(SessionImpl& s, const common::PrincipalIdentity* principal,
                                  std::string& reason) {
    return s.isValidConnectionList(principal, reason);
  }
  // The lock a response or request pass holds: held, no pass runs.
  static support::Mutex& listMutex(SessionImpl& s) { return s.getListMutex(); }
  // The service router init() would make.
  static void readServiceGroups(SessionImpl& s) { s.readServiceGroups(); }
  static void makeRouter(SessionImpl& s) {
    s.router_.reset(new ServiceRouter(nullptr, &s.qosOverride_, s.principal_.get()));
  }
  // Forgets the announcements so far, as a quiet dispatch pass would.
  static void drainRequestCount(SessionImpl& s) {
    support::Guard<support::ConditionVariable> g(s.requestCond_);
    char byte;
    (void)s.reqPipe_->read(&byte, 1);
    s.pendingRequests_ = 0;
  }
  static void setBatching(SessionImpl& s, bool on) { s.batching_.store(on); }
  static int requestPipeBytes(SessionImpl& s) { return bytes(s.reqPipe_->readFD()); }
  static int responsePipeBytes(SessionImpl& s) { return bytes(s.respPipe_->readFD()); }
  static int timerPipeBytes(SessionImpl& s) { return bytes(s.respTimerPipe_->readFD()); }
  static int32_t pendingRequests(SessionImpl& s) {
    support::Guard<support::ConditionVariable> g(s.requestCond_);
    return s.pendingRequests_;
  }
  static int32_t pendingResponses(SessionImpl& s) {
    support::Guard<support::ConditionVariable> g(s.responseCond_);
    return s.pendingResponses_;
  }
  static void setResponseTimer(SessionImpl& s) { s.setResponseTimer(); }
  static bool responseTimerActive(SessionImpl& s) { return s.responseTimer_->isActive(); }
  static void deactivateResponseTimer(SessionImpl& s) { s.responseTimer_->deactivate(); }
  // The session loop's wait on its three pipes (request, response, timer),
  // plus `extra` when given, without a timeout; fills `revents` of each.
  static int waitOnPipes(SessionImpl& s, int extra, short revents[4]) {
    pollfd fds[4] = {{s.reqPipe_->readFD(), POLLIN, 0},
                     {s.respPipe_->readFD(), POLLIN, 0},
                     {s.respTimerPipe_->readFD(), POLLIN, 0},
                     {extra, POLLIN, 0}};
    const nfds_t n = extra >= 0 ? 4 : 3;
    int ready =
        static_cast<SessionImpl::Notifier*>(s.notifier_.get())->waitForDescriptors(fds, n, 0);
    for (nfds_t i = 0; i < 4; ++i) revents[i] = i < n ? fds[i].revents : 0;
    return ready;
  }
  static int answeredInARow() { return SessionImpl::Notifier::kAnsweredInARow; }
  // Takes the response pipe's byte out behind the session's back (a poll
  // then finds the pipe empty where the session's counts say it is not),
  // and puts it back.
  static int takeResponseByte(SessionImpl& s) {
    char byte;
    return static_cast<int>(s.respPipe_->read(&byte, 1));
  }
  static int putResponseByteBack(SessionImpl& s) {
    const char byte = '0';
    return static_cast<int>(s.respPipe_->write(&byte, 1));
  }
  static void addHandler(SessionImpl& s, common::EventSourceHandler* h) {
    s.registerEventSourceHandler(h);
  }

 private:
  static int bytes(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
  }
};
}  // namespace sessionLayer
}  // namespace qmx
