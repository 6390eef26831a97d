// Helpers of the cache tests: the sample dictionaries of etc/ loaded into
// private dictionary handles, a log written to a temporary file, and a cache
// configured the way its one caller (the LUME3 subscription engine) does:
// user data of 4 bytes, keep-delta-fids on and the five other options.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bus/cache/NoxCache.h"
#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/runtime/NoxLog.h"
#include "busmsg/tline/TlineDict.h"
#include "support/TempDir.h"

using namespace qmx::nox;

namespace cache_test {

inline std::string etc(const char* name) { return std::string(QMX_SOURCE_DIR) + "/etc/" + name; }

// Options the LUME3 engine sets before activation.
struct EngineOptions {
  uint8_t deltaProcessing = 0;
  uint8_t recTypeAsCached = 0;
  uint8_t kform = 0;
  uint8_t tlineAsString = 1;
  uint8_t tlineWithFlist = 1;
};

class CacheEnv {
 public:
  CacheEnv() {
    logPath_ = tmp.file("cache.log");
    log.SetLogFname(logPath_.c_str());
    log.SetUseLeader(0);
    log.SetCheckTraces(1);
    log.TraceEnable("VERBOSE");
    EXPECT_EQ(lume.ReadDataDictionary(etc("wqt_fields.cf").c_str()), NoxMsg_OK);
    EXPECT_EQ(tline.ReadTlineDictionary(etc("appendix_a").c_str(), etc("enumtype.def").c_str()),
              NoxMsg_OK);
    EXPECT_TRUE(records.ReadFile(etc("wqt_records.cf").c_str(), nullptr));
  }

  // A cache as the engine makes it, with the sample dictionaries.
  NoxCache* make(const EngineOptions& o = EngineOptions()) {
    auto* c = new NoxCache(4, &log, nullptr, nullptr);
    caches_.emplace_back(c);
    c->SetDataDictionary(&lume);
    c->SetTlineDictionary(&tline);
    c->SetKeepDeltaFids(1);
    c->SetDeltaProcessing(o.deltaProcessing);
    c->SetRecTypeAsCached(o.recTypeAsCached);
    c->AllowKFormExtraction(o.kform);
    c->SetTlineAsString(o.tlineAsString);
    c->SetTlineWithFlist(o.tlineWithFlist);
    return c;
  }

  // All log text written so far; clears it when asked.
  std::string logText() {
    std::fflush(log.stream());
    // The log indents continuation lines by one blank; take it out so that
    // texts compare as the cache wrote them.
    std::string t = qmx::test::TempDir::read(logPath_);
    for (size_t at = t.find("\n "); at != std::string::npos; at = t.find("\n ", at + 1))
      t.erase(at + 1, 1);
    return t;
  }
  bool logHas(const std::string& text) { return logText().find(text) != std::string::npos; }
  void clearLog() {
    log.SetLogFname("");
    std::remove(logPath_.c_str());
    log.SetLogFname(logPath_.c_str());
  }

  qmx::test::TempDir tmp;
  NoxLog log;
  NoxDataDict lume;
  NoxTlineDict tline;
  NoxCfile records;

 private:
  std::string logPath_;
  std::vector<std::unique_ptr<NoxCache>> caches_;
};

// A received message from raw bytes (the bytes stay the caller's).
inline void unpack(NoxMsg& m, std::string& bytes) {
  m.given_length = static_cast<uint32_t>(bytes.size());
  ASSERT_EQ(m.UnPack(nullptr, nullptr, &bytes[0]).errCode, 0);
}

// Tline record text: "FS type US XX GS name US flist US 0" then fields.
inline std::string tlineRecord(int type, const std::string& name, int flist,
                               const std::vector<std::pair<int, std::string>>& fields) {
  std::string s = "\x1c" + std::to_string(type) + "\x1fXX\x1d" + name;
  if (type == 340)
    s += "\x1f" + std::to_string(flist) + "\x1f" + "0";
  else
    s += "\x1f" + std::string("0");
  for (const auto& f : fields) s += "\x1e" + std::to_string(f.first) + "\x1f" + f.second;
  s += "\x1c";
  return s;
}

}  // namespace cache_test
