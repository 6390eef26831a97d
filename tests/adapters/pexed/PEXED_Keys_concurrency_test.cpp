// Every key of the PEXED connection's table, walked through the connection's
// own reader as the factory starts it: its default, its bounds, a bad value.
#include "pexed_test_util.h"
#include "support/KeyTableWalk.h"
#include "support/Watchdog.h"

namespace pexedtest {
namespace {

TEST(PexedKeysTest, EveryKeyGetsWhatItsRowSays) {
  qmx::test::Watchdog dog(std::chrono::seconds(120), "PEXED keys");
  const std::string p = "Connections\\C1\\";
  qmx::test::KeyCaseRunner<sl::PEXED_ConnectionImpl> run =
      [&](const std::string& key, const qmx::test::KeyLines& lines, const auto& check) {
        // A connection needs a server list; nothing listens on port 1, so
        // the mount fails and is retried, which leaves the keys to look at.
        std::string cfg = messageFileConfig() + p + "connectionType = \"PEXED\"\n";
        if (key != "serverList") cfg += p + "serverList = \"127.0.0.1\"\n";
        if (key != "portNumber") cfg += p + "portNumber = 1\n";
        for (const auto& l : lines) cfg += p + l.first + " = " + l.second + "\n";
        qmx::test::ConnWorld world(cfg);
        sl::PEXED_Connection::registerWithConnectionFactory();
        Connection* c = Connection::acquire(QMX_String("C1"), nullptr, nullptr, nullptr,
                                            qmx::common::EventSourceFactory::Throughput);
        check(static_cast<sl::PEXED_ConnectionImpl*>(c),
              c == nullptr ? qmx::test::refusedKeyOf(Connection::lastAcquireFailure()) : "");
        if (c != nullptr) c->release();
      };
  // The error log's name is made a full path after the read (logging tests).
  qmx::test::walkKeyTable(sl::PEXED_ConnectionImpl::keys(), run, {"logFileName"});
}

}  // namespace
}  // namespace pexedtest
