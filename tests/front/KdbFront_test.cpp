// q's entry points refuse arguments of the wrong types before anything is
// started, and leave the front as it was.

#include "front/KdbFront.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "qhost/QHost.h"

namespace qmx {
namespace front {
namespace {

KdbFront* gFront = nullptr;
K tInit(K x) { return gFront->init(x); }
K tSub(K x) { return gFront->sub(x); }
K tUsub(K x) { return gFront->usub(x); }
K tSsub(K s, K x) { return gFront->ssub(s, x); }
K tUssub(K s, K x) { return gFront->ussub(s, x); }

class EntryTypes : public ::testing::Test {
 protected:
  void SetUp() override {
    qhost::reset();
    front_ = std::make_unique<KdbFront>();
    gFront = front_.get();
    // Nothing may start: a start would fail on this path.
    front_->setConfigFile("/nonexistent/pexed.cfg");
  }
  void TearDown() override {
    gFront = nullptr;
    front_.reset();
    EXPECT_TRUE(qhost::clean()) << qhost::faultReport();
  }
  K q(const std::string& literal) {
    std::string error;
    K x = qhost::parse(literal, &error);
    EXPECT_NE(x, nullptr) << literal << ": " << error;
    return x;
  }

  std::unique_ptr<KdbFront> front_;
};

TEST_F(EntryTypes, WrongTypesAreRefusedWithTypeAndStartNothing) {
  struct Row {
    int line;
    const char* fn;
    const char* s;  // service (two-argument forms)
    const char* x;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, "init",  nullptr, "5i"},           // int atom
      {__LINE__, "init",  nullptr, "`a`b"},         // symbol list
      {__LINE__, "init",  nullptr, "(`a;\"b\")"},   // general list
      {__LINE__, "init",  nullptr, "()"},           // empty general list
      {__LINE__, "init",  nullptr, "\"x\""},        // char atom, not a vector
      {__LINE__, "ssub",  "\"IDN\"", "`A"},         // service as char vector
      {__LINE__, "ssub",  "`a`b", "`A"},            // service as symbol list
      {__LINE__, "ssub",  "`IDN", "(`A;1i)"},       // mixed item list
      {__LINE__, "ssub",  "`IDN", "\"AB\""},        // items as char vector
      {__LINE__, "ssub",  "`IDN", "()"},            // empty general list
      {__LINE__, "ssub",  "`IDN", "5"},             // long atom
      {__LINE__, "ussub", "\"IDN\"", "`A"},
      {__LINE__, "ussub", "`IDN", "(`A;`B;2)"},
      {__LINE__, "sub",   nullptr, "\"A\""},
      {__LINE__, "sub",   nullptr, "(`A;\"B\")"},
      {__LINE__, "usub",  nullptr, "1.5"},
      {__LINE__, "usub",  nullptr, "::"},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    std::string fn = r.fn;
    qhost::Value v;
    if (fn == "init") v = qhost::call(tInit, q(r.x));
    if (fn == "sub") v = qhost::call(tSub, q(r.x));
    if (fn == "usub") v = qhost::call(tUsub, q(r.x));
    if (fn == "ssub") v = qhost::call(tSsub, q(r.s), q(r.x));
    if (fn == "ussub") v = qhost::call(tUssub, q(r.s), q(r.x));
    EXPECT_TRUE(v.isError()) << qhost::format(v);
    EXPECT_EQ(v.text, "type");
    EXPECT_EQ(front_->state(), KdbFront::kNotStarted);
    EXPECT_FALSE(front_->fieldMode());
    EXPECT_LT(front_->readFd(), 0) << "no pipe for a refused call";
  }
  EXPECT_EQ(qhost::registrations(), 0u);
  EXPECT_TRUE(qhost::calls().empty());
}

TEST_F(EntryTypes, ARefusedInitLeavesTheModeAsItWas) {
  for (bool field : {true, false}) {
    SCOPED_TRACE(field);
    front_->delivery().setFieldMode(field);
    qhost::Value v = qhost::call(tInit, q("5i"));
    EXPECT_EQ(v.text, "type");
    EXPECT_EQ(front_->fieldMode(), field);
  }
}

// Descriptors open in this process now.
size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// The host refusing the pipe's registration fails the start with a clear
// error and leaves nothing behind: no pipe, no registration; the next init
// starts afresh and registers a new pipe.
TEST_F(EntryTypes, ARefusedRegistrationFailsTheStartAndUndoesThePipe) {
  const size_t before = openDescriptors();
  for (const char* entry : {"init", "ssub"}) {
    SCOPED_TRACE(entry);
    qhost::refuseRegistrations(1);
    qhost::Value v = std::string(entry) == "init" ? qhost::call(tInit, q("`x"))
                                                  : qhost::call(tSsub, q("`IDN"), q("`IBM.N"));
    EXPECT_EQ(v.text, "sd1: the host's event loop refused the front's pipe");
    EXPECT_EQ(front_->state(), KdbFront::kFailed);
    EXPECT_EQ(front_->readFd(), -1);
    EXPECT_EQ(qhost::registrations(), 0u);
    EXPECT_EQ(openDescriptors(), before);
    // The refusal is not sticky: the next start registers a new pipe (and
    // fails further on, at the missing configuration file).
    v = qhost::call(tInit, q("`x"));
    EXPECT_TRUE(v.isError());
    EXPECT_NE(v.text, "sd1: the host's event loop refused the front's pipe");
    EXPECT_EQ(qhost::registrations(), 1u);
    EXPECT_GE(front_->readFd(), 0);
    front_ = std::make_unique<KdbFront>();
    gFront = front_.get();
    front_->setConfigFile("/nonexistent/pexed.cfg");
    qhost::reset();
  }
}

}  // namespace
}  // namespace front
}  // namespace qmx
