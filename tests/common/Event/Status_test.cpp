// Status (raw versus owned texts, narrow and wide independent) and the
// exception family (throw helpers caught at every level).
#include "common/Event/Status.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "common/Exception/Exception.h"
#include "common/Exception/Impl/InvalidConfigurationExceptionImpl.h"
#include "common/Exception/Impl/InvalidUsageExceptionImpl.h"
#include "common/Exception/InvalidConfigurationException.h"
#include "common/Exception/InvalidUsageException.h"

namespace qmx {
namespace common {
namespace {

std::string narrow(const Status& s) { return s.getStatusText().c_str(); }
std::wstring wide(const Status& s) { return s.getStatusTextW().c_str(); }

TEST(StatusTest, NewStatusIsEmpty) {
  Status s;
  EXPECT_EQ("", narrow(s));
  EXPECT_EQ(L"", wide(s));
  GeneralExceptionStatus g;
  EXPECT_EQ(1, g.getState());
  EXPECT_EQ(1, g.getStatusCode());
}

TEST(StatusTest, RawAndOwnedTexts) {
  char raw[] = "raw text";
  Status s;
  s.setStatusTextRaw(raw);
  EXPECT_EQ("raw text", narrow(s));
  s.setStatusText("owned");
  raw[0] = 'X';  // the raw pointer is no longer read
  EXPECT_EQ("owned", narrow(s));

  // A status that already handed out its text takes a new raw text.
  char q[] = "second raw";
  s.setStatusTextRaw(q);
  EXPECT_EQ("second raw", narrow(s));

  wchar_t wraw[] = L"wide raw";
  s.getStatusTextW();
  s.setStatusTextW(QMX_WString(QMX_WString(), L"first"));
  EXPECT_EQ(L"first", wide(s));
  s.setStatusTextWRaw(wraw);
  EXPECT_EQ(L"wide raw", wide(s));
}

TEST(StatusTest, NarrowAndWideAreIndependent) {
  Status s;
  s.setStatusText("narrow");
  EXPECT_EQ(L"", wide(s));
  QMX_WString w;
  w = L"wide";
  s.setStatusTextW(w);
  EXPECT_EQ("narrow", narrow(s));
  EXPECT_EQ(L"wide", wide(s));
  s.setStatusText(QMX_String("a\0b", 3, true));  // stored up to the first NUL
  EXPECT_EQ("a", narrow(s));
  EXPECT_EQ(1u, s.getStatusText().length());
}

TEST(StatusTest, CopiesOwnTheirRawTexts) {
  std::unique_ptr<char[]> raw(new char[6]);
  strcpy(raw.get(), "hello");
  wchar_t wraw[] = L"wave";
  Status source;
  source.setStatusTextRaw(raw.get());
  source.setStatusTextWRaw(wraw);
  Status copy(source);
  Status assigned;
  assigned.setStatusText("old");
  assigned = source;
  raw[0] = 'J';
  wraw[0] = L'c';
  EXPECT_EQ("hello", narrow(copy));
  EXPECT_EQ(L"wave", wide(copy));
  EXPECT_EQ("hello", narrow(assigned));
  raw.reset();  // freeing the source text leaves the copies intact (ASan)
  EXPECT_EQ("hello", narrow(copy));
  EXPECT_EQ("hello", narrow(assigned));

  Status self;
  self.setStatusText("keep");
  Status& alias = self;
  self = alias;
  EXPECT_EQ("keep", narrow(self));
}

TEST(StatusTest, AssignFromStatusWithoutStringObjectEmptiesTarget) {
  Status target;
  target.setStatusText("old text");
  Status empty;
  target = empty;
  EXPECT_EQ("", narrow(target));

  GeneralExceptionStatus g;
  g.setState(GeneralExceptionStatus::StateNotAllowedNow);
  g.setStatusCode(GeneralExceptionStatus::StatusCodeAlreadyClosed);
  g.setStatusText("g");
  GeneralExceptionStatus h;
  h = g;
  EXPECT_EQ(2, h.getState());
  EXPECT_EQ(3, h.getStatusCode());
  EXPECT_EQ("g", narrow(h));
}

// A status refilled per received message: each assignment replaces the whole
// narrow text (a shorter one never shows the tail of a longer one), ends at a
// NUL inside the given length, drops a raw text, leaves the wide text alone,
// and reuses the stored buffer while the text fits.
TEST(StatusTest, AssignStatusTextReplacesTheTextInPlace) {
  char raw[] = "raw";
  Status s;
  s.setStatusTextRaw(raw);
  s.setStatusTextW(QMX_WString(QMX_WString(), L"wide"));
  struct Step {
    int line;
    const char* text;
    uint32_t length;
    const char* want;
  };
  const Step kSteps[] = {
      {__LINE__, "a longer status text", 20, "a longer status text"},  // replaces the raw text
      {__LINE__, "short", 5, "short"},                                 // no tail of the longer one
      {__LINE__, "cut here", 3, "cut"},                                // the length bounds it
      {__LINE__, "ab\0cd", 5, "ab"},                                   // a NUL ends it
      {__LINE__, "ignored", 0, ""},                                    // empty
      {__LINE__, nullptr, 7, ""},                                      // none
      {__LINE__, "again", 5, "again"},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.line);
    s.assignStatusText(step.text, step.length);
    EXPECT_EQ(step.want, narrow(s));
    EXPECT_EQ(strlen(step.want), s.getStatusText().length());
    EXPECT_EQ(L"wide", wide(s));
  }
  raw[0] = 'X';  // no longer read
  EXPECT_EQ("again", narrow(s));

  // The stored buffer stays while texts fit in it.
  const char* block = s.getStatusText().data();
  s.assignStatusText("fits", 4);
  s.assignStatusText(nullptr, 0);
  s.assignStatusText("in it", 5);
  EXPECT_EQ(block, s.getStatusText().data());
  EXPECT_EQ("in it", narrow(s));

  // A fresh status that is only cleared reads as empty.
  Status fresh;
  fresh.assignStatusText(nullptr, 0);
  EXPECT_EQ("", narrow(fresh));
}

using E = Exception;
using GS = GeneralExceptionStatus;

struct Kind {
  int line;
  E::CommonErrorType type;
  E::CommonErrorSeverityType severity;
  E::CommonErrorClassificationType classification;
  GS::State state;
  GS::StatusCode code;
};

// The five kinds of error the toolkit throws.
const Kind kKinds[] = {
    {__LINE__, E::InvalidUsageError, E::Error, E::IncorrectAPIUsage, GS::StateInvalidCall,
     GS::StatusCodeGeneral},
    {__LINE__, E::InvalidUsageError, E::Error, E::IncorrectAPIUsage, GS::StateNotAllowedNow,
     GS::StatusCodeGeneral},
    {__LINE__, E::InvalidUsageError, E::Error, E::IncorrectAPIUsage, GS::StateInvalidCall,
     GS::StatusCodeAlreadyClosed},
    {__LINE__, E::InvalidUsageError, E::Error, E::Internal, GS::StateInvalidCall,
     GS::StatusCodeGeneral},
    {__LINE__, E::InvalidConfigurationError, E::Error, E::ConfigurationError, GS::StateInvalidCall,
     GS::StatusCodeGeneral},
};

void throwKind(const Kind& k, const QMX_String& text) {
  if (k.type == E::InvalidConfigurationError) {
    InvalidConfigurationException::throwInvalidConfigurationException(
        k.type, k.severity, k.classification, k.state, k.code, text, "name", "");
  }
  InvalidUsageException::throwInvalidUsageException(k.type, k.severity, k.classification, k.state,
                                                    k.code, text);
}

void expectStatus(const Kind& k, const GeneralExceptionStatus& s) {
  EXPECT_EQ(k.state, s.getState());
  EXPECT_EQ(k.code, s.getStatusCode());
  EXPECT_STREQ("t", s.getStatusText().c_str());
}

TEST(ExceptionTest, ThrowHelpersCaughtAtEachLevel) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.line);
    bool config = k.type == E::InvalidConfigurationError;
    // As Exception.
    try {
      throwKind(k, "t");
      FAIL() << "no throw";
    } catch (const Exception& e) {
      EXPECT_EQ(k.type, e.getErrorType());
      EXPECT_EQ(k.severity, e.getSeverity());
      EXPECT_EQ(e.getSeverity(), e.getServerity());
      EXPECT_EQ(k.classification, e.getClassification());
    }
    // As the public class.
    try {
      throwKind(k, "t");
    } catch (const InvalidUsageException& e) {
      EXPECT_FALSE(config);
      expectStatus(k, e.getStatus());
    } catch (const InvalidConfigurationException& e) {
      EXPECT_TRUE(config);
      expectStatus(k, e.getStatus());
      EXPECT_TRUE(e.getParameterName() == "name");
      EXPECT_EQ(0u, e.getParameterValue().length());
    }
    // As the implementation class.
    try {
      throwKind(k, "t");
    } catch (const InvalidUsageExceptionImpl& e) {
      EXPECT_FALSE(config);
      expectStatus(k, e.getStatus());
    } catch (const InvalidConfigurationExceptionImpl& e) {
      EXPECT_TRUE(config);
      expectStatus(k, e.getStatus());
    }
  }
}

TEST(ExceptionTest, StatusTextOutlivesTheThrowersString) {
  try {
    QMX_String text("built on the stack");
    InvalidUsageException::throwInvalidUsageException(E::InvalidUsageError, E::Error,
                                                      E::IncorrectAPIUsage, GS::StateInvalidCall,
                                                      GS::StatusCodeGeneral, text);
  } catch (const InvalidUsageException& e) {
    EXPECT_STREQ("built on the stack", e.getStatus().getStatusText().c_str());
  }
}

}  // namespace
}  // namespace common
}  // namespace qmx
