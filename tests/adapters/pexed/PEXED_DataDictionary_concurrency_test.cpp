// Dictionary download over a real sink channel: the library's sink, mounted
// in the older big-endian form on a byte-scripted server on 127.0.0.1 (its
// own thread), posts the two configuration requests; the server answers
// with the dictionaries in chained configuration acknowledgements written
// by hand from the wire tables, or refuses; the library's events reach the
// dictionary through a handler as the adapter's connection forwards them.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DictBytes.h"
#include "DictFixture.h"
#include "adapters/pexed/PEXED_DataDictionary.h"
#include "pex/PexApi.h"
#include "pex/PexChannel.h"
#include "pex/PexEvents.h"
#include "pex/PexInternal.h"
#include "pex/PexTestBytes.h"
#include "support/PexServerPeer.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using namespace pexedtest;
using qmx::sessionLayer::MarketDataDictStatus;
using qmx::sessionLayer::PEXED_DataDictionary;
using qmx::support::loadBe16;
using qmx::test::PexServerPeer;
using Message = std::vector<uint8_t>;

// A message of the big-endian sink form: length, header flags (0x01: more
// fragments follow), code, header length 5, body.
Message pt1(uint8_t code, const std::vector<uint8_t>& body, bool more = false) {
  pextest::Bytes b;
  b.b = body;
  return pextest::pt1be(code, b, more ? 0x01 : 0x00);
}
enum : uint8_t { kMountAck = 13, kConfigReq = 16, kConfigAck = 17, kConfigNak = 25 };

// A configuration request as the sink writes it: 13 bytes, code 16, then
// request id (4), request type (2) and option (2).
struct ConfigReq {
  std::vector<uint8_t> id;
  int type;
  int option;
};
std::vector<ConfigReq> configRequests(const std::vector<Message>& got) {
  std::vector<ConfigReq> out;
  for (const Message& m : got)
    if (m.size() == 13 && m[3] == kConfigReq && m[4] == 5)
      out.push_back({{m[5], m[6], m[7], m[8]}, loadBe16(&m[9]), loadBe16(&m[11])});
  return out;
}

// The acknowledgement of a request, its data (a 2-byte option, then the
// dictionary) chained over fragments of at most `chunk` bytes: the first
// fragment carries the request id and type, every fragment a 2-byte length
// and its part of the data.
std::vector<Message> configAck(const ConfigReq& req, const std::vector<uint8_t>& dictionary,
                               size_t chunk = 1500) {
  std::vector<uint8_t> data = {0, static_cast<uint8_t>(req.option)};
  data.insert(data.end(), dictionary.begin(), dictionary.end());
  std::vector<Message> out;
  for (size_t at = 0; at < data.size() || out.empty(); at += chunk) {
    const size_t n = std::min(chunk, data.size() - at);
    pextest::Bytes body;
    if (out.empty()) {
      body.b = req.id;
      body.u16(req.type);
    }
    body.u16(static_cast<int>(n));
    body.b.insert(body.b.end(), data.begin() + static_cast<long>(at),
                  data.begin() + static_cast<long>(at + n));
    out.push_back(pt1(kConfigAck, body.b, at + n < data.size()));
  }
  return out;
}

Message configNak(const ConfigReq& req) {
  pextest::Bytes body;
  body.b = req.id;
  return pt1(kConfigNak, body.u16(req.type).b);
}

// A field dictionary big enough to need several fragments.
std::vector<Field> manyFields(int n) {
  std::vector<Field> f;
  for (int i = 1; i <= n; ++i)
    f.push_back({i, "FIELD_" + std::to_string(i), i % 9 == 2 ? 5 : i % 9, 12, 0,
                 i > 1 && i % 7 == 0 ? "FIELD_1" : "NULL"});
  f.push_back({-4, "NEG_FIELD", 6, 3, 0, "NULL"});
  return f;
}

class DictDownloadTest : public ::testing::Test {
 protected:
  qmx::test::TempDir dir_;
  qmx::test::CwdGuard cwd_{dir_.path()};
  qmx::test::EnvGuard cnf_{"PEXAPI_CONFIG", nullptr};
  qmx::test::EnvGuard route_{"IPCROUTE", nullptr};
  PEXInterface_45 api_{};
  std::unique_ptr<PexServerPeer> peer_;
  std::vector<Message> got_;
  int sink_ = -1;
  int port_ = 0;
  std::vector<int> events_;

  std::vector<std::unique_ptr<Subscription>> subs_;
  ActiveHandler handler_;
  DictConnection connection_;
  SessionStandIn session_;
  Hooks hooks_;
  RecordingLogger log_;
  PrivateCache cache_;
  std::unique_ptr<PEXED_DataDictionary> dict_;

  // Other tests of this program may leave channels of their own to their
  // threads: this fixture dispatches and dismounts only its own sink.
  void SetUp() override {
    ASSERT_EQ(pexQueryInterface(1, &api_, PEX_INTERFACE_LENGTH), 0) << pexGetErrorText(-1);
    peer_ = std::make_unique<PexServerPeer>();
    ASSERT_TRUE(peer_->listening());
    // The driver posts on the sink; what the sink says of itself answers the
    // connection's questions.
    hooks_.send = [this](int type, PEX_EVENT_INFO* info) {
      return api_.pexPostEvent(sink_, type, info) == 0;
    };
    dict_ = std::make_unique<PEXED_DataDictionary>(hooks_, &log_, cache_.cache);
  }

  void TearDown() override {
    dict_.reset();
    if (sink_ >= 0) {
      pex_lock();
      PEX_CHANNEL_RECORD* c = pex_GetChannelPtr(sink_);
      if (c != nullptr) {
        c->dismounting = 1;
        pex_InternalDismount(&c);
      }
      pex_unlock();
    }
    peer_.reset();
  }

  static int onSink(int channel, int type, PEX_EVENT_INFO* e, void* closure) {
    auto* self = static_cast<DictDownloadTest*>(closure);
    self->events_.push_back(type);
    // As the connection forwards them to the subscription driver.
    if (type == PEX_ET_CONFIG_DATA || type == PEX_ET_CONFIG_NAK)
      self->dict_->PEXMarketDataDictionaryEventCallbackImpl(channel, type, e);
    return PEX_EVENT_HANDLED;
  }

  // Dispatches the sink (collecting what the server received) until `done`.
  bool pump(const std::function<bool()>& done, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (sink_ >= 0) {
        EXPECT_GE(api_.pexDispatchEvent(sink_, -1), 0) << pexGetErrorText(sink_);
      }
      for (auto& m : peer_->waitMessages(0, 0)) got_.push_back(m);
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::vector<pollfd> fds;
      int fd = -1;
      if (sink_ >= 0 && api_.pexGetProperty(sink_, PEX_OPT_CHANNEL_FD, &fd) == 0 && fd >= 0)
        fds.push_back(pollfd{fd, POLLIN, 0});
      poll(fds.data(), fds.size(), 5);
    }
  }

  // A sink of the older form, accepted after both acknowledgements.
  void mountAccepted() {
    port_ = atoi(peer_->service().c_str());
    int version = PEX_MV_40BE;
    sink_ = api_.pexSnkMount("dict", PEX_SNK_MO_MOUNT_VERSION, &version, PEX_SNK_MO_HOST_LIST,
                             "127.0.0.1", PEX_SNK_MO_PORT_NUMBER, &port_, 0);
    ASSERT_GE(sink_, 0) << pexGetErrorText(-1);
    ASSERT_EQ(api_.pexRegisterClassCallBack(sink_, PEX_EC_DEFAULT, onSink, this), 0);
    ASSERT_TRUE(pump([&] {
      for (const Message& m : got_)
        if (m.size() >= 8 && m[5] == 1 && m[6] == 6 && m[7] == 13) return true;
      return false;
    })) << peer_->failure();
    peer_->send({0, 8, 8, 0, 0, 1, 6, 15});
    peer_->send(pt1(kMountAck, {32, 0, 3, 'd', 's', 't'}));
    ASSERT_TRUE(pump([&] {
      for (int t : events_)
        if (t == PEX_ET_SESSION_ACCEPTED) return true;
      return false;
    }));
    int16_t mountVersion = 0;
    ASSERT_EQ(api_.pexGetProperty(sink_, PEX_OPT_MOUNT_VERSION, &mountVersion), 0);
    hooks_.mount = mountVersion;
    got_.clear();
  }

  Subscription& subscribe() {
    subs_.push_back(std::make_unique<Subscription>(handler_, session_, connection_));
    return *subs_.back();
  }

  std::vector<ConfigReq> waitRequests(size_t n) {
    std::vector<ConfigReq> reqs;
    EXPECT_TRUE(pump([&] {
      reqs = configRequests(got_);
      return reqs.size() >= n;
    })) << peer_->failure();
    return reqs;
  }

  void sendAll(const std::vector<Message>& messages) {
    for (const Message& m : messages) peer_->send(m);
  }
};

TEST_F(DictDownloadTest, DictionaryDownloadsInFragmentsAndReachesTheSubscriber) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "dictionary download");
  mountAccepted();
  ASSERT_EQ(hooks_.mount, 3);
  Subscription& s = subscribe();
  ASSERT_TRUE(dict_->processMarketDataDictSubOpenReq(&connection_, s.spec, &s.closure));

  // Field dictionary first (short form, no version known: option 4), then
  // the enumeration dictionary (option 0).
  std::vector<ConfigReq> reqs = waitRequests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].type, 1);
  EXPECT_EQ(reqs[0].option, 4);
  EXPECT_EQ(reqs[1].type, 2);
  EXPECT_EQ(reqs[1].option, 0);

  const DictBytes fields = appendix(11, manyFields(400));
  ASSERT_GT(fields.b.size(), 3000u) << "the answer should need several fragments";
  const DictBytes tables =
      enums({{{3, -4}, 6, {{1, "ONE"}, {4, "#4142#"}}}, {{12}, 3, {{0, "NIL"}}}});
  sendAll(configAck(reqs[0], fields.b));
  sendAll(configAck(reqs[1], tables.b));
  ASSERT_TRUE(pump([&] { return !session_.dictEvents().empty(); })) << peer_->failure();

  const MarketDataDictEventImplMsg* e = session_.dictEvents()[0];
  EXPECT_EQ(statusText(e), "Data Dictionary is OK");
  EXPECT_EQ(e->getStatus().getState(), MarketDataDictStatus::Arrived);
  EXPECT_GT(e->getBuffer().getSize(), 0);
  EXPECT_TRUE(log_.saw("Data Dictionary CONFIG_ACK recieved for appendix_a request from channel " +
                       std::to_string(sink_) + "\n"));
  EXPECT_EQ(dict_->pendingCount(), 0u);

  // What arrived is what the server sent.
  const qmx::nox::NoxMsg_tline* f400 = cache_.dict.Fid2Tline(400);
  ASSERT_NE(f400, nullptr);
  EXPECT_STREQ(f400->name, "FIELD_400");
  const qmx::nox::NoxMsg_tline* f7 = cache_.dict.Fid2Tline(7);
  ASSERT_NE(f7, nullptr);
  EXPECT_EQ(f7->ripple, 1);
  const qmx::nox::NoxMsg_tline* neg = cache_.dict.Fid2Tline(-4);
  ASSERT_NE(neg, nullptr);
  EXPECT_STREQ(cache_.dict.EnumIndex2Value(neg, 4), "AB");
  EXPECT_STREQ(cache_.dict.EnumIndex2Value(cache_.dict.Fid2Tline(12), 0), "NIL");
}

TEST_F(DictDownloadTest, RefusedAndBadAnswersFromTheServer) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "dictionary refusal");
  mountAccepted();
  Subscription& s = subscribe();
  ASSERT_TRUE(dict_->processMarketDataDictSubOpenReq(&connection_, s.spec, &s.closure));
  std::vector<ConfigReq> reqs = waitRequests(2);
  ASSERT_EQ(reqs.size(), 2u);

  // Both refused: logged, the subscription waits on.
  peer_->send(configNak(reqs[0]));
  peer_->send(configNak(reqs[1]));
  ASSERT_TRUE(pump([&] {
    int naks = 0;
    for (int t : events_) naks += t == PEX_ET_CONFIG_NAK;
    return naks == 2;
  }));
  EXPECT_TRUE(log_.saw("Data Dictionary CONFIG_NAK recieved for appendix_a request\n"));
  EXPECT_TRUE(log_.saw("Data Dictionary CONFIG_NAK recieved for enumtype.def request\n"));
  EXPECT_TRUE(session_.dictEvents().empty());
  EXPECT_EQ(dict_->pendingCount(), 1u);

  // Then a field dictionary of an unknown version: the subscriber is told.
  DictBytes v13 = appendix(12, manyFields(3));
  v13.b[0] = 13;
  sendAll(configAck(reqs[0], v13.b));
  sendAll(configAck(reqs[1], enums({{{1}, 3, {{1, "ONE"}}}}).b));
  ASSERT_TRUE(pump([&] { return !session_.dictEvents().empty(); }));
  EXPECT_EQ(statusText(session_.dictEvents()[0]),
            "Data Dictionary is incomplete, please check appendix_a on the server");
  EXPECT_EQ(session_.dictEvents()[0]->getStatus().getState(), MarketDataDictStatus::Failed);
  EXPECT_TRUE(log_.saw("Incorrect version (13) for appendix_a compression\n"));
  EXPECT_FALSE(cache_.cache._isDataDictReceived);
}

}  // namespace
