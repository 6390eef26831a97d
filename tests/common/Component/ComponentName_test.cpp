// ComponentName: parsing the namespace::name forms, configuration paths,
// rebuilding from a path, and the order of full names.
#include <gtest/gtest.h>

#include <string>

#include "common/Component/ComponentName.h"
#include "support/TempDir.h"

namespace qmx {
namespace common {
namespace {

// Copies through c_str() so that the comparisons below work on plain std::string values, which
// gtest prints as text when a row fails.
std::string s(const QMX_String& q) { return std::string(q.c_str()); }

// The text is split at the first "::". An empty namespace becomes Default, and empty text gives
// Default for both parts, but "S::" keeps its empty name.
TEST(ComponentNameTest, OneArgumentForms) {
  struct Row {
    int line;
    const char* text;
    const char *nameSpace, *name, *full;
  };
  const Row rows[] = {
      {__LINE__, "N", "Default", "N", "Default::N"},
      {__LINE__, "", "Default", "Default", "Default::Default"},
      {__LINE__, "S::N", "S", "N", "S::N"},
      {__LINE__, "::N", "Default", "N", "Default::N"},
      {__LINE__, "A::B::C", "A", "B::C", "A::B::C"},  // further colons stay in the name
      {__LINE__, "A:B", "", "", ""},                  // a single colon: nothing
      {__LINE__, "A:", "", "", ""},
      {__LINE__, "S::", "S", "", "S::"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ComponentName c{QMX_String(r.text)};
    EXPECT_EQ(r.nameSpace, s(c.getNameSpace()));
    EXPECT_EQ(r.name, s(c.getName()));
    EXPECT_EQ(r.full, s(c.getFullName()));
  }
  // Rejected text leaves the same value as the default constructor, whose parts are empty rather
  // than "Default".
  EXPECT_TRUE(ComponentName(QMX_String("A:B")) == ComponentName());
}

// Each row is checked against the one-argument form in sameAs. The forms differ on an empty name:
// ("S", "") gives S::Default, while the single text "S::" leaves the name empty.
TEST(ComponentNameTest, TwoArgumentForms) {
  struct Row {
    int line;
    const char *nameSpace, *name, *sameAs;
  };
  const Row rows[] = {
      {__LINE__, "", "N", "N"},
      {__LINE__, "S", "", "S::Default"},
      {__LINE__, "", "", ""},
      {__LINE__, "Other", "S::N", "S::N"},  // a full name overrides the namespace
      {__LINE__, "S", "N", "S::N"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ComponentName two(QMX_String(r.nameSpace), QMX_String(r.name));
    ComponentName one{QMX_String(r.sameAs)};
    EXPECT_TRUE(two == one) << s(two.getFullName()) << " vs " << s(one.getFullName());
    EXPECT_EQ(s(one.getNameSpace()), s(two.getNameSpace()));
    EXPECT_EQ(s(one.getName()), s(two.getName()));
  }
  // A lone colon in the name voids the whole result; the valid namespace "S" is not kept either.
  ComponentName bad(QMX_String("S"), QMX_String("x:y"));
  EXPECT_EQ("", s(bad.getFullName()));
}

TEST(ComponentNameTest, ConfigPaths) {
  ComponentName c{QMX_String("N")};
  EXPECT_EQ("\\Default\\R\\N", s(c.createConfigPath("R")));
  EXPECT_EQ("\\Default\\R\\Default", s(c.createDefaultConfigPath("R")));
  ComponentName d{QMX_String("Sess::One")};
  EXPECT_EQ("\\Sess\\Sessions\\One", s(d.createConfigPath("Sessions")));
}

// The first node gives the namespace and the last gives the name; nodes between them are dropped,
// so \S\R\Deeper\N reads as S::N.
TEST(ComponentNameTest, SetFromConfigPath) {
  struct Row {
    int line;
    const char* path;
    const char *nameSpace, *name;
  };
  const Row rows[] = {
      {__LINE__, "\\S\\R\\N", "S", "N"},    {__LINE__, "\\S\\R\\Deeper\\N", "S", "N"},
      {__LINE__, "", "Default", "Default"}, {__LINE__, "\\S\\N", "S", "N"},
      {__LINE__, "\\N", "Default", "N"},  // one separator: no namespace node
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ComponentName c;
    c.setFromConfigPath(r.path);
    EXPECT_EQ(r.nameSpace, s(c.getNameSpace()));
    EXPECT_EQ(r.name, s(c.getName()));
    EXPECT_EQ(std::string(r.nameSpace) + "::" + r.name, s(c.getFullName()));
  }
  // A path without separators keeps the namespace and drops the first character.
  ComponentName keep{QMX_String("S::N")};
  keep.setFromConfigPath("xName");
  EXPECT_EQ("S::Name", s(keep.getFullName()));
  // Round trip: the path of a name gives the name back.
  ComponentName orig{QMX_String("Space::Inst")};
  ComponentName back;
  // The path here is \Space\Connections\Inst, and its middle node is lost on the way back, so the
  // round trip holds whatever relative path was used.
  back.setFromConfigPath(orig.createConfigPath("Connections"));
  EXPECT_TRUE(back == orig);
}

TEST(ComponentNameTest, OrderAndCopy) {
  ComponentName a{QMX_String("A::x")}, b{QMX_String("B::x")}, a2{QMX_String("A::x")};
  ComponentName prefix{QMX_String("A::")};
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  // Neither name is less than the other, which is how an ordered container recognises equal keys.
  EXPECT_FALSE(a < a2);
  EXPECT_FALSE(a2 < a);
  EXPECT_TRUE(prefix < a);  // a prefix sorts first
  // 0xE9 is 233 unsigned but -23 as a signed char, which would sort before 'B' (66).
  ComponentName hi{QMX_String("\xe9::x")};
  EXPECT_TRUE(b < hi);  // bytes compare unsigned
  ComponentName copy(a);
  EXPECT_TRUE(copy == a);
  EXPECT_TRUE(copy.getFullName().isOwned());
}

TEST(ComponentNameDeathTest, ColonInRelativePathIsAnInternalFailure) {
  test::TempDir dir;
  test::EnvGuard temp("TEMP", dir.path().c_str());
  ComponentName c{QMX_String("N")};
  // The wildcard accepts whatever condition text the macro prints, so rewording the check does not
  // break the match.
  EXPECT_DEATH(c.createConfigPath("a:b"), "Invalid string\n\tQMX_VERIFY\\( .* \\) failed");
  EXPECT_DEATH(c.createDefaultConfigPath(":"), "Invalid string");
}

}  // namespace
}  // namespace common
}  // namespace qmx
