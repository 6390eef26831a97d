// Response message: the mapping tables run in both directions (indications,
// response type and number, key <-> attribute info, manifest, QoS), the
// hand-written refresh, status and update decoded, the encoded-form cache,
// copy and reference mode, assignment and clone, the status text of a reused
// message, and the refusals.
#include "data/message/RespMsg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../ContainerFixtures.h"
#include "../DataTestUtil.h"
#include "RespFixtures.h"
#include "data/DataBuffer.h"
#include "data/DataInt.h"
#include "data/DataTypes.h"
#include "data/FieldList.h"
#include "data/message/LynxEncodedMsg.h"
#include "data/message/MsgInt.h"

namespace qmx {
namespace message {
namespace {

using common::Buffer;
using common::QualityOfService;
using common::RespStatus;

// The tests compare these texts with the exception message by equality, so a change of wording in
// the library, even in punctuation, has to be repeated here.
const char kBadBytes[] =
    "Data passed in method RespMsg::setEncodedBuffer() has invalid data format.";
const char kBadPayload[] = "Data passed in method RespMsg::setPayload() has invalid data format.";
const char kStatusInUpdate[] = "Illegal to send RespStatus in Update message";

// The length comes from the buffer, not from a terminator, so bytes such as the group id 00 01
// survive the trip into a string.
std::string textOf(const Buffer& b) {
  return std::string(reinterpret_cast<const char*>(b.getData()), static_cast<size_t>(b.getSize()));
}

// Several callers keep the result after the string is gone: in `group = own("G1")` the temporary
// dies at the end of the declaration. The helper therefore relies on this Buffer constructor
// taking a copy. Where bytes are to be referred to instead, the tests use datafix::borrow.
Buffer own(const std::string& s) {
  return Buffer(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
}

// std::string cannot be built from a null pointer, so a null data field is replaced by an empty
// literal. That relies on its length being 0 as well.
std::string str(const XnlBuffer& b) { return std::string(b.data ? b.data : "", b.length); }

// Decodes `bytes` (which must outlive the result) as a wire message of
// version 14.0.
XnlMsg wireOf(const std::string& bytes) {
  // Value-initialised, so the minor version and all fields the decoder does not touch start at
  // zero. A failed decode is recorded with EXPECT rather than ASSERT because ASSERT needs a
  // function returning void; the caller then goes on with whatever the record holds.
  XnlMsg x{};
  x.msgBase.xnlMajorVer = 14;
  XnlBuffer in{static_cast<uint32_t>(bytes.size()), const_cast<char*>(bytes.data())};
  EXPECT_EQ(lynxDecodeMsg(&x, &in), 0);
  return x;
}

// Called for status and update records too, so it relies on the three classes keeping their flags
// at the same place in the XnlMsg union.
uint16_t flagsOf(const XnlMsg& x) { return x.refreshMsg.refreshFlags; }

// Fills `m` through the translator from a bare wire record.
void decodeRecord(XnlMsg& x, RespMsg& m, const char* service = "") {
  // The wrapper lives only for this call while `x` belongs to the caller, so a reference-mode
  // message may go on pointing into `x` or its bytes but must not need the wrapper later. A
  // failing ASSERT leaves just this helper; the calling test runs on with `m` as it is.
  LynxEncodedMsg wrapper(0);
  wrapper.setLynxMsg(&x, false);
  wrapper.serviceName() = service;
  ASSERT_TRUE(RespMsgTranslator::decode(&wrapper, &m, false));
}

TEST(RespMsg, NewMessageIsAnEmptySolicitedRefresh) {
  RespMsg m(true);
  EXPECT_EQ(m.getMsgType(), 1);
  EXPECT_EQ(m.getRespType(), RespMsg::RefreshEnum);
  EXPECT_EQ(m.getHintMask(), 0);
  EXPECT_EQ(m.getIndicationMask(), 0);
  EXPECT_EQ(m.getRespTypeNum(), 0);
  EXPECT_EQ(m.getMsgModelType(), 0);
  EXPECT_EQ(m.getMajorVersion(), 14);
  EXPECT_EQ(m.getMinorVersion(), 0);
  EXPECT_EQ(m.getRespStatus().getStreamState(), 0);
  EXPECT_EQ(m.getRespStatus().getDataState(), 2);
  EXPECT_EQ(m.getRespStatus().getStatusCode(), 0);
  EXPECT_EQ(m.getHeader().getSize(), 0);
  EXPECT_EQ(data::DataInt::dataTypeOf(m.getPayload()), data::kNoDataType);
  const std::string bytes = textOf(m.getEncodedBuffer());
  XnlMsg x = wireOf(bytes);
  EXPECT_EQ(x.msgBase.mClass, LYNX_MC_REFRESH);
  // The solicited flag is written although the hint mask is 0: on a refresh the type number
  // decides the flag whether or not its hint bit is set. The exact comparison also shows that an
  // untouched status, key, manifest or QoS adds no flag of its own.
  EXPECT_EQ(flagsOf(x), LYNX_REFRESH_SOLICITED);
  EXPECT_EQ(x.msgBase.dataFormat, 0);
}

// One table, both directions: an indication bit, the class, and the wire
// flag that carries it there (0: not carried).
TEST(RespMsg, IndicationBitsAndWireFlagsBothWays) {
  // The wire flags can only be read together with the class. The value 0x040 stands for bit 0x08
  // on a refresh, for 0x04 on a status and for 0x01 on an update, so a mapping shared by the
  // classes would mix the indications up.
  struct Row {
    unsigned char bit;
    uint16_t refresh, status, update;
  } rows[] = {
      {0x01, 0x200, 0, 0x040}, {0x02, 0, 0, 0x080},     {0x04, 0x100, 0x040, 0},
      {0x08, 0x040, 0, 0},     {0x10, 0, 0, 0x100},     {0x20, 0, 0, 0},
      {0x40, 0, 0, 0},         {0x80, 0x400, 0x080, 0},
  };
  // The flags are compared for equality, so what a class adds by default has to be in the
  // expectation. Bit 0x01 on a refresh gives 0x200 plus the solicited flag 0x20, that is 0x220,
  // while on an update it gives 0x040 alone.
  const uint16_t fixedFlags[] = {LYNX_REFRESH_SOLICITED, 0, 0};  // what the class adds itself
  for (const Row& r : rows) {
    const struct {
      int32_t type;
      unsigned char mClass;
      uint16_t flag;
    } cols[] = {{RespMsg::RefreshEnum, LYNX_MC_REFRESH, r.refresh},
                {RespMsg::StatusEnum, LYNX_MC_STATUS, r.status},
                {RespMsg::UpdateEnum, LYNX_MC_UPDATE, r.update}};
    for (int c = 0; c < 3; ++c) {
      SCOPED_TRACE(testing::Message() << "bit " << int(r.bit) << " class " << int(cols[c].mClass));
      RespMsg m(true);
      m.setRespType(cols[c].type);
      m.setIndicationMask(r.bit);
      XnlMsg out{};
      RespMsgTranslator::internalEncode(&m, out);
      EXPECT_EQ(out.msgBase.mClass, cols[c].mClass);
      EXPECT_EQ(flagsOf(out), cols[c].flag | fixedFlags[c]);

      // The way back starts from a bare record rather than from encoded bytes, so one flag can be
      // set without any of the data that a real message would carry. The flags go in through the
      // refresh member for all three classes, as flagsOf reads them.
      XnlMsg in{};
      in.msgBase.mClass = cols[c].mClass;
      in.refreshMsg.refreshFlags = cols[c].flag;
      RespMsg back(true);
      decodeRecord(in, back);
      // For a bit that the class does not carry, the record has no flags at all and the mask must
      // come back as 0. Bit 0x20, for example, is lost on each of the three classes.
      EXPECT_EQ(back.getIndicationMask(), cols[c].flag != 0 ? r.bit : 0);
    }
  }
}

TEST(RespMsg, ResponseTypeAndNumberBothWays) {
  // The number travels in two ways: on a refresh as the solicited flag, on an update as the update
  // type byte. The rows with number 0 matter because decoding must set the hint bit for them too,
  // and not take 0 to mean that no number was given.
  struct Row {
    int32_t type;
    unsigned char num;
    unsigned char mClass;
    uint16_t flags;
    unsigned char updateType;
  } rows[] = {
      {RespMsg::RefreshEnum, RespMsg::Solicited, LYNX_MC_REFRESH, LYNX_REFRESH_SOLICITED, 0},
      {RespMsg::RefreshEnum, RespMsg::Unsolicited, LYNX_MC_REFRESH, 0, 0},
      {RespMsg::UpdateEnum, 5, LYNX_MC_UPDATE, 0, 5},
      {RespMsg::UpdateEnum, 0, LYNX_MC_UPDATE, 0, 0},
  };
  for (const Row& r : rows) {
    // Type and number are folded into one value so that a failure names its row; the type alone
    // would not separate the two refresh rows or the two update rows.
    SCOPED_TRACE(int(r.num) + 10 * r.type);
    RespMsg m(true);
    m.setRespType(r.type);
    m.setRespTypeNum(r.num);
    const std::string bytes = textOf(m.getEncodedBuffer());
    XnlMsg x = wireOf(bytes);
    EXPECT_EQ(x.msgBase.mClass, r.mClass);
    EXPECT_EQ(flagsOf(x), r.flags);
    // The update type lies in the update part of the union, so it is read for that class alone.
    if (r.mClass == LYNX_MC_UPDATE) EXPECT_EQ(x.updateMsg.updateType, r.updateType);

    RespMsg back(true);
    back.setEncodedBuffer(own(bytes));
    EXPECT_EQ(back.getRespType(), r.type);
    EXPECT_EQ(back.getRespTypeNum(), r.num);
    EXPECT_TRUE(back.getHintMask() & RespMsg::RespTypeNumFlag);
  }
  // A status has no number: decoding one leaves the hint bit clear.
  RespMsg status(true);
  status.setEncodedBuffer(own(respfix::statusFull()));
  EXPECT_EQ(status.getRespType(), RespMsg::StatusEnum);
  EXPECT_FALSE(status.getHintMask() & RespMsg::RespTypeNumFlag);
}

// One table, both directions: an attribute info part and the key flag.
TEST(RespMsg, AttribInfoAndKeyBothWays) {
  // Each setter fills exactly one part, which lets the key flags and the hint mask be compared for
  // equality: a stray second flag fails the row. The lambdas capture nothing, so they convert to
  // the plain function pointer.
  struct Row {
    const char* what;
    void (*set)(AttribInfo&);
    uint16_t keyFlag;
    unsigned char infoBit;
  } rows[] = {
      {"service", [](AttribInfo& a) { a.setServiceName("FEED"); }, LYNX_KEY_HAS_SERVICE_ID,
       AttribInfo::ServiceNameFlag},
      {"name", [](AttribInfo& a) { a.setName("IBM.N"); }, LYNX_KEY_HAS_NAME, AttribInfo::NameFlag},
      {"filter", [](AttribInfo& a) { a.setFilter(0xABCDu); }, LYNX_KEY_HAS_FILTER,
       AttribInfo::FilterFlag},
      {"identifier", [](AttribInfo& a) { a.setIdentifier(-42); }, LYNX_KEY_HAS_IDENTIFIER,
       AttribInfo::IdentifierFlag},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    AttribInfo info(true);
    r.set(info);
    for (int32_t type : {RespMsg::RefreshEnum, RespMsg::StatusEnum, RespMsg::UpdateEnum}) {
      RespMsg m(true);
      m.setRespType(type);
      m.setAttribInfo(info);
      const std::string bytes = textOf(m.getEncodedBuffer());
      XnlMsg x = wireOf(bytes);
      // The refresh constant serves all three classes because the key flag has the same value,
      // 0x08, in each, as the fixtures' flags 0x00F9, 0x00AB and 0x0178 show.
      EXPECT_TRUE(flagsOf(x) & LYNX_REFRESH_HAS_KEY);
      const XnlKey* key = lynxExtractKey(&x);
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(key->flags, r.keyFlag);
      if (r.keyFlag == LYNX_KEY_HAS_SERVICE_ID) EXPECT_EQ(key->serviceId, 0);  // caller's to fill

      // In reference mode the parts may point into `bytes` and `x`, which both outlive `back`
      // here.
      RespMsg back(false);
      decodeRecord(x, back, "SVC");
      EXPECT_TRUE(back.getHintMask() & RespMsg::AttribInfoFlag);
      const AttribInfo& a = back.getAttribInfo();
      // Each row passes the service name "SVC" to the decode, yet the hint bit for it may appear
      // only if the key carried a service id. In the "name" row the mask must be NameFlag alone.
      EXPECT_EQ(a.getHintMask(), r.infoBit);
      EXPECT_EQ(a.getName(), info.getName());
      EXPECT_EQ(a.getFilter(), info.getFilter());
      EXPECT_EQ(a.getIdentifier(), info.getIdentifier());
      // "FEED" went in and "SVC" comes back: the wire holds just a number for the service, so the
      // name is supplied by the wrapper and cannot be recovered from the bytes.
      if (r.infoBit == AttribInfo::ServiceNameFlag) EXPECT_EQ(a.getServiceName(), "SVC");
    }
  }
  // An empty name writes no key at all.
  AttribInfo empty(true);
  empty.setName("");
  RespMsg m(true);
  m.setAttribInfo(empty);
  XnlMsg out{};
  RespMsgTranslator::internalEncode(&m, out);
  EXPECT_FALSE(flagsOf(out) & LYNX_REFRESH_HAS_KEY);
}

TEST(RespMsg, OpaqueAttributeGoesOutAsType2AndComesBackAsDataBuffer130) {
  const unsigned char raw[] = {1, 2, 3};
  data::DataBuffer opaque(true);
  opaque.setBuffer(Buffer(raw, 3), data::DataBuffer::OpaqueEnum);
  AttribInfo info(true);
  info.setAttrib(opaque);
  RespMsg m(true);
  m.setAttribInfo(info);
  const std::string bytes = textOf(m.getEncodedBuffer());
  XnlMsg x = wireOf(bytes);
  // The wire has its own number for opaque data, 2, which the encoder has to derive from the
  // DataBuffer's type. The same number marks an opaque payload in the message base.
  EXPECT_EQ(x.refreshMsg.refreshKey.opaqueDataFormat, 2);
  EXPECT_EQ(str(x.refreshMsg.refreshKey.opaque), "\1\2\3");
  RespMsg back(true);
  back.setEncodedBuffer(own(bytes));
  const common::Data& attrib = back.getAttribInfo().getAttrib();
  // ASSERT rather than EXPECT, because the cast below is undefined if the attribute came back as
  // another class.
  ASSERT_EQ(data::DataInt::dataTypeOf(attrib), data::kDataBufferType);
  EXPECT_EQ(static_cast<const data::DataBuffer&>(attrib).getDataBufferType(),
            data::DataBuffer::OpaqueEnum);
  EXPECT_EQ(textOf(attrib.getEncodedBuffer()), "\1\2\3");
}

// One table, both directions: manifest parts per class.
TEST(RespMsg, ManifestPartsPerClassBothWays) {
  const Buffer group = own("G1");
  const Buffer perm = own("PERM");
  Manifest man(true);
  man.setSeqNum(77);
  // The conflation time is wider than its 16-bit wire field. 0x12345 (74565) is cut to 0x2345
  // (9029) and not limited to the largest value, unlike the QoS figures further down.
  man.setConflation(4, 0x12345);
  man.setItemGroup(group);
  man.setPermissionData(perm);
  // All four manifest parts are set for each class, and those it has no room for are dropped
  // without an error: conflation on a refresh, sequence number and conflation on a status, the
  // item group on an update. The refresh row expects no flag for the group id because a refresh
  // has that field in any case; refreshNoText shows it there with length 0.
  struct Row {
    int32_t type;
    unsigned char expectBits;  // manifest hint bits that make the trip
    uint16_t expectFlags;
  } rows[] = {
      {RespMsg::RefreshEnum,
       Manifest::SeqNumFlag | Manifest::ItemGroupFlag | Manifest::PermissionDataFlag,
       LYNX_REFRESH_HAS_SEQUENCE_NO | LYNX_REFRESH_HAS_PERM_EXP | LYNX_REFRESH_SOLICITED},
      {RespMsg::StatusEnum, Manifest::ItemGroupFlag | Manifest::PermissionDataFlag,
       LYNX_STATUS_HAS_GROUP_ID | LYNX_STATUS_HAS_PERM_EXP},
      {RespMsg::UpdateEnum,
       Manifest::SeqNumFlag | Manifest::ConflationFlag | Manifest::PermissionDataFlag,
       LYNX_UPDATE_HAS_SEQUENCE_NO | LYNX_UPDATE_HAS_CONFLATION | LYNX_UPDATE_HAS_PERM_EXP},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    RespMsg m(true);
    m.setRespType(r.type);
    m.setManifest(man);
    const std::string bytes = textOf(m.getEncodedBuffer());
    XnlMsg x = wireOf(bytes);
    EXPECT_EQ(flagsOf(x), r.expectFlags);

    RespMsg back(true);
    back.setEncodedBuffer(own(bytes));
    EXPECT_TRUE(back.getHintMask() & RespMsg::ManifestFlag);
    const Manifest& b = back.getManifest();
    EXPECT_EQ(b.getHintMask(), r.expectBits);
    if (r.expectBits & Manifest::SeqNumFlag) EXPECT_EQ(b.getSeqNum(), 77u);
    if (r.expectBits & Manifest::ConflationFlag) {
      EXPECT_EQ(b.getConflationCount(), 4);
      EXPECT_EQ(b.getConflationTime(), 0x2345u);  // low 16 bits
    }
    if (r.expectBits & Manifest::ItemGroupFlag) EXPECT_EQ(textOf(b.getItemGroup()), "G1");
    EXPECT_EQ(textOf(b.getPermissionData()), "PERM");
  }
}

// One table, both directions: a QoS value, the wire form, what comes back.
TEST(RespMsg, QualityOfServiceBothWays) {
  constexpr int32_t kDelayed = QualityOfService::unspecifiedDelayedTimeliness;
  constexpr int32_t kUnspecT = QualityOfService::unspecifiedTimeliness;
  constexpr int32_t kJit = QualityOfService::justInTimeFilteredRate;
  constexpr int32_t kUnspecR = QualityOfService::unspecifiedRate;
  // Timeliness and rate each become a form (wt, wr) and, for form 3, a 16-bit figure (ti, ri): 100
  // goes out as form 3 with 100, and 0 as form 1. 70000 is limited to 65535, which reads back as
  // unspecified. The two are not symmetric: an unspecified timeliness goes out as form 2 and
  // returns as the delayed value, while an unspecified rate goes out as form 3 with 65535 and
  // returns unchanged.
  struct Row {
    int32_t timeliness, rate;
    uint8_t wt;
    uint16_t ti;
    uint8_t wr;
    uint16_t ri;
    int32_t backT, backR;
  } rows[] = {
      {0, 0, 1, 0, 1, 0, 0, 0},
      {-1, -1, 0, 0, 0, 0, kUnspecT, kUnspecR},
      {100, 500, 3, 100, 3, 500, 100, 500},
      {70000, 70000, 3, 65535, 3, 65535, kUnspecT, kUnspecR},
      {kDelayed, kJit, 2, 0, 2, 0, kDelayed, kJit},
      {kUnspecT, kUnspecR, 2, 0, 3, 65535, kDelayed, kUnspecR},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.timeliness);
    QualityOfService q;
    q.setTimeliness(r.timeliness);
    q.setRate(r.rate);
    RespMsg m(true);
    m.setQualityOfService(q);
    const std::string bytes = textOf(m.getEncodedBuffer());
    XnlMsg x = wireOf(bytes);
    ASSERT_TRUE(flagsOf(x) & LYNX_REFRESH_HAS_QOS);
    EXPECT_EQ(x.refreshMsg.qos.timeliness, r.wt);
    EXPECT_EQ(x.refreshMsg.qos.rate, r.wr);
    // The figures are compared for form 3 only; in the other rows ti and ri are just placeholders.
    if (r.wt == 3) EXPECT_EQ(x.refreshMsg.qos.timeInfo, r.ti);
    if (r.wr == 3) EXPECT_EQ(x.refreshMsg.qos.rateInfo, r.ri);
    EXPECT_EQ(x.refreshMsg.qos.dynamic, 0);

    RespMsg back(true);
    back.setEncodedBuffer(own(bytes));
    EXPECT_TRUE(back.getHintMask() & RespMsg::QualityOfServiceFlag);
    EXPECT_EQ(back.getQualityOfService().getTimeliness(), r.backT);
    EXPECT_EQ(back.getQualityOfService().getRate(), r.backR);
  }
  // Only a refresh carries a QoS.
  for (int32_t type : {RespMsg::StatusEnum, RespMsg::UpdateEnum}) {
    RespMsg m(true);
    m.setRespType(type);
    m.setQualityOfService(QualityOfService());
    XnlMsg out{};
    RespMsgTranslator::internalEncode(&m, out);
    // 0x80 means QoS on a refresh only. On a status the same bit is the private stream flag and on
    // an update it carries indication 0x02, so a QoS written there would turn on an unrelated
    // indication.
    EXPECT_EQ(flagsOf(out) & 0x80, 0);
  }
}

TEST(RespMsg, HandWrittenRefreshStatusAndUpdateDecode) {
  {
    RespMsg m(false);
    const std::string wire = respfix::refreshFull();
    // The Buffer passed in is a temporary that dies with this statement. Even a reference-mode
    // message must therefore keep the bytes itself for the checks below to hold.
    m.setEncodedBuffer(own(wire), "FEED");
    EXPECT_EQ(m.getRespType(), RespMsg::RefreshEnum);
    EXPECT_EQ(m.getRespTypeNum(), RespMsg::Solicited);
    EXPECT_EQ(m.getMsgModelType(), 6);
    // The solicited flag is also set on the wire, but it is reported through the type number and
    // must not show up among the indications.
    EXPECT_EQ(m.getIndicationMask(), RespMsg::RefreshCompleteFlag);
    EXPECT_EQ(m.getHintMask(), 0x7F);
    EXPECT_EQ(m.getRespStatus().getStreamState(), 1);
    EXPECT_EQ(m.getRespStatus().getDataState(), 1);
    EXPECT_EQ(m.getRespStatus().getStatusText(), "OK");
    EXPECT_EQ(m.getAttribInfo().getName(), "IBM");
    EXPECT_EQ(m.getAttribInfo().getNameType(), 1);
    // The key in these bytes holds a name and a name type but no service id; "FEED" comes from the
    // second argument of setEncodedBuffer.
    EXPECT_EQ(m.getAttribInfo().getServiceName(), "FEED");
    EXPECT_EQ(m.getManifest().getSeqNum(), 7u);
    // The length is given because the text begins with a zero byte, which would otherwise end it
    // at once.
    EXPECT_EQ(textOf(m.getManifest().getItemGroup()), std::string("\0\1", 2));
    EXPECT_EQ(m.getQualityOfService().getTimeliness(), 0);
    EXPECT_EQ(textOf(m.getHeader()), "\x66\x67");
    EXPECT_EQ(data::DataInt::dataTypeOf(m.getPayload()), data::kFieldListType);
    EXPECT_EQ(textOf(m.getPayload().getEncodedBuffer()), datafix::fieldList1());
    EXPECT_EQ(textOf(m.getEncodedBuffer()), wire);  // kept, not encoded again
  }
  {
    RespMsg m(true);
    m.setEncodedBuffer(own(respfix::statusFull()));
    EXPECT_EQ(m.getRespType(), RespMsg::StatusEnum);
    EXPECT_EQ(m.getIndicationMask(), RespMsg::PrivateStreamFlag);
    EXPECT_EQ(m.getHintMask(), RespMsg::RespStatusFlag | RespMsg::AttribInfoFlag |
                                   RespMsg::ManifestFlag | RespMsg::HeaderFlag);
    EXPECT_EQ(m.getRespStatus().getStreamState(), 4);
    EXPECT_EQ(m.getRespStatus().getDataState(), 2);
    EXPECT_EQ(m.getRespStatus().getStatusCode(), 5);
    // The service id 7 sets the flag although no name is known, so a set ServiceNameFlag does not
    // promise a name that is not empty.
    EXPECT_EQ(m.getAttribInfo().getHintMask(), AttribInfo::ServiceNameFlag);
    EXPECT_EQ(m.getAttribInfo().getServiceName(), "");  // the bytes carry only a number
    EXPECT_EQ(textOf(m.getManifest().getPermissionData()), "\xAA\xBB");
    EXPECT_EQ(textOf(m.getHeader()), "\x99");
  }
  {
    RespMsg m(true);
    m.setEncodedBuffer(own(respfix::updateFull()));
    EXPECT_EQ(m.getRespType(), RespMsg::UpdateEnum);
    EXPECT_EQ(m.getRespTypeNum(), 5);
    // Of the flags 0x0178, 0x040 becomes indication 0x01 and 0x100 becomes 0x10. The remaining
    // 0x20, 0x10 and 0x08 announce conflation, sequence number and key, and must not leak into the
    // mask.
    EXPECT_EQ(m.getIndicationMask(), 0x01 | 0x10);
    EXPECT_EQ(m.getManifest().getSeqNum(), 9u);
    EXPECT_EQ(m.getManifest().getConflationCount(), 3);
    EXPECT_EQ(m.getManifest().getConflationTime(), 100u);
    EXPECT_EQ(m.getAttribInfo().getName(), "IBM");
    EXPECT_EQ(textOf(m.getPayload().getEncodedBuffer()), datafix::fieldList1());
    // Assignment keeps the received bytes; encoded again from its parts, the
    // same message comes out apart from the stream id.
    RespMsg fresh(true);
    fresh = m;
    EXPECT_EQ(textOf(fresh.getEncodedBuffer()), respfix::updateFull());
    RespMsg parts(true);
    parts.setRespType(RespMsg::UpdateEnum);
    parts.setRespTypeNum(5);
    parts.setMsgModelType(6);
    parts.setIndicationMask(0x11);
    parts.setManifest(m.getManifest());
    parts.setAttribInfo(m.getAttribInfo());
    parts.setPayload(m.getPayload());
    // The expected bytes are edited by offset, with the insertion last so that it does not shift
    // the others. Offset 19 is the key length 05, which becomes 80 05. The header grows by that
    // one byte, so its length goes from 0x17 to 0x18; the length does not count its own two bytes.
    std::string expect = respfix::updateFull();
    expect[7] = 0;  // stream id 5 -> 0
    // Our encoder writes the key length in its two-byte form.
    expect[1] = 0x18;
    expect.insert(19, 1, '\x80');
    EXPECT_EQ(textOf(parts.getEncodedBuffer()), expect);
  }
}

// A status without state, key, group id or permission data still marks the
// manifest; a status never carries a payload.
TEST(RespMsg, BareStatusMarksTheManifestAndNeverCarriesAPayload) {
  // The record is given a field list as payload but no flags, so the decode has to drop the
  // payload because of the class and not because it is absent.
  XnlMsg x{};
  x.msgBase.mClass = LYNX_MC_STATUS;
  x.msgBase.dataFormat = 4;
  const std::string fl = datafix::fieldList1();
  x.msgBase.dataBody = {static_cast<uint32_t>(fl.size()), const_cast<char*>(fl.data())};
  RespMsg m(true);
  decodeRecord(x, m);
  EXPECT_EQ(m.getHintMask(), RespMsg::ManifestFlag);
  EXPECT_EQ(m.getManifest().getHintMask(), 0);

  data::FieldList payload(true);
  payload.setEncodedBuffer(datafix::borrow(fl));
  RespMsg status(true);
  status.setRespType(RespMsg::StatusEnum);
  // The setter accepts a payload on a status; it is the encoding that leaves it out, writing type
  // 0 and an empty body without an error.
  status.setPayload(payload);
  XnlMsg out{};
  RespMsgTranslator::internalEncode(&status, out);
  EXPECT_EQ(out.msgBase.dataFormat, 0);
  EXPECT_EQ(out.msgBase.dataBody.length, 0u);
}

// A reused message never shows the status text of an earlier message.
TEST(RespMsg, ReusedMessageDropsTheEarlierStatusText) {
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    RespMsg m(copy);
    m.setEncodedBuffer(own(respfix::refreshFull()));
    EXPECT_EQ(m.getRespStatus().getStatusText(), "OK");
    // There is no clear() between the two calls, so the decode itself has to replace the earlier
    // text.
    m.setEncodedBuffer(own(respfix::refreshNoText()));
    EXPECT_EQ(m.getRespStatus().getStatusText(), "");

    // The translator on one message reused without clear (as a pool does).
    RespMsg pooled(false);
    // The strings are named because the wire records, and through them the reference-mode message,
    // point into their bytes.
    const std::string withText = respfix::refreshFull();
    const std::string without = respfix::refreshNoText();
    XnlMsg a = wireOf(withText);
    decodeRecord(a, pooled);
    EXPECT_EQ(pooled.getRespStatus().getStatusText(), "OK");
    // clear() keeps the stream state and the status code, as a later test shows, so the status is
    // not simply new for the next message. A decode without text has to leave an empty one behind.
    pooled.clear();
    XnlMsg b = wireOf(without);
    decodeRecord(b, pooled);
    EXPECT_EQ(pooled.getRespStatus().getStatusText(), "");
    pooled.clear();
    XnlMsg s = wireOf(withText);
    decodeRecord(s, pooled);
    pooled.clear();
    // Here a state is present and its text has length 0; that has to empty the text just as the
    // refresh did.
    const std::string status = respfix::statusFull();  // a state without text
    XnlMsg c = wireOf(status);
    decodeRecord(c, pooled);
    EXPECT_EQ(pooled.getRespStatus().getStatusText(), "");
  }
}

TEST(RespMsg, UpdateWithResponseStatusIsRefusedThroughAnException) {
  RespMsg m(true);
  m.setRespType(RespMsg::UpdateEnum);
  // Setting even a default status is enough to make the update illegal: what counts is that a
  // status was set, not its values. Neither setter complains, and the error appears first when the
  // message is encoded.
  m.setRespStatus(RespStatus());
  EXPECT_EQ(datafix::errorOf([&] { m.getEncodedBuffer(); }), kStatusInUpdate);
  // The message is unchanged and usable: as a refresh it encodes with its status.
  EXPECT_EQ(m.getRespType(), RespMsg::UpdateEnum);
  // This works without clear(), so the failed attempt must not have left behind an encoded form
  // that the next call would return from the cache.
  m.setRespType(RespMsg::RefreshEnum);
  EXPECT_EQ(wireOf(textOf(m.getEncodedBuffer())).msgBase.mClass, LYNX_MC_REFRESH);
}

TEST(RespMsg, StatusTextGoesOutByReferenceAndComesBackCopied) {
  RespStatus st;
  st.setStreamState(4);
  st.setDataState(2);
  st.setStatusCode(9);
  st.setStatusText("Item not found");
  RespMsg m(true);
  m.setRespType(RespMsg::StatusEnum);
  m.setRespStatus(st);
  XnlMsg out{};
  RespMsgTranslator::internalEncode(&m, out);
  EXPECT_TRUE(flagsOf(out) & LYNX_STATUS_HAS_STATE);
  // Equal pointers mean that the record holds no copy of the text. It is usable only as long as
  // the message lives and its status stays unchanged.
  EXPECT_EQ(out.statusMsg.state.text.data, m.getRespStatus().getStatusText().c_str());
  EXPECT_EQ(str(out.statusMsg.state.text), "Item not found");
  RespMsg back(false);
  {
    // The string ends with this scope, before the text is read. A status text that pointed into
    // these bytes would dangle, even though `back` is in reference mode.
    std::string bytes = textOf(m.getEncodedBuffer());
    back.setEncodedBuffer(own(bytes));
  }
  EXPECT_EQ(back.getRespStatus().getStatusText(), "Item not found");
  EXPECT_EQ(back.getRespStatus().getStatusCode(), 9);
}

TEST(RespMsg, SetPayloadChecksTheTypeAndEmptyPayloadGoesOutAsType0) {
  const unsigned char raw[] = {7, 8, 9};
  data::DataBuffer opaque(true);
  opaque.setBuffer(Buffer(raw, 3), data::DataBuffer::OpaqueEnum);
  // Both payloads are DataBuffers, so the check cannot stop at the class: an opaque buffer is
  // accepted as a payload while one holding an Int32 is refused.
  data::DataBuffer primitive(true);
  primitive.setFromString("5", data::DataBuffer::Int32Enum, 0);
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    RespMsg m(copy);
    EXPECT_EQ(datafix::errorOf([&] { m.setPayload(primitive); }), kBadPayload);
    // The refusal comes before anything is recorded, so the message remains usable and takes the
    // opaque payload next.
    EXPECT_EQ(m.getHintMask(), 0);
    m.setPayload(opaque);
    // In reference mode the message hands back the caller's own object, which must therefore
    // outlive it. In copy mode it is a separate one.
    EXPECT_EQ(&m.getPayload() == &opaque, !copy);
    const std::string bytes = textOf(m.getEncodedBuffer());
    XnlMsg x = wireOf(bytes);
    EXPECT_EQ(x.msgBase.dataFormat, 2);
    // The escapes are octal: \10 is 8 and \11 is 9, matching the raw bytes 7, 8, 9.
    EXPECT_EQ(str(x.msgBase.dataBody), "\7\10\11");
  }
  data::FieldList empty(true);
  RespMsg m(true);
  m.setPayload(empty);
  XnlMsg out{};
  RespMsgTranslator::internalEncode(&m, out);
  // The payload was set and has a class, but without bytes the field list type is not written; a
  // receiver sees the same as for no payload.
  EXPECT_EQ(out.msgBase.dataFormat, 0);
}

TEST(RespMsg, HeaderIsCopiedOrReferredByMode) {
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    Buffer header = own("abc");
    RespMsg m(copy);
    m.setHeader(header);
    // The caller's buffer is changed after it was handed over. A copying message still shows
    // "abc", a referring one follows to "xyz", so in that mode the buffer must outlive the message
    // and be left alone while it is in use.
    header.setFrom(reinterpret_cast<const unsigned char*>("xyz"), 3);
    EXPECT_EQ(textOf(m.getHeader()), copy ? "abc" : "xyz");
    EXPECT_EQ(m.getHintMask(), RespMsg::HeaderFlag);
  }
}

TEST(RespMsg, EncodedFormIsACacheUntilClear) {
  RespMsg m(true);
  m.setMsgModelType(6);
  m.setRespTypeNum(RespMsg::Unsolicited);
  // Kept as a separate string: the pointer comparison alone would miss a second encoding written
  // into the same memory.
  const std::string once = textOf(m.getEncodedBuffer());
  const unsigned char* first = m.getEncodedBuffer().getData();
  // Setters do not drop the encoded form. Once it has been asked for, later changes reach the
  // fields but not the bytes until clear() is called.
  m.setRespTypeNum(RespMsg::Solicited);
  EXPECT_EQ(m.getEncodedBuffer().getData(), first);
  EXPECT_EQ(textOf(m.getEncodedBuffer()), once);
  m.clear();
  EXPECT_EQ(m.getMsgModelType(), 6);  // kept by clear
  m.setRespTypeNum(RespMsg::Solicited);
  // The cached form was unsolicited, so the solicited flag shows that the message was encoded anew
  // after clear().
  EXPECT_EQ(flagsOf(wireOf(textOf(m.getEncodedBuffer()))), LYNX_REFRESH_SOLICITED);
}

TEST(RespMsg, ClearKeepsModelTypeStatusValuesAndPayloadClass) {
  RespStatus st;
  st.setStreamState(3);
  st.setStatusCode(8);
  const std::string fl = datafix::fieldList1();
  data::FieldList payload(true);
  payload.setEncodedBuffer(datafix::borrow(fl));
  RespMsg m(true);
  m.setMsgModelType(9);
  m.setRespStatus(st);
  m.setPayload(payload);
  m.setRespType(RespMsg::UpdateEnum);
  m.clear();
  // The hint mask is emptied while several values stay behind it, so after clear() a getter may
  // still return old data. Code that reads a part has to look at its hint bit first.
  EXPECT_EQ(m.getHintMask(), 0);
  EXPECT_EQ(m.getRespType(), RespMsg::RefreshEnum);
  EXPECT_EQ(m.getMsgModelType(), 9);
  EXPECT_EQ(m.getRespStatus().getStreamState(), 3);
  EXPECT_EQ(m.getRespStatus().getStatusCode(), 8);
  // The payload object stays as an empty field list instead of being removed, so its type alone
  // does not tell whether the message has a payload.
  EXPECT_EQ(data::DataInt::dataTypeOf(m.getPayload()), data::kFieldListType);
  EXPECT_EQ(m.getPayload().getEncodedBuffer().getSize(), 0);
}

TEST(RespMsg, AssignmentTakesCopiesTheCopyModeAndForcesTheTypeNumberBit) {
  RespMsg bare(true);
  RespMsg target(true);
  target = bare;
  // The source never had its type number set and its mask is 0, so the target's mask differs from
  // the source's after an assignment.
  EXPECT_EQ(target.getHintMask(), RespMsg::RespTypeNumFlag);

  const Buffer header = own("HDR");
  const Buffer attached = own("OLD");
  AttribInfo info(true);
  info.setName("ITEM.A");
  RespStatus st;
  st.setStatusText("fine");
  RespMsg source(false);
  source.setHeader(header);
  source.setAttribInfo(info);
  source.setRespStatus(st);
  source.setRespType(RespMsg::StatusEnum);
  RespMsg copyMode(true);
  RespMsg refMode(false);
  // This target already refers to a caller's header, so the assignment has to replace that
  // reference as well as fill a message that owns its parts.
  refMode.setHeader(attached);
  for (RespMsg* m : {&copyMode, &refMode}) {
    *m = source;
    EXPECT_FALSE(m->getCopyMode());
    EXPECT_EQ(textOf(m->getHeader()), "HDR");
    // The target takes over reference mode from the source but still gets parts of its own. It
    // does not point at the caller's objects that the source refers to.
    EXPECT_NE(&m->getHeader(), &header);
    EXPECT_NE(&m->getAttribInfo(), &info);
    EXPECT_EQ(m->getAttribInfo().getName(), "ITEM.A");
    EXPECT_EQ(m->getRespStatus().getStatusText(), "fine");
    EXPECT_EQ(m->getRespType(), RespMsg::StatusEnum);
    EXPECT_EQ(textOf(m->getEncodedBuffer()), textOf(source.getEncodedBuffer()));
  }
  std::unique_ptr<common::Msg> clone(source.clone());
  EXPECT_EQ(textOf(clone->getEncodedBuffer()), textOf(source.getEncodedBuffer()));

  // The source's encoding failure reaches the caller of the assignment.
  RespMsg bad(true);
  bad.setRespType(RespMsg::UpdateEnum);
  bad.setRespStatus(st);
  RespMsg to(true);
  // Assignment needs the source's encoded form, so a combination that the setters accepted can
  // throw here, away from the place where it was made.
  EXPECT_EQ(datafix::errorOf([&] { to = bad; }), kStatusInUpdate);
}

// The key of a decoded wire message into an attribute info: the name and
// name type, the service name taken from the wrapper as an own copy, and
// nothing for a class without a key.
TEST(RespMsg, CommonAttributeFromTheWireKey) {
  const std::string refreshBytes = respfix::refreshFull(), statusBytes = respfix::statusFull();
  XnlMsg refresh = wireOf(refreshBytes);
  AttribInfo named(false);
  // A null wrapper is accepted here; this key has no service id, so no service name is needed from
  // it.
  EXPECT_TRUE(RespMsgTranslator::setCommonAttribute(nullptr, &refresh, named, true));
  EXPECT_EQ(named.getName(), "IBM");
  EXPECT_EQ(named.getNameType(), 1);
  EXPECT_EQ(named.getHintMask(), AttribInfo::NameFlag | AttribInfo::NameTypeFlag);

  XnlMsg status = wireOf(statusBytes);  // key: service id 7 only
  LynxEncodedMsg wrapper(0);
  wrapper.serviceName() = "FEED";
  AttribInfo service(false);
  EXPECT_TRUE(RespMsgTranslator::setCommonAttribute(&wrapper, &status, service, false));
  // serviceName() gives access to the wrapper's own string. Changing it afterwards proves that the
  // attribute info took a copy, although it was created in reference mode.
  wrapper.serviceName() = "GONE";
  EXPECT_EQ(service.getServiceName(), "FEED");
  EXPECT_EQ(service.getHintMask(), AttribInfo::ServiceNameFlag);

  XnlMsg close{};
  close.msgBase.mClass = LYNX_MC_CLOSE;
  AttribInfo none(false);
  EXPECT_FALSE(RespMsgTranslator::setCommonAttribute(&wrapper, &close, none, false));
  EXPECT_EQ(none.getHintMask(), 0);
}

TEST(RespMsg, TranslatorSharesTheWireBytesAndRefusesOtherClasses) {
  const std::string wire = respfix::refreshFull();
  XnlMsg x = wireOf(wire);
  LynxEncodedMsg wrapper(0);
  wrapper.setLynxMsg(&x, false);
  RespMsg m(false);
  ASSERT_TRUE(RespMsgTranslator::decode(&wrapper, &m, true));
  // With the third argument true, the message's encoded form is the received string itself and not
  // a new encoding, so `wire` has to outlive the message. decodeRecord passes false there.
  EXPECT_EQ(m.getEncodedBuffer().getData(), reinterpret_cast<const unsigned char*>(wire.data()));
  EXPECT_EQ(m.getEncodedBuffer().getSize(), static_cast<int>(wire.size()));

  XnlMsg request{};
  request.msgBase.mClass = LYNX_MC_REQUEST;
  LynxEncodedMsg other(0);
  other.setLynxMsg(&request, false);
  RespMsg untouched(true);
  EXPECT_FALSE(RespMsgTranslator::decode(&other, &untouched, false));
  // The class is checked before the message is touched, so a refused decode leaves it as it was.
  EXPECT_EQ(untouched.getHintMask(), 0);
}

// A copying message decoded from a wrapper keeps its own copies: the wire
// bytes may go (ASan sees any read of them).
TEST(RespMsg, CopyModeDecodeOutlivesTheWireBytes) {
  RespMsg m(true);
  {
    // Both the bytes and the decoded record end with this scope, so the checks below read only
    // what the message has copied.
    std::string wire = respfix::refreshFull();
    XnlMsg x = wireOf(wire);
    decodeRecord(x, m);
  }
  EXPECT_EQ(m.getAttribInfo().getName(), "IBM");
  EXPECT_EQ(textOf(m.getHeader()), "\x66\x67");
  EXPECT_EQ(textOf(m.getManifest().getItemGroup()), std::string("\0\1", 2));
  EXPECT_EQ(textOf(m.getPayload().getEncodedBuffer()), datafix::fieldList1());
}

TEST(RespMsg, BytesThatAreNoResponseAreRefused) {
  // The rows are a two-byte stub, a refresh cut to 20 of its 42 bytes although its header length
  // of 32 needs 34, and two whole messages with another class at offset 2, where the fixtures have
  // 2 for refresh, 3 for status and 4 for update. The source line serves as the name of the row in
  // a failure.
  struct Row {
    int line;
    std::string bytes;
  } rows[] = {
      {__LINE__, std::string("\x00\x01", 2)},
      {__LINE__, respfix::refreshFull().substr(0, 20)},
      {__LINE__, [] { std::string s = respfix::refreshFull(); s[2] = 1; return s; }()},
      {__LINE__, [] { std::string s = respfix::refreshFull(); s[2] = 7; return s; }()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    RespMsg m(true);
    // A value set beforehand makes it visible if the refused bytes reset or overwrite the message.
    m.setRespTypeNum(4);
    EXPECT_EQ(datafix::errorOf([&] { m.setEncodedBuffer(own(r.bytes)); }), kBadBytes);
    EXPECT_EQ(m.getHintMask(), RespMsg::RespTypeNumFlag);
    EXPECT_EQ(m.getRespTypeNum(), 4);
    // After a refusal the fields and the encoded form no longer belong together: the fields are
    // the old ones, while the encoded form is the refused bytes.
    EXPECT_EQ(textOf(m.getEncodedBuffer()), r.bytes);  // the copy stays
  }
  RespMsg m(true);
  // An empty buffer is not treated as bad data: nothing is thrown, and the service name passed
  // with it is ignored too.
  m.setEncodedBuffer(Buffer(), "X");  // empty: nothing happens
  EXPECT_EQ(m.getHintMask(), 0);
  EXPECT_EQ(m.getAttribInfo().getServiceName(), "");
}

// setEncodedBuffer again and again on one message, in both modes and across
// classes: every decode refers only into its own copy of the bytes (a part
// of an earlier decode never points into a released copy), and nothing
// leaks (LSan).
TEST(RespMsg, RepeatedSetEncodedBufferNeitherLeaksNorDangles) {
  // The order puts a different class or a message with fewer parts after each entry, so parts left
  // over from the previous decode are there to be read. The loop's modulus has to match the number
  // of entries.
  const std::string wires[] = {respfix::refreshFull(), respfix::statusFull(),
                               respfix::updateFull(), respfix::refreshNoText()};
  for (bool copy : {true, false}) {
    RespMsg m(copy);
    for (int i = 0; i < 200; ++i) {
      const std::string& w = wires[i % 4];
      {
        std::string received = w;
        m.setEncodedBuffer(own(received), "FEED");
      }
      EXPECT_EQ(textOf(m.getEncodedBuffer()), w);
      // Read everything the message shows, whatever its hint bits say.
      volatile size_t n = m.getAttribInfo().getName().length() +
                          m.getAttribInfo().getServiceName().length() +
                          m.getRespStatus().getStatusText().length();
      (void)n;
      // The returned strings are thrown away; making them reads each byte, which is what lets the
      // sanitizer notice a part that points into a released copy.
      textOf(m.getHeader());
      textOf(m.getManifest().getItemGroup());
      textOf(m.getManifest().getPermissionData());
      textOf(m.getPayload().getEncodedBuffer());
    }
  }
}

}  // namespace
}  // namespace message
}  // namespace qmx
