// Feeds arbitrary received messages (VOdad records, native messages) to
// the converter to Tline records of an activated cache: the message is
// inserted (stored as Tline through the converter), applied again as an
// update and converted into record text without item. The first byte picks
// the storage form, the output size and the switches.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "bus/cache/NoxOCG.h"
#include "cache_fuzz_env.h"

using namespace qmx::nox;

namespace {

// Holds the dictionaries, record classes and log that all inputs share. The files that are parsed
// here are removed straight after loading, while the field list file stays because every new cache
// is given its path.
struct OcgEnv {
  OcgEnv() {
    using cache_fuzz::writeTemp;
    // LAST and PREV_LAST have different data types here although both are PRICE in the Tline text.
    // LONGTXT takes up to 240 bytes, so a single value of full length nearly fills the smaller
    // 260-byte output used below.
    const std::string lumePath =
        writeTemp("ocg_lume",
                  "MSG_TYPE { CLASS_ID 4001; DATA_TYPE 19; DATA_SIZE 2; }\n"
                  "REC_TYPE { CLASS_ID 4002; DATA_TYPE 19; DATA_SIZE 2; }\n"
                  "SEQ_NO { CLASS_ID 4003; DATA_TYPE 20; DATA_SIZE 4; }\n"
                  "REC_STATUS { CLASS_ID 4005; DATA_TYPE 19; DATA_SIZE 2; }\n"
                  "DSPLY_NAME { CLASS_ID 3; DATA_TYPE 2; DATA_SIZE 16; }\n"
                  "EXCH { CLASS_ID 4; DATA_TYPE 2; DATA_SIZE 3; }\n"
                  "LAST { CLASS_ID 6; DATA_TYPE 15; DATA_SIZE 8; }\n"
                  "PREV_LAST { CLASS_ID 7; DATA_TYPE 8; DATA_SIZE 8; }\n"
                  "TRD_DATE { CLASS_ID 16; DATA_TYPE 16; DATA_SIZE 11; }\n"
                  "TRD_TIME { CLASS_ID 18; DATA_TYPE 17; DATA_SIZE 8; }\n"
                  "BID { CLASS_ID 22; DATA_TYPE 8; DATA_SIZE 8; }\n"
                  "ASK { CLASS_ID 25; DATA_TYPE 8; DATA_SIZE 4; }\n"
                  "VOLUME { CLASS_ID 32; DATA_TYPE 1; DATA_SIZE 4; }\n"
                  "BIG { CLASS_ID 33; DATA_TYPE 20; DATA_SIZE 4; }\n"
                  "HALTED { CLASS_ID 34; DATA_TYPE 3; DATA_SIZE 1; }\n"
                  "BLOB { CLASS_ID 42; DATA_TYPE 11; DATA_SIZE 8; }\n"
                  "NEWS { CLASS_ID 70; DATA_TYPE 2; DATA_SIZE 10; IS_PARTIAL T; }\n"
                  "LONGTXT { CLASS_ID 90; DATA_TYPE 2; DATA_SIZE 240; }\n");
    lume.ReadDataDictionary(lumePath.c_str());
    remove(lumePath.c_str());
    const std::string tlPath = writeTemp("ocg_tline",
                                         "DSPLY_NAME \"D\" 3 NULL ALPHANUMERIC 16\n"
                                         "EXCH \"E\" 4 NULL ENUMERATED 3 ( 3 )\n"
                                         "LAST \"L\" 6 PREV_LAST PRICE 17\n"
                                         "PREV_LAST \"P\" 7 LAST PRICE 17\n"
                                         "TRD_DATE \"TD\" 16 NULL DATE 11\n"
                                         "TRD_TIME \"TT\" 18 NULL TIME 5\n"
                                         "BID \"B\" 22 NULL PRICE 17\n"
                                         "ASK \"A\" 25 NULL INTEGER 15\n"
                                         "VOLUME \"V\" 32 NULL INTEGER 15\n"
                                         "BIG \"BG\" 33 NULL INTEGER 15\n"
                                         "HALTED \"H\" 34 NULL ALPHANUMERIC 2\n"
                                         "BLOB \"BL\" 42 NULL BINARY 8\n"
                                         "NEWS \"N\" 70 NULL ALPHANUMERIC 10\n"
                                         "LONGTXT \"LT\" 90 NULL ALPHANUMERIC 240\n");
    const std::string enumPath = writeTemp("ocg_enum", "EXCH 4\n  1 \"NYS\"\n  3 \"NAS\"\n");
    tline.ReadTlineDictionary(tlPath.c_str(), enumPath.c_str());
    remove(tlPath.c_str());
    remove(enumPath.c_str());
    // Two classes are defined, so a received record can name either. OTHER has only four fields,
    // all of them also in QUOTE, and the field list file below refers to QUOTE alone.
    const std::string recPath = writeTemp(
        "ocg_records",
        "QUOTE { CLASS_ID 1; FIELDS { { FIELD_CLASS_NAME MSG_TYPE; } { FIELD_CLASS_NAME REC_TYPE; }"
        " { FIELD_CLASS_NAME SEQ_NO; } { FIELD_CLASS_NAME REC_STATUS; }"
        " { FIELD_CLASS_NAME DSPLY_NAME; } { FIELD_CLASS_NAME EXCH; } { FIELD_CLASS_NAME LAST; }"
        " { FIELD_CLASS_NAME PREV_LAST; } { FIELD_CLASS_NAME TRD_DATE; }"
        " { FIELD_CLASS_NAME TRD_TIME; } { FIELD_CLASS_NAME BID; } { FIELD_CLASS_NAME ASK; }"
        " { FIELD_CLASS_NAME VOLUME; } { FIELD_CLASS_NAME BIG; } { FIELD_CLASS_NAME HALTED; }"
        " { FIELD_CLASS_NAME BLOB; } { FIELD_CLASS_NAME NEWS; } { FIELD_CLASS_NAME LONGTXT; } } }\n"
        "OTHER { CLASS_ID 2; FIELDS { { FIELD_CLASS_NAME MSG_TYPE; } { FIELD_CLASS_NAME REC_TYPE; }"
        " { FIELD_CLASS_NAME BID; } { FIELD_CLASS_NAME HALTED; } } }\n");
    records.ReadFile(recPath.c_str(), nullptr);
    remove(recPath.c_str());
    flistPath = writeTemp("ocg_flist", "Q { FLIST 100; RECORD QUOTE; SECTOR EQ; GROUP LISTED; }\n");
    logPath = cache_fuzz::tempPath("ocg_log");
    log.SetLogFname(logPath.c_str());
    log.SetCheckTraces(1);
    log.TraceEnable("VERBOSE");
  }
  ~OcgEnv() {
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

// Created on first use and kept for the life of the process; only the cache and the converter are
// made anew for each input.
OcgEnv& env() {
  static OcgEnv* e = new OcgEnv;
  return *e;
}

}  // namespace

// Return codes of the insert, update and conversion are not compared with anything. The harness
// relies on crashes and on memory checks around the exact-size output.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  OcgEnv& e = env();
  // Each of the eight bits is one switch. With 0x84, bit 2 selects the string form of storage and
  // bit 7 the 260-byte output, while delta handling, ripple settings, time conversion and full row
  // update stay off.
  const uint8_t mode = data[0];
  NoxCache cache(0, &e.log, nullptr, nullptr);
  cache.SetDataDictionary(&e.lume);
  cache.SetTlineDictionary(&e.tline);
  cache.SetMsgsHashSize(31);
  cache.SetFidsHashSize(101);
  cache.SetKeepDeltaFids(1);
  cache.SetSetDeltaFids(mode & 1);
  cache.SetDeltaProcessing((mode >> 1) & 1);
  cache.SetTlineAsString((mode >> 2) & 1);
  // One mebibyte is far above the 8192-byte input cap, so the length of the input itself does not
  // reach this limit.
  cache.SetMaxMessageSize(1 << 20);
  cache.SetOstrFlistFile(e.flistPath.c_str());
  cache.SetOstrFieldFile("");
  auto* ocg = new NoxOCG(&cache);
  ocg->SetNoRippleFields((mode >> 3) & 1);
  ocg->SetAllowSelfDescRipple((mode >> 4) & 1);
  ocg->time_conversion = (mode >> 5) & 1;
  if (mode & 0x40) ocg->SetFullRowUpdate(1);
  if (!cache.Activate(0, &e.records).ok()) return 0;
  // Exact-size output, so that any write past it shows.
  std::vector<char> out((mode & 0x80) ? 260 : 4000);
  // The output is set before Insert because storing the item already goes through the converter.
  ocg->SetOutputBuffer(out.data(), static_cast<int>(out.size()), 8);

  // A writable copy, since UnPack takes a non-const pointer. It is declared before the message so
  // that it is destroyed after it.
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  NoxMsg m;
  // Both dictionaries are attached before unpacking, because the format is known only once UnPack
  // has looked at the bytes.
  m.AttachDataDictionary(&e.lume);
  m.AttachTlineDictionary(&e.tline);
  m.given_length = static_cast<uint32_t>(bytes.size());
  if (!m.UnPack(nullptr, nullptr, &bytes[0]).ok()) return 0;
  NoxCacheMsg item;
  // Only a stored item can be updated. After a refused insert the code goes straight on to the
  // conversion without item.
  if (cache.Insert("A.B.FUZZ", &m, &item).ok()) {
    // Same buffer and size as before, but the last argument is 1 for the update where the insert
    // and the final conversion use 8.
    ocg->SetOutputBuffer(out.data(), static_cast<int>(out.size()), 1);
    NoxMsg changes;
    item.Update(&m, &changes);
  }
  // Puts back the value 8 that the update branch replaced, so the conversion gets the same
  // settings whether or not an update ran.
  ocg->SetOutputBuffer(out.data(), static_cast<int>(out.size()), 8);
  // VOdad records have their own entry point. Every other format that unpacked, Tline included,
  // takes the general one.
  if (m.format == NOXMSG_FMT_VODAD)
    ocg->ConvertWithVOdad("A.B.FUZZ", &m, nullptr, nullptr);
  else
    ocg->ConvertWithAnyNoxMsg("A.B.FUZZ", &m, nullptr);
  return 0;
}
