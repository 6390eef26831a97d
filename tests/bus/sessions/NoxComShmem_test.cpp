// The shared-memory link's ring queue on a queue in ordinary memory: fitting
// rule, wrap-around, and the records a corrupt or hostile peer could write;
// the accepting side against a raw client that leaves its segments corrupt.
#include "bus/sessions/NoxComShmem.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/sessions/NoxDirect.h"
#include "session_cycle.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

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

// ---- the accepting side against a raw client --------------------------------------

class ShmemServer : public NoxDirect {
 public:
  using NoxDirect::NoxDirect;
  NoxDirect* OnNewClient() override {
    clients.emplace_back(new ShmemServer(GetSession()));
    return clients.back().get();
  }
  void OnError(NoxDirectError code, const char*) override { errors.push_back(code); }
  std::vector<std::unique_ptr<ShmemServer>> clients;
  std::vector<int> errors;
};

// A server endpoint listening with the shared-memory link in a private
// socket directory, and a raw client written from the set-up and ring
// layout: it connects, reads the two segment ids and attaches them.
class ShmemAcceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(dir.path().c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    NoxDirectType t = NOXDIRECT_SHMEM;
    ASSERT_TRUE(server.RegisterServer(kPort, 1, &t));
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
    for (int id : ids) shmctl(id, IPC_RMID, nullptr);  // a leak must not outlive the test
    unsetenv("XDG_RUNTIME_DIR");
  }
  void cycle() { cycleSessionOnce(session); }
  // Connects and reads the ids: ids[0] is the server's in-queue (the one
  // this client writes), ids[1] its out-queue.
  void connectRaw() {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s/ci%d", NoxLocalSocketDir().c_str(), kPort);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    char buf[8];
    size_t got = 0;
    for (int i = 0; i < 200 && got < 8; i++) {
      cycle();
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        ssize_t k = recv(fd, buf + got, 8 - got, 0);
        ASSERT_GT(k, 0);
        got += static_cast<size_t>(k);
      }
    }
    ASSERT_EQ(got, 8u);
    memcpy(ids, buf, 8);
  }
  static bool gone(int id) {
    shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) != 0;
  }

  static constexpr int kPort = 7;
  test::TempDir dir;
  NoxSession session;
  ShmemServer server{&session};
  int fd = -1;
  int32_t ids[2] = {-1, -1};
  test::Watchdog dog{std::chrono::seconds(60), "shmem accept"};
};

// However the client leaves the queues (a corrupt record, an offset outside
// the ring, a header it wiped or marked closed) or however it ends, the side
// that created the two segments removes both when its link ends.
TEST_F(ShmemAcceptTest, SegmentsAreRemovedWhateverStateTheClientLeftThemIn) {
  auto record = [](NoxShmQueue* q, uint16_t marker, int16_t len, const std::string& data) {
    memcpy(q->ring, &marker, 2);
    memcpy(q->ring + 2, &len, 2);
    memcpy(q->ring + 4, data.data(), data.size());
    __atomic_store_n(&q->put, static_cast<int32_t>(4 + data.size()), __ATOMIC_SEQ_CST);
  };
  struct Row {
    int line;
    const char* what;
    std::function<void(NoxShmQueue* serverIn, NoxShmQueue* serverOut)> spoil;
    bool wake;  // a wake-up byte is sent, else the client just goes
  } rows[] = {
      {__LINE__, "bad marker", [&](NoxShmQueue* q, NoxShmQueue*) { record(q, 0xBEEF, 3, "abc"); },
       true},
      {__LINE__, "negative length",
       [&](NoxShmQueue* q, NoxShmQueue*) { record(q, NOXSHM_MARKER, -1, "abc"); }, true},
      {__LINE__, "length beyond the bytes written",
       [&](NoxShmQueue* q, NoxShmQueue*) { record(q, NOXSHM_MARKER, 2000, "abc"); }, true},
      {__LINE__, "offset outside the ring",
       [](NoxShmQueue* q, NoxShmQueue*) { __atomic_store_n(&q->put, 99999, __ATOMIC_SEQ_CST); },
       true},
      {__LINE__, "headers wiped and the ids rewritten, then the client dies",
       [](NoxShmQueue* in, NoxShmQueue* out) {
         for (NoxShmQueue* q : {in, out}) {
           __atomic_store_n(&q->id, -1, __ATOMIC_SEQ_CST);
           __atomic_store_n(&q->magic, 0, __ATOMIC_SEQ_CST);
         }
       },
       false},
      {__LINE__, "both marked closed, then the client dies",
       [](NoxShmQueue* in, NoxShmQueue* out) {
         for (NoxShmQueue* q : {in, out}) __atomic_store_n(&q->closed, 1, __ATOMIC_SEQ_CST);
       },
       false},
      {__LINE__, "the client dies", [](NoxShmQueue*, NoxShmQueue*) {}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    connectRaw();
    ASSERT_EQ(server.clients.size(), 1u);
    ShmemServer* client = server.clients.back().get();
    auto* serverIn = static_cast<NoxShmQueue*>(shmat(ids[0], nullptr, 0));
    auto* serverOut = static_cast<NoxShmQueue*>(shmat(ids[1], nullptr, 0));
    ASSERT_NE(serverIn, reinterpret_cast<void*>(-1));
    ASSERT_NE(serverOut, reinterpret_cast<void*>(-1));
    r.spoil(serverIn, serverOut);
    // The client lets go of the segments: only the server holds them now.
    shmdt(serverIn);
    shmdt(serverOut);
    if (r.wake) {
      char b = 1;
      ASSERT_EQ(send(fd, &b, 1, 0), 1);
    } else {
      close(fd);
      fd = -1;
    }
    for (int i = 0; i < 200 && client->GetLink() && client->GetLink()->IsConnected(); i++) cycle();
    ASSERT_TRUE(client->GetLink() == nullptr || !client->GetLink()->IsConnected());
    ASSERT_EQ(client->errors.size(), 1u);
    EXPECT_EQ(client->errors[0], NOXDIRECT_CONNECTION_LOST);
    EXPECT_TRUE(gone(ids[0])) << "in-queue " << ids[0] << " left behind";
    EXPECT_TRUE(gone(ids[1])) << "out-queue " << ids[1] << " left behind";
    for (int& id : ids) {
      shmctl(id, IPC_RMID, nullptr);
      id = -1;
    }
    if (fd >= 0) close(fd);
    fd = -1;
    server.clients.clear();
  }
}

}  // namespace
}  // namespace nox
}  // namespace qmx
