/*
 * Builds byte strings of id-and-value entries by hand, decodes them into a form and encodes forms
 * back, comparing both directions with exact bytes. The dictionary text that the fixture supplies
 * fixes the ids, sizes and field order on which the expected numbers rest. Decoding goes through
 * one helper that leaves its results in members of the fixture, so a test reads them before it
 * decodes again. The form itself lives for a whole test, and values from one decode are still
 * there for the next. Later tests cover buffer records, page records, cached views and a default
 * control block.
 */
#include "bus/flat_api/Vodad.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FlatApiFixture.h"

namespace qmx {
namespace nox {
namespace {

using Bytes = std::vector<uint8_t>;

// Control classes, a quote record and a buffer record, as a field
// dictionary would define them.
class VodadTest : public test::FlatApiTest {
 protected:
  // The order inside QUOTE matters as much as the ids: field() counts by it, giving BID 0, ASK 1,
  // NAME 2, VOL 3 and ROW 4. ROW stands last although its id, 113, is below VOL's 114, so field
  // order and id order differ.
  std::string formsSection() const override {
    return "  MSG_TYPE { CLASS_ID 101; DATA_TYPE u_short; }\n"
           "  REC_TYPE { CLASS_ID 102; DATA_TYPE u_short; }\n"
           "  SEQ_NO { CLASS_ID 103; DATA_TYPE u_short; }\n"
           "  REC_STATUS { CLASS_ID 105; DATA_TYPE u_short; }\n"
           "  CONTROL { CLASS_ID 106; DATA_TYPE integer; }\n"
           "  BID { CLASS_ID 110; DATA_TYPE double; }\n"
           "  ASK { CLASS_ID 111; DATA_TYPE double; }\n"
           "  NAME { CLASS_ID 112; DATA_TYPE string; DATA_SIZE 12; }\n"
           "  ROW { CLASS_ID 113; DATA_TYPE string; DATA_SIZE 20; IS_PARTIAL true; }\n"
           "  VOL { CLASS_ID 114; DATA_TYPE integer; }\n"
           "  QUOTE { CLASS_ID 300; FIELDS { BID; ASK; NAME; VOL; ROW; } }\n"
           "  BUFFER_DATA { CLASS_ID 121; DATA_TYPE opaque; DATA_SIZE 100; }\n"
           "  BUFFER_LEN { CLASS_ID 122; DATA_TYPE u_short; }\n"
           "  BUFFER { CLASS_ID 120; FIELDS { BUFFER_DATA; BUFFER_LEN; } }\n";
  }

  void SetUp() override {
    FlatApiTest::SetUp();
    vodad_reset_for_tests();
    formclass_package_start();
    // A dictionary that lacks QUOTE stops here: a fatal failure in SetUp keeps gtest from running
    // the test body.
    quote_ = formclass_get_handle_by_name("QUOTE");
    ASSERT_NE(quote_, nullptr);
    form_ = form_create(quote_);
  }
  void TearDown() override {
    form_destroy(form_);
    FlatApiTest::TearDown();
  }

  // High byte first, so 300 becomes 0x01, 0x2C on any host.
  static void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }
  // The double's bits are copied into an integer and shifted out from the top, which gives
  // big-endian bytes whatever the host's order.
  static void putDouble(Bytes& b, uint16_t id, double d) {
    put16(b, id);
    uint64_t u;
    memcpy(&u, &d, 8);
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(u >> (8 * i)));
  }
  static void putInt(Bytes& b, uint16_t id, int32_t v) {
    put16(b, id);
    for (int i = 3; i >= 0; --i)
      b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
  }
  // Takes NAME's full 12 bytes whatever the text: "XYZ" goes out as three letters and nine zeros.
  // A text of 12 characters or more would leave no terminating zero.
  static void putName(Bytes& b, const char* s) {
    put16(b, 112);
    char name[12] = {};
    strncpy(name, s, sizeof name);
    b.insert(b.end(), name, name + 12);
  }

  // Takes the id of the form's first field and replaces its third element with the position, so i
  // is a place in QUOTE and not a class id.
  void* field(int i) {
    FIELD_ID fid;
    form_field_id_first(form_, fid);
    fid[2] = static_cast<int16_t>(i);
    return form_field_get_data(form_, fid);
  }
  double dbl(int i) {
    double d;
    memcpy(&d, field(i), 8);
    return d;
  }

  // Runs either decoder on a copy trimmed to the entries' size, so that a read past the last byte
  // leaves the vector's storage, where a memory checker can notice it. Each call reuses count_ and
  // the four arrays, but form_ is not cleared.
  int decode(const Bytes& entries, bool ordered = false) {
    Bytes exact(entries);
    exact.shrink_to_fit();
    int (*fn)(const char*, FORM, const unsigned char*, int, int*, FORM*, int*, int*, int*) =
        ordered ? ordered_vodad_unpack : vodad_to_form;
    return fn("IDX.EQ.XYZ.L", form_, exact.data(), static_cast<int>(exact.size()), &count_,
              fields_.data(), numbers_.data(), offsets_.data(), lengths_.data());
  }

  FORMCLASS quote_ = nullptr;
  FORM form_ = nullptr;
  int count_ = 0;
  std::vector<FORM> fields_ = std::vector<FORM>(VODAD_MAX_FIELDS);
  std::vector<int> numbers_ = std::vector<int>(VODAD_MAX_FIELDS), offsets_ = numbers_,
                   lengths_ = numbers_;
};

TEST_F(VodadTest, EntriesDecodeInAnyOrder) {
  Bytes e;
  putInt(e, 114, 5000);
  putName(e, "XYZ");
  putDouble(e, 111, 101.25);
  putDouble(e, 110, 101.0);
  put16(e, 0);
  put16(e, 110);  // after the end mark: not read
  ASSERT_EQ(decode(e), 0);
  EXPECT_EQ(count_, 4);
  EXPECT_DOUBLE_EQ(dbl(0), 101.0);
  EXPECT_DOUBLE_EQ(dbl(1), 101.25);
  EXPECT_STREQ(static_cast<char*>(field(2)), "XYZ");
  EXPECT_EQ(*static_cast<int32_t*>(field(3)), 5000);
  // The arrays follow arrival order, not field order: VOL came first, so slot 0 describes it. Its
  // form id is the class id with the two top bits set, 0xC072.
  EXPECT_EQ(form_get(fields_[0], FORM_ID), 0xC000 | 114);
  EXPECT_EQ(lengths_[0], 4);
  EXPECT_EQ(numbers_[0], 0);
}

TEST_F(VodadTest, PartialFieldsUpdateTheirSliceOnly) {
  FIELD_ID fid;
  formclass_get_field_id(quote_, "ROW", fid);
  // Nineteen letters and the terminating zero fill ROW's 20 bytes. The four bytes at offset 10
  // then replace "klmn" and leave both sides alone.
  form_field_set_data(form_, fid, "abcdefghijklmnopqrs", 20);
  Bytes e;
  put16(e, 113);
  put16(e, 10);
  put16(e, 4);
  e.insert(e.end(), {'W', 'X', 'Y', 'Z'});
  put16(e, 0);
  ASSERT_EQ(decode(e), 0);
  EXPECT_STREQ(static_cast<char*>(field(4)), "abcdefghijWXYZopqrs");
  EXPECT_EQ(count_, 1);
  EXPECT_EQ(numbers_[0], 1);
  EXPECT_EQ(offsets_[0], 10);
  EXPECT_EQ(lengths_[0], 4);
}

TEST_F(VodadTest, FaultsStopTheDecodeKeepingWhatCameBefore) {
  auto withBid = [](auto&& tail) {
    Bytes e;
    putDouble(e, 110, 7.5);
    tail(e);
    return e;
  };
  struct Case {
    const char* what;
    Bytes entries;
    const char* message;
  } cases[] = {
      {"unknown class", withBid([](Bytes& e) { putInt(e, 999, 1); }),
       "Received unknown formclass id:  999"},
      {"id above the maximum", withBid([](Bytes& e) { putInt(e, 5000, 1); }),
       "Formclass id 5000 is larger than allowed in nox_api.cf (4095)"},
      {"slice past the field", withBid([](Bytes& e) {
         // 18 + 4 = 22, past ROW's 20 bytes, although all four data bytes are present.
         put16(e, 113);
         put16(e, 18);
         put16(e, 4);
         e.insert(e.end(), {'a', 'b', 'c', 'd'});
       }),
       "outside field 113"},
      {"slice past the bytes", withBid([](Bytes& e) {
         // Nine bytes would fit the field, but only one follows.
         put16(e, 113);
         put16(e, 0);
         put16(e, 9);
         e.insert(e.end(), {'a'});
       }),
       nullptr},
      {"value past the bytes", withBid([](Bytes& e) { put16(e, 111), e.push_back(1); }), nullptr},
  };
  for (const Case& c : cases) {
    // BID is zeroed before each case; otherwise the 7.5 of the case before would satisfy the check
    // below.
    double zero = 0;
    FIELD_ID fid;
    formclass_get_field_id(quote_, "BID", fid);
    form_field_set_data(form_, fid, &zero, 8);
    EXPECT_EQ(decode(c.entries), VODAD_DECODE_ERROR) << c.what;
    EXPECT_EQ(count_, 1) << c.what;
    EXPECT_DOUBLE_EQ(dbl(0), 7.5) << c.what;
    if (c.message) EXPECT_NE(output().find(c.message), std::string::npos) << c.what;
  }
  // More entries than the callers' arrays hold.
  Bytes many;
  // The bound is inclusive, which makes one entry too many. The values count up from 0, so VOL
  // ending at VODAD_MAX_FIELDS - 1 shows that the last entry was not applied.
  for (int i = 0; i <= VODAD_MAX_FIELDS; ++i) putInt(many, 114, i);
  EXPECT_EQ(decode(many), VODAD_DECODE_ERROR);
  EXPECT_EQ(count_, VODAD_MAX_FIELDS);
  EXPECT_EQ(*static_cast<int32_t*>(field(3)), VODAD_MAX_FIELDS - 1);
}

TEST_F(VodadTest, FieldOrderSkipsMissingFields) {
  Bytes e;
  putDouble(e, 110, 1.5);
  putDouble(e, 111, 2.5);
  putInt(e, 114, 77);  // NAME (field 3) is missing
  put16(e, 0);
  ASSERT_EQ(decode(e, true), 0);
  EXPECT_EQ(count_, 3);
  EXPECT_DOUBLE_EQ(dbl(1), 2.5);
  EXPECT_EQ(*static_cast<int32_t*>(field(3)), 77);
  // Out of order, an entry waits for its field and the rest is not read.
  Bytes late;
  // The search for VOL passes BID, ASK and NAME, so the BID entry after it finds no field left.
  // That is no error: the call returns 0 with one entry counted, and BID keeps 1.5 from the decode
  // above.
  putInt(late, 114, 1);
  putDouble(late, 110, 9.0);
  ASSERT_EQ(decode(late, true), 0);
  EXPECT_EQ(count_, 1);
  EXPECT_DOUBLE_EQ(dbl(0), 1.5);
}

TEST_F(VodadTest, FormsEncodeWithTheirControlBlock) {
  Bytes e;
  putDouble(e, 110, 101.0);
  putDouble(e, 111, 101.25);
  putName(e, "XYZ");
  putInt(e, 114, 5000);
  ASSERT_EQ(decode(e), 0);
  unsigned char out[256];
  int n = 0;
  ASSERT_EQ(form_to_vodad(out, sizeof out, &n, nullptr, form_, 0, 1, 0, 0, 0), 0);
  // Four pairs of id and value, 16 bytes. REC_TYPE holds 0x012C = 300, QUOTE's class id, even
  // though no class was passed.
  Bytes expected = {0, 101, 0, 1, 0, 102, 0x01, 0x2C, 0, 103, 0, 0, 0, 105, 0, 0};
  // The entries were built in QUOTE's field order, so they can serve unchanged as the expected
  // output.
  expected.insert(expected.end(), e.begin(), e.end());
  put16(expected, 113);  // the partial row: offset 0, its whole size
  put16(expected, 0);
  put16(expected, 20);
  expected.insert(expected.end(), 20, 0);
  put16(expected, 0);
  EXPECT_EQ(Bytes(out, out + n), expected);

  // Without values and with the no-header flag: entries alone.
  ASSERT_EQ(form_to_vodad(out, sizeof out, &n, quote_, form_, 1, 0, 0, 0, 0), 0);
  EXPECT_EQ(Bytes(out, out + 10), Bytes(e.begin(), e.begin() + 10));
  // The publish default block names the class.
  ASSERT_EQ(form_to_vodad(out, sizeof out, &n, quote_, form_, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(Bytes(out, out + 16),
            (Bytes{0, 101, 0, 0, 0, 102, 0x01, 0x2C, 0, 103, 0, 0, 0, 105, 0, 0}));
  // The whole record needs 16 + 40 + 26 + 2 = 84 bytes, so a limit of 40 is refused with 2.
  EXPECT_EQ(form_to_vodad(out, 40, &n, quote_, form_, 0, 0, 0, 0, 0), 2);

  // And back: the entries decode into a fresh form equal to the first.
  ASSERT_EQ(form_to_vodad(out, sizeof out, &n, quote_, form_, 0, 0, 0, 0, 0), 0);
  FORM again = form_create(quote_);
  int count = 0;
  // The decoder takes entries only, so the 16 bytes of the control block are skipped and taken off
  // the length.
  ASSERT_EQ(vodad_to_form("S", again, out + 16, n - 16, &count, fields_.data(), numbers_.data(),
                          offsets_.data(), lengths_.data()),
            0);
  char* a = form_show(again);
  char* b = form_show(form_);
  EXPECT_STREQ(a, b);
  free(a);
  free(b);
  form_destroy(again);
}

TEST_F(VodadTest, BufferAndPageRecords) {
  unsigned char out[VODAD_PAGE_MAX];
  int n = 0;
  const char ten[] = "0123456789";
  ASSERT_EQ(buffer_to_vodad(out, &n, nullptr, ten, 10), 0);
  // 16 for the control block, 2 + 100 for the data entry and 2 + 2 for the length entry. The data
  // entry keeps its full size for ten bytes of text; BUFFER_LEN carries the 10.
  EXPECT_EQ(n, 122);
  EXPECT_EQ(Bytes(out, out + 16),
            (Bytes{0, 101, 0, 0, 0, 102, 0, 120, 0, 103, 0, 1, 0, 105, 0, 0}));
  EXPECT_EQ(Bytes(out + 16, out + 20), (Bytes{0, 121, '0', '1'}));
  EXPECT_EQ(Bytes(out + 118, out + 122), (Bytes{0, 122, 0, 10}));
  std::vector<char> tooLong(101, 'x');
  EXPECT_EQ(buffer_to_vodad(out, &n, nullptr, tooLong.data(), 101), 1);

  uint16_t ids[] = {113, 114};
  uint16_t offsets[] = {5, 0};
  // A length of 0 marks a whole field: VOL goes out with its four bytes and no offset or length,
  // while ROW carries offset 5 and length 3.
  uint16_t lengths[] = {3, 0};
  const unsigned char row[] = "abc";
  const unsigned char vol[] = {0, 0, 0, 9};
  const unsigned char* data[] = {row, vol};
  ASSERT_EQ(construct_page_vodad(out, &n, nullptr, 1, 0, 7, 0, 2, ids, offsets, lengths, data), 0);
  // The control ids here are 4001, 4002, 4003 and 4005, not the dictionary's. The zero after 'c'
  // pads the odd slice to an even size, while its stated length stays 3.
  Bytes expected = {0x0F, 0xA1, 0, 1,   0x0F, 0xA2, 0, 1, 0x0F, 0xA3, 0,   7,
                    0x0F, 0xA5, 0, 0,   0,    113,  0, 5, 0,    3,    'a', 'b',
                    'c',  0,    0, 114, 0,    0,    0, 9, 0,    0};
  EXPECT_EQ(Bytes(out, out + n), expected);
  std::vector<unsigned char> big(20000, 'p');
  uint16_t bigLengths[] = {20000, 20000};
  const unsigned char* bigData[] = {big.data(), big.data()};
  uint16_t rows[] = {113, 113};
  EXPECT_EQ(
      construct_page_vodad(out, &n, nullptr, 1, 0, 0, 0, 2, rows, offsets, bigLengths, bigData), 1);
  EXPECT_NE(output().find("Nox_api (nrti): page update too long"), std::string::npos);
}

TEST_F(VodadTest, ViewsAndTheTransientControlBlock) {
  const uint16_t* view = nullptr;
  int len = 0;
  viewcache_add(&view, &len, form_);
  ASSERT_NE(view, nullptr);
  // The length is in bytes: five ids and a closing zero, two bytes each. The ids are stored high
  // byte first, hence the comparison by bytes and not by uint16_t values.
  EXPECT_EQ(len, 12);
  const auto* b = reinterpret_cast<const uint8_t*>(view);
  EXPECT_EQ(Bytes(b, b + 12), (Bytes{0, 110, 0, 111, 0, 112, 0, 114, 0, 113, 0, 0}));
  const uint16_t* again = nullptr;
  viewcache_add(&again, &len, form_);
  // The same pointer comes back, so the second call found the cached view and built no new one.
  EXPECT_EQ(again, view);

  unsigned char control[16];
  nox_get_default_control(control);
  EXPECT_EQ(Bytes(control, control + 16),
            (Bytes{0, 101, 0, 9, 0, 102, 0, 106, 0, 103, 0, 0, 0, 105, 0, 0}));
}

}  // namespace
}  // namespace nox
}  // namespace qmx
