// The bus cache's per-message paths, each in the same run as a baseline
// doing the same work by hand:
//
//   (a) finds by subject in a cache of 1,000,000 items, against
//       std::unordered_map<std::string, std::vector<char>> holding the same
//       stored bytes (goal: within 1.5x); inserts timed once per run and the
//       bytes per item of both reported;
//   (b) a 50-field Tline string record updated with 5 changed values, applied
//       through a record template (340 with a field-list number) and through
//       a per-item template (316), against a loop that parses the same Tline
//       text and copies the values into fixed slots (goal: within 2x);
//   (c) UpdatePureVOdad of a 40-field LUME record with 5 changed values and a
//       delta extraction of those 5 fields as VOdad, and the same for a Tline
//       item with a Tline text extraction, against a loop that walks the same
//       entries, copies the 5 changed slots and writes their entries (goal:
//       within 2x), with a memcpy of the record shown beside it as a floor.
//
// The cache is run as its one caller runs it: user data of 4 bytes,
// keep-delta-fids and delta processing on.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchPin.h"
#include "BenchRatios.h"
#include "bus/cache/NoxCache.h"
#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/runtime/NoxLog.h"
#include "busmsg/tline/TlineDict.h"

using namespace qmx::nox;

namespace {

constexpr int kItems = 1000000;
constexpr int kTlineFields = 50;
constexpr int kLumeFields = 40;
constexpr int kChanged = 5;

std::string tempFile(const char* what, const std::string& text) {
  const char* dir = getenv("TMPDIR");
  const std::string path = std::string(dir && *dir ? dir : "/tmp") + "/cache_bench_" +
                           std::to_string(getpid()) + "_" + what;
  FILE* f = fopen(path.c_str(), "w");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  return path;
}

// Dictionaries: Tline FIDs 1..50 alternate prices and 12-character texts;
// LUME ids 1..40 alternate 8-byte reals and 4-byte integers; record 1 holds
// them all after the two control fields.
struct Dicts {
  Dicts() {
    std::string tl;
    for (int f = 1; f <= kTlineFields; ++f)
      tl += "F" + std::to_string(f) + " \"F\" " + std::to_string(f) +
            (f % 2 ? " NULL PRICE 17\n" : " NULL ALPHANUMERIC 12\n");
    const std::string tlPath = tempFile("tline", tl);
    tline.ReadTlineDictionary(tlPath.c_str(), nullptr);
    remove(tlPath.c_str());
    std::string lu =
        "MSG_TYPE { CLASS_ID 4001; DATA_TYPE 19; DATA_SIZE 2; }\n"
        "REC_TYPE { CLASS_ID 4002; DATA_TYPE 19; DATA_SIZE 2; }\n";
    std::string rec =
        "R { CLASS_ID 1; FIELDS { { FIELD_CLASS_NAME MSG_TYPE; } { FIELD_CLASS_NAME REC_TYPE; }";
    for (int f = 1; f <= kLumeFields; ++f) {
      lu += "L" + std::to_string(f) + " { CLASS_ID " + std::to_string(f) +
            (f % 2 ? "; DATA_TYPE 10; DATA_SIZE 8; }\n" : "; DATA_TYPE 1; DATA_SIZE 4; }\n");
      rec += " { FIELD_CLASS_NAME L" + std::to_string(f) + "; }";
    }
    rec += " } }\n";
    const std::string luPath = tempFile("lume", lu);
    lume.ReadDataDictionary(luPath.c_str());
    remove(luPath.c_str());
    const std::string recPath = tempFile("rec", rec);
    records.ReadFile(recPath.c_str(), nullptr);
    remove(recPath.c_str());
    log.SetLogFname(tempFile("log", "").c_str());
  }
  NoxCache* make(uint32_t hashSize) {
    auto* c = new NoxCache(4, &log, nullptr, nullptr);
    c->SetDataDictionary(&lume);
    c->SetTlineDictionary(&tline);
    c->SetMsgsHashSize(hashSize);
    c->SetKeepDeltaFids(1);
    c->SetDeltaProcessing(1);
    c->Activate(0, &records);
    return c;
  }
  NoxDataDict lume;
  NoxTlineDict tline;
  NoxCfile records;
  NoxLog log;
};

Dicts& dicts() {
  static Dicts* d = new Dicts;
  return *d;
}

// --- (a) finds by subject ---

struct FindFixture {
  FindFixture() {
    cache.reset(dicts().make(1000003));
    NoxMsg m;
    m.Append("NAME", "ACME");
    m.Append("VOL", int32_t{7});
    m.Append("PRICE", 1.5);
    subjects.reserve(kItems);
    NoxCacheMsg item;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kItems; ++i) {
      subjects.push_back("SVC.EQ." + std::to_string(static_cast<int64_t>(i) * 7919 % 9999991));
      cache->Insert(subjects.back().c_str(), &m, &item);
    }
    const auto t1 = std::chrono::steady_clock::now();
    cache->Find(subjects[0].c_str(), &item);
    const std::vector<char> bytes(item.data_start, item.data_start + item.data_size);
    map.reserve(kItems);
    for (int i = 0; i < kItems; ++i) map.emplace(subjects[i], bytes);
    const auto t2 = std::chrono::steady_clock::now();
    cacheInsertNs = std::chrono::duration<double, std::nano>(t1 - t0).count() / kItems;
    mapInsertNs = std::chrono::duration<double, std::nano>(t2 - t1).count() / kItems;
    storedBytes = bytes.size();
  }
  std::unique_ptr<NoxCache> cache;
  std::vector<std::string> subjects;
  std::unordered_map<std::string, std::vector<char>> map;
  double cacheInsertNs = 0, mapInsertNs = 0;
  size_t storedBytes = 0;
};

FindFixture& findFixture() {
  static FindFixture* f = new FindFixture;
  return *f;
}

void BM_FindVsUnorderedMap(benchmark::State& state) {
  FindFixture& f = findFixture();
  NoxCacheMsg item;
  size_t i = 0, j = 0;
  uint64_t sink = 0;
  qmx::bench::runPaired(
      state, 1000,
      [&] {
        f.cache->Find(f.subjects[i].c_str(), &item);
        sink += item.data_size;
        i = (i + 7) % kItems;
      },
      [&] {
        auto it = f.map.find(f.subjects[j]);
        sink += it->second.size();
        j = (j + 7) % kItems;
      });
  benchmark::DoNotOptimize(sink);
  state.counters["cache_bytes_per_item"] = static_cast<double>(f.cache->cache_size) / kItems;
  state.counters["stored_bytes"] = static_cast<double>(f.storedBytes);
  state.counters["cache_insert_ns"] = f.cacheInsertNs;
  state.counters["map_insert_ns"] = f.mapInsertNs;
}

// --- (b) Tline updates ---

std::string tlineRecord(int type, int flist,
                        const std::vector<std::pair<int, std::string>>& fields) {
  std::string s = "\x1c" + std::to_string(type) + "\x1fXX\x1dSYM";
  s += type == 340 ? "\x1f" + std::to_string(flist) + "\x1f" + "0" : std::string("\x1f") + "0";
  for (const auto& f : fields) s += "\x1e" + std::to_string(f.first) + "\x1f" + f.second;
  return s + "\x1c";
}

std::string valueOf(int fid, int round) {
  return fid % 2 ? std::to_string(100 + fid) + "." + std::to_string(round % 100)
                 : "T" + std::to_string(fid * 31 + round);
}

struct TlineFixture {
  TlineFixture() {
    cache.reset(dicts().make(101));
    std::vector<std::pair<int, std::string>> all;
    for (int f = 1; f <= kTlineFields; ++f) all.emplace_back(f, valueOf(f, 0));
    for (int type : {340, 316}) {
      std::string bytes = tlineRecord(type, 7, all);
      NoxMsg m;
      m.AttachTlineDictionary(&dicts().tline);
      m.given_length = static_cast<uint32_t>(bytes.size());
      m.UnPack(nullptr, nullptr, &bytes[0]);
      cache->Insert(type == 340 ? "S.T.REC" : "S.T.ITEM", &m, type == 340 ? &recordItem : &perItem);
    }
    // Two alternating updates so that every value really changes.
    for (int round = 0; round < 2; ++round) {
      std::vector<std::pair<int, std::string>> changed;
      for (int k = 0; k < kChanged; ++k)
        changed.emplace_back(1 + k * 10, valueOf(1 + k * 10, round + 1));
      for (int type : {340, 316}) {
        updates[round][type == 340].bytes = tlineRecord(type == 340 ? 340 : 316, 7, changed);
        Update& u = updates[round][type == 340];
        u.msg.reset(new NoxMsg);
        u.msg->AttachTlineDictionary(&dicts().tline);
        u.msg->given_length = static_cast<uint32_t>(u.bytes.size());
        u.msg->UnPack(nullptr, nullptr, &u.bytes[0]);
        // 340 updates of a record item do not ripple; set their type to UPDATE.
        u.msg->tline_kind = 1;
      }
    }
    for (int f = 1; f <= kTlineFields; ++f) {
      offsets[f] = slotsUsed;
      widths[f] = f % 2 ? 17 : 12;
      slotsUsed += widths[f] + 1;
    }
    slots.assign(slotsUsed, 0);
  }
  struct Update {
    std::string bytes;
    std::unique_ptr<NoxMsg> msg;
  };
  // The hand loop: parse RS fid US value up to the next separator and copy
  // the value into the field's fixed slot when it differs.
  void handApply(const std::string& text) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end && *p != '\x1e') ++p;
    while (p < end && *p == '\x1e') {
      int fid = 0;
      ++p;
      while (p < end && *p >= '0' && *p <= '9') fid = fid * 10 + (*p++ - '0');
      if (p >= end || *p != '\x1f') return;
      const char* v = ++p;
      while (p < end &&
             (static_cast<unsigned char>(*p) < 0x1c || static_cast<unsigned char>(*p) > 0x1f))
        ++p;
      const size_t n = static_cast<size_t>(p - v);
      if (fid < 1 || fid > kTlineFields) continue;
      char* slot = &slots[offsets[fid] + 1];
      const size_t w = widths[fid];
      const size_t m = n < w ? n : w;
      if (memcmp(slot, v, m) != 0 || (m < w && slot[m] != 0)) {
        memcpy(slot, v, m);
        if (m < w) slot[m] = 0;
        slots[offsets[fid]] = static_cast<char>(0x80);
      }
    }
  }
  std::unique_ptr<NoxCache> cache;
  NoxCacheMsg recordItem, perItem;
  Update updates[2][2];
  size_t offsets[kTlineFields + 1] = {};
  size_t widths[kTlineFields + 1] = {};
  size_t slotsUsed = 0;
  std::vector<char> slots;
};

TlineFixture& tlineFixture() {
  static TlineFixture* f = new TlineFixture;
  return *f;
}

void BM_TlineRecordTemplateVsHand(benchmark::State& state) {
  TlineFixture& f = tlineFixture();
  int round = 0, handRound = 0;
  qmx::bench::runPaired(
      state, 1000, [&] { f.recordItem.Update(f.updates[round ^= 1][1].msg.get(), nullptr); },
      [&] { f.handApply(f.updates[handRound ^= 1][1].bytes); });
}

void BM_TlinePerItemTemplateVsHand(benchmark::State& state) {
  TlineFixture& f = tlineFixture();
  int round = 0, handRound = 0;
  qmx::bench::runPaired(
      state, 1000, [&] { f.perItem.Update(f.updates[round ^= 1][0].msg.get(), nullptr); },
      [&] { f.handApply(f.updates[handRound ^= 1][0].bytes); });
}

// --- (c) VOdad update and delta extraction ---

void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xFF);
}

struct VOdadFixture {
  VOdadFixture() {
    cache.reset(dicts().make(101));
    for (int round = 0; round < 3; ++round) {
      std::string body;
      put16(body, 4001);
      put16(body, 1);
      put16(body, 4002);
      put16(body, 1);
      for (int f = 1; f <= kLumeFields; ++f) {
        put16(body, static_cast<uint16_t>(f));
        // Rounds 1 and 2 change the first 5 fields only.
        const int v = (f <= kChanged && round > 0) ? f * 1000 + round : f;
        if (f % 2) {
          char d[8];
          NoxMsg::SetF64(d, v * 0.5);
          body.append(d, 8);
        } else {
          char i[4];
          NoxMsg::SetI32(i, v);
          body.append(i, 4);
        }
      }
      put16(body, 0);
      std::string& b = rounds[round].bytes;
      b = "\x11\x11\x11\x12";
      const uint32_t n = static_cast<uint32_t>(body.size());
      for (int s = 24; s >= 0; s -= 8) b += static_cast<char>(n >> s);
      b += body;
      rounds[round].msg.reset(new NoxMsg);
      rounds[round].msg->AttachDataDictionary(&dicts().lume);
      rounds[round].msg->given_length = static_cast<uint32_t>(b.size());
      rounds[round].msg->UnPack(nullptr, nullptr, &b[0]);
    }
    cache->Insert("L.R.X", rounds[0].msg.get(), &item);
    deltas.deltas = 1;
    out.resize(16000);
    record.assign(item.data_start, item.data_start + item.data_size);
    // The record's slots: the two control fields, then the 40 fields.
    size_t at = 0;
    auto add = [&](uint16_t fid, size_t size, size_t index) {
      slotOf[index] = Slot{fid, at, size};
      order.push_back(slotOf[index]);
      at += 1 + size;
    };
    add(4001, 2, kLumeFields + 1);
    add(4002, 2, kLumeFields + 2);
    for (int f = 1; f <= kLumeFields; ++f) add(static_cast<uint16_t>(f), f % 2 ? 8 : 4, f);
    for (const Slot& s : order) record[s.offset] = 0;
  }
  struct Round {
    std::string bytes;
    std::unique_ptr<NoxMsg> msg;
  };
  // The hand loop, under the same rules: walk every entry of the update,
  // find its slot through a table by field id, compare and copy a changed
  // value and mark it; then walk the record's slots, write an entry for each
  // marked one and clear its mark.
  size_t handCopy(int round) {
    const std::string& u = rounds[round].bytes;
    const char* p = u.data() + 8;
    const char* end = u.data() + u.size();
    while (end - p >= 2) {
      const uint16_t fid = static_cast<uint16_t>(
          (static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1])) & 0x3FFF);
      if (fid == 0) break;
      const Slot& s = slotOf[fid < 4000 ? fid : fid - 4000 + kLumeFields];
      if (p + 2 + s.size > end) break;
      char* slot = &record[s.offset + 1];
      if (memcmp(slot, p + 2, s.size) != 0) {
        memcpy(slot, p + 2, s.size);
        record[s.offset] = static_cast<char>(0x80);
      }
      p += 2 + s.size + (s.size & 1);
    }
    char* o = out.data() + 8;
    for (const Slot& s : order) {
      if (!(record[s.offset] & 0x80)) continue;
      record[s.offset] = 0;
      o[0] = static_cast<char>(0xC0 | (s.fid >> 8));
      o[1] = static_cast<char>(s.fid & 0xFF);
      memcpy(o + 2, &record[s.offset + 1], s.size);
      o += 2 + s.size;
    }
    return static_cast<size_t>(o - out.data());
  }
  struct Slot {
    uint16_t fid = 0;
    size_t offset = 0;
    size_t size = 0;
  };
  Slot slotOf[kLumeFields + 3];
  std::vector<Slot> order;
  std::unique_ptr<NoxCache> cache;
  NoxCacheMsg item;
  NoxCacheView deltas;
  Round rounds[3];
  std::vector<char> out;
  std::vector<char> record;
};

VOdadFixture& vodadFixture() {
  static VOdadFixture* f = new VOdadFixture;
  return *f;
}

void BM_VOdadUpdateExtractVsHand(benchmark::State& state) {
  VOdadFixture& f = vodadFixture();
  int round = 1, handRound = 1;
  NoxMsg none;
  uint64_t sink = 0;
  qmx::bench::runPaired(
      state, 1000,
      [&] {
        f.item.Update(f.rounds[round].msg.get(), nullptr);
        char* o = f.out.data();
        f.item.MsgData(o, &none, &f.deltas, -1);
        sink += static_cast<uint64_t>(o - f.out.data());
        round = 3 - round;
      },
      [&] {
        sink += f.handCopy(handRound);
        handRound = 3 - handRound;
      });
  benchmark::DoNotOptimize(sink);
}

void BM_VOdadMemcpyFloor(benchmark::State& state) {
  VOdadFixture& f = vodadFixture();
  std::vector<char> copy(f.rounds[1].bytes.size());
  for (auto _ : state) {
    memcpy(copy.data(), f.rounds[1].bytes.data(), copy.size());
    benchmark::ClobberMemory();
  }
}

void BM_VOdadUpdateExtract(benchmark::State& state) {
  VOdadFixture& f = vodadFixture();
  int round = 1;
  NoxMsg none;
  for (auto _ : state) {
    f.item.Update(f.rounds[round].msg.get(), nullptr);
    char* o = f.out.data();
    f.item.MsgData(o, &none, &f.deltas, -1);
    round = 3 - round;
  }
}

void BM_TlineUpdateTextExtractVsHand(benchmark::State& state) {
  TlineFixture& f = tlineFixture();
  std::vector<char> out(16000);
  NoxCacheView deltas;
  deltas.deltas = 1;
  NoxMsg none;
  int round = 0, handRound = 0;
  uint64_t sink = 0;
  qmx::bench::runPaired(
      state, 1000,
      [&] {
        f.perItem.Update(f.updates[round ^= 1][0].msg.get(), nullptr);
        char* o = out.data();
        f.perItem.MsgData(o, &none, &deltas, -1);
        sink += static_cast<uint64_t>(o - out.data());
      },
      [&] {
        // The same work by hand: apply, then write the header and every
        // marked field as Tline text, clearing the marks.
        f.handApply(f.updates[handRound ^= 1][0].bytes);
        char* o = out.data();
        o += snprintf(o, 32, "\x1c%d\x1fXX\x1d%s\x1f%d", 316, "SYM", 0);
        for (int fid = 1; fid <= kTlineFields; ++fid) {
          char* mark = &f.slots[f.offsets[fid]];
          if (!(*mark & 0x80)) continue;
          *mark = 0;
          o += snprintf(o, 16, "\x1e%d\x1f", fid);
          const size_t n = strnlen(mark + 1, f.widths[fid]);
          memcpy(o, mark + 1, n);
          o += n;
        }
        *o++ = '\x1c';
        sink += static_cast<uint64_t>(o - out.data());
      });
  benchmark::DoNotOptimize(sink);
}

BENCHMARK(BM_FindVsUnorderedMap);
BENCHMARK(BM_TlineRecordTemplateVsHand);
BENCHMARK(BM_TlinePerItemTemplateVsHand);
BENCHMARK(BM_VOdadUpdateExtractVsHand);
BENCHMARK(BM_VOdadUpdateExtract);
BENCHMARK(BM_VOdadMemcpyFloor);
BENCHMARK(BM_TlineUpdateTextExtractVsHand);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::pinThread(0);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  using qmx::bench::Figure;
  qmx::bench::printRatio(reporter, "cache find/unordered_map find",
                         Figure{"BM_FindVsUnorderedMap", "subject_ns"},
                         Figure{"BM_FindVsUnorderedMap", "baseline_ns"});
  qmx::bench::printRatio(reporter, "tline record template/hand loop",
                         Figure{"BM_TlineRecordTemplateVsHand", "subject_ns"},
                         Figure{"BM_TlineRecordTemplateVsHand", "baseline_ns"});
  qmx::bench::printRatio(reporter, "tline per-item template/hand loop",
                         Figure{"BM_TlinePerItemTemplateVsHand", "subject_ns"},
                         Figure{"BM_TlinePerItemTemplateVsHand", "baseline_ns"});
  qmx::bench::printRatio(reporter, "vodad update+delta extract/hand loop",
                         Figure{"BM_VOdadUpdateExtractVsHand", "subject_ns"},
                         Figure{"BM_VOdadUpdateExtractVsHand", "baseline_ns"});
  qmx::bench::printRatio(reporter, "vodad update+delta extract/memcpy floor",
                         "BM_VOdadUpdateExtract", "BM_VOdadMemcpyFloor", qmx::bench::kCpuTime);
  qmx::bench::printRatio(reporter, "tline update+delta text/hand loop",
                         Figure{"BM_TlineUpdateTextExtractVsHand", "subject_ns"},
                         Figure{"BM_TlineUpdateTextExtractVsHand", "baseline_ns"});
  return 0;
}
