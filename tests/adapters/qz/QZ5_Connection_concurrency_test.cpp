// The "QZ" connection against the bus daemon stand-in on 127.0.0.1 (served on
// its own thread): Up once the bus session opens, Down and Up again as the
// daemon goes and comes back, retries while no daemon answers, and the
// exact type check.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../connections/conn_test_util.h"
#include "adapters/lume3/InProcessQzDaemon.h"
#include "adapters/qz/QZ5_Connection.h"
#include "connections/ConnectionMsgs.h"
#include "support/FreePort.h"
#include "support/Watchdog.h"

namespace qmx {
namespace sessionLayer {
namespace {

struct StatusSeen {
  int32_t state;
  int32_t code;
  std::string text;
};

// Records the connection statuses handed to a session.
class Client : public ConnectionClient {
 public:
  void incrementCount() override {}
  void decrementCount() override {}
  void putResponse(common::Message* msg) override {
    support::SmartPtr<common::Message> hold(msg);
    if (msg->getMsgType() == ConnectionCapabilitiesCloseReplyMsgEnum) closed = true;
    if (msg->getMsgType() != ConnectionStatusMsgEnum) return;
    const ConnectionStatus& st =
        static_cast<ConnectionStatusMsg*>(msg)->getConnectionInfo().getConnectionStatus();
    std::lock_guard<std::mutex> g(lock_);
    seen_.push_back({st.getState(), st.getStatusCode(), st.getStatusText().c_str()});
  }
  bool isConnectionClientExiting() override { return false; }
  std::atomic<bool> closed{false};
  std::vector<StatusSeen> seen() {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
  }
  bool sawLast(int32_t state, const char* text) {
    std::lock_guard<std::mutex> g(lock_);
    return !seen_.empty() && seen_.back().state == state && seen_.back().text == text;
  }

 private:
  std::mutex lock_;
  std::vector<StatusSeen> seen_;
};

using Daemon = test::InProcessQzDaemon;

std::string qzConfig(const char* name, const char* type, const std::string& daemon) {
  std::string p = std::string("Connections\\") + name + "\\";
  return p + "connectionType = \"" + type + "\"\n" + p + "daemon = \"" + daemon + "\"\n" + p +
         "connectRetryInterval = 100\n";
}

// Registers the client with the connection through the adapter.
void registerClient(QZ5_Connection* c, Client& client) {
  auto* m = new ConnectionCapabilitiesOpenReqMsg;
  m->setConnectionPtr(c);
  m->setConnectionClientPtr(&client);
  support::SmartPtr<common::Message> sp(m);
  c->put(sp);
}

// Unregisters the client and waits for the close reply: only then may the
// connection go.
void unregisterClient(QZ5_Connection* c, Client& client) {
  auto* m = new ConnectionCapabilitiesCloseReqMsg;
  m->setConnectionPtr(c);
  m->setConnectionClientPtr(&client);
  support::SmartPtr<common::Message> sp(m);
  c->put(sp);
  EXPECT_TRUE(test::waitUntil([&] { return client.closed.load(); }));
}

// Waits while moving the test clock, so the bus loop's timers run. A bus
// session attempt on a daemon that is not there takes seconds of real time
// (the client waits for the daemon it starts), so the limit is generous.
template <class F>
bool waitMoving(test::ConnWorld& world, F cond) {
  return test::waitUntil(
      [&] {
        world.clock().advanceMs(50);
        return cond();
      },
      std::chrono::seconds(40));
}

TEST(QZ5_ConnectionTest, FollowsTheDaemonGoingAndComingBack) {
  test::Watchdog dog(std::chrono::seconds(60), "QZ connection");
  qz_SetDaemonProgram("true");
  // The daemon comes back on its port while the client retries it: a port
  // the kernel never hands out by itself.
  const uint16_t port = static_cast<uint16_t>(test::freePort());
  auto daemon = std::make_unique<Daemon>(port);
  ASSERT_TRUE(daemon->started());
  test::ConnWorld world(qzConfig("QZ1", "QZ", "tcp:" + std::to_string(port)));
  QZ5_Connection* c = QZ5_Connection::acquire(common::QMX_String("QZ1"), nullptr);
  ASSERT_NE(c, nullptr);
  Client client;
  registerClient(c, client);
  const bool open = waitMoving(world, [&] { return c->getQZ5_Session() != nullptr; });
  if (!open) {
    for (const test::LogLine& l : world.takeLog())
      ADD_FAILURE() << std::hex << l.id << " " << l.text;
    for (const StatusSeen& s : client.seen()) ADD_FAILURE() << s.state << " " << s.text;
  }
  ASSERT_TRUE(open);
  const bool up =
      waitMoving(world, [&] { return client.sawLast(ConnectionStatus::Up, "Connection up"); });
  if (!up) {
    for (const StatusSeen& s : client.seen()) ADD_FAILURE() << s.state << " '" << s.text << "'";
    for (const test::LogLine& l : world.takeLog())
      ADD_FAILURE() << std::hex << l.id << " " << l.text;
  }
  ASSERT_TRUE(up);

  daemon.reset();
  EXPECT_TRUE(
      waitMoving(world, [&] { return client.sawLast(ConnectionStatus::Down, "Connection down"); }));
  daemon = std::make_unique<Daemon>(port);
  ASSERT_TRUE(daemon->started());
  EXPECT_TRUE(
      waitMoving(world, [&] { return client.sawLast(ConnectionStatus::Up, "Connection up"); }));

  unregisterClient(c, client);
  c->release();
  LUME3_Adapter::packageShutdown();
  EXPECT_EQ(LUME3_Adapter::adapterCount(), 0);
}

TEST(QZ5_ConnectionTest, RetriesUntilADaemonAnswers) {
  test::Watchdog dog(std::chrono::seconds(120), "QZ retries");
  qz_SetDaemonProgram("true");
  // A port with nothing behind it, then a daemon on it.
  const uint16_t port = static_cast<uint16_t>(test::freePort());
  ASSERT_NE(port, 0);
  test::ConnWorld world(qzConfig("QZ2", "QZ", "tcp:" + std::to_string(port)));
  QZ5_Connection* c = QZ5_Connection::acquire(common::QMX_String("QZ2"), nullptr);
  ASSERT_NE(c, nullptr);
  Client client;
  registerClient(c, client);
  ASSERT_TRUE(waitMoving(world, [&] {
    return client.sawLast(ConnectionStatus::Down, "Connection initialization failed");
  }));
  Daemon daemon(port);
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(waitMoving(world, [&] { return c->getQZ5_Session() != nullptr; }));
  EXPECT_TRUE(
      waitMoving(world, [&] { return client.sawLast(ConnectionStatus::Up, "Connection up"); }));
  bool retriedLogged = false;
  for (const test::LogLine& l : world.takeLog()) retriedLogged |= l.id == 0x106Au;
  EXPECT_TRUE(retriedLogged);
  unregisterClient(c, client);
  c->release();
  LUME3_Adapter::packageShutdown();
}

TEST(QZ5_ConnectionTest, TypeIsMatchedExactly) {
  test::Watchdog dog(std::chrono::seconds(20), "QZ type");
  test::ConnWorld world(qzConfig("QZ3", "qz", "tcp:1"));
  EXPECT_EQ(QZ5_Connection::acquire(common::QMX_String("QZ3"), nullptr), nullptr);
  EXPECT_EQ(QZ5_Connection::acquire(common::QMX_String("Missing"), nullptr), nullptr);
  std::vector<uint32_t> ids = world.takeLogIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), 0x106Eu), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), 0x106Du), ids.end());
  LUME3_Adapter::packageShutdown();
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
