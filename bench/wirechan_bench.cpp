// Channel message and byte rates over 127.0.0.1 between our own channel
// server and client, against the same bytes written and read over a plain
// TCP connection by a plain loop in the same run (the same batches per
// write, the reader parsing the same length prefixes). Goals: unpacked at
// least 0.5 of the raw message rate, packed at least 0.8, fragmented at
// least 0.6 of the raw byte rate; no allocation per message on the
// uncompressed path once warm (counted through the memory hooks and new).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "BenchRatios.h"
#include "BenchSockets.h"
#include "foundation/Plat/PlatMemory.h"
#include "wire/channel/lynxChannel.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kBatch = 8;  // messages per write (or per packed buffer)

std::atomic<uint64_t> g_hookAllocs{0};
void* countingAlloc(int32_t n) {
  if (t_counting) g_hookAllocs.fetch_add(1, std::memory_order_relaxed);
  return qmx::support::dfltMemoryAlloc(n);
}

using benchsock::freePort;

enum Mode { kUnpacked = 0, kPacked = 1 };

// A channel server and client, both blocking; a reader thread counts what
// arrives on the accepted channel.
struct Link {
  LynxError err{};
  LynxServer* srv = nullptr;
  LynxChannel* cli = nullptr;
  std::thread reader;
  std::atomic<long> messages{0};
  std::atomic<long> bytes{0};
  std::atomic<bool> ok{true};
  std::atomic<bool> countReader{false};

  explicit Link(bool zlib) {
    lynxInitialize(14, 0, 1, &err);
    std::string svc = std::to_string(freePort());
    LynxBindOptions b;
    lynxClearBindOpts(&b);
    b.serviceName = svc.c_str();
    b.interfaceName = "127.0.0.1";
    b.serverBlocking = 1;
    b.channelBlocking = 1;
    b.tcpNoDelay = 1;
    b.numInputBuffers = 16;
    b.compressionType = zlib ? 1 : 0;
    srv = lynxBind(&b, &err);
    reader = std::thread([this] {
      LynxError e{};
      LynxChannel* ch = lynxAccept(srv, nullptr, &e);
      if (!ch) {
        ok = false;
        return;
      }
      int r = 2;
      while (r == 2) r = lynxInitChannel(ch, nullptr, &e);
      if (r != 0) {
        ok = false;
        return;
      }
      for (;;) {
        t_counting = countReader.load(std::memory_order_relaxed);
        int32_t ret = 0;
        XnlBuffer* m = lynxRead(ch, &ret, &e);
        if (m) {
          bytes.fetch_add(long(m->length), std::memory_order_relaxed);
          messages.fetch_add(1, std::memory_order_release);
        } else if (ret == LYNX_CHAN_FAILURE) {
          break;
        }
      }
      t_counting = false;
      lynxCloseChannel(ch, &e);
    });
    LynxConnectOptions c;
    lynxClearConnectOpts(&c);
    c.hostName = "127.0.0.1";
    c.serviceName = svc.c_str();
    c.channelBlocking = 1;
    c.tcpNoDelay = 1;
    c.compressionType = zlib ? 1 : 0;
    c.guaranteedOutputBuffers = 16;
    cli = lynxConnect(&c, &err);
    if (!cli) {
      ok = false;
      return;
    }
    // The same flush rule as the baseline: one flush per batch, not one
    // whenever 6,000 bytes are queued.
    int32_t highWater = 1 << 20;
    lynxIoctl(cli, LYNX_IOCTL_HIGH_WATER, &highWater, &err);
  }
  ~Link() {
    if (cli) lynxCloseChannel(cli, &err);
    reader.join();
    lynxCloseServer(srv, &err);
    lynxUninitialize();
  }
  void waitFor(long n) {
    while (ok && messages.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }
  // One batch: kBatch messages of `size` bytes.
  void send(const std::vector<char>& msg, Mode mode) {
    uint32_t w, u;
    if (mode == kPacked) {
      XnlBuffer* b = lynxGetBuffer(cli, uint32_t((msg.size() + 2) * kBatch), 1, &err);
      for (int i = 0; i < kBatch; ++i) {
        memcpy(b->data, msg.data(), msg.size());
        b->length = uint32_t(msg.size());
        if (i < kBatch - 1) lynxPackBuffer(cli, b, &err);
      }
      lynxWrite(cli, b, 0, 0, &w, &u, 1, &err);
      return;
    }
    for (int i = 0; i < kBatch; ++i) {
      XnlBuffer* b = lynxGetBuffer(cli, uint32_t(msg.size()), 0, &err);
      // Out of output buffers: push the queued frames out and ask again.
      for (int tries = 0; !b && err.errorCode == LYNX_CHAN_TRY_AGAIN && tries < 1000; ++tries) {
        lynxFlush(cli, &err);
        b = lynxGetBuffer(cli, uint32_t(msg.size()), 0, &err);
      }
      if (!b) {
        ok = false;
        return;
      }
      memcpy(b->data, msg.data(), msg.size());
      b->length = uint32_t(msg.size());
      while (lynxWrite(cli, b, 0, 0, &w, &u, 0, &err) == LYNX_CHAN_WRITE_RETRY) {
      }
    }
    lynxFlush(cli, &err);
  }
};

// The baseline: the same batches as length-prefixed bytes over plain TCP.
struct RawLink {
  int listenFd = -1, cli = -1;
  std::thread reader;
  std::atomic<long> messages{0};
  explicit RawLink(Mode mode) {
    sockaddr_in a;
    listenFd = benchsock::listenLoopback(&a);
    reader = std::thread([this, mode] {
      int s = accept(listenFd, nullptr, nullptr);
      benchsock::readFrames(s, 1 << 20, [&](const uint8_t* buf, size_t have) {
        size_t off = 0;
        // Frames of a u16 length (3-byte header as on the channel), packed
        // frames holding u16-prefixed entries.
        while (off + 3 <= have) {
          size_t flen = size_t(buf[off] << 8 | buf[off + 1]);
          if (off + flen > have) break;
          if (mode == kPacked) {
            size_t e = off + 3;
            while (e + 2 <= off + flen) {
              size_t l = size_t(buf[e] << 8 | buf[e + 1]);
              e += 2 + l;
              messages.fetch_add(1, std::memory_order_release);
            }
          } else {
            messages.fetch_add(1, std::memory_order_release);
          }
          off += flen;
        }
        return off;
      });
      close(s);
    });
    cli = benchsock::connectNoDelay(a);
  }
  ~RawLink() {
    shutdown(cli, SHUT_WR);
    reader.join();
    close(cli);
    close(listenFd);
  }
  void waitFor(long n) {
    while (messages.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }
  void send(const std::vector<char>& msg, Mode mode, std::vector<unsigned char>& out) {
    out.clear();
    auto put16 = [&](size_t v) {
      out.push_back(uint8_t(v >> 8));
      out.push_back(uint8_t(v));
    };
    if (mode == kPacked) {
      put16(3 + kBatch * (msg.size() + 2));
      out.push_back(0x12);
      for (int i = 0; i < kBatch; ++i) {
        put16(msg.size());
        out.insert(out.end(), msg.begin(), msg.end());
      }
    } else {
      // Large messages travel in pieces of up to 6,000 bytes, as the channel's do.
      for (int i = 0; i < kBatch; ++i) {
        for (size_t off = 0; off < msg.size(); off += 6000) {
          size_t n = std::min<size_t>(6000, msg.size() - off);
          put16(3 + n);
          out.push_back(0x02);
          out.insert(out.end(), msg.begin() + long(off), msg.begin() + long(off + n));
        }
      }
    }
    size_t off = 0;
    while (off < out.size()) {
      ssize_t w = write(cli, out.data() + off, out.size() - off);
      if (w <= 0) return;
      off += size_t(w);
    }
  }
};

void BM_Channel(benchmark::State& state) {
  size_t size = size_t(state.range(0));
  Mode mode = Mode(state.range(1));
  bool zlib = state.range(2) != 0;
  Link link(zlib);
  if (!link.ok) {
    state.SkipWithError("channel set-up failed");
    return;
  }
  std::vector<char> msg(size);
  for (size_t i = 0; i < size; ++i) msg[i] = char(i * 7 + (i >> 5));
  long sent = 0;
  for (int i = 0; i < 50; ++i) {  // warm the pools
    link.send(msg, mode);
    sent += kBatch;
  }
  link.waitFor(sent);
  g_allocations = 0;
  g_hookAllocs = 0;
  link.countReader = true;
  t_counting = true;
  long before = sent;
  for (auto _ : state) {
    link.send(msg, mode);
    sent += kBatch;
    link.waitFor(sent - 4 * kBatch);
  }
  link.waitFor(sent);
  t_counting = false;
  link.countReader = false;
  double n = double(sent - before);
  state.counters["msgs_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["bytes_per_s"] = benchmark::Counter(n * double(size), benchmark::Counter::kIsRate);
  state.counters["allocs_per_msg"] = double(g_allocations.load() + g_hookAllocs.load()) / n;
}

void BM_Raw(benchmark::State& state) {
  size_t size = size_t(state.range(0));
  Mode mode = Mode(state.range(1));
  RawLink link(mode);
  std::vector<char> msg(size);
  for (size_t i = 0; i < size; ++i) msg[i] = char(i * 7 + (i >> 5));
  std::vector<unsigned char> out;
  out.reserve((size + 64) * kBatch + 16);
  // The reader counts frames: a large message is several.
  long pieces = mode == kPacked ? 1 : long((size + 5999) / 6000);
  long frames = 0;
  for (auto _ : state) {
    link.send(msg, mode, out);
    frames += kBatch * pieces;
    link.waitFor(frames - 4 * kBatch * pieces);
  }
  link.waitFor(frames);
  double n = double(frames / pieces);
  state.counters["msgs_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["bytes_per_s"] = benchmark::Counter(n * double(size), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Channel)
    ->Args({100, kUnpacked, 0})
    ->Args({100, kPacked, 0})
    ->Args({20000, kUnpacked, 0})
    ->Args({100, kUnpacked, 1})
    ->Args({20000, kUnpacked, 1})
    ->UseRealTime()
    ->MinTime(0.3);
BENCHMARK(BM_Raw)
    ->Args({100, kUnpacked})
    ->Args({100, kPacked})
    ->Args({20000, kUnpacked})
    ->UseRealTime()
    ->MinTime(0.3);

}  // namespace

int main(int argc, char** argv) {
  qmx::support::setPlatMemory(countingAlloc, qmx::support::dfltMemoryDealloc);
  benchmark::Initialize(&argc, argv);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  using qmx::bench::Ratio;
  const char* rate = "msgs_per_s";
  qmx::bench::printRatio(reporter, "channel unpacked 100 B / raw (msgs/s)",
                         "BM_Channel/100/0/0/min_time:0.300/real_time",
                         "BM_Raw/100/0/min_time:0.300/real_time", rate);
  qmx::bench::printRatio(reporter, "channel packed 100 B / raw (msgs/s)",
                         "BM_Channel/100/1/0/min_time:0.300/real_time",
                         "BM_Raw/100/1/min_time:0.300/real_time", rate);
  qmx::bench::printRatio(reporter, "channel fragmented 20000 B / raw (bytes/s)",
                         "BM_Channel/20000/0/0/min_time:0.300/real_time",
                         "BM_Raw/20000/0/min_time:0.300/real_time", "bytes_per_s");
  qmx::bench::printRatio(reporter, "channel zlib 100 B / raw (msgs/s)",
                         "BM_Channel/100/0/1/min_time:0.300/real_time",
                         "BM_Raw/100/0/min_time:0.300/real_time", rate);
  qmx::bench::printRatio(reporter, "channel zlib 20000 B / raw (bytes/s)",
                         "BM_Channel/20000/0/1/min_time:0.300/real_time",
                         "BM_Raw/20000/0/min_time:0.300/real_time", "bytes_per_s");
  benchmark::Shutdown();
  return 0;
}
