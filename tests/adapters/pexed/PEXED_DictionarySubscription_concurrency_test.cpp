// A dictionary subscription through the whole adapter: put into the
// connection as the session layer does, served on the adapter thread by the
// subscription driver's dictionary half, answered to the session with the
// packed dictionary read from the files (the connection is mounted in the
// newer form, which cannot download).

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/tline/TlineDict.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataDictEvent.h"
#include "pexed_test_util.h"

namespace pexedtest {
namespace {

TEST_F(AdapterFixture, DictionarySubscriptionIsAnsweredWithTheDictionaryFiles) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The driver reads its settings when the first request makes it: the
  // default file names, in the working directory.
  world_->dir().write("appendix_a",
                      "BID    \"BID PRICE\"  22  NULL  PRICE        17\n"
                      "VENUE  \"VENUE\"       4  NULL  ENUMERATED    3\n");
  world_->dir().write("enumtype.def", "VENUE 4\n  1 \"NYS\"\n  5 #414243#\n");

  SmartPtr<qmx::common::HandleSetInt> h = table_->acquireHandle();
  h->setEventSourceHandler(&handler_);
  sl::MarketDataDictSub sub;
  sl::DataDictInfo info;
  info.setDictType(sl::DataDictInfo::Tickerline);
  sub.setDictInfo(info);
  h->setInterestSpec(sub);
  auto* m = new sl::MarketDataSubOpenReqMsg;
  m->setConnectionPtr(conn_);
  m->setConnectionClientPtr(&client_);
  m->setHandleInt(h);
  put(m);
  handles_.push_back(h);

  std::vector<SmartPtr<Message>> keep;
  ASSERT_TRUE(PexedTestPeer::waitFor(
      [&] { return !client_.of<sl::MarketDataDictEventImplMsg>(keep).empty(); }, 5000));
  std::vector<sl::MarketDataDictEventImplMsg*> events =
      client_.of<sl::MarketDataDictEventImplMsg>(keep);
  ASSERT_EQ(events.size(), 1u);
  const sl::MarketDataDictEventImplMsg* e = events[0];
  EXPECT_STREQ(e->getStatus().getStatusText().c_str(), "Data Dictionary is OK");
  EXPECT_EQ(e->getStatus().getState(), sl::MarketDataDictStatus::Arrived);
  EXPECT_TRUE(e->isLastEventFromEventStream());
  EXPECT_EQ(e->getHandleIntPtr().get(), h.get());
  // The confirmation came first.
  EXPECT_EQ(client_.count(112), 1);

  // The bytes are the dictionary message of the files.
  std::vector<char> copy(e->getBuffer().getData(),
                         e->getBuffer().getData() + e->getBuffer().getSize());
  qmx::nox::NoxMsg msg;
  msg.given_length = static_cast<uint32_t>(copy.size());
  ASSERT_TRUE(msg.UnPack(nullptr, nullptr, copy.data()).ok());
  qmx::nox::NoxTlineDict dict;
  ASSERT_EQ(dict.UnPackTlineDictionary(&msg), qmx::nox::NoxMsg_OK);
  ASSERT_NE(dict.Fid2Tline(4), nullptr);
  EXPECT_STREQ(dict.EnumIndex2Value(dict.Fid2Tline(4), 5), "ABC");
  EXPECT_STREQ(dict.Fid2Tline(22)->name, "BID");
}

}  // namespace
}  // namespace pexedtest
