// Every key of the SDOV connection's table, walked through the connection's
// own reader as the factory starts it: its default, its bounds, a bad value.
#include "sdov_test_util.h"
#include "support/KeyTableWalk.h"
#include "support/Watchdog.h"

namespace sdovtest {
namespace {

TEST(SdovKeysTest, EveryKeyGetsWhatItsRowSays) {
  qmx::test::Watchdog dog(std::chrono::seconds(120), "SDOV keys");
  const std::string p = "Connections\\C1\\";
  sl::SDOV_Connection::registerWithConnectionFactory();
  qmx::test::KeyCaseRunner<sl::SDOV_ConnectionImpl> run =
      [&](const std::string& key, const qmx::test::KeyLines& lines, const auto& check) {
        // Nobody listens on the port: the connection keeps retrying meanwhile.
        std::string cfg = messageFileConfig() + p + "connectionType = \"SDOV\"\n";
        if (key != "sdovHost") cfg += p + "sdovHost = \"127.0.0.1\"\n";
        if (key != "sdovPort") cfg += p + "sdovPort = " + std::to_string(freePort()) + "\n";
        for (const auto& l : lines) cfg += p + l.first + " = " + l.second + "\n";
        qmx::test::ConnWorld world(cfg);
        Connection* c = Connection::acquire(QMX_String("C1"), nullptr, nullptr, nullptr,
                                            qmx::common::EventSourceFactory::Throughput);
        check(static_cast<sl::SDOV_ConnectionImpl*>(c),
              c == nullptr ? qmx::test::refusedKeyOf(Connection::lastAcquireFailure()) : "");
        if (c != nullptr) c->release();
        EXPECT_TRUE(waitAdvancing(&world, [] { return sl::SDOV_Connection::liveCount() == 0; }));
      };
  qmx::test::walkKeyTable(sl::SDOV_ConnectionImpl::keys(), run);
}

}  // namespace
}  // namespace sdovtest
