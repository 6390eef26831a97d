// Feeds arbitrary bytes to the LUME data dictionary loader as a received
// dictionary message, then looks up, prints and packs again whatever loaded.
#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxPrint.h"

using namespace qmx::nox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* devnull = fopen("/dev/null", "w");
  NoxOutput.outFile = devnull;
  NoxOutput.errFile = devnull;
  // Exactly sized, so the sanitizer sees any read past the message.
  std::vector<char> buf(data, data + size);
  if (buf.empty()) return 0;
  NoxMsg msg;
  msg.given_length = static_cast<uint32_t>(buf.size());
  if (!msg.UnPack(nullptr, nullptr, buf.data()).ok()) return 0;

  NoxDataDict dict;
  if (dict.UnPackDataDictionary(&msg) != NoxMsg_OK) return 0;
  dict.PrintDataDictionary(devnull);
  NoxMsg_dict* entries = nullptr;
  uint16_t highest = 0;
  if (dict.GetDataDictionary(entries, highest) == NoxMsg_OK) {
    for (uint32_t fid = 0; fid <= highest; ++fid) {
      NoxMsg_dict* e = dict.Fid2Dict(fid);
      if (e != nullptr && e->name != nullptr) dict.Fname2Dict(e->name);
    }
  }
  NoxMsg again;
  dict.PackDataDictionary(&again);
  return 0;
}
