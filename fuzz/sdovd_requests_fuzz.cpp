// Fuzzes the concentrator stand-in's reader of what a client sends: the
// version record, the identification (which must fit 32,768 bytes), then
// request frames whose messages are answered. Every reply it would send must
// be a whole frame of a packed message.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "bus/sessions/NoxDovWire.h"
#include "sdovd/SdovdServer.h"

using namespace qmx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sdovd::Server* server = [] {
    sdovd::Options o;
    o.subjects = 3;
    o.pendingSubjects = 1;
    o.maxFrame = 1 << 20;
    o.port = 0;
    o.discPort = 0;
    o.updateMs = 0;
    auto* s = new sdovd::Server(o);
    if (!s->start()) abort();  // makes the subjects and their images
    return s;
  }();
  std::string replies;
  server->feed(reinterpret_cast<const char*>(data), size, &replies);
  size_t at = 0;
  while (at < replies.size()) {
    uint32_t length = 0;
    if (nox::noxcom_ReadFrameHeader(reinterpret_cast<const unsigned char*>(replies.data() + at),
                                    replies.size() - at, 0x7fffffff, &length,
                                    nullptr) != nox::NOXFRAME_OK)
      abort();
    at += nox::kNoxFrameHeaderSize;
    if (length > replies.size() - at || length < nox::kNoxPackedHeaderSize) abort();
    at += length;
  }
  return 0;
}
