// The entitlement decision over a private instance whose permission records
// are filled by hand: one row per step and outcome, then page subjects,
// groups, expressions, traversal, views and the service summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bus/entitlement/Ea.h"

namespace {

int gDummySession;

struct Agent : ::testing::Test {
  _Ea_Lib_struct* lib = nullptr;
  _Ea_Cache_struct* cache = nullptr;

  void SetUp() override {
    ASSERT_EQ(
        Ea_LibCreate(&lib, EA_PROPERTY_PRIVATE_FLAG, 1, EA_PROPERTY_USE_QZ, &gDummySession, 0),
        EA_OK);
    lib->configReceived = 1;
    lib->level = 0;
    ASSERT_EQ(Ea_CacheEntitlements(lib, &cache, "alice", 0), EA_OK);
    NOX_within_publish_subscribe = 0;
  }
  void TearDown() override {
    if (cache) Ea_CacheEntitlementsDestroy(&cache, 0);
    if (lib) EXPECT_EQ(Ea_LibDestroy(&lib, 0), EA_OK);
  }
  // Adds to the named record (newest first), as a received list would.
  void add(const char* record, unsigned char action, const char* method, const char* service,
           const char* subject, const char* expr = "") {
    _Ea_Record_struct* r = _Ea_Record_Find(lib, record);
    ASSERT_NE(r, nullptr) << record;
    ASSERT_EQ(_Ea_Entitlement_Add(r, &action, method, service, subject, expr), EA_OK) << subject;
  }
  int check(const char* method, const char* service, const char* subject) {
    return Ea_IsEntitled(cache, method, service, subject, 0);
  }
};

TEST_F(Agent, ChainIsUserThenSystemRecord) {
  ASSERT_NE(cache->records, nullptr);
  EXPECT_STREQ(cache->records->name, "alice");
  ASSERT_NE(cache->records->next, nullptr);
  EXPECT_STREQ(cache->records->next->name, "+");
  _Ea_Cache_struct* second = nullptr;
  ASSERT_EQ(Ea_CacheEntitlements(lib, &second, "alice", 0), EA_OK);
  EXPECT_EQ(second->records, cache->records);
  EXPECT_EQ(cache->records->refs, 2);
  Ea_CacheEntitlementsDestroy(&second, 0);
  EXPECT_EQ(cache->records->refs, 1);
  EXPECT_STREQ(cache->records->next->name, "+");
}

TEST_F(Agent, StationCacheChainsStationUserSystem) {
  _Ea_Cache_struct* st = nullptr;
  ASSERT_EQ(Ea_CacheEntitlements(lib, &st, "alice", EA_PROPERTY_STATION, "host1:0", 0), EA_OK);
  std::vector<std::string> chain;
  for (_Ea_Record_struct* r = st->records; r; r = r->next) chain.push_back(r->name);
  EXPECT_EQ(chain, (std::vector<std::string>{"alice@host1:0", "alice", "+"}));
  Ea_CacheEntitlementsDestroy(&st, 0);
  _Ea_Cache_struct* bad = nullptr;
  EXPECT_EQ(Ea_CacheEntitlements(lib, &bad, "alice", EA_PROPERTY_GROUP, "g", 0), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_CacheEntitlements(lib, &bad, "", 0), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_CacheEntitlements(lib, &bad, "x", 99, 0), EA_ERR_UNKNOWN_PROPERTY);
  EXPECT_EQ(Ea_CacheEntitlements(lib, &bad, "x", EA_PROPERTY_CBE, "y", 0),
            EA_ERR_UNSUPPORTED_PROPERTY);
}

TEST_F(Agent, DecisionSteps) {
  add("alice", 0, "subscribe", "NOX", "A.*");
  add("alice", 1, "subscribe", "NOX", "A.SECRET");  // newer: decides first
  add("+", 0, "subscribe", "NOX", "PUB.>");
  add("alice", 0, "subscribe", "IDN", "IBM.N");
  add("alice", 0, "subscribe", "Kolr2", "ABC");

  _Ea_Cache_struct* root = nullptr;
  ASSERT_EQ(Ea_CacheEntitlements(lib, &root, "root", 0), EA_OK);

  struct Case {
    const char* what;
    _Ea_Cache_struct* cache;
    const char* method;
    const char* service;
    const char* subject;
    int want;
  } cases[] = {
      {"grant by pattern", cache, "subscribe", "NOX", "A.B", EA_OK},
      {"pattern extends by tokens", cache, "subscribe", "NOX", "A.B.C", EA_OK},
      {"newest revoke decides", cache, "subscribe", "NOX", "A.SECRET", EA_ERR_PERMISSION_DENIED},
      {"system record grants", cache, "subscribe", "NOX", "PUB.X.Y", EA_OK},
      {"nothing matches", cache, "subscribe", "NOX", "B.X", EA_ERR_PERMISSION_DENIED},
      {"other method", cache, "publish", "NOX", "A.B", EA_ERR_PERMISSION_DENIED},
      {"page-style service", cache, "subscribe", "IDN", "IBM.N", EA_OK},
      {"page-style service, other", cache, "subscribe", "IDN", "IBM.L", EA_ERR_PERMISSION_DENIED},
      {"Kolr2 second token", cache, "subscribe", "Kolr2", "N.ABC.X", EA_OK},
      {"Kolr2X second token", cache, "subscribe", "Kolr2X", "N.ABC.X", EA_ERR_PERMISSION_DENIED},
      {"Kolr2 other token", cache, "subscribe", "Kolr2", "N.XYZ.X", EA_ERR_PERMISSION_DENIED},
      {"subscribe USER.", cache, "subscribe", "NOX", "USER.PERM.x.SYS", EA_OK},
      {"subscribe GROUP.", cache, "subscribe", "NOX", "GROUP.A.B.C", EA_OK},
      {"publish USER. level 0", cache, "publish", "NOX", "USER.PERM.x.SYS",
       EA_ERR_PERMISSION_DENIED},
      {"root", root, "publish", "NOX", "ANY.THING", EA_OK},
      {"empty method", cache, "", "NOX", "A.B", EA_ERR_BAD_PARAM},
      {"null subject", cache, "subscribe", "NOX", nullptr, EA_ERR_BAD_PARAM},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Ea_IsEntitled(c.cache, c.method, c.service, c.subject, 0), c.want) << c.what;
  Ea_CacheEntitlementsDestroy(&root, 0);

  // A subject longer than the decision's 255 characters is refused, not cut.
  std::string longSubject = "A." + std::string(254, 'x');
  EXPECT_EQ(check("subscribe", "NOX", longSubject.c_str()), EA_ERR_BAD_PARAM);
  // At the limit a "Kolr2" subject's second token is taken whole.
  std::string longest = "N." + std::string(253, 'Z');
  EXPECT_EQ(check("subscribe", "Kolr2", longest.c_str()), EA_ERR_PERMISSION_DENIED);
  add("alice", 0, "subscribe", "Kolr2", std::string(253, 'Z').c_str());
  EXPECT_EQ(check("subscribe", "Kolr2", longest.c_str()), EA_OK);
  // Properties: unknown, known but not accepted, a deciding-record slot in use.
  EXPECT_EQ(Ea_IsEntitled(cache, "subscribe", "NOX", "A.B", 99, 0), EA_ERR_UNKNOWN_PROPERTY);
  EXPECT_EQ(Ea_IsEntitled(cache, "subscribe", "NOX", "A.B", EA_PROPERTY_CBE, "x", 0),
            EA_ERR_UNSUPPORTED_PROPERTY);
  _Ea_Entl_struct* used = reinterpret_cast<_Ea_Entl_struct*>(&gDummySession);
  EXPECT_EQ(Ea_IsEntitled(cache, "subscribe", "NOX", "A.B", EA_PROPERTY_DECIDING_RECORD, &used, 0),
            EA_ERR_BAD_PARAM);
  _Ea_Cache_struct fake = *cache;
  EXPECT_EQ(Ea_IsEntitled(&fake, "subscribe", "NOX", "A.B", 0), EA_ERR_BAD_PARAM);
}

// A decision reads only the lists of its own method and service: names that
// differ from the usual ones by one character, by case or by length select
// lists of their own.
TEST_F(Agent, ListsAreChosenByTheExactMethodAndService) {
  struct List {
    const char* method;
    const char* service;
    const char* pattern;
  } lists[] = {
      {"subscribe", "NOX", "A1"}, {"subscribe", "NOXX", "B1"}, {"subscribe", "NO", "C1"},
      {"publish", "NOX", "D1"},   {"subscribeX", "NOX", "E1"}, {"Subscribe", "NOX", "F1"},
      {"subscrib", "NOX", "G1"},  {"grant", "NOX", "H1"},      {"revoke", "NOX", "I1"},
      {"subscribe", "nox", "J1"}, {"publisher", "NOX", "K1"},  {"grant", "IDN", "L1"},
  };
  // A subject that is a whole token reads the same as a pattern of any
  // service. Each list's subject is granted for its own method and service only.
  for (const List& l : lists) add("alice", 0, l.method, l.service, l.pattern);
  for (const List& own : lists) {
    for (const List& asked : lists) {
      int want = &asked == &own ? EA_OK : EA_ERR_PERMISSION_DENIED;
      EXPECT_EQ(check(asked.method, asked.service, own.pattern), want)
          << own.pattern << " asked as " << asked.method << " " << asked.service;
    }
  }
  // "*" of another service is a page wildcard, which matches any subject:
  // it grants only in its own lists.
  add("alice", 0, "subscribe", "NOXX", "*");
  add("alice", 0, "subscribe", "nox", "*");
  const std::pair<const char*, int> wildcardAnswers[] = {{"NOXX", EA_OK},
                                                         {"nox", EA_OK},
                                                         {"NOX", EA_ERR_PERMISSION_DENIED},
                                                         {"NO", EA_ERR_PERMISSION_DENIED}};
  for (const auto& [service, want] : wildcardAnswers)
    EXPECT_EQ(check("subscribe", service, "Z1"), want) << service;
}

TEST_F(Agent, PinnedDesignChoices) {
  // Kept as designed: no process instance denies nothing; before the
  // configuration arrives the standalone setting entitles; the caller's
  // bypass is honoured while the configured bypass flag is on (the default).
  ASSERT_EQ(Ea_MyLibrary(), nullptr);
  EXPECT_EQ(Ea_IsEntitled(nullptr, "subscribe", "NOX", "B.X", 0), EA_OK);
  EXPECT_EQ(Ea_IsServiceEntitled(nullptr, "subscribe", "NOX"), EA_OK);
  EXPECT_EQ(check("subscribe", "NOX", "B.X"), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(Ea_IsEntitled(cache, "subscribe", "NOX", "B.X", EA_PROPERTY_BYPASS_FLAG, 1, 0), EA_OK);
  lib->config.semantics[0] = '0';
  EXPECT_EQ(Ea_IsEntitled(cache, "subscribe", "NOX", "B.X", EA_PROPERTY_BYPASS_FLAG, 1, 0),
            EA_ERR_PERMISSION_DENIED);
  lib->configReceived = 0;
  EXPECT_EQ(check("subscribe", "NOX", "B.X"), EA_OK);
  _Ea_Entitlements_standalone = 0;
  EXPECT_EQ(check("subscribe", "NOX", "B.X"), EA_ERR_PERMISSION_DENIED);
  _Ea_Entitlements_standalone = 1;
  lib->configReceived = 1;
  // Administrators may publish "USER." records.
  cache->level = 2;
  EXPECT_EQ(check("publish", "NOX", "USER.PERM.x.SYS"), EA_OK);
}

TEST_F(Agent, PagesAndRanges) {
  add("alice", 0, "subscribe", "ostrand", "100-200");
  add("alice", 0, "subscribe", "abc", "XY");
  add("alice", 0, "subscribe", "PGS", "A\\-B");
  EXPECT_EQ(check("subscribe", "NOX", "KMW.PAGE.150"), EA_OK);
  EXPECT_EQ(check("subscribe", "NOX", "KMW.PAGE.99"), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(check("subscribe", "NOX", "abc.page.XY"), EA_OK);
  EXPECT_EQ(check("subscribe", "NOX", "abc.page.XZ"), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(check("subscribe", "NOX", "abc.pAgE.XY"), EA_OK);
  // Subjects that only begin like a page subject are whole subjects.
  add("alice", 0, "subscribe", "NOX", "KMW.PAGE");
  add("alice", 0, "subscribe", "NOX", "KMW.PAGES.150");
  EXPECT_EQ(check("subscribe", "NOX", "KMW.PAGE"), EA_OK);
  EXPECT_EQ(check("subscribe", "NOX", "KMW.PAGES.150"), EA_OK);
  EXPECT_EQ(check("subscribe", "NOX", "KMW.PAG"), EA_ERR_PERMISSION_DENIED);
  // 'A\-B' is the single page "A-B"; the subject is read the same way.
  EXPECT_EQ(check("subscribe", "PGS", "A\\-B"), EA_OK);
  EXPECT_EQ(check("subscribe", "PGS", "A-B"), EA_ERR_PERMISSION_DENIED);
  // Plain pages against an alphanumeric range and an exact numeric page.
  add("alice", 0, "subscribe", "PGA", "AA-AZ");
  add("alice", 0, "subscribe", "PGA", "42");
  EXPECT_EQ(check("subscribe", "PGA", "AM"), EA_OK);
  EXPECT_EQ(check("subscribe", "PGA", "BA"), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(check("subscribe", "PGA", "42"), EA_OK);
  EXPECT_EQ(check("subscribe", "PGA", "420"), EA_ERR_PERMISSION_DENIED);
  // Nine digits are the longest plain page; a longer number is read by the
  // full parse, without overflowing on the way.
  add("alice", 0, "subscribe", "PGA", "999999999");
  EXPECT_EQ(check("subscribe", "PGA", "999999999"), EA_OK);
  EXPECT_EQ(check("subscribe", "PGA", "99999999"), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(check("subscribe", "PGA", "6666666666"), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(
      Ea_IsEntitled(cache, "subscribe", "ostrand", "170", EA_PROPERTY_PAGE_TYPE, ENT2_NUMERIC, 0),
      EA_OK);
  // A reversed range is refused while ranges are validated.
  unsigned char grant = 0;
  _Ea_Record_struct* r = _Ea_Record_Find(lib, "alice");
  EXPECT_EQ(_Ea_Entitlement_Add(r, &grant, "subscribe", "ostrand", "200-100", ""),
            EA_ERR_BAD_PARAM);
  EXPECT_EQ(_Ea_Entitlement_Add(r, &grant, "subscribe", "ostrand", "1-B", ""), EA_ERR_BAD_PARAM);
  EXPECT_EQ(_Ea_Entitlement_Add(r, &grant, "subscribe", "ostrand", "", ""), EA_ERR_BAD_PARAM);
}

// Numeric pages are decided through each list's flat page bounds, which must
// follow every change of the records between decisions: lists that grow past
// their capacity, records emptied and filled again, newer revokes, and kinds
// whose bounds leave the answer to the full match (wildcard, alphanumeric
// pages, a conditional revoke skipped without a message).
TEST_F(Agent, NumericPagesFollowRecordChanges) {
  struct Entry {
    std::string record;
    unsigned char action;
    long low, high;  // low > high: never matches a numeric page
    bool conditional;
  };
  std::vector<Entry> model;  // oldest first
  auto expected = [&](long page) {
    for (const char* record : {"alice", "+"})
      for (auto it = model.rbegin(); it != model.rend(); ++it) {
        if (it->record != record || page < it->low || page > it->high) continue;
        if (it->conditional && it->action != 0) continue;  // no message: skipped
        return it->action == 0 ? EA_OK : EA_ERR_PERMISSION_DENIED;
      }
    return EA_ERR_PERMISSION_DENIED;
  };
  unsigned seed = 12345;
  auto next = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int step = 0; step < 300; ++step) {
    unsigned op = next(100);
    const char* record = op < 80 ? "alice" : "+";
    if (op >= 95) {
      _Ea_Record_Reset(_Ea_Record_Find(lib, "alice"), 0);
      model.erase(std::remove_if(model.begin(), model.end(),
                                 [](const Entry& e) { return e.record == "alice"; }),
                  model.end());
    } else {
      unsigned char action = next(3) == 0 ? 1 : 0;
      unsigned kind = next(10);
      long a = static_cast<long>(next(40)), b = a + static_cast<long>(next(6));
      std::string text;
      Entry e{record, action, a, a, false};
      if (kind < 4) {
        text = std::to_string(a);
      } else if (kind < 7) {
        text = std::to_string(a) + "-" + std::to_string(b);
        e.high = b;
      } else if (kind == 7) {
        text = "*";
        e.low = -1000;
        e.high = 1000;
      } else if (kind == 8) {
        text = "P" + std::to_string(a);  // alphanumeric: never a numeric page
        e.low = 1;
        e.high = 0;
      } else {
        text = std::to_string(a);
        e.conditional = true;
      }
      add(record, action, "subscribe", "PG", text.c_str(), e.conditional ? "PRICE<10" : "");
      model.push_back(e);
    }
    for (long page = 0; page < 48; ++page)
      ASSERT_EQ(check("subscribe", "PG", std::to_string(page).c_str()), expected(page))
          << "step " << step << " page " << page;
  }
  // The same bounds serve a page subject of the service "NOX".
  _Ea_Record_Reset(_Ea_Record_Find(lib, "alice"), 0);
  _Ea_Record_Reset(_Ea_Record_Find(lib, "+"), 0);
  add("alice", 0, "subscribe", "ostrand", "100-200");
  add("alice", 1, "subscribe", "ostrand", "150");
  EXPECT_EQ(check("subscribe", "NOX", "KMW.PAGE.149"), EA_OK);
  EXPECT_EQ(check("subscribe", "NOX", "KMW.PAGE.150"), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(check("subscribe", "NOX", "KMW.PAGE.201"), EA_ERR_PERMISSION_DENIED);
}

// Subject patterns are passed over by the literal characters they begin
// with; that must never hide a pattern that matches. Patterns and subjects
// are drawn from tokens that share beginnings, run past 8 characters, hold
// '*' inside a token, end early ('A' against 'A.*') or are empty ('A..B');
// each decision is checked against the pattern match itself, newest first.
TEST_F(Agent, PatternHeadsNeverHideAMatch) {
  const char* tokens[] = {"A", "AB", "ABCDEFGH", "ABCDEFGHI", "A*B", "*", ">", "", "B"};
  unsigned seed = 777;
  auto next = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  auto draw = [&](bool pattern) {
    std::string text;
    unsigned n = 1 + next(3);
    for (unsigned i = 0; i < n; ++i) {
      if (i) text += '.';
      const char* t = tokens[next(pattern ? 9 : 5)];
      text += t;
      if (!pattern && !*t) text += 'A';
    }
    if (!pattern && next(4) == 0) text += '.';
    return text;
  };
  // Cases at the edge of a head, each pattern alone in the list.
  struct Case {
    const char* pattern;
    const char* subject;
    int want;
  } edges[] = {
      {"A.*", "A", EA_OK},  // the subject ends before the pattern's '.'
      {"A.B..", "A.B", EA_OK},
      {"AB.>", "AB", EA_ERR_PERMISSION_DENIED},
      {"ABCDEFGHIJ.X", "ABCDEFGHIJ.X", EA_OK},  // a head cut at 8 characters
      {"ABCDEFGHIJ.X", "ABCDEFGHXX.X", EA_ERR_PERMISSION_DENIED},
      {"ABCDEFGH", "ABCDEFGH.Z", EA_OK},
      {"ABCDEFGH", "ABCDEFG", EA_ERR_PERMISSION_DENIED},
      {"A*B", "A*B", EA_OK},  // '*' inside a token is a character
      {"A*B", "AXB", EA_ERR_PERMISSION_DENIED},
      {"*.B", "XYZ.B", EA_OK},
      {">", "Q", EA_OK},
      // Patterns of a head and a usual ending, decided from the characters
      // after the head: the head alone, a last token, the rest.
      {"A", "A.B", EA_OK},
      {"A", "A.", EA_OK},
      {"A", "AB", EA_ERR_PERMISSION_DENIED},
      {"A.*", "A.B.C", EA_OK},
      {"A.*", "A.", EA_ERR_PERMISSION_DENIED},
      {"A.*", "A..B", EA_ERR_PERMISSION_DENIED},
      {"A.*", "AB.C", EA_ERR_PERMISSION_DENIED},
      {"A.>", "A.B.C", EA_OK},
      {"A.>", "A", EA_ERR_PERMISSION_DENIED},
      {"A.>", "A.", EA_ERR_PERMISSION_DENIED},
      {"ABCDEFGH.*", "ABCDEFGH.Z", EA_OK},  // a head of eight characters
      {"ABCDEFGH.*", "ABCDEFGH", EA_OK},
      {"ABCDEFGH.>", "ABCDEFGHZ.Z", EA_ERR_PERMISSION_DENIED},
      {"A.**", "A.B", EA_OK},  // not a usual ending: the full match
      {"A.*B", "A.XB", EA_ERR_PERMISSION_DENIED},
  };
  for (const auto& c : edges) {
    _Ea_Record_Reset(_Ea_Record_Find(lib, "alice"), 0);
    add("alice", 0, "subscribe", "NOX", c.pattern);
    EXPECT_EQ(check("subscribe", "NOX", c.subject), c.want) << c.pattern << " " << c.subject;
  }
  // Short lists, so that most answers rest on one pattern, then long ones,
  // so that the deciding pattern sits anywhere in the runs a walk passes over.
  for (int round = 0; round < 300; ++round) {
    _Ea_Record_Reset(_Ea_Record_Find(lib, "alice"), 0);
    std::vector<std::pair<unsigned char, std::string>> newestFirst;
    for (unsigned i = 1 + next(round < 200 ? 3 : 40); i > 0; --i) {
      std::string pattern = draw(true);
      if (pattern.empty()) pattern = "A";
      unsigned char action = next(4) == 0 ? 1 : 0;
      add("alice", action, "subscribe", "NOX", pattern.c_str());
      newestFirst.insert(newestFirst.begin(), {action, pattern});
    }
    for (int j = 0; j < 20; ++j) {
      std::string subject = draw(false);
      int want = EA_ERR_PERMISSION_DENIED;
      for (const auto& e : newestFirst)
        if (Ea_PatternSubject_Match(e.second.c_str(), subject.c_str(), '.', '*', '>') == 1) {
          want = e.first == 0 ? EA_OK : EA_ERR_PERMISSION_DENIED;
          break;
        }
      ASSERT_EQ(check("subscribe", "NOX", subject.c_str()), want)
          << "subject " << subject << " against " << newestFirst.front().second;
    }
  }
}

// A subject is a page subject when its first dot starts ".PAGE." (any case).
// The first dot may lie anywhere: within the first eight characters, right
// after them, or further on. "NOX" grants every whole subject here, and only
// services of an even length grant page 5, so each answer shows whether the
// subject was read as a page.
TEST_F(Agent, PageSubjectsAreFoundWhereverTheirFirstDotLies) {
  add("alice", 0, "subscribe", "NOX", ">");
  for (size_t n = 2; n <= 12; n += 2)
    add("alice", 0, "subscribe", std::string(n, 'p').c_str(), "5");
  const char* tails[] = {".PAGE.5", ".page.5", ".PaGe.5", ".PAGE.6",   ".PAGX.5",
                         ".PAGE",   ".PAGE5",  "",        ".X.PAGE.5", ".PAGE.5.X"};
  int pages = 0;
  for (size_t n = 1; n <= 12; ++n) {
    for (const char* tail : tails) {
      std::string subject = std::string(n, 'P') + tail;
      char* service = nullptr;
      char* page = nullptr;
      int type = 0;
      int want = EA_OK;
      if (Ea_PageSubject(subject.c_str(), &service, &type, &page, nullptr) == 1) {
        ++pages;
        want =
            strlen(service) % 2 == 0 && strcmp(page, "5") == 0 ? EA_OK : EA_ERR_PERMISSION_DENIED;
      }
      Ea_Release(service);
      Ea_Release(page);
      EXPECT_EQ(check("subscribe", "NOX", subject.c_str()), want) << subject;
    }
  }
  EXPECT_EQ(pages, 12 * 5);
  // Rows written out at the edges of the first eight characters.
  const std::pair<const char*, int> rows[] = {
      {"PPPPPPP.PAGX.6", EA_OK},                     // a whole subject
      {"PPPPPPP.PAGE.5", EA_ERR_PERMISSION_DENIED},  // the dot is the 8th character
      {"PPPPPPPP.PAGE.5", EA_OK},                    // the 9th
      {"PPPPPPPP.PAGE.6", EA_ERR_PERMISSION_DENIED},
      {"PPPPPPPPPP.pAgE.5", EA_OK},                    // further on
      {"PPPPPPPPP.PAGE.5", EA_ERR_PERMISSION_DENIED},  // an odd length grants no page
      {"P.PAGE.5", EA_ERR_PERMISSION_DENIED},
      {"PP.PAGE.5", EA_OK},
  };
  for (const auto& [subject, want] : rows)
    EXPECT_EQ(check("subscribe", "NOX", subject), want) << subject;
}

// Each record keeps its "NOX" lists of the usual methods aside for the
// decision. Lists made and dropped in any order, in both records of the
// chain, must answer as a walk through all the lists of the method and
// service would.
TEST_F(Agent, NoxListsFollowRecordChanges) {
  const char* methods[] = {"subscribe", "publish", "grant", "revoke", "subscribeX"};
  const char* services[] = {"NOX", "NOXX"};
  struct Entry {
    std::string record;
    int method, service, token;
    unsigned char action;
  };
  std::vector<Entry> model;  // oldest first
  auto expected = [&](int method, int service, int token) {
    for (const char* record : {"alice", "+"})
      for (auto it = model.rbegin(); it != model.rend(); ++it)
        if (it->record == record && it->method == method && it->service == service &&
            it->token == token)
          return it->action == 0 ? EA_OK : EA_ERR_PERMISSION_DENIED;
    return EA_ERR_PERMISSION_DENIED;
  };
  unsigned seed = 4242;
  auto next = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 16) % n);
  };
  for (int step = 0; step < 200; ++step) {
    int op = next(100);
    const char* record = op < 70 ? "alice" : "+";
    if (op >= 92) {
      _Ea_Record_Reset(_Ea_Record_Find(lib, record), 0);
      model.erase(std::remove_if(model.begin(), model.end(),
                                 [&](const Entry& e) { return e.record == record; }),
                  model.end());
    } else {
      Entry e{record, next(5), next(2), next(6), static_cast<unsigned char>(next(3) == 0)};
      add(record, e.action, methods[e.method], services[e.service],
          ("T" + std::to_string(e.token)).c_str());
      model.push_back(e);
    }
    for (int m = 0; m < 5; ++m)
      for (int v = 0; v < 2; ++v)
        for (int t = 0; t < 6; ++t)
          ASSERT_EQ(check(methods[m], services[v], ("T" + std::to_string(t)).c_str()),
                    expected(m, v, t))
              << "step " << step << " " << methods[m] << " " << services[v] << " T" << t;
  }
}

TEST_F(Agent, ExpressionsDecideWithMessages) {
  add("alice", 0, "subscribe", "NOX", "X.*", "PRICE<10");
  add("alice", 1, "subscribe", "NOX", "X.*", "CODE=7");  // newer, conditional revoke
  // Without a message the conditional revoke is skipped and the grant decides.
  EXPECT_EQ(check("subscribe", "NOX", "X.A"), EA_OK);
  // Message kind 1: one field as text.
  auto withText = [&](const char* text) {
    return Ea_IsEntitled(cache, "subscribe", "NOX", "X.A", EA_PROPERTY_MSG_PTR, text,
                         EA_PROPERTY_MSG_TYPE, EA_EVALMSGTYPE_ASCII, 0);
  };
  EXPECT_EQ(withText("PRICE=5"), EA_OK);
  EXPECT_EQ(withText("PRICE=50"), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(withText("CODE=7"), EA_ERR_PERMISSION_DENIED);  // the revoke applies
  // A field the message lacks: the grant decides "entitled" (setting 1).
  EXPECT_EQ(withText("OTHER=1"), EA_OK);
  _Ea_Entitlements_cbe_not_found = 0;
  EXPECT_EQ(withText("OTHER=1"), EA_ERR_PERMISSION_DENIED);
  _Ea_Entitlements_cbe_not_found = 1;
  EXPECT_EQ(withText(""), EA_OK);  // an empty text is no message

  // The deciding record and the expression-cache client.
  Ea_CBECache_Client client;
  Ea_CBECache_ClientInitialize(&client);
  _Ea_Entl_struct* deciding = nullptr;
  EXPECT_EQ(
      Ea_IsEntitled(cache, "subscribe", "NOX", "X.A", EA_PROPERTY_MSG_PTR, "PRICE=5",
                    EA_PROPERTY_MSG_TYPE, EA_EVALMSGTYPE_ASCII, EA_PROPERTY_CBE_CACHE_CLIENT_PTR,
                    &client, EA_PROPERTY_DECIDING_RECORD, &deciding, 0),
      EA_OK);
  ASSERT_NE(deciding, nullptr);
  char* text = nullptr;
  unsigned size = 0;
  EXPECT_EQ(Ea_Entl_CBE(deciding, &text, &size), EA_OK);
  EXPECT_STREQ(text, "PRICE<10");
  Ea_Release(text);
  char small[4];
  char* p = small;
  size = sizeof small;
  EXPECT_EQ(Ea_Entl_Text(deciding, &p, &size), EA_OK);
  EXPECT_STREQ(small, "X.*");
  size = 2;
  EXPECT_EQ(Ea_Entl_Name(deciding, &p, &size), EA_ERR_BAD_PARAM);
  EXPECT_EQ(size, 6u);  // "alice" and its NUL
  size = 0;
  char* none = nullptr;
  EXPECT_EQ(Ea_Entl_Station(deciding, &none, &size), EA_ERR_NOT_FOUND);
  EXPECT_EQ(Ea_Entl_Free(&deciding), EA_OK);
  EXPECT_EQ(client.state, 3);  // evaluated and granted
  EXPECT_EQ(Ea_CBECache_ClientState(&client), EA_OK);
  EXPECT_EQ(Ea_CBECache_ClientReusable(&client), EA_ERR_STALE);  // state 2: depends on the message
  EXPECT_EQ(Ea_CBECache_ClientSticky(&client), EA_OK);
  ++lib->counter;  // any record change
  EXPECT_EQ(Ea_CBECache_ClientState(&client), EA_ERR_STALE);
  EXPECT_EQ(Ea_CBECache_ClientDestroy(&client), EA_OK);
}

TEST_F(Agent, GroupPatternsFollowTheGroup) {
  add("alice", 0, "subscribe", "NOX", "@GROUP.T.G.X");
  _Group_Entry_struct* e = _Group_FindEntry(lib->groups, "GROUP.T.G.X");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(check("subscribe", "NOX", "A.B"), EA_ERR_PERMISSION_DENIED);  // pending
  // The group's image names a pattern and an exact subject.
  std::vector<unsigned char> img(80);
  auto put32 = [&](size_t at, uint32_t v) {
    img[at] = v >> 24;
    img[at + 1] = v >> 16;
    img[at + 2] = v >> 8;
    img[at + 3] = v;
  };
  std::string names = std::string("A.*") + '\0' + "EXACT.ONE" + '\0';
  put32(64, 2);
  put32(68, 80 + 24);
  unsigned char recs[24] = {0, 4, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 10, 0, 4, 1, 1};
  img.insert(img.end(), recs, recs + 24);
  img.insert(img.end(), names.begin(), names.end());
  int before = lib->counter;
  _Group_Incoming(e, img.data(), static_cast<uint32_t>(img.size()), 0);
  EXPECT_GT(lib->counter, before);  // the record heard about its group
  EXPECT_EQ(check("subscribe", "NOX", "EXACT.ONE"), EA_OK);
  EXPECT_EQ(check("subscribe", "NOX", "A.B"), EA_OK);
  EXPECT_EQ(check("subscribe", "NOX", "B.B"), EA_ERR_PERMISSION_DENIED);
}

TEST_F(Agent, TraversalFiltersAndViews) {
  add("alice", 0, "subscribe", "NOX", "A.*");
  add("alice", 1, "subscribe", "NOX", "B.*");
  add("+", 0, "publish", "NOX", "C.*");
  struct Seen {
    std::vector<std::string> rows;
    int finals = 0;
    bool freeRefused = false;
  } seen;
  auto cb = [](const _Ea_Cache_struct*, void* closure, const _Ea_Entl_struct* e, int) -> int {
    auto* s = static_cast<Seen*>(closure);
    if (!e) {
      ++s->finals;
      return 0;
    }
    s->rows.push_back(std::string(e->action) + " " + e->name + " " + e->method + " " + e->text);
    _Ea_Entl_struct* view = const_cast<_Ea_Entl_struct*>(e);
    s->freeRefused = Ea_Entl_Free(&view) == EA_ERR_BAD_PARAM;
    return 0;
  };
  EXPECT_EQ(Ea_CacheTraverse(cache, cb, &seen, 0), EA_ERR_END_TRAVERSE);
  EXPECT_EQ(seen.rows,
            (std::vector<std::string>{"revoke alice subscribe B.*", "grant alice subscribe A.*",
                                      "grant + publish C.*"}));
  EXPECT_EQ(seen.finals, 1);
  EXPECT_TRUE(seen.freeRefused);  // views handed to callbacks are borrowed
  seen = Seen{};
  EXPECT_EQ(Ea_CacheTraverse(cache, cb, &seen, EA_PROPERTY_ACTION_NAME, "revoke", 0),
            EA_ERR_END_TRAVERSE);
  EXPECT_EQ(seen.rows, (std::vector<std::string>{"revoke alice subscribe B.*"}));
  seen = Seen{};
  EXPECT_EQ(Ea_CacheTraverse(cache, cb, &seen, EA_PROPERTY_USER_NAME, "+", 0), EA_ERR_END_TRAVERSE);
  EXPECT_EQ(seen.rows.size(), 1u);
}

TEST_F(Agent, ServiceSummary) {
  struct Case {
    std::vector<std::pair<unsigned char, const char*>> oldestFirst;
    int want;
  } cases[] = {
      {{{0, "*"}, {1, "X"}}, EA_SERVICE_NONE},            // newest first: revoke X before any grant
      {{{0, "*"}, {1, "X"}, {0, "Y"}}, EA_SERVICE_PART},  // grant Y, revoke X, then grant *
      {{{0, "*"}, {0, "X"}}, EA_SERVICE_ALL},
      {{{0, "X"}}, EA_SERVICE_PART},
      {{{1, "X"}}, EA_SERVICE_NONE},
      {{}, EA_SERVICE_NONE},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string svc = "S" + std::to_string(i++);
    for (auto& e : c.oldestFirst) add("alice", e.first, "subscribe", svc.c_str(), e.second);
    EXPECT_EQ(Ea_IsServiceEntitledP(cache, "subscribe", svc.c_str()), c.want) << svc;
  }
  EXPECT_EQ(Ea_IsServiceEntitledP(cache, "", "S0"), EA_ERR_BAD_PARAM);
}

TEST_F(Agent, RecordRules) {
  EXPECT_EQ(Ea_Record_LinkAllowed("a", "a", 0), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_Record_LinkAllowed("+", "g", 0), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_Record_LinkAllowed("a", "+", 0), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_Record_LinkAllowed("a", "root", 0), EA_ERR_BAD_PARAM);  // a user of this host
  EXPECT_EQ(Ea_Record_LinkAllowed("a", "traders-group-x", 0), EA_OK);
  EXPECT_EQ(Ea_Record_LinkAllowed("a", "g", 5, 0), EA_ERR_UNSUPPORTED_PROPERTY);
  // Drops: migrate needs a station; level 0 may drop only its own station record.
  EXPECT_EQ(Ea_Record_Drop(lib, "bob", EA_DROP_UPDATE, 0), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(Ea_Record_Drop(lib, "bob", 9, 0), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_Record_Drop(lib, "bob", EA_DROP_MIGRATE, EA_PROPERTY_BYPASS_FLAG, 1, 0),
            EA_ERR_BAD_PARAM);
  std::string longName(490, 'u');
  EXPECT_EQ(Ea_Record_Drop(lib, longName.c_str(), EA_DROP_UPDATE, EA_PROPERTY_BYPASS_FLAG, 1, 0),
            EA_ERR_BAD_PARAM);
  // Group and mnemonic reads.
  char* group = nullptr;
  EXPECT_EQ(Ea_Record_Property_Get(lib, "nobody", nullptr, EA_PROPERTY_GROUP, &group, 0),
            EA_ERR_NOT_FOUND);
  EXPECT_EQ(Ea_Record_Property_Get(lib, "alice", nullptr, EA_PROPERTY_GROUP, &group, 0), EA_OK);
  EXPECT_EQ(group, nullptr);
  EXPECT_EQ(Ea_Record_Property_Get(lib, "alice", "st", EA_PROPERTY_GROUP, &group, 0),
            EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_Record_Property_Set(lib, "alice", nullptr, EA_PROPERTY_GROUP, "+", 0),
            EA_ERR_BAD_PARAM);
  std::string longGroup(64, 'g');
  EXPECT_EQ(Ea_Record_Property_Set(lib, "alice", nullptr, EA_PROPERTY_GROUP, longGroup.c_str(), 0),
            EA_ERR_BAD_PARAM);
}

TEST_F(Agent, GroupLinksPopAndReplace) {
  _Ea_Record_struct* alice = _Ea_Record_Find(lib, "alice");
  alice->group = Ea_StrDup("traders");
  ASSERT_EQ(_Ea_Record_Append(alice, "traders"), EA_OK);
  std::vector<std::string> chain;
  for (_Ea_Record_struct* r = cache->records; r; r = r->next) chain.push_back(r->name);
  EXPECT_EQ(chain, (std::vector<std::string>{"alice", "traders", "+"}));
  _Ea_Record_PopGroup(alice);
  chain.clear();
  for (_Ea_Record_struct* r = cache->records; r; r = r->next) chain.push_back(r->name);
  EXPECT_EQ(chain, (std::vector<std::string>{"alice", "+"}));
  EXPECT_EQ(_Ea_Record_Find(lib, "traders"), nullptr);  // its last reference went
  EXPECT_EQ(alice->next->refs, 1);
}

TEST(EaLib, CreateRefusalsAndTexts) {
  _Ea_Lib_struct* lib = nullptr;
  EXPECT_EQ(Ea_LibCreate(&lib, 0), EA_ERR_NOQZHDL);
  EXPECT_EQ(lib, nullptr);
  EXPECT_EQ(Ea_LibCreate(nullptr, 0), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_LibCreate(&lib, 54, 0), EA_ERR_UNKNOWN_PROPERTY);
  EXPECT_EQ(Ea_LibCreate(&lib, EA_PROPERTY_GROUP, "x", 0), EA_ERR_UNSUPPORTED_PROPERTY);
  EXPECT_EQ(Ea_LibDestroy(&lib, 0), EA_ERR_BAD_PARAM);
  for (long n = 0; n < 30; ++n) {
    Ea_TestFailAllocAfter(n);
    int rc = Ea_LibCreate(&lib, EA_PROPERTY_PRIVATE_FLAG, 1, EA_PROPERTY_USE_QZ, &gDummySession, 0);
    Ea_TestFailAllocAfter(-1);
    if (rc == EA_OK) {
      EXPECT_EQ(Ea_LibDestroy(&lib, 0), EA_OK);
      break;
    }
    EXPECT_EQ(rc, EA_ERR_NOMEM) << n;
    EXPECT_EQ(lib, nullptr);
  }
  EXPECT_STREQ(Ea_Errorcode_String(21), "Need a valid Assemblage Handle(EA_ERR_NOQZHDL)");
  EXPECT_STREQ(Ea_Property_String(54), "_EA_PROPERTY_ZZZ");
  EXPECT_STREQ(Ea_StateChangeCode_String(12), "EA_STATECHANGE_DAMAGED");
  EXPECT_STREQ(Ea_DropCode_String(2), "STATUS_ENTITLEMENT_MIGRATED(EA_DROP_MIGRATE)");
  EXPECT_EQ(Ea_DropCode_FromRecStatus(23), EA_DROP_MIGRATE);
  EXPECT_EQ(Ea_DropCode_FromRecStatus(5), EA_DROP_UNKNOWN);
  for (auto f : {Ea_Errorcode_String, Ea_Property_String, Ea_StateChangeCode_String,
                 Ea_EvalMsgType_String, Ea_InitState_String, Ea_EntitlePageType_String,
                 Ea_EntitleNodeType_String, Ea_DropCode_String})
    EXPECT_STREQ(f(-3), "<unknown>");
}

TEST(EaLib, LevelsAndConfiguration) {
  _Ea_Lib_struct* lib = nullptr;
  ASSERT_EQ(Ea_LibCreate(&lib, EA_PROPERTY_PRIVATE_FLAG, 1, EA_PROPERTY_USE_QZ, &gDummySession, 0),
            EA_OK);
  strcpy(lib->config.splitBuffer, "ann");
  lib->config.adminList[0] = lib->config.splitBuffer;
  lib->config.adminCount = 1;
  strcpy(lib->config.adminText, "ann");
  EXPECT_EQ(Ea_UserLevel(lib, "root"), 1);
  EXPECT_EQ(Ea_UserLevel(lib, "rootx"), 0);
  EXPECT_EQ(Ea_UserLevel(lib, "ann"), 2);
  EXPECT_EQ(Ea_UserLevel(lib, ""), 0);
  int counter = 0;
  _Ea_Cache_struct* c = nullptr;
  ASSERT_EQ(Ea_CacheEntitlements(lib, &c, "bob", 0), EA_OK);
  EXPECT_EQ(Ea_CurrentState(c, &counter), EA_ERR_STALE);
  EXPECT_EQ(Ea_CurrentState(c, &counter), EA_OK);
  int bypass = -1;
  short count = -1;
  EXPECT_EQ(Ea_GetEntlConfig(lib, EA_PROPERTY_CONFIG_BYPASS_FLAG, &bypass,
                             EA_PROPERTY_CONFIG_ADMIN_COUNT, &count, 0),
            EA_OK);
  EXPECT_EQ(bypass, 1);
  EXPECT_EQ(count, 1);
  lib->level = 0;
  EXPECT_EQ(Ea_SetEntlConfig(lib, EA_PROPERTY_CONFIG_BYPASS_FLAG, 0, 0), EA_ERR_PERMISSION_DENIED);
  lib->level = 2;
  EXPECT_EQ(Ea_SetEntlConfig(lib, EA_PROPERTY_CONFIG_ADMIN_ADD, "x", 0), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(Ea_SetEntlConfig(lib, EA_PROPERTY_CONFIG_BYPASS_FLAG, 1, 0), EA_OK);  // no change
  EXPECT_EQ(Ea_SetEntlConfig(lib, EA_PROPERTY_CONFIG_VERSION, 5, 0), EA_ERR_BAD_PARAM);
  lib->level = 1;
  EXPECT_EQ(Ea_SetEntlConfig(lib, EA_PROPERTY_CONFIG_ADMIN_ADD, "ann", 0), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_SetEntlConfig(lib, EA_PROPERTY_CONFIG_ADMIN_COUNT, 2, 0), EA_ERR_BAD_PARAM);
  int state = -1;
  EXPECT_EQ(Ea_Lib_Property_Get(lib, EA_PROPERTY_ENTL_DOV_DOWN, &state, 0), EA_OK);
  EXPECT_EQ(state, 1);  // no configuration yet
  Ea_CacheEntitlementsDestroy(&c, 0);
  EXPECT_EQ(Ea_LibDestroy(&lib, 0), EA_OK);
}

}  // namespace
