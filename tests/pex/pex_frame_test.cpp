#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "pex/PexApi.h"
#include "pex/PexChannel.h"
#include "pex/PexInternal.h"
#include "pex/cpex/Cpex.h"
#include "support/TempDir.h"

namespace {

using qmx::test::CwdGuard;
using qmx::test::EnvGuard;
using qmx::test::TempDir;

// The library initialises once per process, so the whole life of the
// table is one scenario, run in a fresh process of its own: a repeated or
// shuffled run would otherwise find the library already initialised.
void initialisationTableAndConfiguration() {
  TempDir dir;
  CwdGuard cwd(dir.path());
  EnvGuard cnf("PEXAPI_CONFIG", nullptr);
  EnvGuard route("IPCROUTE", nullptr);
  dir.write("pexapi.cnf",
            "*eventLogging: 0\n"
            "*messageTracingFlags: PEX_TRACE_OUT PEX_TRACE_HEX\n");
  PEXInterface_45 table{};
  EXPECT_EQ(pexQueryInterface(2, &table, PEX_INTERFACE_LENGTH), -2);
  EXPECT_EQ(pex_not_init, 1);
  EXPECT_EQ(pexErrorLog(".", 0), -4);
  EXPECT_NE(std::string(pexGetErrorText(-1)).find("PEX 4.5 has not been initialized."),
            std::string::npos);
  EXPECT_EQ(table.pexErrorLog, nullptr);

  EXPECT_EQ(pexQueryInterface(1, &table, PEX_INTERFACE_LENGTH - 1), -2);
  EXPECT_EQ(pex_not_init, 0);  // initialised all the same
  EXPECT_EQ(table.pexErrorLog, nullptr);
  ASSERT_EQ(pexQueryInterface(1, &table, PEX_INTERFACE_LENGTH), 0);
  PEXInterface_45 again{};
  ASSERT_EQ(pexQueryInterface(1, &again, PEX_INTERFACE_LENGTH), 0);
  EXPECT_EQ(memcmp(&table, &again, sizeof table), 0);

  // eventLogging 0 opened the log with the smallest size; the tracing flags
  // came without a trace size.
  EXPECT_EQ(errlog_init, 1);
  EXPECT_EQ(T2_pex_appl.errlog_limit, 10000);
  EXPECT_EQ(pex_LogEventFail, 1);
  EXPECT_EQ(pex_MessageTracingFlags, 10);
  EXPECT_EQ(pex_MessageTracingFilesize, 0);
  dir.write("pexapi.cnf", "*messageTracingFlags: PEX_TRACE_DATA\n");
  ASSERT_EQ(pexQueryInterface(1, &again, PEX_INTERFACE_LENGTH), 0);
  EXPECT_EQ(pex_MessageTracingFlags, 10);  // data alone sets nothing
  EXPECT_NE(T2_pex_appl.buffer_pool, nullptr);

  EXPECT_EQ(table.pexErrorLog(nullptr, 0), 0);
  std::string path = std::string(T2_pex_appl.errlog_path);
  EXPECT_EQ(path, "./PEX_elog" + std::to_string(getpid()));
  EXPECT_EQ(table.pexErrorLog("anything", -1), -2);
  EXPECT_STREQ(table.pexGetErrorText(32761), table.pexGetErrorText(-1));
  EXPECT_NE(std::string(table.pexGetErrorText(-1)).find("Negative file size specified"),
            std::string::npos);
  EXPECT_EQ(table.pexDispatchEvent(-1, 1), 0);  // nothing mounted, nothing to read
}

TEST(PexFrame, InitialisationTableAndConfiguration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        initialisationTableAndConfiguration();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PexFrame, ProcessLockIsRecursiveForItsOwner) {
  pex_lock();
  pex_lock();
  pex_unlock();
  pex_unlock();
  pex_lock();  // free again
  pex_unlock();
}

TEST(PexFrame, ProcessLockKnowsWhetherTheCallerHoldsIt) {
  EXPECT_FALSE(pex_lock_held());
  pex_lock();
  EXPECT_TRUE(pex_lock_held());
  pex_lock();
  pex_unlock();
  EXPECT_TRUE(pex_lock_held());  // the outer hold goes on
  pex_unlock();
  EXPECT_FALSE(pex_lock_held());
  pex_unlock();  // one more release changes nothing
  EXPECT_FALSE(pex_lock_held());
}

TEST(PexFrame, UniqueValuesDiffer) {
  uint16_t a = create_unique_u16();
  uint16_t b = create_unique_u16();
  uint16_t c = create_unique_u16();
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
}

TEST(PexChannels, NumbersSkipTheReservedOnes) {
  ASSERT_EQ(pex_channel_table_init(), 0);
  PEX_CHANNEL_RECORD* c[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(pex_next_channel_number(), i);
    c[i] = pex_channel_create(i, PEX_KIND_SINK);
  }
  pex_channel_destroy(c[1]);
  EXPECT_EQ(pex_next_channel_number(), 3);
  EXPECT_EQ(pex_GetChannelPtr(1), nullptr);
  EXPECT_EQ(pex_GetChannelPtr(2), c[2]);
  EXPECT_EQ(pex_GetChannelPtr(-1), nullptr);
  EXPECT_EQ(pex_GetChannelPtr(32761), nullptr);
  PEX_CHANNEL_RECORD* high = pex_channel_create(32759, PEX_KIND_SINK);
  // The top is taken: the lowest gap that is not reserved (1 is).
  EXPECT_EQ(pex_next_channel_number(), 3);
  pex_channel_destroy(c[0]);
  EXPECT_EQ(pex_next_channel_number(), 3);  // 0 and 1 were released last
  EXPECT_EQ(pex_channel_first, c[2]);
  EXPECT_EQ(pex_channel_last, high);
  pex_channel_destroy(c[2]);
  pex_channel_destroy(high);
  EXPECT_EQ(pex_channel_first, nullptr);
  EXPECT_EQ(pex_next_channel_number(), 1);  // 0, 2 and 32759 were released last
  cleanup_HashTable(&pex_channel_hash);
}

// Every message looks its channel up several times; a record found before
// is never handed out after it was released or given another number.
TEST(PexChannels, LookupFollowsReleaseAndRenumbering) {
  ASSERT_EQ(pex_channel_table_init(), 0);
  PEX_CHANNEL_RECORD* a = pex_channel_create(0, PEX_KIND_SINK);
  PEX_CHANNEL_RECORD* b = pex_channel_create(1, PEX_KIND_SINK);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(pex_GetChannelPtr(0), a);
  EXPECT_EQ(pex_GetChannelPtr(0), a);
  EXPECT_EQ(pex_GetChannelPtr(1), b);
  EXPECT_EQ(pex_GetChannelPtr(0), a);
  pex_channel_destroy(a);
  EXPECT_EQ(pex_GetChannelPtr(0), nullptr);
  EXPECT_EQ(pex_GetChannelPtr(1), b);
  ASSERT_EQ(pex_LinkMoveInSeqChan(b, 7), 0);
  EXPECT_EQ(pex_GetChannelPtr(1), nullptr);
  EXPECT_EQ(pex_GetChannelPtr(7), b);
  PEX_CHANNEL_RECORD* c = pex_channel_create(1, PEX_KIND_SINK);
  EXPECT_EQ(pex_GetChannelPtr(1), c);
  EXPECT_EQ(pex_GetChannelPtr(7), b);
  pex_channel_destroy(b);
  pex_channel_destroy(c);
  EXPECT_EQ(pex_GetChannelPtr(7), nullptr);
  EXPECT_EQ(pex_GetChannelPtr(1), nullptr);
  cleanup_HashTable(&pex_channel_hash);
}

TEST(PexChannels, ServicesByNameAndNumber) {
  ASSERT_EQ(pex_channel_table_init(), 0);
  PEX_CHANNEL_RECORD* ch = pex_channel_create(0, PEX_KIND_SINK);
  EXPECT_EQ(pex_get_or_create_service(ch, ""), nullptr);
  EXPECT_EQ(pex_get_or_create_service(ch, "1234567890123456789012345"), nullptr);
  PEX_SERVICE_RECORD* s = pex_get_or_create_service(ch, "IDN");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(pex_get_or_create_service(ch, "IDN"), s);
  // Messages of two services in turn each find their own record.
  PEX_SERVICE_RECORD* t = pex_get_or_create_service(ch, "TRD");
  ASSERT_NE(t, nullptr);
  EXPECT_NE(t, s);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pex_get_or_create_service(ch, "IDN"), s);
    EXPECT_EQ(pex_get_or_create_service(ch, "TRD"), t);
  }
  EXPECT_EQ(pex_get_or_create_service(ch, "TRD2"), pex_find_service(ch, "TRD2"));
  EXPECT_EQ(s->service_id, -1);
  s->service_id = 4;
  EXPECT_EQ(pex_find_service_by_id(ch, 4), s);
  EXPECT_EQ(pex_find_service(ch, "NONE"), nullptr);
  pex_channel_destroy(ch);
  cleanup_HashTable(&pex_channel_hash);
}

}  // namespace
