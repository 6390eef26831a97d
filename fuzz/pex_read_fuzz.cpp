// Received source/sink messages in all three forms, through the readers and
// the message trace (tracing on, with data and hex dumps). The first byte
// picks the channel and whether the message continues a chain; the rest is
// the transport buffer.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "ipc/wipc.h"
#include "pex/PexChannel.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexReaders.h"

namespace {

PEX_CHANNEL_RECORD* make(int n, int version, int numbering) {
  PEX_CHANNEL_RECORD* ch = pex_channel_create(n, PEX_KIND_SINK);
  ch->negotiated_version = static_cast<uint16_t>(version);
  ch->wire_version = static_cast<uint8_t>(version);
  ch->version_known = version != 0;
  ch->prot_type = version == PEX_PV_45 ? PEX_PT_SESSION : PEX_PT_SINK;
  ch->prot_version = static_cast<uint8_t>(version);
  ch->service_numbering = numbering;
  const char* names[] = {"IDN", "TRD", "NWS"};
  for (int i = 0; i < 3; ++i) pex_get_or_create_service(ch, names[i])->service_id = i + 1;
  return ch;
}

bool setUp() {
  pex_channel_table_init();
  make(0, PEX_PV_45, 0);
  make(1, 0, 0);
  make(2, PEX_PV_45, 2);
  PEX_CHANNEL_RECORD* pt1 = make(3, PEX_PV_40BE, 0);
  static wipcSession session{};
  session.socket = -1;
  session.state = WIPC_HANDLE_ACTIVE;
  pt1->session = &session;
  make(4, PEX_PV_40, 2);
  T2_pex_appl.trace_file = fopen("/dev/null", "w");
  pex_MessageTracingFlags = 1 | 4 | 8;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setUp();
  (void)ready;
  if (size < 1) return 0;
  int channel = data[0] % 5;
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (!(data[0] & 0x80)) ch->new_message = 1;
  if (channel == 1) {  // the negotiation starts again
    ch->wire_version = 0;
    ch->version_known = 0;
    ch->negotiated_version = static_cast<uint16_t>((data[0] >> 3) & 7);
  }
  const uint8_t* msg = data + 1;
  int len = static_cast<int>(size - 1);
  int more = 0;
  if (channel == 3) {
    // Several messages back to back, as dispatch walks them.
    int off = 0;
    while (off + 2 <= len) {
      int mlen = (msg[off] << 8) | msg[off + 1];
      pex_read_pt1be(3, msg + off, len - off, &more);
      if (mlen < 5) break;
      off += mlen;
    }
  } else if (channel == 2 || channel == 4) {
    if (pex_received_form(channel, msg, len) == PEX_FORM_BE)
      pex_read_be(channel, msg, len, &more);
    else
      pex_read_plain(channel, msg, len, &more);
  } else {
    pex_read_plain(channel, msg, len, &more);
  }
  return 0;
}
