// An encoder on the server dictionary and a decoder on the client dictionary
// made from the server's packed map agree, for every field type, both kinds
// of field dictionary and maps on both sides of the FID-word boundary.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "busmsg/iform/IFormDecoder.h"
#include "busmsg/iform/IFormEncoder.h"
#include "busmsg/decode/IFormFieldSources.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/tline/TlineDict.h"
#include "busrt_test_util.h"
#include "iform_test_util.h"

using namespace qmx::nox;

using namespace iform_test;

namespace {

// What was appended, and what the reader must give back.
struct Expect {
  // Integers and booleans are expected in `i`, floating types and IFORM_DOUBLE_INT in `d`, texts
  // and blobs in `text`; the defaults let a row stop at the member it needs, as {IFORM_I8, -5}
  // does.
  Expect(uint8_t type, int64_t i = 0, double d = 0, std::string text = "")
      : type(type), i(i), d(d), text(std::move(text)) {}
  uint8_t type;
  int64_t i;
  double d;
  std::string text;
};

// A test appends under the server dictionary, keeps a copy of the raw form, calls toClient() and
// only then check(), because the decoder has to work from the client's dictionary.
class IFormRoundTripTest : public IFormTest {
 protected:
  // Decodes `raw` with the client dictionary and compares field by field.
  void check(const uint8_t* raw, int len, const std::vector<Expect>& want) {
    IFormDecoder d;
    ASSERT_EQ(d.IFormUnpack(raw, static_cast<uint32_t>(len)), iform_ok);
    uint16_t n = 0;
    d.GetNumFields(n);
    ASSERT_EQ(n, want.size());
    IFormField f;
    // `r` belongs to the field about to be compared: First sets it, the loop's increment replaces
    // it with the result of Next, and after the last field it must hold iform_end_of_fields.
    IForm_Err r = d.First(f, true);
    for (size_t k = 0; k < want.size(); ++k, r = d.Next(f, true)) {
      SCOPED_TRACE(k);
      ASSERT_EQ(r, iform_ok);
      const Expect& w = want[k];
      ASSERT_EQ(f.type, w.type);
      switch (f.type) {
        case IFORM_BOOL: EXPECT_EQ(f.value.b, w.i != 0); break;
        case IFORM_I8: EXPECT_EQ(f.value.i8, w.i); break;
        case IFORM_I16: EXPECT_EQ(f.value.i16, w.i); break;
        case IFORM_I32: EXPECT_EQ(f.value.i32, w.i); break;
        case IFORM_I64: EXPECT_EQ(f.value.i64, w.i); break;
        case IFORM_DOUBLE_INT:
        case IFORM_F64: EXPECT_DOUBLE_EQ(f.value.f64, w.d); break;
        // The expected double is narrowed first: 25.05 has no exact float, so the decoded value
        // would differ from the double.
        case IFORM_F32: EXPECT_FLOAT_EQ(f.value.f32, static_cast<float>(w.d)); break;
        case IFORM_STR:
          // A text may fill its field to the last byte with no NUL inside the length, so the
          // search for one is bounded by f.length; what follows the NUL of a shorter text is
          // padding and is not compared.
          EXPECT_EQ(std::string(f.value.buf, strnlen(f.value.buf, f.length)), w.text);
          break;
        case IFORM_TIME:
        case IFORM_DATE: EXPECT_STREQ(f.value.buf, w.text.c_str()); break;
        case IFORM_BLOB: EXPECT_EQ(std::string(f.value.buf, f.length), w.text); break;
      }
    }
    EXPECT_EQ(r, iform_end_of_fields);
    uint32_t size = 0;
    ASSERT_EQ(d.GetMessageSize(size), iform_ok);
    EXPECT_EQ(size, static_cast<uint32_t>(len));
  }
};

// A map of `n` compact FIDs (fillers first) whose last fields carry every
// class, completed from a LUME data dictionary.
TEST_F(IFormRoundTripTest, EveryClassAcrossTheFidWordBoundary) {
  // Maps of 63 and 64 fields still have one-byte FID words, those of 65 and 300 two-byte ones.
  for (uint32_t n : {63u, 64u, 65u, 300u}) {
    SCOPED_TRACE(n);
    resetSingletons();
    TestSource src(0, 1000, 1000);
    std::vector<std::string> names;
    // Leaves nine places for the typed fields: n = 63 gives 54 fillers with FIDs 500 to 553.
    // Adding 9 on the left keeps the unsigned arithmetic from wrapping, as n - 9 would for a small
    // n.
    for (uint32_t i = 0; i + 9 < n; ++i) {
      names.push_back("FILL" + std::to_string(i));
      src.set(static_cast<int32_t>(500 + i), {names.back(), 1, 4});
    }
    const TestSource::Field typed[] = {{"I", 1, 4},  {"R", 10, 8},  {"B", 3, 1},
                                       {"S", 2, 30}, {"O", 11, 5},  {"D", 16, 11},
                                       {"T", 17, 8}, {"K", 2, 1},   {"DI", 14, 8}};
    for (int k = 0; k < 9; ++k) {
      names.push_back(typed[k].name);
      src.set(k + 1, typed[k]);
    }
    // 94 and 118 are the character codes of '^' and 'v', the two texts appended to K further down.
    ASSERT_NE(server(fieldsFile(names, "TICKS { K; }\nTICK_VALUES { UP 94; DOWN 118; }\n"), &src),
              nullptr);
    IFormEncoder e;
    // The first append with a 1-byte value: 3 + FID word + 1.
    const int word = n > 64 ? 2 : 1;
    // Only the first append counts the form's 3 leading bytes: for n = 65 it returns 3 + 2 + 1 =
    // 6, while the 300 in the next call returns 2 + 2 = 4.
    ASSERT_EQ(e.Append(1, int32_t{-5}), 3 + word + 1);
    ASSERT_EQ(e.Append(1, int32_t{300}), word + 2);
    ASSERT_EQ(e.Append(1, int32_t{-100000}), word + 4);
    // The width does not simply follow from what a float can hold: 25.05 is expected back as F32
    // though a float only approximates it, and 1e9 as F64 though a float holds it exactly.
    ASSERT_GT(e.Append(2, 25.05), 0);
    ASSERT_GT(e.Append(2, 1234.5), 0);
    ASSERT_GT(e.Append(2, -0.123456), 0);
    ASSERT_GT(e.Append(2, 1e9), 0);
    ASSERT_GT(e.Append(2, 2.0f), 0);
    // A boolean costs nothing beyond its FID word; no value byte follows.
    ASSERT_EQ(e.AppendBoolean(3, 1), word);
    ASSERT_GT(e.Append(4, "hello", 0), 0);
    // Two bytes for a field of five: the decoder is expected to give back all five, the last three
    // zero.
    ASSERT_GT(e.Append(5, "\x01\x02", 2), 0);
    ASSERT_GT(e.Append(6, "05 MAR 2004", 0), 0);
    ASSERT_GT(e.Append(7, "21:52:58", 0), 0);
    ASSERT_GT(e.Append(8, "^", 1), 0);
    ASSERT_GT(e.Append(8, "v", 1), 0);
    ASSERT_GT(e.AppendDoubleInteger(9, 6e12), 0);
    ASSERT_GT(e.Append(9, int64_t{7000000000}), 0);
    int len;
    uint8_t count;
    std::vector<uint8_t> raw;
    {
      uint8_t* p = e.GetRawForm(len, count);
      raw.assign(p, p + len);
    }
    ASSERT_NE(toClient(), nullptr);
    check(raw.data(), len,
          {{IFORM_I8, -5}, {IFORM_I16, 300}, {IFORM_I32, -100000}, {IFORM_F32, 0, 25.05},
           {IFORM_F32, 0, 1234.5}, {IFORM_F64, 0, -0.123456}, {IFORM_F64, 0, 1e9},
           {IFORM_F32, 0, 2.0}, {IFORM_BOOL, 1}, {IFORM_STR, 0, 0, "hello"},
           {IFORM_BLOB, 0, 0, std::string("\x01\x02\0\0\0", 5)}, {IFORM_DATE, 0, 0, "05 MAR 2004"},
           {IFORM_TIME, 0, 0, "21:52:58"}, {IFORM_STR, 0, 0, "^"}, {IFORM_STR, 0, 0, "v"},
           {IFORM_DOUBLE_INT, 0, 6e12}, {IFORM_DOUBLE_INT, 0, 7e9}});
  }
}

// Random values of every class through a map from a Tline dictionary.
TEST_F(IFormRoundTripTest, RandomValuesThroughATlineMap) {
  TestSource src(1, 20, 30);
  src.set(1, {"INT", kTInt, 4});
  src.set(2, {"BIG", kTInt, 8});
  src.set(3, {"PRICE", kTReal, 8});
  src.set(4, {"TEXT", kTString, 40});
  src.set(5, {"BLOB", kTOpaque, 6});
  // Days and times are declared as strings like TEXT; it is the fourth member that makes them come
  // back as IFORM_DATE and IFORM_TIME.
  src.set(-1, {"DAY", kTString, 11, kDate});
  src.set(-2, {"SECS", kTString, 8, kTimeSec});
  src.set(-3, {"MINS", kTString, 5, kTime});
  src.set(6, {"FLAG", kTBool, 1});
  src.set(7, {"COUNT", kTUint, 4});
  ASSERT_NE(server(fieldsFile({"INT", "BIG", "PRICE", "TEXT", "BLOB", "DAY", "SECS", "MINS", "FLAG",
                               "COUNT"}),
                   &src),
            nullptr);
  // The fixed seed repeats the same messages on every run of a build, so a failing message number
  // can be looked up again. An extra rng() call shifts all values after it.
  std::mt19937_64 rng(12345);
  // Keeps a message with its expectations until all 200 are encoded, since the switch to the
  // client dictionary comes only after the loop.
  struct Msg {
    std::vector<uint8_t> raw;
    std::vector<Expect> want;
  };
  std::vector<Msg> msgs;
  static const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  IFormEncoder e;
  for (int m = 0; m < 200; ++m) {
    e.ReUse();
    Msg msg;
    int fields = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < fields; ++k) {
      switch (rng() % 10) {
        case 0: {
          int32_t v = static_cast<int32_t>(rng());
          // Unshifted, nearly all random values would need the full width. Shifting right by 0 to
          // 31 bits keeps the sign and gives the narrow forms their share: from 24 bits on, the
          // value fits I8.
          v >>= rng() % 32;
          ASSERT_GT(e.Append(1, v), 0);
          // The encoder is expected to pick the narrowest signed form: 127 goes as I8, 128 as I16,
          // 32768 as I32.
          uint8_t t = v >= -128 && v <= 127 ? IFORM_I8 : v >= -32768 && v <= 32767 ? IFORM_I16 : IFORM_I32;
          msg.want.push_back({t, v});
          break;
        }
        case 1: {
          int64_t v = static_cast<int64_t>(rng());
          v >>= rng() % 64;
          ASSERT_GT(e.Append(2, v), 0);
          uint8_t t = v >= -128 && v <= 127           ? IFORM_I8
                      : v >= -32768 && v <= 32767     ? IFORM_I16
                      : v >= INT32_MIN && v <= INT32_MAX ? IFORM_I32
                                                         : IFORM_I64;
          msg.want.push_back({t, v});
          break;
        }
        // The price draw is cast to a signed type before the subtraction: 1999999 gives -1 and so
        // -0.001, where unsigned arithmetic would wrap to a huge number. Prices run from -2000 to
        // 1999.999.
        case 2: {
          // Prices with up to 3 decimals, and any double.
          double x = rng() % 2 ? static_cast<double>(static_cast<int64_t>(rng() % 4000000) - 2000000) / 1000.0
                               : std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 40) - 20);
          // The return value tells which width was chosen. With ten fields in the map the FID word
          // is one byte, so an F64 returns 1 + 8 = 9, or 12 when it is the message's first field.
          int r = e.Append(3, x);
          ASSERT_GT(r, 0);
          // 8-byte forms are exact; the others are floats.
          msg.want.push_back({r == (e.count == 1 ? 3 : 0) + 1 + 8 ? IFORM_F64 : IFORM_F32, 0, x});
          break;
        }
        case 3: {
          std::string s(rng() % 60, 'a');
          for (char& c : s) c = static_cast<char>('a' + rng() % 26);
          ASSERT_GT(e.Append(4, s.data(), static_cast<uint32_t>(s.size())), 0);
          if (s.empty()) {
            // length 0 measures up to the NUL: still empty
          }
          // Lengths run up to 59 while TEXT holds 40, so a longer string is expected back cut to
          // its first 40 characters.
          msg.want.push_back({IFORM_STR, 0, 0, s.substr(0, 40)});
          break;
        }
        case 4: {
          std::string b(6, '\0');
          for (char& c : b) c = static_cast<char>(rng());
          ASSERT_GT(e.Append(5, b.data(), 6), 0);
          msg.want.push_back({IFORM_BLOB, 0, 0, b});
          break;
        }
        case 5: {
          // Day and month are drawn independently, so "00 JAN" and "31 FEB" occur: the form must
          // carry them unchanged, without a calendar check.
          int day = static_cast<int>(rng() % 32), mon = static_cast<int>(rng() % 12);
          int year = 1970 + static_cast<int>(rng() % 128);
          char text[32];
          snprintf(text, sizeof text, "%02d %s %d", day, kMonths[mon], year);
          ASSERT_GT(e.Append(-1, text, 0), 0);
          msg.want.push_back({IFORM_DATE, 0, 0, text});
          break;
        }
        case 6:
        case 7: {
          int h = static_cast<int>(rng() % 24), mi = static_cast<int>(rng() % 60),
              s = static_cast<int>(rng() % 60);
          char text[32], shown[32];
          snprintf(text, sizeof text, "%02d:%02d:%02d", h, mi, s);
          bool seconds = rng() % 2;
          // MINS is given the seconds too and drops them without rounding: "21:52:58" comes back
          // as "21:52".
          ASSERT_GT(e.Append(seconds ? -2 : -3, text, 0), 0);
          if (seconds)
            snprintf(shown, sizeof shown, "%02d:%02d:%02d", h, mi, s);
          else
            snprintf(shown, sizeof shown, "%02d:%02d", h, mi);
          msg.want.push_back({IFORM_TIME, 0, 0, shown});
          break;
        }
        case 8: {
          bool b = rng() % 2;
          ASSERT_GT(e.AppendBoolean(6, b ? 1 : 0), 0);
          msg.want.push_back({IFORM_BOOL, b});
          break;
        }
        default: {
          int32_t v = static_cast<int32_t>(rng() % 100000);
          ASSERT_GT(e.Append(7, v), 0);
          // v runs from 0 to 99999, so only the upper bounds matter. The unsigned field uses the
          // signed forms as well: 200 goes as I16.
          msg.want.push_back({v <= 127 ? IFORM_I8 : v <= 32767 ? IFORM_I16 : IFORM_I32, v});
          break;
        }
      }
    }
    int len;
    uint8_t count;
    uint8_t* p = e.GetRawForm(len, count);
    ASSERT_EQ(count, fields);
    msg.raw.assign(p, p + len);
    msgs.push_back(std::move(msg));
  }
  ASSERT_NE(toClient(), nullptr);
  for (size_t m = 0; m < msgs.size(); ++m) {
    SCOPED_TRACE(m);
    check(msgs[m].raw.data(), static_cast<int>(msgs[m].raw.size()), msgs[m].want);
    // A failed ASSERT in check() leaves only check() itself; without this return the loop would go
    // on through the remaining messages.
    if (HasFatalFailure()) return;
  }
}

// The default field source: the process's Tline dictionary, with its
// enumeration texts expanding enumerated fields when the switch is on.
TEST_F(IFormRoundTripTest, TlineDictionaryCompletesTheMapAndExpandsEnumerations) {
  std::string fields = tmp_.write("appendix_a",
                                  "QUOTE_ID \"QUOTE ID\" 1 NULL INTEGER 5\n"
                                  "VENUE \"VENUE CODE\" 4 NULL ENUMERATED 3 ( 6 )\n"
                                  "LAST \"LAST PRICE\" 6 NULL PRICE 17\n"
                                  "TRADE_TIME \"TRADE TIME\" 18 NULL TIME_SECONDS 8\n"
                                  "ADJ \"ADJUSTED\" -5 NULL PRICE 17\n");
  std::string enums = tmp_.write("enumtype.def",
                                 "VENUE 4\n"
                                 "  1 \"NYA\"\n"
                                 "  2 \"LONDON\"\n");
  NoxTlineDict tline;
  busrt_test::SinkCapture sink;
  ASSERT_EQ(tline.ReadTlineDictionary(fields.c_str(), enums.c_str()), NoxMsg_OK) << sink.err();
  IFormTlineFieldSource src(&tline);
  // Set before server() completes the map, where VENUE then gets the 6 in parentheses as its size
  // instead of the 3 before it.
  IFormDictionary::SetUseEnumExpand(1);
  IFormDictionary* d = server(fieldsFile({"LAST", "VENUE", "ADJ", "TRADE_TIME", "QUOTE_ID"}), &src);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->source, 1);
  const FidMap* m = d->fid_map;
  // The entries follow the order of the names given to fieldsFile, not the FIDs: LAST, VENUE, ADJ,
  // TRADE_TIME, QUOTE_ID.
  EXPECT_EQ(m->types, (std::vector<uint16_t>{15, 2, 15, 17, 1}));
  EXPECT_EQ(m->sizes[1], 6);  // the expanded size
  EXPECT_EQ(m->hints[3], 260);
  int16_t fid;
  // Compact FIDs count from 0, so 2 is ADJ, whose negative FID must come back with its sign.
  ASSERT_EQ(d->GetActualFid(2, fid), iform_ok);
  EXPECT_EQ(fid, -5);

  IFormEncoder e;
  ASSERT_GT(e.Append(4, "2", 1), 0);      // enumeration 2: "LONDON"
  ASSERT_GT(e.Append(4, "1", 0), 0);      // "NYA", padded to the size
  ASSERT_GT(e.Append(4, "XY", 2), 0);     // not a number: the text itself
  ASSERT_GT(e.Append(4, "9", 1), 0);      // no text for 9: the text itself
  ASSERT_GT(e.Append(-5, 99.25), 0);
  ASSERT_GT(e.Append(18, "09:15:30", 0), 0);
  int len;
  uint8_t n;
  uint8_t* p = e.GetRawForm(len, n);
  std::vector<uint8_t> raw(p, p + len);
  ASSERT_NE(toClient(), nullptr);
  // The encoder has already put the texts into the form, so VENUE arrives as plain strings and the
  // client needs no enumeration table.
  check(raw.data(), len,
        {{IFORM_STR, 0, 0, "LONDON"}, {IFORM_STR, 0, 0, "NYA"}, {IFORM_STR, 0, 0, "XY"},
         {IFORM_STR, 0, 0, "9"}, {IFORM_F32, 0, 99.25}, {IFORM_TIME, 0, 0, "09:15:30"}});
}

// A LUME data dictionary completes the map with its own types and sizes.
TEST_F(IFormRoundTripTest, DataDictionaryCompletesTheMap) {
  char bid[] = "BID", name[] = "DSPLY_NAME", when[] = "TRD_DATE";
  // Indexed by FID: 31 slots hold FIDs 0 to 30, and the 30 passed to SetDataDictionary is the
  // highest FID, not the number of slots. TRD_DATE sits in that last slot and has to be found.
  NoxMsg_dict entries[31] = {};
  entries[22] = {bid, 8, 10, 0};
  entries[3] = {name, 16, 2, 0};
  entries[30] = {when, 2, 16, 0};
  NoxDataDict data;
  ASSERT_EQ(data.SetDataDictionary(entries, 30), NoxMsg_OK);
  IFormDataFieldSource src(&data);
  // NONE is in no entry. The dictionary is built all the same, and NONE keeps its place in the map
  // with type, size and FID 0.
  IFormDictionary* d = server(fieldsFile({"DSPLY_NAME", "BID", "TRD_DATE", "NONE"}), &src);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->source, 0);
  EXPECT_EQ(d->fid_map->types, (std::vector<uint16_t>{2, 10, 16, 0}));
  EXPECT_EQ(d->fid_map->sizes, (std::vector<uint16_t>{16, 8, 2, 0}));
  EXPECT_EQ(d->fid_map->sfids, (std::vector<uint16_t>{3, 22, 30, 0}));
  IFormEncoder e;
  ASSERT_GT(e.Append(3, "ACME CORP", 0), 0);
  ASSERT_GT(e.Append(22, 101.5), 0);
  ASSERT_GT(e.Append(30, "01 JAN 2020", 0), 0);
  int len;
  uint8_t n;
  uint8_t* p = e.GetRawForm(len, n);
  std::vector<uint8_t> raw(p, p + len);
  ASSERT_NE(toClient(), nullptr);
  check(raw.data(), len,
        {{IFORM_STR, 0, 0, "ACME CORP"}, {IFORM_F32, 0, 101.5}, {IFORM_DATE, 0, 0, "01 JAN 2020"}});
}

}  // namespace
