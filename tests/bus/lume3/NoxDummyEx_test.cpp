#include "bus/lume3/NoxDummyEx.h"

#include <gtest/gtest.h>

#include "bus/lume3/Lume3TestSupport.h"
#include "bus/sessions/NoxQz5Transport.h"

namespace qmx {
namespace nox {
namespace {

using namespace lume3test;

TEST(NoxDummyEx, AWrongGuardIsRefusedNotFatal) {
  ErrCapture err;
  NoxDummyEx bad(12345, false);
  EXPECT_TRUE(err.Has("LUME3: NoxDummyEx created without its guard\n"));
  int session = 0;
  EXPECT_EQ(bad.StartDummyExS(NOX_DUMMY_EX_GUARD, &session, nullptr).errCode, 1);
  EXPECT_EQ(bad.GetDummyExSConn(), nullptr);
  NoxDummyEx good(NOX_DUMMY_EX_GUARD, false);
  EXPECT_EQ(good.StartDummyExP(NOX_DUMMY_EX_GUARD + 1, &session).errCode, 1);
  EXPECT_TRUE(err.Has("LUME3: NoxDummyEx called without its guard\n"));
  EXPECT_EQ(good.GetDummyExPConn(), nullptr);
  // A null first session creates nothing.
  EXPECT_EQ(good.StartDummyExS(NOX_DUMMY_EX_GUARD, nullptr, nullptr).errCode, 1);
  EXPECT_EQ(good.GetSubTransport1(), nullptr);
}

TEST(NoxDummyEx, ARoleStartedTwiceKeepsItsFirstTransport) {
  qz_SetDaemonProgram("true");
  qz_SetLinkTimes(500, 200, 20);
  ErrCapture err;
  NoxDummyEx t(NOX_DUMMY_EX_GUARD, false);
  // No daemon answers: the transport is made all the same (its set-up is
  // not checked for this role) and owned by the table.
  t.StartDummyExC(NOX_DUMMY_EX_GUARD, "svc", "", "tcp:127.0.0.1:1");
  NoxTransport* first = t.GetContribTransport();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(t.StartDummyExC(NOX_DUMMY_EX_GUARD, "svc", "", "tcp:127.0.0.1:1").errCode, 1);
  EXPECT_TRUE(err.Has("LUME3: Contributor transport has already been initialized"));
  EXPECT_EQ(t.GetContribTransport(), first);
}

}  // namespace
}  // namespace nox
}  // namespace qmx
