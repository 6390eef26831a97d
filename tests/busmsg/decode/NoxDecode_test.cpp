// Format recognition of received buffers and the walks of bus (Qz) messages,
// the forms carried in them, xrep records and native fields.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "busmsg/qz/NoxQzWalk.h"
#include "busmsg/xrep/NoxXRepWalk.h"
#include "noxcore_test_util.h"

using namespace qmx::nox;

namespace {

using noxcore_test::Bytes;
using noxcore_test::nativeMessage;
using noxcore_test::put32;

// `nul` is false for the names in version 1 xrep records, which are measured by a length in front
// of them.
void putText(Bytes& b, const std::string& s, bool nul = true) {
  b.insert(b.end(), s.begin(), s.end());
  if (nul) b.push_back(0);
}

// ---- bus message builders -------------------------------------------------------

// One bus field; `mark` 0 for a one-byte size, else 121 or 122 with the long
// size counting its own bytes (or not, for the types whose data starts at it).
Bytes qzField(const char* name, uint8_t type, const Bytes& data, uint8_t mark = 0) {
  // qzField("A", 11, be(5, 4)) gives 2 'A' 0, then type 11, size 4 and 0 0 0 5. The name's size
  // counts its NUL, and a field without a name has a single 0 there.
  Bytes f;
  if (name == nullptr) {
    f.push_back(0);
  } else {
    f.push_back(static_cast<uint8_t>(strlen(name) + 1));
    putText(f, name);
  }
  f.push_back(type);
  if (mark == 0) {
    // Callers keep the data below 121 bytes here: 121 and 122 in this place are the marks of the
    // long sizes, and the cast would cut anything above 255.
    f.push_back(static_cast<uint8_t>(data.size()));
  } else if (mark == 121) {
    f.push_back(121);
    // 300 bytes of data give 302, written as 0x01 0x2E.
    const uint32_t v = static_cast<uint32_t>(data.size()) + 2;
    f.push_back(static_cast<uint8_t>(v >> 8));
    f.push_back(static_cast<uint8_t>(v));
  } else {
    f.push_back(122);
    put32(f, static_cast<uint32_t>(data.size()) + 4);
  }
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// The total counts the 8 header bytes. put32 writes the most significant byte first, which the
// tests that patch single bytes of a message rely on.
Bytes busMessage(const Bytes& fields) {
  Bytes b;
  put32(b, static_cast<uint32_t>(fields.size()) + 8);
  put32(b, 0x9955EEAA);
  b.insert(b.end(), fields.begin(), fields.end());
  return b;
}

// A nested bus message as the data of a type-1 field with the "z" mark: the
// data starts at the nested message's own size.
Bytes qzNested(const char* name, const Bytes& fields) {
  // No separate size follows the mark: the nested message's leading total, which counts its own
  // four bytes, is just what mark 122 calls for.
  Bytes f;
  f.push_back(static_cast<uint8_t>(strlen(name) + 1));
  putText(f, name);
  f.push_back(1);
  f.push_back(122);
  const Bytes nested = busMessage(fields);
  f.insert(f.end(), nested.begin(), nested.end());
  return f;
}

// Takes the low `n` bytes of `v`, highest first. A negative number cast to uint64_t keeps its
// two's complement that way: -5 in 4 bytes is FF FF FF FB.
Bytes be(uint64_t v, int n) {
  Bytes b;
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

Bytes beDouble(double d) {
  uint64_t bits;
  memcpy(&bits, &d, 8);
  return be(bits, 8);
}

Bytes beFloat(float f) {
  uint32_t bits;
  memcpy(&bits, &f, 4);
  return be(bits, 4);
}

// A received buffer held in exactly-sized memory, unpacked with its length.
struct Received {
  // Leaving `given` out passes the true size. A 0 is passed on as it stands and means that the
  // length is unknown to the caller.
  explicit Received(const Bytes& bytes, uint32_t given = UINT32_MAX,
                    NoxMsg_type arg = NOXMSG_TYPE_RECOGNISE)
      : buf(bytes.begin(), bytes.end()) {
    msg.given_length = given == UINT32_MAX ? static_cast<uint32_t>(buf.size()) : given;
    rc = msg.UnPack(nullptr, nullptr, buf.data(), arg);
  }
  // `msg` points into this buffer, so the buffer is declared before it and is destroyed after it.
  std::vector<char> buf;
  NoxMsg msg;
  NoxErr rc;
};

// ---- recognition ------------------------------------------------------------------

TEST(NoxDecodeType, RecognisesEveryFormatByItsBytes) {
  // The native header takes 9 bytes, so 20 bytes of body make 29, which is where `end` must lie.
  Bytes native20 = nativeMessage(Bytes(20, 0));
  Bytes vodad;
  // The magic, a body length of 4 and four bytes of body: 12 bytes in all, with a capacity of 4.
  put32(vodad, 0x11111112);
  put32(vodad, 4);
  put32(vodad, 0);
  // This format brings no size of its own: the capacity is the given length, 40, and with a given
  // length of 0 the same bytes are refused.
  Bytes kform = {0x7E, 0x7E};
  kform.resize(40);
  const Bytes qz = busMessage(qzField("A", 11, be(5, 4)));
  // The name of the first field alone decides whether a bus message counts as plain, as carrying
  // native fields or as carrying a LUME form.
  const Bytes nativeBus = busMessage(qzField("_NOXMSG", 3, nativeMessage({})));
  const Bytes vodadBus = busMessage(qzField("_VODAD", 3, vodad));
  const Bytes vodadLonger = busMessage(qzField("_VODADX", 3, vodad));
  Bytes xrep2 = {0, 0, 0x30, 0x39, 0, 0, 0, 0, 0, 0, 0, 0};
  // The total of 30 stands at offset 12; the 24-byte header leaves a capacity of 6.
  put32(xrep2, 30);
  xrep2.resize(30);
  Bytes xrep1 = xrep2;
  // Byte 7 tells the versions apart: 0 reads as version 2, 1 as version 1.
  xrep1[7] = 1;
  // Starts with FS but is no Tline record: still tried as the others (xrep).
  Bytes fsXrep = xrep2;
  fsXrep[0] = 0x1C;

  // `line` goes into the trace, so a failure names the row it came from.
  struct Row {
    int line;
    Bytes bytes;
    uint32_t given;  // UINT32_MAX: the buffer's size
    NoxMsg_type arg;
    int code;
    uint32_t format;
    uint32_t capacity;
    size_t endOffset;
    uint8_t version;
    NoxMsg_memory memory;
  };
  // With a given length of 0 the native message is taken at its header's word; with 28 of its 29
  // bytes it is refused with code 2. A native version of 3 has a code of its own, 3.
  const Row rows[] = {
      {__LINE__, native20, UINT32_MAX, NOXMSG_TYPE_RECOGNISE, 0, NOXMSG_FMT_NATIVE, 20, 29, 1,
       NOXMSG_DYNAMIC},
      {__LINE__, native20, 0, NOXMSG_TYPE_RECOGNISE, 0, NOXMSG_FMT_NATIVE, 20, 29, 1,
       NOXMSG_DYNAMIC},
      {__LINE__, native20, 28, NOXMSG_TYPE_RECOGNISE, 2, 0, 0, 0, 0, NOXMSG_DYNAMIC},
      {__LINE__, nativeMessage({}, 2), UINT32_MAX, NOXMSG_TYPE_RECOGNISE, 0, NOXMSG_FMT_NATIVE, 0,
       9, 2, NOXMSG_DYNAMIC},
      {__LINE__, nativeMessage({}, 3), UINT32_MAX, NOXMSG_TYPE_RECOGNISE, 3, 0, 0, 0, 0,
       NOXMSG_DYNAMIC},
      {__LINE__, vodad, UINT32_MAX, NOXMSG_TYPE_RECOGNISE, 0, NOXMSG_FMT_VODAD, 4, 12, 1,
       NOXMSG_STATIC},
      {__LINE__, kform, UINT32_MAX, NOXMSG_TYPE_RECOGNISE, 0, NOXMSG_FMT_KFORM, 40, 40, 1,
       NOXMSG_STATIC},
      {__LINE__, kform, 0, NOXMSG_TYPE_RECOGNISE, 2, 0, 0, 0, 0, NOXMSG_DYNAMIC},
      {__LINE__, qz, UINT32_MAX, NOXMSG_TYPE_RECOGNISE, 0, NOXMSG_FMT_QZ,
       static_cast<uint32_t>(qz.size() - 8), qz.size(), 1, NOXMSG_STATIC},
      {__LINE__, nativeBus, UINT32_MAX, NOXMSG_TYPE_RECOGNISE, 0, NOXMSG_FMT_NATIVE_BUS,
       static_cast<uint32_t>(nativeBus.size() - 8), nativeBus.size(), 1, NOXMSG_STATIC},
      {__LINE__, vodadBus, UINT32_MAX, NOXMSG_TYPE_RECOGNISE, 0, NOXMSG_FMT_VODAD_BUS,
       static_cast<uint32_t>(vodadBus.size() - 8), vodadBus.size(), 1, NOXMSG_STATIC},
      // the comparison includes the NUL: "_VODADX" is a plain bus message
      {__LINE__, vodadLonger, UINT32_MAX, NOXMSG_TYPE_RECOGNISE, 0, NOXMSG_FMT_QZ,
       static_cast<uint32_t>(vodadLonger.size() - 8), vodadLonger.size(), 1, NOXMSG_STATIC},
      {__LINE__, xrep2, UINT32_MAX, NOXMSG_TYPE_RECOGNISE, 0, NOXMSG_FMT_XREP, 6, 30, 2,
       NOXMSG_STATIC},
      {__LINE__, xrep1, UINT32_MAX, NOXMSG_TYPE_RECOGNISE, 0, NOXMSG_FMT_XREP, 6, 30, 1,
       NOXMSG_STATIC},
      {__LINE__, fsXrep, UINT32_MAX, NOXMSG_TYPE_RECOGNISE, 0, NOXMSG_FMT_XREP, 6, 30, 2,
       NOXMSG_STATIC},
      {__LINE__, Bytes{'a', 'b', 'c'}, UINT32_MAX, NOXMSG_TYPE_ANSI, 0, NOXMSG_FMT_ANSI_PAGE, 3, 3,
       1, NOXMSG_STATIC},
      {__LINE__, Bytes(16, 0x55), UINT32_MAX, NOXMSG_TYPE_RECOGNISE, 2, 0, 0, 0, 0, NOXMSG_DYNAMIC},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Received rx(r.bytes, r.given, r.arg);
    EXPECT_EQ(rx.rc.errCode, r.code);
    // A refused buffer must leave no start pointer or capacity behind that a caller might go on to
    // walk.
    if (r.code != 0) {
      EXPECT_EQ(rx.msg.start, nullptr);
      EXPECT_EQ(rx.msg.capacity, 0u);
      continue;
    }
    EXPECT_EQ(rx.msg.format, r.format);
    EXPECT_EQ(rx.msg.capacity, r.capacity);
    EXPECT_EQ(rx.msg.end, rx.buf.data() + r.endOffset);
    EXPECT_EQ(rx.msg.read_version, r.version);
    EXPECT_EQ(rx.msg.version, r.version);
    EXPECT_EQ(rx.msg.memory, r.memory);
    EXPECT_EQ(rx.msg.wire_image, 1);
    // These two formats take their capacity from given_length, which must read 0 once it has been
    // used.
    if (r.format == NOXMSG_FMT_KFORM || r.format == NOXMSG_FMT_ANSI_PAGE) {
      EXPECT_EQ(rx.msg.given_length, 0u);
    }
  }
}

TEST(NoxDecodeType, RefusesRecordsLongerThanTheBytesGiven) {
  const Bytes qz = busMessage(qzField("A", 11, be(5, 4)));
  Bytes shortBus(qz.begin(), qz.end() - 1);  // header claims one byte more
  Bytes tinyBus = qz;
  tinyBus[3] = 7;  // total below its own header
  Bytes xrep = {0, 0, 0x30, 0x39, 0, 0, 0, 0, 0, 0, 0, 0};
  put32(xrep, 100);
  xrep.resize(40);
  Bytes tinyXrep = xrep;
  // Bytes 12 to 15 hold the total, and 23 is one less than the 24-byte header.
  tinyXrep[15] = 23;  // total below its own header
  tinyXrep[14] = 0;
  Bytes vodad;
  put32(vodad, 0x11111112);
  // Claims 50 bytes of body, while the buffer ends right after these 8 bytes.
  put32(vodad, 50);
  for (const Bytes* b : {&shortBus, &tinyBus, &xrep, &tinyXrep, &vodad}) {
    SCOPED_TRACE(b - &shortBus);
    Received rx(*b);
    EXPECT_EQ(rx.rc.errCode, NoxMsg_NotNoxMsg);
  }
  // With fewer bytes than a header the magic is not even read.
  for (size_t n : {1u, 3u, 7u, 15u}) {
    SCOPED_TRACE(n);
    Received rx(Bytes(n, 0x11));
    EXPECT_EQ(rx.rc.errCode, NoxMsg_NotNoxMsg);
  }
}

// Received bytes go through UnPackReceived: an empty datagram must not count as
// "length unknown", which would trust the header of whatever lies behind it.
TEST(NoxDecodeType, ReceivedBytesAreNeverReadPastTheirLength) {
  const Bytes qz = busMessage(qzField("A", 11, be(5, 4)));
  std::vector<char> behind(qz.begin(), qz.end());  // a whole message right at the pointer
  NoxMsg empty;
  EXPECT_EQ(empty.UnPackReceived(behind.data(), 0).errCode, NoxMsg_NotNoxMsg);
  NoxMsg none;
  EXPECT_FALSE(none.UnPackReceived(nullptr, behind.size()).ok());
  // The same bytes pass with their full length, so the refusals around this one come from the
  // length or the pointer, not from the content.
  NoxMsg whole;
  ASSERT_TRUE(whole.UnPackReceived(behind.data(), behind.size()).ok());
  NoxMsg cut;
  EXPECT_EQ(cut.UnPackReceived(behind.data(), behind.size() - 1).errCode, NoxMsg_NotNoxMsg);
}

// ---- bus (Qz) messages ------------------------------------------------------------

TEST(NoxQzWalk, DecodesEveryBusType) {
  // The checks below walk the fields in this order, so a field added here needs its step there.
  // The type byte gives the class and the size gives the width: type 11 reads as i32 with 4 bytes
  // and as i64 with 8.
  Bytes fields;
  for (const Bytes& f : {
           qzField("I", 11, be(static_cast<uint64_t>(-5), 4)), qzField("U", 12, be(0xBEEF, 2)),
           qzField("B", 9, be(1, 1)), qzField("L", 11, be(static_cast<uint64_t>(-7), 8)),
           qzField("R", 13, beDouble(1.5)), qzField("F", 13, beFloat(-2.25f)),
           qzField("P", 10, {0x1F, 0x90}), qzField("A", 10, {127, 0, 0, 1}),
           qzField("S", 8, {'h', 'i', 0}), qzField("O", 7, {1, 2, 3}), qzField("X", 99, {9}),
           qzField(nullptr, 8, {'n', 0}), qzField("Y", 8, Bytes(300, 'y'), 121),
           qzField("T", 2, {5, 6, 7, 8}, 121),  // data starts at the length bytes
       })
    fields.insert(fields.end(), f.begin(), f.end());
  Received rx(busMessage(fields));
  ASSERT_TRUE(rx.rc.ok());

  NoxField f;
  std::vector<std::string> names;
  ASSERT_TRUE(f.First(&rx.msg).ok());
  EXPECT_STREQ(f.name, "I");
  // Counts the NUL, as the name's size on the wire does.
  EXPECT_EQ(f.name_length, 2u);
  EXPECT_EQ(f.value.type, NOXMSG_INT);
  EXPECT_EQ(f.value.size, 4u);
  EXPECT_EQ(f.value.val.i32, -5);
  EXPECT_EQ(f.hint.type, NOXMSG_NODATA);
  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.type, NOXMSG_UINT);
  EXPECT_EQ(f.value.val.u16, 0xBEEF);
  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.type, NOXMSG_BOOLEAN);
  EXPECT_EQ(f.value.val.u8, 1);
  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.val.i64, -7);
  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.type, NOXMSG_REAL);
  EXPECT_EQ(f.value.val.f64, 1.5);
  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.size, 4u);
  EXPECT_EQ(f.value.val.f32, -2.25f);
  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.type, NOXMSG_IPDATA);
  EXPECT_EQ(memcmp(f.value.val.bytes, "\x1F\x90", 2), 0);  // network order kept
  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(memcmp(f.value.val.bytes, "\x7F\x00\x00\x01", 4), 0);
  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.type, NOXMSG_STRING);
  EXPECT_STREQ(f.value.val.ptr, "hi");
  EXPECT_EQ(f.value.size, 3u);
  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.type, NOXMSG_OPAQUE);
  EXPECT_EQ(memcmp(f.value.val.ptr, "\1\2\3", 3), 0);
  ASSERT_TRUE(f.Next().ok());
  // An unknown bus type is no error: the field reads as NOXMSG_NODATA, its raw bytes stay
  // reachable through value.data, and the walk goes on.
  EXPECT_EQ(f.value.type, NOXMSG_NODATA);
  EXPECT_EQ(f.value.data[0], 9);
  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.name, nullptr);
  EXPECT_EQ(f.name_length, 0u);
  ASSERT_TRUE(f.Next().ok());
  EXPECT_STREQ(f.name, "Y");
  EXPECT_EQ(f.value.size, 300u);
  EXPECT_EQ(f.value.val.ptr[0], 'y');
  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.type, NOXMSG_OPAQUE);
  EXPECT_EQ(f.value.size, 6u);  // the two length bytes and four data bytes
  EXPECT_EQ(f.value.val.ptr[2], 5);
  // NoxMsg_FirstNext is the normal end of a walk; a broken field gives NoxMsg_BadArgument instead.
  EXPECT_EQ(f.Next().errCode, NoxMsg_FirstNext);
}

TEST(NoxQzWalk, NestedMessageIsWalkedInPlace) {
  Bytes fields = qzNested("M", qzField("N", 11, be(7, 1)));
  const Bytes tail = qzField("Z", 12, be(3, 1));
  fields.insert(fields.end(), tail.begin(), tail.end());
  Received rx(busMessage(fields));
  ASSERT_TRUE(rx.rc.ok());
  NoxField f;
  ASSERT_TRUE(f.First(&rx.msg).ok());
  ASSERT_EQ(f.value.type, NOXMSG_MESSAGE);
  // The field owns the nested NoxMsg object, so the inner walk is finished before `f` moves on.
  EXPECT_EQ(f.value.owned, 1);
  // The offset below is made up of 8 bytes of bus header, 3 for the name's size, 'M' and NUL, and
  // 2 for type and mark.
  NoxMsg* nested = f.value.val.msg;
  // The data starts at the nested message's own 4-byte size.
  EXPECT_EQ(nested->start, rx.buf.data() + 8 + 3 + 2);
  EXPECT_EQ(nested->format, NOXMSG_FMT_QZ);
  NoxField inner;
  ASSERT_TRUE(inner.First(nested).ok());
  EXPECT_STREQ(inner.name, "N");
  EXPECT_EQ(inner.value.val.i8, 7);
  EXPECT_EQ(inner.Next().errCode, NoxMsg_FirstNext);
  ASSERT_TRUE(f.Next().ok());
  EXPECT_STREQ(f.name, "Z");
}

TEST(NoxQzWalk, BadFieldsEndTheWalkWithoutReadingPastTheMessage) {
  struct Row {
    int line;
    Bytes badField;
    bool fits;  // the field's bytes fit: only its value is refused
  };
  // The rows marked false announce more than is there: 50 bytes of data with one present, a name
  // of 9 with two present, a two-byte size with one byte left, a nested message of 200.
  const Row rows[] = {
      {__LINE__, qzField("I", 11, be(1, 3)), true},       // an integer of three bytes
      {__LINE__, qzField("R", 13, be(1, 2)), true},       // a real of two bytes
      {__LINE__, qzField("P", 10, be(1, 3)), true},       // an address of three bytes
      {__LINE__, Bytes{2, 'S', 0, 8, 50, 'a'}, false},    // data past the end
      {__LINE__, Bytes{9, 'S', 0}, false},                // name past the end
      {__LINE__, Bytes{0, 8, 121, 0xFF}, false},          // long size cut off
      {__LINE__, Bytes{0, 1, 122, 0, 0, 0, 200}, false},  // nested message past the end
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // A good field comes first, so that First succeeds and it is Next that meets the bad one.
    Bytes fields = qzField("G", 12, be(1, 1));
    fields.insert(fields.end(), r.badField.begin(), r.badField.end());
    Received rx(busMessage(fields));
    ASSERT_TRUE(rx.rc.ok());
    NoxField f;
    ASSERT_TRUE(f.First(&rx.msg).ok());
    // The broken field is reported once. After that the walk counts as ended, so a caller's loop
    // stops instead of meeting the same field again.
    EXPECT_EQ(f.Next().errCode, NoxMsg_BadArgument);
    EXPECT_EQ(f.next, nullptr);
    EXPECT_EQ(f.Next().errCode, NoxMsg_FirstNext);
    // Measuring stops at a field that does not fit; one whose value alone is
    // wrong is measured to the message's end.
    const NoxMsgWalker* w = NoxMsgP::Walker(NOXMSG_FMT_QZ);
    char* second = w->next(&rx.msg, rx.msg.First());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(w->next(&rx.msg, second), r.fits ? rx.msg.end : nullptr);
    if (!r.fits) {
      // In the row that announces 50 bytes the name "S" is complete, and still it must not match,
      // because the field as a whole does not fit.
      EXPECT_NE(w->nameCmp(&rx.msg, second, "S", 2), 0);
    }
  }
}

TEST(NoxQzWalk, NameComparison) {
  Received rx(busMessage(qzField("BID", 11, be(1, 1))));
  const NoxMsgWalker* w = NoxMsgP::Walker(NOXMSG_FMT_QZ);
  char* p = rx.msg.First();
  EXPECT_EQ(w->nameCmp(&rx.msg, p, "BID", 4), 0);
  EXPECT_NE(w->nameCmp(&rx.msg, p, "BID", 3), 0);  // length must count the NUL
  EXPECT_NE(w->nameCmp(&rx.msg, p, "ASK", 4), 0);
}

TEST(NoxQzWalk, CarriedNativeFieldsAndLumeForms) {
  NoxField a("A", NOXMSG_UINT, 1, "\x05");
  NoxField s("S", NOXMSG_STRING, 0, "text");
  const Bytes native = nativeMessage(noxcore_test::packBody({&a, &s}));
  Received rx(busMessage(qzField("_NOXMSG", 3, native)));
  ASSERT_EQ(rx.msg.format, NOXMSG_FMT_NATIVE_BUS);
  NoxField f;
  ASSERT_TRUE(f.First(&rx.msg).ok());
  // The walk enters the carried message directly: the first field is A, not the _NOXMSG field
  // around it.
  EXPECT_STREQ(f.name, "A");
  EXPECT_EQ(f.value.val.u8, 5);
  ASSERT_TRUE(f.Next().ok());
  EXPECT_STREQ(f.value.val.ptr, "text");
  EXPECT_EQ(f.Next().errCode, NoxMsg_FirstNext);
  const NoxMsgWalker* w = NoxMsgP::Walker(NOXMSG_FMT_NATIVE_BUS);
  EXPECT_EQ(w->nameCmp(&rx.msg, rx.msg.First(), "A", 2), 0);

  // A carried LUME form whose first field is not opaque has no first field.
  Received notOpaque(busMessage(qzField("_VODAD", 8, {'x', 0})));
  // Recognition goes by the name only, so a string field called _VODAD still gives this format; it
  // is FirstQzField that insists on opaque data.
  ASSERT_EQ(notOpaque.msg.format, NOXMSG_FMT_VODAD_BUS);
  EXPECT_EQ(NoxMsgP::FirstQzField(&notOpaque.msg, notOpaque.msg.start), nullptr);
  Bytes vodad;
  put32(vodad, 0x11111112);
  put32(vodad, 0);
  Received opaque(busMessage(qzField("_VODAD", 3, vodad)));
  // 8 bytes of bus header, 8 for the name's size and "_VODAD" with its NUL, 2 for type and size.
  EXPECT_EQ(NoxMsgP::FirstQzField(&opaque.msg, opaque.msg.start), opaque.buf.data() + 8 + 8 + 2);
  // A carried native message too short for its header has no fields.
  Received shortNative(busMessage(qzField("_NOXMSG", 3, {0xCE, 0x13})));
  EXPECT_EQ(shortNative.msg.First(), nullptr);
}

TEST(NoxQzWalk, DefaultChannelServesBothSides) {
  // A made-up address that is only compared here and never followed.
  auto* channel = reinterpret_cast<NoxChannels*>(0x1000);
  LUME_SetDefaultChannel(channel);
  EXPECT_EQ(LUME_GetSubscribeChannel(), channel);
  EXPECT_EQ(LUME_GetPublishChannel(), channel);
  // Clears the shared default again, so that no later test finds the made-up pointer.
  LUME_SetDefaultChannel(nullptr);
  EXPECT_EQ(LUME_GetSubscribeChannel(), nullptr);
  EXPECT_EQ(LUME_GetPublishChannel(), nullptr);
}

// ---- xrep records -------------------------------------------------------------

Bytes xrepField(int version, uint32_t hash, uint32_t type, const Bytes& value,
                const std::string& name = "") {
  Bytes f;
  put32(f, hash);
  put32(f, type);
  // The length counts the field's own header: 16 bytes in version 2, 20 plus the name in version
  // 1. A four-byte value named "abc" gives 20 + 3 + 4 = 27.
  put32(f, (version == 1 ? 20 + static_cast<uint32_t>(name.size()) : 16) +
               static_cast<uint32_t>(value.size()));
  put32(f, 0);
  if (version == 1) {
    put32(f, static_cast<uint32_t>(name.size()));
    putText(f, name, false);
  }
  f.insert(f.end(), value.begin(), value.end());
  return f;
}

Bytes xrepRecord(int version, const Bytes& fields) {
  Bytes r = {0, 0, 0x30, 0x39};
  put32(r, version == 2 ? 0 : 1);
  put32(r, 0);
  // The total stands at offset 12 and counts the record's 24-byte header, so a record without
  // fields says 24.
  put32(r, 24 + static_cast<uint32_t>(fields.size()));
  put32(r, 0);
  put32(r, 0);
  r.insert(r.end(), fields.begin(), fields.end());
  return r;
}

TEST(NoxXRepWalk, VersionTwoFieldsAreNamedByTheirHash) {
  // A list value is a count followed by that many NUL-terminated strings.
  Bytes list;
  put32(list, 2);
  putText(list, "x");
  putText(list, "y");
  // An opaque value carries its own four-byte count, which the size read back, 3, leaves out.
  Bytes opaque;
  put32(opaque, 3);
  opaque.insert(opaque.end(), {7, 8, 9});
  Bytes fields;
  for (const Bytes& f :
       {xrepField(2, 12345, 1, be(static_cast<uint64_t>(-2), 4)), xrepField(2, 1, 3, beDouble(2.5)),
        xrepField(2, 2, 4, {'a', 'b', 0, 'z'}), xrepField(2, 3, 5, opaque),
        xrepField(2, 4, 10, list), xrepField(2, 5, 7, {1, 2, 3, 4}), xrepField(2, 6, 1, be(9, 4))})
    fields.insert(fields.end(), f.begin(), f.end());
  Received rx(xrepRecord(2, fields));
  ASSERT_TRUE(rx.rc.ok());
  ASSERT_EQ(rx.msg.format, NOXMSG_FMT_XREP);

  NoxField f;
  ASSERT_TRUE(f.First(&rx.msg).ok());
  // Version 2 fields carry no name, so the hash itself, written in decimal, stands in for it.
  EXPECT_STREQ(f.name, "12345");
  EXPECT_EQ(f.value.type, NOXMSG_INT);
  EXPECT_EQ(f.value.size, 4u);
  EXPECT_EQ(f.value.val.i32, -2);
  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.type, NOXMSG_REAL);
  EXPECT_EQ(f.value.val.f64, 2.5);
  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.type, NOXMSG_STRING);
  // The text ends at its first NUL: the 'z' behind it is dropped, and the size of 3 counts 'a',
  // 'b' and the NUL.
  EXPECT_STREQ(f.value.val.ptr, "ab");
  EXPECT_EQ(f.value.size, 3u);
  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.type, NOXMSG_OPAQUE);
  EXPECT_EQ(f.value.size, 3u);
  // The escapes are octal: bytes 7, 8 and 9.
  EXPECT_EQ(memcmp(f.value.val.ptr, "\7\10\11", 3), 0);
  ASSERT_TRUE(f.Next().ok());
  ASSERT_EQ(f.value.type, NOXMSG_MESSAGE);
  NoxMsg* nested = f.value.val.msg;
  // The list is presented as a message whose fields are named by their position, so the field's
  // size is the packed size of that message.
  EXPECT_EQ(f.value.size, nested->PackSize(&f));
  NoxField e;
  ASSERT_TRUE(e.First(nested).ok());
  EXPECT_STREQ(e.name, "0");
  EXPECT_STREQ(e.value.val.ptr, "x");
  ASSERT_TRUE(e.Next().ok());
  EXPECT_STREQ(e.name, "1");
  EXPECT_STREQ(e.value.val.ptr, "y");
  EXPECT_EQ(e.Next().errCode, NoxMsg_FirstNext);
  ASSERT_TRUE(f.Next().ok());
  EXPECT_STREQ(f.name, "5");
  EXPECT_EQ(f.value.type, NOXMSG_NODATA);
  EXPECT_EQ(f.value.size, 0u);
  ASSERT_TRUE(f.Next().ok());  // the walk goes on after an unknown type
  EXPECT_EQ(f.value.val.i32, 9);
  EXPECT_EQ(f.Next().errCode, NoxMsg_FirstNext);
}

TEST(NoxXRepWalk, VersionOneFieldsCarryTheirNames) {
  Bytes fields = xrepField(1, 1634657, 1, be(4, 4), "abc");
  const Bytes second = xrepField(1, 99, 4, {'v', 0}, "Nm");
  fields.insert(fields.end(), second.begin(), second.end());
  Received rx(xrepRecord(1, fields));
  ASSERT_TRUE(rx.rc.ok());
  NoxField f;
  ASSERT_TRUE(f.First(&rx.msg).ok());
  EXPECT_STREQ(f.name, "abc");
  // Unlike the name length of a bus field, this one leaves out the NUL.
  EXPECT_EQ(f.name_length, 3u);
  ASSERT_TRUE(f.Next().ok());
  // In the record "Nm" is followed directly by the value's 'v', with no NUL between them, so the
  // name cannot simply be read in place: it would run on as "Nmv".
  EXPECT_STREQ(f.name, "Nm");
  EXPECT_STREQ(f.value.val.ptr, "v");
}

TEST(NoxXRepWalk, NameLookupUsesTheSelectedHash) {
  // One name hashed in two ways, so that the selected function decides which of the two fields
  // matches it.
  Bytes fields = xrepField(2, NoxMsg::XRepNameHash_V3("Bid"), 1, be(1, 4));
  const Bytes v4 = xrepField(2, NoxMsg::XRepNameHash_V4("Bid"), 1, be(2, 4));
  fields.insert(fields.end(), v4.begin(), v4.end());
  Received rx(xrepRecord(2, fields));
  const NoxMsgWalker* w = NoxMsgP::Walker(NOXMSG_FMT_XREP);
  char* first = rx.msg.First();
  char* second = w->next(&rx.msg, first);
  ASSERT_NE(second, nullptr);

  EXPECT_EQ(w->nameCmp(&rx.msg, first, "bid", 4), 0);  // V3 ignores case
  EXPECT_NE(w->nameCmp(&rx.msg, second, "bid", 4), 0);

  // The selection is static and outlasts this test, so V3 is put back at the end; otherwise later
  // lookups in the process would go on hashing with V4.
  ASSERT_EQ(NoxMsg::SetXRepHashFunc(NoxMsg::XRepNameHash_V4), NoxMsg_OK);
  first = rx.msg.First();  // a new walk computes the hash anew
  EXPECT_NE(w->nameCmp(&rx.msg, first, "Bid", 4), 0);
  EXPECT_EQ(w->nameCmp(&rx.msg, second, "Bid", 4), 0);
  EXPECT_EQ(NoxMsg::SetXRepHashFunc(nullptr), NoxMsg_BadArgument);
  ASSERT_EQ(NoxMsg::SetXRepHashFunc(NoxMsg::XRepNameHash_V3), NoxMsg_OK);
}

TEST(NoxXRepWalk, FieldsThatDoNotFitEndTheWalk) {
  // Bytes 8 to 11 hold the field's length. A walk that accepted 0 would never move past this
  // field.
  Bytes zeroLength = xrepField(2, 1, 7, {});
  zeroLength[8] = zeroLength[9] = zeroLength[10] = zeroLength[11] = 0;
  Bytes tooLong = xrepField(2, 1, 1, be(1, 4));
  // Raises the length from 20 to 200, far beyond the record.
  tooLong[11] = 200;
  Bytes shortList;
  // Announces five strings where only one follows.
  put32(shortList, 5);
  putText(shortList, "x");
  // The last three have correct lengths and only their values are wrong: a text without a NUL, a
  // list short of its count and a real of four bytes.
  for (const Bytes& bad : {zeroLength, tooLong, xrepField(2, 1, 4, {'a', 'b'}),
                           xrepField(2, 1, 10, shortList), xrepField(2, 1, 3, be(1, 4))}) {
    Bytes fields = xrepField(2, 7, 1, be(1, 4));
    fields.insert(fields.end(), bad.begin(), bad.end());
    Received rx(xrepRecord(2, fields));
    ASSERT_TRUE(rx.rc.ok());
    NoxField f;
    ASSERT_TRUE(f.First(&rx.msg).ok());
    EXPECT_EQ(f.Next().errCode, NoxMsg_BadArgument);
    EXPECT_EQ(f.Next().errCode, NoxMsg_FirstNext);
    EXPECT_EQ(NoxMsgP::NextXRepField(&rx.msg, f.position), nullptr);
  }
}

// ---- native layout --------------------------------------------------------------

TEST(NoxNativeWalk, NextFieldStaysInsideTheMessage) {
  NoxField a("A", NOXMSG_UINT, 1, "\x05");
  NoxField arr("R", NOXMSG_ARRAY, 6, "\0\1\0\2\0\3", NOXMSG_UINT, 2, nullptr);
  // 300 bytes are more than a single byte can count, so the walk also meets a field with a larger
  // size.
  const std::string big(300, 'o');
  NoxField opq("O", NOXMSG_OPAQUE, 300, big.c_str());
  a.tline_fid = 7;
  const Bytes body = noxcore_test::packBody({&a, &arr, &opq});
  ASSERT_FALSE(body.empty());
  Received rx(nativeMessage(body));
  char* p = rx.msg.First();
  int fields = 0;
  while (p != nullptr && p < rx.msg.end) {
    ++fields;
    p = NoxMsgP::NextNoxField(&rx.msg, p);
  }
  // The walk must also land exactly on `end`; a null `p` would mean that a field was refused on
  // the way.
  EXPECT_EQ(fields, 3);
  EXPECT_EQ(p, rx.msg.end);

  // Every cut inside a field leaves a last field whose end lies beyond: refused.
  for (size_t cut = 1; cut < body.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A packs to 10 bytes and R to 13, so these two cuts leave whole fields only. Changing the
    // fields above changes these numbers.
    if (cut == 10 || cut == 23) continue;  // between fields
    // The header is written for the cut body and agrees with it, so it is left to the field walk
    // to notice the cut.
    Received part(nativeMessage(Bytes(body.begin(), body.begin() + cut)));
    char* q = part.msg.First();
    while (q != nullptr && q < part.msg.end) {
      char* n = NoxMsgP::NextNoxField(&part.msg, q);
      ASSERT_TRUE(n == nullptr || n <= part.msg.end);
      q = n;
    }
    EXPECT_NE(q, part.msg.end) << "a cut field was measured as complete";
  }
}

TEST(NoxNativeWalk, NameComparison) {
  NoxField a("Name", NOXMSG_UINT, 1, "\x05");
  Received rx(nativeMessage(noxcore_test::packBody({&a})));
  const NoxMsgWalker* w = NoxMsgP::Walker(NOXMSG_FMT_NATIVE);
  char* p = rx.msg.First();
  // The 5 counts the NUL. With 4 the letters agree and the name still does not match.
  EXPECT_EQ(w->nameCmp(&rx.msg, p, "Name", 5), 0);
  EXPECT_NE(w->nameCmp(&rx.msg, p, "Name", 4), 0);
  EXPECT_NE(w->nameCmp(&rx.msg, p, "Nome", 5), 0);
  // An ANSI page image never matches a name.
  EXPECT_NE(NoxMsgP::Walker(NOXMSG_FMT_ANSI_PAGE)->nameCmp(&rx.msg, p, "Name", 5), 0);
  // Formats without a walker have no row.
  EXPECT_EQ(NoxMsgP::Walker(0x12345678), nullptr);
}

}  // namespace
