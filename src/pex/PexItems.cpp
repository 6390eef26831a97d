// Item streams on a sink: opens and closes (by name and by client item
// tag) with the watchlist's item and client records, and the dismount that
// releases a channel of any kind.
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ipc/wipc.h"
#include "pex/PexEntries.h"
#include "pex/PexInternal.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexSend.h"

namespace {

// Holds the process lock for a scope, so the many early returns below release it without their own
// unlock call.
struct Locked {
  Locked() { pex_lock(); }
  ~Locked() { pex_unlock(); }
};

// Nonzero means equal, as the table expects. The key is a pointer to an int32_t tag, not a client
// record.
int tag__cmp(void* element, void* key) {
  return static_cast<PEX_CLIENT_RECORD*>(element)->client_item_tag == *static_cast<int32_t*>(key);
}
// Rehash counterpart of long_key_HashTable, the key function of the tag tables. Both must give the
// same hash for a tag, or clients are lost to lookup after grow_tags.
unsigned int tag__key(void* element) {
  return long_key_HashTable(&static_cast<PEX_CLIENT_RECORD*>(element)->client_item_tag);
}
// Hashes the name stored behind the record. A rehash must place an item where a lookup by its name
// will search, so this has to agree with the hash used for the name.
unsigned int item__key(void* element) {
  const char* name = pex_item_name(static_cast<PEX_ITEM_RECORD*>(element));
  return string_key_HashTable(const_cast<char*>(name));
}

// A view of the channel's build area that owns nothing. The builder sets the length in this copy,
// so callers must store it back into msg_build_length.
wipcBuffer staging_of(PEX_CHANNEL_RECORD* ch) {
  wipcBuffer b{};
  b.data = ch->msg_build;
  b.capacity = ch->msg_build_capacity;
  return b;
}

int send_flag(const PEX_CHANNEL_RECORD* ch) { return ch->wire_version == 6 ? 2 : 0; }

// Copies the built message into a buffer and sends it with send_msg.
// 0 sent; -1 no buffer; -2 send failed (the channel may be down or gone).
int send_built_msg(PEX_CHANNEL_RECORD** ref, int length, uint32_t local_seq, int deliver) {
  PEX_CHANNEL_RECORD* ch = *ref;
  wipcBuffer* b = pex_GetMsgBuffer(ref, length);
  if (b == nullptr) return -1;
  memcpy(b->data, ch->msg_build, length);
  b->length = length;
  wipcError err;
  Cwipc_error_init(&err);
  // The send time and sequence number move on only after a successful send, so a failed message
  // leaves the channel's sequence number where it was.
  if (send_msg(ch->channel, b, &err, send_flag(ch)) == 0) {
    ch->last_send_time = pex_now();
    ch->sent_seq = local_seq;
    return 0;
  }
  // Only a shut session takes the channel down; other send errors just return -2. A disconnect
  // reason that is already set is kept. The channel may be gone after pex_chan_down, so nothing
  // reads ch after it.
  if (pex_session_shut(ch)) {
    if (ch->disconnect_reason == 0) ch->disconnect_reason = 2;
    pex_chan_down(ref, deliver);
  }
  return -2;
}

// The close request of an item at the server. 0 sent; -1 not built or no
// buffer; -2 send failed.
int send_close(PEX_CHANNEL_RECORD** ref, const char* service, const char* item, int retransmit) {
  PEX_CHANNEL_RECORD* ch = *ref;
  // The sequence number is worked on in a local copy and reaches the channel only through
  // send_built_msg, once the message is out.
  uint32_t local = ch->sent_seq;
  wipcBuffer b = staging_of(ch);
  if (Csnk_close(ch->channel, &b, service, item, retransmit, &local) != 0) return -1;
  ch->msg_build_length = b.length;
  return send_built_msg(ref, b.length, local, pex_indispatch);
}

// Moves the walk cursor off an item that is going away.
void walk_off(PEX_CHANNEL_RECORD* ch, PEX_ITEM_RECORD* item) {
  // Must run while the item is still linked, since the cursor's successor is read from it. In
  // phase 4 the walk follows the group links, otherwise the service list.
  if (ch->walk_item == item) ch->walk_item = nullptr;
  if (ch->walk_next == item)
    ch->walk_next = ch->walk_phase == 4 ? item->group_next : item->next;
}

// Returns 0 even when the expansion fails: the old table stays usable with longer chains, and the
// next new item tries again. item_table_size is the size asked for, not the bucket count; doubling
// 10 asks for 20 and gets 23 buckets.
int grow_items(PEX_SERVICE_RECORD* svc) {
  if (svc->item_count > svc->item_table_size) {
    if (expand_HashTable(&svc->items, 2 * svc->item_table_size, item__key))
      svc->item_table_size *= 2;
  }
  return 0;
}

void grow_tags(PEX_ITEM_RECORD* item) {
  // Tags tolerate two clients per unit of table size. From size 1 the third client asks for size
  // 2, and the fifth asks for 4, which gives 5 buckets.
  if (item->client_count > 2 * item->tag_table_size) {
    if (expand_HashTable(&item->tags, 2 * item->tag_table_size, tag__key)) item->tag_table_size *= 2;
  }
}

// The tag must be set and not yet in use on this item. add_HashTable would refuse a duplicate
// while the list and the count still took the record, so the caller looks the tag up first.
void add_client(PEX_ITEM_RECORD* item, PEX_CLIENT_RECORD* c) {
  add_HashTable(&item->tags, &c->client_item_tag, c);
  pex_client_append(&item->clients, c);
  ++item->client_count;
  grow_tags(item);
}

}  // namespace

// Checks the request, reads the options as pairs of a code and a pointer ended by code 0, then
// takes one of two ways. Without a watchlist the open request is built and sent at once. With one,
// the item and client records are updated and the item is put on the waiting list when a new
// request is due.
int pex_InternalSnkOpen(int channel, const char* service, const char* item_name, int32_t tag,
                        ...) {
  static const char kFn[] = "pexPostEvent";
  const int et = PEX_ET_IMAGE_REQ;
  Locked hold;
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr)
    return pex_interr(PEX_SRC_EDAPI, kFn, __LINE__, -2, channel,
                      "EventType: %d. Channel does not exist.\n", et);
  if (ch->kind != PEX_KIND_SINK)
    return pex_interr(PEX_SRC_EDAPI, kFn, __LINE__, -2, channel,
                      "EventType: %d. Channel %d is not a Sink Channel.\n", et, channel);
  if (service == nullptr || item_name == nullptr || service[0] == '\0' || item_name[0] == '\0' ||
      strlen(item_name) > PEX_NAME_CAPACITY)
    return pex_interr(PEX_SRC_EDAPI, kFn, __LINE__, -2, channel,
                      "EventType: %d. Service and item must be named.\n", et);
  // Defaults for options not given: the channel's own priority and request type 2.
  int pclass = ch->priority_class, pcount = ch->priority_count, rtype = 2;
  const char* attributes = "";
  va_list ap;
  va_start(ap, tag);
  int words = 0;
  for (;;) {
    int code = va_arg(ap, int);
    // Codes and values both count as words, which bounds the reading when the ending 0 is missing.
    // After 30 pairs the count is 60 and even an ending 0 is refused, so 29 pairs is the most that
    // passes.
    if (++words > 60) {
      va_end(ap);
      return pex_interr(PEX_SRC_EDAPI, kFn, __LINE__, -2, -1, "EventType: %d. Too Many Arguments.\n",
                        et);
    }
    // The ending 0 has no value behind it, so it must be tested before the next argument is read.
    if (code == 0) break;
    void* v = va_arg(ap, void*);
    ++words;
    switch (code) {
      case PEX_SOO_ATTRIBUTES:
        // Only the pointer is kept here; the watchlist path copies the text later. Null means no
        // attributes.
        attributes = v != nullptr ? static_cast<const char*>(v) : "";
        break;
      case PEX_SOO_PRIORITY_CLASS: {
        // A null pointer means class 1, not the channel's class. Values up to 10 are accepted.
        int c = v != nullptr ? *static_cast<uint8_t*>(v) : 1;
        if (c > 10) {
          va_end(ap);
          return pex_interr(PEX_SRC_EDAPI, kFn, __LINE__, -2, channel,
                            "EventType: %d. Priority Class %d is greater than %d.\n", et, c, 10);
        }
        pclass = c;
        break;
      }
      case PEX_SOO_PRIORITY_COUNT: {
        // Unlike the class, a null pointer gives no default here: it becomes 0 and is refused.
        int c = v != nullptr ? *static_cast<uint16_t*>(v) : 0;
        if (c == 0) {
          va_end(ap);
          return pex_interr(PEX_SRC_EDAPI, kFn, __LINE__, -2, channel,
                            "EventType: %d. Priority Count is set to zero.\n", et);
        }
        pcount = c;
        break;
      }
      case PEX_SOO_REQUEST_TYPE: {
        // Null becomes -1 and is refused like any value other than 0, 2 and 3.
        int t = v != nullptr ? *static_cast<int32_t*>(v) : -1;
        if (t != 0 && t != 2 && t != 3) {
          va_end(ap);
          return pex_interr(PEX_SRC_EDAPI, kFn, __LINE__, -2, channel,
                            "EventType: %d. Bad OptionValue for PEX_SOO_REQUEST_TYPE.\n", et);
        }
        rtype = t;
        break;
      }
      default:
        va_end(ap);
        return pex_interr(PEX_SRC_EDAPI, kFn, __LINE__, -2, channel,
                          "Bad OptionCode for pexSnkOpen().\n");
    }
  }
  va_end(ap);
  if (!pex_watchlist_on(ch)) {
    // Nothing is remembered on this path, so the service must already be known and up; there is no
    // record that could wait for it.
    PEX_SERVICE_RECORD* svc = pex_find_service(ch, service);
    if (svc == nullptr)
      return pex_interr(PEX_SRC_EDAPI, kFn, __LINE__, -2, channel,
                        "EventType: %d. Service %s does not exist.\n", et, service);
    if (!svc->up)
      return pex_interr(PEX_SRC_EDAPI, kFn, __LINE__, -2, channel,
                        "EventType: %d. Service %s is DOWN.\n", et, service);
    uint32_t local = ch->sent_seq;
    PexOpenArgs a{};
    a.item_id = static_cast<uint32_t>(tag);
    a.request_type = rtype;
    a.attributes = attributes;
    a.priority_class = pclass;
    a.priority_count = pcount;
    wipcBuffer b = staging_of(ch);
    int r = Csnk_open(channel, &b, svc->name, item_name, 0, &local, ch->buffered_io ? 63 : 31, &a);
    // A build failure goes back with the builder's own code, while send failures are mapped below
    // to -3 or -4.
    if (r != 0) return r;
    ch->msg_build_length = b.length;
    int s = send_built_msg(&ch, b.length, local, 0);
    if (s == -1)
      return pex_interr(PEX_SRC_EDAPI, kFn, __LINE__, pex_errno == 3 ? -4 : -3, channel,
                        "Event Posting failed for Event %d.\n", et);
    if (s == -2)
      return pex_interr(PEX_SRC_EDAPI, kFn, __LINE__, -4, channel,
                        "Event Posting failed for Event %d. Item %s Service %s\n", et, item_name,
                        service);
    return 0;
  }
  // An unknown service is created rather than refused, so an item can be opened before its service
  // is there.
  PEX_SERVICE_RECORD* svc = pex_get_or_create_service(ch, service);
  if (svc == nullptr) return -3;
  char* attr_copy = nullptr;
  // The copy belongs to this function until the item takes it near the end. Each return before
  // that must free it, and empty attributes stay null.
  if (attributes[0] != '\0') {
    attr_copy = strdup(attributes);
    if (attr_copy == nullptr)
      return pex_interr(PEX_SRC_EDAPI, kFn, __LINE__, -3, channel,
                        "EventType: %d. Unable to malloc an internal data structure of size %d "
                        "bytes.\n",
                        et, static_cast<int>(strlen(attributes) + 1));
  }
  if (pex_service_tables(svc) != 0) {
    free(attr_copy);
    return pex_interr(PEX_SRC_EDAPI, kFn, __LINE__, -3, channel,
                      "EventType: %d. Unable to init Item hashtable for Service %s.\n", et,
                      service);
  }
  PEX_ITEM_RECORD* item = pex_find_item(svc, item_name);
  bool requeue = false;
  if (item == nullptr) {
    item = pex_new_item(item_name);
    auto* c = static_cast<PEX_CLIENT_RECORD*>(calloc(1, sizeof(PEX_CLIENT_RECORD)));
    // The order of the tests matters: the tag table is set up only when both records exist. Its
    // link offset is that of hash_link in the client record, because clients are what it chains.
    if (item == nullptr || c == nullptr ||
        !init_HashTable(&item->tags, 1, offsetof(PEX_CLIENT_RECORD, hash_link), tag__cmp,
                        long_key_HashTable, malloc_HashTable, free_HashTable, 0)) {
      // A failed init_HashTable leaves no bucket array, so freeing the two records is enough, and
      // free accepts null for the one that was not allocated.
      free(item);
      free(c);
      free(attr_copy);
      return pex_interr(PEX_SRC_EDAPI, kFn, __LINE__, -3, channel,
                        "EventType: %d. Unable to init ItemTag hashtable for Item %s.\n", et,
                        item_name);
    }
    // Runs before the new item is counted: at table size 10 the eleventh item does not trigger
    // growth, but the twelfth does.
    grow_items(svc);
    // The key is the name inside the item's own allocation. The lookup above found nothing, so the
    // item is really added.
    add_HashTable(&svc->items, item->name, item);
    ++svc->item_count;
    item->tag_table_size = 1;
    c->client_item_tag = tag;
    c->request_type = rtype;
    c->state = PEX_CS_WAITING;
    item->priority_class = static_cast<uint8_t>(pclass);
    item->priority_count = static_cast<uint16_t>(pcount);
    item->request_number = 1;
    add_client(item, c);
    requeue = true;
  } else {
    // Taken before any change, because the last client's state stands for the whole item and names
    // the service list it is in.
    PEX_CLIENT_RECORD* last = item->clients.last;
    PEX_CLIENT_RECORD* r = pex_GetClientItemTag(item, tag);
    if (r == nullptr) {
      auto* c = static_cast<PEX_CLIENT_RECORD*>(calloc(1, sizeof(PEX_CLIENT_RECORD)));
      if (c == nullptr) {
        free(attr_copy);
        return pex_interr(PEX_SRC_EDAPI, kFn, __LINE__, -3, channel,
                          "EventType: %d. Unable to malloc an internal data structure of size %d "
                          "bytes.\n",
                          et, static_cast<int>(sizeof(PEX_CLIENT_RECORD)));
      }
      c->client_item_tag = tag;
      c->request_type = rtype;
      item->priority_class = static_cast<uint8_t>(pclass);
      item->priority_count = static_cast<uint16_t>(pcount);
      // A new opener forces a fresh request when it wants a higher request type than the last
      // client, or when that client is open and the item is in a group. Otherwise it joins what is
      // already there.
      if (last != nullptr &&
          (rtype > last->request_type || (last->state == PEX_CS_OPEN && item->in_group))) {
        bool advance = rtype > last->request_type || last->state == PEX_CS_OPEN;
        // Must come before the new client is appended, since the list to leave is found by the
        // state of the last client.
        pex_leave_list(ch, svc, item);
        c->state = PEX_CS_WAITING;
        if (advance) item->request_number = pex_next_request_number(item->request_number);
        add_client(item, c);
        requeue = true;
      } else {
        // As the new last record it takes over the old one's state, so the item stays in its
        // present list and no new request is made.
        c->state = last != nullptr ? last->state : PEX_CS_WAITING;
        add_client(item, c);
        // A joining opener's attributes are dropped; the item keeps those of its last request.
        free(attr_copy);
        if (!svc->up && pex_queue_stale_event(ch, service, item_name, tag) != 0)
          return pex_interr(PEX_SRC_EDAPI, kFn, __LINE__, -3, channel,
                            "EventType: %d. Unable to malloc an internal data structure of size "
                            "%d bytes.\n",
                            et, static_cast<int>(sizeof(PEX_PENDING_EVENT)));
        return 0;
      }
    } else if (rtype > r->request_type ||
               (last != nullptr && last->state == PEX_CS_OPEN && item->in_group)) {
      // Leaves the list before r changes: r may itself be the last client, and its new state would
      // name the wrong list.
      pex_leave_list(ch, svc, item);
      r->request_type = rtype;
      r->state = PEX_CS_WAITING;
      r->imaged = 0;
      item->priority_class = static_cast<uint8_t>(pclass);
      item->priority_count = static_cast<uint16_t>(pcount);
      item->request_number = pex_next_request_number(item->request_number);
      // Moves the client to the end, so its waiting state becomes the item's. With clients A and
      // B, reopening A gives B, A and the item belongs on the waiting list. The tag table needs no
      // change because the tag stays the same.
      pex_client_unlink(&item->clients, r);
      pex_client_append(&item->clients, r);
      requeue = true;
    } else {
      // The same tag asked again for nothing stronger: the records stay as they are and only the
      // new attribute copy is released.
      free(attr_copy);
      if (!svc->up && pex_queue_stale_event(ch, service, item_name, tag) != 0)
        return pex_interr(PEX_SRC_EDAPI, kFn, __LINE__, -3, channel,
                          "EventType: %d. Unable to malloc an internal data structure of size %d "
                          "bytes.\n",
                          et, static_cast<int>(sizeof(PEX_PENDING_EVENT)));
      return 0;
    }
  }
  (void)requeue;
  // Only a new item or one that has just left its list gets here, and in both cases its last
  // client is waiting, so the waiting list is the right one.
  pex_item_list_append(&svc->waiting_items, item);
  // The latest request's attributes replace the earlier ones; a request without attributes clears
  // them.
  free(item->attributes);
  item->attributes = attr_copy;
  // While the service is down the opener is told through a queued stale event, and the item still
  // stays on the waiting list.
  if (!svc->up && pex_queue_stale_event(ch, service, item_name, tag) != 0)
    return pex_interr(PEX_SRC_EDAPI, kFn, __LINE__, -3, channel,
                      "EventType: %d. Unable to malloc an internal data structure of size %d "
                      "bytes.\n",
                      et, static_cast<int>(sizeof(PEX_PENDING_EVENT)));
  // This path has sent no request itself; the item has to be on the waiting list before control
  // goes on to the recovery step.
  pex_Recover_And_Verify_Channels(channel, 0);
  return 0;
}

int pex_close_item(PEX_CHANNEL_RECORD** ref, PEX_SERVICE_RECORD* svc, PEX_ITEM_RECORD* item) {
  PEX_CHANNEL_RECORD* ch = *ref;
  if (item->clients.first == nullptr) return 0;
  // A close goes to the server only when the item is in a group or its first client is past
  // waiting. A lone waiting client outside a group is dropped without a message.
  if (item->in_group || item->clients.first->state != PEX_CS_WAITING) {
    int r = send_close(ref, svc->name, item->name, 1);
    // A close that did not go out keeps the item, so the close is not lost
    // and the caller hears of the failure.
    if (r != 0) return -1;
  }
  // The order is fixed: the cursor needs the item's links, leaving the list needs the last
  // client's state, and freeing the item destroys both.
  walk_off(ch, item);
  pex_leave_list(ch, svc, item);
  pex_free_item(svc, item);
  return 0;
}

int pex_close_item_tag(PEX_CHANNEL_RECORD** ref, PEX_SERVICE_RECORD* svc, PEX_ITEM_RECORD* item,
                       int32_t tag) {
  PEX_CHANNEL_RECORD* ch = *ref;
  PEX_CLIENT_RECORD* c = pex_GetClientItemTag(item, tag);
  // A tag that is not there counts as success, so a close over a whole service passes over items
  // this tag never opened.
  if (c == nullptr) return 0;
  // With a single client left, closing the tag means closing the item, including the message to
  // the server when one is due.
  if (item->client_count == 1) return pex_close_item(ref, svc, item);
  // Several openers: only this one goes. When it was the last record, the
  // one that becomes last takes over its state (and whether it had its
  // image), so the item stays in the list its last opener's state names
  // and the answer to an outstanding request is still matched.
  if (c == item->clients.last && c->prev != nullptr) {
    // Example: A is open and B, the last, is waiting, so the item is on the waiting list. Closing
    // B makes A last, and A must become waiting as well.
    c->prev->state = c->state;
    c->prev->imaged = c->imaged;
  }
  // The record leaves the table and the list before it is freed; the key passed here points into
  // that same record.
  remove_HashTable(&item->tags, &c->client_item_tag);
  pex_client_unlink(&item->clients, c);
  --item->client_count;
  free(c);
  (void)ch;
  return 0;
}

void pex_close_unknown_item(PEX_CHANNEL_RECORD** ref, const char* service, const char* item) {
  PEX_CHANNEL_RECORD* ch = *ref;
  uint32_t local = ch->sent_seq;
  wipcBuffer b = staging_of(ch);
  // There is no record to keep here and no result for the caller, so a close that cannot be built
  // or gets no buffer is dropped.
  if (Csnk_close(ch->channel, &b, service, item, 0, &local) != 0) return;
  ch->msg_build_length = b.length;
  wipcBuffer* out = pex_GetMsgBuffer(ref, b.length);
  if (out == nullptr) return;
  // The view still points at the channel's build area, so the message is copied into a buffer of
  // its own before sending.
  memcpy(out->data, b.data, b.length);
  out->length = b.length;
  send_it_with_buffer(PEX_MT_CLOSE_REQ, ref, out, local, pex_indispatch);
}

// Visits the items of one service (open, requested, waiting) with `op`;
// -1 from op ends the walk with -1, a released channel with 0.
template <typename Op>
static int close__service(PEX_CHANNEL_RECORD** ref, PEX_SERVICE_RECORD* svc, Op op) {
  PEX_ITEM_LIST* lists[3] = {&svc->open_items, &svc->requested_items, &svc->waiting_items};
  for (PEX_ITEM_LIST* l : lists) {
    PEX_ITEM_RECORD* item = l->first;
    while (item != nullptr) {
      // Read before op, which may free the item.
      PEX_ITEM_RECORD* next = item->next;
      // The number is saved because op can release the channel. Looking it up again afterwards
      // shows whether the channel still exists, and a null *ref tells close__scope to stop.
      int number = (*ref)->channel;
      int r = op(svc, item);
      if (r == -1) return -1;
      *ref = pex_GetChannelPtr(number);
      if (*ref == nullptr || !(*ref)->active) return 0;
      item = next;
    }
  }
  return 0;
}

template <typename Op>
static int close__scope(int channel, int et, const char* service, const char* item_name, Op op) {
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  // The names select the scope: service and item close one item, a service alone closes its items,
  // and no service closes the items of each service, whatever the item name says.
  if (service != nullptr && service[0] != '\0') {
    PEX_SERVICE_RECORD* svc = pex_find_service(ch, service);
    if (svc == nullptr)
      return pex_interr(PEX_SRC_EDAPI, "pexPostEvent", __LINE__, -2, channel,
                        "EventType: %d. Service %s does not exist.\n", et, service);
    if (item_name != nullptr && item_name[0] != '\0') {
      // Capacity 0 means the service has no item table yet, so there is nothing to close and the
      // result is 0. Looking up a name in such a table would divide by zero.
      if (svc->items.capacity == 0) return 0;
      PEX_ITEM_RECORD* item = pex_find_item(svc, item_name);
      if (item == nullptr || item->clients.first == nullptr)
        return pex_interr(PEX_SRC_EDAPI, "pexPostEvent", __LINE__, -2, channel,
                          "EventType: %d. Item %s does not exist.\n", et, item_name);
      // Only -1 counts as failure; other results of op are reported as 0.
      return op(svc, item) == -1 ? -1 : 0;
    }
    return close__service(&ch, svc, op);
  }
  for (PEX_SERVICE_RECORD* s = ch->service_first; s != nullptr;) {
    // Saved before the closes, but used only after the check that the channel still exists, since
    // its services go with it.
    PEX_SERVICE_RECORD* next = s->next;
    if (close__service(&ch, s, op) == -1) return -1;
    if (ch == nullptr) return 0;
    s = next;
  }
  return 0;
}

int pex_InternalSnkClose(int channel, const char* service, const char* item) {
  const int et = PEX_ET_CLOSE_REQ;
  Locked hold;
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr)
    return pex_interr(PEX_SRC_EDAPI, "pexPostEvent", __LINE__, -2, channel,
                      "EventType: %d. Channel does not exist.\n", et);
  if (ch->kind != PEX_KIND_SINK)
    return pex_interr(PEX_SRC_EDAPI, "pexPostEvent", __LINE__, -2, channel,
                      "EventType: %d. Channel %d is not a Sink Channel.\n", et, channel);
  // Without a watchlist there are no records to consult, so the names go into the request as
  // given, with null turned into an empty string, and the builder's code is returned if it refuses
  // them.
  if (!pex_watchlist_on(ch)) {
    uint32_t local = ch->sent_seq;
    wipcBuffer b = staging_of(ch);
    int r = Csnk_close(channel, &b, service != nullptr ? service : "", item != nullptr ? item : "",
                       0, &local);
    if (r != 0) return r;
    ch->msg_build_length = b.length;
    int s = send_built_msg(&ch, b.length, local, 0);
    if (s == -1) return pex_errno == 3 ? -4 : -3;
    if (s == -2)
      return pex_interr(PEX_SRC_EDAPI, "pexPostEvent", __LINE__, -4, channel,
                        "Failed to Post Close Request for Item %s on Service %s\n",
                        item != nullptr ? item : "", service != nullptr ? service : "");
    return 0;
  }
  return close__scope(channel, et, service, item, [&](PEX_SERVICE_RECORD* s, PEX_ITEM_RECORD* it) {
    // Looked up afresh for each item, since the close before it may have changed the channel. A
    // release clears only this local pointer; close__service does its own lookup afterwards.
    PEX_CHANNEL_RECORD* c = pex_GetChannelPtr(channel);
    return pex_close_item(&c, s, it);
  });
}

// Works on the watchlist's records. The server hears of it only when the tag was an item's sole
// client and pex_close_item finds a close request due.
int pex_InternalSnkCloseByTag(int channel, const char* service, const char* item, int32_t tag) {
  const int et = PEX_ET_CLOSE_REQ_BY_TAG;
  Locked hold;
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr)
    return pex_interr(PEX_SRC_EDAPI, "pexPostEvent", __LINE__, -2, channel,
                      "EventType: %d. Channel does not exist.\n", et);
  if (ch->kind != PEX_KIND_SINK)
    return pex_interr(PEX_SRC_EDAPI, "pexPostEvent", __LINE__, -2, channel,
                      "EventType: %d. Channel %d is not a Sink Channel.\n", et, channel);
  return close__scope(channel, et, service, item, [&](PEX_SERVICE_RECORD* s, PEX_ITEM_RECORD* it) {
    PEX_CHANNEL_RECORD* c = pex_GetChannelPtr(channel);
    return pex_close_item_tag(&c, s, it, tag);
  });
}

void pex_EndChannel(int channel) {
  pex_lock();
  PEX_CHANNEL_RECORD* c = pex_GetChannelPtr(channel);
  if (c != nullptr) {
    // Set first, because pex_InternalDismount refuses a channel that is neither active, waiting to
    // resume nor marked as dismounting. A number without a channel is simply ignored.
    c->dismounting = 1;
    pex_InternalDismount(&c);
  }
  pex_unlock();
}

// Releases in a fixed order: transport, items and groups, up-counters, pending events, ties
// between source and server, then the record itself. No close requests are sent for the items. The
// caller must hold the process lock, and on success its pointer comes back null.
int pex_InternalDismount(PEX_CHANNEL_RECORD** ref) {
  PEX_CHANNEL_RECORD* ch = ref != nullptr ? *ref : nullptr;
  if (ch == nullptr)
    return pex_interr(PEX_SRC_EDAPI, "pex_InternalDismount", __LINE__, -2, -1,
                      "EventType: %d. Channel does not exist.\n", PEX_ET_SESSION_DISMOUNT);
  if (!ch->active && !ch->resume_pending && !ch->dismounting)
    return pex_interr(PEX_SRC_EDAPI, "pex_InternalDismount", __LINE__, -2, ch->channel,
                      "EventType: %d. Channel does not exist.\n", PEX_ET_SESSION_DISMOUNT);
  // Moves the last-read mark off this channel while its record still exists; -1 is stored when no
  // other position can be found.
  if (T2_pex_appl.last_read_chan == ch->channel && pex_ResetLastReadChan(ch) == -1)
    T2_pex_appl.last_read_chan = -1;
  wipcError err;
  Cwipc_error_init(&err);
  if (ch->kind == PEX_KIND_SERVER) {
    if (ch->server != nullptr) {
      wipc47ShutdownServer(ch->server, &err);
      wipc47SrvrDropRef(ch->server, &err);
      ch->server = nullptr;
    }
  } else if (ch->session != nullptr) {
    // A session already closed is not shut down a second time, but its reference must still be
    // dropped.
    if (ch->session->state != WIPC_HANDLE_CLOSED) wipc47ShutdownSession(ch->session, &err);
    wipc47SessDropRef(ch->session);
    ch->session = nullptr;
  }
  for (PEX_SERVICE_RECORD* s = ch->service_first; s != nullptr; s = s->next) {
    PEX_ITEM_LIST* lists[3] = {&s->open_items, &s->requested_items, &s->waiting_items};
    for (PEX_ITEM_LIST* l : lists) {
      // Takes the head each time instead of following next, because the item is freed in the loop.
      while (l->first != nullptr) {
        PEX_ITEM_RECORD* item = l->first;
        pex_item_list_unlink(l, item);
        pex_free_item(s, item);
      }
    }
    // Freeing the items should have emptied and freed their groups. Any group still here is
    // reported and then released, and the dismount goes on.
    if (s->group_first != nullptr) {
      pex_interr(PEX_SRC_EDAPI, "pex_InternalDismount", __LINE__, -4, ch->channel,
                 "Group Hashtable not empty.\n");
      while (s->group_first != nullptr) {
        PEX_GROUP_RECORD* g = s->group_first;
        // The head moves on before the group is freed, since next lies inside it.
        s->group_first = g->next;
        free(g);
      }
      s->group_last = nullptr;
    }
  }
  // Must run before active is cleared below, as that flag keeps a channel from being counted down
  // twice. An active sink leaves both counters.
  if (ch->kind == PEX_KIND_SINK && ch->active) --snk_upchans;
  if (ch->active) {
    --pex_upchans;
    ch->active = 0;
  }
  pex_Remove_Pending_Events(ch);
  free(ch->accept_text);
  ch->accept_text = nullptr;
  if (ch->kind == PEX_KIND_SOURCE) {
    PEX_CHANNEL_RECORD* srv = pex_GetChannelPtr(ch->source_channel);
    if (srv == nullptr || srv->kind != PEX_KIND_SERVER) {
      // A source channel of -1 means there was no server, so its absence is not reported.
      if (ch->source_channel != -1)
        pex_interr(PEX_SRC_EDAPI, "pex_InternalDismount", __LINE__, -2, ch->source_channel,
                   "Service Channel does not exist.\n");
    } else if (pex_AssocChanRemove(srv, ch->channel)) {
      // The server's session count falls only when an association was really removed, so a source
      // that was never associated does not lower it.
      --srv->session_count;
    }
  }
  if (ch->kind == PEX_KIND_SERVER) {
    // Only the association records are freed; the source channels they name are not dismounted
    // here.
    auto* a = static_cast<PEX_ASSOC_RECORD*>(ch->assoc_first);
    while (a != nullptr) {
      auto* n = a->next;
      free(a);
      a = n;
    }
    ch->assoc_first = ch->assoc_last = nullptr;
  }
  // Clears the dispatch context, so that running dispatch code can see the channel is gone instead
  // of following a pointer to a destroyed record.
  if (pex_cur_chan == ch) pex_cur_chan = nullptr;
  pex_channel_destroy(ch);
  *ref = nullptr;
  return 0;
}
