// Updates per stored form (Tline string form with per-item and record
// templates, Tline binary form, LUME records, self-describing images) and
// extraction per form, with golden bytes written from the layouts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bus/cache/CacheInternal.h"
#include "bus/cache/NoxCache.h"
#include "cache_test_util.h"

using namespace cache_test;

namespace {

// Held as std::string objects so that + joins them to literals. Written inside one literal, a hex
// escape would swallow the digits after it: "\x1c340" is a single escape, not FS followed by
// "340".
const std::string FS = "\x1c", GS = "\x1d", RS = "\x1e", US = "\x1f";

// A received Tline message over `bytes` (kept by the caller).
struct Tline {
  // The checks here are EXPECT and not ASSERT because a gtest ASSERT returns from the function,
  // which a constructor does not allow. A record that fails to unpack is therefore reported and
  // the test runs on with it.
  Tline(CacheEnv& env, int type, const std::string& name, int flist,
        const std::vector<std::pair<int, std::string>>& fields)
      : bytes(tlineRecord(type, name, flist, fields)) {
    msg.AttachTlineDictionary(&env.tline);
    // UnPack takes no length argument, so the size of the buffer is put into the message before
    // the call.
    msg.given_length = static_cast<uint32_t>(bytes.size());
    EXPECT_EQ(msg.UnPack(nullptr, nullptr, &bytes[0]).errCode, 0);
  }
  // Declared before msg, so it is built first and destroyed last: the received bytes exist for the
  // whole life of the message unpacked over them.
  std::string bytes;
  NoxMsg msg;
};

// MsgData moves `out` past what it wrote, and the bytes between the start of the buffer and `out`
// are the result. An extraction that leaves `out` where it was gives an empty string. The error
// code is dropped unless the caller passes `result`, so a test that expects a failure has to ask
// for it.
std::string extract(NoxCacheMsg& item, NoxCacheView* view, long selector,
                    NoxErr* result = nullptr) {
  // The same 16000 bytes that the engine names as its buffer limit in the trace checked by
  // ExtractionOver16000BytesAnswers18. MsgData is not told the size, so a smaller vector here
  // could be overrun.
  std::vector<char> buf(16000);
  char* out = buf.data();
  NoxMsg m;
  NoxErr r = item.MsgData(out, &m, view, selector);
  if (result != nullptr) *result = r;
  return std::string(buf.data(), out);
}

// Writes the high byte first: 4003 is 0x0FA3 and becomes 0F A3.
void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xFF);
}
// High half first, which makes the whole value big-endian: a length of 12 becomes 00 00 00 0C.
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v >> 16));
  put16(s, static_cast<uint16_t>(v & 0xFFFF));
}
// The bytes come from the library's own writer, so the expected images share its byte order and do
// not check it independently.
std::string beDouble(double d) {
  char b[8];
  NoxMsg::SetF64(b, d);
  return std::string(b, 8);
}
std::string beFloat(float f) {
  char b[4];
  NoxMsg::SetF32(b, f);
  return std::string(b, 4);
}
std::string u16(uint16_t v) {
  std::string s;
  put16(s, v);
  return s;
}
// The text must not be longer than n. The subtraction is unsigned, so a longer text would wrap to
// a huge count and the string constructor would throw. padded("IBM CORP", 16) adds 8 zero bytes.
std::string padded(const std::string& text, size_t n) {
  return text + std::string(n - text.size(), '\0');
}

// VOdad bytes: entries of (fid word, value bytes), each padded to even.
struct VEntry {
  // The field id. Extracted images carry the same id with the bits 0xC000 set, so tests OR them in
  // before comparing: 22 (0x0016) goes out as 0xC016.
  uint16_t word;
  std::string value;
};
// Builds a message as it would be received. The length in the header counts the entries and the
// closing id but not the 8 header bytes: one entry for an 8-byte double gives 2 + 8 + 2 = 12.
std::string vodad(const std::vector<VEntry>& entries, uint32_t extraLength = 0) {
  std::string body;
  for (const VEntry& e : entries) {
    put16(body, e.word);
    body += e.value;
    // The body is even before each entry and the id word is two bytes, so this pads just the
    // odd-sized values: a 9-byte value makes an 11-byte entry, filled up to 12.
    if (body.size() & 1) body += '\0';
  }
  // A zero id closes the list. It belongs to the body and so has to be added before the length is
  // taken.
  put16(body, 0);
  std::string s = "\x11\x11\x11\x12";
  put32(s, static_cast<uint32_t>(body.size()) + extraLength);
  return s + body;
}

// An extraction written by hand: the VOdad header with the body's length,
// then the body (entries and the closing id).
std::string vodadImage(const std::string& body) {
  // Unlike vodad(), nothing is padded or closed here, so the body passed in must already have even
  // entries and end with the zero id.
  std::string s = "\x11\x11\x11\x12";
  put32(s, static_cast<uint32_t>(body.size()));
  return s + body;
}

// The LUME counterpart of Tline. The bytes may be in any form that UnPack recognises with this
// dictionary: the tests pass VOdad images and, in KFormUpdateWritesTypedValues, a KForm one.
struct Raw {
  Raw(CacheEnv& env, std::string b) : bytes(std::move(b)) {
    msg.AttachDataDictionary(&env.lume);
    msg.given_length = static_cast<uint32_t>(bytes.size());
    EXPECT_EQ(msg.UnPack(nullptr, nullptr, &bytes[0]).errCode, 0);
  }
  std::string bytes;
  NoxMsg msg;
};

// The six fields of record type 1 in record order, so the same list serves as input and, with the
// 0xC000 bits added, as the expected extraction. The name may have at most 16 characters because
// of padded(). SEQ_NO is built with an explicit length, since its leading zero bytes would end a
// plain literal.
std::vector<VEntry> quote(double bid, float ask, const char* name = "IBM") {
  return {{4001, u16(1)},        {4002, u16(1)},      {4003, std::string("\0\0\0\x09", 4)},
          {3, padded(name, 16)}, {22, beDouble(bid)}, {25, beFloat(ask)}};
}

// Reads one flag from a change report: 1 means the value changed and 0 that it was sent but stayed
// the same. Get leaves v alone when the name is missing, so 9 means that the field was not
// reported at all.
uint8_t changed(NoxMsg& changes, const char* name) {
  uint8_t v = 9;
  changes.Get(name, v);
  return v;
}

// --- Tline, string form, per-item templates (the engine's defaults) ---

class TlineStringTest : public ::testing::Test {
 protected:
  // List number 0 leads to a template owned by the item and not to a shared record, which the
  // first test confirms through item_template. `first` is gone when SetUp returns while the tests
  // keep using `item`, so the cached image cannot lie in the bytes of the message.
  void SetUp() override {
    cache = env.make();
    ASSERT_EQ(cache->Activate(0, &env.records).errCode, 0);
    Tline first(env, 316, "IBM", 0, {{3, "IBM CORP"}, {6, "12.5"}, {7, "12"}, {22, "12.4"}});
    ASSERT_EQ(cache->Insert("A.B.IBM", &first.msg, &item).errCode, 0);
  }
  // Extracting through a delta view also clears the marks it reports, so a second call shows just
  // what changed since the first one.
  std::string deltas(long selector = -1) {
    NoxCacheView v;
    v.deltas = 1;
    return extract(item, &v, selector);
  }
  // Declared first and so destroyed last, after the handle. The cache comes from env.make() and
  // the fixture does not delete it.
  CacheEnv env;
  NoxCache* cache = nullptr;
  NoxCacheMsg item;
};

TEST_F(TlineStringTest, FirstImageAndTextPerSelector) {
  EXPECT_EQ(item.data_type, NOXCACHE_DT_TLINE);
  ASSERT_NE(item.entry->item_template, nullptr);
  // Four bytes go with each slot, and the slot width comes from the dictionary and not from the
  // text: 20 + 21 + 21 + 21 = 83, although "IBM CORP" has 8 characters.
  EXPECT_EQ(item.GetRecordSize(), (16u + 4) + (17 + 4) + (17 + 4) + (17 + 4));
  const std::string fields = RS + "3" + US + "IBM CORP" + RS + "6" + US + "12.5" + RS + "7" + US +
                             "12" + RS + "22" + US + "12.4";
  // Without a view, selector -1 writes the record as type 340, whose header has one more value
  // after the name than the 316 header that selector 1 gives below.
  EXPECT_EQ(extract(item, nullptr, -1),
            FS + "340" + US + "XX" + GS + "IBM" + US + "0" + US + "0" + fields + FS);
  EXPECT_EQ(item.result_format, NOXMSG_FMT_TLINE);
  EXPECT_EQ(extract(item, nullptr, 1),
            FS + "316" + US + "XX" + GS + "IBM" + US + "0" + fields + FS);
  // Four characters are enough to tell the type: the FS and three digits.
  EXPECT_EQ(extract(item, nullptr, 0).substr(0, 4), FS + "318");
  EXPECT_EQ(extract(item, nullptr, 8).substr(0, 4), FS + "340");
  NoxCacheView view;
  const int16_t ids[] = {22};
  // The view picks field 22 alone. With a view bound, selector -1 gives a 316 record and not the
  // 340 one seen above without a view.
  view.FromTline(cache, ids, 1);
  view.image = 1;
  EXPECT_EQ(extract(item, &view, -1),
            FS + "316" + US + "XX" + GS + "IBM" + US + "0" + RS + "22" + US + "12.4" + FS);
}

TEST_F(TlineStringTest, UpdateRipplesOnUpdateButNotOnCorrectOrInitial) {
  deltas();  // take the first image's marks
  // LAST goes from 12.5 to 13, and PREV_LAST, which held 12, takes over the 12.5. Three different
  // values make it visible which write reached which field.
  Tline up(env, 316, "IBM", 0, {{6, "13"}});
  NoxMsg changes;
  ASSERT_EQ(item.Update(&up.msg, &changes).errCode, 0);
  EXPECT_EQ(changed(changes, "LAST"), 1);
  EXPECT_EQ(changed(changes, "PREV_LAST"), 9);  // ripple writes are not reported
  // Only LAST is marked; PREV_LAST took the old LAST.
  EXPECT_EQ(deltas(), FS + "316" + US + "XX" + GS + "IBM" + US + "0" + RS + "6" + US + "13" + FS);
  // The deltas() call just above took the mark of LAST, so this second delta extraction finds
  // nothing and answers 14. MsgData is called directly because extract() would hide where `out`
  // ends up.
  NoxCacheView v;
  v.deltas = 1;
  std::vector<char> buf(16000);
  char* out = buf.data();
  NoxMsg m;
  EXPECT_EQ(item.MsgData(out, &m, &v, -1).errCode, 14);
  EXPECT_EQ(out, buf.data());  // the position is left where it was
  // An extraction without a view reads fields whether marked or not, which is how the unreported
  // ripple write can be seen.
  EXPECT_NE(extract(item, nullptr, 1).find(RS + "7" + US + "12.5" + RS), std::string::npos);

  // PREV_LAST holds 12.5 on entry. If the correction rippled it would become 13, and if the
  // initial that follows rippled it would become 14, so finding 12.5 in both rounds rules out
  // either.
  for (int type : {317, 340}) {  // CORRECT and INITIAL do not ripple
    Tline fix(env, type, "IBM", 0, {{6, "14"}});
    ASSERT_EQ(item.Update(&fix.msg, nullptr).errCode, 0);
    const std::string text = extract(item, nullptr, 1);
    EXPECT_NE(text.find(RS + "6" + US + "14" + RS), std::string::npos) << type;
    EXPECT_NE(text.find(RS + "7" + US + "12.5" + RS), std::string::npos) << type;
  }
}

TEST_F(TlineStringTest, NewFieldIsAddedAndAnswers17) {
  const uint32_t before = item.data_size;
  // The unknown field comes first, so the test also shows that the update goes on to BID after
  // adding ASK. The answer 17 does not mean failure: both values are stored and both are reported
  // as changed.
  Tline up(env, 316, "IBM", 0, {{25, "9.9"}, {22, "12.6"}});
  NoxMsg changes;
  ASSERT_EQ(item.Update(&up.msg, &changes).errCode, 17);
  // ASK takes a 17-byte slot plus 4, so the item grows from 83 to 104 bytes.
  EXPECT_EQ(item.data_size, before + 17 + 4);
  EXPECT_EQ(changed(changes, "ASK"), 1);
  EXPECT_EQ(changed(changes, "BID"), 1);
  // The added field is placed after the stored ones: 25 follows 22 in the text although the update
  // sent them the other way round.
  const std::string text = extract(item, nullptr, 1);
  const std::string tail = RS + "22" + US + "12.6" + RS + "25" + US + "9.9" + FS;
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // A second handle looks the item up afresh, which proves that the cache itself holds the grown
  // image and not just the handle that made the update.
  NoxCacheMsg again;
  ASSERT_EQ(cache->Find("A.B.IBM", &again).errCode, 0);
  EXPECT_EQ(again.data_size, item.data_size);
}

TEST_F(TlineStringTest, WithoutFieldAdditionTheFieldIsSkipped) {
  // Switched off after the insert, so the item has its four fields and the setting bears on the
  // update alone.
  cache->AllowUpdateFidAddition(0);
  const uint32_t before = item.data_size;
  Tline up(env, 316, "IBM", 0, {{25, "9.9"}});
  EXPECT_EQ(item.Update(&up.msg, nullptr).errCode, 0);
  EXPECT_EQ(item.data_size, before);
  EXPECT_TRUE(
      env.logHas("Skipping update ASK (STRING/17)\nsince not in initial cached message (string)."));
}

TEST_F(TlineStringTest, AddedFieldPastTheMessageLimitIsRefused) {
  // The item has 83 bytes and may grow to 88, but the new field needs 21 more and would bring it
  // to 104. The update answers 12 and no part of the field is left in the item.
  cache->SetMaxMessageSize(item.data_size + 5);
  Tline up(env, 316, "IBM", 0, {{25, "9.9"}});
  EXPECT_EQ(item.Update(&up.msg, nullptr).errCode, 12);
  EXPECT_EQ(extract(item, nullptr, 1).find(RS + "25" + US), std::string::npos);
}

TEST_F(TlineStringTest, TemplateIsPrintedAndOutOfRangeListNumbersRefused) {
  item.PrintTemplate();
  EXPECT_TRUE(env.logHas("Template Information:"));
  EXPECT_TRUE(env.logHas("Hash size                : 79\n"));
  Tline huge(env, 340, "IBM", 0, {{22, "1"}});
  // The number is set on the unpacked message and not in the record's text, so it reaches Insert
  // without having passed through the unpacking.
  huge.msg.tline_list_no = 2000000000;
  NoxCacheMsg other;
  EXPECT_EQ(cache->Insert("A.B.HUGE", &huge.msg, &other).errCode, 1);
  EXPECT_TRUE(env.logHas("has FIELD_LIST_NO 2000000000 out of range."));
}

TEST_F(TlineStringTest, UnterminatedFieldEndsTheUpdate) {
  // A record whose last value runs to the end without a separator.
  Tline up(env, 316, "IBM", 0, {{22, "99"}});
  // Moving the end back by one byte leaves "99" without a separator after it, so the parser cannot
  // tell that the value is complete.
  up.msg.end -= 1;  // drop the closing FS
  // The update itself still answers 0. The incomplete field shows up just in the parser's error
  // and in the stored 12.4, which is kept.
  EXPECT_EQ(item.Update(&up.msg, nullptr).errCode, 0);
  EXPECT_EQ(cache->parser->error, 7);
  EXPECT_NE(extract(item, nullptr, 1).find(RS + "22" + US + "12.4"), std::string::npos);
}

TEST(NoxCacheTlineDelta, UnchangedValueIsReportedZeroAndNotMarked) {
  CacheEnv env;
  EngineOptions o;
  // With this option a new value is compared with the stored one, and equal values are neither
  // marked nor put into a delta extraction.
  o.deltaProcessing = 1;
  NoxCache* c = env.make(o);
  ASSERT_EQ(c->Activate(0, nullptr).errCode, 0);
  NoxCacheMsg item;
  Tline first(env, 316, "X", 0, {{22, "1.5"}, {25, "1.6"}});
  ASSERT_EQ(c->Insert("S.T.X", &first.msg, &item).errCode, 0);
  NoxCacheView v;
  v.deltas = 1;
  NoxErr r;
  extract(item, &v, 1, &r);
  // With delta processing on, the first image was written without marks.
  EXPECT_EQ(r.errCode, 14);
  // BID repeats 1.5 while ASK moves from 1.6 to 1.7, so one message covers both outcomes.
  Tline same(env, 316, "X", 0, {{22, "1.5"}, {25, "1.7"}});
  NoxMsg changes;
  ASSERT_EQ(item.Update(&same.msg, &changes).errCode, 0);
  // A field that was sent but did not change is reported with 0. That differs from a field that
  // was not sent, for which changed() gives 9.
  EXPECT_EQ(changed(changes, "BID"), 0);
  EXPECT_EQ(changed(changes, "ASK"), 1);
  EXPECT_EQ(extract(item, &v, 1),
            FS + "316" + US + "XX" + GS + "X" + US + "0" + RS + "25" + US + "1.7" + FS);
}

// --- the value appliers ---

TEST(NoxCacheAppliers, PlainAndAlphanumericTable) {
  CacheEnv env;
  NoxCache* c = env.make();
  ASSERT_EQ(c->Activate(0, nullptr).errCode, 0);
  // The appliers need nothing from the handle but its cache, so no item is inserted and they write
  // straight into local slots.
  NoxCacheMsg h;
  h.cache = c;
  NoxMsg_tline* text = c->TlineEntry(3);    // ALPHANUMERIC
  NoxMsg_tline* price = c->TlineEntry(22);  // plain data
  // One row per applier call. Expected slots with zero bytes are built with an explicit length,
  // because a plain literal would stop at the first zero. The row "csi byte" splits its literal
  // after \x9b, since the digit 1 would otherwise be read as part of the hex escape.
  struct Case {
    const char* name;
    // Chooses the applier: true interprets control sequences in the value, false copies the
    // characters as they are.
    bool alpha;
    // The size of this string is the size of the slot. The filler 'z' makes bytes visible that the
    // applier left alone.
    std::string before;
    // The sequences move or repeat within the slot: "\x1b[2`AB" goes to offset 2, so HELLO becomes
    // HEABO; "X\x1b[3b" repeats the X three times to XXXX; "\x1b[3vQ" writes Q three times;
    // "\x1b[2wAB" writes the pair AB twice.
    std::string value;
    // An exact fit such as "1234" in four bytes is stored without a terminator; shorter text gets
    // a NUL behind it and in the last byte. An empty value, or a sequence that cannot be carried
    // out, zeroes the first byte, so the slot reads as empty while old bytes remain behind it.
    std::string after;
    // Text that must appear in the log, or null for rows where no trace is looked for.
    const char* trace;
  } cases[] = {
      {"plain", false, std::string(4, 'z'), "101", std::string("101\0", 4), nullptr},
      {"plain too long", false, std::string(4, 'z'), "123456", "1234",
       "Data in field is longer than data dictionary definition"},
      {"plain exact", false, std::string(4, 'z'), "1234", "1234", nullptr},
      {"plain empty", false, std::string(4, 'z'), "", std::string("\0zz\0", 4), nullptr},
      {"cursor", true, std::string("HELLO\0", 6), "\x1b[2`AB", std::string("HEABO\0", 6), nullptr},
      {"csi byte", true, std::string("abc\0", 4),
       "\x9b"
       "1`Z",
       std::string("aZc\0", 4), nullptr},
      {"repeat", true, std::string(6, 'z'), "X\x1b[3b", std::string("XXXX\0\0", 6), nullptr},
      {"repeat nothing", true, std::string(6, 'z'), "\x1b[3b", std::string("\0zzzz\0", 6),
       "RREP sequence has no character to repeat"},
      {"repeat past", true, std::string(4, 'z'), "X\x1b[5b",
       std::string("Xzzz", 4).replace(1, 0, ""), "RREP sequence went beyond end of field"},
      {"cursor past", true, std::string(6, 'z'), "\x1b[6`A", std::string("\0zzzz\0", 6),
       "RHPA sequence moved cursor beyond end of field"},
      {"unknown", true, std::string(6, 'z'), "AB\x1b[5zCD", std::string("\0Bzzz\0", 6),
       "Unknown CSI sequence"},
      {"repeat one", true, std::string(6, 'z'), "\x1b[3vQ", std::string("QQQ\0z\0", 6), nullptr},
      {"repeat two", true, std::string(6, 'z'), "\x1b[2wAB", std::string("ABAB\0\0", 6), nullptr},
      {"write past", true, std::string(3, 'z'), "ABCD", "ABC",
       "Data went beyond end of field, causing truncation."},
  };
  for (Case& k : cases) {
    // Without this, a trace written by an earlier row could satisfy the check of a later one.
    env.clearLog();
    std::string slot = k.before;
    // The appliers get no length for the value and find its end by the separator, so one has to
    // follow it.
    const std::string value = k.value + FS;
    const int n = k.alpha ? h.applyTlineAlphanumeric(&slot[0], value.c_str(),
                                                     static_cast<uint32_t>(slot.size()), text)
                          : h.applyTlineData(&slot[0], value.c_str(),
                                             static_cast<uint32_t>(slot.size()), price);
    // The result is the number of value characters passed over, without the separator, and not the
    // number stored: "123456" answers 6 although four characters fit. The parser can thus go on at
    // the right place after a cut value.
    EXPECT_EQ(n, static_cast<int>(k.value.size())) << k.name;
    if (std::string(k.name) != "repeat past") EXPECT_EQ(slot, k.after) << k.name;
    if (k.trace != nullptr) {
      EXPECT_TRUE(env.logHas(k.trace)) << k.name;
      const std::string log = env.logText();
      // The first and the last occurrence are the same one, so the trace was written exactly once,
      // even when several characters are past the end.
      EXPECT_EQ(log.find(k.trace), log.rfind(k.trace)) << k.name << ": reported once";
    }
  }
}

// --- Tline, string form, record templates ---

TEST(NoxCacheTlineRecord, StoredSlotsWithMarksAndExpansion) {
  CacheEnv env;
  NoxCache* c = env.make();
  ASSERT_EQ(c->Activate(0, nullptr).errCode, 0);
  NoxCacheMsg a;
  // A list number other than 0 makes the item use a record template, shared by the items with that
  // number. Here it is 77, found again in record_number.
  Tline first(env, 340, "AAA", 77, {{3, "IBM CORP"}, {22, "12.4"}});
  ASSERT_EQ(c->Insert("S.T.AAA", &first.msg, &a).errCode, 0);
  EXPECT_EQ(a.data_type, NOXCACHE_DT_TLINE_OWN);
  EXPECT_EQ(a.record_number, 77);
  // Mark byte, then the slot: text, NUL, zeros; the slot's last byte NUL.
  const std::string golden = "\x80" + padded("IBM CORP", 16) + "\x80" + padded("12.4", 17);
  ASSERT_EQ(a.data_size, golden.size());
  EXPECT_EQ(std::string(a.data_start, a.data_size), golden);
  NoxCacheView all;
  // A default view is enough to clear the marks of both fields. Only the two mark bytes differ
  // from the golden image above; the values stay.
  ASSERT_EQ(a.ClearDeltas(&all).errCode, 0);
  EXPECT_EQ(std::string(a.data_start, a.data_size), std::string(1, '\0') + padded("IBM CORP", 16) +
                                                        std::string(1, '\0') + padded("12.4", 17));
  // Without delta processing the same value marks again.
  Tline same(env, 340, "AAA", 77, {{22, "12.4"}});
  ASSERT_EQ(a.Update(&same.msg, nullptr).errCode, 0);
  // Offset 17 is the second mark byte: one mark and 16 bytes of name come before it.
  EXPECT_EQ(a.data_start[17], '\x80');

  // A second item of list 77 with a field the template lacks: the shared
  // record grows, the first item follows at its next binding.
  NoxCacheMsg b;
  Tline second(env, 340, "BBB", 77, {{3, "B"}, {22, "1"}, {25, "2"}});
  ASSERT_EQ(c->Insert("S.T.BBB", &second.msg, &b).errCode, 0);
  NoxCacheRid* rec = b.record;
  EXPECT_EQ(rec->num_fields, 3);
  // The two first slots take 17 + 18 = 35 bytes, and ASK adds one mark byte and 17 bytes of value,
  // 53 in all.
  EXPECT_EQ(rec->size, 35 + 18);
  EXPECT_TRUE(env.logHas("may have expanded from new fields detected in subject S.T.BBB"));
  EXPECT_NE(extract(b, nullptr, 1).find(RS + "25" + US + "2" + FS), std::string::npos);
  // The handle `a` was bound when the record had 35 bytes. Looking it up again brings its image to
  // the new size, and the added slot with its mark byte is zero.
  ASSERT_EQ(c->Find("S.T.AAA", &a).errCode, 0);
  EXPECT_EQ(a.data_size, rec->size);
  EXPECT_EQ(std::string(a.data_start + 35, 18), std::string(18, '\0'));
}

TEST(NoxCacheTlineRecord, StoredSlotsUnderDeltaProcessing) {
  CacheEnv env;
  EngineOptions o;
  o.deltaProcessing = 1;
  NoxCache* c = env.make(o);
  ASSERT_EQ(c->Activate(0, nullptr).errCode, 0);
  NoxCacheMsg a;
  Tline first(env, 340, "AAA", 77, {{3, "IBM CORP"}, {22, "12.4"}});
  ASSERT_EQ(c->Insert("S.T.AAA", &first.msg, &a).errCode, 0);
  // The first image is written without marks under delta processing.
  const std::string unmarked =
      std::string(1, '\0') + padded("IBM CORP", 16) + std::string(1, '\0') + padded("12.4", 17);
  EXPECT_EQ(std::string(a.data_start, a.data_size), unmarked);
  // The value equals the stored one, so under delta processing the image stays identical down to
  // the mark byte.
  Tline same(env, 340, "AAA", 77, {{22, "12.4"}});
  ASSERT_EQ(a.Update(&same.msg, nullptr).errCode, 0);
  EXPECT_EQ(std::string(a.data_start, a.data_size), unmarked);
  Tline other(env, 340, "AAA", 77, {{22, "9"}});
  ASSERT_EQ(a.Update(&other.msg, nullptr).errCode, 0);
  // A shorter text is written with its NUL over the old one and the rest is left alone: "12.4"
  // becomes '9', NUL, '.', '4'. Readers must stop at the first NUL, and comparing whole slots
  // would find leftovers.
  EXPECT_EQ(std::string(a.data_start, a.data_size), std::string(1, '\0') + padded("IBM CORP", 16) +
                                                        "\x80" + std::string("9\0.4", 4) +
                                                        std::string(13, '\0'));
}

TEST(NoxCacheTlineRecord, ExhaustedPaddingDropsTheNewField) {
  CacheEnv env;
  NoxCache* c = env.make();
  NoxCfile cfg;
  // With no padding, record 5 cannot take on fields beyond those it was created with. The
  // configuration is read before Activate.
  ASSERT_TRUE(cfg.ReadFile(env.tmp.write("c.cf", "C { TLINE_FLIST_PADDING 0; }").c_str(), nullptr));
  ASSERT_EQ(c->ReadCfile(&cfg, "C").errCode, 0);
  ASSERT_EQ(c->Activate(0, nullptr).errCode, 0);
  NoxCacheMsg a, b;
  Tline first(env, 340, "AAA", 5, {{22, "1"}});
  ASSERT_EQ(c->Insert("S.T.AAA", &first.msg, &a).errCode, 0);
  // Two of these three fields, 25 and 3, are new to the record. Both are dropped, the insert still
  // succeeds, and the trace appears once and not once per field.
  Tline second(env, 340, "BBB", 5, {{22, "2"}, {25, "3"}, {3, "x"}});
  ASSERT_EQ(c->Insert("S.T.BBB", &second.msg, &b).errCode, 0);
  EXPECT_EQ(b.record->num_fields, 1);
  const std::string log = env.logText();
  const char* text = "can't be expanded further as TLINE_FLIST_PADDING is exhausted.";
  EXPECT_NE(log.find(text), std::string::npos);
  EXPECT_EQ(log.find(text), log.rfind(text));  // once per update
}

// Updates of a record-template item find their fields through a plan kept
// per record; values must land right after the field array moves and after
// the Tline dictionary is loaded again (with a ripple field added).
TEST(NoxCacheTlineRecord, UpdatesFollowAMovedFieldArrayAndAReloadedDictionary) {
  CacheEnv env;
  const std::string plain = env.tmp.write("plain",
                                          "A_FLD \"A\" 100 NULL PRICE 17\n"
                                          "B_FLD \"B\" 101 NULL PRICE 17\n");
  // The same two fields as in the plain dictionary. The one difference is that A_FLD names B_FLD
  // as its ripple field.
  const std::string rippling = env.tmp.write("rippling",
                                             "A_FLD \"A\" 100 B_FLD PRICE 17\n"
                                             "B_FLD \"B\" 101 NULL PRICE 17\n");
  NoxTlineDict dict;
  ASSERT_EQ(dict.ReadTlineDictionary(plain.c_str(), nullptr), NoxMsg_OK);
  NoxCache* c = env.make();
  NoxCfile cfg;
  // A small field array that grows by one entry, so that registering a few new fields is sure to
  // outgrow it.
  ASSERT_TRUE(cfg.ReadFile(
      env.tmp.write("c.cf", "C { FID_ARRAY_INIT 2; FID_ARRAY_INCR 1; }").c_str(), nullptr));
  ASSERT_EQ(c->ReadCfile(&cfg, "C").errCode, 0);
  c->SetTlineDictionary(&dict);
  ASSERT_EQ(c->Activate(0, nullptr).errCode, 0);
  // Kept behind a unique_ptr so that the buffer and the message stay at one address when the
  // lambda returns. Moving a short string would copy its characters to another place, away from
  // the message unpacked over them.
  struct Received {
    std::string bytes;
    NoxMsg msg;
  };
  auto received = [&](int type, const std::vector<std::pair<int, std::string>>& fields) {
    auto r = std::make_unique<Received>();
    r->bytes = tlineRecord(type, "P", 9, fields);
    r->msg.AttachTlineDictionary(&dict);
    unpack(r->msg, r->bytes);
    return r;
  };
  NoxCacheMsg item;
  auto first = received(340, {{100, "1.5"}, {101, "2.5"}});
  ASSERT_EQ(c->Insert("S.T.P", &first->msg, &item).errCode, 0);
  ASSERT_EQ(item.data_type, NOXCACHE_DT_TLINE_OWN);
  // Gives the extracted text from the first RS on, without the header. If there is no field at all
  // it returns the whole text, so that a failing check shows what was extracted.
  auto values = [&] {
    const std::string text = extract(item, nullptr, 1);
    const size_t at = text.find(RS);
    return at == std::string::npos ? text : text.substr(at);
  };
  // The steps build on one another, since each starts from the values the one before left behind,
  // so their order matters.
  struct Step {
    const char* what;
    int type;
    const char* a;  // the update's value of A_FLD
    const char* b;  // B_FLD afterwards
  };
  // B_FLD keeps 2.5 while no ripple is defined. After the reload A_FLD goes from 4.5 to 5.5 and
  // B_FLD takes the old 4.5. The correction then sets A_FLD to 6.5 and, as corrections do not
  // ripple, B_FLD stays at 4.5.
  const Step steps[] = {
      {"first update", 316, "3.5", "2.5"},
      {"field array moved", 316, "4.5", "2.5"},
      {"dictionary reloaded", 316, "5.5", "4.5"},  // A_FLD now ripples into B_FLD
      {"correction", 317, "6.5", "4.5"},
  };
  for (const Step& s : steps) {
    if (std::string(s.what) == "field array moved") {
      // New self-describing fields grow the field array one entry at a time.
      const uint32_t capacity = c->fid_capacity;
      for (int i = 0; i < 3; ++i) {
        NoxMsg m;
        m.Append(("NEW_" + std::to_string(i)).c_str(), int32_t{i});
        NoxCacheMsg other;
        ASSERT_EQ(c->Insert(("S.D." + std::to_string(i)).c_str(), &m, &other).errCode, 0);
      }
      // Guards the premise of the step: if the array had not grown, nothing would have moved and
      // the update below would prove nothing.
      ASSERT_GT(c->fid_capacity, capacity);
      ASSERT_EQ(c->Find("S.T.P", &item).errCode, 0);
    }
    if (std::string(s.what) == "dictionary reloaded") {
      // The same dictionary object is emptied and filled again, so the cache's pointer to it stays
      // valid while the entries behind it change. The update is built after this, against the new
      // entries.
      ASSERT_EQ(dict.SetTlineDictionary(nullptr, 0, 0), NoxMsg_OK);
      ASSERT_EQ(dict.ReadTlineDictionary(rippling.c_str(), nullptr), NoxMsg_OK);
    }
    auto up = received(s.type, {{100, s.a}});
    ASSERT_EQ(item.Update(&up->msg, nullptr).errCode, 0) << s.what;
    EXPECT_EQ(values(), RS + "100" + US + s.a + RS + "101" + US + s.b + FS) << s.what;
  }
}

// Per-item template look-ups take the hash modulo through a reciprocal.
TEST(NoxCacheTemplateHash, ReciprocalModuloMatchesTheDivision) {
  // Divisors from 1 up to the largest 32-bit value. Zero is left out because n % 0 is undefined,
  // so there would be nothing to compare with.
  const uint32_t sizes[] = {1, 2, 3, 79, 65521, 1000003, 16777213, 0x7FFFFFFFu, 0xFFFFFFFFu};
  const uint32_t values[] = {0, 1, 2, 78, 79, 80, 65535, 65536, 1000002, 0x7FFFFFFEu, 0xFFFFFFFFu};
  for (uint32_t d : sizes) {
    const uint64_t factor = cachep::modFactor(d);
    for (uint32_t n : values) EXPECT_EQ(cachep::modBy(n, d, factor), n % d) << n << " mod " << d;
    // Walks from five below the divisor to four above it, where the quotient steps from 0 to 1.
    // Divisors up to 5 start at 1, which avoids going below zero. For 0xFFFFFFFF the counter wraps
    // to 0 before it meets d + 5, and the test for 0 ends the loop.
    for (uint32_t n = d - (d > 5 ? 5 : d - 1); n != d + 5 && n != 0; ++n)
      EXPECT_EQ(cachep::modBy(n, d, factor), n % d) << n << " mod " << d;
  }
}

TEST(NoxCacheTlineRipple, CycleIsCutAndTraced) {
  CacheEnv env;
  const std::string dict = env.tmp.write("appendix",
                                         "A_FLD \"A\" 100 B_FLD ALPHANUMERIC 8\n"
                                         "B_FLD \"B\" 101 A_FLD ALPHANUMERIC 8\n");
  NoxTlineDict cyclic;
  ASSERT_EQ(cyclic.ReadTlineDictionary(dict.c_str(), nullptr), NoxMsg_OK);
  NoxCache* c = env.make();
  c->SetTlineDictionary(&cyclic);
  ASSERT_EQ(c->Activate(0, nullptr).errCode, 0);
  const std::string first = tlineRecord(316, "Z", 0, {{100, "x"}, {101, "y"}});
  std::string bytes = first;
  NoxMsg m;
  m.AttachTlineDictionary(&cyclic);
  unpack(m, bytes);
  NoxCacheMsg item;
  ASSERT_EQ(c->Insert("S.T.Z", &m, &item).errCode, 0);
  // Setting A_FLD to "z" passes its old "x" on to B_FLD. The old "y" of B_FLD would then go back
  // to A_FLD and overwrite the new value, so the chain has to stop there: A_FLD ends as z and
  // B_FLD as x.
  std::string upBytes = tlineRecord(316, "Z", 0, {{100, "z"}});
  NoxMsg up;
  up.AttachTlineDictionary(&cyclic);
  unpack(up, upBytes);
  ASSERT_EQ(item.Update(&up, nullptr).errCode, 0);
  EXPECT_TRUE(
      env.logHas("Ripple chain from field B_FLD comes back to field A_FLD; the chain is cut."));
  const std::string text = extract(item, nullptr, 1);
  EXPECT_NE(text.find(RS + "100" + US + "z"), std::string::npos);
  EXPECT_NE(text.find(RS + "101" + US + "x"), std::string::npos);
}

// --- Tline, binary form ---

TEST(NoxCacheTlineBinary, IntegersPricesBlanksAndPrecision) {
  CacheEnv env;
  EngineOptions o;
  o.tlineAsString = 0;
  NoxCache* c = env.make(o);
  ASSERT_EQ(c->Activate(0, nullptr).errCode, 0);
  NoxCacheMsg item;
  Tline first(env, 316, "Q", 0, {{1, "5"}, {6, "12.5"}, {7, "12"}, {3, "IBM"}, {32, "0"}});
  ASSERT_EQ(c->Insert("S.T.Q", &first.msg, &item).errCode, 0);
  EXPECT_EQ(item.data_type, NOXCACHE_DT_TLINE);
  // PROD_PERM: field word, 4-byte big-endian value, hint byte.
  EXPECT_EQ(std::string(item.data_start + 4, 5), std::string("\0\0\0\x05\0", 5));
  std::string text = extract(item, nullptr, 1);
  EXPECT_NE(text.find(RS + "1" + US + "5" + RS), std::string::npos);
  EXPECT_NE(text.find(RS + "6" + US + "12.5" + RS), std::string::npos);
  EXPECT_NE(text.find(RS + "3" + US + "IBM" + RS), std::string::npos);
  // 1099511627781 is 2^40 + 5 and does not fit the 4-byte slot. The low 32 bits, 5, are stored and
  // the loss is traced, while the update still answers 0 and goes on to LAST.
  Tline up(env, 316, "Q", 0, {{1, "1099511627781"}, {6, "13"}});
  ASSERT_EQ(item.Update(&up.msg, nullptr).errCode, 0);
  EXPECT_TRUE(env.logHas("Loss of data precision from (1099511627781) to (5)"));
  EXPECT_EQ(std::string(item.data_start + 4, 5), std::string("\0\0\0\x05\0", 5));
  text = extract(item, nullptr, 1);
  EXPECT_NE(text.find(RS + "6" + US + "13" + RS), std::string::npos);
  EXPECT_NE(text.find(RS + "7" + US + "12.5" + RS), std::string::npos);  // rippled
  // The binary form grows like the string form does: a field not yet stored is appended and the
  // answer is 17.
  Tline add(env, 316, "Q", 0, {{22, "1.25"}});
  EXPECT_EQ(item.Update(&add.msg, nullptr).errCode, 17);
  EXPECT_NE(extract(item, nullptr, 1).find(RS + "22" + US + "1.25" + FS), std::string::npos);
  // An integer sent as 0 is a blank: its hint byte is 127 and it reads "+0".
  Tline blank(env, 316, "Q", 0, {{1, "0"}});
  ASSERT_EQ(item.Update(&blank.msg, nullptr).errCode, 0);
  EXPECT_EQ(std::string(item.data_start + 4, 5), std::string("\0\0\0\0\x7f", 5));
  EXPECT_NE(extract(item, nullptr, 1).find(RS + "1" + US + "+0" + RS), std::string::npos);
}

// --- LUME records ---

class LumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = env.make();
    ASSERT_EQ(cache->Activate(0, &env.records).errCode, 0);
    Raw first(env, vodad(quote(12.5, 2.5f)));
    ASSERT_EQ(cache->Insert("L.Q.IBM", &first.msg, &item).errCode, 0);
  }
  CacheEnv env;
  NoxCache* cache = nullptr;
  NoxCacheMsg item;
};

TEST_F(LumeTest, VOdadImageAndExtraction) {
  EXPECT_EQ(item.data_type, NOXCACHE_DT_LUME);
  // The record number is taken from the REC_TYPE value of the message, which is 1 in quote().
  EXPECT_EQ(item.record_number, 1);
  std::vector<VEntry> out = quote(12.5, 2.5f);
  // The received words have these bits clear. Apart from them, the extraction equals the input
  // byte for byte.
  for (VEntry& e : out) e.word |= 0xC000;
  EXPECT_EQ(extract(item, nullptr, -1), vodad(out));
  EXPECT_EQ(item.result_format, NOXMSG_FMT_VODAD);
  // A view of BID only.
  NoxCacheView v;
  const uint16_t ids[] = {22};
  // Field ids are uint16_t for LUME views, where FromTline takes int16_t.
  v.FromLume(cache, ids, 1);
  v.image = 1;
  EXPECT_EQ(extract(item, &v, -1), vodad({{22 | 0xC000, beDouble(12.5)}}));
}

// A record image is read by walking its field list directly only while
// every field's slot lies inside the bound image, also after the record's
// reach has been measured once: a handle whose image ends inside the last
// slot is read by the field cursor, which stops there.
TEST_F(LumeTest, ImageEndingInsideASlotIsNotWalkedDirectly) {
  std::vector<VEntry> fields = quote(12.5, 2.5f);
  for (VEntry& e : fields) e.word |= 0xC000;
  // This full extraction comes first on purpose, so the record has already been read once when the
  // shortened handles are tried.
  EXPECT_EQ(extract(item, nullptr, -1), vodad(fields));
  fields.pop_back();  // ASK, the last slot
  // Cutting one byte leaves the 4-byte float of ASK incomplete, and cutting four takes as many
  // bytes as the float has. In both cases the fields before ASK come out whole and ASK is missing.
  for (uint32_t cut : {1u, 4u}) {
    NoxCacheMsg shorter;
    ASSERT_EQ(cache->Find("L.Q.IBM", &shorter).errCode, 0);
    // The end and the size describe the same image and are changed together. The handle alone is
    // altered, so the next round finds the full image again.
    shorter.data_end -= cut;
    shorter.data_size -= cut;
    EXPECT_EQ(extract(shorter, nullptr, -1), vodad(fields)) << cut;
  }
}

// A delta view takes the marked fields in record order and clears their
// marks; an image view or no view reads every field and leaves the marks.
TEST(NoxCacheLumeDeltas, DeltaViewTakesTheChangedFieldsOnce) {
  CacheEnv env;
  NoxCache* c = env.make(EngineOptions{1});  // delta processing on
  c->SetSetDeltaFids(1);
  ASSERT_EQ(c->Activate(0, &env.records).errCode, 0);
  Raw first(env, vodad(quote(12.5, 2.5f)));
  NoxCacheMsg item;
  ASSERT_EQ(c->Insert("L.Q.IBM", &first.msg, &item).errCode, 0);
  NoxCacheView deltas;
  deltas.deltas = 1;
  extract(item, &deltas, -1);  // whatever the first image left marked

  // The name and ASK change while BID repeats 12.5, so the delta must contain two of the six
  // fields sent.
  Raw next(env, vodad(quote(12.5, 3.5f, "IBMX")));
  ASSERT_EQ(item.Update(&next.msg, nullptr).errCode, 0);
  std::vector<VEntry> whole = quote(12.5, 3.5f, "IBMX");
  for (VEntry& e : whole) e.word |= 0xC000;
  // Runs before the delta extraction: had reading without a view cleared the marks, the next check
  // would find no deltas.
  EXPECT_EQ(extract(item, nullptr, -1), vodad(whole));  // marks stay
  EXPECT_EQ(extract(item, &deltas, -1),
            vodad({{3 | 0xC000, padded("IBMX", 16)}, {25 | 0xC000, beFloat(3.5f)}}));
  NoxErr r;
  extract(item, &deltas, -1, &r);
  EXPECT_EQ(r.errCode, NoxCache_NoDeltas);
}

TEST_F(LumeTest, TruncatedVOdadKeepsTheFieldsBeforeIt) {
  std::vector<VEntry> up = {{4001, u16(1)}, {4002, u16(1)}, {22, beDouble(13.0)}};
  std::string bytes = vodad(up);
  // Takes off the two-byte closing id, so that the cut field follows BID directly.
  bytes.resize(bytes.size() - 2);          // no terminator
  bytes += std::string("\x00\x03IBM", 5);  // DSPLY_NAME with 3 of its 16 bytes
  // Corrects the lowest byte of the length to the new body, 31 - 8 = 23, which fits in one byte.
  // The header is then consistent and the only thing wrong is the field that claims more bytes
  // than are left.
  bytes[7] = static_cast<char>(bytes.size() - 8);
  Raw trunc(env, bytes);
  EXPECT_EQ(item.Update(&trunc.msg, nullptr).errCode, 6);
  EXPECT_TRUE(env.logHas("LUME field DSPLY_NAME (fid 3)\nextends past end of VOdad"));
  // Fields are applied as they are read, so an update that answers 6 has still changed the item:
  // BID is stored although the message broke off behind it.
  EXPECT_NE(extract(item, nullptr, -1).find(beDouble(13.0)), std::string::npos);
}

TEST_F(LumeTest, UpdateWithAnotherRecordTypeIsRefused) {
  // The item was inserted with record type 1 (QUOTE) and this update says 2 (TRADE). Applying it
  // would put values into slots laid out for another record, so it is refused as a whole.
  Raw trade(env, vodad({{4001, u16(1)}, {4002, u16(2)}, {32, std::string("\0\0\0\x01", 4)}}));
  EXPECT_EQ(item.Update(&trade.msg, nullptr).errCode, 1);
  EXPECT_TRUE(
      env.logHas("Update has different REC_TYPE (TRADE)\nthan currently cached initial value "
                 "record.\nSubject=L.Q.IBM, Record=QUOTE"));
  // On an insert the record type chooses the layout, so a number without a record definition
  // leaves nothing to store the message in.
  Raw unknown(env, vodad({{4001, u16(1)}, {4002, u16(9)}}));
  NoxCacheMsg other;
  EXPECT_EQ(cache->Insert("L.Q.X", &unknown.msg, &other).errCode, 1);
  EXPECT_TRUE(
      env.logHas("VOdad message has REC_TYPE=9 not in\nLUME data dictionary.\nSubject=L.Q.X"));
}

TEST_F(LumeTest, NamedFieldsAreConvertedAndRecTypeKeepsTheRecord) {
  NoxMsg up;
  // The record type may also be given by name. "QUOTE" is turned into its number, so the two-byte
  // slot holds 1 afterwards.
  up.Append("REC_TYPE", "QUOTE");
  up.Append("BID", 13.25);
  // 77 is 0x4D, the last byte of the big-endian value looked for below.
  up.Append("SEQ_NO", uint32_t{77});
  NoxMsg changes;
  ASSERT_EQ(item.Update(&up, &changes).errCode, 0);
  EXPECT_EQ(changed(changes, "BID"), 1);
  const std::string out = extract(item, nullptr, -1);
  EXPECT_NE(out.find(u16(4002 | 0xC000) + u16(1)), std::string::npos);  // REC_TYPE slot holds 1
  EXPECT_NE(out.find(u16(22 | 0xC000) + beDouble(13.25)), std::string::npos);
  EXPECT_NE(out.find(u16(4003 | 0xC000) + std::string("\0\0\0\x4d", 4)), std::string::npos);
}

TEST_F(LumeTest, KFormExtractionAndLimits) {
  // Set after the insert: the form is chosen when extracting, so the same stored item now comes
  // out as KForm.
  cache->AllowKFormExtraction(1);
  const std::string out = extract(item, nullptr, -1);
  EXPECT_EQ(item.result_format, NOXMSG_FMT_KFORM);
  // Has to be fatal: substr(2, n) further down throws if the output is shorter than two bytes.
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.substr(0, 2), "\x7e\x7e");
  // The first entry is the one the dictionary's builder writes for MSG_TYPE.
  char entry[16];
  const int32_t n = env.lume.KFormAddU32(entry, 4001, 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(out.substr(2, n), std::string(entry, n));
}

TEST(NoxCacheLumeTrade, PaddingPartialsAndGroceryHints) {
  CacheEnv env;
  NoxCache* c = env.make();
  ASSERT_EQ(c->Activate(0, &env.records).errCode, 0);
  // The value of a partial field starts with two 16-bit numbers, the offset and the size of the
  // piece, here 0 and 5, and then has the piece itself.
  const std::string partialHello = u16(0) + u16(5) + "HELLO";
  Raw first(env, vodad({{4001, u16(1)},
                        {4002, u16(2)},
                        {6, beDouble(12.5) + "\x11"},
                        {32, std::string("\0\0\0\x07", 4)},
                        {60, u16(5)},
                        {80, "\x01"},
                        {70, partialHello}}));
  NoxCacheMsg item;
  ASSERT_EQ(c->Insert("L.T.X", &first.msg, &item).errCode, 0);
  // Written by hand: each entry padded to an even length, the grocery with
  // its hint byte, the partial field whole with offset 0 and its size.
  std::string body;
  // The first two bytes are the id with 0xC000 added: 4001 is 0x0FA1 and becomes CF A1.
  body += "\xcf\xa1" + u16(1);
  body += "\xcf\xa2" + u16(2);
  // Two bytes of id, eight of price and one hint byte make 11, so one zero byte follows.
  body += "\xc0\x06" + beDouble(12.5) + "\x11" + std::string(1, '\0');
  body += std::string("\xc0\x20\0\0\0\x07", 6);
  body += "\xc0\x3c" + u16(5);
  body += std::string("\xc0\x50\x01\0", 4);
  body += "\xc0\x46" + u16(0) + u16(40) + padded("HELLO", 40);
  body += u16(0);
  EXPECT_EQ(extract(item, nullptr, -1), vodadImage(body));

  // A named partial update past its slot is skipped; the rest is applied.
  NoxMsg up;
  // 38 + 6 = 44 goes past the 40 bytes of the field. The piece is not cut to fit but skipped
  // entirely, so the stored text remains HELLO.
  up.Append("NEWS_TEXT", "WORLD!", 6, 38);
  up.Append("VOLUME", int32_t{9});
  up.Append("REC_TYPE", uint16_t{2});
  ASSERT_EQ(item.Update(&up, nullptr).errCode, 0);
  EXPECT_TRUE(
      env.logHas("Field's offset(38) + length(6) not within\nLUME data dictionary field size(40)"));
  const std::string out = extract(item, nullptr, -1);
  EXPECT_NE(out.find(std::string("\xc0\x20\0\0\0\x09", 6)), std::string::npos);
  EXPECT_NE(out.find(padded("HELLO", 40)), std::string::npos);
}

// With delta processing on: whole fixed-size values (an odd one padded to
// even) between a value with its hint byte and a partial piece each land in
// their slots; the change report and the delta marks name the changed fields
// only; the same update again changes nothing.
TEST(NoxCacheLumeTrade, MixedUpdateReportsAndMarksOnlyChangedFields) {
  CacheEnv env;
  NoxCache* c = env.make(EngineOptions{1});
  c->SetSetDeltaFids(1);
  ASSERT_EQ(c->Activate(0, &env.records).errCode, 0);
  // Sends HALTED before LAST, which is not the order the record is extracted in. Fields are found
  // by id, so the order of the message does not matter.
  auto trade = [](char halted, double last, uint16_t catg, const std::string& news) {
    return vodad({{4001, u16(1)},
                  {4002, u16(2)},
                  {80, std::string(1, halted)},
                  {6, beDouble(last) + "\x11"},
                  {32, std::string("\0\0\0\x07", 4)},
                  {60, u16(catg)},
                  {70, news}});
  };
  Raw first(env, trade(1, 12.5, 5, u16(0) + u16(5) + "HELLO"));
  NoxCacheMsg item;
  ASSERT_EQ(c->Insert("L.T.X", &first.msg, &item).errCode, 0);
  NoxCacheView deltas;
  deltas.deltas = 1;
  extract(item, &deltas, -1);  // whatever the first image left marked

  // The piece " WORLD" has 6 bytes and goes to offset 5, right behind HELLO, so the slot then
  // holds HELLO WORLD. VOLUME and the two type fields repeat their values.
  Raw next(env, trade(2, 13.5, 6, u16(5) + u16(6) + " WORLD"));
  NoxMsg changes;
  ASSERT_EQ(item.Update(&next.msg, &changes).errCode, 0);
  const struct {
    const char* name;
    uint8_t changed;
  } reports[] = {{"MSG_TYPE", 0}, {"REC_TYPE", 0},  {"HALTED", 1},   {"LAST", 1},
                 {"VOLUME", 0},   {"PROD_CATG", 1}, {"NEWS_TEXT", 1}};
  for (const auto& r : reports) EXPECT_EQ(changed(changes, r.name), r.changed) << r.name;
  // The changed fields come out in record order. VOLUME is missing because it did not change, and
  // the partial field is sent whole, with offset 0 and all 40 bytes, although six bytes were
  // updated.
  std::string body;
  body += "\xc0\x06" + beDouble(13.5) + "\x11" + std::string(1, '\0');
  body += "\xc0\x3c" + u16(6);
  body += std::string("\xc0\x50\x02\0", 4);
  body += "\xc0\x46" + u16(0) + u16(40) + padded("HELLO WORLD", 40);
  body += u16(0);
  EXPECT_EQ(extract(item, &deltas, -1), vodadImage(body));

  // The partial piece is compared with the bytes already at its offset, so repeating it counts as
  // no change and leaves no marks.
  Raw again(env, trade(2, 13.5, 6, u16(5) + u16(6) + " WORLD"));
  NoxMsg none;
  ASSERT_EQ(item.Update(&again.msg, &none).errCode, 0);
  for (const auto& r : reports) EXPECT_EQ(changed(none, r.name), 0) << r.name;
  NoxErr r;
  extract(item, &deltas, -1, &r);
  EXPECT_EQ(r.errCode, NoxCache_NoDeltas);
}

TEST(NoxCacheLumeLimit, ExtractionOver16000BytesAnswers18) {
  CacheEnv env;
  NoxDataDict big;
  // BLOB alone fills the 16000 bytes. With the header, the ids and the two type fields the VOdad
  // form comes to 16020.
  ASSERT_EQ(
      big.ReadDataDictionary(env.tmp
                                 .write("f.cf",
                                        "MSG_TYPE { CLASS_ID 4001; DATA_TYPE 19; DATA_SIZE 2; }\n"
                                        "REC_TYPE { CLASS_ID 4002; DATA_TYPE 19; DATA_SIZE 2; }\n"
                                        "BLOB { CLASS_ID 5; DATA_TYPE 4; DATA_SIZE 16000; }\n")
                                 .c_str()),
      NoxMsg_OK);
  NoxCfile rec;
  ASSERT_TRUE(
      rec.ReadFile(env.tmp
                       .write("r.cf",
                              "BIG { CLASS_ID 1; FIELDS { { FIELD_CLASS_NAME MSG_TYPE; } "
                              "{ FIELD_CLASS_NAME REC_TYPE; } { FIELD_CLASS_NAME BLOB; } } }")
                       .c_str(),
                   nullptr));
  // Both output forms are tried, since the limit has to hold whichever one is written.
  for (uint8_t kform : {0, 1}) {
    NoxCache* c = env.make();
    c->SetDataDictionary(&big);
    c->AllowKFormExtraction(kform);
    ASSERT_EQ(c->Activate(0, &rec).errCode, 0);
    std::string bytes = vodad({{4001, u16(1)}, {4002, u16(1)}, {5, std::string(16000, 'b')}});
    NoxMsg m;
    m.AttachDataDictionary(&big);
    unpack(m, bytes);
    NoxCacheMsg item;
    ASSERT_EQ(c->Insert("B.I.G", &m, &item).errCode, 0);
    NoxErr r;
    extract(item, nullptr, -1, &r);
    EXPECT_EQ(r.errCode, 18) << int(kform);
    EXPECT_TRUE(env.logHas(
        "Unable to extract B.I.G to buffer since the data\nwould exceed buffer limit(16000)."));
  }
}

TEST(NoxCacheTlineLimit, TextPast16000NeedsTheGrowableBuffer) {
  CacheEnv env;
  const std::string dict = env.tmp.write("appendix",
                                         "NEWS1 \"N1\" 200 NULL ALPHANUMERIC 9000\n"
                                         "NEWS2 \"N2\" 201 NULL ALPHANUMERIC 9000\n");
  NoxTlineDict wide;
  ASSERT_EQ(wide.ReadTlineDictionary(dict.c_str(), nullptr), NoxMsg_OK);
  NoxCache* c = env.make();
  c->SetTlineDictionary(&wide);
  ASSERT_EQ(c->Activate(0, nullptr).errCode, 0);
  // Each text fits its field, but together they make a record of more than 18000 bytes. It can be
  // stored, yet not written to a 16000-byte buffer.
  std::string bytes =
      tlineRecord(316, "W", 0, {{200, std::string(9000, 'a')}, {201, std::string(9000, 'b')}});
  NoxMsg m;
  m.AttachTlineDictionary(&wide);
  unpack(m, bytes);
  NoxCacheMsg item;
  ASSERT_EQ(c->Insert("S.T.W", &m, &item).errCode, 0);
  // A 16,000-byte buffer without growable buffer: refused, nothing past it.
  std::vector<char> fixed(16000 + 64, 'Q');
  char* out = fixed.data();
  NoxMsg msg;
  EXPECT_EQ(item.MsgData(out, &msg, nullptr, 1).errCode, 18);
  for (size_t i = 16000; i < fixed.size(); ++i) ASSERT_EQ(fixed[i], 'Q');
  // The six-argument form grows the buffer.
  unsigned long size = 16000;
  // Comes from malloc and is given back with free, since MsgData may put a bigger block in its
  // place. `buffer` and `size` are updated by the call, so the old pointer value must not be used
  // afterwards.
  char* buffer = static_cast<char*>(std::malloc(size));
  out = buffer;
  ASSERT_EQ(item.MsgData(out, &msg, buffer, size, nullptr, 1).errCode, 0);
  EXPECT_GT(size, 16000u);
  // The stored values come out as exactly the record that was received, so growing the buffer lost
  // nothing already written.
  EXPECT_EQ(std::string(buffer, out), bytes);
  std::free(buffer);
  // One byte under 16000: a growable buffer that starts smaller is refused with 1 and is not
  // enlarged.
  unsigned long tooSmall = 15999;
  char* small = static_cast<char*>(std::malloc(tooSmall));
  out = small;
  EXPECT_EQ(item.MsgData(out, &msg, small, tooSmall, nullptr, 1).errCode, 1);
  std::free(small);
}

TEST(NoxCacheTlineLimit, PerItemRecordPast65535BytesKeepsTheFieldsThatFit) {
  CacheEnv env;
  std::string fields;
  for (int f = 200; f < 208; ++f)
    fields += "W" + std::to_string(f) + " \"W\" " + std::to_string(f) + " NULL ALPHANUMERIC 9000\n";
  NoxTlineDict wide;
  ASSERT_EQ(wide.ReadTlineDictionary(env.tmp.write("appendix", fields).c_str(), nullptr),
            NoxMsg_OK);
  NoxCache* c = env.make();
  c->SetTlineDictionary(&wide);
  ASSERT_EQ(c->Activate(0, nullptr).errCode, 0);
  std::vector<std::pair<int, std::string>> values;
  // The values have four characters. What counts against the limit is the width of the slots: 7 x
  // 9001 = 63007 stays under 65535, while an eighth would make 72008.
  for (int f = 200; f < 208; ++f) values.emplace_back(f, "v" + std::to_string(f));
  std::string bytes = tlineRecord(340, "W", 12, values);
  NoxMsg m;
  m.AttachTlineDictionary(&wide);
  unpack(m, bytes);
  NoxCacheMsg item;
  ASSERT_EQ(c->Insert("S.T.W", &m, &item).errCode, 0);
  EXPECT_TRUE(
      env.logHas("Unable to insert new fid into TickerLine\nrid_array/flist_array exceed "
                 "size\nmaximum of 65535 bytes.\nSubject=S.T.W"));
  ASSERT_NE(item.record, nullptr);
  EXPECT_EQ(item.record->num_fields, 7);  // 7 x 9001 bytes fit, the eighth does not
  EXPECT_EQ(item.data_size, 7u * 9001);
  const std::string text = extract(item, nullptr, 1);
  (void)text;
}

TEST(NoxCacheSelfDesc, LongerValuesAreCutToTheirSlot) {
  CacheEnv env;
  NoxCache* c = env.make();
  ASSERT_EQ(c->Activate(0, nullptr).errCode, 0);
  NoxMsg m;
  m.Append("NAME", "ABCD");
  m.Append("VOL", int32_t{1});
  NoxCacheMsg item;
  ASSERT_EQ(c->Insert("S.X", &m, &item).errCode, 0);
  // A copy, because the update writes into the stored image itself.
  const std::string before(item.data_start, item.data_size);
  NoxMsg up;
  // The slot was sized by the first value, "ABCD" with its NUL, 5 bytes. The longer text is cut to
  // "WXYZ-", which fills the slot and leaves no terminator.
  up.Append("NAME", "WXYZ-AND-MUCH-MORE");
  up.Append("VOL", int64_t{5});  // another size: not the stored field
  ASSERT_EQ(item.Update(&up, nullptr).errCode, 0);
  ASSERT_EQ(item.data_size, before.size());
  EXPECT_EQ(std::string(item.data_start + 4, 5), "WXYZ-");
  // The bytes behind the slot are compared as well, which shows that the long name did not run
  // over and that VOL kept its old value.
  EXPECT_EQ(std::string(item.data_start + 9, before.size() - 9), before.substr(9));
  EXPECT_TRUE(env.logHas("Skipping update VOL (INT/8)\nsince not in cached data dictionary."));
}

TEST(NoxCacheIForm, FailureRestoresMarksAndFallsBack) {
  CacheEnv env;
  NoxCache* c = env.make();
  ASSERT_EQ(c->Activate(0, &env.records).errCode, 0);
  c->AllowIFormExtraction(1);
  Raw trade(env, vodad({{4001, u16(1)}, {4002, u16(2)}, {32, std::string("\0\0\0\x07", 4)}}));
  NoxCacheMsg item;
  ASSERT_EQ(c->Insert("L.T.X", &trade.msg, &item).errCode, 0);
  NoxCacheView v;
  // A delta view makes the failure matter: the IForm attempt may take marks before it gives up.
  // Had they not been put back, the VOdad written instead would lack the VOLUME field looked for
  // below.
  v.deltas = 1;
  const std::string out = extract(item, &v, -1);
  EXPECT_EQ(item.result_format, NOXMSG_FMT_VODAD);
  EXPECT_NE(out.find(u16(32 | 0xC000) + std::string("\0\0\0\x07", 4)), std::string::npos);
  EXPECT_TRUE(env.logHas("Unable to add IForm field to L.T.X"));
}

TEST(NoxCacheSymbol, ConvertSymbolTable) {
  // The first two parts of the subject are dropped, and with fewer than three parts the result is
  // empty. A last part NaE is left off. A ^ becomes a dot, unless the symbol already has a dot, as
  // in A.B^C. A backslash keeps the character after it as it is.
  const char* cases[][2] = {{"SVC.SECTOR.XYZ.N", "XYZ.N"}, {"SVC.SECTOR.XYZ.NaE", "XYZ"},
                            {"SVC.SECTOR.A^B", "A.B"},     {"SVC.XYZ", ""},
                            {"S.T.A\\^B\\\\C", "A^B\\C"},  {"S.T.A.B^C", "A.B^C"}};
  for (const auto& k : cases) {
    char out[256];
    const uint32_t n = NoxCache::ConvertSymbol(k[0], out, sizeof out);
    EXPECT_STREQ(out, k[1]) << k[0];
    EXPECT_EQ(n, std::strlen(k[1]));
  }
  char small[4];
  // Of "ABCDEF" three characters and the NUL fit into four bytes. The result is the length
  // written, 3, and not the length that would have been needed.
  EXPECT_EQ(NoxCache::ConvertSymbol("S.T.ABCDEF", small, sizeof small), 3u);
  EXPECT_STREQ(small, "ABC");
}

}  // namespace

namespace {

TEST_F(LumeTest, KFormUpdateWritesTypedValues) {
  // Room enough for the five pieces. Each builder returns the number of bytes it wrote, which
  // moves p on to where the next one starts.
  std::string bytes(64, '\0');
  char* p = &bytes[0];
  p += env.lume.KFormAddMagic(p);
  p += env.lume.KFormAddU32(p, 4001, 1);
  p += env.lume.KFormAddU32(p, 4002, 1);
  p += env.lume.KFormAddU32(p, 4003, 42);
  p += env.lume.KFormAddF64(p, 22, 7.25);
  // Raw takes the message length from the string, so the unused zeros must be cut off or they
  // would count as part of the message.
  bytes.resize(static_cast<size_t>(p - &bytes[0]));
  Raw kform(env, bytes);
  NoxMsg changes;
  ASSERT_EQ(item.Update(&kform.msg, &changes).errCode, 0);
  EXPECT_EQ(changed(changes, "SEQ_NO"), 1);
  const std::string out = extract(item, nullptr, -1);
  EXPECT_NE(out.find(u16(4003 | 0xC000) + std::string("\0\0\0\x2a", 4)), std::string::npos);
  EXPECT_NE(out.find(u16(22 | 0xC000) + beDouble(7.25)), std::string::npos);
}

TEST_F(LumeTest, PrintShowsTheSubjectAndTheFields) {
  char* text = nullptr;
  size_t length = 0;
  FILE* f = open_memstream(&text, &length);
  ASSERT_EQ(item.Print(f, 1, "%-14s : ", 0, "%-7s %3d : ", nullptr).errCode, 0);
  NoxCacheView v;
  const uint16_t ids[] = {22};
  v.FromLume(cache, ids, 1);
  ASSERT_EQ(v.Print(cache, f).errCode, 0);
  // open_memstream brings `text` and `length` up to date on a flush or close, so the stream is
  // closed before they are read. The buffer then belongs to the test, which frees it.
  fclose(f);
  const std::string out(text, length);
  free(text);
  EXPECT_NE(out.find("Subject: L.Q.IBM (size=8, hash="), std::string::npos);
  EXPECT_NE(out.find("BID"), std::string::npos);
  EXPECT_NE(out.find("View: fids=1, overflow=False, deltas=False\n"), std::string::npos);
  // A handle that was not bound to an item has nothing to show and answers 1.
  NoxCacheMsg empty;
  EXPECT_EQ(empty.Print(stdout, 1, nullptr, 0, nullptr, nullptr).errCode, 1);
}

}  // namespace

namespace {

TEST(NoxCacheTlineRecord, DictionaryWithoutExtraColumnUsesStandInWidths) {
  CacheEnv env;
  static char nameText[] = "NAME";
  static char bidText[] = "BID";
  // Indexed by field number, so the entries for fields 1 and 2 stand at those positions and
  // position 0 stays empty.
  std::vector<NoxMsg_tline> table(5, NoxMsg_tline{});
  table[1] = NoxMsg_tline{nameText, 0, 0, 12, 0, NOXMSG_STRING, 5};
  table[2] = NoxMsg_tline{bidText, 0, 0, 8, 0, NOXMSG_REAL, 4};
  NoxTlineDict plain;
  ASSERT_EQ(plain.SetTlineDictionary(table.data(), 3, 2), NoxMsg_OK);
  NoxCache* c = env.make();
  c->SetTlineDictionary(&plain);
  ASSERT_EQ(c->Activate(0, nullptr).errCode, 0);
  EXPECT_EQ(c->TlineFid(2)->size, 17u);  // a price kept as 17 characters
  // Two forms of the first record, each under its own subject so that the second is a new item and
  // not an update of the first.
  for (int type : {340, 316}) {
    std::string bytes = tlineRecord(type, "P", 5, {{1, "ACME CORPORATION LTD"}, {2, "12.5"}});
    NoxMsg m;
    // No dictionary is attached to these messages, so the field numbers are resolved through the
    // one given to the cache.
    unpack(m, bytes);
    NoxCacheMsg item;
    const std::string subject = "S.T.P" + std::to_string(type);
    ASSERT_EQ(c->Insert(subject.c_str(), &m, &item).errCode, 0) << type;
    std::string upBytes = tlineRecord(316, "P", 0, {{2, "13.25"}});
    NoxMsg up;
    unpack(up, upBytes);
    ASSERT_EQ(item.Update(&up, nullptr).errCode, 0) << type;
    const std::string text = extract(item, nullptr, 1);
    // The NAME field is 12 wide, and the 20-character value is cut to its first 12 characters:
    // "ACME " and "CORPORA".
    EXPECT_NE(text.find(RS + "1" + US + "ACME CORPORA" + RS), std::string::npos) << type;
    EXPECT_NE(text.find(RS + "2" + US + "13.25" + FS), std::string::npos) << type;
  }
  // The table belongs to this test, so the dictionary is made to let go of it before both go out
  // of scope.
  plain.SetTlineDictionary(nullptr, 0, 0);
}

}  // namespace
