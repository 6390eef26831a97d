// Channel and service bookkeeping: item lists and groups, associations of a
// server channel, channel walks, pending events, stale services, channel
// down, message buffers, water levels, the output flush and host lists.
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "foundation/Plat/KvtTime.h"
#include "ipc/wipc.h"
#include "pex/PexConfig.h"
#include "pex/PexInternal.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexSend.h"

namespace {

// Holds CpexMutex for the length of a scope, so a function with many return paths, such as
// Cflush_buff, gives it back on each of them.
struct MutexHold {
  MutexHold() { pthread_mutex_lock(&CpexMutex); }
  ~MutexHold() { pthread_mutex_unlock(&CpexMutex); }
};

// Table comparers answer nonzero for a match, the reverse of strcmp, hence the "== 0". The group
// and association comparers below keep the same sense.
int item__cmp(void* element, void* key) {
  return strcmp(pex_item_name(static_cast<PEX_ITEM_RECORD*>(element)),
                static_cast<const char*>(key)) == 0;
}
// The key must point at a full uint32_t, as it is read through that type; pex_find_group passes
// the address of its own parameter.
int group__cmp(void* element, void* key) {
  return static_cast<PEX_GROUP_RECORD*>(element)->group_id == *static_cast<uint32_t*>(key);
}
int assoc__cmp(void* element, void* key) {
  return static_cast<PEX_ASSOC_RECORD*>(element)->channel == *static_cast<int*>(key);
}
// Handed to expand_HashTable to hash the records already in the table. It must use the same field
// and hash function as the table was set up with, or records could not be found after it grows.
unsigned int assoc__key(void* element) {
  return integer_key_HashTable(&static_cast<PEX_ASSOC_RECORD*>(element)->channel);
}

// Narrowed to a signed 16-bit value so that -1 can stand for "no channel": get_next_chan tests for
// it, and loops that count from 0 up to it do not run at all.
int16_t highest() { return static_cast<int16_t>(T2_pex_appl.highest_channel); }

// The channel may have gone away before the event is raised, in which case the reference is null
// and there is nobody to tell.
void water__event(PEX_CHANNEL_RECORD** ch, int property) {
  if (*ch != nullptr) pex_disp_property_change((*ch)->channel, property);
}

}  // namespace

// Whole seconds, cut and not rounded: 1999 ms gives 1.
int64_t pex_now() { return kvt_gettime_milli() / 1000; }

// A null channel counts as down, so callers can pass the result of pex_GetChannelPtr without a
// test of their own. A server channel is judged by its server handle, the other kinds by their
// session.
bool pex_chan_up(const PEX_CHANNEL_RECORD* ch) {
  if (ch == nullptr) return false;
  if (ch->kind == PEX_KIND_SERVER) return ch->server != nullptr && ch->server->state == 2;
  return ch->session != nullptr && ch->session->state == WIPC_HANDLE_ACTIVE;
}

// Not the opposite of pex_chan_up: a channel with no session is neither up nor shut, and so is one
// whose session is in a state other than active or closed. The channel must not be null.
bool pex_session_shut(const PEX_CHANNEL_RECORD* ch) {
  return ch->session != nullptr && ch->session->state == WIPC_HANDLE_CLOSED;
}

// ---------------------------------------------------------------------------
// Lists

void pex_item_list_append(PEX_ITEM_LIST* l, PEX_ITEM_RECORD* it) {
  // The item must be on no list when it comes here: both links are overwritten, and neighbours on
  // an old list would keep pointing at it.
  it->next = nullptr;
  it->prev = l->last;
  if (l->last != nullptr)
    l->last->next = it;
  else
    l->first = it;
  l->last = it;
}

// The ends of the list move only when they really are this item, so unlinking an item that is on
// no list (both links null) changes nothing.
void pex_item_list_unlink(PEX_ITEM_LIST* l, PEX_ITEM_RECORD* it) {
  if (it->prev != nullptr)
    it->prev->next = it->next;
  else if (l->first == it)
    l->first = it->next;
  if (it->next != nullptr)
    it->next->prev = it->prev;
  else if (l->last == it)
    l->last = it->prev;
  it->next = it->prev = nullptr;
}

void pex_client_append(PEX_CLIENT_LIST* l, PEX_CLIENT_RECORD* c) {
  c->next = nullptr;
  c->prev = l->last;
  if (l->last != nullptr)
    l->last->next = c;
  else
    l->first = c;
  l->last = c;
}

// Unlike pex_item_list_unlink, this does not test whether the record is on the list. The record
// must be on it: one with null links would be taken for the sole member and the list would be
// emptied.
void pex_client_unlink(PEX_CLIENT_LIST* l, PEX_CLIENT_RECORD* c) {
  if (c->prev != nullptr)
    c->prev->next = c->next;
  else
    l->first = c->next;
  if (c->next != nullptr)
    c->next->prev = c->prev;
  else
    l->last = c->prev;
  c->next = c->prev = nullptr;
}

PEX_CLIENT_RECORD* pex_GetClientItemTag(PEX_ITEM_RECORD* item, int32_t tag) {
  // Items are created zeroed, so a capacity of 0 means the tag table was never set up and must not
  // be searched. The other lookups here use the same test.
  if (item->tags.capacity == 0) return nullptr;
  return static_cast<PEX_CLIENT_RECORD*>(find_HashTable(&item->tags, &tag, nullptr));
}

// Request numbers wrap past 0: 4294967295 is followed by 1, so an incremented number is never 0.
uint32_t pex_next_request_number(uint32_t n) {
  ++n;
  return n == 0 ? 1 : n;
}

// ---------------------------------------------------------------------------
// Services, items and groups

int pex_service_tables(PEX_SERVICE_RECORD* svc) {
  // Creates only the tables that do not exist yet, so it may be called again at any time. When the
  // second one fails the first is kept, and the next call tries just the one still lacking.
  if (svc->items.capacity == 0 &&
      !init_HashTable(&svc->items, svc->item_table_size > 0 ? svc->item_table_size : 256,
                      offsetof(PEX_ITEM_RECORD, hash_link), item__cmp, string_key_HashTable,
                      malloc_HashTable, free_HashTable, 0))
    return -3;
  if (svc->groups.capacity == 0 &&
      !init_HashTable(&svc->groups, 50, offsetof(PEX_GROUP_RECORD, hash_link), group__cmp,
                      integer_key_HashTable, malloc_HashTable, free_HashTable, 0))
    return -3;
  return 0;
}

// Accepts a null service, which lets pending__deliver pass on the result of pex_find_service
// untested.
PEX_ITEM_RECORD* pex_find_item(PEX_SERVICE_RECORD* svc, const char* name) {
  if (svc == nullptr || name == nullptr || svc->items.capacity == 0) return nullptr;
  return static_cast<PEX_ITEM_RECORD*>(find_HashTable(&svc->items, const_cast<char*>(name), nullptr));
}

PEX_GROUP_RECORD* pex_find_group(PEX_SERVICE_RECORD* svc, uint32_t group) {
  if (svc->groups.capacity == 0) return nullptr;
  return static_cast<PEX_GROUP_RECORD*>(find_HashTable(&svc->groups, &group, nullptr));
}

int pex_add_to_group(PEX_SERVICE_RECORD* svc, PEX_ITEM_RECORD* item, uint32_t group) {
  // An item belongs to one group at a time, because it has a single pair of group links. It leaves
  // the old group first, even when that is the same one; if -3 follows, it is left in no group.
  if (item->in_group) pex_del_from_group(svc, item);
  if (svc->groups.capacity == 0 && pex_service_tables(svc) != 0) return -3;
  PEX_GROUP_RECORD* g = pex_find_group(svc, group);
  if (g == nullptr) {
    g = static_cast<PEX_GROUP_RECORD*>(calloc(1, sizeof(PEX_GROUP_RECORD)));
    if (g == nullptr) return -3;
    g->group_id = group;
    g->prev = svc->group_last;
    if (svc->group_last != nullptr)
      svc->group_last->next = g;
    else
      svc->group_first = g;
    svc->group_last = g;
    // Groups are kept twice, in the service's linked list and in its table by number. Both must
    // change together, here and in pex_del_from_group.
    add_HashTable(&svc->groups, &g->group_id, g);
  }
  item->group_next = nullptr;
  item->group_prev = g->items.last;
  if (g->items.last != nullptr)
    g->items.last->group_next = item;
  else
    g->items.first = item;
  g->items.last = item;
  item->group_id = group;
  item->in_group = 1;
  return 0;
}

// Finds the group by the item's group_id, so that field must still hold the old number when this
// is called.
void pex_del_from_group(PEX_SERVICE_RECORD* svc, PEX_ITEM_RECORD* item) {
  if (!item->in_group) return;
  item->in_group = 0;
  PEX_GROUP_RECORD* g = pex_find_group(svc, item->group_id);
  if (g == nullptr) return;
  if (item->group_prev != nullptr)
    item->group_prev->group_next = item->group_next;
  else
    g->items.first = item->group_next;
  if (item->group_next != nullptr)
    item->group_next->group_prev = item->group_prev;
  else
    g->items.last = item->group_prev;
  item->group_next = item->group_prev = nullptr;
  // A group exists only while it has members: the last one to leave frees it. Callers must not
  // keep a group pointer across this call.
  if (g->items.first == nullptr) {
    // Leaves the table before the free, since the key passed here lies inside the record.
    remove_HashTable(&svc->groups, &g->group_id);
    if (g->prev != nullptr)
      g->prev->next = g->next;
    else
      svc->group_first = g->next;
    if (g->next != nullptr)
      g->next->prev = g->prev;
    else
      svc->group_last = g->prev;
    free(g);
  }
}

// Takes the item off whichever service list it is on, judged by the state of its last client. Call
// it before pex_free_item, which frees the item and its clients without touching these lists.
void pex_leave_list(PEX_CHANNEL_RECORD* ch, PEX_SERVICE_RECORD* svc, PEX_ITEM_RECORD* item) {
  PEX_CLIENT_RECORD* last = item->clients.last;
  int state = last != nullptr ? last->state : 0;
  switch (state) {
    case PEX_CS_WAITING:
      pex_item_list_unlink(&svc->waiting_items, item);
      break;
    case PEX_CS_REQUESTED:
      // The request is given up, so its credit goes back to the channel's throttle. With an open
      // limit (-1 means none) the window also widens by one, up to the limit, unless the first
      // client already has its image: with limit 5, a window of 3 becomes 4 and one of 5 stays 5.
      ch->response_throttle += 1;
      if (svc->open_limit != -1 && item->clients.first != nullptr && !item->clients.first->imaged)
        svc->open_window =
            svc->open_window + 1 < svc->open_limit ? svc->open_window + 1 : svc->open_limit;
      pex_item_list_unlink(&svc->requested_items, item);
      break;
    case PEX_CS_OPEN:
      pex_item_list_unlink(&svc->open_items, item);
      break;
    case PEX_CS_REQUESTED_AFTER_STATUS:
      // Shares the requested list with the state above, but gives no credit back.
      pex_item_list_unlink(&svc->requested_items, item);
      break;
    default:
      // No opener is left to say where the item is listed (a snapshot's
      // opener goes with its image): look for it, so it is never freed while
      // still on a list.
      for (PEX_ITEM_LIST* l : {&svc->open_items, &svc->requested_items, &svc->waiting_items}) {
        for (PEX_ITEM_RECORD* i = l->first; i != nullptr; i = i->next)
          if (i == item) {
            pex_item_list_unlink(l, item);
            // The walk has to stop here, as unlinking cleared the item's next pointer. An item is
            // on one list at most, so the others need no look.
            return;
          }
      }
      break;
  }
}

// Frees the item with its clients, tag table and attributes. The item must already be off the
// service's waiting, requested and open lists, or they would point at freed memory.
void pex_free_item(PEX_SERVICE_RECORD* svc, PEX_ITEM_RECORD* item) {
  if (item->in_group) pex_del_from_group(svc, item);
  // The name leaves the table only if it leads to this very item; another item entered under the
  // same name stays reachable.
  if (item->name != nullptr && svc->items.capacity != 0 &&
      find_HashTable(&svc->items, item->name, nullptr) == item)
    remove_HashTable(&svc->items, item->name);
  PEX_CLIENT_RECORD* c = item->clients.last;
  while (c != nullptr) {
    PEX_CLIENT_RECORD* p = c->prev;
    free(c);
    c = p;
  }
  cleanup_HashTable(&item->tags);
  free(item->attributes);
  // The name goes with this block, as pex_new_item puts it right behind the record, so it must not
  // be freed on its own.
  free(item);
  --svc->item_count;
}

// Record and name share one allocation: a name of 3 characters takes the record's size plus 4
// bytes. Zeroed memory matters, since null links and table capacities of 0 mean "on no list" and
// "not set up". The name must not be null.
PEX_ITEM_RECORD* pex_new_item(const char* name) {
  const size_t length = strlen(name);
  auto* item = static_cast<PEX_ITEM_RECORD*>(calloc(1, sizeof(PEX_ITEM_RECORD) + length + 1));
  if (item == nullptr) return nullptr;
  item->name = reinterpret_cast<char*>(item + 1);
  memcpy(item->name, name, length + 1);
  return item;
}

// ---------------------------------------------------------------------------
// Associations

int pex_AssocChanAdd(PEX_CHANNEL_RECORD* server, int channel) {
  // Returns 1 for success and 0 for failure, unlike the functions here that answer 0 or -3. It
  // does not look for an existing association with the same number; pex_LinkMoveInSeqChan checks
  // that first.
  if (server->assoc_table.capacity == 0 &&
      !init_HashTable(&server->assoc_table, 4, offsetof(PEX_ASSOC_RECORD, hash_link), assoc__cmp,
                      integer_key_HashTable, malloc_HashTable, free_HashTable, 0))
    return 0;
  PEX_ASSOC_RECORD* a = static_cast<PEX_ASSOC_RECORD*>(calloc(1, sizeof(PEX_ASSOC_RECORD)));
  if (a == nullptr) return 0;
  a->channel = channel;
  a->prev = static_cast<PEX_ASSOC_RECORD*>(server->assoc_last);
  if (a->prev != nullptr)
    a->prev->next = a;
  else
    server->assoc_first = a;
  server->assoc_last = a;
  add_HashTable(&server->assoc_table, &a->channel, a);
  // Doubles the table when it averages more than three records a slot: at a capacity of 4 it grows
  // once the size passes 12, and then holds 8 slots.
  if (server->assoc_table.size > 3 * server->assoc_table.capacity)
    expand_HashTable(&server->assoc_table, 2 * server->assoc_table.capacity, assoc__key);
  return 1;
}

PEX_ASSOC_RECORD* pex_GetAssocChanStruct(PEX_CHANNEL_RECORD* server, int channel) {
  if (server == nullptr || server->assoc_table.capacity == 0) return nullptr;
  return static_cast<PEX_ASSOC_RECORD*>(find_HashTable(&server->assoc_table, &channel, nullptr));
}

// Answers 1 only if there was an association to remove. The server's session_count is left to the
// caller, which lowers it on that answer.
int pex_AssocChanRemove(PEX_CHANNEL_RECORD* server, int channel) {
  PEX_ASSOC_RECORD* a = pex_GetAssocChanStruct(server, channel);
  if (a == nullptr) return 0;
  remove_HashTable(&server->assoc_table, &channel);
  if (a->prev != nullptr)
    a->prev->next = a->next;
  else
    server->assoc_first = a->next;
  if (a->next != nullptr)
    a->next->prev = a->prev;
  else
    server->assoc_last = a->prev;
  free(a);
  return 1;
}

// ---------------------------------------------------------------------------
// Channel walks

PEX_CHANNEL_RECORD* get_next_chan(int limit, int channel) {
  // Picks the next up channel after the given one, in number order, and then wraps to the front as
  // far as limit. With 1, 4 and 7 up, channel 4 and limit 4 give 7; if 7 is down, the second pass
  // gives 1. The pass can reach the starting channel itself.
  int hi = highest();
  if (hi == -1 || pex_channel_first == nullptr) return nullptr;
  PEX_CHANNEL_RECORD* start = pex_GetChannelPtr(channel);
  if (start == nullptr) {
    start = nullptr;
    // The given channel may be gone. The nearest lower number then takes its place: with 1, 4 and
    // 7 in the list, 5 starts from 4 and so goes on to 7. With no lower one, the walk starts at
    // the front.
    if (channel > 0)
      for (PEX_CHANNEL_RECORD* c = pex_channel_last; c != nullptr; c = c->prev)
        if (c->channel <= channel) {
          start = c;
          break;
        }
  }
  PEX_CHANNEL_RECORD* c = start != nullptr ? start->next : pex_channel_first;
  for (; c != nullptr && c->channel <= hi; c = c->next)
    if (pex_chan_up(c)) return c;
  for (c = pex_channel_first; c != nullptr && c->channel <= limit && c->channel <= hi; c = c->next)
    if (pex_chan_up(c)) return c;
  return nullptr;
}

// A plain walk through the channels; if several share a key, the lowest numbered one is returned.
PEX_CHANNEL_RECORD* get_chan_by_key(uint32_t key) {
  for (PEX_CHANNEL_RECORD* c = pex_channel_first; c != nullptr; c = c->next)
    if (static_cast<uint32_t>(c->session_key) == key) return c;
  return nullptr;
}

// An up channel other than `ch`, searched below it first, then from the top.
static int reset__search(PEX_CHANNEL_RECORD* ch) {
  // Counts through numbers rather than records; gaps come back null and count as down. For channel
  // 3 with highest 6 the order is 2, 1, 0, 6, 5, 4.
  for (int n = ch->channel - 1; n >= 0; --n)
    if (pex_chan_up(pex_GetChannelPtr(n))) return n;
  for (int n = highest(); n > ch->channel; --n)
    if (pex_chan_up(pex_GetChannelPtr(n))) return n;
  return -1;
}

int pex_ResetLastReadChan(PEX_CHANNEL_RECORD* ch) {
  int n = reset__search(ch);
  // When no other channel is up the old value is kept and only the -1 returned tells so.
  // pex_chan_down differs: it stores the -1.
  if (n != -1) T2_pex_appl.last_read_chan = static_cast<int16_t>(n);
  return n;
}

// Renumbers a channel and keeps the list, the table, the reserved numbers and the server's
// associations in step. Only the range of new_number is checked here; the caller must choose a
// number that is not in use.
int pex_LinkMoveInSeqChan(PEX_CHANNEL_RECORD* ch, int new_number) {
  if (new_number < 0 || new_number > PEX_MAX_CHANNELS)
    return pex_interr(PEX_SRC_EDUTILS, "pex_LinkMoveInSeqChan", 288, -4, ch->channel,
                      "Invalid new Channel Number of %d.\n", new_number);
  int old = ch->channel;
  // The list is about to be relinked, so walks that noted the earlier generation can tell that
  // their place in it may no longer hold.
  ++pex_channel_generation;
  // Unlink from list and table (the old number goes to the reserved list).
  if (ch->prev != nullptr)
    ch->prev->next = ch->next;
  else
    pex_channel_first = ch->next;
  if (ch->next != nullptr)
    ch->next->prev = ch->prev;
  else
    pex_channel_last = ch->prev;
  // Must come before the number changes: the table is searched by ch->channel, and the record is
  // filed under the old one.
  remove_HashTable(&pex_channel_hash, &ch->channel);
  // Keeps the last three numbers given up, oldest first: 2, 5, 8 with old number 7 becomes 5, 8,
  // 7.
  pex_chan_no_rsrvd[0] = pex_chan_no_rsrvd[1];
  pex_chan_no_rsrvd[1] = pex_chan_no_rsrvd[2];
  pex_chan_no_rsrvd[2] = old;
  PEX_CHANNEL_RECORD* server =
      ch->kind == PEX_KIND_SOURCE ? pex_GetChannelPtr(ch->source_channel) : nullptr;
  // The count drops only if an association was really removed, so session_count keeps matching the
  // table. The new number is added under the same rule below; if that fails the error is logged,
  // but the move goes on and still returns 0.
  if (server != nullptr && pex_AssocChanRemove(server, old)) --server->session_count;
  ch->channel = new_number;
  if (server != nullptr && pex_GetAssocChanStruct(server, new_number) == nullptr) {
    if (pex_AssocChanAdd(server, new_number))
      ++server->session_count;
    else
      pex_interr(PEX_SRC_EDUTILS, "pex_LinkMoveInSeqChan", 314, -4, new_number,
                 "System resources not available - %d.\n", new_number);
  }
  // Searches from the end for the last channel not above the new number, which keeps the list in
  // ascending order: moving to 6 among 1, 4 and 9 lands between 4 and 9. get_next_chan relies on
  // that order when it stops at the first number beyond its bound.
  PEX_CHANNEL_RECORD* after = pex_channel_last;
  while (after != nullptr && after->channel > new_number) after = after->prev;
  ch->prev = after;
  ch->next = after != nullptr ? after->next : pex_channel_first;
  if (ch->next != nullptr)
    ch->next->prev = ch;
  else
    pex_channel_last = ch;
  if (after != nullptr)
    after->next = ch;
  else
    pex_channel_first = ch;
  fast_add_HashTable(&pex_channel_hash, integer_key_HashTable(&ch->channel), ch);
  return 0;
}

// ---------------------------------------------------------------------------
// Pending events

static int pending__append(PEX_CHANNEL_RECORD* ch, PEX_PENDING_EVENT* p) {
  // Gives the channel ownership of the event; it is freed after delivery or by
  // pex_Remove_Pending_Events. The result is always 0, so the queue functions can return it as
  // their own.
  p->next = nullptr;
  p->prev = ch->pending_last;
  if (ch->pending_last != nullptr)
    ch->pending_last->next = p;
  else
    ch->pending_first = p;
  ch->pending_last = p;
  return 0;
}

int pex_queue_stale_event(PEX_CHANNEL_RECORD* ch, const char* service, const char* item,
                          int32_t tag) {
  auto* p = static_cast<PEX_PENDING_EVENT*>(calloc(1, sizeof(PEX_PENDING_EVENT)));
  if (p == nullptr) return -3;
  p->event_type = PEX_ET_ITEM_STATUS_STALE;
  // Names are copied, as the item may be closed before the event is delivered. Names longer than
  // the record's fields are cut, and the later lookup uses the cut name.
  snprintf(p->service_name, sizeof p->service_name, "%s", service);
  snprintf(p->item_name, sizeof p->item_name, "%s", item);
  p->client_item_tag = tag;
  return pending__append(ch, p);
}

int pex_queue_property_event(PEX_CHANNEL_RECORD* ch, int option) {
  auto* p = static_cast<PEX_PENDING_EVENT*>(calloc(1, sizeof(PEX_PENDING_EVENT)));
  if (p == nullptr) return -3;
  p->event_type = PEX_ET_PROPERTY_CHANGE;
  p->option_code = option;
  return pending__append(ch, p);
}

// Drops the events without delivering them.
void pex_Remove_Pending_Events(PEX_CHANNEL_RECORD* ch) {
  PEX_PENDING_EVENT* p = ch->pending_first;
  while (p != nullptr) {
    PEX_PENDING_EVENT* n = p->next;
    free(p);
    p = n;
  }
  ch->pending_first = ch->pending_last = nullptr;
}

// Delivers one channel's pending events; false when the channel went away.
static bool pending__deliver(int number) {
  for (;;) {
    // Looked up by number on every turn, because the handler called for the previous event may
    // have ended the channel. Events queued by a handler are delivered by this same loop.
    PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(number);
    if (ch == nullptr) return false;
    PEX_PENDING_EVENT* p = ch->pending_first;
    if (p == nullptr) return true;
    // The event leaves the queue before its handler runs. A nested delivery or a clearing of the
    // queue from inside the handler then cannot meet it again, and it is freed here alone.
    ch->pending_first = p->next;
    if (p->next != nullptr)
      p->next->prev = nullptr;
    else
      ch->pending_last = nullptr;
    if (p->event_type == PEX_ET_ITEM_STATUS_STALE) {
      PEX_SERVICE_RECORD* svc = pex_find_service(ch, p->service_name);
      PEX_ITEM_RECORD* item = pex_find_item(svc, p->item_name);
      // The item, or just this client's interest in it, may have been closed since the event was
      // queued; the event is then dropped.
      if (item != nullptr && pex_GetClientItemTag(item, p->client_item_tag) != nullptr) {
        PEX_EVENT_INFO e{};
        e.ItemStatus.ServiceName = p->service_name;
        e.ItemStatus.ItemName = p->item_name;
        e.ItemStatus.StateInfoCode = p->state_info_code;
        e.ItemStatus.Text = "SERVICE UNKNOWN/ SERVICE DOWN: This service is not currently available.";
        e.ItemStatus.ClientItemTag = p->client_item_tag;
        pex_SendEvent(PEX_ET_ITEM_STATUS_STALE, &e, &ch);
      }
    } else if (p->event_type == PEX_ET_PROPERTY_CHANGE) {
      pex_disp_property_change(number, p->option_code);
    }
    free(p);
  }
}

// With -1, delivers what waits on every channel. Otherwise it serves the one channel and, if that
// is a server, the source channels that belong to it as well.
void pex_Get_Pending_Events(int channel) {
  if (channel == -1) {
    for (PEX_CHANNEL_RECORD* c = pex_channel_first; c != nullptr;) {
      // Number and generation are noted before delivery, since afterwards c may point to a freed
      // record.
      const int n = c->channel;
      const uint64_t generation = pex_channel_generation;
      pending__deliver(n);
      // Continue after n even when n went away.
      c = pex_channel_after(c, n, generation);
    }
    return;
  }
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return;
  if (!pending__deliver(channel)) return;
  if (ch->kind == PEX_KIND_SERVER) {
    for (PEX_CHANNEL_RECORD* c = pex_channel_first; c != nullptr;) {
      const int n = c->channel;
      const uint64_t generation = pex_channel_generation;
      if (c->kind == PEX_KIND_SOURCE && c->source_channel == channel) pending__deliver(n);
      c = pex_channel_after(c, n, generation);
    }
  }
}

// ---------------------------------------------------------------------------
// Stale services and channel down

// Delivers the stale status of one item to each client; false when the
// channel went away.
static bool stale__deliver(PEX_CHANNEL_RECORD** ref, PEX_SERVICE_RECORD* svc, PEX_ITEM_RECORD* item,
                           int code) {
  PEX_CHANNEL_RECORD* ch = *ref;
  // Handlers may close the item: remember what to deliver first.
  int n = item->client_count;
  int32_t tags_stack[16];
  int32_t* tags = n <= 16 ? tags_stack : static_cast<int32_t*>(malloc(sizeof(int32_t) * n));
  // Without memory for the tags no event is sent, but the channel still exists, so the answer is
  // true and the caller goes on with the next item.
  if (tags == nullptr) return true;
  int k = 0;
  for (PEX_CLIENT_RECORD* c = item->clients.first; c != nullptr && k < n; c = c->next)
    tags[k++] = c->client_item_tag;
  // Both names are copied because a handler that closes the item frees its name too, while later
  // events in this loop still need it.
  char name[PEX_NAME_CAPACITY + 1];
  snprintf(name, sizeof name, "%s", item->name);
  char service[32];
  snprintf(service, sizeof service, "%s", svc->name);
  bool alive = true;
  for (int i = 0; i < k; ++i) {
    PEX_EVENT_INFO e{};
    e.ItemStatus.ServiceName = service;
    e.ItemStatus.ItemName = name;
    // -1 is a code internal to pex_svc_stale, so clients see it as 0; other codes are passed on
    // unchanged.
    e.ItemStatus.StateInfoCode = code == -1 || code == 0 ? 0 : code;
    e.ItemStatus.Text = "Service has gone down.";
    e.ItemStatus.ClientItemTag = tags[i];
    pex_SendEvent(PEX_ET_ITEM_STATUS_STALE, &e, ref);
    if (*ref == nullptr) {
      alive = false;
      break;
    }
    // The handler closed the item: no more events for it.
    if (ch->walk_item != item) break;
  }
  if (tags != tags_stack) free(tags);
  return alive;
}

// Tells every client of a service that its items are stale. Codes -1 and 0 also send requested and
// open items back to waiting; with other codes they stay where they are. Returns null when a
// handler ended the channel, after which neither ch nor svc may be used.
PEX_CHANNEL_RECORD* pex_svc_stale(int code, PEX_CHANNEL_RECORD** ref, PEX_SERVICE_RECORD* svc) {
  PEX_CHANNEL_RECORD* ch = *ref;
  // Lifts the open limit: -1 in both fields makes pex_leave_list skip the window.
  svc->open_limit = -1;
  svc->open_window = -1;
  PEX_ITEM_LIST* lists[3] = {&svc->waiting_items, &svc->requested_items, &svc->open_items};
  for (int phase = 1; phase <= 3; ++phase) {
    PEX_ITEM_LIST* list = lists[phase - 1];
    // Items moved to waiting in phases 2 and 3 must not be walked again:
    // remember where the waiting list ended.
    ch->walk_phase = phase;
    PEX_ITEM_RECORD* item = list->first;
    PEX_ITEM_RECORD* stop = phase == 1 ? nullptr : nullptr;
    (void)stop;
    // Walk a snapshot of the list: items moved to the waiting list go to
    // its end, so the walk of phases 2 and 3 takes them off the walked list.
    while (item != nullptr) {
      ch->walk_item = item;
      // Saved before the item is moved, as unlinking clears its next pointer. It is kept in the
      // channel and read back after the handlers have run, so code that frees the following item
      // can move it on.
      ch->walk_next = item->next;
      if (item->in_group) pex_del_from_group(svc, item);
      if (phase == 1) {
        if (code == -1)
          for (PEX_CLIENT_RECORD* c = item->clients.first; c != nullptr; c = c->next) {
            c->imaged = 0;
            item->request_number = pex_next_request_number(item->request_number);
          }
      } else if (code == -1 || code == 0) {
        // One credit an item, however many of its clients were waiting for an answer: three
        // clients in the requested state raise the throttle by 1.
        bool credit = false;
        pex_item_list_unlink(list, item);
        pex_item_list_append(&svc->waiting_items, item);
        // The new number sets requests made from now on apart from those made before the service
        // went stale.
        item->request_number = pex_next_request_number(item->request_number);
        for (PEX_CLIENT_RECORD* c = item->clients.first; c != nullptr; c = c->next) {
          if (c->state == PEX_CS_REQUESTED) credit = true;
          c->imaged = 0;
          c->state = PEX_CS_WAITING;
        }
        if (credit && phase == 2) ch->response_throttle += 1;
      }
      if (!stale__deliver(ref, svc, item, code)) return nullptr;
      item = ch->walk_next;
    }
    ch->walk_item = ch->walk_next = nullptr;
    ch->walk_phase = 0;
  }
  return ch;
}

// The events of a channel that went down: stale items and service-down
// information for a sink; false when the channel went away.
static bool down__services(PEX_CHANNEL_RECORD** ref) {
  PEX_CHANNEL_RECORD* ch = *ref;
  for (PEX_SERVICE_RECORD* s = ch->service_first; s != nullptr;) {
    // Read ahead of the calls below, which run handlers.
    PEX_SERVICE_RECORD* next = s->next;
    if (pex_svc_stale(-1, ref, s) == nullptr) return false;
    if (s->up) {
      // Cleared before the event, so that a service is reported down once even if this runs again
      // before it comes back up.
      s->up = 0;
      if (ch->service_info) {
        PEX_EVENT_INFO e{};
        e.ServiceInfo.ServiceName = s->name;
        e.ServiceInfo.SourceStatus = PEX_SS_SERVER_DOWN;
        e.ServiceInfo.Format = s->format;
        e.ServiceInfo.OpenLimit = 0;
        pex_SendEvent(PEX_ET_SERVICE_INFO, &e, ref);
        if (*ref == nullptr) return false;
      }
    }
    s = next;
  }
  return true;
}

static void down__deliver(PEX_CHANNEL_RECORD** ref, const char* text) {
  PEX_CHANNEL_RECORD* ch = *ref;
  if (ch->kind == PEX_KIND_SOURCE) {
    // A source hears of a disconnect only if its session was announced, and the mark is cleared
    // first so it hears of it once. A source never announced that has lost its session is
    // dismounted without an event.
    if (ch->session_announced == 1) {
      ch->session_announced = 0;
      PEX_EVENT_INFO e{};
      e.SessionDisconnected.Text = text;
      pex_SendEvent(PEX_ET_SESSION_DISCONNECTED, &e, ref);
      if (*ref != nullptr) (*ref)->disconnect_reason = 0;
    } else if (ch->session == nullptr) {
      ch->dismounting = 1;
      pex_InternalDismount(ref);
    }
    return;
  }
  PEX_EVENT_INFO e{};
  e.SessionDisconnected.Text = text;
  pex_SendEvent(PEX_ET_SESSION_DISCONNECTED, &e, ref);
  if (*ref != nullptr) (*ref)->disconnect_reason = 0;
}

// Takes a channel down in two steps: close the connection and reset the state, then tell the
// handlers. With deliver 1 both happen now. Otherwise down_pending is set, and a later call made
// during dispatch does the second step. *ref may be null on return.
int pex_chan_down(PEX_CHANNEL_RECORD** ref, int deliver) {
  PEX_CHANNEL_RECORD* ch = ref != nullptr ? *ref : nullptr;
  if (ch == nullptr) return -1;
  // The last-read mark must not stay on a channel that is going down; it moves to another up
  // channel, or to -1 if there is none.
  if (T2_pex_appl.last_read_chan == ch->channel)
    T2_pex_appl.last_read_chan = static_cast<int16_t>(reset__search(ch));
  if (ch->down_pending == 1) {
    // A completion owed since the channel went down outside dispatch.
    if (!pex_indispatch) return 0;
    if (ch->kind == PEX_KIND_SINK) {
      ch->mount_pending = -1;
      if (!down__services(ref)) return 0;
      ch = *ref;
    }
    const char* text = pex_GetDisconnectText(ch);
    // Cleared before the handlers run, so a nested call does not deliver the same completion
    // twice.
    ch->down_pending = 0;
    down__deliver(ref, text);
    return 0;
  }
  wipcError err;
  Cwipc_error_init(&err);
  if (ch->kind == PEX_KIND_SERVER) {
    if (ch->server != nullptr) {
      wipc47ShutdownServer(ch->server, &err);
      wipc47SrvrDropRef(ch->server, &err);
      ch->server = nullptr;
    }
  } else if (ch->session != nullptr) {
    // A session already closed is not shut down again, but its reference still has to be dropped.
    // Clearing the pointer makes pex_chan_up answer false from here on.
    if (ch->session->state != WIPC_HANDLE_CLOSED) wipc47ShutdownSession(ch->session, &err);
    wipc47SessDropRef(ch->session);
    ch->session = nullptr;
    ch->pt1be_buffer = nullptr;
    ch->pt1be_offset = 0;
  }
  // The caller asked for this channel to end, so it is dismounted with none of the events or
  // resets below.
  if (ch->dismounting == 1) {
    pex_InternalDismount(ref);
    return 0;
  }
  // A channel that was not active has no place in the counters and no disconnect to report, so
  // calling this again does no harm.
  if (ch->active == 0) return 0;
  pex_interr(PEX_SRC_EDUTILS, "pex_chan_down", 1402, -1, ch->channel, "Channel Failed! err=%d\n",
             pex_errno);
  if (ch->kind == PEX_KIND_SINK) {
    ch->mount_pending = -1;
    if (deliver == 1) {
      if (!down__services(ref)) return 0;
      ch = *ref;
    }
    ch->remount_time = 0;
    ch->remount_delay = 0;
    // A sink of normal quality starts its sequence numbers again from 0; other qualities keep
    // theirs across the disconnect.
    if (ch->session_quality == PEX_SQ_NORMAL)
      ch->sent_seq = ch->confirmed_seq = ch->last_conf_seq_recv = ch->last_conf_seq_acked = 0;
    // Caps the throttle at 30 for the next connection: 100 becomes 30, while a setting of 20 is
    // left as it is.
    if (ch->response_throttle_cfg > 30) ch->response_throttle_cfg = ch->response_throttle = 30;
    ch->mount_progress = 0;
    ch->new_message = 1;
    --snk_upchans;
  }
  const char* text = pex_GetDisconnectText(ch);
  // The count of up channels drops together with the flag, so a channel is taken off it once.
  if (ch->active == 1) {
    ch->active = 0;
    --pex_upchans;
  }
  ch->resume_pending = 1;
  if (deliver == 1)
    down__deliver(ref, text);
  else
    ch->down_pending = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Buffers, water levels, flush

void (*pex_water_mark_event)(PEX_CHANNEL_RECORD** ch, int property) = water__event;

// Gets an output buffer for the channel's session, flushing once to make room if the first try
// fails. On null, *ref may be null too, because a channel found shut is taken down here.
wipcBuffer* pex_GetMsgBuffer(PEX_CHANNEL_RECORD** ref, int length) {
  PEX_CHANNEL_RECORD* ch = *ref;
  if (ch->session == nullptr) {
    pex_interr(PEX_SRC_EDUTILS, "pex_GetMsgBuffer", 4125, -4, ch->channel,
               "No Socket Structure While Getting a Buffer for Channel %d.\n", ch->channel);
    return nullptr;
  }
  if (ch->session->state != WIPC_HANDLE_ACTIVE) {
    pex_interr(PEX_SRC_EDUTILS, "pex_GetMsgBuffer", 4132, -4, ch->channel,
               "Channel Inactive While Getting  a Buffer for Channel %d.\n", ch->channel);
    return nullptr;
  }
  wipcError err;
  Cwipc_error_init(&err);
  wipcBuffer* b = wipc47DataBuffer(ch->session, length, &err);
  if (b != nullptr) return b;
  int out = -1;
  if (Cflush_buff(ch->channel, &out) < 0) {
    // Copied now because pex_chan_down can dismount the channel, and the message below still needs
    // its number.
    int number = ch->channel;
    if (pex_session_shut(ch)) {
      if (ch->disconnect_reason == 0) ch->disconnect_reason = 2;
      // Called with 0, so no disconnect handler runs in the middle of the caller's send; the
      // events wait for a dispatch.
      pex_chan_down(ref, 0);
    }
    pex_interr(PEX_SRC_EDUTILS, "pex_GetMsgBuffer", 4153, -4, number,
               "Channel Found to be Inactive While Getting  a Buffer for Channel %d.\n", number);
    return nullptr;
  }
  b = wipc47DataBuffer(ch->session, length, &err);
  if (b != nullptr) return b;
  process_ipc_error(ch->channel, 0, &err);
  pex_interr(PEX_SRC_EDUTILS, "pex_GetMsgBuffer", 4165, -3, ch->channel,
             "Failed Getting Buffer for Channel %d.\n", ch->channel);
  return nullptr;
}

// Sends the message assembled in the channel's msg_build. It is copied into a session buffer, so
// msg_build itself is not handed over. After -1 the caller must look at *ref again before using
// the channel.
int pex_send_built(PEX_CHANNEL_RECORD** ref, int type, uint32_t conf_seq, int immediate) {
  PEX_CHANNEL_RECORD* ch = *ref;
  wipcBuffer* b = pex_GetMsgBuffer(ref, ch->msg_build_length);
  if (b == nullptr) return -1;
  memcpy(b->data, ch->msg_build, ch->msg_build_length);
  b->length = ch->msg_build_length;
  return send_it_with_buffer(type, ref, b, conf_seq, immediate);
}

// The channel must be up. Returns -1 on failure, the number of output buffers in use if a water
// mark is set, and the flush result otherwise.
static int flush__one(PEX_CHANNEL_RECORD* ch) {
  wipcError err;
  Cwipc_error_init(&err);
  int r = wipc47FlushSess(ch->session, &err);
  if (r < 0) {
    process_ipc_error(ch->channel, 3, &err);
    return -1;
  }
  if (ch->high_water_mark != 0 || ch->low_water_mark != 0) {
    int used = wipc47TotalUsedOutputBuffers(ch->session, &err);
    // A local reference, because the water mark event can end the channel. After the call only the
    // count is used, not ch.
    PEX_CHANNEL_RECORD* ref = ch;
    pex_CheckBufferWaterLevel(&ref, used);
    return used;
  }
  return r;
}

// Flushes one channel, or with -1 every connected channel that is not a server. The second form
// stops at the first failure and otherwise gives the largest result: 0, 3 and 2 give 3.
int Cflush_buff(int channel, int* out_channel) {
  MutexHold hold;
  int dummy;
  if (out_channel == nullptr) out_channel = &dummy;
  *out_channel = -1;
  if (channel == -1) {
    int result = 0;
    for (int n = 0; n <= highest(); ++n) {
      // Fetched anew by number on each turn, since a water mark event raised by the previous flush
      // may have changed the channels.
      PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(n);
      if (ch == nullptr || ch->kind == PEX_KIND_SERVER) continue;
      *out_channel = n;
      if (!pex_chan_up(ch)) continue;
      int r = flush__one(ch);
      if (r < 0) return -1;
      if (r > result) result = r;
    }
    return result;
  }
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr)
    return pex_interr("cpex/flush_buff", "flush_buff", 131, -2, channel, "Channel does not exist.\n");
  if (ch->kind == PEX_KIND_SERVER)
    return pex_interr("cpex/flush_buff", "flush_buff", 138, -2, channel,
                      "Cannot Flush Server Channels.\n");
  if (!pex_chan_up(ch))
    return pex_interr("cpex/flush_buff", "flush_buff", 146, -2, channel,
                      "Channel is not connected.\n");
  *out_channel = channel;
  return flush__one(ch);
}

int pex_SetWipcDebugFlags(PEX_CHANNEL_RECORD* ch) {
  // A channel without a session has nothing to set yet, which counts as success.
  if (ch == nullptr || ch->session == nullptr) return 0;
  wipcError err;
  Cwipc_error_init(&err);
  return wipc47SessIoctl(ch->session, 8, ch->debug_flags, &err);
}

// ---------------------------------------------------------------------------
// Host lists

int pex_parse_zAdmin_hostList(const char* list, char hosts[][PEX_HOST_SIZE], int* count) {
  // Splits a list at blanks and colons: "hostA::hostB hostC" gives three names. An empty list, or
  // one of separators only, is refused. On -1 count is unchanged, though some slots may already be
  // filled.
  if (list == nullptr || list[0] == '\0') return -1;
  // A run of blanks and colons is one separator: an empty name would be
  // tried as a host.
  auto separator = [](char c) { return c == ' ' || c == ':'; };
  int n = 0;
  const char* p = list;
  for (;;) {
    while (separator(*p)) ++p;
    if (*p == '\0') break;
    const char* e = p;
    while (*e != '\0' && !separator(*e)) ++e;
    // The longest name taken is PEX_HOST_SIZE - 2 characters, one less than
    // pex_parse_ipcRoute_string allows.
    size_t len = static_cast<size_t>(e - p);
    // Ten slots; a longer list is refused rather than cut.
    if (len >= PEX_HOST_SIZE - 1 || n >= PEX_HOST_SLOTS) return -1;
    memcpy(hosts[n], p, len);
    hosts[n][len] = '\0';
    ++n;
    p = e;
  }
  if (n == 0) return -1;
  *count = n;
  return 0;
}

int pex_parse_ipcRoute_string(const char* value, char* server_name, char hosts[][PEX_HOST_SIZE],
                              int* count) {
  // The first word is the server name and the rest are hosts: "srv hostA hostB" gives srv and two
  // hosts. Only blanks separate here, so a colon stays part of its word. An empty value is
  // accepted and gives an empty server name.
  if (value == nullptr) return -1;
  const char* p = value;
  while (*p == ' ') ++p;
  const char* e = p;
  while (*e != '\0' && *e != ' ') ++e;
  size_t len = static_cast<size_t>(e - p);
  if (len >= PEX_HOST_SIZE) return -1;
  memcpy(server_name, p, len);
  server_name[len] = '\0';
  int n = 0;
  p = e;
  for (;;) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    e = p;
    while (*e != '\0' && *e != ' ') ++e;
    len = static_cast<size_t>(e - p);
    if (len >= PEX_HOST_SIZE || n >= PEX_HOST_SLOTS) return -1;
    memcpy(hosts[n], p, len);
    hosts[n][len] = '\0';
    ++n;
    p = e;
  }
  // With no host given, the local one is used. If its name cannot be had the slot is an empty
  // string, yet the count is still 1, so callers must expect an empty name.
  if (n == 0) {
    if (pex_local_host_name(hosts[0], PEX_HOST_SIZE) != 0) hosts[0][0] = '\0';
    n = 1;
  }
  // Empties the slots left over, so the array must have all PEX_HOST_SLOTS rows whatever the value
  // holds.
  for (int i = n; i < PEX_HOST_SLOTS; ++i) hosts[i][0] = '\0';
  *count = n;
  return 0;
}
