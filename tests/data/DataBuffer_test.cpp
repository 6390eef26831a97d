// The primitive value holder: every getter over unencoded and encoded values
// with the exact refusal texts, text forms, ownership of what the setters are
// given, and the quality-of-service and status conversions.
#include "data/DataBuffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Exception/InvalidUsageException.h"
#include "data/DataInt.h"
#include "data/DataTypes.h"

namespace qmx {
namespace data {
namespace {

using common::QMX_String;
using common::QualityOfService;
using common::QualityOfServiceInfo;
using common::RespStatus;
using DB = DataBuffer;

// Turns a refusal into its status text so that tables can compare it. A call that does not throw
// gives a marker that matches none of the expected texts.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const common::InvalidUsageException& e) {
    return e.getStatus().getStatusText().c_str();
  }
  return "(no exception)";
}

// Companion of errorText() for the numeric state of the status. Zero stands for a call that did
// not throw, so it suits only checks that expect a non-zero state.
int errorState(const std::function<void()>& f) {
  try {
    f();
  } catch (const common::InvalidUsageException& e) {
    return e.getStatus().getState();
  }
  return 0;
}

// Encoded value of `type` from wire bytes, the way the translators attach
// payload bytes. The bytes live as long as the returned setter, so borrowing
// holders may keep pointing at them.
std::function<void(DB&)> enc(unsigned char type, std::string bytes) {
  // The shared pointer is captured by the setter and by its copies, so the bytes go only when the
  // last copy of the setter does. A setter built in the middle of an expression keeps them only
  // for that expression.
  auto keep = std::make_shared<std::string>(std::move(bytes));
  return [type, keep](DB& h) {
    h.setDataBufferType(type);
    // A blank is passed as a null pointer with length 0. Otherwise the address of the first
    // character gives the writable pointer that setDecRawBuffer() takes.
    DataInt(h).setDecRawBuffer(keep->empty() ? nullptr : &(*keep)[0], unsigned(keep->size()));
  };
}

// Bytes of a literal, embedded zero bytes included.
template <size_t N>
std::function<void(DB&)> enc(unsigned char type, const char (&bytes)[N]) {
  // A string literal binds to this template before it would convert to std::string, so rows with
  // zero bytes keep their full length. N counts the terminator, hence N - 1.
  return enc(type, std::string(bytes, N - 1));
}

// Text of static storage, borrowed by the string (and so by a borrowing holder).
std::function<void(DB&)> text(const char* t, unsigned char type) {
  // The QMX_String is a temporary, but it only refers to the literal, so a borrowing holder still
  // points at live text after the statement ends.
  return [t, type](DB& h) { h.setFromString(QMX_String(t, 0, false), type, 0); };
}

// Named constants, because a borrowing holder refers to the date it is given and a temporary would
// be gone before the getter runs.
const Date kZeroDate = {0, 0, 0};
const Date kSomeDate = {1, 2, 2003};

// Names the getter a table row calls through get(). A new entry needs a case there and a place in
// the list that the damaged-bytes test walks through.
enum Getter {
  kInt32,
  kUInt32,
  kInt64,
  kUInt64,
  kFloat,
  kDouble,
  kEnum,
  kReal32,
  kReal64,
  kDate,
  kTime,
  kDateTime,
  kString,
  kBlank
};

// Renders a getter's result as text so that one table can cover all types. Exceptions pass
// straight through; getOrError() is the form that catches them.
std::string get(const DB& h, Getter g) {
  char s[96];
  switch (g) {
    case kInt32:
      return std::to_string(h.getInt32());
    case kUInt32:
      return std::to_string(h.getUInt32());
    case kInt64:
      return std::to_string(h.getInt64());
    case kUInt64:
      return std::to_string(h.getUInt64());
    case kFloat:
      // Nine significant digits tell any two floats apart, so rounding shows: 123.45 in single
      // precision prints as 123.449997. Doubles need seventeen for the same reason.
      snprintf(s, sizeof s, "%.9g", double(h.getFloat()));
      return s;
    case kDouble:
      snprintf(s, sizeof s, "%.17g", h.getDouble());
      return s;
    case kEnum:
      return std::to_string(h.getEnumeration());
    case kReal32: {
      const Real32& r = h.getReal32();
      // Blank flag, hint and raw value are shown separately, so a real that has the right value
      // under a different hint still fails its row.
      snprintf(s, sizeof s, "%d/%d/%d", r.isBlank, r.hint, r.value);
      return s;
    }
    case kReal64: {
      const Real64& r = h.getReal64();
      snprintf(s, sizeof s, "%d/%d/%lld", r.isBlank, r.hint, static_cast<long long>(r.value));
      return s;
    }
    case kDate: {
      const Date& d = h.getDate();
      snprintf(s, sizeof s, "%d/%d/%d", d.day, d.month, d.year);
      return s;
    }
    case kTime: {
      const Time& t = h.getTime();
      snprintf(s, sizeof s, "%d:%d:%d.%d", t.hour, t.minute, t.second, t.millisecond);
      return s;
    }
    case kDateTime: {
      const DateTime& d = h.getDateTime();
      snprintf(s, sizeof s, "%d/%d/%d %d:%d:%d.%d", d.date.day, d.date.month, d.date.year,
               d.time.hour, d.time.minute, d.time.second, d.time.millisecond);
      return s;
    }
    case kString:
      // The quotes make an empty text visible as '' in the table and in failure output.
      return std::string("'") + h.getAsString().c_str() + "'";
    case kBlank:
      return h.isBlank() ? "blank" : "not blank";
  }
  // Reached only for a number outside the enumeration, since each case above returns.
  return "";
}

// Merges both outcomes into one string: the value as it is, or the refusal text after a "!". A row
// can then expect either without a second field, and an expected value cannot be met by an
// exception with similar words.
std::string getOrError(const DB& h, Getter g) {
  std::string out;
  std::string e = errorText([&] { out = get(h, g); });
  return e == "(no exception)" ? out : "!" + e;
}

// One expectation: prepare a holder with set, call one getter, compare the text. The setters are
// reused by several tests, so they must not depend on being run once.
struct Row {
  int line;
  std::function<void(DB&)> set;
  Getter getter;
  std::string want;  // the value, or "!" and the exception text
};

// Adjacent string literals are joined by the compiler, so the argument has to be a literal too. In
// the encoded rows the first byte of a real is its hint and the rest is a signed big-endian
// number: 0c 30 39 is hint 12 and 12345, or 123.45, which reads as 123 for an integer getter. Hint
// 0x17 halves instead, giving 6172.
#define ILLEGAL(m) "!Illegal DataBuffer Type in class [DataBuffer] in method [" m "]"

// clang-format off
const Row kRows[] = {
  // Integers from text: the C conversions, "+0" and empty text are blank.
  {__LINE__, text("12abc", DB::Int32Enum),  kInt32, "12"},
  {__LINE__, text("  -7", DB::Int32Enum),   kInt32, "-7"},
  {__LINE__, text("+0", DB::Int32Enum),     kBlank, "blank"},
  {__LINE__, text("+0", DB::Int32Enum),     kInt32, "0"},
  {__LINE__, text("+0", DB::Int32Enum),     kString, "''"},
  {__LINE__, text("", DB::UInt64Enum),      kBlank, "blank"},
  {__LINE__, text("+00", DB::Int32Enum),    kBlank, "not blank"},
  {__LINE__, text("0", DB::Int32Enum),      kString, "'0'"},
  {__LINE__, text("-1", DB::UInt32Enum),    kUInt32, "4294967295"},
  // Conversions between the integer types.
  {__LINE__, text("-1", DB::Int32Enum),         kUInt32, "4294967295"},
  {__LINE__, text("-1", DB::Int32Enum),         kInt64, "-1"},
  {__LINE__, text("-1", DB::Int32Enum),         kUInt64, "18446744073709551615"},
  {__LINE__, text("4294967295", DB::UInt32Enum), kInt64, "4294967295"},
  {__LINE__, text("4294967295", DB::UInt32Enum), kInt32, "-1"},
  {__LINE__, text("-5000000000", DB::Int64Enum), kInt32, "-705032704"},
  {__LINE__, text("-5000000000", DB::Int64Enum), kUInt32, "3589934592"},
  {__LINE__, text("18446744073709551615", DB::UInt64Enum), kInt64, "-1"},
  {__LINE__, text("123", DB::Int32Enum),        kReal32, "0/14/123"},
  {__LINE__, text("4294967295", DB::UInt32Enum), kReal64, "0/14/4294967295"},
  {__LINE__, text("-9", DB::Int64Enum),         kString, "'-9'"},
  {__LINE__, text("1.5", DB::FloatEnum),        kInt32, ILLEGAL("getInt32()")},
  {__LINE__, text("1.5", DB::FloatEnum),        kUInt32, ILLEGAL("getUInt32()")},
  {__LINE__, text("1.5", DB::FloatEnum),        kInt64, ILLEGAL("getInt64()")},
  {__LINE__, text("1.5", DB::FloatEnum),        kUInt64, ILLEGAL("getUInt64()")},
  // Encoded integers: trimmed big-endian, sign-extended; blank reads as 0.
  {__LINE__, enc(DB::Int32Enum, "\xff"),          kInt32, "-1"},
  {__LINE__, enc(DB::Int32Enum, ""),              kInt32, "0"},
  {__LINE__, enc(DB::UInt32Enum, ""),             kUInt32, "0"},
  {__LINE__, enc(DB::Int64Enum, ""),              kInt64, "0"},
  {__LINE__, enc(DB::UInt64Enum, ""),             kUInt64, "0"},
  {__LINE__, enc(DB::Int32Enum, ""),              kString, "''"},
  {__LINE__, enc(DB::UInt32Enum, "\xff\xff\xff\xff"), kInt64, "4294967295"},
  {__LINE__, enc(DB::Int32Enum, "\x01\x02\x03\x04\x05"), kInt32, "!Data decoding failed in DataBuffer::getInt32()"},
  {__LINE__, enc(DB::UInt32Enum, "\x01\x02\x03\x04\x05"), kUInt32, "!Data decoding failed in getUInt32()"},
  {__LINE__, enc(DB::Int64Enum, "123456789"),     kInt64, "!Data decoding failed in DataBuffer::getInt64()"},
  {__LINE__, enc(DB::UInt64Enum, "123456789"),    kUInt64, "!Data decoding failed in DataBuffer::getUInt64()"},
  {__LINE__, enc(DB::Int64Enum, "\x80\x00\x00\x00\x00"), kString, "'-549755813888'"},
  // Reals to integers: exact, truncated toward zero.
  {__LINE__, enc(DB::Real32Enum, "\x0c\x30\x39"),  kInt32, "123"},      // 12345 * 10^-2
  {__LINE__, enc(DB::Real32Enum, "\x17\x30\x39"),  kInt32, "6172"},     // 12345 / 2
  {__LINE__, enc(DB::Real64Enum, "\x0c\xcf\xc7"),  kInt32, "-123"},     // -12345 * 10^-2
  {__LINE__, enc(DB::Real32Enum, "\x0e\x07\x5b\xcd\x15"), kInt32, "123456789"},  // not 123456792
  {__LINE__, enc(DB::Real32Enum, "\x10\x07\x5b\xcd\x15"), kInt64, "12345678900"},
  {__LINE__, enc(DB::Real64Enum, "\x0e\x01\x00\x00\x00\x00\x00"), kInt32, "-2147483648"},  // 2^40: out of range
  {__LINE__, enc(DB::Real64Enum, "\x0e\x01\x00\x00\x00\x00\x00"), kUInt32, "0"},
  {__LINE__, enc(DB::Real64Enum, "\x0e\x01\x00\x00\x00\x00\x00"), kInt64, "1099511627776"},
  {__LINE__, enc(DB::Real64Enum, "\x15\x7f\xff\xff\xff\xff\xff\xff\xff"), kInt64, "-9223372036854775808"},
  {__LINE__, enc(DB::Real64Enum, "\x15\x7f\xff\xff\xff\xff\xff\xff\xff"), kUInt64, "9223372036854775808"},
  {__LINE__, enc(DB::Real32Enum, "\x0e\xff"),      kUInt64, "18446744073709551615"},
  {__LINE__, enc(DB::Real32Enum, "\x0c\x30\x39"),  kReal64, "0/12/12345"},
  {__LINE__, enc(DB::Real64Enum, "\x0c\xcf\xc7"),  kReal32, "0/12/-12345"},
  {__LINE__, enc(DB::Real32Enum, ""),              kReal32, "1/0/0"},
  {__LINE__, enc(DB::Real32Enum, "\x0c\x30\x39"),  kString, "'123.45'"},
  {__LINE__, enc(DB::Real32Enum, "\x0c"),          kBlank, "blank"},
  {__LINE__, enc(DB::Real32Enum, "\x0c\x30\x39"),  kBlank, "not blank"},
  {__LINE__, [](DB& h) { h.setReal32FromFloat(1.25f, 12); }, kReal32, "0/12/125"},
  {__LINE__, [](DB& h) { h.setReal64FromDouble(-2.5, 13); }, kInt32, "-2"},
  {__LINE__, [](DB& h) { h.setReal64FromDouble(-2.5, 13); }, kString, "'-2.5'"},
  {__LINE__, text("3.25", DB::Real32Enum),         kReal32, "0/12/325"},
  {__LINE__, text("", DB::Real64Enum),             kBlank, "blank"},
  {__LINE__, text("", DB::Real64Enum),             kString, "''"},
  // Floats and doubles.
  {__LINE__, text("1.5", DB::FloatEnum),           kFloat, "1.5"},
  {__LINE__, text("", DB::FloatEnum),              kFloat, "0"},
  {__LINE__, text("2.25", DB::DoubleEnum),         kDouble, "2.25"},
  {__LINE__, [](DB& h) { h.setReal32FromFloat(1.25f, 12); }, kFloat, ILLEGAL("getFloat()")},
  {__LINE__, text("1", DB::Int32Enum),             kDouble, ILLEGAL("getDouble()")},
  {__LINE__, enc(DB::Real32Enum, "\x0c\x30\x39"),  kFloat, "123.449997"},
  {__LINE__, enc(DB::Real64Enum, "\x0c\x30\x39"),  kDouble, "123.45"},
  {__LINE__, enc(DB::Real32Enum, ""),              kFloat, "0"},
  {__LINE__, enc(DB::FloatEnum, ""),               kFloat, "0"},
  {__LINE__, enc(DB::DoubleEnum, ""),              kDouble, "0"},
  {__LINE__, enc(DB::FloatEnum, "\x3f\xc0\x00\x00"), kFloat, "1.5"},
  {__LINE__, enc(DB::FloatEnum, "\x3d\xcc\xcc\xcd"), kString, "'0.1'"},
  {__LINE__, enc(DB::DoubleEnum, "\x3f\xb9\x99\x99\x99\x99\x99\x9a"), kString, "'0.1'"},
  {__LINE__, enc(DB::DoubleEnum, "\x3f\xd5\x55\x55\x55\x55\x55\x55"), kString, "'0.3333333333333333'"},
  {__LINE__, enc(DB::FloatEnum, "\x3f\xc0"),       kFloat, "!Data decoding failed in DataBuffer::getFloat()"},
  {__LINE__, enc(DB::DoubleEnum, "\x3f\xc0"),      kDouble, "!Data decoding failed in getDouble()"},
  {__LINE__, enc(DB::Int32Enum, "\x01"),           kFloat, "!Only DataBufferTypes of FloatEnum or Real32 can be decoded as a Float"},
  {__LINE__, enc(DB::Real32Enum, "\x01"),          kDouble, "!Only DataBufferTypes of DoubleEnum or Real64 can be decoded as a Double"},
  {__LINE__, text("1.5", DB::FloatEnum),           kString, "!Illegal DataBuffer Type while data is Unencoded. in class [DataBuffer] in method [getAsString()]"},
  // Dates and times.
  {__LINE__, enc(DB::DateEnum, "\x00\x00\x00\x00"), kBlank, "blank"},
  {__LINE__, enc(DB::DateEnum, "\x00\xe4\x00\x00"), kDate, "0/0/0"},
  {__LINE__, enc(DB::DateEnum, "\x1d\x02\x07\xe4"), kDate, "29/2/2020"},
  {__LINE__, enc(DB::DateEnum, "\x1d\x02\x07\xe4"), kString, "'29 FEB 2020'"},
  {__LINE__, enc(DB::DateEnum, "\x1d\x02\x07"),     kDate, "!Data decoding failed in DataBuffer::getDate()"},
  {__LINE__, enc(DB::TimeEnum, "\x0a\x14\x1e\xcd\xcd"), kTime, "10:20:30.0"},
  {__LINE__, enc(DB::TimeEnum, "\x0a\x14"),         kTime, "10:20:0.0"},
  {__LINE__, enc(DB::TimeEnum, ""),                 kBlank, "blank"},
  {__LINE__, enc(DB::TimeEnum, "\x0a"),             kTime, "!Data decoding failed in DataBuffer::getTime()"},
  {__LINE__, enc(DB::DateTimeEnum, "\x01\x01\x07\xe4\x0a\x14"), kDateTime, "1/1/2020 10:20:0.0"},
  {__LINE__, enc(DB::DateTimeEnum, "\x01\x01"),     kDateTime, "!Data decoding failed in DataBuffer::getDateTime()"},
  {__LINE__, enc(DB::DateTimeEnum, ""),             kBlank, "blank"},
  {__LINE__, [](DB& h) { h.setDate(kZeroDate, 0); }, kBlank, "not blank"},
  {__LINE__, [](DB& h) { h.setDate(kSomeDate, 0); }, kDate, "1/2/2003"},
  {__LINE__, [](DB& h) { h.setDate(kSomeDate, 0); }, kString, "!Illegal DataBuffer Type while data is Unencoded. in class [DataBuffer] in method [getAsString()]"},
  {__LINE__, text("2003/02/01", DB::DateEnum),      kDate, "1/2/2003"},
  {__LINE__, text("10:20:30", DB::TimeEnum),        kTime, "10:20:30.0"},
  {__LINE__, text("1", DB::Int32Enum),              kDate, ILLEGAL("getDate()")},
  {__LINE__, text("1", DB::Int32Enum),              kTime, ILLEGAL("getTime()")},
  {__LINE__, text("1", DB::Int32Enum),              kDateTime, ILLEGAL("getDateTime()")},
  {__LINE__, text("1.5", DB::FloatEnum),            kReal32, ILLEGAL("getReal32()")},
  {__LINE__, text("1.5", DB::FloatEnum),            kReal64, ILLEGAL("getReal64()")},
  // Enumerations.
  {__LINE__, text("65535", DB::EnumerationEnum),    kEnum, "65535"},
  {__LINE__, enc(DB::EnumerationEnum, "\x01\x02"),  kEnum, "258"},
  {__LINE__, enc(DB::EnumerationEnum, ""),          kEnum, "0"},
  {__LINE__, enc(DB::EnumerationEnum, "\x01\x02\x03"), kEnum, "!Data decoding failed in DataBuffer::getEnumeration()"},
  {__LINE__, enc(DB::EnumerationEnum, "\x01\x02"),  kString, "'258'"},
  {__LINE__, text("1", DB::Int32Enum),              kEnum, ILLEGAL("getEnumeration()")},
  // Byte strings.
  {__LINE__, enc(DB::StringAsciiEnum, "abc"),       kString, "'abc'"},
  {__LINE__, text("xyz", DB::StringUTF8Enum),       kString, "'xyz'"},
  {__LINE__, text("", DB::StringAsciiEnum),         kBlank, "blank"},
  {__LINE__, [](DB& h) { static unsigned char b[] = {0x84, 0}; h.setBuffer(common::Buffer(b, 2, 2, false), 132); }, kString, "!Data decoding failed in DataBuffer::getAsString()"},
  {__LINE__, enc(DB::OpaqueEnum, "abc"),            kString, "!Data decoding failed in DataBuffer::getAsString()"},
  {__LINE__, enc(DB::QualityOfServiceInfoEnum, "\x22"), kString, "!Data decoding failed in DataBuffer::getAsString()"},
  {__LINE__, [](DB&) {},                            kString, "!Unknown Data State. in class [DataBuffer] in method [getAsString()]"},
  {__LINE__, [](DB&) {},                            kBlank, "blank"},
};
// clang-format on

TEST(DataBufferTest, GetterTable) {
  // Narrowing keeps the low 32 bits: -5000000000 reads as -705032704 through getInt32() and as
  // 3589934592 through getUInt32(). Reals behave differently when out of range: 2^40 gives the
  // smallest value for getInt32() and 0 for getUInt32(), while getInt64() returns it exactly.
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    DB h(true);
    r.set(h);
    EXPECT_EQ(getOrError(h, r.getter), r.want);
  }
}

TEST(DataBufferTest, GetterTableOnBorrowingHolders) {
  // Borrowed bytes, dates and texts read the same as copied ones.
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    // A borrowing holder keeps only pointers, so this run relies on the rows themselves staying
    // alive: the shared bytes in enc(), the literals in text() and the date constants.
    DB h(false);
    r.set(h);
    EXPECT_EQ(getOrError(h, r.getter), r.want);
  }
}

TEST(DataBufferTest, GettersRepeatOnOneHolder) {
  // Each row after all the others on one holder: no getter depends on what
  // an earlier value left in the storage.
  DB h(true);
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    // clear() comes before each setter, so a row that sets nothing still meets an empty holder and
    // gives its "Unknown Data State" text.
    h.clear();
    r.set(h);
    EXPECT_EQ(getOrError(h, r.getter), r.want);
  }
}

TEST(DataBufferTest, RefusedTextsLeaveTheHolderAsItWas) {
  // clang-format off
  struct Case { int line; const char* text; unsigned char type; const char* want; };
  // Several numbers are the first past their range: 2147483648 for signed and 4294967296 for
  // unsigned 32-bit integers, and 65536 for enumerations. Text without digits is refused for the
  // integer types, while trailing letters after digits are accepted, as the getter table shows
  // with "12abc". The numbers in brackets in the last three texts are the type passed in.
  const Case cases[] = {
    {__LINE__, "abc",         DB::Int32Enum, "Invalid numeric string in class [DataBuffer] in method [setFromString()]"},
    {__LINE__, " ",           DB::Int32Enum, "Invalid numeric string in class [DataBuffer] in method [setFromString()]"},
    {__LINE__, "2147483648",  DB::Int32Enum, "Invalid numeric string in class [DataBuffer] in method [setFromString()]"},
    {__LINE__, "4294967296",  DB::UInt32Enum, "Invalid numeric string in class [DataBuffer] in method [setFromString()]"},
    {__LINE__, "99999999999999999999", DB::Int64Enum, "Invalid numeric string in class [DataBuffer] in method [setFromString()]"},
    {__LINE__, "-",           DB::UInt64Enum, "Invalid numeric string in class [DataBuffer] in method [setFromString()]"},
    {__LINE__, "65536",       DB::EnumerationEnum, "Invalid numeric string in class [DataBuffer] in method [setFromString()]"},
    {__LINE__, "x",           DB::EnumerationEnum, "Invalid numeric string in class [DataBuffer] in method [setFromString()]"},
    {__LINE__, "x1",          DB::FloatEnum, "Invalid data in class [DataBuffer] in method [setFromString()]"},
    {__LINE__, "abc",         DB::Real64Enum, "Invalid data in class [DataBuffer] in method [setFromString()]"},
    {__LINE__, "1 FOO 2003",  DB::DateEnum, "Invalid Date"},
    {__LINE__, "1",           DB::DateTimeEnum, "Invalid data type (11) passed to DataBuffer::setFromString()."},
    {__LINE__, "1",           DB::QualityOfServiceInfoEnum, "Invalid data type (12) passed to DataBuffer::setFromString()."},
    {__LINE__, "1",           DB::RespStatusEnum, "Invalid data type (13) passed to DataBuffer::setFromString()."},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    DB h(true);
    // Gives the holder a known value first; the refusals below must leave exactly this in place.
    h.setFromString(QMX_String("41"), DB::Int32Enum, 0);
    EXPECT_EQ(errorText([&] { h.setFromString(QMX_String(c.text), c.type, 0); }), c.want);
    EXPECT_EQ(h.getDataBufferType(), DB::Int32Enum);
    EXPECT_EQ(h.getInt32(), 41);
    // The text is checked as well as the number, because it is made by a separate getter and could
    // show the refused input even when the integer is right.
    EXPECT_EQ(std::string(h.getAsString().c_str()), "41");
  }
}

TEST(DataBufferTest, SetFromStringWithoutTextFormStoresOnlyTheEncodedType) {
  // Both types are refused inside setFromString() with the general type text, not with the
  // "Invalid data type" text that the date-time, service info and status types get.
  for (unsigned char type : {0, 15}) {
    DB h(true);
    h.setFromString(QMX_String("7"), DB::Int32Enum, 0);
    EXPECT_EQ(errorText([&] { h.setFromString(QMX_String("1"), type, 4); }),
              "Illegal DataBuffer Type in class [DataBuffer] in method [setFromString()]");
    // The encoded type is stored before the type is looked at, so after the refusal it is the new
    // 4 while the value is still the old 7. Callers that catch the exception must not assume the
    // holder is entirely unchanged.
    EXPECT_EQ(h.getEncodedType(), 4);
    EXPECT_EQ(h.getInt32(), 7);
  }
}

TEST(DataBufferTest, SetBufferRefusesTypesOutside16To134) {
  DB h(true);
  common::Buffer b(reinterpret_cast<const unsigned char*>("ab"), 2);
  // 15 and 135 are the nearest values on either side of the accepted range.
  EXPECT_EQ(errorText([&] { h.setBuffer(b, 15); }),
            "Invalid data type (15) passed to DataBuffer::setBuffer().");
  EXPECT_EQ(errorText([&] { h.setBuffer(b, 135); }),
            "Invalid data type (135) passed to DataBuffer::setBuffer().");
  // Neither refusal may have stored the two bytes.
  EXPECT_TRUE(h.isBlank());
  h.setBuffer(b, 132);  // carried, though no getter but getBuffer serves it
  EXPECT_EQ(h.getBuffer().getSize(), 2);
}

TEST(DataBufferTest, RefusedHintLeavesThePreviousValue) {
  DB h(true);
  // With hint 13 the value 2.5 is kept as 25, which is the text expected after the refusal.
  h.setReal32FromFloat(2.5f, 13);
  EXPECT_EQ(errorText([&] { h.setReal32FromFloat(9.0f, 31); }),
            "Invalid hint (31) in class [DataBuffer] in method [setReal32FromFloat()]");
  // The hint has to be checked before anything is stored: neither 9.0 nor the bad hint shows up
  // here.
  EXPECT_EQ(get(h, kReal32), "0/13/25");
  // The same check for the 64-bit real, on a holder that has just held a 32-bit one.
  h.setReal64FromDouble(2.5, 13);
  EXPECT_EQ(errorText([&] { h.setReal64FromDouble(9.0, 40); }),
            "Invalid hint (40) in class [DataBuffer] in method [setReal64FromDouble()]");
  EXPECT_EQ(get(h, kReal64), "0/13/25");
}

TEST(DataBufferTest, InvalidDatesAndTimesKeepTheTypeWithAnEmptyValue) {
  DB h(true);
  // An integer goes in first to show that, unlike a refused text, an invalid date does replace
  // what was there.
  h.setFromString(QMX_String("5"), DB::Int32Enum, 0);
  EXPECT_EQ(errorText([&] { h.setDate(Date{30, 2, 2020}, 0); }), "Invalid Date");
  // The call is repeated because errorText() gives only the text, while the numeric state needs a
  // second exception.
  EXPECT_EQ(errorState([&] { h.setDate(Date{30, 2, 2020}, 0); }), 2);
  // The type is already that of the new value when the check fails, and the value is left blank.
  // Code that catches the exception sees an empty date and not the old 5.
  EXPECT_EQ(h.getDataBufferType(), DB::DateEnum);
  EXPECT_TRUE(h.isBlank());
  // Hour 24 and minute 60 are the first values past their ranges.
  EXPECT_EQ(errorText([&] { h.setTime(Time{24, 0, 0, 0}, 0); }), "Invalid Time");
  EXPECT_EQ(errorText([&] {
              h.setDateTime(DateTime{{1, 1, 2000}, {1, 60, 0, 0}}, 0);
            }),
            "Invalid DateTime");
  EXPECT_EQ(h.getDataBufferType(), DB::DateTimeEnum);
  // A well-formed text that names an impossible day ends in the same refusal as setDate().
  EXPECT_EQ(errorText([&] { h.setFromString(QMX_String("2020/02/30"), DB::DateEnum, 0); }),
            "Invalid Date");
}

// Ownership pairs: after each setter the source changes or goes; a copying
// holder keeps its value, a borrowing one shows the source.
TEST(DataBufferTest, SetBufferCopiesOrBorrows) {
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    std::vector<unsigned char> bytes = {'a', 'b', 'c'};
    DB h(copy);
    // The last argument makes the Buffer refer to the vector's bytes and not own them, so any
    // copying is the holder's doing.
    h.setBuffer(common::Buffer(bytes.data(), 3, 3, false), DB::StringAsciiEnum);
    // Changing the source after the call tells the two modes apart: the copy still reads "abc",
    // the borrowed bytes read "zbc".
    bytes[0] = 'z';
    EXPECT_EQ(std::string(h.getAsString().c_str()), copy ? "abc" : "zbc");
    // Only the copying holder may be read once the vector has let go of its bytes; a borrowing one
    // would point at nothing.
    if (copy) {
      bytes.clear();
      bytes.shrink_to_fit();
      EXPECT_EQ(std::string(h.getAsString().c_str()), "abc");
    }
  }
}

TEST(DataBufferTest, SetFromStringOfByteStringCopiesOrBorrowsTheText) {
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    // On the heap so that the source can be destroyed while the holder lives on.
    auto source = std::make_unique<QMX_String>("text");
    DB h(copy);
    h.setFromString(*source, DB::StringAsciiEnum, 0);
    if (copy) {
      source.reset();
      EXPECT_EQ(std::string(h.getAsString().c_str()), "text");
    } else {
      // Equal pointers prove that the borrowing holder refers to the source's own characters.
      // Comparing the text alone would pass for a copy as well.
      EXPECT_EQ(h.getBuffer().getData(), reinterpret_cast<const unsigned char*>(source->data()));
    }
  }
}

TEST(DataBufferTest, DatesAndTimesAreCopiedOrReferenced) {
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    // Named variables that outlive the reads, since the borrowing holders refer to them until the
    // end of the loop body.
    Date d{1, 2, 2003};
    Time t{1, 2, 3, 4};
    DateTime dt{{1, 1, 2001}, {5, 6, 7, 8}};
    DB hd(copy), ht(copy), hdt(copy);
    hd.setDate(d, 0);
    ht.setTime(t, 0);
    hdt.setDateTime(dt, 0);
    // Each source is changed after the setter has returned. A copying holder shows 1, 1 and 5 as
    // first given, while a borrowing one shows the 9 written here.
    d.day = 9;
    t.hour = 9;
    dt.time.hour = 9;
    EXPECT_EQ(hd.getDate().day, copy ? 1 : 9);
    EXPECT_EQ(ht.getTime().hour, copy ? 1 : 9);
    EXPECT_EQ(hdt.getDateTime().time.hour, copy ? 5 : 9);
  }
}

TEST(DataBufferTest, RespStatusTextIsCopiedOrReferenced) {
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    // The stream state, data state, code and text all get non-default values, so that a part lost
    // in the copy would show.
    auto status = std::make_unique<RespStatus>();
    status->setStreamState(4);
    status->setDataState(2);
    status->setStatusCode(7);
    status->setStatusText(QMX_String("closed by peer"));
    DB h(copy);
    h.setRespStatus(*status);
    if (copy) {
      status.reset();  // the copy must not depend on the source
      EXPECT_EQ(std::string(h.getRespStatus().getStatusText().c_str()), "closed by peer");
    } else {
      // The source is still alive in this branch, as a borrowing holder requires.
      EXPECT_EQ(std::string(h.getRespStatus().getStatusText().c_str()), "closed by peer");
    }
    EXPECT_EQ(h.getRespStatus().getStreamState(), 4);
    EXPECT_EQ(h.getRespStatus().getStatusCode(), 7);
    // A later status without text shows none.
    RespStatus plain;
    // The holder had a text just before, so this shows that a status without text does not leave
    // the old one visible. The variable also has to stay alive for the read below when the holder
    // borrows.
    h.setRespStatus(plain);
    EXPECT_EQ(std::string(h.getRespStatus().getStatusText().c_str()), "");
    h.clear();  // LSan shows a status text copy that clear() keeps
  }
}

TEST(DataBufferTest, EncodedRespStatusDecodesItsText) {
  DB h(true);
  // The first byte packs both states: 0x21 has 4 in its upper five bits and 1 in its lower three.
  // Then come the code 5, the text length 2 and the two characters.
  enc(DB::RespStatusEnum, std::string("\x21\x05\x02hi", 5))(h);
  const RespStatus& s = h.getRespStatus();
  EXPECT_EQ(s.getStreamState(), 4);
  EXPECT_EQ(s.getDataState(), 1);
  EXPECT_EQ(s.getStatusCode(), 5);
  EXPECT_EQ(std::string(s.getStatusText().c_str()), "hi");
  // Cut off before the text length, so the status is incomplete and the getter throws, although
  // both states and the code could have been read.
  enc(DB::RespStatusEnum, std::string("\x21\x05", 2))(h);
  EXPECT_EQ(errorText([&] { h.getRespStatus(); }),
            "Data decoding failed in DataBuffer::getRespStatus()");
  // Zero bytes mean a blank status: it reads as state 0 without text, and must not show "hi" or
  // the 4 decoded earlier on this holder.
  enc(DB::RespStatusEnum, "")(h);
  EXPECT_EQ(std::string(h.getRespStatus().getStatusText().c_str()), "");
  EXPECT_EQ(h.getRespStatus().getStreamState(), 0);
}

TEST(DataBufferTest, QualityOfServiceRoundTripAndCounter) {
  struct Case {
    int line;
    // What goes in and what should come back differ where the wire form cannot carry the value.
    // Unspecified timeliness returns as unspecified delayed, and 70000 is capped at 65535, which
    // reads back as unspecified. Negative numbers also come back as unspecified, whereas 0
    // survives.
    int32_t t, r;
    int32_t wantT, wantR;
  };
  // clang-format off
  const Case cases[] = {
    {__LINE__, 500, QualityOfService::unspecifiedRate, 500, QualityOfService::unspecifiedRate},
    {__LINE__, QualityOfService::unspecifiedTimeliness, 0, QualityOfService::unspecifiedDelayedTimeliness, 0},
    {__LINE__, 0, QualityOfService::justInTimeFilteredRate, 0, QualityOfService::justInTimeFilteredRate},
    {__LINE__, 70000, 3000, QualityOfService::unspecifiedTimeliness, 3000},  // capped at 65535: unspecified
    {__LINE__, -1, -1, QualityOfService::unspecifiedTimeliness, QualityOfService::unspecifiedRate},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    DB h(true);
    QualityOfService q;
    q.setTimeliness(c.t);
    q.setRate(c.r);
    // The info is handed over with a count of 0, so the counts below come from the reads alone.
    h.setQualityOfServiceInfo(QualityOfServiceInfo(q, 0));
    const QualityOfServiceInfo& info = h.getQualityOfServiceInfo();
    EXPECT_EQ(info.getQualityOfService().getTimeliness(), c.wantT);
    EXPECT_EQ(info.getQualityOfService().getRate(), c.wantR);
    // Reading has a side effect: each getQualityOfServiceInfo() call adds one to the counter. This
    // check must therefore come before the next line, whose own call brings the count to 2.
    EXPECT_EQ(info.getCount(), 1);
    EXPECT_EQ(h.getQualityOfServiceInfo().getCount(), 2);
  }
}

TEST(DataBufferTest, EncodedQualityOfService) {
  DB h(true);
  // timeliness 3 (info 500), rate 3 (info 65535).
  enc(DB::QualityOfServiceInfoEnum, std::string("\x66\x01\xf4\xff\xff", 5))(h);
  // The bytes 01 f4 are 500 and are returned as the timeliness. The rate's ff ff is 65535, which
  // is taken as unspecified and not as a number.
  EXPECT_EQ(h.getQualityOfServiceInfo().getQualityOfService().getTimeliness(), 500);
  EXPECT_EQ(h.getQualityOfServiceInfo().getQualityOfService().getRate(),
            QualityOfService::unspecifiedRate);
  // The first byte announces a two-byte time info, but only one byte follows, so decoding fails
  // and the getter throws.
  enc(DB::QualityOfServiceInfoEnum, std::string("\x66\x01", 2))(h);
  EXPECT_EQ(errorText([&] { h.getQualityOfServiceInfo(); }),
            "Data decoding failed in DataBuffer::getQualityOfServiceInfo()");
  enc(DB::QualityOfServiceInfoEnum, "")(h);  // blank: unspecified, not stale
  EXPECT_EQ(h.getQualityOfServiceInfo().getQualityOfService().getTimeliness(),
            QualityOfService::unspecifiedTimeliness);
}

TEST(DataBufferTest, WireQosTableToToolkit) {
  struct Case {
    int line;
    // t and r are the wire codes for timeliness and rate. ti and ri carry the numbers, which count
    // only when the code beside them is 3.
    uint8_t t, r;
    uint16_t ti, ri;
    int32_t wantT, wantR;
  };
  using Q = QualityOfService;
  // clang-format off
  const Case cases[] = {
    {__LINE__, 1, 1, 0, 0, Q::realTime, Q::tickByTick},
    {__LINE__, 2, 2, 0, 0, Q::unspecifiedDelayedTimeliness, Q::justInTimeFilteredRate},
    {__LINE__, 3, 3, 7, 9, 7, 9},
    {__LINE__, 3, 3, 65535, 65535, Q::unspecifiedTimeliness, Q::unspecifiedRate},
    {__LINE__, 0, 0, 0, 0, Q::unspecifiedTimeliness, Q::unspecifiedRate},
    {__LINE__, 5, 4, 0, 0, Q::unspecifiedTimeliness, Q::unspecifiedRate},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    XnlQos w{};
    w.timeliness = c.t;
    w.rate = c.r;
    w.timeInfo = c.ti;
    w.rateInfo = c.ri;
    QualityOfService out;
    // Writes into the object passed in. Info 65535 with code 3 becomes unspecified here, and codes
    // outside the known ones, such as 5 for timeliness and 4 for rate, become unspecified too. The
    // table in DataBufferInt gives other results for these, so the two must not be swapped.
    LynxQos_To_QMXQOS(w, out);
    EXPECT_EQ(out.getTimeliness(), c.wantT);
    EXPECT_EQ(out.getRate(), c.wantR);
  }
}

TEST(DataBufferTest, PartialUpdatesOnlyInNuvisStrings) {
  DB h(true);
  // The escape sequence at the start of the text is what marks a partial update.
  enc(DB::StringNUVISEnum, "\x1b[5`abc")(h);
  EXPECT_TRUE(h.isPartialUpdates());
  enc(DB::StringNUVISEnum, "plain")(h);
  EXPECT_FALSE(h.isPartialUpdates());
  // The same bytes under another string type: the type decides first, and the sequence is then
  // just text.
  enc(DB::StringAsciiEnum, "\x1b[5`abc")(h);
  EXPECT_FALSE(h.isPartialUpdates());
  DB empty(true);
  empty.setDataBufferType(DB::StringNUVISEnum);
  // A type without a value is refused, not answered with false, so callers have to know that a
  // value was set.
  EXPECT_EQ(errorText([&] { empty.isPartialUpdates(); }),
            "Unknown Data State. in class [DataBuffer] in method [hasPartialUpdates()]");
}

TEST(DataBufferTest, OpaqueBytesThroughTheTranslatorPath) {
  DB h(false);
  char bytes[] = {1, 2, 3};
  h.setDataBufferType(DB::OpaqueEnum);
  DataInt(h).setDecRawBuffer(bytes, 3);
  EXPECT_EQ(h.getBuffer().getSize(), 3);
  // Equal pointers show that the translator path makes no copy on a borrowing holder, so the bytes
  // must outlive it.
  EXPECT_EQ(h.getBuffer().getData(), reinterpret_cast<unsigned char*>(bytes));
  EXPECT_FALSE(h.isBlank());
}

TEST(DataBufferTest, TextAreaHoldsAFloatAfterALongText) {
  // A long string grows the text area; a float printed next must neither
  // take its precision from that length nor write past the area.
  DB h(true);
  std::string longText(300, 'x');
  enc(DB::StringAsciiEnum, longText)(h);
  // Asking for the text is what makes the text area grow; setting the bytes alone would not
  // exercise it.
  EXPECT_EQ(std::string(h.getAsString().c_str()), longText);
  enc(DB::DoubleEnum, "\x3f\xb9\x99\x99\x99\x99\x99\x9a")(h);
  EXPECT_EQ(std::string(h.getAsString().c_str()), "0.1");
  // The negative sign, seventeen digits and three-digit exponent make this text 24 characters
  // long, close to the most a double can need.
  enc(DB::DoubleEnum, std::string("\xff\xef\xff\xff\xff\xff\xff\xff", 8))(h);  // -DBL_MAX
  EXPECT_EQ(std::string(h.getAsString().c_str()), "-1.7976931348623157e+308");
  // The bytes are day 31, month 12, year 0x07e4 or 2020, 23:59:59 and 0x03e7 or 999 milliseconds.
  // In this text the milliseconds follow a colon, not a dot.
  enc(DB::DateTimeEnum, "\x1f\x0c\x07\xe4\x17\x3b\x3b\x03\xe7")(h);
  EXPECT_EQ(std::string(h.getAsString().c_str()), "31 DEC 2020 23:59:59:999");
}

TEST(DataBufferTest, TextResultIsBorrowedAndTerminated) {
  // Reading the text as a C string must not copy it on every field.
  const std::function<void(DB&)> setters[] = {
      enc(DB::Int32Enum, "\x01\x02"),
      enc(DB::StringAsciiEnum, "abc"),
      enc(DB::DoubleEnum, "\x3f\xb9\x99\x99\x99\x99\x99\x9a"),
      enc(DB::Int32Enum, ""),
      text("12", DB::Int32Enum),
      enc(DB::DateEnum, "\x1d\x02\x07\xe4")};
  DB h(true);
  // One holder serves all setters, so the text of each value replaces the last one, including a
  // blank after a number.
  for (const auto& set : setters) {
    set(h);
    const QMX_String& t = h.getAsString();
    EXPECT_FALSE(t.isOwned());
    EXPECT_TRUE(t.isTerminated());
    // The terminator has to sit exactly at the stated length. If it came later, C string readers
    // would run on into characters left by a longer text.
    EXPECT_EQ(strlen(t.c_str()), t.length());
  }
}

TEST(DataBufferTest, ClearReturnsToEmptyAndFreesCopies) {
  DB h(true);
  // Long enough that the value needs storage of its own, which clear() then has to release.
  std::string bytes(100, 'q');
  h.setBuffer(common::Buffer(reinterpret_cast<const unsigned char*>(bytes.data()), 100),
              DB::StringAsciiEnum);
  RespStatus s;
  s.setStatusText(QMX_String("text"));
  // The status goes on top of the byte string without a clear() between them, so the holder has
  // been through two kinds of copied storage.
  h.setRespStatus(s);
  DataInt(h).setDecRawBuffer(&bytes[0], 10);  // owning mode flips with copy mode
  h.clear();
  EXPECT_EQ(h.getDataBufferType(), DB::NoTypeEnum);
  EXPECT_EQ(DataInt(h).encState(), 0);
  // The ownership flag must be back in the state of a copying holder, or later encoded bytes would
  // be treated as borrowed.
  EXPECT_TRUE(DataInt(h).ownsEncData());
  EXPECT_TRUE(h.isBlank());
  // The refusal confirms that no text of the earlier values can still be read.
  EXPECT_EQ(errorText([&] { h.getAsString(); }),
            "Unknown Data State. in class [DataBuffer] in method [getAsString()]");
}

TEST(DataBufferTest, OwnBufferHandedBackIsCopiedBeforeRelease) {
  DB h(true);
  h.setFromString(QMX_String("abcdef"), DB::StringAsciiEnum, 0);
  // Source and target are the same storage here. The new copy has to be complete before the old
  // block is released, or the text would be read from freed memory. The type changes in the same
  // call.
  h.setBuffer(h.getBuffer(), DB::StringUTF8Enum);
  EXPECT_EQ(std::string(h.getAsString().c_str()), "abcdef");
}

TEST(DataBufferTest, DamagedWireBytesGiveErrorsNotCrashes) {
  // Every cut and every single-bit flip of valid values of each type: each
  // getter answers or refuses with its text; nothing reads past the bytes.
  struct Fixture {
    // Each fixture is a well-formed value of its type, so that a cut or a flipped bit lands near
    // the limits the decoders check.
    unsigned char type;
    std::string bytes;
  };
  const Fixture fixtures[] = {
      {DB::Int64Enum, std::string("\x80\x00\x00\x00\x01", 5)},
      {DB::Real64Enum, std::string("\x0c\x01\x02\x03\x04\x05\x06\x07\x08", 9)},
      {DB::DateTimeEnum, std::string("\x1f\x0c\x07\xe4\x17\x3b\x3b\x03\xe7", 9)},
      {DB::QualityOfServiceInfoEnum, std::string("\x66\x01\xf4\xff\xff", 5)},
      {DB::RespStatusEnum, std::string("\x21\x05\x82\x00hi", 6)},
      {DB::StringNUVISEnum, std::string("\x1b[5`abc", 7)},
      {DB::DoubleEnum, std::string("\x3f\xb9\x99\x99\x99\x99\x99\x9a", 8)},
  };
  const Getter all[] = {kInt32,  kUInt32, kInt64, kUInt64, kFloat,    kDouble, kEnum,
                        kReal32, kReal64, kDate,  kTime,   kDateTime, kString, kBlank};
  int answered = 0;
  for (const Fixture& f : fixtures) {
    std::vector<std::string> variants;
    // Cuts of every length from 0 up to one byte short of the whole value.
    for (size_t n = 0; n < f.bytes.size(); ++n) variants.push_back(f.bytes.substr(0, n));
    for (size_t i = 0; i < f.bytes.size() * 8; ++i) {
      std::string v = f.bytes;
      // Flips bit i % 8 of byte i / 8, so i = 13 changes bit 5 of byte 1. A nine-byte value gives
      // 9 cuts and 72 flips, 81 variants in all.
      v[i / 8] = char(v[i / 8] ^ (1 << (i % 8)));
      variants.push_back(v);
    }
    for (const std::string& v : variants) {
      // Exactly the bytes of the variant, in a block of their own.
      std::unique_ptr<char[]> exact(new char[v.size() + 1]);
      memcpy(exact.get(), v.data(), v.size());
      // Borrowing, so that the getters read straight from the block prepared above and not from a
      // copy made by the holder.
      DB h(false);
      h.setDataBufferType(f.type);
      DataInt(h).setDecRawBuffer(v.empty() ? nullptr : exact.get(), unsigned(v.size()));
      // All getters run on one holder in turn, including those that do not belong to the type. A
      // result starting with "!" is a refusal and is not counted.
      for (Getter g : all)
        if (getOrError(h, g)[0] != '!') ++answered;
      // The results are dropped: either outcome is accepted, but an exception of another type
      // would still end the test.
      errorText([&] { h.getQualityOfServiceInfo(); });
      errorText([&] { h.getRespStatus(); });
      errorText([&] { h.isPartialUpdates(); });
    }
  }
  // Guards against a change that makes each getter refuse everything, which would otherwise pass
  // this test unnoticed.
  EXPECT_GT(answered, 0);
}

TEST(DataBufferTest, BytesCopiedInAreNeverReadAsARecord) {
  // A value's base copy puts the source's four date bytes into a block of
  // the holder's own; a time getter must not read six bytes from it.
  DB src(true), dst(true);
  src.setDate(Date{1, 2, 2003}, 0);
  dst.setTime(Time{1, 2, 3, 4}, 0);
  // Copies the source's bytes but leaves the target's own type as it was, so a holder typed as a
  // time now carries date bytes.
  DataInt(dst).copyEncMsgData(src);
  EXPECT_EQ(DataInt(dst).encState(), 1);
  // Hour 1 comes from the time stored before the copy. The encoded state alone must not lead the
  // getter to take the copied block for a Time record.
  EXPECT_EQ(dst.getTime().hour, 1);  // its own storage, not the copied bytes
  DB real(true);
  real.setReal64FromDouble(1.5, 13);
  // The same mismatch for a real, whose record is likewise not what the copied date bytes contain.
  DataInt(real).copyEncMsgData(src);
  EXPECT_EQ(real.getReal64().value, 15);
  // The text is made from the stored real too: 15 with hint 13 is 1.5.
  EXPECT_EQ(std::string(real.getAsString().c_str()), "1.5");
}

TEST(DataBufferTest, PowerInSinglePrecision) {
  // Exact comparison works because these results are represented exactly in single precision. A
  // base of 0 gives 0, an exponent of 0 gives 1, and a negative exponent gives the reciprocal, so
  // 2 to the power -2 is 0.25.
  EXPECT_EQ(DB::power(0, 5), 0.0f);
  EXPECT_EQ(DB::power(10, 0), 1.0f);
  EXPECT_EQ(DB::power(10, 3), 1000.0f);
  EXPECT_EQ(DB::power(2, -2), 0.25f);
}

}  // namespace
}  // namespace data
}  // namespace qmx
