/*
 * Hands advisories straight to a LUME3_StatusHelper and checks which of its two client callbacks
 * fires and with what text. The helper registers a callback and closure with a ScriptedSource, the
 * test calls that callback itself, and a Recorder acting as client collects the reasons and texts
 * in two vectors. A second test gives the helper a source that refuses the listen, and then no
 * source, and expects the client to hear nothing.
 */
#include "adapters/lume3/LUME3_StatusHelper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../connections/conn_test_util.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"

namespace qmx {
namespace sessionLayer {
namespace {

struct Recorder : LUME3_StatusHelperClient {
  std::vector<std::string> down, info;
  void LUME3_StatusHelper_processConnectionForceDown(const common::QMX_String& r) override {
    down.push_back(r.c_str());
  }
  void LUME3_StatusHelper_processConnectionInfo(const common::QMX_String& t) override {
    info.push_back(t.c_str());
  }
};

// A source whose listen the bus refuses, or that hands on what it is told.
struct ScriptedSource : nox::NoxAdvisorySource {
  explicit ScriptedSource(bool accept) : accept(accept) {}
  // Keeps the callback and closure even when it refuses, so the return value alone tells the
  // helper whether the listen succeeded.
  bool Listen(nox::NoxAdvisoryCallback c, void* cl) override {
    cb = c;
    closure = cl;
    return accept;
  }
  const char* Name() const override { return "TEST"; }
  bool accept;
  nox::NoxAdvisoryCallback cb = nullptr;
  void* closure = nullptr;
};

class StatusHelperTest : public ::testing::Test {
 protected:
  // The loggers are made in the body, when world_ already exists, because members are constructed
  // first. The destructor undoes this in reverse: component logger, application logger, then
  // world_.
  StatusHelperTest() {
    app_ = logger::ApplicationLogger::acquire("QMX");
    log_ = app_->createComponentLogger("LUME3_Adapter");
  }
  ~StatusHelperTest() override {
    log_->destroy();
    app_->release();
  }
  test::ConnWorld world_;
  logger::ApplicationLogger* app_;
  logger::ComponentLogger* log_;
};

TEST_F(StatusHelperTest, EachAdvisoryKindGetsWhatTheFlagsSay) {
  using K = nox::NoxAdvisory;
  const char* loss = "_X.DATALOSS";
  struct Case {
    // Holds the row's own __LINE__, so that a failure inside the loop names the row it came from.
    int line;
    bool logAll, dataLoss, slowConsumer;
    K::Kind kind;
    const char* host;
    const char* down;  // expected forced-down reason, or null
    const char* info;  // expected info text, or null
  };
  const Case cases[] = {
      // A data loss told as a text with its host (also an empty one).
      {__LINE__, false, false, false, K::kDataLoss, "busy01", nullptr,
       "sub: _X.DATALOSS  host: busy01"},
      {__LINE__, false, false, false, K::kDataLoss, "", nullptr, "sub: _X.DATALOSS  host: "},
      {__LINE__, false, true, false, K::kDataLoss, "h", "DATALOSS force connection down", nullptr},
      {__LINE__, false, false, true, K::kSlowConsumer, "", "Slow comsumer force connection down",
       nullptr},
      // A slow consumer says nothing unless it forces the connection down.
      {__LINE__, false, true, false, K::kSlowConsumer, "", nullptr, nullptr},
      {__LINE__, false, true, true, K::kOther, "", nullptr, nullptr},
      // Log-all tells every advisory as its subject alone, forcing nothing.
      {__LINE__, true, true, true, K::kDataLoss, "h", nullptr, "sub: _X.DATALOSS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new recorder for each row keeps earlier calls out of the comparison. It is declared before
    // the helper, which holds its address, and so is destroyed after it.
    Recorder r;
    auto* source = new ScriptedSource(true);
    LUME3_StatusHelper helper(&r, source, common::QMX_String("sub"), c.logAll, c.dataLoss,
                              c.slowConsumer, *log_);
    ASSERT_TRUE(helper.listening());
    K advisory;
    advisory.kind = c.kind;
    advisory.subject = loss;
    advisory.host = c.host;
    source->cb(advisory, source->closure);
    // Comparing whole vectors also checks the number of calls: null demands none, a text exactly
    // one. With dataLoss set and host "h", down must hold the one DATALOSS reason and info must be
    // empty.
    EXPECT_EQ(r.down, c.down ? std::vector<std::string>{c.down} : std::vector<std::string>{});
    EXPECT_EQ(r.info, c.info ? std::vector<std::string>{c.info} : std::vector<std::string>{});
  }
}

TEST_F(StatusHelperTest, ARefusedListenOrNoSourceLeavesTheHelperInert) {
  Recorder r;
  LUME3_StatusHelper refused(&r, new ScriptedSource(false), common::QMX_String("sub"), false, true,
                             true, *log_);
  EXPECT_FALSE(refused.listening());
  bool said = false;
  for (const test::LogLine& l : world_.takeLog())
    said |= l.text.find("Cannot register TEST advisory callbacks") != std::string::npos;
  EXPECT_TRUE(said);
  LUME3_StatusHelper none(&r, nullptr, common::QMX_String("sub"), false, true, true, *log_);
  EXPECT_FALSE(none.listening());
  // Both helpers share this recorder, so empty vectors here cover the refused source and the null
  // source together.
  EXPECT_TRUE(r.down.empty());
  EXPECT_TRUE(r.info.empty());
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
