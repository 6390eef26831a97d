// Handler registration and the delivery of one event.
#include "pex/PexEvents.h"

#include <stdio.h>
#include <string.h>

#include "pex/PexChannel.h"
#include "pex/PexEntries.h"
#include "pex/PexInternal.h"
#include "pex/cpex/Cpex.h"

namespace {

struct Locked {
  Locked() { pex_lock(); }
  ~Locked() { pex_unlock(); }
};

bool is_source_kind(int kind) { return kind == PEX_KIND_SOURCE || kind == PEX_KIND_SERVER; }

// 0, or the error code after reporting the refusal of `type` on `ch`.
int type_refused(const char* fn, PEX_CHANNEL_RECORD* ch, int type) {
  int c = ch->channel;
  if (type < 0 || type > 52 || type == PEX_ET_PARTIAL_IMAGE_REQ || type == PEX_ET_CONFIG_REQ)
    return pex_interr(PEX_SRC_EDAPI, fn, __LINE__, -2, c, "Event Code %d is Unknown!\n", type);
  if (type == PEX_ET_CLOSE_REQ_BY_TAG)
    return pex_interr(PEX_SRC_EDAPI, fn, __LINE__, -2, c,
                      "Event Code %d is only a Postable Event.\n", type);
  switch (type) {
    case PEX_ET_MESSAGE_STATUS_CLOSED:
    case PEX_ET_MESSAGE_STATUS_INFO:
    case PEX_ET_MESSAGE:
      if (ch->kind != PEX_KIND_MESSAGE)
        return pex_interr(PEX_SRC_EDAPI, fn, __LINE__, -2, c,
                          "Event Code %d is for Message channels.\n", type);
      return 0;
    case PEX_ET_SESSION_REQ:
    case PEX_ET_SESSION_RESUME_REQ:
      if (ch->kind != PEX_KIND_SERVER)
        return pex_interr(PEX_SRC_EDAPI, fn, __LINE__, -2, c,
                          "Event Code %d is for Server channels.\n", type);
      return 0;
    case PEX_ET_CLOSE_REQ:
    case PEX_ET_CRITERIA_OPEN:
    case PEX_ET_IMAGE_REQ:
    case PEX_ET_INSERT:
    case PEX_ET_PRIORITY:
    case PEX_ET_SRC_SERVER_MODE:
      if (!is_source_kind(ch->kind))
        return pex_interr(PEX_SRC_EDAPI, fn, __LINE__, -2, c,
                          "Event Code %d is for Source/Server channels.\n", type);
      return 0;
    case PEX_ET_CRITERIA_CLOSE:
    case PEX_ET_PROPERTY_CHANGE:
    case PEX_ET_UNCONFIRMED_MSG_COUNT:
      if (ch->kind == PEX_KIND_MESSAGE)
        return pex_interr(PEX_SRC_EDAPI, fn, __LINE__, -2, c,
                          "Event Code %d is not for Message channels.\n", type);
      return 0;
    case PEX_ET_SESSION_DISCONNECTED:
    case PEX_ET_SESSION_DISMOUNT:
    case PEX_ET_SESSION_RECONNECTED:
      return 0;
    default:
      if (ch->kind != PEX_KIND_SINK)
        return pex_interr(PEX_SRC_EDAPI, fn, __LINE__, -2, c,
                          "Event Code %d is for Sink channels.\n", type);
      return 0;
  }
}

int class_refused(const char* fn, PEX_CHANNEL_RECORD* ch, int cls) {
  int c = ch->channel;
  if (cls < 0 || cls > 6)
    return pex_interr(PEX_SRC_EDAPI, fn, __LINE__, -2, c, "Event Class %d is Unknown!\n", cls);
  if ((cls == 1 || cls == 2 || cls == 3 || cls == 6) && ch->kind != PEX_KIND_SINK)
    return pex_interr(PEX_SRC_EDAPI, fn, __LINE__, -2, c, "Event Class %d is for Sink channels.\n",
                      cls);
  if (cls == 4 && ch->kind != PEX_KIND_MESSAGE)
    return pex_interr(PEX_SRC_EDAPI, fn, __LINE__, -2, c,
                      "Event Class %d is for Message channels.\n", cls);
  return 0;
}

int store_type(const char* fn, int channel, int type, PEX_EVENT_HANDLER h, void* closure) {
  Locked hold;
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr)
    return pex_interr(PEX_SRC_EDAPI, fn, __LINE__, -4, channel, "Channel does not exist.\n");
  int r = type_refused(fn, ch, type);
  if (r != 0) return r;
  ch->type_slots[type].handler = h;
  ch->type_slots[type].closure = closure;
  return 0;
}

int store_class(const char* fn, int channel, int cls, PEX_EVENT_HANDLER h, void* closure) {
  Locked hold;
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr)
    return pex_interr(PEX_SRC_EDAPI, fn, __LINE__, -4, channel, "Channel does not exist.\n");
  int r = class_refused(fn, ch, cls);
  if (r != 0) return r;
  ch->class_slots[cls].handler = h;
  ch->class_slots[cls].closure = closure;
  return 0;
}

// Types a source channel delivers.
bool source_delivers(int type) {
  switch (type) {
    case 13: case 14: case 18: case 19: case 20: case 35: case 36: case 37: case 39: case 40:
    case 41: case 46: case 47: case 49:
      return true;
    default:
      return type >= 22 && type <= 32;
  }
}

bool usable(const PEX_HANDLER_SLOT& s) {
  return s.handler != nullptr && s.handler != pex_Deregister;
}

}  // namespace

int pex_Deregister(int, int, PEX_EVENT_INFO*, void*) { return PEX_EVENT_HANDLED; }

int pexRegisterCallBack(int channel, int event_type, PEX_EVENT_HANDLER handler, void* closure) {
  return store_type("pexRegisterCallBack", channel, event_type, handler, closure);
}
int pexDeregisterCallBack(int channel, int event_type) {
  return store_type("pexRegisterCallBack", channel, event_type, pex_Deregister, nullptr);
}
int pexRegisterClassCallBack(int channel, int event_class, PEX_EVENT_HANDLER handler,
                             void* closure) {
  return store_class("pexRegisterClassCallBack", channel, event_class, handler, closure);
}
int pexDeregisterClassCallBack(int channel, int event_class) {
  return store_class("pexRegisterClassCallBack", channel, event_class, pex_Deregister, nullptr);
}

int pex_event_class(int t) {
  if (t >= 0 && t <= 2) return PEX_EC_ITEM_DATA;
  if (t >= 3 && t <= 7) return PEX_EC_GROUP_STATUS;
  if (t >= 8 && t <= 12) return PEX_EC_ITEM_STATUS;
  if (t == 13 || t == 14) return PEX_EC_INSERT_RESPONSE;
  if (t == 15 || t == 16) return PEX_EC_MESSAGE_STATUS;
  if (t >= 17 && t <= 23) return PEX_EC_SESSION;
  return -1;
}

void pex_SendEvent(int type, PEX_EVENT_INFO* info, PEX_CHANNEL_RECORD** ref) {
  PEX_CHANNEL_RECORD* ch = *ref;
  if (ch == nullptr || ch->dismounting == 1) return;
  const int number = ch->channel;
  PEX_CHANNEL_RECORD* server = nullptr;
  if (ch->kind == PEX_KIND_SOURCE) {
    if (!source_delivers(type)) return;
    server = pex_GetChannelPtr(ch->source_channel);
    if (server != nullptr && server->kind != PEX_KIND_SERVER) server = nullptr;
  } else if (type == PEX_ET_PARTIAL_IMAGE_REQ || type == PEX_ET_CLOSE_REQ_BY_TAG ||
             type == PEX_ET_CONFIG_REQ || type < 0 || type > 52) {
    return;
  }
  const bool set_flag = pex_indispatch == 0;
  if (set_flag) pex_indispatch = 1;
  int result = PEX_EVENT_PUNT;
  bool decided = false;
  // Calls a slot; false when the channel is gone afterwards.
  auto call = [&](const PEX_HANDLER_SLOT& s) -> bool {
    uint64_t generation = pex_channel_generation;
    result = s.handler(number, type, info, s.closure);
    // Look the channel up again only when a record went away meanwhile.
    if (generation != pex_channel_generation) *ref = pex_GetChannelPtr(number);
    return *ref != nullptr;
  };
  auto done = [&]() {
    if (set_flag) pex_indispatch = 0;
  };
  PEX_HANDLER_SLOT slot = ch->type_slots[type];
  if (slot.handler == nullptr && server != nullptr) slot = server->type_slots[type];
  if (usable(slot)) {
    if (!call(slot)) return done();
    decided = result != PEX_EVENT_PUNT;
  }
  int cls = pex_event_class(type);
  if (!decided && cls > 0) {
    ch = *ref;
    slot = ch->class_slots[cls];
    if (slot.handler == nullptr && server != nullptr && cls == PEX_EC_SESSION) {
      server = pex_GetChannelPtr(ch->source_channel);
      if (server != nullptr) slot = server->class_slots[cls];
    }
    if (usable(slot)) {
      if (!call(slot)) return done();
      decided = result != PEX_EVENT_PUNT;
    }
  }
  if (!decided) {
    ch = *ref;
    slot = ch->class_slots[PEX_EC_DEFAULT];
    if (slot.handler == nullptr && ch->kind == PEX_KIND_SOURCE) {
      server = pex_GetChannelPtr(ch->source_channel);
      if (server != nullptr) slot = server->class_slots[PEX_EC_DEFAULT];
    }
    if (slot.handler != nullptr) {
      if (!call(slot)) return done();
    } else {
      result = PEX_EVENT_PUNT;
    }
  }
  ch = *ref;
  bool dump_on_fail = ch->event_logging == 1 || pex_LogEventFail;
  switch (result) {
    case PEX_EVENT_FAIL:
      pex_interr(PEX_SRC_EDSNDEV, "pex_SendEvent", __LINE__, -4, number,
                 "pexDispatchEvent: Handler FAILed!\n");
      if (dump_on_fail) LogEvent(type, info, ch);
      break;
    case PEX_EVENT_LOG:
      pex_interr(PEX_SRC_EDSNDEV, "pex_SendEvent", __LINE__, -4, number,
                 "pexDispatchEvent: Handler requested event logging.\n");
      LogEvent(type, info, ch);
      break;
    case PEX_EVENT_PUNT:
      pex_interr(PEX_SRC_EDSNDEV, "pex_SendEvent", __LINE__, -4, number,
                 "pexDispatchEvent: Handler PUNTed with nowhere to go!\n");
      if (dump_on_fail) LogEvent(type, info, ch);
      break;
    default:
      break;
  }
  if (type == PEX_ET_SESSION_DISCONNECTED &&
      (ch->kind == PEX_KIND_MESSAGE ||
       (ch->kind == PEX_KIND_SOURCE && ch->session_quality == PEX_SQ_NORMAL))) {
    PEX_CHANNEL_RECORD* srv = pex_GetChannelPtr(ch->source_channel);
    if (ch->kind == PEX_KIND_SOURCE && srv != nullptr && srv->kind == PEX_KIND_SERVER &&
        pex_AssocChanRemove(srv, ch->channel))
      --srv->session_count;
    pex_InternalDismount(ref);
    *ref = nullptr;
  }
  done();
}

const char* pex_GetDisconnectText(const PEX_CHANNEL_RECORD* ch) {
  bool sink = ch->kind == PEX_KIND_SINK;
  switch (ch->disconnect_reason) {
    case 1:
      return sink ? "Loss of Channel Detected. Channel Timed-Out. Recovery Underway."
                  : "Loss of Channel Detected. Channel Timed-Out. No Auto Recovery.";
    case 2:
      return sink ? "Loss of Channel Detected. Recovery Underway."
                  : "Loss of Channel Detected. No Auto Recovery.";
    default:
      return "Loss of Channel Detected.";
  }
}

void pex_disp_property_change(int channel, int option) {
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return;
  PEX_EVENT_INFO info{};
  info.PropertyChange.OptionCode = option;
  pex_SendEvent(PEX_ET_PROPERTY_CHANGE, &info, &ch);
}

// ---------------------------------------------------------------------------
// Event dump

namespace {

void put(const char* text) { Cwrite_errlog(text); }

template <typename... A>
void putf(const char* fmt, A... a) {
  char b[4096];
  snprintf(b, sizeof b, fmt, a...);
  Cwrite_errlog(b);
}

const char* s_or_empty(const char* s) { return s != nullptr ? s : ""; }

void items(int count, const char** list) {
  for (int i = 0; i < count && list != nullptr; ++i)
    putf("Item (%d), Name: %s\n", i + 1, list[i] != nullptr ? list[i] : "(NULL)");
}

const char* quality(int q) {
  return q == 1 ? "Session Quality: PEX_SQ_NORMAL\n"
                : q == 2 ? "Session Quality: PEX_SQ_RECOVERABLE\n"
                         : "Session Quality: PEX_SQ_PERSISTENT\n";
}

}  // namespace

void LogEvent(int type, const PEX_EVENT_INFO* e, const PEX_CHANNEL_RECORD* ch) {
  if (ch == nullptr || e == nullptr) return;
  static const char* const kKinds[] = {"Event on Sink Channel #", "Event on Source Channel #",
                                       "Event on Message Channel #"};
  put(ch->kind >= 0 && ch->kind <= 2 ? kKinds[ch->kind] : "Event on Unknown Channel #");
  putf("%d\n", ch->channel);
  static const char* const kGroup[] = {
      "Event type: PEX_ET_GROUP_STATUS_CLOSED\n", "Event type: PEX_ET_GROUP_STATUS_CLOSED_RECOVER\n",
      "Event type: PEX_ET_GROUP_STATUS_INFO\n", "Event type: PEX_ET_GROUP_STATUS_OK\n",
      "Event type: PEX_ET_GROUP_STATUS_STALE\n"};
  static const char* const kItem[] = {
      "Event type: PEX_ET_ITEM_STATUS_CLOSED\n", "Event type: PEX_ET_ITEM_STATUS_CLOSED_RECOVER\n",
      "Event type: PEX_ET_ITEM_STATUS_INFO\n", "Event type: PEX_ET_ITEM_STATUS_OK\n",
      "Event type: PEX_ET_ITEM_STATUS_STALE\n"};
  char b[4096], b2[512];
  switch (type) {
    case 0: {
      const auto& i = e->ItemImage;
      put("Event type: PEX_ET_ITEM_IMAGE\n");
      snprintf(b, sizeof b,
               "Service Name: %s, Item Name: %s, Client Item Tag: %ld,  Data Length: %d\n",
               s_or_empty(i.ServiceName), s_or_empty(i.ItemName), (long)i.ClientItemTag,
               i.DataLength);
      snprintf(b2, sizeof b2, "Item Type: %hu/%hu\n", i.Format, i.Descriptor);
      strncat(b, b2, sizeof b - strlen(b) - 1);
      put(b);
      break;
    }
    case 1: {
      const auto& i = e->ItemUpdate;
      put("Event type: PEX_ET_ITEM_UPDATE\n");
      snprintf(b, sizeof b,
               "Service Name: %s, Item Name: %s, Client Item Tag: %ld, Data Length: %d\n",
               s_or_empty(i.ServiceName), s_or_empty(i.ItemName), (long)i.ClientItemTag,
               i.DataLength);
      snprintf(b2, sizeof b2, "Item Type: %hu/%hu\n", i.Format, i.Descriptor);
      strncat(b, b2, sizeof b - strlen(b) - 1);
      put(b);
      break;
    }
    case 2:
      put("Event type: PEX_ET_UNSOLICITED_IMAGE\n");
      putf(" Service Name: %s, Item Name: %s\n", s_or_empty(e->UnsolicitedImage.ServiceName),
           s_or_empty(e->UnsolicitedImage.ItemName));
      break;
    case 3: case 4: case 5: case 6: case 7:
      put(kGroup[type - 3]);
      putf("Service Name: %s, Group Id: %lu, State Info Code: %d\nText: %s\n",
           s_or_empty(e->GroupStatus.ServiceName), (unsigned long)e->GroupStatus.GroupId,
           e->GroupStatus.StateInfoCode, s_or_empty(e->GroupStatus.Text));
      break;
    case 8: case 9: case 10: case 11: case 12:
      put(kItem[type - 8]);
      putf("Service Name: %s, Item Name: %s, Client Item Tag: %ld, State Info Code: %d\nText: %s\n",
           s_or_empty(e->ItemStatus.ServiceName), s_or_empty(e->ItemStatus.ItemName),
           (long)e->ItemStatus.ClientItemTag, e->ItemStatus.StateInfoCode,
           s_or_empty(e->ItemStatus.Text));
      break;
    case 13: case 14: {
      const auto& i = e->InsertResponse;
      put(type == 13 ? "Event type: PEX_ET_INSERT_ACK\n" : "Event type: PEX_ET_INSERT_NAK\n");
      putf("Service Name: %s, Insert Name: %s, Insert Tag: %ld, Data Length: %d\n",
           s_or_empty(i.ServiceName), s_or_empty(i.InsertName), (long)i.InsertTag, i.DataLength);
      static const char* const kNak[] = {
          "Insert Nak Code: PEX_INS_ACCESS_DENIED\n", "Insert Nak Code: PEX_INS_DENIED_BY_SRC\n",
          "Insert Nak Code: PEX_INS_SRC_DOWN\n",      "Insert Nak Code: PEX_INS_SRC_UNKNOWN\n",
          "Insert Nak Code: PEX_INS_NO_RESOURCES\n",  "Insert Nak Code: PEX_INS_NO_RESP\n",
          "Insert Nak Code: PEX_INS_GATEWAY_DOWN\n"};
      if (i.NakCode >= 1 && i.NakCode <= 7)
        put(kNak[i.NakCode - 1]);
      else
        putf("Insert Nak Code: UNKNOWN: %d\n", i.NakCode);
      break;
    }
    case 15: case 16: {
      const auto& i = e->MessageStatus;
      put(type == 15 ? "Event type: PEX_ET_MESSAGE_STATUS_CLOSED\n"
                     : "Event type: PEX_ET_MESSAGE_STATUS_INFO\n");
      putf("Protocol Name: %s, Filter String: %s,\nData Length: %d, StateInfoCode: %d,\nText: %s\n",
           s_or_empty(i.ProtocolName), s_or_empty(i.FilterString), i.DataLength, i.StateInfoCode,
           s_or_empty(i.Text));
      break;
    }
    case 17:
      put("Event type: PEX_ET_SESSION_ACCEPTED\nText:\n");
      put(quality(e->SessionAccepted.SessionQuality));
      break;
    case 18:
      put("Event type: PEX_ET_SESSION_DISCONNECTED\nText:\n");
      put(s_or_empty(e->SessionDisconnected.Text));
      break;
    case 19:
      put("Event type: PEX_ET_SESSION_DISMOUNT\n");
      put(e->SessionDismount.SessionStatus == 2 ? "SessionStatus: PEX_SS_SUSPENDED\n"
                                                : "SessionStatus: PEX_SS_DELETED\n");
      break;
    case 20:
      put("Event type: PEX_ET_SESSION_RECONNECTED\n");
      putf("IPC Host Name: %s, Number of Lost Messages %d\n",
           s_or_empty(e->SessionReconnected.IpcHostName), e->SessionReconnected.LostMessages);
      break;
    case 21:
      put("Event type: PEX_ET_SESSION_REJECTED\nText:\n");
      put(s_or_empty(e->SessionRejected.Text));
      break;
    case 22: case 23: {
      const auto& i = e->SessionReq;
      put(type == 22 ? "Event type: PEX_ET_SESSION_REQ\n" : "Event type: PEX_ET_SESSION_RESUME_REQ\n");
      snprintf(b, sizeof b, "User Name: %s Session Channel: %d, Session Key: %lu\n",
               s_or_empty(i.UserName), i.SessionChannel, (unsigned long)i.SessionKey);
      const char* q = type == 22 ? quality(i.SessionQuality)
                      : i.SessionQuality == 1 ? "Session Quality: NORMAL\n"
                      : i.SessionQuality == 2 ? "Session Quality: RECOVERABLE\n"
                                              : "Session Quality: PERSISTENT\n";
      strncat(b, q, sizeof b - strlen(b) - 1);
      put(b);
      break;
    }
    case 25:
      put("Event type: PEX_ET_BROADCAST\n");
      putf("Service Name: %s, Format: %d, Descriptor: %d, Data Length: %d\n",
           s_or_empty(e->Broadcast.ServiceName), e->Broadcast.Format, e->Broadcast.Descriptor,
           e->Broadcast.DataLength);
      break;
    case 26:
      put("Event type: PEX_ET_CLOSE_REQ\n");
      putf("Service Name: %s, Item Name: %s\n", s_or_empty(e->CloseReq.ServiceName),
           s_or_empty(e->CloseReq.ItemName));
      break;
    case 27:
      put("Event type: PEX_ET_CRITERIA_ACK\n");
      putf("Service Name: %s, Criteria Name: %s, Criteria Id: %ld\n",
           s_or_empty(e->CriteriaAck.ServiceName), s_or_empty(e->CriteriaAck.CriteriaName),
           (long)e->CriteriaAck.CriteriaId);
      break;
    case 28:
      put("Event type: PEX_ET_CRITERIA_ADD_ITEMS\n");
      putf("Service Name: %s, Criteria Id: %ld, Data Info: %hd, Number of Items: %d\n",
           s_or_empty(e->CriteriaAddItems.ServiceName), (long)e->CriteriaAddItems.CriteriaId,
           e->CriteriaAddItems.DataInfo, e->CriteriaAddItems.ItemCount);
      items(e->CriteriaAddItems.ItemCount, e->CriteriaAddItems.Items);
      break;
    case 29:
      put("Event type: PEX_ET_CRITERIA_CLOSE\n");
      putf("Service Name: %s, Criteria Id: %ld\n", s_or_empty(e->CriteriaClose.ServiceName),
           (long)e->CriteriaClose.CriteriaId);
      break;
    case 30:
      put("Event type: PEX_ET_CRITERIA_DELETE_ITEMS\n");
      putf("Service Name: %s, Criteria Id: %ld, Number of Items: %d\n",
           s_or_empty(e->CriteriaDeleteItems.ServiceName), (long)e->CriteriaDeleteItems.CriteriaId,
           e->CriteriaDeleteItems.ItemCount);
      items(e->CriteriaDeleteItems.ItemCount, e->CriteriaDeleteItems.Items);
      break;
    case 31:
      put("Event type: PEX_ET_CRITERIA_OPEN\n");
      putf("Service Name: %s, Criteria Name: %s, Request Tag: %ld\n",
           s_or_empty(e->CriteriaOpen.ServiceName), s_or_empty(e->CriteriaOpen.CriteriaName),
           (long)e->CriteriaOpen.RequestTag);
      break;
    case 32:
      put("Event type: PEX_ET_CRITERIA_NAK\n");
      putf("Service Name: %s, Criteria Name: %s, Request Tag: %ld\nText:%s\n",
           s_or_empty(e->CriteriaNak.ServiceName), s_or_empty(e->CriteriaNak.CriteriaName),
           (long)e->CriteriaNak.RequestTag, s_or_empty(e->CriteriaNak.Text));
      break;
    case 33:
      put("Event type: PEX_ET_GROUP_ID\n");
      putf("Service Name: %s, Item Name: %s, Group: %lu, Client Item Tag: %ld \n",
           s_or_empty(e->GroupId.ServiceName), s_or_empty(e->GroupId.ItemName),
           (unsigned long)e->GroupId.GroupId, (long)e->GroupId.ClientItemTag);
      break;
    case 34:
      put("Event type: PEX_ET_GROUP_MERGE\n");
      putf("Service Name: %s, Group: %lu, Into Group: %lu \n",
           s_or_empty(e->GroupMerge.ServiceName), (unsigned long)e->GroupMerge.GroupId,
           (unsigned long)e->GroupMerge.IntoGroup);
      break;
    case 35:
      put("Event type: PEX_ET_IMAGE_REQ\n");
      putf("Service Name: %s, Item Name: %s, Client Item Tag: %ld\n",
           s_or_empty(e->ImageReq.ServiceName), s_or_empty(e->ImageReq.ItemName),
           (long)e->ImageReq.ClientItemTag);
      break;
    case 36:
      put("Event type: PEX_ET_INSERT\n");
      putf("Service Name: %s, Insert Name: %s, Insert Tag: %ld, Data Length: %d\n",
           s_or_empty(e->Insert.ServiceName), s_or_empty(e->Insert.InsertName),
           (long)e->Insert.InsertTag, e->Insert.DataLength);
      break;
    case 37:
      put("Event type: PEX_ET_MESSAGE\n");
      putf("Protocol Name: %s, Filter String: %s, Data Length: %d\n",
           s_or_empty(e->Message.ProtocolName), s_or_empty(e->Message.FilterString),
           e->Message.DataLength);
      break;
    case 39:
      put("Event type: PEX_ET_PERMISSION_DATA\n");
      putf("Service Name: %s, Item Name: %s, Client Item Tag: %ld,  Number of ACs: %d\n",
           s_or_empty(e->PermissionData.ServiceName), s_or_empty(e->PermissionData.ItemName),
           (long)e->PermissionData.ClientItemTag, e->PermissionData.AcCount);
      break;
    case 40:
      put("Event type: PEX_ET_PRIORITY\n");
      putf("Service Name: %s, Item Name: %s, Class: %d, Count: %d\n",
           s_or_empty(e->Priority.ServiceName), s_or_empty(e->Priority.ItemName),
           e->Priority.PriorityClass, e->Priority.PriorityCount);
      break;
    case 41: {
      put("Event type: PEX_ET_PROPERTY_CHANGE\n");
      switch (e->PropertyChange.OptionCode) {
        case 0: put("Option Code: PEX_OPT_APPLICATION_INSTANCE_ID\n"); break;
        case 1: put("Option Code: PEX_OPT_APPLICATION_NAME\n"); break;
        case 3: put("Option Code: PEX_OPT_CHANNEL_FD\n"); break;
        case 5: put("Option Code: PEX_OPT_IPC_HOST_NAME\n"); break;
        case 6: put("Option Code: PEX_OPT_IPC_SERVER_NAME\n"); break;
        case 11: put("Option Code: PEX_OPT_SESSION_KEY\n"); break;
        case 13: put("Option Code: PEX_OPT_SESSION_TIMEOUT\n"); break;
        default: putf("Option Code: Unknown: %d\n", e->PropertyChange.OptionCode); break;
      }
      break;
    }
    case 42:
      put("Event type: PEX_ET_RENAME\n");
      putf("Service Name: %s, Item Name: %s, New Name: %s, Client Item Tag: %ld\n",
           s_or_empty(e->Rename.ServiceName), s_or_empty(e->Rename.ItemName),
           s_or_empty(e->Rename.NewName), (long)e->Rename.ClientItemTag);
      break;
    case 43:
      put("Event type: PEX_ET_SRC_IMAGE_REQ_THROTTLE\n");
      putf("Service Name: %s, Throttle Limit: %ld\n", s_or_empty(e->SrcImageReqThrottle.ServiceName),
           (long)e->SrcImageReqThrottle.ThrottleLimit);
      break;
    case 44:
      put("Event type: PEX_ET_SRC_LOAD\n");
      putf("Service Name: %s, Load Factor: %ld\n", s_or_empty(e->SrcLoad.ServiceName),
           (long)e->SrcLoad.LoadFactor);
      break;
    case 45: {
      put("Event type: PEX_ET_SERVICE_INFO\n");
      snprintf(b, sizeof b, "Service Name: %s, Source Type: ", s_or_empty(e->ServiceInfo.ServiceName));
      put(b);
      int st = e->ServiceInfo.SourceStatus;
      if (st == 0)
        put("Source Status: PEX_SS_SERVER_DOWN\n");
      else if (st == 1)
        put("Source Status: PEX_SS_SERVER_UP\n");
      else
        putf("Source Status: Unknown: %d\n", st);
      break;
    }
    case 46: {
      put("Event type: PEX_ET_SRC_SERVER_MODE\n");
      putf("Service Name: %s\n", s_or_empty(e->SrcServerMode.ServiceName));
      uint32_t m = e->SrcServerMode.OperatingMode;
      if (m == 1)
        put("Operating Mode: PEX_OM_STANDBY\n");
      else if (m == 2)
        put("Operating Mode: PEX_OM_ACTIVE\n");
      else if (m == 3)
        put("Operating Mode: PEX_OM_ACTIVE_NO_STANDBY\n");
      else
        putf("Operating Mode: Unknown: %u\n", m);
      break;
    }
    case 47:
      put("Event type: PEX_ET_UNCONFIRMED_MSG_COUNT\n");
      putf("Unconfirmed Msg Count: %u\n", e->UnconfirmedMsgCount.UnconfirmedCount);
      break;
    case 49: {
      const auto& i = e->CriteriaInfo;
      put("Event type: PEX_ET_CRITERIA_INFO\n");
      putf("Service Name: %s, Criteria Id: %ld, Number of InfoBlocks: %d\n",
           s_or_empty(i.ServiceName), (long)i.CriteriaId, i.InfoBlockCount);
      for (int k = 0; k < i.InfoBlockCount && i.InfoBlocks != nullptr; ++k)
        putf("InfoBlocks: %d, Code: %d, Value: %d, Text: %s\n", k + 1, i.InfoBlocks[k].Code,
             i.InfoBlocks[k].Value, i.InfoBlocks[k].Text != nullptr ? i.InfoBlocks[k].Text : "(NULL)");
      break;
    }
    default:
      putf("Unknown Event Type: %d\n", type);
      break;
  }
  put("==========\n\n");
}
