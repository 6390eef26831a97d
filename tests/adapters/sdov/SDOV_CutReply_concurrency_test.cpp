// A snapshot reply cut part-way by the connection's reset or half-close,
// through a relay thread of the test's own between the connection and the
// concentrator stand-in (tools/sdovd): the concentrator client connects again
// at once and asks again within the same request, so every item gets its
// image whole and once, and nothing of the cut reaches the session: no
// stale, no ok, no Down.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sdov_test_util.h"
#include "support/SdovRecord.h"

namespace sdovtest {
namespace {

enum class Cut { Reset, HalfClose };

// Carries every connection made to it on to `target`, as it is, but the
// first snapshot reply (the first bytes from the concentrator that name a
// record of `marker`): half of that chunk goes on, then the connection to
// the client is reset, or closed for writing while its reading side stays
// open, and the concentrator's side closed.
class CuttingRelay {
 public:
  CuttingRelay(int target, Cut cut, std::string marker)
      : target_(target), cut_(cut), marker_(std::move(marker)) {}
  ~CuttingRelay() {
    quit_.store(true);
    if (thread_.joinable()) thread_.join();
    for (auto& p : pairs_) closePair(p);
    if (listen_ >= 0) ::close(listen_);
  }
  int start() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return -1;
    thread_ = std::thread([this] { run(); });
    return ntohs(a.sin_port);
  }
  bool cutDone() const { return cut_done_.load(); }
  int accepted() const { return accepted_.load(); }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
  };
  static void closePair(Pair& p) {
    if (p.client >= 0) ::close(p.client);
    if (p.server >= 0) ::close(p.server);
    p.client = p.server = -1;
  }
  static bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void run() {
    while (!quit_.load()) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        Pair p;
        p.client = ::accept(listen_, nullptr, nullptr);
        p.server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(target_));
        if (p.client >= 0 && p.server >= 0 &&
            ::connect(p.server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pairs_.push_back(p);
          accepted_.fetch_add(1);
        } else {
          closePair(p);
        }
        continue;  // the list changed: poll again
      }
      for (size_t i = 0; i < pairs_.size(); ++i) {
        Pair& p = pairs_[i];
        for (const bool fromServer : {false, true}) {
          const pollfd& f = fds[1 + 2 * i + (fromServer ? 1 : 0)];
          if (!(f.revents & (POLLIN | POLLHUP | POLLERR)) || p.client < 0) continue;
          char buf[65536];
          const ssize_t n = ::recv(fromServer ? p.server : p.client, buf, sizeof buf, 0);
          if (n <= 0) {
            closePair(p);
            continue;
          }
          const std::string chunk(buf, static_cast<size_t>(n));
          if (fromServer && !cut_done_.load() && chunk.find(marker_) != std::string::npos) {
            sendAll(p.client, buf, static_cast<size_t>(n) / 2);
            if (cut_ == Cut::Reset) {
              const linger l{1, 0};
              ::setsockopt(p.client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
              closePair(p);
            } else {
              // The client's reading side ends; its writes are still taken.
              ::shutdown(p.client, SHUT_WR);
              ::close(p.server);
              p.server = -1;
              halfClosed_.push_back(p.client);
              p.client = -1;
            }
            cut_done_.store(true);
            continue;
          }
          sendAll(fromServer ? p.client : p.server, buf, static_cast<size_t>(n));
        }
      }
      std::vector<Pair> live;
      for (const Pair& p : pairs_)
        if (p.client >= 0) live.push_back(p);
      pairs_.swap(live);
    }
    for (int fd : halfClosed_) ::close(fd);
  }

  const int target_;
  const Cut cut_;
  const std::string marker_;
  int listen_ = -1;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> cut_done_{false};
  std::atomic<int> accepted_{0};
  std::vector<Pair> pairs_;
  std::vector<int> halfClosed_;
};

class SdovCutReply : public SdovFixture, public ::testing::WithParamInterface<Cut> {};

TEST_P(SdovCutReply, TheRequestIsAskedAgainQuietlyAndEachItemGetsItsImageOnce) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "cut reply");
  ASSERT_NO_FATAL_FAILURE(startSdovd());
  CuttingRelay relay(sdovd_->port(), GetParam(), "0.0.SVC.REC.");
  const int port = relay.start();
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(connectTo(port));
  ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("status 1 SDOV Connection Status"); }))
      << dump();
  const struct {
    const char* item;
    const char* subject;
  } items[] = {{"ABC.L", "SVC.REC.ABC.L"}, {"XYZ", "SVC.REC.XYZ.NaE"}, {"VOD.L", "SVC.REC.VOD.L"}};
  for (const auto& i : items) subscribe("SVC", i.item, false);
  for (const auto& i : items) {
    SCOPED_TRACE(i.item);
    ASSERT_TRUE(waitAdvancing([&] { return client_.itemCount(i.item) >= 1; })) << dump();
  }
  // A little longer: a second answer or a late status would show.
  waitAdvancing([] { return false; }, 300);
  EXPECT_TRUE(relay.cutDone());
  EXPECT_EQ(relay.accepted(), 2);  // the cut connection and the one made at once after it
  for (const auto& i : items) {
    SCOPED_TRACE(i.item);
    std::vector<SmartPtr<Message>> keep;
    const std::vector<sl::MarketDataItemEventImplMsg*> got = client_.items(keep, i.item);
    ASSERT_EQ(got.size(), 1u) << dump();
    EXPECT_EQ(got[0]->getMarketDataMsgType(), sl::MarketDataItemEvent::Image);
    EXPECT_EQ(got[0]->getStatus().getState(), 1);
    const auto& b = got[0]->getBuffer();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.getData()), b.getSize()),
              qmx::test::sdovRecordOf(sdovd_->port(), i.subject));
  }
  for (const std::string& l : client_.lines())
    EXPECT_EQ(l.rfind("status 2", 0), std::string::npos) << dump();
}

INSTANTIATE_TEST_SUITE_P(Cuts, SdovCutReply, ::testing::Values(Cut::Reset, Cut::HalfClose),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                           return info.param == Cut::Reset ? "Reset" : "HalfClose";
                         });

}  // namespace
}  // namespace sdovtest
