#include "bus/sessions/NoxQz5Advisories.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qmx {
namespace nox {
namespace {

// An advisory message, with a "host" text when `host` is given.
std::vector<unsigned char> advisory(const char* host) {
  std::vector<unsigned char> buf(256);
  EXPECT_EQ(qzmsg_Init(nullptr, buf.data(), 256), 0);
  if (host != nullptr) {
    EXPECT_EQ(qzmsg_Append(nullptr, buf.data(), 256, "host", QZMSG_STRING,
                           static_cast<uint32_t>(strlen(host) + 1), host),
              0);
  }
  uint32_t size = 0;
  EXPECT_EQ(qzmsg_Length(nullptr, buf.data(), &size), 0);
  buf.resize(size);
  return buf;
}

struct Sorted {
  int calls = 0;
  NoxAdvisory::Kind kind = NoxAdvisory::kOther;
  std::string subject, host;
};

void record(const NoxAdvisory& a, void* closure) {
  auto* s = static_cast<Sorted*>(closure);
  ++s->calls;
  s->kind = a.kind;
  s->subject = a.subject;
  s->host = a.host;
}

TEST(Qz5AdvisoriesTest, EachSubjectIsSortedOnceWithTheHostOfADataLoss) {
  struct Case {
    int line;
    const char* subject;
    const char* host;  // null: no host field
    NoxAdvisory::Kind kind;
    const char* sortedHost;
  };
  const Case cases[] = {
      {__LINE__, "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST", "busy01", NoxAdvisory::kDataLoss,
       "busy01"},
      {__LINE__, "_QZ.ERROR.SYSTEM.DATALOSS.OUTBOUND.PTP", nullptr, NoxAdvisory::kDataLoss,
       "Unknown"},
      {__LINE__, "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.PTP", "h", NoxAdvisory::kDataLoss, "h"},
      {__LINE__, "_QZ.ERROR.SYSTEM.DATALOSS.OUTBOUND.BCAST", "h", NoxAdvisory::kDataLoss, "h"},
      {__LINE__, "_QZ.ERROR.SYSTEM.CLIENT.SLOWCONSUMER", "h", NoxAdvisory::kSlowConsumer, ""},
      // Near misses are other advisories.
      {__LINE__, "_QZ.ERROR.SYSTEM.DATALOSS", "h", NoxAdvisory::kOther, ""},
      {__LINE__, "_QZ.ERROR.SYSTEM.OTHER", nullptr, NoxAdvisory::kOther, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto msg = advisory(c.host);
    Sorted s;
    NoxQz5Advisories::Sort(c.subject, QZMSG_MSG, static_cast<uint32_t>(msg.size()), msg.data(),
                           &record, &s);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.subject, c.subject);
    EXPECT_EQ(s.host, c.sortedHost);
  }
}

TEST(Qz5AdvisoriesTest, HostIsReadOnlyWithinTheAdvisory) {
  auto good = advisory("node7");
  EXPECT_EQ(NoxQz5Advisories::AdvisoryHost(QZMSG_MSG, good.size(), good.data()), "node7");
  // Not a message, truncated, or a header that claims more than was received.
  EXPECT_EQ(NoxQz5Advisories::AdvisoryHost(QZMSG_STRING, good.size(), good.data()), "Unknown");
  EXPECT_EQ(NoxQz5Advisories::AdvisoryHost(QZMSG_MSG, 4, good.data()), "Unknown");
  EXPECT_EQ(NoxQz5Advisories::AdvisoryHost(QZMSG_MSG, good.size() - 1, good.data()), "Unknown");
  // A host field of another type.
  std::vector<unsigned char> buf(64);
  qzmsg_Init(nullptr, buf.data(), 64);
  int32_t n = 5;
  qzmsg_Append(nullptr, buf.data(), 64, "host", QZMSG_INT, 4, &n);
  uint32_t size = 0;
  qzmsg_Length(nullptr, buf.data(), &size);
  EXPECT_EQ(NoxQz5Advisories::AdvisoryHost(QZMSG_MSG, size, buf.data()), "Unknown");
  // A string field of no bytes, with no NUL after it inside the message:
  // nothing past the message is read (the copy ends right after it).
  const std::vector<unsigned char> emptyHost = {0x00, 0x00, 0x00, 0x13, 0x99, 0x55, 0xee,
                                                0xaa, 0x05, 'h',  'o',  's',  't',  0x00,
                                                0x08, 0x00, 0xff, 0xff, 0x04};
  EXPECT_EQ(NoxQz5Advisories::AdvisoryHost(QZMSG_MSG, emptyHost.size(), emptyHost.data()), "");
}

TEST(Qz5AdvisoriesTest, ASourceWithoutASessionNeverListens) {
  NoxQz5Advisories none(nullptr);
  Sorted s;
  EXPECT_FALSE(none.Listen(&record, &s));
  EXPECT_STREQ(none.Name(), "QZ");
}

}  // namespace
}  // namespace nox
}  // namespace qmx
