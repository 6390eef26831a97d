/*
 * Turns raw wire messages into readable trace text on a stdio stream. ipc_trace stamps the time,
 * prints the sent or received heading and picks a printer by form: plain, BE or PT1BE. Each
 * printer reads the header, lowers its read limit to the length the header states, names the
 * message type from a table and then prints body fields in wire order. Reads go through In, whose
 * has() check comes before the unchecked getters, so a truncated message ends the decoding early.
 * The printers share TimeBuffer, and the BE and PT1BE ones also take protocol numbers from the
 * channel, since those headers carry none. PT1BE tracing also keeps, on the channel, whether an
 * insert continues in the next buffer.
 */
#include "pex/cpex/PexTrace.h"

#include <string.h>
#include <time.h>

#include "pex/PexChannel.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexWire.h"

// clang-format off
static const char* const T2_IPC_PT_CONV_TBL[6] = {
    "", "PEXLIB - SINK_DIST", "PEXLIB - SRC_DIST", "PEXLIB - WZTQ", "PEXLIB - PEXLIB", "PEXLIB - IDIST"};
// Indexed by the protocol version number. proto_lines prints the number after the name, so a value
// outside the table is still readable.
static const char* const T2_IPC_PV_CONV_TBL[8] = {"", "3.0.0", "3.0.1", "3.2", "4.0", "4.5", "4.0BE", "4.5+"};
// The position in this table is the message code on the wire, so entries can't be reordered, and a
// repeated name such as ITEM_UPDATE at 36 and 41 marks two different codes. Both ipc_trace_non_be
// and ipc_trace_be hold the size 45 as a literal bound; a new entry needs all three numbers
// changed together.
static const char* const T2_IPC_PT1_CONV_TBL[45] = {
    "", "GBL_STATUS", "GBL_UPDATE", "PG_IMAGE", "PG_UPDATE", "PG_STATUS",
    "RENAME", "REC_IMAGE", "REC_UPDATE", "REC_STATUS", "INSERT_REQ", "INSERT_ACK",
    "ACCESS_LOCK", "MOUNT_REQ", "MOUNT_NAK", "MOUNT_ACK", "CLOSE_REQ", "CLOSE_NAK",
    "OPEN_REQ", "OPEN_NAK", "MUX_CLI_DISMOUNT", "MUX_CLI_FORCE_CLOSE", "PING_REQ", "PING",
    "SRC_TBL_REQ", "SRC_TBL", "PRIORITY_REQ", "PRIORITY_NAK", "INSERT_NAK", "CLIENT_START",
    "CLIENT_EXIT", "SERVICE_UP", "SERVICE_DOWN", "GROUP_STATUS", "CHANGE_GROUP", "ITEM_IMAGE",
    "ITEM_UPDATE", "ITEM_STATUS", "BROADCAST", "GROUP_MERGE", "CHANNEL_STATUS", "ITEM_UPDATE",
    "APPENDIX_A_REQ", "APPENDIX_A", "APPENDIX_A_NAK",
};
// Codes of protocol type 2, a numbering of its own: 13 is MOUNT_REQ both here and in the type 1
// table, but 28 is DB_CLOSE here and INSERT_NAK there. The bound 55 is repeated in
// ipc_trace_non_be.
static const char* const T2_IPC_PT2_CONV_TBL[55] = {
    "", "GBL_STATUS", "GBL_UPDATE", "IMAGE", "PG_UPDATE", "PG_STATUS",
    "REC_IMAGE", "REC_UPDATE", "REC_STATUS", "INSERT_REQ", "INSERT_ACK", "ACCESS_LOCK_REQ",
    "ACCESS_LOCK_NAK", "MOUNT_REQ", "MOUNT_NAK", "MOUNT_ACK", "CLOSE_REQ", "CLOSE_NAK",
    "CLOSE_ACK", "OPEN_REQ", "OPEN_NAK", "OPEN_ACK", "IMAGE_NAK", "UPDATE_NAK",
    "STATUS_NAK", "WRITE_ACK", "REQ_IMAGE", "IMAGE_NAK", "DB_CLOSE", "RENAME_REQ",
    "RENAME_NAK", "LOAD_REQ", "SPG_REQ", "SPG_NAK", "READY_REQ", "PING_REQ",
    "PING_ACK", "INSERT_NAK", "CACHE_LOCK_REQ", "CACHE_LOCK_NAK", "PRIORITY", "SEND_IMAGE_REQ",
    "SEND_IMAGE_NAK", "ITEM_IMAGE", "ITEM_STATUS", "ITEM_UPDATE", "OPEN_LIMIT", "BROADCAST",
    "HALT_UPDATES", "STANDBY", "ACTIVE", "GROUP_STATUS", "CHANGE_GROUP", "GROUP_MERGE",
    "CHANNEL_STATUS",
};
// Code 3 has an empty name, so it prints as a blank type and not as unknown. The bound 14 is
// repeated in ipc_trace_non_be.
static const char* const T2_IPC_PT3_CONV_TBL[14] = {
    "", "RECV_MESSAGE", "SEND_MESSAGE", "", "SEND_NAK", "MOUNT_REQ",
    "MOUNT_ACK", "MOUNT_NAK", "OPEN_REQ", "OPEN_NAK", "CLOSE_REQ", "CLOSE_ACK",
    "CLOSE_NAK", "CHANNEL_STATUS",
};
// Codes of protocol type 4, which ipc_trace_non_be also falls back to for a type outside 1 to 3.
// The bound 50 is repeated in both ipc_trace_non_be and ipc_trace_be.
static const char* const T2_IPC_PT4_CONV_TBL[50] = {
    "", "BROADCAST", "RENAME", "INSERT_REQ", "INSERT_NAK", "INSERT_ACK",
    "MOUNT_REQ", "MOUNT_NAK", "MOUNT_ACK", "CLOSE_REQ", "IMAGE_REQ", "PING",
    "PING_ACK", "SERVICE_STATUS", "PRIORITY_REQ", "ITEM_IMAGE", "ITEM_UPDATE", "ITEM_STATUS",
    "MUX_CLI_DISMOUNT", "MUX_CLI_FORCE_CLOSE", "MUX_CLI_START", "MUX_CLI_EXIT", "GROUP_STATUS", "GROUP_MERGE",
    "CHANGE_GROUP", "CHANNEL_STATUS", "HALT_UPDATES", "LOAD_REQ", "CONFIRM_DELIVERY", "CRITERIA_ACK",
    "CRITERIA_CLOSE", "CRITERIA_NAK", "CRITERIA_OPEN", "CRITERIA_ADD_ITEMS", "CRITERIA_DELETE_ITEMS", "SET_MAX_UNCONFIRMED",
    "DISMOUNT", "RECONNECT_ACK", "RECONNECT_NAK", "RECONNECT_REQ", "UNSOLICITED_IMAGE", "PERMISSION_DATA",
    "SRC_IMAGE_REQ_THROTTLE", "SRC_SERVER_MODE", "CRITERIA_INFO", "ITEM_UPDATE", "CONFIG_REQ", "CONFIG_ACK",
    "CONFIG_NAK", "ACCESS_LOCK",
};
// Codes of the PT1BE form. The case labels in pt1be_trace are positions in this table, and its
// test for code >= 26 is what keeps the lookup inside it.
static const char* const T2_IPC_PT1BE_CONV_TBL[26] = {
    "", "UPDATE", "IMAGE", "UNSOL_IMAGE", "STATUS", "PING",
    "ACCESS_LOCK", "RENAME", "GROUP_STATUS", "GROUP_MERGE", "CHANGE_GROUP", "SERVICE_INFO",
    "BROADCAST", "MOUNT_ACK", "SRC_TABLE", "SRC_TABLE_REQ", "CONFIG_REQ", "CONFIG_ACK",
    "PING_RESP", "OPEN_REQ", "CLOSE_REQ", "PRIORITY_REQ", "INSERT_ACK", "INSERT_NAK",
    "INSERT", "CONFIG_NAK",
};
// Here 0 is a real value, NONE, so the lookups accept 0 to 9. The insert status table below starts
// at 1, and its lookup refuses 0.
static const char* const T2_STS_IC_CONV_TBL[10] = {
    "NONE", "PREEMPTED", "NO_RESOURCES", "NO_PERMISSION", "NON_UPDATING_ITEM", "FAILOVER_START",
    "FAILOVER_COMPLETE", "TOO_MANY_ITEMS", "SRC_UNKNOWN", "NOT_OPEN"};
static const char* const T2_IN_STS_CODE_CONV_TBL[8] = {
    "", "IN_ACCESS_DENIED", "IN_DENIED_BY_SRC", "IN_SRC_DOWN", "IN_SRC_UNKNOWN", "IN_NO_RESOURCES",
    "IN_NO_RESP", "IN_GATEWAY_DOWN"};
static const char* const T2_STS_STATE_CONV_TBL[5] = {"NONE", "STALE", "CLOSED_RECOVERABLE", "CLOSED", "NO_CHANGE"};
static const char* const T2_DATA_TYPE_FMT_CONV_TBL[3] = {"", "DT_ANSI_PAGE", "DT_TICKERLINE_RECORD"};
static const char* const T2_DATA_TYPE_DESC_CONV_TBL[5] = {"", "DTD_TIME", "DTD_ALERT", "DTD_HEADLINE", "DTD_STATUS"};
// clang-format on

static const char kD47[] = "-----------------------------------------------\n";
static const char kD31[] = "-------------------------------\n";
static const char kD40[] = "----------------------------------------\n";
static const char kD40b[] = "---------------------------------------- \n";
static const char kD41b[] = "----------------------------------------- \n";
static const char kD39b[] = "--------------------------------------- \n";
static const char kD38[] = "--------------------------------------\n";

// Shared by every trace; the process lock serialises them.
static char TimeBuffer[30];

namespace {

// Name of a peer value in a table, with values outside the table shown by
// number instead of indexing past it.
const char* name_of(const char* const* table, int n, int v, char* spare, size_t spare_size) {
  // The result may point into spare, so spare has to outlive the use of the name; two lookups
  // within one fprintf need two buffers.
  if (v >= 0 && v < n) return table[v];
  snprintf(spare, spare_size, "UNKNOWN(%d)", v);
  return spare;
}

// Bounded reads of the bytes the caller handed over.
struct In {
  const uint8_t* msg;
  // Starts as the byte count the caller gave and is lowered to the header's own message length
  // when that is smaller, so bytes after the message are not decoded as part of it.
  int limit;
  // Lengths taken from the wire are at most 16 bits wide, so pos + n stays far below the int
  // range. The getters below don't check anything themselves; a caller must have asked has() for
  // the same position and width first.
  bool has(int pos, int n) const { return pos >= 0 && n >= 0 && pos + n <= limit; }
  int u8(int pos) const { return msg[pos]; }
  // Sign-extends to int: the value 0xFFFF comes back as -1 and prints as ffffffff under %x. u16 is
  // the one to use for lengths, flags and table indexes, which must not be negative.
  int s16(int pos) const { return static_cast<int16_t>(pex_get16(msg + pos)); }
  int u16(int pos) const { return pex_get16(msg + pos); }
  int s32(int pos) const { return static_cast<int32_t>(pex_get32(msg + pos)); }
};

// ctime_r writes 26 bytes, including a newline and the terminator, so the 30-byte buffer is
// enough. The prot_type lines rely on that newline to end them, which is why the fallback is a
// bare newline and not an empty string.
void stamp_time() {
  time_t now = time(nullptr);
  if (ctime_r(&now, TimeBuffer) == nullptr) snprintf(TimeBuffer, sizeof TimeBuffer, "\n");
}

// Writes the bytes raw, with embedded NULs kept, then the count. With a zero or negative count no
// bytes are written, but the count is still shown.
void dump_text(FILE* f, const uint8_t* bytes, int count) {
  if (count > 0) fwrite(bytes, 1, count, f);
  fprintf(f, "  (%d)\n", count);
}

// The text of a text-valued element, cut at a NUL as a C string would be.
void text_line(FILE* f, const char* format, const uint8_t* v, int len) {
  // The format must take a string and then an int. The number printed is the length on the wire,
  // not the length shown: the five bytes A, B, NUL, C, D print as "AB (5)". Text beyond 4299 bytes
  // is cut to fit work, again with the full length beside it.
  int shown = static_cast<int>(strnlen(reinterpret_cast<const char*>(v), len));
  char work[4300];
  if (shown > static_cast<int>(sizeof work) - 1) shown = sizeof work - 1;
  memcpy(work, v, shown);
  work[shown] = '\0';
  fprintf(f, format, work, len);
}

// One status byte has several meanings, chosen by protocol type and message code. For a sink
// message, code 28 is INSERT_NAK, so value 2 prints IN_DENIED_BY_SRC; under code 37, ITEM_STATUS,
// the same 2 prints NO_RESOURCES. The refusals 14, 17, 19 and 27 read the byte as an error number
// from 1 to 45. Codes not listed print the plain number.
void status_code_line(FILE* f, int pt, int code, int v) {
  char spare[32];
  auto info = [&]() {
    if (v <= 9)
      fprintf(f, "status_code = %s \n", T2_STS_IC_CONV_TBL[v]);
    else
      fprintf(f, "UNKNOWN STATUS_INFO_CODE %d \n", v);
  };
  auto error = [&]() {
    if (v >= 1 && v <= 45)
      fprintf(f, "PEX_error_code\t= %s \n", cpex_error_name(v));
    else
      fprintf(f, "UNKNOWN PEX_ERROR_CODE %d \n", v);
  };
  auto insert = [&]() {
    if (v >= 1 && v <= 7)
      fprintf(f, "status_code\t= %s \n", T2_IN_STS_CODE_CONV_TBL[v]);
    else
      fprintf(f, "UNKNOWN STATUS_CODE %d \n", v);
  };
  (void)spare;
  if (pt == PEX_PT_SINK) {
    switch (code) {
      case 1:
      case 3:
      case 5:
      case 7:
      case 9:
      case 34:
      case 35:
      case 37:
        info();
        return;
      case 14:
      case 17:
      case 19:
      case 27:
        error();
        return;
      case 28:
        insert();
        return;
      default:
        fprintf(f, "status_code\t= %d \n", v);
        return;
    }
  }
  // The numbers from here on follow the type 4 table: 4 is INSERT_NAK, 7 and 38 are the mount and
  // reconnect refusals, and 15, 17, 22 and 40 are images and statuses.
  switch (code) {
    case 4:
      insert();
      return;
    case 7:
    case 38:
      error();
      return;
    case 15:
    case 17:
    case 22:
    case 40:
      if (v <= 9)
        fprintf(f, "status_info_code = %s \n", T2_STS_IC_CONV_TBL[v]);
      else
        fprintf(f, "UNKNOWN STATUS_INFO_CODE %d \n", v);
      return;
    default:
      fprintf(f, "status_code\t= %d \n", v);
      return;
  }
}

// Takes no protocol type, so the labels mix two numberings: 15, 17, 22 and 40 are type 4 images
// and statuses, while 33, 35 and 37 are their type 1 counterparts. Under those codes the byte is a
// data state; elsewhere it is a plain up or down. Value 1 thus prints STALE under code 17 but Up
// under type 4 code 13, SERVICE_STATUS.
void status_state_line(FILE* f, int code, int v) {
  char spare[32];
  switch (code) {
    case 15:
    case 17:
    case 22:
    case 33:
    case 35:
    case 37:
    case 40:
      fprintf(f, "status_state\t= %s \n",
              name_of(T2_STS_STATE_CONV_TBL, 5, v, spare, sizeof spare));
      return;
    default:
      if (v == 0)
        fprintf(f, "status_state\t= Down \n");
      else if (v == 1)
        fprintf(f, "status_state\t= Up\t\n");
      else
        fprintf(f, "status_state \t= Unknown Status \n");
  }
}

}  // namespace

void do_data_dump(FILE* file, const uint8_t* bytes, int count) { dump_text(file, bytes, count); }

void do_hex_dump(FILE* file, int length, const uint8_t* bytes) {
  fprintf(file, "msg hex_dump: \n");
  if (length <= 0) {
    fprintf(file, "\n");
    return;
  }
  // Written row by row, so a message of any length is dumped whole.
  for (int row = 0; row < length; row += 16) {
    // The offset is printed modulo 10000 to keep the column four digits wide, so it starts again
    // at 0000 on long messages.
    fprintf(file, "%04d  ", row % 10000);
    for (int i = 0; i < 16; ++i) {
      if (i == 8) fprintf(file, "| ");
      // A short last row is padded with three blanks per absent byte to keep the columns aligned.
      // With length 20, the second row is labelled 0016 and holds four bytes and twelve blanks.
      if (row + i < length)
        fprintf(file, "%02x ", bytes[row + i]);
      else
        fprintf(file, "   ");
    }
    fprintf(file, "\n");
  }
  fprintf(file, "\n");
}

// One fixed element at pos; returns the position after it, or `end` for an
// unknown kind or an element that does not fit.
static int write_fix_data(FILE* f, const In& in, int pos, int pt, int code, int end) {
  // A fixed element is one kind byte followed by a value whose size comes from T2_IPC_FIE_LEN, not
  // from the message. The caller's loop guarantees pos < end, so the kind byte itself is readable.
  // The kind is compared with PEX_FIE_KINDS first because the later tests index the length table
  // with it.
  int kind = in.u8(pos);
  if (kind >= PEX_FIE_KINDS || !in.has(pos + 1, T2_IPC_FIE_LEN[kind]) ||
      pos + 1 + T2_IPC_FIE_LEN[kind] > end) {
    fprintf(f, "%s", kD31);
    fprintf(f, "UNKNOWN ELEMENT TYPE %d(d)\n", kind);
    // Without a known size there is no way to find the next element, so the rest of the fixed part
    // is given up. Returning end also stops the caller's loop.
    return end;
  }
  int v = pos + 1;
  char spare[32];
  fprintf(f, "%s", kD31);
  // The bounds test above covered only the bytes in the kind's length entry, so a case must not
  // read wider than that entry. A new kind needs both a length entry and a case here.
  switch (kind) {
    case 2:
      status_code_line(f, pt, code, in.u8(v));
      break;
    case 4:
      fprintf(f, "item_id         = %d(d)/%x(h) \n", in.s32(v), in.s32(v));
      break;
    case 5:
      fprintf(f, "insert_id       = %d(d)/%x(h) \n", in.s32(v), in.s32(v));
      break;
    case 6:
      fprintf(f, "db_req_id       = %d(d)/%x(h) \n", in.s32(v), in.s32(v));
      break;
    case 7:
      fprintf(f, "user_req_id     = %d(d)/%x(h) \n", in.s32(v), in.s32(v));
      break;
    case 8:
      fprintf(f, "req_num_items   = %d \n", in.s16(v));
      break;
    case 10:
      fprintf(f, "open_req_type   = %d \n", in.u8(v));
      break;
    case 11:
      fprintf(f, "priority_class\t = %d(d)/%x(h) \n", in.s16(v), in.s16(v));
      break;
    case 12:
      fprintf(f, "priority_count\t = %d(d)/%x(h) \n", in.s32(v), in.s32(v));
      break;
    case 13:
      fprintf(f, "mux_tag         = %d \n", in.u8(v));
      break;
    case 14:
      fprintf(f, "cache_size\t     = %d(d) \n", in.s16(v));
      break;
    case 15:
      fprintf(f, "mount_flags     = %x(h) \n", in.s16(v));
      break;
    case 16:
      fprintf(f, "load            = %d(d)/%x(h) \n", in.s16(v), in.s16(v));
      break;
    case 17:
      fprintf(f, "map             = %d \n", in.u8(v));
      break;
    case 18:
      fprintf(f, "spg_operator    = %c \n", in.u8(v));
      break;
    case 19:
      fprintf(f, "user id              = %x(h) \n", in.s16(v));
      break;
    case 20:
      status_state_line(f, code, in.u8(v));
      break;
    case 21:
      // The value is read unsigned, so a single upper bound is enough to protect the table lookup.
      if (in.u16(v) <= 2)
        fprintf(f, "data_type_format = %s (%d)\n", T2_DATA_TYPE_FMT_CONV_TBL[in.u16(v)], in.u16(v));
      else
        fprintf(f, "UNKNOWN DATA_TYPE_FORMAT %d \n", in.u16(v));
      break;
    case 22:
      if (in.u16(v) <= 4)
        fprintf(f, "data_type_descriptor = %s (%d)\n", T2_DATA_TYPE_DESC_CONV_TBL[in.u16(v)],
                in.u16(v));
      else
        fprintf(f, "UNKNOWN DATA_TYPE_DESCRIPTOR %d \n", in.u16(v));
      break;
    case 23:
      fprintf(f, "sequence_number      = %x(h) \n", in.s32(v));
      break;
    case 24:
      fprintf(f, "cache_size(v4)       = %x(h) \n", in.s32(v));
      break;
    case 25:
      fprintf(f, "flags                = %x(h) \n", in.u8(v));
      break;
    case 26:
      fprintf(f, "open_limit           = %x(h) \n", in.s32(v));
      break;
    case 27: {
      // The whole value is printed in hex first, so bits without a line of their own still show.
      // For example, 0x05 gives the preemption and standby lines.
      int flags = in.u16(v);
      fprintf(f, "Velmora configuration flags = 0x%x\n", flags);
      if (flags & 0x01) fprintf(f, "\tPreemption enabled\n");
      if (flags & 0x02) fprintf(f, "\tRemove unwatched items\n");
      if (flags & 0x04) fprintf(f, "\tStandby enabled\n");
      if (flags & 0x08) fprintf(f, "\tSnapshot enabled\n");
      if (flags & 0x10) fprintf(f, "\tSource inserts enabled\n");
      break;
    }
    case 28:
      fprintf(f, "group                = %x(h) \n", in.s32(v));
      break;
    case 29:
      fprintf(f, "ping interval        = %x(h) \n", in.s16(v));
      break;
    case 30:
      fprintf(f, "vlm cnf max item name = %x(h) \n", in.u8(v));
      break;
    case 31:
      fprintf(f, "group2               = %x(h) \n", in.s32(v));
      break;
    case 32:
      fprintf(f, "filter id            = %x(h) \n", in.s16(v));
      break;
    case 33:
      fprintf(f, "protocol             = %x(h) \n", in.s16(v));
      break;
    case 34:
      fprintf(f, "open req flags       = %x(h) \n", in.s16(v));
      break;
    case 35:
      fprintf(f, "mes req id           = %x(h) \n", in.s32(v));
      break;
    case 36:
      fprintf(f, "table size           = %x(h) \n", in.s32(v));
      break;
    case 37:
      fprintf(f, "number of items      = %x(h) \n", in.s32(v));
      break;
    case 38:
      fprintf(f, "criteria id          = %x(h) \n", in.s32(v));
      break;
    case 39:
      fprintf(f, "criteria open option = %x(h) \n", in.u8(v));
      break;
    case 40:
      fprintf(f, "names list flag      = %x(h) \n", in.u8(v));
      break;
    case 41:
      fprintf(f, "session key          = %x(h) \n", in.s32(v));
      break;
    case 42:
      fprintf(f, "session quality      = %x(h) \n", in.u8(v));
      break;
    case 43:
      fprintf(f, "conf seq num         = %x(h) \n", in.s32(v));
      break;
    case 44:
      fprintf(f, "dismount type        = %x(h) \n", in.u8(v));
      break;
    case 45:
      fprintf(f, "max unconfirmed      = %x(h) \n", in.s32(v));
      break;
    case 46:
      fprintf(f, "last seq recv        = %x(h) \n", in.s32(v));
      break;
    case 47:
      fprintf(f, "criteria name type   = %x(h) \n", in.u8(v));
      break;
    case 48:
      fprintf(f, "criteria data info   = %x(h) \n", in.s32(v));
      break;
    case 49:
      fprintf(f, "service_id     = %hu(d)\n", static_cast<unsigned short>(in.u16(v)));
      break;
    default:
      fprintf(f, "UNKNOWN ELEMENT TYPE %d(d)\n", kind);
      return end;
  }
  (void)spare;
  // Moves on by the table's size and not by what the case read, so the next kind byte is found
  // even if a case prints only part of a value. An element at 12 with a 4-byte entry has its value
  // at 13 and returns 17.
  return v + T2_IPC_FIE_LEN[kind];
}

// One variable element; the position after it, or `limit` when it does
// not fit the bytes given.
static int write_var_data(FILE* f, const In& in, int pos, int detail) {
  // A variable element is a kind byte, a 16-bit length and the value. An element at 20 with length
  // 3 has its value at 23 and returns 26. Each return is either the limit or at least three past
  // pos, so the caller's loop always ends, even on zero-length values.
  if (!in.has(pos, 3)) return in.limit;
  int kind = in.u8(pos);
  int len = in.u16(pos + 1);
  int v = pos + 3;
  if (!in.has(v, len)) {
    fprintf(f, "ELEMENT %d LENGTH %d PAST THE END\n", kind, len);
    return in.limit;
  }
  const uint8_t* val = in.msg + v;
  switch (kind) {
    case 1:
      text_line(f, "source_name\t= %s (%d)\n", val, len);
      break;
    case 2:
      text_line(f, "item_name\t= %s (%d)\n", val, len);
      break;
    case 3:
      text_line(f, "new_name\t= %s (%d)\n", val, len);
      break;
    case 4:
      text_line(f, "next_name\t= %s (%d)\n", val, len);
      break;
    case 5:
      text_line(f, "prev_name\t= %s (%d)\n", val, len);
      break;
    case 6:
      // Text and data are payload and print only when the data detail is asked for. The element is
      // stepped over either way, so the elements after it stay in line.
      if (detail & PEX_TRACE_DETAIL_DATA) text_line(f, "text\t\t= %s (%d)\n", val, len);
      break;
    case 7:
      if (detail & PEX_TRACE_DETAIL_DATA) {
        fprintf(f, "data\t\t= ");
        dump_text(f, val, len);
      }
      break;
    case 8:
      text_line(f, "attributes\t= %s (%d)\n", val, len);
      break;
    case 9:
      text_line(f, "user_name\t= %s (%d)\n", val, len);
      break;
    case 10:
      fprintf(f, "access_lock\t= ");
      dump_text(f, val, len);
      break;
    case 11:
      fprintf(f, "spg list\t= ");
      dump_text(f, val, len);
      break;
    case 12:
      text_line(f, "app_key\t\t= %s (%d)\n", val, len);
      break;
    case 13:
      text_line(f, "position\t= %s (%d)\n", val, len);
      break;
    case 14:
      text_line(f, "instance id = %s (%d)\n", val, len);
      break;
    case 15:
      text_line(f, "tag = %s (%d)\n", val, len);
      break;
    case 16:
      text_line(f, "distributor name = %s (%d)\n", val, len);
      break;
    case 17:
      text_line(f, "criteria name = %s (%d)\n", val, len);
      break;
    case 18:
      text_line(f, "app name = %s (%d)\n", val, len);
      break;
    case 19:
      text_line(f, "hostname = %s (%d)\n", val, len);
      break;
    default:
      fprintf(f, "UNKNOWN ELEMENT TYPE %d \n", kind);
      return v;  // the value bytes are read as further elements
  }
  return v + len;
}

// The first line has no newline in its format because TimeBuffer brings one; stamp_time must have
// run before this.
static void proto_lines(FILE* f, int pt, int pv) {
  char s1[32], s2[32];
  fprintf(f, "prot_type       = %s\t\t%s", name_of(T2_IPC_PT_CONV_TBL, 6, pt, s1, sizeof s1),
          TimeBuffer);
  fprintf(f, "prot_version    = %s %d\n", name_of(T2_IPC_PV_CONV_TBL, 8, pv, s2, sizeof s2), pv);
}

// Ends a plain or BE trace: the dump over the header's length, or a newline.
static void finish(FILE* f, const In& in, int msg_length, int detail) {
  if (detail & PEX_TRACE_DETAIL_HEX)
    do_hex_dump(f, msg_length < in.limit ? msg_length : in.limit, in.msg);
  else
    fprintf(f, "\n");
  fflush(f);
}

// Plain messages carry protocol type and version in header bytes 5 and 6, so the channel parameter
// is not used. The header must be complete before any field is read; a shorter message yields only
// an empty line.
void ipc_trace_non_be(const uint8_t* msg, int length, FILE* f, int detail, PEX_CHANNEL_RECORD*) {
  if (f == nullptr) f = stdout;
  In in{msg, length};
  if (!in.has(0, PEX_PLAIN_HDR)) {
    fprintf(f, "\n");
    fflush(f);
    return;
  }
  int msg_length = in.u16(0), hdr = in.u8(2), fixlen = in.u8(3);
  int pt = in.u8(5), pv = in.u8(6), code = in.u8(7);
  if (msg_length < in.limit) in.limit = msg_length;
  fprintf(f, "msg_length=%-2d   hdr_length=%-2d   fixed_length=%-2d\n", msg_length, hdr, fixlen);
  fprintf(f, "header flags    = 0x%x\n", in.u8(4));
  proto_lines(f, pt, pv);
  // These defaults serve type 4 and any type not handled below. names and bound must be switched
  // together, since bound is the only guard on the lookup.
  const char* const* names = T2_IPC_PT4_CONV_TBL;
  int bound = 50;
  const char* code_fmt = "msg_type       = %s\n";
  const char* user_fmt = "user_id            = %d\n";
  if (pt == 1) {
    names = T2_IPC_PT1_CONV_TBL;
    bound = 45;
    user_fmt = "user_id\t\t= %d\n";
  } else if (pt == 2) {
    names = T2_IPC_PT2_CONV_TBL;
    bound = 55;
    code_fmt = "msg_type   = %s\n";
    // Null means that no user id line is printed for this protocol type.
    user_fmt = nullptr;
  } else if (pt == 3) {
    names = T2_IPC_PT3_CONV_TBL;
    bound = 14;
    code_fmt = "msg_type   = %s\n";
    user_fmt = "user_id\t\t= %d\n";
  }
  if (code >= bound)
    fprintf(f, "UNKNOWN MSG_TYPE %d(d) \n", code);
  else
    fprintf(f, code_fmt, names[code]);
  if (user_fmt != nullptr && in.has(8, 4)) fprintf(f, user_fmt, in.s32(8));
  int pos = hdr;
  // With a header of 12 and a fixed part of 10, fixed elements fill 12 to 21 and variable ones
  // start at 22. The end is clamped because both lengths come from the message and may reach past
  // the bytes at hand.
  int fixed_end = hdr + fixlen;
  if (fixed_end > in.limit) fixed_end = in.limit;
  while (pos < fixed_end) pos = write_fix_data(f, in, pos, pt, code, fixed_end);
  // Recomputed from the header instead of continuing from the loop, so an unknown fixed element
  // costs only the rest of the fixed part and the variable elements are still decoded.
  pos = hdr + fixlen;
  while (pos < in.limit) pos = write_var_data(f, in, pos, detail);
  finish(f, in, msg_length, detail);
}

// The body is a 16-bit service number, a one-byte name length, the name, a 16-bit data length and
// the data, then the optional numbers. Starting at 10 with a 3-byte name and 5 data bytes, the
// name is at 13, the data length at 16, the data at 18 and the optional numbers from 23.
static int write_update_data(FILE* f, const In& in, int pos, const uint8_t* bitmap, int detail) {
  if (!in.has(pos, 3)) return in.limit;
  fprintf(f, "Service Identifier: %d\n", in.u16(pos));
  int n = in.u8(pos + 2);
  pos += 3;
  if (!in.has(pos, n)) return in.limit;
  text_line(f, "item_name  = %s (%d)\n", in.msg + pos, n);
  pos += n;
  if (!in.has(pos, 2)) return in.limit;
  int dlen = in.s16(pos);
  pos += 2;
  // The data length is signed here. A negative one moves pos by nothing, while dump_text still
  // prints the value as it was received.
  int shown = dlen > 0 ? dlen : 0;
  if (!in.has(pos, shown)) return in.limit;
  if (detail & PEX_TRACE_DETAIL_DATA) {
    fprintf(f, "data       = ");
    dump_text(f, in.msg + pos, dlen);
  }
  pos += shown;
  // The optional numbers have no tags: the bitmap alone tells which are present, and they follow
  // in this order. Reordering the tests would print one number under another's label.
  if ((bitmap[0] & PEX_BE_ITEM_ID) && in.has(pos, 4)) {
    fprintf(f, "item_id         = %d(d)/%x(h) \n", in.s32(pos), in.s32(pos));
    pos += 4;
  }
  if ((bitmap[0] & PEX_BE_SEQ) && in.has(pos, 4)) {
    fprintf(f, "Sequence Number: %d\n", in.s32(pos));
    pos += 4;
  }
  if ((bitmap[0] & PEX_BE_CONF_SEQ) && in.has(pos, 4)) {
    fprintf(f, "Confirmation Sequence Number: %d\n", in.s32(pos));
    pos += 4;
  }
  return pos;
}

void ipc_trace_be(const uint8_t* msg, int length, FILE* f, int detail, PEX_CHANNEL_RECORD* ch) {
  if (f == nullptr) f = stdout;
  In in{msg, length};
  if (!in.has(0, 5)) {
    fprintf(f, "\n");
    fflush(f);
    return;
  }
  int msg_length = in.u16(0), hdr = in.u8(2), code = in.u8(3);
  if (msg_length < in.limit) in.limit = msg_length;
  fprintf(f, "msg_length=%-2d   hdr_length=%-2d \n", msg_length, hdr);
  uint8_t bitmap[4] = {};
  int n = pex_unpack_bitmap(bitmap, msg + 4, in.limit - 4);
  for (int i = 0; i < n; ++i) fprintf(f, "header flags[%d] = 0x%x\n", i, bitmap[i]);
  // The BE header has no protocol fields, so they come from the channel. With a null channel both
  // are 0, which prints empty names and leaves out the message type line, because the type names
  // depend on the protocol.
  int pt = ch != nullptr ? ch->prot_type : 0;
  int pv = ch != nullptr ? ch->prot_version : 0;
  proto_lines(f, pt, pv);
  if (pt == 1 || pt == 4) {
    int bound = pt == 1 ? 45 : 50;
    if (code >= bound)
      fprintf(f, "UNKNOWN MSG_TYPE %d(d) \n", code);
    else
      fprintf(f, "msg_type       = %s\n",
              pt == 1 ? T2_IPC_PT1_CONV_TBL[code] : T2_IPC_PT4_CONV_TBL[code]);
  }
  // Updates are the only BE bodies decoded field by field; other types show their header, and
  // their bytes when the hex detail is on. The body starts at the header length read from the
  // message, past a bitmap of varying size.
  if (code == PEX_SNK_BE_UPDATE || code == PEX_SES_BE_UPDATE)
    write_update_data(f, in, hdr, bitmap, detail);
  finish(f, in, msg_length, detail);
}

namespace {

// Writes the lines of one PT1BE body; false when the bytes run out.
struct Pt1 {
  FILE* f;
  In in;
  int pos;
  // Once a read fails, this stays false: later getters return 0 without moving, and the field
  // printers write nothing. The cases in pt1be_trace can therefore list their fields in wire order
  // without testing each one.
  bool ok = true;
  bool take(int n) {
    if (!ok || !in.has(pos, n)) {
      ok = false;
      return false;
    }
    return true;
  }
  int get8() {
    if (!take(1)) return 0;
    return in.u8(pos++);
  }
  int get16() {
    if (!take(2)) return 0;
    int v = in.u16(pos);
    pos += 2;
    return v;
  }
  int get32() {
    if (!take(4)) return 0;
    int v = in.s32(pos);
    pos += 4;
    return v;
  }
  void service() {
    int v = get16();
    if (ok) fprintf(f, "service_id  = %hu\n", static_cast<unsigned short>(v));
  }
  void item() {
    // A failed get8 returns 0, but take(0) still fails because ok is already false, so no empty
    // name is printed for a truncated message.
    int n = get8();
    if (!take(n)) return;
    text_line(f, "item_name  = %s  (%d)\n", in.msg + pos, n);
    pos += n;
  }
  // width is the size in bytes of the length prefix, 1 or 2. The label is written only after the
  // whole value is known to be present.
  void dump(const char* label, int width) {
    int n = width == 1 ? get8() : get16();
    if (!take(n)) return;
    fprintf(f, "%s", label);
    dump_text(f, in.msg + pos, n);
    pos += n;
  }
  void int_line(const char* fmt, int width) {
    // One- and two-byte values are unsigned and four-byte ones signed. A width other than 1 or 2
    // reads four bytes.
    int v = width == 1 ? get8() : width == 2 ? get16() : get32();
    if (ok) fprintf(f, fmt, v);
  }
  void data_section(int detail, const char* label, const char* closer) {
    // With data detail off, this prints a newline and leaves pos where it was, so the section has
    // to be the last thing a case reads. A field read after it would start at the data length.
    if (!(detail & PEX_TRACE_DETAIL_DATA)) {
      fprintf(f, "\n");
      return;
    }
    int n = get16();
    if (!take(n)) return;
    fprintf(f, "%s", label);
    dump_text(f, in.msg + pos, n);
    pos += n;
    fprintf(f, "%s", closer);
  }
  void format_line() {
    int v = get16();
    if (!ok) return;
    if (v < 3)
      fprintf(f, "data_format  = %s  (%d)\n", T2_DATA_TYPE_FMT_CONV_TBL[v], v);
    else
      fprintf(f, "UNKNOWN DATA_FORMAT %d\n", v);
  }
  void state_name() {
    int v = get8();
    char spare[32];
    if (ok)
      fprintf(f, "status_state  = %s\n", name_of(T2_STS_STATE_CONV_TBL, 5, v, spare, sizeof spare));
  }
};

void pt1be_trace(const uint8_t* msg, int length, FILE* f, int detail, PEX_CHANNEL_RECORD* ch,
                 int direction) {
  if (f == nullptr) f = stdout;
  In in{msg, length};
  if (!in.has(0, PEX_PT1BE_HDR)) {
    fprintf(f, "\n");
    fflush(f);
    return;
  }
  int msg_length = in.u16(0), hflags = in.u8(2), code = in.u8(3), hdr = in.u8(4);
  // The five header bytes were read before this; every later read, in the header extras and in the
  // body, is held to the smaller of the two lengths.
  if (msg_length < in.limit) in.limit = msg_length;
  int at = 5;
  int mflags = 0;
  // The message flags byte exists only when its header flag is set, and at moves on with it, so
  // the route list starts at 6 or at 5. Without the byte mflags stays 0, and no optional body
  // field is looked for.
  if ((hflags & PEX_PT1BE_MSG_FLAGS) && in.has(at, 1)) mflags = in.u8(at++);
  fprintf(f, "msg_length=%-2d\thdr_length=%-2d  \n", msg_length, hdr);
  fprintf(f, "header flags = 0x%x : message flags = 0x%x\n", hflags, mflags);
  if ((hflags & PEX_PT1BE_ROUTE) && in.has(at, 1)) {
    int n = in.u8(at);
    if (in.has(at + 1, n))
      fprintf(f, "route list size = %d : route list = %.*s\n", n, n, msg + at + 1);
  }
  char s1[32], s2[32];
  int pt = ch != nullptr ? ch->prot_type : 0, pv = ch != nullptr ? ch->prot_version : 0;
  fprintf(f, "prot_type\t\t= %s\t\t%s", name_of(T2_IPC_PT_CONV_TBL, 6, pt, s1, sizeof s1),
          TimeBuffer);
  fprintf(f, "prot_version\t= %s %d\n", name_of(T2_IPC_PV_CONV_TBL, 8, pv, s2, sizeof s2), pv);
  if (code >= 26) {
    fprintf(f, "UNKNOWN MSG_TYPE %d(d) or wrong Protocol Version value\n", code);
  } else {
    fprintf(f, "msg_type (BE)  = %s %d\n", T2_IPC_PT1BE_CONV_TBL[code], code);
    bool starts;
    // A long message may span several buffers, and only the first carries the descriptive fields;
    // a continuation holds just data. Each direction has its own marker on the channel, so sent
    // and received messages can interleave. Without a channel, every buffer is treated as a first
    // one.
    if (direction == PEX_TRACE_SENT)
      starts = ch == nullptr || !ch->trace_sent_continuing;
    else
      starts = ch == nullptr || ch->new_message == 1;
    // The body position comes from the header length and not from at, so header extras that were
    // not decoded don't shift the fields.
    Pt1 b{f, in, hdr};
    switch (code) {
      case 1:
        fprintf(f, "%s", kD40b);
        b.service();
        b.item();
        b.data_section(detail, "data  =\n ", kD40b);
        break;
      case 2:
      case 3:
        if (starts) {
          fprintf(f, "%s", kD41b);
          b.service();
          b.state_name();
          b.int_line("status_code  = %-2d\n", 1);
          b.int_line("group  = %d\n", 4);
          b.format_line();
          b.int_line("data_descriptor  = %d\n", 2);
          b.item();
          // Optional fields follow the fixed ones in the order of their bits. With mflags 0x05, a
          // request id and then a previous name are read.
          if (mflags & 0x01) b.int_line("request_id  = %d\n", 4);
          if (mflags & 0x02) b.dump("next_name  = ", 1);
          if (mflags & 0x04) b.dump("prev_name  = ", 1);
          if (mflags & 0x08) b.dump("text  = ", 2);
        }
        b.data_section(detail, "data  =  \n", kD40);
        break;
      case 4: {
        fprintf(f, "%s", kD40);
        b.service();
        int st = b.get8();
        if (b.ok) {
          if (st == 0)
            fprintf(f, "status_state\t= Down \n");
          else if (st == 1)
            fprintf(f, "status_state \t= Up \n");
          else
            fprintf(f, "status_state\t= Unknown Status \n");
        }
        b.int_line("status_code  = %d\n", 1);
        b.item();
        b.dump("text  = ", 2);
        if (mflags & 0x01) b.int_line("request_id  = %d\n", 4);
        break;
      }
      case 5:
      case 18:
        fprintf(f, "%s", kD40);
        b.int_line("ping_id  = %d\n", 2);
        break;
      case 6:
        fprintf(f, "%s", kD40);
        b.service();
        b.item();
        b.data_section(detail, "data  = \n", kD40);
        break;
      case 7:
        fprintf(f, "%s", kD40);
        b.service();
        b.int_line("request_id  = %d\n", 4);
        b.item();
        b.dump("new_name  = ", 2);
        break;
      case 8: {
        fprintf(f, "%s", kD40);
        b.service();
        b.state_name();
        int sc = b.get8();
        char spare[32];
        if (b.ok)
          fprintf(f, "status_code  = %s\n",
                  name_of(T2_STS_IC_CONV_TBL, 10, sc, spare, sizeof spare));
        b.int_line("group  = %d\n", 4);
        b.dump("text  = ", 2);
        break;
      }
      case 9:
        fprintf(f, "%s", kD40);
        b.service();
        b.int_line("from_group  = %d\n", 4);
        b.int_line("to_group  = %d\n", 4);
        break;
      case 10:
        fprintf(f, "%s", kD40);
        b.service();
        b.int_line("new_group  = %d\n", 4);
        b.item();
        break;
      case 11: {
        fprintf(f, "%s", kD40);
        b.service();
        int type = b.get16();
        if (b.ok) fprintf(f, "info_type  = %d\n", type);
        b.int_line("request_id  = %d\n", 4);
        b.dump("service_name  = ", 1);
        // Only info type 1 carries a data format. If the type could not be read it is 0, so this
        // is skipped as well.
        if (type == 1) b.format_line();
        break;
      }
      case 12:
        fprintf(f, "%s", kD40b);
        b.service();
        b.int_line("broadcast_type = %d\n", 2);
        b.int_line("data_type  = %d\n", 2);
        b.data_section(detail, "data  = \n", kD40);
        break;
      case 13:
        fprintf(f, "%s", kD39b);
        b.int_line("max_item_name  = %-2d\n", 1);
        b.dump("dist_name  = ", 2);
        break;
      case 14:
      case 15:
        fprintf(f, "%s", kD40);
        b.int_line("request_id  = %d\n", 4);
        break;
      case 16:
      case 25:
        fprintf(f, "%s", kD40);
        b.int_line("request_id  = %d\n", 4);
        b.int_line("request_type  = %d\n", 2);
        break;
      case 17:
        if (starts) {
          fprintf(f, "%s", kD40);
          b.int_line("request_id  = %d\n", 4);
          b.int_line("request_type  = %d\n", 2);
        }
        b.data_section(detail, "data  = \n", kD40);
        break;
      case 19:
        fprintf(f, "%s", kD40);
        b.service();
        b.int_line("request_id  = %d\n", 4);
        b.int_line("request_type  = %d\n", 1);
        b.item();
        // The message flag bits depend on the message type: 0x08 announces a priority class here
        // but a text in an image. These two match PEX_OPEN_PRIORITY_CLASS and
        // PEX_OPEN_PRIORITY_COUNT.
        if (mflags & 0x08) b.int_line("priority_class  = %d\n", 2);
        if (mflags & 0x10) b.int_line("priority_count  = %d\n", 4);
        break;
      case 20:
        fprintf(f, "%s", kD40);
        b.service();
        b.item();
        break;
      case 21: {
        fprintf(f, "%s", kD40);
        b.service();
        int pc = b.get16();
        // The class takes two bytes on the wire, and its low byte is shown as a character: 0x0041
        // prints A.
        if (b.ok) fprintf(f, "priority_class  = %c\n", pc & 0xFF);
        b.int_line("priority_count  = %d\n", 4);
        b.item();
        break;
      }
      case 22:
        fprintf(f, "%s", kD40);
        b.service();
        b.int_line("insert_id  = %d\n", 4);
        b.item();
        b.data_section(detail, "data  = \n", kD38);
        break;
      case 23:
        fprintf(f, "%s", kD40);
        b.service();
        b.int_line("insert_id  = %d\n", 4);
        b.int_line("status_code  = %d\n", 2);
        b.item();
        b.data_section(detail, "data  = \n", kD38);
        break;
      case 24:
        if (starts) {
          fprintf(f, "%s", kD40);
          b.service();
          b.int_line("insert_id  = %d\n", 4);
          b.item();
        }
        b.data_section(detail, "data  = \n", kD38);
        if (ch != nullptr) {
          // Sets up starts for the next buffer, so it must follow the use of starts above. For an
          // insert sent in two buffers, the first has the MORE flag and sets trace_sent_continuing
          // to 1; the second then prints only its data and, without the flag, sets it back to 0.
          // new_message holds the opposite sense: 1 means that the next received buffer is a first
          // one.
          bool continues = (hflags & PEX_PT1BE_MORE) != 0;
          if (direction == PEX_TRACE_SENT)
            ch->trace_sent_continuing = continues ? 1 : 0;
          else
            ch->new_message = continues ? 0 : 1;
        }
        break;
      default:
        break;
    }
  }
  if (detail & PEX_TRACE_DETAIL_HEX)
    do_hex_dump(f, msg_length < in.limit ? msg_length : in.limit, msg);
  else
    fprintf(f, "\n");
  fflush(f);
}

}  // namespace

void ipc_trace_pt1be(const uint8_t* msg, int length, FILE* file, int detail,
                     PEX_CHANNEL_RECORD* ch) {
  // Always traces as received, so continuation is judged by new_message; a sent message has to go
  // through ipc_trace with its direction.
  pt1be_trace(msg, length, file, detail, ch, PEX_TRACE_RECEIVED);
}

void ipc_trace(const uint8_t* msg, int length, FILE* file, int detail, PEX_CHANNEL_RECORD* ch,
               int form, int direction) {
  if (file == nullptr) file = stdout;
  // Done before the printers run, because they only read the shared time text.
  stamp_time();
  fprintf(file, "%s", kD47);
  fprintf(file, direction == PEX_TRACE_SENT ? "MESSAGE SENT:\n" : "MESSAGE RECIEVED:\n");
  if (form == PEX_FORM_PT1BE) {
    pt1be_trace(msg, length, file, detail, ch, direction);
  } else if (form == PEX_FORM_BE) {
    ipc_trace_be(msg, length, file, detail, ch);
  } else {
    // Any form other than PT1BE and BE is printed as plain. The direction affects just the heading
    // for the plain and BE forms, while PT1BE also uses it to choose the continuation marker.
    ipc_trace_non_be(msg, length, file, detail, ch);
  }
}

void pex_trace_message_always(PEX_CHANNEL_RECORD* ch, const uint8_t* msg, int length, int form,
                              int direction) {
  // Bits 2 and 3 of the tracing flags become a detail value from 0 to 3: flags of 0x04 give 1 and
  // 0x0C give 3. No test is made here of whether tracing is switched on; that is left to the
  // caller.
  int detail = (pex_MessageTracingFlags >> 2) & 3;
  ipc_trace(msg, length, T2_pex_appl.trace_file, detail, ch, form, direction);
  // Called after the message has been written and flushed, so one message is never divided by it.
  // The trace file is looked up afresh on each call, and a null one makes ipc_trace write to
  // stdout.
  cpex_trace_roll();
}
