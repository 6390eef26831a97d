/*
 * Packs forms into bytes and unpacks them again in the three pack formats, and compares the bytes
 * themselves as well as the round trip. Packed data starts with an 8-byte header, the format
 * number and the size of the fixed block, both most significant byte first. The fixture builds the
 * small record "rec", whose XDR bytes in kRecXdr serve both as the expected result and as the base
 * that the malformed cases alter. Other tests cover variable bodies, buffers that are not 4-byte
 * aligned, single values through xdr_form_data, and form files. The expected memory bytes are
 * those of a little-endian host.
 */
#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FlatApiFixture.h"
#include "bus/flat_api/NoxForms.h"
#include "busbase/NoxFlatApi.h"

namespace qmx {
namespace nox {
namespace {

using Bytes = std::vector<uint8_t>;

// "rec" (id 10): n integer, s a string of 8 bytes (class "s8", id 11).
// Its form is 32 bytes: word, sequence total 28 and count 2, offsets 8 and
// 16, then the two elements.
class FormPackTest : public test::FlatApiTest {
 protected:
  // The string class must exist before rec refers to it by id 11. The assertion on 32 guards the
  // raw comparisons in the tests: 4 for the word, 4 for total and count, 4 for two offsets, 8 for
  // n and 12 for s.
  void SetUp() override {
    FlatApiTest::SetUp();
    s8_ = primitive("s8", 11, wqt_string, 8);
    rec_ = formclass_create(FORMCLASS_NAME, "rec", FORMCLASS_ID, 10, -1);
    formclass_add_field(rec_, FORMCLASS_FIELD_NAME, "n", FORMCLASS_FIELD_CLASS_ID, 4, -1);
    formclass_add_field(rec_, FORMCLASS_FIELD_NAME, "s", FORMCLASS_FIELD_CLASS_ID, 11, -1);
    ASSERT_EQ(formclass_get(rec_, FORMCLASS_SIZE), 32);
  }

  // Makes a rec that the caller must destroy. The text goes in with its terminator, so it may have
  // at most 7 characters to fit the 8-byte field.
  FORM recForm(int32_t n, const char* s) {
    FORM f = form_create(rec_);
    FIELD_ID fid;
    form_field_id_first(f, fid);
    form_field_set_data(f, fid, &n, 4);
    // The first field id points at n, index 0; setting the index slot to 1 moves it to s without
    // looking the name up again.
    fid[2] = 1;
    form_field_set_data(f, fid, s, static_cast<int>(strlen(s)) + 1);
    return f;
  }

  // Passing a null buffer pointer makes form_pack allocate, and the memory is freed here after
  // copying. A failed pack returns -1 and so gives an empty vector; the reason is left in f_error
  // for the caller to check.
  Bytes pack(FORM f, int format) {
    char* buf = nullptr;
    int n = form_pack(f, format, &buf);
    Bytes out;
    if (n > 0) out.assign(buf, buf + n);
    free(buf);
    return out;
  }

  // Starts from a null form, so a successful unpack creates one that the caller must destroy, and
  // a null result means refusal with the reason in f_error. With a null class the class word in
  // the bytes selects it.
  FORM unpack(const Bytes& b, FORMCLASS fc = nullptr) {
    FORM f = nullptr;
    form_unpack(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), fc, &f);
    return f;
  }

  // Gives a form as text so that forms with variable bodies can be compared by content; their raw
  // bytes hold body handles, which differ between equal forms.
  std::string show(FORM f) {
    char* s = form_show(f);
    std::string r = s ? s : "";
    free(s);
    return r;
  }

  FORMCLASS s8_ = nullptr, rec_ = nullptr;
};

// The 52 bytes for n = 0x01020304 and s = "AB". Tests address them by index: 3 is the low byte of
// the format, 19 that of the count, 31 that of the second offset and 47 that of the string length;
// the class word of s ends at 43. The 2-byte values of memory become 4-byte units, and the string
// sends its length and padded text in place of its 8-byte slot.
const Bytes kRecXdr = {0, 0, 0,    1,    0, 0, 0, 0x20,                   // format 1, fixed size 32
                       0, 0, 0x80, 0x0A,                                  // class word
                       0, 0, 0,    28,   0, 0, 0, 2,                      // total, count
                       0, 0, 0,    2,    0, 0, 0, 8,    0,   0,   0, 16,  // offsets array
                       0, 0, 0xC0, 0x04, 1, 2, 3, 4,                      // n
                       0, 0, 0xC0, 0x0B, 0, 0, 0, 2,    'A', 'B', 0, 0};  // s

TEST_F(FormPackTest, FormatOneIsTheXdrEncodingBehindTheHeader) {
  FORM f = recForm(0x01020304, "AB");
  EXPECT_EQ(pack(f, FORM_PACK_XDR), kRecXdr);
  FORM back = unpack(kRecXdr, rec_);
  ASSERT_NE(back, nullptr) << f_error;
  // The whole 32 bytes are compared, so the unused end of the string slot has to come back as
  // zeros too.
  EXPECT_EQ(memcmp(back, f, 32), 0);
  // The original and the unpacked form both count as instances of rec, so unpacking has to
  // register its form like form_create does.
  EXPECT_EQ(formclass_get(rec_, FORMCLASS_INSTANCES), 2);
  form_destroy(back);
  // Without a class the packed class word decides.
  back = unpack(kRecXdr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(form_get(back, FORM_ID), 0x800A);
  EXPECT_EQ(show(back), show(f));
  form_destroy(back);
  form_destroy(f);
}

// The classes of a record's fields are resolved once and kept: a field class
// removed, or entered again under its id with another type, must be seen by
// the next pack, never the class that was there before.
TEST_F(FormPackTest, FieldClassesChangedAfterAPackAreSeenByTheNext) {
  FORM f = recForm(0x01020304, "AB");
  ASSERT_EQ(pack(f, FORM_PACK_XDR), kRecXdr);
  // A string element inside f does not count as an instance of s8, which is what lets the class be
  // destroyed while f is still alive.
  ASSERT_EQ(formclass_get(s8_, FORMCLASS_INSTANCES), 0);
  formclass_destroy(s8_);
  ASSERT_EQ(fc_error, 0);
  // A fixed primitive element without a class has no shape to encode.
  EXPECT_TRUE(pack(f, FORM_PACK_XDR).empty());
  EXPECT_EQ(f_error, FORM_EXTRACTION);

  // The same id and size, now a double: its 8 bytes travel most significant
  // first instead of as a text.
  ASSERT_NE(primitive("d8", 11, wqt_double, 8), nullptr);
  // The first 44 bytes run up to and including the class word of s and do not depend on its type.
  // After them the double sends the slot's 8 bytes reversed, so 'A', 'B' and six zeros become six
  // zeros, 'B', 'A'.
  Bytes expected(kRecXdr.begin(), kRecXdr.begin() + 44);
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 'B', 'A'});
  EXPECT_EQ(pack(f, FORM_PACK_XDR), expected);
  form_destroy(f);
}

TEST_F(FormPackTest, FormatZeroCopiesTheFixedBlockInHostOrder) {
  FORM f = recForm(0x01020304, "AB");
  // The header stays most significant byte first even in this format, while the block behind it is
  // copied as it lies in memory.
  Bytes expected = {0, 0, 0, 0, 0, 0, 0, 0x20};
  const uint8_t* raw = static_cast<const uint8_t*>(f);
  expected.insert(expected.end(), raw, raw + 32);
  Bytes packed = pack(f, FORM_PACK_SIMPLE);
  EXPECT_EQ(packed, expected);
  // The memory layout itself: word, total, count, offsets, elements.
  const Bytes layout = {0x0A, 0x80, 0, 0, 28,   0,    2, 0, 8,   0,   16, 0, 0x04, 0xC0, 0, 0,
                        4,    3,    2, 1, 0x0B, 0xC0, 0, 0, 'A', 'B', 0,  0, 0,    0,    0, 0};
  // The total of 28 leaves out the 4-byte class word, and the offsets count from the start of the
  // sequence: n at 8 and s at 16 are bytes 12 and 20 of the form.
  EXPECT_EQ(Bytes(raw, raw + 32), layout);
  FORM back = unpack(packed);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(memcmp(back, f, 32), 0);
  form_destroy(back);
  form_destroy(f);
}

// Format 2 shortens runs of zeros: a byte 0xF0 + n stands for n zeros. The class word 00 00 C0 0C
// becomes F2 C0 0C, and the 20 zero bytes of data become FC and F8, 12 + 8. The size in the header
// is still the unshortened 24.
TEST_F(FormPackTest, FormatTwoRunsZerosAndEscapes) {
  FORMCLASS blob = primitive("blob", 12, wqt_opaque, 20);
  FORM f = form_create(blob);
  EXPECT_EQ(pack(f, FORM_PACK_CRUNCHED),
            (Bytes{0, 0, 0, 2, 0, 0, 0, 24, 0xF2, 0xC0, 0x0C, 0xFC, 0xF8}));
  FORM back = unpack(pack(f, FORM_PACK_CRUNCHED));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(memcmp(back, f, 24), 0);
  form_destroy(back);

  Bytes escaped(20, 0xF5);  // every byte of 240-253 travels escaped
  form_set_data(f, escaped.data(), 20);
  Bytes packed = pack(f, FORM_PACK_CRUNCHED);
  // The header takes 8 bytes and the class word 3; each of the 20 data bytes falls in the range
  // used for codes and needs an escape in front, which makes 40.
  EXPECT_EQ(packed.size(), 8u + 3 + 40);
  back = unpack(packed);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(memcmp(form_get_data(back), escaped.data(), 20), 0);
  form_destroy(back);
  form_destroy(f);
}

// Nests variable parts two deep: holder is fixed, its field "notes" is a variable list, and the
// entries are variable strings. Both the list and the texts lie outside the fixed block and have
// to follow it in the packed data.
TEST_F(FormPackTest, VariableBodiesTravelInEveryFormat) {
  FORMCLASS note = formclass_create(FORMCLASS_NAME, "note", FORMCLASS_ID, 21, FORMCLASS_FIXED, 0,
                                    FORMCLASS_PRIMITIVE, 1, FORMCLASS_DATA_TYPE, wqt_string,
                                    FORMCLASS_DATA_SIZE, 64, -1);
  FORMCLASS notes =
      formclass_create(FORMCLASS_NAME, "notes", FORMCLASS_ID, 22, FORMCLASS_FIXED, 0, -1);
  formclass_add_field(notes, FORMCLASS_FIELD_NAME, "note", FORMCLASS_FIELD_CLASS_ID, 21, -1);
  FORMCLASS holder = formclass_create(FORMCLASS_NAME, "holder", FORMCLASS_ID, 23, -1);
  formclass_add_field(holder, FORMCLASS_FIELD_NAME, "count", FORMCLASS_FIELD_CLASS_ID, 4, -1);
  formclass_add_field(holder, FORMCLASS_FIELD_NAME, "notes", FORMCLASS_FIELD_CLASS_ID, 22, -1);
  FORM h = form_create(holder);
  FIELD_ID fid;
  formclass_get_field_id(holder, "notes", fid);
  // The list is a part of h and not a form of its own, so it is filled in place and goes away with
  // h.
  FORM list = form_field_get(h, fid);
  for (const char* t : {"first note", "second"}) {
    FORM n = form_create(note);
    form_set_data(n, t, static_cast<int>(strlen(t)) + 1);
    form_field_append(list, n);
    // The append leaves n with the caller, so it is destroyed here; the text must stay in the
    // list, as show(h) confirms below.
    form_destroy(n);
  }
  std::string expected = show(h);
  ASSERT_NE(expected.find("\"second\""), std::string::npos);
  for (int format : {FORM_PACK_SIMPLE, FORM_PACK_XDR, FORM_PACK_CRUNCHED}) {
    Bytes packed = pack(h, format);
    ASSERT_FALSE(packed.empty()) << format;
    // The XDR round is given the class and the other two find it from the class word, so both ways
    // of choosing a class meet variable bodies.
    FORM back = unpack(packed, format == FORM_PACK_XDR ? holder : nullptr);
    ASSERT_NE(back, nullptr) << format << " " << f_error;
    EXPECT_EQ(show(back), expected) << format;
    form_destroy(back);
  }
  // A top-level variable form has no fixed block for format 0.
  EXPECT_EQ(form_pack(list, FORM_PACK_SIMPLE, nullptr), -1);
  char* none = nullptr;
  EXPECT_EQ(form_pack(list, FORM_PACK_SIMPLE, &none), -1);
  EXPECT_EQ(f_error, FORM_EXTRACTION);
  // A refused pack must leave the caller's pointer null, so there is nothing to free.
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(form_pack(h, 3, &none), -1);
  EXPECT_EQ(f_error, FORM_UNKNOWN_PACK_FORMAT);
  form_destroy(h);
  // After h is destroyed no body may remain, neither from the original lists nor from the three
  // unpacked copies.
  EXPECT_EQ(bodiesLeaked(), 0);
}

// A format-0 block carries the sender's body handles. When reading stops at
// a bad body, the forms not reached still hold such handles; one that names
// a body of another form here must leave that body alone.
TEST_F(FormPackTest, AFailedSimpleUnpackReleasesOnlyTheBodiesItRead) {
  FORMCLASS note = formclass_create(FORMCLASS_NAME, "note", FORMCLASS_ID, 21, FORMCLASS_FIXED, 0,
                                    FORMCLASS_PRIMITIVE, 1, FORMCLASS_DATA_TYPE, wqt_string,
                                    FORMCLASS_DATA_SIZE, 16, -1);
  FORMCLASS notes =
      formclass_create(FORMCLASS_NAME, "notes", FORMCLASS_ID, 22, FORMCLASS_FIXED, 0, -1);
  formclass_add_field(notes, FORMCLASS_FIELD_NAME, "note", FORMCLASS_FIELD_CLASS_ID, 21, -1);
  // Two variable lists in one block let the first fail while the second has not been read yet,
  // which is the state this test needs.
  FORMCLASS pair = formclass_create(FORMCLASS_NAME, "pair", FORMCLASS_ID, 24, -1);
  formclass_add_field(pair, FORMCLASS_FIELD_NAME, "a", FORMCLASS_FIELD_CLASS_ID, 22, -1);
  formclass_add_field(pair, FORMCLASS_FIELD_NAME, "b", FORMCLASS_FIELD_CLASS_ID, 22, -1);
  auto addNote = [&](FORM list, const char* t) {
    FORM n = form_create(note);
    form_set_data(n, t, static_cast<int>(strlen(t)) + 1);
    form_field_append(list, n);
    form_destroy(n);
  };
  FORM other = form_create(notes);
  addNote(other, "keep");
  uint32_t otherHandle;
  // The slot of a variable form holds its class word, then the body length at 4 and the handle at
  // 8; the same offsets are used on the packed bytes below.
  memcpy(&otherHandle, static_cast<char*>(other) + 8, 4);
  const std::string otherShown = show(other);

  FORM p = form_create(pair);
  FIELD_ID fid;
  for (const char* name : {"a", "b"}) {
    formclass_get_field_id(pair, name, fid);
    addNote(form_field_get(p, fid), name);
  }
  Bytes b = pack(p, FORM_PACK_SIMPLE);
  ASSERT_FALSE(b.empty());
  // Header 8, class word 4, then the sequence: total, count, offsets.
  const size_t seq = 12;
  uint16_t off0, off1;
  // The offsets are taken from the packed block and not written as numbers, so the changes below
  // land in the right slots. Format 0 keeps host order, which is why plain memcpy works for
  // reading and for patching.
  memcpy(&off0, &b[seq + 4], 2);
  memcpy(&off1, &b[seq + 6], 2);
  const uint32_t tooLong = 0xFFFF;
  memcpy(&b[seq + off0 + 4], &tooLong, 4);      // a: more body than follows
  memcpy(&b[seq + off1 + 8], &otherHandle, 4);  // b: the handle of other's body
  // Counted after both forms are built, so that the failed unpack must bring the number back to
  // exactly this value: one more would be a leaked body, one less would be the body of "other"
  // released through the foreign handle.
  const int live = formBodyLiveCount();
  EXPECT_EQ(unpack(b, pair), nullptr);
  EXPECT_EQ(f_error, FORM_EXTRACTION);
  EXPECT_EQ(formBodyLiveCount(), live);
  // A matching count alone would not show that the right bodies survived, so the content of
  // "other" is checked as well.
  EXPECT_EQ(show(other), otherShown);
  form_destroy(p);
  form_destroy(other);
  EXPECT_EQ(bodiesLeaked(), 0);
}

// A whole record packed into a caller's buffer that is not 4-byte aligned
// goes through the per-value calls: the same bytes, and they unpack from an
// unaligned copy into the same form.
TEST_F(FormPackTest, UnalignedBuffersGiveTheSameRecordBytes) {
  FORM f = recForm(0x01020304, "AB");
  EXPECT_EQ(pack(f, FORM_PACK_XDR), kRecXdr);
  std::vector<char> area(FORM_PACK_BUFFER + 8);
  // The bracket steps 1 to 4 bytes to a 4-byte boundary, and the + 1 leaves it again, so the
  // address is odd wherever the vector lies. At most 5 of the 8 spare bytes are used, and a full
  // FORM_PACK_BUFFER remains behind "odd".
  char* odd = area.data() + (4 - reinterpret_cast<uintptr_t>(area.data()) % 4) + 1;
  // A pointer that is not null makes form_pack write into the caller's memory. The result is
  // therefore looked for at "odd", and nothing is freed.
  char* buf = odd;
  int n = form_pack(f, FORM_PACK_XDR, &buf);
  ASSERT_EQ(n, static_cast<int>(kRecXdr.size()));
  EXPECT_EQ(Bytes(odd, odd + n), kRecXdr);
  FORM back = nullptr;
  form_unpack(odd, n, rec_, &back);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(show(back), show(f));
  form_destroy(back);
  form_destroy(f);
}

// Values are written in place when the memory stream lends its buffer and
// through libtirpc's per-value calls when it does not (a buffer that is not
// 4-byte aligned): both give the same bytes, and read back the same slot.
TEST(FormXdr, InPlaceValuesMatchTheLibraryCallsForEveryType) {
  struct Case {
    int type;
    int size;
    Bytes value;
    Bytes xdr;
  } cases[] = {
      {wqt_integer, 4, {1, 2, 3, 4}, {4, 3, 2, 1}},
      {wqt_pointer, 4, {0xFE, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFE}},
      {wqt_u_int, 4, {0, 0, 0, 0x80}, {0x80, 0, 0, 0}},
      {wqt_u_long, 4, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {wqt_boolean, 1, {1}, {0, 0, 0, 1}},
      {wqt_date, 6, {1, 0, 2, 0, 0xFF, 0xFF}, {0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF}},
      {wqt_time, 6, {23, 0, 59, 0, 58, 0}, {0, 0, 0, 23, 0, 0, 0, 59, 0, 0, 0, 58}},
      {wqt_price,
       12,
       {7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F},
       {7, 8, 0, 0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {wqt_float, 4, {0, 0, 0xC0, 0x3F}, {0x3F, 0xC0, 0, 0}},
      {wqt_short, 2, {0xFE, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFE}},
      {wqt_u_short, 2, {0xFF, 0x7F}, {0, 0, 0x7F, 0xFF}},
      {wqt_double, 8, {1, 2, 3, 4, 5, 6, 0x04, 0x40}, {0x40, 4, 6, 5, 4, 3, 2, 1}},
      {wqt_double_int, 8, {0, 0, 0, 0, 0, 0, 0x59, 0xC0}, {0xC0, 0x59, 0, 0, 0, 0, 0, 0}},
      {wqt_grocery, 9, {0, 0, 0, 0, 0, 0, 0x04, 0x40, 3}, {0x40, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}},
      {wqt_opaque, 5, {9, 8, 7, 6, 5}, {9, 8, 7, 6, 5, 0, 0, 0}},
      {wqt_string, 8, {'A', 'B', 0, 0, 0, 0, 0, 0}, {0, 0, 0, 2, 'A', 'B', 0, 0}},
      {wqt_sdate,
       12,
       {'2', '6', '-', '1', '2', 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 5, '2', '6', '-', '1', '2', 0, 0, 0}},
  };
  alignas(8) unsigned char fast[64];
  // One byte larger than "fast", because the stream starts at slow + 1. With the array aligned to
  // 8, that start is certain to be off a 4-byte boundary.
  alignas(8) unsigned char slow[65];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Bytes slot = c.value;
    XDR a, u;
    // Filling with 0xEE makes forgotten padding visible: the three bytes after a 5-byte opaque
    // value must be written as zeros, not left as they were.
    memset(fast, 0xEE, sizeof fast);
    memset(slow, 0xEE, sizeof slow);
    xdrmem_create(&a, reinterpret_cast<char*>(fast), sizeof fast, XDR_ENCODE);
    xdrmem_create(&u, reinterpret_cast<char*>(slow + 1), sizeof slow - 1, XDR_ENCODE);
    ASSERT_EQ(xdr_inline(&u, 4), nullptr);  // the unaligned stream lends nothing
    ASSERT_TRUE(xdr_form_data(&a, c.size, c.type, 0, slot.data()));
    ASSERT_TRUE(xdr_form_data(&u, c.size, c.type, 0, slot.data()));
    ASSERT_EQ(xdr_getpos(&a), c.xdr.size());
    ASSERT_EQ(xdr_getpos(&u), c.xdr.size());
    EXPECT_EQ(Bytes(fast, fast + c.xdr.size()), c.xdr);
    EXPECT_EQ(Bytes(slow + 1, slow + 1 + c.xdr.size()), c.xdr);
    // Encoding takes a writable pointer, the same parameter that decoding fills, so the source is
    // checked to be unchanged afterwards.
    EXPECT_EQ(slot, c.value);
    xdr_destroy(&a);
    xdr_destroy(&u);

    // Read back both ways into a slot that held other bytes.
    xdrmem_create(&a, reinterpret_cast<char*>(fast), static_cast<u_int>(c.xdr.size()), XDR_DECODE);
    xdrmem_create(&u, reinterpret_cast<char*>(slow + 1), static_cast<u_int>(c.xdr.size()),
                  XDR_DECODE);
    // Both slots start with the same 0x55 bytes and are compared with each other. Whatever a read
    // does with the space behind a short text, the two ways must do alike.
    Bytes viaFast(c.value.size(), 0x55), viaSlow(c.value.size(), 0x55);
    ASSERT_TRUE(xdr_form_data(&a, c.size, c.type, 0, viaFast.data()));
    ASSERT_TRUE(xdr_form_data(&u, c.size, c.type, 0, viaSlow.data()));
    EXPECT_EQ(viaFast, viaSlow);
    xdr_destroy(&a);
    xdr_destroy(&u);

    // One byte short: both ways refuse it.
    xdrmem_create(&a, reinterpret_cast<char*>(fast), static_cast<u_int>(c.xdr.size() - 1),
                  XDR_DECODE);
    xdrmem_create(&u, reinterpret_cast<char*>(slow + 1), static_cast<u_int>(c.xdr.size() - 1),
                  XDR_DECODE);
    EXPECT_FALSE(xdr_form_data(&a, c.size, c.type, 0, viaFast.data()));
    EXPECT_FALSE(xdr_form_data(&u, c.size, c.type, 0, viaSlow.data()));
    xdr_destroy(&a);
    xdr_destroy(&u);
  }

  // A short read from a unit with high bits keeps its low 16 bits either way.
  const unsigned char unit[4] = {0x12, 0x34, 0xFF, 0xFE};
  memcpy(fast, unit, 4);
  memcpy(slow + 1, unit, 4);
  XDR a, u;
  xdrmem_create(&a, reinterpret_cast<char*>(fast), 4, XDR_DECODE);
  xdrmem_create(&u, reinterpret_cast<char*>(slow + 1), 4, XDR_DECODE);
  int16_t viaFast = 0, viaSlow = 0;
  ASSERT_TRUE(xdr_form_data(&a, 2, wqt_short, 0, &viaFast));
  ASSERT_TRUE(xdr_form_data(&u, 2, wqt_short, 0, &viaSlow));
  EXPECT_EQ(viaFast, -2);
  EXPECT_EQ(viaSlow, -2);
  xdr_destroy(&a);
  xdr_destroy(&u);
}

// Takes the types through whole forms and not through xdr_form_data alone, so creation, class
// word, header and class lookup take part as well.
TEST_F(FormPackTest, EveryDataTypeRoundTripsThroughXdr) {
  struct Case {
    int type;
    int size;
    Bytes value;
  } cases[] = {
      {wqt_integer, 4, {1, 2, 3, 4}},
      {wqt_u_long, 4, {0xFF, 0xFF, 0xFF, 0xFF}},
      {wqt_boolean, 1, {1}},
      {wqt_date, 6, {1, 0, 2, 0, 3, 0}},
      {wqt_time, 6, {23, 0, 59, 0, 58, 0}},
      {wqt_price, 12, {7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {wqt_byte, 3, {1, 2, 3}},
      {wqt_float, 4, {0, 0, 0xC0, 0x3F}},
      {wqt_short, 2, {0xFE, 0xFF}},
      {wqt_double, 8, {0, 0, 0, 0, 0, 0, 0x04, 0x40}},
      {wqt_opaque, 5, {9, 8, 7, 6, 5}},
      {wqt_double_int, 8, {0, 0, 0, 0, 0, 0, 0x59, 0x40}},
      {wqt_grocery, 9, {0, 0, 0, 0, 0, 0, 0x04, 0x40, 3}},
      {wqt_sdate, 12, {'2', '0', '2', '6', '-', '1', '2', '-', '1', '5', 0, 0}},
      {wqt_stime, 9, {'1', '0', ':', '3', '0', ':', '0', '0', 0}},
      {wqt_u_short, 2, {0xFF, 0xFF}},
  };
  int id = 300;
  for (const Case& c : cases) {
    std::string name = "v" + std::to_string(id);
    // Classes stay registered through the loop, so each case needs a new id and name. The name was
    // built from the id before it is raised here, which gives v300 with id 300, v301 with 301, and
    // so on.
    FORMCLASS fc = primitive(name.c_str(), id++, c.type, c.size);
    FORM f = form_create(fc);
    form_set_data(f, c.value.data(), c.size);
    Bytes packed = pack(f, FORM_PACK_XDR);
    ASSERT_FALSE(packed.empty()) << c.type;
    FORM back = unpack(packed, fc);
    ASSERT_NE(back, nullptr) << c.type;
    EXPECT_EQ(memcmp(form_get_data(back), c.value.data(), static_cast<size_t>(c.size)), 0)
        << c.type;
    form_destroy(back);
    form_destroy(f);
  }
  // A class and a form of the reserved type can be made, but there is no encoding for its data, so
  // packing is where it fails.
  FORM r = form_create(primitive("res", 399, wqt_reserved, 4));
  char* none = nullptr;
  EXPECT_EQ(form_pack(r, FORM_PACK_XDR, &none), -1);
  EXPECT_EQ(f_error, FORM_UNKNOWN_DATA_TYPE);
  form_destroy(r);
}

// Each case damages one part of a pack and is tried twice: into no form, where none may appear,
// and into an existing one, whose 32 bytes must stay as they were. A reader that filled the target
// while still checking would fail the second try.
TEST_F(FormPackTest, MalformedPacksAreRefusedAndChangeNothing) {
  // Takes the bytes by value, so kRecXdr itself is untouched and a case differs from a good pack
  // in one byte.
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  Bytes expandsTooFar = {0, 0, 0, 2, 0, 0, 0, 32};
  expandsTooFar.insert(expandsTooFar.end(), 1300, 0xFD);  // 13 zeros each: 16900 bytes
  // A pack of class 21 whose body length reads 0x7F000000, over two billion, with just four bytes
  // behind it. The length has to be checked against what is left before it is used.
  Bytes hugeBody = {0, 0, 0, 1, 0, 0, 0, 12, 0, 0, 0, 21, 0x7F, 0, 0, 0, 0, 0, 0, 0};
  // The altered bytes give these values: a fixed size of 0x00010020, or 65568, in place of 32; a
  // second offset of 40 where the total is 28; a count of 9 beside an array of two offsets; a
  // string length of 9 for a slot of 8. The dangling escape is 0xF1 with no byte after it to take
  // literally.
  struct Case {
    const char* what;
    Bytes bytes;
    int error;
  } cases[] = {
      {"too short", Bytes{0, 0, 0, 1}, FORM_EXTRACTION},
      {"unknown format", with(kRecXdr, 3, 7), FORM_UNKNOWN_PACK_FORMAT},
      {"fixed size beyond the buffer", with(kRecXdr, 5, 1), FORM_EXTRACTION},
      {"offset past the sequence", with(kRecXdr, 31, 40), FORM_EXTRACTION},
      {"count above the offsets", with(kRecXdr, 19, 9), FORM_EXTRACTION},
      {"truncated", Bytes(kRecXdr.begin(), kRecXdr.end() - 6), FORM_EXTRACTION},
      {"string longer than its field", with(kRecXdr, 47, 9), FORM_EXTRACTION},
      {"expansion beyond the work area", expandsTooFar, FORM_EXTRACTION},
      {"dangling escape", Bytes{0, 0, 0, 2, 0, 0, 0, 8, 0xF1}, FORM_EXTRACTION},
      {"body longer than the bytes", hugeBody, FORM_EXTRACTION},
      {"format 0 shorter than its block", Bytes{0, 0, 0, 0, 0, 0, 0, 32, 0x0A, 0x80},
       FORM_EXTRACTION},
  };
  // The class for hugeBody has to exist, otherwise the pack would be refused for its unknown class
  // and the body length would not be reached.
  FORMCLASS note = formclass_create(FORMCLASS_NAME, "note", FORMCLASS_ID, 21, FORMCLASS_FIXED, 0,
                                    FORMCLASS_PRIMITIVE, 1, FORMCLASS_DATA_TYPE, wqt_string,
                                    FORMCLASS_DATA_SIZE, 64, -1);
  ASSERT_NE(note, nullptr);
  FORM mine = recForm(5, "keep");
  Bytes before(static_cast<uint8_t*>(mine), static_cast<uint8_t*>(mine) + 32);
  for (const Case& c : cases) {
    FORM f = nullptr;
    form_unpack(reinterpret_cast<const char*>(c.bytes.data()), static_cast<int>(c.bytes.size()),
                nullptr, &f);
    // This is a check and not an assertion that stops the test, so the remaining cases still run
    // and "what" names the one that failed.
    EXPECT_EQ(f, nullptr) << c.what;
    EXPECT_EQ(f_error, c.error) << c.what;
    form_unpack(reinterpret_cast<const char*>(c.bytes.data()), static_cast<int>(c.bytes.size()),
                nullptr, &mine);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(mine), static_cast<uint8_t*>(mine) + 32), before)
        << c.what;
  }
  form_destroy(mine);
  // Counts after all the refusals, so a body begun for a pack that was then rejected would show up
  // here.
  EXPECT_EQ(bodiesLeaked(), 0);
}

// A form file is a 4-byte length in host order followed by the same bytes that format 1 gives in
// memory; here that is 4 + 52 = 56 bytes.
TEST_F(FormPackTest, FormFilesHoldALengthAndFormatOne) {
  FORM f = recForm(77, "file");
  std::string path = tmp_.file("form.bin");
  FILE* out = fopen(path.c_str(), "wb");
  form_write(out, f);
  EXPECT_EQ(f_error, 0);
  fclose(out);
  std::string bytes = qmx::test::TempDir::read(path);
  Bytes packed = pack(f, FORM_PACK_XDR);
  uint32_t len = static_cast<uint32_t>(packed.size());
  ASSERT_EQ(bytes.size(), 4 + packed.size());
  EXPECT_EQ(memcmp(bytes.data(), &len, 4), 0);
  EXPECT_EQ(memcmp(bytes.data() + 4, packed.data(), packed.size()), 0);

  FILE* in = fopen(path.c_str(), "rb");
  FORM back = nullptr;
  // form_read takes the pointer as form_unpack does: null on entry means that a new form is made,
  // which the caller destroys.
  form_read(in, &back);
  fclose(in);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(show(back), show(f));
  form_destroy(back);

  // The length still promises 52 bytes but 49 follow, so the failure is one of reading, FORM_READ,
  // and not of the contents, FORM_EXTRACTION.
  std::string cut = tmp_.write("cut.bin", bytes.substr(0, bytes.size() - 3));
  in = fopen(cut.c_str(), "rb");
  // Cleared again because the form it pointed to has been destroyed, and a pointer that is not
  // null would be taken as a form to fill.
  back = nullptr;
  form_read(in, &back);
  fclose(in);
  EXPECT_EQ(back, nullptr);
  EXPECT_EQ(f_error, FORM_READ);
  form_destroy(f);
}

}  // namespace
}  // namespace nox
}  // namespace qmx
