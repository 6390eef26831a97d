// Cache configuration, activation, the cache's own dictionary built from the
// sample LUME and Tline dictionaries and record file, and the field-list
// registry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bus/cache/CacheInternal.h"
#include "bus/cache/NoxCache.h"
#include "cache_test_util.h"

using namespace cache_test;

namespace {

// The text goes through a real temporary file because ReadFile takes a path. A failed read is an
// EXPECT, so it is reported but the calling test runs on with whatever `f` holds.
void parse(NoxCfile& f, CacheEnv& env, const std::string& text) {
  EXPECT_TRUE(f.ReadFile(env.tmp.write("cfg", text).c_str(), nullptr));
}

TEST(NoxCachePrime, FindPrimeNumberTable) {
  // Each pair is an input and the smallest prime not below it: 90 gives 97 because 91 is 7 * 13,
  // while 97 gives itself. 9 and 5041 are squares of primes (3 and 71), so a divisor search that
  // stops one short of the square root would wrongly return them unchanged. 0 and 1 go up to 2.
  const uint32_t cases[][2] = {{0, 2},     {1, 2},       {2, 2},       {4, 5},
                               {100, 101}, {3047, 3049}, {2048, 2053}, {5041, 5051},
                               {97, 97},   {90, 97},     {3, 3},       {9, 11}};
  for (const auto& c : cases) EXPECT_EQ(napi_find_prime_num(c[0]), c[1]) << c[0];
}

TEST(NoxCacheHash, StringHashShiftsWrapAndStayBelowTwoToThe31) {
  // h ^= b << s with s stepping 0, 5, 10, 15, 20, then 2 (20 + 5 > 23).
  const char* text = "ABCDEF";
  // The first two letters give 0x41 ^ (0x42 << 5) = 0x41 ^ 0x840 = 0x801, and the sixth is shifted
  // by 20 - 18 = 2. The largest term here, 'E' << 20, is far below bit 31, so the mask in the
  // comparison changes nothing for this text.
  uint32_t expect = 0;
  const uint32_t shifts[] = {0, 5, 10, 15, 20, 2};
  for (int i = 0; i < 6; ++i) expect ^= static_cast<uint32_t>(text[i]) << shifts[i];
  EXPECT_EQ(Nox_StringHash(text), expect & 0x7FFFFFFF);
  EXPECT_EQ(Nox_StringHash(""), 0u);
  EXPECT_LT(Nox_StringHash("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"), 0x80000000u);
}

// The hash of texts of every length up to 80 (past three rounds of the
// shifts) against the rule itself, byte by byte; the tag comes from the same
// pass whichever way it is asked for.
TEST(NoxCacheHash, StringHashOfLongTextsFollowsTheRule) {
  std::string text;
  // The text grows at the end of the body, so pass n checks a text of exactly n bytes, starting
  // with none at all.
  for (int n = 0; n <= 80; ++n) {
    uint32_t expect = 0, s = 0;
    // The bytes are read as unsigned char on purpose. Where char is signed, a byte such as 0x80
    // would widen to 0xFFFFFF80 and flip high bits that the rule leaves alone.
    for (unsigned char b : text) {
      expect ^= static_cast<uint32_t>(b) << s;
      // The shift stays within 0 to 23: 20 goes to 2, 22 to 4, but 18 goes to 23 since 18 + 5 is
      // not above 23. The first 24 bytes therefore use 24 different shifts, and 23 is followed by
      // 5, so shift 0 belongs to the first byte alone.
      s = s + 5 > 23 ? s - 18 : s + 5;
    }
    EXPECT_EQ(Nox_StringHash(text.c_str()), expect & 0x7FFFFFFF) << n;
    uint16_t tag = 0;
    EXPECT_EQ(cachep::subjectHashTag(text.c_str(), tag), expect & 0x7FFFFFFF) << n;
    EXPECT_EQ(tag, cachep::subjectTag(text.c_str())) << n;
    // A tag of 0 is ruled out for each of these texts, the empty one included.
    EXPECT_NE(tag, 0) << n;
    // Every third byte lies at 0x80 or above (n = 0 gives 0x80, n = 78 gives 0xCE), which mixes
    // bytes that are negative as signed char with plain letters.
    text += static_cast<char>(n % 3 == 0 ? 0x80 + n : 'A' + n % 26);
  }
}

TEST(NoxCacheConfig, DefaultsAreTracedWithNoLimits) {
  CacheEnv env;
  NoxCache c(4, &env.log, nullptr, nullptr);
  EXPECT_EQ(c.TraceConfig().errCode, 0);
  const std::string t = env.logText();
  for (const char* line :
       {"NoxCache controls:", "  Fid array init          = 2048\n",
        "  Fids hash size          = 3047\n", "  Msgs hash size          = 100003\n",
        "  Tline flist padding     = 200\n", "  Max message size        = <no limit>\n",
        "  Max subject count       = <no limit>\n", "  Max cache size          = <no limit>\n",
        "  Tline as string         = True\n", "  KForm extraction        = False\n",
        "  Group field             = GROUP\n", "  Template hash size      = 79\n",
        "  Template padding size   = 0\n"})
    EXPECT_NE(t.find(line), std::string::npos) << line;
  // Once a limit is set, the trace prints the number itself in place of the <no limit> text.
  c.SetMaxCacheSize(1000);
  env.clearLog();
  c.TraceConfig();
  EXPECT_TRUE(env.logHas("  Max cache size          = 1000\n"));
}

TEST(NoxCacheConfig, SettersApplyTheirMinimumsAndRounding) {
  CacheEnv env;
  NoxCache c(4, &env.log, nullptr, nullptr);
  c.SetFidArrayInit(0);
  c.SetRidArrayIncr(1);
  // The cast makes 4294967291 of -5. The expected 2 shows that the setter treats it as a negative
  // number and raises it to the minimum, instead of taking it as a request for about four billion
  // entries.
  c.SetFlistArrayIncr(static_cast<uint32_t>(-5));
  c.SetNameSpaceIncr(0);
  c.SetFidsHashSize(100);
  EXPECT_EQ(c.fid_array_init, 1u);
  EXPECT_EQ(c.rid_array_incr, 2u);
  EXPECT_EQ(c.flist_array_incr, 2u);
  // Zero is kept here, unlike the three increments and initial sizes above, which are raised to 1
  // or 2.
  EXPECT_EQ(c.name_space_incr, 0u);
  EXPECT_EQ(c.fids_hash_size, 100u);
  // This setter rounds up to a prime by itself, whereas SetFidsHashSize(100) above kept 100. The
  // pairs agree with the table in FindPrimeNumberTable.
  const uint32_t rounding[][2] = {{100, 101}, {2, 2}, {90, 97}};
  for (const auto& r : rounding) {
    c.SetTemplateHashSize(r[0]);
    EXPECT_EQ(c.template_hash_size, r[1]);
  }
  // Range checks answer 1 and keep the value.
  EXPECT_EQ(c.SetMaxCacheSize(0).errCode, 1);
  // 4294967296 is 2^32, one more than 32 bits can hold; the largest accepted limit is 4294967295.
  EXPECT_EQ(c.SetMaxCacheSize(4294967296ULL).errCode, 1);
  EXPECT_EQ(c.SetMaxCacheSize(4294967295ULL).errCode, 0);
  // The accepted numbers are symmetric, -32767 to 32767, the same range that the log line for
  // DEFAULT_FLIST_NUMBER names.
  EXPECT_EQ(c.SetDefaultFlistNo(32768).errCode, 1);
  EXPECT_EQ(c.SetDefaultFlistNo(-32767).errCode, 0);
  EXPECT_EQ(c.default_flist_no, -32767);
  // These two calls pin the edge of the file name's length: 512 characters are refused and 511 are
  // taken. The group field below is refused at 32.
  EXPECT_EQ(c.SetOstrFlistFile(std::string(512, 'a').c_str()).errCode, 1);
  EXPECT_EQ(c.SetOstrFlistFile(std::string(511, 'a').c_str()).errCode, 0);
  EXPECT_EQ(c.SetOstrGroupField(std::string(32, 'g').c_str()).errCode, 1);
  EXPECT_EQ(c.SetOstrGroupField("").errCode, 0);
  EXPECT_STREQ(c.group_field, "GROUP");
  EXPECT_EQ(c.SetOstrFieldFile(nullptr).errCode, 1);
}

TEST(NoxCacheConfig, ReadCfileLimitsAndRanges) {
  CacheEnv env;
  NoxCache c(4, &env.log, nullptr, nullptr);
  // A limit is in place before the read, so the check on max_cache_size below proves that the key
  // replaced it.
  c.SetMaxCacheSize(1000);
  NoxCfile f;
  parse(f, env,
        "CACHE { MAX_CACHE_SIZE 5e9; MAX_MESSAGE_SIZE 0; MAX_SUBJECT_COUNT 7;"
        " FIDS_HASH_SIZE 100; DEFAULT_FLIST_NUMBER 40000; MSG_PADDING_SIZE 64;"
        " OSTR_FLIST_FILE \"$HOME\"; GROUP_FIELD SECT; }");
  EXPECT_EQ(c.ReadCfile(&f, "CACHE").errCode, 0);
  // 5e9 is more than the setter would accept, yet the key does not fail: it ends as 2147483647
  // (2^31 - 1). MAX_MESSAGE_SIZE 0 ends at the same value, so 0 in the file stands for no limit,
  // while SetMaxCacheSize(0) is refused.
  EXPECT_EQ(c.max_cache_size, 2147483647u);
  EXPECT_EQ(c.max_message_size, 2147483647u);
  EXPECT_EQ(c.max_subject_count, 7u);
  EXPECT_EQ(c.fids_hash_size, 101u);  // keys are rounded, setters not
  // A number out of range is logged and skipped. ReadCfile still answered 0 above and the other
  // keys of the group took effect, so a caller learns of the bad key from the log alone.
  EXPECT_EQ(c.default_flist_no, 0);
  EXPECT_EQ(c.msg_padding, 64u);
  EXPECT_STREQ(c.group_field, "SECT");
  EXPECT_STRNE(c.ostr_flist_file, "$HOME");  // environment expanded
  EXPECT_TRUE(
      env.logHas("Invalid DEFAULT_FLIST_NUMBER, 40000 is not in the range of [-32767,32767]"));

  // A file without the key resets a limit set through the setter.
  c.SetMaxCacheSize(1000);
  NoxCfile g;
  parse(g, env, "CACHE { MAX_SUBJECT_COUNT 0; }");
  EXPECT_EQ(c.ReadCfile(&g, "CACHE").errCode, 0);
  EXPECT_EQ(c.max_cache_size, 2147483647u);
  EXPECT_EQ(c.max_subject_count, 2147483647u);

  NoxCfile h;
  // 32 characters are one too many, as with SetOstrGroupField, but the two paths answer
  // differently: the setter gives 1, the file gives 19. Unlike a number out of range, this makes
  // ReadCfile fail.
  parse(h, env, "CACHE { GROUP_FIELD " + std::string(32, 'x') + "; }");
  EXPECT_EQ(c.ReadCfile(&h, "CACHE").errCode, 19);
  EXPECT_TRUE(env.logHas("GROUP parameter is overflow."));
  EXPECT_EQ(c.ReadCfile(nullptr, nullptr).errCode, 1);
  EXPECT_EQ(c.ReadCfile(&h, "NO_SUCH").errCode, 1);
}

TEST(NoxCacheConfig, ActiveCacheReadsOnlyTheSecondGroupAndFreezesSetters) {
  CacheEnv env;
  NoxCache* c = env.make();
  ASSERT_EQ(c->Activate(0, &env.records).errCode, 0);
  // Activation is a one-time step: a second call on an active cache answers 11, the same code that
  // the frozen setters below give.
  EXPECT_EQ(c->Activate(0, &env.records).errCode, 11);
  NoxCfile f;
  // One key from each group: FID_ARRAY_INIT is passed over on an active cache and
  // MAX_SUBJECT_COUNT is applied. The read answers 0 either way, so the ignored key gives no
  // error.
  parse(f, env, "CACHE { FID_ARRAY_INIT 9; MAX_SUBJECT_COUNT 3; }");
  EXPECT_EQ(c->ReadCfile(&f, "CACHE").errCode, 0);
  EXPECT_EQ(c->fid_array_init, 2048u);
  EXPECT_EQ(c->max_subject_count, 3u);
  // The lambdas capture nothing and so convert to plain function pointers, which lets setters with
  // different parameter types share one table.
  struct Frozen {
    const char* name;
    NoxErr (*set)(NoxCache*);
  } frozen[] = {
      {"FidArrayInit", [](NoxCache* x) { return x->SetFidArrayInit(5); }},
      {"MsgsHashSize", [](NoxCache* x) { return x->SetMsgsHashSize(5); }},
      {"TemplateHashSize", [](NoxCache* x) { return x->SetTemplateHashSize(5); }},
      {"TlineAsString", [](NoxCache* x) { return x->SetTlineAsString(0); }},
      {"KeepDeltaFids", [](NoxCache* x) { return x->SetKeepDeltaFids(0); }},
      {"DeltaProcessing", [](NoxCache* x) { return x->SetDeltaProcessing(1); }},
      {"OstrFlistFile", [](NoxCache* x) { return x->SetOstrFlistFile("x"); }},
      {"DataDictionary", [](NoxCache* x) { return x->SetDataDictionary(nullptr); }},
  };
  for (const Frozen& fr : frozen) EXPECT_EQ(fr.set(c).errCode, 11) << fr.name;
  // An answer of 11 alone would not prove that the setter left the value untouched, so a few of
  // the fields are read back.
  EXPECT_EQ(c->msgs_hash_size, 100003u);
  EXPECT_EQ(c->keep_delta_fids, 1);
  EXPECT_EQ(c->delta_processing, 0);
  EXPECT_STREQ(c->ostr_flist_file, "");
  // The always-settable ones still work.
  EXPECT_EQ(c->SetMaxSubjectCount(9).errCode, 0);
  EXPECT_EQ(c->AllowKFormExtraction(1).errCode, 0);
}

TEST(NoxCacheActivate, RefusalsLeaveTheCacheInactive) {
  CacheEnv env;
  NoxCache* small = env.make();
  // The small limit is not refused when it is set but when Activate runs, which then answers 12.
  small->SetMaxCacheSize(1000);
  EXPECT_EQ(small->Activate(0, &env.records).errCode, 12);
  EXPECT_FALSE(small->Active());
  // A corrected setting lets the same cache activate.
  small->SetMaxCacheSize(4294967295ULL);
  // The second try uses the same object, so a failed Activate must leave no half-built state that
  // would make a later one fail.
  EXPECT_EQ(small->Activate(0, &env.records).errCode, 0);
  EXPECT_TRUE(small->Active());

  NoxCache* tmpl = env.make();
  // Static templates are built from the field-list file, so switching them on without naming one
  // makes Activate fail with 1.
  tmpl->SetStaticTlineTemplate(1);
  EXPECT_EQ(tmpl->Activate(0, nullptr).errCode, 1);
  EXPECT_TRUE(env.logHas("OSTR_FLIST_FILE parameter is not specified.\nBlank is not allowed"));
  EXPECT_FALSE(tmpl->Active());
}

TEST(NoxCacheDictionary, FieldsComeFromBothDictionaries) {
  CacheEnv env;
  NoxCache* c = env.make();
  ASSERT_EQ(c->Activate(0, &env.records).errCode, 0);
  // LAST is a LUME grocery (REAL 8 + 1-byte hint) and a Tline price kept as
  // 17 characters: two entries sharing one name, the newer found first.
  NoxCacheFid* tl = c->GetFidByName(0, "LAST", nullptr);
  ASSERT_NE(tl, nullptr);
  // The third argument is the entry to continue after. Passing the previous result walks through
  // all entries of one name until nullptr comes back, as it does after the LUME entry below.
  NoxCacheFid* lume = c->GetFidByName(0, "LAST", tl);
  ASSERT_NE(lume, nullptr);
  EXPECT_STREQ(c->Name(tl->name), c->Name(lume->name));
  EXPECT_EQ(tl->tline_fid, 6);
  EXPECT_EQ(tl->type, NOXMSG_STRING);
  EXPECT_EQ(tl->size, 17u);
  EXPECT_EQ(lume->lume_fid, 6);
  EXPECT_EQ(lume->type, NOXMSG_REAL);
  EXPECT_EQ(lume->size, 8u);
  EXPECT_EQ(lume->hint_size, 1u);
  EXPECT_EQ(c->GetFidByName(0, "LAST", lume), nullptr);
  // A null name is answered with nullptr like a name that is not found, but it also leaves 12 in
  // the cache's `error`, which tells the two apart.
  EXPECT_EQ(c->GetFidByName(0, nullptr, nullptr), nullptr);
  EXPECT_EQ(c->error.errCode, 12);

  // The negative Tline id sits after the positive ones: 50 + 2.
  EXPECT_EQ(c->tline_map_pos, 50);
  EXPECT_EQ(c->TlineMapIndex(-2), 52u);
  ASSERT_NE(c->TlineFid(-2), nullptr);
  EXPECT_STREQ(c->Name(c->TlineFid(-2)->name), "ADJ_CLOSE");
  // -3 would map to index 53. An id without a dictionary entry has to give nullptr, so callers
  // must test the result before using it.
  EXPECT_EQ(c->TlineFid(-3), nullptr);
  // String-form widths: integers and dates from the length column.
  EXPECT_EQ(c->TlineFid(32)->size, 15u);
  EXPECT_EQ(c->TlineFid(16)->size, 11u);
  // The partial LUME field travels with offset and length.
  EXPECT_EQ(c->LumeFid(70)->type, NOXMSG_PARTIAL);
  EXPECT_EQ(c->LumeFid(80)->type, NOXMSG_BOOLEAN);
  EXPECT_EQ(c->LumeFid(4003)->type, NOXMSG_UINT);

  // Records in file order with their field lists and sizes (one mark byte
  // per field: keep-delta-fids is on).
  NoxCacheRid* quote = c->GetRidByName(nullptr, "QUOTE");
  ASSERT_NE(quote, nullptr);
  EXPECT_EQ(quote->id, 1);
  EXPECT_EQ(quote->num_fields, 6);
  // The terms are 3 + 3 + 5 + 17 + 9 + 5 = 42 bytes. With keep-delta-fids off the six mark bytes
  // would not belong in this sum.
  EXPECT_EQ(quote->size, (1 + 2) + (1 + 2) + (1 + 4) + (1 + 16) + (1 + 8) + (1 + 4));
  // The first three slots take 3 + 3 + 5 = 11 bytes, so the fourth slot starts at 11. The offset
  // is that of the slot, with its mark byte, not of the value behind it.
  EXPECT_EQ(c->flist_array[quote->first + 3].offset, 11);
  // lume_rid_map is indexed by class id and holds a position in the record array, so it must agree
  // with what a search by name finds.
  EXPECT_EQ(c->lume_rid_map[2], c->RidIndex(c->GetRidByName(nullptr, "TRADE")));
}

TEST(NoxCacheDictionary, BinaryFormSizesNumbersWithAHintByte) {
  CacheEnv env;
  EngineOptions o;
  // With the string form off, LAST becomes an 8-byte REAL plus a hint byte instead of the 17
  // characters seen in the test above. The option has to be set before the cache is activated.
  o.tlineAsString = 0;
  NoxCache* c = env.make(o);
  // The record file is optional: activation succeeds without one and the field dictionary is still
  // built.
  ASSERT_EQ(c->Activate(0, nullptr).errCode, 0);
  NoxCacheFid* last = c->TlineFid(6);
  EXPECT_EQ(last->type, NOXMSG_REAL);
  EXPECT_EQ(last->size, 8u);
  EXPECT_EQ(last->hint_size, 1u);
  NoxCacheFid* perm = c->TlineFid(1);  // INTEGER of 5 characters
  EXPECT_EQ(perm->type, NOXMSG_INT);
  EXPECT_EQ(perm->hint_size, 1u);
  EXPECT_EQ(c->TlineFid(32)->type, NOXMSG_REAL);  // 15 characters: a double
  EXPECT_EQ(c->TlineFid(3)->hint_size, 0u);
}

TEST(NoxCacheDictionary, RecordFileErrorsFailActivation) {
  CacheEnv env;
  // Each text is a well-formed file whose content is wrong: a class id of 0 or above 65535, a
  // field missing from the LUME dictionary, or an id used twice.
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {"R0 { CLASS_ID 0; FIELDS { { FIELD_CLASS_NAME BID; } } }",
       "Record name R0 has incorrect\nCLASS_ID token (0)"},
      {"R7 { CLASS_ID 70000; FIELDS { { FIELD_CLASS_NAME BID; } } }",
       "Record name R7 has incorrect\nCLASS_ID token (70000)"},
      {"RX { CLASS_ID 9; FIELDS { { FIELD_CLASS_NAME NOPE; } } }",
       "LUME record (9,RX)\nreferences field name NOPE which\ncan not be found in LUME field "
       "dictionary."},
      {"A { CLASS_ID 9; FIELDS { { FIELD_CLASS_NAME BID; } } }\nB { CLASS_ID 9; FIELDS { { "
       "FIELD_CLASS_NAME ASK; } } }",
       "LUME record id (9,B) is multiply defined."},
  };
  for (const Case& k : cases) {
    NoxCfile f;
    // The read itself must succeed, so that the failure below belongs to Activate and not to the
    // parser.
    ASSERT_TRUE(f.ReadFile(env.tmp.write("rec.cf", k.text).c_str(), nullptr));
    // Each case gets its own cache. The log is not cleared between cases, which works because the
    // expected lines differ from one another.
    NoxCache* c = env.make();
    EXPECT_EQ(c->Activate(0, &f).errCode, 1) << k.text;
    EXPECT_TRUE(env.logHas(k.line)) << k.line;
    EXPECT_FALSE(c->Active());
  }
}

TEST(NoxCacheDictionary, ClassIdsAbove32767AreFound) {
  CacheEnv env;
  NoxCfile f;
  ASSERT_TRUE(f.ReadFile(
      env.tmp.write("rec.cf", "BIG { CLASS_ID 65535; FIELDS { { FIELD_CLASS_NAME BID; } } }")
          .c_str(),
      nullptr));
  NoxCache* c = env.make();
  ASSERT_EQ(c->Activate(0, &f).errCode, 0);
  // The map is indexed directly by class id, so its length is the highest id plus one, 65535 + 1.
  // In a signed 16-bit variable this id would turn into -1.
  ASSERT_EQ(c->lume_rid_map_count, 65536u);
  NoxCacheRid* r = c->Rid(c->lume_rid_map[65535]);
  EXPECT_STREQ(c->Name(r->NameOffset()), "BIG");
  EXPECT_EQ(r->id, 65535);
}

TEST(NoxCacheMemory, UsageRowsAddUpToTheCounter) {
  CacheEnv env;
  NoxCache* c = env.make();
  NoxMsg m;
  EXPECT_EQ(c->GetMemoryUsage(&m).errCode, 1);  // inactive: message untouched
  // The comparison with a freshly built message shows that the refused call added nothing to `m`.
  EXPECT_EQ(m.PackSize(nullptr), NoxMsg().PackSize(nullptr));
  ASSERT_EQ(c->Activate(0, &env.records).errCode, 0);
  ASSERT_EQ(c->GetMemoryUsage(&m).errCode, 0);
  uint64_t total = 0;
  for (const char* row :
       {"Fid array", "Rid array", "Flist array", "Name space", "Fids hash", "Msgs hash",
        "LUME dict", "Tline dict", "Extend data", "OSTR array", "Item Template", "Msg cache"}) {
    NoxField f;
    // The rows are fields inside a nested message named CACHE, hence the dotted path.
    ASSERT_EQ(m.Get((std::string("CACHE.") + row).c_str(), f).errCode, 0) << row;
    uint64_t size = 0;
    uint32_t count = 0;
    // Each row carries two numbers: the field's value is the count of entries and its hint is the
    // size of one entry, so a row stands for count * size bytes.
    ASSERT_EQ(f.HintConvert(size).errCode, 0);
    ASSERT_EQ(f.Convert(count).errCode, 0);
    total += uint64_t{count} * size;
    // The message hash is counted at what its buckets take.
    if (std::strcmp(row, "Msgs hash") == 0) {
      EXPECT_EQ(count, c->msg_hash_size);
      EXPECT_EQ(size, sizeof(NoxCacheBucket));
    }
  }
  // The rows must cover everything that cache_size counts. A new table that is added to the
  // counter needs a row in GetMemoryUsage and a name in the list above, or this sum falls short.
  EXPECT_EQ(total, c->cache_size);
}

// --- the field-list registry ---

class RegistryTest : public ::testing::Test {
 protected:
  // The setters have to come before Activate, since an active cache refuses them with 11. The
  // answer of Activate is kept in `result`, which each further call overwrites, so check it before
  // activating another cache.
  NoxCache* activate(const char* flist, const char* fields, uint8_t staticTemplates = 0) {
    NoxCache* c = env.make();
    c->SetOstrFlistFile(flist);
    c->SetOstrFieldFile(fields);
    c->SetStaticTlineTemplate(staticTemplates);
    result = c->Activate(0, &env.records);
    return c;
  }
  CacheEnv env;
  NoxErr result;
};

TEST_F(RegistryTest, FieldListsAndTheirMaps) {
  NoxCache* c = activate(etc("ostrand_flist.cf").c_str(), "");
  ASSERT_EQ(result.errCode, 0);
  NoxFList* r = c->flist;
  ASSERT_EQ(r->count, 2u);
  EXPECT_EQ(r->pos, 100);
  // Positive numbers index the map directly, up to pos = 100, and a negative one sits at pos +
  // |n|. The lowest, -5, lands on 105, so the map needs 106 slots.
  EXPECT_EQ(r->cnt, 106u);
  EXPECT_EQ(r->flist_map[105], 2u);  // -5 sits at pos + 5
  FieldListEntry* trades = r->EntryOf(-5);
  ASSERT_NE(trades, nullptr);
  EXPECT_STREQ(r->Name(trades->record), "TRADE");
  EXPECT_STREQ(r->Name(trades->group), "GROUP");  // the default group
  EXPECT_STREQ(r->Name(r->EntryOf(100)->group), "LISTED");
  // The lookup by record type goes by the LUME class id: QUOTE has id 1 and is the record of field
  // list 100.
  EXPECT_EQ(r->EntryOfRecType(1), r->EntryOf(100));
  // 7 lies inside the map's range but no block defines it, so an unused slot must read as no
  // entry.
  EXPECT_EQ(r->EntryOf(7), nullptr);
  // Control fields from the LUME dictionary; the Tline one has none.
  EXPECT_EQ(r->control[1], 4002);
  EXPECT_EQ(r->control[3], 4005);
  EXPECT_EQ(r->control[5], 0);
}

TEST_F(RegistryTest, BadFieldListBlocksFailTheFile) {
  struct Case {
    const char* block;
    const char* line;
  } cases[] = {
      {"Z { FLIST 0; RECORD QUOTE; SECTOR S; }",
       "Invalid FLIST keyword (0 out of range) for token Z"},
      {"Z { FLIST 40000; RECORD QUOTE; SECTOR S; }",
       "Invalid FLIST keyword (40000 out of range) for token Z"},
      {"Z { RECORD QUOTE; SECTOR S; }", "Missing FLIST keyword for token Z"},
      {"Z { FLIST 3; SECTOR S; }", "Missing RECORD keyword for token Z"},
      {"Z { FLIST 3; RECORD NOPE; SECTOR S; }", "Unknown RECORD (NOPE) for token Z"},
      {"Z { FLIST 3; RECORD QUOTE; }", "Missing SECTOR keyword for token Z"},
  };
  // Every file starts with a good block, so the checks below can tell what a failure in the second
  // block leaves behind. A single bad block fails the whole file with 9.
  for (const Case& k : cases) {
    const std::string path =
        env.tmp.write("fl.cf", std::string("OK { FLIST 7; RECORD TRADE; SECTOR S; }\n") + k.block);
    NoxCache* c = activate(path.c_str(), "");
    EXPECT_EQ(result.errCode, 9) << k.block;
    EXPECT_TRUE(env.logHas(k.line)) << k.line;
    EXPECT_TRUE(env.logHas("Error in reading " + path + ". See log for detail."));
    EXPECT_EQ(c->flist->count, 1u);            // the good block stays
    EXPECT_EQ(c->flist->EntryOf(7), nullptr);  // but no map is built
  }
  activate(env.tmp.file("missing.cf").c_str(), "");
  EXPECT_EQ(result.errCode, 9);
  EXPECT_TRUE(env.logHas("Can't open " + env.tmp.file("missing.cf")));
  // A directory is no field-list file.
  activate(env.tmp.path().c_str(), "");
  EXPECT_EQ(result.errCode, 9);
}

TEST_F(RegistryTest, DuplicateFlistNumbersKeepTheLaterInTheMap) {
  const std::string path = env.tmp.write(
      "fl.cf", "A { FLIST 7; RECORD QUOTE; SECTOR S; }\nB { FLIST 7; RECORD TRADE; SECTOR T; }\n");
  NoxCache* c = activate(path.c_str(), "");
  ASSERT_EQ(result.errCode, 0);
  // Both blocks stay in the entry array, and it is the number map that points at the later one.
  // Info therefore lists two rows for 7 while EntryOf(7) finds TRADE.
  EXPECT_EQ(c->flist->count, 2u);
  EXPECT_STREQ(c->flist->Name(c->flist->EntryOf(7)->record), "TRADE");
  env.clearLog();
  c->flist->Info(c, 1, 1);
  EXPECT_TRUE(env.logHas("[   0] FLIST 7, RECORD QUOTE (1), SECTOR S, GROUP GROUP\n"));
  EXPECT_TRUE(env.logHas("[   1] FLIST 7, RECORD TRADE (2), SECTOR T, GROUP GROUP\n"));
  // Without negative numbers the map ends at the highest positive one: slots 0 to 7, so cnt is 8.
  EXPECT_TRUE(env.logHas("FList map   : pos=7, cnt=8\n"));
}

TEST_F(RegistryTest, NameMatchingWiredPairsAndFieldFileCorrections) {
  NoxCache* c = activate("", etc("ostrand_fields.cf").c_str());
  ASSERT_EQ(result.errCode, 0);
  auto lume = [&](uint32_t id) { return c->LumeFid(id); };
  auto tl = [&](int id) { return c->TlineFid(id); };
  // Name matching links BID both ways.
  EXPECT_EQ(lume(22)->mapped_tline_fid, 22);
  EXPECT_EQ(tl(22)->mapped_lume_fid, 22);
  // The wired pair PROD_CATG -> PROD_PERM.
  EXPECT_EQ(lume(60)->mapped_tline_fid, 1);
  EXPECT_EQ(tl(1)->mapped_lume_fid, 60);
  // LAST is remapped to ADJ_CLOSE in both directions by the field file.
  EXPECT_EQ(lume(6)->mapped_tline_fid, -2);
  // A mapping is stored twice, as a Tline id and as an index into fid_array. A remap has to change
  // both, or the two would lead to different fields.
  EXPECT_EQ(c->fid_array[lume(6)->mapped_tline_index].tline_fid, -2);
  EXPECT_EQ(tl(-2)->mapped_lume_fid, 6);
  // SYS_NAME alone unmaps the LUME side only; FID alone the Tline side only.
  EXPECT_EQ(lume(50)->mapped_tline_fid, 0);
  EXPECT_EQ(tl(50)->mapped_lume_fid, 50);
  EXPECT_EQ(tl(25)->mapped_lume_fid, 0);
  EXPECT_EQ(lume(25)->mapped_tline_fid, 25);
  // REC_STATUS is never linked by name.
  EXPECT_TRUE(env.logHas("Not link SYS_NAME REC_STATUS to any TL_NAME\n"));
  // Compatibility warnings: a 4-byte LUME REAL into a 17-character text is fine,
  // the 8-byte grocery into a 17-character price is fine, INT 4 into 15 fine.
  EXPECT_FALSE(env.logHas("from QF field BID"));
  // A field file can still map REC_STATUS, and with multiple maps off the
  // earlier LUME field mapped to that Tline id is unmapped.
  NoxCache* d = env.make();
  // This needs a second cache, as the first one is already active and its settings can no longer
  // be changed.
  d->SetAllowMultipleMaps(0);
  d->SetOstrFieldFile(env.tmp.write("f.cf", "S { FID 22; SYS_NAME REC_STATUS; }\n").c_str());
  ASSERT_EQ(d->Activate(0, &env.records).errCode, 0);
  EXPECT_EQ(d->LumeFid(4005)->mapped_tline_fid, 22);
  // BID was linked to Tline 22 by name before the field file was applied. Giving 22 to REC_STATUS
  // takes it away from BID, and the log line below reports that.
  EXPECT_EQ(d->LumeFid(22)->mapped_tline_fid, 0);
  EXPECT_TRUE(env.logHas("WARNING: Auto unmap SYS_NAME BID\n"));
}

TEST_F(RegistryTest, BadFieldFileTokens) {
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {"A { FID 0; SYS_NAME BID; }", "Invalid FID keyword (0 out of range) for token A"},
      {"A { LENGTH 3; }", "Missing both FID and SYS_NAME keywords for token A"},
      {"A { FID 999; SYS_NAME BID; }", "No data dictionary for TickerLine 999"},
  };
  for (const Case& k : cases) {
    activate("", env.tmp.write("f.cf", k.text).c_str());
    EXPECT_EQ(result.errCode, 9) << k.text;
    EXPECT_TRUE(env.logHas(k.line)) << k.line;
  }
}

TEST_F(RegistryTest, StaticTemplatesFromLumeRecords) {
  NoxCache* c = activate(etc("ostrand_flist.cf").c_str(), etc("ostrand_fields.cf").c_str(), 1);
  ASSERT_EQ(result.errCode, 0);
  NoxCacheRid* q = c->flist->GetTLineRid(c, 100);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->flags & 1, 1);
  // A template carries the number of its field list, 100, and not the class id of the LUME record
  // it was built from, which is 1 for QUOTE.
  EXPECT_EQ(q->id, 100);
  // QUOTE's DSPLY_NAME, BID and ASK map to Tline fields; the control fields
  // do not. Each slot has its mark byte.
  ASSERT_EQ(q->num_fields, 3);
  // The slots add up to 17 + 18 + 18 = 53 bytes, using the widths of the Tline fields in string
  // form and not those of the LUME fields.
  EXPECT_EQ(q->size, (1 + 16) + (1 + 17) + (1 + 17));
  EXPECT_EQ(c->fid_array[c->flist_array[q->first + 1].fid].tline_fid, 22);
  EXPECT_TRUE(
      env.logHas("Warning: LUME FIELD SEQ_NO (4003) does not map into TL data dictionary\n"));
  // The field list remembers its template as an index into the record array, so the link must lead
  // to the same record that GetTLineRid returned.
  EXPECT_EQ(c->flist->EntryOf(100)->template_rid, c->RidIndex(q));
  // TRADE: LAST goes to ADJ_CLOSE (-2), PROD_CATG to PROD_PERM, VOLUME as is.
  NoxCacheRid* t = c->flist->GetTLineRid(c, -5);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->num_fields, 3);
  // The first slot shows that templates are built after the field file is applied: by name alone
  // LAST would have gone to Tline field 6.
  EXPECT_EQ(c->fid_array[c->flist_array[t->first].fid].tline_fid, -2);
}

TEST_F(RegistryTest, TemplateTextStopsAtTheBufferEnd) {
  NoxCache* c = activate(etc("ostrand_flist.cf").c_str(), "");
  ASSERT_EQ(result.errCode, 0);
  char buf[64];
  // The length works in both directions: it holds the buffer's capacity on entry and the number of
  // bytes written on return.
  uint32_t len = sizeof buf;
  ASSERT_EQ(c->flist->BuildTLineFromLUME(c, 1, 100, buf, len, 1).errCode, 0);
  // The text is joined from pieces because a hex escape takes in every hex digit that follows:
  // "\x1c340" would be one escape and not a byte followed by 340. The result is 28 bytes long and
  // holds field list number 100 and the Tline ids 3, 22 and 25.
  const std::string want = std::string("\x1c") + "340\x1f" + "0\x1dOCG\x1f" + "100\x1f" + "0" +
                           "\x1e" + "3\x1f" + "\x1e" + "22\x1f" + "\x1e" + "25\x1f" + "\x1c";
  EXPECT_EQ(std::string(buf, len), want);
  // One byte short: the build fails and nothing is written past the buffer.
  char small[80];
  std::memset(small, 'Z', sizeof small);
  // The stated capacity is 27 for a text of 28 bytes, while the real array has 80, so a write past
  // the stated end would show as a changed 'Z' from index 27 on.
  uint32_t smallLen = static_cast<uint32_t>(want.size()) - 1;
  EXPECT_NE(c->flist->BuildTLineFromLUME(c, 1, 100, small, smallLen, 1).errCode, 0);
  // A failed build sets the length to 0, so a caller that goes by the length does not take a
  // partial text for a whole one.
  EXPECT_EQ(smallLen, 0u);
  for (size_t i = want.size() - 1; i < sizeof small; ++i) EXPECT_EQ(small[i], 'Z') << i;
  uint32_t none = 64;
  EXPECT_EQ(c->flist->BuildTLineFromLUME(c, 77, 1, buf, none, 1).errCode, 1);
  EXPECT_TRUE(env.logHas("REC_TYPE 77 is not in LUME data dictionary\n"));
}

}  // namespace

namespace {

TEST_F(RegistryTest, CompatibilityRulesOfBothMaps) {
  NoxCache* c = activate("", "");
  ASSERT_EQ(result.errCode, 0);
  // The braces zero everything except the three members that the map checks are given here. The
  // Tline number has to be a real one where the rule looks up its dictionary entry: 999 has none
  // and makes the mapping unsupported.
  auto fid = [](uint8_t type, uint32_t size, int16_t tlineFid) {
    NoxCacheFid f{};
    f.type = type;
    f.size = size;
    f.tline_fid = tlineFid;
    return f;
  };
  // The widths follow from the longest text a number can take. A 4-byte integer needs up to 11
  // characters with its sign, so 5 may lose data and 15 do not; an 8-byte one can need 20, so 15
  // may lose data.
  struct Case {
    const char* name;
    bool qfSource;  // check_qf_map (VOdad source) or check_tl_map (Tline source)
    NoxCacheFid qf, tl;
    int verdict;  // 0 fine, 1 data loss, 2 unsupported
  } cases[] = {
      {"string into narrower text", true, fid(NOXMSG_STRING, 20, 0), fid(NOXMSG_STRING, 16, 3), 1},
      {"string into wide text", true, fid(NOXMSG_STRING, 18, 0), fid(NOXMSG_STRING, 16, 3), 0},
      {"string into enumeration", true, fid(NOXMSG_STRING, 40, 0), fid(NOXMSG_STRING, 3, 4), 0},
      {"string without Tline entry", true, fid(NOXMSG_STRING, 4, 0), fid(NOXMSG_STRING, 16, 999),
       2},
      {"int into 5 characters", true, fid(NOXMSG_INT, 4, 0), fid(NOXMSG_STRING, 5, 1), 1},
      {"int into 15 characters", true, fid(NOXMSG_INT, 4, 0), fid(NOXMSG_STRING, 15, 32), 0},
      {"real into int", true, fid(NOXMSG_REAL, 8, 0), fid(NOXMSG_INT, 8, 1), 1},
      {"opaque into text", true, fid(NOXMSG_OPAQUE, 4, 0), fid(NOXMSG_STRING, 16, 3), 2},
      {"partial into text", true, fid(NOXMSG_PARTIAL, 40, 0), fid(NOXMSG_STRING, 16, 3), 0},
      {"partial into a date", true, fid(NOXMSG_PARTIAL, 40, 0), fid(NOXMSG_STRING, 11, 16), 2},
      {"boolean into int", true, fid(NOXMSG_BOOLEAN, 1, 0), fid(NOXMSG_INT, 4, 1), 0},
      {"text into narrower string", false, fid(NOXMSG_STRING, 16, 0), fid(NOXMSG_STRING, 17, 22),
       1},
      {"8-byte int into 15 characters", false, fid(NOXMSG_STRING, 15, 0), fid(NOXMSG_INT, 8, 32),
       1},
      {"real into partial", false, fid(NOXMSG_PARTIAL, 4, 0), fid(NOXMSG_REAL, 8, 22), 0},
      {"int into array", false, fid(NOXMSG_ARRAY, 4, 0), fid(NOXMSG_INT, 4, 1), 2},
  };
  for (Case& k : cases) {
    // The warnings begin with the same words in every case, so a line left over from an earlier
    // case would satisfy a later check.
    env.clearLog();
    // Both checks take the source field first and the target second, which is why the two
    // arguments change places between them.
    const int r = k.qfSource ? c->flist->check_qf_map(c, &k.qf, &k.tl)
                             : c->flist->check_tl_map(c, &k.tl, &k.qf);
    // The return value is 1 for possible data loss and for an unsupported mapping alike. The log
    // text is what separates verdicts 1 and 2.
    EXPECT_EQ(r, k.verdict != 0 ? 1 : 0) << k.name;
    if (k.verdict == 1)
      EXPECT_TRUE(env.logHas("WARNING: possible data loss for mapping\nfrom ")) << k.name;
    if (k.verdict == 2) EXPECT_TRUE(env.logHas("WARNING: unsupport mapping\nfrom ")) << k.name;
  }
}

}  // namespace
