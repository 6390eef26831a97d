// Decoders of the daemon's bytes: error texts, frames and elements, the
// run-length bitmap, profiles, database images and the dictionary tables.
#include <gtest/gtest.h>
#include <string.h>

#include <random>

#include "entitlement/VoskImage.h"
#include "entitlement/lib/voskInternal.h"
#include "support/TempDir.h"

using namespace vosktest;
using namespace vosk;

namespace {

TEST(VoskErrors, PerrorFormatsTheTableTextAndRefusesShortBuffers) {
  VoskErrorRecord e;
  char buf[256];
  VOSK_error(52, &e);
  EXPECT_EQ(e.errorClass, 3);
  ASSERT_EQ(VOSK_perror(buf, sizeof buf, "agent", &e), 0);
  EXPECT_STREQ(buf, "agent: An unknown User Handle has been supplied\n");
  ASSERT_EQ(VOSK_perror(buf, sizeof buf, nullptr, &e), 0);
  EXPECT_STREQ(buf, "An unknown User Handle has been supplied\n");
  // Exactly text + newline + terminator fits; one byte less does not.
  int need = int(strlen("An unknown User Handle has been supplied")) + 2;
  EXPECT_EQ(VOSK_perror(buf, need, nullptr, &e), 0);
  strcpy(buf, "untouched");
  EXPECT_EQ(VOSK_perror(buf, need - 1, nullptr, &e), -1);
  EXPECT_STREQ(buf, "untouched");
  e.code = 80;  // outside the table
  ASSERT_EQ(VOSK_perror(buf, sizeof buf, nullptr, &e), 0);
  EXPECT_STREQ(buf, "Supplied error is out of range\n");
}

TEST(VoskErrors, ClassesFollowTheTable) {
  struct Row {
    int code, cls;
  };
  const Row rows[] = {{0, 0},  {1, 3},  {2, 1},  {6, 3},  {10, 3}, {11, 1}, {31, 1}, {40, 1},
                      {41, 3}, {54, 3}, {55, 1}, {59, 3}, {62, 3}, {63, 1}, {64, 3}, {65, 3},
                      {66, 1}, {67, 3}, {70, 3}, {71, 1}, {72, 3}, {73, 1}, {74, 0}, {-1, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    VoskErrorRecord e{9, 9};
    VOSK_error(r.code, &e);
    EXPECT_EQ(e.errorClass, r.cls);
    EXPECT_EQ(e.code, r.code >= 0 && r.code < 74 ? r.code : 0);
  }
  EXPECT_STREQ(VOSK_ErrorText(73), "Authorizations Migrated");
}

TEST(VoskFrames, ElementWalkStopsAtAnElementRunningPastTheEnd) {
  Bytes p;
  elementU32(p, 9, 7);
  element(p, 5, std::string("alice"));
  element(p, 5, std::string("bob"));  // a repeated tag keeps the last value
  Bytes cut = p;
  cut.insert(cut.end(), {11, 0x00, 0x09, 'x'});  // claims 9 bytes, has 1
  Elements el = parseElements(cut.data(), cut.size());
  EXPECT_EQ(el.list.size(), 3u);
  EXPECT_EQ(el.number(9), 7u);
  EXPECT_EQ(el.text(5, 32), "bob");
  EXPECT_EQ(el.find(11), nullptr);
  EXPECT_EQ(el.text(5, 2), "bo");
}

TEST(VoskFrames, BuilderRefusesWhatDoesNotFitAFrame) {
  std::vector<uint8_t> buf(kFrameBuffer);
  FrameBuilder fb(buf.data(), 54);
  std::string big(kFrameMax - kFrameHeader - 3, 'x');
  EXPECT_TRUE(fb.add(5, big.data(), big.size()));
  EXPECT_EQ(fb.finish(), size_t(kFrameMax));
  EXPECT_FALSE(fb.add(6, "y", 1));
  EXPECT_EQ(fb.finish(), 0u);
  FrameBuilder ok(buf.data(), 51);
  ok.addText(38, "abc");
  ASSERT_EQ(ok.finish(), 18u);
  const uint8_t want[] = {0, 18, 12, 0, 0, 4, 4, 51, 0, 0, 0, 0, 38, 0, 3, 'a', 'b', 'c'};
  EXPECT_EQ(memcmp(buf.data(), want, sizeof want), 0);
}

TEST(VoskBitmap, RunLengthTable) {
  struct Row {
    int line;
    Bytes in;
    size_t cap;
    Bytes want;
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, {0xFF, 0x41, 0x42}, 16, {0x41, 0x42}},                  // literals
    {__LINE__, {0xFF, 0xFF, 0x02}, 16, {0xFF, 0xFF, 0xFF}},            // marker run
    {__LINE__, {0xFF, 0xFF, 0x80, 0x05, 0x41}, 16, Bytes(6, 0x41)},    // long count
    {__LINE__, {0xFF, 0xFF, 0x03, 0x41}, 16, Bytes(4, 0x41)},          // short count
    {__LINE__, {0xFF, 0xFF}, 16, {}},                                  // count missing
    {__LINE__, {0xFF, 0xFF, 0x05}, 16, {}},                            // value missing
    {__LINE__, {0xFF, 0xFF, 0x81}, 16, {}},                            // low count byte missing
    {__LINE__, {0xFF, 0xFF, 0xFF, 0xFF, 0x41}, 8, Bytes(8, 0x41)},     // 32768 copies cut at the size
    {__LINE__, {0xFF, 0x01, 0x02, 0x03}, 2, {0x01, 0x02}},             // literals cut at the size
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Bytes out(r.cap + 4, 0xEE);
    size_t n = RLE_Uncompress(r.in.data(), out.data(), r.in.size(), r.cap);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(n)), r.want);
    for (size_t i = r.cap; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "wrote past the size";
  }
}

ProfileSpec sampleUser() {
  ProfileSpec p;
  p.kind = 1;
  p.name = "usr";
  p.entries = {{"VND", {1, 5, 9}}, {"OTHER", {}}};
  p.variables = {{"PERM_STATE", "ON"}, {"AM", "F"}, {"QOS_ST_VND", "1:7"}};
  return p;
}

TEST(VoskProfiles, DecodeRoundTrip) {
  Bytes rec = profileRecord(sampleUser());
  Profile pr;
  ASSERT_TRUE(decodeProfile(rec.data(), rec.size(), &pr));
  EXPECT_EQ(pr.kind, 1);
  EXPECT_EQ(pr.name, "usr");
  ASSERT_EQ(pr.entries.size(), 2u);
  EXPECT_EQ(pr.entries[0].vendor, "VND");
  EXPECT_EQ(pr.entries[0].codes, (std::vector<uint16_t>{1, 5, 9}));
  EXPECT_TRUE(pr.entries[1].codes.empty());
  std::string v;
  EXPECT_TRUE(FindSpVariable(&pr, "QOS_ST_VND", &v));
  EXPECT_EQ(v, "1:7");
  EXPECT_FALSE(FindSpVariable(&pr, "qos_st_vnd", &v));  // exact, case-sensitive
  EXPECT_FALSE(FindSpVariable(nullptr, "AM", &v));
}

TEST(VoskProfiles, EveryTruncationAndCorruptionDecodesWithinTheRecord) {
  Bytes rec = profileRecord(sampleUser());
  for (size_t cut = 0; cut < rec.size(); ++cut) {
    // The record claims its full length but the bytes end early: the
    // decoder refuses (length past the end) instead of reading on.
    Profile pr;
    EXPECT_FALSE(decodeProfile(rec.data(), cut, &pr)) << cut;
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    Bytes b = rec;
    b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
    Profile pr;
    decodeProfile(b.data(), b.size(), &pr);  // ASan watches the reads
  }
}

TEST(VoskProfiles, BitmapFromTheJnvVariables) {
  struct Row {
    int line;
    std::vector<std::pair<std::string, std::string>> vars;
    size_t size;
    uint32_t base;
    Bytes head;
    bool jnv;
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, {{"JNVPEX", "VND"}, {"JNV00", "0010000AFF41FFFF0300"}}, 16, 10, {0x41, 0, 0, 0, 0}, true},
    {__LINE__, {{"JNVPEX", "VND"}, {"JNV00", "0010000AFF41"}, {"JNV01", "42"}}, 16, 10, {0x41, 0x42, 0}, true},
    {__LINE__, {{"JNVPEX", "VND"}, {"JNV00", "0010000AFF4"}}, 0, 0, {}, true},         // odd hex length
    {__LINE__, {{"JNVPEX", "VND"}, {"JNV00", "0000000AFF41"}}, 0, 0, {}, true},        // size 0
    {__LINE__, {{"JNVPEX", "VND"}, {"JNV00", "0010"}}, 0, 0, {}, true},                // too short
    {__LINE__, {{"JNVPEX", "VND"}, {"JNV00", "0010000AFFZZ"}}, 0, 0, {}, true},        // not hex
    {__LINE__, {{"JNV00", "0010000AFF41"}}, 0, 0, {}, false},                          // no JNVPEX
    {__LINE__, {{"JNVPEX", "VND"}, {"JNV00", "0010000AFF41"}, {"JNV02", "42"}}, 16, 10, {0x41, 0}, true},  // gap stops
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ProfileSpec p;
    p.variables = r.vars;
    p.variables.emplace_back("PERM_STATE", "OFF");
    p.variables.emplace_back("AM", "T");
    Bytes block = profilesBlock({p});
    VoskUserInfo u;
    EXPECT_EQ(installProfiles(&u, block.data(), block.size()), 0);
    EXPECT_EQ(u.checkPermissions, 0);
    EXPECT_EQ(u.amFlag, 1);
    EXPECT_EQ(u.permissionBitmap.size(), r.size);
    EXPECT_EQ(u.permissionBitmapBase, r.base);
    EXPECT_EQ(std::string(u.jnvpexServices), r.jnv ? "VND" : "");
    for (size_t i = 0; i < r.head.size() && i < u.permissionBitmap.size(); ++i)
      EXPECT_EQ(u.permissionBitmap[i], r.head[i]) << i;
  }
}

TEST(VoskProfiles, BlockWithARecordLengthPastTheEndStopsThere) {
  ProfileSpec a = sampleUser();
  ProfileSpec b = sampleUser();
  b.kind = 2;
  Bytes block = profilesBlock({a, b});
  // Second record claims more than remains.
  size_t second = 2 + profileRecord(a).size();
  setU32(block, second + 4, 0x7FFFFFFF);
  VoskUserInfo u;
  EXPECT_EQ(installProfiles(&u, block.data(), block.size()), 0);
  EXPECT_NE(u.userProfile, nullptr);
  EXPECT_EQ(u.positionProfile, nullptr);
  EXPECT_EQ(u.checkPermissions, 1);  // PERM_STATE ON
}

// ---- Database images.

Bytes section(uint16_t type, uint8_t byte3, uint16_t count, const std::vector<Bytes>& recs,
              uint16_t a = 0, uint32_t b = 0) {
  Bytes s;
  u16(s, type);
  u8(s, 0);
  u8(s, byte3);
  u32(s, 0);
  u16(s, count);
  u16(s, a);
  u32(s, b);
  for (const Bytes& r : recs) raw(s, r);
  setU32(s, 4, uint32_t(s.size()));
  return s;
}

Bytes imageOf(const std::vector<Bytes>& sections) {
  Bytes b;
  u16(b, uint32_t(sections.size()));
  for (const Bytes& s : sections) raw(b, s);
  return b;
}

TEST(VoskImageReader, EmptyImageHasNoRecords) {
  Bytes img = imageOf({});
  DbplHandle h;
  dbplOpenRdMessage(img.data(), img.size(), &h);
  EXPECT_EQ(h.presence, 0u);
  EXPECT_EQ(h.headerPresentA, 0);
  for (int r = 0; r < 16; ++r) EXPECT_EQ(dbplRd(r, &h), -1) << r;
  EXPECT_EQ(dbplRd(16, &h), -1);
  dbplCloseRd(&h);
}

TEST(VoskImageReader, RecordsByKindAcrossSections) {
  Bytes r3a = record(3, {1, 2});
  Bytes r3b = record(3, {3, 4, 5});
  Bytes other = record(9, {});
  Bytes img = imageOf({section(7, 0, 5, {record(3, {9, 9, 9})}),  // skipped by its length
                       section(2, 0, 3, {r3a, r3b, other}, 0xBEEF, 77)});
  DbplHandle h;
  dbplOpenRdMessage(img.data(), img.size(), &h);
  EXPECT_EQ(h.presence, 0x10u);
  EXPECT_EQ(h.headerA2, 0xBEEF);
  EXPECT_EQ(h.headerB2, 77u);
  EXPECT_EQ(h.headerPresentA, 2);
  int64_t first = dbplRd(10, &h);
  ASSERT_GE(first, 0);
  EXPECT_EQ(dbplRecLength(&h, first), r3a.size());
  int64_t second = dbplRd(11, &h);
  ASSERT_GE(second, 0);
  EXPECT_EQ(dbplRecLength(&h, second), r3b.size());
  EXPECT_EQ(dbplRd(11, &h), -1);
  EXPECT_EQ(dbplRd(10, &h), first);  // first again restarts the walk
  dbplCloseRd(&h);
}

TEST(VoskImageReader, TypeOneCountUsesItsThirdByte) {
  std::vector<Bytes> recs(65538, record(1, {}));
  Bytes img = imageOf({section(1, 1, 2, recs)});
  DbplHandle h;
  dbplOpenRdMessage(img.data(), img.size(), &h);
  EXPECT_EQ(h.slot[0].count, 65538u);
  EXPECT_EQ(h.presence, 0x01u);
  dbplCloseRd(&h);
}

TEST(VoskImageReader, BadLengthsEndTheScanInsideTheImage) {
  Bytes good = imageOf({section(2, 0, 2, {record(3, {1}), record(4, {2})})});
  // Every truncation and every single-bit corruption: whatever is found lies
  // inside the bytes handed in.
  for (size_t cut = 0; cut <= good.size(); ++cut) {
    Bytes img(good.begin(), good.begin() + long(cut));
    DbplHandle h;
    dbplOpenRdMessage(img.data(), img.size(), &h);
    for (int r = 0; r < 16; ++r) {
      int64_t rec = dbplRd(r, &h);
      if (rec >= 0) {
        EXPECT_LE(size_t(rec) + dbplRecLength(&h, rec), img.size());
      }
    }
    dbplCloseRd(&h);
  }
  for (size_t bit = 0; bit < good.size() * 8; ++bit) {
    Bytes img = good;
    img[bit / 8] ^= uint8_t(1u << (bit % 8));
    DbplHandle h;
    dbplOpenRdMessage(img.data(), img.size(), &h);
    for (int r = 0; r < 16; ++r) {
      int64_t rec = dbplRd(r, &h);
      if (rec >= 0) {
        EXPECT_LE(size_t(rec) + dbplRecLength(&h, rec), img.size());
      }
    }
    dbplCloseRd(&h);
  }
}

TEST(VoskImageReader, FilesAndWriters) {
  qmx::test::TempDir tmp;
  DbplHandle* h = dbplOpenRdFile(tmp.write("one", "x").c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->status, 2);
  EXPECT_EQ(h->systemError, 0);
  dbplCloseRd(h);
  h = dbplOpenRdFile(tmp.path().c_str(), nullptr);  // a directory is not an image
  EXPECT_EQ(h->status, 2);
  dbplCloseRd(h);
  h = dbplOpenRdFile(tmp.file("missing").c_str(), nullptr);
  EXPECT_EQ(h->status, 2);
  EXPECT_NE(h->systemError, 0);
  dbplCloseRd(h);
  Bytes img = imageOf({section(2, 0, 1, {record(4, {5, 6})})});
  std::string path = tmp.write("img", std::string(img.begin(), img.end()));
  h = dbplOpenRdFile(path.c_str(), nullptr);
  EXPECT_EQ(h->status, 0);
  EXPECT_EQ(h->presence, 0x40u);
  int64_t rec = dbplRd(12, h);
  EXPECT_EQ(rec, 18);  // file offset: 2 + 16
  EXPECT_EQ(dbplRecLength(h, rec), 10u);
  dbplCloseRd(h);
  uint8_t small[1];
  DbplHandle w;
  dbplOpenWrMessage(small, sizeof small, &w);
  EXPECT_EQ(w.status, 5);
  uint8_t buf[4] = {9, 9, 9, 9};
  dbplOpenWrMessage(buf, sizeof buf, &w);
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 0);
  h = dbplOpenWrFile(tmp.file("w").c_str(), nullptr);
  EXPECT_EQ(h->status, 0);
  dbplCloseWr(h);
  EXPECT_EQ(qmx::test::TempDir::read(tmp.file("w")), std::string(2, '\0'));
}

// ---- Dictionary tables.

TEST(VoskTables, DecodeWhatTheBuildersWrite) {
  DictTable d;
  Bytes dr = dictionaryRecord({{10, "EXCH", 2, 'E', 's'}, {20, "PROD", 1}});
  ASSERT_TRUE(decodeDictionary(dr.data(), dr.size(), &d));
  ASSERT_EQ(d.entries.size(), 2u);
  ASSERT_NE(d.find(10), nullptr);
  EXPECT_EQ(d.find(10)->name, "EXCH");
  EXPECT_EQ(d.find(10)->typeLetter, 'E');
  EXPECT_EQ(d.find(20)->marker, 1);
  EXPECT_EQ(d.find(15), nullptr);

  ServiceTable s;
  Bytes sr = serviceRecord({{7, "VND", 1, 4}, {8, "OTHER", 0, 0}});
  ASSERT_TRUE(decodeServices(sr.data(), sr.size(), &s));
  ASSERT_NE(s.find(7), nullptr);
  EXPECT_EQ(s.find(7)->vendor, "VND");
  EXPECT_TRUE(s.find(7)->hasQos);
  EXPECT_EQ(s.find(7)->timeliness, 1);
  EXPECT_EQ(s.find(7)->quality, 4u);
  Bytes noQos = serviceRecord({{7, "VND"}}, false);
  ServiceTable s2;
  decodeServices(noQos.data(), noQos.size(), &s2);
  EXPECT_FALSE(s2.find(7)->hasQos);

  MappingTable m;
  Bytes mr = mappingRecord({{"VND", 1, 1, {{1, 1, {{5, {1, 2}}, {9, {}}}}, {2, 2, {{5, {3}}}}}}});
  ASSERT_TRUE(decodeMapping(mr.data(), mr.size(), &m));
  const MappingVendor* mv = m.find("VND");
  ASSERT_NE(mv, nullptr);
  EXPECT_EQ(mv->flags, 1);
  ASSERT_EQ(mv->groups.size(), 2u);
  EXPECT_EQ(mv->groups[0].find(5)->codes, (std::vector<uint16_t>{1, 2}));
  EXPECT_TRUE(mv->groups[0].find(9)->codes.empty());
  EXPECT_EQ(mv->groups[1].mode, 2);
  EXPECT_EQ(mv->groups[1].kind, 2);

  FilterTable f;
  Bytes fr = filterRecord({0x09, "! alice", "*", "a*", "IBM*"});
  ASSERT_TRUE(decodeFilter(fr.data(), fr.size(), &f));
  EXPECT_EQ(f.flags, 9u);
  EXPECT_EQ(f.user, "! alice");
  EXPECT_EQ(f.item, "IBM*");
}

TEST(VoskTables, ConfigurationItems) {
  Bytes ins = ruleBlock({{"VND", {{12, "A*"}, {13, "B*"}}}});
  Bytes cr = configRecord({{"serviceID", textValue("IDN\x89" "7\tOTHER\x89" "8")},
                           {"perm_state", textValue("off")},   // lower-case value: stays on
                           {"Insert_Info", ins},
                           {"LSBE.ZZZ.1", textValue("Z*")},
                           {"LSBE.VND.12", textValue("3*")},
                           {"LSBE.VND", textValue("x")},         // no element code: no rule
                           {"LSBE.VND.123456", textValue("4*")},
                           {"LSBE.AAA..7", textValue("7*")},     // empty part skipped
                           {"lsbe.VND.1", textValue("x")}});     // prefix compared with case
  ConfigRecord c;
  ASSERT_TRUE(decodeConfig(cr.data(), cr.size(), &c));
  EXPECT_TRUE(c.hasServiceId);
  EXPECT_EQ(c.serviceId, "IDN\x89" "7\tOTHER\x89" "8");
  EXPECT_FALSE(c.permOff);
  ASSERT_NE(c.insertInfo, nullptr);
  const RuleVendor* rv = c.insertInfo->find("VND");
  ASSERT_NE(rv, nullptr);
  ASSERT_EQ(rv->rules.size(), 2u);
  EXPECT_EQ(rv->rules[1].code, 13);
  EXPECT_EQ(rv->rules[1].pattern, "B*");
  EXPECT_EQ(c.subscriptionInfo, nullptr);
  // Sorted by vendor, in their order within a vendor.
  ASSERT_EQ(c.subscriptionRules.size(), 4u);
  EXPECT_EQ(c.subscriptionRules[0].vendor, "AAA");
  EXPECT_EQ(c.subscriptionRules[0].code, 7);
  EXPECT_EQ(c.subscriptionRules[1].vendor, "VND");
  EXPECT_EQ(c.subscriptionRules[1].code, 12);
  EXPECT_EQ(c.subscriptionRules[1].pattern, "3*");
  EXPECT_EQ(c.subscriptionRules[2].code, 12345);
  EXPECT_EQ(c.subscriptionRules[3].vendor, "ZZZ");
  ConfigRecord off;
  Bytes cr2 = configRecord({{"PERM_STATE", textValue("OFF")}});
  decodeConfig(cr2.data(), cr2.size(), &off);
  EXPECT_TRUE(off.permOff);
}

TEST(VoskTables, CorruptedTablesDecodeWithinTheirBytes) {
  std::vector<Bytes> recs = {
      dictionaryRecord({{10, "EXCH", 2, 'E', 's'}, {20, "PROD", 1}}),
      serviceRecord({{7, "VND", 1, 4}, {8, "OTHER", 0, 0}}),
      mappingRecord({{"VND", 1, 1, {{1, 1, {{5, {1, 2}}, {9, {}}}}, {2, 2, {{5, {3}}}}}}}),
      filterRecord({}),
      configRecord({{"Insert_Info", ruleBlock({{"VND", {{12, "A*"}}}})},
                    {"LSBE.VND.12", textValue("3*")}}),
  };
  std::mt19937 rng(11);
  for (const Bytes& rec : recs) {
    for (int i = 0; i < 3000; ++i) {
      Bytes b = rec;
      size_t cut = i % 3 == 0 ? rng() % (b.size() + 1) : b.size();
      b.resize(cut);
      if (!b.empty()) b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
      DictTable d;
      ServiceTable s;
      MappingTable m;
      FilterTable f;
      ConfigRecord c;
      decodeDictionary(b.data(), b.size(), &d);
      decodeServices(b.data(), b.size(), &s);
      decodeMapping(b.data(), b.size(), &m);
      decodeFilter(b.data(), b.size(), &f);
      decodeConfig(b.data(), b.size(), &c);
    }
  }
}

}  // namespace
