// Loading Tline dictionaries from dictionary messages as a server sends
// them: versions 1 and 2, the integer switch, and refusal of every message
// whose counts, slots, arrays, names or offsets do not fit the tables.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/tline/TlineDict.h"
#include "tline_test_util.h"

using namespace qmx::nox;

namespace {

// A small writer of the native message format, independent of the
// container's own encoder.
class Wire {
 public:
  void uint(const std::string& name, uint64_t v, int size, NoxMsg_type type = NOXMSG_UINT) {
    field(name);
    b_ += static_cast<char>(type);
    b_ += static_cast<char>(size);
    be(v, size);
  }
  void opaque(const std::string& name, const std::string& bytes) {
    field(name);
    sized(NOXMSG_OPAQUE, bytes.size());
    b_ += bytes;
  }
  // An ARRAY of numbers; a null name writes an unnamed field.
  void array(const char* name, NoxMsg_type elem, int elemSize, const std::vector<int64_t>& v) {
    if (name != nullptr)
      field(name);
    else
      b_ += '\0';
    sized(NOXMSG_ARRAY, v.size() * elemSize, 0x40);
    for (int64_t x : v) be(static_cast<uint64_t>(x), elemSize);
    b_ += static_cast<char>(elem);
    b_ += static_cast<char>(elemSize);
  }
  void message(const std::string& name, const Wire& inner) {
    field(name);
    b_ += static_cast<char>(NOXMSG_MESSAGE | 0x80);
    be(inner.b_.size(), 4);
    b_ += inner.b_;
  }
  // The whole message with its header.
  std::string packed() const {
    Wire h;
    h.be(0xCE13AA1F, 4);
    h.b_ += '\x01';
    h.be(b_.size(), 4);
    return h.b_ + b_;
  }

 private:
  void field(const std::string& name) {
    b_ += static_cast<char>(name.size() + 1);
    b_ += name;
    b_ += '\0';
  }
  void sized(int type, size_t size, int flags = 0) {
    if (size > 255) {
      b_ += static_cast<char>(type | flags | 0x80);
      be(size, 4);
    } else {
      b_ += static_cast<char>(type | flags);
      b_ += static_cast<char>(size);
    }
  }
  void be(uint64_t v, int size) {
    for (int i = size - 1; i >= 0; --i) b_ += static_cast<char>(v >> (8 * i));
  }
  std::string b_;
};

// What a dictionary message carries; tests change pieces of it.
struct Spec {
  struct Fid {
    std::string name;
    std::vector<int64_t> el;  // slot, ripple, enum table, size, hint, type, name size
  };
  struct Efid {
    std::string name;
    std::vector<int64_t> el;  // slot, string size, expanded size, integer flag
  };
  int64_t fnameBytes, numFids, posFids;
  std::vector<Fid> fids;
  bool enums = true;
  int64_t numEnums, numEnumVals, numEnumText;
  std::string enumsText;
  std::vector<std::vector<int64_t>> tables;
  std::vector<int64_t> enumsVals;
  int elemSize = 2;  // of the FIDS arrays
  bool version2 = true;
  int64_t longBytes;
  std::vector<Efid> efids;
  bool withNumFids = true;

  // FIDs 6 (price), 32 (wide integer), 4 (enumerated, table 1) and -5 in a
  // dictionary whose highest FID is 100.
  Spec() {
    fids = {{"LAST", {6, 7, 0, 8, 0, 7, 5}},
            {"VOLUME", {32, 0, 0, 8, 0, 7, 7}},
            {"VENUE", {4, 0, 1, 3, 261, 2, 6}},
            {"ADJ", {105, 0, 0, 8, 0, 7, 4}}};
    fnameBytes = 5 + 7 + 6 + 4;
    numFids = 106;
    posFids = 100;
    numEnums = 2;
    numEnumVals = 3;
    enumsText = std::string("USD\0EUR\0", 8);
    numEnumText = 8;
    tables = {{0, 2, 3}};
    enumsVals = {0, -1, 4};
    efids = {{"LAST PRICE", {6, 17, 17, 1}},
             {"TOTAL VOLUME", {32, 15, 15, 2}},
             {"ADJUSTED", {105, 17, 17}}};
    longBytes = 11 + 13 + 9;
  }

  std::string encode() const {
    Wire w;
    w.uint("FNAME_BYTES", static_cast<uint64_t>(fnameBytes), 4);
    if (withNumFids) w.uint("NUM_FIDS", static_cast<uint64_t>(numFids), 2);
    w.uint("POS_FIDS", static_cast<uint64_t>(posFids), 2);
    Wire f;
    for (const Fid& x : fids) f.array(x.name.c_str(), NOXMSG_UINT, elemSize, x.el);
    w.message("FIDS", f);
    if (enums) {
      w.uint("NUM_ENUMS", static_cast<uint64_t>(numEnums), 4);
      w.uint("NUM_ENUM_VALS", static_cast<uint64_t>(numEnumVals), 4);
      w.uint("NUM_ENUM_TEXT", static_cast<uint64_t>(numEnumText), 4);
      w.opaque("ENUMS_TEXT", enumsText);
      Wire e;
      for (const auto& t : tables) e.array(nullptr, NOXMSG_UINT, 4, t);
      w.message("ENUMS", e);
      w.array("ENUMS_VALS", NOXMSG_INT, 4, enumsVals);
    }
    if (version2) {
      w.uint("LONG_BYTES", static_cast<uint64_t>(longBytes), 4);
      Wire x;
      for (const Efid& e : efids) x.array(e.name.c_str(), NOXMSG_UINT, 2, e.el);
      w.message("EFIDS", x);
    }
    return w.packed();
  }
};

class TlineDictMsgTest : public ::testing::Test {
 protected:
  // Unpacks `bytes` as a received message and loads it into `d`.
  NoxMsg_error load(NoxTlineDict& d, const std::string& bytes, bool version2 = true) {
    std::string buf = bytes;
    NoxMsg msg;
    msg.given_length = static_cast<uint32_t>(buf.size());
    EXPECT_TRUE(msg.UnPack(nullptr, nullptr, &buf[0]).ok());
    return version2 ? d.UnPackTlineDictionary2(&msg) : d.UnPackTlineDictionary(&msg);
  }
};

TEST_F(TlineDictMsgTest, Version2LoadsEntriesEnumerationsAndExtraColumn) {
  NoxTlineDict d;
  ASSERT_EQ(load(d, Spec().encode()), NoxMsg_OK);
  EXPECT_EQ(d.Impl()->num_fids, 106);
  EXPECT_EQ(d.Impl()->pos_fids, 100);
  NoxMsg_tline* last = d.Fid2Tline(6);
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(last->name, "LAST");
  EXPECT_EQ(last->ripple, 7);
  EXPECT_EQ(last->type, 7);
  EXPECT_EQ(last->size, 8);
  EXPECT_EQ(last->name_size, 5);
  // FID -5 travels as slot 105.
  ASSERT_NE(d.Fid2Tline(-5), nullptr);
  EXPECT_STREQ(d.Fid2Tline(-5)->name, "ADJ");
  EXPECT_EQ(d.Fname2Tline("VENUE"), d.Fid2Tline(4));
  EXPECT_STREQ(d.EnumIndex2Value(d.Fid2Tline(4), 2), "USD");
  EXPECT_EQ(d.EnumIndex2Value(d.Fid2Tline(4), 3), nullptr);
  EXPECT_STREQ(d.EnumIndex2Value(d.Fid2Tline(4), 4), "EUR");
  EXPECT_EQ(d.EnumValue2Index(d.Fid2Tline(4), "EUR"), 4);  // the sorted index is rebuilt
  EXPECT_STREQ(d.Fid2Textra(6)->long_name, "LAST PRICE");
  EXPECT_EQ(d.Fid2Textra(32)->is_integer, NOX_TLINE_FIELD_INTEGER);
  EXPECT_EQ(d.Fid2Textra(-5)->is_integer, 0);  // three elements: no flag
  EXPECT_EQ(d.Fid2Textra(-5)->expanded_size, 17);
  // A second load into the filled dictionary.
  EXPECT_EQ(load(d, Spec().encode()), NoxMsg_DictLoaded);
  EXPECT_EQ(load(d, Spec().encode(), false), NoxMsg_DictLoaded);
}

TEST_F(TlineDictMsgTest, WideIntegersAndVersions) {
  // Version 2 with the switch on: the integer flag makes the REAL an INT.
  NoxTlineDict wide;
  wide.SetUnPackInt64TlineDictionary(1);
  ASSERT_EQ(load(wide, Spec().encode()), NoxMsg_OK);
  EXPECT_EQ(wide.Fid2Tline(32)->type, 5);
  EXPECT_EQ(wide.Fid2Tline(6)->type, 7);
  // Version 1 of the same message: the extra column is ignored.
  NoxTlineDict v1;
  v1.SetUnPackInt64TlineDictionary(1);
  ASSERT_EQ(load(v1, Spec().encode(), false), NoxMsg_OK);
  EXPECT_EQ(v1.Fid2Tline(32)->type, 7);
  EXPECT_EQ(v1.Fid2Textra(6), nullptr);
  // A version-1 message given to the version-2 load.
  Spec s;
  s.version2 = false;
  NoxTlineDict d;
  EXPECT_EQ(load(d, s.encode()), NoxMsg_BadArgument);
  EXPECT_TRUE(d.IsEmpty());
  EXPECT_EQ(load(d, s.encode(), false), NoxMsg_OK);
  // Without enumerations.
  Spec none;
  none.enums = false;
  NoxTlineDict plain;
  ASSERT_EQ(load(plain, none.encode(), false), NoxMsg_OK);
  EXPECT_EQ(plain.Impl()->num_enums, 0u);
}

TEST_F(TlineDictMsgTest, MessagesThatDoNotFitAreRefused) {
  struct Row {
    int line;
    std::function<void(Spec&)> change;
  };
  const Row rows[] = {
      {__LINE__, [](Spec& s) { s.withNumFids = false; }},
      {__LINE__, [](Spec& s) { s.posFids = 107; }},            // past the slots
      {__LINE__, [](Spec& s) { s.fids[0].el[0] = 107; }},      // slot past NUM_FIDS
      {__LINE__, [](Spec& s) { s.fids[0].el[0] = 0; }},        // slot 0
      {__LINE__, [](Spec& s) { s.fids[0].el.pop_back(); }},    // six elements
      {__LINE__, [](Spec& s) { s.fids[1].el.push_back(1); }},  // eight elements
      {__LINE__, [](Spec& s) { s.elemSize = 4; }},             // elements of 4 bytes
      {__LINE__, [](Spec& s) { s.fids[0].el[6] = 9; }},        // name size not the name's
      {__LINE__, [](Spec& s) { s.fnameBytes = 10; }},          // names past FNAME_BYTES
      {__LINE__, [](Spec& s) { s.fnameBytes = 65ll << 20; }},  // absurd name block
      {__LINE__, [](Spec& s) { s.fids[2].el[2] = 2; }},        // no such table
      {__LINE__,
       [](Spec& s) {
         s.tables.push_back({0, 0, 1});
       }},  // more tables than counted
      {__LINE__,
       [](Spec& s) {
         s.tables[0] = {2, 2, 3};
       }},                                              // table past the values
      {__LINE__, [](Spec& s) { s.enumsVals[2] = 8; }},  // offset past the text
      {__LINE__, [](Spec& s) { s.enumsVals[2] = -2; }},
      {__LINE__, [](Spec& s) { s.enumsVals.pop_back(); }},   // short value array
      {__LINE__, [](Spec& s) { s.numEnumText = 9; }},        // text shorter than counted
      {__LINE__, [](Spec& s) { s.numEnums = 4000000000; }},  // tables without values
      {__LINE__, [](Spec& s) { s.numEnumVals = 4000000000; }},
      {__LINE__, [](Spec& s) { s.longBytes = 20; }},  // long names past LONG_BYTES
      {__LINE__, [](Spec& s) { s.efids[0].el[0] = 200; }},
      {__LINE__,
       [](Spec& s) {
         s.efids[0].el = {6, 17};
       }},  // two elements
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Spec s;
    r.change(s);
    NoxTlineDict d;
    EXPECT_EQ(load(d, s.encode()), NoxMsg_BadArgument);
    EXPECT_TRUE(d.IsEmpty());
    EXPECT_EQ(d.Fid2Tline(6), nullptr);
    // Still loadable afterwards.
    EXPECT_EQ(load(d, Spec().encode()), NoxMsg_OK);
  }
  NoxTlineDict d;
  EXPECT_EQ(d.UnPackTlineDictionary(nullptr), NoxMsg_BadArgument);
  EXPECT_EQ(d.UnPackTlineDictionary2(nullptr), NoxMsg_BadArgument);
}

TEST_F(TlineDictMsgTest, ThousandsOfFields) {
  Spec s;
  s.fids.clear();
  s.efids.clear();
  s.enums = false;
  s.numFids = 5001;
  s.posFids = 5000;
  s.fnameBytes = 0;
  s.longBytes = 0;
  for (int i = 1; i <= 5000; ++i) {
    std::string name = "F" + std::to_string(i);
    s.fids.push_back({name, {i, 0, 0, 8, 0, 7, static_cast<int64_t>(name.size() + 1)}});
    s.fnameBytes += name.size() + 1;
    std::string longName = "FIELD NUMBER " + std::to_string(i);
    s.efids.push_back({longName, {i, 17, 17, 1}});
    s.longBytes += longName.size() + 1;
  }
  NoxTlineDict d;
  ASSERT_EQ(load(d, s.encode()), NoxMsg_OK);
  EXPECT_STREQ(d.Fid2Tline(4999)->name, "F4999");
  EXPECT_STREQ(d.Fid2Textra(5000)->long_name, "FIELD NUMBER 5000");
  EXPECT_EQ(d.Tline2Fid(d.Fname2Tline("F2500")), 2500);
}

}  // namespace

namespace {

TEST(TlineDictMsgRoundTrip, FileDictionaryPackedAndLoadedBack) {
  NoxTlineDict from;
  from.SetReadInt64TlineDictionary(1);
  ASSERT_EQ(
      from.ReadTlineDictionary(tline_test::fieldFile().c_str(), tline_test::enumFile().c_str()),
      NoxMsg_OK);
  NoxMsg msg;
  ASSERT_EQ(from.PackTlineDictionary2(&msg), NoxMsg_OK);
  NoxTlineDict to;
  to.SetUnPackInt64TlineDictionary(1);
  ASSERT_EQ(to.UnPackTlineDictionary2(&msg), NoxMsg_OK);
  for (int32_t fid : {1, 3, 4, 6, 15, 32, 40, -5}) {
    SCOPED_TRACE(fid);
    ASSERT_NE(to.Fid2Tline(fid), nullptr);
    EXPECT_STREQ(to.Fid2Tline(fid)->name, from.Fid2Tline(fid)->name);
    EXPECT_EQ(to.Fid2Tline(fid)->type, from.Fid2Tline(fid)->type);
    EXPECT_STREQ(to.Fid2Textra(fid)->long_name, from.Fid2Textra(fid)->long_name);
  }
  EXPECT_STREQ(to.EnumIndex2Value(to.Fid2Tline(4), 5), "ABC");
  EXPECT_EQ(to.EnumValue2Index(to.Fid2Tline(15), "USD"), 2);
  // A table without an extra column has no version-2 form.
  NoxTlineDict adopted;
  NoxMsg_tline table[3] = {};
  char name[] = "X";
  table[1] = {name, 0, 0, 8, 0, 7, 2};
  adopted.SetTlineDictionary(table, 2, 1);
  EXPECT_EQ(adopted.PackTlineDictionary2(&msg), NoxMsg_BadArgument);
  EXPECT_EQ(adopted.PackTlineDictionary(&msg), NoxMsg_OK);
}

}  // namespace
