// Feeds arbitrary Tline records to the Tline-to-VOdad converter of an
// activated cache: the record is inserted (kept as its LUME record), applied
// again as an update, and converted without item into an output area. The
// first byte picks the output limit and the switches. Each input runs twice,
// through the conversion plans and through the per-field conversion, and the
// two must leave the same buffers, codes, cached image and changes.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "bus/cache/NoxNCG.h"
#include "cache_fuzz_env.h"

using namespace qmx::nox;

namespace {

// Shared setup for both runs of an input. The constructor writes each dictionary as text to a
// temporary file, loads it and removes it at once. The field list file and the log stay on disk,
// since each cache is given the path of the first and the log object holds the path of the second.
struct NcgEnv {
  NcgEnv() {
    using cache_fuzz::writeTemp;
    // The field names and CLASS_ID numbers here tie this text to the two below: the Tline
    // dictionary repeats the ids from DSPLY_NAME on, and the QUOTE record lists the names. Sizes
    // differ on purpose between the forms, so ASK has 4 bytes here but a width of 15 in the Tline
    // text. A field added in one place has to be added in the others.
    const std::string lumePath =
        writeTemp("ncg_lume",
                  "MSG_TYPE { CLASS_ID 4001; DATA_TYPE 19; DATA_SIZE 2; }\n"
                  "REC_TYPE { CLASS_ID 4002; DATA_TYPE 19; DATA_SIZE 2; }\n"
                  "SEQ_NO { CLASS_ID 4003; DATA_TYPE 20; DATA_SIZE 4; }\n"
                  "REC_STATUS { CLASS_ID 4005; DATA_TYPE 19; DATA_SIZE 2; }\n"
                  "SYMBOL { CLASS_ID 10; DATA_TYPE 2; DATA_SIZE 12; }\n"
                  "SMAP_GROUP { CLASS_ID 11; DATA_TYPE 2; DATA_SIZE 8; }\n"
                  "TEXT_ENCODING { CLASS_ID 12; DATA_TYPE 11; DATA_SIZE 2; }\n"
                  "DSPLY_NAME { CLASS_ID 3; DATA_TYPE 2; DATA_SIZE 16; }\n"
                  "EXCH { CLASS_ID 4; DATA_TYPE 2; DATA_SIZE 3; }\n"
                  "LAST { CLASS_ID 6; DATA_TYPE 15; DATA_SIZE 8; }\n"
                  "PREV_LAST { CLASS_ID 7; DATA_TYPE 15; DATA_SIZE 8; }\n"
                  "TRD_DATE { CLASS_ID 16; DATA_TYPE 16; DATA_SIZE 8; }\n"
                  "TRD_TIME { CLASS_ID 18; DATA_TYPE 17; DATA_SIZE 9; }\n"
                  "BID { CLASS_ID 22; DATA_TYPE 8; DATA_SIZE 8; }\n"
                  "ASK { CLASS_ID 25; DATA_TYPE 8; DATA_SIZE 4; }\n"
                  "VOLUME { CLASS_ID 32; DATA_TYPE 1; DATA_SIZE 4; }\n"
                  "SMALL { CLASS_ID 40; DATA_TYPE 19; DATA_SIZE 1; }\n"
                  "TINY { CLASS_ID 41; DATA_TYPE 7; DATA_SIZE 1; }\n"
                  "BLOB { CLASS_ID 42; DATA_TYPE 11; DATA_SIZE 6; }\n"
                  "NEWS { CLASS_ID 70; DATA_TYPE 2; DATA_SIZE 10; IS_PARTIAL T; }\n"
                  "COUNT { CLASS_ID 33; DATA_TYPE 1; DATA_SIZE 4; }\n"
                  "SHORTN { CLASS_ID 34; DATA_TYPE 7; DATA_SIZE 2; }\n"
                  "UCOUNT { CLASS_ID 35; DATA_TYPE 19; DATA_SIZE 2; }\n"
                  "AVG { CLASS_ID 37; DATA_TYPE 15; DATA_SIZE 8; }\n");
    lume.ReadDataDictionary(lumePath.c_str());
    remove(lumePath.c_str());
    // LAST and PREV_LAST name each other in the column where the other fields have NULL. SYMBOL,
    // SMAP_GROUP and TEXT_ENCODING have no entry here, so they exist only on the LUME side.
    const std::string tlPath = writeTemp("ncg_tline",
                                         "DSPLY_NAME \"D\" 3 NULL ALPHANUMERIC 16\n"
                                         "EXCH \"E\" 4 NULL ENUMERATED 3 ( 3 )\n"
                                         "LAST \"L\" 6 PREV_LAST PRICE 17\n"
                                         "PREV_LAST \"P\" 7 LAST PRICE 17\n"
                                         "TRD_DATE \"TD\" 16 NULL DATE 11\n"
                                         "TRD_TIME \"TT\" 18 NULL TIME 5\n"
                                         "BID \"B\" 22 NULL PRICE 17\n"
                                         "ASK \"A\" 25 NULL INTEGER 15\n"
                                         "VOLUME \"V\" 32 NULL INTEGER 15\n"
                                         "SMALL \"S\" 40 NULL ALPHANUMERIC 5\n"
                                         "TINY \"T\" 41 NULL PRICE 17\n"
                                         "BLOB \"BL\" 42 NULL BINARY 8\n"
                                         "NEWS \"N\" 70 NULL ALPHANUMERIC 10\n"
                                         "COUNT \"C\" 33 NULL INTEGER 5\n"
                                         "SHORTN \"SN\" 34 NULL INTEGER 5\n"
                                         "UCOUNT \"UC\" 35 NULL INTEGER 5\n"
                                         "AVG \"AV\" 37 NULL INTEGER 5\n");
    // Field 4 has texts for the values 1 and 3 only, so a record with EXCH 2 brings a value that
    // the table does not list.
    const std::string enumPath = writeTemp("ncg_enum", "EXCH 4\n  1 \"NYS\"\n  3 \"NAS\"\n");
    tline.ReadTlineDictionary(tlPath.c_str(), enumPath.c_str());
    remove(tlPath.c_str());
    remove(enumPath.c_str());
    const std::string recPath = writeTemp(
        "ncg_records",
        "QUOTE { CLASS_ID 1; FIELDS { { FIELD_CLASS_NAME MSG_TYPE; } { FIELD_CLASS_NAME REC_TYPE; }"
        " { FIELD_CLASS_NAME SEQ_NO; } { FIELD_CLASS_NAME REC_STATUS; } { FIELD_CLASS_NAME SYMBOL; "
        "}"
        " { FIELD_CLASS_NAME SMAP_GROUP; } { FIELD_CLASS_NAME TEXT_ENCODING; }"
        " { FIELD_CLASS_NAME DSPLY_NAME; } { FIELD_CLASS_NAME EXCH; } { FIELD_CLASS_NAME LAST; }"
        " { FIELD_CLASS_NAME PREV_LAST; } { FIELD_CLASS_NAME TRD_DATE; }"
        " { FIELD_CLASS_NAME TRD_TIME; } { FIELD_CLASS_NAME BID; } { FIELD_CLASS_NAME ASK; }"
        " { FIELD_CLASS_NAME VOLUME; } { FIELD_CLASS_NAME SMALL; } { FIELD_CLASS_NAME TINY; }"
        " { FIELD_CLASS_NAME BLOB; } { FIELD_CLASS_NAME NEWS; } { FIELD_CLASS_NAME COUNT; }"
        " { FIELD_CLASS_NAME SHORTN; } { FIELD_CLASS_NAME UCOUNT; } { FIELD_CLASS_NAME AVG; } } "
        "}\n");
    records.ReadFile(recPath.c_str(), nullptr);
    remove(recPath.c_str());
    // Number 100 leads to the QUOTE record and has to match the SetDefaultFlistNo(100) call in
    // runOnce.
    flistPath = writeTemp("ncg_flist", "Q { FLIST 100; RECORD QUOTE; SECTOR EQ; GROUP LISTED; }\n");
    logPath = cache_fuzz::tempPath("ncg_log");
    log.SetLogFname(logPath.c_str());
    log.SetCheckTraces(1);
    log.TraceEnable("VERBOSE");
  }
  ~NcgEnv() {
    remove(logPath.c_str());
    remove(flistPath.c_str());
  }
  NoxDataDict lume;
  NoxTlineDict tline;
  NoxCfile records;
  NoxLog log;
  std::string flistPath;
  std::string logPath;
};

// Built on the first call and kept until the process ends, so the dictionaries are parsed once and
// both runs of an input read the same ones.
NcgEnv& env() {
  static NcgEnv* e = new NcgEnv;
  return *e;
}

}  // namespace

namespace {

// What one run leaves behind.
struct Result {
  // Stays false when the cache does not activate or the bytes do not unpack as a Tline record. Two
  // runs that both stop there compare equal, while a stop in only one of them counts as a
  // difference.
  bool ran = false;
  // A code is replaced only when its step runs, so update keeps -1 after a failed insert.
  int insert = -1, update = -1, convert = -1;
  // Filled with explicit lengths, so zero bytes inside the data take part in the comparison.
  std::string updateBuffer, convertBuffer, image, changes;
  // Compares every member. One added to the struct has to be added here too, or a difference in it
  // goes unnoticed.
  bool operator==(const Result& o) const {
    return ran == o.ran && insert == o.insert && update == o.update && convert == o.convert &&
           updateBuffer == o.updateBuffer && convertBuffer == o.convertBuffer && image == o.image &&
           changes == o.changes;
  }
};

// Performs one full pass with a fresh cache, so nothing stored by the first run reaches the
// second. The caller guarantees at least two bytes: the mode byte and one byte of message.
Result runOnce(const uint8_t* data, size_t size, bool plans) {
  NcgEnv& e = env();
  Result r;
  // Bits 0 to 4 are switches, bits 5 and 6 pick the output limit and bit 7 is ignored. With 0x45,
  // bits 0 and 2 are set, so delta fields and date conversion are on, and (0x45 >> 5) & 3 is 2,
  // which gives a 200-byte output.
  const uint8_t mode = data[0];
  NoxCache cache(0, &e.log, nullptr, nullptr);
  cache.SetDataDictionary(&e.lume);
  cache.SetTlineDictionary(&e.tline);
  cache.SetMsgsHashSize(31);
  cache.SetFidsHashSize(101);
  cache.SetKeepDeltaFids(1);
  cache.SetSetDeltaFids(mode & 1);
  cache.SetDeltaProcessing((mode >> 1) & 1);
  cache.SetOstrFlistFile(e.flistPath.c_str());
  cache.SetOstrFieldFile("");
  auto* ncg = new NoxNCG(&cache);
  // The only setting that differs between the two runs, so a mismatch points at the choice of
  // conversion path.
  ncg->UsePlans(plans);
  if (mode & 4) ncg->EnableDateConversion();
  if (mode & 8) ncg->DisableExpandEnum();
  if (mode & 16) ncg->EnableSeqNoFromData();
  ncg->SetDefaultFlistNo(100);
  if (!cache.Activate(0, &e.records).ok()) return r;
  // Exact-size buffers, so that any write past the limit shows.
  static const uint32_t kLimits[4] = {23, 40, 200, 16000};
  // The vector starts zero-filled, so both runs begin with identical output bytes.
  std::vector<char> out(kLimits[(mode >> 5) & 3]);
  // Captures by reference and reads the count at the moment of the call, so it has to be called
  // right after the step whose output is wanted.
  auto used = [&] { return std::string(out.data(), ncg->UsedBytes()); };

  // Each run unpacks its own writable copy, so a change made to the bytes in one run cannot leak
  // into the other. It is declared before the message and therefore outlives it.
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  NoxMsg m;
  m.AttachTlineDictionary(&e.tline);
  m.given_length = static_cast<uint32_t>(bytes.size());
  // Messages that unpack in another format are dropped here, because ConvertWithTline below is
  // meant for Tline records alone.
  if (!m.UnPack(nullptr, nullptr, &bytes[0]).ok() || m.format != NOXMSG_FMT_TLINE) return r;
  r.ran = true;
  NoxCacheMsg item;
  r.insert = cache.Insert("A.B.FUZZ", &m, &item).errCode;
  // The update needs a stored item, so it is skipped after a failed insert; the conversion further
  // down runs either way.
  if (r.insert == 0) {
    NoxMsg changes;
    ncg->SetOutputArea(out.data(), static_cast<uint32_t>(out.size()));
    r.update = item.Update(&m, &changes).errCode;
    r.updateBuffer = used();
    // Taken after the update, so the image shows the effect of the insert and the update together.
    r.image.assign(item.data_start, item.data_size);
    char* packed = changes.Packed();
    // Without packed changes the string stays empty, which still differs from a run that produced
    // some.
    if (packed != nullptr) r.changes.assign(packed, changes.PackSize(nullptr));
  }
  // Set again because the call above is skipped when the insert fails, and because the conversion
  // should start with the whole area after an update.
  ncg->SetOutputArea(out.data(), static_cast<uint32_t>(out.size()));
  r.convert = ncg->ConvertWithTline("A.B.FUZZ", &m, nullptr, nullptr).errCode;
  r.convertBuffer = used();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The upper limit counts the mode byte, so a record has at most 4095 bytes.
  if (size < 2 || size > 4096) return 0;
  const Result plan = runOnce(data, size, true);
  const Result general = runOnce(data, size, false);
  // The trap ends the process, which makes the fuzzer report the input as a crash even though no
  // memory error took place.
  if (!(plan == general)) __builtin_trap();
  return 0;
}
