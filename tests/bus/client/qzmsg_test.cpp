// Bus messages: building, reading, walking, printing, envelopes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bus/client/qzprivate.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes the length from the big-endian size word in the first four bytes, which counts the header
// too. Nothing is checked, so the message must already be initialised.
Bytes bytesOf(const void* m) {
  const unsigned char* p = static_cast<const unsigned char*>(m);
  return Bytes(p, p + qz_get_u32(p));
}

// The memory stream fills in buf and len for good only at fclose, so the string is made after it.
// The buffer was allocated by the stream and has to be freed here.
std::string printed(const void* m) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  qzmsg_Print(nullptr, m, f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(QzMsg, GoldenEmptyMessageAndIntField) {
  unsigned char m[64];
  // An empty message is only its 8-byte header, so 7 bytes are refused and 8 are enough.
  EXPECT_EQ(qzmsg_Init(nullptr, m, 7), QZMSG_NO_ROOM);
  ASSERT_EQ(qzmsg_Init(nullptr, m, 8), 0);
  // The header is a size word of 8, most significant byte first, followed by four fixed marker
  // bytes.
  EXPECT_EQ(bytesOf(m), (Bytes{0x00, 0x00, 0x00, 0x08, 0x99, 0x55, 0xee, 0xaa}));
  ASSERT_EQ(qzmsg_Init(nullptr, m, sizeof m), 0);
  int32_t one = 1;
  ASSERT_EQ(qzmsg_Append(nullptr, m, sizeof m, "a", QZMSG_INT, 4, &one), 0);
  // The field adds 9 bytes to the 8 of the header, 17 or 0x11 in all: name length 2 (counting the
  // NUL), 'a', NUL, type 0x0b, size 4, and the value most significant byte first.
  EXPECT_EQ(bytesOf(m), (Bytes{0x00, 0x00, 0x00, 0x11, 0x99, 0x55, 0xee, 0xaa, 0x02, 0x61, 0x00,
                               0x0b, 0x04, 0x00, 0x00, 0x00, 0x01}));
}

// Up to 119 bytes the length fits in one byte. From 120 on the byte 121 announces a 2-byte length,
// and from 30000 on 122 announces a 4-byte one. These longer lengths count themselves: 120 is
// stored as 122, and 30000 as 30004, or 0x7534.
TEST(QzMsg, SizeClassesOfStrings) {
  struct Case {
    uint32_t size;
    Bytes header;  // type, class and length bytes after the one-byte name "s"
  } cases[] = {
      {119, {0x08, 119}},
      {120, {0x08, 121, 0x00, 122}},
      {29999, {0x08, 121, 0x75, 0x31}},
      {30000, {0x08, 122, 0x00, 0x00, 0x75, 0x34}},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> m(40000);
    std::string text(c.size, 'x');
    qzmsg_Init(nullptr, m.data(), static_cast<uint32_t>(m.size()));
    ASSERT_EQ(qzmsg_Append(nullptr, m.data(), static_cast<uint32_t>(m.size()), "s", QZMSG_STRING,
                           c.size, text.data()),
              0);
    // Offset 11 skips the 8-byte header, the name length byte, "s" and its NUL, and lands on the
    // type byte.
    Bytes got(m.begin() + 11, m.begin() + 11 + static_cast<long>(c.header.size()));
    EXPECT_EQ(got, c.header) << c.size;
    int type;
    uint32_t size;
    const void* data;
    ASSERT_EQ(qzmsg_FindField(m.data(), "s", &type, &size, &data), 0);
    // The reader takes the length word off again, so callers see the size they appended.
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(std::memcmp(data, text.data(), c.size), 0);
  }
}

TEST(QzMsg, NamesUpTo99Characters) {
  unsigned char m[400];
  qzmsg_Init(nullptr, m, sizeof m);
  int32_t v = 5;
  // With its NUL a name of 99 characters takes 100 bytes; one character more is refused.
  EXPECT_EQ(qzmsg_Append(nullptr, m, sizeof m, std::string(99, 'n').c_str(), QZMSG_INT, 4, &v), 0);
  EXPECT_EQ(qzmsg_Append(nullptr, m, sizeof m, std::string(100, 'n').c_str(), QZMSG_INT, 4, &v),
            QZMSG_BAD_NAME);
}

TEST(QzMsg, RefusalsLeaveTheMessageAsItWas) {
  unsigned char m[32];
  qzmsg_Init(nullptr, m, sizeof m);
  int32_t v = 1;
  ASSERT_EQ(qzmsg_Append(nullptr, m, sizeof m, "a", QZMSG_INT, 4, &v), 0);
  // Each refusal below is compared with this snapshot, so a caller may go on using a message after
  // a failed append.
  Bytes before = bytesOf(m);
  struct Case {
    int type;
    uint32_t size;
    int code;
  } cases[] = {
      {QZMSG_BADDATA, 4, QZMSG_BAD_ARGUMENT},
      {QZMSG_NONE, 4, QZMSG_BAD_ARGUMENT},
      {QZMSG_INT, 3, QZMSG_BAD_ARGUMENT},
      {QZMSG_REAL, 2, QZMSG_BAD_ARGUMENT},
      {QZMSG_IPDATA, 8, QZMSG_BAD_ARGUMENT},
      {QZMSG_BOOLEAN, 8, QZMSG_BAD_ARGUMENT},
      {99, 4, QZMSG_BAD_ARGUMENT},
      {QZMSG_OPAQUE, 20, QZMSG_NO_ROOM},
  };
  // Covers the largest size tried, 20. That case has a valid type and fails for room alone: the
  // message already holds 17 of its 32 bytes, which leaves 15.
  char data[32] = {};
  for (const auto& c : cases) {
    EXPECT_EQ(qzmsg_Append(nullptr, m, sizeof m, "b", c.type, c.size, data), c.code) << c.type;
    EXPECT_EQ(bytesOf(m), before) << c.type;
  }
  EXPECT_EQ(qzmsg_Append(nullptr, m, sizeof m, "b", QZMSG_INT, 4, nullptr), QZMSG_BAD_ARGUMENT);
  // The size word is plausible, but the marker bytes are wrong, and that is what makes the buffer
  // count as not initialised.
  unsigned char junk[16] = {0, 0, 0, 8, 1, 2, 3, 4};
  EXPECT_EQ(qzmsg_Append(nullptr, junk, sizeof junk, "b", QZMSG_INT, 4, &v), QZMSG_NOT_INITIALIZED);
}

TEST(QzMsg, DottedAppendGrowsTheLastNestedMessage) {
  unsigned char inner[16], m[128];
  qzmsg_Init(nullptr, inner, sizeof inner);
  qzmsg_Init(nullptr, m, sizeof m);
  ASSERT_EQ(qzmsg_Append(nullptr, m, sizeof m, "a", QZMSG_MSG, 0, inner), 0);
  uint32_t before = qz_get_u32(m);
  int16_t v = 7;
  // The dotted name leads into the nested message and appends there. This works because "a" is the
  // last field: its end is also the end of the outer message, and no later field has to move.
  ASSERT_EQ(qzmsg_Append(nullptr, m, sizeof m, "a.b", QZMSG_INT, 2, &v), 0);
  EXPECT_EQ(qz_get_u32(m), before + 7);  // 02 'b' 00, type, size, 2 bytes
  // Scalars are stored in network order, so the reader puts the host form into this area and
  // returns a pointer to it. The area must be aligned for the widest scalar, and the result should
  // be used before the area serves another read.
  alignas(8) unsigned char area[16];
  int type;
  uint32_t size;
  const void* data;
  ASSERT_EQ(_qzmsgl_Get(area, m, "a.b", &type, &size, &data), 0);
  EXPECT_EQ(type, QZMSG_INT);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(*static_cast<const int16_t*>(data), 7);
  // With a field after the nested message it can no longer grow in place.
  int32_t w = 1;
  ASSERT_EQ(qzmsg_Append(nullptr, m, sizeof m, "z", QZMSG_INT, 4, &w), 0);
  Bytes frozen = bytesOf(m);
  EXPECT_EQ(qzmsg_Append(nullptr, m, sizeof m, "a.c", QZMSG_INT, 4, &w), QZMSG_BAD_ARGUMENT);
  EXPECT_EQ(bytesOf(m), frozen);
  // Through a string, or to a missing field.
  ASSERT_EQ(qzmsg_Append(nullptr, m, sizeof m, "s", QZMSG_STRING, 0, "x"), 0);
  // Writing through a field that is not a message is an argument error, while reading through it,
  // as in the next line, only means that nothing was found. An append whose first element is
  // missing also reports not found and does not create it.
  EXPECT_EQ(qzmsg_Append(nullptr, m, sizeof m, "s.b", QZMSG_INT, 4, &w), QZMSG_BAD_ARGUMENT);
  EXPECT_EQ(_qzmsgl_Get(area, m, "s.b", &type, &size, &data), QZMSG_NOT_FOUND);
  EXPECT_EQ(qzmsg_Append(nullptr, m, sizeof m, "q.b", QZMSG_INT, 4, &w), QZMSG_NOT_FOUND);
}

TEST(QzMsg, LocalFormsOfScalars) {
  unsigned char m[256];
  qzmsg_Init(nullptr, m, sizeof m);
  // Booleans are stored in one byte whatever size was appended, which is why the read below
  // reports size 1 and not 4.
  int32_t b4 = 0x01020301;  // low byte 1 on this host
  ASSERT_EQ(qzmsg_Append(nullptr, m, sizeof m, "flag", QZMSG_BOOLEAN, 4, &b4), 0);
  double d = -2.25;
  ASSERT_EQ(qzmsg_Append(nullptr, m, sizeof m, "r", QZMSG_REAL, 8, &d), 0);
  // High bits set in the first two words show that no word loses its sign bit or its order on the
  // way through the wire form.
  uint32_t dt[3] = {0xFF, 0x80000001u, 0x123456};
  ASSERT_EQ(qzmsg_Append(nullptr, m, sizeof m, "t", QZMSG_DATETIME, 12, dt), 0);
  unsigned char ip[4] = {192, 168, 1, 2};
  ASSERT_EQ(qzmsg_Append(nullptr, m, sizeof m, "ip", QZMSG_IPDATA, 4, ip), 0);
  alignas(8) unsigned char area[16];
  int type;
  uint32_t size;
  const void* data;
  ASSERT_EQ(_qzmsgl_Get(area, m, "flag", &type, &size, &data), 0);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(*static_cast<const unsigned char*>(data), 1);
  ASSERT_EQ(_qzmsgl_Get(area, m, "r", &type, &size, &data), 0);
  EXPECT_EQ(*static_cast<const double*>(data), -2.25);
  ASSERT_EQ(_qzmsgl_Get(area, m, "t", &type, &size, &data), 0);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(std::memcmp(data, dt, 12), 0);
  ASSERT_EQ(_qzmsgl_Get(area, m, "ip", &type, &size, &data), 0);
  EXPECT_EQ(std::memcmp(data, ip, 4), 0);
  // An empty element is an invalid name, whether it is the whole path or stands before a dot. That
  // differs from a valid name without a match.
  EXPECT_EQ(_qzmsgl_Get(area, m, "", &type, &size, &data), QZMSG_BAD_NAME);
  EXPECT_EQ(_qzmsgl_Get(area, m, ".x", &type, &size, &data), QZMSG_BAD_NAME);
  // The double needs the area for its host form, so reading it without one fails for lack of room.
  EXPECT_EQ(_qzmsgl_Get(nullptr, m, "r", &type, &size, &data), QZMSG_NO_ROOM);
  // The public reader takes a session instead of a caller's area and refuses to work without one.
  EXPECT_EQ(qzmsg_Get(nullptr, m, "r", &type, &size, &data), QZMSG_BAD_SESSION);
}

// An int of size 3, as another producer could write it.
Bytes oddIntMessage() { return {0, 0, 0, 16, 0x99, 0x55, 0xee, 0xaa, 2, 'i', 0, 11, 3, 1, 2, 3}; }

TEST(QzMsg, OddSizedScalarsAreBadData) {
  Bytes m = oddIntMessage();
  alignas(8) unsigned char area[16];
  int type;
  uint32_t size;
  const void* data;
  // A single read reports the odd size as an error, while the walk below goes on and hands the
  // visitor type 0, size 0 and no data. Visitors must therefore expect a null pointer.
  EXPECT_EQ(_qzmsgl_Get(area, m.data(), "i", &type, &size, &data), QZMSG_BAD_DATA);
  // The starting values are ones the visitor should not receive, so the zeros checked later must
  // come from the call itself.
  struct Seen {
    int type;
    uint32_t size;
    const void* data;
  } seen{-1, 9, &seen};
  ASSERT_EQ(qzmsg_Apply(
                nullptr, m.data(), nullptr,
                [](qz_SessionHandle, const char*, int t, uint32_t s, const void* d, void* c) {
                  *static_cast<Seen*>(c) = {t, s, d};
                  return 0;
                },
                &seen, nullptr),
            0);
  EXPECT_EQ(seen.type, 0);
  EXPECT_EQ(seen.size, 0u);
  EXPECT_EQ(seen.data, nullptr);
}

TEST(QzMsg, WalkingFieldsInOrderAndByName) {
  unsigned char m[128];
  qzmsg_Init(nullptr, m, sizeof m);
  int last = -1;
  auto none = [](qz_SessionHandle, const char*, int, uint32_t, const void*, void*) { return 0; };
  // Walking an empty message reports not found, and the visitor's last result is still set, to 0.
  EXPECT_EQ(qzmsg_IterateFields(nullptr, m, nullptr, none, nullptr, &last), QZMSG_NOT_FOUND);
  EXPECT_EQ(last, 0);
  int32_t a = 1, b = 2, c = 3;
  qzmsg_Append(nullptr, m, sizeof m, "x", QZMSG_INT, 4, &a);
  qzmsg_Append(nullptr, m, sizeof m, "y", QZMSG_INT, 4, &b);
  qzmsg_Append(nullptr, m, sizeof m, "x", QZMSG_INT, 4, &c);
  std::vector<int> got;
  auto collect = [](qz_SessionHandle, const char*, int, uint32_t, const void* d, void* cl) {
    static_cast<std::vector<int>*>(cl)->push_back(*static_cast<const int32_t*>(d));
    return 0;
  };
  // A name does not have to be unique: walking by name visits each "x" in the order appended, here
  // 1 and then 3.
  ASSERT_EQ(qzmsg_Apply(nullptr, m, "x", collect, &got, nullptr), 0);
  EXPECT_EQ(got, (std::vector<int>{1, 3}));
  auto stopAt2 = [](qz_SessionHandle, const char*, int, uint32_t, const void* d, void*) {
    return *static_cast<const int32_t*>(d) == 2 ? 42 : 0;
  };
  // A nonzero answer from the visitor stops the walk but is no failure of the walk. The call
  // returns 0 and the 42 arrives through the last argument; the third field is not visited.
  EXPECT_EQ(qzmsg_Apply(nullptr, m, nullptr, stopAt2, nullptr, &last), 0);
  EXPECT_EQ(last, 42);
  // Four bytes of local area are too few for the walk, even though the fields are 4-byte integers.
  unsigned char tiny[4];
  qzmsg_LocalArea small = {tiny, sizeof tiny};
  EXPECT_EQ(_qzmsgl_Apply(nullptr, &small, m, nullptr, collect, &got, nullptr), QZMSG_NO_ROOM);
}

TEST(QzMsg, MalformedFieldsAreRefusedNotOverread) {
  // Each message claims what its bytes do not hold; the readers answer 10.
  std::vector<Bytes> cases = {
      {0, 0, 0, 12, 0x99, 0x55, 0xee, 0xaa, 50, 'a', 0, 11},           // name past the end
      {0, 0, 0, 14, 0x99, 0x55, 0xee, 0xaa, 2, 'a', 0, 8, 100, 'x'},   // data past the end
      {0, 0, 0, 13, 0x99, 0x55, 0xee, 0xaa, 2, 'a', 0, 8, 121},        // cut length word
      {0, 0, 0, 15, 0x99, 0x55, 0xee, 0xaa, 2, 'a', 0, 7, 122, 0, 0},  // cut 4-byte length
      {0, 0, 0, 13, 0x99, 0x55, 0xee, 0xaa, 2, 'a', 'b', 8, 0},        // name without NUL
  };
  // The first case claims 50 name bytes where 3 remain, the second 100 data bytes where 1 remains.
  // Each length must be checked against the end of the message before it is used.
  for (const auto& m : cases) {
    // No message holds "zz", so the search cannot stop early and has to step over the broken
    // field.
    EXPECT_EQ(qzmsg_FindField(m.data(), "zz", nullptr, nullptr, nullptr), QZMSG_BAD_DATA);
    auto none = [](qz_SessionHandle, const char*, int, uint32_t, const void*, void*) { return 0; };
    EXPECT_EQ(qzmsg_IterateFields(nullptr, m.data(), nullptr, none, nullptr, nullptr),
              QZMSG_BAD_DATA);
    printed(m.data());  // prints without reading past the end
  }
  // A nested message whose own size word disagrees with its field.
  Bytes nested = {0, 0,   0, 22, 0x99, 0x55, 0xee, 0xaa, 2,    'n',  0,
                  1, 122, 0, 0,  0,    9,    0x99, 0x55, 0xee, 0xaa, 0};
  // The word in bytes 13 to 16 said 9, which is just what is left up to byte 21. With 50 the
  // nested message would reach far past the 22 bytes of the outer one.
  nested[16] = 50;  // the nested size word now claims 50 bytes
  alignas(8) unsigned char area[16];
  EXPECT_EQ(qzmsg_GetField(area, nested.data(), "n.x", nullptr, nullptr, nullptr), QZMSG_BAD_DATA);
}

TEST(QzMsg, PrintNotation) {
  unsigned char m[256];
  qzmsg_Init(nullptr, m, sizeof m);
  // A field without a name prints its value alone, with no "name=" before it.
  qzmsg_Append(nullptr, m, sizeof m, nullptr, QZMSG_STRING, 0, "x");
  EXPECT_EQ(printed(m), "{ \"x\"}");
  unsigned char inner[64];
  qzmsg_Init(nullptr, inner, sizeof inner);
  int32_t n = -5;
  qzmsg_Append(nullptr, inner, sizeof inner, "n", QZMSG_INT, 4, &n);
  unsigned char subj[32];
  // Subjects are appended in their encoded form, not as text. Size 0 in the appends around here
  // leaves the length to be taken from the value itself, while opaque data needs its size given.
  _qz_subjFromString(subj, sizeof subj, "A.B");
  qzmsg_Append(nullptr, m, sizeof m, "sub", QZMSG_SUBJECT, 0, subj);
  qzmsg_Append(nullptr, m, sizeof m, "m", QZMSG_MSG, 0, inner);
  qzmsg_Append(nullptr, m, sizeof m, "o", QZMSG_OPAQUE, 3, "abc");
  uint8_t t = 1;
  qzmsg_Append(nullptr, m, sizeof m, "b", QZMSG_BOOLEAN, 1, &t);
  // Nested messages print in their own braces, and opaque data shows only its length, so its bytes
  // do not reach the output.
  EXPECT_EQ(printed(m), "{ \"x\" sub=[A.B] m={ n=-5} o=[3 opaque bytes] b=True}");
}

// XOR with a fixed byte undoes itself, so one function serves both to seal and to open. It follows
// the contract of a cipher callback: the number of bytes written, or 0 when the output has no
// room.
uint32_t xorCipher(qz_SessionHandle, const void* in, uint32_t n, void* out, uint32_t room, void*) {
  if (n > room) return 0;
  for (uint32_t i = 0; i < n; i++)
    static_cast<unsigned char*>(out)[i] = static_cast<const unsigned char*>(in)[i] ^ 0x5A;
  return n;
}

TEST(QzMsg, EnvelopeRoundTrip) {
  unsigned char m[64], env[128], back[128];
  qzmsg_Init(nullptr, m, sizeof m);
  qzmsg_Append(nullptr, m, sizeof m, "k", QZMSG_STRING, 0, "secret");
  ASSERT_EQ(qzmsg_Encrypt(nullptr, env, sizeof env, QZMSG_MSG, 0, m, xorCipher, nullptr), 0);
  // The envelope starts with a size word, then its own marker, then one byte with the type of the
  // content. These 9 bytes stay readable, and the cipher output follows them.
  EXPECT_EQ(qz_get_u32(env + 4), QZMSG_CRYPT_MAGIC);
  EXPECT_EQ(env[8], QZMSG_MSG);
  uint32_t len;
  ASSERT_EQ(qzmsg_CryptLength(nullptr, env, &len), 0);
  // The cipher here does not change the length, so the envelope is the message size plus the 9
  // bytes in front.
  EXPECT_EQ(len, qz_get_u32(m) + 9);
  // An envelope travels as a field too.
  unsigned char carrier[256];
  qzmsg_Init(nullptr, carrier, sizeof carrier);
  ASSERT_EQ(qzmsg_Append(nullptr, carrier, sizeof carrier, "e", QZMSG_ENCRYPTED, 0, env), 0);
  int type;
  uint32_t size;
  ASSERT_EQ(qzmsg_Decrypt(nullptr, env, &type, &size, back, sizeof back, xorCipher, nullptr), 0);
  EXPECT_EQ(type, QZMSG_MSG);
  EXPECT_EQ(std::memcmp(back, m, size), 0);
  // Eight bytes cannot hold even the 9 bytes in front of the content.
  EXPECT_EQ(qzmsg_Encrypt(nullptr, env, 8, QZMSG_MSG, 0, m, xorCipher, nullptr), QZMSG_NO_ROOM);
  EXPECT_EQ(qzmsg_Encrypt(nullptr, env, sizeof env, QZMSG_STRING, 3, "abc", xorCipher, nullptr),
            QZMSG_BAD_ARGUMENT);
  // Breaking the first marker byte is enough for the envelope to be refused, although its size
  // word is still intact.
  env[4] = 0;
  EXPECT_EQ(qzmsg_CryptLength(nullptr, env, &len), QZMSG_BAD_DATA);
}

TEST(QzMsg, ErrorTexts) {
  EXPECT_STREQ(qzmsg_ErrorText(nullptr, 11), "The specified field was not found");
  // A code without a text gives an empty string rather than null, so the result can be printed
  // directly.
  EXPECT_STREQ(qzmsg_ErrorText(nullptr, 5), "");
  // Advisory codes have texts of their own for the same small numbers, so a code must go to the
  // function of its own family.
  EXPECT_STREQ(qzadv_ErrorText(nullptr, 1), "Initialization failed");
  EXPECT_STREQ(qzadv_ErrorText(nullptr, 9), "The name provided is not valid");
}

}  // namespace
