// Channel recovery: confirmations, keep-alive pings, time-outs, remounts of
// lost sinks host after host, completion of connections, and the re-sending
// of waiting item requests within the throttle and the open windows.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ipc/wipc.h"
#include "pex/PexApi.h"
#include "pex/PexConfig.h"
#include "pex/PexInternal.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexSend.h"
#include "pex/cpex/PexWriters.h"

namespace {

// Wraps the channel's scratch area in a buffer without taking ownership, so nothing is freed
// through it. The next message built on the channel overwrites the bytes, so each one has to be
// sent or copied out before another is built. The length ends up in the returned struct, and
// callers copy it to msg_build_length.
wipcBuffer staging_of(PEX_CHANNEL_RECORD* ch) {
  wipcBuffer b{};
  b.data = ch->msg_build;
  b.capacity = ch->msg_build_capacity;
  return b;
}

// Counts the messages received since the last confirmation this side sent. The callers compare it
// with max_unconfirmed to decide when a confirmation is due.
uint32_t unconfirmed_received(const PEX_CHANNEL_RECORD* ch) {
  return Cpex_calculate_unconfirmed_messages(ch->last_conf_seq_recv, ch->last_conf_seq_acked);
}

// Sends a delivery confirmation; false on failure (*ref may be null then).
bool confirm(PEX_CHANNEL_RECORD** ref, uint32_t snapshot, int immediate) {
  PEX_CHANNEL_RECORD* ch = *ref;
  wipcBuffer b = staging_of(ch);
  if (Cpex_confirm_message(ch->channel, &b, ch->last_conf_seq_recv) != 0) return false;
  ch->msg_build_length = b.length;
  if (pex_send_built(ref, PEX_MT_CONFIRM_DELIVERY, snapshot, immediate) < 0) return false;
  // Sending can take the channel down and clear *ref, so this is tested before the record is
  // touched again. The acknowledged position moves only after a successful send; after a failure
  // the same messages still count as unconfirmed, and a later pass tries again.
  if (*ref == nullptr) return false;
  (*ref)->last_conf_seq_acked = (*ref)->last_conf_seq_recv;
  return true;
}

// Builds and sends a ping of the given type; false on failure.
bool ping(PEX_CHANNEL_RECORD** ref, int type, uint32_t snapshot, int immediate) {
  PEX_CHANNEL_RECORD* ch = *ref;
  wipcBuffer b = staging_of(ch);
  int r = ch->kind == PEX_KIND_SINK ? Csnk_ping(ch->channel, &b, 0) : Csrc_ping(ch->channel, &b);
  if (r != 0) return false;
  ch->msg_build_length = b.length;
  wipcBuffer* out = pex_GetMsgBuffer(ref, b.length);
  if (out == nullptr) return false;
  memcpy(out->data, b.data, b.length);
  out->length = b.length;
  // Noted before the send, because the record may be gone afterwards.
  ch->last_ping_time = pex_now();
  // A ping that went out but cost the channel also counts as a failure, which tells the caller to
  // stop using its record.
  return send_it_with_buffer(type, ref, out, snapshot, immediate) >= 0 && *ref != nullptr;
}

// Shuts the session down unless it is closed already, then drops the reference and clears the
// pointer. The cleared pointer makes a second call harmless and tells the recovery pass that a new
// bind is needed.
void close_session(PEX_CHANNEL_RECORD* ch) {
  if (ch->session == nullptr) return;
  wipcError err;
  Cwipc_error_init(&err);
  if (ch->session->state != WIPC_HANDLE_CLOSED) wipc47ShutdownSession(ch->session, &err);
  wipc47SessDropRef(ch->session);
  ch->session = nullptr;
}

// After a failed or timed-out connection attempt: the next host, a longer
// wait after a full round, or giving up on a first mount.
void next_host(PEX_CHANNEL_RECORD** ref, bool failed_connect) {
  PEX_CHANNEL_RECORD* ch = *ref;
  // A sink that lost its session keeps trying without end, round after round. A quality other than
  // normal returns at once, so it stays with the same host and the same delay.
  if (ch->resume_pending == 1) {
    if (ch->session_quality != PEX_SQ_NORMAL) return;
    // The delay grows only after the last host in the list, while moving on within a round leaves
    // it alone. With a minimum of 1 and a maximum of 30 the waits are 1, 2, 4, 8, 16 and then 30,
    // since 32 would pass the maximum.
    if (ch->host_index >= ch->host_count) {
      ch->host_index = 1;
      ch->remount_time = pex_now();
      if (ch->remount_delay == 0)
        ch->remount_delay = ch->min_remount_delay;
      else
        ch->remount_delay =
            2 * ch->remount_delay > ch->max_remount_delay ? ch->max_remount_delay : 2 * ch->remount_delay;
    } else {
      ++ch->host_index;
    }
    return;
  }
  // A first mount goes through the list only once. After the last host the application gets a
  // rejection event and the channel is dismounted. The event handler may already have removed the
  // channel, so *ref is tested before the dismount.
  if (ch->host_index >= ch->host_count) {
    PEX_EVENT_INFO e{};
    e.SessionRejected.InfoCode = 0;
    e.SessionRejected.Text = "Tried all hosts. Unable to connect";
    pex_SendEvent(PEX_ET_SESSION_REJECTED, &e, ref);
    if (*ref != nullptr) {
      (*ref)->dismounting = 1;
      pex_InternalDismount(ref);
    }
    return;
  }
  ++ch->host_index;
  if (failed_connect) ch->bind_time = pex_now();
}

// Takes the settings from the config file again before a lost session is bound anew. Values given
// by the application are left as they are, which the flags in options_given and route_given show.
void reread_settings(PEX_CHANNEL_RECORD* ch) {
  PEX_CONFIG_FILE* cfg = nullptr;
  pexOpenConfigFile(&cfg);
  const char* inst = ch->appl_instance_id[0] ? ch->appl_instance_id : nullptr;
  const char* app = ch->appl_name[0] ? ch->appl_name : nullptr;
  // Reads one number, with the default passed along as text and used again if the lookup fails. An
  // entry that isn't a number becomes 0 through atoi, so some callers check the result against a
  // lower bound.
  auto get = [&](const char* key, int def) {
    char d[32];
    snprintf(d, sizeof d, "%d", def);
    char* v = nullptr;
    int r = pexGetConfigFileEntry(cfg, nullptr, inst, app, 1, nullptr, nullptr, key, d, &v);
    int out = r >= 1 && v != nullptr ? atoi(v) : def;
    free(v);
    return out;
  };
  // The host list is replaced only at the start of a round. Doing it halfway would make host_index
  // point into a different list.
  if (ch->session_quality == PEX_SQ_NORMAL && ch->host_index == 1) {
    if (!ch->route_given) {
      char* v = nullptr;
      pexGetConfigFileEntry(cfg, nullptr, inst, app, 1, nullptr, nullptr, "ipcRouteName",
                            "velmora_sink", &v);
      snprintf(ch->route_name, sizeof ch->route_name, "%s", v != nullptr ? v : "velmora_sink");
      free(v);
    }
    // Without a route entry the sink falls back to the local host.
    char local[256];
    if (pex_local_host_name(local, sizeof local) != 0) local[0] = '\0';
    char def[600];
    snprintf(def, sizeof def, "velmora_sink %s", local);
    char* v = nullptr;
    int r = pexGetConfigFileEntry(cfg, nullptr, inst, app, 1, ch->route_name, "sinklib", "ipcRoute",
                                  def, &v);
    // The route is parsed into locals first. If that fails, the record keeps its old server name
    // and hosts, the settings further down are not read again, and the mount goes on with the old
    // values.
    char server[PEX_HOST_SIZE];
    char hosts[PEX_HOST_SLOTS][PEX_HOST_SIZE];
    int count = 0;
    if (r < 1 || pex_parse_ipcRoute_string(v, server, hosts, &count) != 0) {
      free(v);
      pexCloseConfigFile(&cfg);
      pex_interr(PEX_SRC_EDUTILS, "pex_AsyncMountSession", 3674, -4, -1,
                 "Sink Mount Failed, Unable to Parse the  Ipcrote Entry in the Config File.\n");
      return;
    }
    free(v);
    snprintf(ch->server_name, sizeof ch->server_name, "%s", server);
    memcpy(ch->hosts, hosts, sizeof hosts);
    ch->host_count = count;
    ch->host_index = 1;
  }
  // A set bit means that the value was given by the application and must not be overwritten from
  // the file.
  uint16_t g = ch->options_given;
  if (!(g & 0x40)) ch->max_unconfirmed_cfg = get("maxUnconfirmedMsgs", 10);
  if (!(g & 0x20)) {
    ch->ping_interval = get("pingInterval", 20);
    // An interval of 0 would make a ping due on every pass, so it is raised to 1. The time-out
    // follows from the interval: 20 gives 60.
    if (ch->ping_interval == 0) ch->ping_interval = 1;
    ch->ping_timeout = 3 * ch->ping_interval;
  }
  if (!(g & 0x4)) {
    // Negative delays fall back to the default, while 0 is accepted.
    ch->min_remount_delay = get("minRemountDelay", 1);
    if (ch->min_remount_delay < 0) ch->min_remount_delay = 1;
  }
  if (!(g & 0x2)) {
    ch->max_remount_delay = get("maxRemountDelay", 30);
    if (ch->max_remount_delay < 0) ch->max_remount_delay = 30;
  }
  // Either way the sink starts again with its full allowance of requests, as whatever was charged
  // before belonged to the lost session.
  if (!(g & 0x80))
    ch->response_throttle = ch->response_throttle_cfg = get("snkResponseThrottle", 30);
  else
    ch->response_throttle = ch->response_throttle_cfg;
  if (!(g & 0x8)) {
    ch->in_buffers = get("numInputBuffers", 2);
    if (ch->in_buffers < 2) ch->in_buffers = 2;
  }
  if (!(g & 0x10)) ch->out_buffers = get("numOutputBuffers", 2);
  pexCloseConfigFile(&cfg);
}

// Version 0 means nothing has been negotiated yet, so the mount asks for automatic choice.
// Versions other than 0, 4 and 6 are mounted as 4.5.
int mount_version_of(const PEX_CHANNEL_RECORD* ch) {
  switch (ch->negotiated_version) {
    case 4: return PEX_MOUNT_V40;
    case 6: return PEX_MOUNT_V40BE;
    case 0: return PEX_MOUNT_AUTO;
    default: return PEX_MOUNT_V45;
  }
}

// Builds the mount message from the record and sends it once the connection stands. On failure
// nothing is returned; the caller has to look at *ref, which may have been cleared when the
// channel went down.
void send_mount_request(PEX_CHANNEL_RECORD** ref) {
  PEX_CHANNEL_RECORD* ch = *ref;
  uint32_t flags;
  // A resumed session of normal quality asks again for the application's own options, and the
  // other qualities ask for what was agreed with the peer before. A first mount adds
  // PEX_OB_RENAME_RECALL_OFF unless the watchlist is switched off.
  if (ch->resume_pending == 1)
    flags = ch->session_quality == PEX_SQ_NORMAL ? ch->options : ch->peer_options;
  else
    flags = ch->options | ((ch->options & PEX_OB_WATCHLIST_OFF) ? 0 : PEX_OB_RENAME_RECALL_OFF);
  flags |= 0x26;
  PexMountArgs a{};
  a.user = ch->user_name != nullptr ? ch->user_name : "";
  a.session_key = static_cast<uint32_t>(ch->session_key);
  a.reconnect = ch->resume_pending == 1 ? 1 : 0;
  a.mount_version = mount_version_of(ch);
  a.max_unconfirmed = static_cast<uint32_t>(ch->max_unconfirmed_cfg);
  // Only a resumed session gives the last sequence number it received. A new one sends 0, so a
  // number left in the record can't be mistaken for a position.
  a.last_seq_recv = a.reconnect ? ch->last_conf_seq_recv : 0;
  a.flags = flags;
  a.position = nullptr;
  a.ping_interval = ch->ping_interval;
  a.session_quality = ch->session_quality;
  a.instance_id = ch->appl_instance_id;
  a.app_name = ch->appl_name;
  wipcBuffer b = staging_of(ch);
  if (Csnk_mount(ch->channel, &b, &a) < 0) return;
  ch->msg_build_length = b.length;
  wipcBuffer* out = pex_GetMsgBuffer(ref, b.length);
  if (out == nullptr) return;
  memcpy(out->data, b.data, b.length);
  out->length = b.length;
  wipcError err;
  Cwipc_error_init(&err);
  if (send_int_msg(ch->channel, out, &err, ch->negotiated_version == 6 ? 0 : 0) != 0 &&
      pex_session_shut(ch)) {
    if (ch->disconnect_reason == 0) ch->disconnect_reason = 2;
    pex_chan_down(ref, 0);
    return;
  }
  ch->last_send_time = pex_now();
}

// The wait runs from the end of the last full round: with remount_time 100 and a delay of 8, the
// sink is due from 108 on. A delay of 0 is due at once.
bool remount_due(const PEX_CHANNEL_RECORD* ch) {
  return pex_now() >= ch->remount_time + ch->remount_delay;
}

}  // namespace

// Takes a sink one step nearer to a mounted session and returns without waiting, so it has to be
// called again on later passes. It binds to a host if there is no usable socket, then polls the
// connection, and sends the mount request when that is complete. *ref may be null on return.
void pex_AsyncMountSession(PEX_CHANNEL_RECORD** ref) {
  PEX_CHANNEL_RECORD* ch = *ref;
  if (ch == nullptr) return;
  if (ch->session == nullptr || ch->session->socket == -1) {
    close_session(ch);
    ch->bind_time = pex_now();
    // Hosts listed by the application itself must survive a remount, so the file is read only when
    // there are none.
    if (ch->resume_pending == 1 && ch->host_list_given == 0) reread_settings(ch);
    if (ch->host_index < 1 || ch->host_index > ch->host_count) ch->host_index = 1;
    // A port number takes precedence over the service name.
    std::string service = ch->port != 0 ? std::to_string(ch->port) : std::string(ch->server_name);
    ch->session = Cwipc_Client_Bind(ch->hosts[ch->host_index - 1], service.c_str(), ch->url,
                                    ch->in_buffers, ch->out_buffers, T2_pex_appl.buffer_pool,
                                    ch->compression, ch->tunnel_flags);
    if (ch->session == nullptr) {
      // next_host may dismount the channel, so nothing in the record is used after it.
      next_host(ref, true);
      return;
    }
    // The flag makes sure that a channel is counted once, however many hosts are tried while it
    // stays active.
    if (!ch->active) {
      ch->active = 1;
      ++pex_upchans;
      ++snk_upchans;
    }
    // Silence is measured from the new bind. With the old time still in place, the check for three
    // silent intervals could take down a session that has only just begun.
    ch->last_recv_time = pex_now();
  }
  if (ch->session->state == WIPC_HANDLE_CONNECTING) {
    wipcSockEvent ev{};
    wipcError err;
    Cwipc_error_init(&err);
    int r = wipc47SessionInit(ch->session, &ev, &err);
    if (r < 0) {
      // Reported before next_host runs, because that call changes host_index and the message would
      // name the wrong host.
      process_ipc_error(ch->channel, 0, &err);
      pex_interr(PEX_SRC_EDUTILS, "pex_AsyncMountSession", 3097, -4, ch->channel,
                 "Failed to complete the connection with the TCP service %s on host %s\n",
                 ch->server_name, ch->hosts[ch->host_index - 1]);
      close_session(ch);
      next_host(ref, true);
      return;
    }
    // A result of 3 means the connection is complete, and other values from 0 up mean it is still
    // under way. In that case the attempt is dropped once connect_timeout has passed since the
    // bind.
    if (r == 3) {
      wipcSessInfo info{};
      if (wipc47SessInfo(ch->session, &info, &err) >= 0) ch->buffer_size = info.maxMsgSize;
      send_mount_request(ref);
    } else if (pex_now() - ch->bind_time >= ch->connect_timeout) {
      close_session(ch);
      next_host(ref, false);
      return;
    }
  }
  // Read again because sending the mount request may have taken the channel down.
  ch = *ref;
  if (ch == nullptr) return;
  // A closed handle is dropped here, so that a later pass finds no session and binds again.
  if (ch->session != nullptr && ch->session->state == WIPC_HANDLE_CLOSED) close_session(ch);
  if (ch->session != nullptr) pex_SetWipcDebugFlags(ch);
}

// Brings an accepted session on a source up to the active state, one step per call, and then notes
// its buffer size. Called from the recovery pass until the session is active.
void pex_AsyncAcceptSrcSession(PEX_CHANNEL_RECORD** ref) {
  PEX_CHANNEL_RECORD* ch = *ref;
  if (ch == nullptr || ch->session == nullptr || ch->session->socket == -1) return;
  if (ch->session->state == WIPC_HANDLE_CLOSED) {
    close_session(ch);
    return;
  }
  if (ch->session->state == WIPC_HANDLE_CONNECTING) {
    wipcSockEvent ev{};
    wipcError err;
    Cwipc_error_init(&err);
    int r = wipc47SessionInit(ch->session, &ev, &err);
    bool timed_out = r >= 0 && r != 3 && pex_now() - ch->bind_time >= ch->connect_timeout;
    if (r < 0 || timed_out) {
      close_session(ch);
      // There is no other host for a source to try, so a failed or overdue connection ends in a
      // dismount instead of a retry.
      ch->dismounting = 1;
      pex_InternalDismount(ref);
      return;
    }
  }
  // Not an else branch: the call above may have just made the session active, and its details are
  // then fetched in the same pass.
  if (ch->session != nullptr && ch->session->state == WIPC_HANDLE_ACTIVE) {
    wipcSessInfo info{};
    wipcError err;
    Cwipc_error_init(&err);
    if (wipc47SessInfo(ch->session, &info, &err) < 0) {
      close_session(ch);
    } else {
      ch->buffer_size = info.maxMsgSize;
      ch->session_info_valid = 1;
    }
  }
}

// Tells whether a sink is still connecting, or is connected and waiting for the answer to its
// mount request. Takes the lock itself and changes nothing.
bool pex_SinkMountUnderWay(int channel) {
  pex_lock();
  const PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  const bool under_way = ch != nullptr && ch->kind == PEX_KIND_SINK && ch->active == 1 &&
                         ch->session != nullptr && ch->session->socket != -1 &&
                         (ch->session->state == WIPC_HANDLE_CONNECTING ||
                          (ch->session->state == WIPC_HANDLE_ACTIVE && ch->mount_pending != 0));
  pex_unlock();
  return under_way;
}

// The first loop's work for one channel.
static void recover__channel(PEX_CHANNEL_RECORD* c, int d, int remount) {
  // The calls below may clear this reference when the channel goes away. That is why a failed
  // confirm or ping leads straight to a return, without another look at c.
  PEX_CHANNEL_RECORD* ref = c;
  uint32_t snapshot = c->sent_seq;
  // True if the caller's dispatch covers this channel: d is -1 for all channels, or the number of
  // a single one.
  bool mine = d == -1 || d == c->channel;
  // Taking the channel down waits for a dispatch that covers it or the channel it came from. Until
  // then it gets no other work.
  if (c->down_pending == 1) {
    if (mine || d == c->source_channel) pex_chan_down(&ref, pex_indispatch);
    return;
  }
  int64_t now = pex_now();
  if (c->kind == PEX_KIND_SOURCE) {
    if (c->active != 1) return;
    if (c->session != nullptr) {
      if (c->session->state != WIPC_HANDLE_ACTIVE) {
        pex_AsyncAcceptSrcSession(&ref);
        return;
      }
      // Confirms as soon as the agreed window is full: with max_unconfirmed 10, the tenth open
      // message triggers it.
      if (unconfirmed_received(c) >= static_cast<uint32_t>(c->max_unconfirmed) &&
          c->max_unconfirmed > 0 && !confirm(&ref, snapshot, mine))
        return;
      // Nothing was sent for a whole interval, so a ping shows the peer that this side is alive.
      // Waiting confirmations go out along with it.
      if (now >= c->last_send_time + c->ping_interval) {
        if (!ping(&ref, PEX_MT_PING_ACK, snapshot, pex_indispatch)) return;
        if (unconfirmed_received(c) != 0 && !confirm(&ref, c->sent_seq, mine)) return;
      }
      // Three silent intervals mean the peer is lost: with an interval of 20, that is 60 after the
      // last receipt. A reason noted earlier is kept.
      if (now >= c->last_recv_time + 3 * static_cast<int64_t>(c->ping_interval)) {
        if (c->disconnect_reason == 0) c->disconnect_reason = 1;
        pex_chan_down(&ref, mine || d == c->source_channel ? pex_indispatch : 0);
        return;
      }
      // After one silent interval the peer is pinged. The second condition holds this to one ping
      // per interval while the silence lasts.
      if (now >= c->last_recv_time + c->ping_interval &&
          now >= c->last_ping_time + c->ping_interval) {
        if (!ping(&ref, PEX_MT_PING, c->sent_seq, mine || d == c->source_channel)) return;
        if (unconfirmed_received(c) != 0 && !confirm(&ref, c->sent_seq, mine)) return;
      }
      if (c->active != 1) return;
    }
    if (c->dismounting == 1) {
      int more = 0;
      pex_DispatchOne(c->channel, &more);
    }
    return;
  }
  if (c->kind != PEX_KIND_SINK) return;
  // An inactive sink is mounted again only if the caller asked for remounts and the delay is over.
  // Other values of active are left alone.
  if (c->active != 1) {
    if (c->active == 0 && remount == 1 && remount_due(c)) pex_AsyncMountSession(&ref);
    return;
  }
  if (c->session == nullptr) {
    if (remount_due(c)) pex_AsyncMountSession(&ref);
    return;
  }
  // host_index goes back to 1 when a round is over, so a closed session there has to sit out the
  // delay.
  if (c->session->state == WIPC_HANDLE_CLOSED && c->host_index == 1) {
    if (remount_due(c)) pex_AsyncMountSession(&ref);
    return;
  }
  if (c->session->state != WIPC_HANDLE_ACTIVE) {
    pex_AsyncMountSession(&ref);
    return;
  }
  if (c->max_unconfirmed > 0 &&
      unconfirmed_received(c) >= static_cast<uint32_t>(c->max_unconfirmed) &&
      !confirm(&ref, snapshot, mine))
    return;
  // No ping is sent until the mount has been answered, as there is no agreed session before that.
  if (now >= c->last_send_time + c->ping_interval && c->mount_pending == 0) {
    if (!ping(&ref, PEX_MT_PING_ACK, c->sent_seq, pex_indispatch)) return;
  }
  if (now >= c->last_recv_time + 3 * static_cast<int64_t>(c->ping_interval)) {
    if (c->disconnect_reason == 0) c->disconnect_reason = 1;
    pex_chan_down(&ref, mine ? pex_indispatch : 0);
    return;
  }
  if (now >= c->last_recv_time + c->ping_interval && unconfirmed_received(c) != 0 &&
      !confirm(&ref, c->sent_seq, mine))
    return;
  // A channel marked for dismounting still has work to finish, and one dispatch per pass moves it
  // along.
  if (c->active == 1 && c->dismounting == 1) {
    int more = 0;
    pex_DispatchOne(c->channel, &more);
  }
}

// One round of re-requests on a sink; false ends the whole pass.
static bool recover__requests(PEX_CHANNEL_RECORD* ch, int d, int remount) {
  // Bit 0x20 is added on a remount pass or when buffered_io is set.
  int flags = 0x1F | (remount == 1 || ch->buffered_io == 1 ? 0x20 : 0);
  int number = ch->channel;
  // Each turn takes at most one item from each service, so a long list can't use up the allowance
  // alone. With 3 requests left, service A with three items and B with one, the order is A, B, A.
  while (ch->response_throttle > 0) {
    bool more = false;
    for (PEX_SERVICE_RECORD* s = ch->service_first; s != nullptr && ch->response_throttle > 0;
         s = s->next) {
      PEX_ITEM_RECORD* item = s->waiting_items.first;
      if (!s->up || item == nullptr) continue;
      int rtype = 0;
      // The waiting clients stand at the end of the list, so the walk goes backwards and stops at
      // the first one in another state. The item is requested once, with the highest type found; 3
      // ends the search early.
      for (PEX_CLIENT_RECORD* c = item->clients.last; c != nullptr && c->state == PEX_CS_WAITING;
           c = c->prev) {
        if (c->request_type > rtype) rtype = c->request_type;
        if (rtype >= 3) break;
      }
      // An item uses up the service's open window only if there is a limit, -1 meaning none, and
      // its first client has no image yet. Items that already have one can be requested even when
      // the window is empty.
      bool limited = s->open_limit != -1 && item->clients.first != nullptr &&
                     !item->clients.first->imaged;
      if (limited && s->open_window <= 0) continue;
      uint32_t snapshot = ch->sent_seq;
      PexOpenArgs a{};
      a.item_id = item->request_number;
      a.request_type = rtype;
      a.attributes = item->attributes != nullptr ? item->attributes : "";
      a.priority_class = item->priority_class;
      a.priority_count = item->priority_count;
      wipcBuffer b = staging_of(ch);
      if (Csnk_open(number, &b, s->name, item->name, remount == 1 ? 1 : 0, &snapshot, flags, &a) !=
          0)
        return false;
      ch->msg_build_length = b.length;
      PEX_CHANNEL_RECORD* ref = ch;
      wipcBuffer* out = pex_GetMsgBuffer(&ref, b.length);
      if (out == nullptr || ref == nullptr) return false;
      memcpy(out->data, b.data, b.length);
      out->length = b.length;
      if (!pex_chan_up(ch)) return false;
      if (send_it_with_buffer(48, &ref, out, snapshot, d == -1 || d == number) < 0)
        return false;
      // The send may have removed the channel, and the service and item with it. Only if the
      // number still leads to the same record may they be touched again.
      if (pex_GetChannelPtr(number) != ch) return false;
      ch->response_throttle -= 1;
      if (limited) s->open_window -= 1;
      // Saved before the item changes lists, because its next pointer belongs to the other list
      // afterwards.
      PEX_ITEM_RECORD* successor = item->next;
      pex_item_list_unlink(&s->waiting_items, item);
      pex_item_list_append(&s->requested_items, item);
      for (PEX_CLIENT_RECORD* c = item->clients.last; c != nullptr && c->state == PEX_CS_WAITING;
           c = c->prev)
        c->state = PEX_CS_REQUESTED;
      if (successor != nullptr && s->open_window > 0) more = true;
    }
    if (!more) break;
  }
  return true;
}

void pex_Recover_And_Verify_Channels(int d, int remount) {
  // This loop comes first so that dead sessions are taken down before requests are sent. The
  // number and the generation are saved before the call because the record may be gone after it.
  for (PEX_CHANNEL_RECORD* c = pex_channel_first; c != nullptr;) {
    const int n = c->channel;
    const uint64_t generation = pex_channel_generation;
    recover__channel(c, d, remount);
    // The channel may be gone: the walk goes on after its number.
    c = pex_channel_after(c, n, generation);
  }
  // Requests go out only on sinks that are up, have the watchlist enabled and have had their mount
  // answered.
  for (PEX_CHANNEL_RECORD* c = pex_channel_first; c != nullptr; c = c->next) {
    if (c->kind != PEX_KIND_SINK || !pex_watchlist_on(c) || !pex_chan_up(c) ||
        c->mount_pending != 0)
      continue;
    // After a failure the record, and with it c->next, may no longer exist, so the pass ends here
    // and the remaining items stay waiting for the next one.
    if (!recover__requests(c, d, remount)) return;
  }
}
