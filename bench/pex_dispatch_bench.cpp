// Updates per second from a server on 127.0.0.1 through pexDispatchEvent to
// a registered handler, against the socket IPC session's own read loop
// over the same bytes in the same run (each message's header, names, item
// id and data decoded by hand and handed to a handler). Both read from a
// server session of this thread that writes the same batch of updates
// before each timed read; the writing is not timed. The ratio line gives
// the library's rate as a share of the read loop's; allocs_per_update
// counts heap allocations of the library's path once warm.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "AllocCounter.h"
#include "BenchRatios.h"
#include "foundation/Plat/ByteOrder.h"
#include "ipc/wipc.h"
#include "pex/PexApi.h"
#include "pex/PexEntries.h"
#include "pex/PexEvents.h"
#include "pex/PexInternal.h"
#include "pex/PexTestBytes.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexSend.h"

namespace {

using qmx::support::loadBe16;

enum { kBatch = 200 };
// Both readers' sessions get the same buffers.
enum { kInputBuffers = 8, kOutputBuffers = 64 };

// Session-protocol message: header, fixed elements, variable elements.
std::vector<uint8_t> sessionMessage(uint8_t code, const pextest::Bytes& fixed,
                                    const pextest::Bytes& variable) {
  return pextest::plainNoUserId(PEX_PT_SESSION, PEX_PV_45, code, fixed, variable);
}

std::string record() {
  std::string r;
  for (int i = 0; i < 30; ++i)
    r += "\x1e" + std::to_string(100 + i) + "\x1f" + std::to_string(12345 + i * 7);
  return r;
}

std::vector<uint8_t> update() {
  pextest::Bytes fixed, variable;
  fixed.fix4(4, 1);   // item id: the sink's request number
  fixed.fix2(21, 2);  // data format
  variable.var(1, "IDN").var(2, "IBM.N").var(7, record());
  return sessionMessage(16, fixed, variable);
}

void wait(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  poll(&p, 1, ms);
}

// One server session of this thread on a port of its own.
struct Server {
  wipcServer* server = nullptr;
  wipcSession* session = nullptr;
  int port = 0;

  bool listen() {
    wipcError err{};
    for (int attempt = 0; attempt < 20 && server == nullptr; ++attempt) {
      port = 20000 + (rand() % 30000);
      std::string svc = std::to_string(port);
      wipcSBindOpts o;
      initWipc47SbindOpts(&o);
      o.serviceName = svc.c_str();
      o.hostName = "127.0.0.1";
      o.maxMsgSize = 3300;
      o.numGuarOutputBufs = 64;
      o.numOutputBufs = 4096;
      o.numInputBufs = 8;
      server = wipc47SBind(&o, &err);
    }
    return server != nullptr;
  }
  // One step of accepting and completing the handshake; true when up.
  bool step() {
    wipcError err{};
    if (session == nullptr) {
      wipcSRecvOpts ro;
      initWipc47SRecvOpts(&ro);
      session = wipc47SrvrRcv(server, &ro, &err);
      return false;
    }
    if (session->state == WIPC_HANDLE_ACTIVE) return true;
    wipcSockEvent ev{};
    return wipc47SessionInit(session, &ev, &err) == 3;
  }
  void send(const std::vector<uint8_t>& m) {
    wipcError err{};
    wipcBuffer* b = wipc47DataBuffer(session, static_cast<int>(m.size()), &err);
    if (b == nullptr) return;
    memcpy(b->data, m.data(), m.size());
    b->length = static_cast<int>(m.size());
    wipc47WrtSess(session, b, &err);
  }
  void flush() {
    wipcError err{};
    wipc47FlushSess(session, &err);
  }
  // Reads what the client sent; the messages' codes.
  std::vector<int> drain() {
    std::vector<int> codes;
    wipcError err{};
    for (;;) {
      int status = 0, remaining = 0;
      wipcBuffer* b = wipc47ReadSess(session, &status, &remaining, &err);
      if (b == nullptr) break;
      if (b->length >= 8) codes.push_back(b->data[7]);
    }
    return codes;
  }
};

// The library's side: a sink mounted on a server of this thread, accepted,
// with IBM.N open.
struct Library {
  PEXInterface_45 api{};
  Server server;
  int sink = -1;
  long updates = 0;
  bool ready = false;

  static int onUpdate(int, int, PEX_EVENT_INFO* e, void* closure) {
    auto* self = static_cast<Library*>(closure);
    self->updates += e->ItemUpdate.DataLength > 0;
    return PEX_EVENT_HANDLED;
  }

  bool setUp() {
    if (pexQueryInterface(1, &api, PEX_INTERFACE_LENGTH) != 0 || !server.listen()) return false;
    int port = server.port;
    int ping = 600, in = kInputBuffers, out = kOutputBuffers;
    sink = api.pexSnkMount("bench", PEX_SNK_MO_HOST_LIST, "127.0.0.1", PEX_SNK_MO_PORT_NUMBER,
                           &port, PEX_SNK_MO_PING_INTERVAL, &ping, PEX_SNK_MO_NUM_IPC_IN_BUF, &in,
                           PEX_SNK_MO_NUM_IPC_OUT_BUF, &out, 0);
    if (sink < 0) return false;
    api.pexRegisterCallBack(sink, PEX_ET_ITEM_UPDATE, onUpdate, this);
    // Handshake, mount request, acceptance and the service.
    bool mounted = false;
    for (int i = 0; i < 5000 && !mounted; ++i) {
      api.pexDispatchEvent(sink, -1);
      if (server.step())
        for (int code : server.drain()) mounted = mounted || code == 6;
      wait(-1, 1);
    }
    if (!mounted) return false;
    server.send({0, 8, 8, 0, 0, 4, 5, 8});
    pextest::Bytes upFixed, upVariable;
    upFixed.fix1(20, 1);
    upVariable.var(1, "IDN");
    server.send(sessionMessage(13, upFixed, upVariable));
    server.flush();
    PEX_EVENT_INFO q{};
    q.ImageReq.ServiceName = "IDN";
    q.ImageReq.ItemName = "IBM.N";
    q.ImageReq.OpenRequestType = 2;
    q.ImageReq.PriorityCount = 1;
    q.ImageReq.ClientItemTag = 1;
    bool asked = false;
    for (int i = 0; i < 5000 && !asked; ++i) {
      api.pexDispatchEvent(sink, -1);
      if (i == 50) api.pexPostEvent(sink, PEX_ET_IMAGE_REQ, &q);
      for (int code : server.drain()) asked = asked || code == 10;
      wait(-1, 1);
    }
    if (!asked) return false;
    pextest::Bytes fixed, variable;
    fixed.fix4(4, 1).fix2(21, 2).fix4(28, 9);
    variable.var(1, "IDN").var(2, "IBM.N").var(7, record());
    server.send(sessionMessage(15, fixed, variable));
    server.flush();
    PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(sink);
    for (int i = 0; i < 5000; ++i) {
      api.pexDispatchEvent(sink, -1);
      PEX_SERVICE_RECORD* s = pex_find_service(ch, "IDN");
      if (s != nullptr && s->open_items.first != nullptr) return ready = true;
      wait(ch->session->socket, 1);
    }
    return false;
  }
};

Library& lib() {
  static Library l;
  static bool once = l.setUp();
  (void)once;
  return l;
}

// The baseline: a client session of the socket layer reading the same
// bytes and decoding each message by hand.
struct Raw {
  Server server;
  wipcSession* client = nullptr;
  long updates = 0;
  std::string last_item;

  static void handler(Raw* self, const char* item, int item_len, const uint8_t* data, int len,
                      uint32_t tag) {
    self->updates += len > 0 && data != nullptr && tag == 1;
    if (item_len > 0 && self->last_item.size() != static_cast<size_t>(item_len))
      self->last_item.assign(item, item_len);
  }

  bool setUp() {
    // The socket layer is set up by the library's initialisation, which
    // this side needs as well when it runs alone.
    PEXInterface_45 api{};
    if (pexQueryInterface(1, &api, PEX_INTERFACE_LENGTH) != 0 || !server.listen()) return false;
    std::string svc = std::to_string(server.port);
    client = Cwipc_Client_Bind("127.0.0.1", svc.c_str(), nullptr, kInputBuffers, kOutputBuffers,
                               nullptr, 0, 0);
    if (client == nullptr) return false;
    for (int i = 0; i < 5000; ++i) {
      wipcError err{};
      wipcSockEvent ev{};
      bool c = client->state == WIPC_HANDLE_ACTIVE || wipc47SessionInit(client, &ev, &err) == 3;
      bool s = server.step();
      if (c && s) return true;
      wait(-1, 1);
    }
    return false;
  }

  // Reads until `n` updates arrived; every message decoded by hand.
  void read(long n) {
    wipcError err{};
    long target = updates + n;
    while (updates < target) {
      int status = 0, remaining = 0;
      wipcBuffer* b = wipc47ReadSess(client, &status, &remaining, &err);
      if (status < 0) return;
      if (b == nullptr) {
        wait(client->socket, 100);
        continue;
      }
      const uint8_t* m = b->data;
      int len = loadBe16(m);
      int hdr = m[2], fix = m[3];
      if (len > b->length || m[7] != 16) continue;
      uint32_t tag = 0;
      for (int p = hdr; p < hdr + fix;) {
        uint8_t k = m[p];
        if (k == 4) tag = pex_get32(m + p + 1);
        p += 1 + T2_IPC_FIE_LEN[k];
      }
      const char* item = nullptr;
      int item_len = 0;
      const uint8_t* data = nullptr;
      int data_len = 0;
      char service[32];
      for (int p = hdr + fix; p + 3 <= len;) {
        uint8_t k = m[p];
        int l = loadBe16(m + p + 1);
        if (k == 1) {
          memcpy(service, m + p + 3, l < 31 ? l : 31);
          service[l < 31 ? l : 31] = '\0';
        } else if (k == 2) {
          item = reinterpret_cast<const char*>(m + p + 3);
          item_len = l;
        } else if (k == 7) {
          data = m + p + 3;
          data_len = l;
        }
        p += 3 + l;
      }
      handler(this, item, item_len, data, data_len, tag);
    }
  }
};

Raw& raw() {
  static Raw r;
  static bool once = r.setUp();
  (void)once;
  return r;
}

void BM_PexDispatchUpdates(benchmark::State& state) {
  Library& l = lib();
  if (!l.ready) {
    state.SkipWithError("library side not set up");
    return;
  }
  std::vector<uint8_t> u = update();
  int fd = pex_GetChannelPtr(l.sink)->session->socket;
  uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i) l.server.send(u);
    l.server.flush();
    l.server.drain();
    long target = l.updates + kBatch;
    state.ResumeTiming();
    uint64_t before = g_allocations.load();
    t_counting = true;
    while (l.updates < target) {
      if (l.api.pexDispatchEvent(l.sink, -1) == 0 && l.updates < target) wait(fd, 100);
    }
    t_counting = false;
    allocs += g_allocations.load() - before;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["allocs_per_update"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * kBatch);
}

void BM_WipcReadLoop(benchmark::State& state) {
  Raw& r = raw();
  if (r.client == nullptr) {
    state.SkipWithError("read loop not set up");
    return;
  }
  std::vector<uint8_t> u = update();
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i) r.server.send(u);
    r.server.flush();
    state.ResumeTiming();
    r.read(kBatch);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_PexDispatchUpdates)->Iterations(2000);
BENCHMARK(BM_WipcReadLoop)->Iterations(2000);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Updates per second of the library as a share of the read loop's.
  qmx::bench::printRatio(reporter, "pex dispatch updates/s vs WIPC read loop",
                         {"BM_PexDispatchUpdates/iterations:2000", "items_per_second"},
                         {"BM_WipcReadLoop/iterations:2000", "items_per_second"});
  return 0;
}
