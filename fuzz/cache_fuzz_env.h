// The sample dictionaries and LUME record file of the bus cache's fuzz
// targets, written to temporary files once per process, and a cache made
// the way the LUME3 engine makes it (small hashes so that each input can
// have fresh caches).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "bus/cache/NoxCache.h"
#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/runtime/NoxLog.h"
#include "busmsg/tline/TlineDict.h"

namespace cache_fuzz {

using namespace qmx::nox;

// An unset or empty TMPDIR falls back to /tmp. The process id keeps parallel fuzzers apart, as in
// /tmp/cache_fuzz_1234_lume, but the same name within one process gives the same path again.
inline std::string tempPath(const char* what) {
  const char* dir = getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/cache_fuzz_" + std::to_string(getpid()) + "_" +
         what;
}

// Earlier contents are replaced, and the text is written by size, so NUL bytes inside it are kept.
// The path is returned even if the file could not be opened.
inline std::string writeTemp(const char* what, const std::string& text) {
  const std::string path = tempPath(what);
  FILE* f = fopen(path.c_str(), "w");
  if (f != nullptr) {
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  return path;
}

struct Env {
  Env() {
    // These names are the ones the record file below refers to, so a field renamed here must be
    // renamed there as well.
    const std::string lumePath =
        writeTemp("lume",
                  "MSG_TYPE { CLASS_ID 4001; DATA_TYPE 19; DATA_SIZE 2; }\n"
                  "REC_TYPE { CLASS_ID 4002; DATA_TYPE 19; DATA_SIZE 2; }\n"
                  "SEQ_NO { CLASS_ID 4003; DATA_TYPE 20; DATA_SIZE 4; }\n"
                  "DSPLY_NAME { CLASS_ID 3; DATA_TYPE 2; DATA_SIZE 16; }\n"
                  "LAST { CLASS_ID 6; DATA_TYPE 15; DATA_SIZE 8; }\n"
                  "BID { CLASS_ID 22; DATA_TYPE 8; DATA_SIZE 8; }\n"
                  "ASK { CLASS_ID 25; DATA_TYPE 8; DATA_SIZE 4; }\n"
                  "VOLUME { CLASS_ID 32; DATA_TYPE 1; DATA_SIZE 4; }\n"
                  "NEWS_TEXT { CLASS_ID 70; DATA_TYPE 2; DATA_SIZE 40; IS_PARTIAL T; }\n"
                  "HALTED { CLASS_ID 80; DATA_TYPE 3; DATA_SIZE 1; }\n"
                  "CODE { CLASS_ID 90; DATA_TYPE 16; DATA_SIZE 4; }\n");
    lume.ReadDataDictionary(lumePath.c_str());
    // Each input file is removed as soon as it has been read, so the dictionaries live on only in
    // memory.
    remove(lumePath.c_str());
    // Fields shared with the LUME dictionary keep their numbers, such as BID 22 and ASK 25. The
    // fourth column links LAST to PREV_LAST, PREV_LAST to PREV_PREV and that back to LAST, which
    // forms a ring, and ADJ_CLOSE has a negative number.
    const std::string tlPath = writeTemp("tline",
                                         "PROD_PERM \"P\" 1 NULL INTEGER 5\n"
                                         "DSPLY_NAME \"D\" 3 NULL ALPHANUMERIC 16\n"
                                         "EXCHANGE \"E\" 4 NULL ENUMERATED 3 ( 3 )\n"
                                         "LAST \"L\" 6 PREV_LAST PRICE 17\n"
                                         "PREV_LAST \"PL\" 7 PREV_PREV PRICE 17\n"
                                         "PREV_PREV \"PP\" 8 LAST PRICE 17\n"
                                         "TRADE_DATE \"TD\" 16 NULL DATE 11\n"
                                         "BID \"B\" 22 NULL PRICE 17\n"
                                         "ASK \"A\" 25 NULL PRICE 17\n"
                                         "VOLUME \"V\" 32 NULL INTEGER 15\n"
                                         "BLOB \"BL\" 40 NULL BINARY 8\n"
                                         "ADJ_CLOSE \"AC\" -2 NULL PRICE 17\n");
    const std::string enumPath = writeTemp("enum", "EXCHANGE 4\n  0 \"NYS\"\n  1 \"LSE\"\n");
    // One call reads both files, so neither may be removed before it returns. The enum file's
    // EXCHANGE 4 matches the field of that name and number above.
    tline.ReadTlineDictionary(tlPath.c_str(), enumPath.c_str());
    remove(tlPath.c_str());
    remove(enumPath.c_str());
    const std::string recPath =
        writeTemp("records",
                  "QUOTE { CLASS_ID 1; FIELDS { { FIELD_CLASS_NAME MSG_TYPE; } "
                  "{ FIELD_CLASS_NAME REC_TYPE; } { FIELD_CLASS_NAME SEQ_NO; } "
                  "{ FIELD_CLASS_NAME DSPLY_NAME; } { FIELD_CLASS_NAME BID; } "
                  "{ FIELD_CLASS_NAME ASK; } { FIELD_CLASS_NAME CODE; } } }\n"
                  "TRADE { CLASS_ID 2; FIELDS { { FIELD_CLASS_NAME MSG_TYPE; } "
                  "{ FIELD_CLASS_NAME REC_TYPE; } { FIELD_CLASS_NAME LAST; } "
                  "{ FIELD_CLASS_NAME VOLUME; } { FIELD_CLASS_NAME HALTED; } "
                  "{ FIELD_CLASS_NAME NEWS_TEXT; } } }\n");
    records.ReadFile(recPath.c_str(), nullptr);
    remove(recPath.c_str());
    logPath = tempPath("log");
    log.SetLogFname(logPath.c_str());
    log.SetCheckTraces(1);
    log.TraceEnable("VERBOSE");
  }
  ~Env() { remove(logPath.c_str()); }

  // A fresh, activated cache; the caller deletes it.
  NoxCache* make(uint8_t asString, uint8_t deltaProcessing, uint8_t perItem = 1) {
    // The cache is given the addresses of this object's log and dictionaries, so it must not be
    // used after the Env is gone.
    auto* c = new NoxCache(4, &log, nullptr, nullptr);
    c->SetDataDictionary(&lume);
    c->SetTlineDictionary(&tline);
    c->SetMsgsHashSize(31);
    c->SetFidsHashSize(101);
    c->SetKeepDeltaFids(1);
    c->SetDeltaProcessing(deltaProcessing);
    c->SetTlineAsString(asString);
    c->SetPerItemTemplates(perItem);
    c->SetMaxMessageSize(1 << 20);
    // Activation comes after all the settings, as it does in the fuzz targets that set up a cache
    // themselves.
    c->Activate(0, &records);
    return c;
  }

  // These are filled once by the constructor and then shared by address, so a change made to them
  // during one input would still be there for the next.
  NoxDataDict lume;
  NoxTlineDict tline;
  NoxCfile records;
  NoxLog log;
  std::string logPath;
};

inline Env& env() {
  // The object is built on first use and never deleted, so it stays valid for whatever still runs
  // while the process exits.
  static Env* e = new Env;
  return *e;
}

}  // namespace cache_fuzz
