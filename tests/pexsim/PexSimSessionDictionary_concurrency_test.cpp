// A dictionary subscription along the whole road: a session with one PEXED
// connection that mounts in the older big-endian form (the one that
// downloads dictionaries) on the simulated server run in process on
// 127.0.0.1, and a market-data subscriber on it. subscribeSync() returns
// the Tickerline dictionary the server read from the sample files; an
// ordinary subscription gets it on the application's queue and leaves no
// request open behind it.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Subscriber/Impl/subscriber_test_util.h"
#include "adapters/pexed/PEXED_Connection.h"
#include "adapters/pexed/PEXED_DataDictionary.h"
#include "busmsg/tline/TlineDict.h"
#include "connections/InterestSpecs.h"
#include "pex/PexChannel.h"
#include "pexsim/PexSimServer.h"
#include "session/Session/Session.h"
#include "session/Subscriber/Impl/MarketDataSubscriberImpl.h"

namespace qmx {
namespace {

using sessionLayer::DataDictInfo;
using sessionLayer::MarketDataDictStatus;
using test::SeenEvent;

bool noSinkLeft() {
  pex_lock();
  bool none = true;
  for (PEX_CHANNEL_RECORD* c = pex_channel_first; c != nullptr; c = c->next)
    none = none && c->kind != PEX_KIND_SINK;
  pex_unlock();
  return none;
}

std::string sessionConfig(int bePort) {
  const std::string root = test::kSessionSourceRootAtStart;
  const std::string c = "Connections\\C1\\";
  return "Logger\\ComponentLoggers\\PEXED_Adapter\\messageFile = \"" + root +
         "/etc/messages/QMX6_PEXED_Adapter.mc\"\n"
         "Logger\\ComponentLoggers\\Adapter\\messageFile = \"" +
         root +
         "/etc/messages/QMX6_Adapter.mc\"\n"
         "Sessions\\SessionPEXED\\connectionList = \"C1\"\n" +
         c + "connectionType = \"PEXED\"\n" + c + "serverList = \"127.0.0.1\"\n" + c +
         "portNumber = " + std::to_string(bePort) + "\n" + c + "connectRetryInterval = 200\n" + c +
         "mountVersion = \"MOUNT_VERSION_40BE\"\n" +
         "Control\\Entitlements\\vosk_CbeEnabled = false\n"
         "Control\\Entitlements\\vosk_SbeEnabled = false\n";
}

sessionLayer::MarketDataDictSub tickerline() {
  sessionLayer::MarketDataDictSub sub;
  DataDictInfo info;
  info.setDictType(DataDictInfo::Tickerline);
  sub.setDictInfo(info);
  return sub;
}

class DictionaryOnSim : public ::testing::Test {
 protected:
  // The process's dictionary state is set aside: each test downloads,
  // whatever earlier tests of the program left in the cache, into a
  // dictionary of its own.
  void SetUp() override {
    saved_ = cache();
    cache()._isDataDictReceived = false;
    cache()._dataDictBuffer.clear();
    cache().dictionary = &loaded_;

    pexsim::PexSimOptions o;
    o.port = 0;
    o.bePort = 0;
    o.rate = 0;
    o.fieldFile = std::string(QMX_SOURCE_DIR) + "/etc/appendix_a";
    o.enumFile = std::string(QMX_SOURCE_DIR) + "/etc/enumtype.def";
    sim_ = std::make_unique<pexsim::PexSimServer>(o);
    std::string error;
    ASSERT_EQ(sim_->start(&error), 0) << error;
    sim_->runThread();

    world_ = std::make_unique<test::SessionWorld>(sessionConfig(sim_->bePort()));
    sessionLayer::PEXED_Connection::registerWithConnectionFactory();
    {
      test::Watchdog dog(std::chrono::seconds(20), "session start");
      session_ = static_cast<sessionLayer::SessionImpl*>(
          sessionLayer::Session::acquire("SessionPEXED", nullptr));
    }
    ASSERT_NE(session_, nullptr);
    sub_ = static_cast<sessionLayer::MarketDataSubscriberImpl*>(
        session_->createMarketDataSubscriber("MDSub", false, nullptr));
    ASSERT_NE(sub_, nullptr);
    queue_ = common::EventQueue::create("DictE2EQueue");
  }

  void TearDown() override {
    test::Watchdog dog(std::chrono::seconds(40), "tear-down");
    if (sub_ != nullptr) sub_->destroy();
    if (session_ != nullptr) session_->release();
    if (queue_ != nullptr) {
      while (queue_->dispatch(0) >= 0) {
      }
      queue_->destroy();
    }
    // The connection's sink goes once the server has answered its
    // dismount, so the server stays until then.
    EXPECT_TRUE(test::waitUntil(noSinkLeft, std::chrono::seconds(10)));
    if (sim_ != nullptr) sim_->stop();
    sim_.reset();
    world_.reset();
    cache() = saved_;
  }

  static sessionLayer::PEXED_DictCache& cache() { return sessionLayer::PEXED_DictCache::process(); }

  size_t openDictionaries() {
    support::Guard<support::Mutex> g(sub_->serialiser());
    return sub_->watchList().size();
  }

  std::string dump(const std::vector<SeenEvent>& seen) {
    std::string out = "events:";
    for (const SeenEvent& e : seen)
      out += " [" + std::to_string(e.state) + "/" + std::to_string(e.code) + " " + e.text + " " +
             std::to_string(e.data.size()) + " bytes" + (e.last ? " last" : "") + "]";
    out += "\nserver: dictionaries " + std::to_string(sim_->stats().dictionaries) + " refused " +
           std::to_string(sim_->stats().dictionaryRefusals);
    return out;
  }

  // The dictionary that reached the application holds every field of the
  // sample file, loaded into the test's dictionary.
  void expectSampleDictionaryLoaded() {
    nox::NoxTlineDict files;
    const std::string root = QMX_SOURCE_DIR;
    ASSERT_EQ(files.ReadTlineDictionary((root + "/etc/appendix_a").c_str(),
                                        (root + "/etc/enumtype.def").c_str()),
              nox::NoxMsg_OK);
    const nox::TlineDictImpl* f = files.Impl();
    int compared = 0;
    for (uint32_t slot = 0; slot <= f->num_fids; ++slot) {
      const nox::NoxMsg_tline* x = files.Fid2Tline(f->FidOfSlot(slot));
      if (x == nullptr) continue;
      const nox::NoxMsg_tline* y = loaded_.Fid2Tline(f->FidOfSlot(slot));
      ASSERT_NE(y, nullptr) << x->name;
      EXPECT_STREQ(y->name, x->name);
      ++compared;
    }
    EXPECT_GT(compared, 0);
  }

  std::unique_ptr<pexsim::PexSimServer> sim_;
  std::unique_ptr<test::SessionWorld> world_;
  sessionLayer::SessionImpl* session_ = nullptr;
  sessionLayer::MarketDataSubscriberImpl* sub_ = nullptr;
  common::EventQueue* queue_ = nullptr;
  nox::NoxTlineDict loaded_;
  sessionLayer::PEXED_DictCache saved_;
};

TEST_F(DictionaryOnSim, SubscribeSyncReturnsTheDownloadedDictionary) {
  test::RecordingApp app;
  bool done;
  {
    test::Watchdog dog(std::chrono::seconds(60), "subscribeSync of the dictionary");
    done = sub_->subscribeSync(tickerline(), &app, nullptr, 30000);
  }
  ASSERT_TRUE(done) << dump(app.seen);
  ASSERT_EQ(app.seen.size(), 1u) << dump(app.seen);
  const SeenEvent& e = app.seen[0];
  EXPECT_EQ(e.eventType, common::MARKET_DATA_DICT_EVENT_TYPE);
  EXPECT_EQ(e.state, MarketDataDictStatus::Arrived);
  EXPECT_EQ(e.text, "Data Dictionary is OK");
  EXPECT_EQ(e.dictType, DataDictInfo::Tickerline);
  EXPECT_FALSE(e.data.empty());
  EXPECT_GE(sim_->stats().dictionaries, 2u);  // both parts came from the server
  expectSampleDictionaryLoaded();
  EXPECT_TRUE(test::waitUntil([&] { return openDictionaries() == 0; }, std::chrono::seconds(20)));
}

TEST_F(DictionaryOnSim, SubscriptionDeliversTheDictionaryOnTheQueueAndEndsTheRequest) {
  test::RecordingApp app;
  common::Handle* h = sub_->subscribe(queue_, tickerline(), &app, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(test::waitUntil(
      [&] {
        while (queue_->dispatch(0) >= 0) {
        }
        return !app.seen.empty();
      },
      std::chrono::seconds(30)))
      << dump(app.seen);
  ASSERT_EQ(app.seen.size(), 1u) << dump(app.seen);
  EXPECT_EQ(app.seen[0].handle, h);
  EXPECT_EQ(app.seen[0].state, MarketDataDictStatus::Arrived);
  EXPECT_TRUE(app.seen[0].last);
  EXPECT_FALSE(app.seen[0].data.empty());
  EXPECT_TRUE(test::waitUntil([&] { return openDictionaries() == 0; }, std::chrono::seconds(20)));

  // A second subscription is answered from the process's cache.
  const uint64_t asked = sim_->stats().dictionaries;
  test::RecordingApp again;
  EXPECT_TRUE(sub_->subscribeSync(tickerline(), &again, nullptr, 30000)) << dump(again.seen);
  ASSERT_EQ(again.seen.size(), 1u);
  EXPECT_EQ(again.seen[0].data, app.seen[0].data);
  EXPECT_EQ(sim_->stats().dictionaries, asked);
}

}  // namespace
}  // namespace qmx
