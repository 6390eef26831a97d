// Writers: a PEXMsg into the wire form the channel negotiated.
//
// Plain form in versions 4 and 5, the BE form for item updates on channels
// with numbered services, the PT1BE form on version-6 sinks. Messages with
// data that may exceed one transport buffer are split into a chain of
// fragments; every fragment repeats the header and carries only a data
// element, only the first carries the fixed and other variable elements.
//
// Every writer holds CpexMutex for its run. Results: 0, -1 after a failure
// recorded through proc_err (nothing is written into the buffer's length),
// -2 for an unknown channel.
#pragma once

#include <stdint.h>

#include "pex/cpex/PexWire.h"

struct wipcBuffer;
struct PEX_CHANNEL_RECORD;

// One single-buffer message. `conf_seq` points at a copy of the channel's
// confirmation counter, advanced before use unless retransmitting.
int Cpex_write(int channel, wipcBuffer* buffer, PEXMsg* msg, int retransmit, uint32_t* conf_seq);
// A message with data: built into `buffer` and split over the chain that
// starts at `head` (whose buffers follow `buffer`), then sent. With no head
// the message must fit `buffer` and is left for the caller to send.
int Cpex_chain_write(PEX_CHANNEL_RECORD* ch, PEXMsg* msg, wipcBuffer* head, wipcBuffer* buffer,
                     int retransmit, uint32_t* conf_seq);
// The PT1BE messages a sink writes itself (CONFIG_REQ).
int Cpex_pt1be_write(int channel, wipcBuffer* buffer, PEXMsg* msg);
int Cpex_dismount_message(int channel, wipcBuffer* buffer, int dismount_type, const char* text);
int Cpex_set_max_unconfirmed(int channel, wipcBuffer* buffer, uint32_t count);
int Cpex_confirm_message(int channel, wipcBuffer* buffer, uint32_t sequence_number);

// Chain formatters: the message is written up to its data element at `pos`
// of `cur`. Send mode 1 sends as ordinary traffic, 0 as internal traffic.
int format_chain(PEX_CHANNEL_RECORD* ch, wipcBuffer* head, wipcBuffer* cur, int pos,
                 const PEXMsg* msg, int send_mode);
int format_be_chain(PEX_CHANNEL_RECORD* ch, wipcBuffer* head, wipcBuffer* cur, int pos,
                    const PEXMsg* msg, int send_mode, int retransmit, uint32_t* conf_seq);
int format_be_update_chain(PEX_CHANNEL_RECORD* ch, wipcBuffer* head, wipcBuffer* cur, int pos,
                           const PEXMsg* msg, int send_mode, int retransmit, uint32_t* conf_seq);
int format_pt1be_chain(PEX_CHANNEL_RECORD* ch, wipcBuffer* head, wipcBuffer* cur, int pos,
                       const PEXMsg* msg, int send_mode);

static inline uint32_t Cpex_get_new_conf_seq_number(uint32_t n) { return n + 1; }
static inline uint32_t Cpex_calculate_unconfirmed_messages(uint32_t sent, uint32_t confirmed) {
  return sent - confirmed;
}

// Types whose data goes through the chain writer.
bool pex_type_carries_data(int type);
