/*
 * Checks how QzConnectionStatusHelper sorts advisories by subject and flags, and how it reads the
 * host out of the message. The tests build real messages with the qzmsg functions and pass them to
 * processAdvisory directly, while a Recorder collects the forced-down reasons and info texts. The
 * static advisoryHost is then tried alone on truncated, mistyped and empty input, where it must
 * give a fallback or an empty text without reading beyond the bytes received.
 */
#include "adapters/lume3/QzConnectionStatusHelper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../connections/conn_test_util.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"

namespace qmx {
namespace sessionLayer {
namespace {

struct Recorder : QzConnectionStatusHelperClient {
  std::vector<std::string> down, info;
  void QzConnectionStatusHelper_processConnectionForceDown(const common::QMX_String& r) override {
    down.push_back(r.c_str());
  }
  void QzConnectionStatusHelper_processConnectionInfo(const common::QMX_String& t) override {
    info.push_back(t.c_str());
  }
};

// An advisory message, with a "host" text when `host` is given.
std::vector<unsigned char> advisory(const char* host) {
  // Works in a roomy buffer and cuts it to the length the message reports, so that size() is
  // exactly the message size. The tests on truncated input depend on that.
  std::vector<unsigned char> buf(256);
  EXPECT_EQ(qzmsg_Init(nullptr, buf.data(), 256), 0);
  if (host != nullptr) {
    // The length counts the closing NUL, so the host text is terminated inside the message.
    EXPECT_EQ(qzmsg_Append(nullptr, buf.data(), 256, "host", QZMSG_STRING,
                           static_cast<uint32_t>(strlen(host) + 1), host),
              0);
  }
  uint32_t size = 0;
  EXPECT_EQ(qzmsg_Length(nullptr, buf.data(), &size), 0);
  buf.resize(size);
  return buf;
}

class AdvisoryTest : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so world_ is in place before the loggers are
  // made and outlives them, as the destructor body releases them first.
  AdvisoryTest() {
    app_ = logger::ApplicationLogger::acquire("QMX");
    log_ = app_->createComponentLogger("LUME3_Adapter");
  }
  ~AdvisoryTest() override {
    log_->destroy();
    app_->release();
  }
  test::ConnWorld world_;
  logger::ApplicationLogger* app_;
  logger::ComponentLogger* log_;
};

TEST_F(AdvisoryTest, AdvisoryTable) {
  const char* loss = "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST";
  const char* slow = "_QZ.ERROR.SYSTEM.CLIENT.SLOWCONSUMER";
  struct Case {
    bool logAll, dataLoss, slowConsumer;
    const char* subject;
    const char* host;  // null: no host field
    const char* down;  // expected forced-down reason, or null
    const char* info;  // expected info text (non-empty with logAll), or null
  };
  // The subject decides the kind of advisory. All four DATALOSS subjects, inbound or outbound,
  // BCAST or PTP, obey the dataLoss flag, and SLOWCONSUMER obeys its own. A subject of neither
  // kind is ignored even with both flags set, and logAll overrides both by giving the subject
  // alone.
  const Case cases[] = {
      {false, false, false, loss, nullptr, nullptr, ""},  // host "Unknown"
      {false, false, false, loss, "busy01", nullptr, ""},
      {false, true, false, "_QZ.ERROR.SYSTEM.DATALOSS.OUTBOUND.PTP", "h",
       "DATALOSS force connection down", nullptr},
      {false, true, false, "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.PTP", nullptr,
       "DATALOSS force connection down", nullptr},
      {false, true, false, "_QZ.ERROR.SYSTEM.DATALOSS.OUTBOUND.BCAST", nullptr,
       "DATALOSS force connection down", nullptr},
      {false, false, true, slow, nullptr, "Slow comsumer force connection down", nullptr},
      {false, false, false, slow, nullptr, nullptr, nullptr},
      {false, true, true, "_QZ.ERROR.SYSTEM.OTHER", nullptr, nullptr, nullptr},
      {true, true, true, loss, nullptr, nullptr, "sub: _QZ.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST"},
  };
  for (const Case& c : cases) {
    Recorder r;
    // With a null second argument the helper is not listening, yet processAdvisory still works
    // because the test calls it directly.
    QzConnectionStatusHelper helper(&r, nullptr, common::QMX_String("sub"), c.logAll, c.dataLoss,
                                    c.slowConsumer, *log_);
    EXPECT_FALSE(helper.listening());
    auto msg = advisory(c.host);
    helper.processAdvisory(nullptr, common::QMX_String(c.subject), QZMSG_MSG,
                           static_cast<uint32_t>(msg.size()), msg.data());
    SCOPED_TRACE(c.subject);
    if (c.down != nullptr) {
      // ASSERT rather than EXPECT, because the next line indexes element 0 and must not run on an
      // empty vector.
      ASSERT_EQ(r.down.size(), 1u);
      EXPECT_EQ(r.down[0], c.down);
    } else {
      EXPECT_TRUE(r.down.empty());
    }
    // There are three outcomes: null means no text at all, logAll means exactly the text in the
    // row, and otherwise the row's empty string just marks that a text is due.
    if (c.info == nullptr) {
      EXPECT_TRUE(r.info.empty());
    } else if (c.logAll) {
      ASSERT_EQ(r.info.size(), 1u);
      EXPECT_EQ(r.info[0], c.info);
    } else {
      ASSERT_EQ(r.info.size(), 1u);
      // A message without a host field is reported as "Unknown", so the first row must give the
      // subject followed by "  host: Unknown".
      const std::string host = c.host ? c.host : "Unknown";
      EXPECT_EQ(r.info[0], std::string("sub: ") + c.subject + "  host: " + host);
    }
  }
}

TEST(AdvisoryHostTest, HostIsReadOnlyWithinTheAdvisory) {
  auto good = advisory("node7");
  // The intact message comes first, to show that the "Unknown" results below come from the altered
  // type or size and not from the message itself.
  EXPECT_STREQ(QzConnectionStatusHelper::advisoryHost(QZMSG_MSG, good.size(), good.data()).c_str(),
               "node7");
  // Not a message, truncated, or a header that claims more than was received.
  EXPECT_STREQ(
      QzConnectionStatusHelper::advisoryHost(QZMSG_STRING, good.size(), good.data()).c_str(),
      "Unknown");
  EXPECT_STREQ(QzConnectionStatusHelper::advisoryHost(QZMSG_MSG, 4, good.data()).c_str(),
               "Unknown");
  // One byte short is the tightest truncation: the host field is nearly whole, but the message
  // must still be rejected rather than read in part.
  EXPECT_STREQ(
      QzConnectionStatusHelper::advisoryHost(QZMSG_MSG, good.size() - 1, good.data()).c_str(),
      "Unknown");
  // A host field of another type.
  std::vector<unsigned char> buf(64);
  qzmsg_Init(nullptr, buf.data(), 64);
  int32_t n = 5;
  // The name matches but the value is a four-byte integer. Finding the name is not enough: without
  // a type check those bytes would be taken for text.
  qzmsg_Append(nullptr, buf.data(), 64, "host", QZMSG_INT, 4, &n);
  uint32_t size = 0;
  qzmsg_Length(nullptr, buf.data(), &size);
  EXPECT_STREQ(QzConnectionStatusHelper::advisoryHost(QZMSG_MSG, size, buf.data()).c_str(),
               "Unknown");
  // A string field of no bytes, with no NUL after it inside the message:
  // nothing past the message is read (the copy ends right after it).
  const std::vector<unsigned char> emptyHost = {0x00, 0x00, 0x00, 0x13, 0x99, 0x55, 0xee,
                                                0xaa, 0x05, 'h',  'o',  's',  't',  0x00,
                                                0x08, 0x00, 0xff, 0xff, 0x04};
  // A string field that is present but has no bytes gives an empty host, which is distinct from
  // the "Unknown" of a missing or unusable one. The size passed is that of the whole vector, so
  // the message passes the length check and the field itself is examined.
  EXPECT_STREQ(
      QzConnectionStatusHelper::advisoryHost(QZMSG_MSG, emptyHost.size(), emptyHost.data()).c_str(),
      "");
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
