// The shared-memory link's ring queue on a queue in ordinary memory: fitting
// rule, wrap-around, and the records a corrupt or hostile peer could write.
#include "bus/sessions/NoxComShmem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace qmx {
namespace nox {
namespace {

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    q = static_cast<NoxShmQueue*>(calloc(1, sizeof(NoxShmQueue)));
    queue_init(q, 42);
  }
  void TearDown() override { free(q); }
  // A record written by hand at `at`: marker, length, bytes (host order).
  void plant(int32_t at, uint16_t marker, int16_t len, const std::string& data) {
    memcpy(q->ring + at, &marker, 2);
    memcpy(q->ring + at + 2, &len, 2);
    memcpy(q->ring + at + 4, data.data(), data.size());
    q->put = at + 4 + static_cast<int32_t>(data.size());
  }
  NoxShmQueue* q = nullptr;
};

TEST_F(RingTest, HeaderLayout) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(q);
  uint32_t magic;
  memcpy(&magic, b, 4);
  EXPECT_EQ(magic, NOXSHM_MAGIC);
  int32_t ring, id;
  memcpy(&ring, b + 4, 4);
  memcpy(&id, b + 28, 4);
  EXPECT_EQ(ring, 20480);
  EXPECT_EQ(id, 42);
  EXPECT_EQ(reinterpret_cast<const char*>(q->ring) - reinterpret_cast<const char*>(q), 36);
}

TEST_F(RingTest, LongestRecordFitsAnEmptyRingAndOneByteMoreIsTooLong) {
  std::string max(20471, 'm');
  EXPECT_EQ(queue_put(q, max.data(), 20471), 20471);
  EXPECT_EQ(queue_put(q, "x", 1), NOXSHM_FULL);
  std::string out(20471, '\0');
  EXPECT_EQ(queue_take(q, &out[0], 20471), 20471);
  EXPECT_EQ(out, max);
  EXPECT_EQ(queue_take(q, &out[0], 1), NOXSHM_EMPTY);
  std::string over(20472, 'o');
  EXPECT_EQ(queue_put(q, over.data(), 20472), NOXSHM_TOO_LONG);
  EXPECT_EQ(q->count, 0);
}

TEST_F(RingTest, RecordsWrapAtTheRingEndAndComeBackWhole) {
  std::string chunk(7000, '\0');
  for (int round = 0; round < 20; round++) {
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>(round * 31 + i);
    ASSERT_EQ(queue_put(q, chunk.data(), 7000), 7000);
    ASSERT_EQ(queue_put(q, "tail", 4), 4);
    EXPECT_EQ(queue_get_next_message_length(q, 0), 7000);
    EXPECT_EQ(queue_get_next_message_length(q, 2), 1);
    std::string out(7000, '\0');
    ASSERT_EQ(queue_take(q, &out[0], 7000), 7000);
    ASSERT_EQ(out, chunk) << "round " << round;
    char t[4];
    ASSERT_EQ(queue_take(q, t, 2), 4);  // cut to the room, all of it consumed
    EXPECT_EQ(std::string(t, 2), "ta");
  }
  EXPECT_EQ(queue_get_next_message_length(q, 2), NOXSHM_EMPTY);
  EXPECT_EQ(q->count, 0);
}

TEST_F(RingTest, CorruptRecordsCloseTheQueue) {
  struct Row {
    int line;
    uint16_t marker;
    int16_t len;
    std::string data;
  } rows[] = {
      {__LINE__, 0xBEEF, 3, "abc"},    // not the marker
      {__LINE__, 0xBAAD, -1, "abc"},   // negative length
      {__LINE__, 0xBAAD, 100, "abc"},  // beyond the bytes written
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    queue_init(q, 1);
    plant(0, r.marker, r.len, r.data);
    char buf[128];
    EXPECT_EQ(queue_get_next_message_length(q, 0), NOXSHM_CLOSED);
    EXPECT_EQ(queue_take(q, buf, sizeof buf), NOXSHM_CLOSED);
    EXPECT_EQ(queue_put(q, "x", 1), NOXSHM_CLOSED);
  }
  // Offsets outside the ring close it too.
  queue_init(q, 1);
  q->put = 20480;
  EXPECT_EQ(queue_put(q, "x", 1), NOXSHM_CLOSED);
  queue_init(q, 1);
  q->magic = 0;
  EXPECT_EQ(queue_put(q, "x", 1), NOXSHM_BAD_QUEUE);
  EXPECT_EQ(queue_put(nullptr, "x", 1), NOXSHM_BAD_QUEUE);
}

TEST(ShmemLinkTest, HeaderIsFortyHostOrderBytesAndNeedsRoomForTheWholeMessage) {
  NoxSession session;
  NoxComShmem link(&session);
  EXPECT_STREQ(link.GetDescription(), "not connected");
  char h[64];
  EXPECT_EQ(link.DepPutHeader(h, 49, 10, NOXCOM_MSG_SVC_CALL), 0);
  ASSERT_EQ(link.DepPutHeader(h, 50, 10, NOXCOM_MSG_SVC_CALL), 40);
  std::string want(40, '\0');
  uint32_t size = 10, type = 1;
  memcpy(&want[12], &size, 4);
  memcpy(&want[16], &type, 4);
  EXPECT_EQ(std::string(h, 40), want);
  unsigned gotSize = 0;
  NoxComMsgType gotType = NOXCOM_MSG_NORMAL;
  EXPECT_EQ(link.DepGetHeader(h, 39, &gotSize, &gotType), 0);
  EXPECT_EQ(link.DepGetHeader(h, 40, &gotSize, &gotType), 40);
  EXPECT_EQ(gotSize, 10u);
  EXPECT_EQ(gotType, NOXCOM_MSG_SVC_CALL);
  NoxComIOError err;
  EXPECT_EQ(link.DepPeek(h, 10, &err), 0);
}

}  // namespace
}  // namespace nox
}  // namespace qmx
