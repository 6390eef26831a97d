// Reading the 20 mixed fields of a ~150-byte field list, per message:
//
//   subject:  the data model's way: the FieldList decodes its header from the
//             attached bytes, each entry's value is attached to one reused
//             borrowing DataBuffer (type from the dictionary), then read by its
//             typed getter and as text through getAsString().
//   baseline: the same fields read with the codec's decoders directly: the
//             header decoded into a reused header, each value decoded by its
//             type's decoder and turned into text by lynxDataToString into a
//             reused array.
//
// Both read the same fields in the same order and keep a checksum of what
// they read, so neither can skip work. Heap allocations of the subject are
// counted after a warm-up and reported per message (the goal is 0). The
// ratio line gives subject time over baseline time (goal: within 2x).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "AllocCounter.h"
#include "BenchPin.h"
#include "BenchRatios.h"
#include "data/DataBuffer.h"
#include "data/DataInt.h"
#include "data/FieldList.h"
#include "wire/Data/xnl.h"

namespace {

using qmx::data::DataBuffer;
using qmx::data::DataInt;
using qmx::data::FieldList;

// The dictionary: the wire type of each field id.
struct FieldDef {
  int16_t id;
  uint8_t type;
};
const FieldDef kFields[] = {
    {1, LYNX_DT_INT32},   {2, LYNX_DT_INT32},         {3, LYNX_DT_UINT32},
    {4, LYNX_DT_REAL64},  {5, LYNX_DT_REAL64},        {6, LYNX_DT_REAL64},
    {7, LYNX_DT_REAL64},  {8, LYNX_DT_INT64},         {9, LYNX_DT_UINT64},
    {10, LYNX_DT_DATE},   {11, LYNX_DT_TIME},         {12, LYNX_DT_ENUM},
    {13, LYNX_DT_ENUM},   {14, LYNX_DT_ASCII_STRING}, {15, LYNX_DT_ASCII_STRING},
    {16, LYNX_DT_REAL32}, {17, LYNX_DT_REAL32},       {18, LYNX_DT_INT32},
    {19, LYNX_DT_UINT32}, {20, LYNX_DT_REAL64},
};
constexpr int kFieldCount = sizeof kFields / sizeof kFields[0];

uint8_t typeOf(int16_t id) {
  for (const FieldDef& f : kFields)
    if (f.id == id) return f.type;
  return 0;
}

// One field list message of 20 fields, encoded once with the codec.
std::vector<char> buildMessage() {
  std::vector<char> out(512);
  XnlBuffer buffer{uint32_t(out.size()), out.data()};
  XnlFieldList list{};
  list.flags = LYNX_FLF_HAS_FIELD_LIST_INFO | LYNX_FLF_HAS_STANDARD_DATA;
  list.dictionaryId = 1;
  list.fieldListNumber = 77;
  XnlEncIterator it{};
  it.majorVersion = 14;
  lynxEncodeFieldListInit(&buffer, &list, &it, 0);
  int n = 0;
  for (const FieldDef& f : kFields) {
    XnlFieldEntry e{};
    e.fieldId = f.id;
    ++n;
    int32_t i32 = -1000 * n;
    uint32_t u32 = 7000u * uint32_t(n);
    int64_t i64 = -5000000000LL;
    uint64_t u64 = 9000000000ULL;
    XnlReal r64{0, 12, 1234567 + n};
    XnlReal32 r32{0, 10, 98765 + n};
    XnlDate d{14, 12, 2026};
    XnlTime t{21, 35, 19, 250};
    uint16_t en = uint16_t(3 + n);
    char text[] = "VOD.L";
    XnlBuffer s{5, text};
    const void* v = nullptr;
    switch (f.type) {
      case LYNX_DT_INT32:
        v = &i32;
        break;
      case LYNX_DT_UINT32:
        v = &u32;
        break;
      case LYNX_DT_INT64:
        v = &i64;
        break;
      case LYNX_DT_UINT64:
        v = &u64;
        break;
      case LYNX_DT_REAL64:
        v = &r64;
        break;
      case LYNX_DT_REAL32:
        v = &r32;
        break;
      case LYNX_DT_DATE:
        v = &d;
        break;
      case LYNX_DT_TIME:
        v = &t;
        break;
      case LYNX_DT_ENUM:
        v = &en;
        break;
      default:
        v = &s;
        break;
    }
    lynxEncodeFieldListField(&it, &e, f.type, v);
  }
  lynxEncodeFieldListComplete(&it, 1);
  out.resize(size_t(it.curPos - out.data()));
  return out;
}

// The data model's read of one message.
struct ModelReader {
  FieldList list{false};
  DataBuffer value{false};
  uint64_t sum = 0;

  void read(const std::vector<char>& msg) {
    list.clear();
    DataInt(list).setDecRawBuffer(const_cast<char*>(msg.data()), unsigned(msg.size()));
    unsigned count = list.getStandardDataCount();
    // The entries follow the header the list decoded.
    XnlDecIterator it = DataInt(list).decIter();
    XnlFieldEntry e{};
    for (unsigned i = 0; i < count && lynxDecodeField(&e, &it) == LYNX_RET_SUCCESS; ++i) {
      uint8_t type = typeOf(e.fieldId);
      value.setDataBufferType(type);
      DataInt(value).setDecRawBuffer(e.value.data, e.value.length);
      switch (type) {
        case LYNX_DT_INT32:
          sum += uint64_t(value.getInt32());
          break;
        case LYNX_DT_UINT32:
          sum += value.getUInt32();
          break;
        case LYNX_DT_INT64:
          sum += uint64_t(value.getInt64());
          break;
        case LYNX_DT_UINT64:
          sum += value.getUInt64();
          break;
        case LYNX_DT_REAL32:
          sum += uint64_t(value.getReal32().value);
          break;
        case LYNX_DT_REAL64:
          sum += uint64_t(value.getReal64().value);
          break;
        case LYNX_DT_DATE:
          sum += value.getDate().year;
          break;
        case LYNX_DT_TIME:
          sum += value.getTime().millisecond;
          break;
        case LYNX_DT_ENUM:
          sum += value.getEnumeration();
          break;
        default:
          sum += value.getBuffer().getSize();
          break;
      }
      sum += value.getAsString().length();
    }
  }
};

// The same fields read with the codec's decoders by hand.
struct CodecReader {
  XnlFieldList header{};
  XnlDecIterator it{};
  char text[64];
  uint64_t sum = 0;

  void read(const std::vector<char>& msg) {
    XnlBuffer in{uint32_t(msg.size()), const_cast<char*>(msg.data())};
    it = XnlDecIterator();
    it.majorVersion = 14;
    if (lynxDecodeFieldList(&header, &it, nullptr, nullptr, &in) < 0) return;
    XnlFieldEntry e{};
    for (unsigned i = 0; i < header.count && lynxDecodeField(&e, &it) == LYNX_RET_SUCCESS; ++i) {
      uint8_t type = typeOf(e.fieldId);
      switch (type) {
        case LYNX_DT_INT32: {
          int32_t v = 0;
          lynxDecodeInt32(&e.value, &v);
          sum += uint64_t(v);
          break;
        }
        case LYNX_DT_UINT32: {
          uint32_t v = 0;
          lynxDecodeUInt32(&e.value, &v);
          sum += v;
          break;
        }
        case LYNX_DT_INT64: {
          int64_t v = 0;
          lynxDecodeInt64(&e.value, &v);
          sum += uint64_t(v);
          break;
        }
        case LYNX_DT_UINT64: {
          uint64_t v = 0;
          lynxDecodeUInt64(&e.value, &v);
          sum += v;
          break;
        }
        case LYNX_DT_REAL32: {
          XnlReal32 v{};
          lynxDecodeReal32(&e.value, &v);
          sum += uint64_t(v.value);
          break;
        }
        case LYNX_DT_REAL64: {
          XnlReal v{};
          lynxDecodeReal64(&e.value, &v);
          sum += uint64_t(v.value);
          break;
        }
        case LYNX_DT_DATE: {
          XnlDate v{};
          lynxDecodeDate(&e.value, &v);
          sum += v.year;
          break;
        }
        case LYNX_DT_TIME: {
          XnlTime v{};
          lynxDecodeTime(&e.value, &v);
          sum += v.millisecond;
          break;
        }
        case LYNX_DT_ENUM: {
          uint16_t v = 0;
          lynxDecodeEnum(&e.value, &v);
          sum += v;
          break;
        }
        default:
          sum += e.value.length;
          break;
      }
      XnlBuffer out{sizeof text, text};
      int rc = lynxDataToString(&out, type, &e.value);
      // The holder reports a byte string's text without its zero byte.
      if (rc >= 0 && rc != LYNX_RET_BLANK_DATA)
        sum += type >= LYNX_DT_BUFFER ? out.length - 1 : out.length;
    }
  }
};

void BM_FieldListRead(benchmark::State& state) {
  const std::vector<char> msg = buildMessage();
  ModelReader model;
  CodecReader codec;
  for (int i = 0; i < 1000; ++i) {  // warm-up: text area, storage
    model.read(msg);
    codec.read(msg);
  }
  if (model.sum != codec.sum) state.SkipWithError("the two readers disagree");
  g_allocations.store(0);
  uint64_t messages = 0;
  qmx::bench::runPaired(
      state, 200,
      [&] {
        t_counting = true;
        model.read(msg);
        t_counting = false;
        ++messages;
      },
      [&] { codec.read(msg); });
  benchmark::DoNotOptimize(model.sum + codec.sum);
  state.counters["allocs_per_msg"] =
      messages ? double(g_allocations.load()) / double(messages) : 0.0;
  state.counters["msg_bytes"] = double(msg.size());
  state.counters["fields"] = kFieldCount;
}

BENCHMARK(BM_FieldListRead);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::pinThread(0);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  qmx::bench::printRatio(reporter, "field list read model/codec",
                         qmx::bench::Figure{"BM_FieldListRead", "subject_ns"},
                         qmx::bench::Figure{"BM_FieldListRead", "baseline_ns"});
  return 0;
}
