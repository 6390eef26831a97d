// The one usage-error helper every area throws its wrong calls through.
#include "common/Exception/InvalidUsageException.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qmx::common::Exception;
using qmx::common::GeneralExceptionStatus;
using qmx::common::InvalidUsageException;
using qmx::common::QMX_String;

template <class Throw>
void expectUsageError(Throw&& raise, GeneralExceptionStatus::State state, const std::string& text) {
  try {
    raise();
    FAIL() << "nothing thrown";
  } catch (const InvalidUsageException& e) {
    EXPECT_EQ(e.getErrorType(), Exception::InvalidUsageError);
    EXPECT_EQ(e.getSeverity(), Exception::Error);
    EXPECT_EQ(e.getClassification(), Exception::IncorrectAPIUsage);
    GeneralExceptionStatus status = e.getStatus();
    EXPECT_EQ(status.getState(), state);
    EXPECT_EQ(status.getStatusCode(), GeneralExceptionStatus::StatusCodeGeneral);
    EXPECT_EQ(std::string(status.getStatusText().c_str()), text);
  }
}

TEST(UsageError, CarriesTheStateAndTextWithTheToolkitsWrongCallValues) {
  for (auto state : {GeneralExceptionStatus::StateInvalidCall,
                     GeneralExceptionStatus::StateNotAllowedNow}) {
    SCOPED_TRACE(state);
    // A '%' in a plain text is not a format.
    expectUsageError([&] { qmx::common::throwUsageError(state, QMX_String("100% wrong")); }, state,
                     "100% wrong");
    expectUsageError(
        [&] { qmx::common::throwUsageErrorf(state, "class [%s] method [%s]", "Q", "m(...)"); },
        state, "class [Q] method [m(...)]");
  }
}

TEST(UsageError, FormattedTextIsCutTo255Characters) {
  std::string longName(400, 'x');
  expectUsageError(
      [&] {
        qmx::common::throwUsageErrorf(GeneralExceptionStatus::StateInvalidCall, "[%s]",
                                      longName.c_str());
      },
      GeneralExceptionStatus::StateInvalidCall, "[" + longName.substr(0, 254));
}

}  // namespace
