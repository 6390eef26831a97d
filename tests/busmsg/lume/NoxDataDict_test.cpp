// LUME data dictionary: file loading, lookups, printing and handles.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "busbase/NoxFlatApi.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busrt_test_util.h"
#include "lume_test_util.h"
#include "support/TempDir.h"

using namespace qmx::nox;

using busrt_test::SinkCapture;
using lume_test::dictFileText;
using lume_test::FieldDef;
using lume_test::MemDict;

namespace {

std::string printed(const NoxDataDict& d) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&buf, &len);
  EXPECT_EQ(d.PrintDataDictionary(fp), NoxMsg_OK);
  // The stream has to be closed before buf and len are read, since they are only brought up to
  // date by a flush or close. The buffer then belongs to the caller and is released with free.
  fclose(fp);
  std::string s(buf, len);
  free(buf);
  return s;
}

class LumeDictFile : public qmx::test::TempDirTest {};

TEST_F(LumeDictFile, LoadsEntriesWithEveryAttribute) {
  // The HEX entry is written out as text because its point is the spelling of the numbers, with
  // prefixes in the file itself.
  std::string path = tmp_.write("dict", dictFileText({{"BID", 3, wqt_grocery, 9},
                                                      {"NAME", 0x10, wqt_string, 20},
                                                      {"NEWS", 40, wqt_opaque, 80, true}}) +
                                            "HEX { CLASS_ID 0x20; DATA_TYPE 020; DATA_SIZE 4; }\n");
  NoxDataDict d;
  SinkCapture cap;
  ASSERT_EQ(d.ReadDataDictionary(path.c_str()), NoxMsg_OK);
  EXPECT_EQ(cap.out(), "");

  const NoxMsg_dict* bid = d.Fid2Dict(3);
  ASSERT_NE(bid, nullptr);
  EXPECT_STREQ(bid->name, "BID");
  EXPECT_EQ(bid->type, wqt_grocery);
  EXPECT_EQ(bid->size, 9);
  EXPECT_FALSE(bid->isPartial());
  // The ending null is counted: 3 letters give 4. That is also why the word below holds 5 for
  // NEWS.
  EXPECT_EQ(bid->nameLength(), 4u);

  const NoxMsg_dict* news = d.Fid2Dict(40);
  ASSERT_NE(news, nullptr);
  EXPECT_TRUE(news->isPartial());
  // The message word: size, type, partial flag, name length.
  EXPECT_EQ(news->word(), 80u | (wqt_opaque << 16) | (1u << 24) | (5u << 25));

  // Integers take any base prefix: 0x20 is 32, 020 is 16 (octal).
  const NoxMsg_dict* h = d.Fid2Dict(32);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->type, wqt_sdate);
  EXPECT_EQ(d.Fid2Dict(16), d.Fname2Dict("NAME"));
}

TEST_F(LumeDictFile, RangeChecksReportAndSkipBadEntries) {
  struct Case {
    const char* body;  // children of the group
    const char* report;
  };
  // The rows sit on both sides of each limit: 16383 for the identifier, 21 for the type and 16384
  // for the size. An identifier that is missing counts as 0 and gets the same report as an
  // explicit 0.
  const Case cases[] = {
      {"CLASS_ID 16383; DATA_TYPE 1; DATA_SIZE 4;", ""},
      {"CLASS_ID 16384; DATA_TYPE 1; DATA_SIZE 4;",
       "\nF: Specified fid 16384 not between 1 and 16383\n"},
      {"CLASS_ID 0; DATA_TYPE 1; DATA_SIZE 4;", "\nF: Specified fid 0 not between 1 and 16383\n"},
      {"DATA_TYPE 1; DATA_SIZE 4;", "\nF: Specified fid 0 not between 1 and 16383\n"},
      {"CLASS_ID 5; DATA_TYPE 21; DATA_SIZE 4;", ""},
      {"CLASS_ID 5; DATA_TYPE 22; DATA_SIZE 4;", "\nF: Specified ftype 22 not between 1 and 21\n"},
      {"CLASS_ID 5; DATA_TYPE 0; DATA_SIZE 4;", "\nF: Specified ftype 0 not between 1 and 21\n"},
      {"CLASS_ID 5; DATA_TYPE 1; DATA_SIZE 16384;", ""},
      {"CLASS_ID 5; DATA_TYPE 1; DATA_SIZE 16385;",
       "\nF: Specified fsize 16385 not between 1 and 16384\n"},
      {"CLASS_ID 5; DATA_TYPE 1; DATA_SIZE 0;", "\nF: Specified fsize 0 not between 1 and 16384\n"},
      // The identifier is checked first.
      {"CLASS_ID 0; DATA_TYPE 0; DATA_SIZE 0;", "\nF: Specified fid 0 not between 1 and 16383\n"},
      // Not a primitive: skipped without a word, and not counted as bad.
      {"CLASS_ID 0; DATA_TYPE 0; IS_PRIMITIVE F;", ""},
      {"CLASS_ID 0; DATA_TYPE 0; IS_PRIMITIVE no;", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string path =
        tmp_.write("dict", std::string("GOOD { CLASS_ID 1; DATA_TYPE 2; DATA_SIZE 8; }\n") +
                               "F { " + c.body + " }\n");
    // A new dictionary for each row, since a loaded one refuses a second file.
    NoxDataDict d;
    SinkCapture cap;
    NoxMsg_error r = d.ReadDataDictionary(path.c_str());
    EXPECT_EQ(cap.out(), c.report);
    // One bad entry makes the whole load return an error, although the entries that passed are
    // kept. A caller can't take this result to mean that the dictionary is empty.
    EXPECT_EQ(r, *c.report ? NoxMsg_FileUnreadable : NoxMsg_OK);
    EXPECT_NE(d.Fid2Dict(1), nullptr) << "good entries stay loaded";
    // F must be present exactly when it was neither reported nor marked as not primitive.
    EXPECT_EQ(d.Fname2Dict("F") != nullptr, *c.report == 0 && !strstr(c.body, "IS_PRIMITIVE"));
  }
}

TEST_F(LumeDictFile, LaterEntryWithSameIdentifierReplacesEarlier) {
  std::string path =
      tmp_.write("dict", dictFileText({{"OLD", 7, wqt_integer, 4}, {"NEW", 7, wqt_string, 10}}));
  NoxDataDict d;
  ASSERT_EQ(d.ReadDataDictionary(path.c_str()), NoxMsg_OK);
  EXPECT_STREQ(d.Fid2Dict(7)->name, "NEW");
  // The replaced entry has to vanish from the lookup by name as well, or OLD would lead to an
  // entry that identifier 7 no longer gives.
  EXPECT_EQ(d.Fname2Dict("OLD"), nullptr);
}

TEST_F(LumeDictFile, RefusesToLoadOverALoadedDictionaryAndBadArguments) {
  std::string a = tmp_.write("a", dictFileText({{"A", 1, wqt_integer, 4}}));
  std::string b = tmp_.write("b", dictFileText({{"B", 2, wqt_integer, 4}}));
  // The two failed calls come first on purpose of order: they must leave the dictionary empty, or
  // the load of a after them would be refused.
  NoxDataDict d;
  EXPECT_EQ(d.ReadDataDictionary(nullptr), NoxMsg_BadArgument);
  {
    SinkCapture cap;
    EXPECT_EQ(d.ReadDataDictionary(tmp_.file("missing").c_str()), NoxMsg_FileUnreadable);
  }
  ASSERT_EQ(d.ReadDataDictionary(a.c_str()), NoxMsg_OK);
  // The refusal leaves the first contents untouched: identifier 1 is still there and nothing from
  // b was added.
  EXPECT_EQ(d.ReadDataDictionary(b.c_str()), NoxMsg_DictLoaded);
  EXPECT_NE(d.Fid2Dict(1), nullptr);
  EXPECT_EQ(d.Fid2Dict(2), nullptr);

  // Emptied first, the dictionary loads again.
  d.SetDataDictionary(nullptr, 0);
  EXPECT_TRUE(d.IsEmpty());
  ASSERT_EQ(d.ReadDataDictionary(b.c_str()), NoxMsg_OK);
  EXPECT_EQ(d.Fid2Dict(1), nullptr);
  EXPECT_STREQ(d.Fname2Dict("B")->name, "B");
}

TEST_F(LumeDictFile, TooManyTopLevelTokensIsRefused) {
  std::string text;
  // One entry more than the limit of 16383. The entries also lack a type and a size, yet only the
  // count is reported, so it is checked before the entries themselves.
  for (int i = 1; i <= 16384; ++i) text += "F" + std::to_string(i) + " { CLASS_ID 1; }\n";
  std::string path = tmp_.write("big", text);
  NoxDataDict d;
  SinkCapture cap;
  EXPECT_EQ(d.ReadDataDictionary(path.c_str()), NoxMsg_FileUnreadable);
  EXPECT_EQ(cap.out(), "\nMore than 16383 tokens (16384) found in " + path + "\n");
  EXPECT_TRUE(d.IsEmpty());
}

TEST(LumeDict, LookupsRefuseWhatIsNotThere) {
  MemDict a({{"ALPHA", 2, wqt_integer, 4}, {"BETA", 9, wqt_string, 8}});
  MemDict b({{"ALPHA", 2, wqt_integer, 4}});
  const NoxDataDict& d = a.dict;
  EXPECT_EQ(d.Fid2Dict(0), nullptr);
  EXPECT_EQ(d.Fid2Dict(5), nullptr) << "unused identifier";
  EXPECT_EQ(d.Fid2Dict(10), nullptr) << "above the highest";
  // Cut down to 16 bits this would be 2, the identifier of ALPHA, so the range must be checked on
  // the full value.
  EXPECT_EQ(d.Fid2Dict(0x10000 + 2), nullptr);
  EXPECT_EQ(d.Fname2Dict(nullptr), nullptr);
  EXPECT_EQ(d.Fname2Dict("alpha"), nullptr) << "case-sensitive";
  EXPECT_EQ(d.Fname2Dict("ALPH"), nullptr);
  EXPECT_EQ(d.Fname2Dict("ZULU"), nullptr);
  ASSERT_NE(d.Fname2Dict("BETA"), nullptr);
  EXPECT_EQ(d.Dict2Fid(d.Fname2Dict("BETA")), 9u);
  EXPECT_EQ(d.Dict2Fid(d.Fname2Dict("ALPHA")), 2u);
  // Same name and identifier in both dictionaries, so only the entry's address can show that it
  // isn't one of d's.
  EXPECT_EQ(d.Dict2Fid(b.dict.Fname2Dict("ALPHA")), 0u) << "entry of another dictionary";
  EXPECT_EQ(d.Dict2Fid(nullptr), 0u);

  NoxDataDict empty;
  EXPECT_EQ(empty.Fname2Dict("ALPHA"), nullptr);
  // Values that can't pass for a result, to show that the failing call resets both outputs. The
  // pointer is never dereferenced.
  NoxMsg_dict* array = reinterpret_cast<NoxMsg_dict*>(1);
  uint16_t highest = 7;
  EXPECT_EQ(empty.GetDataDictionary(array, highest), NoxMsg_NotFound);
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(highest, 0);
  EXPECT_EQ(d.GetDataDictionary(array, highest), NoxMsg_OK);
  // The highest identifier, not the number of entries, which is 2.
  EXPECT_EQ(highest, 9);
}

TEST(LumeDict, NameIndexFindsEveryNameOfALargeDictionary) {
  std::vector<FieldDef> defs;
  std::vector<std::string> names;
  names.reserve(5000);
  // 7919 shares no factor with 100000, so the 5000 names are all different. A repeated name would
  // make the expected identifier ambiguous.
  for (int i = 0; i < 5000; ++i) names.push_back("FLD_" + std::to_string((i * 7919) % 100000));
  // Runs after names is complete, since adding to it could invalidate the c_str() pointers.
  // Identifiers go up in threes to 14998, inside the allowed range.
  for (int i = 0; i < 5000; ++i) defs.push_back({names[i].c_str(), 1 + i * 3, wqt_integer, 4});
  MemDict m(defs);
  for (int i = 0; i < 5000; ++i) {
    const NoxMsg_dict* e = m.dict.Fname2Dict(names[i].c_str());
    ASSERT_NE(e, nullptr) << names[i];
    EXPECT_EQ(m.dict.Dict2Fid(e), static_cast<uint32_t>(1 + i * 3));
  }
}

TEST(LumeDict, PrintShowsGapsAndEntries) {
  // Identifiers 1 to 4 are a gap of four, printed as its first and last line with dots between.
  // The gap of two in the second dictionary is printed in full.
  MemDict m({{"FIVE", 5, wqt_integer, 4}, {"SIX", 6, wqt_grocery, 9, true}});
  EXPECT_EQ(printed(m.dict),
            "  [    1] = <empty>\n"
            "    ...\n"
            "  [    4] = <empty>\n"
            "  [    5] = s=   4, t= 1, p=F, n=FIVE\n"
            "  [    6] = s=   9, t=15, p=T, n=SIX\n");

  MemDict gaps({{"TWO", 2, wqt_integer, 4}, {"FIVE", 5, wqt_integer, 4}});
  EXPECT_EQ(printed(gaps.dict),
            "  [    1] = <empty>\n"
            "  [    2] = s=   4, t= 1, p=F, n=TWO\n"
            "  [    3] = <empty>\n"
            "  [    4] = <empty>\n"
            "  [    5] = s=   4, t= 1, p=F, n=FIVE\n");

  NoxDataDict empty;
  // The stream is valid here, so the error comes from the dictionary having no entries.
  EXPECT_EQ(empty.PrintDataDictionary(stdout), NoxMsg_NoMemory);
  EXPECT_EQ(m.dict.PrintDataDictionary(nullptr), NoxMsg_BadArgument);
}

TEST(LumeDict, HandlesShareOneDictionary) {
  NoxDataDict* a = new NoxDataDict;
  MemDict m({{"X", 1, wqt_integer, 4}});
  *a = m.dict;
  EXPECT_EQ(a->impl, m.dict.impl);
  // One count for a and one for m. Copying a handle shares the entries and doesn't duplicate them.
  EXPECT_EQ(a->impl->refCount, 2u);
  {
    NoxDataDict copy(*a);
    EXPECT_EQ(copy.impl->refCount, 3u);
    EXPECT_STREQ(copy.Fid2Dict(1)->name, "X");
  }
  EXPECT_EQ(a->impl->refCount, 2u);

  // Assigning a handle to itself keeps it attached to its dictionary.
  NoxDataDict only;
  DataDictImpl* before = only.impl;
  NoxDataDict& self = only;
  // The handle holds the only reference. An assignment that let go of the old dictionary before
  // taking the new one would destroy it here, so the count must still be 1 afterwards.
  only = self;
  EXPECT_EQ(only.impl, before);
  EXPECT_EQ(only.impl->refCount, 1u);
  EXPECT_TRUE(only.IsEmpty());

  delete a;
  EXPECT_EQ(m.dict.impl->refCount, 1u);
}

TEST(LumeDict, GlobalDictionaryIsOneHandle) {
  NoxDataDict* g = NoxMsgP::GetGlobalDataDictionary();
  ASSERT_NE(g, nullptr);
  // Compares the handle's address, not just its contents: repeated calls and DefaultDataDict must
  // give the same object, so a dictionary loaded through one is seen through the other.
  EXPECT_EQ(NoxMsgP::GetGlobalDataDictionary(), g);
  EXPECT_EQ(NoxMsgP::DefaultDataDict(), g);
}

}  // namespace
