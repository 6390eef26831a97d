// The bus client against hand-written baselines in the same run:
//  (a) appending 20 mixed fields and reading them back by name, against a
//      loop that writes and reads the same "name + type + size + bytes"
//      layout by hand;
//  (b) matching a stream of subjects against 10,000 listeners (exact and
//      wildcard patterns mixed), against a hash look-up of the exact
//      subjects;
//  (c) 100,000 small qz_Send calls to the qzd daemon on 127.0.0.1, which
//      drains them, against the same framed bytes written to qzd over a
//      plain socket with the same 8192-byte coalescing.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BenchRatios.h"
#include "bus/client/qzsession.h"
#include "qzd/QzdServer.h"

namespace {

// ---- (a) fields --------------------------------------------------------------------------

struct FieldSpec {
  // Room for any value made here: the largest takes 8 of the 16 bytes, and size says how many
  // count.
  std::string name;
  int type;
  uint32_t size;
  alignas(8) unsigned char value[16];
};

// The four kinds take turns, five fields of each, so every run sees the same mix: field5 is the
// real 7.5 and field7 the unsigned 128. Laid out by handAppend the twenty come to 358 bytes, well
// inside the 1024-byte buffers of BM_Fields.
std::vector<FieldSpec> fields() {
  std::vector<FieldSpec> f;
  for (int i = 0; i < 20; i++) {
    FieldSpec s;
    s.name = "field" + std::to_string(i);
    switch (i % 4) {
      case 0: {
        s.type = QZMSG_INT;
        s.size = 4;
        int32_t v = i * 1000;
        memcpy(s.value, &v, 4);
        break;
      }
      case 1: {
        s.type = QZMSG_REAL;
        s.size = 8;
        double v = i * 1.5;
        memcpy(s.value, &v, 8);
        break;
      }
      case 2:
        s.type = QZMSG_STRING;
        s.size = 8;
        // The 8 bytes are the seven characters and the terminating zero, which travels as part of
        // the value.
        memcpy(s.value, "EUR/USD", 8);
        break;
      default: {
        s.type = QZMSG_UINT;
        s.size = 8;
        uint64_t v = 1ull << i;
        memcpy(s.value, &v, 8);
        break;
      }
    }
    f.push_back(s);
  }
  return f;
}

// The baseline writes the same layout: name length, name, type, size, bytes
// (numbers big-endian), and reads by walking the names.
size_t handAppend(unsigned char* buf, size_t capacity, const std::vector<FieldSpec>& f) {
  // The first 8 bytes are kept free for the total size and the magic number, which are written
  // last because the size is known only then.
  size_t pos = 8;
  for (const FieldSpec& s : f) {
    // The same refusals as the library: a name of at most 99 characters and
    // room for the whole field.
    size_t nameLen = strlen(s.name.c_str());
    // A field costs its name plus four bytes (length, the name's zero, type, size) plus the value:
    // field0 takes 6 + 4 + 4 = 14 bytes and moves pos from 8 to 22.
    if (nameLen + 1 > 100 || pos + nameLen + 4 + s.size > capacity) return 0;
    // The stored length counts the terminating zero, so "field0" is stored as 7; handGet relies on
    // this when it compares lengths.
    buf[pos++] = static_cast<unsigned char>(nameLen + 1);
    memcpy(buf + pos, s.name.c_str(), nameLen + 1);
    pos += nameLen + 1;
    buf[pos++] = static_cast<unsigned char>(s.type);
    buf[pos++] = static_cast<unsigned char>(s.size);
    if (s.type == QZMSG_STRING) {
      memcpy(buf + pos, s.value, s.size);
    } else if (s.size == 4) {
      qz_encode_i32(buf + pos, s.value);
    } else {
      qz_encode_i64(buf + pos, s.value);
    }
    pos += s.size;
  }
  // The total includes the 8-byte header, so handGet can use it directly as the end position.
  qz_set_u32(buf, static_cast<uint32_t>(pos));
  qz_set_u32(buf + 4, QZMSG_MAGIC);
  return pos;
}

// Returns the value's size, or 0 both when the name is absent and when a check fails. The caller's
// out must have room for the value; the fields here need at most 8 bytes.
uint64_t handGet(const unsigned char* buf, const char* name, unsigned char* out) {
  // The same checks as the library's reader: every length against the
  // bytes that remain.
  size_t nameLen = strlen(name);
  if (nameLen == 0 || nameLen > 100 || qz_get_u32(buf + 4) != QZMSG_MAGIC) return 0;
  size_t end = qz_get_u32(buf), pos = 8;
  while (pos < end) {
    size_t n = buf[pos];
    // The 3 stands for the length, type and size bytes. Since pos is below end the subtraction
    // can't wrap, and passing this check also keeps end - at - 2 below from wrapping.
    if (end - pos < 3 + n) return 0;
    const unsigned char* nm = buf + pos + 1;
    size_t at = pos + 1 + n;
    int type = buf[at];
    size_t size = buf[at + 1];
    if (end - at - 2 < size) return 0;
    const unsigned char* data = buf + at + 2;
    // Comparing the lengths first keeps "field1" (stored as 7) from matching the start of
    // "field10" (stored as 8).
    if (n == nameLen + 1 && memcmp(nm, name, nameLen) == 0) {
      if (type == QZMSG_STRING)
        memcpy(out, data, size);
      else if (size == 4)
        qz_decode_i32(data, out);
      else
        qz_decode_i64(data, out);
      return size;
    }
    pos = at + 2 + size;
  }
  return 0;
}

// Argument 0 times appending and argument 1 times reading by name. Both closures test the same
// flag, so the two sides of a pair do the same kind of work.
void BM_Fields(benchmark::State& state) {
  auto f = fields();
  alignas(8) unsigned char qzBuf[1024], handBuf[1024];
  bool get = state.range(0) == 1;
  // Both messages exist before the read case.
  qzmsg_Init(nullptr, qzBuf, sizeof qzBuf);
  for (const FieldSpec& s : f)
    qzmsg_Append(nullptr, qzBuf, sizeof qzBuf, s.name.c_str(), s.type, s.size, s.value);
  handAppend(handBuf, sizeof handBuf, f);
  alignas(8) unsigned char area[16];
  // Adding up the returned sizes gives the reads a visible result, so the compiler can't drop them
  // as unused.
  uint64_t sink = 0;
  auto subject = [&] {
    if (get) {
      for (const FieldSpec& s : f) {
        int type;
        uint32_t size;
        const void* data;
        _qzmsgl_Get(area, qzBuf, s.name.c_str(), &type, &size, &data);
        sink += size;
      }
    } else {
      // Each pass starts the message again, since otherwise the fields of successive passes would
      // pile up in the one buffer.
      qzmsg_Init(nullptr, qzBuf, sizeof qzBuf);
      for (const FieldSpec& s : f)
        qzmsg_Append(nullptr, qzBuf, sizeof qzBuf, s.name.c_str(), s.type, s.size, s.value);
    }
    benchmark::DoNotOptimize(qzBuf);
  };
  auto baseline = [&] {
    if (get) {
      for (const FieldSpec& s : f) sink += handGet(handBuf, s.name.c_str(), area);
    } else {
      handAppend(handBuf, sizeof handBuf, f);
    }
    benchmark::DoNotOptimize(handBuf);
  };
  qmx::bench::runPaired(state, 200, subject, baseline);
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_Fields)->Arg(0)->Arg(1);

// ---- (b) matching --------------------------------------------------------------------------

void BM_Match(benchmark::State& state) {
  qz_SubListNode* root = _qz_subListCreate();
  std::unordered_map<std::string, int> exact;
  std::vector<std::vector<unsigned char>> patterns;
  for (int i = 0; i < 10000; i++) {
    std::string p;
    // Seven of every ten patterns are exact and three hold wildcards, giving 7,000 and 3,000. For
    // example 123 becomes MD.12.L3, 127 becomes MD.12.*, 128 becomes MD.12.> and 129 becomes
    // *.Q129.L1.
    switch (i % 10) {
      case 7:
        p = "MD." + std::to_string(i / 10) + ".*";
        break;
      case 8:
        p = "MD." + std::to_string(i / 10) + ".>";
        break;
      case 9:
        p = "*.Q" + std::to_string(i) + ".L1";
        break;
      default:
        p = "MD." + std::to_string(i / 10) + ".L" + std::to_string(i % 10);
        exact[p] = i;
    }
    std::vector<unsigned char> enc(300);
    // The call's return value is taken as the encoded length, and the buffer is cut down to it.
    enc.resize(static_cast<size_t>(_qz_subjFromString(enc.data(), 300, p.c_str())));
    _qz_subListInsert(root, nullptr, enc.data(),
                      reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)));
  }
  std::vector<std::vector<unsigned char>> subjects;
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; i++) {
    // 7919 shares no factor with 1000, so the 1,000 subjects visit each group once in scattered
    // order: 0, 919, 838 and so on. The last element stays within L0 to L6, so every text is also
    // a key of the exact map.
    std::string t = "MD." + std::to_string((i * 7919) % 1000) + ".L" + std::to_string(i % 7);
    std::vector<unsigned char> enc(300);
    enc.resize(static_cast<size_t>(_qz_subjFromString(enc.data(), 300, t.c_str())));
    subjects.push_back(enc);
    texts.push_back(t);
  }
  // Each side has its own cursor, so both walk the same sequence however their calls are
  // interleaved.
  size_t next = 0, nextText = 0;
  uint64_t hits = 0;
  auto subject = [&] {
    _qz_subListMatch(
        root, subjects[next].data(), [](void* c, void*) { ++*static_cast<uint64_t*>(c); }, &hits);
    next = (next + 1) % subjects.size();
  };
  auto baseline = [&] {
    auto it = exact.find(texts[nextText]);
    // Using the found value keeps the look-up from being optimised away.
    if (it != exact.end()) hits += static_cast<uint64_t>(it->second) & 1;
    nextText = (nextText + 1) % texts.size();
  };
  qmx::bench::runPaired(state, 1000, subject, baseline);
  benchmark::DoNotOptimize(hits);
  _qz_subListDestroy(root);
}
BENCHMARK(BM_Match);

// ---- (c) sending to qzd -----------------------------------------------------------------------

// A minimal event manager for one session: write readiness and reads over
// poll, timers ignored (the benchmark is shorter than any of them).
struct MiniLoop {
  struct Io {
    int fd, cond;
    qzevm_Callback cb;
    void* closure;
    intptr_t id;
    // Cleared on cancellation in place of erasing the entry, so the vector is never shortened
    // while turn is going through its callbacks.
    bool live;
  };
  std::vector<Io> ios;
  // Timers and descriptors draw from one counter, so their ids never clash, and starting at 1
  // keeps a null pointer from being an id.
  intptr_t next = 1;
  // The manager handle is the MiniLoop's own address under another type; BM_SendQz makes the
  // opposite cast when it opens the session.
  static MiniLoop* self(qzevm_Manager* m) { return reinterpret_cast<MiniLoop*>(m); }
  static const qzevm_Ops* ops() {
    // The entries are matched to the members of qzevm_Ops by position, so their order matters.
    // Being static, the table outlives every session that holds its address.
    static const qzevm_Ops table = {
        [](qzevm_Manager*) { return 0; },
        [](qzevm_Manager*) { return 0; },
        [](qzevm_Manager* m, qzevm_LowId* id, uint32_t, qzevm_Callback, void*) {
          *id = reinterpret_cast<void*>(self(m)->next++);
          // The timer gets an id, but its callback isn't kept, so it never fires.
          return 0;
        },
        [](qzevm_Manager*, qzevm_LowId, uint32_t) { return 0; },
        [](qzevm_Manager*, qzevm_LowId) { return 0; },
        [](qzevm_Manager* m, qzevm_LowId* id, int fd, int cond, qzevm_Callback cb, void* c) {
          intptr_t n = self(m)->next++;
          self(m)->ios.push_back({fd, cond, cb, c, n, true});
          *id = reinterpret_cast<void*>(n);
          return 0;
        },
        [](qzevm_Manager* m, qzevm_LowId id) {
          for (auto& io : self(m)->ios)
            if (reinterpret_cast<void*>(io.id) == id) io.live = false;
          return 0;
        },
        [](qzevm_Manager*, qzevm_LowId*, int, qzevm_Callback, void*) { return 0; },
        [](qzevm_Manager*, qzevm_LowId) { return 0; },
    };
    return &table;
  }
  // One round of polling, waiting at most waitMs; 0 only picks up what is ready now. It works on
  // copies of the live entries, because a callback may register another descriptor and make ios
  // reallocate.
  void turn(int waitMs) {
    std::vector<pollfd> fds;
    std::vector<Io> live;
    for (auto& io : ios)
      if (io.live) {
        fds.push_back({io.fd, static_cast<short>(io.cond == QZEVM_WRITE ? POLLOUT : POLLIN), 0});
        live.push_back(io);
      }
    if (poll(fds.data(), fds.size(), waitMs) <= 0) return;
    for (size_t i = 0; i < fds.size(); i++)
      if (fds[i].revents) {
        // An earlier callback in this round may have cancelled this entry, so its id is looked up
        // again in ios before its closure is used.
        bool still = false;
        for (auto& io : ios) still |= io.id == live[i].id && io.live;
        if (still) live[i].cb(this, live[i].closure, QZEVM_IO, reinterpret_cast<void*>(live[i].id));
      }
  }
};

struct Daemon {
  qzd::Options options;
  std::unique_ptr<qzd::Server> server;
  std::atomic<bool> run{true};
  std::thread thread;
  Daemon() {
    // The benchmarks ask the server for its port after the start, so no fixed number is needed
    // here.
    options.port = 0;
    server = std::make_unique<qzd::Server>(options);
    server->start();
    thread = std::thread([this] {
      while (run.load()) server->step(5);
    });
  }
  // The thread uses run and server, so it must be joined before the members go. Destroying a
  // std::thread that is still joinable would also end the process.
  ~Daemon() {
    run.store(false);
    thread.join();
  }
};

const int kMessages = 100000;

// Moves exactly n bytes, since a stream socket may carry fewer per call. False means an error or,
// when reading, that the peer closed. MSG_NOSIGNAL turns a broken connection into an error return
// in place of a signal that ends the process.
bool exact(int fd, unsigned char* buf, size_t n, bool write) {
  size_t done = 0;
  while (done < n) {
    ssize_t r =
        write ? send(fd, buf + done, n - done, MSG_NOSIGNAL) : recv(fd, buf + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

void BM_SendQz(benchmark::State& state) {
  // Declared before the loop, so the daemon is destroyed after it and is still serving when
  // qz_Term runs.
  Daemon d;
  MiniLoop loop;
  qz_SessionHandle s = nullptr;
  std::string daemon = "tcp:" + std::to_string(d.server->port());

  if (qz_InitSessionOps(&s, reinterpret_cast<qzevm_Manager*>(&loop), MiniLoop::ops(), "", "",
                        daemon.c_str()) != 0) {
    state.SkipWithError("no session");
    return;
  }
  // Batching on: messages are coalesced into 8192-byte writes from the flush
  // event, as the raw loop coalesces them. The queue reads the properties
  // when it is made, so the link is made again once they are set.
  // The queue grows past 1000 pending messages when the daemon reads more
  // slowly: its advisories go to a listener, not to standard error.
  qz_ListenId quiet;
  qz_ListenSubject(
      s, &quiet, "_QZ.WARN.SYSTEM.CLIENT.FASTPRODUCER",
      [](qz_SessionHandle, const void*, const void*, int, uint32_t, const void*, void*) {},
      nullptr);
  uint32_t* properties = static_cast<uint32_t*>(malloc(3 * sizeof(uint32_t)));
  properties[0] = 1;
  properties[1] = 0;
  properties[2] = 8192;
  qz_SetSessionData(s, "ipqProperties", properties);
  qz_Ipq* first = s->link;
  // The session's pointer is cleared before the close, so it never refers to a closed link.
  s->link = nullptr;
  _qz_link_close(first);
  if (_qz_TryToConnect(s) != 0) {
    state.SkipWithError("no link");
    return;
  }
  int32_t v = 1;
  // The timed body includes the wait until nothing is pending, so it measures messages written out
  // and not merely queued. That wait also ends if the session loses its link.
  for (auto _ : state) {
    for (int i = 0; i < kMessages; i++) {
      qz_Send(s, "MD.EUR.L1", QZMSG_INT, 4, &v);
      // Every 64th message, starting with the first, gives the link a chance to write without
      // blocking: 1,563 turns per iteration.
      if ((i & 63) == 0) loop.turn(0);
    }
    while (s->link && _qz_ipqPendingMessages(s->link) > 0) loop.turn(10);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  qz_Term(s);
}
// Real time counts the waits for the daemon's thread, which this thread's CPU time would miss. It
// also adds "/real_time" to the name that main looks up.
BENCHMARK(BM_SendQz)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendRaw(benchmark::State& state) {
  Daemon d;
  // A socket with the daemon's handshake done by hand.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(d.server->port());
  unsigned char r[64];
  // The handshake is strictly in turn: 12 bytes in, 12 out, 64 in, 64 out, 64 in. Each read must
  // take its full count, or the next would start in the middle of a block.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !exact(fd, r, 12, false)) {
    state.SkipWithError("no daemon");
    return;
  }
  unsigned char mine[12] = {0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1};
  exact(fd, mine, 12, true);
  exact(fd, r, 64, false);
  _qz_ipqExtendedCheckTransport(r);
  exact(fd, r, 64, true);
  exact(fd, r, 64, false);
  // The same message qz_Send builds.
  unsigned char subject[64];
  _qz_subjFromString(subject, sizeof subject, "MD.EUR.L1");
  alignas(8) unsigned char msg[128];
  int32_t v = 1;
  // Built once outside the timed loop, so the baseline pays only for copying and sending.
  _qz_PrepareMessage(nullptr, msg, sizeof msg, nullptr, subject, "D", QZMSG_INT, 4, &v);
  uint32_t size = qz_get_u32(msg);
  std::vector<unsigned char> batch(8192);
  for (auto _ : state) {
    size_t used = 0;
    for (int i = 0; i < kMessages; i++) {
      // The batch goes out before a message that wouldn't fit, so none is split. If a message took
      // 100 bytes, 81 would fill 8,100 and the 82nd would trigger the send.
      if (used + size > batch.size()) {
        exact(fd, batch.data(), used, true);
        used = 0;
      }
      memcpy(batch.data() + used, msg, size);
      used += size;
    }
    // Sends the partly filled last batch, so every iteration hands over all its messages.
    exact(fd, batch.data(), used, true);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  close(fd);
}
BENCHMARK(BM_SendRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Collects the results during the run; the ratios below are looked up in it by benchmark name,
  // so renaming a benchmark means changing its string here too.
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  using qmx::bench::Figure;
  // Both figures come from the same benchmark, whose paired run supplies the subject and baseline
  // times.
  qmx::bench::printRatio(reporter, "qz append 20 fields/hand", Figure{"BM_Fields/0", "subject_ns"},
                         Figure{"BM_Fields/0", "baseline_ns"});
  qmx::bench::printRatio(reporter, "qz get 20 fields/hand", Figure{"BM_Fields/1", "subject_ns"},
                         Figure{"BM_Fields/1", "baseline_ns"});
  qmx::bench::printRatio(reporter, "qz match 10k listeners/hash", Figure{"BM_Match", "subject_ns"},
                         Figure{"BM_Match", "baseline_ns"});
  // Both sides send the same number of messages, so baseline time over subject time is the ratio
  // of their rates: 40 ms raw against 50 ms through qz_Send gives 0.8.
  qmx::bench::printRatio(reporter, "qz_Send rate/raw coalesced socket", "BM_SendQz/real_time",
                         "BM_SendRaw/real_time", qmx::bench::kRealTime,
                         qmx::bench::Ratio::BaselineOverSubject);
  return 0;
}
