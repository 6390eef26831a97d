// A 1,000-subject snapshot from the concentrator stand-in (sdovd, served in
// this process on its own thread, on 127.0.0.1) through the concentrator
// client (NoxDovSock::Request: frame out, frame in, reply unpacked and
// copied), against the same request frame written and the same reply frame
// read by a plain blocking socket loop on a second connection to the same
// concentrator. Each iteration takes one snapshot of each, in turn first,
// timed in wall time (the concentrator's work is part of both), so the two
// see the same machine at the same moment.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatios.h"
#include "bus/sessions/NoxDovSock.h"
#include "bus/sessions/NoxDovWire.h"
#include "busmsg/msg/NoxMsg.h"
#include "sdovd/SdovdServer.h"

namespace {

using qmx::nox::NoxDovReply;
using qmx::nox::NoxDovSock;
using qmx::nox::NoxErr;
using qmx::nox::NoxMsg;

constexpr int kSubjects = 1000;

class Concentrator {
 public:
  Concentrator() {
    qmx::sdovd::Options o;
    o.port = 0;
    o.discPort = 0;
    o.subjects = kSubjects;
    o.updateMs = 0;
    server_ = std::make_unique<qmx::sdovd::Server>(o);
    ok_ = server_->start();
    if (ok_)
      thread_ = std::thread([this] {
        while (run_.load()) server_->step(5);
      });
  }
  ~Concentrator() {
    run_.store(false);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<qmx::sdovd::Server> server_;
  std::atomic<bool> run_{true};
  std::thread thread_;
  bool ok_ = false;
};

bool readAll(int fd, void* to, size_t n) {
  char* p = static_cast<char*>(to);
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeAll(int fd, const void* from, size_t n) {
  const char* p = static_cast<const char*>(from);
  while (n > 0) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The baseline's connection: the handshake by hand, then frames.
int rawConnect(int port, NoxMsg& identify) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  unsigned char record[12], header[9];
  if (!readAll(fd, record, 12) || !readAll(fd, header, 9)) return -1;
  std::vector<char> body(be32(header + 5));
  if (!readAll(fd, body.data(), body.size())) return -1;
  qmx::nox::noxcom_PutVersionRecord(record, 1, 4);
  uint32_t n = identify.PackSize(nullptr);
  const char* id = identify.Packed();
  unsigned char frame[5];
  qmx::nox::noxcom_PutFrameHeader(frame, n, 1);
  if (!writeAll(fd, record, 12) || !writeAll(fd, id, n) || !writeAll(fd, frame, 5) ||
      !writeAll(fd, id, n))
    return -1;
  return fd;
}

void BM_Snapshot(benchmark::State& state) {
  static Concentrator conc;
  if (!conc.ok()) {
    state.SkipWithError("concentrator did not start");
    return;
  }
  NoxDovSock client(0, 1, "239.255.0.99", 0, 0, "127.0.0.1");
  if (!client.Connect(conc.port(), "127.0.0.1").ok()) {
    state.SkipWithError("client did not connect");
    return;
  }
  NoxMsg request;
  for (int i = 0; i < kSubjects; i++)
    client.AddSubject(&request, ("SDOV.ITEM." + std::to_string(i)).c_str(), nullptr, nullptr);
  NoxMsg identify;
  identify.Append("IDENTIFY", static_cast<NoxMsg*>(nullptr));
  int raw = rawConnect(conc.port(), identify);
  if (raw < 0) {
    state.SkipWithError("raw connection failed");
    return;
  }
  // The same request frame, written whole in one send as the client does.
  std::vector<char> out(5 + request.PackSize(nullptr));
  qmx::nox::noxcom_PutFrameHeader(reinterpret_cast<unsigned char*>(out.data()),
                                  static_cast<uint32_t>(out.size() - 5), 1);
  memcpy(out.data() + 5, request.Packed(), out.size() - 5);
  std::vector<char> in(1 << 20);

  auto subject = [&] {
    NoxMsg reply;
    if (!client.Request(&request, &reply).ok()) return false;
    benchmark::DoNotOptimize(reply.Packed());
    return true;
  };
  auto baseline = [&] {
    if (!writeAll(raw, out.data(), out.size())) return false;
    unsigned char h[5];
    if (!readAll(raw, h, 5)) return false;
    uint32_t n = be32(h);
    if (n > in.size()) in.resize(n);
    return readAll(raw, in.data(), n);
  };
  using clock = std::chrono::steady_clock;
  double subjectNs = 0, baselineNs = 0;
  bool subjectFirst = true;
  auto timed = [](auto& fn, bool* ok) {
    auto t0 = clock::now();
    *ok = fn() && *ok;
    return std::chrono::duration<double, std::nano>(clock::now() - t0).count();
  };
  bool ok = true;
  for (auto _ : state) {
    if (subjectFirst) {
      subjectNs += timed(subject, &ok);
      baselineNs += timed(baseline, &ok);
    } else {
      baselineNs += timed(baseline, &ok);
      subjectNs += timed(subject, &ok);
    }
    subjectFirst = !subjectFirst;
  }
  close(raw);
  if (!ok) {
    state.SkipWithError("a snapshot failed");
    return;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["subject_ns"] = subjectNs / n;
  state.counters["baseline_ns"] = baselineNs / n;
  // Entries in a reply, to show the snapshot is whole.
  NoxMsg reply;
  client.Request(&request, &reply);
  int entries = 0;
  NoxDovReply walk;
  for (NoxErr e = walk.First(&reply); e.ok(); e = walk.Next()) entries++;
  state.counters["entries"] = entries;
}
BENCHMARK(BM_Snapshot)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  using qmx::bench::Figure;
  // The client's rate as a share of the raw loop's: baseline time / client time.
  qmx::bench::printRatio(reporter, "concentrator 1000-subject snapshot rate/raw socket loop",
                         Figure{"BM_Snapshot/iterations:200", "subject_ns"},
                         Figure{"BM_Snapshot/iterations:200", "baseline_ns"},
                         qmx::bench::Ratio::BaselineOverSubject);
  benchmark::Shutdown();
  return 0;
}
