// Generic message: hand-written wire bytes decoded field by field, encode and
// decode round trips, the encoded-form cache, copy and reference mode,
// assignment and clone, and the refusals.
#include "data/message/GenericMsg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../ContainerFixtures.h"
#include "../DataTestUtil.h"
#include "GenericFixtures.h"
#include "data/DataBuffer.h"
#include "data/DataInt.h"
#include "data/DataTypes.h"
#include "data/ElementList.h"
#include "data/FieldList.h"
#include "data/NoData.h"
#include "data/message/LynxEncodedMsg.h"
#include "data/message/MsgInt.h"

namespace qmx {
namespace message {
namespace {

using common::Buffer;
using common::Data;
using data::DataInt;

// The tests work on the message from both ends: setters followed by getEncodedBuffer(), whose
// bytes are read back through GenericMsg or plain lynxDecodeMsg(), and ready bytes given to
// setEncodedBuffer() or the translator. Several loops run with copy true and false, since the mode
// decides whether a part handed to a setter is copied or attached. Refusals are compared by their
// whole text, so a changed wording fails a test just as a missing exception does. Decoded XnlMsg
// records point into the strings they came from, which therefore stay alive as named locals.
const char kBadBytes[] =
    "Data passed in method GenericMsg::setEncodedBuffer() has invalid data format.";
const char kBadPayload[] =
    "Data passed in method GenericMsg::setPayload() has invalid data format.";
const char kBadEncode[] =
    "The method GenericMsg::getEncodedBuffer() is called from invalid/incomplete message";

// Uses pointer and length, so zero bytes inside wire data are kept; reading it as a C string would
// stop at the first byte of a message that starts with 00.
std::string textOf(const Buffer& b) {
  return std::string(reinterpret_cast<const char*>(b.getData()), static_cast<size_t>(b.getSize()));
}

// The returned Buffer has to hold its own copy: one caller passes the temporary from
// genericFull(), which is gone before the buffer is used.
Buffer own(const std::string& s) {
  return Buffer(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
}

TEST(GenericMsg, NewMessageStartsEmptyAtModelTypeZero) {
  GenericMsg m(true);
  EXPECT_EQ(m.getMsgType(), 3);
  EXPECT_EQ(m.getMsgModelType(), 0);
  EXPECT_EQ(m.getMajorVersion(), 14);
  EXPECT_EQ(m.getMinorVersion(), 0);
  EXPECT_EQ(m.getHintMask(), 0);
  EXPECT_EQ(m.getIndicationMask(), 0);
  // Without a payload the getter still returns an object, of the no-data type. Presence is told by
  // PayloadFlag, not by the getter.
  EXPECT_EQ(DataInt::dataTypeOf(m.getPayload()), data::kNoDataType);
}

// Hand-written bytes: every field the message takes, compared one by one.
TEST(GenericMsg, HandWrittenBytesDecodeFieldByField) {
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    GenericMsg m(copy);
    const std::string wire = genfix::genericFull();
    m.setEncodedBuffer(own(wire));
    EXPECT_EQ(m.getMsgModelType(), 6);
    // The wire flags 0x2D (0x01, 0x04, 0x08, 0x20) account for four of these bits. PayloadFlag has
    // no bit among them and follows from the payload itself.
    EXPECT_EQ(m.getHintMask(), GenericMsg::AttribInfoFlag | GenericMsg::SeqNumFlag |
                                   GenericMsg::SecondarySeqNumFlag | GenericMsg::HeaderFlag |
                                   GenericMsg::PayloadFlag);
    EXPECT_EQ(m.getSeqNum(), 5u);
    EXPECT_EQ(m.getSecondarySeqNum(), 6u);
    EXPECT_EQ(textOf(m.getHeader()), "\x66\x67");
    const AttribInfo& a = m.getAttribInfo();
    EXPECT_EQ(a.getHintMask(), AttribInfo::NameFlag);
    EXPECT_EQ(a.getName(), "IBM");
    const Data& p = m.getPayload();
    EXPECT_EQ(DataInt::dataTypeOf(p), data::kFieldListType);
    EXPECT_EQ(textOf(p.getEncodedBuffer()), datafix::fieldList1());
    // The cast relies on the type compared above. The count 1 is the list's single entry, id 22
    // with the value 12 34.
    EXPECT_EQ(static_cast<const data::FieldList&>(p).getStandardDataCount(), 1u);
    EXPECT_EQ(textOf(m.getEncodedBuffer()), wire);  // the received bytes are the encoded form
    EXPECT_EQ(m.getIndicationMask(), 0);            // flag 0x10 is not read back
  }
}

TEST(GenericMsg, BytesThatAreNoGenericMessageAreRefusedAndKept) {
  struct Row {
    int line;
    std::string bytes;
  };
  // The explicit length 2 keeps the leading zero byte; without it the string would be empty, and
  // an empty buffer is ignored instead of refused. The withClass rows differ from a good message
  // in byte 2 alone, so their refusal comes from the class.
  const Row rows[] = {
      {__LINE__, std::string("\x00\x01", 2)},                   // a header cut short
      {__LINE__, genfix::withClass(genfix::genericFull(), 2)},  // a refresh's class
      {__LINE__, genfix::withClass(genfix::genericFull(), 1)},  // a request's class
      {__LINE__, genfix::withClass(genfix::genericFull(), 0)},  // no class
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    GenericMsg m(true);
    m.setSeqNum(1);
    EXPECT_EQ(datafix::errorOf([&] { m.setEncodedBuffer(own(r.bytes)); }), kBadBytes);
    // The refused bytes stay behind as the encoded form, while the decoded fields keep their
    // earlier state: the sequence number flag is still set and the model type is still 0. After
    // catching the exception, a non-empty encoded buffer is no sign that decoding worked.
    EXPECT_EQ(textOf(m.getEncodedBuffer()), r.bytes);
    EXPECT_EQ(m.getHintMask(), GenericMsg::SeqNumFlag);
    EXPECT_EQ(m.getMsgModelType(), 0);
  }
  GenericMsg m(true);
  m.setEncodedBuffer(Buffer());  // empty: nothing at all happens
  EXPECT_EQ(m.getHintMask(), 0);
}

// The decoded name points into the message's own copy of the bytes: the
// caller's buffer may go at once (ASan sees any read of it).
TEST(GenericMsg, DecodedMessageOutlivesTheCallersBytes) {
  // Reference mode attaches the parts given to setters, but received bytes are held by the message
  // in that mode as well.
  for (bool copy : {true, false}) {
    GenericMsg m(copy);
    {
      Buffer wire = own(genfix::genericFull());
      m.setEncodedBuffer(wire);
    }
    EXPECT_EQ(m.getAttribInfo().getName(), "IBM");
    EXPECT_EQ(textOf(m.getPayload().getEncodedBuffer()), datafix::fieldList1());
  }
}

// A copy-mode message with every part set (the info and header given here are
// temporaries, so only a copying message may take them).
GenericMsg built(const data::FieldList& payload, const Data& attrib) {
  GenericMsg m(true);
  // 128 lies above the range of a signed byte, so a sign extension on the way would come back as
  // -128 in the round trip.
  m.setMsgModelType(128);
  AttribInfo info(true);
  info.setName("ITEM.A");
  info.setNameType(2);
  info.setServiceName("FEED");
  info.setIdentifier(-9);
  info.setFilter(0x11);
  info.setAttrib(attrib);
  // The message copies the info at this call, so the info must be complete by now; a later change
  // to it would not reach the message.
  m.setAttribInfo(info);
  m.setSeqNum(77);
  m.setSecondarySeqNum(78);
  m.setHeader(own("HDR"));
  m.setPayload(payload);
  m.setIndicationMask(1);
  return m;
}

TEST(GenericMsg, EncodeThenDecodeIntoAClearedMessageRoundTrips) {
  // Both strings are declared before the lists that borrow their bytes, and so are destroyed after
  // them.
  const std::string fl = datafix::fieldList2();
  const std::string el = datafix::elementListGood();
  data::FieldList payload(true);
  payload.setEncodedBuffer(datafix::borrow(fl));
  data::ElementList attrib(true);
  attrib.setEncodedBuffer(datafix::borrow(el));
  GenericMsg m = built(payload, attrib);
  const Buffer& encoded = m.getEncodedBuffer();
  ASSERT_GT(encoded.getSize(), 0);

  GenericMsg back(true);
  // The message is used and cleared before decoding, so the round trip covers a reused message and
  // not just a new one.
  back.setSeqNum(1);
  back.clear();
  back.setEncodedBuffer(encoded);
  EXPECT_EQ(back.getMsgModelType(), 128);
  EXPECT_EQ(back.getHintMask(), m.getHintMask());
  EXPECT_EQ(back.getSeqNum(), 77u);
  EXPECT_EQ(back.getSecondarySeqNum(), 78u);
  EXPECT_EQ(textOf(back.getHeader()), "HDR");
  const AttribInfo& a = back.getAttribInfo();
  EXPECT_EQ(a.getName(), "ITEM.A");
  EXPECT_EQ(a.getNameType(), 2);
  EXPECT_EQ(a.getIdentifier(), -9);
  EXPECT_EQ(a.getFilter(), 0x11u);
  EXPECT_EQ(DataInt::dataTypeOf(a.getAttrib()), data::kElementListType);
  EXPECT_EQ(textOf(a.getAttrib().getEncodedBuffer()), el);
  EXPECT_EQ(DataInt::dataTypeOf(back.getPayload()), data::kFieldListType);
  EXPECT_EQ(textOf(back.getPayload().getEncodedBuffer()), fl);
  // The documented losses: the service name (only its id travels) and the
  // indication mask.
  EXPECT_TRUE(a.getServiceName().empty());
  // The flag is set although the name is empty, so code that reads a decoded message cannot take
  // the flag as proof that there is a name.
  EXPECT_TRUE(a.getHintMask() & AttribInfo::ServiceNameFlag);
  EXPECT_EQ(back.getIndicationMask(), 0);
  // The indication went out as flag 0x10 all the same.
  LynxEncodedMsg seen(0);
  XnlMsg x{};
  // XnlBuffer takes a non-const pointer, hence the casts; the record then points into m's encoded
  // buffer, and m must not be cleared while x is in use.
  XnlBuffer in{static_cast<uint32_t>(encoded.getSize()),
               reinterpret_cast<char*>(const_cast<unsigned char*>(encoded.getData()))};
  ASSERT_EQ(lynxDecodeMsg(&x, &in), 0);
  EXPECT_TRUE(x.genericMsg.genericFlags & 0x10);
  EXPECT_EQ(x.msgBase.streamId, 0);
}

TEST(GenericMsg, EncodedFormIsACacheUntilClear) {
  GenericMsg m(true);
  m.setMsgModelType(6);
  const Buffer& first = m.getEncodedBuffer();
  // A string copy is kept because first refers to the message's own buffer, which may change when
  // the message is encoded again after clear().
  const std::string once = textOf(first);
  XnlMsg x{};
  XnlBuffer in{static_cast<uint32_t>(once.size()), const_cast<char*>(once.data())};
  ASSERT_EQ(lynxDecodeMsg(&x, &in), 0);
  EXPECT_EQ(x.msgBase.mClass, LYNX_MC_GENERIC);
  EXPECT_EQ(x.msgBase.mType, 6);
  EXPECT_EQ(x.genericMsg.genericFlags, 0);
  EXPECT_EQ(x.msgBase.dataFormat, 0);

  // Setting a part after encoding changes the part but not the cached bytes. To send a changed
  // message, call clear() and then set the parts again; the model type alone need not be repeated.
  m.setHeader(own("H"));
  EXPECT_EQ(textOf(m.getEncodedBuffer()), once);  // not encoded again
  m.clear();
  EXPECT_EQ(m.getMsgModelType(), 6);  // clear keeps the model type
  m.setHeader(own("H"));
  EXPECT_NE(textOf(m.getEncodedBuffer()), once);
}

// Parts present but empty still go out: the codec alone leaves a key without
// flags and an empty extended header to its caller.
TEST(GenericMsg, EmptyAttribInfoAndHeaderEncodeAsPresent) {
  GenericMsg m(true);
  m.setAttribInfo(AttribInfo(true));
  m.setHeader(Buffer());
  // Presence comes from the setter having been called, not from the content. The key goes out with
  // its presence bit and key flags 0, the header with its bit and length 0, so a receiver can tell
  // empty from absent.
  const std::string bytes = textOf(m.getEncodedBuffer());
  XnlMsg x{};
  XnlBuffer in{static_cast<uint32_t>(bytes.size()), const_cast<char*>(bytes.data())};
  ASSERT_EQ(lynxDecodeMsg(&x, &in), 0);
  EXPECT_TRUE(x.genericMsg.genericFlags & LYNX_GENERIC_HAS_KEY);
  EXPECT_EQ(x.genericMsg.genericKey.flags, 0);
  EXPECT_TRUE(x.genericMsg.genericFlags & LYNX_GENERIC_HAS_EXTENDED_HEADER);
  EXPECT_EQ(x.genericMsg.extendedHeader.length, 0u);
}

TEST(GenericMsg, SetPayloadChecksTypeAndFollowsTheCopyMode) {
  const unsigned char raw[] = {7, 8, 9};
  data::DataBuffer opaque(true);
  opaque.setBuffer(Buffer(raw, 3), data::DataBuffer::OpaqueEnum);
  data::DataBuffer primitive(true);
  primitive.setFromString("5", data::DataBuffer::Int32Enum, 0);
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    GenericMsg m(copy);
    // A DataBuffer holding a single Int32 is refused, while the opaque one below is accepted: the
    // check looks at the buffer type and not just at the class. It comes before any change, so the
    // mask stays 0.
    EXPECT_EQ(datafix::errorOf([&] { m.setPayload(primitive); }), kBadPayload);
    EXPECT_EQ(m.getHintMask(), 0);
    m.setPayload(opaque);
    // Reference mode returns the caller's very object and copy mode a different one, so the
    // addresses are equal exactly when copy is false.
    EXPECT_EQ(&m.getPayload() == &opaque, !copy);
    // The opaque payload goes out as container type 2 in either mode.
    const std::string bytes = textOf(m.getEncodedBuffer());
    XnlMsg x{};
    XnlBuffer in{static_cast<uint32_t>(bytes.size()), const_cast<char*>(bytes.data())};
    ASSERT_EQ(lynxDecodeMsg(&x, &in), 0);
    EXPECT_EQ(x.msgBase.dataFormat, 2);
    // The escapes are octal: \10 is 8 and \11 is 9, which matches raw.
    EXPECT_EQ(std::string(x.msgBase.dataBody.data, x.msgBase.dataBody.length), "\7\10\11");
  }
  std::string fl = datafix::fieldList1();
  data::FieldList list(false);
  list.setEncodedBuffer(datafix::borrow(fl));
  GenericMsg copying(true);
  copying.setPayload(list);
  GenericMsg referring(false);
  referring.setPayload(list);
  // Changes the field value from 12 34 to 12 00 in place. The length stays the same, so the
  // borrowed pointer remains valid; the copying message still shows 34, while the referring one
  // reads the new 00.
  fl[7] = 0x00;
  EXPECT_EQ(textOf(copying.getPayload().getEncodedBuffer()), datafix::fieldList1());
  EXPECT_EQ(textOf(referring.getPayload().getEncodedBuffer()), fl);
}

TEST(GenericMsg, AssignmentAndCloneCopyPartsAndTheEncodedForm) {
  const std::string fl = datafix::fieldList1();
  data::FieldList payload(false);
  payload.setEncodedBuffer(datafix::borrow(fl));
  AttribInfo info(true);
  info.setName("ITEM.A");
  const Buffer header = own("HDR");
  // The source keeps references to info, header and payload, so they are declared before it and
  // outlive it.
  GenericMsg source(false);  // everything attached
  source.setAttribInfo(info);
  source.setHeader(header);
  source.setPayload(payload);
  source.setSeqNum(77);
  source.setIndicationMask(1);
  std::unique_ptr<common::Msg> copy(source.clone());
  auto& c = static_cast<GenericMsg&>(*copy);
  EXPECT_EQ(c.getSeqNum(), 77u);
  EXPECT_EQ(c.getHintMask(), source.getHintMask());
  // The indication mask is not read back from wire bytes, so a clone made by decoding the encoded
  // form would show 0 here. It has to be copied as a field.
  EXPECT_EQ(c.getIndicationMask(), 1);
  EXPECT_EQ(c.getAttribInfo().getName(), "ITEM.A");
  EXPECT_NE(&c.getAttribInfo(), &info);  // own copies
  EXPECT_NE(&c.getHeader(), &header);
  EXPECT_EQ(textOf(c.getHeader()), "HDR");
  EXPECT_NE(&c.getPayload(), &payload);
  EXPECT_EQ(textOf(c.getPayload().getEncodedBuffer()), fl);
  EXPECT_EQ(textOf(c.getEncodedBuffer()), textOf(source.getEncodedBuffer()));
  // The clone takes over reference mode although its present parts are its own copies, so a
  // payload set on it later is attached, not copied.
  EXPECT_FALSE(c.getCopyMode());
}

TEST(GenericMsg, CloneOfAMessageThatCannotEncodeRaises) {
  GenericMsg m(true);
  std::string longHeader(300, 'h');  // the wire header is at most 255 bytes
  // The setter accepts the 300 bytes without complaint; the failure appears once the message is
  // encoded.
  m.setHeader(own(longHeader));
  EXPECT_EQ(datafix::errorOf([&] { m.getEncodedBuffer(); }), kBadEncode);
  // A clone carries the encoded form too, so clone() has to encode first and passes on the same
  // refusal.
  EXPECT_EQ(datafix::errorOf([&] { std::unique_ptr<common::Msg> c(m.clone()); }), kBadEncode);
}

TEST(GenericMsg, TranslatorDecodesAWrappedMessageAndSharesItsBytes) {
  const std::string wire = genfix::genericFull();
  XnlMsg x{};
  XnlBuffer in{static_cast<uint32_t>(wire.size()), const_cast<char*>(wire.data())};
  ASSERT_EQ(lynxDecodeMsg(&x, &in), 0);
  LynxEncodedMsg wrapper(0);
  wrapper.setLynxMsg(&x, false);
  wrapper.serviceName() = "FEED";
  GenericMsg m(false);
  ASSERT_TRUE(GenericMsgTranslator::decode(&wrapper, &m, true));
  // Unlike setEncodedBuffer(), decoding through the wrapper copies nothing: the message, its name
  // and its payload point into wire, which must outlive all three.
  EXPECT_EQ(m.getEncodedBuffer().getData(), reinterpret_cast<const unsigned char*>(wire.data()));
  EXPECT_EQ(m.getAttribInfo().getName().data(), wire.data() + genfix::kNameOffset);
  EXPECT_EQ(m.getPayload().getEncodedBuffer().getData(),
            reinterpret_cast<const unsigned char*>(wire.data()) + genfix::kPayloadOffset);

  // Another class is not read as generic fields.
  XnlMsg refresh{};
  refresh.msgBase.mClass = LYNX_MC_REFRESH;
  LynxEncodedMsg other(0);
  other.setLynxMsg(&refresh, false);
  GenericMsg untouched(true);
  // Here a wrong class is reported by the return value and not by an exception, so the caller must
  // test the result before reading the message.
  EXPECT_FALSE(GenericMsgTranslator::decode(&other, &untouched, false));
  EXPECT_EQ(untouched.getHintMask(), 0);
}

TEST(GenericMsg, RefusedPayloadTypeKeepsWhatWasDecodedBefore) {
  GenericMsg m(true);
  std::string wire = genfix::genericFull();
  // Replaces the container type 04 with 12, a format the morph refuses; the rest of the message
  // stays well formed.
  wire[genfix::kContainerTypeOffset] = 12;
  EXPECT_EQ(datafix::errorOf([&] { m.setEncodedBuffer(own(wire)); }),
            "Unsupported functionality in class [FieldList] in method ['shallowMorph']");
  // Nothing is rolled back: the sequence number and the key were stored before the payload was
  // refused and stay readable. A caller that catches the exception holds a partly filled message,
  // and the clear PayloadFlag is what shows it.
  EXPECT_EQ(m.getSeqNum(), 5u);
  EXPECT_EQ(m.getAttribInfo().getName(), "IBM");
  EXPECT_FALSE(m.getHintMask() & GenericMsg::PayloadFlag);
}

}  // namespace
}  // namespace message
}  // namespace qmx
