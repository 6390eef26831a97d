// The consumer's receive path for one refresh or update of a ~200-byte field
// list with a named key, per message:
//
//   subject:  what an item event does: the wire message is decoded, wrapped,
//             a RespMsgInt is taken from its pool, filled in place from the
//             decoded message, one header field (the sequence number) is
//             read, and the message is cleared and returned to the pool.
//   baselines, each in a run of its own beside the subject:
//     decode:       the wire decode alone (lynxDecodeMsg) on the same bytes,
//                   and the same header field read from the decoded record;
//     hand-written: the same receive without the data model, by the same
//                   rules: a plain record taken from a free list under a lock,
//                   the fields the message shows filled by hand from the
//                   decoded record (indications mapped per class, the status
//                   text copied into a reused buffer, key, manifest, QoS,
//                   header, payload and encoded form pointing into the bytes),
//                   the header field read, the record reset and given back
//                   under the lock (returns may come from other threads).
//
// Four kinds: refreshes only, updates only, refreshes and updates in turn
// (the pooled message switches class each time), and refreshes and updates in
// turn whose payload classes differ too (a field list, then the same bytes
// carried as opaque data: the payload container is rebuilt as the other class
// every message). Heap allocations of the
// subject are counted after a warm-up and reported per message (goal: 0).
// The ratio lines give subject time over baseline time (goal: within 3x of
// the decode alone).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "BenchPin.h"
#include "BenchRatios.h"
#include "data/message/LynxEncodedMsg.h"
#include "data/message/RespMsgInt.h"
#include "wire/Data/xnl.h"
#include "wire/messages/xnlMsg.h"

#include "data/message/RespFixtures.h"

namespace {

using qmx::message::LynxEncodedMsg;
using qmx::message::RespMsgInt;
using qmx::message::RespMsgIntPool;
using qmx::message::RespMsgTranslator;

// A field list of 20 mixed fields (standard data only), encoded with the codec.
std::string buildFieldList() {
  std::vector<char> out(1024);
  XnlBuffer buffer{uint32_t(out.size()), out.data()};
  XnlFieldList list{};
  list.flags = LYNX_FLF_HAS_STANDARD_DATA;
  XnlEncIterator it{};
  it.majorVersion = 14;
  lynxEncodeFieldListInit(&buffer, &list, &it, 0);
  for (int n = 1; n <= 20; ++n) {
    XnlFieldEntry e{};
    e.fieldId = int16_t(n);
    int32_t i32 = -1000 * n;
    XnlReal r64{0, 12, 1234567 + n};
    XnlDate d{14, 12, 2026};
    XnlTime t{21, 35, 19, 250};
    char text[] = "VOD.L LONDON STOCK EXCHANGE";
    XnlBuffer s{uint32_t(sizeof text - 1), text};
    switch (n % 5) {
      case 0:
        lynxEncodeFieldListField(&it, &e, LYNX_DT_INT32, &i32);
        break;
      case 1:
      case 2:
        lynxEncodeFieldListField(&it, &e, LYNX_DT_REAL64, &r64);
        break;
      case 3:
        lynxEncodeFieldListField(&it, &e, n < 10 ? LYNX_DT_DATE : LYNX_DT_TIME,
                                 n < 10 ? static_cast<const void*>(&d)
                                        : static_cast<const void*>(&t));
        break;
      default:
        lynxEncodeFieldListField(&it, &e, LYNX_DT_ASCII_STRING, &s);
        break;
    }
  }
  lynxEncodeFieldListComplete(&it, 1);
  return std::string(out.data(), size_t(it.curPos - out.data()));
}

// Where the hand-written refreshes and updates keep their payload's container
// type (the byte after the two flag bytes).
constexpr size_t kContainerTypeAt = 10;

// A hand-written refresh or update (named key, field list payload) with its
// small payload replaced by the field list: the payload runs from the end of
// the header to the end of the message.
std::string withPayload(const std::string& message, const std::string& payload) {
  size_t headerEnd = 2 + ((size_t(uint8_t(message[0])) << 8) | uint8_t(message[1]));
  return message.substr(0, headerEnd) + payload;
}

// One received message: its bytes and the decoded record.
struct Wire {
  std::string bytes;
  XnlMsg msg{};
  uint64_t sum = 0;

  explicit Wire(std::string b) : bytes(std::move(b)) {}

  bool decode() {
    XnlBuffer in{uint32_t(bytes.size()), &bytes[0]};
    msg.msgBase.xnlMajorVer = 14;
    return lynxDecodeMsg(&msg, &in) >= 0;
  }
  uint32_t seqNum() const {
    return msg.msgBase.mClass == LYNX_MC_UPDATE ? msg.updateMsg.sequenceNo
                                                : msg.refreshMsg.sequenceNo;
  }
};

// The receive path through the pooled internal message.
struct Receiver {
  RespMsgIntPool pool;
  LynxEncodedMsg wrapper{0};
  uint64_t sum = 0;
  bool ok = true;

  Receiver() { pool.initMsgPool(10, 10, 0); }

  void receive(Wire& w) {
    if (!w.decode()) {
      ok = false;
      return;
    }
    wrapper.setLynxMsg(&w.msg, false);
    RespMsgInt* m = pool.getMsg();
    if (!RespMsgTranslator::decode(&wrapper, m, true)) ok = false;
    sum += m->getManifest().getSeqNum();
    m->clear();
    pool.returnMsg(m);
  }
};

void decodeAlone(Wire& w, uint64_t& sum) {
  if (w.decode()) sum += w.seqNum();
}

// What a consumer written by hand keeps of one response.
struct HandResponse {
  int32_t respType = 0;
  uint8_t respTypeNum = 0, indications = 0, domain = 0, major = 0, minor = 0;
  int32_t streamState = 0, dataState = 0;
  uint8_t statusCode = 0;
  std::string statusText;
  bool hasKey = false;
  uint8_t nameType = 0;
  XnlBuffer name{};
  uint32_t filter = 0;
  int32_t identifier = 0;
  uint32_t seqNum = 0;
  uint16_t conflationCount = 0, conflationTime = 0;
  int32_t timeliness = -1, rate = -1;
  XnlBuffer group{}, perm{}, header{}, payload{}, encoded{};
  uint8_t payloadFormat = 0;

  void reset() {
    respType = 0;
    respTypeNum = indications = domain = major = minor = 0;
    streamState = dataState = 0;
    statusCode = 0;
    statusText.clear();  // keeps its buffer
    hasKey = false;
    nameType = 0;
    name = group = perm = header = payload = encoded = XnlBuffer{};
    filter = 0;
    identifier = 0;
    seqNum = 0;
    conflationCount = conflationTime = 0;
    timeliness = rate = -1;
    payloadFormat = 0;
  }
};

// Wire flag -> indication bit, per class (the same mapping as the message's).
uint8_t handIndications(uint16_t flags, uint8_t mClass) {
  uint8_t m = 0;
  if (mClass == LYNX_MC_REFRESH) {
    if (flags & 0x200) m |= 0x01;
    if (flags & 0x100) m |= 0x04;
    if (flags & 0x040) m |= 0x08;
    if (flags & 0x400) m |= 0x80;
  } else if (mClass == LYNX_MC_UPDATE) {
    if (flags & 0x040) m |= 0x01;
    if (flags & 0x080) m |= 0x02;
    if (flags & 0x100) m |= 0x10;
  }
  return m;
}

void handKey(HandResponse& r, const XnlKey& k) {
  r.hasKey = true;
  if (k.flags & LYNX_KEY_HAS_NAME_TYPE) r.nameType = k.nameType;
  if (k.flags & LYNX_KEY_HAS_NAME) r.name = k.name;
  if (k.flags & LYNX_KEY_HAS_IDENTIFIER) r.identifier = k.identifier;
  if (k.flags & LYNX_KEY_HAS_FILTER) r.filter = k.filter;
}

// Wire QoS -> toolkit QoS values, by the toolkit's rules.
void handQos(HandResponse& r, const XnlQos& q) {
  using Q = qmx::common::QualityOfService;
  switch (q.timeliness) {
    case 1:
      r.timeliness = Q::realTime;
      break;
    case 2:
      r.timeliness = Q::unspecifiedDelayedTimeliness;
      break;
    case 3:
      r.timeliness = q.timeInfo == 65535 ? Q::unspecifiedTimeliness : q.timeInfo;
      break;
    default:
      r.timeliness = Q::unspecifiedTimeliness;
  }
  switch (q.rate) {
    case 1:
      r.rate = Q::tickByTick;
      break;
    case 2:
      r.rate = Q::justInTimeFilteredRate;
      break;
    case 3:
      r.rate = q.rateInfo == 65535 ? Q::unspecifiedRate : q.rateInfo;
      break;
    default:
      r.rate = Q::unspecifiedRate;
  }
}

// The receive path written by hand (see the top of the file).
struct HandReceiver {
  std::mutex lock;
  std::vector<HandResponse*> free;
  std::vector<HandResponse> records{10};
  uint64_t sum = 0;
  bool ok = true;

  HandReceiver() {
    free.reserve(records.size());
    for (HandResponse& r : records) free.push_back(&r);
  }

  void receive(Wire& w) {
    if (!w.decode()) {
      ok = false;
      return;
    }
    HandResponse* r;
    {
      std::lock_guard<std::mutex> g(lock);
      r = free.back();
      free.pop_back();
    }
    const XnlMsg& x = w.msg;
    const uint8_t mClass = x.msgBase.mClass;
    r->domain = x.msgBase.mType;
    r->major = x.msgBase.xnlMajorVer;
    r->minor = x.msgBase.xnlMinorVer;
    const uint16_t flags = x.refreshMsg.refreshFlags;
    r->indications = handIndications(flags, mClass);
    if (mClass == LYNX_MC_REFRESH) {
      const XnlRefreshMsg& m = x.refreshMsg;
      r->respType = 1;
      r->respTypeNum = (flags & LYNX_REFRESH_SOLICITED) ? 0 : 1;
      r->streamState = m.state.streamState;
      r->dataState = m.state.dataState;
      r->statusCode = m.state.code;
      r->statusText.assign(m.state.text.data != nullptr ? m.state.text.data : "",
                           m.state.text.length);
      if (flags & LYNX_REFRESH_HAS_KEY) handKey(*r, m.refreshKey);
      if (flags & LYNX_REFRESH_HAS_SEQUENCE_NO) r->seqNum = m.sequenceNo;
      if (m.groupId.length != 0) r->group = m.groupId;
      if (flags & LYNX_REFRESH_HAS_PERM_EXP) r->perm = m.permExp;
      if (flags & LYNX_REFRESH_HAS_QOS) handQos(*r, m.qos);
      if (flags & LYNX_REFRESH_HAS_EXTENDED_HEADER) r->header = m.extendedHeader;
    } else {
      const XnlUpdateMsg& m = x.updateMsg;
      r->respType = 3;
      r->respTypeNum = m.updateType;
      r->statusText.clear();
      if (flags & LYNX_UPDATE_HAS_KEY) handKey(*r, m.updateKey);
      if (flags & LYNX_UPDATE_HAS_SEQUENCE_NO) r->seqNum = m.sequenceNo;
      if (flags & LYNX_UPDATE_HAS_CONFLATION) {
        r->conflationCount = m.conflationCount;
        r->conflationTime = m.conflationTime;
      }
      if (flags & LYNX_UPDATE_HAS_PERM_EXP) r->perm = m.permExp;
      if (flags & LYNX_UPDATE_HAS_EXTENDED_HEADER) r->header = m.extendedHeader;
    }
    r->payload = x.msgBase.dataBody;
    r->payloadFormat = x.msgBase.dataFormat;
    r->encoded = x.msgBase.msgBuffer;
    sum += r->seqNum;
    benchmark::DoNotOptimize(r);
    r->reset();
    std::lock_guard<std::mutex> g(lock);
    free.push_back(r);
  }
};

// range(0), kind: 0 refreshes, 1 updates, 2 both in turn, 3 both in turn with
// payload classes in turn. range(1),
// baseline: 0 the decode alone, 1 the hand-written receive.
void BM_RespReceive(benchmark::State& state) {
  const std::string payload = buildFieldList();
  Wire refresh(withPayload(respfix::refreshFull(), payload));
  const int kind = int(state.range(0));
  std::string updateBytes = withPayload(respfix::updateFull(), payload);
  if (kind == 3) updateBytes[kContainerTypeAt] = LYNX_DF_OPAQUE - 128;
  Wire update(updateBytes);
  Wire refresh2(refresh.bytes), update2(update.bytes);  // the baseline's own
  const bool byHand = state.range(1) == 1;
  Receiver receiver;
  HandReceiver hand;
  uint64_t baseSum = 0;
  unsigned nextS = 0, nextB = 0;
  auto pick = [&](unsigned& n, Wire& r, Wire& u) -> Wire& {
    ++n;
    return kind == 0 ? r : kind == 1 ? u : (n & 1) ? r : u;  // 2 and 3 alternate
  };
  for (int i = 0; i < 1000; ++i) {  // warm-up: pool, storage
    receiver.receive(pick(nextS, refresh, update));
    if (byHand)
      hand.receive(pick(nextB, refresh2, update2));
    else
      decodeAlone(pick(nextB, refresh2, update2), baseSum);
  }
  if (byHand) baseSum = hand.sum;
  if (!receiver.ok || !hand.ok || receiver.sum != baseSum) {
    state.SkipWithError("the receive path failed or disagrees with the decoder");
    return;
  }
  g_allocations.store(0);
  uint64_t messages = 0;
  // Chunks of 2000 messages: each chunk reads the thread CPU clock twice (a
  // system call of about a microsecond here), which in chunks of 200 added
  // several ns to the ~16 ns baseline and understated the ratio.
  qmx::bench::runPaired(
      state, 2000,
      [&] {
        t_counting = true;
        receiver.receive(pick(nextS, refresh, update));
        t_counting = false;
        ++messages;
      },
      [&] {
        if (byHand)
          hand.receive(pick(nextB, refresh2, update2));
        else
          decodeAlone(pick(nextB, refresh2, update2), baseSum);
      });
  benchmark::DoNotOptimize(receiver.sum + baseSum + hand.sum);
  if (!receiver.ok) state.SkipWithError("the receive path failed");
  state.counters["allocs_per_msg"] =
      messages ? double(g_allocations.load()) / double(messages) : 0.0;
  state.counters["msg_bytes"] = double(refresh.bytes.size() + update.bytes.size()) / 2;
  state.counters["payload_bytes"] = double(payload.size());
}

BENCHMARK(BM_RespReceive)->ArgsProduct({{0, 1, 2, 3}, {0, 1}});

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::pinThread(0);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const char* names[] = {"refresh", "update", "alternating", "alternating payload classes"};
  const char* baselines[] = {"decode", "hand-written"};
  for (int b = 0; b < 2; ++b) {
    for (int k = 0; k < 4; ++k) {
      std::string run = "BM_RespReceive/" + std::to_string(k) + "/" + std::to_string(b);
      qmx::bench::printRatio(
          reporter, std::string("response receive pooled/") + baselines[b] + " " + names[k],
          qmx::bench::Figure{run, "subject_ns"}, qmx::bench::Figure{run, "baseline_ns"});
    }
  }
  return 0;
}
