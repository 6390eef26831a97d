// Dispatch of received messages: the dispatch loop, the reading and routing
// of one message, and the handlers of item, group, service and session
// messages.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <array>

#include "ipc/wipc.h"
#include "pex/PexConfig.h"
#include "pex/PexEntries.h"
#include "pex/PexInternal.h"
#include "pex/PexPeerData.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexReaders.h"
#include "pex/cpex/PexSend.h"
#include "pex/cpex/PexWriters.h"

PEX_CHANNEL_RECORD* pex_cur_chan = nullptr;
PEX_SERVICE_RECORD* pex_cur_svc = nullptr;
PEX_ITEM_RECORD* pex_cur_item = nullptr;
// The clock of one dispatch pass, in whole seconds: every time stamp of
// the pass takes it.
static int64_t g_pass_now = 0;

namespace {

struct Locked {
  Locked() { pex_lock(); }
  ~Locked() { pex_unlock(); }
};

PEXMsg* msg() { return &pex_cur_chan->parsed_msg; }

const char* name_of(const char* s, int32_t len) { return s != nullptr && len > 0 ? s : ""; }
const char* text_of(const PEXMsg* m) {
  return m->text != nullptr && m->text_len > 0 ? m->text : "";
}
int32_t data_len(const PEXMsg* m) { return m->data_len > 0 ? m->data_len : 0; }

// The tags of an item's openers, taken before delivery: handlers may close
// openers or the whole item while the fan-out runs.
struct TagSnapshot {
  int32_t inline_tags[16];
  int32_t* tags = inline_tags;
  int n = 0;
  explicit TagSnapshot(PEX_ITEM_RECORD* item, bool imaged_only = false) {
    int cap = item->client_count > 16 ? item->client_count : 16;
    if (cap > 16) {
      tags = static_cast<int32_t*>(malloc(sizeof(int32_t) * cap));
      if (tags == nullptr) {
        tags = inline_tags;
        cap = 16;
      }
    }
    for (PEX_CLIENT_RECORD* c = item->clients.first; c != nullptr && n < cap; c = c->next)
      if (!imaged_only || c->imaged) tags[n++] = c->client_item_tag;
  }
  ~TagSnapshot() {
    if (tags != inline_tags) free(tags);
  }
};

// Marks `item` as the one being walked; `alive` tells whether it still is.
// Inside a group walk (phase 4) the group's cursor stays as it is, so a
// close made by a handler still moves the group walk on.
struct Walk {
  PEX_CHANNEL_RECORD* ch;
  PEX_ITEM_RECORD* item;
  bool nested;
  Walk(PEX_CHANNEL_RECORD* c, PEX_ITEM_RECORD* i)
      : ch(c), item(i), nested(c->walk_phase == 4 && c->walk_item == i) {
    if (nested) return;
    ch->walk_phase = 5;
    ch->walk_item = i;
    ch->walk_next = nullptr;
  }
  bool alive() const { return pex_cur_chan != nullptr && ch->walk_item == item; }
  ~Walk() {
    if (!nested && pex_cur_chan != nullptr && ch->walk_item == item) {
      ch->walk_item = nullptr;
      ch->walk_phase = 0;
    }
  }
};

void send_event(int type, PEX_EVENT_INFO* e) { pex_SendEvent(type, e, &pex_cur_chan); }

int status_event(int state) {
  switch (state) {
    case 0:
      return PEX_ET_ITEM_STATUS_OK;
    case 1:
      return PEX_ET_ITEM_STATUS_STALE;
    case 2:
      return PEX_ET_ITEM_STATUS_CLOSED_RECOVER;
    case 3:
      return PEX_ET_ITEM_STATUS_CLOSED;
    default:
      return PEX_ET_ITEM_STATUS_INFO;
  }
}
int image_state(int state) {
  switch (state) {
    case 0:
      return PEX_IS_OK;
    case 1:
      return PEX_IS_STALE;
    case 2:
      return PEX_IS_CLOSED_RECOVER;
    case 3:
      return PEX_IS_CLOSED;
    default:
      return PEX_IS_INFO;
  }
}

void deliver_status(int32_t tag) {
  PEXMsg* m = msg();
  PEX_EVENT_INFO e{};
  e.ItemStatus.ServiceName = m->service_name;
  e.ItemStatus.ItemName = name_of(m->item_name, m->item_name_len);
  e.ItemStatus.StateInfoCode = m->status_code;
  e.ItemStatus.Text = text_of(m);
  e.ItemStatus.ClientItemTag = tag;
  send_event(status_event(m->status_state), &e);
}

// The image (or unsolicited image) and its status for one tag, in the
// order the state asks for.
void deliver_pair(int image_type, int32_t tag) {
  PEXMsg* m = msg();
  PEX_EVENT_INFO e{};
  auto& i = e.ItemImage;
  i.ServiceName = m->service_name;
  i.ItemName = name_of(m->item_name, m->item_name_len);
  i.Format = m->data_type_format;
  i.Descriptor = m->data_type_descriptor;
  i.DataLength = data_len(m);
  i.Data = m->data;
  i.SequenceNumber = static_cast<uint16_t>(m->sequence_number);
  i.ClientItemTag = tag;
  i.PrevName = name_of(m->prev_name, m->prev_name_len);
  i.NextName = name_of(m->next_name, m->next_name_len);
  i.GroupId = m->group;
  i.ItemState = image_state(m->status_state);
  i.StateInfoCode = m->status_code;
  i.Text = text_of(m);
  bool with_status = pex_cur_chan->image_only == 0;
  if (m->status_state == 1 && with_status) {
    deliver_status(tag);
    if (pex_cur_chan == nullptr) return;
    send_event(image_type, &e);
    return;
  }
  send_event(image_type, &e);
  if (pex_cur_chan != nullptr && with_status) deliver_status(tag);
}

void give_back_units(PEX_SERVICE_RECORD* svc, PEX_ITEM_RECORD* item, bool window) {
  pex_cur_chan->response_throttle += 1;
  if (window && svc->open_limit != -1 && item->clients.first != nullptr &&
      !item->clients.first->imaged)
    svc->open_window =
        svc->open_window + 1 < svc->open_limit ? svc->open_window + 1 : svc->open_limit;
}

void remove_from_items(PEX_SERVICE_RECORD* svc, PEX_ITEM_RECORD* item) {
  if (svc->items.capacity != 0 && item->name != nullptr &&
      find_HashTable(&svc->items, item->name, nullptr) == item)
    remove_HashTable(&svc->items, item->name);
}

// Removes an item left without openers from the open list and frees it.
void remove_item(PEX_SERVICE_RECORD* svc, PEX_ITEM_RECORD* item) {
  pex_leave_list(pex_cur_chan, svc, item);
  if (pex_cur_chan->walk_item == item) pex_cur_chan->walk_item = nullptr;
  pex_free_item(svc, item);
  if (pex_cur_item == item) pex_cur_item = nullptr;
}

// Drops one opener record.
void drop_client(PEX_ITEM_RECORD* item, PEX_CLIENT_RECORD* c) {
  pex_client_unlink(&item->clients, c);
  remove_HashTable(&item->tags, &c->client_item_tag);
  --item->client_count;
  free(c);
}

void close_unknown() {
  PEXMsg* m = msg();
  pex_close_unknown_item(&pex_cur_chan, m->service_name, name_of(m->item_name, m->item_name_len));
}

// ---------------------------------------------------------------------------
// Item handlers

void disp_image(int image_type) {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  PEXMsg* m = msg();
  PEX_ITEM_RECORD* item = pex_cur_item;
  PEX_SERVICE_RECORD* svc = pex_cur_svc;
  if (item == nullptr || svc == nullptr) {
    if (pex_watchlist_on(ch))
      close_unknown();
    else
      deliver_pair(image_type, static_cast<int32_t>(m->item_id));
    return;
  }
  PEX_CLIENT_RECORD* first = item->clients.first;
  PEX_CLIENT_RECORD* last = item->clients.last;
  if (first == nullptr) return;
  bool unsolicited = image_type == PEX_ET_UNSOLICITED_IMAGE;
  if (unsolicited || item->request_number != m->item_id || last->imaged) {
    // A fresh image for openers that already had theirs.
    if (!first->imaged) return;
    item->format = m->data_type_format;
    item->descriptor = m->data_type_descriptor;
    if (pex_add_to_group(svc, item, m->group) != 0)
      pex_interr(PEX_SRC_EDDISPCH, "disp_image", __LINE__, -3, ch->channel,
                 "Unable to malloc an internal data structure of size %d bytes.\n",
                 static_cast<int>(sizeof(PEX_GROUP_RECORD)));
    Walk walk(ch, item);
    TagSnapshot tags(item, true);
    for (int i = 0; i < tags.n && walk.alive(); ++i)
      if (pex_GetClientItemTag(item, tags.tags[i]) != nullptr)
        deliver_pair(image_type, tags.tags[i]);
    if (walk.alive() && item->client_count == 0) remove_item(svc, item);
    return;
  }
  if (last->state == PEX_CS_WAITING) return;
  bool was_in_group = item->in_group != 0;
  int prev_state = last->state;
  bool first_imaged_before = first->imaged != 0;
  item->format = m->data_type_format;
  item->descriptor = m->data_type_descriptor;
  if (pex_add_to_group(svc, item, m->group) != 0)
    pex_interr(PEX_SRC_EDDISPCH, "disp_image", __LINE__, -3, ch->channel,
               "Unable to malloc an internal data structure of size %d bytes.\n",
               static_cast<int>(sizeof(PEX_GROUP_RECORD)));
  bool closed = m->status_state == 2 || m->status_state == 3;
  if (closed) remove_from_items(svc, item);
  // List bookkeeping first: handlers then see the item where its openers'
  // states say it is.
  if (prev_state == PEX_CS_REQUESTED) {
    pex_item_list_unlink(&svc->requested_items, item);
    give_back_units(svc, item, !first_imaged_before);
    pex_item_list_append(&svc->open_items, item);
  } else if (prev_state == PEX_CS_REQUESTED_AFTER_STATUS) {
    pex_item_list_unlink(&svc->requested_items, item);
    pex_item_list_append(&svc->open_items, item);
  }
  Walk walk(ch, item);
  TagSnapshot tags(item);
  for (int i = 0; i < tags.n && walk.alive(); ++i) {
    PEX_CLIENT_RECORD* c = pex_GetClientItemTag(item, tags.tags[i]);
    if (c == nullptr) continue;
    if (was_in_group && c->state == PEX_CS_OPEN) continue;
    if (c->request_type == 0) {
      drop_client(item, c);
    } else {
      c->state = PEX_CS_OPEN;
      c->imaged = 1;
    }
    deliver_pair(image_type, tags.tags[i]);
  }
  if (!walk.alive()) return;
  if (closed) {
    pex_close_item(&pex_cur_chan, svc, item);
    if (pex_cur_item == item) pex_cur_item = nullptr;
  } else if (item->client_count == 0) {
    remove_item(svc, item);
  }
}

void disp_update() {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  PEXMsg* m = msg();
  PEX_ITEM_RECORD* item = pex_cur_item;
  PEX_EVENT_INFO e{};
  auto& u = e.ItemUpdate;
  u.ServiceName = m->service_name;
  u.ItemName = name_of(m->item_name, m->item_name_len);
  u.Format = m->data_type_format;
  u.Descriptor = m->data_type_descriptor;
  u.DataLength = data_len(m);
  u.Data = m->data;
  u.SequenceNumber = static_cast<uint16_t>(m->sequence_number);
  if (item == nullptr) {
    if (pex_watchlist_on(ch)) {
      close_unknown();
      return;
    }
    u.ClientItemTag = static_cast<int32_t>(m->item_id);
    send_event(PEX_ET_ITEM_UPDATE, &e);
    return;
  }
  if (!item->in_group) return;
  // The common case of one opener needs no snapshot.
  if (item->client_count == 1) {
    if (item->clients.first->imaged) {
      u.ClientItemTag = item->clients.first->client_item_tag;
      send_event(PEX_ET_ITEM_UPDATE, &e);
    }
    return;
  }
  Walk walk(ch, item);
  TagSnapshot tags(item, true);
  for (int i = 0; i < tags.n && walk.alive(); ++i) {
    if (pex_GetClientItemTag(item, tags.tags[i]) == nullptr) continue;
    u.ClientItemTag = tags.tags[i];
    send_event(PEX_ET_ITEM_UPDATE, &e);
  }
}

void disp_item_status() {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  PEXMsg* m = msg();
  PEX_ITEM_RECORD* item = pex_cur_item;
  PEX_SERVICE_RECORD* svc = pex_cur_svc;
  if (item == nullptr || svc == nullptr) {
    if (!pex_watchlist_on(ch))
      deliver_status(static_cast<int32_t>(m->item_id));
    else if (m->status_state != 3)
      close_unknown();
    return;
  }
  PEX_CLIENT_RECORD* first = item->clients.first;
  PEX_CLIENT_RECORD* last = item->clients.last;
  if (first == nullptr) return;
  if (first->state == PEX_CS_WAITING && !first->imaged) return;
  Walk walk(ch, item);
  if (m->status_state == 2 && pex_watchlist_on(ch)) {
    switch (last->state) {
      case PEX_CS_REQUESTED:
        give_back_units(svc, item, true);
        pex_item_list_unlink(&svc->requested_items, item);
        pex_item_list_append(&svc->waiting_items, item);
        break;
      case PEX_CS_REQUESTED_AFTER_STATUS:
        pex_item_list_unlink(&svc->requested_items, item);
        pex_item_list_append(&svc->waiting_items, item);
        break;
      case PEX_CS_OPEN:
        pex_item_list_unlink(&svc->open_items, item);
        pex_item_list_append(&svc->waiting_items, item);
        break;
      default:
        break;
    }
    pex_del_from_group(svc, item);
    for (PEX_CLIENT_RECORD* c = item->clients.last; c != nullptr; c = c->prev) {
      c->state = PEX_CS_WAITING;
      c->imaged = 0;
    }
    TagSnapshot tags(item);
    for (int i = 0; i < tags.n && walk.alive(); ++i) {
      if (pex_GetClientItemTag(item, tags.tags[i]) == nullptr) continue;
      PEX_EVENT_INFO e{};
      e.ItemStatus.ServiceName = m->service_name;
      e.ItemStatus.ItemName = name_of(m->item_name, m->item_name_len);
      e.ItemStatus.StateInfoCode = m->status_code;
      e.ItemStatus.Text = text_of(m);
      e.ItemStatus.ClientItemTag = tags.tags[i];
      send_event(PEX_ET_ITEM_STATUS_STALE, &e);
    }
    return;
  }
  if (m->status_state == 2 || m->status_state == 3) {
    remove_from_items(svc, item);
    TagSnapshot tags(item);
    for (int i = 0; i < tags.n && walk.alive(); ++i)
      if (pex_GetClientItemTag(item, tags.tags[i]) != nullptr) deliver_status(tags.tags[i]);
    if (walk.alive()) {
      pex_close_item(&pex_cur_chan, svc, item);
      if (pex_cur_item == item) pex_cur_item = nullptr;
    }
    return;
  }
  if (last->state == PEX_CS_REQUESTED) {
    give_back_units(svc, item, true);
    for (PEX_CLIENT_RECORD* c = item->clients.first; c != nullptr; c = c->next)
      if (c->state == PEX_CS_REQUESTED) c->state = PEX_CS_REQUESTED_AFTER_STATUS;
  }
  TagSnapshot tags(item);
  for (int i = 0; i < tags.n && walk.alive(); ++i)
    if (pex_GetClientItemTag(item, tags.tags[i]) != nullptr) deliver_status(tags.tags[i]);
}

void disp_open_nak() {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  if (ch->kind != PEX_KIND_SINK) return;
  PEXMsg* m = msg();
  int code = m->status_code;
  code = code == 5 ? 3 : code == 9 ? 7 : code == 10 ? 2 : code == 27 ? 8 : code;
  PEX_EVENT_INFO e{};
  e.ItemStatus.ServiceName = m->service_name;
  e.ItemStatus.ItemName = name_of(m->item_name, m->item_name_len);
  e.ItemStatus.StateInfoCode = code;
  e.ItemStatus.Text = text_of(m);
  PEX_ITEM_RECORD* item = pex_cur_item;
  PEX_SERVICE_RECORD* svc = pex_cur_svc;
  if (item == nullptr || svc == nullptr) {
    e.ItemStatus.ClientItemTag = static_cast<int32_t>(m->item_id);
    send_event(PEX_ET_ITEM_STATUS_CLOSED, &e);
    return;
  }
  PEX_CLIENT_RECORD* first = item->clients.first;
  if (first == nullptr || (first->state == PEX_CS_WAITING && !first->imaged)) return;
  remove_from_items(svc, item);
  Walk walk(ch, item);
  TagSnapshot tags(item);
  for (int i = 0; i < tags.n && walk.alive(); ++i) {
    if (pex_GetClientItemTag(item, tags.tags[i]) == nullptr) continue;
    e.ItemStatus.ClientItemTag = tags.tags[i];
    send_event(PEX_ET_ITEM_STATUS_CLOSED, &e);
  }
  if (walk.alive()) {
    pex_close_item(&pex_cur_chan, svc, item);
    if (pex_cur_item == item) pex_cur_item = nullptr;
  }
}

void disp_group_status() {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  PEXMsg* m = msg();
  PEX_SERVICE_RECORD* svc = pex_cur_svc;
  if (!pex_watchlist_on(ch)) {
    static const int kTypes[] = {PEX_ET_GROUP_STATUS_OK, PEX_ET_GROUP_STATUS_STALE,
                                 PEX_ET_GROUP_STATUS_CLOSED_RECOVER, PEX_ET_GROUP_STATUS_CLOSED};
    PEX_EVENT_INFO e{};
    e.GroupStatus.ServiceName = m->service_name;
    e.GroupStatus.GroupId = m->group;
    e.GroupStatus.StateInfoCode = m->status_code;
    e.GroupStatus.Text = text_of(m);
    send_event(m->status_state <= 3 ? kTypes[m->status_state] : PEX_ET_GROUP_STATUS_INFO, &e);
    return;
  }
  PEX_GROUP_RECORD* g = pex_find_group(svc, m->group);
  if (g == nullptr) return;
  PEX_ITEM_RECORD* item = g->items.first;
  while (item != nullptr && pex_cur_chan != nullptr) {
    ch->walk_phase = 4;
    ch->walk_item = item;
    ch->walk_next = item->group_next;
    snprintf(m->item_name, m->item_name_size + 1, "%s", item->name);
    m->item_name_len = static_cast<int32_t>(strlen(m->item_name));
    pex_cur_item = item;
    disp_item_status();
    if (pex_cur_chan == nullptr) return;
    item = ch->walk_next;
  }
  ch->walk_item = ch->walk_next = nullptr;
  ch->walk_phase = 0;
}

void disp_access_lock() {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  PEXMsg* m = msg();
  PEX_EVENT_INFO e{};
  e.AccessLock.ServiceName = m->service_name;
  e.AccessLock.ItemName = name_of(m->item_name, m->item_name_len);
  e.AccessLock.LockLength = data_len(m);
  e.AccessLock.Lock = m->data;
  PEX_ITEM_RECORD* item = pex_cur_item;
  if (item == nullptr) {
    if (pex_watchlist_on(ch)) {
      close_unknown();
      return;
    }
    e.AccessLock.ClientItemTag = static_cast<int32_t>(m->item_id);
    send_event(PEX_ET_ACCESS_LOCK, &e);
    return;
  }
  bool all = item->request_number == m->item_id || ch->prot_version == 6;
  Walk walk(ch, item);
  TagSnapshot tags(item, !all);
  for (int i = 0; i < tags.n && walk.alive(); ++i) {
    if (pex_GetClientItemTag(item, tags.tags[i]) == nullptr) continue;
    e.AccessLock.ClientItemTag = tags.tags[i];
    send_event(PEX_ET_ACCESS_LOCK, &e);
  }
}

void disp_permission_data() {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  PEXMsg* m = msg();
  PEX_ITEM_RECORD* item = pex_cur_item;
  if (item == nullptr && pex_watchlist_on(ch)) {
    close_unknown();
    return;
  }
  PEX_AC_ENTRY* acs = nullptr;
  uint32_t* values = nullptr;
  int count = 0;
  if (!pex_parse_acs(m, &acs, &values, &count)) {
    pex_interr(PEX_SRC_EDDISPCH, "disp_permission_data", __LINE__, -1, ch->channel,
               "Permission data of %d entries does not fit its %d bytes.\n",
               static_cast<int>(m->number_of_items), data_len(m));
    return;
  }
  PEX_EVENT_INFO e{};
  e.PermissionData.ServiceName = m->service_name;
  e.PermissionData.ItemName = name_of(m->item_name, m->item_name_len);
  e.PermissionData.AcCount = count;
  e.PermissionData.Acs = acs;
  if (item == nullptr) {
    e.PermissionData.ClientItemTag = static_cast<int32_t>(m->item_id);
    send_event(PEX_ET_PERMISSION_DATA, &e);
  } else {
    bool all = item->request_number == m->item_id;
    Walk walk(ch, item);
    TagSnapshot tags(item, !all);
    for (int i = 0; i < tags.n && walk.alive(); ++i) {
      if (pex_GetClientItemTag(item, tags.tags[i]) == nullptr) continue;
      e.PermissionData.ClientItemTag = tags.tags[i];
      send_event(PEX_ET_PERMISSION_DATA, &e);
    }
  }
  free(acs);
  free(values);
}

// Puts an item back to recovery the way a closed-recover status does and
// advances its request number.
void requeue(PEX_SERVICE_RECORD* svc, PEX_ITEM_RECORD* item) {
  PEX_CLIENT_RECORD* last = item->clients.last;
  if (last != nullptr && last->state != PEX_CS_WAITING) {
    if (last->state == PEX_CS_REQUESTED) give_back_units(svc, item, true);
    pex_item_list_unlink(last->state == PEX_CS_OPEN ? &svc->open_items : &svc->requested_items,
                         item);
    pex_item_list_append(&svc->waiting_items, item);
  }
  pex_del_from_group(svc, item);
  item->request_number = pex_next_request_number(item->request_number);
  for (PEX_CLIENT_RECORD* c = item->clients.first; c != nullptr; c = c->next) {
    c->state = PEX_CS_WAITING;
    c->imaged = 0;
  }
}

void stale_to_openers(PEX_ITEM_RECORD* item, const char* name) {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  Walk walk(ch, item);
  TagSnapshot tags(item);
  for (int i = 0; i < tags.n && walk.alive(); ++i) {
    if (pex_GetClientItemTag(item, tags.tags[i]) == nullptr) continue;
    PEX_EVENT_INFO e{};
    e.ItemStatus.ServiceName = msg()->service_name;
    e.ItemStatus.ItemName = name;
    e.ItemStatus.StateInfoCode = 0;
    e.ItemStatus.Text = " ";
    e.ItemStatus.ClientItemTag = tags.tags[i];
    send_event(PEX_ET_ITEM_STATUS_STALE, &e);
  }
}

void disp_rename() {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  PEXMsg* m = msg();
  char old_name[PEX_NAME_CAPACITY + 1], new_name[PEX_NAME_CAPACITY + 1];
  snprintf(old_name, sizeof old_name, "%s", name_of(m->item_name, m->item_name_len));
  snprintf(new_name, sizeof new_name, "%s", name_of(m->new_name, m->new_name_len));
  PEX_EVENT_INFO e{};
  e.Rename.ServiceName = m->service_name;
  e.Rename.ItemName = old_name;
  e.Rename.NewName = new_name;
  e.Rename.RenameFlag = m->flags == 1 ? 1 : 0;
  if (!pex_watchlist_on(ch)) {
    e.Rename.ClientItemTag = static_cast<int32_t>(m->item_id);
    send_event(PEX_ET_RENAME, &e);
    return;
  }
  PEX_ITEM_RECORD* item = pex_cur_item;
  PEX_SERVICE_RECORD* svc = pex_cur_svc;
  if (item != nullptr && item->request_number != m->item_id) return;
  PEX_CLIENT_RECORD* last = item != nullptr ? item->clients.last : nullptr;
  if (item != nullptr && !item->in_group && last != nullptr &&
      (last->state == PEX_CS_REQUESTED || last->state == PEX_CS_REQUESTED_AFTER_STATUS)) {
    bool credit = last->state == PEX_CS_REQUESTED;
    remove_from_items(svc, item);
    pex_item_list_unlink(&svc->requested_items, item);
    if (credit) give_back_units(svc, item, true);
    pex_del_from_group(svc, item);
    bool recall = (ch->options & PEX_OB_RENAME_RECALL_OFF) == 0;
    PEX_ITEM_RECORD* target = recall ? pex_find_item(svc, new_name) : nullptr;
    if (target != nullptr) {
      target->priority_class = item->priority_class;
      target->priority_count = item->priority_count;
      stale_to_openers(target, new_name);
      if (pex_cur_chan == nullptr) return;
    }
    // Every opener gets the rename; with recall on the new name is opened
    // for it.
    char service[32];
    snprintf(service, sizeof service, "%s", svc->name);
    PEX_CLIENT_RECORD* c;
    while (pex_cur_chan != nullptr && (c = item->clients.first) != nullptr) {
      int32_t tag = c->client_item_tag;
      int32_t rtype = c->request_type;
      drop_client(item, c);
      e.Rename.ClientItemTag = tag;
      send_event(PEX_ET_RENAME, &e);
      if (pex_cur_chan == nullptr || !recall) continue;
      int number = pex_cur_chan->channel;
      uint8_t pc = item->priority_class;
      uint16_t pn = item->priority_count;
      int r =
          item->attributes != nullptr
              ? pex_InternalSnkOpen(number, service, new_name, tag, PEX_SOO_REQUEST_TYPE, &rtype,
                                    PEX_SOO_PRIORITY_CLASS, &pc, PEX_SOO_PRIORITY_COUNT, &pn,
                                    PEX_SOO_ATTRIBUTES, item->attributes, 0)
              : pex_InternalSnkOpen(number, service, new_name, tag, PEX_SOO_REQUEST_TYPE, &rtype,
                                    PEX_SOO_PRIORITY_CLASS, &pc, PEX_SOO_PRIORITY_COUNT, &pn, 0);
      pex_cur_chan = pex_GetChannelPtr(number);
      if (r != 0 && pex_cur_chan != nullptr) {
        pex_interr(PEX_SRC_EDDISPCH, "disp_rename", __LINE__, pex_errno == 3 ? r : -1, number,
                   "Image Req for item %s on service %s.\n", old_name, service);
        if (pex_errno == 3) {
          if (pex_cur_chan->disconnect_reason == 0) pex_cur_chan->disconnect_reason = 2;
          pex_chan_down(&pex_cur_chan, pex_indispatch);
        }
      }
    }
    // The record is no longer in any list or table.
    item->clients.first = item->clients.last = nullptr;
    if (pex_cur_chan != nullptr && ch->walk_item == item) ch->walk_item = nullptr;
    cleanup_HashTable(&item->tags);
    free(item->attributes);
    free(item);
    --svc->item_count;
    if (pex_cur_item == item) pex_cur_item = nullptr;
    return;
  }
  close_unknown();
  if (pex_cur_chan == nullptr) return;
  PEX_ITEM_RECORD* target = svc != nullptr ? pex_find_item(svc, new_name) : nullptr;
  if (item != nullptr) requeue(svc, item);
  if (target != nullptr && target != item) requeue(svc, target);
  if (item != nullptr) {
    stale_to_openers(item, old_name);
    if (pex_cur_chan == nullptr) return;
  }
  if (target != nullptr && target != item && pex_find_item(svc, new_name) == target)
    stale_to_openers(target, new_name);
}

// ---------------------------------------------------------------------------
// Services

void request_source_table() {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  wipcBuffer staging{};
  staging.data = ch->msg_build;
  staging.capacity = ch->msg_build_capacity;
  auto down = [&]() {
    if (pex_cur_chan->disconnect_reason == 0) pex_cur_chan->disconnect_reason = 2;
    pex_chan_down(&pex_cur_chan, pex_indispatch);
  };
  if (Csnk_source_table(ch->channel, &staging) != 0) {
    if (pex_errno == 3) {
      pex_interr(PEX_SRC_EDDISPCH, "disp_service_change", __LINE__, -4, ch->channel,
                 "Unable to Send Source Table Req.\n");
      down();
    }
    return;
  }
  ch->msg_build_length = staging.length;
  wipcBuffer* b = pex_GetMsgBuffer(&pex_cur_chan, staging.length);
  if (b == nullptr) {
    if (pex_cur_chan == nullptr) return;
    pex_interr(PEX_SRC_EDDISPCH, "disp_service_change", __LINE__,
               pex_session_shut(pex_cur_chan) ? -4 : -3, ch->channel,
               "Unable to Get a message Buffer.\n");
    down();
    return;
  }
  memcpy(b->data, staging.data, staging.length);
  b->length = staging.length;
  if (send_it_with_buffer(PEX_MT_SRC_TBL_REQ, &pex_cur_chan, b, ch->sent_seq, pex_indispatch) !=
          0 &&
      pex_cur_chan != nullptr) {
    pex_interr(PEX_SRC_EDDISPCH, "disp_service_change", __LINE__, -4, ch->channel,
               "Message Open Failed, Code: %d.\n", pex_errno);
    if (pex_cur_chan->active) down();
  }
}

void service_info_event(PEX_SERVICE_RECORD* s) {
  PEX_EVENT_INFO e{};
  e.ServiceInfo.ServiceName = s->name;
  e.ServiceInfo.SourceStatus = s->up;
  e.ServiceInfo.Format = s->format;
  e.ServiceInfo.OpenLimit = static_cast<uint32_t>(s->announced_limit);
  send_event(PEX_ET_SERVICE_INFO, &e);
}

void disp_service_change(bool up) {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  PEX_SERVICE_RECORD* svc = pex_cur_svc;
  PEXMsg* m = msg();
  if (!up) {
    if (pex_svc_stale(0, &pex_cur_chan, svc) == nullptr) return;
    svc->up = 0;
  } else if (!svc->up) {
    svc->up = 1;
    // A configured service number replaces the one the peer's messages
    // carry; without one the service keeps what the messages said.
    PEX_CONFIG_FILE* cfg = nullptr;
    pexOpenConfigFile(&cfg);
    char* v = nullptr;
    int r = pexGetConfigFileEntry(
        cfg, nullptr, ch->appl_instance_id[0] ? ch->appl_instance_id : nullptr,
        ch->appl_name[0] ? ch->appl_name : nullptr, 1, nullptr, nullptr, "serviceId", "-1", &v);
    pexCloseConfigFile(&cfg);
    if (r > PEX_CFG_DEFAULT && v != nullptr && atoi(v) > 0) svc->service_id = atoi(v);
    free(v);
  }
  if (svc->format != 0 || ch->negotiated_version == 5) {
    if (m->data_type_format != 0 && m->data_type_format != svc->format)
      svc->format = m->data_type_format;
    if (static_cast<int32_t>(m->open_limit) != svc->announced_limit)
      svc->announced_limit = static_cast<int32_t>(m->open_limit);
    service_info_event(svc);
    return;
  }
  request_source_table();
}

void disp_source_table() {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  if (ch->negotiated_version == 6) {
    for (PEX_SERVICE_RECORD* s = ch->service_first; s != nullptr && pex_cur_chan != nullptr;
         s = s->next)
      service_info_event(s);
    return;
  }
  PEXMsg* m = msg();
  int number = ch->channel;
  struct Walk {
    int number;
  } walk{number};
  int r = pex_walk_source_table(
      reinterpret_cast<const uint8_t*>(m->data), data_len(m),
      [](void* closure, const char* name, uint8_t format, uint8_t status) {
        int n = static_cast<Walk*>(closure)->number;
        PEX_CHANNEL_RECORD* c = pex_GetChannelPtr(n);
        if (c == nullptr || pex_cur_chan == nullptr) return false;
        PEX_SERVICE_RECORD* s = pex_get_or_create_service(c, name);
        if (s == nullptr) return false;
        if (s->format == 0 || s->up == 0) {
          s->format = format;
          if (status == 0 || status == 1) s->up = status;
          service_info_event(s);
        }
        return pex_cur_chan != nullptr;
      },
      &walk);
  if (pex_cur_chan == nullptr) return;
  if (r == PEX_TABLE_NAME_TOO_LONG)
    pex_interr(PEX_SRC_EDDISPCH, "disp_source_table", __LINE__, -1, number,
               " Service Name too long.\n");
  else if (r > 0)
    pex_interr(PEX_SRC_EDDISPCH, "disp_source_table", __LINE__, -1, number,
               " Source table entry %d runs past the end of the table.\n", r);
}

void disp_source_table_req() {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  int size = 1;
  int count = 0;
  for (PEX_SERVICE_RECORD* s = ch->service_first; s != nullptr && count < 255; s = s->next, ++count)
    size += 3 + static_cast<int>(strlen(s->name));
  auto* table = static_cast<uint8_t*>(malloc(size));
  if (table == nullptr) return;
  int pos = 0;
  table[pos++] = static_cast<uint8_t>(count);
  int k = 0;
  for (PEX_SERVICE_RECORD* s = ch->service_first; s != nullptr && k < count; s = s->next, ++k) {
    int n = static_cast<int>(strlen(s->name));
    table[pos++] = static_cast<uint8_t>(n);
    memcpy(table + pos, s->name, n);
    pos += n;
    table[pos++] = static_cast<uint8_t>(s->format);
    table[pos++] = static_cast<uint8_t>(s->up);
  }
  PEXMsg out{};
  out.msg_type = PEX_MT_SRC_TBL;
  out.socket_id = ch->channel;
  out.data = reinterpret_cast<char*>(table);
  out.data_size = out.data_len = pos;
  send_it(PEX_ET_SRC_LOAD, &pex_cur_chan, &out, 1);
  free(table);
}

void disp_criteria_info() {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  PEXMsg* m = msg();
  PEX_CRITERIA_INFO_BLOCK* blocks = nullptr;
  char* texts = nullptr;
  int count = 0;
  int r = pex_parse_criteria_info(m, &blocks, &texts, &count);
  if (r == -3) {
    pex_interr(PEX_SRC_EDDISPCH, "disp_criteria_info", __LINE__, -3, ch->channel,
               "Unable to malloc an internal data structure of size %d bytes.\n",
               static_cast<int>(m->number_of_items * sizeof(PEX_CRITERIA_INFO_BLOCK)));
    return;
  }
  if (r != 0) {
    pex_interr(PEX_SRC_EDDISPCH, "disp_criteria_info", __LINE__, -1, ch->channel,
               "Criteria information of %d blocks does not fit its %d bytes.\n",
               static_cast<int>(m->number_of_items), data_len(m));
    return;
  }
  PEX_EVENT_INFO e{};
  e.CriteriaInfo.ServiceName = m->service_name;
  e.CriteriaInfo.CriteriaId = static_cast<int32_t>(m->criteria_id);
  e.CriteriaInfo.InfoBlockCount = static_cast<int16_t>(count);
  e.CriteriaInfo.InfoBlocks = blocks;
  send_event(PEX_ET_CRITERIA_INFO, &e);
  free(blocks);
  free(texts);
}

// ---------------------------------------------------------------------------
// Sessions

void property_events(const int* codes, int n) {
  for (int i = 0; i < n && pex_cur_chan != nullptr; ++i)
    pex_disp_property_change(pex_cur_chan->channel, codes[i]);
  if (pex_cur_chan != nullptr) pex_cur_chan = pex_GetChannelPtr(pex_cur_chan->channel);
}

void read_session_info(PEX_CHANNEL_RECORD* ch) {
  wipcSessInfo info{};
  wipcError err;
  Cwipc_error_init(&err);
  if (ch->session != nullptr && wipc47SessInfo(ch->session, &info, &err) >= 0) {
    ch->max_msg_size = info.maxMsgSize;
    ch->buffer_size = info.maxMsgSize;
    ch->session_info_valid = 1;
  } else {
    // To the error log of the source/sink library, never to the host's
    // standard streams.
    Cwrite_errlog("wipcSessInfo() failed!\n");
  }
}

void disp_session_accepted() {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  PEXMsg* m = msg();
  ch->active = 1;
  ch->resume_pending = 0;
  ch->mount_pending = 0;
  read_session_info(ch);
  int options = 0;
  int v = ch->negotiated_version;
  if (v == 5 || v == 7) {
    if (m->ping_interval != 0) {
      ch->ping_interval = m->ping_interval;
      ch->ping_timeout = 3 * m->ping_interval;
    }
    ch->session_key = static_cast<int32_t>(m->session_key);
    ch->session_quality = m->session_quality;
    ch->session_open_limit = m->open_limit;
    if (m->max_unconfirmed != 0) ch->max_unconfirmed = static_cast<int32_t>(m->max_unconfirmed);
    ch->peer_options = m->mount_flags & ~0x2000u;
    uint32_t g = m->mount_flags;
    if (g & 0x2081) options |= 1;
    if (g & 0x200) options |= 4;
    if (!pex_watchlist_on(ch)) {
      if (!(g & 0x400)) options |= 8;
      if (g & 0x100) options |= 2;
    } else {
      options |= 2;
      if (!(ch->options & PEX_OB_RENAME_RECALL_OFF)) options |= 8;
    }
  }
  if (v == 6 && !((ch->mount_progress & 0x08) && (ch->mount_progress & 0x04))) return;
  free(ch->accept_text);
  ch->accept_text = m->text_len > 0 ? strdup(m->text) : nullptr;
  PEX_EVENT_INFO e{};
  e.SessionAccepted.OpenLimit = m->open_limit;
  e.SessionAccepted.SessionQuality = m->session_quality;
  e.SessionAccepted.SessionOptions = options;
  send_event(PEX_ET_SESSION_ACCEPTED, &e);
  if (pex_cur_chan == nullptr) return;
  static const int kCodes[] = {0, 1, 3, 5, 6, 13, 12, 31};
  property_events(kCodes, 8);
  if (pex_cur_chan != nullptr && m->session_quality == 3) pex_disp_property_change(ch->channel, 11);
  pex_cur_chan = pex_GetChannelPtr(ch->channel);
  if (pex_cur_chan != nullptr && (v == 4 || v == 6)) request_source_table();
}

void disp_session_reconnected() {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  PEXMsg* m = msg();
  read_session_info(ch);
  ch->active = 1;
  ch->resume_pending = 0;
  ch->mount_pending = 0;
  int old_ping = ch->ping_interval;
  int32_t old_key = ch->session_key;
  if (m->ping_interval != 0) {
    ch->ping_interval = m->ping_interval;
    ch->ping_timeout = 3 * m->ping_interval;
  }
  ch->session_key = static_cast<int32_t>(m->session_key);
  ch->session_quality = m->session_quality;
  ch->max_unconfirmed = static_cast<int32_t>(m->max_unconfirmed);
  ch->peer_options = m->mount_flags;
  ch->confirmed_seq = m->last_seq_recv;
  PEX_EVENT_INFO e{};
  e.SessionReconnected.IpcHostName =
      ch->host_index >= 1 && ch->host_index <= PEX_HOST_SLOTS ? ch->hosts[ch->host_index - 1] : "";
  e.SessionReconnected.LostMessages =
      ch->session_quality == 1 ? 0 : static_cast<int32_t>(ch->sent_seq - ch->confirmed_seq);
  send_event(PEX_ET_SESSION_RECONNECTED, &e);
  if (pex_cur_chan == nullptr) return;
  int codes[8], n = 0;
  codes[n++] = 3;
  if (ch->session_quality == 3 && old_key != ch->session_key) codes[n++] = 11;
  if (ch->session_quality == 1) {
    codes[n++] = 5;
    codes[n++] = 12;
  }
  if (old_ping != ch->ping_interval) codes[n++] = 13;
  codes[n++] = 0;
  codes[n++] = 1;
  codes[n++] = 6;
  property_events(codes, n);
}

// A session key no other channel holds. Keys come from the system's random
// source so a peer cannot guess another sink's key.
uint32_t new_session_key() {
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint32_t k = 0;
    if (getrandom(&k, sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
      static uint32_t fallback = 0x9E3779B9u;
      fallback = fallback * 1664525u + 1013904223u + static_cast<uint32_t>(pex_now());
      k = fallback;
    }
    k &= 0x7FFFFFFFu;  // keys travel as positive ints through the mount option
    if (k != 0 && get_chan_by_key(k) == nullptr) return k;
  }
  return 0;
}

int request_options(uint32_t flags) {
  int o = 0;
  if (flags & 0x2081) o |= 1;
  if (flags & 0x100) o |= 2;
  if (flags & 0x200) o |= 4;
  if (!(flags & 0x400)) o |= 8;
  return o;
}

uint32_t requested_flags(uint32_t flags) { return (flags & 0x2000) ? (flags & ~0x80u) : flags; }

void announce_session(int type) {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  ch->session_announced = 1;
  PEX_EVENT_INFO e{};
  e.SessionReq.UserName = ch->user_name != nullptr ? ch->user_name : "";
  e.SessionReq.SessionChannel = ch->channel;
  e.SessionReq.SessionQuality = ch->session_quality;
  e.SessionReq.SessionKey = static_cast<uint32_t>(ch->session_key);
  e.SessionReq.SessionOptions = request_options(ch->peer_options);
  if (type == PEX_ET_SESSION_REQ && ch->negotiated_version != 5) e.SessionReq.SessionOptions |= 2;
  send_event(type, &e);
}

// Sends a session answer (rejection or reconnect nak) with a status code
// and a text.
void send_answer(int type, int code, const char* text) {
  PEXMsg out{};
  out.msg_type = static_cast<uint32_t>(type);
  out.socket_id = pex_cur_chan->channel;
  out.status_code = static_cast<uint8_t>(code);
  out.text = const_cast<char*>(text);
  out.text_size = out.text_len = static_cast<int32_t>(strlen(text));
  send_it(PEX_ET_SESSION_REJECTED, &pex_cur_chan, &out, 0);
}

uint32_t peer_address(const PEX_CHANNEL_RECORD* ch) {
  return ch->session != nullptr ? ch->session->peerAddr.sin_addr.s_addr : ch->peer_addr;
}

// A session may be taken over only by the sink it belongs to: the same
// user from the same address.
bool same_peer(const PEX_CHANNEL_RECORD* holder, const PEX_CHANNEL_RECORD* requester) {
  const char* a = holder->user_name != nullptr ? holder->user_name : "";
  const char* b = requester->user_name != nullptr ? requester->user_name : "";
  return peer_address(holder) == peer_address(requester) && strcmp(a, b) == 0;
}

void disp_session_req() {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  PEXMsg* m = msg();
  ch->session_quality = m->session_quality;
  ch->ping_interval = m->ping_interval != 0 ? m->ping_interval : 20;
  ch->ping_timeout = 3 * ch->ping_interval;
  ch->max_unconfirmed = m->max_unconfirmed > 0 ? static_cast<int32_t>(m->max_unconfirmed) : 10;
  ch->session_key = static_cast<int32_t>(new_session_key());
  ch->peer_options = requested_flags(m->mount_flags);
  if (ch->negotiated_version != 5) ch->peer_options |= 0x100;
  if (ch->negotiated_version < 4) {
    send_answer(PEX_MT_SESSION_REJECTED, 2,
                "Snk Applications eariler that pex4.0 are not supported by this application.");
    if (pex_cur_chan != nullptr) pex_cur_chan->dismounting = 1;
    return;
  }
  announce_session(PEX_ET_SESSION_REQ);
}

void disp_session_resume_req() {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  PEXMsg* m = msg();
  PEX_CHANNEL_RECORD* holder = nullptr;
  for (PEX_CHANNEL_RECORD* c = pex_channel_first; c != nullptr; c = c->next)
    if (c != ch && c->kind == PEX_KIND_SOURCE &&
        static_cast<uint32_t>(c->session_key) == m->session_key) {
      holder = c;
      break;
    }
  if (holder != nullptr && (pex_chan_up(holder) || !same_peer(holder, ch))) {
    send_answer(PEX_MT_RECONNECT_NAK, 2, "Session Already Mounted With Identical Key");
    return;
  }
  if (holder != nullptr) {
    int number = holder->channel;
    PEX_EVENT_INFO e{};
    e.SessionDismount.SessionStatus = PEX_SS_SUSPENDED;
    e.SessionDismount.Text = "Source Detected That Sink App Abnormally Terminated";
    pex_SendEvent(PEX_ET_SESSION_DISMOUNT, &e, &holder);
    holder = pex_GetChannelPtr(number);
    if (holder != nullptr) {
      holder->dismounting = 1;
      pex_InternalDismount(&holder);
    }
    pex_cur_chan = pex_GetChannelPtr(ch->channel);
    if (pex_cur_chan == nullptr) return;
  }
  ch->session_quality = m->session_quality;
  ch->ping_interval = m->ping_interval;
  ch->ping_timeout = 3 * m->ping_interval;
  ch->max_unconfirmed = m->max_unconfirmed > 0 ? static_cast<int32_t>(m->max_unconfirmed) : 10;
  ch->session_key = static_cast<int32_t>(m->session_key);
  ch->peer_options = requested_flags(m->mount_flags);
  announce_session(PEX_ET_SESSION_RESUME_REQ);
}

void disp_reconnect_req() {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  PEXMsg* m = msg();
  if (m->session_quality == 1) {
    ch->resume_pending = 1;
    ch->session_quality = 1;
    ch->ping_interval = m->ping_interval != 0 ? m->ping_interval : ch->ping_interval;
    ch->ping_timeout = 3 * ch->ping_interval;
    ch->max_unconfirmed = static_cast<int32_t>(m->max_unconfirmed);
    ch->sent_seq = ch->confirmed_seq = m->last_seq_recv;
    ch->session_key = 0;
    ch->peer_options = requested_flags(m->mount_flags);
    announce_session(PEX_ET_SESSION_REQ);
    return;
  }
  PEX_CHANNEL_RECORD* old = nullptr;
  for (PEX_CHANNEL_RECORD* c = pex_channel_first; c != nullptr; c = c->next)
    if (c != ch && c->kind == PEX_KIND_SOURCE &&
        static_cast<uint32_t>(c->session_key) == m->session_key && m->session_key != 0) {
      old = c;
      break;
    }
  // A key presented from another peer names no session of that peer.
  if (old == nullptr || !same_peer(old, ch)) {
    send_answer(PEX_MT_RECONNECT_NAK, 2, "PEX-API unable to reconnect.");
    return;
  }
  ch->ping_interval = m->ping_interval != 0 ? m->ping_interval : old->ping_interval;
  ch->ping_timeout = 3 * ch->ping_interval;
  ch->max_unconfirmed = static_cast<int32_t>(m->max_unconfirmed);
  ch->confirmed_seq = m->last_seq_recv;
  ch->sent_seq = old->sent_seq;
  ch->last_conf_seq_recv = old->last_conf_seq_recv;
  ch->last_conf_seq_acked = old->last_conf_seq_acked;
  ch->session_key = old->session_key;
  ch->session_quality = old->session_quality;
  ch->options = old->options;
  ch->peer_options = old->peer_options;
  ch->session_open_limit = old->session_open_limit;
  ch->response_throttle = old->response_throttle;
  ch->response_throttle_cfg = old->response_throttle_cfg;
  ch->last_recv_time = ch->last_send_time = pex_now();
  if (!ch->active) {
    ch->active = 1;
    ++pex_upchans;
  }
  int old_number = old->channel;
  old->dismounting = 1;
  old->session_key = 0;
  pex_InternalDismount(&old);
  pex_LinkMoveInSeqChan(ch, old_number);
  pex_cur_chan = ch;
  PEXMsg out{};
  out.msg_type = PEX_MT_RECONNECT_ACK;
  out.socket_id = ch->channel;
  out.last_seq_recv = ch->last_conf_seq_recv;
  out.ping_interval = static_cast<uint16_t>(ch->ping_interval);
  out.session_quality = static_cast<uint16_t>(ch->session_quality);
  out.session_key = static_cast<uint32_t>(ch->session_key);
  out.mount_flags = ch->peer_options;
  snprintf(out.hostname, sizeof out.hostname, "%s", ch->server_name);
  if (send_it(PEX_ET_SESSION_ACCEPTED, &pex_cur_chan, &out, 0) != 0) {
    if (pex_cur_chan != nullptr) {
      pex_cur_chan->resume_pending = 1;
      if (pex_cur_chan->active) {
        pex_cur_chan->active = 0;
        --pex_upchans;
      }
      pex_interr(PEX_SRC_EDDISPCH, "disp_reconnect_req", __LINE__, -4, ch->channel,
                 "Unable to send reconnection acknowledgement for Channel %d.", ch->channel);
    }
    return;
  }
  ch->session_announced = 1;
  PEX_EVENT_INFO e{};
  e.SessionReconnected.IpcHostName =
      ch->host_index >= 1 && ch->host_index <= PEX_HOST_SLOTS ? ch->hosts[ch->host_index - 1] : "";
  e.SessionReconnected.LostMessages = static_cast<int32_t>(ch->sent_seq - ch->confirmed_seq);
  send_event(PEX_ET_SESSION_RECONNECTED, &e);
  if (pex_cur_chan != nullptr) pex_disp_property_change(ch->channel, 3);
  pex_cur_chan = pex_GetChannelPtr(ch->channel);
}

void answer_ping() {
  PEX_CHANNEL_RECORD* ch = pex_cur_chan;
  if (ch->kind == PEX_KIND_SINK) {
    if (ch->last_recv_time < ch->last_send_time + ch->ping_interval) return;
  } else if (ch->kind != PEX_KIND_SOURCE) {
    return;
  }
  wipcBuffer staging{};
  staging.data = ch->msg_build;
  staging.capacity = ch->msg_build_capacity;
  auto lost = [&]() {
    if (pex_cur_chan != nullptr && pex_session_shut(pex_cur_chan)) {
      if (pex_cur_chan->disconnect_reason == 0) pex_cur_chan->disconnect_reason = 2;
      pex_chan_down(&pex_cur_chan, 1);
    }
  };
  if (Csnk_ping(ch->channel, &staging, msg()->ping_id) != 0) return lost();
  ch->msg_build_length = staging.length;
  wipcBuffer* b = pex_GetMsgBuffer(&pex_cur_chan, staging.length);
  if (b == nullptr) return lost();
  memcpy(b->data, staging.data, staging.length);
  b->length = staging.length;
  send_it_with_buffer(PEX_MT_PING_ACK, &pex_cur_chan, b, ch->sent_seq, pex_indispatch);
}

void src_throttle() {
  PEX_SERVICE_RECORD* svc = pex_cur_svc;
  int32_t limit = static_cast<int32_t>(msg()->open_limit);
  if (svc->open_limit == -1) {
    svc->open_window = limit;
  } else {
    svc->open_window += limit - svc->open_limit;
    if (svc->open_window < 0) svc->open_window = 0;
  }
  svc->open_limit = limit;
}

// Session end by the peer: the event, then the channel is released.
void session_end(int type, PEX_EVENT_INFO* e) {
  int number = pex_cur_chan->channel;
  send_event(type, e);
  pex_cur_chan = pex_GetChannelPtr(number);
  if (pex_cur_chan != nullptr) {
    pex_cur_chan->dismounting = 1;
    pex_InternalDismount(&pex_cur_chan);
    pex_cur_chan = nullptr;
  }
}

// Item streams at a sink: images, updates, statuses and refusals of its
// items, their groups, renames, access locks and permission data.
void route_stream(int type, PEX_CHANNEL_RECORD* ch, PEXMsg* m) {
  PEX_EVENT_INFO e{};
  switch (type) {
    case PEX_MT_ACCESS_LOCK:
      disp_access_lock();
      return;
    case PEX_MT_CHANGE_GROUP:
      if (!pex_watchlist_on(ch)) {
        e.GroupId.ServiceName = m->service_name;
        e.GroupId.ItemName = name_of(m->item_name, m->item_name_len);
        e.GroupId.GroupId = m->group;
        e.GroupId.ClientItemTag = static_cast<int32_t>(m->item_id);
        send_event(PEX_ET_GROUP_ID, &e);
      } else if (pex_cur_item != nullptr && pex_cur_item->in_group) {
        if (pex_add_to_group(pex_cur_svc, pex_cur_item, m->group) != 0)
          pex_interr(PEX_SRC_EDDISPCH, "pex_DispatchOne", __LINE__, -3, ch->channel,
                     "Unable to malloc an internal data structure of size %d bytes.\n",
                     static_cast<int>(sizeof(PEX_GROUP_RECORD)));
      }
      return;
    case PEX_MT_GROUP_MERGE:
      if (pex_cur_svc == nullptr) return;
      if (!pex_watchlist_on(ch)) {
        e.GroupMerge.ServiceName = m->service_name;
        e.GroupMerge.GroupId = m->group;
        e.GroupMerge.IntoGroup = m->group2;
        send_event(PEX_ET_GROUP_MERGE, &e);
      } else {
        PEX_GROUP_RECORD* g = pex_find_group(pex_cur_svc, m->group);
        while (g != nullptr && m->group != m->group2) {
          PEX_ITEM_RECORD* it = g->items.first;
          if (it == nullptr) break;
          bool last_one = it == g->items.last;
          pex_del_from_group(pex_cur_svc, it);
          pex_add_to_group(pex_cur_svc, it, m->group2);
          if (last_one) break;  // the emptied group was freed
        }
      }
      return;
    case PEX_MT_GROUP_STATUS:
      if (pex_cur_svc != nullptr) disp_group_status();
      return;
    case PEX_MT_ITEM_IMAGE:
      disp_image(PEX_ET_ITEM_IMAGE);
      return;
    case PEX_MT_ITEM_STATUS:
      disp_item_status();
      return;
    case PEX_MT_ITEM_UPDATE:
      disp_update();
      return;
    case PEX_MT_OPEN_NAK:
      disp_open_nak();
      return;
    case PEX_MT_RENAME:
      disp_rename();
      return;
    case PEX_MT_UNSOLICITED_IMAGE:
      disp_image(PEX_ET_UNSOLICITED_IMAGE);
      return;
    case PEX_MT_PERMISSION_DATA:
      disp_permission_data();
      return;
    default:
      return;
  }
}

// What one side asks of the other about items: image, priority and close
// requests (a sink's refusals close the stream at the source), inserts and
// their answers, broadcasts and load requests.
void route_request(int type, PEX_CHANNEL_RECORD* ch, PEXMsg* m) {
  PEX_EVENT_INFO e{};
  switch (type) {
    case PEX_MT_ACCESS_LOCK_NAK:
    case PEX_MT_DB_CLOSE:
    case PEX_MT_IMAGE_NAK:
    case PEX_MT_STATUS_NAK:
    case PEX_MT_UPDATE_NAK:
    case PEX_MT_RENAME_NAK:
    case PEX_MT_CLOSE_REQ:
      if (pex_find_service(ch, m->service_name) != nullptr) {
        e.CloseReq.ServiceName = m->service_name;
        e.CloseReq.ItemName = name_of(m->item_name, m->item_name_len);
        e.CloseReq.ClientItemTag = static_cast<int32_t>(m->item_id);
        send_event(PEX_ET_CLOSE_REQ, &e);
      }
      return;
    case PEX_MT_BROADCAST:
      e.Broadcast.ServiceName = m->service_name;
      e.Broadcast.Format = m->data_type_format;
      e.Broadcast.Descriptor = m->data_type_descriptor;
      e.Broadcast.DataLength = data_len(m);
      e.Broadcast.Data = m->data;
      send_event(PEX_ET_BROADCAST, &e);
      return;
    case PEX_MT_INSERT:
      e.Insert.ServiceName = m->service_name;
      e.Insert.InsertName = name_of(m->item_name, m->item_name_len);
      e.Insert.InsertTag = static_cast<int32_t>(m->insert_id);
      e.Insert.DataLength = data_len(m);
      e.Insert.Data = m->data;
      send_event(PEX_ET_INSERT, &e);
      return;
    case PEX_MT_INSERT_ACK:
    case PEX_MT_INSERT_NAK:
      e.InsertResponse.ServiceName = m->service_name;
      e.InsertResponse.InsertName = name_of(m->item_name, m->item_name_len);
      e.InsertResponse.InsertTag = static_cast<int32_t>(m->insert_id);
      e.InsertResponse.NakCode = m->status_code;
      if (ch->negotiated_version == 6) {
        e.InsertResponse.DataLength = data_len(m);
        e.InsertResponse.Data = m->data;
      } else if (m->text_len > 0) {
        e.InsertResponse.DataLength = m->text_len;
        e.InsertResponse.Data = m->text;
      } else {
        e.InsertResponse.Data = "";
      }
      send_event(type == PEX_MT_INSERT_ACK ? PEX_ET_INSERT_ACK : PEX_ET_INSERT_NAK, &e);
      return;
    case PEX_MT_PRIORITY_REQ:
      e.Priority.ServiceName = m->service_name;
      e.Priority.ItemName = name_of(m->item_name, m->item_name_len);
      e.Priority.PriorityClass = m->priority_class;
      e.Priority.PriorityCount = m->priority_count;
      send_event(PEX_ET_PRIORITY, &e);
      return;
    case PEX_MT_REQ_IMAGE:
      e.ImageReq.ServiceName = m->service_name;
      e.ImageReq.ItemName = name_of(m->item_name, m->item_name_len);
      e.ImageReq.OpenRequestType = m->open_req_type;
      e.ImageReq.PriorityClass = m->priority_class;
      e.ImageReq.PriorityCount = m->priority_count;
      e.ImageReq.ClientItemTag = static_cast<int32_t>(m->item_id);
      e.ImageReq.Attributes = m->attributes;
      send_event(PEX_ET_IMAGE_REQ, &e);
      return;
    case PEX_MT_LOAD_REQ:
      e.SrcLoad.ServiceName = m->service_name;
      e.SrcLoad.LoadFactor = static_cast<int32_t>(m->load);
      send_event(PEX_ET_SRC_LOAD, &e);
      return;
    default:
      return;
  }
}

// Criteria-based requests and their answers.
void route_criteria(int type, PEX_CHANNEL_RECORD* ch, PEXMsg* m) {
  PEX_EVENT_INFO e{};
  switch (type) {
    case PEX_MT_CRITERIA_ACK:
      e.CriteriaAck.ServiceName = m->service_name;
      e.CriteriaAck.CriteriaName = m->criteria_name;
      e.CriteriaAck.CriteriaId = static_cast<int32_t>(m->criteria_id);
      e.CriteriaAck.RequestTag = static_cast<int32_t>(m->db_req_id);
      send_event(PEX_ET_CRITERIA_ACK, &e);
      return;
    case PEX_MT_CRITERIA_ADD_ITEMS:
    case PEX_MT_CRITERIA_DELETE_ITEMS: {
      const char** items = nullptr;
      char* store = nullptr;
      int count = 0;
      if (!pex_parse_criteria_items(m, &items, &store, &count)) {
        pex_interr(PEX_SRC_EDDISPCH, "pex_DispatchOne", __LINE__, -1, ch->channel,
                   "Criteria item names of %d entries do not fit their %d bytes.\n",
                   static_cast<int>(m->number_of_items), data_len(m));
        return;
      }
      if (type == PEX_MT_CRITERIA_ADD_ITEMS) {
        e.CriteriaAddItems.ServiceName = m->service_name;
        e.CriteriaAddItems.CriteriaId = static_cast<int32_t>(m->criteria_id);
        e.CriteriaAddItems.DataInfo = static_cast<int16_t>(m->criteria_data_info);
        e.CriteriaAddItems.ItemCount = count;
        e.CriteriaAddItems.Items = items;
        send_event(PEX_ET_CRITERIA_ADD_ITEMS, &e);
      } else {
        e.CriteriaDeleteItems.ServiceName = m->service_name;
        e.CriteriaDeleteItems.CriteriaId = static_cast<int32_t>(m->criteria_id);
        e.CriteriaDeleteItems.ItemCount = count;
        e.CriteriaDeleteItems.Items = items;
        send_event(PEX_ET_CRITERIA_DELETE_ITEMS, &e);
      }
      free(items);
      free(store);
      return;
    }
    case PEX_MT_CRITERIA_CLOSE:
      e.CriteriaClose.ServiceName = m->service_name;
      e.CriteriaClose.CriteriaId = static_cast<int32_t>(m->criteria_id);
      send_event(PEX_ET_CRITERIA_CLOSE, &e);
      return;
    case PEX_MT_CRITERIA_NAK:
      e.CriteriaNak.ServiceName = m->service_name;
      e.CriteriaNak.CriteriaName = m->criteria_name;
      e.CriteriaNak.RequestTag = static_cast<int32_t>(m->db_req_id);
      e.CriteriaNak.StateInfoCode = m->status_code;
      e.CriteriaNak.Text = text_of(m);
      send_event(PEX_ET_CRITERIA_NAK, &e);
      return;
    case PEX_MT_CRITERIA_OPEN:
      e.CriteriaOpen.ServiceName = m->service_name;
      e.CriteriaOpen.CriteriaName = m->criteria_name;
      e.CriteriaOpen.RequestTag = static_cast<int32_t>(m->db_req_id);
      e.CriteriaOpen.NameType = m->criteria_name_type;
      e.CriteriaOpen.OpenOption = static_cast<int16_t>(m->criteria_open_option);
      send_event(PEX_ET_CRITERIA_OPEN, &e);
      return;
    case PEX_MT_CRITERIA_INFO:
      disp_criteria_info();
      return;
    default:
      return;
  }
}

// Message channels: messages received and the refusals and closes of sends.
void route_message(int type, PEX_CHANNEL_RECORD*, PEXMsg* m) {
  PEX_EVENT_INFO e{};
  switch (type) {
    case PEX_MT_MSG_OPEN_NAK:
    case PEX_MT_MSG_CLOSE_ACK:
    case PEX_MT_MSG_SEND_NAK: {
      if (m->tag_list != nullptr && m->tag_list_len >= 0 && m->tag_list_len < m->tag_list_size)
        m->tag_list[m->tag_list_len] = '\0';
      e.MessageStatus.ProtocolName = m->service_name;
      e.MessageStatus.FilterString = name_of(m->tag_list, m->tag_list_len);
      e.MessageStatus.StateInfoCode = m->status_code;
      e.MessageStatus.DataLength = data_len(m);
      e.MessageStatus.Data = m->data;
      e.MessageStatus.Text = text_of(m);
      e.MessageStatus.ClientItemTag = static_cast<int32_t>(m->item_id);
      send_event(
          type == PEX_MT_MSG_SEND_NAK ? PEX_ET_MESSAGE_STATUS_INFO : PEX_ET_MESSAGE_STATUS_CLOSED,
          &e);
      return;
    }
    case PEX_MT_MSG_RECV:
      if (m->tag_list != nullptr && m->tag_list_len >= 0 && m->tag_list_len < m->tag_list_size)
        m->tag_list[m->tag_list_len] = '\0';
      e.Message.ProtocolName = m->service_name;
      e.Message.FilterString = name_of(m->tag_list, m->tag_list_len);
      e.Message.DataLength = data_len(m);
      e.Message.Data = m->data;
      e.Message.ClientItemTag = static_cast<int32_t>(m->item_id);
      send_event(PEX_ET_MESSAGE, &e);
      return;
    default:
      return;
  }
}

// Services and the source table: services coming up and down, their
// information, status and throttles, and the source table and its request.
void route_service(int type, PEX_CHANNEL_RECORD* ch, PEXMsg* m) {
  PEX_EVENT_INFO e{};
  switch (type) {
    case PEX_MT_SERVICE_DOWN:
    case PEX_MT_SERVICE_UP:
      if (pex_cur_svc != nullptr) disp_service_change(type == PEX_MT_SERVICE_UP);
      return;
    case PEX_MT_SRC_TBL:
      disp_source_table();
      return;
    case PEX_MT_SERVICE_STATUS:
      if (pex_cur_svc != nullptr && ch->negotiated_version != 6)
        disp_service_change(m->status_state == 1);
      return;
    case PEX_MT_SRC_IMAGE_REQ_THROTTLE:
      if (pex_cur_svc != nullptr) src_throttle();
      if (!pex_watchlist_on(ch)) {
        e.SrcImageReqThrottle.ServiceName = m->service_name;
        e.SrcImageReqThrottle.ThrottleLimit = static_cast<int32_t>(m->open_limit);
        send_event(PEX_ET_SRC_IMAGE_REQ_THROTTLE, &e);
      }
      return;
    case PEX_MT_SRC_TBL_REQ:
      disp_source_table_req();
      return;
    case PEX_MT_SRC_SERVER_MODE:
      if (pex_find_service(ch, m->service_name) != nullptr) {
        e.SrcServerMode.ServiceName = m->service_name;
        e.SrcServerMode.OperatingMode = m->item_id;
        send_event(PEX_ET_SRC_SERVER_MODE, &e);
      }
      return;
    case PEX_MT_SERVICE_INFO:
      if (pex_cur_svc != nullptr) {
        PEX_SERVICE_RECORD* s = pex_cur_svc;
        s->up = m->status_state;
        if (m->data_type_format != 0 && m->data_type_format != s->format)
          s->format = m->data_type_format;
        s->announced_limit = static_cast<int32_t>(m->open_limit);
        if (m->request_id == 0) service_info_event(s);
      }
      return;
    default:
      return;
  }
}

// The session itself: mounts, acceptance and refusal, reconnection,
// dismounts, pings, delivery confirmation and configuration answers.
void route_session(int type, PEX_CHANNEL_RECORD* ch, PEXMsg* m) {
  PEX_EVENT_INFO e{};
  switch (type) {
    case PEX_MT_CONFIRM_DELIVERY:
      ch->confirmed_seq = m->conf_seq_num;
      if (ch->session_quality == 2 || ch->session_quality == 3) {
        e.UnconfirmedMsgCount.UnconfirmedCount =
            Cpex_calculate_unconfirmed_messages(ch->sent_seq, ch->confirmed_seq);
        send_event(PEX_ET_UNCONFIRMED_MSG_COUNT, &e);
      }
      return;
    case PEX_MT_PING:
      answer_ping();
      return;
    case PEX_MT_SESSION_ACCEPTED:
      disp_session_accepted();
      return;
    case PEX_MT_SESSION_REJECTED:
      e.SessionRejected.InfoCode = m->status_code;
      e.SessionRejected.Text = text_of(m);
      session_end(PEX_ET_SESSION_REJECTED, &e);
      return;
    case PEX_MT_MOUNT_REQ:
    case PEX_MT_RECONNECT_REQ:
      // A source channel speaks the version its sink's request came in.
      if (ch->kind == PEX_KIND_SOURCE && ch->negotiated_version == 0)
        ch->negotiated_version = ch->prot_version;
      if (type == PEX_MT_RECONNECT_REQ)
        disp_reconnect_req();
      else if (m->session_key != 0)
        disp_session_resume_req();
      else
        disp_session_req();
      return;
    case PEX_MT_SET_MAX_UNCONFIRMED:
      ch->max_unconfirmed = static_cast<int32_t>(m->max_unconfirmed);
      return;
    case PEX_MT_DISMOUNT:
      e.SessionDismount.SessionStatus = m->dismount_type;
      e.SessionDismount.Text = text_of(m);
      session_end(PEX_ET_SESSION_DISMOUNT, &e);
      return;
    case PEX_MT_RECONNECT_ACK:
      disp_session_reconnected();
      return;
    case PEX_MT_RECONNECT_NAK:
      e.SessionDismount.SessionStatus =
          ch->session_quality == 3 ? PEX_SS_SUSPENDED : PEX_SS_DELETED;
      e.SessionDismount.Text = text_of(m);
      session_end(PEX_ET_SESSION_DISMOUNT, &e);
      return;
    case PEX_MT_CONFIG_ACK: {
      int len = data_len(m);
      e.ConfigReq.ConfigType = m->request_type;
      if (len >= 2 && m->data != nullptr) {
        e.ConfigReq.ConfigOption = pex_get16(reinterpret_cast<const uint8_t*>(m->data));
        e.ConfigReq.DataLength = len - 2;
        e.ConfigReq.Data = m->data + 2;
      }
      send_event(PEX_ET_CONFIG_DATA, &e);
      return;
    }
    case PEX_MT_CONFIG_NAK:
      e.ConfigReq.ConfigType = m->request_type;
      send_event(PEX_ET_CONFIG_NAK, &e);
      return;
    default:
      return;
  }
}

// Answers that need nothing done: refusals of closes and priority changes,
// closes of message sends and ping acknowledgements.
void route_ignored(int, PEX_CHANNEL_RECORD*, PEXMsg*) {}

// The gate: each message type with the family that handles it; a type
// without a family is refused with -4.
using Family = void (*)(int type, PEX_CHANNEL_RECORD* ch, PEXMsg* m);

Family family_of(int type) {
  // Built by the compiler: no initialisation guard on the per-message path.
  static constexpr auto families = [] {
    std::array<Family, PEX_MT_COUNT> f{};
    f[PEX_MT_ACCESS_LOCK] = route_stream;
    f[PEX_MT_CHANGE_GROUP] = route_stream;
    f[PEX_MT_GROUP_MERGE] = route_stream;
    f[PEX_MT_GROUP_STATUS] = route_stream;
    f[PEX_MT_ITEM_IMAGE] = route_stream;
    f[PEX_MT_ITEM_STATUS] = route_stream;
    f[PEX_MT_ITEM_UPDATE] = route_stream;
    f[PEX_MT_OPEN_NAK] = route_stream;
    f[PEX_MT_RENAME] = route_stream;
    f[PEX_MT_UNSOLICITED_IMAGE] = route_stream;
    f[PEX_MT_PERMISSION_DATA] = route_stream;
    f[PEX_MT_ACCESS_LOCK_NAK] = route_request;
    f[PEX_MT_DB_CLOSE] = route_request;
    f[PEX_MT_IMAGE_NAK] = route_request;
    f[PEX_MT_STATUS_NAK] = route_request;
    f[PEX_MT_UPDATE_NAK] = route_request;
    f[PEX_MT_RENAME_NAK] = route_request;
    f[PEX_MT_CLOSE_REQ] = route_request;
    f[PEX_MT_BROADCAST] = route_request;
    f[PEX_MT_INSERT] = route_request;
    f[PEX_MT_INSERT_ACK] = route_request;
    f[PEX_MT_INSERT_NAK] = route_request;
    f[PEX_MT_PRIORITY_REQ] = route_request;
    f[PEX_MT_REQ_IMAGE] = route_request;
    f[PEX_MT_LOAD_REQ] = route_request;
    f[PEX_MT_CRITERIA_ACK] = route_criteria;
    f[PEX_MT_CRITERIA_ADD_ITEMS] = route_criteria;
    f[PEX_MT_CRITERIA_DELETE_ITEMS] = route_criteria;
    f[PEX_MT_CRITERIA_CLOSE] = route_criteria;
    f[PEX_MT_CRITERIA_NAK] = route_criteria;
    f[PEX_MT_CRITERIA_OPEN] = route_criteria;
    f[PEX_MT_CRITERIA_INFO] = route_criteria;
    f[PEX_MT_MSG_OPEN_NAK] = route_message;
    f[PEX_MT_MSG_CLOSE_ACK] = route_message;
    f[PEX_MT_MSG_SEND_NAK] = route_message;
    f[PEX_MT_MSG_RECV] = route_message;
    f[PEX_MT_SERVICE_DOWN] = route_service;
    f[PEX_MT_SERVICE_UP] = route_service;
    f[PEX_MT_SRC_TBL] = route_service;
    f[PEX_MT_SERVICE_STATUS] = route_service;
    f[PEX_MT_SRC_IMAGE_REQ_THROTTLE] = route_service;
    f[PEX_MT_SRC_TBL_REQ] = route_service;
    f[PEX_MT_SRC_SERVER_MODE] = route_service;
    f[PEX_MT_SERVICE_INFO] = route_service;
    f[PEX_MT_CONFIRM_DELIVERY] = route_session;
    f[PEX_MT_PING] = route_session;
    f[PEX_MT_SESSION_ACCEPTED] = route_session;
    f[PEX_MT_SESSION_REJECTED] = route_session;
    f[PEX_MT_MOUNT_REQ] = route_session;
    f[PEX_MT_RECONNECT_REQ] = route_session;
    f[PEX_MT_SET_MAX_UNCONFIRMED] = route_session;
    f[PEX_MT_DISMOUNT] = route_session;
    f[PEX_MT_RECONNECT_ACK] = route_session;
    f[PEX_MT_RECONNECT_NAK] = route_session;
    f[PEX_MT_CONFIG_ACK] = route_session;
    f[PEX_MT_CONFIG_NAK] = route_session;
    f[PEX_MT_CLOSE_NAK] = route_ignored;
    f[PEX_MT_PRIORITY_NAK] = route_ignored;
    f[PEX_MT_MSG_CLOSE_NAK] = route_ignored;
    f[PEX_MT_PING_ACK] = route_ignored;
    return f;
  }();
  return type >= 0 && type < PEX_MT_COUNT ? families[static_cast<size_t>(type)] : nullptr;
}

// Routes one parsed message of the current channel; -4 for a type without a
// handler.
int route(int type) {
  Family family = family_of(type);
  if (family == nullptr) return -4;
  family(type, pex_cur_chan, msg());
  return 0;
}

bool confirms(int type, const PEXMsg* m) {
  switch (type) {
    case 1:
    case 2:
    case 4:
    case 5:
    case 7:
    case 9:
    case 10:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 22:
    case 24:
    case 25:
    case 26:
    case 28:
    case 29:
    case 40:
    case 42:
    case 44:
    case 46:
    case 47:
    case 49:
    case 56:
    case 57:
    case 58:
    case 62:
    case 63:
    case 65:
    case 67:
    case 69:
    case 70:
    case 71:
    case 73:
    case 74:
    case 75:
      return true;
    case 43:
    case 45:
      return m->names_list_flag == 1;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

// One message of the channel whose record `ch` the caller has just found
// (the dispatch loop keeps it between messages).
int dispatch_one(PEX_CHANNEL_RECORD* ch, int channel, int* more);

}  // namespace

int pex_DispatchOne(int channel, int* more) {
  pex_cur_svc = nullptr;
  pex_cur_item = nullptr;
  *more = 0;
  if (pex_upchans <= 0) return -1;
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr)
    return pex_interr(PEX_SRC_EDDISPCH, "pex_DispatchOne", __LINE__, -2, channel,
                      "Channel does not exist.\n");
  return dispatch_one(ch, channel, more);
}

namespace {

int dispatch_one(PEX_CHANNEL_RECORD* ch, int channel, int* more) {
  pex_cur_svc = nullptr;
  pex_cur_item = nullptr;
  *more = 0;
  if (pex_upchans <= 0) return -1;
  pex_cur_chan = ch;
  if (!ch->active || ch->session == nullptr) return -1;
  PEXMsg* m = &ch->parsed_msg;
  m->socket_id = 0;
  wipcError err;
  Cwipc_error_init(&err);
  for (;;) {
    wipcBuffer* b = nullptr;
    int offset = 0;
    if (ch->pt1be_buffer != nullptr) {
      b = ch->pt1be_buffer;
      offset = ch->pt1be_offset;
    } else {
      int status = 0, remaining = 0;
      b = wipc47ReadSess(ch->session, &status, &remaining, &err);
      if (status < 0) {
        process_ipc_error(channel, 0, &err);
        if (ch->disconnect_reason == 0) ch->disconnect_reason = 2;
        pex_chan_down(&pex_cur_chan, pex_indispatch);
        return -1;
      }
      *more = remaining;
      if (b == nullptr) return -1;
    }
    if (ch->new_message) m->service_id = 0xFFFF;
    int fragment_more = 0, r;
    if (ch->service_numbering == 1 || ch->wire_version == 0) {
      r = pex_read_plain_on(ch, b->data, b->length, &fragment_more);
    } else if (ch->wire_version == 6 && ch->resume_pending == 0) {
      r = pex_read_pt1be(channel, b->data + offset, b->length - offset, &fragment_more);
      int used = b->length - offset >= 2 ? pex_get16(b->data + offset) : b->length - offset;
      if (used <= 0) used = b->length - offset;
      offset += used;
      if (r == 0 && offset < b->length) {
        ch->pt1be_buffer = b;
        ch->pt1be_offset = offset;
        *more = 1;
      } else {
        ch->pt1be_buffer = nullptr;
        ch->pt1be_offset = 0;
      }
    } else if (b->length >= 5 && ((b->data[4] & PEX_BITMAP_EXT) || b->data[2] < PEX_PLAIN_HDR)) {
      r = pex_read_be(channel, b->data, b->length, &fragment_more);
    } else {
      r = pex_read_plain_on(ch, b->data, b->length, &fragment_more);
    }
    if (r != 0) {
      ch->new_message = 1;
      ch->pt1be_buffer = nullptr;
      ch->pt1be_offset = 0;
      pex_interr(PEX_SRC_EDDISPCH, "pex_DispatchOne", __LINE__, -1, channel,
                 " Failed to parse the PEX message\n");
      return -1;
    }
    if (!fragment_more) break;
    if (*more < 1 && ch->pt1be_buffer == nullptr) return -1;
  }
  int type = static_cast<int>(m->msg_type);
  if (ch->kind == PEX_KIND_SINK && type != 33 && type != 34 && type != 35 && type != 36 &&
      type != 38) {
    if (m->service_name[0] != '\0') {
      PEX_SERVICE_RECORD* s = pex_get_or_create_service(ch, m->service_name);
      if (s == nullptr) {
        pex_interr(PEX_SRC_EDUTILS, "pex_get_service", 1615, -3, channel,
                   "Unable to malloc an internal data structure of size %d bytes.\n",
                   static_cast<int>(sizeof(PEX_SERVICE_RECORD)));
        return -3;
      }
      if (s->service_id == -1 || (m->service_id != 0xFFFF && m->service_id != s->service_id))
        if (m->service_id != 0xFFFF) s->service_id = m->service_id;
      pex_cur_svc = s;
    } else if (m->service_id != 0xFFFF) {
      PEX_SERVICE_RECORD* s = pex_find_service_by_id(ch, m->service_id);
      if (s != nullptr) {
        snprintf(m->service_name, sizeof m->service_name, "%s", s->name);
        pex_cur_svc = s;
      } else {
        m->service_id = 0xFFFF;
      }
    }
    if (pex_cur_svc != nullptr) {
      if (m->data_type_format != 0)
        pex_cur_svc->msg_format = m->data_type_format;
      else
        m->data_type_format = pex_cur_svc->msg_format;
      if (m->data_type_descriptor != 0)
        pex_cur_svc->msg_descriptor = m->data_type_descriptor;
      else
        m->data_type_descriptor = pex_cur_svc->msg_descriptor;
    }
  }
  if (ch->kind == PEX_KIND_SINK) {
    if (m->item_name != nullptr) {
      if (m->item_name_len > 0 && m->item_name_len <= m->item_name_size)
        m->item_name[m->item_name_len] = '\0';
      else
        m->item_name[0] = '\0';
    }
    if (pex_cur_svc != nullptr && pex_cur_svc->items.capacity != 0 && m->item_name != nullptr &&
        m->item_name[0] != '\0')
      pex_cur_item = pex_find_item(pex_cur_svc, m->item_name);
    // The item's first client is read when the message is handed on (its
    // tag, whether it has its image); it is asked for now, so its load
    // overlaps the routing instead of following it.
    if (pex_cur_item != nullptr) __builtin_prefetch(pex_cur_item->clients.first);
  }
  ch->last_recv_time = pex_indispatch ? g_pass_now : pex_now();
  uint64_t generation = pex_channel_generation;
  if (type < 0 || type > 75 || route(type) == -4)
    return pex_interr(PEX_SRC_EDDISPCH, "pex_DispatchOne", __LINE__, -4, -1,
                      "pexDispatchEvent: System Error: Unknown PEX Message type #%d.\n", type);
  if (confirms(type, m) &&
      (generation == pex_channel_generation || pex_GetChannelPtr(channel) == ch))
    ch->last_conf_seq_recv = m->conf_seq_num;
  return 0;
}

}  // namespace

// Accepts at most one pending connection on a server channel.
static void accept_one(PEX_CHANNEL_RECORD* srv) {
  wipcSRecvOpts ro;
  initWipc47SRecvOpts(&ro);
  wipcError err;
  Cwipc_error_init(&err);
  wipcSession* s = wipc47SrvrRcv(srv->server, &ro, &err);
  if (s == nullptr) {
    // Nothing pending is the ordinary case.
    bool nothing = err.code == WIPC_ERR_PROTOCOL &&
                   (err.sysErrno == EAGAIN || err.sysErrno == EWOULDBLOCK || err.sysErrno == EINTR);
    if (!nothing) {
      process_ipc_error(srv->channel, 0, &err);
      pex_interr(PEX_SRC_EDDISPCH, "pexDispatchEvent", __LINE__,
                 err.code == WIPC_ERR_SYSTEM ? -4 : -3, srv->channel,
                 "Server channel could not accept a new connection request\n");
    }
    return;
  }
  if (unsigned long failed = wipc47SrvrTakeShortageEnd(srv->server))
    pex_interr(PEX_SRC_EDDISPCH, "pexDispatchEvent", __LINE__, -3, srv->channel,
               "Server channel accepts again: accept failed %lu times for want of descriptors\n",
               failed);
  int n = pex_SessionMount(srv->server, s);
  PEX_CHANNEL_RECORD* ch = n >= 0 ? pex_GetChannelPtr(n) : nullptr;
  if (ch == nullptr) return;
  ch->mount_time = pex_now();
  ch->peer_addr = s->peerAddr.sin_addr.s_addr;
  pex_AsyncAcceptSrcSession(&ch);
}

static int dispatch_walk(int count, int only_server) {
  int result = 0;
  PEX_CHANNEL_RECORD* start = nullptr;
  if (T2_pex_appl.last_read_chan == -1) {
    start = get_next_chan(static_cast<int16_t>(T2_pex_appl.highest_channel), -1);
  } else {
    PEX_CHANNEL_RECORD* last = pex_GetChannelPtr(T2_pex_appl.last_read_chan);
    if (last == nullptr || !pex_chan_up(last)) {
      T2_pex_appl.last_read_chan = -1;
      return 0;
    }
    start = get_next_chan(static_cast<int16_t>(T2_pex_appl.highest_channel), last->channel);
  }
  if (start == nullptr) return 0;
  int start_number = start->channel;
  PEX_CHANNEL_RECORD* cur = start;
  bool productive = false;
  bool last_failed = false;
  while (count != 0 && cur != nullptr) {
    int number = cur->channel;
    T2_pex_appl.last_read_chan = static_cast<int16_t>(number);
    if (cur->kind == PEX_KIND_SERVER) {
      if (only_server == -1 || only_server == number) accept_one(cur);
    } else if (only_server == -1 ||
               (cur->kind == PEX_KIND_SOURCE && cur->source_channel == only_server)) {
      int more = 0;
      int r = pex_DispatchOne(number, &more);
      last_failed = r == -1;
      if (r == 0) {
        if (count > 0) --count;
        if (more > 0) result = 1;
        productive = true;
      }
    }
    PEX_CHANNEL_RECORD* s = pex_GetChannelPtr(start_number);
    if (s == nullptr || !pex_chan_up(s)) break;
    cur = get_next_chan(static_cast<int16_t>(T2_pex_appl.highest_channel), number);
    if (cur == nullptr) break;
    if (cur->channel == start_number) {
      if (!productive) break;
      productive = false;
    }
  }
  return last_failed ? 0 : result;
}

static void flush_all(int channel) {
  int out = -1;
  if (Cflush_buff(-1, &out) < 0 && pex_errno == 3) {
    PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(out);
    if (ch != nullptr) {
      if (ch->disconnect_reason == 0) ch->disconnect_reason = 2;
      pex_chan_down(&ch, channel == -1 || channel == out ? 1 : 0);
    }
  }
}

int pexDispatchEvent(int channel, int count) {
  Locked hold;
  if (pex_not_init)
    return pex_interr(PEX_SRC_EDDISPCH, "pexDispatchEvent", __LINE__, -4, -1,
                      "PEX 4.5 has not been initialized.\n");
  int result = 0;
  g_pass_now = pex_now();
  if (channel != -1) {
    PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
    if (ch == nullptr)
      return pex_interr(PEX_SRC_EDDISPCH, "pexDispatchEvent", __LINE__, -2, channel,
                        "Channel does not exist.\n");
    if (pex_indispatch) {
      if (ch->down_pending) pex_chan_down(&ch, 1);
      if (pex_indispatch)
        return pex_interr(PEX_SRC_EDDISPCH, "pexDispatchEvent", __LINE__, -2, channel,
                          "pexDispatchEvent() must not be called from an event handler.\n");
    }
    pex_indispatch = 1;
    if (ch->down_pending) pex_chan_down(&ch, 1);
    pex_Get_Pending_Events(channel);
    ch = pex_GetChannelPtr(channel);
    if (ch == nullptr) {
      pex_indispatch = 0;
      pex_interr(PEX_SRC_EDDISPCH, "pexDispatchEvent", __LINE__, -1, channel,
                 "Channel was most likely dismouted within an event handler: Leaving Dispatch\n");
      return -3;
    }
    if (ch->kind == PEX_KIND_SERVER) {
      if (pex_chan_up(ch)) {
        accept_one(ch);
        result = dispatch_walk(count, channel);
      }
    } else if (count != 0) {
      while (pex_chan_up(ch) && ch->active && count != 0) {
        T2_pex_appl.last_read_chan = static_cast<int16_t>(channel);
        int more = 0;
        uint64_t generation = pex_channel_generation;
        // `ch` is the channel's current record (looked up again below
        // whenever a record went away).
        if (dispatch_one(ch, channel, &more) != 0) break;
        result = more > 0 ? 1 : 0;
        if (more != 0) {
          if (count > 0) --count;
        } else {
          count = 0;
        }
        if (generation != pex_channel_generation) ch = pex_GetChannelPtr(channel);
        if (ch == nullptr) break;
      }
    }
  } else {
    if (pex_indispatch)
      return pex_interr(PEX_SRC_EDDISPCH, "pexDispatchEvent", __LINE__, -2, channel,
                        "pexDispatchEvent() must not be called from an event handler.\n");
    pex_indispatch = 1;
    pex_Get_Pending_Events(-1);
    result = dispatch_walk(count, -1);
  }
  pex_Recover_And_Verify_Channels(channel, 1);
  flush_all(channel);
  pex_indispatch = 0;
  return result;
}
