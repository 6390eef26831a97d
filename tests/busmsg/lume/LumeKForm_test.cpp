// KForm builders and the removal of LUME control fields.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "busmsg/lume/LumeRecord.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busrt_test_util.h"
#include "lume_test_util.h"

using namespace qmx::nox;

using busrt_test::SinkCapture;
using lume_test::bytes;
using lume_test::hex;
using lume_test::MemDict;

namespace {

// Builders append one KForm field at a given position and return the bytes written, or -1 on
// refusal; control removal goes the other way, shrinking a received record in place and returning
// its new length. Both work from the same dictionary of record fields, which gives the type and
// size behind an identifier. The top two bits of a field's leading word select its storage class,
// and the low 14 bits are the identifier. The expected bytes are spelled out in hex, so a change
// in the wire layout shows up as a changed string.
class KFormBuild : public ::testing::Test {
 protected:
  KFormBuild() : m_(lume_test::recordFields()) {}

  // Runs a builder into a guarded buffer; returns the written bytes as hex
  // ("-" when the builder returned -1).
  std::string run(const std::function<int32_t(char*)>& fn) {
    // The buffer must stay larger than the longest field built through it, 303 bytes, because the
    // guard byte just past the result is read as well.
    std::vector<char> out(400, '\x55');
    int32_t n = fn(out.data());
    if (n < 0) return "-";
    EXPECT_EQ(out[static_cast<size_t>(n)], '\x55') << "wrote past the returned length";
    return hex(reinterpret_cast<const uint8_t*>(out.data()), static_cast<size_t>(n));
  }

  DataDictImpl& d() { return *m_.dict.impl; }
  MemDict m_;
};

TEST_F(KFormBuild, IntegersTakeTheShortestClass) {
  struct Case {
    int32_t value;
    const char* u32;  // KFormAddU32 on VOLUME (10)
    const char* i32;  // KFormAddI32 on CHANGE (11)
  };
  // The one-byte class ends at 126 and -127, the two-byte class at 32766 and -32767; the next
  // value out, such as 127 or -128, already takes the wider class. An unsigned field sees a
  // negative input as a large number, so -127 needs four bytes there and only one in the signed
  // field.
  const Case cases[] = {
      {0, "00 0A 00", "00 0B 00"},
      {126, "00 0A 7E", "00 0B 7E"},
      {127, "40 0A 00 7F", "40 0B 00 7F"},
      {-127, "80 0A FF FF FF 81", "00 0B 81"},
      {-128, "80 0A FF FF FF 80", "40 0B FF 80"},
      {32766, "40 0A 7F FE", "40 0B 7F FE"},
      {32767, "80 0A 00 00 7F FF", "80 0B 00 00 7F FF"},
      {-32767, "80 0A FF FF 80 01", "40 0B 80 01"},
      {-32768, "80 0A FF FF 80 00", "80 0B FF FF 80 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(run([&](char* p) { return d().KFormAddU32(p, 10, static_cast<uint32_t>(c.value)); }),
              c.u32);
    EXPECT_EQ(run([&](char* p) { return d().KFormAddI32(p, 11, c.value); }), c.i32);
  }
  // Only the low 14 bits of the identifier count.
  EXPECT_EQ(run([&](char* p) { return d().KFormAddU32(p, 0xC000 | 10, 5); }), "00 0A 05");
}

TEST_F(KFormBuild, RealsAndGroceries) {
  // 3.75 to a double_int field is the integer 3; 3.0e10 does not fit.
  EXPECT_EQ(run([&](char* p) { return d().KFormAddF64(p, 12, 3.75); }), "00 0C 03");
  // The fraction is cut toward zero: -3.75 becomes -3, which is FD, and not -4.
  EXPECT_EQ(run([&](char* p) { return d().KFormAddF64(p, 12, -3.75); }), "00 0C FD");
  // 3.0e10 is beyond the 32-bit integer range, so the value is kept as an 8-byte double under the
  // class bits C0.
  EXPECT_EQ(run([&](char* p) { return d().KFormAddF64(p, 12, 3.0e10); }),
            "C0 0C 42 1B F0 8E B0 00 00 00");
  // 100.25 fits a float: W2, float and hint (7 bytes); 12345.678 does not.
  EXPECT_EQ(run([&](char* p) { return d().KFormAddGrocery(p, 13, 100.25, 5); }),
            "80 0D 42 C8 80 00 05");
  // A hint of 0 is not stored. The word then changes from 80 to 00, which tells a reader that no
  // hint byte follows the four-byte float.
  EXPECT_EQ(run([&](char* p) { return d().KFormAddGrocery(p, 13, 100.25, 0); }),
            "00 0D 42 C8 80 00");
  // The double form has two classes as well: C0 with a trailing hint, 11 bytes in all, and 40
  // without one, 10 bytes.
  EXPECT_EQ(run([&](char* p) { return d().KFormAddGrocery(p, 13, 12345.678, 5); }),
            "C0 0D 40 C8 1C D6 C8 B4 39 58 05");
  EXPECT_EQ(run([&](char* p) { return d().KFormAddF64(p, 15, 12345.678); }),
            "40 0F 40 C8 1C D6 C8 B4 39 58");
  // A float field always takes a float.
  EXPECT_EQ(run([&](char* p) { return d().KFormAddF64(p, 14, 12345.678); }), "00 0E 46 40 E6 B6");
  // With the pack-grocery flag cleared the hint is dropped.
  d().KFormPackGrocery(0);
  EXPECT_EQ(run([&](char* p) { return d().KFormAddGrocery(p, 13, 100.25, 5); }),
            "00 0D 42 C8 80 00");
  // Clearing the flag affects only the hint. The choice between float and double still follows the
  // value, so this one keeps its 8 bytes.
  EXPECT_EQ(run([&](char* p) { return d().KFormAddGrocery(p, 13, 12345.678, 5); }),
            "40 0D 40 C8 1C D6 C8 B4 39 58");
  d().KFormPackGrocery(0x101);  // the low byte counts
  EXPECT_EQ(d().packGrocery.load(), 1);
}

TEST_F(KFormBuild, TextsAndOpaques) {
  std::string t300(300, 'x'), t254(254, 'y');
  std::string out = run([&](char* p) { return d().KFormAddString(p, 16, 300, t300.data()); });
  // The hex text has two digits per byte and a space between bytes, so 303 bytes give 303 * 3 - 1
  // characters. Length byte 255 is a marker and not a count: the text behind it takes the full
  // size of the field, here 300.
  EXPECT_EQ(out.size(), 303u * 3 - 1);  // word, length byte 255, 300 characters
  EXPECT_EQ(out.substr(0, 8), "00 10 FF");
  out = run([&](char* p) { return d().KFormAddString(p, 16, 254, t254.data()); });
  EXPECT_EQ(out.size(), 257u * 3 - 1);
  // 254 is the largest length the byte states directly, so only the 254 characters follow it and
  // the rest of the field is not sent.
  EXPECT_EQ(out.substr(0, 8), "00 10 FE");
  EXPECT_EQ(run([&](char* p) { return d().KFormAddString(p, 17, 2, "ab"); }), "00 11 02 61 62");
  // This field has a fixed size and no length byte: its 8 characters follow the word at once, and
  // a reader takes the size from the dictionary.
  EXPECT_EQ(run([&](char* p) { return d().KFormAddString(p, 18, 8, "20261214"); }),
            "00 12 32 30 32 36 31 32 31 34");
  EXPECT_EQ(run([&](char* p) { return d().KFormAddOpaque(p, 20, 12, "ABCDEFGHIJKL"); }),
            "00 14 41 42 43 44 45 46 47 48 49 4A 4B 4C");
  // A partial update puts two 16-bit numbers before the data, high byte first: offset 10 as 00 0A
  // and length 3 as 00 03.
  EXPECT_EQ(run([&](char* p) { return d().KFormAddPartial(p, 21, 10, 3, "abc"); }),
            "00 15 00 0A 00 03 61 62 63");
}

TEST_F(KFormBuild, ShortOrLongInputsStayWithinTheirBytesAndTheField) {
  // Inputs held in buffers of exactly their length: a builder that copies
  // the field's size reads past them.
  std::vector<char> t260(260, 'z');
  std::string out = run([&](char* p) { return d().KFormAddString(p, 16, 260, t260.data()); });
  ASSERT_EQ(out.size(), 303u * 3 - 1);  // word, 255, the 300 bytes of the field
  // The text starts at byte 3, which is hex position 9. Its last character has index 259, so the
  // five characters from there show the final 7A and the first fill byte.
  EXPECT_EQ(out.substr(9 + 259 * 3, 5), "7A 00") << "zero-filled after the input";

  std::vector<char> date(4, '2');
  // Without a length byte the field has to be written at its full 8 bytes, or a reader would take
  // the start of the next field as its end; the missing 4 are zeros.
  EXPECT_EQ(run([&](char* p) { return d().KFormAddString(p, 18, 4, date.data()); }),
            "00 12 32 32 32 32 00 00 00 00");
  std::vector<char> blob(5, 'B');
  EXPECT_EQ(run([&](char* p) { return d().KFormAddOpaque(p, 20, 5, blob.data()); }),
            "00 14 42 42 42 42 42 00 00 00 00 00 00 00");
  // Longer than the field: only the field's bytes are written.
  std::vector<char> big(40, 'C');
  EXPECT_EQ(run([&](char* p) { return d().KFormAddOpaque(p, 20, 40, big.data()); }),
            "00 14 43 43 43 43 43 43 43 43 43 43 43 43");
  // A text up to 254 characters longer than its field is cut to the field.
  std::vector<char> name(20, 'n');
  // The length byte is cut along with the text: 0A for the 10 bytes written, not 14 hex for the 20
  // given.
  EXPECT_EQ(run([&](char* p) { return d().KFormAddString(p, 17, 20, name.data()); }),
            "00 11 0A 6E 6E 6E 6E 6E 6E 6E 6E 6E 6E");
}

TEST_F(KFormBuild, RefusalsAndTheirTexts) {
  struct Case {
    const char* what;
    std::function<int32_t(DataDictImpl&, char*)> fn;
    const char* text;
  };
  // Refusals that depend on the dictionary name the identifier in a message. Unusable arguments,
  // such as a null pointer or a negative length, are refused silently. Offset 70000 falls in the
  // second group because the wire has only 16 bits for it, at most 65535.
  const Case cases[] = {
      {"unknown fid", [](DataDictImpl& x, char* p) { return x.KFormAddU32(p, 99, 1); },
       "LUME KForm fid 99 not in data dictionary\n"},
      {"u32 on signed", [](DataDictImpl& x, char* p) { return x.KFormAddU32(p, 11, 1); },
       "LUME KForm fid 11 not unsigned data type\n"},
      {"i32 on unsigned", [](DataDictImpl& x, char* p) { return x.KFormAddI32(p, 10, 1); },
       "LUME KForm fid 10 not signed data type\n"},
      {"f64 on string", [](DataDictImpl& x, char* p) { return x.KFormAddF64(p, 16, 1); },
       "LUME KForm fid 16 not floating point data type\n"},
      {"grocery on double_int",
       [](DataDictImpl& x, char* p) { return x.KFormAddGrocery(p, 12, 1, 0); },
       "LUME KForm fid 12 not grocery data type\n"},
      {"string on opaque", [](DataDictImpl& x, char* p) { return x.KFormAddString(p, 20, 1, "a"); },
       "LUME KForm fid 20 not string data type\n"},
      {"opaque on string", [](DataDictImpl& x, char* p) { return x.KFormAddOpaque(p, 16, 1, "a"); },
       "LUME KForm fid 16 not opaque data type\n"},
      {"partial on whole field",
       [](DataDictImpl& x, char* p) { return x.KFormAddPartial(p, 20, 0, 1, "a"); },
       "LUME KForm fid 20 not partial data type\n"},
      {"null position", [](DataDictImpl& x, char*) { return x.KFormAddU32(nullptr, 10, 1); }, ""},
      {"null data", [](DataDictImpl& x, char* p) { return x.KFormAddOpaque(p, 20, 1, nullptr); },
       ""},
      {"negative length", [](DataDictImpl& x, char* p) { return x.KFormAddOpaque(p, 20, -1, "a"); },
       ""},
      {"offset beyond 16 bits",
       [](DataDictImpl& x, char* p) { return x.KFormAddPartial(p, 21, 70000, 1, "a"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case keeps the text of one refusal out of the comparison for the
    // next.
    SinkCapture cap;
    char out[16];
    EXPECT_EQ(c.fn(d(), out), -1);
    EXPECT_EQ(cap.out(), c.text);
  }
  // The magic does not depend on a dictionary, so it is called on the class. It follows the
  // builders' convention: bytes written, or -1 for a null position.
  EXPECT_EQ(DataDictImpl::KFormAddMagic(nullptr), -1);
  char magic[2];
  EXPECT_EQ(DataDictImpl::KFormAddMagic(magic), 2);
  EXPECT_EQ(hex(reinterpret_cast<uint8_t*>(magic), 2), "7E 7E");
}

TEST(KFormFitsInFloat, EightSignificantCharacters) {
  struct Case {
    double v;
    char fits;
  };
  // The count includes the decimal point but not the sign: 1234.567 and -1234.567 have eight
  // characters and fit, 12345.678 has nine and does not. Magnitude is limited separately: 8388608
  // has as few digits as 8388607 but is refused.
  const Case cases[] = {{100.25, 1},     {12345.678, 0},  {1234.567, 1},  {-1234.567, 1},
                        {0.1, 1},        {0.12345678, 0}, {8388607.0, 1}, {8388608.0, 0},
                        {-8388607.0, 1}, {-8388608.0, 0}, {0.0, 1},       {1e300, 0}};
  for (const Case& c : cases) EXPECT_EQ(DataDictImpl::FitsInFloat(c.v), c.fits) << c.v;
}

// ---------------------------------------------------------------- controls

class ControlRemoval : public ::testing::Test {
 protected:
  ControlRemoval() : m_(lume_test::recordFields()) {}

  // Runs the removal over a copy of the record; returns the result length
  // and leaves the bytes in `out`.
  uint32_t remove(const std::vector<uint8_t>& record, std::vector<uint8_t>& out) {
    // The removal overwrites its input, so it gets a copy. The copy keeps its old size, and only
    // the first n bytes of it are the result; what follows is left over.
    out = record;
    uint32_t n = m_.dict.RemoveLumeControls(reinterpret_cast<char*>(out.data()),
                                            static_cast<uint32_t>(out.size()));
    return n;
  }
  static std::vector<uint8_t> vodad(std::vector<uint8_t> body) {
    // The four magic bytes are followed by the body length, high byte first, and then the body.
    // The length does not count these 8 header bytes.
    std::vector<uint8_t> v = bytes({0x11, 0x11, 0x11, 0x12});
    lume_test::put32(v, static_cast<uint32_t>(body.size()));
    v.insert(v.end(), body.begin(), body.end());
    return v;
  }
  MemDict m_;
};

TEST_F(ControlRemoval, KFormDropsDefaultControlsAndKeepsTheRest) {
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    uint32_t length;
    const char* result;
  };
  // Two data fields, VOLUME 500 in the two-byte class and CHANGE -3 in the one-byte class, 7 bytes
  // together. With the 2 magic bytes this gives the 9 expected wherever all controls go.
  const std::vector<uint8_t> data = bytes({0x40, 0x0A, 0x01, 0xF4, 0x00, 0x0B, 0xFD});
  auto with = [&](std::vector<uint8_t> head) {
    head.insert(head.begin(), {0x7E, 0x7E});
    head.insert(head.end(), data.begin(), data.end());
    return head;
  };
  // Message types 1 and 8 are dropped, while type 3 is kept and written again, from 40 01 00 03 to
  // 00 01 03. Record type and sequence number go in all cases, and a status goes only when it is
  // 0. The class-3 entry must be skipped by its full 2 + 8 bytes, or its value bytes would be read
  // as further fields.
  const Case cases[] = {
      {"update, status 0",
       with(bytes({0x00, 0x01, 0x01, 0x00, 0x02, 0x05, 0x40, 0x03, 0x01, 0x2C, 0x00, 0x04, 0x00})),
       9, "7E 7E 40 0A 01 F4 00 0B FD"},
      {"closing type kept in its shortest class, status kept",
       with(bytes({0x40, 0x01, 0x00, 0x03, 0x00, 0x02, 0x05, 0x00, 0x04, 0x07})), 15,
       "7E 7E 00 01 03 00 04 07 40 0A 01 F4 00 0B FD"},
      {"any order", with(bytes({0x00, 0x03, 0x09, 0x00, 0x04, 0x00, 0x00, 0x01, 0x08})), 9,
       "7E 7E 40 0A 01 F4 00 0B FD"},
      {"a class-3 control is passed whole",
       with(bytes({0x00, 0x01, 0x01, 0xC0, 0x02, 1, 2, 3, 4, 5, 6, 7, 8})), 9,
       "7E 7E 40 0A 01 F4 00 0B FD"},
      {"no controls", with({}), 9, "7E 7E 40 0A 01 F4 00 0B FD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out;
    ASSERT_EQ(remove(c.record, out), c.length);
    EXPECT_EQ(hex(out.data(), c.length), c.result);
  }
  std::vector<uint8_t> out;
  // A record with no fields left is reported as length 0 and not as the 2 bytes of the magic, so a
  // caller can tell that nothing remains.
  EXPECT_EQ(remove(bytes({0x7E, 0x7E, 0x00, 0x01, 0x01, 0x00, 0x04, 0x00}), out), 0u)
      << "only the magic left";
}

TEST_F(ControlRemoval, KFormThatCannotBeRebuiltIsLeftAsItIs) {
  // The first record has a sequence number in the two-byte class with one byte left. In the
  // second, both values were read from one byte, but -128 lies outside the range the one-byte
  // class is written for, so the rebuilt controls would take 8 bytes where 6 are free.
  const std::vector<std::vector<uint8_t>> records = {
      // A control value running past the record.
      bytes({0x7E, 0x7E, 0x00, 0x01, 0x03, 0x40, 0x03, 0x01}),
      // Type and status of -128 each need 4 bytes in their shortest class,
      // more than the 3 each had: rebuilding in place would overrun.
      bytes({0x7E, 0x7E, 0x00, 0x01, 0x80, 0x00, 0x04, 0x80, 0x00, 0x0B, 0xFD}),
  };
  for (const auto& r : records) {
    std::vector<uint8_t> out;
    EXPECT_EQ(remove(r, out), r.size());
    // The length alone would not show a rebuild that was begun and then given up, so the bytes are
    // compared too.
    EXPECT_EQ(out, r);
  }
}

TEST_F(ControlRemoval, VOdadDropsLeadingControls) {
  // One entry, identifier 10 with the four-byte value 500, and then the two-byte terminator 00 00.
  // Unlike in KForm, no class bits give the width of a value.
  const std::vector<uint8_t> data = bytes({0x00, 0x0A, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x00});
  auto record = [&](std::vector<uint8_t> controls) {
    controls.insert(controls.end(), data.begin(), data.end());
    return vodad(controls);
  };
  std::vector<uint8_t> out;
  // Update (1), record type, sequence number, status 0: all four go.
  ASSERT_EQ(remove(record(bytes({0, 1, 0, 1, 0, 2, 0, 5, 0, 3, 1, 0x2C, 0, 4, 0, 0})), out), 16u);
  EXPECT_EQ(hex(out.data(), 16), "11 11 11 12 00 00 00 08 00 0A 00 00 01 F4 00 00");
  // Closing (3) stays first, status 2 follows it.
  ASSERT_EQ(remove(record(bytes({0, 1, 0, 3, 0, 3, 1, 0x2C, 0, 2, 0, 5, 0, 4, 0, 2})), out), 24u);
  EXPECT_EQ(hex(out.data(), 24),
            "11 11 11 12 00 00 00 10 00 01 00 03 00 04 00 02 00 0A 00 00 01 F4 00 00");
  // Nothing but controls and the terminator.
  std::vector<uint8_t> only =
      vodad(bytes({0, 1, 0, 1, 0, 2, 0, 5, 0, 3, 1, 0x2C, 0, 4, 0, 0, 0, 0}));
  EXPECT_EQ(remove(only, out), 0u);
}

TEST_F(ControlRemoval, VOdadThatDoesNotStartWithTheControlsIsUnchanged) {
  // Four controls of 4 bytes make 16, the least a body can have here; the first record has three.
  // The second is long enough but has identifier 10 where a control is expected. The third
  // declares 40 body bytes and holds 4, so trusting its length would read past the end.
  const std::vector<std::vector<uint8_t>> records = {
      vodad(bytes({0, 1, 0, 1, 0, 2, 0, 5, 0, 3, 1, 0x2C})),                       // body below 16
      vodad(bytes({0, 1, 0, 1, 0, 0x0A, 0, 5, 0, 3, 1, 0x2C, 0, 4, 0, 0, 0, 0})),  // data entry
      bytes({0x11, 0x11, 0x11, 0x12, 0, 0, 0, 40, 0, 1, 0, 1}),  // body beyond the record
      bytes({0x22, 0x22, 0x22, 0x22, 0, 0, 0, 0}),               // neither form
  };
  for (const auto& r : records) {
    std::vector<uint8_t> out;
    EXPECT_EQ(remove(r, out), r.size());
    EXPECT_EQ(out, r);
  }
  NoxDataDict empty;
  char rec[] = {0x7E, 0x7E, 0x00, 0x01, 0x01};
  // With no dictionary loaded there are no control identifiers to look for, so even a plain type
  // entry stays. Like a null record, it gives back the length passed in.
  EXPECT_EQ(empty.RemoveLumeControls(rec, 5), 5u);
  EXPECT_EQ(m_.dict.RemoveLumeControls(nullptr, 5), 5u);
}

TEST_F(ControlRemoval, ControlIdentifiersFollowADictionaryReload) {
  std::vector<uint8_t> out;
  // This first removal matters: it fills in the control identifiers from the old dictionary, which
  // the reload below must then replace.
  ASSERT_EQ(remove(bytes({0x7E, 0x7E, 0x00, 0x01, 0x01, 0x00, 0x0B, 0xFD}), out), 5u);
  EXPECT_EQ(m_.dict.impl->controls[LUME_CTL_MSG_TYPE].fid, 1);

  // Reloaded into the same dictionary, MSG_TYPE now has identifier 30 and
  // identifier 1 is a data field.
  m_.load({{"PRICE", 1, 1, 4}, {"MSG_TYPE", 30, 1, 4}, {"REC_STATUS", 31, 1, 4}});
  // Identifier 30 is 1E in hex. With the old identifiers, 00 1E 01 would not be recognised as a
  // control, and identifier 1 would still count as the message type instead of the price.
  ASSERT_EQ(remove(bytes({0x7E, 0x7E, 0x00, 0x1E, 0x01, 0x00, 0x01, 0x05}), out), 5u);
  EXPECT_EQ(hex(out.data(), 5), "7E 7E 00 01 05");
  EXPECT_EQ(m_.dict.impl->controls[LUME_CTL_MSG_TYPE].fid, 30);
  EXPECT_EQ(m_.dict.impl->controls[LUME_CTL_REC_TYPE].fid, 0) << "missing names give 0";
}

TEST(KFormControl, GetOneKFormControlReadsOnlyControls) {
  // Only two controls get an identifier, so the entry with identifier 2 below matches none of
  // them.
  KFormControl controls[LUME_CTL_COUNT];
  controls[LUME_CTL_MSG_TYPE].fid = 1;
  controls[LUME_CTL_SEQ_NO].fid = 3;
  struct Case {
    std::vector<uint8_t> entry;
    long advance;
    int index;
    int32_t value;
  };
  // Values are sign-extended from their stored width: FE is -2 and FF 38 is -200. The advance
  // covers the word and the value, 2 + 1, 2 + 2 or 2 + 4 bytes; it is 0 when the entry is not a
  // control, which leaves the position on the first data field.
  const Case cases[] = {
      {bytes({0x00, 0x01, 0xFE}), 3, LUME_CTL_MSG_TYPE, -2},
      {bytes({0x40, 0x03, 0xFF, 0x38}), 4, LUME_CTL_SEQ_NO, -200},
      {bytes({0x80, 0x03, 0x00, 0x01, 0x00, 0x00}), 6, LUME_CTL_SEQ_NO, 65536},
      {bytes({0x00, 0x02, 0x05}), 0, -1, 0},  // not a control here
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> e = c.entry;
    char* p = reinterpret_cast<char*>(e.data());
    // The call moves p itself, so the start is kept aside to measure the advance and to give the
    // end of the entry.
    char* start = p;
    DataDictImpl::GetOneKFormControl(p, start + e.size(), controls);
    EXPECT_EQ(p - start, c.advance);
    if (c.index >= 0) {
      EXPECT_EQ(controls[c.index].value, c.value);
    }
  }
}

}  // namespace
