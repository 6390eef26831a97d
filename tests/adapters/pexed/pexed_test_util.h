// Fixture of the PEXED adapter tests: a toolkit context whose configuration
// names one "PEXED" connection on the test peer, a thread-safe stand-in
// session that records what the adapter hands it, and helpers that put
// requests into the connection as the session layer does.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PexedTestPeer.h"
#include "adapters/pexed/PEXED_Connection.h"
#include "connections/ConnectionMsgs.h"
#include "connections/MarketData/MarketDataItemCont.h"
#include "connections/MarketData/MarketDataItemContReplyEvent.h"
#include "connections/MarketData/MarketDataItemSub.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "connections/conn_test_util.h"
#include "events/Event/Handle.h"
#include "pex/PexChannel.h"
#include "support/SafeClient.h"

namespace pexedtest {

using qmx::common::Message;
using qmx::common::QMX_String;
using qmx::sessionLayer::Connection;
using qmx::support::SmartPtr;
namespace sl = qmx::sessionLayer;

// The session's side, safe for the adapter thread; it can also count item
// events and let them go, as a session that dispatches does.
class SafeClient : public qmx::test::SafeClient {
 public:
  // From now on item events are counted and let go (a session that
  // dispatches); those kept so far go the same way.
  void releaseItemEvents() {
    std::lock_guard<std::mutex> g(mutex_);
    releaseItemEvents_ = true;
    std::vector<SmartPtr<Message>> kept;
    for (auto& m : received_) {
      if (auto* e = dynamic_cast<sl::MarketDataItemEventImplMsg*>(m.get())) {
        countLocked(*e);
      } else {
        kept.push_back(m);
      }
    }
    received_.swap(kept);
  }
  // Updates and images let go so far, per item.
  std::map<std::string, long> releasedUpdates() {
    std::lock_guard<std::mutex> g(mutex_);
    return releasedUpdates_;
  }
  std::map<std::string, long> releasedImages() {
    std::lock_guard<std::mutex> g(mutex_);
    return releasedImages_;
  }
  // From now on the data of every update let go is kept, per item, in the
  // order the adapter handed them over.
  void keepReleasedData() {
    std::lock_guard<std::mutex> g(mutex_);
    keepReleasedData_ = true;
  }
  std::map<std::string, std::vector<std::string>> releasedUpdateData() {
    std::lock_guard<std::mutex> g(mutex_);
    return releasedUpdateData_;
  }
  // Notes the number of item events handed over so far at each call.
  void responsesIdle() override {
    std::lock_guard<std::mutex> g(mutex_);
    long n = 0;
    for (auto& m : received_)
      n += dynamic_cast<sl::MarketDataItemEventImplMsg*>(m.get()) != nullptr;
    for (auto& e : releasedUpdates_) n += e.second;
    for (auto& e : releasedImages_) n += e.second;
    idleAt_.push_back(n);
  }
  // The item events handed over before each responsesIdle().
  std::vector<long> idleAt() {
    std::lock_guard<std::mutex> g(mutex_);
    return idleAt_;
  }

  struct Item {
    int type, state, code;
    std::string item, service, text, data;
    const void* handle;
    std::string perms;  // "service|pe pe;" per permission record
  };
  std::vector<Item> items() {
    std::vector<SmartPtr<Message>> keep;
    std::vector<Item> out;
    for (auto* m : of<sl::MarketDataItemEventImplMsg>(keep)) {
      const auto& b = m->getBuffer();
      std::string perms;
      const auto& list = m->getPermissionData();
      for (size_t i = 0; i < list.size(); ++i) {
        perms += std::string(list[i]->serviceName.c_str()) + list[i]->permissionOperator;
        for (size_t k = 0; k < list[i]->peList.size(); ++k)
          perms += (k ? " " : "") + std::to_string(list[i]->peList[k]);
        perms += ";";
      }
      out.push_back(Item{m->getMarketDataMsgType(), m->getStatus().getState(),
                         m->getStatus().getStatusCode(), m->getItemName().c_str(),
                         m->getServiceName().c_str(), m->getStatus().getStatusText().c_str(),
                         std::string(reinterpret_cast<const char*>(b.getData()), b.getSize()),
                         m->getHandleIntPtr().get(), perms});
    }
    return out;
  }
  std::vector<Item> itemsOf(const std::string& item) {
    std::vector<Item> out;
    for (auto& i : items())
      if (i.item == item) out.push_back(i);
    return out;
  }

 protected:
  bool takeLocked(Message* msg) override {
    if (!releaseItemEvents_) return false;
    auto* m = dynamic_cast<sl::MarketDataItemEventImplMsg*>(msg);
    if (!m) return false;
    SmartPtr<Message> gone(msg);  // back to its pool at once
    countLocked(*m);
    return true;
  }

 private:
  void countLocked(sl::MarketDataItemEventImplMsg& m) {
    if (m.getMarketDataMsgType() == sl::MarketDataItemEvent::Image)
      ++releasedImages_[m.getItemName().c_str()];
    else if (m.getMarketDataMsgType() == sl::MarketDataItemEvent::Update) {
      ++releasedUpdates_[m.getItemName().c_str()];
      if (keepReleasedData_) {
        const auto& b = m.getBuffer();
        releasedUpdateData_[m.getItemName().c_str()].emplace_back(
            reinterpret_cast<const char*>(b.getData()), static_cast<size_t>(b.getSize()));
      }
    }
  }

  bool releaseItemEvents_ = false;
  bool keepReleasedData_ = false;
  std::map<std::string, long> releasedUpdates_, releasedImages_;
  std::map<std::string, std::vector<std::string>> releasedUpdateData_;
  std::vector<long> idleAt_;
};

inline std::string messageFileConfig() {
  return "Logger\\ComponentLoggers\\PEXED_Adapter\\messageFile = \"" + qmx::test::sourceRoot() +
         "/etc/messages/QMX6_PEXED_Adapter.mc\"\n" +
         "Logger\\ComponentLoggers\\Adapter\\messageFile = \"" + qmx::test::sourceRoot() +
         "/etc/messages/QMX6_Adapter.mc\"\n";
}

// The connection's keys; a key that `extra` sets replaces the default one.
inline std::string connectionConfig(const std::string& name, int port,
                                    const std::string& extra = "") {
  std::string p = "Connections\\" + name + "\\";
  const std::pair<const char*, std::string> keys[] = {
      {"connectionType", "\"PEXED\""},       {"serverList", "\"127.0.0.1\""},
      {"portNumber", std::to_string(port)},  {"connectRetryInterval", "200"},
      {"marketDataItemContTimeout", "1000"},
  };
  std::string out;
  for (const auto& k : keys)
    if (extra.find(p + k.first + " =") == std::string::npos)
      out += p + k.first + " = " + k.second + "\n";
  return out + extra;
}

// The connection told `client` that service `name` is up. Until then the
// adapter refuses a subscription to it, so a test subscribes only after.
inline bool serviceIsUp(SafeClient& client, const std::string& name) {
  std::vector<SmartPtr<Message>> keep;
  for (auto* m : client.of<sl::ServiceStatusMsg>(keep)) {
    const sl::ServiceInfo& s = m->getServiceInfo();
    if ((s.getName() == name.c_str() || s.getFeedName() == name.c_str()) &&
        s.getStatus().getState() == sl::MarketDataSvcStatus::Up)
      return true;
  }
  return false;
}

// A connection on a peer, with a session registered with it.
class AdapterFixture : public ::testing::Test {
 protected:
  void start(const std::string& extra = "", bool waitUp = true, bool reject = false) {
    peer_ = std::make_unique<PexedTestPeer>();
    peer_->rejectSessions = reject;
    ASSERT_TRUE(peer_->listening()) << peer_->mountFailure();
    connectTo(peer_->port(), extra, waitUp);
  }

  // The connection on a server of the test's own on `port`.
  void connectTo(int port, const std::string& extra = "", bool waitUp = true) {
    world_ = std::make_unique<qmx::test::ConnWorld>(messageFileConfig() +
                                                    connectionConfig("C1", port, extra));
    sl::PEXED_Connection::registerWithConnectionFactory();
    conn_ = Connection::acquire(QMX_String("C1"), nullptr, nullptr, nullptr,
                                qmx::common::EventSourceFactory::Throughput);
    ASSERT_NE(conn_, nullptr);
    registerClient();
    if (waitUp) {
      // The adapter's callouts run on the test clock: move it along.
      ASSERT_TRUE(waitAdvancing(
          [&] { return client_.hasStatus(1, "Connection initialization succeded"); }, 5000));
      ASSERT_TRUE(PexedTestPeer::waitFor([&] { return serviceUp("IDN"); }, 5000));
    }
  }

  void TearDown() override {
    handles_.clear();
    if (conn_ != nullptr) {
      // The session unregisters before it lets go of the connection.
      auto* m = new sl::ConnectionCapabilitiesCloseReqMsg;
      m->setConnectionPtr(conn_);
      m->setConnectionClientPtr(&client_);
      put(m);
      EXPECT_TRUE(PexedTestPeer::waitFor(
          [&] { return client_.count(sl::ConnectionCapabilitiesCloseReplyMsgEnum) > 0; }, 5000));
      conn_->release();
      // The connection's sink goes once the server has answered its
      // dismount, so the server stays until then.
      EXPECT_TRUE(PexedTestPeer::waitFor([] { return !hasChannel(PEX_KIND_SINK); }, 5000))
          << channels();
    }
    conn_ = nullptr;
    // The server's thread reads the test clock: it stops before the clock
    // goes with the world.
    stopServer();
    world_.reset();
    // Every channel is gone: the sink with its connection, the server and
    // its sessions with the peer.
    EXPECT_TRUE(PexedTestPeer::waitFor(
        [] {
          pex_lock();
          bool none = pex_channel_first == nullptr;
          pex_unlock();
          return none;
        },
        5000))
        << channels();
  }

  // Stops the server of the test (before the world and its clock go).
  virtual void stopServer() { peer_.reset(); }

  bool serviceUp(const std::string& name) { return serviceIsUp(client_, name); }

  // Waits for `cond` while the test clock runs about five times faster than
  // real time: retries and remounts come due, while keep-alives still go
  // back and forth in time.
  bool waitAdvancing(const std::function<bool()>& cond, int ms) {
    int n = 0;
    return PexedTestPeer::waitFor(
        [&] {
          if (++n % 10 == 0) world_->clock().advanceMs(50);
          return cond();
        },
        ms);
  }

  static bool hasChannel(int kind) {
    pex_lock();
    bool found = false;
    for (PEX_CHANNEL_RECORD* c = pex_channel_first; c != nullptr; c = c->next)
      found = found || c->kind == kind;
    pex_unlock();
    return found;
  }

  static std::string channels() {
    std::string out = "channels left:";
    pex_lock();
    for (PEX_CHANNEL_RECORD* c = pex_channel_first; c != nullptr; c = c->next)
      out += " " + std::to_string(c->channel) + "/kind " + std::to_string(c->kind);
    pex_unlock();
    return out;
  }

  // What the session and the server saw, for failure messages.
  std::string dump() {
    std::string out = "statuses:";
    for (auto& s : client_.statuses()) out += " [" + std::to_string(s.first) + " " + s.second + "]";
    out += "\nserver requests:";
    if (peer_ != nullptr)
      for (auto& r : peer_->requests()) out += " " + std::to_string(r.type) + ":" + r.item;
    return out;
  }

  void put(Message* m) {
    SmartPtr<Message> msg(m);
    if (conn_ != nullptr) conn_->put(msg);  // null after a failed start()
  }

  void registerClient() {
    auto* m = new sl::ConnectionCapabilitiesOpenReqMsg;
    m->setConnectionPtr(conn_);
    m->setConnectionClientPtr(&client_);
    put(m);
  }

  SmartPtr<qmx::common::HandleSetInt> subscribe(const std::string& service, const std::string& item,
                                                bool snapshot = false) {
    SmartPtr<qmx::common::HandleSetInt> h = table_->acquireHandle();
    h->setEventSourceHandler(&handler_);
    sl::MarketDataItemSub sub;
    sub.setServiceName(QMX_String(service.c_str()));
    sub.setItemName(QMX_String(item.c_str()));
    sub.setSnapshotReq(snapshot);
    h->setInterestSpec(sub);
    auto* m = new sl::MarketDataSubOpenReqMsg;
    m->setConnectionPtr(conn_);
    m->setConnectionClientPtr(&client_);
    m->setHandleInt(h);
    m->setServiceName(QMX_String(service.c_str()));
    m->setItemName(QMX_String(item.c_str()));
    put(m);
    handles_.push_back(h);
    return h;
  }

  // The closure the adapter confirmed for the handle, or null.
  void* closureOf(const SmartPtr<qmx::common::HandleSetInt>& h) {
    std::vector<SmartPtr<Message>> keep;
    for (auto* m : client_.of<sl::MarketDataSubOpenConfReplyMsg>(keep))
      if (m->getHandleInt().get() == h.get()) return m->getClosure();
    return nullptr;
  }

  void unsubscribe(const SmartPtr<qmx::common::HandleSetInt>& h) {
    auto* m = new sl::SubCloseReqMsg;
    m->setConnectionPtr(conn_);
    m->setConnectionClientPtr(&client_);
    m->setHandleInt(h);
    m->setClosure(closureOf(h));
    put(m);
  }

  SmartPtr<qmx::common::HandleSetInt> contribute(const std::string& service,
                                                 const std::string& item, const std::string& data,
                                                 int32_t id) {
    SmartPtr<qmx::common::HandleSetInt> h = table_->acquireHandle();
    h->setEventSourceHandler(&handler_);
    sl::MarketDataItemCont cont;
    cont.setServiceName(QMX_String(service.c_str()));
    cont.setItemName(QMX_String(item.c_str()));
    cont.setBuffer(qmx::common::Buffer(reinterpret_cast<const unsigned char*>(data.data()),
                                       static_cast<int>(data.size())));
    auto* m = new sl::MarketDataContSubmitMsg;
    m->setConnectionPtr(conn_);
    m->setConnectionClientPtr(&client_);
    m->setEventSourceHandlerPtr(&handler_);
    m->setHandleInt(h);
    m->setContributionID(id);
    m->setContEnv(SmartPtr<sl::ContEnv>(new sl::ContEnv(cont)));
    m->setServiceName(QMX_String(service.c_str()));
    m->setItemName(QMX_String(item.c_str()));
    put(m);
    handles_.push_back(h);
    return h;
  }

  struct ContReply {
    int32_t id;
    int state;
    long code;
    std::string text;
  };
  std::vector<ContReply> contReplies() {
    std::vector<SmartPtr<Message>> keep;
    std::vector<ContReply> out;
    for (auto* m : client_.of<sl::MarketDataItemContReplyEventImplMsg>(keep))
      out.push_back(ContReply{m->getContID(), m->getStatus().getState(),
                              m->getStatus().getStatusCode(),
                              m->getStatus().getStatusText().c_str()});
    return out;
  }

  std::unique_ptr<PexedTestPeer> peer_;
  std::unique_ptr<qmx::test::ConnWorld> world_;
  SafeClient client_;
  Connection* conn_ = nullptr;
  SmartPtr<qmx::common::HandleTable> table_ = qmx::common::HandleTable::acquire();
  qmx::test::StubHandler handler_;
  std::vector<SmartPtr<qmx::common::HandleSetInt>> handles_;
};

}  // namespace pexedtest
