// One concentrator reply turned into item events: every entry's type and
// record status converted, updates delivered as images, the final flag, the
// status text and the record bytes, for replies laid out as the concentrator
// sends them (a "VERSION" and a "DATA" part of named entries).
#include "adapters/sdov/SDOV_ReplyEvents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "busmsg/msg/NoxMsg.h"
#include "connections/AdapterUtils/NOX_Converter.h"
#include "connections/MarketDataItemEventImplMsg.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;

class Collecting : public ConnectionClient {
 public:
  void incrementCount() override {}
  void decrementCount() override {}
  bool isConnectionClientExiting() override { return false; }
  void putResponse(common::Message* msg) override { got.emplace_back(msg); }
  MarketDataItemEventImplMsg& at(size_t i) {
    return *static_cast<MarketDataItemEventImplMsg*>(got.at(i).get());
  }
  std::vector<SmartPtr<common::Message>> got;
};

std::string packed(nox::NoxMsg& m) {
  const uint32_t size = m.PackSize(nullptr);
  const char* bytes = m.Packed();
  return bytes != nullptr ? std::string(bytes, size) : std::string();
}

// The reply as it arrives: packed by the concentrator, unpacked here.
struct Reply {
  explicit Reply(nox::NoxMsg& built) : bytes(packed(built)) {
    msg.given_length = static_cast<uint32_t>(bytes.size());
    ok = msg.UnPack(nullptr, nullptr, &bytes[0]).ok();
  }
  std::string bytes;
  nox::NoxMsg msg;
  bool ok = false;
};

// An entry of the DATA part: a record (name "<type>.<status>.<subject>"), a
// type/status word, a text, or bytes (a partial value, whose text has no NUL
// of its own).
struct Entry {
  enum Kind { Record, Word, Text, Partial } kind;
  std::string name;
  uint32_t word;
  std::string text;
};

void appendEntries(nox::NoxMsg& reply, const std::vector<Entry>& entries,
                   const std::string& record) {
  reply.Append("VERSION", "1.5.0");
  reply.Append("DATA", static_cast<nox::NoxMsg*>(nullptr));
  reply.Activate("DATA");
  const char tag[4] = {0, 0, 0, 0};
  for (const Entry& e : entries) {
    switch (e.kind) {
      case Entry::Record:
        reply.Append(e.name.c_str(), nox::NOXMSG_OPAQUE, static_cast<uint32_t>(record.size()),
                     record.data(), nox::NOXMSG_OPAQUE, 4, tag);
        break;
      case Entry::Word:
        reply.Append(e.name.c_str(), nox::NOXMSG_UINT, 4, &e.word, nox::NOXMSG_OPAQUE, 4, tag);
        break;
      case Entry::Text:
        reply.Append(e.name.c_str(), e.text.c_str());
        break;
      case Entry::Partial:
        reply.Append(e.name.c_str(), e.text.data(), static_cast<uint32_t>(e.text.size()), 0);
        break;
    }
  }
  reply.Activate(static_cast<const char*>(nullptr));
}

std::string imageRecord() {
  nox::NoxMsg image;
  image.Append("SUBJECT", "SVC.REC.ABC.L");
  image.Append("BID", 101.25);
  image.Append("TEXT",
               "a\x1E"
               "b");
  return packed(image);
}

TEST(SdovReplyEvents, EveryEntryBecomesOneEventConvertedByTheRules) {
  const std::string record = imageRecord();
  ASSERT_GT(record.size(), 9u);
  struct Row {
    int line;
    Entry entry;
    int32_t type, state, code;
    bool final, data;
    std::string text;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, {Entry::Record, "1.0.SVC.REC.ABC.L", 0, ""},  1, 1, 1, false, true,  "Ok"},   // UPDATE: an image
      {__LINE__, {Entry::Record, "2.0.SVC.REC.ABC.L", 0, ""},  1, 1, 1, false, true,  "Ok"},   // CORRECT: an image
      {__LINE__, {Entry::Record, "3.0.SVC.REC.ABC.L", 0, ""},  1, 1, 1, false, true,  "Ok"},   // CLOSING: an image
      {__LINE__, {Entry::Record, "8.0.SVC.REC.ABC.L", 0, ""},  1, 1, 1, false, true,  "Ok"},   // INITIAL
      // A status without a text says what its record status means, never "Ok".
      {__LINE__, {Entry::Word, "SVC.REC.NOPE", (6u << 16) | 1u, ""}, 6, 3, 1, true, false, "Item not found"},   // BAD_NAME: CLOSED
      {__LINE__, {Entry::Word, "SVC.REC.GONE", (6u << 16) | 17u, ""}, 6, 4, 1, true, false, "Item not found"},  // NOT_FOUND: CLOSED_RECOVER
      {__LINE__, {Entry::Word, "SVC.REC.LATE", (9u << 16) | 26u, ""}, 6, 4, 1, true, false, "NO_CACHED_DATA"},
      {__LINE__, {Entry::Word, "SVC.REC.DOWN", (6u << 16) | 12u, ""}, 6, 2, 3, false, false, "FEED_DOWN"},      // STALE
      {__LINE__, {Entry::Word, "SVC.REC.ODD", (6u << 16) | 200u, ""}, 6, 2, 1, false, false, "Record status 200"},  // past the map: STALE
      {__LINE__, {Entry::Text, "SVC.REC.TXT", 0, "not cached"},       6, 4, 1, true, false, "not cached"},
      // A text that fills its field without a NUL ends with its field.
      {__LINE__, {Entry::Partial, "SVC.REC.RAW", 0, std::string(64, '@')}, 6, 4, 1, true, false, std::string(64, '@')},
  };
  // clang-format on
  NOX_Converter converter;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    nox::NoxMsg built;
    appendEntries(built, {r.entry}, record);
    Reply reply(built);
    ASSERT_TRUE(reply.ok);
    Collecting client;
    SDOV_ReplyTarget target;
    target.client = &client;
    target.serviceName = "SVC";
    target.itemName = "ABC.L";
    ASSERT_EQ(SDOV_processMarketDataReply(reply.msg, converter, target), 1);
    ASSERT_EQ(client.got.size(), 1u);
    MarketDataItemEventImplMsg& e = client.at(0);
    EXPECT_EQ(e.getMarketDataMsgType(), r.type);
    EXPECT_EQ(e.getStatus().getState(), r.state);
    EXPECT_EQ(e.getStatus().getStatusCode(), r.code);
    EXPECT_EQ(e.isLastEventFromEventStream(), r.final);
    EXPECT_EQ(std::string(e.getStatus().getStatusText().c_str()), r.text);
    EXPECT_EQ(e.getDataFormat(), 2);
    EXPECT_STREQ(e.getServiceNameRaw(), "SVC");
    EXPECT_STREQ(e.getItemNameRaw(), "ABC.L");
    const common::Buffer& b = e.getBuffer();
    const std::string data(reinterpret_cast<const char*>(b.getData()),
                           b.getData() != nullptr ? static_cast<size_t>(b.getSize()) : 0);
    EXPECT_EQ(data, r.data ? record : std::string());
  }
}

TEST(SdovReplyEvents, SnapshotsEndTheStreamAndAnExitingAdapterDeliversNothing) {
  const std::string record = imageRecord();
  nox::NoxMsg built;
  appendEntries(
      built,
      {{Entry::Record, "1.0.SVC.REC.ABC.L", 0, ""}, {Entry::Record, "1.0.SVC.REC.ABC.L", 0, ""}},
      record);
  Reply reply(built);
  ASSERT_TRUE(reply.ok);
  NOX_Converter converter;
  Collecting client;
  SDOV_ReplyTarget target;
  target.client = &client;
  target.finalAlways = true;
  // Two entries, two events, in order, each final.
  ASSERT_EQ(SDOV_processMarketDataReply(reply.msg, converter, target), 2);
  ASSERT_EQ(client.got.size(), 2u);
  EXPECT_TRUE(client.at(0).isLastEventFromEventStream());
  EXPECT_TRUE(client.at(1).isLastEventFromEventStream());

  const long out = MarketDataItemEventImplMsg::bytesOut();
  target.exiting = true;
  EXPECT_EQ(SDOV_processMarketDataReply(reply.msg, converter, target), 2);
  EXPECT_EQ(client.got.size(), 2u);
  // Back in the pool, not held.
  EXPECT_EQ(MarketDataItemEventImplMsg::bytesOut(), out);

  // A reply without a DATA part gives nothing.
  nox::NoxMsg empty;
  empty.Append("ERROR", "request not understood");
  Reply none(empty);
  ASSERT_TRUE(none.ok);
  target.exiting = false;
  EXPECT_EQ(SDOV_processMarketDataReply(none.msg, converter, target), 0);
}

// Asked again after an outage, an item's image goes as a refresh (2) of the
// stream the client has; statuses stay statuses. The count of events that
// end the stream tells the caller whether the item stays open.
TEST(SdovReplyEvents, AnswersToAnItemAskedAgainAreRefreshesAndFinalsAreCounted) {
  const std::string record = imageRecord();
  nox::NoxMsg built;
  appendEntries(built,
                {{Entry::Record, "1.0.SVC.REC.ABC.L", 0, ""},
                 {Entry::Word, "SVC.REC.DOWN", (6u << 16) | 12u, ""},
                 {Entry::Word, "SVC.REC.NOPE", (6u << 16) | 1u, ""}},
                record);
  Reply reply(built);
  ASSERT_TRUE(reply.ok);
  NOX_Converter converter;
  struct Row {
    int line;
    bool again, finalAlways;
    int32_t firstType;
    int finals;
  };
  const Row rows[] = {
      {__LINE__, false, false, 1, 1},  // first answer: an image; the closing status ends it
      {__LINE__, true, false, 2, 1},   // asked again: a refresh
      {__LINE__, true, true, 2, 3},    // a snapshot service: every event ends it
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Collecting client;
    SDOV_ReplyTarget target;
    target.client = &client;
    target.again = r.again;
    target.finalAlways = r.finalAlways;
    int finals = -1;
    ASSERT_EQ(SDOV_processMarketDataReply(reply.msg, converter, target, &finals), 3);
    EXPECT_EQ(finals, r.finals);
    ASSERT_EQ(client.got.size(), 3u);
    EXPECT_EQ(client.at(0).getMarketDataMsgType(), r.firstType);
    EXPECT_EQ(client.at(0).getStatus().getState(), 1);
    EXPECT_EQ(client.at(1).getMarketDataMsgType(), 6);
    EXPECT_EQ(client.at(2).getMarketDataMsgType(), 6);
  }
}

TEST(SdovReplyEvents, AnItemStatusCarriesTheItemAndIsDeliveredUnlessExiting) {
  Collecting client;
  SDOV_ReplyTarget target;
  target.client = &client;
  target.serviceName = "SVC";
  target.itemName = "ABC.L";
  target.requestedServiceNameLength = 14;  // the name the subscription asked for
  SDOV_deliverItemStatus(target, MarketDataItemStatus::Stale, "Connection to the concentrator lost",
                         false);
  SDOV_deliverItemStatus(target, MarketDataItemStatus::ClosedRecover, "gone", true);
  ASSERT_EQ(client.got.size(), 2u);
  MarketDataItemEventImplMsg& stale = client.at(0);
  EXPECT_EQ(stale.getMarketDataMsgType(), 6);
  EXPECT_EQ(stale.getStatus().getState(), MarketDataItemStatus::Stale);
  EXPECT_EQ(stale.getStatus().getStatusCode(), MarketDataItemStatus::None);
  EXPECT_EQ(std::string(stale.getStatus().getStatusText().c_str()),
            "Connection to the concentrator lost");
  EXPECT_FALSE(stale.isLastEventFromEventStream());
  EXPECT_STREQ(stale.getServiceNameRaw(), "SVC");
  EXPECT_STREQ(stale.getItemNameRaw(), "ABC.L");
  EXPECT_EQ(client.at(1).getStatus().getState(), MarketDataItemStatus::ClosedRecover);
  EXPECT_TRUE(client.at(1).isLastEventFromEventStream());

  const long out = MarketDataItemEventImplMsg::bytesOut();
  target.exiting = true;
  SDOV_deliverItemStatus(target, MarketDataItemStatus::Stale, "x", false);
  target.exiting = false;
  target.client = nullptr;
  SDOV_deliverItemStatus(target, MarketDataItemStatus::Stale, "x", false);
  EXPECT_EQ(client.got.size(), 2u);
  EXPECT_EQ(MarketDataItemEventImplMsg::bytesOut(), out);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
