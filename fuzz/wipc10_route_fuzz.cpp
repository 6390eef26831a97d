// Feeds arbitrary bytes to the route-file reader as a file. The first byte
// picks which settings the caller fixed; the rest is the file.
#include <stdio.h>

#include <cstdint>
#include <cstdlib>

#include "ipc/wipc10/wipc10Internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  wipc10::RouteQuery q{"svc", "q", "me", {}};
  q.flags.wait_given = data[0] & 1;
  q.flags.renegotiate_given = (data[0] >> 1) & 1;
  q.flags.bandwidth_requested = (data[0] >> 2) & 1;
  if (size == 1) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "r");
  if (!f) return 0;
  wipc10::RouteResult res;
  wipc10::parseRoutes(f, q, &res);
  fclose(f);
  if (res.hosts.size() > wipc10::kMaxHosts) abort();
  for (const std::string& h : res.hosts)
    if (h.empty() || h.size() > wipc10::kNameMax) abort();
  return 0;
}
