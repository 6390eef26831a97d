// The dictionary half of the subscription driver without a network: what a
// subscription is answered with (refusals, the cache, the files), the
// configuration requests it posts, and what the library's configuration
// answers (delivered here as the library delivers them to a handler) lead
// to. The download over a real connection is in the concurrency test.
#include "adapters/pexed/PEXED_DataDictionary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "DictBytes.h"
#include "DictFixture.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using namespace pexedtest;
using qmx::sessionLayer::DataDictInfo;
using qmx::sessionLayer::MarketDataDictStatus;
using qmx::sessionLayer::MarketDataSubOpenReqMsg;
using qmx::sessionLayer::PEXED_DataDictionary;

const char kRefused[] = "Failed to make data dictionary subscription";
const char kNoFiles[] =
    "Data Dictionary does not exist or Data Dictionary is empty or Server does not support to "
    "download Data Dictionary";

const std::vector<Field> kFields = {
    {22, "BID", 4, 17, 0, "NULL", "Bid"},
    {25, "ASK", 4, 17, 0, "BID", "Ask"},
    {4, "RDN_EXCHID", 6, 3, 0, "NULL", "Exchange"},
    {-3, "X_RDN", 5, 8, 0, "NULL", "Rdn"},
};
const std::vector<Table> kTables = {{{4}, 3, {{5, "NYS"}, {9, "ASE"}}}};

class DataDictionaryTest : public ::testing::Test {
 protected:
  // Declared before the session, which holds references to their handles
  // and goes first.
  std::vector<std::unique_ptr<Subscription>> subs_;
  ActiveHandler handler_;
  DictConnection connection_;
  SessionStandIn session_;
  Hooks hooks_;
  RecordingLogger log_;
  PrivateCache cache_;
  std::unique_ptr<PEXED_DataDictionary> dict_;

  void SetUp() override {
    dict_ = std::make_unique<PEXED_DataDictionary>(hooks_, &log_, cache_.cache);
  }
  void TearDown() override { dict_.reset(); }

  Subscription& subscribe(DataDictInfo::DictType type = DataDictInfo::Tickerline) {
    subs_.push_back(std::make_unique<Subscription>(handler_, session_, connection_, type));
    return *subs_.back();
  }
  bool open(Subscription& s) {
    return dict_->processMarketDataDictSubOpenReq(&connection_, s.spec, &s.closure);
  }
  // A configuration answer as the library hands it to the handler.
  void answer(int channel, int type, int configType, const DictBytes& d) {
    PEX_EVENT_INFO e{};
    e.ConfigReq.ConfigType = configType;
    e.ConfigReq.ConfigOption = 0;
    e.ConfigReq.DataLength = static_cast<int32_t>(d.b.size());
    e.ConfigReq.Data = d.b.empty() ? nullptr : d.b.data();
    dict_->PEXMarketDataDictionaryEventCallbackImpl(channel, type, &e);
  }
  void answerBoth(int channel, const DictBytes& a, const DictBytes& e) {
    answer(channel, PEX_ET_CONFIG_DATA, 1, a);
    answer(channel, PEX_ET_CONFIG_DATA, 2, e);
  }
  size_t released(const Subscription& s) const {
    size_t n = 0;
    for (AdapterClosure* c : hooks_.released) n += c == &s.closure;
    return n;
  }
};

TEST_F(DataDictionaryTest, RefusalsAreAnsweredAtOnceWithTheirReason) {
  struct Row {
    int line;
    DataDictInfo::DictType type;
    bool subscriptions;
    int mount;
    bool up;
    bool download;
    const char* reason;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, DataDictInfo::Lume,       true,  3, true,  true,  kRefused},
      {__LINE__, DataDictInfo::Tickerline, false, 3, true,  true,  "PEX Connection does not support subscriptions"},
      {__LINE__, DataDictInfo::Tickerline, true,  3, false, true,  "PEX Connection is not ready"},
      {__LINE__, DataDictInfo::Tickerline, true,  3, true,  false, kNoFiles},  // files wanted, none there
      {__LINE__, DataDictInfo::Tickerline, true,  4, true,  true,  kNoFiles},  // no download on this form
  };
  // clang-format on
  qmx::test::TempDir dir;
  cache_.cache._masterFidFileName = (dir.path() + "/appendix_a").c_str();
  cache_.cache._enumTypeFileName = (dir.path() + "/enumtype.def").c_str();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    session_.received.clear();
    log_.lines.clear();
    hooks_.subscriptions = r.subscriptions;
    hooks_.mount = r.mount;
    hooks_.up = r.up;
    cache_.cache._downloadDataDict = r.download;
    Subscription& s = subscribe(r.type);
    EXPECT_FALSE(open(s));
    EXPECT_TRUE(hooks_.posts.empty());
    // The open is confirmed, then failed: state 2, code 2, no data.
    ASSERT_EQ(session_.types(), (std::vector<int32_t>{112, 102}));
    const MarketDataDictEventImplMsg* e = session_.dictEvents()[0];
    EXPECT_EQ(e->getStatus().getState(), MarketDataDictStatus::Failed);
    EXPECT_EQ(e->getStatus().getStatusCode(), MarketDataDictStatus::NotObtained);
    EXPECT_EQ(statusText(e), r.reason);
    EXPECT_EQ(e->getBuffer().getSize(), 0);
    EXPECT_TRUE(e->isLastEventFromEventStream());
    EXPECT_EQ(e->getDictInfo().getDictType(), r.type);
    EXPECT_EQ(released(s), 1u);
    ASSERT_EQ(log_.lines.size(), 1u);
    EXPECT_EQ(log_.lines[0].id, 0x800011C6u);
    EXPECT_EQ(log_.lines[0].severity, 2);
    EXPECT_EQ(log_.lines[0].text, r.reason);
  }
  EXPECT_EQ(dict_->pendingCount(), 0u);
}

TEST_F(DataDictionaryTest, DownloadAsksForBothPartsWithTheOptionOfItsForm) {
  struct Row {
    int line;
    bool full;
    uint16_t version;
    int option;
  };
  const Row rows[] = {
      {__LINE__, false, 0, 4},
      {__LINE__, false, 11, 0},
      {__LINE__, true, 0, 5},
      {__LINE__, true, 11, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    hooks_.posts.clear();
    session_.received.clear();
    dict_->parser()._downloadFullDataDict = r.full;
    hooks_.dictVersion = r.version;
    EXPECT_TRUE(open(subscribe()));
    ASSERT_EQ(hooks_.posts.size(), 2u);
    EXPECT_EQ(hooks_.posts[0].type, PEX_ET_CONFIG_REQ);
    EXPECT_EQ(hooks_.posts[0].configType, 1);
    EXPECT_EQ(hooks_.posts[0].option, r.option);
    EXPECT_EQ(hooks_.posts[1].type, PEX_ET_CONFIG_REQ);
    EXPECT_EQ(hooks_.posts[1].configType, 2);
    EXPECT_EQ(hooks_.posts[1].option, 0);
    EXPECT_EQ(hooks_.requestedVersion, r.version);
    // Only the confirmation so far: the answer comes with the download.
    EXPECT_EQ(session_.types(), (std::vector<int32_t>{112}));
  }
  EXPECT_EQ(dict_->pendingCount(), 4u);
  EXPECT_TRUE(log_.saw("H4HT Connection - Requesting Data Dictionary"));

  // A request that cannot be sent: false, and the subscription still waits
  // for whatever download answers next.
  hooks_.sendResult = false;
  EXPECT_FALSE(open(subscribe()));
  EXPECT_EQ(dict_->pendingCount(), 5u);
}

TEST_F(DataDictionaryTest, AnswersAreParsedLoadedCachedAndDeliveredToEveryWaitingSubscription) {
  Subscription& first = subscribe();
  Subscription& second = subscribe();
  ASSERT_TRUE(open(first));
  ASSERT_TRUE(open(second));
  answerBoth(7, appendix(11, kFields), enums(kTables));

  ASSERT_EQ(session_.dictEvents().size(), 2u);
  for (const MarketDataDictEventImplMsg* e : session_.dictEvents()) {
    EXPECT_EQ(e->getStatus().getState(), MarketDataDictStatus::Arrived);
    EXPECT_EQ(e->getStatus().getStatusCode(), MarketDataDictStatus::None);
    EXPECT_EQ(statusText(e), "Data Dictionary is OK");
    EXPECT_TRUE(e->isLastEventFromEventStream());
    ASSERT_EQ(e->getBuffer().getSize(), static_cast<int>(cache_.cache._dataDictBuffer.size()));
    EXPECT_EQ(0, memcmp(e->getBuffer().getData(), cache_.cache._dataDictBuffer.data(),
                        cache_.cache._dataDictBuffer.size()));
  }
  EXPECT_TRUE(cache_.cache._isDataDictReceived);
  EXPECT_TRUE(cache_.cache._bHaveAppendixA);
  EXPECT_TRUE(cache_.cache._bHaveEnumType);
  EXPECT_EQ(released(first), 1u);
  EXPECT_EQ(released(second), 1u);
  EXPECT_STREQ(first.closure.fieldFile.c_str(), "appendix_a");
  EXPECT_STREQ(first.closure.enumFile.c_str(), "enumtype.def");
  EXPECT_EQ(dict_->pendingCount(), 0u);
  EXPECT_EQ(dict_->appendixChannelCount(), 0u);
  EXPECT_TRUE(
      log_.saw("Data Dictionary CONFIG_ACK recieved for appendix_a request from channel 7\n"));
  EXPECT_TRUE(
      log_.saw("Data Dictionary CONFIG_ACK recieved for enumtype.def request from channel 7\n"));
  EXPECT_TRUE(log_.saw("Tickerline data dictionary successfully unpacked"));

  // The dictionary was loaded as the (here private) Tickerline dictionary.
  const qmx::nox::NoxMsg_tline* exch = cache_.dict.Fid2Tline(4);
  ASSERT_NE(exch, nullptr);
  EXPECT_STREQ(cache_.dict.EnumIndex2Value(exch, 9), "ASE");
  ASSERT_NE(cache_.dict.Fid2Tline(-3), nullptr);
  EXPECT_EQ(cache_.dict.Fid2Tline(25)->ripple, 22);

  // The delivered bytes are the dictionary message itself.
  std::vector<char> copy(cache_.cache._dataDictBuffer.begin(), cache_.cache._dataDictBuffer.end());
  qmx::nox::NoxMsg msg;
  msg.given_length = static_cast<uint32_t>(copy.size());
  ASSERT_TRUE(msg.UnPack(nullptr, nullptr, copy.data()).ok());
  qmx::nox::NoxTlineDict again;
  ASSERT_EQ(again.UnPackTlineDictionary(&msg), qmx::nox::NoxMsg_OK);
  EXPECT_STREQ(again.Fid2Tline(22)->name, "BID");

  // Later subscriptions are answered from the cache, without a request.
  hooks_.posts.clear();
  Subscription& third = subscribe();
  EXPECT_TRUE(open(third));
  EXPECT_TRUE(hooks_.posts.empty());
  ASSERT_EQ(session_.dictEvents().size(), 3u);
  EXPECT_EQ(statusText(session_.dictEvents()[2]), "Data Dictionary is OK");
  EXPECT_EQ(released(third), 1u);
}

TEST_F(DataDictionaryTest, RefusalsAndBadAnswersReachTheWaitingSubscriptions) {
  Subscription& s = subscribe();
  ASSERT_TRUE(open(s));

  // A refusal of either request is only logged; the subscription waits on.
  answer(3, PEX_ET_CONFIG_NAK, 1, DictBytes());
  answer(3, PEX_ET_CONFIG_NAK, 2, DictBytes());
  EXPECT_TRUE(log_.saw("Data Dictionary CONFIG_NAK recieved for appendix_a request\n"));
  EXPECT_TRUE(log_.saw("Data Dictionary CONFIG_NAK recieved for enumtype.def request\n"));
  EXPECT_EQ(dict_->pendingCount(), 1u);
  EXPECT_TRUE(session_.dictEvents().empty());

  // An enumeration answer on a channel that sent no field dictionary.
  answer(4, PEX_ET_CONFIG_DATA, 2, enums(kTables));
  EXPECT_EQ(dict_->pendingCount(), 1u);

  // A field dictionary of version 13: both parts reported incomplete; the
  // subscription gets the first text.
  log_.lines.clear();
  DictBytes v13 = appendix(12, kFields);
  v13.b[0] = 13;
  answerBoth(3, v13, enums(kTables));
  EXPECT_TRUE(log_.saw("Incorrect version (13) for appendix_a compression\n"));
  EXPECT_TRUE(log_.saw("Data Dictionary is incomplete, please check appendix_a on the server"));
  EXPECT_TRUE(log_.saw("Data Dictionary is incomplete, please check enumtype_def on the server"));
  ASSERT_EQ(session_.dictEvents().size(), 1u);
  EXPECT_EQ(statusText(session_.dictEvents()[0]),
            "Data Dictionary is incomplete, please check appendix_a on the server");
  EXPECT_EQ(session_.dictEvents()[0]->getStatus().getState(), MarketDataDictStatus::Failed);
  EXPECT_EQ(released(s), 1u);
  EXPECT_FALSE(cache_.cache._isDataDictReceived);
  EXPECT_FALSE(cache_.cache._bHaveAppendixA);
  // The channel's field dictionary is kept until a dictionary was delivered.
  EXPECT_EQ(dict_->appendixChannelCount(), 1u);

  // A bad enumeration part: only that one is reported.
  Subscription& t = subscribe();
  ASSERT_TRUE(open(t));
  DictBytes badEnums = enums(kTables);
  badEnums.b.pop_back();
  answerBoth(3, appendix(12, kFields), badEnums);
  ASSERT_EQ(session_.dictEvents().size(), 2u);
  EXPECT_EQ(statusText(session_.dictEvents()[1]),
            "Data Dictionary is incomplete, please check enumtype_def on the server");
  EXPECT_FALSE(cache_.cache._bHaveEnumType);
}

TEST_F(DataDictionaryTest, ShortVersionElevenWhileFullWantedIsAskedForAgain) {
  dict_->parser()._downloadFullDataDict = true;
  Subscription& s = subscribe();
  ASSERT_TRUE(open(s));
  EXPECT_EQ(hooks_.posts[0].option, 5);

  // The server answers with version 11: no failure, a new open request for
  // the subscription goes to its connection with the version learnt.
  answerBoth(9, appendix(11, kFields), enums(kTables));
  EXPECT_TRUE(session_.dictEvents().empty());
  EXPECT_EQ(hooks_.dictVersion, 11);
  ASSERT_EQ(connection_.puts.size(), 1u);
  auto* again = static_cast<MarketDataSubOpenReqMsg*>(connection_.puts[0].get());
  EXPECT_EQ(again->getMsgType(), 132);
  EXPECT_EQ(again->getHandleInt().get(), s.closure.getHandleInt().get());
  EXPECT_EQ(again->getConnectionPtr(), &connection_);
  EXPECT_EQ(again->getConnectionClientPtr(), &session_);

  // The adapter serves that request with a closure of its own on the same
  // handle: the request now names version 11, and nothing more is logged
  // about it.
  hooks_.posts.clear();
  log_.lines.clear();
  DictClosure renewed;
  renewed.setHandleInt(s.closure.getHandleInt());
  renewed.setConnectionClient(&session_);
  renewed.setConnection(&connection_);
  renewed.setEventSourceHandler(&handler_);
  renewed.setClosureType(AdapterClosure::MarketDataDictSubClosure);
  ASSERT_TRUE(dict_->processMarketDataDictSubOpenReq(&connection_, s.spec, &renewed));
  ASSERT_EQ(hooks_.posts.size(), 2u);
  EXPECT_EQ(hooks_.posts[0].option, 3);
  EXPECT_FALSE(log_.saw("H4HT Connection - Requesting Data Dictionary"));
  EXPECT_EQ(dict_->pendingCount(), 2u);

  // The same version-11 answer is taken now: the subscription gets one
  // answer, and both closures go back.
  answerBoth(9, appendix(11, kFields), enums(kTables));
  ASSERT_EQ(session_.dictEvents().size(), 1u);
  EXPECT_EQ(statusText(session_.dictEvents()[0]), "Data Dictionary is OK");
  EXPECT_EQ(released(s), 1u);
  size_t renewedReleased = 0;
  for (AdapterClosure* c : hooks_.released) renewedReleased += c == &renewed;
  EXPECT_EQ(renewedReleased, 1u);
}

// A subscription dropped while it waits is never answered later: its
// closure may already serve another request.
TEST_F(DataDictionaryTest, DroppedWaitingSubscriptionIsNotAnsweredLater) {
  Subscription& dropped = subscribe();
  Subscription& kept = subscribe();
  ASSERT_TRUE(open(dropped));
  ASSERT_TRUE(open(kept));
  dict_->processMarketDataDictClosureDestroy(&dropped.closure);
  EXPECT_EQ(released(dropped), 1u);
  EXPECT_EQ(dict_->pendingCount(), 1u);
  answerBoth(2, appendix(10, kFields), enums(kTables));
  ASSERT_EQ(session_.dictEvents().size(), 1u);
  EXPECT_EQ(session_.dictEvents()[0]->getHandleIntPtr().get(), kept.closure.getHandleInt().get());
  EXPECT_EQ(released(dropped), 1u);
  EXPECT_EQ(released(kept), 1u);

  // A closure forgotten (given back with its connection) stops waiting too,
  // and is not released here.
  Subscription& gone = subscribe();
  cache_.cache._isDataDictReceived = false;
  ASSERT_TRUE(open(gone));
  dict_->forgetClosure(&gone.closure);
  EXPECT_EQ(dict_->pendingCount(), 0u);
  EXPECT_EQ(released(gone), 0u);
}

TEST_F(DataDictionaryTest, ExitingDriverSendsAndDeliversNothing) {
  Subscription& s = subscribe();
  ASSERT_TRUE(open(s));
  hooks_.exiting = true;
  session_.received.clear();
  answerBoth(2, appendix(10, kFields), enums(kTables));
  EXPECT_TRUE(session_.received.empty());
  EXPECT_FALSE(cache_.cache._isDataDictReceived);
  EXPECT_TRUE(connection_.puts.empty());
}

// The files named by the settings, when the dictionary is not downloaded.
class DictionaryFilesTest : public DataDictionaryTest {
 protected:
  qmx::test::TempDir dir_;
  void SetUp() override {
    DataDictionaryTest::SetUp();
    cache_.cache._downloadDataDict = false;
    cache_.cache._masterFidFileName =
        dir_.write("appendix_a",
                   "! fields\n"
                   "BID     \"BID PRICE\"    22  NULL  PRICE        17\n"
                   "VENUE   \"VENUE\"         4  NULL  ENUMERATED    3 ( 3 )\n"
                   "RDN     \"RDN\"          -3  NULL  ALPHANUMERIC  8\n")
            .c_str();
    cache_.cache._enumTypeFileName = dir_.write("enumtype.def",
                                                "VENUE 4\n"
                                                "  1 \"NYS\"\n"
                                                "  5 #414243#\n")
                                         .c_str();
  }
};

TEST_F(DictionaryFilesTest, FilesAreReadPackedAndDelivered) {
  Subscription& s = subscribe();
  EXPECT_TRUE(open(s));
  EXPECT_TRUE(hooks_.posts.empty());
  ASSERT_EQ(session_.dictEvents().size(), 1u);
  const MarketDataDictEventImplMsg* e = session_.dictEvents()[0];
  EXPECT_EQ(statusText(e), "Data Dictionary is OK");
  EXPECT_EQ(e->getStatus().getState(), MarketDataDictStatus::Arrived);
  EXPECT_STREQ(s.closure.fieldFile.c_str(), cache_.cache._masterFidFileName.c_str());
  EXPECT_STREQ(s.closure.enumFile.c_str(), cache_.cache._enumTypeFileName.c_str());
  EXPECT_TRUE(cache_.cache._isDataDictReceived);

  std::vector<char> copy(e->getBuffer().getData(),
                         e->getBuffer().getData() + e->getBuffer().getSize());
  qmx::nox::NoxMsg msg;
  msg.given_length = static_cast<uint32_t>(copy.size());
  ASSERT_TRUE(msg.UnPack(nullptr, nullptr, copy.data()).ok());
  qmx::nox::NoxTlineDict loaded;
  ASSERT_EQ(loaded.UnPackTlineDictionary2(&msg), qmx::nox::NoxMsg_OK);
  const qmx::nox::NoxMsg_tline* venue = loaded.Fid2Tline(4);
  ASSERT_NE(venue, nullptr);
  EXPECT_STREQ(loaded.EnumIndex2Value(venue, 5), "ABC");
}

TEST_F(DictionaryFilesTest, MissingEmptyOrSpecialFilesAreRefusedWithoutWaiting) {
  qmx::test::Watchdog dog(std::chrono::seconds(20), "dictionary files");
  const std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    int line;
    std::string field, enums;
  };
  const std::string good = cache_.cache._enumTypeFileName.c_str();
  const std::vector<Row> rows = {
      {__LINE__, dir_.path() + "/missing", good},
      {__LINE__, dir_.write("empty", ""), good},
      {__LINE__, fifo, good},         // a FIFO with no writer would block a plain open
      {__LINE__, dir_.path(), good},  // a directory
      {__LINE__, cache_.cache._masterFidFileName.c_str(), "/dev/zero"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    session_.received.clear();
    cache_.cache._masterFidFileName = r.field.c_str();
    cache_.cache._enumTypeFileName = r.enums.c_str();
    EXPECT_FALSE(open(subscribe()));
    ASSERT_EQ(session_.dictEvents().size(), 1u);
    EXPECT_EQ(statusText(session_.dictEvents()[0]), kNoFiles);
  }
  EXPECT_FALSE(cache_.cache._isDataDictReceived);
}

TEST(DictionarySettingsTest, DefaultsAndTheSettingsLine) {
  Hooks hooks;
  RecordingLogger log;
  PrivateCache cache;
  PEXED_DataDictionary dict(hooks, &log, cache.cache);
  dict.readConfiguration(nullptr);
  EXPECT_TRUE(cache.cache._downloadDataDict);
  EXPECT_FALSE(dict.parser()._downloadFullDataDict);
  EXPECT_TRUE(dict._supportFullDataDict);
  EXPECT_TRUE(dict._supportFullDataDictFromFile);
  // Relative names are made absolute from the working directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cache.cache._masterFidFileName.c_str()), std::string(cwd) + "/appendix_a");
  EXPECT_EQ(std::string(cache.cache._enumTypeFileName.c_str()), std::string(cwd) + "/enumtype.def");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].id, 0x400011C7u);
  EXPECT_EQ(log.lines[0].text,
            "downloadDataDict = true, downloadFullTickerLineDataDict = false.\n");
}

}  // namespace
