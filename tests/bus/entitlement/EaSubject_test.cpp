// Subject analysis: patterns, page subjects, page types, complete names.
#include "bus/entitlement/EaSubject.h"

#include <gtest/gtest.h>

#include "bus/entitlement/EaTable.h"

namespace {

TEST(EaPatternMatch, Table) {
  struct Case {
    const char* pattern;
    const char* subject;
    int match;
  } cases[] = {
      {"A.*", "A.B", 1},     {"A.*", "A.B.C", 1},  {"A.*", "A", 1},     {"A.*", "A.", 0},
      {"A*", "AB", 0},       {"A*", "A*", 1},      {"A.>", "A.B.C", 1}, {"A.B", "A.B.C", 1},
      {"A.B", "A.BC", 0},    {"A.*.B", "A..B", 0}, {"A.B..", "A.B", 1}, {"X.*.Z", "X.Y.Z", 1},
      {"X.*.Z", "X.Y.W", 0}, {"*", "ANY", 1},      {">", "A.B", 1},     {"A.B", "A", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Ea_PatternSubject_Match(c.pattern, c.subject, '.', '*', '>'), c.match)
        << c.pattern << " vs " << c.subject;
}

TEST(EaPageSubject, Table) {
  struct Case {
    const char* subject;
    int is;
    const char* service;
    int type;
    const char* page;
    int number;
  } cases[] = {
      {"KMW.PAGE.123", 1, "ostrand", ENT2_NUMERIC, "123", 123},
      {"abc.page.XY", 1, "abc", ENT2_ALPHANUMERIC, "XY", -1},
      {"ABC.Page.7.more", 1, "abc", ENT2_NUMERIC, "7", 7},
      {"PZJ.PAGE.", 1, "ostrand", ENT2_NUMERIC, "", 0},
      {"A.PAGE..1", 0, nullptr, 0, nullptr, 0},
      {"A.PAGES.1", 0, nullptr, 0, nullptr, 0},
      {"NODOT", 0, nullptr, 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    char* svc = reinterpret_cast<char*>(1);
    char* page = reinterpret_cast<char*>(1);
    int type = 0, number = -1;
    int is = Ea_PageSubject(c.subject, &svc, &type, &page, &number);
    EXPECT_EQ(is, c.is) << c.subject;
    if (!c.is) {
      EXPECT_EQ(svc, nullptr);  // cleared on entry
      continue;
    }
    EXPECT_STREQ(svc, c.service) << c.subject;
    EXPECT_EQ(type, c.type) << c.subject;
    EXPECT_STREQ(page, c.page) << c.subject;
    if (c.type == ENT2_NUMERIC) EXPECT_EQ(number, c.number) << c.subject;
    Ea_Release(svc);
    Ea_Release(page);
  }
  EXPECT_EQ(Ea_PageSubject(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(EaPageSubject, AllocationFailureFreesService) {
  char* svc = nullptr;
  char* page = nullptr;
  Ea_TestFailAllocAfter(1);  // the service copy succeeds, the page copy fails
  int is = Ea_PageSubject("abc.PAGE.1", &svc, nullptr, &page, nullptr);
  Ea_TestFailAllocAfter(-1);
  EXPECT_EQ(is, 0);
  EXPECT_EQ(svc, nullptr);
  EXPECT_EQ(page, nullptr);
}

TEST(EaWildcardSubject, Table) {
  struct Case {
    const char* s;
    int wild;
  } cases[] = {{nullptr, 1},      {"", 1},           {".A.B.C", 1}, {"A..B.C", 1},
               {"A.B.C", 1},      {"A.B.C.D", 0},    {"A.B.C.", 1}, {"A.B.C.D.", 1},
               {"A.B.C.D.E.", 0}, {"GROUP.X.Y.Z", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(Ea_WildcardSubject(c.s, '.'), c.wild) << (c.s ? c.s : "null");
}

TEST(EaSubjectMisc, PageTypeIsAllAndUserSubject) {
  EXPECT_EQ(Ea_GetPageType("123.X", '.'), ENT2_NUMERIC);
  EXPECT_EQ(Ea_GetPageType("", '.'), ENT2_NUMERIC);
  EXPECT_EQ(Ea_GetPageType("12a", '.'), ENT2_ALPHANUMERIC);
  EXPECT_EQ(Ea_IsAll("*.>"), 1);
  EXPECT_EQ(Ea_IsAll(""), 1);
  EXPECT_EQ(Ea_IsAll("*.A"), 0);
  char buf[20];
  EXPECT_EQ(make_user_subj(buf, sizeof buf, "alice"), 0);
  EXPECT_STREQ(buf, "USER.PERM.alice.SYS");
  // One character more than the buffer holds is refused, not cut.
  char small[19];
  EXPECT_EQ(make_user_subj(small, sizeof small, "alice"), 5);
}

}  // namespace
