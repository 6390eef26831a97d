// Readable trace of source/sink messages.
//
// The trace prints one message, field by field, as the text the library's
// users read in their trace files. It follows its own lengths only within
// the bytes it is given, so a message whose header lies about its length
// prints what is there and nothing beyond. Runs under the process lock.
#pragma once

#include <stdint.h>
#include <stdio.h>

struct PEX_CHANNEL_RECORD;

enum { PEX_TRACE_DETAIL_DATA = 1, PEX_TRACE_DETAIL_HEX = 2 };
enum { PEX_TRACE_SENT = 0, PEX_TRACE_RECEIVED = 1 };

// Writes one message of `length` bytes in `form` (0 plain, 1 BE, 2 PT1BE).
// `detail` bits: 1 data, 2 hexadecimal dump. A null file writes to stdout.
void ipc_trace(const uint8_t* msg, int length, FILE* file, int detail, PEX_CHANNEL_RECORD* ch,
               int form, int direction);
void ipc_trace_be(const uint8_t* msg, int length, FILE* file, int detail, PEX_CHANNEL_RECORD* ch);
void ipc_trace_non_be(const uint8_t* msg, int length, FILE* file, int detail,
                      PEX_CHANNEL_RECORD* ch);
void ipc_trace_pt1be(const uint8_t* msg, int length, FILE* file, int detail,
                     PEX_CHANNEL_RECORD* ch);
void do_hex_dump(FILE* file, int length, const uint8_t* bytes);
void do_data_dump(FILE* file, const uint8_t* bytes, int count);

extern int pex_MessageTracingFlags;  // 1 in, 2 out, 4 data, 8 hex dump

// Traces a message and rolls the trace file at its limit.
void pex_trace_message_always(PEX_CHANNEL_RECORD* ch, const uint8_t* msg, int length, int form,
                              int direction);
// Traces a message in one direction when the process switches ask for it
// (tested here, so a message that is not traced costs no call).
inline void pex_trace_message(PEX_CHANNEL_RECORD* ch, const uint8_t* msg, int length, int form,
                              int direction) {
  if (pex_MessageTracingFlags & (direction == PEX_TRACE_SENT ? 2 : 1))
    pex_trace_message_always(ch, msg, length, form, direction);
}

// Splits a mount user text "user+appkey+position" (the user part of a mount
// request). 0, or -1 with *error set to the internal error index.
int parse_user_name(const char* text, char* user_out, char* key_out, char* position_out,
                    const char* host, int socket, int* error);
