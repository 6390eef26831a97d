// What the session thread makes of each entry of "connectionList" as it
// starts: a connection it holds, a wire type it leaves to the
// open-message-model event sources, or a connection the factory did not
// make, with the reason the factory or the adapter gave. The front fails
// q's init on anything but the first, naming the connection and the reason.
#include <chrono>
#include <string>
#include <vector>

#include "common/Exception/InvalidConfigurationException.h"
#include "session_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using test::FakeAdapters;
using test::SessionWorld;
using test::Watchdog;
using Start = SessionImpl::ConnectionStart;

// An adapter that refuses a key of every connection it is asked for.
Connection* refusingAcquire(const QMX_String&, const common::PrincipalIdentity*, void*,
                            const common::EventSourceFactory*,
                            Connection::VELPerfOptimizationEnum) {
  Connection::noteRefusedKey("daemon", "value can not be empty");
  return nullptr;
}

// An adapter whose acquire throws.
Connection* throwingAcquire(const QMX_String& name, const common::PrincipalIdentity*, void*,
                            const common::EventSourceFactory*,
                            Connection::VELPerfOptimizationEnum) {
  common::InvalidConfigurationException::throwInvalidConfigurationException(
      common::Exception::InvalidConfigurationError, common::Exception::Error,
      common::Exception::ConfigurationError, common::GeneralExceptionStatus::StateInvalidCall,
      common::GeneralExceptionStatus::StatusCodeGeneral, "no publisher here", "Connection:", name);
}

// Gives an adapter slot back as it was, however the test ends.
struct SlotGuard {
  Connection::ConnectionType type;
  Connection::AcquireFunction saved;
  SlotGuard(Connection::ConnectionType t, Connection::AcquireFunction f)
      : type(t), saved(Connection::setAcquireFunction(t, f)) {}
  ~SlotGuard() { Connection::setAcquireFunction(type, saved); }
};

TEST(SessionConnectionStarts, EachEntryIsToldWithWhyItWasNotMade) {
  SessionWorld world(
      "Sessions\\S\\connectionList = \"C1,W,Sd,Lw,Qz,Mp,C2\"\n"
      "Connections\\C1\\connectionType = \"PEXED\"\n"
      "Connections\\W\\connectionType = \"LYNX\"\n"
      "Connections\\Sd\\connectionType = \"SDOV\"\n"
      "Connections\\Lw\\connectionType = \"lynx_cprov\"\n"
      "Connections\\Qz\\connectionType = \"QZ\"\n"
      "Connections\\Mp\\connectionType = \"PEXED_MP\"\n"
      "Connections\\C2\\connectionType = \"PEXED\"\n");
  FakeAdapters adapters;  // PEXED, PEXED_MP and LUME3
  SlotGuard sdov(Connection::SDOV, nullptr);
  SlotGuard qz(Connection::QZ, &refusingAcquire);
  SlotGuard mp(Connection::PEXED_MP, &throwingAcquire);
  Watchdog dog(std::chrono::seconds(20), "connection starts");
  Session* s = Session::acquire("S", nullptr);
  ASSERT_NE(s, nullptr);
  struct Row {
    int line;
    const char* name;
    const char* type;
    Start::Outcome outcome;
    const char* reason;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, "C1", "PEXED",      Start::Created, ""},
      {__LINE__, "W",  "LYNX",       Start::Wire,    ""},
      // no adapter registered for the type
      {__LINE__, "Sd", "SDOV",       Start::Failed,  "no adapter for the connection type 'SDOV' is registered"},
      // a wire type in a case the session does not leave alone: the factory refuses it
      {__LINE__, "Lw", "lynx_cprov", Start::Failed,  "a connection of type 'lynx_cprov' is made by an open-message-model consumer or provider"},
      // the adapter's own reason, noted as it refused
      {__LINE__, "Qz", "QZ",         Start::Failed,  "daemon failed: value can not be empty"},
      // the adapter's exception
      {__LINE__, "Mp", "PEXED_MP",   Start::Failed,  "Connection: Mp: no publisher here"},
      // a failure before leaves nothing on the next connection made
      {__LINE__, "C2", "PEXED",      Start::Created, ""},
  };
  // clang-format on
  const std::vector<Start> starts = static_cast<SessionImpl*>(s)->getConnectionStarts();
  ASSERT_EQ(starts.size(), sizeof kRows / sizeof kRows[0]);
  for (size_t i = 0; i < starts.size(); ++i) {
    const Row& r = kRows[i];
    SCOPED_TRACE(r.line);
    EXPECT_EQ(starts[i].name, r.name);
    EXPECT_EQ(starts[i].type, r.type);
    EXPECT_EQ(starts[i].outcome, r.outcome);
    EXPECT_EQ(starts[i].reason, r.reason);
  }
  EXPECT_EQ(static_cast<SessionImpl*>(s)->getConnections().size(), 2u);
  // The types this process serves a session with: the registered ones the
  // session starts itself, in the factory's order.
  EXPECT_EQ(Connection::registeredSessionTypes(), "LUME3, QZ, PEXED and PEXED_MP");
  EXPECT_TRUE(Connection::isRegisteredSessionType("pexed"));
  EXPECT_FALSE(Connection::isRegisteredSessionType("SDOV"));
  EXPECT_FALSE(Connection::isRegisteredSessionType("LYNX"));
  s->release();
  EXPECT_EQ(adapters.alive(), 0);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
