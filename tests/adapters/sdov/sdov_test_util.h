// Fixture of the SDOV adapter tests: the concentrator stand-in (tools/sdovd)
// as a child process on 127.0.0.1, a toolkit context whose configuration
// names one "SDOV" connection on it, a thread-safe stand-in session that
// records what the adapter hands it, and helpers that put requests into the
// connection as the session layer does.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/sdov/SDOV_Connection.h"
#include "connections/ConnectionMsgs.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataDictEvent.h"
#include "connections/MarketData/MarketDataItemSub.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "connections/conn_test_util.h"
#include "events/Event/Handle.h"
#include "support/FreePort.h"
#include "support/SafeClient.h"
#include "support/SdovdProcess.h"
#include "support/Watchdog.h"

namespace sdovtest {

using qmx::common::Message;
using qmx::common::QMX_String;
using qmx::sessionLayer::Connection;
using qmx::support::SmartPtr;
namespace sl = qmx::sessionLayer;

// Subjects the stand-in serves in these tests: bus subjects of items asked
// for on service "SVC" in sector "REC".
inline std::vector<std::string> sdovdArgs(int port) {
  return {"--port",      std::to_string(port),
          "--disc-port", "0",
          "--update-ms", "0",
          "--subjects",  "0",
          "--subject",   "SVC.REC.ABC.L",
          "--subject",   "SVC.REC.XYZ.NaE",
          "--subject",   "SVC.REC.VOD.L"};
}

// The session's side, safe for the adapter thread: every message in order,
// read as lines.
class SafeClient : public qmx::test::SafeClient {
 public:
  // One line per message, in arrival order: "status <state> <text>" or
  // "item <name> <type> <state> <text>[ final]" or "dict <state> <code> <text>".
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& m : all()) {
      if (auto* s = dynamic_cast<sl::ConnectionStatusMsg*>(m.get())) {
        const sl::ConnectionStatus& st = s->getConnectionInfo().getConnectionStatus();
        out.push_back("status " + std::to_string(st.getState()) + " " + st.getStatusText().c_str());
      } else if (auto* e = dynamic_cast<sl::MarketDataItemEventImplMsg*>(m.get())) {
        out.push_back("item " + std::string(e->getItemName().c_str()) + " " +
                      std::to_string(e->getMarketDataMsgType()) + " " +
                      std::to_string(e->getStatus().getState()) + " " +
                      e->getStatus().getStatusText().c_str() +
                      (e->isLastEventFromEventStream() ? " final" : ""));
      } else if (auto* d = dynamic_cast<sl::MarketDataDictEventImplMsg*>(m.get())) {
        out.push_back("dict " + std::to_string(d->status().getState()) + " " +
                      std::to_string(d->status().getStatusCode()) + " " +
                      d->status().getStatusText().c_str() +
                      (d->isLastEventFromEventStream() ? " final" : ""));
      }
    }
    return out;
  }
  std::vector<sl::MarketDataItemEventImplMsg*> items(std::vector<SmartPtr<Message>>& keep,
                                                     const std::string& name) {
    keep = all();
    std::vector<sl::MarketDataItemEventImplMsg*> out;
    for (auto& m : keep)
      if (auto* e = dynamic_cast<sl::MarketDataItemEventImplMsg*>(m.get()))
        if (name == e->getItemName().c_str()) out.push_back(e);
    return out;
  }
  size_t itemCount(const std::string& name) {
    std::vector<SmartPtr<Message>> keep;
    return items(keep, name).size();
  }
  bool hasLine(const std::string& line) {
    for (const std::string& l : lines())
      if (l == line) return true;
    return false;
  }
};

inline std::string messageFileConfig() {
  return "Logger\\ComponentLoggers\\SDOV_Adapter\\messageFile = \"" + qmx::test::sourceRoot() +
         "/etc/messages/QMX6_SDOV_Adapter.mc\"\n" +
         "Logger\\ComponentLoggers\\Adapter\\messageFile = \"" + qmx::test::sourceRoot() +
         "/etc/messages/QMX6_Adapter.mc\"\n";
}

// The connection's keys; a key that `extra` sets replaces the default one.
inline std::string connectionConfig(const std::string& name, int port,
                                    const std::string& extra = "") {
  std::string p = "Connections\\" + name + "\\";
  const std::pair<const char*, std::string> keys[] = {
      {"connectionType", "\"SDOV\""},     {"sdovHost", "\"127.0.0.1\""},
      {"sdovPort", std::to_string(port)}, {"connectRetryInterval", "100"},
      {"defaultSectorName", "\"REC\""},
  };
  std::string out;
  for (const auto& k : keys)
    if (extra.find(p + k.first + " =") == std::string::npos)
      out += p + k.first + " = " + k.second + "\n";
  return out + extra;
}

// A free TCP port of 127.0.0.1 (nothing listens there when it returns).
using qmx::test::freePort;

// Waits for `cond` (at most `ms`) while the world's test clock runs faster
// than real time, so retries and the discovery wait come due. The first
// concentrator socket of the process waits a second for discovery answers on
// that clock: a wait that does not advance it never sees the socket connect.
inline bool waitAdvancing(qmx::test::ConnWorld* world, const std::function<bool()>& cond,
                          int ms = 20000) {
  int n = 0;
  return qmx::test::waitUntil(
      [&] {
        if (world != nullptr && ++n % 5 == 0) world->clock().advanceMs(50);
        return cond();
      },
      std::chrono::milliseconds(ms));
}

class SdovFixture : public ::testing::Test {
 protected:
  // The stand-in on `port` (0: any free one), with `extra` arguments.
  void startSdovd(int port = 0, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = sdovdArgs(port);
    args.insert(args.end(), extra.begin(), extra.end());
    sdovd_ = std::make_unique<qmx::test::SdovdProcess>(SDOVD_PROGRAM, args);
    ASSERT_GT(sdovd_->port(), 0);
  }
  // The connection C1 on `port`, with the stand-in session registered.
  void connectTo(int port, const std::string& extra = "") {
    world_ = std::make_unique<qmx::test::ConnWorld>(messageFileConfig() +
                                                    connectionConfig("C1", port, extra));
    sl::SDOV_Connection::registerWithConnectionFactory();
    conn_ = Connection::acquire(QMX_String("C1"), nullptr, nullptr, nullptr,
                                qmx::common::EventSourceFactory::Throughput);
    ASSERT_NE(conn_, nullptr);
    registerClient();
  }
  // The connection C1 on a free port where nothing listens yet (see port_).
  void connectToFreePort() {
    port_ = freePort();
    ASSERT_GT(port_, 0);
    ASSERT_NO_FATAL_FAILURE(connectTo(port_));
  }
  // The Down status of a connect to 127.0.0.1:`port` that failed.
  static std::string connectFailed(int port) {
    return "status 2 SDOV_Connection connection failed on port: " + std::to_string(port) +
           " on host: 127.0.0.1";
  }
  // Stand-in and connection, up.
  void start(const std::string& extra = "") {
    ASSERT_NO_FATAL_FAILURE(startSdovd());
    ASSERT_NO_FATAL_FAILURE(connectTo(sdovd_->port(), extra));
    ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("status 1 SDOV Connection Status"); }))
        << dump();
  }
  void TearDown() override {
    handles_.clear();
    if (conn_ != nullptr) {
      // The session unregisters before it lets go of the connection.
      auto* m = new sl::ConnectionCapabilitiesCloseReqMsg;
      m->setConnectionPtr(conn_);
      m->setConnectionClientPtr(&client_);
      put(m);
      EXPECT_TRUE(waitAdvancing(
          [&] { return client_.count(sl::ConnectionCapabilitiesCloseReplyMsgEnum) > 0; }));
      conn_->release();
      EXPECT_TRUE(waitAdvancing([] { return sl::SDOV_Connection::liveCount() == 0; }));
    }
    conn_ = nullptr;
    world_.reset();
    sdovd_.reset();
  }
  bool waitAdvancing(const std::function<bool()>& cond, int ms = 20000) {
    return sdovtest::waitAdvancing(world_.get(), cond, ms);
  }
  std::string dump() {
    std::string out = "seen:";
    for (const std::string& l : client_.lines()) out += "\n  " + l;
    if (world_ != nullptr) {
      out += "\nlog:";
      for (const qmx::test::LogLine& l : world_->takeLog())
        out += "\n  " + std::to_string(l.id) + " " + l.text;
    }
    return out;
  }
  void put(Message* m) {
    SmartPtr<Message> msg(m);
    if (conn_ != nullptr) conn_->put(msg);
  }
  void registerClient() {
    auto* m = new sl::ConnectionCapabilitiesOpenReqMsg;
    m->setConnectionPtr(conn_);
    m->setConnectionClientPtr(&client_);
    put(m);
  }
  SmartPtr<qmx::common::HandleSetInt> openWith(const qmx::common::InterestSpec& spec,
                                               const std::string& service,
                                               const std::string& item) {
    SmartPtr<qmx::common::HandleSetInt> h = table_->acquireHandle();
    h->setEventSourceHandler(&handler_);
    h->setInterestSpec(spec);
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
  SmartPtr<qmx::common::HandleSetInt> subscribe(const std::string& service, const std::string& item,
                                                bool snapshot = true) {
    sl::MarketDataItemSub sub;
    sub.setServiceName(QMX_String(service.c_str()));
    sub.setItemName(QMX_String(item.c_str()));
    sub.setSnapshotReq(snapshot);
    return openWith(sub, service, item);
  }

  std::unique_ptr<qmx::test::SdovdProcess> sdovd_;
  int port_ = 0;  // set by connectToFreePort()
  std::unique_ptr<qmx::test::ConnWorld> world_;
  SafeClient client_;
  Connection* conn_ = nullptr;
  SmartPtr<qmx::common::HandleTable> table_ = qmx::common::HandleTable::acquire();
  qmx::test::StubHandler handler_;
  std::vector<SmartPtr<qmx::common::HandleSetInt>> handles_;
};

}  // namespace sdovtest
