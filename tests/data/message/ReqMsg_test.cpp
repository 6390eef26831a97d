// Request message: the mapping tables run in both directions (interaction
// type, indications, key <-> attribute info, QoS request <-> wire), the
// encoded-form cache, copy and reference mode, assignment and clone, close
// messages, the translator's shared bytes and the refusals.
#include "data/message/ReqMsg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../ContainerFixtures.h"
#include "../DataTestUtil.h"
#include "ReqFixtures.h"
#include "data/DataBuffer.h"
#include "data/DataInt.h"
#include "data/DataTypes.h"
#include "data/ElementList.h"
#include "data/FieldList.h"
#include "data/message/LynxEncodedMsg.h"
#include "data/message/MsgInt.h"

namespace qmx {
namespace message {
namespace {

using common::Buffer;
using common::Data;
using common::QualityOfServiceRequest;
using data::DataInt;

// The refusal tests compare these texts in full with what errorOf returns, so rewording a library
// message means changing the matching constant here as well.
const char kBadBytes[] =
    "Data passed in method ReqMsg::setEncodedBuffer() has invalid data format.";
const char kBadPayload[] = "Data passed in method ReqMsg::setPayload() has invalid data format.";
const char kBadEncode[] =
    "The method ReqMsg::getEncodedBuffer() is called from invalid/incomplete message";

// Named ends of the two QoS scales used by the tables below: kDelayed stands in timeliness
// columns, kSlowest and kJit in rate columns. They are not treated alike on the wire: kDelayed
// goes out as timeliness code 2 with no value, kSlowest as rate code 3 with the value 65535.
constexpr int32_t kDelayed = QualityOfServiceRequest::delayed;
constexpr int32_t kSlowest = QualityOfServiceRequest::slowestRate;
constexpr int32_t kJit = QualityOfServiceRequest::justInTimeFilteredRate;

// Builds the string from pointer and size, because wire messages are full of zero bytes and a
// conversion that stops at the first zero would cut them off after a byte or two.
std::string textOf(const Buffer& b) {
  return std::string(reinterpret_cast<const char*>(b.getData()), static_cast<size_t>(b.getSize()));
}

// The two-argument Buffer constructor copies the bytes, so a temporary string may be passed, as in
// own("HDR"), and the result stays readable after that string is gone.
Buffer own(const std::string& s) {
  return Buffer(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
}

// Decodes `bytes` (which must outlive the result) as a wire message of
// version 14.0 (the version travels beside the bytes).
XnlMsg wireOf(const std::string& bytes) {
  // Value-initialized, so that a field the decoder does not write reads as zero in the comparisons
  // instead of as leftover memory.
  XnlMsg x{};
  x.msgBase.xnlMajorVer = 14;
  // XnlBuffer takes a non-const pointer, hence the cast. The decoded buffers point into these
  // bytes, which is why the tests first store the encoded form in a named string and do not pass a
  // temporary when they read a header or payload afterwards.
  XnlBuffer in{static_cast<uint32_t>(bytes.size()), const_cast<char*>(bytes.data())};
  // EXPECT and not ASSERT, since a fatal assertion needs a function returning void. After a failed
  // decode the caller therefore goes on with whatever x holds.
  EXPECT_EQ(lynxDecodeMsg(&x, &in), 0);
  return x;
}

TEST(ReqMsg, NewMessageEncodesAsAStreamingRequestWithNothingElse) {
  ReqMsg m(true);
  EXPECT_EQ(m.getMsgType(), 2);
  EXPECT_EQ(m.getInteractionType(), ReqMsg::InitialImageFlag | ReqMsg::InterestAfterRefreshFlag);
  EXPECT_EQ(m.getPriorityClass(), 1);
  EXPECT_EQ(m.getPriorityCount(), 1);
  // The priority of 1/1 is a default without a hint bit, so it must not reach the wire. The exact
  // comparison of requestFlags below proves that: a priority, QoS or header flag would make it
  // differ from the lone streaming flag.
  EXPECT_EQ(m.getHintMask(), 0);
  const std::string bytes = textOf(m.getEncodedBuffer());
  XnlMsg x = wireOf(bytes);
  EXPECT_EQ(x.msgBase.mClass, LYNX_MC_REQUEST);
  EXPECT_EQ(x.msgBase.mType, 0);
  EXPECT_EQ(x.msgBase.streamId, 0);
  EXPECT_EQ(x.requestMsg.requestFlags, LYNX_REQUEST_STREAMING);
  EXPECT_EQ(x.requestMsg.requestKey.flags, 0);
  EXPECT_EQ(x.msgBase.dataFormat, 0);
}

// One table, both directions: the interaction type a message is given, the
// flags it goes out with, and what those flags decode back to.
TEST(ReqMsg, InteractionTypeAndRequestFlagsBothWays) {
  const unsigned char I = ReqMsg::InitialImageFlag, S = ReqMsg::InterestAfterRefreshFlag,
                      P = ReqMsg::PauseFlag;
  struct Row {
    int line;
    unsigned char type;
    uint16_t flags;  // streaming 0x04 and no-refresh 0x20
    unsigned char decoded;
  } rows[] = {
      {__LINE__, I | S, 0x04, I | S}, {__LINE__, I, 0x00, I},     {__LINE__, S, 0x24, S},
      {__LINE__, P, 0x20, P},         {__LINE__, P | S, 0x20, P},  // pause wins over streaming
      {__LINE__, P | S | I, 0x20, P}, {__LINE__, 0, 0x20, P},      // a decoded close goes out as a
                                                                   // pause
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ReqMsg m(true);
    m.setInteractionType(r.type);
    const std::string bytes = textOf(m.getEncodedBuffer());
    // The mask 0x24 keeps the streaming bit 0x04 and the no-refresh bit 0x20. The initial image
    // has no bit of its own, its absence is what sets 0x20: I|S gives 0x04, S alone gives 0x04 +
    // 0x20 = 0x24, and a pause gives 0x20 without streaming.
    EXPECT_EQ(wireOf(bytes).requestMsg.requestFlags & 0x24, r.flags);
    ReqMsg back(true);
    back.setEncodedBuffer(own(bytes));
    EXPECT_EQ(back.getInteractionType(), r.decoded);
  }
}

TEST(ReqMsg, IndicationMaskAndRequestFlagsBothWays) {
  struct Row {
    int line;
    unsigned char mask;
    uint16_t flags;
  } rows[] = {
      {__LINE__, ReqMsg::AttribInfoInUpdatesFlag, 0x0008},
      {__LINE__, ReqMsg::PassThroughFlag, 0x0010},
      {__LINE__, ReqMsg::PrivateStreamFlag, 0x0100},
      {__LINE__, 0x83, 0x0118},
      {__LINE__, 0x00, 0x0000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ReqMsg m(true);
    m.setIndicationMask(r.mask);
    const std::string bytes = textOf(m.getEncodedBuffer());
    // The mask 0x0118 picks the three request flags that indications map to. The row 0x83 raises
    // all of them at once: 0x0008 + 0x0010 + 0x0100 = 0x0118.
    EXPECT_EQ(wireOf(bytes).requestMsg.requestFlags & 0x0118, r.flags);
    ReqMsg back(true);
    back.setIndicationMask(0x40);  // decoding adds to what the mask holds
    back.setEncodedBuffer(own(bytes));
    // The preset bit 0x40 survives because decoding only adds bits: the row 0x83 reads back as
    // 0xC3. A message that is reused without a clear would therefore still show indications of an
    // earlier decode.
    EXPECT_EQ(back.getIndicationMask(), r.mask | 0x40);
  }
}

// QoS request -> wire -> QoS request. `back*` are the values decoding gives.
TEST(ReqMsg, QosRequestAndWireBothWays) {
  // The expected wire form of one end of the QoS range. Code 3 carries its number in the matching
  // info field; for codes 0, 1 and 2 the info field stays 0.
  struct Side {
    uint8_t timeliness, rate;
    uint16_t timeInfo, rateInfo;
  };
  // The field range is the expected result of QMXQOSR_To_LynxQos: true when the best and worst
  // ends differ, so that a worst QoS must be sent too. The numbers given decide this, not the
  // codes they turn into: -1 and -5 both become code 0, yet they count as a range.
  struct Row {
    int line;
    int32_t bestT, worstT, bestR, worstR;
    bool dynamic;
    bool range;
    Side best, worst;
    int32_t backBestT, backWorstT, backBestR, backWorstR;
  } rows[] = {
      // The defaults: real time/tick by tick up to delayed/slowest.
      {__LINE__,
       0,
       kDelayed,
       0,
       kSlowest,
       false,
       true,
       {1, 1, 0, 0},
       {2, 3, 0, 65535},
       0,
       kDelayed,
       0,
       kSlowest},
      // Equal ends: no worst QoS; without one the worst decodes as the widest.
      {__LINE__, 0, 0, 0, 0, false, false, {1, 1, 0, 0}, {0, 0, 0, 0}, 0, kDelayed, 0, kSlowest},
      {__LINE__,
       100,
       100,
       500,
       500,
       true,
       false,
       {3, 3, 100, 500},
       {0, 0, 0, 0},
       100,
       kDelayed,
       500,
       kSlowest},
      // Above 65535: capped, which decodes as the slowest end.
      {__LINE__,
       70000,
       kDelayed,
       1,
       kJit,
       false,
       true,
       {3, 3, 65535, 1},
       {2, 2, 0, 0},
       kDelayed,
       kDelayed,
       1,
       kJit},
      // Negative values are unspecified: the widest ends on the way back.
      {__LINE__, -1, -5, -1, -5, false, true, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, kDelayed, 0, kSlowest},
      {__LINE__,
       0,
       65534,
       0,
       65534,
       true,
       true,
       {1, 1, 0, 0},
       {3, 3, 65534, 65534},
       0,
       65534,
       0,
       65534},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    QualityOfServiceRequest q;
    q.setBestTimeliness(r.bestT);
    q.setWorstTimeliness(r.worstT);
    q.setBestRate(r.bestR);
    q.setWorstRate(r.worstR);
    q.setStreamProperty(r.dynamic ? QualityOfServiceRequest::DynamicStream
                                  : QualityOfServiceRequest::StaticStream);
    // Both start zeroed because the rows without a range expect the worst side to read as all
    // zeros after the call.
    XnlQos best{}, worst{};
    EXPECT_EQ(QMXQOSR_To_LynxQos(q, best, worst), r.range);
    EXPECT_EQ(best.timeliness, r.best.timeliness);
    EXPECT_EQ(best.rate, r.best.rate);
    EXPECT_EQ(best.timeInfo, r.best.timeInfo);
    EXPECT_EQ(best.rateInfo, r.best.rateInfo);
    EXPECT_EQ(best.dynamic, r.dynamic ? 1 : 0);
    EXPECT_EQ(worst.timeliness, r.worst.timeliness);
    EXPECT_EQ(worst.rate, r.worst.rate);
    EXPECT_EQ(worst.timeInfo, r.worst.timeInfo);
    EXPECT_EQ(worst.rateInfo, r.worst.rateInfo);
    // The stream property is written to the worst side only when there is a range. In the row
    // 100/100, 500/500 the request is dynamic, but worst.dynamic is expected to stay 0.
    EXPECT_EQ(worst.dynamic, r.dynamic && r.range ? 1 : 0);

    // Through a whole message and back.
    ReqMsg m(true);
    m.setRequestedQualityOfService(q);
    const std::string bytes = textOf(m.getEncodedBuffer());
    const uint16_t flags = wireOf(bytes).requestMsg.requestFlags;
    EXPECT_TRUE(flags & LYNX_REQUEST_HAS_QOS);
    // The worst QoS flag has to follow the range result exactly. Without the flag a decoder sees
    // no upper end, so the request 100 to 100 comes back as 100 up to kDelayed: equal ends do not
    // survive the round trip.
    EXPECT_EQ((flags & LYNX_REQUEST_HAS_WORST_QOS) != 0, r.range);
    ReqMsg back(false);
    back.setEncodedBuffer(own(bytes));
    // Fatal, since without this hint bit the stored QoS would not come from the decoded bytes and
    // the comparisons below would say nothing about them.
    ASSERT_TRUE(back.getHintMask() & ReqMsg::RequestedQualityOfServiceFlag);
    const QualityOfServiceRequest& b = back.getRequestedQualityOfService();
    EXPECT_EQ(b.getBestTimeliness(), r.backBestT);
    EXPECT_EQ(b.getWorstTimeliness(), r.backWorstT);
    EXPECT_EQ(b.getBestRate(), r.backBestR);
    EXPECT_EQ(b.getWorstRate(), r.backWorstR);
    EXPECT_EQ(b.getStreamProperty(), q.getStreamProperty());
  }
}

// Decodes wire codes straight through the two helpers, including codes the encoder is not seen to
// produce. Code 0 opens the range, so the best end becomes 0 and the worst end the widest value,
// and the unknown codes 6 and 9 are treated like 0 with their info value 7 ignored.
TEST(ReqMsg, WireQosValuesDecodePerColumn) {
  struct Row {
    int line;
    uint8_t timeliness, rate;
    uint16_t info;
    int32_t bestT, worstT, bestR, worstR;
  } rows[] = {
      {__LINE__, 0, 0, 0, 0, kDelayed, 0, kSlowest},
      {__LINE__, 1, 1, 0, 0, 0, 0, 0},
      {__LINE__, 2, 2, 0, kDelayed, kDelayed, kJit, kJit},
      {__LINE__, 3, 3, 7, 7, 7, 7, 7},
      {__LINE__, 3, 3, 65535, kDelayed, kDelayed, kSlowest, kSlowest},
      {__LINE__, 6, 9, 7, 0, kDelayed, 0, kSlowest},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    XnlQos w{};
    w.timeliness = r.timeliness;
    w.rate = r.rate;
    w.timeInfo = r.info;
    w.rateInfo = r.info;
    QualityOfServiceRequest q;
    q.setStreamProperty(QualityOfServiceRequest::DynamicStream);
    // The order matters. The stream property is preset to dynamic while the wire says static
    // (w.dynamic is 0), so calling the worst helper first shows that it leaves the property alone;
    // the best helper then overwrites it. In the other order the first check could not be made.
    LynxQos_To_QMXQOSRworst(w, q);
    EXPECT_EQ(q.getStreamProperty(), QualityOfServiceRequest::DynamicStream);  // left
    LynxQos_To_QMXQOSRbest(w, q);
    EXPECT_EQ(q.getStreamProperty(), QualityOfServiceRequest::StaticStream);
    EXPECT_EQ(q.getBestTimeliness(), r.bestT);
    EXPECT_EQ(q.getWorstTimeliness(), r.worstT);
    EXPECT_EQ(q.getBestRate(), r.bestR);
    EXPECT_EQ(q.getWorstRate(), r.worstR);
  }
}

// Key <-> attribute info, one part at a time, both ways. The service name
// never goes out; decoding takes it from the wrapper (or setEncodedBuffer's
// second argument).
TEST(ReqMsg, AttribInfoAndKeyBothWays) {
  const std::string el = datafix::elementListGood();
  data::ElementList attrib(true);
  attrib.setEncodedBuffer(datafix::borrow(el));
  // The setters are plain function pointers, which only lambdas without captures convert to, so
  // the attribute data is handed in as the second argument. The field infoBits holds the bits
  // expected after decoding, not those that were set: the service name row expects 0.
  struct Row {
    int line;
    void (*set)(AttribInfo&, const Data&);
    uint16_t keyFlags;
    unsigned char infoBits;
  } rows[] = {
      {__LINE__, [](AttribInfo& a, const Data&) { a.setName("ITEM.A"); }, 0x02,
       AttribInfo::NameFlag},
      // The wire carries a name type only behind a name.
      {__LINE__, [](AttribInfo& a, const Data&) { a.setName("ITEM.A"), a.setNameType(3); }, 0x06,
       AttribInfo::NameFlag | AttribInfo::NameTypeFlag},
      {__LINE__, [](AttribInfo& a, const Data&) { a.setIdentifier(-9); }, 0x10,
       AttribInfo::IdentifierFlag},
      {__LINE__, [](AttribInfo& a, const Data&) { a.setFilter(0x11); }, 0x08,
       AttribInfo::FilterFlag},
      {__LINE__, [](AttribInfo& a, const Data& d) { a.setAttrib(d); }, 0x20,
       AttribInfo::AttribFlag},
      {__LINE__, [](AttribInfo& a, const Data&) { a.setServiceName("FEED"); }, 0x00, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    AttribInfo info(true);
    r.set(info, attrib);
    // In reference mode the message may refer to info instead of copying it, so info is declared
    // first and stays alive until the bytes have been taken.
    ReqMsg m(false);
    m.setAttribInfo(info);
    const std::string bytes = textOf(m.getEncodedBuffer());
    const XnlMsg x = wireOf(bytes);
    EXPECT_EQ(x.requestMsg.requestKey.flags, r.keyFlags);
    for (bool copy : {true, false}) {
      ReqMsg back(copy);
      back.setEncodedBuffer(own(bytes));
      EXPECT_TRUE(back.getHintMask() & ReqMsg::AttribInfoFlag);  // even for an empty key
      const AttribInfo& a = back.getAttribInfo();
      EXPECT_EQ(a.getHintMask(), r.infoBits);
      if (r.infoBits & AttribInfo::NameFlag) {
        EXPECT_EQ(a.getName(), "ITEM.A");
      }
      if (r.infoBits & AttribInfo::NameTypeFlag) {
        EXPECT_EQ(a.getNameType(), 3);
      }
      if (r.infoBits & AttribInfo::IdentifierFlag) {
        // A negative value shows that the sign survives the trip through the four identifier
        // bytes.
        EXPECT_EQ(a.getIdentifier(), -9);
      }
      if (r.infoBits & AttribInfo::FilterFlag) {
        EXPECT_EQ(a.getFilter(), 0x11u);
      }
      if (r.infoBits & AttribInfo::AttribFlag) {
        EXPECT_EQ(DataInt::dataTypeOf(a.getAttrib()), data::kElementListType);
        EXPECT_EQ(textOf(a.getAttrib().getEncodedBuffer()), el);
      }
    }
  }
  // Both the std::string and the QMX_String given here die at the end of the call, so the later
  // read works only if the message holds its own characters, in reference mode as well.
  for (bool copy : {true, false}) {
    ReqMsg named(copy);
    named.setEncodedBuffer(own(reqfix::requestMinimal()),
                           common::QMX_String(std::string("FEED.TEMPORARY.NAME").c_str()));
    EXPECT_EQ(named.getAttribInfo().getServiceName(), "FEED.TEMPORARY.NAME");  // kept, not borrowed
    EXPECT_TRUE(named.getAttribInfo().getHintMask() & AttribInfo::ServiceNameFlag);
  }
}

TEST(ReqMsg, HandWrittenRequestDecodesFieldByField) {
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    ReqMsg m(copy);
    const std::string wire = reqfix::requestFull();
    {
      Buffer received = own(wire);
      m.setEncodedBuffer(received);
    }  // the caller's bytes are gone: the message keeps its own copy
    EXPECT_EQ(m.getMsgModelType(), 6);
    // The wire flags 0x01CF end up in three places. Header 0x01, priority 0x02 and QoS 0x40 raise
    // hint bits, as do the key and the payload; streaming 0x04 goes into the interaction type; key
    // in updates 0x08 and private stream 0x0100 go into the indication mask.
    EXPECT_EQ(m.getHintMask(), ReqMsg::PriorityFlag | ReqMsg::RequestedQualityOfServiceFlag |
                                   ReqMsg::AttribInfoFlag | ReqMsg::HeaderFlag |
                                   ReqMsg::PayloadFlag);
    EXPECT_EQ(m.getInteractionType(), ReqMsg::InitialImageFlag | ReqMsg::InterestAfterRefreshFlag);
    EXPECT_EQ(m.getIndicationMask(), ReqMsg::AttribInfoInUpdatesFlag | ReqMsg::PrivateStreamFlag);
    EXPECT_EQ(m.getPriorityClass(), 2);
    EXPECT_EQ(m.getPriorityCount(), 3);
    const QualityOfServiceRequest& q = m.getRequestedQualityOfService();
    // The property comes from the best QoS byte 23, whose lowest bit is set. The worst QoS does
    // not touch it.
    EXPECT_EQ(q.getStreamProperty(), QualityOfServiceRequest::DynamicStream);
    EXPECT_EQ(q.getBestTimeliness(), 0);
    EXPECT_EQ(q.getBestRate(), 0);
    // Both worst codes are 3, so the values are read from the bytes behind them: 00 64 is 100 and
    // 01 F4 is 500.
    EXPECT_EQ(q.getWorstTimeliness(), 100);
    EXPECT_EQ(q.getWorstRate(), 500);
    const AttribInfo& a = m.getAttribInfo();
    EXPECT_EQ(a.getName(), "IBM");
    EXPECT_EQ(a.getNameType(), 1);
    EXPECT_EQ(a.getIdentifier(), 42);
    EXPECT_EQ(textOf(m.getHeader()), "\x66\x67");
    EXPECT_EQ(DataInt::dataTypeOf(m.getPayload()), data::kFieldListType);
    EXPECT_EQ(textOf(m.getPayload().getEncodedBuffer()), datafix::fieldList1());
    // After a decode the encoded form is the received bytes themselves, stream id 5 included, and
    // not a fresh encoding of the fields.
    EXPECT_EQ(textOf(m.getEncodedBuffer()), wire);

    // Encoding it again gives the same message apart from the stream id.
    std::unique_ptr<common::Msg> c(m.clone());
    const std::string again = textOf(c->getEncodedBuffer());
    EXPECT_EQ(again, wire);
  }
}

TEST(ReqMsg, EncodeThenDecodeRoundTripsEveryPart) {
  const std::string fl = datafix::fieldList2();
  data::FieldList payload(true);
  payload.setEncodedBuffer(datafix::borrow(fl));
  AttribInfo info(true);
  info.setName("ITEM.A");
  info.setFilter(7);
  QualityOfServiceRequest q;
  q.setWorstTimeliness(3000);
  q.setWorstRate(QualityOfServiceRequest::fastestFilteredRate);
  ReqMsg m(true);
  m.setMsgModelType(128);
  m.setAttribInfo(info);
  m.setRequestedQualityOfService(q);
  m.setHeader(own("HDR"));
  m.setPayload(payload);
  m.setPriorityClass(9);
  // A count of 300 does not fit into one byte, so a field cut to eight bits would come back as 44
  // and be noticed.
  m.setPriorityCount(300);
  m.setInteractionType(ReqMsg::InitialImageFlag);
  m.setIndicationMask(ReqMsg::PassThroughFlag);
  const Buffer& encoded = m.getEncodedBuffer();

  ReqMsg back(true);
  back.setEncodedBuffer(encoded);
  EXPECT_EQ(back.getMsgModelType(), 128);
  EXPECT_EQ(back.getHintMask(), m.getHintMask());
  EXPECT_EQ(back.getPriorityClass(), 9);
  EXPECT_EQ(back.getPriorityCount(), 300);
  EXPECT_EQ(back.getInteractionType(), ReqMsg::InitialImageFlag);
  EXPECT_EQ(back.getIndicationMask(), ReqMsg::PassThroughFlag);
  // Whole equality holds here because the ends differ and 3000 lies below the cap of 65535. A
  // request with equal ends or a larger value would come back changed.
  EXPECT_EQ(back.getRequestedQualityOfService(), q);
  EXPECT_EQ(back.getAttribInfo().getName(), "ITEM.A");
  EXPECT_EQ(back.getAttribInfo().getFilter(), 7u);
  EXPECT_EQ(textOf(back.getHeader()), "HDR");
  EXPECT_EQ(textOf(back.getPayload().getEncodedBuffer()), fl);
}

TEST(ReqMsg, DecodingWithoutQosLeavesTheStoredValues) {
  QualityOfServiceRequest q;
  q.setBestTimeliness(50);
  ReqMsg m(true);
  m.setRequestedQualityOfService(q);
  // A clear drops the hint bit but leaves the QoS values in place, and a decode without QoS does
  // not write them either. Code that reads the QoS must check the hint bit first, or it gets the
  // 50 of an earlier request.
  m.clear();
  m.setEncodedBuffer(own(reqfix::requestMinimal()));
  EXPECT_FALSE(m.getHintMask() & ReqMsg::RequestedQualityOfServiceFlag);
  EXPECT_EQ(m.getRequestedQualityOfService().getBestTimeliness(), 50);
}

TEST(ReqMsg, CloseDecodesToInteractionTypeZeroAndAHeader) {
  const std::string wire = reqfix::closeWithHeader();
  ReqMsg viaBytes(true);
  viaBytes.setEncodedBuffer(own(wire));
  EXPECT_EQ(viaBytes.getInteractionType(), 0);
  // A close has no key here, so unlike a request, which raises the attribute bit even for an empty
  // key, it leaves only the header bit.
  EXPECT_EQ(viaBytes.getHintMask(), ReqMsg::HeaderFlag);
  EXPECT_EQ(viaBytes.getMsgModelType(), 6);
  EXPECT_EQ(textOf(viaBytes.getHeader()), "\x66\x67");

  XnlMsg x = wireOf(wire);
  LynxEncodedMsg wrapper(0);
  wrapper.setLynxMsg(&x, false);
  ReqMsg m(false);
  // The last argument is the same one with which a request in reference mode hands out the wire
  // bytes themselves; the checks below show that a close is treated differently.
  ASSERT_TRUE(ReqMsgTranslator::decode(&wrapper, &m, true));
  EXPECT_EQ(m.getInteractionType(), 0);
  // A close's bytes are never kept: the message encodes itself, as a pause.
  const std::string bytes = textOf(m.getEncodedBuffer());
  XnlMsg again = wireOf(bytes);
  EXPECT_EQ(again.msgBase.mClass, LYNX_MC_REQUEST);
  // Interaction type 0 has neither the image nor the interest bit, so the message goes out with
  // no-refresh 0x20 and without streaming 0x04, which a receiver decodes as a pause.
  EXPECT_EQ(again.requestMsg.requestFlags & 0x24, 0x20);
  EXPECT_EQ(
      std::string(again.requestMsg.extendedHeader.data, again.requestMsg.extendedHeader.length),
      "\x66\x67");
}

TEST(ReqMsg, TranslatorSharesTheWireBytesInReferenceMode) {
  const std::string wire = reqfix::requestFull();
  XnlMsg x = wireOf(wire);
  LynxEncodedMsg wrapper(0);
  wrapper.setLynxMsg(&x, false);
  wrapper.serviceName() = "FEED";
  // Comparing addresses and not contents proves that nothing was copied: the name must lie at byte
  // 22 and the payload at byte 33 of this very string. It follows that wire has to outlive the
  // message.
  const auto* base = reinterpret_cast<const unsigned char*>(wire.data());
  ReqMsg m(false);
  ASSERT_TRUE(ReqMsgTranslator::decode(&wrapper, &m, true));
  EXPECT_EQ(m.getEncodedBuffer().getData(), base);
  EXPECT_EQ(m.getAttribInfo().getName().data(), wire.data() + reqfix::kNameOffset);
  EXPECT_EQ(m.getPayload().getEncodedBuffer().getData(), base + reqfix::kPayloadOffset);
  EXPECT_FALSE(m.getAttribInfo().getHintMask() & AttribInfo::ServiceNameFlag);  // no service id

  // Another class is not read as request fields.
  XnlMsg refresh{};
  refresh.msgBase.mClass = LYNX_MC_REFRESH;
  LynxEncodedMsg other(0);
  other.setLynxMsg(&refresh, false);
  ReqMsg untouched(true);
  // The class is checked before any field is written: a refresh gives false, and the target keeps
  // its empty mask and its default interaction type 3, the image and interest bits together.
  EXPECT_FALSE(ReqMsgTranslator::decode(&other, &untouched, false));
  EXPECT_EQ(untouched.getHintMask(), 0);
  EXPECT_EQ(untouched.getInteractionType(), 3);
}

// A copying message decoded from a wrapper keeps its own name and payload:
// the wire bytes may go (ASan sees any read of them).
TEST(ReqMsg, CopyModeDecodeOutlivesTheWireBytes) {
  ReqMsg m(true);
  {
    std::string wire = reqfix::requestFull();
    XnlMsg x = wireOf(wire);
    LynxEncodedMsg wrapper(0);
    wrapper.setLynxMsg(&x, false);
    ASSERT_TRUE(ReqMsgTranslator::decode(&wrapper, &m, false));
  }
  EXPECT_EQ(m.getAttribInfo().getName(), "IBM");
  EXPECT_EQ(textOf(m.getPayload().getEncodedBuffer()), datafix::fieldList1());
}

TEST(ReqMsg, BytesThatAreNoRequestAreRefused) {
  // Two kinds of bad input: bytes too short to decode (two bytes, or 20 bytes whose length field
  // promises 31 more after itself), and a class byte at offset 2 that is changed from 1 to 2 or 7,
  // which is neither a request nor a close.
  struct Row {
    int line;
    std::string bytes;
  } rows[] = {
      {__LINE__, std::string("\x00\x01", 2)},
      {__LINE__, reqfix::requestFull().substr(0, 20)},
      {__LINE__,
       [] {
         std::string s = reqfix::requestFull();
         s[2] = 2;
         return s;
       }()},
      {__LINE__,
       [] {
         std::string s = reqfix::requestFull();
         s[2] = 7;
         return s;
       }()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ReqMsg m(true);
    // Set beforehand so that the checks can tell untouched from cleared: the priority bit must
    // remain, and the domain must stay 0 although three of the rows carry domain 6. Only the
    // decoded fields are looked at, since a refused call does replace the encoded buffer.
    m.setPriorityClass(4);
    EXPECT_EQ(datafix::errorOf([&] { m.setEncodedBuffer(own(r.bytes)); }), kBadBytes);
    EXPECT_EQ(m.getHintMask(), ReqMsg::PriorityFlag);
    EXPECT_EQ(m.getMsgModelType(), 0);
  }
  ReqMsg m(true);
  m.setEncodedBuffer(Buffer());  // empty: nothing happens
  EXPECT_EQ(m.getHintMask(), 0);
}

// Empty bytes change nothing in either form: the service name given beside
// them is not taken either.
TEST(ReqMsg, EmptyBytesChangeNothingInEitherForm) {
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    ReqMsg fresh(copy);
    fresh.setEncodedBuffer(Buffer(), common::QMX_String("FEED"));
    EXPECT_EQ(fresh.getHintMask(), 0);
    EXPECT_EQ(fresh.getAttribInfo().getHintMask(), 0);
    EXPECT_EQ(fresh.getAttribInfo().getServiceName(), "");

    // The second half starts from a message that already holds a service name, a key and bytes, to
    // show that an empty buffer is no way to reset one: FEED stays and OTHER is dropped.
    ReqMsg named(copy);
    named.setEncodedBuffer(own(reqfix::requestFull()), common::QMX_String("FEED"));
    const std::string encoded = textOf(named.getEncodedBuffer());
    named.setEncodedBuffer(Buffer(), common::QMX_String("OTHER"));
    EXPECT_EQ(named.getAttribInfo().getServiceName(), "FEED");
    EXPECT_EQ(named.getAttribInfo().getName(), "IBM");
    EXPECT_EQ(textOf(named.getEncodedBuffer()), encoded);
  }
}

// Repeated decoding into one message reuses and frees everything it took
// (LSan reports a leak of any temporary).
TEST(ReqMsg, RepeatedSetEncodedBufferNeitherLeaksNorDangles) {
  const Buffer full = own(reqfix::requestFull());
  const Buffer close = own(reqfix::closeWithHeader());
  for (bool copy : {true, false}) {
    ReqMsg m(copy);
    for (int i = 0; i < 200; ++i) {
      m.clear();
      // The cycle is full, full, close, so a request follows a request, a close follows a request
      // and a request follows a close, and each change of parts is run many times.
      m.setEncodedBuffer(i % 3 == 2 ? close : full);
      if (i % 3 != 2) {
        EXPECT_EQ(m.getAttribInfo().getName(), "IBM");
      }
      EXPECT_EQ(textOf(m.getHeader()), "\x66\x67");
    }
  }
}

TEST(ReqMsg, EncodedFormIsACacheUntilClearWhichKeepsTheDomain) {
  ReqMsg m(true);
  m.setMsgModelType(6);
  const std::string once = textOf(m.getEncodedBuffer());
  m.setPriorityClass(5);
  // A setter does not drop bytes that were already built: class 5 is stored but the old encoding
  // is still returned. Fields must therefore be set before the first getEncodedBuffer, or after a
  // clear.
  EXPECT_EQ(textOf(m.getEncodedBuffer()), once);
  m.clear();
  EXPECT_EQ(m.getMsgModelType(), 6);
  EXPECT_EQ(m.getPriorityClass(), 1);
  m.setPriorityClass(5);
  const std::string again = textOf(m.getEncodedBuffer());
  // The clear discarded the cached bytes, so this encoding is new and carries class 5, while the
  // domain 6 set before the clear is still in it.
  EXPECT_NE(again, once);
  EXPECT_EQ(wireOf(again).msgBase.mType, 6);
}

TEST(ReqMsg, SetPayloadChecksTheTypeAndOpaqueGoesOutAsType2) {
  const unsigned char raw[] = {7, 8, 9};
  data::DataBuffer opaque(true);
  opaque.setBuffer(Buffer(raw, 3), data::DataBuffer::OpaqueEnum);
  data::DataBuffer primitive(true);
  // The refused payload has the same C++ class as the accepted one. What differs is its buffer
  // type, Int32 against opaque, so the check has to look at the content type and not only at the
  // class.
  primitive.setFromString("5", data::DataBuffer::Int32Enum, 0);
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    ReqMsg m(copy);
    EXPECT_EQ(datafix::errorOf([&] { m.setPayload(primitive); }), kBadPayload);
    // The type is checked before anything is stored, so a refused payload leaves no hint bit
    // behind.
    EXPECT_EQ(m.getHintMask(), 0);
    m.setPayload(opaque);
    // In reference mode the message returns the caller's own object, which must then live as long
    // as the message uses it; in copy mode the address differs.
    EXPECT_EQ(&m.getPayload() == &opaque, !copy);
    const std::string bytes = textOf(m.getEncodedBuffer());
    XnlMsg x = wireOf(bytes);
    EXPECT_EQ(x.msgBase.dataFormat, 2);
    // The escapes are octal: 7, 10 and 11 are the raw bytes 7, 8 and 9.
    EXPECT_EQ(std::string(x.msgBase.dataBody.data, x.msgBase.dataBody.length), "\7\10\11");
  }
}

TEST(ReqMsg, AssignmentForcesPriorityAndReplacesReferencesByCopies) {
  const Buffer header = own("HDR");
  AttribInfo info(true);
  info.setName("ITEM.A");
  QualityOfServiceRequest q;
  q.setBestRate(9);
  ReqMsg source(true);
  source.setHeader(header);
  source.setAttribInfo(info);
  source.setRequestedQualityOfService(q);
  source.setInteractionType(ReqMsg::PauseFlag);
  source.setMsgModelType(7);
  // Makes sure the source lacks the bit, so that the priority bit found in the target below can
  // only come from the assignment.
  ASSERT_FALSE(source.getHintMask() & ReqMsg::PriorityFlag);

  const Buffer otherHeader = own("OTHER");
  AttribInfo otherInfo(true);
  otherInfo.setName("OTHER");
  QualityOfServiceRequest otherQos;
  ReqMsg target(false);  // holding references to other objects
  target.setHeader(otherHeader);
  target.setAttribInfo(otherInfo);
  target.setRequestedQualityOfService(otherQos);
  target = source;
  EXPECT_EQ(target.getHintMask(), source.getHintMask() | ReqMsg::PriorityFlag);
  EXPECT_EQ(target.getPriorityClass(), 1);
  EXPECT_EQ(target.getPriorityCount(), 1);
  EXPECT_EQ(target.getInteractionType(), ReqMsg::PauseFlag);
  EXPECT_EQ(target.getMsgModelType(), 7);
  // The target was built in reference mode, but assignment turns it into a copying message. It no
  // longer depends on otherHeader, otherInfo or otherQos, nor on the parts of the source.
  EXPECT_TRUE(target.getCopyMode());
  EXPECT_EQ(textOf(target.getHeader()), "HDR");
  EXPECT_EQ(target.getAttribInfo().getName(), "ITEM.A");
  EXPECT_NE(&target.getAttribInfo(), &otherInfo);
  EXPECT_EQ(target.getRequestedQualityOfService().getBestRate(), 9);
  // The encoded forms are equal although the target's mask has the priority bit and the source's
  // does not: the forced bit does not show in these bytes.
  EXPECT_EQ(textOf(target.getEncodedBuffer()), textOf(source.getEncodedBuffer()));

  std::unique_ptr<common::Msg> c(source.clone());
  EXPECT_EQ(c->getMsgType(), 2);
  EXPECT_TRUE(static_cast<ReqMsg&>(*c).getHintMask() & ReqMsg::PriorityFlag);
}

TEST(ReqMsg, AMessageTheCodecRefusesRaisesOnEncodeAndOnClone) {
  ReqMsg m(true);
  m.setHeader(own(std::string(300, 'h')));  // the wire header is at most 255 bytes
  // The setter accepts the 300 bytes without complaint; the limit is met only when the message is
  // encoded. Callers have to expect the error from getEncodedBuffer, and from clone too, which
  // fails with the same text.
  EXPECT_EQ(datafix::errorOf([&] { m.getEncodedBuffer(); }), kBadEncode);
  EXPECT_EQ(datafix::errorOf([&] { std::unique_ptr<common::Msg> c(m.clone()); }), kBadEncode);
}

}  // namespace
}  // namespace message
}  // namespace qmx
