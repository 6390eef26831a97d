// The notify-packet builder against packets written by hand from the
// layout, its misuse (an error, never the end of the process), and the
// priority rule between two service managers.
#include "bus/flat_api/NoxNotify.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FlatApiFixture.h"
#include "bus/flat_api/NoxHvr.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> sent;
int sendResult = 0;
int capture(void* channel, const void* packet, int length) {
  EXPECT_EQ(channel, &sent);
  auto* p = static_cast<const uint8_t*>(packet);
  sent.emplace_back(p, p + length);
  return sendResult;
}

void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Header for subject "IDX...NOTIFY" (parts IDX, "", "", NOTIFY).
Bytes notifyHeader() {
  Bytes b = {0x2E, 0x03, 2, 0, 1, 0, 0, 18};
  Bytes subj = {4, 3, 0, 0, 6, 'I', 'D', 'X', 0, 0, 0, 'N', 'O', 'T', 'I', 'F', 'Y', 0};
  b.insert(b.end(), subj.begin(), subj.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

// Body up to the subject count: kind 7, flags 0x11, texts "ab", "", "xyz",
// number 0x01020304.
Bytes notifyBody(int subjects) {
  Bytes b = {2, 2, 7, 0x11};
  put16(b, 3);
  b.insert(b.end(), {'a', 'b', 0});
  b.push_back(0);  // even
  put16(b, 1);
  b.push_back(0);
  b.push_back(0);  // even
  put16(b, 4);
  b.insert(b.end(), {'x', 'y', 'z', 0});
  while ((b.size() + notifyHeader().size()) % 4) b.push_back(0);
  b.insert(b.end(), {1, 2, 3, 4});
  put16(b, static_cast<uint32_t>(subjects));
  return b;
}

class NotifyBuilderTest : public test::FlatApiTest {
 protected:
  void SetUp() override {
    FlatApiTest::SetUp();
    sent.clear();
    sendResult = 0;
    pkt_ = create_notify_packet(nullptr, 0, "t");
    ASSERT_NE(pkt_, nullptr);
  }
  void TearDown() override {
    destroy_notify_packet(&pkt_);
    EXPECT_EQ(pkt_, nullptr);
    FlatApiTest::TearDown();
  }
  int init() {
    return init_notify_packet(pkt_, "IDX...NOTIFY", 7, 0x11, "ab", "", "xyz", 0x01020304, &sent,
                              capture, nullptr, 0, "t");
  }
  NotifyPacket* pkt_ = nullptr;
};

TEST_F(NotifyBuilderTest, PacketCarriesSubjectsCountsAndStaticAttributes) {
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(add_opt_static_attr_to_notify_packet(pkt_, 2, 4, 0xA0B0C0D0u, nullptr, 0, "t"), 0);
  ASSERT_EQ(add_opt_static_attr_to_notify_packet(pkt_, 4, 1, 9, nullptr, 0, "t"), 0);
  ASSERT_EQ(add_subj_to_notify_packet(pkt_, "IDX.EQ.A.L", 3, nullptr, 0, "t"), 0);
  ASSERT_EQ(add_subj_to_notify_packet(pkt_, "IDX", 258, nullptr, 0, "t"), 0);
  ASSERT_EQ(flush_notify_packet(pkt_, nullptr, 0, "t"), 0);
  ASSERT_EQ(sent.size(), 1u);

  Bytes want = notifyHeader();
  Bytes body = notifyBody(2);
  want.insert(want.end(), body.begin(), body.end());
  want.insert(want.end(), {4, 3, 2, 1, 1, 'I', 'D', 'X', 0, 'E', 'Q', 0, 'A', 0, 'L', 0});
  want.insert(want.end(), {1, 3, 'I', 'D', 'X', 0});
  // The count attribute, then the static ones, each at an even offset.
  want.insert(want.end(), {0, 1, 0, 4, 0, 3, 1, 2});
  want.insert(want.end(), {0, 2, 0, 4, 0xA0, 0xB0, 0xC0, 0xD0});
  want.insert(want.end(), {0, 4, 0, 1, 9, 0});
  want.insert(want.end(), {0, 0});
  EXPECT_EQ(sent[0], want);

  // A flush keeps the header and the static attributes; without subjects
  // there is no count attribute.
  ASSERT_EQ(send_notify_packet(pkt_, nullptr, 0, "t"), 0);
  ASSERT_EQ(sent.size(), 2u);
  Bytes empty = notifyHeader();
  Bytes body0 = notifyBody(0);
  empty.insert(empty.end(), body0.begin(), body0.end());
  empty.insert(empty.end(), {0, 2, 0, 4, 0xA0, 0xB0, 0xC0, 0xD0, 0, 4, 0, 1, 9, 0, 0, 0});
  EXPECT_EQ(sent[1], empty);
  // Sent: no longer initialised.
  EXPECT_EQ(add_subj_to_notify_packet(pkt_, "IDX", 1, nullptr, 0, "t"), -1);
}

TEST_F(NotifyBuilderTest, FullPacketIsFlushedAndFillingGoesOn) {
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(add_opt_static_attr_to_notify_packet(pkt_, 3, 4, 5, nullptr, 0, "t"), 0);
  int added = 0;
  while (sent.empty()) {
    std::string s = "IDX.EQ.S" + std::to_string(added) + ".L";
    ASSERT_EQ(add_subj_to_notify_packet(pkt_, s.c_str(), added, nullptr, 0, "t"), 0);
    ++added;
  }
  ASSERT_EQ(flush_notify_packet(pkt_, nullptr, 0, "t"), 0);
  ASSERT_EQ(sent.size(), 2u);
  size_t head = notifyHeader().size() + notifyBody(0).size();
  int total = 0;
  for (const Bytes& p : sent) {
    EXPECT_LE(p.size(), 16000u);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + static_cast<long>(head - 2)),
              Bytes(sent[0].begin(), sent[0].begin() + static_cast<long>(head - 2)));
    total += qmx::support::loadBe16(p.data() + head - 2);
    // The static attribute and the end mark close every packet.
    EXPECT_EQ(Bytes(p.end() - 10, p.end()), (Bytes{0, 3, 0, 4, 0, 0, 0, 5, 0, 0}));
  }
  EXPECT_EQ(total, added);
}

TEST_F(NotifyBuilderTest, MisuseIsAnErrorAndSendsNothing) {
  struct Case {
    const char* what;
    int (*call)(NotifyPacket*);
    const char* message;
  } cases[] = {
      {"add", [](NotifyPacket* p) { return add_subj_to_notify_packet(p, "A", 1, nullptr, 0, "x"); },
       "x: Trying to add to uninitialized notify packet\n"},
      {"attr",
       [](NotifyPacket* p) {
         return add_opt_static_attr_to_notify_packet(p, 2, 4, 1, nullptr, 0, "x");
       },
       "x: Trying to add_opt_attr.. to uninitialized notify packet\n"},
      {"flush", [](NotifyPacket* p) { return flush_notify_packet(p, nullptr, 0, "x"); },
       "x: Trying to flush uninitialized notify packet\n"},
      {"send", [](NotifyPacket* p) { return send_notify_packet(p, nullptr, 0, "x"); },
       "x: Trying to flush uninitialized notify packet\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(pkt_), -1) << c.what;
    EXPECT_NE(output().find(c.message), std::string::npos) << c.what;
  }
  EXPECT_TRUE(sent.empty());

  ASSERT_EQ(init(), 0);
  EXPECT_EQ(add_opt_static_attr_to_notify_packet(pkt_, 5, 4, 1, nullptr, 0, "t"), -1);
  EXPECT_NE(output().find("t: add_opt_static_attr(): ERROR. Unknown type 5\n"), std::string::npos);
  // Static attributes that fill the packet are refused, not overrun.
  int ok = 0;
  while (add_opt_static_attr_to_notify_packet(pkt_, 2, 4, 1, nullptr, 0, "t") == 0) ++ok;
  EXPECT_GT(ok, 1900);
  EXPECT_LT(ok, 2000);
  EXPECT_EQ(add_subj_to_notify_packet(pkt_, "IDX.EQ.A.L", 1, nullptr, 0, "t"), -1);
  ASSERT_EQ(flush_notify_packet(pkt_, nullptr, 0, "t"), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_LE(sent[0].size(), 16000u);
  // A send function that fails is reported.
  sendResult = -248;
  EXPECT_EQ(flush_notify_packet(pkt_, nullptr, 0, "t"), -1);
  // A bad subject and a short header buffer.
  EXPECT_EQ(
      init_notify_packet(pkt_, "A.B.C.D.E", 1, 1, "", "", "", 0, &sent, capture, nullptr, 0, "t"),
      -1);
  unsigned char small[81];
  int len = 0;
  EXPECT_EQ(init_tkr_admin_header(small, 81, "A", 1, nullptr, 0, "t", &len), -1);
  unsigned char big[82];
  EXPECT_EQ(init_tkr_admin_header(big, 82, "A", 2, nullptr, 0, "t", &len), 0);
  EXPECT_EQ(len, 12);
  EXPECT_EQ(Bytes(big, big + 12), (Bytes{0x2E, 3, 2, 0, 2, 0, 0, 4, 1, 1, 'A', 0}));
}

TEST(ServiceManagerPriority, NewManagerWinsByTheFixedRule) {
  struct Case {
    int32_t newIncar;
    uint32_t newAddr;
    int32_t curIncar;
    uint32_t curAddr;
    int wins;
  } cases[] = {
      {5, 0x0A000002, 3, 0x0A000001, 1},  // higher incarnation
      {3, 0x0A000001, 5, 0x0A000002, 0},  // lower incarnation
      {4, 0x0A000001, 4, 0x0A000002, 1},  // same incarnation, lower address
      {4, 0x0A000003, 4, 0x0A000002, 0},  // same incarnation, higher address
      {0, 0x0A000009, 4, 0x0A000001, 1},  // incarnation 0 against a positive one
      {4, 0x0A000001, 0, 0x0A000009, 0},  // a positive one against 0
      {0, 0x0A000001, 0, 0x0A000002, 1},  // both 0: the lower address
      {0, 0x0A000003, 0, 0x0A000002, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hvr_new_wins(c.newIncar, c.newAddr, c.curIncar, c.curAddr), c.wins)
        << c.newIncar << "/" << c.newAddr << " vs " << c.curIncar << "/" << c.curAddr;
}

}  // namespace
}  // namespace nox
}  // namespace qmx
