// IForm records held in a message: recognition, the walk with values typed by
// the IForm dictionary, name comparison, and the client dictionary loaded
// from a message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "busmsg/msg/NoxMsg.h"
#include "iform_test_util.h"

using namespace qmx::nox;

using namespace iform_test;

namespace {

using Bytes = std::vector<uint8_t>;

// Dictionary types (bus form type codes).
constexpr uint16_t kInteger = 1, kString = 2, kBoolean = 3, kFloat = 8, kOpaque = 11, kNull = 12,
                   kDoubleInt = 14, kSdate = 16, kStime = 17, kUInt = 20;

class NoxIFormWalk : public IFormTest {
 protected:
  // A message holding the record behind the IForm magic, with `trailing`
  // bytes after it.
  void load(const Bytes& record, const Bytes& trailing = {}) {
    buf_ = {0x11, 0x11, 0x11, 0x17};
    buf_.insert(buf_.end(), record.begin(), record.end());
    buf_.insert(buf_.end(), trailing.begin(), trailing.end());
    msg_.given_length = static_cast<uint32_t>(buf_.size());
    rc_ = msg_.UnPack(nullptr, nullptr, reinterpret_cast<char*>(buf_.data()));
  }
  // A client dictionary over ten compact FIDs "F0".."F9" of every kind of
  // value; `flag` 1: completed from the Tline dictionary, 0: from LUME's.
  IFormDictionary* dictionary(uint8_t flag) {
    std::vector<uint16_t> hints(10, 0);
    hints[7] = kTimeSec;
    return clientFromTables(
        {kInteger, kString, kBoolean, kFloat, kOpaque, kDoubleInt, kUInt, kStime, kSdate, kNull},
        {4, 10, 1, 8, 3, 8, 2, 0, 0, 0}, flag, {}, hints);
  }
  // One field of each compact FID, in order (short header, listen id 5).
  static Bytes everyKind(double doubleInt = 0) {
    Bytes r = {0x00, 0x5A};                       // listen id 5, ten fields
    r.insert(r.end(), {0x80, 0, 0, 0x01, 0x2C});  // F0: 4-byte integer 300
    r.insert(r.end(), {0x01, 3, 'a', 'b', 'c'});  // F1: string "abc"
    r.insert(r.end(), {0x42});                    // F2: boolean true (mask 0x40)
    const float f = 12345.678f;                   // F3: float, mask 0x00
    uint32_t fb;
    memcpy(&fb, &f, 4);
    r.insert(r.end(), {0x03, uint8_t(fb >> 24), uint8_t(fb >> 16), uint8_t(fb >> 8), uint8_t(fb)});
    r.insert(r.end(), {0x04, 7, 8, 9});   // F4: opaque of its dictionary size
    uint64_t db = 0x0000000000000102ULL;  // F5: 8-byte integer (mask 0xC0)
    if (doubleInt != 0) memcpy(&db, &doubleInt, 8);
    r.push_back(0xC5);
    for (int i = 7; i >= 0; --i) r.push_back(uint8_t(db >> (8 * i)));
    r.insert(r.end(), {0x46, 0xBE, 0xEF});  // F6: 2-byte unsigned
    r.insert(r.end(), {0x07, 0xA7, 0x8F});  // F7: time 10:30:15
    r.insert(r.end(), {0x08, 0x27, 0x38});  // F8: date
    r.insert(r.end(), {0x09});              // F9: null, no bytes
    return r;
  }

  Bytes buf_;
  NoxMsg msg_;
  NoxErr rc_;
};

TEST_F(NoxIFormWalk, FieldsTakeTheirTypesFromTheDictionary) {
  ASSERT_NE(dictionary(1), nullptr);
  load(everyKind());
  ASSERT_TRUE(rc_.ok());
  EXPECT_EQ(msg_.format, NOXMSG_FMT_IFORM);
  EXPECT_EQ(msg_.memory, NOXMSG_STATIC);
  EXPECT_EQ(msg_.iform_count, 10);
  EXPECT_EQ(msg_.capacity, buf_.size());

  NoxField f;
  ASSERT_TRUE(f.First(&msg_).ok());
  EXPECT_STREQ(f.name, "F0");
  EXPECT_EQ(f.name_length, 2u);  // without the NUL
  EXPECT_EQ(f.tline_fid, 0);
  EXPECT_EQ(f.value.type, NOXMSG_INT);
  EXPECT_EQ(f.value.size, 4u);
  EXPECT_EQ(f.value.val.i32, 300);

  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.tline_fid, 1);  // the map came from the Tline dictionary
  EXPECT_EQ(f.value.type, NOXMSG_STRING);
  EXPECT_STREQ(f.value.val.ptr, "abc");
  EXPECT_EQ(f.value.size, 4u);

  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.type, NOXMSG_BOOLEAN);
  EXPECT_EQ(f.value.val.u8, 1);

  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.type, NOXMSG_REAL);
  EXPECT_EQ(f.value.size, 8u);
  EXPECT_EQ(f.value.val.f64, 12345.68);  // seven significant digits

  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.type, NOXMSG_OPAQUE);
  EXPECT_EQ(f.value.size, 3u);
  EXPECT_EQ(memcmp(f.value.val.ptr, "\7\10\11", 3), 0);

  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.type, NOXMSG_INT);  // 8-byte integers are integers from Tline
  EXPECT_EQ(f.value.size, 8u);
  EXPECT_EQ(f.value.val.i64, 0x102);

  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.type, NOXMSG_UINT);
  EXPECT_EQ(f.value.size, 2u);
  EXPECT_EQ(f.value.val.u16, 0xBEEF);

  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.type, NOXMSG_STRING);
  EXPECT_STREQ(f.value.val.ptr, "10:30:15");
  EXPECT_EQ(f.value.size, 9u);
  EXPECT_EQ(f.hint.type, NOXMSG_UINT);
  EXPECT_EQ(f.hint.size, 2u);
  EXPECT_EQ(f.hint.val.u16, 0x104);  // time with seconds
  EXPECT_EQ(memcmp(f.hint.data, "\x01\x04", 2), 0);

  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.type, NOXMSG_STRING);
  EXPECT_GT(f.value.size, 1u);
  EXPECT_EQ(f.hint.val.u16, 0x100);

  ASSERT_TRUE(f.Next().ok());
  EXPECT_STREQ(f.name, "F9");
  EXPECT_EQ(f.value.type, NOXMSG_NODATA);
  EXPECT_EQ(f.Next().errCode, NoxMsg_FirstNext);
}

TEST_F(NoxIFormWalk, LumeDoublesCarryAOneByteHint) {
  ASSERT_NE(dictionary(0), nullptr);
  load(everyKind(2.5));
  ASSERT_TRUE(rc_.ok());
  NoxField f;
  ASSERT_TRUE(f.First(&msg_).ok());
  EXPECT_EQ(f.dict_fid, 0);
  EXPECT_EQ(f.tline_fid, 0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.Next().ok());
  EXPECT_STREQ(f.name, "F5");
  EXPECT_EQ(f.dict_fid, 5);
  EXPECT_EQ(f.value.type, NOXMSG_REAL);
  EXPECT_EQ(f.value.val.f64, 2.5);
  EXPECT_EQ(f.hint.type, NOXMSG_UINT);
  EXPECT_EQ(f.hint.size, 1u);
  EXPECT_EQ(f.hint.data[0], 0);
  ASSERT_TRUE(f.Next().ok());
  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.hint.val.u16, 0x101);  // a time from a LUME-completed map
}

TEST_F(NoxIFormWalk, FloatsRoundToSevenDigits) {
  ASSERT_NE(clientFromTables({kFloat, kFloat}, {8, 4}, 1), nullptr);
  struct Row {
    int line;
    float in;
    uint8_t cfid;
    double want;
  };
  const Row rows[] = {
      {__LINE__, 12345.678f, 0, 12345.68},
      {__LINE__, -1.5f, 0, -1.5},
      {__LINE__, 0.1f, 0, 0.1},
      {__LINE__, 12345.678f, 1, static_cast<double>(12345.68f)},  // stored as a float
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    uint32_t b;
    memcpy(&b, &r.in, 4);
    load({0x00, 0x51, r.cfid, uint8_t(b >> 24), uint8_t(b >> 16), uint8_t(b >> 8), uint8_t(b)});
    ASSERT_TRUE(rc_.ok());
    NoxField f;
    ASSERT_TRUE(f.First(&msg_).ok());
    if (r.cfid == 1) {
      EXPECT_EQ(f.value.size, 4u);
      EXPECT_EQ(f.value.val.f32, static_cast<float>(r.want));
    } else {
      EXPECT_EQ(f.value.size, 8u);
      EXPECT_EQ(f.value.val.f64, r.want);
    }
  }
}

TEST_F(NoxIFormWalk, WalkEndsAfterTheRecordsLastField) {
  ASSERT_NE(dictionary(1), nullptr);
  // Bytes after the record would decode as more fields.
  load(everyKind(), {0x80, 0, 0, 0, 1, 0x42});
  ASSERT_TRUE(rc_.ok());
  int fields = 0;
  NoxField f;
  for (NoxErr e = f.First(&msg_); e.ok(); e = f.Next()) ++fields;
  EXPECT_EQ(fields, 10);
  // The measuring walk stops at the same place.
  const NoxMsgWalker* w = NoxMsgP::Walker(NOXMSG_FMT_IFORM);
  int steps = 0;
  for (char* p = msg_.First(); p != nullptr && p < msg_.end; p = w->next(&msg_, p)) ++steps;
  EXPECT_EQ(steps, 10);
}

TEST_F(NoxIFormWalk, CutAndUnknownFieldsEndTheWalk) {
  ASSERT_NE(dictionary(1), nullptr);
  // Three fields announced: F0, then F1 whose string runs past the record.
  load({0x00, 0x53, 0x80, 0, 0, 0, 1, 0x01, 9, 'a'});
  ASSERT_TRUE(rc_.ok());
  NoxField f;
  ASSERT_TRUE(f.First(&msg_).ok());
  EXPECT_EQ(f.Next().errCode, NoxMsg_BadArgument);
  EXPECT_EQ(f.Next().errCode, NoxMsg_FirstNext);
  // A compact FID outside the map.
  load({0x00, 0x51, 0x3F});
  ASSERT_TRUE(rc_.ok());
  EXPECT_EQ(f.First(&msg_).errCode, NoxMsg_BadArgument);
}

TEST_F(NoxIFormWalk, RecognitionNeedsADictionaryAndALength) {
  load({0x00, 0x51, 0x42});
  EXPECT_EQ(rc_.errCode, NoxMsg_NotNoxMsg);  // no dictionary
  ASSERT_NE(dictionary(1), nullptr);
  load({0x80, 0x51, 0x42});  // not an IForm header
  EXPECT_EQ(rc_.errCode, NoxMsg_NotNoxMsg);
  load({});  // the magic alone
  EXPECT_EQ(rc_.errCode, NoxMsg_NotNoxMsg);
  load({0x00, 0x51, 0x42});
  ASSERT_TRUE(rc_.ok());
  // Without a length the record cannot be taken.
  NoxMsg unknown;
  EXPECT_EQ(unknown.UnPack(nullptr, nullptr, reinterpret_cast<char*>(buf_.data())).errCode,
            NoxMsg_NotNoxMsg);
}

TEST_F(NoxIFormWalk, NameComparisonUsesTheDictionaryNames) {
  ASSERT_NE(dictionary(1), nullptr);
  load(everyKind());
  const NoxMsgWalker* w = NoxMsgP::Walker(NOXMSG_FMT_IFORM);
  char* p = msg_.First();
  EXPECT_EQ(w->nameCmp(&msg_, p, "F0", 3), 0);
  EXPECT_NE(w->nameCmp(&msg_, p, "F1", 3), 0);
  p = w->next(&msg_, p);
  EXPECT_EQ(w->nameCmp(&msg_, p, "F1", 3), 0);
  IFormDictionary::destroySingleton();
  EXPECT_NE(w->nameCmp(&msg_, p, "F1", 3), 0);
}

TEST_F(NoxIFormWalk, ClientDictionaryFromAMessage) {
  FidMap m;
  m.size = 2;
  m.types = {kInteger, kString};
  m.sizes = {4, 8};
  m.sfids = {0, 1};
  m.hints = {0, 0};
  m.names = {"BID", "NAME"};
  m.flag = 1;
  m.packFidMap();
  Bytes image = m.packed_image;
  NoxMsg packed;
  packed.given_length = static_cast<uint32_t>(image.size());
  ASSERT_TRUE(packed.UnPack(nullptr, nullptr, reinterpret_cast<char*>(image.data())).ok());

  EXPECT_EQ(NoxMsg::UnPackIFormDictionary(nullptr), NoxMsg_BadArgument);
  NoxMsg empty;
  EXPECT_EQ(NoxMsg::UnPackIFormDictionary(&empty), NoxMsg_BadArgument);
  ASSERT_EQ(NoxMsg::UnPackIFormDictionary(&packed), NoxMsg_OK);
  IFormDictionary* d = IFormDictionary::getSingleton();
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->GetName(0), "BID");
}

TEST_F(NoxIFormWalk, MessageThatIsNoMapGivesNoDictionary) {
  Bytes notAMap = {0xCE, 0x13, 0xAA, 0x1F, 1, 0, 0, 0, 6, 2, 'A', 0, 6, 1, 5};
  NoxMsg msg;
  msg.given_length = static_cast<uint32_t>(notAMap.size());
  ASSERT_TRUE(msg.UnPack(nullptr, nullptr, reinterpret_cast<char*>(notAMap.data())).ok());
  EXPECT_EQ(NoxMsg::UnPackIFormDictionary(&msg), NoxMsg_BadArgument);
  EXPECT_EQ(IFormDictionary::getSingleton(), nullptr);
}

}  // namespace
