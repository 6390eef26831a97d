// Big-endian packing at any alignment and the operating-system services.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "bus/client/qzprivate.h"

namespace {

TEST(QzPack, AnyAlignmentMostSignificantFirst) {
  unsigned char buf[16] = {};
  // The odd offset is deliberate: the functions must work byte by byte, since a 32-bit access
  // through a cast pointer may fault on some processors.
  qz_set_u32(buf + 1, 0x01020304u);
  EXPECT_EQ(buf[1], 1);
  EXPECT_EQ(buf[4], 4);
  EXPECT_EQ(qz_get_u32(buf + 1), 0x01020304u);
  // The same two bytes are -2 when read as signed and 65534 when read as unsigned.
  const unsigned char fffe[] = {0xFF, 0xFE};
  EXPECT_EQ(qz_get_i16(fffe), -2);
  EXPECT_EQ(qz_get_u16(fffe), 65534);
  qz_set_i32(buf + 3, -2);
  EXPECT_EQ(qz_get_i32(buf + 3), -2);
  int64_t big = 0x0102030405060708LL, back = 0;
  qz_encode_i64(buf + 5, &big);
  EXPECT_EQ(buf[5], 1);
  EXPECT_EQ(buf[12], 8);
  qz_decode_i64(buf + 5, &back);
  EXPECT_EQ(back, big);
  // 1.5 is exact in binary, so comparing for equality is sound.
  double d = 1.5, e = 0;
  qz_encode_f64(buf + 1, &d);
  qz_decode_f64(buf + 1, &e);
  EXPECT_EQ(e, 1.5);
}

TEST(QzPack, IpDataIsCopiedUnswapped) {
  const unsigned char port[] = {0x1F, 0x90};  // 8080 in network order
  unsigned char out[2];
  qz_encode_ipport(out, port);
  EXPECT_EQ(out[0], 0x1F);
  EXPECT_EQ(out[1], 0x90);
  // Only the round trip is promised: the integer need not equal 8080 on a given host, but storing
  // it again must bring back the same two bytes.
  uint16_t value = qz_get_ipport(port);
  unsigned char again[2];
  qz_set_ipport(again, value);
  EXPECT_EQ(std::memcmp(again, port, 2), 0);
}

TEST(QzOs, SleepLastsAtLeastTheTimeAsked) {
  auto start = std::chrono::steady_clock::now();
  // Only the lower bound is checked, since a busy machine may oversleep. The sleep must not end
  // early.
  EXPECT_EQ(_qz_sleep(120), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
}

TEST(QzOs, LookupsFailCleanly) {
  // The preset value shows that a failed lookup leaves the caller's port untouched.
  uint16_t port = 0x1234;
  EXPECT_EQ(_qz_getServByName("no-such-service-qz", "tcp", &port), 0);
  EXPECT_EQ(port, 0x1234);
  unsigned char addr[4];
  EXPECT_EQ(_qz_getHostByName("localhost", addr), 1);
  // Only the first byte is compared, because the whole 127 network is loopback.
  EXPECT_EQ(addr[0], 127);
  EXPECT_NE(_qz_getUserName(), nullptr);
  EXPECT_GT(std::strlen(_qz_getUserName()), 0u);
}

TEST(QzOs, SpawnUsesNoShell) {
  // The listen text reaches the program as one argument: quotes and
  // semicolons run nothing.
  char marker[] = "/tmp/qz_spawn_markerXXXXXX";
  // mkstemp reserves a unique name, and the file is then removed. If it exists again later, the
  // "touch" hidden in the listen text must have run.
  int fd = mkstemp(marker);
  ASSERT_GE(fd, 0);
  close(fd);
  unlink(marker);
  std::string evil = std::string("tcp:7500';touch ") + marker + ";'";
  // "true" ignores its arguments and exits with success, so a result of 1 says only that the
  // program was started.
  EXPECT_EQ(_qz_spawnDaemon("true", evil.c_str()), 1);
  EXPECT_NE(access(marker, F_OK), 0);
  // A program that cannot be started has to be reported to the caller as 0.
  EXPECT_EQ(_qz_spawnDaemon("/no/such/program", "tcp:7500"), 0);
}

}  // namespace
