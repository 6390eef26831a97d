// Fuzzes the concentrator reply walker: the input is unpacked as a reply and
// every entry of its "DATA" is decoded (record entries unpacked, names with
// status and substatus, unsigned entries, text entries, tags from hints),
// touching every output.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bus/sessions/NoxDovSock.h"
#include "busmsg/msg/NoxMsg.h"

using namespace qmx::nox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  std::vector<char> bytes(data, data + size);
  NoxMsg reply;
  reply.given_length = static_cast<uint32_t>(size);
  if (!reply.UnPack(nullptr, nullptr, bytes.data()).ok()) return 0;
  NoxDovReply r;
  volatile size_t sink = 0;
  int entries = 0;
  for (NoxErr e = r.First(&reply); e.ok() && entries < 100000; e = r.Next(), entries++) {
    sink = sink + strlen(r.subject) + strlen(r.text) + r.status + r.substatus + r.tag;
    if (r.version) sink = sink + strlen(r.version);
    if (r.data) {
      const char* d = static_cast<const char*>(r.data);
      if (d < bytes.data() || d + r.length > bytes.data() + bytes.size()) abort();
      sink = sink + static_cast<unsigned char>(d[r.length - 1]);
    }
    if (r.record) {
      NoxField f;
      for (NoxErr x = f.First(r.record); x.ok(); x = f.Next()) sink = sink + f.value.size;
    }
    (void)r.Tag();
  }
  (void)sink;
  return 0;
}
