// A snapshot reply cut part-way by the connection's reset or half-close,
// through a relay thread of the test's own between the connection and the
// concentrator stand-in (tools/sdovd): the concentrator client connects again
// at once and asks again within the same request, so every item gets its
// image whole and once, and nothing of the cut reaches the session: no
// stale, no ok, no Down.

#include <string>
#include <vector>

#include "sdov_test_util.h"
#include "support/DelayingRelay.h"
#include "support/SdovRecord.h"

namespace sdovtest {
namespace {

using qmx::test::DelayingRelay;
using Cut = DelayingRelay::CutBy;

class SdovCutReply : public SdovFixture, public ::testing::WithParamInterface<Cut> {};

TEST_P(SdovCutReply, TheRequestIsAskedAgainQuietlyAndEachItemGetsItsImageOnce) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "cut reply");
  ASSERT_NO_FATAL_FAILURE(startSdovd());
  // No delay: the first snapshot reply (the first bytes from the
  // concentrator that name a record) is cut half-way.
  DelayingRelay relay(sdovd_->port(), 0);
  relay.cutOnceAt("0.0.SVC.REC.", GetParam());
  ASSERT_GT(relay.port(), 0);
  ASSERT_NO_FATAL_FAILURE(connectTo(relay.port()));
  ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("status 1 SDOV Connection Status"); }))
      << dump();
  const struct {
    const char* item;
    const char* subject;
  } items[] = {{"ABC.L", "SVC.REC.ABC.L"}, {"XYZ", "SVC.REC.XYZ.NaE"}, {"VOD.L", "SVC.REC.VOD.L"}};
  for (const auto& i : items) subscribe("SVC", i.item, false);
  for (const auto& i : items) {
    SCOPED_TRACE(i.item);
    ASSERT_TRUE(waitAdvancing([&] { return client_.itemCount(i.item) >= 1; })) << dump();
  }
  // A little longer: a second answer or a late status would show.
  waitAdvancing([] { return false; }, 300);
  EXPECT_TRUE(relay.cutOnceDone());
  EXPECT_EQ(relay.accepted(), 2);  // the cut connection and the one made at once after it
  for (const auto& i : items) {
    SCOPED_TRACE(i.item);
    std::vector<SmartPtr<Message>> keep;
    const std::vector<sl::MarketDataItemEventImplMsg*> got = client_.items(keep, i.item);
    ASSERT_EQ(got.size(), 1u) << dump();
    EXPECT_EQ(got[0]->getMarketDataMsgType(), sl::MarketDataItemEvent::Image);
    EXPECT_EQ(got[0]->getStatus().getState(), 1);
    const auto& b = got[0]->getBuffer();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.getData()), b.getSize()),
              qmx::test::sdovRecordOf(sdovd_->port(), i.subject));
  }
  for (const std::string& l : client_.lines())
    EXPECT_EQ(l.rfind("status 2", 0), std::string::npos) << dump();
}

INSTANTIATE_TEST_SUITE_P(Cuts, SdovCutReply, ::testing::Values(Cut::Reset, Cut::HalfClose),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                           return info.param == Cut::Reset ? "Reset" : "HalfClose";
                         });

}  // namespace
}  // namespace sdovtest
