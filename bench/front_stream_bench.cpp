// Updates per second arriving in q's `f` under a full-speed stream, against
// a raw socket read by a plain loop, in the same run.
//
// Subject: the front library (libqmx.so) loaded with dlopen as q loads it,
// over the host harness core (the host functions, the sd1 loop); init in
// field mode and ssub of 1,000 items of the simulated distribution server
// ("A", in process, its own serving thread). Between the server and the
// front's adapter sits a relay (PreparedSource.h): it passes the mount and
// the images, records one round of updates (one per item), and then plays
// that round as the server, again and again, as fast as the socket takes
// it. The source encodes nothing while it plays, so it is not the limit
// (its thread's busy share is reported). The updates cross the toolkit
// (socket session, adapter thread, item event pool, session, subscriber,
// event queue "Queue1") and the wake-up pipe, and the host loop calls the
// front's consume, which hands them to `f`. Counted: the records `f`
// receives.
//
// Baseline: a second simulated server ("B", same code, same options, its
// own serving thread and relay) serves the same 1,000 items to a sink of
// the source/sink library mounted with the version the front's adapter
// mounts with; once its items are open, its relay plays B's recorded round
// and the sink's socket is read by a plain loop: reads into a buffer,
// splits the transport frames by their length and the messages inside by
// theirs, and counts the updates.
//
// One iteration is a window of the subject (only A's relay plays) and a
// window of the baseline (only B's), in turn first, each started after a
// short warm-up and followed by a drain. The subject's warm-up also lasts
// until 200 ms pass without an allocation on the library's threads (the
// item event pool grown back from its reserve; at most 3 s). Figures per
// repetition: the rates, the ratio (subject rate over raw rate), f calls and
// records per consume call, allocations per update once warm (every thread
// but the servers' and the relays'), the host thread's share of them (the
// harness's own objects), the host loop's passes that
// called consume (each timed in wall and in CPU time: longest, median, 99th
// percentile, share over 10 ms), the largest f call, the CPU time per
// update of all the front's threads and of each (adapter, session, q's),
// how busy each source's thread was, and the one-minute load average.
//
// Latency (BM_SteadyLatency): each relay plays its round at a steady 20,000
// updates per second, writing each frame when its updates are due; per
// update the time from that write to the record being in the list f
// receives, against the plain loop's write to parse, median and 99th
// percentile.
//
// Every callback is also split in two: the time inside the q functions it
// called (f, stt, ...: the bodies and the release of their arguments, which
// is q's own time) and the rest, the time q's thread spends inside the
// library; the longest and the 99th percentile of each are reported.
//
// A second benchmark slows `f` down (a fixed cost per record) under the same
// full-speed stream and reports how the process's resident memory and the
// backlog (updates the server sent less records f received) move, to show
// where a stream faster than q waits and whether anything bounds it.
//
// The soak that runs such a stream past the adapter's bounds and measures
// memory and callbacks is bench/front_soak_bench.cpp.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "BenchProcess.h"
#include "BenchRatios.h"
#include "FrontHost.h"
#include "PreparedSource.h"
#include "foundation/Plat/ByteOrder.h"
#include "ipc/wipcInternal.h"
#include "pex/PexApi.h"
#include "pex/PexEvents.h"
#include "pex/PexInternal.h"
#include "pex/cpex/PexWire.h"
#include "pexsim/PexSimServer.h"
#include "qhost/QHost.h"

namespace {

namespace qh = qmx::qhost;
using qmx::pexsim::PexSimServer;

enum { kItems = 1000 };
constexpr int kWindowMs = 1000;
constexpr int kWarmMs = 100;
constexpr uint8_t kUpdateCode =
    16;  // session protocol: item update (the sink protocol's by its map)

using benchproc::loadAverage;
using benchproc::nowNs;
using benchproc::readFile;
using benchproc::residentBytes;
using qmx::support::loadBe16;
using qmx::support::loadBe32;

// The baseline's reader: a sink of the library mounts and opens the items;
// from then on its socket is read by a plain loop.
//
// The library never sees what the loop reads, yet every dispatch of the
// library in this program (the servers' threads dispatch theirs all the
// time) runs its keep-alive check over every channel, this sink's too: after
// three ping intervals (20 s by default) with nothing received it takes the
// channel for lost, closes its socket and mounts again, on a new socket that
// gets the same descriptor number. The loop then read the new session's
// bytes after the old stream's partial frame and never found a frame again.
// So the sink asks for an hour's ping interval (the servers offer as much),
// and every read checks that the descriptor is still the same socket and
// the channel's, and that the stream keeps its frames; anything else ends
// the reader with a reason.
constexpr int kRawPingSeconds = 3600;
// The longest a drain (read(-1)) waits for the stream to go quiet.
constexpr int64_t kRawDrainLimitNs = 30LL * 1000 * 1000 * 1000;

struct RawReader {
  PEXInterface_45 api{};
  int sink = -1;
  int fd = -1;
  ino_t socketInode = 0;  // tells the socket from a later one of the same number
  size_t header = 0;
  std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 16);
  size_t have = 0;
  long images = 0;
  bool up = false;
  // Why the reader stopped ("" while it reads).
  std::string lost;

  static int onEvent(int, int type, PEX_EVENT_INFO*, void* closure) {
    auto* self = static_cast<RawReader*>(closure);
    if (type == PEX_ET_ITEM_IMAGE) ++self->images;
    if (type == PEX_ET_SERVICE_INFO) self->up = true;
    return PEX_EVENT_HANDLED;
  }

  bool pump(const std::function<bool()>& done, int ms) {
    int64_t end = nowNs() + int64_t(ms) * 1000000;
    while (!done()) {
      if (nowNs() > end) return false;
      api.pexDispatchEvent(sink, -1);
      int f = -1;
      pollfd p{-1, POLLIN, 0};
      if (api.pexGetProperty(sink, PEX_OPT_CHANNEL_FD, &f) == 0) p.fd = f;
      poll(&p, 1, 2);
    }
    return true;
  }

  std::string open(int port) {
    if (pexQueryInterface(1, &api, PEX_INTERFACE_LENGTH) != 0) return pexGetErrorText(-1);
    // The version the front's adapter mounts with, so both sockets carry
    // the same form of messages.
    int version = PEX_MV_AUTO;
    int ping = kRawPingSeconds;
    sink = api.pexSnkMount("rawbench", PEX_SNK_MO_HOST_LIST, "127.0.0.1", PEX_SNK_MO_PORT_NUMBER,
                           &port, PEX_SNK_MO_MOUNT_VERSION, &version, PEX_SNK_MO_PING_INTERVAL,
                           &ping, 0);
    if (sink < 0) return std::string("raw sink mount: ") + pexGetErrorText(-1);
    api.pexRegisterClassCallBack(sink, PEX_EC_DEFAULT, &RawReader::onEvent, this);
    if (!pump([&] { return up; }, 10000)) return "raw sink: no service";
    for (int i = 0; i < kItems; ++i) {
      std::string item = "ITEM" + std::to_string(i);
      PEX_EVENT_INFO q{};
      q.ImageReq.ServiceName = "IDN";
      q.ImageReq.ItemName = item.c_str();
      q.ImageReq.OpenRequestType = 2;
      q.ImageReq.PriorityClass = 1;
      q.ImageReq.PriorityCount = 1;
      q.ImageReq.ClientItemTag = i + 1;
      if (api.pexPostEvent(sink, PEX_ET_IMAGE_REQ, &q) != 0)
        return std::string("raw open: ") + pexGetErrorText(sink);
    }
    if (!pump([&] { return images == kItems; }, 30000)) return "raw sink: images missing";
    // Nothing streams now: whatever the library read it has dispatched, so
    // the socket is at a frame boundary.
    pump([] { return false; }, 200);
    pex_lock();
    PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(sink);
    std::string why;
    if (ch == nullptr || ch->session == nullptr || ch->session->core == nullptr)
      why = "raw sink: no session";
    else if (ch->session->core->compContext != nullptr)
      why = "raw sink: compressed session";
    else {
      fd = ch->session->socket;
      header = ch->session->core->version->headerSize;
      struct stat st {};
      if (fstat(fd, &st) == 0) socketInode = st.st_ino;
    }
    pex_unlock();
    return why;
  }

  // Whether `fd` is still the socket opened with the items and the
  // library's socket of this sink.
  bool socketIsTheChannels() const {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_ino != socketInode) return false;
    pex_lock();
    PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(sink);
    const bool same = ch != nullptr && ch->session != nullptr && ch->session->socket == fd;
    pex_unlock();
    return same;
  }

  // Reads what arrives for up to `ms` (or, with ms < 0, until nothing came
  // for 50 ms, at most kRawDrainLimitNs) and returns the updates found. With
  // `arrivals`, the time each update was parsed is appended to it. Once the
  // socket is lost or the stream out of step, reads nothing (see lost).
  long read(int ms, std::vector<int64_t>* arrivals = nullptr) {
    long updates = 0;
    if (!lost.empty()) return 0;
    if (!socketIsTheChannels()) {
      lost = "raw reader: the library closed the sink's socket (the channel was taken for lost)";
      return 0;
    }
    const int64_t end = nowNs() + (ms >= 0 ? int64_t(ms) * 1000000 : kRawDrainLimitNs);
    for (;;) {
      if (nowNs() >= end) {
        if (ms < 0) lost = "raw reader: the stream did not stop within 30 s";
        break;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, ms >= 0 ? 5 : 50) <= 0) {
        if (ms < 0) break;
        continue;
      }
      ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        lost = n == 0 ? "raw reader: the peer closed the sink's socket"
                      : std::string("raw reader: ") + std::strerror(errno);
        break;
      }
      have += size_t(n);
      size_t off = 0;
      while (have - off >= 2) {
        const size_t len = loadBe16(buf.data() + off);
        if (len < header) {
          lost = "raw reader: a frame shorter than its header (the stream is out of step)";
          return updates;
        }
        if (have - off < len) break;
        if (len > header && buf[off + 2] == 4) {
          const long found = messages(buf.data() + off + header, len - header);
          updates += found;
          if (arrivals != nullptr && found > 0)
            arrivals->insert(arrivals->end(), size_t(found), nowNs());
        }
        off += len;
      }
      memmove(buf.data(), buf.data() + off, have - off);
      have -= off;
    }
    return updates;
  }

  // The updates among the plain session messages of one frame; every
  // message's elements are walked as a reader that hands them on would.
  static long messages(const uint8_t* m, size_t n) {
    long updates = 0;
    for (size_t off = 0; n - off >= PEX_PLAIN_HDR;) {
      const uint8_t* msg = m + off;
      const size_t len = loadBe16(msg);
      if (len < PEX_PLAIN_HDR || len > n - off) break;
      const size_t hdr = msg[2], fix = msg[3];
      const bool update = (msg[5] == PEX_PT_SESSION && msg[7] == kUpdateCode) ||
                          (msg[5] == PEX_PT_SINK && msg[7] <= PEX_PT1_MAX_CODE &&
                           T2_map_snkipc2pex[msg[7]] == PEX_MT_ITEM_UPDATE);
      if (hdr + fix <= len && update) {
        uint32_t id = 0;
        size_t dataLen = 0;
        for (size_t p = hdr; p < hdr + fix;) {
          const uint8_t kind = msg[p];
          if (kind >= PEX_FIE_KINDS || T2_IPC_FIE_LEN[kind] == 0) break;
          const size_t l = T2_IPC_FIE_LEN[kind];
          if (kind == PEX_FIE_ITEM_ID && l == 4) id = loadBe32(msg + p + 1);
          p += 1 + l;
        }
        for (size_t p = hdr + fix; p + 3 <= len;) {
          const size_t l = loadBe16(msg + p + 1);
          if (p + 3 + l > len) break;
          if (msg[p] == PEX_VIE_DATA) dataLen = l;
          p += 3 + l;
        }
        benchmark::DoNotOptimize(id);
        benchmark::DoNotOptimize(dataLen);
        ++updates;
      }
      off += len;
    }
    return updates;
  }
};

// No step here waits much more than 60 s on its own (the slow consumer's
// drain); one that has not moved on after 150 s hangs.
benchproc::Watchdog* gWatchdog = nullptr;
void step(const char* what) {
  if (gWatchdog != nullptr) gWatchdog->step(what);
}

// A window whose baseline lost its stream measured nothing: the run ends
// here with the reason (a repetition cut short would fail the benchmark
// library's own check instead).
[[noreturn]] void stopRun(const std::string& why) {
  std::fprintf(stderr, "front stream bench: %s; the run is stopped\n", why.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(3);
}

struct World {
  fronthost::ScratchDir dir;
  fronthost::SimServer subjectServer, rawServer;
  // The prepared sources between each server and its sink.
  qmx::bench::PreparedSource subjectSource, rawSource;
  RawReader raw;
  pid_t hostTid = 0;
  fronthost::Front front;
  std::string failure;
  int64_t startLongestNs = 0;

  // False once setting up failed or the baseline's reader lost its stream;
  // why() then says what happened.
  bool ok() const { return failure.empty() && raw.lost.empty(); }
  const std::string& why() const { return failure.empty() ? raw.lost : failure; }

  World() {
    if (!dir.enter("/tmp/front-stream-bench-XXXXXX")) {
      failure = "chdir";
      return;
    }
    hostTid = pid_t(syscall(SYS_gettid));
    std::string error;
    // The servers' and sources' threads never count allocations.
    auto exclude = [] { t_excluded = true; };
    if (!subjectServer.start(&error, exclude) || !rawServer.start(&error, exclude)) {
      failure = "server: " + error;
      return;
    }
    if (!subjectSource.start(subjectServer.sim->port(), &error, exclude) ||
        !rawSource.start(rawServer.sim->port(), &error, exclude)) {
      failure = error;
      return;
    }
    // The log stays on, with its message files.
    const std::string cfg = fronthost::pexedConfig(subjectSource.port());
    mkdir("etc", 0755);
    std::ofstream("etc/pexed.cfg") << cfg;

    step("the baseline's sink opens its items");
    failure = raw.open(rawSource.port());
    if (!failure.empty()) return;

    qh::reset();
    qh::setRecording(false);
    // q's objects are made and freed as q does (power-of-two blocks from
    // memory the host keeps, a freed block reused at once), not as the
    // harness's test mode does (a malloc'd block per object, kept back in a
    // quarantine to catch a stale use): the figures of q's thread are then
    // the library's work and q's, not the harness's checks.
    qh::setQuarantine(0);
    step("the front loads");
    failure = front.load();
    if (!failure.empty()) return;
    std::string items;
    for (int i = 0; i < kItems; ++i) items += "`ITEM" + std::to_string(i);
    std::string perr;
    K list = qh::parse(items, &perr);
    step("the front subscribes");
    qh::Value r = qh::call(front.ssub, qh::sym("IDN"), list);
    if (r.isError()) {
      failure = "ssub: " + r.text;
      return;
    }
    if (!qh::runUntil([] { return qh::countRecords() >= kItems; }, 30000)) {
      failure = "images missing: " + std::to_string(qh::countRecords()) + " records, stt " +
                std::to_string(qh::countCalls("stt"));
      return;
    }
    qh::runFor(200);
    startLongestNs = qh::longestCallbackNs();
    step("the rounds are recorded");
    failure = prepareRounds();
  }

  // Records one round of each server on its way to the sink (the sink
  // takes it as usual) as the round its source then plays.
  std::string prepareRounds() {
    subjectSource.record(true);
    const size_t r0 = qh::countRecords();
    subjectServer.sim->publishNow();
    if (!qh::runUntil([r0] { return qh::countRecords() >= r0 + kItems; }, 30000))
      return "prepared round: the subject's round did not arrive";
    qh::runFor(100);
    subjectSource.record(false);
    long n = subjectSource.setRound(subjectSource.recorded(), raw.header, &RawReader::messages);
    if (n != kItems) return "prepared round: " + std::to_string(n) + " updates in the subject's";
    rawSource.record(true);
    rawServer.sim->publishNow();
    long got = 0;
    for (int i = 0; i < 100 && got < kItems; ++i) got += raw.read(100);
    raw.read(-1);
    if (!raw.lost.empty()) return "prepared round: " + raw.lost;
    rawSource.record(false);
    n = rawSource.setRound(rawSource.recorded(), raw.header, &RawReader::messages);
    if (n != kItems) return "prepared round: " + std::to_string(n) + " updates in the baseline's";
    return "";
  }

  ~World() {
    // The front stays loaded (q never unloads it); the servers stop first.
    dir.leave();
  }
};

World* gWorld = nullptr;

using fronthost::quantile;

// Per callback: the library's time (the whole less the time in q functions)
// and the time in q, in ms.
struct CallbackSplit {
  std::vector<double> libMs, qMs, libCpuMs;
  void take() {
    for (const qh::CallbackTime& t : qh::takeCallbackTimes()) {
      libMs.push_back(double(t.totalNs - t.inQNs) / 1e6);
      qMs.push_back(double(t.inQNs) / 1e6);
      libCpuMs.push_back(double(t.totalCpuNs - t.inQCpuNs) / 1e6);
    }
  }
  void report(benchmark::State& state) const {
    if (libMs.empty()) return;
    state.counters["lib_longest_ms"] = quantile(libMs, 1);
    state.counters["lib_p99_ms"] = quantile(libMs, 0.99);
    state.counters["lib_p50_ms"] = quantile(libMs, 0.5);
    state.counters["lib_cpu_longest_ms"] = quantile(libCpuMs, 1);
    state.counters["lib_cpu_p99_ms"] = quantile(libCpuMs, 0.99);
    state.counters["in_q_longest_ms"] = quantile(qMs, 1);
    state.counters["in_q_p99_ms"] = quantile(qMs, 0.99);
    state.counters["lib_over_10ms"] =
        double(std::count_if(libMs.begin(), libMs.end(), [](double v) { return v > 10; }));
  }
};

// The most records one call of f received.
std::atomic<long long> g_maxRecordsPerF{0};

// f as q's default: takes its arguments and returns nothing; notes the
// size of its largest call.
void watchF() {
  qh::setFunction("f", [](const std::vector<K>& args) -> K {
    const long long n = args.empty() || args.back() == nullptr ? 0 : args.back()->n;
    if (n > g_maxRecordsPerF.load()) g_maxRecordsPerF = n;
    return nullptr;
  });
}

// Plays the host loop for `ms` and times every pass that called back (the
// consume call and its f): the longest of them in wall time, and in the
// host thread's CPU time (*longestCpu). A pass waits up to 1 ms for the pipe
// (the host blocks, as q's loop does, instead of spinning), so its wall time
// may hold up to 1 ms of that wait; on a loaded machine it also holds the
// time the thread was not running. The CPU time holds neither.
// *over10ms counts the passes over 10 ms (wall); *cpuTimes gets each pass's
// CPU time.
int64_t runTimed(int ms, int64_t* longestCpu = nullptr, double* over10ms = nullptr,
                 std::vector<double>* cpuTimes = nullptr) {
  int64_t longest = 0;
  const int64_t end = nowNs() + int64_t(ms) * 1000000;
  while (nowNs() < end) {
    const int64_t t0 = nowNs();
    const double c0 = qmx::bench::threadCpuNs();
    if (qh::pollOnce(1) > 0) {
      const int64_t took = nowNs() - t0;
      longest = std::max(longest, took);
      if (over10ms != nullptr && took > 10 * 1000000LL) *over10ms += 1;
      if (cpuTimes != nullptr) cpuTimes->push_back(qmx::bench::threadCpuNs() - c0);
      if (longestCpu != nullptr)
        *longestCpu = std::max(*longestCpu, int64_t(qmx::bench::threadCpuNs() - c0));
    }
  }
  return longest;
}

// CPU time of the whole process so far (ns).
double processCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

using fronthost::drainHost;

// CPU time (ns) of every thread of the process by id, with its name.
struct ThreadTime {
  std::string name;
  double ns = 0;
  double waitNs = 0;
};
std::map<pid_t, ThreadTime> threadTimes() {
  std::map<pid_t, ThreadTime> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    ThreadTime t;
    std::ifstream(base + "/comm") >> t.name;
    // Time on a processor, then time runnable but waiting for one (ns).
    std::ifstream(base + "/schedstat") >> t.ns >> t.waitNs;
    out[pid_t(std::atoi(e->d_name))] = t;
  }
  closedir(d);
  return out;
}

// Which of the front's threads a thread is: q's (the host loop), the
// adapter's (socket reads, parsing, item events), the session's, or
// another of the library's; the servers and sources are none of them.
std::string threadRole(const World& w, pid_t tid, const std::string& name) {
  if (tid == w.hostTid) return "q";
  if (tid == w.subjectServer.tid || tid == w.rawServer.tid || tid == w.subjectSource.tid() ||
      tid == w.rawSource.tid())
    return "";
  if (name.find("PEXED") != std::string::npos || name.find("pexed") != std::string::npos)
    return "adapter";
  if (name.find("Sessio") != std::string::npos) return "session";
  return "other";
}

struct SubjectFigures {
  double records = 0, ns = 0, fCalls = 0, callbacks = 0, allocs = 0, hostAllocs = 0, hostCpu = 0;
  int64_t longest = 0, longestCpu = 0;
  double over10ms = 0;
  // Time spent warming before the windows (ms, all windows).
  double warmMs = 0;
  std::vector<double> cpuTimes;
  // CPU time of the source's thread, of every other thread of the process
  // (the front's: host, adapter, session and the rest), and of each of the
  // front's threads by role.
  double sourceCpu = 0, frontCpu = 0;
  std::map<std::string, double> roleCpu;
  // Time each role's threads were ready to run but had no processor.
  std::map<std::string, double> roleWait;
  CallbackSplit split;
};

// Stops a source at its next frame boundary while its sink goes on reading
// (a sink that stopped reading would hold the source mid-frame).
void pauseSubject(World& w) {
  w.subjectSource.askPause();
  qh::runUntil([&w] { return w.subjectSource.paused(); }, 30000);
}
void pauseRaw(World& w, std::vector<int64_t>* arrivals) {
  w.rawSource.askPause();
  for (int i = 0; i < 3000 && !w.rawSource.paused() && w.raw.lost.empty(); ++i)
    w.raw.read(10, arrivals);
}

// Runs the host loop until 200 ms pass in which no thread but q's (the
// harness's own objects) allocated, at most kWarmMaxMs: the item event pool
// has then grown to what this stream keeps in flight. Between windows the
// adapter gives a drained backlog's memory back and the pool starts again
// from its reserve, which the first updates of a window grow. The time it
// took (ms).
int64_t warmUntilNoAllocations() {
  constexpr int kSliceMs = 50;
  constexpr int kQuietSlices = 4;  // a thread kept off its CPU is not quiet
  constexpr int kWarmMaxMs = 3000;
  int64_t waited = 0;
  int quiet = 0;
  g_countAllThreads = true;
  while (waited < kWarmMaxMs && quiet < kQuietSlices) {
    const uint64_t a0 = g_allocations.load(), h0 = t_allocations;
    qh::runFor(kSliceMs);
    waited += kSliceMs;
    quiet = g_allocations.load() - a0 == t_allocations - h0 ? quiet + 1 : 0;
  }
  g_countAllThreads = false;
  return waited;
}

// The source plays its prepared round as fast as the front takes it.
void subjectWindow(World& w, SubjectFigures* out) {
  step("a window of the front");
  w.subjectSource.play(0, 0);
  qh::runFor(kWarmMs);
  out->warmMs += double(kWarmMs + warmUntilNoAllocations());
  const size_t r0 = qh::countRecords(), f0 = qh::countCalls("f"), c0 = qh::callbacksMade();
  const std::map<pid_t, ThreadTime> threads0 = threadTimes();
  const uint64_t a0 = g_allocations.load(), h0 = t_allocations;
  g_countAllThreads = true;
  const int64_t t0 = nowNs();
  const double cpu0 = qmx::bench::threadCpuNs();
  const double proc0 = processCpuNs(), src0 = w.subjectSource.cpuNs();
  const double others0 = w.rawSource.cpuNs() + w.subjectServer.cpuNs() + w.rawServer.cpuNs();
  qh::takeCallbackTimes();
  qh::recordCallbackTimes(true);
  out->longest =
      std::max(out->longest, runTimed(kWindowMs, &out->longestCpu, &out->over10ms, &out->cpuTimes));
  qh::recordCallbackTimes(false);
  const int64_t t1 = nowNs();
  out->hostCpu += qmx::bench::threadCpuNs() - cpu0;
  const double source = w.subjectSource.cpuNs() - src0;
  const double others =
      w.rawSource.cpuNs() + w.subjectServer.cpuNs() + w.rawServer.cpuNs() - others0;
  out->sourceCpu += source;
  out->frontCpu += processCpuNs() - proc0 - source - others;
  g_countAllThreads = false;
  out->split.take();
  for (const auto& t : threadTimes()) {
    auto before = threads0.find(t.first);
    const std::string role = threadRole(w, t.first, t.second.name);
    if (role.empty()) continue;
    const bool seen = before != threads0.end();
    out->roleCpu[role] += t.second.ns - (seen ? before->second.ns : 0);
    out->roleWait[role] += t.second.waitNs - (seen ? before->second.waitNs : 0);
  }
  out->records += double(qh::countRecords() - r0);
  out->ns += double(t1 - t0);
  out->fCalls += double(qh::countCalls("f") - f0);
  out->callbacks += double(qh::callbacksMade() - c0);
  out->allocs += double(g_allocations.load() - a0);
  out->hostAllocs += double(t_allocations - h0);
  pauseSubject(w);
  drainHost(5000);
}

// The same round played into the plain loop's socket.
void rawWindow(World& w, double* updates, double* ns, double* cpu, double* sourceCpu) {
  step("a window of the plain loop");
  w.rawSource.play(0, 0);
  w.raw.read(kWarmMs);
  const int64_t t0 = nowNs();
  const double cpu0 = qmx::bench::threadCpuNs(), source0 = w.rawSource.cpuNs();
  long n = w.raw.read(kWindowMs);
  *cpu += qmx::bench::threadCpuNs() - cpu0;
  *sourceCpu += w.rawSource.cpuNs() - source0;
  const int64_t t1 = nowNs();
  pauseRaw(w, nullptr);
  w.raw.read(-1);
  *updates += double(n);
  *ns += double(t1 - t0);
}

void BM_FrontVsRaw(benchmark::State& state) {
  World& w = *gWorld;
  if (!w.ok()) {
    state.SkipWithError(w.why().c_str());
    return;
  }
  watchF();
  g_maxRecordsPerF = 0;
  SubjectFigures s;
  double rawUpdates = 0, rawNs = 0, rawCpu = 0, rawSourceCpu = 0;
  // Which goes first alternates from repetition to repetition too.
  static int repetition = 0;
  bool subjectFirst = (repetition++ & 1) == 0;
  for (auto _ : state) {
    if (subjectFirst) {
      subjectWindow(w, &s);
      double u = 0, n = 0;
      rawWindow(w, &u, &n, &rawCpu, &rawSourceCpu);
      rawUpdates += u, rawNs += n;
    } else {
      double u = 0, n = 0;
      rawWindow(w, &u, &n, &rawCpu, &rawSourceCpu);
      rawUpdates += u, rawNs += n;
      subjectWindow(w, &s);
    }
    subjectFirst = !subjectFirst;
    if (!w.ok()) stopRun(w.why());
  }
  if (s.records <= 0 || rawUpdates <= 0) {
    state.SkipWithError("no update arrived");
    return;
  }
  state.counters["subject_updates_per_s"] = s.records * 1e9 / s.ns;
  state.counters["raw_updates_per_s"] = rawUpdates * 1e9 / rawNs;
  state.counters["subject_ns"] = s.ns / s.records;
  state.counters["baseline_ns"] = rawNs / rawUpdates;
  state.counters["records_per_f"] = s.fCalls > 0 ? s.records / s.fCalls : 0;
  state.counters["f_per_consume"] = s.callbacks > 0 ? s.fCalls / s.callbacks : 0;
  state.counters["allocs_per_update"] = s.allocs / s.records;
  state.counters["host_allocs_per_update"] = s.hostAllocs / s.records;
  // The library's threads alone: q's thread allocates only the harness's
  // own objects (the lists and texts q would make with its allocator).
  state.counters["lib_allocs_per_update"] = (s.allocs - s.hostAllocs) / s.records;
  state.counters["warm_ms"] = s.warmMs / double(state.iterations());
  state.counters["longest_consume_ms"] = double(s.longest) / 1e6;
  state.counters["longest_consume_cpu_ms"] = double(s.longestCpu) / 1e6;
  if (!s.cpuTimes.empty()) {
    std::sort(s.cpuTimes.begin(), s.cpuTimes.end());
    state.counters["consume_cpu_p50_ms"] = s.cpuTimes[s.cpuTimes.size() / 2] / 1e6;
    state.counters["consume_cpu_p99_ms"] = s.cpuTimes[s.cpuTimes.size() * 99 / 100] / 1e6;
  }
  state.counters["consume_over_10ms_share"] = s.callbacks > 0 ? s.over10ms / s.callbacks : 0;
  s.split.report(state);
  state.counters["max_records_per_f"] = double(g_maxRecordsPerF.exchange(0));
  // Thread CPU per update of the host thread and of the plain loop (the
  // plain loop also waits in poll: a busy reader, not an idle one).
  state.counters["host_cpu_ns_per_update"] = s.hostCpu / s.records;
  state.counters["raw_cpu_ns_per_update"] = rawCpu / rawUpdates;
  // Every thread of the front per update, and each of the front's threads;
  // how busy each source's thread was in its windows (1: the source was
  // the limit; at most 1/3: it could send three times as fast).
  state.counters["front_cpu_ns_per_update"] = s.frontCpu / s.records;
  for (const auto& r : s.roleCpu)
    state.counters["cpu_ns_per_update_" + r.first] = r.second / s.records;
  // Why the rate is what it is: how busy each of the front's threads was
  // in its windows (1: on a processor all the time), the processors the
  // front's threads kept busy together, and how many the process may use
  // (the threads of the front and the source share them).
  for (const auto& r : s.roleCpu) state.counters["busy_" + r.first] = r.second / s.ns;
  // The share of the window each thread was ready but waited for a
  // processor (the front's other threads, the source and other programs
  // held them); what is neither busy nor waiting it slept, waiting for work.
  for (const auto& r : s.roleWait) state.counters["runq_" + r.first] = r.second / s.ns;
  state.counters["front_cpus_busy"] = s.frontCpu / s.ns;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  state.counters["cpus_allowed"] =
      sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  state.counters["subject_source_busy"] = s.sourceCpu / s.ns;
  state.counters["raw_source_busy"] = rawSourceCpu / rawNs;
  state.counters["load1"] = loadAverage();
}
BENCHMARK(BM_FrontVsRaw)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// Latency at a steady rate well under the ceiling: each source plays its
// round at kSteadyRate updates per second (each frame written when its
// updates are due). Per update: the time from the write of its frame to the
// record being in the list f receives, or, for the baseline, to its parse
// by the plain loop. Everything stays in order end to end, so the n-th
// record f receives is the n-th update written.
constexpr double kSteadyRate = 20000;
constexpr int kSteadyMs = 2000;
constexpr size_t kSteadySkip = 2000;  // the first 0.1 s warms the path

// Appends the latency (us) of every update past the first kSteadySkip;
// *mismatch gets how far the count that arrived differs from the count
// written (0: the pairing holds).
void latencies(const qmx::bench::PreparedSource& source, const std::vector<int64_t>& arrived,
               std::vector<double>* out, double* mismatch) {
  const std::vector<int64_t>& written = source.writeTimes();
  const size_t n = std::min<size_t>(size_t(source.updatesWritten()), written.size());
  *mismatch += std::abs(double(std::min(arrived.size(), written.size())) - double(n));
  for (size_t i = kSteadySkip; i < n && i < arrived.size(); ++i)
    out->push_back(double(arrived[i] - written[i]) / 1e3);
}

void BM_SteadyLatency(benchmark::State& state) {
  World& w = *gWorld;
  if (!w.ok()) {
    state.SkipWithError(w.why().c_str());
    return;
  }
  const size_t logged = size_t(kSteadyRate * kSteadyMs / 1000 * 2);
  std::vector<double> subject, raw;
  double mismatch = 0, frontCpu = 0, steadyUpdates = 0;
  std::map<std::string, double> roleCpu;
  for (auto _ : state) {
    std::vector<int64_t> arrived;
    arrived.reserve(logged);
    qh::setFunction("f", [&arrived](const std::vector<K>& args) -> K {
      const long long n = args.empty() || args.back() == nullptr ? 0 : args.back()->n;
      arrived.insert(arrived.end(), size_t(n), nowNs());
      return nullptr;
    });
    auto notFront = [&w] {
      return w.subjectSource.cpuNs() + w.rawSource.cpuNs() + w.subjectServer.cpuNs() +
             w.rawServer.cpuNs();
    };
    const std::map<pid_t, ThreadTime> threads0 = threadTimes();
    const double proc0 = processCpuNs(), others0 = notFront();
    step("the front at a steady rate");
    w.subjectSource.play(kSteadyRate, logged);
    // The host blocks until the pipe is readable, as q's loop does (no
    // 1 ms passes of its own to charge to q's thread).
    for (const int64_t end = nowNs() + int64_t(kSteadyMs) * 1000000; nowNs() < end;)
      qh::pollOnce(50);
    pauseSubject(w);
    frontCpu += processCpuNs() - proc0 - (notFront() - others0);
    for (const auto& t : threadTimes()) {
      auto before = threads0.find(t.first);
      const std::string role = threadRole(w, t.first, t.second.name);
      if (!role.empty())
        roleCpu[role] += t.second.ns - (before != threads0.end() ? before->second.ns : 0);
    }
    steadyUpdates += double(w.subjectSource.updatesWritten());
    drainHost(5000);
    watchF();
    latencies(w.subjectSource, arrived, &subject, &mismatch);

    arrived.clear();
    step("the plain loop at a steady rate");
    w.rawSource.play(kSteadyRate, logged);
    w.raw.read(kSteadyMs, &arrived);
    pauseRaw(w, &arrived);
    w.raw.read(-1, &arrived);
    latencies(w.rawSource, arrived, &raw, &mismatch);
    if (!w.ok()) stopRun(w.why());
  }
  if (subject.empty() || raw.empty()) {
    state.SkipWithError("no update arrived");
    return;
  }
  state.counters["subject_latency_p50_us"] = quantile(subject, 0.5);
  state.counters["subject_latency_p99_us"] = quantile(subject, 0.99);
  state.counters["subject_latency_max_us"] = quantile(subject, 1);
  state.counters["raw_latency_p50_us"] = quantile(raw, 0.5);
  state.counters["raw_latency_p99_us"] = quantile(raw, 0.99);
  state.counters["latency_count_mismatch"] = mismatch;
  // What the steady stream costs the front: every thread's CPU time but the
  // sources' and servers', per update.
  state.counters["steady_front_cpu_ns_per_update"] = frontCpu / steadyUpdates;
  for (const auto& r : roleCpu)
    state.counters["steady_cpu_ns_per_update_" + r.first] = r.second / steadyUpdates;
  state.counters["load1"] = loadAverage();
}
BENCHMARK(BM_SteadyLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// f costs `cost_us` per record: q falls behind the stream.
void BM_SlowConsumer(benchmark::State& state) {
  World& w = *gWorld;
  // The baseline's reader plays no part here.
  if (!w.failure.empty()) {
    state.SkipWithError(w.failure.c_str());
    return;
  }
  const int64_t costNs = state.range(0) * 1000;
  qh::setFunction("f", [costNs](const std::vector<K>& args) -> K {
    K x = args.back();
    const int64_t until = nowNs() + costNs * (x != nullptr ? x->n : 0);
    while (nowNs() < until) {
    }
    return nullptr;
  });
  PexSimServer& sim = *w.subjectServer.sim;
  const uint64_t sent0 = sim.stats().updates;
  const size_t r0 = qh::countRecords();
  double rss0 = residentBytes(), rss1 = 0, backlog = 0;
  int64_t t0 = nowNs(), t1 = 0;
  int64_t longest = 0;
  for (auto _ : state) {
    step("a consumer slower than the stream");
    sim.setFullSpeed(true);
    longest = runTimed(2000);
    t1 = nowNs();
    rss1 = residentBytes();
    backlog = double(sim.stats().updates - sent0) - double(qh::countRecords() - r0);
    sim.setFullSpeed(false);
  }
  qh::setFunction("f", nullptr);
  step("the slow consumer's backlog drains");
  drainHost(60000);
  state.counters["rss_growth_mb_per_s"] = (rss1 - rss0) / 1e6 / (double(t1 - t0) / 1e9);
  state.counters["backlog_updates"] = backlog;
  // Resident growth per update waiting (the first run shows it best: later
  // ones reuse what the first left to malloc).
  state.counters["rss_bytes_per_waiting_update"] = backlog > 0 ? (rss1 - rss0) / backlog : 0;
  state.counters["f_updates_per_s"] = double(qh::countRecords() - r0) * 1e9 / double(nowNs() - t0);
  state.counters["longest_consume_ms"] = double(longest) / 1e6;
  state.counters["rss_after_drain_mb"] = residentBytes() / 1e6;
}
BENCHMARK(BM_SlowConsumer)->Arg(20)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchproc::Watchdog watchdog("front stream bench", 150);
  gWatchdog = &watchdog;
  gWorld = new World;
  if (!gWorld->ok()) std::fprintf(stderr, "front stream bench: %s\n", gWorld->why().c_str());
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string run = "BM_FrontVsRaw/iterations:2/real_time";
  qmx::bench::printRatio(reporter, "front updates into f vs raw socket", {run, "subject_ns"},
                         {run, "baseline_ns"}, qmx::bench::Ratio::BaselineOverSubject);
  const std::string steady = "BM_SteadyLatency/iterations:1/real_time";
  qmx::bench::printRatio(reporter, "front latency median vs plain loop at 20k/s",
                         {steady, "subject_latency_p50_us"}, {steady, "raw_latency_p50_us"});
  for (const char* what :
       {"subject_latency_p50_us", "subject_latency_p99_us", "subject_latency_max_us",
        "raw_latency_p50_us", "raw_latency_p99_us", "latency_count_mismatch",
        "steady_front_cpu_ns_per_update", "steady_cpu_ns_per_update_adapter",
        "steady_cpu_ns_per_update_session", "steady_cpu_ns_per_update_q",
        "steady_cpu_ns_per_update_other", "load1"}) {
    auto v = reporter.figures(steady, what);
    if (v.empty()) continue;
    std::sort(v.begin(), v.end());
    const double median = (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
    std::printf("front steady %s: %.3g (%.3g-%.3g)\n", what, median, v.front(), v.back());
  }
  // The figures of scripts/bench's table: rates, CPU time per update of
  // each of the front's threads and in all, allocations and records per f
  // call at full speed; latency and CPU per update at the steady rate.
  const struct {
    const char* label;
    const std::string& run;
    const char* what;
  } figures[] = {
      {"front updates/s into f (full speed)", run, "subject_updates_per_s"},
      {"plain loop updates/s (full speed)", run, "raw_updates_per_s"},
      {"front CPU ns per update, all threads", run, "front_cpu_ns_per_update"},
      {"front CPU ns per update, adapter thread", run, "cpu_ns_per_update_adapter"},
      {"front CPU ns per update, session thread", run, "cpu_ns_per_update_session"},
      {"front CPU ns per update, q's thread", run, "cpu_ns_per_update_q"},
      {"front allocations per update", run, "allocs_per_update"},
      {"front allocations per update, library's threads", run, "lib_allocs_per_update"},
      {"front records per f call", run, "records_per_f"},
      {"source busy share (front window)", run, "subject_source_busy"},
      {"source busy share (plain loop window)", run, "raw_source_busy"},
      {"front latency us median at 20k/s", steady, "subject_latency_p50_us"},
      {"front latency us p99 at 20k/s", steady, "subject_latency_p99_us"},
      {"plain loop latency us median at 20k/s", steady, "raw_latency_p50_us"},
      {"plain loop latency us p99 at 20k/s", steady, "raw_latency_p99_us"},
      {"front CPU ns per update at 20k/s", steady, "steady_front_cpu_ns_per_update"},
  };
  for (const auto& f : figures) qmx::bench::printFigure(reporter, f.label, {f.run, f.what});
  std::printf("front longest consume at start (1,000 images): %.3g ms\n",
              double(gWorld->startLongestNs) / 1e6);
  for (const char* what : {"subject_updates_per_s",
                           "raw_updates_per_s",
                           "records_per_f",
                           "f_per_consume",
                           "allocs_per_update",
                           "host_allocs_per_update",
                           "lib_allocs_per_update",
                           "warm_ms",
                           "host_cpu_ns_per_update",
                           "raw_cpu_ns_per_update",
                           "front_cpu_ns_per_update",
                           "cpu_ns_per_update_adapter",
                           "cpu_ns_per_update_session",
                           "cpu_ns_per_update_q",
                           "cpu_ns_per_update_other",
                           "busy_adapter",
                           "busy_session",
                           "busy_q",
                           "busy_other",
                           "runq_adapter",
                           "runq_session",
                           "runq_q",
                           "front_cpus_busy",
                           "cpus_allowed",
                           "subject_source_busy",
                           "raw_source_busy",
                           "longest_consume_ms",
                           "longest_consume_cpu_ms",
                           "consume_cpu_p50_ms",
                           "consume_cpu_p99_ms",
                           "lib_longest_ms",
                           "lib_p99_ms",
                           "lib_p50_ms",
                           "lib_cpu_longest_ms",
                           "lib_cpu_p99_ms",
                           "in_q_longest_ms",
                           "in_q_p99_ms",
                           "lib_over_10ms",
                           "consume_over_10ms_share",
                           "max_records_per_f",
                           "load1"}) {
    auto v = reporter.figures(run, what);
    if (v.empty()) continue;
    std::sort(v.begin(), v.end());
    const double median = (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
    std::printf("front %s: %.3g (%.3g-%.3g)\n", what, median, v.front(), v.back());
  }
  step("the servers stop");
  delete gWorld;
  benchmark::Shutdown();
  return 0;
}
