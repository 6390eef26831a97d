// The native wire format: exact bytes of packed fields and messages, field
// round trips, and decoding of damaged or truncated buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "busmsg/msg/NoxMsg.h"
#include "noxcore_test_util.h"

using namespace qmx::nox;

using noxcore_test::Bytes;
using noxcore_test::hex;
using noxcore_test::nativeMessage;
using noxcore_test::packBody;

namespace {

std::string packedField(NoxField& f) { return hex(packBody({&f})); }

TEST(NoxCorePack, FieldBytes) {
  uint8_t five = 5;
  NoxField a("A", NOXMSG_UINT, 1, &five);
  EXPECT_EQ(packedField(a), "02 41 00 06 01 05");
  EXPECT_EQ(hex(nativeMessage(packBody({&a}))), "CE 13 AA 1F 01 00 00 00 06 02 41 00 06 01 05");

  a.tline_fid = 7;
  EXPECT_EQ(packedField(a), "02 41 00 26 01 05 00 00 00 07");
  a.tline_fid = 0;
  a.dict_fid = -1;  // the dictionary identifier when there is no Tline one
  EXPECT_EQ(packedField(a), "02 41 00 26 01 05 FF FF FF FF");

  NoxMsg empty;
  NoxField m("M", NOXMSG_MESSAGE, 0, &empty);
  EXPECT_EQ(packedField(m), "02 4D 00 81 00 00 00 00");

  std::string op255(255, 'o'), op256(256, 'o');
  NoxField o1("O", NOXMSG_OPAQUE, 255, op255.data());
  EXPECT_EQ(packedField(o1).substr(0, 17), "02 4F 00 03 FF 6F");
  NoxField o2("O", NOXMSG_OPAQUE, 256, op256.data());
  EXPECT_EQ(packedField(o2).substr(0, 26), "02 4F 00 83 00 00 01 00 6F");

  int16_t minus2 = -2;
  NoxField noName(nullptr, NOXMSG_INT, 2, &minus2);
  EXPECT_EQ(packedField(noName), "00 05 02 FF FE");

  uint16_t elems[3] = {1, 0x0203, 0xFFFF};
  NoxField arr("R", NOXMSG_ARRAY, 6, elems, NOXMSG_UINT, 2, nullptr);
  EXPECT_EQ(packedField(arr), "02 52 00 48 06 00 01 02 03 FF FF 06 02");

  NoxField part("P", NOXMSG_PARTIAL, 2, "xy", NOXMSG_UINT, 300, nullptr);
  EXPECT_EQ(packedField(part), "02 50 00 49 02 78 79 86 00 00 01 2C");

  double d = 1.5;
  uint32_t hintVal = 0x01020304;
  NoxField withHint("D", NOXMSG_REAL, 8, &d, NOXMSG_UINT, 4, &hintVal);
  EXPECT_EQ(packedField(withHint), "02 44 00 47 08 3F F8 00 00 00 00 00 00 06 04 01 02 03 04");

  uint8_t ip[4] = {10, 0, 0, 1};
  NoxField addr("IP", NOXMSG_IPDATA, 4, ip);
  EXPECT_EQ(packedField(addr), "03 49 50 00 0A 04 0A 00 00 01");

  // The longest name the length byte holds: 254 characters and the NUL.
  std::string n254(254, 'n');
  NoxField longest(n254.c_str(), NOXMSG_UINT, 1, &five);
  Bytes b = packBody({&longest});
  ASSERT_EQ(b.size(), 1u + 255 + 3);
  EXPECT_EQ(b[0], 255);
  EXPECT_EQ(b[254], 'n');  // 254 characters
  EXPECT_EQ(b[255], 0);    // and the NUL
}

// A name longer than the length byte holds is refused wherever a field is
// packed or added, never cut to 254 characters (cut, it names another
// field: on the bus, another subject). 254 characters pass whole.
TEST(NoxCorePack, ANameTooLongForItsLengthByteIsRefusedNotCut) {
  const uint32_t v = 7;
  const char wire[4] = {0, 0, 0, 7};
  for (const size_t length : {size_t{254}, size_t{255}, size_t{256}, size_t{300}}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    const bool fits = length <= 254;

    NoxField f(name.c_str(), NOXMSG_UINT, 4, &v);
    char buf[600];
    EXPECT_EQ(f.Pack(nullptr, buf).ok(), fits);
    EXPECT_EQ(packBody({&f}).empty(), !fits);

    // Each way a named field is added: refused with code 1 and the message
    // left as it was, or added with the whole name.
    NoxMsg m;
    m.Append("first", v);
    const std::vector<char> before(m.start, m.end);
    char* value = const_cast<char*>(wire);
    char* none = nullptr;
    const NoxErr results[] = {
        m.Append(name.c_str(), v),
        m.Append(name.c_str(), "text"),
        m.Append(name.c_str(), NOXMSG_OPAQUE, 4, wire, NOXMSG_UINT, 4, &v),
        m.Insert(0, name.c_str(), v),
        m.AppendFast(name.c_str(), NoxField::NameLength(name.c_str()), NOXMSG_UINT, 4, value,
                     NOXMSG_NODATA, 0, none),
    };
    for (const NoxErr& r : results) EXPECT_EQ(r.errCode, fits ? 0 : NoxMsg_BadArgument);
    if (!fits) {
      EXPECT_EQ(std::vector<char>(m.start, m.end), before);
      EXPECT_EQ(m.Find(name.substr(0, 254).c_str()), nullptr);
    } else {
      EXPECT_NE(m.Find(name.c_str()), nullptr);
    }
    // Update of a field by that name, and a rename to it.
    NoxMsg r;
    r.Append("old", v);
    EXPECT_EQ(r.Rename("old", name.c_str()).errCode, fits ? 0 : NoxMsg_BadArgument);
    EXPECT_EQ(r.Find(fits ? name.c_str() : "old") != nullptr, true);
    EXPECT_EQ(r.Update(name.c_str(), v).ok(), fits);
  }
}

TEST(NoxCorePack, StandaloneFieldRoundTrip) {
  uint32_t v = 42;
  NoxField f("count", NOXMSG_UINT, 4, &v);
  char buf[64];
  ASSERT_TRUE(f.Pack(nullptr, buf).ok());
  EXPECT_EQ(hex(buf, buf + 5), "CE 13 AA 1E 01");
  EXPECT_EQ(f.position, buf);
  EXPECT_EQ(f.next, buf + 5 + 1 + 6 + 2 + 4);

  NoxField g;
  ASSERT_TRUE(g.UnPack(nullptr, buf).ok());
  EXPECT_STREQ(g.name, "count");
  EXPECT_EQ(g.value.val.u32, 42u);

  f.dict_fid = 3;
  ASSERT_TRUE(f.Pack(nullptr, buf).ok());
  EXPECT_EQ(static_cast<uint8_t>(buf[4]), 2);  // version 2 with an identifier
  ASSERT_TRUE(g.UnPack(buf, 64).ok());
  EXPECT_EQ(g.dict_fid, 3);

  struct Row {
    int line;
    uint8_t b0, b4;
    int code;
  };
  const Row rows[] = {
      {__LINE__, 0xCE, 1, 0},  // as packed
      {__LINE__, 0xCF, 1, 2},  // bad magic
      {__LINE__, 0xCE, 3, 3},  // version above 2
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    buf[0] = static_cast<char>(r.b0);
    buf[4] = static_cast<char>(r.b4);
    EXPECT_EQ(g.UnPack(buf, 64).errCode, r.code);
  }
  EXPECT_EQ(g.UnPack(buf, 4), NoxErr(3, 1));  // shorter than the field header
  EXPECT_EQ(g.UnPack(nullptr, nullptr), NoxErr(3, 1));
}

// Every value type survives pack and decode.
TEST(NoxCorePack, ValueRoundTrips) {
  int8_t i1 = -100;
  int16_t i2 = -30000;
  int32_t i4 = -2000000000;
  int64_t i8 = INT64_MIN + 5;
  uint64_t u8 = UINT64_MAX - 1;
  float f4 = -0.25f;
  double f8 = 1e300;
  uint8_t b1 = 1;
  uint8_t port[2] = {0x1F, 0x90};
  const char* text = "text";
  double elems[2] = {1.5, -2.5};
  NoxField fields[] = {
      {"i1", NOXMSG_INT, 1, &i1},
      {"i2", NOXMSG_INT, 2, &i2},
      {"i4", NOXMSG_INT, 4, &i4},
      {"i8", NOXMSG_INT, 8, &i8},
      {"u8", NOXMSG_UINT, 8, &u8},
      {"f4", NOXMSG_REAL, 4, &f4},
      {"f8", NOXMSG_REAL, 8, &f8},
      {"b1", NOXMSG_BOOLEAN, 1, &b1},
      {"ip", NOXMSG_IPDATA, 2, port},
      {"s", NOXMSG_STRING, 0, text},
      {"o", NOXMSG_OPAQUE, 3, "\x01\x00\x02"},
      {"a", NOXMSG_ARRAY, 16, elems, NOXMSG_REAL, 8, nullptr},
  };
  std::vector<NoxField*> ptrs;
  for (NoxField& f : fields) {
    ASSERT_TRUE(f.error.ok()) << f.name;
    ptrs.push_back(&f);
  }
  Bytes wire = nativeMessage(packBody(ptrs));
  NoxMsg msg;
  msg.given_length = static_cast<uint32_t>(wire.size());
  ASSERT_TRUE(msg.UnPack(nullptr, nullptr, reinterpret_cast<char*>(wire.data())).ok());
  NoxField g;
  NoxErr e = g.First(&msg);
  for (NoxField& f : fields) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(e.ok());
    EXPECT_STREQ(g.name, f.name);
    EXPECT_EQ(g.value.type, f.value.type);
    EXPECT_EQ(g.value.size, f.value.size);
    if (f.value.type == NOXMSG_STRING || f.value.type == NOXMSG_OPAQUE ||
        f.value.type == NOXMSG_ARRAY)
      EXPECT_EQ(memcmp(g.value.val.ptr, f.value.val.ptr, f.value.size), 0);
    else
      EXPECT_EQ(memcmp(g.value.val.bytes, f.value.val.bytes, f.value.size), 0);
    e = g.Next();
  }
  EXPECT_EQ(e, NoxErr(3, 11));
}

// One field's value and hint decoded from bytes: each type's size rule, the
// long size form, hints (none, ordinary, array element, slice offset), the
// identifier, names-only decoding and every way to run out of bytes.
TEST(NoxCorePack, OneValueDecodeTable) {
  constexpr int kRefused = -1;
  struct Row {
    int line;
    Bytes body;  // the field after the standalone header, nameless
    uint8_t namesOnly;
    int type;  // kRefused: the field is refused (code 1)
    uint32_t size;
    int hintType;
    uint32_t hintSize;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, {0, 0x06, 1, 5},                      0, NOXMSG_UINT, 1, NOXMSG_NODATA, 0},
      {__LINE__, {0, 0x04, 1, 1},                      0, NOXMSG_BOOLEAN, 1, NOXMSG_NODATA, 0},
      {__LINE__, {0, 0x05, 3, 1, 2, 3},                0, kRefused},  // no 3-byte integer
      {__LINE__, {0, 0x07, 2, 1, 2},                   0, kRefused},  // no 2-byte real
      {__LINE__, {0, 0x0A, 3, 1, 2, 3},                0, kRefused},  // no 3-byte address
      {__LINE__, {0, 0x0A, 2, 0x1F, 0x90},             0, NOXMSG_IPDATA, 2, NOXMSG_NODATA, 0},
      {__LINE__, {0, 0x00, 0},                         0, kRefused},  // no data
      {__LINE__, {0, 0x0B, 0},                         0, kRefused},  // an UnPack format code
      {__LINE__, {0, 0x0D, 0},                         0, kRefused},  // beyond the types
      {__LINE__, {0, 0x83, 0, 0, 0, 2, 'a', 'b'},      0, NOXMSG_OPAQUE, 2, NOXMSG_NODATA, 0},
      {__LINE__, {0, 0x83, 0, 0, 0},                   0, kRefused},  // long size cut short
      {__LINE__, {0, 0x03, 5, 'a'},                    0, kRefused},  // bytes cut short
      {__LINE__, {0, 0x03},                            0, kRefused},  // size byte missing
      {__LINE__, {0, 0x08, 2, 0, 1},                   0, kRefused},  // array without element type
      {__LINE__, {0, 0x08, 2, 0, 1},                   1, NOXMSG_ARRAY, 2, NOXMSG_NODATA, 0},
      {__LINE__, {0, 0x48, 4, 0, 1, 0, 2, 6, 2},       0, NOXMSG_ARRAY, 4, NOXMSG_UINT, 2},
      {__LINE__, {0, 0x48, 3, 0, 1, 0, 6, 3},          0, kRefused},  // no 3-byte element
      {__LINE__, {0, 0x48, 3, 0, 1, 0, 6, 3},          1, NOXMSG_ARRAY, 3, NOXMSG_UINT, 3},
      {__LINE__, {0, 0x46, 1, 5, 8, 2, 0, 1},          0, kRefused},  // an array as hint
      {__LINE__, {0, 0x49, 2, 'x', 'y', 0x86, 0, 0, 1, 0x2C}, 0, NOXMSG_PARTIAL, 2, NOXMSG_UINT, 300},
      {__LINE__, {0, 0x46, 1, 5, 2, 2, 'h', 0},        0, NOXMSG_UINT, 1, NOXMSG_STRING, 2},
      {__LINE__, {0, 0x46, 1, 5, 6},                   0, kRefused},  // hint cut short
      {__LINE__, {0, 0x46, 1, 5, 5, 3, 1, 2, 3},       0, kRefused},  // hint of a bad size
      {__LINE__, {0, 0x46, 1, 5, 5, 3, 1, 2, 3},       1, NOXMSG_UINT, 1, NOXMSG_INT, 3},
      {__LINE__, {0, 0x26, 1, 5, 0, 0, 0, 7},          0, NOXMSG_UINT, 1, NOXMSG_NODATA, 0},
      {__LINE__, {0, 0x26, 1, 5, 0, 0},                0, kRefused},  // identifier cut short
      {__LINE__, {0, 0x02, 3, 'a', 'b', 0},            1, NOXMSG_STRING, 3, NOXMSG_NODATA, 0},
      {__LINE__, {0, 0x01, 4, 0, 0x06, 1, 5},          0, NOXMSG_MESSAGE, 4, NOXMSG_NODATA, 0},
      {__LINE__, {0, 0x01, 4, 0, 0x06, 1, 5},          1, NOXMSG_MESSAGE, 4, NOXMSG_NODATA, 0},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Bytes buf = {0xCE, 0x13, 0xAA, 0x1E, 0x01};
    buf.insert(buf.end(), r.body.begin(), r.body.end());
    std::unique_ptr<char[]> exact(new char[buf.size()]);  // ASan sees any read past it
    memcpy(exact.get(), buf.data(), buf.size());
    NoxField f;
    f.names_only = r.namesOnly;
    NoxErr e = f.UnPack(exact.get(), static_cast<uint32_t>(buf.size()));
    if (r.type == kRefused) {
      EXPECT_EQ(e, NoxErr(3, 1));
      EXPECT_EQ(f.next, nullptr);
      continue;
    }
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(f.value.type, r.type);
    EXPECT_EQ(f.value.size, r.size);
    EXPECT_EQ(f.hint.type, r.hintType);
    EXPECT_EQ(f.hint.size, r.hintSize);
    EXPECT_EQ(f.next, exact.get() + buf.size());  // every byte of the field used
    if (r.namesOnly) continue;
    switch (r.type) {
      case NOXMSG_UINT:
        EXPECT_EQ(f.value.val.u8, 5);
        EXPECT_EQ(f.dict_fid, r.body[1] & 0x20 ? 7 : 0);
        break;
      case NOXMSG_ARRAY:
        EXPECT_EQ(f.NumEntries(), 2u);
        EXPECT_EQ(f.value.owned, 1);
        break;
      case NOXMSG_PARTIAL:
        EXPECT_EQ(f.Offset(), 300u);
        EXPECT_EQ(std::string(f.value.val.ptr, 2), "xy");
        break;
      case NOXMSG_MESSAGE: {
        ASSERT_NE(f.value.val.msg, nullptr);
        EXPECT_EQ(f.value.owned, 1);
        NoxField inner;
        ASSERT_TRUE(inner.First(f.value.val.msg).ok());
        EXPECT_EQ(inner.value.val.u8, 5);
        break;
      }
      default:
        break;
    }
  }
}

TEST(NoxCorePack, DecodedArrayIsConvertedAndOwned) {
  uint16_t elems[3] = {7, 8, 0x0102};
  NoxField arr("R", NOXMSG_ARRAY, 6, elems, NOXMSG_UINT, 2, nullptr);
  Bytes wire = nativeMessage(packBody({&arr}));
  NoxMsg msg;
  msg.given_length = static_cast<uint32_t>(wire.size());
  ASSERT_TRUE(msg.UnPack(nullptr, nullptr, reinterpret_cast<char*>(wire.data())).ok());
  NoxField g;
  ASSERT_TRUE(g.First(&msg).ok());
  EXPECT_EQ(g.NumEntries(), 3u);
  EXPECT_EQ(g.EntryType(), NOXMSG_UINT);
  EXPECT_EQ(g.value.owned, 1);
  uint16_t got[3];
  memcpy(got, g.value.val.ptr, 6);
  EXPECT_EQ(got[2], 0x0102);
  EXPECT_EQ(g.hint.data, nullptr);
}

TEST(NoxCorePack, RefusedFieldWritesNothing) {
  uint32_t v = 1;
  NoxMsg nested;
  NoxField grown("M", NOXMSG_MESSAGE, 0, &nested);
  char body[16] = {2, 'X', 0, 6, 1, 1};
  nested.start = nested.caller_buffer = body;  // changed after the field took its size
  nested.end = body + 6;
  nested.memory = NOXMSG_FIXED;

  uint32_t elems[3] = {1, 2, 3};
  NoxField cases[] = {
      {"n", NOXMSG_NODATA, 0, nullptr},
      {"a", NOXMSG_ARRAY, 10, elems, NOXMSG_UINT, 4, nullptr},  // not whole elements
      {"a", NOXMSG_ARRAY, 12, elems, NOXMSG_UINT, 3, nullptr},  // no such element size
      {"a", NOXMSG_ARRAY, 12, elems},                           // no element type
  };
  std::vector<NoxField*> all{&grown};
  for (NoxField& f : cases) all.push_back(&f);
  NoxField badSize("b", NOXMSG_UINT, 4, &v);
  badSize.value.size = 3;  // damaged after construction
  all.push_back(&badSize);

  for (NoxField* f : all) {
    SCOPED_TRACE(f->name ? f->name : "-");
    char out[64];
    memset(out, 0x5A, sizeof out);
    EXPECT_EQ(f->Pack(&nested, out), NoxErr(3, 1));
    EXPECT_EQ(f->position, nullptr);
    for (char c : out) ASSERT_EQ(c, 0x5A);
  }
  EXPECT_EQ(cases[0].Pack(nullptr, nullptr), NoxErr(3, 1));
  nested.start = nested.end = nested.caller_buffer = nullptr;
}

TEST(NoxCorePack, MessagePackPackedAndSizes) {
  uint8_t five = 5;
  NoxField a("A", NOXMSG_UINT, 1, &five);
  Bytes body = packBody({&a});

  // A fixed message holds the body only; the header is added on the way out.
  char buf[32];
  NoxMsg fixed(buf, sizeof buf, NOXMSG_FIXED);
  memcpy(buf, body.data(), body.size());
  fixed.end = buf + body.size();
  EXPECT_EQ(fixed.PackSize(nullptr), 15u);
  EXPECT_EQ(fixed.PackSize(&a), 6u);
  char out[32];
  ASSERT_TRUE(fixed.Pack(nullptr, out).ok());
  EXPECT_EQ(hex(out, out + 15), "CE 13 AA 1F 01 00 00 00 06 02 41 00 06 01 05");
  ASSERT_TRUE(fixed.Pack(&a, out).ok());
  EXPECT_EQ(hex(out, out + 6), "02 41 00 06 01 05");
  char* img = fixed.Packed();
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img, fixed.work_buffer);
  EXPECT_GE(fixed.work_size, 2048u);
  EXPECT_EQ(hex(img, img + 15), "CE 13 AA 1F 01 00 00 00 06 02 41 00 06 01 05");
  EXPECT_EQ(fixed.Pack(nullptr, nullptr), NoxErr(3, 1));

  // With the wire image in the buffer, Packed is the buffer itself.
  Bytes wire = nativeMessage(body);
  NoxMsg received;
  received.given_length = static_cast<uint32_t>(wire.size());
  ASSERT_TRUE(received.UnPack(nullptr, nullptr, reinterpret_cast<char*>(wire.data())).ok());
  EXPECT_EQ(received.Packed(), reinterpret_cast<char*>(wire.data()));
  EXPECT_EQ(received.PackSize(nullptr), 15u);
  EXPECT_EQ(received.PackSize(&a), 6u);
  ASSERT_TRUE(received.Pack(&a, out).ok());
  EXPECT_EQ(hex(out, out + 6), "02 41 00 06 01 05");

  // Not native: refused.
  fixed.format = NOXMSG_FMT_QZ;
  EXPECT_EQ(fixed.Pack(nullptr, out), NoxErr(3, 2));
  fixed.Packed();
  EXPECT_EQ(fixed.error, NoxErr(3, 2));

  {
    NoxMsg noWork(buf, sizeof buf, NOXMSG_FIXED);
    noxcore_test::FailAllocations oom;
    EXPECT_EQ(noWork.Packed(), nullptr);
    EXPECT_EQ(noWork.error, NoxErr(3, 1));
  }
}

TEST(NoxCorePack, MessageSizeAndReceivedHeaders) {
  Bytes wire = nativeMessage(Bytes(100, 0));
  EXPECT_EQ(NoxMsg::MessageSize(reinterpret_cast<char*>(wire.data())), 100);
  Bytes field = {0xCE, 0x13, 0xAA, 0x1E, 1, 0, 0, 0, 0};
  EXPECT_EQ(NoxMsg::MessageSize(reinterpret_cast<char*>(field.data())), -1);

  struct Row {
    int line;
    uint8_t ver;
    uint32_t given;
    int code;
  };
  const Row rows[] = {
      {__LINE__, 1, 0, 0},    // length unknown: the header is trusted
      {__LINE__, 2, 109, 0},  // exactly header + body
      {__LINE__, 1, 50, 2},   // header says more than was received
      {__LINE__, 3, 109, 3},  // unknown version
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Bytes w = nativeMessage(Bytes(100, 0), r.ver);
    NoxMsg msg;
    msg.given_length = r.given;
    EXPECT_EQ(msg.UnPack(nullptr, nullptr, reinterpret_cast<char*>(w.data())).errCode, r.code);
    if (r.code) {
      EXPECT_EQ(msg.start, nullptr);
      EXPECT_EQ(msg.capacity, 0u);
    } else {
      EXPECT_EQ(msg.end - msg.start, 109);
      EXPECT_EQ(msg.capacity, 100u);
      EXPECT_EQ(msg.wire_image, 1);
    }
  }
  NoxMsg msg;
  EXPECT_EQ(msg.UnPack(nullptr, nullptr, nullptr), NoxErr(3, 1));
}

// Every cut and every single-byte change of a valid message decodes or is
// refused without reading outside the received bytes (ASan checks the reads:
// each buffer is a heap block of exactly its length).
TEST(NoxCorePack, DamagedBuffersNeverReadPastTheirLength) {
  uint16_t elems[2] = {1, 2};
  int32_t v = 9;
  NoxMsg nested;
  NoxField inner("I", NOXMSG_INT, 4, &v);
  Bytes innerBody = packBody({&inner});
  nested.start = nested.end = nested.caller_buffer = reinterpret_cast<char*>(innerBody.data());
  nested.end += innerBody.size();
  nested.memory = NOXMSG_FIXED;
  NoxField s("S", NOXMSG_STRING, 0, "hello");
  NoxField a("A", NOXMSG_ARRAY, 4, elems, NOXMSG_UINT, 2, nullptr);
  NoxField m("M", NOXMSG_MESSAGE, 0, &nested);
  NoxField h("H", NOXMSG_INT, 4, &v, NOXMSG_STRING, 0, "hint");
  h.dict_fid = 5;
  const Bytes wire = nativeMessage(packBody({&s, &a, &m, &h}), 2);
  nested.start = nested.end = nested.caller_buffer = nullptr;

  auto walk = [](const Bytes& bytes, size_t len) {
    std::unique_ptr<char[]> copy(new char[len ? len : 1]);
    memcpy(copy.get(), bytes.data(), len);
    NoxMsg msg;
    msg.given_length = static_cast<uint32_t>(len);
    if (len < 9 || !msg.UnPack(nullptr, nullptr, copy.get()).ok()) return;
    NoxField f;
    int steps = 0;
    for (NoxErr e = f.First(&msg); e.ok(); e = f.Next()) {
      ASSERT_LT(++steps, 100);
      if (f.value.type == NOXMSG_MESSAGE && f.value.val.msg) {
        NoxField g;
        for (NoxErr e2 = g.First(f.value.val.msg); e2.ok(); e2 = g.Next()) ASSERT_LT(++steps, 100);
      }
    }
  };
  for (size_t len = 0; len <= wire.size(); ++len) walk(wire, len);
  for (size_t i = 9; i < wire.size(); ++i) {
    for (uint8_t x : {0x01, 0x80, 0xFF}) {
      Bytes d = wire;
      d[i] ^= x;
      walk(d, d.size());
    }
  }
}

// What a cursor shows after one step, for comparing two ways of stepping.
struct CursorState {
  int32_t errCode;
  uint32_t magic;
  uint8_t version, namesOnly, linkNested;
  int32_t dictFid, tlineFid;
  uint32_t nameLength;
  const char* name;
  struct Val {
    int type;
    uint32_t size;
    const char* data;
    char scratch0, scratch1;
    uint8_t owned;
    uint64_t val;  // for a nested message or an owned block: whether there is one
    bool operator==(const Val& o) const {
      return type == o.type && size == o.size && data == o.data && scratch0 == o.scratch0 &&
             scratch1 == o.scratch1 && owned == o.owned && val == o.val;
    }
  } value, hint;
  bool onOwnMessage;
  const char* position;
  const char* next;
  int32_t enumIndex, formTag;
  bool inlineWork;

  static Val of(const NoxMsg_oneval& v) {
    const bool heap = v.type == NOXMSG_MESSAGE || v.owned;
    return {v.type,
            v.size,
            v.data,
            v.scratch[0],
            v.scratch[1],
            v.owned,
            heap ? uint64_t{v.val.ptr != nullptr} : v.val.u64};
  }
  static CursorState of(const NoxField& f, const NoxMsg& own, NoxErr e) {
    return {e.errCode,
            f.magic,
            f.version,
            f.names_only,
            f.link_nested,
            f.dict_fid,
            f.tline_fid,
            f.name_length,
            f.name,
            of(f.value),
            of(f.hint),
            f.msg == &own,
            f.position,
            f.next,
            f.enum_index,
            f.form_tag,
            f.work == f.work_inline};
  }
  bool operator==(const CursorState& o) const {
    return errCode == o.errCode && magic == o.magic && version == o.version &&
           namesOnly == o.namesOnly && linkNested == o.linkNested && dictFid == o.dictFid &&
           tlineFid == o.tlineFid && nameLength == o.nameLength && name == o.name &&
           value == o.value && hint == o.hint && onOwnMessage == o.onOwnMessage &&
           position == o.position && next == o.next && enumIndex == o.enumIndex &&
           formTag == o.formTag && inlineWork == o.inlineWork;
  }
};

std::ostream& operator<<(std::ostream& os, const CursorState& c) {
  return os << "{err " << c.errCode << ", type " << c.value.type << ", size " << c.value.size
            << ", val " << c.value.val << ", hint " << c.hint.type << ", fid " << c.dictFid
            << ", name_length " << c.nameLength << "}";
}

// Walks `bytes` with First/Next, and again on a second message decoding each
// field with UnPack(msg, position), which always takes the general decode;
// returns both sequences of cursor states (the last one is the step that
// ended the walk).
std::pair<std::vector<CursorState>, std::vector<CursorState>> walkBothWays(const Bytes& bytes,
                                                                           uint8_t namesOnly,
                                                                           uint8_t linkNested) {
  std::pair<std::vector<CursorState>, std::vector<CursorState>> out;
  std::unique_ptr<char[]> copy(new char[bytes.size()]);  // ASan sees any read past it
  memcpy(copy.get(), bytes.data(), bytes.size());
  NoxMsg a, b;
  for (NoxMsg* m : {&a, &b}) {
    m->given_length = static_cast<uint32_t>(bytes.size());
    if (!m->UnPack(nullptr, nullptr, copy.get()).ok()) return out;
  }
  NoxField stepped, decoded;
  for (NoxField* f : {&stepped, &decoded}) {
    f->names_only = namesOnly;
    f->link_nested = linkNested;
  }
  for (NoxErr e = stepped.First(&a);; e = stepped.Next()) {
    out.first.push_back(CursorState::of(stepped, a, e));
    if (!e.ok() || out.first.size() > 100) break;
  }
  for (char* p = b.First();; p = decoded.next) {
    if (p == nullptr || p >= b.end) break;
    NoxErr e = decoded.UnPack(&b, p);
    out.second.push_back(CursorState::of(decoded, b, e));
    if (!e.ok() || out.second.size() > 100) break;
  }
  return out;
}

// The cursor's step decodes the common kinds of field in a pass of its own
// and hands every other field to the general decode. Either way it must
// leave the cursor exactly as the general decode does: for each kind of
// field, after each other kind (a hint, an owned array or a nested message
// left over from the field before), for a cursor that decodes names only or
// links nested messages, and for every cut and byte change of the message.
TEST(NoxCorePack, CursorStepLeavesTheSameStateAsTheFieldDecode) {
  // clang-format off
  const Bytes fields[] = {
      {2, 'a', 0, 0x06, 4, 0, 1, 2, 3},                // named 4-byte UINT
      {0, 0x06, 1, 0xFF},                              // 1-byte UINT
      {0, 0x05, 2, 0x80, 0x01},                        // 2-byte INT
      {0, 0x04, 8, 1, 2, 3, 4, 5, 6, 7, 8},            // 8-byte BOOLEAN
      {2, 'r', 0, 0x07, 4, 0x3F, 0x80, 0, 0},          // 4-byte REAL
      {0, 0x07, 8, 0x40, 0, 0, 0, 0, 0, 0, 0},         // 8-byte REAL
      {0, 0x02, 0},                                    // empty STRING
      {3, 's', 't', 0, 0x02, 3, 'a', 'b', 0},          // STRING
      {0, 0x03, 2, 1, 2},                              // OPAQUE
      {0, 0x26, 1, 5, 0, 0, 0, 7},                     // with an identifier
      {0, 0x86, 0, 0, 0, 4, 0, 0, 0, 9},               // long size form
      {0, 0x46, 1, 5, 0x02, 2, 'h', 0},                // with a hint
      {0, 0x06, 1, 6},                                 // (the hint must be gone)
      {0, 0x48, 4, 0, 1, 0, 2, 0x06, 2},               // ARRAY, converted and owned
      {0, 0x06, 1, 7},                                 // (the array must be released)
      {0, 0x0A, 4, 127, 0, 0, 1},                      // IPDATA
      {0, 0x01, 4, 0, 0x06, 1, 5},                     // nested MESSAGE
      {0, 0x06, 1, 8},                                 // (the nested message must be released)
      {0, 0x49, 2, 'x', 'y', 0x86, 0, 0, 1, 0x2C},     // PARTIAL with its offset
      {1, 0, 0x05, 4, 0xFF, 0xFF, 0xFF, 0xFE},         // empty name
  };
  // clang-format on
  Bytes body;
  for (const Bytes& f : fields) body.insert(body.end(), f.begin(), f.end());
  const Bytes wire = nativeMessage(body, 2);

  for (uint8_t namesOnly : {0, 1}) {
    for (uint8_t linkNested : {0, 1}) {
      SCOPED_TRACE(testing::Message()
                   << "names_only " << int(namesOnly) << " link_nested " << int(linkNested));
      auto whole = walkBothWays(wire, namesOnly, linkNested);
      ASSERT_EQ(whole.first.size(), std::size(fields) + 1);  // the last step ends the walk
      EXPECT_EQ(whole.first.back().errCode, 11);
      whole.first.pop_back();
      EXPECT_EQ(whole.first, whole.second);
      if (!namesOnly) {
        EXPECT_EQ(whole.first[1].value.val, 0xFFu);
        EXPECT_EQ(whole.first[2].value.val, 0x8001u);
        EXPECT_EQ(whole.first[9].dictFid, 7);
        EXPECT_EQ(whole.first[12].hint.type, NOXMSG_NODATA);
      }
      for (size_t len = 0; len < body.size(); ++len) {
        // The message cut short, its header saying so.
        Bytes cut = nativeMessage(Bytes(body.begin(), body.begin() + static_cast<long>(len)), 2);
        auto r = walkBothWays(cut, namesOnly, linkNested);
        ASSERT_FALSE(r.first.empty()) << "cut at " << len;
        if (r.first.back().errCode == 11) r.first.pop_back();
        EXPECT_EQ(r.first, r.second) << "cut at " << len;
      }
      for (size_t i = NOXMSG_HEADER_SIZE; i < wire.size(); ++i) {
        for (uint8_t x : {0x01, 0x04, 0x20, 0x40, 0x80, 0xFF}) {
          Bytes d = wire;
          d[i] ^= x;
          auto r = walkBothWays(d, namesOnly, linkNested);
          ASSERT_FALSE(r.first.empty()) << "byte " << i << " ^ " << int(x);
          if (r.first.back().errCode == 11) r.first.pop_back();
          EXPECT_EQ(r.first, r.second) << "byte " << i << " ^ " << int(x);
        }
      }
    }
  }
}

TEST(NoxCorePack, NestedMessageTakesOwnerFormatExceptNativeInBus) {
  NoxMsg owner;
  owner.format = NOXMSG_FMT_NATIVE_BUS;
  NoxField f;
  f.msg = &owner;
  char bytes[4] = {0, 0, 0, 0};
  NoxMsg_oneval val;
  val.size = 4;
  NoxMsg nested;
  ASSERT_TRUE(nested.UnPack(&f, &val, bytes).ok());
  EXPECT_EQ(nested.format, NOXMSG_FMT_NATIVE);
  EXPECT_EQ(nested.end, bytes + 4);
  EXPECT_EQ(nested.wire_image, 0);
  owner.format = NOXMSG_FMT_XREP;
  owner.version = 2;
  ASSERT_TRUE(nested.UnPack(&f, &val, bytes).ok());
  EXPECT_EQ(nested.format, NOXMSG_FMT_XREP);
  EXPECT_EQ(nested.version, 2);
}

// A cursor told to view nested messages leaves their bytes in place (no
// message made, nothing owned); a message of the caller's views them with
// the same fields the made message would have, and later fields still step.
TEST(NoxCorePack, NestedViewLeavesTheBytesForTheCallersMessage) {
  NoxMsg inner;
  inner.Append("BID", 1.5);
  inner.Append("NAME", "ABC.L");
  NoxMsg outer;
  outer.Append("M", static_cast<uint16_t>(7));
  outer.Append("D", &inner);
  outer.Append("T", static_cast<uint8_t>(3));
  const char* packed = outer.Packed();
  std::string bytes(packed, outer.PackSize(nullptr));
  NoxMsg wire;
  ASSERT_TRUE(wire.UnPack(nullptr, nullptr, &bytes[0]).ok());

  for (const bool view : {false, true}) {
    SCOPED_TRACE(view ? "viewed" : "made");
    NoxField f;
    f.nested_view = view ? 1 : 0;
    ASSERT_TRUE(f.First(&wire).ok());
    ASSERT_TRUE(f.Next().ok());
    ASSERT_STREQ(f.name, "D");
    ASSERT_EQ(f.value.type, NOXMSG_MESSAGE);
    NoxMsg own;
    NoxMsg* nested = f.value.val.msg;
    if (view) {
      EXPECT_EQ(nested, nullptr);
      EXPECT_EQ(f.value.owned, 0);
      ASSERT_TRUE(own.UnPack(&f, &f.value, const_cast<char*>(f.value.data)).ok());
      nested = &own;
    }
    ASSERT_NE(nested, nullptr);
    std::vector<std::string> names;
    NoxField r;
    for (NoxErr e = r.First(nested); e.ok(); e = r.Next()) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"BID", "NAME"}));
    ASSERT_TRUE(f.Next().ok());
    EXPECT_STREQ(f.name, "T");
    EXPECT_EQ(f.nested_view, view ? 1 : 0);
  }
}

}  // namespace
