// Fixture of the managed-publisher adapter tests: a toolkit context whose
// configuration names one "PEXED_MP" connection on a free loopback port, a
// thread-safe stand-in session that records what the adapter hands it, and
// sinks of the source/sink library itself (pexSnkMount) that connect to the
// connection's source mount and record what they receive.
//
// The adapter's cycles and callouts run on the test clock: waits move it
// along in 50 ms steps while they poll.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapters/pexedmp/PEXED_MP_Adapter.h"
#include "adapters/pexedmp/PEXED_MP_Connection.h"
#include "adapters/pexedmp/PEXED_MP_Session.h"
#include "connections/ConnectionMsgs.h"
#include "connections/MarketData/MarketDataManagedPubEvents.h"
#include "connections/MarketData/MarketDataPubMsgs.h"
#include "connections/conn_test_util.h"
#include "foundation/Support/OS/Thread.h"
#include "pex/PexApi.h"
#include "pex/PexEvents.h"
#include "pex/PexInternal.h"
#include "support/FreePort.h"
#include "support/SafeClient.h"

namespace mptest {

using qmx::common::Message;
using qmx::common::QMX_String;
using qmx::sessionLayer::Connection;
using qmx::support::SmartPtr;
namespace sl = qmx::sessionLayer;

using qmx::test::freePort;

// Polls `cond` every 2 ms until it holds; false after `ms` (the watchdog).
inline bool waitFor(const std::function<bool()>& cond, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The session layer's side, safe for the adapter thread; records the thread
// each message arrived on.
class SafeClient : public qmx::test::SafeClient {
 public:
  std::vector<uint32_t> threads() {
    std::lock_guard<std::mutex> g(mutex_);
    return threads_;
  }

 protected:
  bool takeLocked(Message*) override {
    threads_.push_back(qmx::support::Thread::currentThreadId());
    return false;
  }

 private:
  std::vector<uint32_t> threads_;
};

// What a sink saw, copied out of the library's record.
struct SinkEvent {
  int type;
  int code;
  std::string text;
};

inline std::string messageFileConfig() {
  return "Logger\\ComponentLoggers\\PEXED_MP_Adapter\\messageFile = \"" +
         qmx::test::sourceRoot() + "/etc/messages/QMX6_PEXED_MP_Adapter.mc\"\n" +
         "Logger\\ComponentLoggers\\Adapter\\messageFile = \"" + qmx::test::sourceRoot() +
         "/etc/messages/QMX6_Adapter.mc\"\n";
}

// The connection's keys on `port`; a key that `extra` sets replaces the
// default one.
inline std::string connectionConfig(const std::string& name, int port,
                                    const std::string& extra = "") {
  std::string p = "Connections\\" + name + "\\";
  const std::pair<const char*, std::string> keys[] = {
      {"connectionType", "\"PEXED_MP\""},
      {"ipcServerName", "\"" + std::to_string(port) + "\""},
      {"reconnectSrcDistInterval", "200"},
  };
  std::string out;
  for (const auto& k : keys)
    if (extra.find(p + k.first + " =") == std::string::npos)
      out += p + k.first + " = " + k.second + "\n";
  return out + extra;
}

// Runs a function on the adapter thread (as a callout) and waits for it.
class OnAdapter : public qmx::support::CalloutClient {
 public:
  void processCallout(void*) override {
    fn_();
    done_.store(true);
  }
  std::function<void()> fn_;
  std::atomic<bool> done_{false};
};

class MpFixture : public ::testing::Test {
 protected:
  // A connection "MP1" with the stand-in session registered; waits for Up
  // unless told otherwise. `adapterExtra` are lines of the adapter's node.
  void start(const std::string& extra = "", bool waitUp = true,
             const std::string& adapterExtra = "") {
    port_ = freePort();
    world_ = std::make_unique<qmx::test::ConnWorld>(messageFileConfig() +
                                                    connectionConfig("MP1", port_, extra) +
                                                    adapterExtra);
    ASSERT_EQ(pexQueryInterface(PEX_INTERFACE_VERSION, &api_, PEX_INTERFACE_LENGTH), 0);
    sl::PEXED_MP_Connection::registerWithConnectionFactory();
    Connection* c = Connection::acquire(QMX_String("MP1"), nullptr, nullptr, nullptr,
                                       qmx::common::EventSourceFactory::Throughput);
    ASSERT_NE(c, nullptr);
    conn_ = static_cast<sl::PEXED_MP_ConnectionImpl*>(c);
    registerClient();
    if (waitUp) {
      ASSERT_TRUE(waitAdvancing(
          [&] { return client_.hasStatus(1, "Connection initialization succeded"); }))
          << "no Up status";
    }
  }

  void TearDown() override {
    for (int s : sinks_) api_.pexPostEvent(s, PEX_ET_SESSION_DISMOUNT, dismountInfo());
    sinks_.clear();
    if (conn_ != nullptr) {
      auto* m = new sl::ConnectionCapabilitiesCloseReqMsg;
      m->setConnectionPtr(conn_);
      m->setConnectionClientPtr(&client_);
      put(m);
      EXPECT_TRUE(waitAdvancing(
          [&] { return client_.count(sl::ConnectionCapabilitiesCloseReplyMsgEnum) > 0; }));
      conn_->release();
      EXPECT_TRUE(waitAdvancing([] { return sl::PEXED_MP_ConnectionImpl::liveCount() == 0; }));
    }
    conn_ = nullptr;
    // The context's shut-down stops and deletes the adapter.
    world_.reset();
    EXPECT_EQ(sl::PEXED_MP_Adapter::adapterCount(), 0);
    pex_lock();
    while (pex_channel_first != nullptr) {
      PEX_CHANNEL_RECORD* c = pex_channel_first;
      c->dismounting = 1;
      pex_InternalDismount(&c);
    }
    pex_unlock();
  }

  static PEX_EVENT_INFO* dismountInfo() {
    static PEX_EVENT_INFO info{};
    info.SessionDismount.SessionStatus = PEX_SS_DELETED;
    info.SessionDismount.Text = "bye";
    return &info;
  }

  // Waits for `cond` while the test clock runs: each 10 polls (about 20 ms)
  // it moves 50 ms, so the adapter's cycles and callouts come due.
  bool waitAdvancing(const std::function<bool()>& cond, int ms = 5000) {
    int n = 0;
    return waitFor(
        [&] {
          if (++n % 10 == 0) world_->clock().advanceMs(50);
          return cond();
        },
        ms);
  }

  void put(Message* m) {
    SmartPtr<Message> msg(m);
    conn_->put(msg);
  }

  void registerClient() {
    auto* m = new sl::ConnectionCapabilitiesOpenReqMsg;
    m->setConnectionPtr(conn_);
    m->setConnectionClientPtr(&client_);
    put(m);
  }

  sl::PEXED_MP_AdapterImpl* adapter() {
    return static_cast<sl::PEXED_MP_AdapterImpl*>(conn_->getAdapter());
  }

  // Runs `fn` on the adapter thread and waits until it has run.
  bool onAdapter(std::function<void()> fn) {
    auto call = std::make_shared<OnAdapter>();
    call->fn_ = std::move(fn);
    adapter()->addThreadCalloutRequest(*call, nullptr, 0, false, true);
    bool ok = waitAdvancing([&] { return call->done_.load(); });
    if (!ok) adapter()->dropThreadCalloutRequests(*call);
    return ok;
  }

  // A sink on the connection's source; its events are recorded.
  int mountSink(const std::string& user) { return mountSinkWith(user, {}); }

  int mountSinkWith(const std::string& user, std::function<int(const char*)> mount) {
    int sink = mount ? mount(user.c_str())
                     : api_.pexSnkMount(user.c_str(), PEX_SNK_MO_HOST_LIST, "127.0.0.1",
                                        PEX_SNK_MO_PORT_NUMBER, &port_, 0);
    EXPECT_GE(sink, 0) << pexGetErrorText(-1);
    if (sink < 0) return sink;
    EXPECT_EQ(api_.pexRegisterClassCallBack(sink, PEX_EC_DEFAULT, &sinkHandler, this), 0);
    sinks_.push_back(sink);
    return sink;
  }

  static int sinkHandler(int channel, int type, PEX_EVENT_INFO* e, void* closure) {
    auto* self = static_cast<MpFixture*>(closure);
    SinkEvent s{type, 0, ""};
    if (type == PEX_ET_SESSION_REJECTED) {
      s.code = e->SessionRejected.InfoCode;
      s.text = e->SessionRejected.Text != nullptr ? e->SessionRejected.Text : "";
    } else if (type == PEX_ET_SESSION_DISMOUNT) {
      s.code = e->SessionDismount.SessionStatus;
      s.text = e->SessionDismount.Text != nullptr ? e->SessionDismount.Text : "";
    } else if (type == PEX_ET_SESSION_ACCEPTED) {
      s.code = e->SessionAccepted.SessionOptions;
    } else if (type == PEX_ET_SESSION_DISCONNECTED) {
      s.text = e->SessionDisconnected.Text != nullptr ? e->SessionDisconnected.Text : "";
    }
    std::lock_guard<std::mutex> g(self->sinkMutex_);
    self->sinkEvents_[channel].push_back(s);
    return PEX_EVENT_HANDLED;
  }

  std::vector<SinkEvent> sinkEvents(int sink) {
    std::lock_guard<std::mutex> g(sinkMutex_);
    return sinkEvents_[sink];
  }

  // The first event of `type` the sink saw, after pumping it (and moving
  // the clock) until one arrives; null when none came.
  std::unique_ptr<SinkEvent> awaitSink(int sink, int type, int ms = 5000) {
    std::unique_ptr<SinkEvent> found;
    waitAdvancing(
        [&] {
          api_.pexDispatchEvent(sink, -1);
          for (const SinkEvent& e : sinkEvents(sink))
            if (e.type == type) {
              found.reset(new SinkEvent(e));
              return true;
            }
          return false;
        },
        ms);
    return found;
  }

  // The active client session events received so far.
  std::vector<sl::MarketDataManagedActiveClientSessionPubEventImplMsg*> activeSessions(
      std::vector<SmartPtr<Message>>& keep) {
    return client_.of<sl::MarketDataManagedActiveClientSessionPubEventImplMsg>(keep);
  }

  // Pumps the sinks until `n` client sessions have been announced.
  bool awaitAnnounced(size_t n) {
    return waitAdvancing([&] {
      for (int s : sinks_) api_.pexDispatchEvent(s, -1);
      std::vector<SmartPtr<Message>> keep;
      return activeSessions(keep).size() >= n;
    });
  }

  // The application accepts client session `id`.
  void accept(int32_t id) {
    auto* m = new sl::MarketDataManagedActiveClientSessionMsg;
    m->setConnection(conn_);
    m->setClientSessionID(id);
    put(m);
  }

  int port_ = 0;
  PEXInterface_45 api_{};
  std::unique_ptr<qmx::test::ConnWorld> world_;
  sl::PEXED_MP_ConnectionImpl* conn_ = nullptr;
  SafeClient client_;
  std::vector<int> sinks_;
  std::mutex sinkMutex_;
  std::map<int, std::vector<SinkEvent>> sinkEvents_;
};

}  // namespace mptest
