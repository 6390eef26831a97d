// Fuzzes the discovery datagram reader with arbitrary datagrams, and the
// server list they maintain: the input is cut into datagrams (a length byte
// each) applied in turn to one discovery list, which must hold only live,
// distinct (port, host) pairs.
#include <stdint.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <utility>

#include "bus/sessions/NoxDovDisc.h"
#include "bus/sessions/NoxDovWire.h"

using namespace qmx::nox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DiscThread* list = new DiscThread(0, 1, nullptr, 0, 0, nullptr);
  // A fresh list each run: drop what the previous input left.
  for (const NoxDiscServer& s : list->Servers()) {
    char buf[kNoxDiscDatagramMax];
    int n = noxdisc_BuildAnnouncement(buf, sizeof buf, s.host.c_str(),
                                      static_cast<uint32_t>(s.port), false);
    if (n > 0) list->Apply(buf, static_cast<size_t>(n));
  }
  size_t at = 0;
  while (at < size) {
    size_t n = data[at++];
    if (n > size - at) n = size - at;
    const char* d = reinterpret_cast<const char*>(data + at);
    NoxDiscAnnouncement a;
    int r = noxdisc_ReadAnnouncement(d, n, &a);
    if (r == NOXDISC_SERVER && (n > static_cast<size_t>(kNoxDiscDatagramMax) || a.host.size() >= n))
      abort();
    (void)noxdisc_IsRequest(d, n);
    list->Apply(d, n);
    at += n;
  }
  std::set<std::pair<int, std::string>> seen;
  for (const NoxDiscServer& s : list->Servers())
    if (!seen.insert({s.port, s.host}).second) abort();
  return 0;
}
