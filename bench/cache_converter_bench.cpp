// The bus record converters on a 40-field record, each against a
// hand-written loop that does the same field work in the same run:
//  (a) NoxOCG: a VOdad record into Tline record text, against a loop that
//      walks the same VOdad bytes and formats the same fields with the same
//      number formats (texts copied, prices with 8 decimals and trailing
//      zeros cut, integers in decimal);
//  (b) NoxNCG: a Tline record into a VOdad buffer, against a loop that walks
//      the same Tline text and parses the same fields the same way (prices,
//      integers, texts) into big-endian VOdad entries.
// Allocations per record of the converters are counted once warm.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "BenchPin.h"
#include "BenchRatios.h"
#include "bus/cache/NoxCache.h"
#include "bus/cache/NoxNCG.h"
#include "bus/cache/NoxNCGParse.h"
#include "bus/cache/NoxOCG.h"
#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/runtime/NoxLog.h"
#include "busmsg/tline/TlineDict.h"
#include "busmsg/tline/TlinePrice.h"

using namespace qmx::nox;

namespace {

// Both dictionaries, record R, the two encoded records and the counts in the output follow from
// this number. With i running from 1 to 40, kindOf gives 14 prices (1, 4, ... 40), 13 integers (2,
// 5, ... 38) and 13 texts (3, 6, ... 39). Field i has id 100 + i, which the hand loops undo by
// subtracting 100.
constexpr int kFields = 40;
// Field i (1..40): kind i % 3: 0 text, 1 price, 2 integer.
int kindOf(int i) { return i % 3; }

// An unset or empty TMPDIR falls back to /tmp. The process id in the name keeps two runs at the
// same time from overwriting each other's files.
std::string tempPath(const char* what) {
  const char* dir = getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/cache_conv_bench_" + std::to_string(getpid()) +
         "_" + what;
}
// Aborts if the file can't be opened, so a returned path names a file that was created. Removing
// it is left to the caller.
std::string writeTemp(const char* what, const std::string& text) {
  const std::string path = tempPath(what);
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) abort();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  return path;
}
// Appends the low 16 bits with the high byte first: 4001 is 0x0FA1 and becomes 0F A1.
void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v);
}

struct Fixture {
  Fixture() {
    // The control fields have ids above 4000, and handFormat relies on that to tell them from the
    // 40 data fields, so data ids have to stay at or below 4000.
    std::string lumeText =
        "MSG_TYPE { CLASS_ID 4001; DATA_TYPE 19; DATA_SIZE 2; }\n"
        "REC_TYPE { CLASS_ID 4002; DATA_TYPE 19; DATA_SIZE 2; }\n"
        "SEQ_NO { CLASS_ID 4003; DATA_TYPE 20; DATA_SIZE 4; }\n"
        "REC_STATUS { CLASS_ID 4005; DATA_TYPE 19; DATA_SIZE 2; }\n";
    std::string tlText, fields;
    for (int i = 1; i <= kFields; ++i) {
      const std::string name = "F" + std::to_string(i);
      // Indexed by kindOf, as is tlType below. The sizes 16, 8 and 4 have to match the value
      // widths written into the VOdad body further down and the steps by which handFormat
      // advances.
      static const char* lumeType[3] = {"DATA_TYPE 2; DATA_SIZE 16;", "DATA_TYPE 8; DATA_SIZE 8;",
                                        "DATA_TYPE 1; DATA_SIZE 4;"};
      static const char* tlType[3] = {"ALPHANUMERIC 16", "PRICE 17", "INTEGER 15"};
      lumeText +=
          name + " { CLASS_ID " + std::to_string(100 + i) + "; " + lumeType[kindOf(i)] + " }\n";
      tlText += name + " \"" + name + "\" " + std::to_string(100 + i) + " NULL " +
                tlType[kindOf(i)] + "\n";
      fields += " { FIELD_CLASS_NAME " + name + "; }";
    }
    const std::string lumePath = writeTemp("lume", lumeText);
    const std::string tlPath = writeTemp("tline", tlText);
    const std::string recPath = writeTemp("records",
                                          "R { CLASS_ID 1; FIELDS { { FIELD_CLASS_NAME MSG_TYPE; } "
                                          "{ FIELD_CLASS_NAME REC_TYPE; }" +
                                              fields + " } }\n");
    // Unlike the three files above, this one is not removed after the reads below, because make()
    // hands its path to each cache. FLIST 100 names record R, and 100 is the list number given to
    // tlineMsg later.
    flistPath = writeTemp("flist", "Q { FLIST 100; RECORD R; SECTOR S; }\n");
    logPath = tempPath("log");
    // The success tests differ: the dictionary readers return NoxMsg_OK, ReadFile returns a value
    // that is true on success, and the cache and message calls are asked through ok(). A failed
    // step aborts, so no figures come from a half-built fixture.
    if (lume.ReadDataDictionary(lumePath.c_str()) != NoxMsg_OK) abort();
    if (tline.ReadTlineDictionary(tlPath.c_str(), nullptr) != NoxMsg_OK) abort();
    if (!records.ReadFile(recPath.c_str(), nullptr)) abort();
    remove(lumePath.c_str());
    remove(tlPath.c_str());
    remove(recPath.c_str());
    log.SetLogFname(logPath.c_str());

    // Each converter gets a cache of its own. It is constructed on the cache before Activate, and
    // receives its output memory only after Activate has succeeded.
    ocgCache.reset(make());
    ocg = new NoxOCG(ocgCache.get());
    if (!ocgCache->Activate(0, &records).ok()) abort();
    ocg->SetOutputBuffer(ocgOut, sizeof ocgOut, 1);
    ncgCache.reset(make());
    ncg = new NoxNCG(ncgCache.get());
    if (!ncgCache->Activate(0, &records).ok()) abort();
    ncg->SetOutputArea(ncgOut, sizeof ncgOut);

    // The VOdad record: MSG_TYPE, REC_TYPE, then the 40 fields.
    std::string body;
    // Each entry is a two-byte id followed by a value of fixed width, with no length in between.
    // REC_TYPE gets the value 1, the same number as the CLASS_ID of record R.
    put16(body, 4001);
    put16(body, 1);
    put16(body, 4002);
    put16(body, 1);
    for (int i = 1; i <= kFields; ++i) {
      put16(body, 100 + i);
      if (kindOf(i) == 0) {
        std::string t = "NAME" + std::to_string(i);
        // Pads the text with zero bytes to the full 16, since the next id is expected exactly 16
        // bytes after the value starts.
        t.resize(16, '\0');
        body += t;
      } else if (kindOf(i) == 1) {
        // A fraction of .25 is exact in binary, so field 1 is exactly 101.25 and agrees with the
        // text "101.25" in the Tline record.
        const double d = 100.0 + i + 0.25;
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        for (int k = 7; k >= 0; --k) body += static_cast<char>(bits >> (8 * k));
      } else {
        const uint32_t v = 1000u * i;
        for (int k = 3; k >= 0; --k) body += static_cast<char>(v >> (8 * k));
      }
    }
    // An id of 0 ends the entries. The body is then 462 bytes: 8 for the control fields, 13 * 18
    // for texts, 14 * 10 for prices, 13 * 6 for integers and 2 for this end mark.
    put16(body, 0);
    vodadBytes = "\x11\x11\x11\x12";
    // The body length follows the four leading bytes, high byte first: 462 is written as 00 00 01
    // CE. Together they make the 8 bytes that handFormat skips.
    const uint32_t n = static_cast<uint32_t>(body.size());
    for (int k = 3; k >= 0; --k) vodadBytes += static_cast<char>(n >> (8 * k));
    vodadBytes += body;
    vodad.AttachDataDictionary(&lume);
    vodad.given_length = static_cast<uint32_t>(vodadBytes.size());
    if (!vodad.UnPack(nullptr, nullptr, &vodadBytes[0]).ok()) abort();
    // The rid is looked up once here and passed to every conversion, so the measured calls don't
    // include this GetRid.
    vodadRid = ocgCache->GetRid("A.B.X", &vodad, nullptr);
    if (vodadRid == nullptr) abort();

    // The Tline record with the same values as text.
    tlineBytes =
        "\x1c"
        "316\x1fXX\x1d"
        "X\x1f"
        "0";
    for (int i = 1; i <= kFields; ++i) {
      tlineBytes += "\x1e" + std::to_string(100 + i) + "\x1f";
      if (kindOf(i) == 0)
        tlineBytes += "NAME" + std::to_string(i);
      else if (kindOf(i) == 1)
        tlineBytes += std::to_string(100 + i) + ".25";
      else
        tlineBytes += std::to_string(1000 * i);
    }
    tlineBytes += "\x1c";
    tlineMsg.AttachTlineDictionary(&tline);
    tlineMsg.given_length = static_cast<uint32_t>(tlineBytes.size());
    if (!tlineMsg.UnPack(nullptr, nullptr, &tlineBytes[0]).ok()) abort();
    // The 316 text above has no field-list number in it, so it is set by hand, after UnPack and
    // before GetRid receives the message. It has to equal the FLIST number in the flist file.
    tlineMsg.tline_list_no = 100;
    tlineRid = ncgCache->GetRid("A.B.X", &tlineMsg, nullptr);
    if (tlineRid == nullptr) abort();
  }
  ~Fixture() {
    remove(logPath.c_str());
    remove(flistPath.c_str());
  }
  // The caller owns the returned cache and still has to activate it. The dictionaries must have
  // been read and the log named by then, as the constructor does.
  NoxCache* make() {
    auto* c = new NoxCache(0, &log, nullptr, nullptr);
    c->SetDataDictionary(&lume);
    c->SetTlineDictionary(&tline);
    c->SetOstrFlistFile(flistPath.c_str());
    c->SetOstrFieldFile("");
    return c;
  }

  // The dictionaries, records and log are declared ahead of the caches that are given their
  // addresses. Members are destroyed in reverse order, so the caches go first.
  NoxDataDict lume;
  NoxTlineDict tline;
  NoxCfile records;
  NoxLog log;
  std::string flistPath, logPath;
  std::unique_ptr<NoxCache> ocgCache, ncgCache;
  NoxOCG* ocg = nullptr;
  NoxNCG* ncg = nullptr;
  char ocgOut[16000];
  char ncgOut[16000];
  std::string vodadBytes, tlineBytes;
  NoxMsg vodad, tlineMsg;
  NoxCacheRid* vodadRid = nullptr;
  NoxCacheRid* tlineRid = nullptr;
};

// The first call builds the fixture, and both benchmarks and their repetitions then share it. They
// call this before runPaired, which keeps the setup out of the paired work.
Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

// (a) baseline: the same VOdad bytes walked and formatted by hand.
size_t handFormat(const std::string& vodad, char* out) {
  char* p = out;
  // The literal is split before the "0" because a hex escape takes in every hex digit that follows
  // it; "\x1f0" would be read as a single escape.
  p += std::sprintf(p,
                    "\x1c%d\x1f"
                    "XX\x1d"
                    "X\x1f"
                    "0",
                    316);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(vodad.data()) + 8;
  const unsigned char* end = reinterpret_cast<const unsigned char*>(vodad.data()) + vodad.size();
  while (b + 2 <= end) {
    // The mask drops the top two bits of the id, the ones handParse sets with 0xC0, so an entry is
    // recognised with or without them.
    const uint32_t fid = (b[0] << 8 | b[1]) & 0x3FFF;
    b += 2;
    if (fid == 0) break;
    if (fid > 4000) {
      b += 2;
      continue;
    }
    const int i = static_cast<int>(fid) - 100;
    p += std::sprintf(p, "\x1e%u\x1f", fid);
    if (kindOf(i) == 0) {
      // A text that fills all 16 bytes has no terminator, so the search is bounded by the field
      // width.
      const size_t n = strnlen(reinterpret_cast<const char*>(b), 16);
      std::memcpy(p, b, n);
      p += n;
      b += 16;
    } else if (kindOf(i) == 1) {
      uint64_t bits = 0;
      for (int k = 0; k < 8; ++k) bits = bits << 8 | b[k];
      double d;
      std::memcpy(&d, &bits, 8);
      char text[NOX_TLINE_PRICE_TEXT_MAX];
      nox_fformat(text, d, 8);
      // Cutting zeros is only right because the text has decimals: "101.25000000" becomes
      // "101.25", and "100.00000000" becomes "100." and then loses its point below. Without a
      // decimal point, "100" would shrink to "1".
      size_t n = std::strlen(text);
      while (n > 1 && text[n - 1] == '0') --n;
      if (n > 1 && text[n - 1] == '.') --n;
      std::memcpy(p, text, n);
      p += n;
      b += 8;
    } else {
      const int32_t v = static_cast<int32_t>(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]);
      p += std::sprintf(p, "%d", v);
      b += 4;
    }
  }
  *p++ = '\x1c';
  return static_cast<size_t>(p - out);
}

// (b) baseline: the same Tline text walked and parsed by hand.
size_t handParse(const std::string& tline, char* out) {
  // The first 24 bytes are cleared and left in front of the entries. They count in the returned
  // size, which is 478 for the fixture's record: 24, then 452 for the 40 entries and 2 for the end
  // mark.
  char* p = out + 24;
  std::memset(out, 0, 24);
  const char* s = tline.data();
  const char* end = s + tline.size();
  const char* rs = static_cast<const char*>(std::memchr(s, 0x1E, tline.size()));
  while (rs != nullptr && rs < end) {
    const char* us = static_cast<const char*>(std::memchr(rs, 0x1F, end - rs));
    if (us == nullptr) break;
    // atoi stops at the 0x1F after the digits, so the id needs no copy. Id 101 is written below as
    // C0 65.
    const int fid = std::atoi(rs + 1);
    const char* v = us + 1;
    const char* ve = v;
    while (ve < end && (*ve < 0x1C || *ve > 0x1F)) ++ve;
    const int i = fid - 100;
    p[0] = static_cast<char>((fid >> 8) | 0xC0);
    p[1] = static_cast<char>(fid);
    p += 2;
    if (kindOf(i) == 0) {
      // Clearing the slot first pads short texts with zeros: "NAME3" is followed by 11 of them.
      // Longer texts are cut to 16 bytes.
      std::memset(p, 0, 16);
      std::memcpy(p, v, static_cast<size_t>(ve - v) < 16 ? ve - v : 16);
      p += 16;
    } else if (kindOf(i) == 1) {
      double d;
      uint8_t hint;
      // The length is narrowed to an unsigned char, so a price text must stay below 256
      // characters; those in the fixture have 6. The hint is only received because the call needs
      // somewhere to put it.
      ParseTlinePrice(v, static_cast<unsigned char>(ve - v), d, hint);
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      for (int k = 7; k >= 0; --k) *p++ = static_cast<char>(bits >> (8 * k));
    } else {
      // The value is followed by a separator and not by a zero byte, so strtol gets a terminated
      // copy of at most 31 characters. "2000" comes out as 00 00 07 D0.
      char text[32];
      const size_t n = static_cast<size_t>(ve - v) < 31 ? ve - v : 31;
      std::memcpy(text, v, n);
      text[n] = 0;
      const long x = std::strtol(text, nullptr, 10);
      for (int k = 3; k >= 0; --k) *p++ = static_cast<char>(x >> (8 * k));
    }
    // Only 0x1E leads on to another field. The closing 0x1C, any other separator or the end of the
    // text finishes the loop.
    rs = ve < end && *ve == 0x1E ? ve : nullptr;
  }
  *p++ = 0;
  *p++ = 0;
  return static_cast<size_t>(p - out);
}

void BM_OcgVOdadToTlineVsHandFormat(benchmark::State& state) {
  Fixture& f = fixture();
  char base[16000];
  // Warm, then count the converter's allocations per record.
  f.ocg->ConvertWithVOdad("A.B.X", &f.vodad, f.vodadRid, nullptr);
  // Counting is switched on just for these 100 conversions and is off again before the timed part.
  // Dividing by 100.0 keeps fractions, so 50 allocations would show as 0.5 per record.
  const uint64_t allocsBefore = g_allocations.load();
  t_counting = true;
  for (int i = 0; i < 100; ++i) f.ocg->ConvertWithVOdad("A.B.X", &f.vodad, f.vodadRid, nullptr);
  t_counting = false;
  const double allocs = (g_allocations.load() - allocsBefore) / 100.0;
  qmx::bench::runPaired(
      state, 100,
      [&] {
        f.ocg->ConvertWithVOdad("A.B.X", &f.vodad, f.vodadRid, nullptr);
        benchmark::DoNotOptimize(f.ocgOut);
      },
      [&] { benchmark::DoNotOptimize(handFormat(f.vodadBytes, base)); });
  state.counters["allocs_per_record"] = allocs;
  // Taken from the cursor's distance to the start of ocgOut after the last conversion. For
  // comparison, handFormat produces 433 bytes from the same record.
  state.counters["text_bytes"] = static_cast<double>(f.ocg->OutputCursor() - f.ocgOut);
}

void BM_NcgTlineToVOdadVsHandParse(benchmark::State& state) {
  Fixture& f = fixture();
  char base[16000];
  f.ncg->ConvertWithTline("A.B.X", &f.tlineMsg, f.tlineRid, nullptr);
  // Read after the warm-up conversion above, so allocations made only by the first call stay out
  // of the average.
  const uint64_t allocsBefore = g_allocations.load();
  t_counting = true;
  for (int i = 0; i < 100; ++i) f.ncg->ConvertWithTline("A.B.X", &f.tlineMsg, f.tlineRid, nullptr);
  t_counting = false;
  const double allocs = (g_allocations.load() - allocsBefore) / 100.0;
  qmx::bench::runPaired(
      state, 100,
      [&] {
        f.ncg->ConvertWithTline("A.B.X", &f.tlineMsg, f.tlineRid, nullptr);
        benchmark::DoNotOptimize(f.ncgOut);
      },
      [&] { benchmark::DoNotOptimize(handParse(f.tlineBytes, base)); });
  state.counters["allocs_per_record"] = allocs;
  state.counters["vodad_bytes"] = f.ncg->UsedBytes();
}

// The fixed iteration and repetition counts become part of the run's name, as
// "/iterations:200/repeats:5". The names looked up in main have to change along with them.
BENCHMARK(BM_OcgVOdadToTlineVsHandFormat)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200)
    ->Repetitions(5);
BENCHMARK(BM_NcgTlineToVOdadVsHandParse)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200)
    ->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The thread is pinned before the benchmarks run, so the fixture, built on first use inside
  // them, is also set up after pinning.
  qmx::bench::pinThread(0);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  using qmx::bench::Figure;
  // Both figures come from the same run, where runPaired is given the converter first and the hand
  // loop second. A ratio above 1 means the converter took longer.
  qmx::bench::printRatio(
      reporter, "OCG VOdad to Tline text/hand-written formatting",
      Figure{"BM_OcgVOdadToTlineVsHandFormat/iterations:200/repeats:5", "subject_ns"},
      Figure{"BM_OcgVOdadToTlineVsHandFormat/iterations:200/repeats:5", "baseline_ns"});
  qmx::bench::printRatio(
      reporter, "NCG Tline to VOdad buffer/hand-written parsing",
      Figure{"BM_NcgTlineToVOdadVsHandParse/iterations:200/repeats:5", "subject_ns"},
      Figure{"BM_NcgTlineToVOdadVsHandParse/iterations:200/repeats:5", "baseline_ns"});
  return 0;
}
