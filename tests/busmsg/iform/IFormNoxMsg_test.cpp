// IForm and the message container: the packed map as a message, the client
// dictionary made from one, and whole messages converted to IForm.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busmsg/iform/IFormDecoder.h"
#include "busmsg/iform/IFormEncoder.h"
#include "busmsg/msg/NoxMsg.h"
#include "busrt_test_util.h"
#include "iform_test_util.h"

using namespace qmx::nox;

using namespace iform_test;

namespace {

// Native message bytes written by hand: fields carrying identifiers.
struct NativeBuilder {
  std::vector<uint8_t> body;
  // Appends one field: a name length that counts the closing zero byte ("TINY" gives 5), the name,
  // the type with bit 0x20 set, a value length, the value, and the identifier in four bytes, high
  // byte first (-2 becomes FF FF FF FE). Both lengths are single bytes, so a value may hold at
  // most 255 bytes.
  void field(const std::string& name, uint8_t type, const std::vector<uint8_t>& value, int32_t id) {
    body.push_back(static_cast<uint8_t>(name.size() + 1));
    body.insert(body.end(), name.begin(), name.end());
    body.push_back(0);
    body.push_back(static_cast<uint8_t>(type | 0x20));
    body.push_back(static_cast<uint8_t>(value.size()));
    body.insert(body.end(), value.begin(), value.end());
    for (int i = 3; i >= 0; --i) body.push_back(static_cast<uint8_t>(static_cast<uint32_t>(id) >> (8 * i)));
  }
  // Puts a nine-byte header before the fields: five fixed bytes, then the size of the body alone,
  // high byte first. With no fields added the size is zero and the image is just the header.
  std::vector<uint8_t> image() const {
    std::vector<uint8_t> out = {0xCE, 0x13, 0xAA, 0x1F, 2};
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(body.size() >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

class IFormMessageTest : public IFormTest {
 protected:
  IFormMessageTest() : src_(1, 20, 30) {
    src_.set(1, {"TINY", kTInt, 4});
    src_.set(2, {"WIDE", kTUint, 4});
    src_.set(3, {"PRICE", kTReal, 8});
    src_.set(4, {"NAME", kTString, 10});
    src_.set(5, {"RAW", kTOpaque, 3});
    src_.set(6, {"FLAG", kTBool, 1});
    src_.set(-2, {"BIG", kTInt, 8});
  }
  IFormDictionary* standard() {
    // The order of names sets the compact FIDs, counted from 0, so BIG with FID -2 gets 6.
    return server(fieldsFile({"TINY", "WIDE", "PRICE", "NAME", "RAW", "FLAG", "BIG"}), &src_);
  }
  // Unpacks `image` into msg_ (kept alive with its bytes).
  void load(const std::vector<uint8_t>& image) {
    // The bytes are copied first because callers pass temporaries, while msg_ is unpacked from
    // this storage. A failed assertion here ends only load(), not the calling test.
    bytes_ = image;
    msg_.given_length = static_cast<uint32_t>(bytes_.size());
    ASSERT_TRUE(msg_.UnPack(nullptr, nullptr, reinterpret_cast<char*>(bytes_.data())).ok());
  }
  TestSource src_;
  // Declared before msg_, so it is destroyed after the message unpacked from it.
  std::vector<uint8_t> bytes_;
  NoxMsg msg_;
};

TEST_F(IFormMessageTest, PackedMapIsANativeMessageThatMakesTheClientDictionary) {
  IFormDictionary* d = standard();
  ASSERT_NE(d, nullptr);
  NoxMsg* packed = d->GetReducedDataDictionary();
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(packed->format, NOXMSG_FMT_NATIVE);
  EXPECT_EQ(packed->memory, NOXMSG_DYNAMIC);
  // Hand the message over as a client would receive it: a copy of its bytes.
  char* image = packed->Packed();
  // Copied before the singletons are reset, so nothing below depends on the server dictionary or
  // its packed message.
  std::vector<uint8_t> received(image, image + packed->PackSize(nullptr));
  resetSingletons();
  load(received);
  IFormDictionary* c = IFormDictionary::GetClientDictionary(msg_);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetNumFids(), 7u);
  EXPECT_STREQ(c->GetName(6), "BIG");
  EXPECT_EQ(FidMap::getSingleton(msg_), c->fid_map);
}

TEST_F(IFormMessageTest, AMessageThatIsNotAMapGivesAnUnusableMap) {
  NativeBuilder b;
  b.field("X", 6, {1}, 1);
  load(b.image());
  EXPECT_EQ(IFormDictionary::GetClientDictionary(msg_), nullptr);
  ASSERT_NE(FidMap::published(), nullptr);
  // The failed map stays published, so its status and error text can still be read after the null
  // return.
  EXPECT_EQ(FidMap::published()->status, -1);
  EXPECT_NE(FidMap::published()->error, "");
}

TEST_F(IFormMessageTest, EncodeMessageConvertsEveryCarriedType) {
  ASSERT_NE(standard(), nullptr);
  NativeBuilder b;
  b.field("TINY", 5, {0xFF}, 1);                    // INT of 1 byte: -1
  b.field("WIDE", 6, {0xFF, 0xFF, 0xFF, 0xFF}, 2);  // UINT of 4 bytes: 4294967295
  b.field("PRICE", 7, {0x40, 0x39, 0x80, 0, 0, 0, 0, 0}, 3);  // 25.5
  // The same FID a second time, as a 4-byte value: repeated fields are kept, giving eight fields
  // from seven FIDs.
  b.field("PRICE", 7, {0x41, 0xC8, 0, 0}, 3);                 // float 25
  b.field("NAME", 2, {'a', 'b', 'c', 0}, 4);
  b.field("RAW", 3, {9, 8}, 5);
  b.field("FLAG", 4, {1}, 6);
  // This is INT64_MIN + 1, which a double cannot hold exactly, so reading it back shows that the
  // value travelled as an integer.
  b.field("BIG", 5, {0x80, 0, 0, 0, 0, 0, 0, 1}, -2);
  load(b.image());
  IFormEncoder e;
  // If this field survived, the count below would be 9 instead of 8.
  e.Append(1, int32_t{1});  // EncodeMessage starts a new message
  ASSERT_EQ(EncodeMessage(msg_, e), iform_ok);
  EXPECT_EQ(e.count, 8u);
  int len;
  uint8_t n;
  uint8_t* p = e.GetRawForm(len, n);
  std::vector<uint8_t> raw(p, p + len);
  ASSERT_NE(toClient(), nullptr);
  IFormDecoder d;
  ASSERT_EQ(d.IFormUnpack(raw.data(), static_cast<uint32_t>(raw.size())), iform_ok);
  IFormField f;
  ASSERT_EQ(d.First(f, true), iform_ok);
  EXPECT_EQ(f.type, IFORM_I8);
  EXPECT_EQ(f.value.i8, -1);
  ASSERT_EQ(d.Next(f, true), iform_ok);
  // 4294967295 is above the largest signed 32-bit value, so it comes back in the 64-bit form.
  EXPECT_EQ(f.type, IFORM_I64);
  EXPECT_EQ(f.value.i64, 4294967295LL);
  ASSERT_EQ(d.Next(f, true), iform_ok);
  EXPECT_FLOAT_EQ(f.value.f32, 25.5f);
  ASSERT_EQ(d.Next(f, true), iform_ok);
  EXPECT_FLOAT_EQ(f.value.f32, 25.0f);
  ASSERT_EQ(d.Next(f, true), iform_ok);
  // The explicit length keeps the closing zero, which is carried as part of the four-byte value.
  EXPECT_EQ(std::string(f.value.buf, f.length), std::string("abc\0", 4));
  ASSERT_EQ(d.Next(f, true), iform_ok);
  // Two bytes were sent for a field of dictionary size 3, so the last one is zero fill.
  EXPECT_EQ(std::string(f.value.buf, f.length), std::string("\x09\x08\0", 3));
  ASSERT_EQ(d.Next(f, true), iform_ok);
  EXPECT_TRUE(f.value.b);
  ASSERT_EQ(d.Next(f, true), iform_ok);
  EXPECT_EQ(f.fid, -2);
  EXPECT_EQ(f.value.i64, INT64_MIN + 1);
  EXPECT_EQ(d.Next(f, true), iform_end_of_fields);
}

TEST_F(IFormMessageTest, EncodeMessageFailures) {
  IFormEncoder e;
  NativeBuilder one;
  one.field("TINY", 5, {1}, 1);
  load(one.image());
  {
    // No fields file: no server dictionary.
    busrt_test::SinkCapture sink;
    EXPECT_EQ(EncodeMessage(msg_, e), iform_no_dictionary);
  }
  // Clears what the failed lookup left behind, so that standard() can set up a server dictionary.
  resetSingletons();
  ASSERT_NE(standard(), nullptr);
  struct Row {
    int line;
    NativeBuilder b;
    IForm_Err want;
  };
  std::vector<Row> rows(4);
  rows[0] = {__LINE__, NativeBuilder{}, iform_no_such_fid};  // no fields
  rows[1].line = __LINE__;
  rows[1].b.field("X", 6, {1}, 15);  // an identifier without a compact FID
  rows[1].want = iform_bad_format;
  rows[2].line = __LINE__;
  // A convertible field comes first, so the row shows that one unsupported field later on fails
  // the whole message.
  rows[2].b.field("TINY", 5, {1}, 1);
  rows[2].b.field("IP", 10, {127, 0, 0, 1}, 1);  // a type the form does not carry
  rows[2].want = iform_no_such_fid;
  rows[3].line = __LINE__;
  rows[3].b.field("NAME", 5, {1}, 4);  // a number for a text field
  rows[3].want = iform_bad_format;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // One encoder serves all rows, which works because each conversion starts a new message.
    load(r.b.image());
    EXPECT_EQ(EncodeMessage(msg_, e), r.want);
  }
}

}  // namespace
