// Delivery to q over the host harness: what `f`, `stt`, `rec` and `dis`
// receive, and that every q object the front makes is handed over or freed.

#include "front/KdbDelivery.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "qhost/QHost.h"

namespace qmx {
namespace front {
namespace {

using qhost::Value;

std::vector<std::string> texts(const Value& list) {
  std::vector<std::string> out;
  for (const Value& v : list.items) out.push_back(v.text);
  return out;
}

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    qhost::reset();
    delivery_ = std::make_unique<KdbDelivery>();
  }
  void TearDown() override {
    delivery_.reset();
    EXPECT_TRUE(qhost::clean()) << qhost::faultReport();
  }
  void gather(const std::string& record, const char* item = "IBM.N") {
    delivery_->gather(reinterpret_cast<const unsigned char*>(record.data()),
                      static_cast<int32_t>(record.size()), item);
  }
  std::vector<qhost::Call> callsOf(const std::string& name) {
    std::vector<qhost::Call> out;
    for (const qhost::Call& c : qhost::calls())
      if (c.name == name) out.push_back(c);
    return out;
  }

  std::unique_ptr<KdbDelivery> delivery_;
};

struct RecordRow {
  int line;
  std::string record;
  std::string stringMode;  // what f[x] gets
  std::string fieldMode;   // what f[s;x] gets
};
// clang-format off
const RecordRow kRecords[] = {
    {__LINE__, std::string("a\x1E" "b\x1E" "c\x1C"), "a\nb\nc\n",          std::string("\x1E" "b\x1E" "c")},
    {__LINE__, std::string("\x1C" "IBM\x1E" "22"),   "\x1CIBM\n2\n",      std::string("IBM\x1E" "2")},
    {__LINE__, std::string("x\x1E\x1E\x1Ey"),        "x\n\n\n\n",          std::string("\x1E\x1E\x1E")},
    {__LINE__, "ab",                                 "a\n",                ""},  // two bytes: nothing between
    {__LINE__, "a",                                  "\n",                 ""},  // shorter than the framing
    {__LINE__, "",                                   "",                   ""},  // empty record
    {__LINE__, std::string("a\0b\x1C", 4),           std::string("a\0b\n", 4), std::string("\0b", 2)},
};
// clang-format on

TEST_F(Delivery, StringModeRecordsReachFInOneListWithNewlines) {
  for (const RecordRow& r : kRecords) gather(r.record);
  EXPECT_EQ(delivery_->pending(), static_cast<int64_t>(std::size(kRecords)));
  EXPECT_TRUE(qhost::calls().empty()) << "nothing reaches q before publish";
  delivery_->publish();
  ASSERT_EQ(qhost::calls().size(), 1u);
  const qhost::Call& f = qhost::calls()[0];
  EXPECT_EQ(f.name, "f");
  ASSERT_EQ(f.args.size(), 1u);
  EXPECT_EQ(f.args[0].type, KQ_LIST);
  ASSERT_EQ(f.args[0].items.size(), std::size(kRecords));
  for (size_t i = 0; i < std::size(kRecords); ++i) {
    SCOPED_TRACE(kRecords[i].line);
    EXPECT_EQ(f.args[0].items[i].type, KQ_CHARS);
    EXPECT_EQ(f.args[0].items[i].text, kRecords[i].stringMode);
  }
  EXPECT_EQ(delivery_->pending(), 0);
}

TEST_F(Delivery, FieldModeRecordsLoseTheirFramingAndCarryTheirItemNames) {
  delivery_->setFieldMode(true);
  std::vector<std::string> names;
  for (const RecordRow& r : kRecords) {
    names.push_back("I" + std::to_string(r.line));
    gather(r.record, names.back().c_str());
  }
  delivery_->publish();
  ASSERT_EQ(qhost::calls().size(), 1u);
  const qhost::Call& f = qhost::calls()[0];
  EXPECT_EQ(f.name, "f");
  ASSERT_EQ(f.args.size(), 2u);
  EXPECT_EQ(f.args[0].type, KQ_SYMBOLS);
  EXPECT_EQ(texts(f.args[0]), names);
  EXPECT_EQ(f.args[1].type, KQ_LIST);
  ASSERT_EQ(f.args[1].items.size(), std::size(kRecords));
  for (size_t i = 0; i < std::size(kRecords); ++i) {
    SCOPED_TRACE(kRecords[i].line);
    EXPECT_EQ(f.args[1].items[i].type, KQ_CHARS);
    EXPECT_EQ(f.args[1].items[i].text, kRecords[i].fieldMode);
  }
}

// A packed bus message: magic, version 1, body length, body (here with
// record separators and a trailing FS that string mode would rewrite).
std::string packed(const std::string& body) {
  std::string m("\xCE\x13\xAA\x1F\x01", 5);
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) m += static_cast<char>((n >> shift) & 0xFF);
  return m + body;
}

TEST_F(Delivery, PackedBusMessagesReachFWholeInEitherMode) {
  const std::string record =
      packed(std::string("\x05"
                         "BID\0\x1E\x02\x1C\x1C",
                         9));
  for (bool field : {false, true}) {
    qhost::reset();
    delivery_ = std::make_unique<KdbDelivery>();
    delivery_->setFieldMode(field);
    const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
    const auto n = static_cast<int32_t>(record.size());
    ASSERT_TRUE(KdbDelivery::isPackedBusMessage(bytes, n, 5));
    delivery_->gather(bytes, n, "ABC.L", true);
    delivery_->publish();
    ASSERT_EQ(qhost::calls().size(), 1u) << field;
    const Value& list = qhost::calls()[0].args[field ? 1 : 0];
    ASSERT_EQ(list.items.size(), 1u);
    EXPECT_EQ(list.items[0].text, record) << field;
    if (field) EXPECT_EQ(texts(qhost::calls()[0].args[0]), std::vector<std::string>{"ABC.L"});
  }
}

TEST_F(Delivery, OnlyAWholeBusMessageFromABusFormatIsRecognised) {
  const std::string good = packed("abc");
  struct Row {
    int line;
    std::string record;
    long format;
    bool packedMessage;
  } rows[] = {
      {__LINE__, good, 5, true},
      {__LINE__, good, 2, true},
      {__LINE__, good, 0, true},
      {__LINE__, good, 1, false},                             // an ANSI page service
      {__LINE__, good.substr(0, good.size() - 1), 5, false},  // body cut short
      {__LINE__, good + "x", 5, false},                       // bytes after the body
      {__LINE__,
       "\x1C"
       "IBM\x1E"
       "22\x1C",
       2, false},                                                            // a source/sink record
      {__LINE__, std::string("\xCE\x13\xAA\x1F\x02\0\0\0\0", 9), 5, false},  // version
      {__LINE__, good.substr(0, 8), 5, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(
        KdbDelivery::isPackedBusMessage(reinterpret_cast<const unsigned char*>(r.record.data()),
                                        static_cast<int32_t>(r.record.size()), r.format),
        r.packedMessage)
        << r.line;
  }
}

TEST_F(Delivery, EachBurstIsOneCallWithFreshListsAndAnEmptyBurstCallsNothing) {
  delivery_->publish();
  EXPECT_TRUE(qhost::calls().empty());
  gather("a\x1C");
  gather("b\x1C");
  delivery_->publish();
  gather("c\x1C");
  delivery_->publish();
  delivery_->publish();
  std::vector<qhost::Call> f = callsOf("f");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(texts(f[0].args[0]), (std::vector<std::string>{"a\n", "b\n"}));
  EXPECT_EQ(texts(f[1].args[0]), (std::vector<std::string>{"c\n"}));
}

TEST_F(Delivery, PendingRecordsKeepTheModeTheyWereGatheredIn) {
  delivery_->setFieldMode(true);
  gather(
      "\x1C"
      "A\x1C",
      "X");
  delivery_->setFieldMode(false);
  gather(
      "\x1C"
      "B\x1C",
      "Y");
  delivery_->publish();
  gather(
      "\x1C"
      "C\x1C",
      "Z");
  delivery_->publish();
  std::vector<qhost::Call> f = callsOf("f");
  ASSERT_EQ(f.size(), 2u);
  ASSERT_EQ(f[0].args.size(), 2u);
  EXPECT_EQ(texts(f[0].args[0]), (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(texts(f[0].args[1]), (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(f[1].args.size(), 1u);
  EXPECT_EQ(texts(f[1].args[0]), (std::vector<std::string>{"\x1C"
                                                           "C\n"}));
}

TEST_F(Delivery, UndefinedFIsReportedOnStderrAndTheNextBurstStartsFresh) {
  struct Row {
    int line;
    bool fieldMode;
    const char* report;
  };
  const Row kRows[] = {
      {__LINE__, false, "signal from f[x]: 'f\n"},
      {__LINE__, true, "signal from f[s;x]: 'f\n"},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    qhost::clearCalls();
    delivery_->setFieldMode(r.fieldMode);
    qhost::setDefined("f", false);
    gather("a\x1C");
    gather("b\x1C");
    ::testing::internal::CaptureStderr();
    delivery_->publish();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), r.report);
    qhost::setDefined("f", true);
    gather(
        "c\x1C"
        "d");
    delivery_->publish();
    std::vector<qhost::Call> f = callsOf("f");
    ASSERT_FALSE(f.empty());
    const Value& records = f.back().args.back();
    EXPECT_EQ(records.items.size(), 1u) << "the refused burst's records are not delivered again";
  }
}

TEST_F(Delivery, StatusAndConnectionEventsCallQAtOnce) {
  delivery_->stt("IBM.N", "Item closed", 3);
  delivery_->rec();
  delivery_->dis();
  const std::vector<qhost::Call>& c = qhost::calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].name, "stt");
  ASSERT_EQ(c[0].args.size(), 3u);
  EXPECT_EQ(c[0].args[0].type, KQ_SYMBOL);
  EXPECT_EQ(c[0].args[0].text, "IBM.N");
  EXPECT_EQ(c[0].args[1].type, KQ_SYMBOL);
  EXPECT_EQ(c[0].args[1].text, "Item closed");
  EXPECT_EQ(c[0].args[2].type, KQ_INT);
  EXPECT_EQ(c[0].args[2].j, 3);
  EXPECT_EQ(c[1].name, "rec");
  EXPECT_TRUE(c[1].args.empty());
  EXPECT_EQ(c[2].name, "dis");
  EXPECT_TRUE(c[2].args.empty());
}

// Whoever gathers the records, a call of stt, rec or dis first hands the
// records pending to f: q hears them in the order they came.
TEST_F(Delivery, StatusAndConnectionCallsFirstHandThePendingRecordsToF) {
  for (const char* call : {"stt", "rec", "dis"}) {
    SCOPED_TRACE(call);
    qhost::clearCalls();
    delivery_->gather(reinterpret_cast<const unsigned char*>("a\x1C"), 2, "A");
    delivery_->gather(reinterpret_cast<const unsigned char*>("b\x1C"), 2, "B");
    if (std::string(call) == "stt") delivery_->stt("A", "Stale", 2);
    if (std::string(call) == "rec") delivery_->rec();
    if (std::string(call) == "dis") delivery_->dis();
    delivery_->gather(reinterpret_cast<const unsigned char*>("c\x1C"), 2, "C");
    delivery_->publish();
    const std::vector<qhost::Call>& c = qhost::calls();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].name, "f");
    ASSERT_EQ(c[0].args.at(0).items.size(), 2u);
    EXPECT_EQ(c[0].args[0].items[0].text, "a\n");
    EXPECT_EQ(c[0].args[0].items[1].text, "b\n");
    EXPECT_EQ(c[1].name, call);
    EXPECT_EQ(c[2].name, "f");
    ASSERT_EQ(c[2].args.at(0).items.size(), 1u);
    EXPECT_EQ(c[2].args[0].items[0].text, "c\n");
    EXPECT_EQ(delivery_->pending(), 0);
  }
}

TEST_F(Delivery, SignalsFromStatusAndConnectionFunctionsGoToStderr) {
  struct Row {
    int line;
    const char* name;
    const char* report;
  };
  const Row kRows[] = {
      {__LINE__, "stt", "signal from stt[x;y;z]: 'stt\n"},
      {__LINE__, "rec", "signal from rec[]: 'rec\n"},
      {__LINE__, "dis", "signal from dis[]: 'dis\n"},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    qhost::setDefined(r.name, false);
    ::testing::internal::CaptureStderr();
    if (std::string(r.name) == "stt") delivery_->stt("A", "B", 1);
    if (std::string(r.name) == "rec") delivery_->rec();
    if (std::string(r.name) == "dis") delivery_->dis();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), r.report);
    qhost::setDefined(r.name, true);
  }
  // A function that signals its own error is reported with its text.
  qhost::setFunction("stt", [](const std::vector<K>&) { return krr("bad state"); });
  ::testing::internal::CaptureStderr();
  delivery_->stt("A", "B", 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "signal from stt[x;y;z]: 'bad state\n");
}

// Records come with a key per stream; the symbol f gets is always the
// record's own item name, whatever its key did before.
TEST_F(Delivery, EachRecordCarriesItsOwnItemNameWhateverItsKey) {
  delivery_->setFieldMode(true);
  int keys[3];
  struct Row {
    int line;
    const void* key;
    const char* item;
  };
  const Row kBursts[][4] = {
      {{__LINE__, &keys[0], "IBM.N"},
       {__LINE__, &keys[1], "VOD.L"},
       {__LINE__, &keys[0], "IBM.N"},  // the same stream again
       {__LINE__, nullptr, "NOKEY"}},
      {{__LINE__, &keys[0], "IBM.N"},   // a later burst
       {__LINE__, &keys[0], "IBM.OQ"},  // the stream's item renamed
       {__LINE__, &keys[1], "BP.L"},    // the key taken by another stream
       {__LINE__, &keys[2], "VOD.L"}},  // one name, two keys
  };
  for (const auto& burst : kBursts) {
    for (const Row& r : burst)
      delivery_->gather(reinterpret_cast<const unsigned char*>("\x1C"
                                                               "a\x1C"),
                        3, r.item, false, r.key);
    delivery_->publish();
  }
  std::vector<qhost::Call> f = callsOf("f");
  ASSERT_EQ(f.size(), std::size(kBursts));
  for (size_t b = 0; b < std::size(kBursts); ++b) {
    ASSERT_EQ(f[b].args.size(), 2u);
    const std::vector<std::string> got = texts(f[b].args[0]);
    ASSERT_EQ(got.size(), std::size(kBursts[b]));
    ASSERT_EQ(f[b].args[1].items.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], kBursts[b][i].item) << kBursts[b][i].line;
  }
}

// More streams than the front keeps symbols for: keys that share a place
// still give each record its own name.
TEST_F(Delivery, ManyStreamsEachKeepTheirNames) {
  delivery_->setFieldMode(true);
  constexpr int kStreams = 10000;
  std::vector<char> keys(kStreams);
  std::vector<std::string> names;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kStreams; ++i) {
      if (round == 0) names.push_back("ITEM" + std::to_string(i));
      delivery_->gather(reinterpret_cast<const unsigned char*>("\x1C"
                                                               "a\x1C"),
                        3, names[static_cast<size_t>(i)].c_str(), false,
                        &keys[static_cast<size_t>(i)]);
    }
    delivery_->publish();
  }
  std::vector<qhost::Call> f = callsOf("f");
  ASSERT_EQ(f.size(), 2u);
  for (const qhost::Call& c : f) EXPECT_EQ(texts(c.args[0]), names);
}

TEST_F(Delivery, ListsStillPendingAreFreedWithTheDelivery) {
  delivery_->setFieldMode(true);
  gather("abc", "X");
  delivery_.reset();
  EXPECT_EQ(qhost::liveObjects(), 0u);
}

}  // namespace
}  // namespace front
}  // namespace qmx
