// A dictionary subscription through the whole source/sink adapter against
// the simulated server on 127.0.0.1 (its own thread): the connection mounts
// in the older big-endian form, the only one that downloads dictionaries,
// the adapter asks for both parts, and the subscriber gets the dictionary
// the server read from the sample files in etc/.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapters/pexed/PEXED_Connection.h"
#include "adapters/pexed/PEXED_DataDictionary.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/tline/TlineDict.h"
#include "connections/ConnectionMsgs.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataDictEvent.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/conn_test_util.h"
#include "events/Event/Handle.h"
#include "pexsim/PexSimServer.h"
#include "support/SafeClient.h"
#include "support/Watchdog.h"

namespace {

using qmx::common::Message;
using qmx::common::QMX_String;
using qmx::sessionLayer::Connection;
using qmx::support::SmartPtr;
namespace sl = qmx::sessionLayer;

// The session's side, safe for the adapter thread.
class SafeClient : public qmx::test::SafeClient {
 public:
  bool up() {
    for (const auto& s : statuses())
      if (s.first == sl::ConnectionStatus::Up) return true;
    return false;
  }
};

bool waitFor(const std::function<bool()>& cond, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The message files of the loggers and one "PEXED" connection C1.
std::string config(int port) {
  const std::string root = qmx::test::sourceRoot();
  return "Logger\\ComponentLoggers\\PEXED_Adapter\\messageFile = \"" + root +
         "/etc/messages/QMX6_PEXED_Adapter.mc\"\n"
         "Logger\\ComponentLoggers\\Adapter\\messageFile = \"" +
         root +
         "/etc/messages/QMX6_Adapter.mc\"\n"
         "Connections\\C1\\connectionType = \"PEXED\"\n"
         "Connections\\C1\\serverList = \"127.0.0.1\"\n"
         "Connections\\C1\\portNumber = " +
         std::to_string(port) +
         "\n"
         "Connections\\C1\\connectRetryInterval = 200\n"
         "Connections\\C1\\mountVersion = \"MOUNT_VERSION_40BE\"\n";
}

class DictionaryDownloadFixture : public ::testing::Test {
 protected:
  // The process's dictionary state is set aside: this test must download,
  // whatever earlier tests of the program left in the cache, and loads what
  // it downloads into a dictionary of its own.
  void SetUp() override {
    saved_ = processCache();
    processCache()._isDataDictReceived = false;
    processCache()._dataDictBuffer.clear();
    processCache().dictionary = &loaded_;
  }
  void TearDown() override {
    handles_.clear();
    if (conn_ != nullptr) {
      auto* m = new sl::ConnectionCapabilitiesCloseReqMsg;
      m->setConnectionPtr(conn_);
      m->setConnectionClientPtr(&client_);
      put(m);
      EXPECT_TRUE(waitFor(
          [&] { return client_.count(sl::ConnectionCapabilitiesCloseReplyMsgEnum) > 0; }, 5000));
      conn_->release();
      conn_ = nullptr;
    }
    if (sim_ != nullptr) sim_->stop();
    sim_.reset();
    world_.reset();
    processCache() = saved_;
  }
  static sl::PEXED_DictCache& processCache() { return sl::PEXED_DictCache::process(); }

  void put(Message* m) {
    SmartPtr<Message> msg(m);
    conn_->put(msg);
  }

  std::unique_ptr<qmx::pexsim::PexSimServer> sim_;
  std::unique_ptr<qmx::test::ConnWorld> world_;
  SafeClient client_;
  Connection* conn_ = nullptr;
  SmartPtr<qmx::common::HandleTable> table_ = qmx::common::HandleTable::acquire();
  qmx::test::StubHandler handler_;
  std::vector<SmartPtr<qmx::common::HandleSetInt>> handles_;
  qmx::nox::NoxTlineDict loaded_;
  sl::PEXED_DictCache saved_;
};

TEST_F(DictionaryDownloadFixture, DictionaryIsDownloadedFromTheSimulatedServer) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "dictionary from pexsim");
  const std::string fields = qmx::test::sourceRoot() + "/etc/appendix_a";
  const std::string enums = qmx::test::sourceRoot() + "/etc/enumtype.def";
  qmx::pexsim::PexSimOptions o;
  o.port = 0;
  o.bePort = 0;
  o.rate = 0;
  o.fieldFile = fields;
  o.enumFile = enums;
  sim_ = std::make_unique<qmx::pexsim::PexSimServer>(o);
  std::string error;
  ASSERT_EQ(sim_->start(&error), 0) << error;
  sim_->runThread();

  world_ = std::make_unique<qmx::test::ConnWorld>(config(sim_->bePort()));
  sl::PEXED_Connection::registerWithConnectionFactory();
  conn_ = Connection::acquire(QMX_String("C1"), nullptr, nullptr, nullptr,
                              qmx::common::EventSourceFactory::Throughput);
  ASSERT_NE(conn_, nullptr);
  auto* reg = new sl::ConnectionCapabilitiesOpenReqMsg;
  reg->setConnectionPtr(conn_);
  reg->setConnectionClientPtr(&client_);
  put(reg);
  int n = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        if (++n % 10 == 0) world_->clock().advanceMs(50);  // the adapter's callouts
        return client_.up();
      },
      10000));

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
  ASSERT_TRUE(
      waitFor([&] { return !client_.of<sl::MarketDataDictEventImplMsg>(keep).empty(); }, 10000));
  std::vector<sl::MarketDataDictEventImplMsg*> events =
      client_.of<sl::MarketDataDictEventImplMsg>(keep);
  ASSERT_EQ(events.size(), 1u);
  const sl::MarketDataDictEventImplMsg* e = events[0];
  EXPECT_STREQ(e->getStatus().getStatusText().c_str(), "Data Dictionary is OK");
  EXPECT_EQ(e->getStatus().getState(), sl::MarketDataDictStatus::Arrived);
  EXPECT_GE(sim_->stats().dictionaries, 2u);  // both parts came from the server

  // What arrived is what the server read: every field and text of the
  // sample files, looked up in the dictionary the adapter loaded.
  qmx::nox::NoxTlineDict files;
  ASSERT_EQ(files.ReadTlineDictionary(fields.c_str(), enums.c_str()), qmx::nox::NoxMsg_OK);
  const qmx::nox::TlineDictImpl* f = files.Impl();
  int compared = 0;
  for (uint32_t slot = 0; slot <= f->num_fids; ++slot) {
    const int32_t fid = f->FidOfSlot(slot);
    const qmx::nox::NoxMsg_tline* x = files.Fid2Tline(fid);
    if (x == nullptr) continue;
    const qmx::nox::NoxMsg_tline* y = loaded_.Fid2Tline(fid);
    ASSERT_NE(y, nullptr) << fid;
    EXPECT_STREQ(y->name, x->name);
    EXPECT_EQ(y->type, x->type) << x->name;
    for (int32_t v = 0; v < 16; ++v) {
      const char* tx = files.EnumIndex2Value(x, v);
      const char* ty = loaded_.EnumIndex2Value(y, v);
      EXPECT_EQ(std::string(tx != nullptr ? tx : "-"), std::string(ty != nullptr ? ty : "-"))
          << x->name << " " << v;
    }
    ++compared;
  }
  EXPECT_GT(compared, 0);

  // A second subscription is answered from the cache: no more requests.
  const uint64_t asked = sim_->stats().dictionaries;
  SmartPtr<qmx::common::HandleSetInt> h2 = table_->acquireHandle();
  h2->setEventSourceHandler(&handler_);
  h2->setInterestSpec(sub);
  auto* m2 = new sl::MarketDataSubOpenReqMsg;
  m2->setConnectionPtr(conn_);
  m2->setConnectionClientPtr(&client_);
  m2->setHandleInt(h2);
  put(m2);
  handles_.push_back(h2);
  ASSERT_TRUE(
      waitFor([&] { return client_.of<sl::MarketDataDictEventImplMsg>(keep).size() == 2; }, 10000));
  EXPECT_EQ(sim_->stats().dictionaries, asked);
}

}  // namespace
