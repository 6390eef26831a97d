// Feeds arbitrary bytes to the bus cache's readers of outside files: the
// LUME record file, the field-list file and the field file. The input is
// split at its first two NUL bytes into the three files, which a cache then
// activates with (static Tline templates on, so the templates are built from
// whatever the files define), and the registry is listed.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "cache_fuzz_env.h"

using namespace cache_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const size_t a = all.find('\0');
  const size_t b = a == std::string::npos ? std::string::npos : all.find('\0', a + 1);
  const std::string records = all.substr(0, a);
  const std::string flist =
      a == std::string::npos
          ? ""
          : all.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  const std::string fields = b == std::string::npos ? "" : all.substr(b + 1);
  const std::string recPath = writeTemp("fz_records", records);
  const std::string flistPath = writeTemp("fz_flist", flist);
  const std::string fieldPath = writeTemp("fz_fields", fields);
  NoxCfile rec;
  rec.ReadFile(recPath.c_str(), nullptr);
  for (uint8_t multi : {0, 1}) {
    NoxCache c(4, &env().log, nullptr, nullptr);
    c.SetDataDictionary(&env().lume);
    c.SetTlineDictionary(&env().tline);
    c.SetMsgsHashSize(31);
    c.SetKeepDeltaFids(1);
    c.SetStaticTlineTemplate(1);
    c.SetAllowMultipleMaps(multi);
    c.SetOstrFlistFile(flistPath.c_str());
    c.SetOstrFieldFile(fieldPath.c_str());
    c.Activate(0, &rec);
    c.flist->Info(&c, 1, 1);
    char text[512];
    uint32_t length = sizeof text;
    for (uint32_t i = 0; i < c.flist->count; ++i)
      c.flist->BuildTLineFromLUME(&c, c.flist->entries[i].rec_type, c.flist->entries[i].flist, text,
                                  length, 1);
  }
  remove(recPath.c_str());
  remove(flistPath.c_str());
  remove(fieldPath.c_str());
  return 0;
}
