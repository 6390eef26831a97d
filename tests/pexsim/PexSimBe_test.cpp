// The simulated server's older big-endian port with the project's sink
// mounted in that form (mount version 3) on 127.0.0.1: the two-step
// acceptance and the services, images, updates and closed items,
// dictionary downloads in every form the request options ask for and the
// refusal of an unknown one (read back with the adapter's own parser),
// inserts, and a drop the sink rides out.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "PexSimFixture.h"
#include "adapters/pexed/PEXED_DictParser.h"
#include "busmsg/msg/NoxMsg.h"
#include "common/QMX_String.h"
#include "support/Watchdog.h"

namespace {

using pexsimtest::PexSimTest;
using pexsimtest::Seen;
using qmx::test::Watchdog;

// A record with its times of day (HH:MM and HH:MM:SS values) blanked: the
// server stamps them when it sends, so a record built again a second later
// may differ there and nowhere else.
std::string withoutTimes(const std::string& record) {
  static const std::regex time("[0-9][0-9]:[0-9][0-9](:[0-9][0-9])?");
  return std::regex_replace(record, time, "T");
}

class PexSimBeTest : public PexSimTest {
 protected:
  void SetUp() override {
    PexSimTest::SetUp();
    auto o = pexsimtest::testOptions();
    o.bePort = 0;
    startSim(o);
    ASSERT_GT(sim_->bePort(), 0);
    ASSERT_NE(sim_->bePort(), sim_->port());
    mountSink("older", PEX_MV_40BE);
  }

  int askDictionary(int type, int option) {
    PEX_EVENT_INFO q{};
    q.ConfigReq.ConfigType = type;
    q.ConfigReq.ConfigOption = option;
    return api_.pexPostEvent(sink_, PEX_ET_CONFIG_REQ, &q);
  }
};

TEST_F(PexSimBeTest, SinkOfTheOlderFormIsAcceptedAndSeesItsService) {
  Watchdog dog(std::chrono::seconds(30), "older mount");
  EXPECT_EQ(count(PEX_ET_SESSION_ACCEPTED), 1);
  const Seen* svc = find(PEX_ET_SERVICE_INFO);
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->service, "IDN");
  EXPECT_EQ(svc->state, PEX_SS_SERVER_UP);
  int16_t version = 0;
  ASSERT_EQ(api_.pexGetProperty(sink_, PEX_OPT_MOUNT_VERSION, &version), 0);
  EXPECT_EQ(version, PEX_MV_40BE);
  EXPECT_EQ(sim_->stats().beSessions, 1);
  EXPECT_EQ(sim_->stats().beAccepted, 1);
}

TEST_F(PexSimBeTest, ItemsGetImagesUpdatesAndClosedStatuses) {
  Watchdog dog(std::chrono::seconds(30), "older items");
  ASSERT_EQ(open("VOD.L", 21), 0) << pexGetErrorText(sink_);
  ASSERT_EQ(open("NOPE", 22), 0) << pexGetErrorText(sink_);
  ASSERT_TRUE(
      pump([&] { return count(PEX_ET_ITEM_IMAGE) == 1 && count(PEX_ET_ITEM_STATUS_CLOSED) == 1; }));
  const Seen* image = find(PEX_ET_ITEM_IMAGE);
  EXPECT_EQ(image->tag, 21);
  EXPECT_EQ(image->item, "VOD.L");
  std::string want;
  sim_->catalog().image("VOD.L", 0, &want);
  EXPECT_EQ(withoutTimes(image->data), withoutTimes(want));
  const Seen* closed = find(PEX_ET_ITEM_STATUS_CLOSED);
  EXPECT_EQ(closed->tag, 22);
  EXPECT_EQ(closed->text, "Item not found");

  sim_->publishNow();
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_UPDATE) == 1; }));
  const Seen* update = find(PEX_ET_ITEM_UPDATE);
  sim_->sendItemStatus("IDN", "VOD.L", qmx::pexsim::PexSimItemState::kStale, "feed slow");
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_STATUS_STALE) == 1; }));
  EXPECT_EQ(find(PEX_ET_ITEM_STATUS_STALE)->tag, 21);
  EXPECT_EQ(find(PEX_ET_ITEM_STATUS_STALE)->text, "feed slow");
  update = find(PEX_ET_ITEM_UPDATE);
  EXPECT_EQ(update->tag, 21);
  sim_->catalog().update("VOD.L", 1, &want);
  EXPECT_EQ(withoutTimes(update->data), withoutTimes(want));

  PEX_EVENT_INFO c{};
  c.CloseReq.ServiceName = "IDN";
  c.CloseReq.ItemName = "VOD.L";
  c.CloseReq.ClientItemTag = 21;
  ASSERT_EQ(api_.pexPostEvent(sink_, PEX_ET_CLOSE_REQ_BY_TAG, &c), 0) << pexGetErrorText(sink_);
  ASSERT_TRUE(pump([&] { return sim_->stats().openItems == 0; }));
  sim_->publishNow();
  settle();
  EXPECT_EQ(count(PEX_ET_ITEM_UPDATE), 1);
}

// The bytes as a string of the toolkit (whose set() drops one trailing NUL
// of the length it is given, hence the one added).
qmx::common::QMX_String bytesOf(std::string b) {
  qmx::common::QMX_String s;
  b.push_back('\0');
  s.set(b.data(), static_cast<unsigned>(b.size()), true);
  return s;
}

// Each download is parsed as the adapter parses it and loaded as a
// dictionary, which must hold the fields and enumerations the server's own
// dictionary files hold.
TEST_F(PexSimBeTest, DownloadedDictionariesLoadAsTheServersOwn) {
  Watchdog dog(std::chrono::seconds(30), "dictionaries");
  struct Row {
    int line;
    int option;
    bool full;    // the client asks for display names
    int version;  // what the server must send
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, 4, false, 11},  // the short form, with ripples
      {__LINE__, 0, false, 11},  // the same after a version 11
      {__LINE__, 5, true,  12},  // full, 2-byte lengths
      {__LINE__, 3, true,  11},  // full, version 11
  };
  // clang-format on
  ASSERT_EQ(askDictionary(2, 0), 0) << pexGetErrorText(sink_);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_CONFIG_DATA) == 1; }));
  const std::string enums = find(PEX_ET_CONFIG_DATA)->data;
  EXPECT_EQ(find(PEX_ET_CONFIG_DATA)->code, 2);
  const qmx::nox::NoxTlineDict& served = sim_->catalog().dictionary();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    events_.clear();
    ASSERT_EQ(askDictionary(1, r.option), 0) << pexGetErrorText(sink_);
    ASSERT_TRUE(pump([&] { return count(PEX_ET_CONFIG_DATA) == 1; }));
    const Seen* got = find(PEX_ET_CONFIG_DATA);
    EXPECT_EQ(got->code, 1);
    EXPECT_EQ(got->option, r.option);
    ASSERT_FALSE(got->data.empty());
    EXPECT_EQ(static_cast<uint8_t>(got->data[0]), r.version);

    qmx::sessionLayer::PEXED_DictParser parser;
    parser._downloadFullDataDict = r.full;
    parser._appendixVersion = 11;
    qmx::common::QMX_String fields = bytesOf(got->data), table = bytesOf(enums);
    qmx::nox::NoxMsg msg;
    ASSERT_EQ(parser.parseAppendixA(&fields, &msg), 1);
    ASSERT_EQ(parser.parseEnumFile(&table, &msg), 1);
    EXPECT_EQ(parser._extendedDataDict, r.full);
    qmx::nox::NoxTlineDict back;
    ASSERT_EQ(r.full ? back.UnPackTlineDictionary2(&msg) : back.UnPackTlineDictionary(&msg),
              qmx::nox::NoxMsg_OK);
    for (const auto& f : sim_->catalog().fields()) {
      SCOPED_TRACE(f.name);
      const qmx::nox::NoxMsg_tline* x = served.Fid2Tline(f.fid);
      const qmx::nox::NoxMsg_tline* y = back.Fid2Tline(f.fid);
      ASSERT_NE(y, nullptr);
      EXPECT_STREQ(y->name, x->name);
      EXPECT_EQ(y->type, x->type);
      EXPECT_EQ(y->size, x->size);
      EXPECT_EQ(y->ripple, r.version >= 11 ? x->ripple : 0);
      for (uint16_t v : f.enumValues)
        EXPECT_STREQ(back.EnumIndex2Value(y, v), served.EnumIndex2Value(x, v)) << v;
      if (r.full) {
        EXPECT_STREQ(back.Fid2Textra(f.fid)->long_name, served.Fid2Textra(f.fid)->long_name);
      }
    }
  }
  EXPECT_EQ(sim_->stats().dictionaries, 5u);

  // A configuration type the server does not have is refused.
  events_.clear();
  ASSERT_EQ(askDictionary(9, 0), 0);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_CONFIG_NAK) == 1; }));
  EXPECT_EQ(find(PEX_ET_CONFIG_NAK)->code, 9);
  EXPECT_EQ(sim_->stats().dictionaryRefusals, 1u);
}

TEST_F(PexSimBeTest, InsertsAreAnsweredWithTheirTags) {
  Watchdog dog(std::chrono::seconds(30), "older inserts");
  struct Row {
    int line;
    const char* name;
    int32_t tag;
    int want;
    int code;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "IBM.N",   61, PEX_ET_INSERT_ACK, 0},
      {__LINE__, "NAK.X",   62, PEX_ET_INSERT_NAK, PEX_INS_DENIED_BY_SRC},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    events_.clear();
    static const char kData[] =
        "\x1c"
        "316\x1dIBM.N\x1e"
        "22\x1f"
        "10.5\x1c";
    PEX_EVENT_INFO in{};
    in.Insert.ServiceName = "IDN";
    in.Insert.InsertName = r.name;
    in.Insert.InsertTag = r.tag;
    in.Insert.Data = kData;
    in.Insert.DataLength = sizeof kData - 1;
    ASSERT_EQ(api_.pexPostEvent(sink_, PEX_ET_INSERT, &in), 0) << pexGetErrorText(sink_);
    ASSERT_TRUE(pump([&] { return count(r.want) == 1; }));
    EXPECT_EQ(find(r.want)->tag, r.tag);
    EXPECT_EQ(find(r.want)->item, r.name);
    if (r.want == PEX_ET_INSERT_NAK) {
      EXPECT_EQ(find(r.want)->code, r.code);
    }
  }
}

TEST_F(PexSimBeTest, DroppedSinkRemountsAndAsksForItsItemsAgain) {
  Watchdog dog(std::chrono::seconds(30), "older drop");
  ASSERT_EQ(open("IBM.N", 31), 0);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_IMAGE) == 1; }));
  events_.clear();
  sim_->dropSessions();
  ASSERT_TRUE(pump([&] { return count(PEX_ET_SESSION_DISCONNECTED) == 1; }));
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_IMAGE) == 1; }));
  EXPECT_EQ(find(PEX_ET_ITEM_IMAGE)->tag, 31);
  EXPECT_EQ(sim_->stats().beAccepted, 2);
  sim_->publishNow();
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_UPDATE) == 1; }));
}

}  // namespace
