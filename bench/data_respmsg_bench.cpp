// The consumer's receive path for one refresh or update of a ~200-byte field
// list with a named key, per message:
//
//   subject:  what an item event does: the wire message is decoded, wrapped,
//             a RespMsgInt is taken from its pool, filled in place from the
//             decoded message, one header field (the sequence number) is
//             read, and the message is cleared and returned to the pool.
//   baseline: the wire decode alone (lynxDecodeMsg) on the same bytes, and the
//             same header field read from the decoded record.
//
// Three runs: refreshes only, updates only, and refreshes and updates in turn
// (the pooled message switches class each time). Heap allocations of the
// subject are counted after a warm-up and reported per message (goal: 0).
// The ratio lines give subject time over baseline time (goal: within 3x).
#include <benchmark/benchmark.h>

#include <cstdio>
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

// kind: 0 refreshes, 1 updates, 2 both in turn.
void BM_RespReceive(benchmark::State& state) {
  const std::string payload = buildFieldList();
  Wire refresh(withPayload(respfix::refreshFull(), payload));
  Wire update(withPayload(respfix::updateFull(), payload));
  Wire refresh2(refresh.bytes), update2(update.bytes);  // the baseline's own
  const int kind = int(state.range(0));
  Receiver receiver;
  uint64_t baseSum = 0;
  unsigned nextS = 0, nextB = 0;
  auto pick = [&](unsigned& n, Wire& r, Wire& u) -> Wire& {
    ++n;
    return kind == 0 ? r : kind == 1 ? u : (n & 1) ? r : u;
  };
  for (int i = 0; i < 1000; ++i) {  // warm-up: pool, storage
    receiver.receive(pick(nextS, refresh, update));
    decodeAlone(pick(nextB, refresh2, update2), baseSum);
  }
  if (!receiver.ok || receiver.sum != baseSum) {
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
      [&] { decodeAlone(pick(nextB, refresh2, update2), baseSum); });
  benchmark::DoNotOptimize(receiver.sum + baseSum);
  if (!receiver.ok) state.SkipWithError("the receive path failed");
  state.counters["allocs_per_msg"] =
      messages ? double(g_allocations.load()) / double(messages) : 0.0;
  state.counters["msg_bytes"] = double(refresh.bytes.size() + update.bytes.size()) / 2;
  state.counters["payload_bytes"] = double(payload.size());
}

BENCHMARK(BM_RespReceive)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::pinThread(0);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const char* names[] = {"refresh", "update", "alternating"};
  for (int k = 0; k < 3; ++k) {
    std::string run = "BM_RespReceive/" + std::to_string(k);
    qmx::bench::printRatio(reporter, std::string("response receive pooled/decode ") + names[k],
                           qmx::bench::Figure{run, "subject_ns"},
                           qmx::bench::Figure{run, "baseline_ns"});
  }
  return 0;
}
