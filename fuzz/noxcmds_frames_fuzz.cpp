// Fuzzes the command socket's message framer with arbitrary peer bytes fed in
// pieces of varying size: packed headers, announced lengths and the messages
// unpacked from them. Nothing may be read past what arrived, and a broken
// stream must stay refused.
#include <stdint.h>
#include <stdlib.h>

#include "bus/sessions/NoxSocket.h"
#include "busmsg/msg/NoxMsg.h"

using namespace qmx::nox;

namespace {
void onMsg(void* closure, NoxMsg* msg) {
  if (!msg) return;
  ++*static_cast<int*>(closure);
  NoxField f;
  for (NoxErr e = f.First(msg); e.ok(); e = f.Next()) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NoxCmdsSocket cmds(nullptr, nullptr);
  int delivered = 0;
  cmds.SetMessageCallback(onMsg, &delivered);
  const char* p = reinterpret_cast<const char*>(data);
  size_t at = 0, step = size ? (data[0] % 13) + 1 : 1;
  bool ok = true;
  while (at < size) {
    size_t n = size - at < step ? size - at : step;
    bool fed = cmds.FeedMessages(p + at, n);
    if (!ok && fed) abort();  // a broken stream never recovers
    ok = fed;
    at += n;
  }
  return 0;
}
