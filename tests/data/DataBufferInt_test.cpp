// The holder's internal face: wire types of set-defined items, the items
// themselves as the codec writes them, the fit in fixed-length array items,
// copies between holders and the QoS info table of its own.
#include "data/DataBufferInt.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/Exception/InvalidUsageException.h"
#include "data/DataInt.h"
#include "wire/Data/xnl.h"

namespace qmx {
namespace data {
namespace {

using common::QMX_String;
using common::QualityOfService;
using DB = DataBuffer;

// Runs f and hands back the status text of the InvalidUsageException it throws. The marker "(no
// exception)" makes a call that wrongly succeeds fail its text comparison with a readable result.
// Exceptions of other types are not caught here and reach the test framework.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const common::InvalidUsageException& e) {
    // The text is copied into a std::string here, while the exception object that holds the status
    // is still alive.
    return e.getStatus().getStatusText().c_str();
  }
  return "(no exception)";
}

// A cursor writing set-defined items into a small buffer.
struct ItemOut {
  // Thirty-two zeroed bytes leave room beyond the longest byte string the tables below expect, the
  // nine bytes of a blank date and time, so those rows do not run into endPos.
  char bytes[32] = {};
  XnlBuffer buffer{sizeof bytes, bytes};
  XnlEncIterator iter{};
  // Points the iterator at this object's own members. A copy of an ItemOut would therefore still
  // write into the source's bytes, so each item gets a freshly constructed one.
  ItemOut() {
    iter.buffer = &buffer;
    iter.curPos = bytes;
    iter.endPos = bytes + sizeof bytes;
    // The state is set by hand, with no enclosing container begun, so that
    // encodeSetPrimitiveData() can be called on its own.
    iter.state = LYNX_ES_SET_DATA;
    iter.majorVersion = 14;
  }
  // Takes the length from the distance curPos has moved, not from a terminator, so zero bytes in
  // an item are kept. If nothing was written the result is empty, which is how refused rows are
  // recognised.
  std::string written() const { return std::string(bytes, size_t(iter.curPos - bytes)); }
};

// A value from text, then given the width a set definition fixes.
DB& valueOf(DB& h, const char* text, unsigned char type, unsigned char encodedType) {
  h.setFromString(QMX_String(text), type, 0);
  DataBufferInt(h).setEncodedType(encodedType);
  return h;
}

// Encoded type 0 gives the type number back unchanged, so 5 stays 5 and 17 stays 17. Otherwise the
// pair selects a number of its own: type 1 with widths 1, 2 and 4 gives 64, 66 and 68, and type 2
// gives 65, 67 and 69. Pairs outside the table's accepted ones throw, with a longer text for types
// 9 and 17 than for types 1 and 2.
TEST(DataBufferIntTest, WireTypeOfEachPair) {
  struct Case {
    // Source line of the row, passed to SCOPED_TRACE so that a failure names the row and not just
    // the loop.
    int line;
    unsigned char type, enc;
    int want;
    // Null marks an accepted pair. When a text is given, want is not looked at.
    const char* error;
  };
  // clang-format off
  const Case cases[] = {
    {__LINE__, 3, 7, 70, nullptr},
    {__LINE__, 4, 7, 71, nullptr},
    {__LINE__, 5, 0, 5, nullptr},
    {__LINE__, 17, 0, 17, nullptr},
    {__LINE__, 1, 1, 64, nullptr}, {__LINE__, 1, 2, 66, nullptr}, {__LINE__, 1, 4, 68, nullptr},
    {__LINE__, 2, 1, 65, nullptr}, {__LINE__, 2, 2, 67, nullptr}, {__LINE__, 2, 4, 69, nullptr},
    {__LINE__, 5, 4, 72, nullptr}, {__LINE__, 6, 7, 73, nullptr},
    {__LINE__, 7, 9, 74, nullptr}, {__LINE__, 8, 9, 75, nullptr}, {__LINE__, 9, 4, 76, nullptr},
    {__LINE__, 10, 3, 77, nullptr}, {__LINE__, 10, 5, 78, nullptr},
    {__LINE__, 11, 6, 79, nullptr}, {__LINE__, 11, 8, 80, nullptr},
    {__LINE__, 1, 7, 0, "Wrong combination"},
    {__LINE__, 2, 3, 0, "Wrong combination"},
    {__LINE__, 9, 5, 0, "Wrong combination of Type and EncodedType"},
    {__LINE__, 17, 1, 0, "Wrong combination of Type and EncodedType"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.error) {
      // The returned number is dropped, since only the text of the exception matters for a refused
      // pair.
      EXPECT_EQ(errorText([&] { DataBufferInt::getLynxPrimitiveDataType(c.type, c.enc); }),
                c.error);
    } else {
      EXPECT_EQ(DataBufferInt::getLynxPrimitiveDataType(c.type, c.enc), c.want);
    }
  }
}

// With a fixed width the item is the bare big-endian number: 300 is 0x012c, so four bytes are 00
// 00 01 2c. With encoded type 0 a length byte comes first, so 5 becomes 01 05. A value outside the
// width's range gives LYNX_RET_INVALID_DATA, as 40000 does in two signed bytes, whose largest
// value is 32767. A width that does not apply to the type gives -1.
TEST(DataBufferIntTest, SetDefinedItems) {
  struct Case {
    int line;
    const char* text;
    unsigned char type, enc;
    int result;
    // Literals with zero bytes need an explicit length, or the string would end at the first zero.
    // The text row is written as two adjacent literals because "a" and "b" would otherwise be read
    // as further hex digits of the escape.
    std::string bytes;
  };
  // clang-format off
  const Case cases[] = {
    // 300 in one byte used to become 44: refused now; what fits is written whole.
    {__LINE__, "300",   DB::Int32Enum, DB::Bit8ValueEnum, LYNX_RET_INVALID_DATA, ""},
    {__LINE__, "127",   DB::Int32Enum, DB::Bit8ValueEnum, 0, "\x7f"},
    {__LINE__, "-128",  DB::Int32Enum, DB::Bit8ValueEnum, 0, "\x80"},
    {__LINE__, "-129",  DB::Int32Enum, DB::Bit8ValueEnum, LYNX_RET_INVALID_DATA, ""},
    {__LINE__, "255",   DB::UInt32Enum, DB::Bit8ValueEnum, 0, "\xff"},
    {__LINE__, "256",   DB::UInt32Enum, DB::Bit8ValueEnum, LYNX_RET_INVALID_DATA, ""},
    {__LINE__, "-1",    DB::Int32Enum, DB::Bit16ValueEnum, 0, "\xff\xff"},
    {__LINE__, "40000", DB::Int32Enum, DB::Bit16ValueEnum, LYNX_RET_INVALID_DATA, ""},
    {__LINE__, "65535", DB::UInt32Enum, DB::Bit16ValueEnum, 0, "\xff\xff"},
    {__LINE__, "65536", DB::UInt32Enum, DB::Bit16ValueEnum, LYNX_RET_INVALID_DATA, ""},
    {__LINE__, "300",   DB::Int32Enum, DB::Bit32Value, 0, std::string("\x00\x00\x01\x2c", 4)},
    {__LINE__, "-2",    DB::Int64Enum, DB::Bit64ValueEnum, 0, std::string(7, '\xff') + "\xfe"},
    {__LINE__, "1",     DB::UInt64Enum, DB::Bit64ValueEnum, 0, std::string(7, '\0') + "\x01"},
    {__LINE__, "1.5",   DB::FloatEnum, DB::Bit32Value, 0, std::string("\x3f\xc0\x00\x00", 4)},
    {__LINE__, "1.5",   DB::DoubleEnum, DB::Bit64ValueEnum, 0, std::string("\x3f\xf8", 2) + std::string(6, '\0')},
    {__LINE__, "5",     DB::Int32Enum, 0, 0, "\x01\x05"},
    {__LINE__, "7",     DB::EnumerationEnum, 0, 0, "\x01\x07"},
    {__LINE__, "ab",    DB::StringAsciiEnum, 0, 0, "\x02" "ab"},
    // An encoded type that does not apply to the type.
    {__LINE__, "5",     DB::Int32Enum, DB::Bit24ValueEnum, -1, ""},
    {__LINE__, "1.5",   DB::FloatEnum, DB::Bit8ValueEnum, -1, ""},
    {__LINE__, "ab",    DB::StringAsciiEnum, DB::Bit8ValueEnum, -1, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new holder for each row keeps the type and width of one row from reaching the next.
    DB h(true);
    valueOf(h, c.text, c.type, c.enc);
    ItemOut out;
    EXPECT_EQ(DataBufferInt(h).encodeSetPrimitiveData(&out.iter), c.result);
    // Checked for refused rows too: the cursor must not have moved, so that the caller can go on
    // with the same buffer.
    EXPECT_EQ(out.written(), c.bytes);
  }
}

// Dates go out as day, month and a two-byte year, so 1 February 2003 is 01 02 07 d3. Times go out
// as hour, minute and second, and the 40-bit form adds two bytes of milliseconds. The 56-bit date
// and time is the four date bytes followed by three time bytes.
TEST(DataBufferIntTest, DatesAndTimesAsSetDefinedItems) {
  DB d(true), t3(true), t5(true), dt(true), r(true);
  // The holders are copying ones, which matters because the Date, Time and DateTime arguments are
  // temporaries that end with each statement.
  d.setDate(Date{1, 2, 2003}, DB::Bit32Value);
  t3.setTime(Time{10, 20, 30, 0}, DB::Bit24ValueEnum);
  t5.setTime(Time{10, 20, 30, 5}, DB::Bit40ValueEnum);
  dt.setDateTime(DateTime{{1, 2, 2003}, {4, 5, 6, 0}}, DB::Bit56ValueEnum);
  r.setReal32FromFloat(1.25f, 12);
  // The number given to setReal32FromFloat() is the hint and not an encoded type, so the real
  // needs this separate step, unlike the dates and times above.
  DataBufferInt(r).setEncodedType(DB::RealLength);
  struct Case {
    int line;
    DB* h;
    std::string bytes;
  };
  const Case cases[] = {
      {__LINE__, &d, std::string("\x01\x02\x07\xd3", 4)},
      {__LINE__, &t3, "\x0a\x14\x1e"},
      {__LINE__, &t5, std::string("\x0a\x14\x1e\x00\x05", 5)},
      {__LINE__, &dt, "\x01\x02\x07\xd3\x04\x05\x06"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ItemOut out;
    EXPECT_EQ(DataBufferInt(*c.h).encodeSetPrimitiveData(&out.iter), 0);
    EXPECT_EQ(out.written(), c.bytes);
  }
  ItemOut out;
  // For the real only success and a non-empty item are checked, not the exact bytes.
  EXPECT_EQ(DataBufferInt(r).encodeSetPrimitiveData(&out.iter), 0);
  XnlBuffer item{uint32_t(out.iter.curPos - out.bytes), out.bytes};
  EXPECT_GT(item.length, 0u);
}

TEST(DataBufferIntTest, EncodedNumbersAreDecodedBeforeTheyAreWritten) {
  // A holder filled from wire bytes (one byte here) is read as its value, not
  // as four bytes of memory behind a one-byte block.
  DB h(true);
  // The type has to be set separately, because the raw buffer carries only bytes and a length and
  // cannot say what they stand for.
  h.setDataBufferType(DB::Int32Enum);
  char one = 5;
  DataInt(h).setDecRawBuffer(&one, 1);
  DataBufferInt(h).setEncodedType(DB::Bit32Value);
  ItemOut out;
  EXPECT_EQ(DataBufferInt(h).encodeSetPrimitiveData(&out.iter), 0);
  // The single wire byte 05 is widened to the four bytes the set definition asks for.
  EXPECT_EQ(out.written(), std::string("\x00\x00\x00\x05", 4));
  // Five bytes are more than a 32-bit integer can have, so decoding the source fails and the
  // encoder passes back LYNX_RET_INCOMPLETE_DATA. The type and width set earlier on this holder
  // still apply.
  char bad[5] = {1, 2, 3, 4, 5};
  DataInt(h).setDecRawBuffer(bad, 5);
  // A second output, since the cursor of the first already stands after its item.
  ItemOut out2;
  EXPECT_EQ(DataBufferInt(h).encodeSetPrimitiveData(&out2.iter), LYNX_RET_INCOMPLETE_DATA);
}

// A blank holder of `type` with `encodedType`, as a decoder or a copy leaves it.
void blankOf(DB& h, unsigned char type, unsigned char encodedType) {
  // Nothing but the type is stored, and that leaves the holder blank, as the table below asserts
  // before it encodes.
  h.setDataBufferType(type);
  DataBufferInt(h).setEncodedType(encodedType);
}

// In a fixed width a blank needs a byte pattern of its own: a time is all ff, a date all zero, and
// a date and time joins four zero bytes to five ff bytes. An integer has no such pattern, so a
// blank one is refused with -1. With encoded type 0 a blank is a single zero length byte. Widths
// that do not belong to reals, dates or times throw instead of returning a code.
TEST(DataBufferIntTest, BlankValuesInFixedWidths) {
  struct Case {
    int line;
    unsigned char type, enc;
    int result;
    std::string bytes;
    // When set, the call is expected to throw, and result and bytes are not compared.
    const char* error;
  };
  // clang-format off
  const Case cases[] = {
    {__LINE__, DB::TimeEnum, DB::Bit24ValueEnum, 0, "\xff\xff\xff", nullptr},
    {__LINE__, DB::TimeEnum, DB::Bit40ValueEnum, 0, "\xff\xff\xff\xff\xff", nullptr},
    {__LINE__, DB::DateEnum, DB::Bit32Value, 0, std::string(4, '\0'), nullptr},
    {__LINE__, DB::DateTimeEnum, DB::Bit72ValueEnum, 0, std::string(4, '\0') + "\xff\xff\xff\xff\xff", nullptr},
    {__LINE__, DB::Int32Enum, DB::Bit8ValueEnum, -1, "", nullptr},
    {__LINE__, DB::Int32Enum, 0, 0, std::string(1, '\0'), nullptr},
    {__LINE__, DB::StringAsciiEnum, 0, 0, std::string(1, '\0'), nullptr},
    {__LINE__, DB::Real32Enum, DB::Bit32Value, 0, "", "Encoded Type can only be RealLength for defined Real32 data"},
    {__LINE__, DB::Real64Enum, DB::Bit32Value, 0, "", "Encoded Type can only be RealLength for defined Real64 data"},
    {__LINE__, DB::DateEnum, DB::Bit8ValueEnum, 0, "", "Encoded Type can only be Bit32Value for defined Date data"},
    {__LINE__, DB::TimeEnum, DB::Bit32Value, 0, "", "Encoded Type can only be Bit24ValueEnum or Bit40ValueEnum for defined Time data"},
    {__LINE__, DB::DateTimeEnum, DB::Bit32Value, 0, "", "Encoded Type can only be Bit56ValueEnum or Bit72ValueEnum for defined DateTime data"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    DB h(true);
    blankOf(h, c.type, c.enc);
    // ASSERT and not EXPECT: if the holder is not blank, the byte patterns checked below mean
    // nothing.
    ASSERT_TRUE(h.isBlank());
    ItemOut out;
    if (c.error) {
      EXPECT_EQ(errorText([&] { DataBufferInt(h).encodeSetPrimitiveData(&out.iter); }), c.error);
      // The call was left through an exception, so there is no return code to compare.
      continue;
    }
    EXPECT_EQ(DataBufferInt(h).encodeSetPrimitiveData(&out.iter), c.result);
    EXPECT_EQ(out.written(), c.bytes);
  }
  DB t(true);
  blankOf(t, DB::TimeEnum, DB::Bit24ValueEnum);
  ItemOut out;
  DataBufferInt(t).encodeSetPrimitiveData(&out.iter);
  // Writing a blank time must not leave the holder marked as holding encoded data.
  EXPECT_EQ(DataInt(t).encState(), 0);
  DB r(true);
  // RealLength is the one encoded type the refusal texts above allow for reals, and with it a
  // blank real is written as one byte.
  blankOf(r, DB::Real32Enum, DB::RealLength);
  ItemOut out2;
  EXPECT_EQ(DataBufferInt(r).encodeSetPrimitiveData(&out2.iter), 0);
  EXPECT_EQ(out2.written(), "\x20");  // the blank real
}

// isArrayItemLengthSufficient() returns true or throws; it does not return false in these rows.
// Integers need a width they can take and a value inside its range, so 300 fits two or four bytes
// but not one, and three bytes are refused outright. A time needs two bytes with zero seconds,
// three with seconds and five with milliseconds; a date in front adds four. For 64-bit integers
// even the value 1 is refused in four bytes.
TEST(DataBufferIntTest, FitInFixedLengthArrayItems) {
  struct Case {
    int line;
    // A function rather than a text, because some rows need setters that have no text form, or no
    // value at all.
    std::function<void(DB&)> set;
    uint16_t length;
    const char* error;
  };
  // The two texts tell a length that does not suit the value from a type that cannot be an array
  // item at any length.
  const char* kLen = "Invalid data length for the data type in the fixed length array";
  const char* kType = "unsupported data type for the fixed length array";
  // The inner lambda captures by value because it outlives this call. The captured text pointer
  // stays valid, since the rows pass string literals.
  auto num = [](const char* t, unsigned char type) {
    return [=](DB& h) { h.setFromString(QMX_String(t), type, 0); };
  };
  auto time = [](Time t) { return [=](DB& h) { h.setTime(t, 0); }; };
  // clang-format off
  const Case cases[] = {
    {__LINE__, num("-5", DB::Int32Enum), 1, nullptr},
    {__LINE__, num("300", DB::Int32Enum), 1, kLen},       // used to be accepted and cut to 44
    {__LINE__, num("300", DB::Int32Enum), 2, nullptr},
    {__LINE__, num("300", DB::Int32Enum), 4, nullptr},
    {__LINE__, num("300", DB::Int32Enum), 3, kLen},
    {__LINE__, num("70000", DB::UInt32Enum), 2, kLen},
    {__LINE__, num("1", DB::Int64Enum), 8, nullptr},
    {__LINE__, num("1", DB::Int64Enum), 4, kLen},
    {__LINE__, num("1.5", DB::FloatEnum), 4, nullptr},
    {__LINE__, num("1.5", DB::DoubleEnum), 8, nullptr},
    {__LINE__, num("255", DB::EnumerationEnum), 1, nullptr},
    {__LINE__, num("256", DB::EnumerationEnum), 1, kLen},
    {__LINE__, num("256", DB::EnumerationEnum), 2, nullptr},
    {__LINE__, time(Time{10, 20, 30, 0}), 3, nullptr},
    {__LINE__, time(Time{10, 20, 30, 500}), 3, kLen},
    {__LINE__, time(Time{10, 20, 0, 0}), 2, nullptr},
    {__LINE__, time(Time{10, 20, 30, 500}), 5, nullptr},
    {__LINE__, [](DB& h) { h.setDateTime(DateTime{{1, 1, 2000}, {1, 2, 0, 0}}, 0); }, 6, nullptr},
    {__LINE__, [](DB& h) { h.setDateTime(DateTime{{1, 1, 2000}, {1, 2, 3, 0}}, 0); }, 6, kLen},
    {__LINE__, [](DB& h) { h.setDate(Date{1, 1, 2000}, 0); }, 4, nullptr},
    // Byte strings fit when not longer than the item (shorter ones are padded).
    {__LINE__, num("ab", DB::StringAsciiEnum), 4, nullptr},   // used to underflow and never fit
    {__LINE__, num("abcd", DB::StringAsciiEnum), 4, nullptr},
    {__LINE__, num("abcdef", DB::StringAsciiEnum), 4, kLen},  // used to be accepted
    {__LINE__, num("1.5", DB::Real32Enum), 8, kType},
    {__LINE__, [](DB& h) { h.setEnumeration(1); h.setDataBufferType(DB::RespStatusEnum); }, 8, kType},
    {__LINE__, [](DB&) {}, 1, kType},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    DB h(true);
    c.set(h);
    if (c.error)
      EXPECT_EQ(errorText([&] { DataBufferInt(h).isArrayItemLengthSufficient(c.length); }),
                c.error);
    else
      EXPECT_TRUE(DataBufferInt(h).isArrayItemLengthSufficient(c.length));
  }
}

// Encodes values into a fixed-length array and decodes the items back.
std::vector<std::string> arrayRoundTrip(unsigned char type, uint16_t length,
                                        std::vector<DB*> values, std::vector<int>* results) {
  char bytes[256];
  XnlBuffer buffer{sizeof bytes, bytes};
  XnlArray array{};
  array.dataType = type;
  // The array header and each later item call are given the same length, so header and items
  // agree.
  array.itemLength = length;
  XnlEncIterator iter{};
  iter.majorVersion = 14;
  EXPECT_EQ(lynxEncodeArrayInit(&buffer, &array, &iter), 0);
  // The return codes are collected and the loop goes on after a refusal, so one refused value does
  // not stop the ones after it.
  for (DB* v : values)
    results->push_back(DataBufferInt(*v).encodeArrayItemWithLength(&iter, length));
  // Completion comes before the encoded length is taken from curPos, so that the length covers the
  // finished array.
  EXPECT_EQ(lynxEncodeArrayComplete(&iter, 1), 0);
  XnlBuffer encoded{uint32_t(iter.curPos - bytes), bytes};
  XnlArray decoded{};
  XnlDecIterator dec{};
  dec.majorVersion = 14;
  EXPECT_EQ(lynxDecodeArray(&decoded, &dec, &encoded), 0);
  std::vector<std::string> items;
  // Each decoded item is copied with its length, which keeps padding zeros. The loop ends at the
  // first non-zero return, so the callers compare the whole list of items and not just its parts.
  XnlBuffer item{};
  while (lynxDecodeArrayItem(&item, &dec) == 0) items.emplace_back(item.data, item.length);
  return items;
}

TEST(DataBufferIntTest, FixedLengthArrayItems) {
  DB a(true), b(true), c(true);
  a.setFromString(QMX_String("-1"), DB::Int32Enum, 0);
  b.setFromString(QMX_String("300"), DB::Int32Enum, 0);
  c.setFromString(QMX_String("7"), DB::Int32Enum, 0);
  std::vector<int> results;
  // The value 300 does not fit one byte: it yields a refusal code but no item. Three results
  // therefore stand against two items, ff for -1 and 07 for 7, and the array stays readable.
  auto items = arrayRoundTrip(DB::Int32Enum, 1, {&a, &b, &c}, &results);
  EXPECT_EQ(results, (std::vector<int>{0, LYNX_RET_INVALID_DATA, 0}));
  EXPECT_EQ(items, (std::vector<std::string>{"\xff", "\x07"}));

  DB e(true);
  e.setEnumeration(258);
  // arrayRoundTrip() appends to the vector, so the codes of the previous array have to go first.
  results.clear();
  items = arrayRoundTrip(DB::EnumerationEnum, 2, {&e}, &results);
  // 258 is 0x0102, so the two-byte item shows the byte order.
  EXPECT_EQ(items, (std::vector<std::string>{"\x01\x02"}));

  DB s1(true), s2(true);
  s1.setFromString(QMX_String("ab"), DB::StringAsciiEnum, 0);
  s2.setFromString(QMX_String("abcd"), DB::StringAsciiEnum, 0);
  results.clear();
  items = arrayRoundTrip(DB::StringAsciiEnum, 4, {&s1, &s2}, &results);
  EXPECT_EQ(results, (std::vector<int>{0, 0}));
  // The shorter text is filled up with zero bytes to the item length of four; the full one is
  // written as it is.
  EXPECT_EQ(items, (std::vector<std::string>{std::string("ab\0\0", 4), "abcd"}));

  DB t(true);
  t.setTime(Time{1, 2, 3, 0}, 0);
  results.clear();
  items = arrayRoundTrip(DB::TimeEnum, 3, {&t}, &results);
  EXPECT_EQ(items, (std::vector<std::string>{"\x01\x02\x03"}));
}

TEST(DataBufferIntTest, CopiesOfValues) {
  DB src(true);
  DB dst(true);
  // A blank byte string copies; a non-blank one is refused.
  src.setDataBufferType(DB::StringAsciiEnum);
  DataBufferInt(dst).copyPrimitiveDataType(src);
  EXPECT_EQ(dst.getDataBufferType(), DB::StringAsciiEnum);
  EXPECT_TRUE(dst.isBlank());
  // The copy counts as encoded data even though it is blank.
  EXPECT_EQ(DataInt(dst).encState(), 1);
  src.setFromString(QMX_String("abc"), DB::StringAsciiEnum, 0);
  EXPECT_EQ(errorText([&] { DataBufferInt(dst).copyPrimitiveDataType(src); }),
            "Illegal DataBuffer Type in class [DataBufferInt] in method [copyPrimitiveDataType()]");
  DB none(true);
  none.setFromString(QMX_String("1"), DB::Int32Enum, 0);
  // After clear() the holder has no type any more, and a source without a type is refused with the
  // same text as a non-blank byte string.
  none.clear();
  EXPECT_EQ(errorText([&] { DataBufferInt(dst).copyPrimitiveDataType(none); }),
            "Illegal DataBuffer Type in class [DataBufferInt] in method [copyPrimitiveDataType()]");

  struct Case {
    int line;
    std::function<void(DB&)> set;
    // Applied to the source and to the copy, so the rows need no expected value. Where blankness
    // matters it is made part of the text.
    std::function<std::string(const DB&)> read;
  };
  // clang-format off
  const Case cases[] = {
    {__LINE__, [](DB& h) { h.setFromString(QMX_String("-7"), DB::Int32Enum, 0); }, [](const DB& h) { return std::to_string(h.getInt32()); }},
    {__LINE__, [](DB& h) { h.setFromString(QMX_String("-7"), DB::Int64Enum, 0); }, [](const DB& h) { return std::to_string(h.getInt64()); }},
    {__LINE__, [](DB& h) { h.setFromString(QMX_String("7"), DB::UInt64Enum, 0); }, [](const DB& h) { return std::to_string(h.getUInt64()); }},
    {__LINE__, [](DB& h) { h.setFromString(QMX_String("2.5"), DB::FloatEnum, 0); }, [](const DB& h) { return std::to_string(h.getFloat()); }},
    {__LINE__, [](DB& h) { h.setFromString(QMX_String("2.5"), DB::DoubleEnum, 0); }, [](const DB& h) { return std::to_string(h.getDouble()); }},
    {__LINE__, [](DB& h) { h.setReal64FromDouble(2.5, 13); }, [](const DB& h) { return std::to_string(h.getReal64().value); }},
    {__LINE__, [](DB& h) { h.setEnumeration(9); }, [](const DB& h) { return std::to_string(h.getEnumeration()); }},
    {__LINE__, [](DB& h) { h.setDate(Date{3, 4, 2005}, 4); }, [](const DB& h) { return std::to_string(h.getDate().day) + "/" + std::to_string(h.getEncodedType()); }},
    {__LINE__, [](DB& h) { h.setTime(Time{3, 4, 5, 6}, 5); }, [](const DB& h) { return std::to_string(h.getTime().millisecond); }},
    {__LINE__, [](DB& h) { common::RespStatus s; s.setStatusText(QMX_String("why")); s.setStreamState(3); h.setRespStatus(s); },
               [](const DB& h) { return std::string(h.getRespStatus().getStatusText().c_str()) + std::to_string(h.getRespStatus().getStreamState()); }},
    {__LINE__, [](DB& h) { QualityOfService q; q.setTimeliness(500); q.setRate(7); h.setQualityOfServiceInfo(common::QualityOfServiceInfo(q, 0)); },
               [](const DB& h) { auto& q = h.getQualityOfServiceInfo().getQualityOfService(); return std::to_string(q.getTimeliness()) + "/" + std::to_string(q.getRate()); }},
    // Encoded sources are copied by what their bytes hold; fixed-size records
    // are decoded, never read from the wire bytes as records.
    {__LINE__, [](DB& h) { static char b[] = {5}; h.setDataBufferType(DB::Int32Enum); DataInt(h).setDecRawBuffer(b, 1); },
               [](const DB& h) { return std::to_string(h.getInt32()) + (h.isBlank() ? " blank" : ""); }},
    {__LINE__, [](DB& h) { h.setDataBufferType(DB::Int64Enum); DataInt(h).setDecRawBuffer(nullptr, 0); },
               [](const DB& h) { return std::to_string(h.getInt64()) + (h.isBlank() ? " blank" : ""); }},
    {__LINE__, [](DB& h) { static char b[] = {0x0c, 0x30, 0x39}; h.setDataBufferType(DB::Real32Enum); DataInt(h).setDecRawBuffer(b, 3); },
               [](const DB& h) { return std::to_string(h.getReal32().value) + (h.isBlank() ? " blank" : ""); }},
    {__LINE__, [](DB& h) { static char b[] = {10, 20}; h.setDataBufferType(DB::TimeEnum); DataInt(h).setDecRawBuffer(b, 2); },
               [](const DB& h) { return std::to_string(h.getTime().hour) + ":" + std::to_string(h.getTime().minute); }},
    {__LINE__, [](DB& h) { static char b[] = {0x66, 0x01, char(0xf4), 0, 9}; h.setDataBufferType(DB::QualityOfServiceInfoEnum); DataInt(h).setDecRawBuffer(b, 5); },
               [](const DB& h) { auto& q = h.getQualityOfServiceInfo().getQualityOfService(); return std::to_string(q.getTimeliness()) + "/" + std::to_string(q.getRate()); }},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    for (bool copy : {true, false}) {
      // The source copies what it is given, while the target is tried in both modes.
      DB from(true), to(copy);
      c.set(from);
      // Read before the copy is made, so that the expected text cannot depend on anything the
      // copying does to the source.
      std::string want = c.read(from);
      DataBufferInt(to).copyPrimitiveDataType(from);
      EXPECT_EQ(to.getDataBufferType(), from.getDataBufferType());
      // The copy ends up in the encoded state whether the source held a plain value or wire bytes.
      EXPECT_EQ(DataInt(to).encState(), 1);
      EXPECT_EQ(c.read(to), want);
    }
  }
}

// With hint 13 a real keeps one decimal place, so 1.5 is stored as 15 and 7.5 as 75. The source is
// changed after the copy: a copying target still reads 15, a borrowing one reads 75. A borrowing
// target therefore needs its source to stay alive.
TEST(DataBufferIntTest, CopiedRealIsOwnOrTheSourcesStorage) {
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    DB src(true), dst(copy);
    src.setReal32FromFloat(1.5f, 13);
    DataBufferInt(dst).copyPrimitiveDataType(src);
    src.setReal32FromFloat(7.5f, 13);
    EXPECT_EQ(dst.getReal32().value, copy ? 15 : 75);
  }
}

// Code 3 takes its number from the info field, and so does rate code 3 in the first row with 500.
// Rate code 4 gives 4000 with an info of 0. Codes 1 and 2 map to named constants and ignore the
// info fields, and 0 means unspecified.
TEST(DataBufferIntTest, QosInfoTableOfItsOwn) {
  struct Case {
    int line;
    uint8_t t, r;
    uint16_t ti, ri;
    int32_t wantT, wantR;
  };
  using Q = QualityOfService;
  // clang-format off
  const Case cases[] = {
    {__LINE__, 1, 3, 0, 500, Q::realTime, 500},
    {__LINE__, 1, 4, 0, 0, Q::realTime, 4000},
    {__LINE__, 3, 1, 65535, 0, 65535, Q::tickByTick},        // 65535 is a number here
    {__LINE__, 0, 0, 0, 0, Q::unspecifiedTimeliness, Q::unspecifiedRate},
    {__LINE__, 2, 2, 0, 0, Q::unspecifiedDelayedTimeliness, Q::justInTimeFilteredRate},
    {__LINE__, 6, 9, 0, 0, Q::realTime, Q::tickByTick},      // other codes keep the defaults
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    DB h(true);
    // A value is stored first so that the last two checks can show the service info does not share
    // its place.
    h.setFromString(QMX_String("5"), DB::Int32Enum, 0);
    XnlQos w{};
    w.timeliness = c.t;
    w.rate = c.r;
    w.timeInfo = c.ti;
    w.rateInfo = c.ri;
    DataBufferInt(h).setQosInfoInt(w);
    // Called twice on purpose: each call raises the counter by one, which is why getCount() is
    // expected to be 2.
    DataBufferInt(h).setQosInfoInt(w);
    const common::QualityOfServiceInfo& info = DataBufferInt(h).qosInfo();
    EXPECT_EQ(info.getQualityOfService().getTimeliness(), c.wantT);
    EXPECT_EQ(info.getQualityOfService().getRate(), c.wantR);
    EXPECT_EQ(info.getCount(), 2);
    EXPECT_EQ(h.getInt32(), 5);  // the value is untouched
    EXPECT_EQ(h.getDataBufferType(), DB::Int32Enum);
  }
}

// The bytes and their type come from the caller, so the holder itself needs no value of its own.
// The bytes 01 02 read as a big-endian integer are 258.
TEST(DataBufferIntTest, TextOfAnEncodedValue) {
  DB h(true);
  QMX_String out;
  char bytes[] = {0x01, 0x02};
  XnlBuffer e{2, bytes};
  DataBufferInt(h).getAsStringInt(&e, DB::Int32Enum, out);
  EXPECT_EQ(std::string(out.c_str()), "258");
  XnlBuffer blank{0, nullptr};
  // out still holds "258" from the call before, so this also shows that a blank value replaces the
  // old text with an empty one.
  DataBufferInt(h).getAsStringInt(&blank, DB::Int32Enum, out);
  EXPECT_EQ(std::string(out.c_str()), "");
  // Service info has no text form, so the conversion throws and does not produce an empty text.
  EXPECT_EQ(
      errorText([&] { DataBufferInt(h).getAsStringInt(&e, DB::QualityOfServiceInfoEnum, out); }),
      "Data decoding failed in DataBuffer::getAsStringInt()");
}

}  // namespace
}  // namespace data
}  // namespace qmx
