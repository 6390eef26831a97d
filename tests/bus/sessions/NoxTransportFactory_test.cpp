// The transport factory's table: which entry types it knows, the daemon
// forms of the bus client's row, and what it hands out for a type it does
// not know or a transport without a bus session.
#include "bus/sessions/NoxTransportFactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qmx {
namespace nox {
namespace {

TEST(NoxTransportFactoryTest, AnEntryTypeIsKnownExactlyAsWritten) {
  EXPECT_TRUE(NoxTransportFactory::Knows("QZ"));
  for (const char* other : {"qz", "Qz", "LUME3", "", "QZ "}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(NoxTransportFactory::Knows(other));
  }
  EXPECT_FALSE(NoxTransportFactory::Knows(nullptr));
}

TEST(NoxTransportFactoryTest, TheBusClientsRowRefusesTheDaemonFormsItCannotRead) {
  struct Row {
    int line;
    const char* daemon;
    const char* fault;  // empty: taken
  };
  const Row rows[] = {
      {__LINE__, "", ""},  // the bus client's default
      {__LINE__, "-", ""},
      {__LINE__, "tcp:7500", ""},
      {__LINE__, "tcp:host.example:65535", ""},
      {__LINE__, "tcp:70000", "tcp:70000: port 70000 is out of the port range 1 to 65535"},
      {__LINE__, "tcp:0", "tcp:0: port 0 is out of the port range 1 to 65535"},
      {__LINE__, "tcp::7500", "tcp::7500: no host before the port"},
      {__LINE__, "TCP:7500", "TCP:7500: a bus daemon is written tcp:PORT or tcp:HOST:PORT"},
      {__LINE__, "tcp:007500", "tcp:007500: port 007500 has more than five digits"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    NoxTransportEntry entry;
    entry.type = "QZ";
    entry.daemon = r.daemon;
    EXPECT_EQ(NoxTransportFactory::EntryFault(entry), r.fault);
  }
  // A host longer than the bus client reads.
  NoxTransportEntry entry;
  entry.type = "QZ";
  const std::string daemon = "tcp:" + std::string(128, 'h') + ":7500";
  entry.daemon = daemon.c_str();
  EXPECT_EQ(NoxTransportFactory::EntryFault(entry),
            daemon + ": the host is longer than 127 characters");
}

TEST(NoxTransportFactoryTest, AnUnknownTypeOrAMissingSessionGivesNothing) {
  NoxTransportEntry entry;
  entry.type = "NOPE";
  int rc = 0;
  EXPECT_EQ(NoxTransportFactory::Open(entry, nullptr, false, &rc), nullptr);
  EXPECT_EQ(rc, NOXLUME3_BAD_ARGUMENT);
  EXPECT_EQ(NoxTransportFactory::EntryFault(entry), "NOPE: no transport of that type");
  EXPECT_EQ(NoxTransportFactory::BusSession(nullptr), nullptr);
  EXPECT_EQ(NoxTransportFactory::Advisories(nullptr), nullptr);
  // Attached to no session: refused, the transport still the caller's, with
  // no session under it and no advisories.
  std::unique_ptr<NoxTransport> t(NoxTransportFactory::Attach(nullptr, false, &rc));
  ASSERT_NE(t, nullptr);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(NoxTransportFactory::BusSession(t.get()), nullptr);
  EXPECT_EQ(NoxTransportFactory::Advisories(t.get()), nullptr);
}

}  // namespace
}  // namespace nox
}  // namespace qmx
