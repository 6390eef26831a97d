// VOdad and KForm records received into a NoxMsg: the walk, named access
// through the dictionary, dictionary attachment, the fail-safe settings and
// the check UnPack runs before decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "busmsg/lume/LumeWalk.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/msg/NoxValidate.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/tline/TlineDict.h"
#include "busrt_test_util.h"
#include "lume_test_util.h"

using namespace qmx::nox;

using busrt_test::SinkCapture;
using lume_test::bytes;
using lume_test::MemDict;
using lume_test::put32;

namespace {

std::vector<uint8_t> vodad(std::vector<uint8_t> body) {
  std::vector<uint8_t> v = bytes({0x11, 0x11, 0x11, 0x12});
  put32(v, static_cast<uint32_t>(body.size()));
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

// Counts the findings a check reports.
class Counter : public ValidateReporter {
 public:
  void Info(const char*, const ValidateDetail*) override {}
  uint8_t Warning(const char* t, const ValidateDetail*) override {
    texts.push_back(std::string("warning: ") + t);
    return 0;
  }
  void Error(const char* t, const ValidateDetail*) override {
    texts.push_back(std::string("error: ") + t);
  }
  std::vector<std::string> texts;
};

// Every test gets the record dictionary attached to its messages, and the
// process-wide fail-safe level back at 0 afterwards.
class LumeMsg : public ::testing::Test {
 protected:
  LumeMsg() : m_(lume_test::recordFields()) {}
  ~LumeMsg() override { NoxMsg::SetFailSafe(0, nullptr); }

  // Unpacks `rec` (an 8-byte aligned copy) into `msg` with the dictionary.
  NoxErr receive(NoxMsg& msg, const std::vector<uint8_t>& rec, bool giveLength = true) {
    buf_.assign(rec.size() / 8 + 1, 0);
    memcpy(buf_.data(), rec.data(), rec.size());
    msg.AttachDataDictionary(&m_.dict);
    msg.given_length = giveLength ? static_cast<uint32_t>(rec.size()) : 0;
    return msg.UnPack(nullptr, nullptr, reinterpret_cast<char*>(buf_.data()));
  }

  MemDict m_;
  std::vector<uint64_t> buf_;
};

TEST_F(LumeMsg, VOdadFieldsWalkWithNamesTypesAndValues) {
  NoxMsg msg;
  ASSERT_EQ(
      receive(msg, vodad(bytes({0x00, 0x0B, 0xFF, 0xFF, 0xFF, 0x38,  // CHANGE -200
                                0x00, 0x0A, 0x00, 0x01, 0x11, 0x70,  // VOLUME 70000
                                0x00, 0x0D, 0x40, 0x59, 0x10, 0,    0,   0,   0,   0,
                                0x05, 0,                 // BID 100.25/5
                                0x00, 0x18, 0x00, 0x07,  // SMALL 7
                                0x00, 0x12, '2',  '0',  '2',  '6',  '1', '2', '1', '4',  // TRDDATE
                                0x00, 0x15, 0x00, 0x0A, 0x00, 0x03, 'a', 'b', 'c', 0,  // NEWS piece
                                0x00, 0x00}))),
      NoxErr(3, 0));
  EXPECT_EQ(msg.format, NOXMSG_FMT_VODAD);

  NoxField f;
  ASSERT_EQ(f.First(&msg), NoxErr(3, 0));
  EXPECT_STREQ(f.name, "CHANGE");
  EXPECT_EQ(f.name_length, 7u);
  EXPECT_EQ(f.dict_fid, 11);
  EXPECT_EQ(f.value.type, NOXMSG_INT);
  EXPECT_EQ(f.value.size, 4u);
  EXPECT_EQ(f.value.val.i32, -200);

  ASSERT_EQ(f.Next(), NoxErr(3, 0));
  EXPECT_EQ(f.value.type, NOXMSG_UINT);
  EXPECT_EQ(f.value.val.u32, 70000u);

  ASSERT_EQ(f.Next(), NoxErr(3, 0));
  EXPECT_STREQ(f.name, "BID");
  EXPECT_EQ(f.value.type, NOXMSG_REAL);
  EXPECT_EQ(f.value.size, 8u);
  EXPECT_EQ(f.value.val.f64, 100.25);
  EXPECT_EQ(f.hint.type, NOXMSG_UINT);
  EXPECT_EQ(f.hint.size, 1u);
  EXPECT_EQ(f.hint.val.u8, 5);

  ASSERT_EQ(f.Next(), NoxErr(3, 0));
  EXPECT_EQ(f.value.type, NOXMSG_INT);
  EXPECT_EQ(f.value.size, 2u);
  EXPECT_EQ(f.value.val.i16, 7);

  ASSERT_EQ(f.Next(), NoxErr(3, 0));
  EXPECT_EQ(f.value.type, NOXMSG_STRING);
  EXPECT_EQ(std::string(f.value.val.ptr, f.value.size), "20261214");
  EXPECT_EQ(f.hint.size, 2u);
  EXPECT_EQ(f.hint.val.u16, 256);
  EXPECT_EQ(NoxMsg::GetU16(f.hint.data), 256);

  ASSERT_EQ(f.Next(), NoxErr(3, 0));
  EXPECT_EQ(f.value.type, NOXMSG_PARTIAL);
  EXPECT_EQ(f.value.size, 3u);
  EXPECT_EQ(f.Offset(), 10u);
  EXPECT_EQ(std::string(f.value.val.ptr, 3), "abc");

  EXPECT_EQ(f.Next(), NoxErr(3, 11)) << "the terminator is no field";
}

TEST_F(LumeMsg, EmptyVOdadHasNoField) {
  NoxMsg msg;
  ASSERT_EQ(receive(msg, vodad(bytes({0x00, 0x00}))), NoxErr(3, 0));
  NoxField f;
  EXPECT_EQ(f.First(&msg), NoxErr(3, 11));
  NoxMsg none;
  ASSERT_EQ(receive(none, vodad({})), NoxErr(3, 0));
  EXPECT_EQ(f.First(&none), NoxErr(3, 11));
}

TEST_F(LumeMsg, UnknownIdentifierStopsTheWalk) {
  NoxMsg msg;
  ASSERT_EQ(receive(msg, vodad(bytes({0x00, 0x16, 0x01, 0x00, 0x00, 0x63, 0, 0, 0, 0}))),
            NoxErr(3, 0));
  NoxField f;
  ASSERT_EQ(f.First(&msg), NoxErr(3, 0));
  SinkCapture cap;
  EXPECT_EQ(f.Next(), NoxErr(3, 11));
  EXPECT_EQ(cap.out(), "LUME VOdad message contains fid 99 not in data dictionary\n");
  EXPECT_EQ(f.Next(), NoxErr(3, 11));
}

TEST_F(LumeMsg, KFormFieldsWalk) {
  std::vector<uint8_t> rec = bytes({0x7E, 0x7E});
  std::vector<char> b(64);
  DataDictImpl& d = *m_.dict.impl;
  char* p = b.data();
  p += d.KFormAddString(p, 17, 5, "hello");
  p += d.KFormAddF64(p, 14, 1.1);
  p += d.KFormAddGrocery(p, 13, 99.5, 3);
  p += d.KFormAddI32(p, 12, -3);
  rec.insert(rec.end(), b.data(), p);

  NoxMsg msg;
  ASSERT_EQ(receive(msg, rec), NoxErr(3, 0));
  EXPECT_EQ(msg.format, NOXMSG_FMT_KFORM);
  NoxField f;
  ASSERT_EQ(f.First(&msg), NoxErr(3, 0));
  EXPECT_STREQ(f.name, "SHORTNAME");
  EXPECT_EQ(f.value.type, NOXMSG_STRING);
  EXPECT_EQ(f.value.size, 10u);
  EXPECT_STREQ(f.value.val.ptr, "hello");
  EXPECT_EQ(std::string(f.value.val.ptr, 10), std::string("hello\0\0\0\0\0", 10))
      << "zero-filled to the field's size";
  EXPECT_EQ(f.form_tag, 6) << "bytes of the value on the wire";

  ASSERT_EQ(f.Next(), NoxErr(3, 0));
  EXPECT_EQ(f.value.type, NOXMSG_REAL);
  EXPECT_EQ(f.value.size, 4u);
  EXPECT_EQ(f.value.val.f32, 1.1f);

  ASSERT_EQ(f.Next(), NoxErr(3, 0));
  EXPECT_EQ(f.value.val.f64, 99.5);
  EXPECT_EQ(f.hint.val.u8, 3);

  ASSERT_EQ(f.Next(), NoxErr(3, 0));
  EXPECT_EQ(f.value.val.f64, -3.0);
  EXPECT_EQ(f.hint.type, NOXMSG_UINT);
  EXPECT_EQ(f.hint.val.u8, 0);
  EXPECT_EQ(f.Next(), NoxErr(3, 11));

  // Names only: the text is not copied.
  NoxField n;
  n.names_only = 1;
  ASSERT_EQ(n.First(&msg), NoxErr(3, 0));
  EXPECT_STREQ(n.name, "SHORTNAME");
  EXPECT_EQ(n.value.val.ptr, reinterpret_cast<char*>(buf_.data()) + 5);
}

TEST_F(LumeMsg, KFormValueRunningPastTheRecordIsRefused) {
  // A string of 9 announced, 2 present; the record is in a buffer of
  // exactly its size.
  std::vector<uint8_t> rec = bytes({0x7E, 0x7E, 0x00, 0x16, 0x01, 0x00, 0x11, 0x09, 'a', 'b'});
  std::unique_ptr<char[]> exact(new char[rec.size()]);
  memcpy(exact.get(), rec.data(), rec.size());
  NoxMsg msg;
  msg.AttachDataDictionary(&m_.dict);
  msg.given_length = static_cast<uint32_t>(rec.size());
  ASSERT_EQ(msg.UnPack(nullptr, nullptr, exact.get()), NoxErr(3, 0));
  NoxField f;
  ASSERT_EQ(f.First(&msg), NoxErr(3, 0));
  SinkCapture cap;
  EXPECT_EQ(f.Next(), NoxErr(3, 11));
  EXPECT_EQ(cap.out(), "LUME KForm field (17) extends past end of KForm 7 byte(s)\n");
}

TEST_F(LumeMsg, NamedAccessUsesTheDictionary) {
  NoxMsg msg;
  ASSERT_EQ(receive(msg, vodad(bytes({0x00, 0x16, 0x01, 0x00, 0x00, 0x18, 0x00, 0x07, 0, 0}))),
            NoxErr(3, 0));
  char* first = msg.First();
  ASSERT_NE(first, nullptr);
  auto* entry = reinterpret_cast<unsigned char*>(first);
  EXPECT_EQ(NoxMsgP::LumeNameCmp(entry, "FLAG", 5, &m_.dict), 0);
  EXPECT_EQ(NoxMsgP::LumeNameCmp(entry, "SMALL", 6, &m_.dict), 1);
  MemDict other({{"ELSE", 30, 1, 4}});
  EXPECT_EQ(NoxMsgP::KFormNameCmp(entry, "FLAG", 5, &other.dict), -1);
  EXPECT_EQ(NoxMsgP::LumeNameCmpMsg(&msg, first, "FLAG", 5), 0);
  EXPECT_EQ(NoxMsgP::LumeNameCmpMsg(&msg, msg.end - 1, "FLAG", 5), -1) << "half a word";
  char* second = NoxMsgP::NextLumeField(&msg, first);
  ASSERT_EQ(second, first + 4);
  EXPECT_EQ(NoxMsgP::LumeNameCmpMsg(&msg, second, "SMALL", 6), 0);
  EXPECT_EQ(NoxMsgP::NextLumeField(&msg, second), msg.end);
}

TEST_F(LumeMsg, AttachedDictionaryAndTheProcessWideOne) {
  NoxDataDict* global = NoxMsgP::GetGlobalDataDictionary();
  NoxMsg msg;
  EXPECT_EQ(msg.data_dict, global);
  EXPECT_EQ(msg.AttachDataDictionary(&m_.dict), NoxMsg_OK);
  ASSERT_NE(msg.data_dict, global);
  EXPECT_EQ(msg.data_dict->impl, m_.dict.impl);
  EXPECT_EQ(msg.owns_data_dict, 1);
  MemDict other({{"ELSE", 30, 1, 4}});
  EXPECT_EQ(msg.AttachDataDictionary(&other.dict), NoxMsg_OK);  // reassigned
  EXPECT_EQ(msg.data_dict->impl, other.dict.impl);
  EXPECT_EQ(msg.AttachDataDictionary(nullptr), NoxMsg_OK);
  EXPECT_EQ(msg.data_dict, global);
  EXPECT_EQ(msg.owns_data_dict, 0);

  // The process-wide dictionary can share a handle's and be emptied again.
  ASSERT_EQ(NoxMsg::SetDataDictionary(&m_.dict), NoxMsg_OK);
  EXPECT_EQ(global->impl, m_.dict.impl);
  EXPECT_STREQ(NoxMsg::Fid2Dict(22)->name, "FLAG");
  EXPECT_EQ(NoxMsg::Dict2Fid(NoxMsg::Fname2Dict("FLAG")), 22u);
  char out[8];
  EXPECT_EQ(NoxMsg::KFormAddU32(out, 10, 1), 3);
  // Emptying the process-wide dictionary empties the one it shares.
  EXPECT_EQ(NoxMsg::SetDataDictionary(static_cast<const NoxDataDict*>(nullptr)), NoxMsg_OK);
  EXPECT_TRUE(global->IsEmpty());
  NoxDataDict fresh;
  NoxMsg::SetDataDictionary(&fresh);
  m_.load(lume_test::recordFields());
}

TEST_F(LumeMsg, VOdadDataGivesTheBody) {
  NoxMsg msg;
  std::vector<uint8_t> rec = vodad(bytes({0x00, 0x16, 0x01, 0x00, 0x00, 0x00}));
  ASSERT_EQ(receive(msg, rec), NoxErr(3, 0));
  unsigned char* first = nullptr;
  unsigned char* last = nullptr;
  EXPECT_EQ(msg.VOdadData(first, last), NoxErr(3, 0));
  EXPECT_EQ(first, reinterpret_cast<unsigned char*>(buf_.data()) + 8);
  EXPECT_EQ(last, first + 6);

  NoxMsg native;
  EXPECT_EQ(native.VOdadData(first, last), NoxErr(3, 1));
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(last, nullptr);
  EXPECT_EQ(native.error, NoxErr(3, 1));
}

TEST_F(LumeMsg, FailSafeLevelsAreRangeChecked) {
  Counter r;
  EXPECT_EQ(NoxMsg::SetFailSafe(2, &r), NoxMsg_OK);
  for (NoxMsg_validate_level bad : {-1, 4}) {
    EXPECT_EQ(NoxMsg::SetFailSafe(bad, nullptr), NoxMsg_BadArgument);
    EXPECT_EQ(NoxMsg::NoxMsg_level, 2);
    EXPECT_EQ(NoxMsg::NoxMsg_reporter, &r);
  }
  NoxMsg msg;
  EXPECT_EQ(msg.SetInstanceFailSafe(4, &r), NoxMsg_BadArgument);
  EXPECT_EQ(msg.fail_safe_set, 0);
  EXPECT_EQ(msg.SetInstanceFailSafe(3, &r), NoxMsg_OK);
  EXPECT_EQ(msg.fail_safe_set, 1);
  EXPECT_EQ(msg.fail_safe_level, 3);
  msg.ReUse();
  EXPECT_EQ(msg.fail_safe_set, 0);
}

TEST_F(LumeMsg, ValidateBufferRoutesByMagic) {
  struct Case {
    const char* what;
    std::vector<uint8_t> buf;
    bool withDict;
    int code;
    const char* finding;
  };
  const Case cases[] = {
      {"native", bytes({0xCE, 0x13, 0xAA, 0x1F, 1, 0, 0, 0, 0}), true, 0, ""},
      {"VOdad", vodad(bytes({0x00, 0x16, 0x01, 0x00, 0x00, 0x00})), true, 0, ""},
      {"VOdad without a dictionary", vodad(bytes({0x00, 0x16, 0x01, 0x00})), false, 15,
       "error: Vodad: Unable to get Vodad dictionary."},
      {"KForm", bytes({0x7E, 0x7E, 0x01, 0x02, 0x03}), true, 15,
       "error: Magic number mismatch (7e7e0102)."},
      {"short", bytes({0x7E, 0x7E}), true, 15, "error: Magic number mismatch (7e7e0000)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NoxMsg msg;
    NoxDataDict empty;
    msg.AttachDataDictionary(c.withDict ? &m_.dict : &empty);
    Counter r;
    std::vector<uint8_t> buf = c.buf;
    EXPECT_EQ(msg.ValidateBuffer(reinterpret_cast<char*>(buf.data()),
                                 static_cast<uint32_t>(buf.size()), 2, &r)
                  .errCode,
              c.code);
    EXPECT_EQ(r.texts.empty() ? "" : r.texts.back(), c.finding);
  }
  // A Tline record needs a Tline dictionary.
  NoxMsg tline;
  NoxTlineDict noTline;
  tline.tline_dict = &noTline;
  Counter r;
  std::vector<uint8_t> rec = bytes({0x1C, '3', '1', 0x1F, 'X', 0x1E});
  EXPECT_EQ(tline.ValidateBuffer(reinterpret_cast<char*>(rec.data()), 6, 1, &r), NoxErr(3, 15));
  EXPECT_EQ(r.texts.back(), "error: Tline: Unable to get Tline dictionary.");
  tline.tline_dict = nullptr;

  NoxMsg msg;
  SinkCapture cap;
  EXPECT_EQ(msg.ValidateBuffer(nullptr, 9, 1, nullptr), NoxErr(3, 15));
  EXPECT_EQ(cap.out(), "Error: A given buffer is invalid.\n\n");
}

TEST_F(LumeMsg, UnPackChecksWhatItCanAndDecodesTheRest) {
  Counter r;
  ASSERT_EQ(NoxMsg::SetFailSafe(1, &r), NoxMsg_OK);

  // Formats without a checker are unpacked unchecked.
  std::vector<uint8_t> kform = bytes({0x7E, 0x7E, 0x00, 0x16, 0x01});
  NoxMsg k;
  EXPECT_EQ(receive(k, kform), NoxErr(3, 0));
  EXPECT_EQ(k.format, NOXMSG_FMT_KFORM);
  std::vector<uint8_t> bus = bytes({0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAA});
  NoxMsg q;
  EXPECT_EQ(receive(q, bus), NoxErr(3, 0));
  EXPECT_EQ(q.format, NOXMSG_FMT_QZ);

  // Bytes of no format are still refused.
  std::vector<uint8_t> junk = bytes({0xDE, 0xAD, 0xBE, 0xEF, 1, 0, 0, 0, 0});
  NoxMsg j;
  EXPECT_EQ(receive(j, junk), NoxErr(3, 15));
  ASSERT_EQ(r.texts.size(), 1u);
  EXPECT_EQ(r.texts[0], "error: Magic number mismatch (deadbeef).");
  r.texts.clear();

  // Without a given length, a native buffer is checked over the length its
  // header declares.
  std::vector<uint8_t> native = bytes({0xCE, 0x13, 0xAA, 0x1F, 1, 0, 0, 0, 4, 0, 6, 1, 5});
  NoxMsg n;
  EXPECT_EQ(receive(n, native, false), NoxErr(3, 0));
  EXPECT_TRUE(r.texts.empty()) << r.texts.front();
  std::vector<uint8_t> vod = vodad(bytes({0x00, 0x16, 0x01, 0x00, 0x00, 0x00}));
  NoxMsg v;
  EXPECT_EQ(receive(v, vod, false), NoxErr(3, 0));
  EXPECT_TRUE(r.texts.empty()) << r.texts.front();

  // A fault in its structure is still refused before anything is decoded.
  std::vector<uint8_t> bad = bytes({0xCE, 0x13, 0xAA, 0x1F, 1, 0, 0, 0, 4, 0, 6, 3, 5});
  NoxMsg b;
  EXPECT_EQ(receive(b, bad, false), NoxErr(3, 15));
  EXPECT_EQ(b.error, NoxErr(3, 15));
  ASSERT_EQ(r.texts.size(), 1u);
  EXPECT_EQ(r.texts[0],
            "error: NoxMsg: Unable to skip field data. Field data size (3) is incorrect.");

  // Value faults at level 2 unpack with code 16.
  r.texts.clear();
  NoxMsg w;
  ASSERT_EQ(w.SetInstanceFailSafe(2, &r), NoxMsg_OK);
  std::vector<uint8_t> odd = bytes({0xCE, 0x13, 0xAA, 0x1F, 1, 0, 0, 0, 6, 0, 5, 3, 1, 2, 3});
  EXPECT_EQ(receive(w, odd), NoxErr(3, 16));
  EXPECT_EQ(r.texts.size(), 1u);
}

}  // namespace
