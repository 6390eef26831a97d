#include "front/ErrorText.h"

#include <gtest/gtest.h>

#include <string>

namespace qmx {
namespace front {
namespace {

TEST(ErrorText, KeepsAtMost499Characters) {
  struct Row {
    int line;
    std::string in;
    std::string want;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, "",                   ""},
      {__LINE__, "type",               "type"},
      {__LINE__, std::string(499, 'a'), std::string(499, 'a')},  // exactly the room
      {__LINE__, std::string(500, 'b'), std::string(499, 'b')},  // one over
      {__LINE__, std::string(600, 'c'), std::string(499, 'c')},  // far over
  };
  // clang-format on
  ErrorText t;
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    t.set(r.in.c_str());
    EXPECT_EQ(std::string(t.c_str()), r.want);
  }
}

TEST(ErrorText, ShorterTextReplacesLongerOneWholeAndNullEmpties) {
  ErrorText t;
  t.set(std::string(600, 'x').c_str());
  t.set("ab");
  EXPECT_STREQ(t.c_str(), "ab");
  t.set(nullptr);
  EXPECT_STREQ(t.c_str(), "");
}

}  // namespace
}  // namespace front
}  // namespace qmx
