// An exception escaping an entry point's body reaches q as a q error with a
// text, never as an unwinding through q.

#include "front/EntryGuard.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "common/Exception/InvalidUsageException.h"
#include "qhost/QHost.h"

namespace qmx {
namespace front {
namespace {

TEST(EntryGuard, EscapingExceptionsBecomeQErrorsWithTheirText) {
  struct Row {
    int line;
    std::function<K()> body;
    std::string want;  // the error text
  };
  const Row kRows[] = {
      {__LINE__,
       [] {
         common::throwUsageError(common::GeneralExceptionStatus::StateInvalidCall, "bad name");
         return static_cast<K>(nullptr);
       },
       "QMX EXCEPTION: InvalidUsageException, Error, IncorrectAPIUsage: bad name"},
      {__LINE__, []() -> K { throw std::runtime_error("disk on fire"); }, "ssub: disk on fire"},
      {__LINE__, []() -> K { throw std::bad_alloc(); }, "ssub: std::bad_alloc"},
      {__LINE__, []() -> K { throw 42; }, "ssub: unknown exception"},
  };
  qhost::reset();
  ErrorText text;
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    K result = guardEntry("ssub", text, r.body);
    qhost::Value v = qhost::valueOf(result);
    r0(result);
    EXPECT_TRUE(v.isError());
    EXPECT_EQ(v.text, r.want);
    EXPECT_EQ(std::string(text.c_str()), r.want) << "the text stays for q to read";
  }
  EXPECT_TRUE(qhost::clean()) << qhost::faultReport();
}

TEST(EntryGuard, ABodyThatReturnsIsPassedThrough) {
  qhost::reset();
  ErrorText text;
  text.set("earlier");
  K x = ki(7);
  K result = guardEntry("init", text, [&] { return x; });
  EXPECT_EQ(result, x);
  EXPECT_STREQ(text.c_str(), "earlier");
  r0(result);
  EXPECT_TRUE(qhost::clean()) << qhost::faultReport();
}

}  // namespace
}  // namespace front
}  // namespace qmx
