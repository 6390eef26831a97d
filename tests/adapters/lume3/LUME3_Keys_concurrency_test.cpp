// Every key of the LUME3 connection's and the bus entries' tables, walked
// through each one's own reader as it is acquired (a bus entry through the
// LUME3 transport made from it): its default, its bounds, a bad value.
#include <gtest/gtest.h>

#include <string>

#include "adapters/lume3/InProcessQzDaemon.h"
#include "adapters/lume3/LUME3_Connection.h"
#include "adapters/lume3/LUME3_Transport.h"
#include "bus/client/qz.h"
#include "connections/conn_test_util.h"
#include "support/KeyTableWalk.h"
#include "support/Watchdog.h"

namespace qmx {
namespace sessionLayer {
namespace {

std::string entryLines(const std::string& name, const test::KeyLines& keys) {
  std::string out;
  for (const auto& k : keys)
    out += "Connections\\" + name + "\\" + k.first + " = " + k.second + "\n";
  return out;
}

std::string keyTestMessageFiles() {
  const std::string root = test::sourceRoot();
  return "Logger\\ComponentLoggers\\LUME3_Adapter\\messageFile = \"" + root +
         "/etc/messages/QMX6_LUME3_Adapter.mc\"\n"
         "Logger\\ComponentLoggers\\Adapter\\messageFile = \"" +
         root + "/etc/messages/QMX6_Adapter.mc\"\n";
}

TEST(LUME3_KeysTest, EveryKeyOfTheLume3AndBusEntryTablesGetsWhatItsRowSays) {
  test::Watchdog dog(std::chrono::seconds(240), "LUME3 keys");
  qz_SetDaemonProgram("true");
  test::InProcessQzDaemon daemon;
  const std::string tcp = "\"tcp:" + std::to_string(daemon.port()) + "\"";
  const test::KeyLines transport = {{"connectionType", "\"QZ\""}, {"daemon", tcp}};

  test::KeyCaseRunner<LUME3_ConnectionImpl> lume3 = [&](const std::string&,
                                                        const test::KeyLines& keys,
                                                        const auto& check) {
    test::KeyLines entry = {{"connectionType", "\"LUME3\""}, {"subscriberQZ_Connection", "\"T1\""}};
    entry.insert(entry.end(), keys.begin(), keys.end());
    test::ConnWorld world(keyTestMessageFiles() + entryLines("T1", transport) +
                          entryLines("L1", entry));
    auto* c = static_cast<LUME3_ConnectionImpl*>(
        LUME3_Connection::acquire(common::QMX_String("L1"), nullptr));
    check(c, c == nullptr ? test::refusedKeyOf(Connection::lastAcquireFailure()) : "");
    if (c != nullptr) c->release();
    LUME3_Adapter::packageShutdown();
  };
  test::walkKeyTable(LUME3_ConnectionImpl::keys(), lume3);

  test::KeyCaseRunner<LUME3_EntryConnection> bus = [&](const std::string&,
                                                       const test::KeyLines& keys,
                                                       const auto& check) {
    test::KeyLines entry = transport;
    entry.insert(entry.end(), keys.begin(), keys.end());
    test::ConnWorld world(keyTestMessageFiles() + entryLines("Q1", entry));
    LUME3_TransportImpl* c = LUME3_TransportImpl::acquireImpl(common::QMX_String("Q1"), nullptr);
    check(c, c == nullptr ? test::refusedKeyOf(Connection::lastAcquireFailure()) : "");
    if (c != nullptr) c->release();
    LUME3_Adapter::packageShutdown();
  };
  // The daemon is checked after the read: its refusals are the bus client's
  // forms (LUME3 and QZ connection tests).
  test::walkKeyTable(LUME3_EntryConnection::keys(), bus, {"daemon"});
  EXPECT_EQ(LUME3_ConnectionImpl::connectionCount(), 0);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
