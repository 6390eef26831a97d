// Channel properties: pexGetProperty and pexSetProperty.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ipc/wipc.h"
#include "pex/PexEntries.h"
#include "pex/PexInternal.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexSend.h"
#include "pex/cpex/PexWriters.h"

namespace {

// Holds the library lock for a scope. Both entry points below leave by many early returns, and the
// destructor releases the lock on each of them, so no return path has to unlock by hand.
struct Locked {
  Locked() { pex_lock(); }
  ~Locked() { pex_unlock(); }
};

// Both macros pick up the variable named channel from the calling function, so they work only
// where one is in scope. They yield the result of pex_interr, which lets a caller report and
// return in one statement.
#define GET_ERR(code, ...) pex_interr(PEX_SRC_EDAPI, "pexGetProperty", __LINE__, code, channel, __VA_ARGS__)
#define SET_ERR(code, ...) pex_interr(PEX_SRC_EDAPI, "pexSetProperty", __LINE__, code, channel, __VA_ARGS__)

// Copies at most 512 characters and then ends the text, so the caller's area may need 513 bytes. A
// text of 600 characters is cut to 512, with the terminator at index 512. The destination size is
// not passed in and can't be checked here.
void copy_text(void* value, const char* text) {
  size_t n = strnlen(text, 512);
  memcpy(value, text, n);
  static_cast<char*>(value)[n] = '\0';
}

// Folds the options agreed with the peer into the bits 2, 4 and 8 returned for option 12. Bit
// 0x400 counts the other way round: 8 is set when it is absent. A source with peer_options 0x600
// gives 4, and one with 0x100 gives 2 + 8 = 10.
int session_options(const PEX_CHANNEL_RECORD* ch) {
  uint32_t g = ch->peer_options;
  int r = 0;
  if (ch->kind == PEX_KIND_SINK) {
    bool wl = pex_watchlist_on(ch);
    // On a sink an enabled watchlist is enough for bit 2, whatever the peer agreed to.
    if ((g & 0x100) || wl) r |= 2;
    if (g & 0x200) r |= 4;
    // The watchlist can also supply bit 8 when the peer has 0x400 set, unless the channel's own
    // option turns that off. With peer_options 0x400 and the watchlist on, the result is 10, or 2
    // once PEX_OB_RENAME_RECALL_OFF is set.
    if (!(g & 0x400) || (wl && !(ch->options & PEX_OB_RENAME_RECALL_OFF))) r |= 8;
  } else {
    if (g & 0x100) r |= 2;
    if (g & 0x200) r |= 4;
    if (!(g & 0x400)) r |= 8;
  }
  return r;
}

}  // namespace

// Works in stages: library state, code range, value pointer, channel, kind of channel, and only
// then the store. What is written through value depends on the code: a text, a 32-bit or 16-bit
// integer, a pointer or a block of bytes. The caller must supply an area that fits.
int pexGetProperty(int channel, int code, void* value) {
  Locked hold;
  if (pex_not_init) return GET_ERR(-4, "PEX 4.5 has not been initialized.\n");
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (code < 0 || code > 33 || code == 4 || code == 22)
    return GET_ERR(-2, "OptionCode %d is not implemented.\n", code);
  if (value == nullptr) return GET_ERR(-2, "OptionCode: %d. No place for the value.\n", code);
  // The logging switches are answered before the channel check because they can be read without a
  // channel. A nonzero library-wide switch wins over the channel's own, and with no channel the
  // own value counts as 0.
  if (code == 7 || code == 8) {
    int sw = code == 7 ? pex_LogEventFail : pex_LogFunctionError;
    int own = ch == nullptr ? 0 : code == 7 ? ch->event_logging : ch->function_logging;
    *static_cast<int32_t*>(value) = sw ? sw : own;
    return 0;
  }
  if (ch == nullptr) {
    if ((code >= 15 && code <= 20) || (code >= 28 && code <= 30))
      return GET_ERR(-2, "Channel does not exist.\n");
    return GET_ERR(-2, "OptionCode: %d. Channel does not exist.\n", code);
  }
  int k = ch->kind;
  // This switch only checks that the kind of channel suits the code, so that the second one can
  // read the fields without further tests. Codes 3, 6, 31, 32 and 33 reach the default and are
  // accepted for every kind.
  switch (code) {
    case 0: case 1: case 2: case 5: case 9: case 13: case 14: case 25: case 26: case 27:
      if (k == PEX_KIND_SERVER)
        return GET_ERR(-2, "OptionCode: %d. Channel %d is not a Sink or Session or Message Channel.\n",
                       code, channel);
      break;
    case 10: case 12:
      if (k != PEX_KIND_SINK && k != PEX_KIND_SOURCE)
        return GET_ERR(-2, "OptionCode: %d. Channel %d is not a Sink or Session Channel.\n", code,
                       channel);
      break;
    case 15: case 16: case 17: case 18: case 19: case 20: case 28: case 29: case 30:
      if (k != PEX_KIND_SINK)
        return GET_ERR(-2, "OptionCode: %d. Channel %d is not a Sink Channel.\n", code, channel);
      break;
    case 21:
      if (k != PEX_KIND_SERVER)
        return GET_ERR(-2, "OptionCode: %d. Channel %d is not a Source Channel.\n", code, channel);
      break;
    case 23:
      if (k != PEX_KIND_SOURCE)
        return GET_ERR(-2, "OptionCode: %d. Channel %d is not a Session Channel.\n", code, channel);
      break;
    case 24:
      if (k != PEX_KIND_MESSAGE)
        return GET_ERR(-2, "OptionCode: %d. Channel %d is not a Message Channel.\n", code, channel);
      break;
    // A source passes with whatever quality it has; the other kinds must be persistent for the
    // session key to be given out.
    case 11:
      if (k != PEX_KIND_SOURCE && ch->session_quality != PEX_SQ_PERSISTENT)
        return GET_ERR(-2,
                       "OptionCode: %d. Channel must be mounted with a session quality of "
                       "PEX_SQ_PERSISTENT.\n",
                       code);
      break;
    default:
      break;
  }
  int32_t* iv = static_cast<int32_t*>(value);
  switch (code) {
    case 0: copy_text(value, ch->peer_appl_instance_id); break;
    case 1: copy_text(value, ch->peer_appl_name); break;
    case 2: *iv = ch->buffered_io; break;
    case 3:
      // A server has its own socket, reported only in state 2. The other kinds report the
      // session's socket while the channel is up, and in the remaining cases the answer is -1.
      if (k == PEX_KIND_SERVER)
        *iv = ch->server != nullptr && ch->server->state == 2 ? ch->server->socket : -1;
      else
        *iv = pex_chan_up(ch) ? ch->session->socket : -1;
      break;
    case 5:
      // host_index counts from 1, so index 1 reads hosts[0]. An index outside the table gives an
      // empty text instead of a read beyond the array.
      copy_text(value, ch->host_index >= 1 && ch->host_index <= PEX_HOST_SLOTS
                           ? ch->hosts[ch->host_index - 1]
                           : "");
      break;
    case 6: copy_text(value, ch->server_name); break;
    case 9: *iv = ch->max_unconfirmed_cfg; break;
    // Hands out the record's own pointer and not a copy, so value must point to a const char*, and
    // the caller must neither free the text nor use it after the record has let go of it.
    case 10: *static_cast<const char**>(value) = ch->accept_text; break;
    case 11: *iv = ch->session_key; break;
    case 12: *iv = session_options(ch); break;
    case 13: *iv = ch->ping_timeout; break;
    // Counts the messages sent but not yet confirmed: with 12 sent and 9 confirmed the value is 3.
    // Sessions of normal quality report 0 without looking at the sequence numbers.
    case 14:
      *iv = ch->session_quality == PEX_SQ_NORMAL
                ? 0
                : static_cast<int32_t>(ch->sent_seq - ch->confirmed_seq);
      break;
    case 15: *iv = ch->image_only; break;
    case 16: *iv = ch->max_remount_delay; break;
    case 17: *iv = ch->min_remount_delay; break;
    // Codes 18, 19, 23 and 28 store only two bytes. A caller that passes a 32-bit variable has to
    // clear it first, or its other half keeps old data.
    case 18: *static_cast<int16_t*>(value) = ch->priority_class; break;
    case 19: *static_cast<uint16_t*>(value) = ch->priority_count; break;
    case 20: *iv = ch->response_throttle; break;
    case 21: *iv = ch->max_sessions; break;
    case 23: *static_cast<int16_t*>(value) = static_cast<int16_t>(ch->negotiated_version); break;
    case 24: copy_text(value, ch->delimiter); break;
    case 25: *iv = ch->water_level; break;
    case 26: *iv = ch->high_water_mark; break;
    case 27: *iv = ch->low_water_mark; break;
    // The negotiated version is reported less 3, so 4, 5 and 6 come out as 1, 2 and 3.
    case 28:
      *static_cast<int16_t*>(value) = static_cast<int16_t>(ch->negotiated_version - 3);
      break;
    case 29: *iv = ch->service_info; break;
    case 30: *iv = ch->debug_flags; break;
    case 31:
      // The order matters: bit 0x80 counts only with version 5 and then gives 2, even if bit 0x1
      // is set too. Permission data on a sink is looked at last and gives 1.
      if ((ch->peer_options & 0x80) && ch->negotiated_version == 5)
        *iv = 2;
      else if (ch->peer_options & 0x1)
        *iv = 1;
      else
        *iv = k == PEX_KIND_SINK ? (ch->permission_data ? 1 : 0) : 0;
      break;
    case 32:
      // Without entitlements only four bytes are cleared; otherwise the whole array is copied, so
      // the caller's area must be as large as that array.
      if (ch->entitlements[0] == '\0')
        memset(value, 0, 4);
      else
        memcpy(value, ch->entitlements, sizeof ch->entitlements);
      break;
    case 33: *iv = 0; break;
    default: break;
  }
  return 0;
}

// Checks the code, the value, the channel and its kind before reading the value, then applies it
// in the last switch. Success returns 0, except for code 4, which returns what the flush returned.
// Codes 7 and 8 are the only ones that may arrive at the switch with a null channel.
int pexSetProperty(int channel, int code, void* value) {
  Locked hold;
  if (pex_not_init) return SET_ERR(-4, "PEX 4.5 has not been initialized.\n");
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (code < 0 || code > 30 || code == 0 || code == 1 || code == 3 || code == 5 || code == 6 ||
      (code >= 10 && code <= 14) || (code >= 21 && code <= 25))
    return SET_ERR(-2, "OptionCode %d is not implemented.\n", code);
  // Code 28 can be read but not set, and it has its own message, so it is tested apart from the
  // codes refused above.
  if (code == 28)
    return SET_ERR(-2, "OptionCode %d can not be set with the pexSetProperty() function.\n", code);
  // Code 4 is an action, a flush, and takes no value, so a null pointer is accepted for it alone.
  if (code != 4 && value == nullptr)
    return SET_ERR(-2, "OptionCode: %d. No value given.\n", code);
  if (code == 2 || code == 4 || code == 9 || code == 26 || code == 27) {
    if (ch == nullptr) return SET_ERR(-2, "OptionCode: %d. Channel does not exist.\n", code);
    if (ch->kind == PEX_KIND_SERVER)
      return SET_ERR(-2, "OptionCode: %d. Channel %d is not a Session/Sink/Message Channel.\n",
                     code, channel);
  }
  if ((code >= 15 && code <= 20) || code == 29 || code == 30) {
    if (ch == nullptr) return SET_ERR(-2, "OptionCode: %d. Channel does not exist.\n", code);
    if (ch->kind != PEX_KIND_SINK)
      return SET_ERR(-2, "OptionCode: %d. Channel %d is not a Sink Channel.\n", code, channel);
    if (code == 20 && !pex_watchlist_on(ch))
      return SET_ERR(-2, "OptionCode %d is not available if the watchlist is disabled.\n", code);
  }
  if (code == 7 || code == 8) {
    if (!errlog_init)
      return SET_ERR(-4, "OptionCode: %d. Setting logging options before calling pexErrorLog().\n",
                     code);
  }
  // Priority class and count are read as 16 bits, the rest as 32, so the caller's variable must
  // have the matching width. A count of 40000 is read as -25536, and the cast to uint16_t further
  // down turns it back into 40000.
  int v = code == 18 || code == 19 ? *static_cast<int16_t*>(value)
          : code == 4              ? 0
                                   : *static_cast<int32_t*>(value);
  switch (code) {
    case 2:
      if (v != 0 && v != 1)
        return SET_ERR(-2, "OptionCode: %d. Failed to set buffered IO: value %d is not a legal integer.\n",
                       code, v);
      ch->buffered_io = v;
      return 0;
    case 4: {
      int out = -1;
      if (!pex_chan_up(ch))
        return SET_ERR(-2,
                       "OptionCode: %d. Failed to flush messages, Channel does not exist or is "
                       "Inactive or a Server\n",
                       code);
      int r = Cflush_buff(channel, &out);
      if (r < 0) {
        // Only this error takes the channel down; after other failures it stays up and the caller
        // may flush again. An earlier disconnect reason is kept, so that the first cause is the
        // one reported. pex_chan_down gets the address of ch and may clear it, so ch is not used
        // afterwards.
        if (pex_errno == 3) {
          if (ch->disconnect_reason == 0) ch->disconnect_reason = 2;
          pex_chan_down(&ch, pex_indispatch);
        }
        return SET_ERR(-3, "OptionCode: %d. Failed to flush messages\n", code);
      }
      return r;
    }
    case 7:
    case 8:
      if (v != 0 && v != 1)
        return SET_ERR(-2,
                       code == 7 ? "OptionCode: %d. Log Event Fail value %d is not a legal PEX_BOOL.\n"
                                 : "OptionCode: %d. Log Function Error value %d is not a legal PEX_BOOL.\n",
                       code, v);
      // Without a channel the library-wide switch is set, the one pexGetProperty looks at first.
      // With a channel its own switch is set, and the path and size limit of the error log are
      // taken afresh, even when the value is 0. The record owns the path: the old copy is freed
      // before the new one is stored.
      if (ch == nullptr) {
        (code == 7 ? pex_LogEventFail : pex_LogFunctionError) = v;
      } else {
        (code == 7 ? ch->event_logging : ch->function_logging) = v;
        char path[CPEX_PATH_MAX + 1];
        cpex_errlog_path(path, sizeof path);
        free(ch->errlog_path);
        ch->errlog_path = strdup(path);
        ch->errlog_size = T2_pex_appl.errlog_limit;
      }
      return 0;
    case 9: {
      if (v <= 0)
        return SET_ERR(-2, "OptionCode: %d. Maximum Unconfirmed Message Count must be > 0.\n", code);
      // Up to version 4 the new count is just kept in the record. Later versions must tell the
      // peer, so a message is built and sent.
      if (ch->negotiated_version <= 4) {
        ch->max_unconfirmed_cfg = v;
        return 0;
      }
      // The message is built in the channel's scratch area first, because its length is known only
      // afterwards and pex_GetMsgBuffer needs that length.
      wipcBuffer staging{};
      staging.data = ch->msg_build;
      staging.capacity = ch->msg_build_capacity;
      if (Cpex_set_max_unconfirmed(channel, &staging, static_cast<uint32_t>(v)) != 0)
        return SET_ERR(-4, "OptionCode: %d. Unable to generate message.\n", code);
      ch->msg_build_length = staging.length;
      wipcBuffer* b = pex_GetMsgBuffer(&ch, staging.length);
      if (b == nullptr) {
        SET_ERR(pex_session_shut(ch) ? -4 : -3, "OptionCode: %d. Unable to Get a message Buffer.\n",
                code);
        return -4;
      }
      memcpy(b->data, staging.data, staging.length);
      b->length = staging.length;
      wipcError err;
      Cwipc_error_init(&err);
      if (send_int_msg(channel, b, &err, ch->wire_version == 6 ? 2 : 0) != 0) {
        if (pex_session_shut(ch)) {
          if (ch->disconnect_reason == 0) ch->disconnect_reason = 2;
          pex_chan_down(&ch, pex_indispatch);
        }
        return SET_ERR(-4,
                       "OptionCode: %d. Setting PEX_OPT_MAX_UNCONFIRMED_COUNT to %d Failed on "
                       "channel.\n",
                       code, v);
      }
      ch->last_send_time = pex_now();
      ch->sent_seq = static_cast<uint32_t>(v);
      // Stored only once the message has gone out, so a failed send leaves the old setting in
      // place.
      ch->max_unconfirmed_cfg = v;
      return 0;
    }
    case 15:
      if (v != 0 && v != 1)
        return SET_ERR(-2, "OptionCode: %d. Image Only value %d is not a legal PEX_BOOL.\n", code, v);
      ch->image_only = v;
      return 0;
    case 16:
      // A wait for a remount under way is never longer than the longest
      // delay now set: lowering it lets the next poll try again.
      ch->max_remount_delay = v;
      if (ch->remount_delay > v) ch->remount_delay = v;
      return 0;
    case 17: ch->min_remount_delay = v; return 0;
    case 18:
      if (v > 10)
        return SET_ERR(-2, "OptionCode: %d. Priority Class %d is greater than %d.\n", code, v, 10);
      ch->priority_class = static_cast<uint8_t>(v);
      return 0;
    case 19:
      if (v == 0) return SET_ERR(-2, "OptionCode: %d. Priority Count is set to zero.\n", code);
      ch->priority_count = static_cast<uint16_t>(v);
      return 0;
    case 20:
      if (v < 0)
        return SET_ERR(-2, "OptionCode: %d. Sink Response Throttle set to a negative number\n", code);
      // Moves the configured limit by the same amount as the live one, so the requests already
      // charged stay charged. With a limit of 30 and 20 left, setting 50 gives a limit of 60 and
      // 50 left: the difference is still 10.
      ch->response_throttle_cfg += v - ch->response_throttle;
      ch->response_throttle = v;
      return 0;
    case 26:
    case 27:
      if (v < 0 || v > 100) return SET_ERR(-2, "OptionCode: %d. Value not between 0 - 100.\n", code);
      // Each mark clears only its own bit in water_flags and leaves the other mark's bit alone.
      if (code == 26) {
        ch->high_water_mark = v;
        ch->water_flags &= ~0x10u;
      } else {
        ch->low_water_mark = v;
        ch->water_flags &= ~0x20u;
      }
      return 0;
    case 29:
      if (v == 1) {
        ch->service_info = 1;
        return 0;
      }
      // Switching on is possible at any time, but switching off is refused while the watchlist is
      // enabled.
      if (v == 0) {
        if (pex_watchlist_on(ch))
          return SET_ERR(-2,
                         "OptionCode: %d. Can not disable Service Info Events if the Watch List is "
                         "enabled\n",
                         code);
        ch->service_info = 0;
        return 0;
      }
      return SET_ERR(-2, "OptionCode: %d. Service Info value %d is not a legal PEX_BOOL.\n", code, v);
    case 30:
      // The value must be in the record before the call, which is handed nothing but the record.
      ch->debug_flags = v;
      pex_SetWipcDebugFlags(ch);
      return 0;
    default:
      return SET_ERR(-2, "OptionCode %d is not implemented.\n", code);
  }
}
