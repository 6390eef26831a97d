// Readers of received source/sink messages.
//
// Each reader fills the channel's PEXMsg from one message or fragment.
// Every length and count a peer sends is checked against the bytes that
// remain before it is used; a message that does not fit is refused with the
// internal error of its kind (recorded through proc_err) and -1. -2 means
// the channel does not exist (or, for the PT1BE reader, has no session).
#pragma once

#include <stdint.h>

struct wipcBuffer;
struct PEX_CHANNEL_RECORD;

// Plain form at `msg` (`avail` bytes available); *more is set from the
// header's more-fragments flag.
int pex_read_plain(int channel, const uint8_t* msg, int avail, int* more);
// The same for a channel whose record the caller holds (the dispatch loop
// has just found it), so the record is not looked up again per message.
int pex_read_plain_on(PEX_CHANNEL_RECORD* ch, const uint8_t* msg, int avail, int* more);
// BE form.
int pex_read_be(int channel, const uint8_t* msg, int avail, int* more);
// PT1BE message at `msg`; `avail` counts the bytes from there to the end of
// the transport buffer.
int pex_read_pt1be(int channel, const uint8_t* msg, int avail, int* more);

// The same over a received transport buffer.
int read_parser(int channel, wipcBuffer* buffer, int* more);
int read_be_parser(int channel, wipcBuffer* buffer, int* more);
int read_pt1_be_parser(int channel, wipcBuffer* buffer, int* more, int offset);

// Which reader a received buffer needs on a channel: a PEX_FORM_ value.
int pex_received_form(int channel, const uint8_t* msg, int avail);
