// Posting events: pexPostEvent and the contents of the messages it sends.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "foundation/Plat/ByteCursor.h"
#include "ipc/wipc.h"
#include "pex/PexConfig.h"
#include "pex/PexEntries.h"
#include "pex/PexInternal.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexSend.h"
#include "pex/cpex/PexWriters.h"

namespace {

struct Locked {
  Locked() { pex_lock(); }
  ~Locked() { pex_unlock(); }
};

#define POST_ERR(code, ...) \
  pex_interr(PEX_SRC_EDAPI, "pexPostEvent", __LINE__, code, channel, __VA_ARGS__)

enum Need { kSource, kSink, kMessage, kAny, kNotMessage, kNone };

Need need_of(int type) {
  switch (type) {
    case 15:
    case 16:
    case 37:
      return kMessage;
    case 26:
    case 31:
    case 35:
    case 36:
    case 38:
    case 40:
    case 46:
    case 48:
    case 50:
      return kSink;
    case 19:
      return kAny;
    case 29:
      return kNotMessage;
    case 18:
    case 20:
    case 22:
    case 23:
    case 41:
    case 47:
      return kNone;
    default:
      return kSource;
  }
}

wipcBuffer staging_of(PEX_CHANNEL_RECORD* ch) {
  wipcBuffer b{};
  b.data = ch->msg_build;
  b.capacity = ch->msg_build_capacity;
  return b;
}

void set_name(char** field, int32_t* size, int32_t* len, const char* s) {
  *field = const_cast<char*>(s != nullptr ? s : "");
  *size = *len = static_cast<int32_t>(strlen(*field));
}

void set_text(PEXMsg* m, const char* t) {
  m->text = const_cast<char*>(t);
  m->text_size = m->text_len = t != nullptr ? static_cast<int32_t>(strlen(t)) : 0;
}

void set_data(PEXMsg* m, const void* d, int32_t n) {
  m->data = static_cast<char*>(const_cast<void*>(d));
  m->data_size = m->data_len = n;
}

void set_service(PEXMsg* m, const char* s) {
  snprintf(m->service_name, sizeof m->service_name, "%s", s != nullptr ? s : "");
}

// The builder family's tail: 0 or the code after reporting.
int builder_tail(int channel, PEX_CHANNEL_RECORD** ref, int et, int r, int send_type,
                 uint32_t local, const char* fail_text) {
  PEX_CHANNEL_RECORD* ch = *ref;
  if (r < 0) {
    if (r == -1) return POST_ERR(-2, "Event Posting failed for Event %d.\n", et);
    return POST_ERR(-2, "Invalid Channel %d, Event Posting failed for Event %d.\n", channel, et);
  }
  wipcBuffer* b = pex_GetMsgBuffer(ref, ch->msg_build_length);
  if (b == nullptr) {
    int code = ch->session != nullptr && pex_session_shut(ch) ? -4 : -3;
    return POST_ERR(code, "Event Posting failed for Event %d.\n", et);
  }
  memcpy(b->data, ch->msg_build, ch->msg_build_length);
  b->length = ch->msg_build_length;
  if (send_it_with_buffer(send_type, ref, b, local, 0) == 0) return 0;
  return POST_ERR(-4, "%s", fail_text);
}

// Stream family rule for a -1 from the item operations.
int stream_failure(int et, PEX_CHANNEL_RECORD* ch) {
  bool lost = et == PEX_ET_CLOSE_REQ ? ch->session == nullptr || pex_session_shut(ch)
                                     : ch->session != nullptr && pex_session_shut(ch);
  if (lost) {
    if (ch->disconnect_reason == 0) ch->disconnect_reason = 2;
    pex_chan_down(&ch, 0);
    return -4;
  }
  return pex_errno == 10 ? -3 : -4;
}

// A service number for a service that comes up: the configured one, else
// a generated one.
int new_service_id(PEX_CHANNEL_RECORD* ch, const char* service) {
  char host[514];
  if (pex_local_host_name(host, sizeof host) != 0 || host[0] == '\0')
    snprintf(host, sizeof host, "_DEFAULT_");
  auto d = [](const char* s) { return s != nullptr && s[0] != '\0' ? s : "_DEFAULT_"; };
  char key[2200];
  snprintf(key, sizeof key, "%s.%s.%s.%s.%s", host, d(ch->appl_instance_id), d(ch->appl_name),
           "PEXAPI_V45", d(service));
  PEX_CONFIG_FILE* cfg = nullptr;
  pexOpenConfigFile(&cfg);
  char* v = nullptr;
  int r = pex_defaults_get_value(cfg, nullptr, key, "serviceId", &v, "-1");
  pexCloseConfigFile(&cfg);
  int id = r >= 1 && v != nullptr ? atoi(v) : -1;
  free(v);
  if (id < 1) id = create_unique_u16();
  return id & 0xFFFF;
}

}  // namespace

int pexPostEvent(int channel, int et, PEX_EVENT_INFO* info) {
  Locked hold;
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr || ch->dismounting) return POST_ERR(-2, "Channel does not exist.\n");
  if (et < 0 || et > 52) return POST_ERR(-2, "EventType %d not known.\n", et);
  if (info == nullptr && et != PEX_ET_CONFIG_DATA && et != PEX_ET_CONFIG_NAK)
    return POST_ERR(-2, "EventType: %d. No event information given.\n", et);
  switch (need_of(et)) {
    case kNone:
      return POST_ERR(-2, "EventType %d not known.\n", et);
    case kSource:
      if (ch->kind != PEX_KIND_SOURCE)
        return POST_ERR(-2, "EventType: %d. Channel is not a Source Channel.\n", et);
      break;
    case kSink:
      if (ch->kind != PEX_KIND_SINK)
        return POST_ERR(-2, "EventType: %d. Channel is not a Sink Channel.\n", et);
      break;
    case kMessage:
      if (ch->kind != PEX_KIND_MESSAGE)
        return POST_ERR(-2, "EventType: %d. Channel is not a Message Channel.\n", et);
      break;
    case kNotMessage:
      if (ch->kind == PEX_KIND_MESSAGE)
        return POST_ERR(-2, "EventType: %d. Channel can not be a Message Channel.\n", et);
      break;
    case kAny:
      break;
  }
  uint32_t local = ch->sent_seq;
  auto service_must_exist = [&](const char* name, const char* fmt) -> PEX_SERVICE_RECORD* {
    PEX_SERVICE_RECORD* s = pex_find_service(ch, name != nullptr ? name : "");
    if (s == nullptr) POST_ERR(-2, fmt, et, name != nullptr ? name : "");
    return s;
  };
  static const char kNoService[] = "EventType: %d. Service %s does not exist.\n";
  wipcBuffer b = staging_of(ch);
  int r = 0;
  switch (et) {
    // ----- stream family
    case PEX_ET_IMAGE_REQ:
    case PEX_ET_PARTIAL_IMAGE_REQ: {
      const auto& q = info->ImageReq;
      int32_t rtype = q.OpenRequestType;
      uint8_t pclass = static_cast<uint8_t>(q.PriorityClass);
      uint16_t pcount = q.PriorityCount != 0 ? q.PriorityCount : 1;
      r = q.Attributes != nullptr
              ? pex_InternalSnkOpen(channel, q.ServiceName, q.ItemName, q.ClientItemTag,
                                    PEX_SOO_REQUEST_TYPE, &rtype, PEX_SOO_PRIORITY_CLASS, &pclass,
                                    PEX_SOO_PRIORITY_COUNT, &pcount, PEX_SOO_ATTRIBUTES,
                                    q.Attributes, 0)
              : pex_InternalSnkOpen(channel, q.ServiceName, q.ItemName, q.ClientItemTag,
                                    PEX_SOO_REQUEST_TYPE, &rtype, PEX_SOO_PRIORITY_CLASS, &pclass,
                                    PEX_SOO_PRIORITY_COUNT, &pcount, 0);
      if (r != -1) return r;
      ch = pex_GetChannelPtr(channel);
      r = ch != nullptr ? stream_failure(et, ch) : -4;
      return POST_ERR(r,
                      et == PEX_ET_IMAGE_REQ ? "Image Req for item %s on service %s.\n"
                                             : "  PartialImage Req for item %s on service %s.\n",
                      q.ItemName != nullptr ? q.ItemName : "",
                      q.ServiceName != nullptr ? q.ServiceName : "");
    }
    case PEX_ET_CLOSE_REQ:
      r = pex_InternalSnkClose(channel, info->CloseReq.ServiceName, info->CloseReq.ItemName);
      if (r != -1) return r;
      ch = pex_GetChannelPtr(channel);
      return ch != nullptr ? stream_failure(et, ch) : -4;
    case PEX_ET_CLOSE_REQ_BY_TAG:
      if (!pex_watchlist_on(ch))
        return POST_ERR(-2,
                        "Closing an Item by ClientItemTag is only available if the watchlist is "
                        "enabled.\n");
      r = pex_InternalSnkCloseByTag(channel, info->CloseReq.ServiceName, info->CloseReq.ItemName,
                                    info->CloseReq.ClientItemTag);
      if (r != -1) return r;
      ch = pex_GetChannelPtr(channel);
      return ch != nullptr ? stream_failure(et, ch) : -4;

    // ----- builder family
    case PEX_ET_GROUP_STATUS_CLOSED:
    case PEX_ET_GROUP_STATUS_CLOSED_RECOVER: {
      const auto& g = info->GroupStatus;
      if (service_must_exist(g.ServiceName, kNoService) == nullptr) return -2;
      int state = et == PEX_ET_GROUP_STATUS_CLOSED || ch->negotiated_version < 5 ? 3 : 2;
      r = Csrc_group_close(channel, &b, g.ServiceName, g.GroupId, state, g.StateInfoCode & 0xFF, 0,
                           &local, 1, g.Text != nullptr ? g.Text : "");
      ch->msg_build_length = b.length;
      char t[200];
      snprintf(t, sizeof t, "Event Posting failed for Event %d. Setting Group Status.\n", et);
      return builder_tail(channel, &ch, et, r, 10, local, t);
    }
    case PEX_ET_ITEM_STATUS_CLOSED:
    case PEX_ET_ITEM_STATUS_CLOSED_RECOVER: {
      const auto& s = info->ItemStatus;
      if (service_must_exist(s.ServiceName, kNoService) == nullptr) return -2;
      int state = et == PEX_ET_ITEM_STATUS_CLOSED || ch->negotiated_version < 5 ? 3 : 2;
      r = Csrc_close(channel, &b, s.ItemName, s.ServiceName, state, s.StateInfoCode & 0xFF, 0,
                     &local, 5, s.Text != nullptr ? s.Text : "",
                     static_cast<uint32_t>(s.ClientItemTag));
      ch->msg_build_length = b.length;
      char t[600];
      snprintf(t, sizeof t,
               et == PEX_ET_ITEM_STATUS_CLOSED
                   ? "Event Posting failed for Event %d. Setting Item Status Closed on item %s.\n"
                   : "Event Posting failed for Event %d. Setting Item Status Closed Recover on "
                     "item %s.\n",
               et, s.ItemName != nullptr ? s.ItemName : "");
      return builder_tail(channel, &ch, et, r, 17, local, t);
    }
    case PEX_ET_ACCESS_LOCK: {
      const auto& a = info->AccessLock;
      if (service_must_exist(a.ServiceName, kNoService) == nullptr) return -2;
      r = Csrc_access_lock(channel, &b, a.ServiceName, a.ItemName,
                           static_cast<uint32_t>(a.ClientItemTag), a.Lock,
                           static_cast<int16_t>(a.LockLength));
      ch->msg_build_length = b.length;
      char t[600];
      snprintf(t, sizeof t,
               "Event Posting failed for Event %d. Setting PEX4.0 Access Lock on Item %s.\n", et,
               a.ItemName != nullptr ? a.ItemName : "");
      return builder_tail(channel, &ch, et, r, 1, ch->sent_seq, t);
    }
    case PEX_ET_GROUP_MERGE: {
      const auto& g = info->GroupMerge;
      if (service_must_exist(g.ServiceName, kNoService) == nullptr) return -2;
      r = Csrc_group_merge(channel, &b, g.ServiceName, g.GroupId, g.IntoGroup, 0, &local);
      ch->msg_build_length = b.length;
      char t[200];
      snprintf(t, sizeof t, "Failed to post event Group Merge %u into %u.\n", g.GroupId,
               g.IntoGroup);
      return builder_tail(channel, &ch, et, r, 9, local, t);
    }
    case PEX_ET_RENAME: {
      const auto& n = info->Rename;
      if (service_must_exist(n.ServiceName, kNoService) == nullptr) return -2;
      r = Csrc_rename(channel, &b, n.ServiceName, static_cast<uint32_t>(n.ClientItemTag),
                      n.ItemName, n.NewName, 0, &local, n.RenameFlag ? 1 : 0);
      ch->msg_build_length = b.length;
      char t[800];
      snprintf(t, sizeof t, "EventType: %d. Attempting Rename on Item %s to %s.\n", et,
               n.ItemName != nullptr ? n.ItemName : "", n.NewName != nullptr ? n.NewName : "");
      return builder_tail(channel, &ch, et, r, 24, local, t);
    }
    case PEX_ET_SRC_LOAD: {
      const auto& l = info->SrcLoad;
      if (ch->negotiated_version == 5 && service_must_exist(l.ServiceName, kNoService) == nullptr)
        return -2;
      r = Csrc_load(channel, &b, static_cast<uint32_t>(l.LoadFactor), l.ServiceName, 0, &local,
                    nullptr, 0);
      if (r == -2)
        return POST_ERR(-2, "Invalid Channel %d, Event Posting failed for Event %d.\n", channel,
                        et);
      ch->msg_build_length = b.length;
      char t[200];
      snprintf(t, sizeof t,
               "Event Posting failed for Event %d. Setting Load to %d Failed on channel.\n", et,
               l.LoadFactor);
      return builder_tail(channel, &ch, et, r < 0 ? -1 : r, 66, local, t);
    }
    case PEX_ET_PRIORITY: {
      const auto& p = info->Priority;
      PEX_SERVICE_RECORD* s =
          service_must_exist(p.ServiceName, "EventType: %d. Service %s does not exist\n");
      if (s == nullptr) return -2;
      PEX_ITEM_RECORD* item = nullptr;
      if (!pex_watchlist_on(ch)) {
        if (!s->up) return POST_ERR(-2, "EventType: %d. Service %s is DOWN\n", et, p.ServiceName);
      } else {
        item = pex_find_item(s, p.ItemName);
        if (item == nullptr || item->clients.first == nullptr)
          return POST_ERR(-2, "EventType: %d. Service %s, Item %s Unknown.\n", et, p.ServiceName,
                          p.ItemName != nullptr ? p.ItemName : "");
      }
      if (p.PriorityClass > 10)
        return POST_ERR(-2, "EventType: %d. Priority Class %d is greater than %d.\n", et,
                        p.PriorityClass, 10);
      if (p.PriorityCount == 0)
        return POST_ERR(-2, "EventType: %d. Priority Count is set to zero.\n", et);
      bool waiting = item != nullptr && item->clients.first->state == PEX_CS_WAITING &&
                     !item->clients.first->imaged;
      if (!waiting) {
        r = Csnk_priority(channel, &b, p.ServiceName, p.ItemName, p.PriorityCount, 0, &local, 8,
                          p.PriorityClass & 0xFF);
        ch->msg_build_length = b.length;
        char t[200];
        snprintf(t, sizeof t, "Event Posting failed for Event %d.\n", et);
        r = builder_tail(channel, &ch, et, r, 22, local, t);
        if (r != 0) return r;
      }
      if (item != nullptr) {
        item->priority_class = static_cast<uint8_t>(p.PriorityClass);
        item->priority_count = p.PriorityCount;
      }
      return 0;
    }

    // ----- dismount
    case PEX_ET_SESSION_DISMOUNT: {
      const auto& d = info->SessionDismount;
      if (d.SessionStatus != PEX_SS_DELETED && d.SessionStatus != PEX_SS_SUSPENDED)
        return POST_ERR(-2,
                        "Session Dismount must have a SessionStatus of PEX_SS_DELETED or "
                        "PEX_SS_SUSPENDED.\n");
      if (d.SessionStatus == PEX_SS_SUSPENDED && ch->session_quality != PEX_SQ_PERSISTENT)
        return POST_ERR(-2,
                        "Session Dismount must have a SessionStatus of PEX_SS_DELETED for a Normal "
                        "or Recoverable Channel .\n");
      if (ch->kind == PEX_KIND_MESSAGE) {
        if (ch->resume_pending == 1) return 0;
        return pex_InternalDismount(&ch) == 0 ? 0 : -2;
      }
      if (ch->kind == PEX_KIND_SERVER) {
        for (auto* a = static_cast<PEX_ASSOC_RECORD*>(ch->assoc_first); a != nullptr; a = a->next) {
          PEX_CHANNEL_RECORD* s = pex_GetChannelPtr(a->channel);
          if (s != nullptr) s->source_channel = -1;
        }
        return pex_InternalDismount(&ch) == 0 ? 0 : -2;
      }
      ch->dismounting = 1;
      if (ch->resume_pending == 1) {
        if (ch->kind == PEX_KIND_SOURCE && ch->session_quality == PEX_SQ_NORMAL) return 0;
        pex_InternalDismount(&ch);
        return 0;
      }
      if (Cpex_dismount_message(channel, &b, d.SessionStatus, d.Text != nullptr ? d.Text : "") !=
          0) {
        pex_InternalDismount(&ch);
        return 0;
      }
      ch->msg_build_length = b.length;
      wipcBuffer* out = pex_GetMsgBuffer(&ch, b.length);
      if (out == nullptr) {
        int code = ch->session != nullptr && pex_session_shut(ch) ? -4 : -3;
        POST_ERR(code, "Event Posting failed for Event %d.\n", et);
        if (code == -4) ch->resume_pending = 1;
        pex_InternalDismount(&ch);
        return code;
      }
      memcpy(out->data, b.data, b.length);
      out->length = b.length;
      if (send_it_with_buffer(61, &ch, out, local, 0) != 0) {
        // The peer never hears of this dismount: release the channel now
        // and say that the message did not go out.
        POST_ERR(-4, "Event Posting Failed for Event %d\n", et);
        ch = pex_GetChannelPtr(channel);
        if (ch != nullptr) pex_InternalDismount(&ch);
        return -4;
      }
      return 0;
    }
    default:
      break;
  }

  // ----- record family
  PEXMsg m{};
  m.socket_id = channel;
  m.service_id = 0xFFFF;
  void* block = nullptr;
  switch (et) {
    case PEX_ET_SESSION_ACCEPTED: {
      const auto& a = info->SessionAccepted;
      if (a.SessionQuality < 1 || a.SessionQuality > 3)
        return pex_interr(PEX_SRC_EDAPI, "pexPostEvent", __LINE__, -2, -1,
                          "EventType: %d. Bad OptionValue for SessionQuality during posting of "
                          "PEX_ET_SESSION_ACCEPTED.\n",
                          et);
      ch->session_quality = a.SessionQuality;
      ch->session_open_limit = a.OpenLimit;
      if (ch->resume_pending) {
        m.msg_type = PEX_MT_RECONNECT_ACK;
        m.last_seq_recv = ch->last_conf_seq_recv;
        ch->resume_pending = 0;
      } else {
        m.msg_type = PEX_MT_SESSION_ACCEPTED;
      }
      snprintf(m.hostname, sizeof m.hostname, "%s", ch->server_name);
      m.open_limit = a.OpenLimit;
      m.session_quality = static_cast<uint16_t>(a.SessionQuality);
      m.max_unconfirmed = static_cast<uint32_t>(ch->max_unconfirmed_cfg);
      uint32_t g = ch->peer_options;
      bool want45 = false, want40 = false;
      if (g & 0x80) {
        g &= ~0x80u;
        want45 = !(g & 0x2000);
      }
      if (g & 0x1) {
        g &= ~0x1u;
        want40 = true;
      }
      g &= ~(0x100u | 0x200u | 0x400u);
      if (a.SessionOptions & 1) {
        if (want45) g |= 0x80;
        if (want40) g |= 0x1;
      }
      if (a.SessionOptions & 2) g |= 0x100;
      if (a.SessionOptions & 4) g |= 0x200;
      if (!(a.SessionOptions & 8)) g |= 0x400;
      ch->peer_options = g;
      m.mount_flags = g;
      if (a.SessionQuality == PEX_SQ_NORMAL) ch->session_key = 0;
      m.session_key = static_cast<uint32_t>(ch->session_key);
      int ping = ch->ping_interval;
      PEX_CHANNEL_RECORD* srv = pex_GetChannelPtr(ch->source_channel);
      if (srv != nullptr && srv->kind == PEX_KIND_SERVER) {
        if (srv->ping_interval < ping) ping = srv->ping_interval;
      } else if (ping > 20) {
        ping = 20;
      }
      ch->ping_interval = ping;
      ch->ping_timeout = 3 * ping;
      m.ping_interval = static_cast<uint16_t>(ping);
      if (!ch->active) {
        ch->active = 1;
        ++pex_upchans;
      }
      break;
    }
    case PEX_ET_SESSION_REJECTED: {
      const auto& j = info->SessionRejected;
      if (j.InfoCode != 2 && j.InfoCode != 3)
        return pex_interr(PEX_SRC_EDAPI, "pexPostEvent", __LINE__, -2, -1,
                          "EventType: %d. Bad OptionValue for InfoCode during posting of "
                          "PEX_ET_SESSION_REJECTED.\n",
                          et);
      m.msg_type = ch->resume_pending ? PEX_MT_RECONNECT_NAK : PEX_MT_SESSION_REJECTED;
      m.status_code = static_cast<uint8_t>(j.InfoCode);
      set_text(&m, j.Text);
      ch->dismounting = 1;
      break;
    }
    case PEX_ET_ITEM_IMAGE:
    case PEX_ET_UNSOLICITED_IMAGE: {
      const auto& i = info->ItemImage;
      if (ch->negotiated_version == 6)
        return POST_ERR(-2,
                        et == PEX_ET_ITEM_IMAGE ? "EventType: %d. Service %s does not exist.\n"
                                                : "EventType: %d. Service %s does not exist. \n",
                        et, i.ServiceName != nullptr ? i.ServiceName : "");
      PEX_SERVICE_RECORD* s = service_must_exist(i.ServiceName, kNoService);
      if (s == nullptr) return -2;
      if (i.ItemState != 0 && i.ItemState != 1)
        return POST_ERR(-2, "EventType: %d. ItemState %d illegal an Item Image event.\n", et,
                        i.ItemState);
      m.msg_type = et == PEX_ET_ITEM_IMAGE ? PEX_MT_ITEM_IMAGE : PEX_MT_UNSOLICITED_IMAGE;
      m.service_id = static_cast<uint16_t>(s->service_id & 0xFFFF);
      set_service(&m, i.ServiceName);
      set_name(&m.item_name, &m.item_name_size, &m.item_name_len, i.ItemName);
      m.data_type_format = i.Format;
      m.data_type_descriptor = i.Descriptor;
      set_data(&m, i.Data, i.DataLength);
      m.sequence_number = i.SequenceNumber;
      set_name(&m.prev_name, &m.prev_name_size, &m.prev_name_len, i.PrevName);
      set_name(&m.next_name, &m.next_name_size, &m.next_name_len, i.NextName);
      m.group = i.GroupId;
      m.status_state = static_cast<uint8_t>(i.ItemState);
      m.status_code = static_cast<uint8_t>(i.StateInfoCode);
      set_text(&m, i.Text);
      m.item_id = static_cast<uint32_t>(i.ClientItemTag);
      break;
    }
    case PEX_ET_ITEM_UPDATE: {
      const auto& u = info->ItemUpdate;
      if (ch->negotiated_version == 6)
        return POST_ERR(-2, kNoService, et, u.ServiceName != nullptr ? u.ServiceName : "");
      PEX_SERVICE_RECORD* s = service_must_exist(u.ServiceName, kNoService);
      if (s == nullptr) return -2;
      m.msg_type = PEX_MT_ITEM_UPDATE;
      m.service_id = static_cast<uint16_t>(s->service_id & 0xFFFF);
      set_service(&m, u.ServiceName);
      set_name(&m.item_name, &m.item_name_size, &m.item_name_len, u.ItemName);
      m.data_type_format = u.Format;
      m.data_type_descriptor = u.Descriptor;
      set_data(&m, u.Data, u.DataLength);
      m.sequence_number = u.SequenceNumber;
      m.db_req_id = static_cast<uint32_t>(u.ClientItemTag);
      m.item_id = static_cast<uint32_t>(u.ClientItemTag);
      break;
    }
    case PEX_ET_GROUP_STATUS_INFO:
    case PEX_ET_GROUP_STATUS_OK:
    case PEX_ET_GROUP_STATUS_STALE: {
      const auto& g = info->GroupStatus;
      if (service_must_exist(g.ServiceName, kNoService) == nullptr) return -2;
      m.msg_type = PEX_MT_GROUP_STATUS;
      set_service(&m, g.ServiceName);
      m.group = g.GroupId;
      m.status_state = et == PEX_ET_GROUP_STATUS_INFO ? 4 : et == PEX_ET_GROUP_STATUS_OK ? 0 : 1;
      m.status_code = static_cast<uint8_t>(g.StateInfoCode);
      set_text(&m, g.Text);
      break;
    }
    case PEX_ET_ITEM_STATUS_INFO:
    case PEX_ET_ITEM_STATUS_OK:
    case PEX_ET_ITEM_STATUS_STALE: {
      const auto& s = info->ItemStatus;
      if (service_must_exist(s.ServiceName, kNoService) == nullptr) return -2;
      m.msg_type = PEX_MT_ITEM_STATUS;
      set_service(&m, s.ServiceName);
      set_name(&m.item_name, &m.item_name_size, &m.item_name_len, s.ItemName);
      m.status_state = et == PEX_ET_ITEM_STATUS_INFO ? 4 : et == PEX_ET_ITEM_STATUS_OK ? 0 : 1;
      m.status_code = static_cast<uint8_t>(s.StateInfoCode);
      set_text(&m, s.Text);
      m.db_req_id = static_cast<uint32_t>(s.ClientItemTag);
      m.item_id = static_cast<uint32_t>(s.ClientItemTag);
      break;
    }
    case PEX_ET_INSERT_ACK:
    case PEX_ET_INSERT_NAK: {
      const auto& i = info->InsertResponse;
      if (service_must_exist(i.ServiceName, kNoService) == nullptr) return -2;
      m.msg_type = et == PEX_ET_INSERT_ACK ? PEX_MT_INSERT_ACK : PEX_MT_INSERT_NAK;
      set_service(&m, i.ServiceName);
      set_name(&m.item_name, &m.item_name_size, &m.item_name_len, i.InsertName);
      m.insert_id = static_cast<uint32_t>(i.InsertTag);
      m.text = static_cast<char*>(const_cast<void*>(i.Data));
      m.text_size = m.text_len = i.Data != nullptr ? i.DataLength : 0;
      m.status_code = static_cast<uint8_t>(i.NakCode);
      break;
    }
    case PEX_ET_BROADCAST: {
      const auto& c = info->Broadcast;
      if (service_must_exist(c.ServiceName, kNoService) == nullptr) return -2;
      m.msg_type = PEX_MT_BROADCAST;
      set_service(&m, c.ServiceName);
      m.data_type_format = c.Format;
      m.data_type_descriptor = c.Descriptor;
      set_data(&m, c.Data, c.DataLength);
      break;
    }
    case PEX_ET_CRITERIA_ACK: {
      const auto& c = info->CriteriaAck;
      if (service_must_exist(c.ServiceName, kNoService) == nullptr) return -2;
      m.msg_type = PEX_MT_CRITERIA_ACK;
      set_service(&m, c.ServiceName);
      snprintf(m.criteria_name, sizeof m.criteria_name, "%s", c.CriteriaName ? c.CriteriaName : "");
      m.criteria_id = static_cast<uint32_t>(c.CriteriaId);
      m.db_req_id = static_cast<uint32_t>(c.RequestTag);
      break;
    }
    case PEX_ET_CRITERIA_CLOSE: {
      const auto& c = info->CriteriaClose;
      if (service_must_exist(c.ServiceName, kNoService) == nullptr) return -2;
      if (ch->kind == PEX_KIND_SINK && pex_watchlist_on(ch))
        return POST_ERR(-2,
                        "EventType: %d. Criteria Based Request only available if the watchlist is "
                        "disabled.\n",
                        et);
      m.msg_type = PEX_MT_CRITERIA_CLOSE;
      set_service(&m, c.ServiceName);
      m.criteria_id = static_cast<uint32_t>(c.CriteriaId);
      break;
    }
    case PEX_ET_CRITERIA_OPEN: {
      const auto& c = info->CriteriaOpen;
      PEX_SERVICE_RECORD* s = service_must_exist(c.ServiceName, kNoService);
      if (s == nullptr) return -2;
      if (!s->up) return POST_ERR(-2, "EventType: %d. Service %s is DOWN.\n", et, c.ServiceName);
      if (pex_watchlist_on(ch))
        return POST_ERR(-2,
                        "EventType: %d. Criteria Based Request only available if the watchlist is "
                        "disabled.\n",
                        et);
      m.msg_type = PEX_MT_CRITERIA_OPEN;
      set_service(&m, c.ServiceName);
      snprintf(m.criteria_name, sizeof m.criteria_name, "%s", c.CriteriaName ? c.CriteriaName : "");
      m.db_req_id = static_cast<uint32_t>(c.RequestTag);
      m.criteria_name_type = c.NameType;
      m.criteria_open_option = static_cast<uint16_t>(c.OpenOption);
      break;
    }
    case PEX_ET_CRITERIA_NAK: {
      const auto& c = info->CriteriaNak;
      if (service_must_exist(c.ServiceName, kNoService) == nullptr) return -2;
      m.msg_type = PEX_MT_CRITERIA_NAK;
      set_service(&m, c.ServiceName);
      snprintf(m.criteria_name, sizeof m.criteria_name, "%s", c.CriteriaName ? c.CriteriaName : "");
      m.db_req_id = static_cast<uint32_t>(c.RequestTag);
      m.status_code = static_cast<uint8_t>(c.StateInfoCode);
      set_text(&m, c.Text);
      break;
    }
    case PEX_ET_GROUP_ID: {
      const auto& g = info->GroupId;
      if (service_must_exist(g.ServiceName, kNoService) == nullptr) return -2;
      m.msg_type = PEX_MT_CHANGE_GROUP;
      set_service(&m, g.ServiceName);
      set_name(&m.item_name, &m.item_name_size, &m.item_name_len, g.ItemName);
      m.group = g.GroupId;
      m.item_id = static_cast<uint32_t>(g.ClientItemTag);
      break;
    }
    case PEX_ET_INSERT: {
      const auto& i = info->Insert;
      PEX_SERVICE_RECORD* s = service_must_exist(i.ServiceName, kNoService);
      if (s == nullptr) return -2;
      if (!s->up) return POST_ERR(-2, "EventType: %d. Service %s is DOWN.\n", et, i.ServiceName);
      m.msg_type = PEX_MT_INSERT;
      set_service(&m, i.ServiceName);
      if (ch->negotiated_version == 6) m.service_id = static_cast<uint16_t>(s->service_id);
      set_name(&m.item_name, &m.item_name_size, &m.item_name_len, i.InsertName);
      m.insert_id = static_cast<uint32_t>(i.InsertTag);
      set_data(&m, i.Data, i.DataLength);
      break;
    }
    case PEX_ET_MESSAGE: {
      const auto& g = info->Message;
      m.msg_type = ch->negotiated_version == 6 ? 0 : PEX_MT_MSG_SEND;
      set_service(&m, g.ProtocolName);
      set_name(&m.tag_list, &m.tag_list_size, &m.tag_list_len, g.FilterString);
      set_data(&m, g.Data, g.DataLength);
      m.item_id = static_cast<uint32_t>(g.ClientItemTag);
      break;
    }
    case PEX_ET_SRC_IMAGE_REQ_THROTTLE: {
      const auto& t = info->SrcImageReqThrottle;
      if (service_must_exist(t.ServiceName, "EventType: %d. Service %s does not exist") == nullptr)
        return -2;
      m.msg_type = PEX_MT_SRC_IMAGE_REQ_THROTTLE;
      set_service(&m, t.ServiceName);
      m.open_limit = static_cast<uint32_t>(t.ThrottleLimit);
      break;
    }
    case PEX_ET_SRC_SERVER_MODE: {
      const auto& s = info->SrcServerMode;
      if (service_must_exist(s.ServiceName, kNoService) == nullptr) return -2;
      m.msg_type = PEX_MT_SRC_SERVER_MODE;
      set_service(&m, s.ServiceName);
      m.item_id = s.OperatingMode;
      break;
    }
    case PEX_ET_CONFIG_REQ:
      m.msg_type = PEX_MT_CONFIG_REQ;
      m.request_type = static_cast<uint16_t>(info->ConfigReq.ConfigType);
      m.request_option = static_cast<uint16_t>(info->ConfigReq.ConfigOption);
      break;
    case PEX_ET_CONFIG_DATA:
    case PEX_ET_CONFIG_NAK:
      m.msg_type = 0;
      break;
    case PEX_ET_CRITERIA_ADD_ITEMS:
    case PEX_ET_CRITERIA_DELETE_ITEMS: {
      bool add = et == PEX_ET_CRITERIA_ADD_ITEMS;
      const char* svc =
          add ? info->CriteriaAddItems.ServiceName : info->CriteriaDeleteItems.ServiceName;
      if (service_must_exist(svc, kNoService) == nullptr) return -2;
      int count = add ? info->CriteriaAddItems.ItemCount : info->CriteriaDeleteItems.ItemCount;
      const char** items = add ? info->CriteriaAddItems.Items : info->CriteriaDeleteItems.Items;
      m.msg_type = add ? PEX_MT_CRITERIA_ADD_ITEMS : PEX_MT_CRITERIA_DELETE_ITEMS;
      set_service(&m, svc);
      m.criteria_id = static_cast<uint32_t>(add ? info->CriteriaAddItems.CriteriaId
                                                : info->CriteriaDeleteItems.CriteriaId);
      if (add)
        m.criteria_data_info =
            static_cast<uint32_t>(static_cast<int32_t>(info->CriteriaAddItems.DataInfo));
      // Each name travels with a one-byte length that counts its
      // terminator: names of 254 characters at most, so the length never
      // wraps and a chunk never overflows.
      for (int i = 0; i < count; ++i)
        if (items == nullptr || items[i] == nullptr || strlen(items[i]) > 254)
          return POST_ERR(-2,
                          "EventType: %d. Criteria item name %d is missing or longer than %d.\n",
                          et, i + 1, 254);
      static uint8_t chunk[2900];
      int used = 0, names = 0;
      for (int i = 0; i < count; ++i) {
        int n = static_cast<int>(strlen(items[i]));
        int L = n + 1;
        if (used + L + 1 >= 2900) {
          m.number_of_items = static_cast<uint32_t>(names);
          set_data(&m, chunk, used);
          m.names_list_flag = 0;
          r = send_it(et, &ch, &m, 1);
          if (r != 0) return r;
          used = names = 0;
        }
        chunk[used++] = static_cast<uint8_t>(L);
        memcpy(chunk + used, items[i], n);
        used += n;
        chunk[used++] = 0;
        ++names;
      }
      m.number_of_items = static_cast<uint32_t>(names);
      set_data(&m, chunk, used);
      m.names_list_flag = 1;
      break;
    }
    case PEX_ET_PERMISSION_DATA: {
      auto& p = info->PermissionData;
      if (service_must_exist(p.ServiceName, kNoService) == nullptr) return -2;
      if (ch->negotiated_version < 5) {
        m.msg_type = 0;
        break;
      }
      if (p.AcCount < 0 || (p.AcCount > 0 && p.Acs == nullptr))
        return POST_ERR(-2, "EventType: %d. Bad access condition list.\n", et);
      int size = 0;
      for (int i = 0; i < p.AcCount; ++i) {
        if (p.Acs[i].Service == nullptr || (p.Acs[i].ValueCount > 0 && p.Acs[i].Values == nullptr))
          return POST_ERR(-2, "EventType: %d. Bad access condition list.\n", et);
        size += static_cast<int>(strlen(p.Acs[i].Service)) + 4 + 4 * p.Acs[i].ValueCount;
      }
      auto* buf = static_cast<uint8_t*>(malloc(size + 1));
      if (buf == nullptr)
        return POST_ERR(-3,
                        "EventType: %d. Unable to malloc an internal data structure of size %d "
                        "bytes.\n",
                        et, size + 1);
      qmx::support::ByteWriter w(buf, static_cast<size_t>(size));
      for (int i = 0; i < p.AcCount; ++i) {
        PEX_AC_ENTRY& a = p.Acs[i];
        w.putBytes(a.Service, strlen(a.Service) + 1);
        if (a.Operator != '&' && a.Operator != '|') {
          free(buf);
          return POST_ERR(-2,
                          "EventType: %d. Invalid Operator in PEX_ET_PERMISSION_DATA.Operator: %c, "
                          "Service: %s.\n",
                          et, a.Operator, a.Service);
        }
        w.put8(static_cast<uint8_t>(a.Operator));
        w.putBe16(a.ValueCount);
        std::sort(a.Values, a.Values + a.ValueCount);
        for (int k = 0; k < a.ValueCount; ++k) w.putBe32(a.Values[k]);
      }
      block = buf;
      m.msg_type = PEX_MT_PERMISSION_DATA;
      set_service(&m, p.ServiceName);
      set_name(&m.item_name, &m.item_name_size, &m.item_name_len, p.ItemName);
      m.item_id = static_cast<uint32_t>(p.ClientItemTag);
      m.number_of_items = static_cast<uint32_t>(p.AcCount);
      set_data(&m, buf, static_cast<int>(w.pos()));
      break;
    }
    case PEX_ET_CRITERIA_INFO: {
      const auto& c = info->CriteriaInfo;
      if (service_must_exist(c.ServiceName, kNoService) == nullptr) return -2;
      if (c.InfoBlockCount < 0 || (c.InfoBlockCount > 0 && c.InfoBlocks == nullptr))
        return POST_ERR(-2, "EventType: %d. Bad information block list.\n", et);
      int size = 0;
      for (int i = 0; i < c.InfoBlockCount; ++i) {
        const char* t = c.InfoBlocks[i].Text;
        if (t != nullptr && strlen(t) > 79)
          return POST_ERR(-2,
                          "EventType: %d. The following Text is larger than than the %d byte "
                          "maximum:\nText: %s\n",
                          et, 80, t);
        size += 8 + (t != nullptr ? static_cast<int>(strlen(t)) + 1 : 0);
      }
      auto* buf = static_cast<uint8_t*>(malloc(size + 1));
      if (buf == nullptr)
        return POST_ERR(-3,
                        "EventType: %d. Unable to malloc an internal data structure of size %d "
                        "bytes.\n",
                        et, size + 1);
      // Each block: the length of what follows the length (6, and the text
      // with its terminator), the code, the value and the text.
      qmx::support::ByteWriter w(buf, static_cast<size_t>(size));
      for (int i = 0; i < c.InfoBlockCount; ++i) {
        const char* t = c.InfoBlocks[i].Text;
        size_t n = t != nullptr ? strlen(t) + 1 : 0;
        w.putBe16(static_cast<uint16_t>(6 + n));
        w.putBe16(static_cast<uint16_t>(c.InfoBlocks[i].Code));
        w.putBe32(static_cast<uint32_t>(c.InfoBlocks[i].Value));
        w.putBytes(t, n);
      }
      block = buf;
      m.msg_type = PEX_MT_CRITERIA_INFO;
      set_service(&m, c.ServiceName);
      m.criteria_id = static_cast<uint32_t>(c.CriteriaId);
      m.number_of_items = static_cast<uint32_t>(c.InfoBlockCount);
      set_data(&m, buf, static_cast<int>(w.pos()));
      break;
    }
    case PEX_ET_SERVICE_INFO: {
      const auto& s = info->ServiceInfo;
      if (s.ServiceName == nullptr || s.ServiceName[0] == '\0')
        return POST_ERR(-2, "EventType: %d. Service Name cannot be empty.\n", et);
      if (strlen(s.ServiceName) > PEX_SERVICE_NAME_MAX)
        return POST_ERR(-2, "EventType: %d. The service name length is invalid.\n", et);
      PEX_SERVICE_RECORD* svc = pex_get_or_create_service(ch, s.ServiceName);
      if (svc == nullptr)
        return POST_ERR(
            -4, "EventType: %d. Out of resources. Unable to create Service Entry in Table", et);
      if (svc->up == 1 && s.SourceStatus == 1) {
        if (static_cast<int32_t>(s.OpenLimit) != svc->open_limit)
          return POST_ERR(-2,
                          "EventType: %d. Tried to change the Open Limit from %u to %u for Service "
                          "%s.\nOpen Limit per service can not be dynamically changed.",
                          et, static_cast<uint32_t>(svc->open_limit), s.OpenLimit, s.ServiceName);
      } else if (s.SourceStatus == 1) {
        svc->service_id = new_service_id(ch, s.ServiceName);
      }
      svc->open_limit = static_cast<int32_t>(s.OpenLimit);
      svc->format = s.Format;
      svc->up = s.SourceStatus;
      m.msg_type = PEX_MT_SERVICE_STATUS;
      set_service(&m, s.ServiceName);
      m.service_id = static_cast<uint16_t>(svc->service_id & 0xFFFF);
      m.data_type_format = s.Format;
      m.data_type_descriptor = 0;
      m.status_state = s.SourceStatus == 1 ? 1 : 0;
      m.open_limit = s.OpenLimit;
      break;
    }
    default:
      return POST_ERR(-2, "Event Type %d Unknown.\n", et);
  }
  if (m.text == nullptr) set_text(&m, "");
  r = send_it(et, &ch, &m, 0);
  free(block);
  if (et == PEX_ET_SESSION_ACCEPTED) {
    ch = pex_GetChannelPtr(channel);
    if (ch != nullptr) {
      static const int kCodes[] = {0, 1, 3, 5, 6, 13};
      for (int code : kCodes)
        if (pex_queue_property_event(ch, code) != 0)
          return POST_ERR(-3,
                          "EventType: %d. Unable to malloc an internal data structure of size %d "
                          "bytes.\n",
                          et, static_cast<int>(sizeof(PEX_PENDING_EVENT)));
    }
  }
  return r;
}
