// The VEL consumer's item response path, against handing the same pooled
// events to the same client queue directly.
//
//   consumer: 10,000 open items of one service group ("G" over services A,
//             B and C on three stand-in "LYNX" connections); 1,000,000 item
//             updates, one pooled item event each, through processResponseMsg
//             (router, default handler, request handler, entry, delivery) to
//             the clients' event queue, drained every 10,000 updates;
//   baseline: the same pooled events, filled the same way, put on the same
//             handles' queue directly and drained the same way.
//
// The ratio line gives consumer / baseline updates per second as median
// (min-max) with the consumer's allocations per update after a warm-up.
// Two more figures are reported, without a baseline: the time of one
// 1-service directory update with 1,000 and with 5,000 services cached on
// three connections, and of one item group status fanned out over the
// 10,000 items.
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
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "connections/VEL/EventsAndMessages/VELReqMsg.h"
#include "connections/VEL/IntSpecs/VELItemIntSpec.h"
#include "data/message/AttribInfo.h"
#include "data/message/ReqMsg.h"
#include "events/Event/EventQueue.h"
#include "session/Session/Impl/SessionImpl.h"
#include "session/VEL/Impl/VELConsumerImpl.h"
#include "session/VEL/Impl/VELMsgRouter.h"
#include "session/session_test_util.h"
#include "wire/Data/xnl.h"
#include "wire/messages/xnlMsg.h"

namespace {

using namespace qmx;
using namespace qmx::sessionLayer;
using support::SmartPtr;

// Besides being the number of open handles, this is the batch size between drains in both timed
// loops, so kUpdates has to stay a multiple of it: 1,000,000 / 10,000 gives 100 full passes.
constexpr int kItems = 10000;
constexpr int kUpdates = 1000000;

// A "LYNX" connection that keeps only the handles of directory requests.
class NullLynx : public Connection {
 public:
  // Reports the connection as up at once, with no network behind it. Version 14 matches the major
  // version that the fixtures and messages below are encoded with.
  explicit NullLynx(const char* name)
      : Connection(common::ComponentName(name), nullptr, LYNX, nullptr,
                   common::EventSourceFactory::Throughput) {
    setConnectionUp(true);
    setVersion(14, 0);
  }
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void release() override {}
  // Requests are swallowed here; the one thing kept is the handle of a directory request (model
  // type 4), because World::directory() must put that handle on the answers it makes up. A later
  // directory request replaces the earlier handle. A request without an encoded message is skipped
  // before its type is read.
  void put(SmartPtr<common::Message>& m) override {
    if (m->getMsgType() != VELReqMsgEnum) return;
    auto* r = static_cast<VELReqMsg*>(m.get());
    if (r->getEncodedMsg() != nullptr && r->getEncodedMsg()->getMsgModelType() == 4)
      directory = r->getHandleIntPtr();
  }
  SmartPtr<common::HandleInt> directory;
};

NullLynx* g_conns[3];
// Login requests that arrived as the context of acquire(). Holding them by smart pointer keeps
// them alive for loginOk(), which takes the handle of the last one.
std::vector<SmartPtr<common::Message>> g_logins;

// Takes the place of the real connection factory. The first letter of the name picks the
// connection, 'a' giving 0 and 'c' giving 2, so configured connection names must start with a, b
// or c.
Connection* acquire(const common::QMX_String& name, const common::PrincipalIdentity*, void* context,
                    const common::EventSourceFactory*, Connection::VELPerfOptimizationEnum) {
  if (context != nullptr) g_logins.emplace_back(static_cast<VELReqMsg*>(context));
  return g_conns[name.c_str()[0] - 'a'];
}

// Does no more than count, so the client adds the same small cost to both measured paths.
struct Client : common::Client {
  void processEvent(const common::Event&) override { ++events; }
  uint64_t events = 0;
};

// Encoders of the fixtures: element lists, filter lists, a directory map
// keyed by service id.
struct Enc {
  std::vector<char> out;
  XnlBuffer buf;
  XnlEncIterator it{};
  // The buffer points into `out`, so an Enc must not be copied while encoding, and n has to cover
  // the whole encoded result, headers included.
  explicit Enc(size_t n) : out(n) {
    buf = XnlBuffer{static_cast<uint32_t>(out.size()), out.data()};
    it.majorVersion = 14;
  }
  // Trims the storage to the bytes written, from its start up to the iterator's position. Call it
  // once, after the outermost complete call.
  std::vector<char> done() {
    out.resize(static_cast<size_t>(it.curPos - out.data()));
    return out;
  }
};

// Stores the name pointer without copying the text, so the name has to outlive the entry; callers
// pass string literals. The value is left empty, to be given as a separate argument or set by the
// caller.
XnlElementEntry element(const char* name, uint8_t type) {
  XnlElementEntry e{};
  e.name = XnlBuffer{static_cast<uint32_t>(strlen(name)), const_cast<char*>(name)};
  e.dataType = type;
  return e;
}

// Builds one service's directory entry from the inside out: each payload is finished in its own
// buffer before the filter list refers to it. Filter item 1 holds the name and capabilities, item
// 2 the state with both values set to 1.
std::vector<char> infoAndState(const std::string& name) {
  Enc info(512);
  XnlElementList l{};
  l.flags = LYNX_ELF_HAS_STANDARD_DATA;
  lynxEncodeElementListInit(&info.buf, &l, &info.it, 0);
  XnlElementEntry n = element("Name", LYNX_DT_ASCII_STRING);
  XnlBuffer nv{static_cast<uint32_t>(name.size()), const_cast<char*>(name.data())};
  lynxEncodeElementListElement(&info.it, &n, &nv);
  Enc caps(64);
  XnlArray a{};
  a.dataType = LYNX_DT_UINT32;
  a.itemLength = 1;
  lynxEncodeArrayInit(&caps.buf, &a, &caps.it);
  // The same number that registerItem() and respond() use as the message type of items, so the
  // service advertises the domain the benchmark opens.
  uint32_t six = 6;
  lynxEncodeArrayItem(&caps.it, &six);
  lynxEncodeArrayComplete(&caps.it, 1);
  std::vector<char> capBytes = caps.done();
  XnlElementEntry c = element("Capabilities", LYNX_DT_ARRAY);
  // Points at capBytes without owning it, so capBytes has to live until the pre-encoded element is
  // written on the next line.
  c.value = XnlBuffer{static_cast<uint32_t>(capBytes.size()), capBytes.data()};
  lynxEncodeElementListElementPreEncoded(&info.it, &c);
  lynxEncodeElementListComplete(&info.it, 1);
  std::vector<char> infoBytes = info.done();
  Enc state(128);
  lynxEncodeElementListInit(&state.buf, &l, &state.it, 0);
  uint32_t one = 1;
  XnlElementEntry s = element("ServiceState", LYNX_DT_UINT32);
  lynxEncodeElementListElement(&state.it, &s, &one);
  XnlElementEntry r = element("AcceptingRequests", LYNX_DT_UINT32);
  lynxEncodeElementListElement(&state.it, &r, &one);
  lynxEncodeElementListComplete(&state.it, 1);
  std::vector<char> stateBytes = state.done();
  Enc fl(1024);
  XnlFilterList list{};
  list.dataFormat = LYNX_DF_FMT_ELEMENT_LIST;
  lynxEncodeFilterListInit(&fl.buf, &list, &fl.it);
  XnlFilterItem fi{};
  fi.id = 1;
  fi.action = LYNX_FILTER_A_SET_ITEM;
  fi.payload = XnlBuffer{static_cast<uint32_t>(infoBytes.size()), infoBytes.data()};
  lynxEncodeFilterItem(&fl.it, &fi);
  // The filter item is reused: its set action carries over, and only the id and payload change.
  fi.id = 2;
  fi.payload = XnlBuffer{static_cast<uint32_t>(stateBytes.size()), stateBytes.data()};
  lynxEncodeFilterItem(&fl.it, &fi);
  lynxEncodeFilterListComplete(&fl.it, 1);
  return fl.done();
}

// Builds a filter list with one item, id 3, that names an item group and gives it an open/OK
// state. The group bytes must equal the groupId that respond() put on the items, or the status
// would not address them.
std::vector<char> groupStatus(const std::string& group) {
  Enc el(256);
  XnlElementList l{};
  l.flags = LYNX_ELF_HAS_STANDARD_DATA;
  lynxEncodeElementListInit(&el.buf, &l, &el.it, 0);
  XnlElementEntry g = element("Group", LYNX_DT_BUFFER);
  XnlBuffer gv{static_cast<uint32_t>(group.size()), const_cast<char*>(group.data())};
  lynxEncodeElementListElement(&el.it, &g, &gv);
  XnlElementEntry s = element("Status", LYNX_DT_STATE);
  XnlState st{};
  st.streamState = LYNX_STREAM_OPEN;
  st.dataState = LYNX_DATA_OK;
  lynxEncodeElementListElement(&el.it, &s, &st);
  lynxEncodeElementListComplete(&el.it, 1);
  std::vector<char> body = el.done();
  Enc fl(512);
  XnlFilterList list{};
  list.dataFormat = LYNX_DF_FMT_ELEMENT_LIST;
  lynxEncodeFilterListInit(&fl.buf, &list, &fl.it);
  XnlFilterItem fi{};
  fi.id = 3;
  fi.action = LYNX_FILTER_A_UPDATE_ITEM;
  fi.payload = XnlBuffer{static_cast<uint32_t>(body.size()), body.data()};
  lynxEncodeFilterItem(&fl.it, &fi);
  lynxEncodeFilterListComplete(&fl.it, 1);
  return fl.done();
}

std::vector<char> directoryMap(const std::vector<std::pair<uint32_t, std::vector<char>>>& entries) {
  // Generous sizing: 256 bytes for the map itself plus 16 for each entry's overhead. One entry of
  // 100 bytes gets 256 + 116 = 372.
  size_t n = 256;
  for (const auto& e : entries) n += e.second.size() + 16;
  Enc m(n);
  XnlMap map{};
  map.keyDataType = LYNX_DT_UINT32;
  map.dataFormat = LYNX_DF_FMT_FILTER_LIST;
  lynxEncodeMapInit(&m.buf, &map, &m.it, 0, 0);
  for (const auto& e : entries) {
    XnlMapEntry me{};
    me.action = LYNX_MAP_A_UPDATE_ENTRY;
    lynxEncodeMapEntryInit(&m.it, &me, &e.first, 0);
    // The entry's payload is already encoded, so it is copied in at the cursor. The cursor must
    // move past it before the entry is completed, since that position marks where the entry ends.
    std::memcpy(m.it.curPos, e.second.data(), e.second.size());
    m.it.curPos += e.second.size();
    lynxEncodeMapEntryComplete(&m.it, 1);
  }
  lynxEncodeMapComplete(&m.it, 1);
  return m.done();
}

struct World {
  // The order matters: the configuration is merged before the session reads it, and the
  // connections and acquire function are in place before the consumer exists. Then come login,
  // directory, item requests and item refreshes, each step building on handles or services from
  // the one before.
  World() {
    common::Context::initialize();
    // A writable array, because mkstemp replaces the X characters in place. If it fails, fd is -1,
    // the write below fails as well and the run aborts.
    char path[] = "/tmp/velitemsXXXXXX";
    int fd = mkstemp(path);
    const std::string text =
        "Logger\\AppLogger\\fileLoggerEnabled = false\n"
        "Sessions\\S\\connectionList = \"a,b,c\"\n"
        "Sessions\\S\\ServiceGroupList = \"G\"\n"
        "Connections\\a\\connectionType = \"LYNX\"\n"
        "Connections\\b\\connectionType = \"LYNX\"\n"
        "Connections\\c\\connectionType = \"LYNX\"\n"
        "ServiceGroups\\G\\ServiceList = \"A,B,C\"\n";
    if (write(fd, text.data(), text.size()) < 0) std::abort();
    close(fd);
    config::StagingConfigDatabase* staging = config::StagingConfigDatabase::create();
    staging->load(config::flatFile, path);
    db = config::ConfigDatabase::acquire("QMX");
    db->merge(*staging, "");
    staging->destroy();
    unlink(path);
    for (int i = 0; i < 3; ++i) g_conns[i] = new NullLynx(i == 0 ? "a" : i == 1 ? "b" : "c");
    Connection::setAcquireFunction(Connection::LYNX, &acquire);
    session = SessionTestAccess::createUnstarted("S");
    SessionTestAccess::readServiceGroups(*session);
    SessionTestAccess::makeRouter(*session);
    queue = common::EventQueue::create("bench");
    consumer = VELConsumerImpl::createImpl("C", false, session);
    pool.initMsgPool(20000, 10000, 0, false);
    respPool.initMsgPool(20, 20, 0);
    genericPool.initMsgPool(20, 20, 0);

    registerItem(1, "alice", "");
    // All three connections answer the same login request; they differ only in the connection
    // pointer set on the event.
    for (int i = 0; i < 3; ++i) loginOk(g_conns[i]);
    const char* names[] = {"A", "B", "C"};
    // Service ids follow the connection index: A is 1 on connection a, B is 2 on b, C is 3 on c.
    // BM_GroupStatus relies on A being 1. Each connection must already have saved a directory
    // handle in put().
    for (int i = 0; i < 3; ++i)
      directory(i, LYNX_MC_REFRESH, directoryMap({{1u + i, infoAndState(names[i])}}));
    handles.reserve(kItems);
    for (int i = 0; i < kItems; ++i) {
      common::Handle* h = registerItem(6, "ITEM" + std::to_string(i), "G");
      // The public handle is resolved to its internal form once here, so the timed loops need no
      // lookup of their own.
      handles.push_back(consumer->getHandleTablePtr()->validateHandle(h));
    }
    // registerItem() pumps only for logins, so this one call handles the requests of all the items
    // together.
    pump();
    // Every item on A, in group 01 02 of A.
    for (auto& h : handles) respond(h, LYNX_MC_REFRESH, true);
    // Clears the refresh events so that the first measured pass does not start with them on the
    // queue.
    drain();
    XnlMsg u{};
    u.msgBase.mClass = LYNX_MC_UPDATE;
    u.msgBase.mType = 6;
    u.msgBase.xnlMajorVer = 14;
    u.msgBase.dataFormat = LYNX_DF_FMT_OPAQUE;
    // Points at the World's own payload, which stays in place because the World is never moved or
    // destroyed.
    u.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(payload.size()), payload.data()};
    update = u;
  }
  // The spec refers to a request on this stack frame, so the request must live until
  // registerClient() returns. An empty service name leaves the attribute unset, as for the login.
  common::Handle* registerItem(unsigned char domain, const std::string& name,
                               const std::string& service) {
    message::ReqMsg req(true);
    req.setMsgModelType(domain);
    req.setInteractionType(3);
    message::AttribInfo info(true);
    info.setName(common::QMX_String(name.c_str()));
    if (!service.empty()) info.setServiceName(common::QMX_String(service.c_str()));
    req.setAttribInfo(info);
    VELItemIntSpec spec(true);
    spec.setMsg(&req);
    common::Handle* h = consumer->registerClient(queue, &spec, client, nullptr);
    if (domain == 1) pump();
    return h;
  }
  // Runs the consumer's own pending work without waiting, until a dispatch reports nothing more.
  // This is separate from drain(), which empties the client's event queue and so ends in
  // Client::processEvent().
  void pump() {
    while (consumer->dispatch(0) > 0) {
    }
  }
  void drain() {
    while (queue->dispatch(0) > 0) {
    }
  }
  // Answers the login for one connection. The key name repeats the user name that was registered,
  // with length 5 and no terminator. The pump afterwards lets the consumer act on the login before
  // the next step.
  void loginOk(NullLynx* c) {
    XnlMsg m{};
    m.msgBase.mClass = LYNX_MC_REFRESH;
    m.msgBase.mType = 1;
    m.msgBase.xnlMajorVer = 14;
    m.refreshMsg.refreshFlags = LYNX_REFRESH_HAS_KEY | LYNX_REFRESH_SOLICITED;
    m.refreshMsg.state.streamState = LYNX_STREAM_OPEN;
    m.refreshMsg.state.dataState = LYNX_DATA_OK;
    m.refreshMsg.refreshKey.flags = LYNX_KEY_HAS_NAME;
    m.refreshMsg.refreshKey.name = XnlBuffer{5, const_cast<char*>("alice")};
    SmartPtr<VELItemEventImplMsg> ev(VELItemEventImplMsg::create());
    ev->setLynxMsg(&m, true);
    ev->setConnectionPtr(c);
    SmartPtr<common::HandleInt> h =
        static_cast<VELReqMsg*>(g_logins.back().get())->getHandleIntPtr();
    ev->setHandleInt(h);
    // A second smart pointer made from the same raw pointer, which relies on the reference count
    // being kept in the object itself.
    SmartPtr<common::Message> msg(ev.get());
    consumer->processResponseMsg(msg);
    pump();
    drain();
  }
  // Feeds a directory message straight into the consumer, as if it came from that connection. It
  // neither pumps nor drains, so callers decide whether delivery to the client falls inside their
  // timing. The map must outlive the call, since the message body points into it.
  void directory(int conn, uint8_t mClass, const std::vector<char>& map) {
    XnlMsg d{};
    d.msgBase.mClass = mClass;
    d.msgBase.mType = 4;
    d.msgBase.xnlMajorVer = 14;
    d.msgBase.dataFormat = LYNX_DF_FMT_MAP;
    d.msgBase.dataBody =
        XnlBuffer{static_cast<uint32_t>(map.size()), const_cast<char*>(map.data())};
    if (mClass == LYNX_MC_REFRESH) d.refreshMsg.refreshFlags = LYNX_REFRESH_COMPLETE;
    SmartPtr<VELItemEventImplMsg> ev(VELItemEventImplMsg::create());
    ev->setLynxMsg(&d, true);
    ev->setConnectionPtr(g_conns[conn]);
    SmartPtr<common::HandleInt> h = g_conns[conn]->directory;
    ev->setHandleInt(h);
    SmartPtr<common::Message> msg(ev.get());
    consumer->processResponseMsg(msg);
  }
  // Sends an item response from connection a, which is what places the item on service A. With
  // withGroup set it also carries the two group bytes 01 02 that BM_GroupStatus addresses later.
  void respond(const SmartPtr<common::HandleInt>& h, uint8_t mClass, bool withGroup) {
    XnlMsg m{};
    m.msgBase.mClass = mClass;
    m.msgBase.mType = 6;
    m.msgBase.xnlMajorVer = 14;
    m.refreshMsg.refreshFlags = LYNX_REFRESH_COMPLETE;
    m.refreshMsg.state.streamState = LYNX_STREAM_OPEN;
    m.refreshMsg.state.dataState = LYNX_DATA_OK;
    if (withGroup) m.refreshMsg.groupId = XnlBuffer{2, const_cast<char*>("\x01\x02")};
    SmartPtr<VELItemEventImplMsg> ev(VELItemEventImplMsg::create());
    ev->setLynxMsg(&m, true);
    ev->setConnectionPtr(g_conns[0]);
    SmartPtr<common::HandleInt> hh = h;
    ev->setHandleInt(hh);
    SmartPtr<common::Message> msg(ev.get());
    consumer->processResponseMsg(msg);
  }
  // Both timed loops get their events here, so the cost of taking and filling one is the same on
  // each side. The message is the prepared template; only the handle differs between items. The
  // caller has to wrap the returned raw pointer in a smart pointer.
  VELItemEventImplMsg* pooledUpdate(const SmartPtr<common::HandleInt>& h) {
    VELItemEventImplMsg* ev = pool.getMessage(&respPool, &genericPool);
    ev->setLynxMsg(&update, true);
    ev->setConnectionPtr(g_conns[0]);
    SmartPtr<common::HandleInt> hh = h;
    ev->setHandleInt(hh);
    return ev;
  }

  Client client;
  config::ConfigDatabase* db = nullptr;
  SessionImpl* session = nullptr;
  common::EventQueue* queue = nullptr;
  VELConsumerImpl* consumer = nullptr;
  std::vector<SmartPtr<common::HandleInt>> handles;
  VELItemEventImplMsgPool pool;
  message::RespMsgIntPool respPool;
  message::GenericMsgIntPool genericPool;
  std::vector<char> payload = std::vector<char>(100, 'x');
  XnlMsg update{};
};

// Built on the first call, which each benchmark makes before its timed loop. The state is shared,
// so services cached by one benchmark are still there for the next.
World& world() {
  static World* w = new World;  // lives until the process ends
  return *w;
}

// Returns the seconds for pushing the updates through the consumer, drains included. With a
// non-null allocs it also counts allocations over the same span, pool and delivery work included,
// and adds them to the total; null means timing only.
double runConsumer(World& w, int updates, uint64_t* allocs) {
  const uint64_t before = t_allocations;
  t_counting = allocs != nullptr;
  auto start = std::chrono::steady_clock::now();
  for (int done = 0; done < updates; done += kItems) {
    for (auto& h : w.handles) {
      SmartPtr<common::Message> msg(w.pooledUpdate(h));
      w.consumer->processResponseMsg(msg);
    }
    w.drain();
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t_counting = false;
  if (allocs != nullptr) *allocs += t_allocations - before;
  return s;
}

double runBaseline(World& w, int updates) {
  auto start = std::chrono::steady_clock::now();
  for (int done = 0; done < updates; done += kItems) {
    for (auto& h : w.handles) {
      VELItemEventImplMsg* ev = w.pooledUpdate(h);
      SmartPtr<common::Message> msg(ev);
      // The one step that differs from runConsumer(): the event goes to the handle's queue without
      // passing through processResponseMsg().
      h->getEventQueueInt()->put(ev);
    }
    w.drain();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<double> g_ratios;
// Summed over the repetitions, as is g_counted: five runs of 1,000,000 updates give a divisor of
// 5,000,000 for the allocations per update.
uint64_t g_allocs = 0;
uint64_t g_counted = 0;

void BM_ConsumerItemUpdates(benchmark::State& state) {
  World& w = world();
  // Two full passes over the items on each path, with the times thrown away and no allocations
  // counted.
  runConsumer(w, 2 * kItems, nullptr);  // warm-up
  runBaseline(w, 2 * kItems);
  for (auto _ : state) {
    double c = runConsumer(w, kUpdates, &g_allocs);
    double b = runBaseline(w, kUpdates);
    g_counted += kUpdates;
    // Both are seconds for the same number of updates, so baseline over consumer time equals
    // consumer over baseline rate. With c = 0.5 s and b = 0.25 s the ratio is 0.5: the consumer
    // runs at half the direct rate.
    g_ratios.push_back(b / c);
    // The loop body also runs the baseline, so the consumer's seconds are reported by hand as the
    // benchmark's time.
    state.SetIterationTime(c);
    state.counters["consumer_updates_per_s"] = kUpdates / c;
    state.counters["direct_updates_per_s"] = kUpdates / b;
  }
}

BENCHMARK(BM_ConsumerItemUpdates)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One 1-service directory update on connection a with `services` cached on
// each of the three connections.
void BM_DirectoryUpdate(benchmark::State& state) {
  World& w = world();
  // Counts the services already added per connection, across calls, so a repeated call does not
  // send them again. It only grows, so the smaller argument has to run first: 1,000 adds indexes 0
  // to 999, then 5,000 adds 1,000 to 4,999.
  static int cached = 0;
  const int services = static_cast<int>(state.range(0));
  if (cached < services) {
    for (int conn = 0; conn < 3; ++conn) {
      std::vector<std::pair<uint32_t, std::vector<char>>> entries;
      for (int i = cached; i < services; ++i) {
        // Ids start at 100 to stay clear of A, B and C at 1 to 3. The connection number in the
        // name keeps services distinct across connections although their ids repeat.
        entries.emplace_back(100u + i,
                             infoAndState("S" + std::to_string(conn) + "_" + std::to_string(i)));
      }
      w.directory(conn, LYNX_MC_UPDATE, directoryMap(entries));
    }
    cached = services;
  }
  // Service 100 is already cached under this name with the same content, so the timed update
  // touches an existing service and the cache does not grow.
  const std::vector<char> one = directoryMap({{100u, infoAndState("S0_0")}});
  for (auto _ : state) w.directory(0, LYNX_MC_UPDATE, one);
  // Outside the loop, so client delivery is not part of the figure.
  w.drain();
}

BENCHMARK(BM_DirectoryUpdate)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// One status of item group 01 02 of A, reaching all 10,000 items.
void BM_GroupStatus(benchmark::State& state) {
  World& w = world();
  // Key 1 is service A. The group comes from a C string, so its length is 2 and it could not
  // contain a zero byte.
  const std::vector<char> map = directoryMap({{1u, groupStatus("\x01\x02")}});
  for (auto _ : state) {
    w.directory(0, LYNX_MC_UPDATE, map);
    // Inside the loop on purpose of the figure: the time covers delivery to the client, and each
    // iteration starts with an empty queue.
    w.drain();
  }
}

BENCHMARK(BM_GroupStatus)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Empty when a filter leaves out BM_ConsumerItemUpdates; the ratio line is then skipped, as
  // there is no median to index and the allocation divisor is zero.
  if (!g_ratios.empty()) {
    std::vector<double> r = g_ratios;
    std::sort(r.begin(), r.end());
    std::printf(
        "ratio vel_consumer_items/direct: %.2f (%.2f-%.2f) over %zu repetitions [consumer "
        "response path vs the same pooled events put on the queue directly, updates/s; consumer "
        "allocations per update after warm-up: %.6f]\n",
        r[r.size() / 2], r.front(), r.back(), r.size(), double(g_allocs) / double(g_counted));
  }
  // _exit() does not flush stdio buffers, so without this the ratio line could be lost when output
  // goes to a pipe or file.
  std::fflush(stdout);
  _exit(0);  // the world is left to the process's end
}
