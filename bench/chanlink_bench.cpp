// Message rates of the channel-server link between two endpoints (sender and
// receiver on threads of their own, each with its own bus session), against a
// plain local socket pair moving the same framed bytes in the same run: one
// write per message on both sides, the same window of messages in flight,
// the baseline's reader parsing the same 5-byte headers. The socket link runs
// over the local stream socket; the shared-memory link carries at most
// 20,431 payload bytes per message, so its large size is 20,000 bytes. Goal:
// the socket link at least 0.7 of the raw rate; the shared-memory link's rate
// and its wake-ups per message are reported beside it. The socket pair with the
// link's default 32,768-byte buffers is shown too: no framing can take the link
// past that pair, which at 40,000 bytes already falls short of the default pair.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatios.h"
#include "bus/sessions/NoxComShmem.h"
#include "bus/sessions/NoxDirect.h"
#include "foundation/Plat/ByteOrder.h"

namespace {

using namespace qmx::nox;

const long kWindow = 64;  // messages in flight at most

std::atomic<long> g_received{0};
std::atomic<unsigned> g_serverWakeups{0};

class CountingClient : public NoxDirect {
 public:
  using NoxDirect::NoxDirect;
  void OnReceive(char*, unsigned, void*) override {
    g_received.fetch_add(1, std::memory_order_release);
  }
  void OnError(NoxDirectError, const char*) override {}
  ~CountingClient() override {
    if (auto* l = dynamic_cast<NoxComShmem*>(GetLink())) g_serverWakeups += l->WakeupsSent();
  }
};

class CountingServer : public NoxDirect {
 public:
  using NoxDirect::NoxDirect;
  NoxDirect* OnNewClient() override {
    clients.push_back(new CountingClient(GetSession()));
    return clients.back();
  }
  void OnError(NoxDirectError, const char*) override {}
  ~CountingServer() override {
    for (auto* c : clients) delete c;
  }
  std::vector<CountingClient*> clients;
};

// The receiving endpoint on its own thread and session.
class Receiver {
 public:
  Receiver(int port, NoxDirectType type, int buffer) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread_ = std::thread([this, port, type, buffer] {
      NoxSession session;
      {
        CountingServer server(&session);
        if (buffer) server.SetSocketBufferSize(buffer);
        _NoxEventId* id = nullptr;
        session.AddIo(
            &id, wake_[0], NOX_IO_READ, [](void*, int, _NoxEventId*) {}, nullptr);
        ok_ = server.RegisterServer(port, 1, &type);
        ready_ = true;
        while (!stop_) session.MainLoopCycle();
        session.RemoveIo(id);
      }
    });
    while (!ready_) std::this_thread::yield();
  }
  ~Receiver() {
    stop_ = true;
    char b = 1;
    ssize_t w = write(wake_[1], &b, 1);
    (void)w;
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
  }
  bool ok() const { return ok_; }

 private:
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> ready_{false}, ok_{false}, stop_{false};
};

void cycle(NoxSession& s) {
  _NoxEventId* t = nullptr;
  s.AddTimer(
      &t, 1, [](void* c, _NoxEventId*) { *static_cast<_NoxEventId**>(c) = nullptr; }, &t);
  s.MainLoopCycle();
  if (t) s.RemoveTimer(t);
}

void setRuntimeDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/chanlink-bench-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}

// Arg 0: payload size; arg 1: link type (2 local socket, 4 shared memory);
// arg 2: socket buffer size of both ends (0: the link's default, 32,768).
void BM_Link(benchmark::State& state) {
  setRuntimeDir();
  const unsigned size = static_cast<unsigned>(state.range(0));
  const auto type = static_cast<NoxDirectType>(state.range(1));
  const int port = 51000 + static_cast<int>(state.range(1));
  g_received = 0;
  g_serverWakeups = 0;
  const int buffer = static_cast<int>(state.range(2));
  Receiver receiver(port, type, buffer);
  if (!receiver.ok()) {
    state.SkipWithError("listen failed");
    return;
  }
  NoxSession session;
  NoxDirect client(&session);
  if (buffer) client.SetSocketBufferSize(buffer);
  if (!client.ConnectToServer(nullptr, port, 1, &type, nullptr, 0)) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string msg(size, 'm');
  long sent = 0;
  for (auto _ : state) {
    while (sent - g_received.load(std::memory_order_acquire) >= kWindow) cycle(session);
    if (!client.Send(msg.data(), size)) {
      state.SkipWithError("send failed");
      return;
    }
    sent++;
  }
  while (g_received.load(std::memory_order_acquire) < sent) cycle(session);
  unsigned wakeups = 0;
  if (auto* l = dynamic_cast<NoxComShmem*>(client.GetLink())) wakeups = l->WakeupsSent();
  client.CloseConnection();
  state.counters["msgs_per_s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
  state.counters["wakeups_per_msg"] = double(wakeups) / double(sent ? sent : 1);
}

// The same framed bytes over a plain local socket pair; arg 1: the buffer size
// of both ends (0: the system's default).
void BM_Raw(benchmark::State& state) {
  const unsigned size = static_cast<unsigned>(state.range(0));
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  if (const int buffer = static_cast<int>(state.range(1)))
    for (int fd : sv) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
  std::atomic<long> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<char> buf(256 * 1024);
    size_t have = 0;
    while (!stop) {
      pollfd p{sv[1], POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      ssize_t k = recv(sv[1], buf.data() + have, buf.size() - have, 0);
      if (k <= 0) break;
      have += static_cast<size_t>(k);
      size_t at = 0;
      while (have - at >= 5) {
        const auto* u = reinterpret_cast<const unsigned char*>(buf.data() + at);
        uint32_t n = qmx::support::loadBe32(u);
        if (have - at < 5 + n) break;
        at += 5 + n;
        received.fetch_add(1, std::memory_order_release);
      }
      memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
  });
  std::string framed(5 + size, 'm');
  qmx::support::storeBe32(&framed[0], static_cast<uint32_t>(size));
  framed[4] = 0;
  long sent = 0;
  for (auto _ : state) {
    while (sent - received.load(std::memory_order_acquire) >= kWindow) {
      pollfd p{sv[0], POLLOUT, 0};
      poll(&p, 1, 1);
    }
    size_t put = 0;
    while (put < framed.size()) {
      ssize_t k = send(sv[0], framed.data() + put, framed.size() - put, MSG_NOSIGNAL);
      if (k > 0) {
        put += static_cast<size_t>(k);
      } else {
        pollfd p{sv[0], POLLOUT, 0};
        poll(&p, 1, 1);
      }
    }
    sent++;
  }
  while (received.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  stop = true;
  reader.join();
  close(sv[0]);
  close(sv[1]);
  state.counters["msgs_per_s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Link)
    ->Args({100, NOXDIRECT_LOCAL, 0})
    ->Args({40000, NOXDIRECT_LOCAL, 0})
    ->Args({40000, NOXDIRECT_LOCAL, 262144})
    ->Args({100, NOXDIRECT_SHMEM, 0})
    ->Args({20000, NOXDIRECT_SHMEM, 0})
    ->UseRealTime()
    ->MinTime(0.3);
BENCHMARK(BM_Raw)
    ->Args({100, 0})
    ->Args({20000, 0})
    ->Args({40000, 0})
    ->Args({40000, 32768})
    ->UseRealTime()
    ->MinTime(0.3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* rate = "msgs_per_s";
  qmx::bench::printRatio(reporter, "socket link 100 B / socket pair (msgs/s)",
                         "BM_Link/100/2/0/min_time:0.300/real_time",
                         "BM_Raw/100/0/min_time:0.300/real_time", rate);
  qmx::bench::printRatio(reporter, "socket link 40000 B / socket pair (msgs/s)",
                         "BM_Link/40000/2/0/min_time:0.300/real_time",
                         "BM_Raw/40000/0/min_time:0.300/real_time", rate);
  qmx::bench::printRatio(reporter, "socket link 40000 B / socket pair with 32 KB buffers (msgs/s)",
                         "BM_Link/40000/2/0/min_time:0.300/real_time",
                         "BM_Raw/40000/32768/min_time:0.300/real_time", rate);
  qmx::bench::printRatio(reporter, "socket pair 40000 B, 32 KB buffers / default buffers (msgs/s)",
                         "BM_Raw/40000/32768/min_time:0.300/real_time",
                         "BM_Raw/40000/0/min_time:0.300/real_time", rate);
  qmx::bench::printRatio(reporter, "socket link 40000 B, 256 KB buffers / socket pair (msgs/s)",
                         "BM_Link/40000/2/262144/min_time:0.300/real_time",
                         "BM_Raw/40000/0/min_time:0.300/real_time", rate);
  qmx::bench::printRatio(reporter, "shared-memory link 100 B / socket pair (msgs/s)",
                         "BM_Link/100/4/0/min_time:0.300/real_time",
                         "BM_Raw/100/0/min_time:0.300/real_time", rate);
  qmx::bench::printRatio(reporter, "shared-memory link 20000 B / socket pair (msgs/s)",
                         "BM_Link/20000/4/0/min_time:0.300/real_time",
                         "BM_Raw/20000/0/min_time:0.300/real_time", rate);
  benchmark::Shutdown();
  return 0;
}
