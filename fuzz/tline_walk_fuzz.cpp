// Feeds arbitrary bytes to the Tline checker and walker as a received
// record: the checks at every level, header recognition, every field decoded
// with and without values (prices, integers, enumerations, partial updates),
// the cursorless step and the name comparison at every field position.
//
// Input byte 0: bit 0 expands enumerations, bit 1 walks names only; the
// rest is the record (made to end with FS so the walker accepts it).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxPrint.h"
#include "busmsg/tline/TlineDict.h"
#include "busmsg/tline/TlineValidate.h"
#include "busmsg/tline/TlineWalk.h"

using namespace qmx::nox;

namespace {

class QuietReporter : public ValidateReporter {
 public:
  void Info(const char*, const ValidateDetail*) override {}
  uint8_t Warning(const char*, const ValidateDetail*) override { return 0; }
  void Error(const char*, const ValidateDetail*) override {}
};

NoxTlineDict* dictionary() {
  static NoxTlineDict* dict = [] {
    const char* dir = getenv("TMPDIR");
    std::string base =
        std::string(dir && *dir ? dir : "/tmp") + "/tline_walk_fuzz_" + std::to_string(getpid());
    std::string fields = base + "_fields";
    std::string enums = base + "_enums";
    FILE* f = fopen(fields.c_str(), "w");
    fputs(
        "INT4 \"I\" 1 NULL INTEGER 5\n"
        "INT8 \"I8\" 2 NULL INTEGER 12\n"
        "PRICE \"P\" 3 NULL PRICE 17\n"
        "TEXT \"T\" 4 NULL ALPHANUMERIC 16\n"
        "ENUM \"E\" 5 NULL ENUMERATED 3\n"
        "DAY \"D\" 6 NULL DATE 11\n"
        "BYTES \"B\" 7 NULL BINARY 8\n"
        "WIDE \"W\" 8 NULL ALPHANUMERIC 300\n"
        "NEG \"N\" -2 PRICE PRICE 17\n",
        f);
    fclose(f);
    f = fopen(enums.c_str(), "w");
    fputs("ENUM 5\n  0 \"zero\"\n  1 \"one\"\n  7 #414243#\n", f);
    fclose(f);
    auto* d = new NoxTlineDict;
    d->SetReadInt64TlineDictionary(1);
    d->ReadTlineDictionary(fields.c_str(), enums.c_str());
    remove(fields.c_str());
    remove(enums.c_str());
    return d;
  }();
  return dict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* devnull = fopen("/dev/null", "w");
  NoxOutput.outFile = devnull;
  NoxOutput.errFile = devnull;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  // Exactly sized, so the sanitizer sees any read past the record.
  std::vector<unsigned char> record(data + 1, data + size);
  record.push_back(0x1C);

  // The checker at every level, on the same bytes (and once on the bytes
  // as given, which need not end with FS).
  QuietReporter quiet;
  std::vector<unsigned char> raw(data + 1, data + size);
  if (!raw.empty())
    ValidateTlineBuffer(reinterpret_cast<char*>(raw.data()), static_cast<uint32_t>(raw.size()), 3,
                        &quiet, nullptr, dictionary());
  for (int level = 1; level <= 3; ++level)
    ValidateTlineBuffer(reinterpret_cast<char*>(record.data()),
                        static_cast<uint32_t>(record.size()), level, &quiet, nullptr, dictionary());

  NoxMsg msg;
  msg.AttachTlineDictionary(dictionary());
  msg.SetInstanceEnumExpansion(flags & 1);
  msg.given_length = static_cast<uint32_t>(record.size());
  unsigned char* end = nullptr;
  if (NoxMsgP::DecodeTlineMsg(&msg, record.data(), end) != 0) abort();

  NoxField f;
  f.names_only = (flags & 2) ? 1 : 0;
  auto* stop = reinterpret_cast<unsigned char*>(msg.end);
  unsigned char* pos = NoxMsgP::FirstTlineField(&msg, reinterpret_cast<unsigned char*>(msg.start));
  size_t steps = 0;
  while (pos != nullptr && pos < stop) {
    if (++steps > record.size() + 1) abort();  // every step moves forward
    f.msg = &msg;
    NoxMsgP::TlineWalkNameCmp(&msg, reinterpret_cast<char*>(pos), "TEXT", 5);
    unsigned char* next = nullptr;
    if (NoxMsgP::TlineFieldDecode(&msg, &f, pos, next) != 0) break;
    if (next <= pos || next > stop) abort();
    // Touch what the cursor hands out.
    volatile size_t sum = 0;
    if ((f.value.type == NOXMSG_STRING || f.value.type == NOXMSG_OPAQUE ||
         f.value.type == NOXMSG_PARTIAL) &&
        f.value.val.ptr != nullptr && !f.names_only)
      for (uint32_t i = 0; i < f.value.size; ++i) sum = sum + f.value.val.ptr[i];
    (void)sum;
    f.LongName();
    pos = next;
  }

  // The cursorless step over the same record.
  msg.tline_entry = nullptr;
  steps = 0;
  for (unsigned char* p =
           NoxMsgP::FirstTlineField(&msg, reinterpret_cast<unsigned char*>(msg.start));
       p != nullptr && p < stop; p = NoxMsgP::NextTlineField(&msg, p))
    if (++steps > record.size() + 1) abort();
  return 0;
}
