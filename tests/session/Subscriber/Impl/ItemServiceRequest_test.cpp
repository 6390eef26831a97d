// An item's requests on one service: which connections of the service get
// the open, close, pause and resume requests, that each gets a copy of its
// own, what the requests carry, and the hash of service names.
#include "session/Subscriber/Impl/ItemServiceRequest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/StandInConnection.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;
using test::StandInConnection;

// Plays the item that owns the request under test. The request reads names, quality of service and
// client back through this interface when it fills a message, so a test changes a public field and
// the next call picks it up. The two recovery callbacks do nothing, because these tests check the
// messages sent and not the recovery of the item.
class StubItem : public ItemServiceRequestOwner {
 public:
  const SmartPtr<common::HandleInt>& itemHandle() const override { return handle; }
  const common::QMX_String& itemName() const override { return item; }
  const common::QMX_String& itemSector() const override { return sector; }
  const common::QMX_String& requestedServiceName() const override { return requested; }
  const common::QualityOfServiceRequest& effectiveQoS() const override { return qos; }
  ConnectionClient* connectionClient() const override { return client; }
  // Refuses one connection type, and only while the flag is set. With it set, a pair of SDOV and
  // LUME3 connections that are both Up leaves only index 1 to be opened.
  bool isValidConnectionType(Connection::ConnectionType type) const override {
    return !(refuseSdov && type == Connection::SDOV);
  }
  void processServiceDown(ItemServiceRequest&, const ServiceInfo&, bool) override {}
  bool recoverItem() override { return false; }

  SmartPtr<common::HandleInt> handle;
  common::QMX_String item{"IBM.N"};
  common::QMX_String sector{"EQ"};
  common::QMX_String requested{"GROUP"};
  common::QualityOfServiceRequest qos;
  // Made-up address that is only compared with what the messages carry. Nothing here dereferences
  // it, and a test that did would crash.
  ConnectionClient* client = reinterpret_cast<ConnectionClient*>(0x1234);
  bool refuseSdov = false;
};

// Capabilities are bits, so one connection can have several, as in kStream | kPause.
constexpr long kStream = MarketDataSubStreamConnCapability;
constexpr long kSnapshot = MarketDataSubSnapshotConnCapability;
constexpr long kPause = MarketDataItemPauseResumeConnCapability;
constexpr auto kUp = ConnectionStatusValues::Up;
constexpr auto kDown = ConnectionStatusValues::Down;

struct ConnSpec {
  Connection::ConnectionType type;
  ConnectionStatusValues::State state;
  long capabilities;
};

// One service "SVC" on the connections given, in that order.
class ItemServiceRequestTest : public ::testing::Test {
 protected:
  // Appends and never clears, so a test that builds twice must first empty the three containers.
  // The position of a spec is also the index that receivers() reports, which is why the order of
  // the list matters to the expected strings.
  void build(const std::vector<ConnSpec>& specs) {
    service_.setName("SVC");
    for (size_t i = 0; i < specs.size(); ++i) {
      conns_.push_back(std::make_unique<StandInConnection>("c", specs[i].type));
      auto rec = std::make_unique<ConnectionInfoExtended>();
      // A plain pointer: conns_ owns the connection and must outlive this record. Growth of the
      // vector moves only the unique_ptr, so the address stays valid.
      rec->connection = conns_.back().get();
      rec->setCapabilities(specs[i].capabilities);
      ConnectionStatus st;
      st.setState(specs[i].state);
      rec->setConnectionStatus(st);
      // Must come before the move below, which leaves rec empty. The record itself stays where it
      // is when records_ takes ownership.
      service_.connections.push_back(rec.get());
      records_.push_back(std::move(rec));
    }
    request_.setServiceInfoExtended(&service_);
  }
  // Which connections got something, as a string of indexes.
  std::string receivers() const {
    // Messages on connections 0 and 1 give "01", and no message gives an empty string. A
    // connection that got two messages still adds one index, so tests compare total() as well to
    // catch duplicates.
    std::string r;
    for (size_t i = 0; i < conns_.size(); ++i)
      if (!conns_[i]->got.empty()) r += std::to_string(i);
    return r;
  }
  size_t total() const {
    size_t n = 0;
    for (const auto& c : conns_) n += c->got.size();
    return n;
  }

  // Declaration order matters. request_ is constructed with item_, so item_ has to come first, and
  // as the last member request_ is destroyed first, while the service, records and connections it
  // may point to still exist.
  StubItem item_;
  ServiceInfoExtended service_;
  std::vector<std::unique_ptr<StandInConnection>> conns_;
  std::vector<std::unique_ptr<ConnectionInfoExtended>> records_;
  ItemServiceRequest request_{item_};
};

// Table of connection sets against the indexes that must get the open. One request_ serves the
// whole table, so the choice made in one case must leave no trace in the next.
TEST_F(ItemServiceRequestTest, OpenGoesOnlyToUpAcceptedSubscribingConnections) {
  struct Case {
    const char* what;
    std::vector<ConnSpec> conns;
    bool refuseSdov;
    std::string expected;
  };
  const Case cases[] = {
      {"one Up one Down",
       {{Connection::PEXED, kDown, kStream}, {Connection::PEXED, kUp, kStream}},
       false,
       "1"},
      {"stream or snapshot capability",
       {{Connection::PEXED, kUp, kSnapshot}, {Connection::PEXED, kUp, kStream | kPause}},
       false,
       "01"},
      {"no subscription capability", {{Connection::PEXED, kUp, kPause}}, false, ""},
      {"snapshot concentrator refused",
       {{Connection::SDOV, kUp, kStream}, {Connection::LUME3, kUp, kStream}},
       true,
       "1"},
      {"snapshot concentrator accepted", {{Connection::SDOV, kUp, kStream}}, false, "0"},
      // One stream per item: of the streaming connections only the first Up
      // one is asked; every snapshot connection is.
      {"two streaming connections",
       {{Connection::PEXED, kUp, kStream}, {Connection::PEXED, kUp, kStream}},
       false,
       "0"},
      {"first streaming connection Down",
       {{Connection::PEXED, kDown, kStream},
        {Connection::PEXED, kUp, kStream},
        {Connection::PEXED, kUp, kStream}},
       false,
       "1"},
      {"two concentrators",
       {{Connection::SDOV, kUp, kSnapshot}, {Connection::SDOV, kUp, kSnapshot}},
       false,
       "01"},
      {"no connection", {}, false, ""},
  };
  for (const Case& c : cases) {
    // Emptied from the pointing side to the owning side: the service points to the records and the
    // records to the connections. The other order would leave dangling pointers in between.
    service_.connections.clear();
    records_.clear();
    conns_.clear();
    item_.refuseSdov = c.refuseSdov;
    build(c.conns);
    request_.subscribe(nullptr);
    EXPECT_EQ(receivers(), c.expected) << c.what;
    // The expected string has one character for each receiver, so its length is also the number of
    // messages. "01" demands two in all, and together with the check above that means one on each
    // connection.
    EXPECT_EQ(total(), c.expected.size()) << c.what;
  }
}

TEST_F(ItemServiceRequestTest, OpenHandsTheClientsMessageToTheFirstAndACopyToEachOther) {
  // Two snapshot connections, because both are asked. With two streaming ones only the first would
  // get the open and no copy would be made.
  build({{Connection::SDOV, kUp, kSnapshot}, {Connection::SDOV, kUp, kSnapshot}});
  item_.qos.setBestTimeliness(0);
  item_.qos.setWorstTimeliness(30);
  SmartPtr<MarketDataSubOpenReqMsg> client(new MarketDataSubOpenReqMsg);
  // Differs from the item's own name, so the checks below show that a name set by the client is
  // kept and also reaches the copy.
  client->setItemName("CLIENT.ITEM");
  request_.subscribe(client.get());

  ASSERT_EQ(conns_[0]->got.size(), 1u);
  ASSERT_EQ(conns_[1]->got.size(), 1u);
  EXPECT_EQ(conns_[0]->got[0].get(), client.get());
  // Stops the test if both connections share one message object, since the comparisons of
  // connection pointers below would then make no sense.
  ASSERT_NE(conns_[1]->got[0].get(), client.get());
  for (size_t i = 0; i < 2; ++i) {
    auto* m = static_cast<MarketDataSubOpenReqMsg*>(conns_[i]->got[0].get());
    EXPECT_EQ(m->getMsgType(), MarketDataSubOpenReqMsgEnum);
    // Each copy names its own connection; the first is not overwritten by
    // the second hand-out.
    EXPECT_EQ(m->getConnectionPtr(), conns_[i].get()) << i;
    EXPECT_STREQ(m->getItemName().c_str(), "CLIENT.ITEM");
    EXPECT_STREQ(m->getServiceName().c_str(), "SVC");
    // The length of "GROUP", the name the client asked for, while the service name in the same
    // message is that of the service actually used, "SVC".
    EXPECT_EQ(m->getRequestedServiceNameLength(), 5);
    EXPECT_TRUE(m->getQualityOfServiceRequest() == item_.qos);
    EXPECT_EQ(m->getConnectionClientPtr(), item_.client);
  }
}

TEST_F(ItemServiceRequestTest, OpenBuiltHereCarriesTheItemAndNothingWithoutAService) {
  build({{Connection::PEXED, kUp, kStream}});
  item_.requested = "";
  // Without a client message the request builds its own and takes the item name and sector from
  // the owner.
  request_.subscribe(nullptr);
  ASSERT_EQ(conns_[0]->got.size(), 1u);
  auto* m = static_cast<MarketDataSubOpenReqMsg*>(conns_[0]->got[0].get());
  EXPECT_STREQ(m->getItemName().c_str(), "IBM.N");
  EXPECT_STREQ(m->getSector().c_str(), "EQ");
  EXPECT_EQ(m->getRequestedServiceNameLength(), 0);

  // From here the request has no service, so open, close and pause must all send nothing. The
  // final total of 1 is the open sent above.
  request_.setServiceInfoExtended(nullptr);
  request_.subscribe(nullptr);
  // A token is set so that the close is not held back merely for want of one, as the next test
  // shows it would be. The absent service is then the reason nothing goes out.
  request_.setAdapterToken(reinterpret_cast<void*>(0x77));
  request_.unsubscribe(nullptr);
  EXPECT_FALSE(request_.pause(nullptr));
  EXPECT_EQ(total(), 1u);
}

TEST_F(ItemServiceRequestTest, CloseWaitsForTheTokenThenReachesEverySubscribingConnection) {
  build({{Connection::PEXED, kUp, kStream},
         {Connection::PEXED, kDown, kSnapshot},
         {Connection::SDOV, kUp, kPause}});
  item_.refuseSdov = true;
  // The token arrives with the confirmation of the open and is what a close refers to. Until it is
  // set, the close is dropped without a message.
  request_.unsubscribe(nullptr);
  EXPECT_EQ(total(), 0u) << "no confirmation yet, nothing to close";

  void* token = reinterpret_cast<void*>(0xABC);
  request_.setAdapterToken(token);
  SmartPtr<SubCloseReqMsg> client(new SubCloseReqMsg);
  request_.unsubscribe(client.get());
  // Unlike an open, a close also goes to connection 1, which is Down. Connection 2 can only pause
  // and is left out.
  EXPECT_EQ(receivers(), "01") << "Down connections too; only subscription capability counts";
  EXPECT_EQ(conns_[0]->got[0].get(), client.get());
  for (size_t i = 0; i < 2; ++i) {
    auto* m = static_cast<SubCloseReqMsg*>(conns_[i]->got[0].get());
    EXPECT_EQ(m->getMsgType(), SubCloseReqMsgEnum);
    EXPECT_EQ(m->getClosure(), token);
    EXPECT_EQ(m->getConnectionClientPtr(), item_.client);
    EXPECT_EQ(m->getConnectionPtr(), conns_[i].get());
  }
}

TEST_F(ItemServiceRequestTest, PauseAndResumeGoToPauseCapableConnections) {
  // Connection 0 lacks the pause bit. Connection 1 is Down but has it, and connection 2 has it
  // without any subscription bit, so the expected receivers are "12".
  build({{Connection::PEXED, kUp, kStream},
         {Connection::PEXED, kDown, kStream | kPause},
         {Connection::LUME3, kUp, kPause}});
  void* token = reinterpret_cast<void*>(0x99);
  request_.setAdapterToken(token);

  SmartPtr<MarketDataItemPauseReqMsg> client(new MarketDataItemPauseReqMsg);
  EXPECT_TRUE(request_.pause(client.get()));
  EXPECT_EQ(receivers(), "12");
  // The client's own message goes to the first connection that qualifies, here index 1 and not
  // index 0. The later one gets a copy.
  EXPECT_EQ(conns_[1]->got[0].get(), client.get());
  EXPECT_NE(conns_[2]->got[0].get(), client.get());
  for (size_t i = 1; i < 3; ++i) {
    auto* m = static_cast<MarketDataItemPauseReqMsg*>(conns_[i]->got[0].get());
    EXPECT_EQ(m->getMsgType(), MarketDataItemPauseReqMsgEnum);
    EXPECT_EQ(m->getClosure(), token);
    EXPECT_EQ(m->getConnectionClientPtr(), item_.client);
  }

  EXPECT_TRUE(request_.resume(nullptr));
  // Index 1, because got keeps messages in order of arrival and the pause is already at index 0.
  auto* r = static_cast<MarketDataItemResumeReqMsg*>(conns_[2]->got[1].get());
  EXPECT_EQ(r->getMsgType(), MarketDataItemResumeReqMsgEnum);
  EXPECT_EQ(r->getClosure(), token);
}

TEST_F(ItemServiceRequestTest, PauseWithoutACapableConnectionSendsNothing) {
  build({{Connection::PEXED, kUp, kStream}, {Connection::LUME3, kUp, kSnapshot}});
  // The result tells the caller whether a request went out, so false must go together with a total
  // of zero.
  EXPECT_FALSE(request_.pause(nullptr));
  EXPECT_FALSE(request_.resume(nullptr));
  EXPECT_EQ(total(), 0u);
}

// A connection lost and back at once (forced down by a data loss) carries
// the item's stream again: until it confirms the new stream, what it sends
// is the closed stream's (read before it took the close) and never reaches
// the client, but an event that ends a stream may be the new open's answer
// and does.
TEST_F(ItemServiceRequestTest, TheOldStreamsEventsStopUntilTheNewOneIsConfirmed) {
  build({{Connection::PEXED, kUp, kStream}, {Connection::LUME3, kUp, kSnapshot}});
  request_.subscribe(nullptr);
  const Connection* stream = conns_[0].get();
  const Connection* other = conns_[1].get();
  // A token given with a connection counts as that connection's confirmation. This one sets up the
  // normal state, in which events from both connections are carried.
  request_.setAdapterToken(reinterpret_cast<void*>(0x1), stream);
  struct Case {
    const char* when;
    const Connection* from;
    bool endsStream;
    bool carried;
  };
  // Reads the current state of request_ on each call, so the same helper can be run after every
  // step. The trace text names the step, the sender and the kind of event.
  auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases)
      EXPECT_EQ(request_.carriesEventsFrom(c.from, c.endsStream), c.carried)
          << c.when << (c.from == stream ? ", from the stream's connection" : ", from another")
          << (c.endsStream ? ", ending a stream" : "");
  };
  check({{"streaming", stream, false, true}, {"streaming", other, false, true}});

  // More than a question: the call itself puts the request into the state where the old stream is
  // closing. The stream stays on the same connection, but its ordinary events are held back from
  // now on, as the next table shows.
  ASSERT_TRUE(request_.survivesLossOf(stream));
  ASSERT_EQ(request_.streamConnection(), stream) << "asked again on the same connection";
  check({{"before the new stream's confirmation", stream, false, false},
         {"before the new stream's confirmation", stream, true, true},
         {"before the new stream's confirmation", other, false, true}});

  // A confirmation from another connection must not lift the hold. Only the one from the stream's
  // own connection, token 0x3 below, does.
  request_.setAdapterToken(reinterpret_cast<void*>(0x2), other);
  check({{"after another connection's confirmation", stream, false, false}});
  request_.setAdapterToken(reinterpret_cast<void*>(0x3), stream);
  check({{"after its confirmation", stream, false, true}});

  // A new subscription starts with nothing closing.
  ASSERT_TRUE(request_.survivesLossOf(stream));
  // The hold set by the line above ends with the new subscription itself, with no confirmation in
  // between.
  request_.subscribe(nullptr);
  check({{"after a new subscription", stream, false, true}});
}

TEST_F(ItemServiceRequestTest, ClearServiceForgetsTokenPermissionsAndService) {
  build({{Connection::PEXED, kUp, kStream}});
  // Token and permission data are filled first, so that the checks after clearService() prove
  // something was removed.
  request_.setAdapterToken(reinterpret_cast<void*>(0x5));
  const unsigned char lock[] = {1, 2, 3};
  request_.permissionData().setFrom(lock, 3);
  request_.clearService();
  EXPECT_EQ(request_.getAdapterToken(), nullptr);
  EXPECT_EQ(request_.permissionData().getSize(), 0);
  EXPECT_EQ(request_.getServiceInfoExtended(), nullptr);
  EXPECT_EQ(request_.getState(), ItemServiceRequest::Idle);
}

// The hash starts with the first byte. Each further step reduces it by the modulus, multiplies by
// 256 and adds the byte before the current one. "ab" gives 97 * 256 + 97 = 24929, and "abc" gives
// 24929 * 256 + 98 = 6381922. For the case with the byte 0xff, the start is -1, or 4294967295
// unsigned. Modulo 8388593 that leaves 7679, and 7679 * 256 - 1 = 1965823.
TEST(ItemServiceRequestHash, ServiceNameHash) {
  struct Case {
    const char* name;
    uint32_t expected;
  };
  const Case cases[] = {
      {"a", 97u},
      {"ab", 24929u},
      {"abc", 6381922u},
      // The last byte never enters: names differing only there collide.
      {"abd", 6381922u},
      // Bytes above 127 count as negative values; arithmetic wraps.
      {"\xff"
       "a",
       1965823u},
      {"", 0u},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ItemServiceRequest::strHashFunction(c.name), c.expected) << c.name;

  // Long names stay bounded by the modulus before each shift.
  const uint32_t h = ItemServiceRequest::strHashFunction("IDN_SELECTFEED_LONG_SERVICE_NAME");
  // After the modulus the value is at most 8388592, and a byte of this name adds at most 127 after
  // the multiplication by 256, so the sum stays below this bound and does not wrap.
  EXPECT_LT(h, 8388593u * 256u + 128u);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
