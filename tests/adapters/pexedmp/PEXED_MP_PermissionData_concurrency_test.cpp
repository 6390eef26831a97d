// Permission data of managed items on loopback: the raw lock for a sink
// that takes locks (form 1), and the lock decoded into access conditions
// with service names from the entitlement daemon (form 2, against the
// loopback daemon), without the adapter thread ever waiting for the
// daemon's service table.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "adapters/pexedmp/PEXED_MP_AdapterMsgHandler.h"
#include "adapters/pexedmp/PEXED_MP_MarketDataPubDrvr.h"
#include "entitlement/Authorization/AuthorizationLock.h"
#include "entitlement/Authorization/Impl/CVoskLibThread.h"
#include "entitlement/VoskAgentFixture.h"
#include "entitlement/VoskTestDaemon.h"
#include "mp_pub_fixture.h"
#include "support/Watchdog.h"

namespace mptest {
namespace {

using qmx::test::Watchdog;
using qmx::vosk::AuthorizationLock;
using qmx::vosk::AuthorizationLockData;
using qmx::vosk::AuthorizationLockStatus;
using sl::MarketDataManagedActiveItemsPubEventImplMsg;
using sl::MarketDataManagedItemPub;

// The lock of service `id` with operator `op` and the entities `pes`.
AuthorizationLockData lockOf(int id, int op, std::vector<unsigned long> pes) {
  qmx::common::QMX_Vector<unsigned long> v;
  for (unsigned long p : pes) v.push_back(p);
  AuthorizationLock lock(id, op, v);
  AuthorizationLockData data;
  AuthorizationLockStatus status;
  EXPECT_EQ(lock.getLock(data, status), AuthorizationLockData::LockSuccess);
  return data;
}

// One lock naming several services, in the order given.
qmx::common::Buffer combined(const std::vector<AuthorizationLockData>& parts) {
  qmx::common::QMX_Vector<AuthorizationLockData> v;
  for (const auto& p : parts) v.push_back(p);
  AuthorizationLockData all;
  AuthorizationLockStatus status;
  EXPECT_EQ(all.combineLock(v, status), AuthorizationLockData::LockSuccess);
  return qmx::common::Buffer(all.c_lockData(), all.size());
}

// A daemon whose service table names ids 7 ("SVC") and 8 ("ALT").
vosktest::DaemonConfig daemonConfig() {
  using namespace vosktest;
  Bytes ids = textValue("SVC");
  ids.push_back(0x89);
  raw(ids, std::string("7"));
  ids.push_back(0x09);
  raw(ids, std::string("ALT"));
  ids.push_back(0x89);
  raw(ids, std::string("8"));
  DaemonConfig cfg;
  cfg.image = image({
      dictionaryRecord({{1, "E1", 2, 'E', 's'}}),
      mappingRecord({{"VND", 1, 0, {{2, 1, {{100, {1}}}}}}}),
      serviceRecord({{7, "VND", 0, 0}, {8, "VND", 0, 0}}),
      filterRecord(FilterSpec{}),
      configRecord({{"serviceID", ids}}),
  });
  return cfg;
}

class PermissionData : public PubFixture {
 protected:
  // The entitlement library's thread outlives the test and reads the clock
  // while it serves a system: the driver's system goes (with the driver,
  // which the handler's clean-up deletes) and the thread lets go of its
  // connection before the test's clock does.
  void TearDown() override {
    if (conn_ != nullptr) {
      EXPECT_TRUE(onAdapter([&] { adapter()->msgHandler().cleanup(); }));
      // (It passes on its connections once per second of the clock.)
      EXPECT_TRUE(waitAdvancing(
          [] { return qmx::vosk::CVoskLibThread::connectionCount() == 0; }, 20000));
    }
    PubFixture::TearDown();
  }

  // A sink that asked for permission data (mount version 4.0: raw locks,
  // otherwise decoded access conditions) with item "IBM" requested on SVC.
  int sinkWithItem(bool rawLocks, const std::string& adapterExtra = "") {
    int on = PEX_ON, v40 = PEX_MV_40;
    int sink = acceptedSink(
        "perm",
        [&](const char* user) {
          return rawLocks ? api_.pexSnkMount(user, PEX_SNK_MO_PERMISSION_DATA, &on,
                                             PEX_SNK_MO_MOUNT_VERSION, &v40, PEX_SNK_MO_HOST_LIST,
                                             "127.0.0.1", PEX_SNK_MO_PORT_NUMBER, &port_, 0)
                          : decodedSink(user);
        },
        "", adapterExtra);
    if (sink < 0) return sink;
    publishService("SVC");
    if (!awaitGot(sink, PEX_ET_SERVICE_INFO)) return -1;
    std::vector<SmartPtr<Message>> keep;
    EXPECT_EQ(openItem(sink, "SVC", "IBM", 21), 0) << pexGetErrorText(sink);
    auto opens = awaitEvents<MarketDataManagedActiveItemsPubEventImplMsg>(sink, 1, keep);
    if (opens.empty()) return -1;
    token_ = opens[0]->getRequestToken();
    return sink;
  }
  // This library's sinks ask for raw locks only (their option sets the
  // "lock form" flag beside "permission data"). A sink that asks for
  // decoded access conditions sends the permission-data flag alone: the
  // mount's flags are set so before its mount request goes out.
  int decodedSink(const char* user) {
    int on = PEX_ON;
    int sink = api_.pexSnkMount(user, PEX_SNK_MO_PERMISSION_DATA, &on, PEX_SNK_MO_HOST_LIST,
                                "127.0.0.1", PEX_SNK_MO_PORT_NUMBER, &port_, 0);
    if (sink < 0) return sink;
    pex_lock();
    PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(sink);
    if (ch != nullptr) ch->options = (ch->options & ~0x2000u) | 0x80u | 0x1u;
    pex_unlock();
    return sink;
  }
  long publishLock(const qmx::common::Buffer& lock) {
    MarketDataManagedItemPub p;
    p.setRequestToken(token_);
    p.setItemName(QMX_String("IBM"));
    p.setMarketDataMsgType(MarketDataManagedItemPub::PermissionDataMsg);
    p.setBuffer(lock);
    return submit(p);
  }
  RequestToken* token_ = nullptr;
};

TEST_F(PermissionData, RawLocksGoOutUnchangedWithTheItemsTag) {
  Watchdog dog(std::chrono::seconds(60), "raw locks");
  int sink = sinkWithItem(true);
  ASSERT_GE(sink, 0);
  int entitlements = -1;
  ASSERT_TRUE(onAdapter([&] {
    entitlements = conn_->getPEXED_MP_Session(clientSessionID_)->getEntitlements();
  }));
  ASSERT_EQ(entitlements, 1);
  qmx::common::Buffer lock = combined({lockOf(7, '|', {100, 5})});
  long id = publishLock(lock);
  ASSERT_TRUE(awaitGot(sink, PEX_ET_ACCESS_LOCK)) << refusal(id, 100);
  Got got = gotOf(PEX_ET_ACCESS_LOCK)[0];
  EXPECT_EQ(got.data, std::string(reinterpret_cast<const char*>(lock.getData()), lock.getSize()));
  EXPECT_EQ(got.item, "IBM");
  EXPECT_EQ(got.service, "SVC");
  EXPECT_EQ(got.tag, 21);
  EXPECT_EQ(refusal(id, 100), "");
  // A lock longer than the library's 16-bit length is refused, not cut.
  std::vector<unsigned char> big(0x8000, 1);
  EXPECT_EQ(refusal(publishLock(qmx::common::Buffer(big.data(), 0x8000))),
            "Failed to publish the market data event to PXAPI");
}

TEST_F(PermissionData, DecodedLocksNameTheirServicesThroughTheDaemonWithoutWaiting) {
  Watchdog dog(std::chrono::seconds(90), "decoded locks");
  vosktest::VoskDaemon daemon(daemonConfig());
  std::string mux = "#" + std::to_string(daemon.port()) + ":vosk_lib";
  qmx::test::EnvGuard muxEnv("VOSKMUXNAME", mux.c_str());
  qmx::test::EnvGuard pingEnv("VOSKMUXPING", nullptr);
  qmx::test::TempDir usage;
  qmx::test::EnvGuard usageEnv("VOSK_USAGE_PATH", usage.path().c_str());
  // The longest download interval: the adapter must still not wait.
  int sink = sinkWithItem(false,
                          "Adapters\\PEXED_MP_Adapter\\VOSKServiceTableDownloadInterval = 10000\n");
  ASSERT_GE(sink, 0);
  int entitlements = -1;
  ASSERT_TRUE(onAdapter([&] {
    entitlements = conn_->getPEXED_MP_Session(clientSessionID_)->getEntitlements();
  }));
  ASSERT_EQ(entitlements, 2);

  // The acceptance made the driver's agent; an agent of the test's own on
  // the same system tells when the service table has arrived.
  struct Probe {
    Probe()
        : system(qmx::vosk::AuthorizationSystem::acquire(QMX_String("VOSK"), nullptr)),
          agent(system->createAuthorizationAgent("probe", false)) {}
    ~Probe() {
      agent->destroy();
      system->release();
    }
    qmx::vosk::AuthorizationSystem* system;
    qmx::vosk::AuthorizationAgent* agent;
  } probeHolder;
  qmx::vosk::AuthorizationAgent* probe = probeHolder.agent;
  ASSERT_TRUE(waitFor([&] {
    QMX_String name;
    return probe->lookupServiceName(8, name) == qmx::vosk::AuthorizationAgent::LookupSuccess;
  }, 20000));

  // The agent was made at the acceptance, before any permission data.
  bool hasAgent = false;
  ASSERT_TRUE(onAdapter([&] {
    hasAgent = sl::PEXED_MP_MarketDataPubDrvr::instance() != nullptr &&
               sl::PEXED_MP_MarketDataPubDrvr::instance()->hasAuthorizationAgent();
  }));
  EXPECT_TRUE(hasAgent);
  // Answered within the usual wait, well inside the 10 s interval the
  // first post once slept for.
  long id = publishLock(combined({lockOf(8, '&', {3, 1}), lockOf(7, '|', {100})}));
  ASSERT_TRUE(awaitGot(sink, PEX_ET_PERMISSION_DATA)) << refusal(id, 100);
  Got got = gotOf(PEX_ET_PERMISSION_DATA)[0];
  EXPECT_EQ(got.count, 2);
  EXPECT_EQ(got.tag, 21);
  EXPECT_EQ(got.item, "IBM");
  // In the lock's order (the combined lock sorts by service id), each with
  // its own operator and entities.
  EXPECT_EQ(got.data, "SVC| 100;ALT& 1 3;");
  EXPECT_EQ(refusal(id, 100), "");

  // A service id the daemon does not name, and bytes that are no lock:
  // the publication fails; nothing reaches the sink, nothing stops.
  EXPECT_EQ(refusal(publishLock(combined({lockOf(7, '|', {1}), lockOf(9, '|', {2})}))),
            "Failed to publish the market data event to PXAPI");
  const unsigned char junk[] = {0xFF, 0x00, 0x13};
  EXPECT_EQ(refusal(publishLock(qmx::common::Buffer(junk, 3))),
            "Failed to publish the market data event to PXAPI");
  settle(sink);
  EXPECT_EQ(gotOf(PEX_ET_PERMISSION_DATA).size(), 1u);
}

TEST_F(PermissionData, ASinkThatDidNotAskGetsNothingAndThePublicationSucceeds) {
  Watchdog dog(std::chrono::seconds(60), "not asked");
  int sink = acceptedSink("plain");
  ASSERT_GE(sink, 0);
  publishService("SVC");
  ASSERT_TRUE(awaitGot(sink, PEX_ET_SERVICE_INFO));
  std::vector<SmartPtr<Message>> keep;
  ASSERT_EQ(openItem(sink, "SVC", "IBM", 3), 0);
  auto opens = awaitEvents<MarketDataManagedActiveItemsPubEventImplMsg>(sink, 1, keep);
  ASSERT_EQ(opens.size(), 1u);
  token_ = opens[0]->getRequestToken();
  long id = publishLock(combined({lockOf(7, '|', {1})}));
  settle(sink);
  EXPECT_EQ(refusal(id, 100), "");
  EXPECT_TRUE(gotOf(PEX_ET_ACCESS_LOCK).empty());
  EXPECT_TRUE(gotOf(PEX_ET_PERMISSION_DATA).empty());
}

}  // namespace
}  // namespace mptest
