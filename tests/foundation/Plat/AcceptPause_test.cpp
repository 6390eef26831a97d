// The bookkeeping of a listener out of descriptors: which failures start a
// shortage and pause it, and what ends one (only a listener with nobody
// left waiting), against a real listening socket.
#include "foundation/Plat/AcceptPause.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qmx {
namespace support {
namespace {

TEST(AcceptPause, OnlyAShortageOfDescriptorsOrMemoryPauses) {
  struct Row {
    int line;
    int err;
    bool pauses;
  };
  const Row rows[] = {{__LINE__, EMFILE, true},  {__LINE__, ENFILE, true},
                      {__LINE__, ENOBUFS, true}, {__LINE__, ENOMEM, true},
                      {__LINE__, EAGAIN, false}, {__LINE__, ECONNABORTED, false},
                      {__LINE__, EINTR, false},  {__LINE__, EPERM, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    AcceptPause p(200);
    EXPECT_EQ(p.failed(r.err, 1000), r.pauses);
    EXPECT_EQ(p.paused(1000), r.pauses);
    EXPECT_EQ(p.pauseLeftMs(1000), r.pauses ? 200 : 0);
    EXPECT_EQ(p.failures(), r.pauses ? 1u : 0u);
  }
}

TEST(AcceptPause, AShortageIsToldOnceAndPausesFromEachFailure) {
  AcceptPause p(200);
  ASSERT_TRUE(p.failed(EMFILE, 1000));
  EXPECT_TRUE(p.startedNow());
  EXPECT_TRUE(p.paused(1199));
  EXPECT_FALSE(p.paused(1200));
  ASSERT_TRUE(p.failed(EMFILE, 1200));
  EXPECT_FALSE(p.startedNow()) << "a second failure is no new shortage";
  EXPECT_EQ(p.resumeAtMs(), 1400);
  // Another error in between neither ends nor counts in the shortage.
  EXPECT_FALSE(p.failed(ECONNABORTED, 1300));
  EXPECT_EQ(p.failures(), 2u);
  EXPECT_EQ(p.drained(), 2u);
  EXPECT_EQ(p.drained(), 0u) << "an end is told once";
  EXPECT_FALSE(p.paused(1300));
  EXPECT_EQ(AcceptPause::endText(2), "accept failed 2 times for want of descriptors");
  EXPECT_EQ(AcceptPause::endText(1), "accept failed 1 time for want of descriptors");
  EXPECT_EQ(p.startText("accepting a client", EMFILE),
            std::string("accepting a client failed for want of descriptors (") + strerror(EMFILE) +
                "); not accepting for 200 ms at a time until one frees");
}

// A client taken ends the pause, yet the shortage only once nobody else
// waits on the listener.
TEST(AcceptPause, AShortageEndsWhenNobodyIsLeftWaiting) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int clients[2];
  for (int& c : clients) {
    c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }

  AcceptPause p(200);
  ASSERT_TRUE(p.failed(EMFILE, 1000));
  ASSERT_TRUE(p.failed(EMFILE, 1200));
  int first = accept(listener, nullptr, nullptr);
  ASSERT_GE(first, 0);
  EXPECT_EQ(p.accepted(listener), 0u) << "a client still waits";
  EXPECT_FALSE(p.paused(1300));
  EXPECT_EQ(p.failures(), 2u);
  ASSERT_TRUE(p.failed(EMFILE, 1300));
  EXPECT_FALSE(p.startedNow());
  int second = accept(listener, nullptr, nullptr);
  ASSERT_GE(second, 0);
  EXPECT_EQ(p.accepted(listener), 3u);
  EXPECT_EQ(p.failures(), 0u);
  EXPECT_EQ(p.accepted(listener), 0u) << "no shortage, nothing to tell";
  for (int fd : {first, second, clients[0], clients[1], listener}) close(fd);
}

// The lines a text-logging server writes: one as a shortage starts, none
// while it goes on or for other errors, one as it ends.
TEST(AcceptPause, TellsOneLineAsAShortageStartsAndOneAsItEnds) {
  AcceptPause p(200);
  EXPECT_EQ(p.lineForFailure(EAGAIN, 1000, "accepting a client"), "") << "no shortage to end";
  EXPECT_EQ(p.lineForFailure(ECONNRESET, 1000, "accepting a client"), "");
  EXPECT_EQ(p.lineForFailure(EMFILE, 1000, "accepting a client"),
            p.startText("accepting a client", EMFILE));
  EXPECT_EQ(p.lineForFailure(ENFILE, 1200, "accepting a client"), "") << "told once a shortage";
  EXPECT_TRUE(p.paused(1300));
  EXPECT_EQ(p.lineForFailure(EAGAIN, 1500, "accepting a client"), AcceptPause::endText(2));
  EXPECT_EQ(p.failures(), 0u);
  EXPECT_EQ(p.lineForFailure(EAGAIN, 1600, "accepting a client"), "");
}

}  // namespace
}  // namespace support
}  // namespace qmx
