// Non-interactive publishing through a VEL provider, against encoding the
// same update messages with the wire codec alone.
//
//   provider: 100,000 item tokens of one logged-in provider; one update per
//             token through submit() (command id, token look-up, translation
//             into the wire message, service id stamp) to a stand-in
//             "LYNX_CPROV" connection whose putSync keeps nothing;
//   baseline: the same updates translated into wire messages, stamped with
//             the same stream id and service id and encoded into one
//             reusable buffer.
//
// The ratio line is the provider's updates per second over the baseline's
// (goal: at least 0.5), as median (min-max) over repetitions, with the
// provider's allocations per update after a warm-up pass.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "common/Context/Context.h"
#include "config/ConfigDatabase.h"
#include "config/StagingConfigDatabase.h"
#include "connections/Connection.h"
#include "connections/VEL/Cmds/VELItemCmd.h"
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "connections/VEL/EventsAndMessages/VELReqMsg.h"
#include "connections/VEL/IntSpecs/VELItemIntSpec.h"
#include "data/message/AttribInfo.h"
#include "data/message/ReqMsg.h"
#include "data/message/RespMsg.h"
#include "events/Event/EventQueue.h"
#include "session/Session/Impl/SessionImpl.h"
#include "session/VEL/Impl/VELProviderImpl.h"
#include "session/session_test_util.h"
#include "wire/Data/xnl.h"
#include "wire/messages/xnlMsg.h"

namespace {

using namespace qmx;
using namespace qmx::sessionLayer;
using support::SmartPtr;

// Tokens, commands and updates per pass. Provider and baseline both loop exactly this many times,
// so their times can be compared directly.
constexpr int kTokens = 100000;

class NullConnection : public Connection {
 public:
  NullConnection()
      : Connection(common::ComponentName("p1"), nullptr, LYNX_CPROV, nullptr,
                   common::EventSourceFactory::Throughput) {
    // No connect ever happens here, so the constructor itself reports the connection as up.
    setConnectionUp(true);
  }
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void release() override {}
  void put(SmartPtr<common::Message>&) override {}
  // Takes the message and reports success at once, so a timed submit() carries no transport cost.
  // DoNotOptimize keeps the compiler from dropping work whose result nobody reads.
  bool putSync(void* msg, common::QMX_String&) override {
    benchmark::DoNotOptimize(msg);
    ++sent;
    return true;
  }
  uint64_t sent = 0;
};

// Must be set before the session asks for its connection, since acquire() hands out whatever is
// here.
NullConnection* g_connection = nullptr;
void* g_login = nullptr;
SmartPtr<common::Message> g_loginRef;  // the adapter keeps the login request

// Installed as the LYNX_CPROV factory. The context is cast straight from void*, so it has to be
// the login's VELReqMsg. It is kept twice: raw, to fetch the handle later, and in a SmartPtr that
// holds a reference to it.
Connection* acquire(const common::QMX_String&, const common::PrincipalIdentity*, void* context,
                    const common::EventSourceFactory*, Connection::VELPerfOptimizationEnum) {
  g_login = context;
  g_loginRef = SmartPtr<common::Message>(static_cast<VELReqMsg*>(context));
  return g_connection;
}

struct Client : common::Client {
  void processEvent(const common::Event&) override {}
};

// A source directory naming service "A", keyed by name.
std::vector<char> directoryOfA() {
  std::vector<char> out(4096);
  XnlBuffer b{static_cast<uint32_t>(out.size()), out.data()};
  XnlEncIterator it{};
  it.majorVersion = 14;
  XnlMap map{};
  map.keyDataType = LYNX_DT_ASCII_STRING;
  map.dataFormat = LYNX_DF_FMT_FILTER_LIST;
  lynxEncodeMapInit(&b, &map, &it, 0, 0);
  XnlMapEntry e{};
  e.action = 2;
  // The length is 1, so the terminating zero is not part of the key.
  XnlBuffer key{1, const_cast<char*>("A")};
  lynxEncodeMapEntryInit(&it, &e, &key, 0);
  // The filter list is encoded in place, into what is left of the same buffer after the entry's
  // header, and with an iterator of its own.
  XnlBuffer payload{static_cast<uint32_t>(it.endPos - it.curPos), it.curPos};
  XnlEncIterator fl{};
  fl.majorVersion = 14;
  XnlFilterList list{};
  list.dataFormat = LYNX_DF_FMT_ELEMENT_LIST;
  lynxEncodeFilterListInit(&payload, &list, &fl);
  lynxEncodeFilterListComplete(&fl, 1);
  // The outer iterator knows nothing of the bytes the inner one wrote. Moving it past them lets
  // the entry's completion take them in; otherwise the entry would end up empty.
  it.curPos = fl.curPos;
  lynxEncodeMapEntryComplete(&it, 1);
  lynxEncodeMapComplete(&it, 1);
  // Cuts the 4096 bytes down to those encoded, because the caller uses the vector's size as the
  // body length.
  out.resize(static_cast<size_t>(it.curPos - out.data()));
  return out;
}

// The set-up, whose order matters: configuration, connection factory, session, provider, login,
// accepted login, service directory, then tokens and commands. None of it is timed.
struct World {
  World() {
    common::Context::initialize();
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/velpubXXXXXX";
    int fd = mkstemp(path);
    const std::string text =
        "Logger\\AppLogger\\fileLoggerEnabled = false\n"
        "Sessions\\P\\connectionList = \"p1\"\n"
        "Connections\\p1\\connectionType = \"LYNX_CPROV\"\n";
    // This also catches a failed mkstemp: the descriptor is then -1 and the write fails.
    if (write(fd, text.data(), text.size()) < 0) std::abort();
    close(fd);
    config::StagingConfigDatabase* staging = config::StagingConfigDatabase::create();
    staging->load(config::flatFile, path);
    db = config::ConfigDatabase::acquire("QMX");
    db->merge(*staging, "");
    staging->destroy();
    unlink(path);
    g_connection = new NullConnection;
    Connection::setAcquireFunction(Connection::LYNX_CPROV, &acquire);
    session = SessionTestAccess::createUnstarted("P");
    SessionTestAccess::makeRouter(*session);
    queue = common::EventQueue::create("bench");
    provider = VELProviderImpl::createImpl("V", false, nullptr, session);
    message::ReqMsg login(true);
    login.setMsgModelType(1);
    login.setInteractionType(3);
    message::AttribInfo info(true);
    info.setName("publisher");
    login.setAttribInfo(info);
    VELItemIntSpec spec(true);
    spec.setMsg(&login);
    provider->registerClient(queue, &spec, client, nullptr);
    // Plays the server's answer to the login: an open stream with good data state.
    XnlMsg ok{};
    ok.msgBase.mClass = LYNX_MC_STATUS;
    ok.msgBase.mType = 1;
    ok.statusMsg.statusFlags = LYNX_STATUS_HAS_STATE;
    ok.statusMsg.state.streamState = LYNX_STREAM_OPEN;
    ok.statusMsg.state.dataState = LYNX_DATA_OK;
    SmartPtr<VELItemEventImplMsg> e(VELItemEventImplMsg::create());
    e->setLynxMsg(&ok, true);
    // The handle ties the answer to the registered login. acquire() must have run by now, as
    // g_login is null until then.
    SmartPtr<common::HandleInt> h = static_cast<VELReqMsg*>(g_login)->getHandleIntPtr();
    e->setHandleInt(h);
    SmartPtr<common::Message> m(e.get());
    provider->processResponseMsg(m);
    std::vector<char> dir = directoryOfA();
    XnlMsg d{};
    d.msgBase.mClass = LYNX_MC_REFRESH;
    d.msgBase.mType = 4;
    d.msgBase.xnlMajorVer = 14;
    d.msgBase.dataFormat = LYNX_DF_FMT_MAP;
    // Points into dir without copying, so dir has to outlive the call below.
    d.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(dir.size()), dir.data()};
    std::vector<char> buffer;
    XnlMsg out{};
    // Called for its effect on the provider, which learns service "A"; the two outputs are not
    // read here.
    provider->handleServiceInfo(&d, buffer, &out);
    // One update serves every command and the baseline too. It has a name and a service but no
    // payload, so the figures cover header and key work only.
    update.reset(new message::RespMsg(true));
    update->setRespType(message::RespMsg::UpdateEnum);
    update->setMsgModelType(6);
    message::AttribInfo item(true);
    item.setName("ITEM.X");
    item.setServiceName("A");
    update->setAttribInfo(item);
    cmds.reserve(kTokens);
    for (int i = 0; i < kTokens; ++i) {
      ItemToken& token = provider->generateItemToken();
      // Commands are built once and submitted again in each pass, which keeps their construction
      // out of the timing.
      cmds.emplace_back(new VELItemCmd(false));
      cmds.back()->setMsg(*update);
      cmds.back()->setItemToken(&token);
    }
  }
  Client client;
  config::ConfigDatabase* db = nullptr;
  SessionImpl* session = nullptr;
  common::EventQueue* queue = nullptr;
  VELProviderImpl* provider = nullptr;
  std::unique_ptr<message::RespMsg> update;
  std::vector<std::unique_ptr<VELItemCmd>> cmds;
};

World& world() {
  static World* w = new World;  // lives until the process ends
  return *w;
}

// Submits every command once and returns the seconds taken. A null allocs marks a warm-up pass:
// nothing is counted. Otherwise the growth of the counter during the pass is added to *allocs.
double runProvider(World& w, uint64_t* allocs) {
  const uint64_t before = t_allocations;
  t_counting = allocs != nullptr;
  auto start = std::chrono::steady_clock::now();
  for (auto& cmd : w.cmds) benchmark::DoNotOptimize(w.provider->submit(cmd.get(), nullptr));
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t_counting = false;
  if (allocs != nullptr) *allocs += t_allocations - before;
  return s;
}

double runBaseline(World& w) {
  // Created on the first call, before the clock starts, so its allocation is never timed.
  static std::vector<char> out(4096);
  auto start = std::chrono::steady_clock::now();
  // Stream ids count down, one per update: -1 for the first, -100000 for the last.
  int32_t stream = -1;
  for (int i = 0; i < kTokens; ++i, --stream) {
    XnlMsg wire{};
    message::RespMsgTranslator::internalEncode(w.update.get(), wire);
    wire.msgBase.streamId = stream;
    // The key is meaningful only when this flag is set. The service id needs its own flag as well,
    // or the encoder would leave it out.
    if (wire.updateMsg.updateFlags & LYNX_UPDATE_HAS_KEY) {
      wire.updateMsg.updateKey.flags |= LYNX_KEY_HAS_SERVICE_ID;
      wire.updateMsg.updateKey.serviceId = 1;
    }
    // A fresh buffer descriptor and iterator make each message overwrite the previous one from the
    // start of out.
    XnlBuffer b{static_cast<uint32_t>(out.size()), out.data()};
    XnlEncIterator it{};
    it.majorVersion = 14;
    benchmark::DoNotOptimize(lynxEncodeMsg(&b, &it, &wire));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// These add up over all repetitions, since the benchmark function is entered anew for each; main()
// prints them at the end.
std::vector<double> g_ratios;
uint64_t g_allocs = 0;
uint64_t g_counted = 0;

void BM_ProviderPublish(benchmark::State& state) {
  World& w = world();
  runProvider(w, nullptr);  // warm-up
  for (auto _ : state) {
    double p = runProvider(w, &g_allocs);
    double b = runBaseline(w);
    g_counted += kTokens;
    // Both sides handle kTokens updates, so the ratio of rates is the inverse ratio of times: 0.05
    // s for the provider and 0.03 s for the codec give 0.6.
    g_ratios.push_back(b / p);
    // Only the provider's pass counts as benchmark time; the baseline shows up in the counters and
    // the ratio.
    state.SetIterationTime(p);
    state.counters["provider_updates_per_s"] = kTokens / p;
    state.counters["codec_updates_per_s"] = kTokens / b;
  }
}

// One iteration is already 100,000 submits, and five repetitions give five ratios to take the
// median from.
BENCHMARK(BM_ProviderPublish)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Empty when a filter left the benchmark out; there would be no median to pick and a division by
  // zero below.
  if (!g_ratios.empty()) {
    std::vector<double> r = g_ratios;
    std::sort(r.begin(), r.end());
    // With five sorted ratios the median is index 2; an even number would give the upper of the
    // middle two.
    std::printf(
        "ratio vel_provider_publish/codec: %.2f (%.2f-%.2f) over %zu repetitions [provider vs "
        "codec alone, updates/s; provider allocations per update after warm-up: %.6f]\n",
        r[r.size() / 2], r.front(), r.back(), r.size(), double(g_allocs) / double(g_counted));
  }
  // _exit does not flush stdio, so without this the ratio line could be lost when output goes to a
  // pipe or file.
  std::fflush(stdout);
  _exit(0);  // the world is left to the process's end
}
