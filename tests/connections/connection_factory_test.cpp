// The connection-type factory: which adapter each "connectionType" reaches,
// what each adapter is handed, the log ids of every refusal, and the
// package reference count coming back to where it was.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/Context/ContextInt.h"
#include "common/Event/StandardPrincipalIdentity.h"
#include "common/Exception/InvalidUsageException.h"
#include "conn_test_util.h"
#include "connections/Connection.h"
#include "connections/ConnectionsPackageClass.h"

namespace qmx {
namespace sessionLayer {
namespace {

using test::ConnWorld;
using test::StubConnection;

// What one adapter function was handed. The pointers are borrowed and only ever compared by
// address, so an entry stays usable after the connection it belongs to has been released.
struct Call {
  int slot;
  const common::PrincipalIdentity* principal;
  void* requestContext;
  const common::EventSourceFactory* factory;
  Connection::VELPerfOptimizationEnum mode;
};

// The acquire functions are plain function pointers without a place for state, so they record
// their calls and read the wanted behaviour through globals. The fixture resets both before each
// test.
std::vector<Call> gCalls;
enum Behaviour { kReturnConnection, kReturnNull, kThrow };
Behaviour gBehaviour = kReturnConnection;

// One function per connection type: the type is a template argument, so each instantiation has an
// address of its own to register and knows which slot it fills without being told at run time.
template <int kSlot>
Connection* recordingAcquire(const QMX_String& name, const common::PrincipalIdentity* principal,
                             void* requestContext, const common::EventSourceFactory* factory,
                             Connection::VELPerfOptimizationEnum mode) {
  // Recorded before the behaviour is looked at, so a call that then throws or returns null still
  // counts as having reached the adapter.
  gCalls.push_back({kSlot, principal, requestContext, factory, mode});
  if (gBehaviour == kThrow) throw std::runtime_error("adapter failed");
  if (gBehaviour == kReturnNull) return nullptr;
  auto* c = new StubConnection(name.c_str());
  // The caller receives one reference. StubConnection deletes itself when release() brings the
  // count to zero, so the single release() in acquireSlot() is enough to dispose of it.
  c->incrementReference();
  return c;
}

// The connections are configured so that every type text can be probed by
// name: the node is named after the test row.
const char kConfig[] =
    "Connections\\pexed\\connectionType = \"pexed\"\n"
    "Connections\\Pexed\\connectionType = \"Pexed\"\n"
    "Connections\\PEXED\\connectionType = \"PEXED\"\n"
    "Connections\\Blank\\connectionType = \" PEXED\"\n"
    "Connections\\NoType\\serverList = \"127.0.0.1\"\n"
    "Connections\\Mp\\connectionType = \"PEXED_MP\"\n"
    "Connections\\Lynx\\connectionType = \"LYNX\"\n"
    "Connections\\LynxCprov\\connectionType = \"lynx_cprov\"\n"
    "Connections\\LynxProv\\connectionType = \"LYNX_PROV\"\n"
    "Connections\\Lume\\connectionType = \"LUME3\"\n"
    "Connections\\Qz\\connectionType = \"QZ\"\n"
    "Connections\\Sdov\\connectionType = \"SDOV\"\n"
    "Connections\\Number\\connectionType = 4\n";

// Swaps the acquire function of seven connection types for recording ones and puts the old ones
// back afterwards, so the tests see which adapter the factory picks without starting a real one.
class FactoryTest : public ::testing::Test {
 protected:
  FactoryTest() : world_(kConfig) {
    gCalls.clear();
    gBehaviour = kReturnConnection;
    // setAcquireFunction() returns the function it replaces. The index used here must match the
    // position of the same type in the destructor's list, or a type would get another type's
    // function back.
    saved_[0] =
        Connection::setAcquireFunction(Connection::LYNX, &recordingAcquire<Connection::LYNX>);
    saved_[1] = Connection::setAcquireFunction(Connection::LYNX_PROV,
                                               &recordingAcquire<Connection::LYNX_PROV>);
    saved_[2] =
        Connection::setAcquireFunction(Connection::LUME3, &recordingAcquire<Connection::LUME3>);
    saved_[3] = Connection::setAcquireFunction(Connection::QZ, &recordingAcquire<Connection::QZ>);
    saved_[4] =
        Connection::setAcquireFunction(Connection::SDOV, &recordingAcquire<Connection::SDOV>);
    saved_[5] =
        Connection::setAcquireFunction(Connection::PEXED, &recordingAcquire<Connection::PEXED>);
    saved_[6] = Connection::setAcquireFunction(Connection::PEXED_MP,
                                               &recordingAcquire<Connection::PEXED_MP>);
  }
  ~FactoryTest() override {
    // Same order as the saves in the constructor: LYNX is 0, LYNX_PROV 1, and so on to PEXED_MP at
    // 6.
    const Connection::ConnectionType types[] = {
        Connection::LYNX, Connection::LYNX_PROV, Connection::LUME3,   Connection::QZ,
        Connection::SDOV, Connection::PEXED,     Connection::PEXED_MP};
    // The registrations outlive the fixture, so without this step later tests in the same process
    // would still reach the recording functions.
    for (int i = 0; i < 7; ++i) Connection::setAcquireFunction(types[i], saved_[i]);
  }

  // Acquires and gives the result back; the slot reached (0: none).
  int acquireSlot(const char* name, void* requestContext = nullptr,
                  const common::EventSourceFactory* factory = nullptr) {
    // Cleared first, so an entry found below can only come from this call.
    gCalls.clear();
    Connection* c = Connection::acquire(name, &principal_, requestContext, factory,
                                        common::EventSourceFactory::Throughput);
    // Null is a normal outcome here, for a refusal as well as for an adapter that returned
    // nothing.
    if (c != nullptr) c->release();
    // Tells which adapter was called, not whether a connection came back: with kReturnNull the
    // slot is still reported. An exception from the adapter passes straight through to the test.
    return gCalls.empty() ? 0 : gCalls.back().slot;
  }

  // Gives -1 when there is no package at all, which keeps that case apart from a package that
  // exists with no users, which gives 0.
  static int packageRefCount() {
    auto* p = common::ContextInt::_connectionsPackageClassPtr;
    return p == nullptr ? -1 : p->getRefCount();
  }

  ConnWorld world_;
  common::StandardPrincipalIdentity principal_;
  Connection::AcquireFunction saved_[7];
};

// Letter case does not matter in the type text, but a leading blank does. A refusal logs its cause
// first, 0x2711 for a missing node or 0x2712 for an unusable type, and then 0x2714 for the failed
// acquire as a whole.
TEST_F(FactoryTest, TypeTextsReachTheirAdapterOrAreLogged) {
  struct Row {
    int line;
    const char* name;
    int slot;                    // adapter reached, 0 none
    // Compared as a sequence, so the order of the log lines counts as well as their number.
    std::vector<uint32_t> logs;  // message numbers logged
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "pexed",     Connection::PEXED,    {}},
      {__LINE__, "Pexed",     Connection::PEXED,    {}},
      {__LINE__, "PEXED",     Connection::PEXED,    {}},
      {__LINE__, "Mp",        Connection::PEXED_MP, {}},
      {__LINE__, "Lume",      Connection::LUME3,    {}},
      {__LINE__, "Qz",        Connection::QZ,       {}},
      {__LINE__, "Sdov",      Connection::SDOV,     {}},
      {__LINE__, "Blank",     0, {0x2712, 0x2714}},   // a blank before the type matches nothing
      {__LINE__, "NoType",    0, {0x2712, 0x2714}},   // node without "connectionType"
      {__LINE__, "Number",    0, {0x3F2, 0x2712, 0x2714}},  // a number node is not a type text:
                                                          // the key's type is warned about too
      {__LINE__, "Missing",   0, {0x2711, 0x2714}},   // no node at all
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // Throws away earlier lines, so the ids read after the acquire belong to this row alone.
    world_.takeLog();
    EXPECT_EQ(acquireSlot(r.name), r.slot);
    EXPECT_EQ(world_.takeLogIds(), r.logs);
  }
}

// Checks the text behind the two ids of a missing node: both lines come from the "Connections"
// component with severity 3, and both name the connection, so a reader of the log can tell which
// one failed.
TEST_F(FactoryTest, RefusalsLogOnTheConnectionsLoggerWithTheName) {
  world_.takeLog();
  acquireSlot("Missing");
  std::vector<test::LogLine> log = world_.takeLog();
  ASSERT_EQ(log.size(), 2u);
  for (const test::LogLine& l : log) {
    EXPECT_EQ(l.component, "Connections");
    EXPECT_EQ(l.severity, 3);
  }
  EXPECT_NE(log[0].text.find("Missing"), std::string::npos) << log[0].text;
  EXPECT_NE(log[1].text.find("Error acquiring Connection (acquire returns null) - Missing"),
            std::string::npos)
      << log[1].text;
}

// Without a factory, the LYNX types need a request context and the others must not have one; with
// a factory, neither condition is checked. So "PEXED" with a context alone gives 0, and with a
// context and a factory it reaches its adapter.
TEST_F(FactoryTest, RequestContextAndFactoryMatrix) {
  int context = 0;
  test::StubConnection dummyOwner("x");  // only its address is used
  // The cast gives a distinct non-null address and nothing more. The recording functions store the
  // pointer without following it, and no code may call through it, as there is no factory behind
  // it.
  const auto* factory = reinterpret_cast<const common::EventSourceFactory*>(&dummyOwner);
  struct Row {
    int line;
    const char* name;
    bool withContext;
    bool withFactory;
    int slot;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "Lynx",      false, false, 0},                     // wire type needs a context
      {__LINE__, "Lynx",      true,  false, Connection::LYNX},
      {__LINE__, "LynxCprov", true,  false, Connection::LYNX},      // same consumer entry point
      {__LINE__, "LynxProv",  true,  false, Connection::LYNX_PROV},
      {__LINE__, "PEXED",     true,  false, 0},                     // others must have none
      {__LINE__, "PEXED",     false, false, Connection::PEXED},
      {__LINE__, "Lynx",      false, true,  Connection::LYNX},      // a factory skips the rule
      {__LINE__, "PEXED",     true,  true,  Connection::PEXED},
      {__LINE__, "Lume",      true,  true,  Connection::LUME3},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    world_.takeLog();
    EXPECT_EQ(
        acquireSlot(r.name, r.withContext ? &context : nullptr, r.withFactory ? factory : nullptr),
        r.slot);
    // A refusal by this rule logs nothing.
    EXPECT_TRUE(world_.takeLogIds().empty());
  }
}

// Every row passes a principal, a context, a factory and the Latency mode, so a null or Throughput
// in the recorded call means that the factory held that argument back. Only the event source
// factory reaches all the adapters.
TEST_F(FactoryTest, EachAdapterIsHandedOnlyWhatItTakes) {
  int context = 0;
  test::StubConnection dummyOwner("x");
  const auto* factory = reinterpret_cast<const common::EventSourceFactory*>(&dummyOwner);
  struct Row {
    int line;
    const char* name;
    // True where the adapter must see the caller's value; false where it must see null or, for the
    // mode, Throughput.
    bool principal, context, latencyMode;
  };
  const Row rows[] = {
      {__LINE__, "PEXED", true, false, false},   {__LINE__, "Mp", true, false, false},
      {__LINE__, "Lume", false, false, false},   {__LINE__, "Lynx", false, true, true},
      {__LINE__, "LynxProv", false, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    gCalls.clear();
    Connection* c = Connection::acquire(r.name, &principal_, &context, factory,
                                        common::EventSourceFactory::Latency);
    ASSERT_NE(c, nullptr);
    // Released before the checks; the recorded call holds only addresses of this test's own
    // objects and does not depend on the connection.
    c->release();
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].principal, r.principal ? &principal_ : nullptr);
    EXPECT_EQ(gCalls[0].requestContext, r.context ? &context : nullptr);
    EXPECT_EQ(gCalls[0].factory, factory);
    // The caller asked for Latency each time, and the adapters that do not take the mode are
    // handed Throughput in its place.
    EXPECT_EQ(gCalls[0].mode, r.latencyMode ? common::EventSourceFactory::Latency
                                            : common::EventSourceFactory::Throughput);
  }
}

// The package must not keep a reference when an acquire fails, whichever way it fails. Each of the
// three failures is therefore followed by a comparison with the count taken at the start.
TEST_F(FactoryTest, AdapterNullExceptionAndUnregisteredTypeLeaveThePackageCountAsItWas) {
  acquireSlot("PEXED");  // creates the package
  const int base = packageRefCount();
  // Zero, and not -1: the package exists, and the connection already released no longer holds a
  // reference on it.
  ASSERT_EQ(base, 0);
  world_.takeLog();

  gBehaviour = kReturnNull;
  // The adapter was reached, hence its slot, but it returned null; only the general 0x2714 is
  // logged, as the type itself was found.
  EXPECT_EQ(acquireSlot("PEXED"), Connection::PEXED);
  EXPECT_EQ(world_.takeLogIds(), std::vector<uint32_t>{0x2714});
  EXPECT_EQ(packageRefCount(), base);

  gBehaviour = kThrow;
  // The factory lets the adapter's exception through unchanged, yet the count must come back on
  // this path too.
  EXPECT_THROW(acquireSlot("PEXED"), std::runtime_error);
  EXPECT_EQ(packageRefCount(), base);

  // An adapter not registered (yet) is refused like one that returned null.
  gBehaviour = kReturnConnection;
  // Registering null takes the adapter away; the replaced function is kept so that it can be put
  // back at the end of the test.
  Connection::AcquireFunction previous = Connection::setAcquireFunction(Connection::SDOV, nullptr);
  world_.takeLog();
  // Nothing is recorded because there was no function to call, so the slot is 0, where the
  // null-returning adapter above gave its own.
  EXPECT_EQ(acquireSlot("Sdov"), 0);
  EXPECT_EQ(world_.takeLogIds(), std::vector<uint32_t>{0x2714});
  EXPECT_EQ(packageRefCount(), base);
  Connection::setAcquireFunction(Connection::SDOV, previous);
}

// An empty name is reported by an exception and not by a null result with log lines, and it is
// refused before any adapter is called.
TEST_F(FactoryTest, EmptyNameIsAnInvalidUsage) {
  try {
    Connection::acquire("", nullptr, nullptr, nullptr, common::EventSourceFactory::Throughput);
    FAIL() << "no exception";
  } catch (const common::InvalidUsageException& e) {
    EXPECT_STREQ(e.getStatus().getStatusText().c_str(),
                 "Acquired Connection name can not be empty");
  }
  EXPECT_TRUE(gCalls.empty());
}

// Two acquires of different types must share one package object, found both by its name and
// through the context's pointer.
TEST_F(FactoryTest, PackageIsRegisteredOnceWithItsNameRankAndVersion) {
  acquireSlot("PEXED");
  acquireSlot("Lume");
  auto* p = common::ContextInt::getPackage("Connections Package");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, common::ContextInt::_connectionsPackageClassPtr);
  EXPECT_STREQ(p->getVersion().c_str(), "6.4");
  EXPECT_EQ(p->getShutdownOrder(), 2u);
  EXPECT_FALSE(p->shutdownThreads());
  // Each user holds one reference for as long as it needs the package.
  ConnectionsPackageClass* a = ConnectionsPackageClass::initialize();
  ConnectionsPackageClass* b = ConnectionsPackageClass::initialize();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->getRefCount(), 2);
  // The result says whether this was the last user: false while b's reference remains, true when
  // the count goes from 1 to 0. The calls must be balanced, one uninitialize() for each
  // initialize().
  EXPECT_FALSE(a->uninitialize());
  EXPECT_TRUE(b->uninitialize());
}

// A plain TEST without the fixture, so no test world sets up a context. The name itself is valid,
// which leaves the missing context as the reason for the exception.
TEST(FactoryWithoutContextTest, AcquireWithoutAContextIsAnInvalidUsage) {
  EXPECT_THROW(Connection::acquire("PEXED", nullptr, nullptr, nullptr,
                                   common::EventSourceFactory::Throughput),
               common::InvalidUsageException);
}

TEST(ConnectionBaseTest, OptionalOperationsAndInfoCopies) {
  // Lives on the stack, so nobody may take a reference and release it: release() disposes of the
  // object when the count reaches zero.
  test::StubConnection c("Plain", Connection::SDOV);
  QMX_String error;
  // Connection supplies defaults for operations that a type need not offer: putSync() reports
  // failure, the watch list size and major version are 0, and the connection counts as down.
  EXPECT_FALSE(c.putSync(nullptr, error));
  EXPECT_EQ(c.getWatchListTableSize(), 0);
  EXPECT_EQ(c.getConnectionType(), Connection::SDOV);
  EXPECT_FALSE(c.isConnectionUp());
  EXPECT_EQ(c.getMajorVersion(), 0);

  ConnectionInfo a;
  a.setCapabilities(659);
  ConnectionStatus up;
  up.setState(ConnectionStatus::Up);
  up.setStatusText("ok");
  a.setConnectionStatus(up);
  // Both flags are set to false on the source, so a copy that reads true can only have its own
  // initial value.
  a.setFirstFlag(false);
  a.setSecondFlag(false);
  ConnectionInfo copy(a);
  EXPECT_EQ(copy.getCapabilities(), 659);
  EXPECT_EQ(copy.getConnectionStatus().getState(), ConnectionStatus::Up);
  EXPECT_STREQ(copy.getConnectionStatus().getStatusText().c_str(), "ok");
  EXPECT_FALSE(copy.getFirstFlag());
  EXPECT_TRUE(copy.getSecondFlag());  // not copied
  ConnectionInfo target;
  // Set to a known value first, so the check after the assignment can tell whether the target's
  // flag was left alone.
  target.setSecondFlag(false);
  target = ConnectionInfo();
  EXPECT_FALSE(target.getSecondFlag());  // assignment keeps the target's own
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
