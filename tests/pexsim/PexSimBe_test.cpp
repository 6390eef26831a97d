// The simulated server's older big-endian port with the project's sink
// mounted in that form (mount version 3) on 127.0.0.1: the two-step
// acceptance and the services, images, updates and closed items,
// dictionary downloads in every form the request options ask for and the
// refusal of an unknown one, inserts, and a drop the sink rides out.
#include <gtest/gtest.h>

#include <string>

#include "PexSimFixture.h"
#include "support/Watchdog.h"

namespace {

using pexsimtest::PexSimTest;
using pexsimtest::Seen;
using qmx::test::Watchdog;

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

uint16_t be16(const std::string& s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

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
  ASSERT_TRUE(pump([&] {
    return count(PEX_ET_ITEM_IMAGE) == 1 && count(PEX_ET_ITEM_STATUS_CLOSED) == 1;
  }));
  const Seen* image = find(PEX_ET_ITEM_IMAGE);
  EXPECT_EQ(image->tag, 21);
  EXPECT_EQ(image->item, "VOD.L");
  std::string want;
  sim_->catalog().image("VOD.L", 0, &want);
  EXPECT_EQ(image->data, want);
  const Seen* closed = find(PEX_ET_ITEM_STATUS_CLOSED);
  EXPECT_EQ(closed->tag, 22);
  EXPECT_EQ(closed->text, "Item not found");

  sim_->publishNow();
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_UPDATE) == 1; }));
  const Seen* update = find(PEX_ET_ITEM_UPDATE);
  EXPECT_EQ(update->tag, 21);
  sim_->catalog().update("VOD.L", 1, &want);
  EXPECT_EQ(update->data, want);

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

TEST_F(PexSimBeTest, DictionariesDownloadInTheFormTheOptionAsksFor) {
  Watchdog dog(std::chrono::seconds(30), "dictionaries");
  struct Row {
    int line;
    int type, option;
    std::string want;  // the bytes after the option, as the catalog writes them
  };
  const auto& cat = sim_->catalog();
  // clang-format off
  const Row rows[] = {
      {__LINE__, 1, 4, cat.fieldDictionary(10, false)},  // plain
      {__LINE__, 1, 0, cat.fieldDictionary(11, false)},  // with ripples
      {__LINE__, 1, 5, cat.fieldDictionary(12, true)},   // full, 2-byte lengths
      {__LINE__, 1, 3, cat.fieldDictionary(11, true)},   // full, version 11
      {__LINE__, 2, 0, cat.enumDictionary()},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    events_.clear();
    ASSERT_EQ(askDictionary(r.type, r.option), 0) << pexGetErrorText(sink_);
    ASSERT_TRUE(pump([&] { return count(PEX_ET_CONFIG_DATA) == 1; }));
    const Seen* got = find(PEX_ET_CONFIG_DATA);
    EXPECT_EQ(got->code, r.type);
    EXPECT_EQ(got->option, r.option);
    EXPECT_EQ(got->data, r.want);
  }
  EXPECT_EQ(sim_->stats().dictionaries, 5u);

  events_.clear();
  ASSERT_EQ(askDictionary(9, 0), 0);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_CONFIG_NAK) == 1; }));
  EXPECT_EQ(find(PEX_ET_CONFIG_NAK)->code, 9);
  EXPECT_EQ(sim_->stats().dictionaryRefusals, 1u);
}

// The binary forms themselves, read back by hand from their layouts.
TEST_F(PexSimBeTest, DownloadedDictionariesFollowTheirLayouts) {
  const auto& cat = sim_->catalog();
  const auto& fields = cat.fields();
  for (int version : {10, 11, 12}) {
    for (bool extended : {false, true}) {
      SCOPED_TRACE(std::to_string(version) + (extended ? " extended" : ""));
      std::string d = cat.fieldDictionary(version, extended);
      ASSERT_GE(d.size(), 3u);
      EXPECT_EQ(static_cast<uint8_t>(d[0]), version);
      ASSERT_EQ(be16(d, 1), fields.size());
      size_t at = 3;
      for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        ASSERT_LE(at + 2, d.size());
        EXPECT_EQ(static_cast<int16_t>(be16(d, at)), f.fid);
        at += 2;
        if (version >= 11) {
          size_t n = static_cast<uint8_t>(d[at]);
          EXPECT_EQ(d.substr(at + 1, n), f.ripple);
          at += 1 + n;
        }
        size_t w = version == 12 ? 2 : 1;
        uint16_t length = w == 2 ? be16(d, at) : static_cast<uint8_t>(d[at]);
        uint16_t enumLength = w == 2 ? be16(d, at + w) : static_cast<uint8_t>(d[at + w]);
        EXPECT_EQ(length, f.length);
        EXPECT_EQ(enumLength, f.enumLength);
        at += 2 * w;
        EXPECT_EQ(static_cast<uint8_t>(d[at++]), f.kind);
        size_t n = static_cast<uint8_t>(d[at]);
        EXPECT_EQ(d.substr(at + 1, n), f.name);
        at += 1 + n;
        if (extended) {
          n = static_cast<uint8_t>(d[at]);
          EXPECT_EQ(d.substr(at + 1, n), f.longName);
          at += 1 + n;
        }
      }
      // The basic form ends with a zero byte, so one always follows the
      // first acronym; the extended form needs none.
      EXPECT_EQ(d.size(), at + (extended ? 0 : 1));
    }
  }
  // Ripples and enumeration lengths as the sample dictionary has them.
  for (const auto& f : fields) {
    if (f.name == "LAST") {
      EXPECT_EQ(f.ripple, "PREV_LAST");
    }
    if (f.name == "EXCHANGE") {
      EXPECT_EQ(f.enumLength, 3);
    }
    if (f.name == "BID") {
      EXPECT_EQ(f.enumLength, 0);
    }
  }

  // Enumerations: version 10, two tables (EXCHANGE and CURRENCY), texts
  // NUL-padded to the table's width.
  std::string e = cat.enumDictionary();
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(static_cast<uint8_t>(e[0]), 10);
  EXPECT_EQ(be16(e, 1), 2) << "two FIDs reference a table";
  size_t at = 3;
  struct Table {
    uint16_t fid;
    std::vector<std::pair<uint16_t, std::string>> values;
  };
  const Table want[] = {
      {4, {{0, "   "}, {1, "NYS"}, {2, "LSE"}, {3, "NAS"}, {4, "XET"}}},
      {15, {{1, "USD"}, {2, "GBP"}, {3, "EUR"}, {4, "JPY"}}},
  };
  for (const Table& t : want) {
    SCOPED_TRACE(t.fid);
    ASSERT_LE(at + 8, e.size());
    EXPECT_EQ(be16(e, at), 1);
    EXPECT_EQ(be16(e, at + 2), t.fid);
    ASSERT_EQ(be16(e, at + 4), t.values.size());
    uint16_t width = be16(e, at + 6);
    EXPECT_EQ(width, 3);
    at += 8;
    for (const auto& v : t.values) {
      ASSERT_LE(at + 2 + width, e.size());
      EXPECT_EQ(be16(e, at), v.first);
      EXPECT_EQ(e.substr(at + 2, width), v.second);
      at += 2 + width;
    }
  }
  EXPECT_EQ(at, e.size());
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
    static const char kData[] = "\x1c" "316\x1dIBM.N\x1e" "22\x1f" "10.5\x1c";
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
