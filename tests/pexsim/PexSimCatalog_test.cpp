// The simulated server's catalog: the sample dictionaries load, and the
// records it writes are valid Tline records for that dictionary; services
// parse from their command-line form.
#include "pexsim/PexSimCatalog.h"

#include <gtest/gtest.h>

#include <string>

#include "PexSimFixture.h"
#include "busmsg/tline/TlineValidate.h"
#include "support/TempDir.h"

namespace {

using qmx::pexsim::PexSimCatalog;
using qmx::pexsim::PexSimField;
using qmx::pexsim::PexSimService;

// Counts findings instead of printing them.
struct Counting : qmx::nox::ValidateReporter {
  int findings = 0;
  std::string texts;
  void Info(const char*, const qmx::nox::ValidateDetail*) override {}
  uint8_t Warning(const char* text, const qmx::nox::ValidateDetail*) override {
    ++findings;
    texts += std::string(text) + "\n";
    return 0;
  }
  void Error(const char* text, const qmx::nox::ValidateDetail*) override {
    ++findings;
    texts += std::string(text) + "\n";
  }
};

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(catalog_.load(pexsimtest::sourceDir() + "/etc/appendix_a",
                              pexsimtest::sourceDir() + "/etc/enumtype.def", &error))
        << error;
  }
  const PexSimField* field(int fid) const {
    for (const PexSimField& f : catalog_.fields())
      if (f.fid == fid) return &f;
    return nullptr;
  }
  PexSimCatalog catalog_;
};

TEST_F(CatalogTest, SampleDictionaryGivesEveryFieldItsTypeAndTable) {
  struct Row {
    int line;
    int fid;
    const char* name;
    int kind;
    int length;
    std::vector<uint16_t> values;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, 1,  "PROD_PERM",  1, 5,  {}},
      {__LINE__, 3,  "DSPLY_NAME", 5, 16, {}},
      {__LINE__, 4,  "EXCHANGE",   6, 3,  {0, 1, 2, 3, 4}},
      {__LINE__, 6,  "LAST",       4, 17, {}},
      {__LINE__, 15, "CURRENCY",   6, 5,  {1, 2, 3, 4}},
      {__LINE__, 16, "TRADE_DATE", 3, 11, {}},
      {__LINE__, 18, "TRADE_TIME", 7, 5,  {}},
      {__LINE__, 32, "VOLUME",     1, 15, {}},
      {__LINE__, 35, "QUOTE_TIME", 0, 8,  {}},
      {__LINE__, -2, "ADJ_CLOSE",  4, 17, {}},  // a negative FID, in the slots above the positive ones
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const PexSimField* f = field(r.fid);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, r.name);
    EXPECT_EQ(f->kind, r.kind);
    EXPECT_EQ(f->length, r.length);
    EXPECT_EQ(f->enumValues, r.values);
  }
  EXPECT_EQ(catalog_.fields().size(), 14u);
  EXPECT_EQ(catalog_.fields().back().fid, -2);
  // The hexadecimal text of the sample decodes.
  const qmx::nox::NoxMsg_tline* currency = catalog_.dictionary().Fid2Tline(15);
  ASSERT_NE(currency, nullptr);
  EXPECT_STREQ(catalog_.dictionary().EnumIndex2Value(currency, 4), "JPY");
}

TEST_F(CatalogTest, ImagesAndUpdatesAreValidRecordsOfTheDictionary) {
  qmx::nox::NoxTlineDict dict = catalog_.dictionary();
  for (uint64_t tick : {0u, 1u, 20u, 41u, 1000u}) {
    for (const char* item : {"IBM.N", "EUR=", "A"}) {
      SCOPED_TRACE(std::string(item) + " round " + std::to_string(tick));
      std::string image, update;
      catalog_.image(item, tick, &image);
      catalog_.update(item, tick, &update);
      for (std::string* rec : {&image, &update}) {
        Counting findings;
        qmx::nox::ValidateDetail detail{};
        EXPECT_TRUE(qmx::nox::ValidateTlineBuffer(&(*rec)[0], static_cast<uint32_t>(rec->size()),
                                                  qmx::nox::NOXMSG_VALIDATE_CONTENT, &findings,
                                                  &detail, &dict)
                        .ok());
        EXPECT_EQ(findings.findings, 0) << findings.texts;
      }
      EXPECT_LT(update.size(), image.size());
    }
  }
  // One item looks the same to everyone in one round; rounds move it.
  std::string a, b, c;
  catalog_.update("IBM.N", 5, &a);
  catalog_.update("IBM.N", 5, &b);
  catalog_.update("IBM.N", 6, &c);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(PexSimCatalogLoad, FilesThatCannotServeAreRefusedAndTheLoadedOneStays) {
  qmx::test::TempDir dir;
  std::string bad = dir.path() + "/bad_appendix";
  FILE* f = fopen(bad.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("BROKEN \"NO FID\"\n", f);
  fclose(f);
  std::string enums = pexsimtest::sourceDir() + "/etc/enumtype.def";
  struct Row {
    int line;
    std::string fields;
    const char* text;
  };
  const Row rows[] = {
      {__LINE__, dir.path() + "/missing", "cannot open dictionary file"},
      {__LINE__, dir.path(), "is not a regular file"},
      {__LINE__, bad, "cannot load the dictionary"},
  };
  PexSimCatalog catalog;
  std::string error;
  ASSERT_TRUE(catalog.load(pexsimtest::sourceDir() + "/etc/appendix_a", enums, &error)) << error;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    error.clear();
    EXPECT_FALSE(catalog.load(r.fields, enums, &error));
    EXPECT_NE(error.find(r.text), std::string::npos) << error;
    EXPECT_EQ(catalog.fields().size(), 14u) << "a failed load keeps what was loaded";
  }
}

TEST(PexSimService, ParsesNamesAndItemLists) {
  struct Row {
    int line;
    const char* text;
    bool ok;
    const char* name;
    std::vector<std::string> items;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "IDN",               true,  "IDN",  {"*"}},          // no list: any item
      {__LINE__, "IDN:A,B.C,EUR=",    true,  "IDN",  {"A", "B.C", "EUR="}},
      {__LINE__, "NEWS:*",            true,  "NEWS", {"*"}},
      {__LINE__, "",                  false, "",     {}},             // no name
      {__LINE__, ":A",                false, "",     {}},
      {__LINE__, "IDN:A,,B",          false, "",     {}},             // empty item
      {__LINE__, "IDN:",              false, "",     {}},
      {__LINE__, "ABCDEFGHIJKLMNOPQRSTUVWXY", false, "", {}},         // 25 characters
      {__LINE__, "ABCDEFGHIJKLMNOPQRSTUVWX",  true,  "ABCDEFGHIJKLMNOPQRSTUVWX", {"*"}},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    PexSimService s;
    std::string error;
    ASSERT_EQ(qmx::pexsim::pexsimParseService(r.text, &s, &error), r.ok) << error;
    if (!r.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(s.name, r.name);
    EXPECT_EQ(s.items, r.items);
  }
  PexSimService some{"IDN", {"A", "B"}}, any{"X", {"*"}};
  EXPECT_TRUE(some.serves("A"));
  EXPECT_FALSE(some.serves("C"));
  EXPECT_TRUE(any.serves("whatever"));
}

}  // namespace
