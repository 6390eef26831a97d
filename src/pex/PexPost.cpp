// Posting events: pexPostEvent and the contents of the messages it sends.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>

#include "foundation/Plat/ByteCursor.h"
#include "ipc/wipc.h"
#include "pex/PexConfig.h"
#include "pex/PexEntries.h"
#include "pex/PexInternal.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexSend.h"
#include "pex/cpex/PexWriters.h"

namespace {

// Holds the library lock for a scope. pexPostEvent leaves through many returns, and the destructor
// releases the lock on every one of them.
struct Locked {
  Locked() { pex_lock(); }
  ~Locked() { pex_unlock(); }
};

// Wraps the channel's own build area without allocating or copying. The result starts with length
// 0, and what a request builder writes to that length stays in this copy, so the sender must store
// it back in msg_build_length.
wipcBuffer staging_of(PEX_CHANNEL_RECORD* ch) {
  wipcBuffer b{};
  b.data = ch->msg_build;
  b.capacity = ch->msg_build_capacity;
  return b;
}

// Points a record field at the event's string without copying it, so the string must stay alive
// until the record is sent. Null becomes the empty string, and both lengths leave out the
// terminator: "ABC" gives 3 and 3.
void set_name(char** field, int32_t* size, int32_t* len, const char* s) {
  *field = const_cast<char*>(s != nullptr ? s : "");
  *size = *len = static_cast<int32_t>(strlen(*field));
}

// Unlike set_name, this keeps a null text null with length 0. send_record replaces it with an
// empty string once the filler is done.
void set_text(PEXMsg* m, const char* t) {
  m->text = const_cast<char*>(t);
  m->text_size = m->text_len = t != nullptr ? static_cast<int32_t>(strlen(t)) : 0;
}

// Borrows the block: whoever owns `d` must keep it until the send has returned. The casts are
// there only because the record's field is not const.
void set_data(PEXMsg* m, const void* d, int32_t n) {
  m->data = static_cast<char*>(const_cast<void*>(d));
  m->data_size = m->data_len = n;
}

// The service name is the one name copied into the record itself. A name longer than the field is
// cut to fit, and null gives an empty name.
void set_service(PEXMsg* m, const char* s) {
  snprintf(m->service_name, sizeof m->service_name, "%s", s != nullptr ? s : "");
}

// Stream family rule for a -1 from the item operations.
int stream_failure(int et, PEX_CHANNEL_RECORD* ch) {
  // A plain close request also counts a channel with no session as lost. The other events, close
  // by tag included, count it as lost only when there is a session and it is shut; without a
  // session they fall through to the errno test.
  bool lost = et == PEX_ET_CLOSE_REQ ? ch->session == nullptr || pex_session_shut(ch)
                                     : ch->session != nullptr && pex_session_shut(ch);
  if (lost) {
    // A reason recorded earlier is kept; 2 is stored only when there is none yet.
    if (ch->disconnect_reason == 0) ch->disconnect_reason = 2;
    // `ch` is this function's own copy of the pointer, so a change made through it does not reach
    // the caller. Callers must not touch the record after this function returns.
    pex_chan_down(&ch, 0);
    return -4;
  }
  // Here the channel was not judged lost, so the error number decides: 10 gives -3 and any other
  // value gives -4.
  return pex_errno == 10 ? -3 : -4;
}

// A service number for a service that comes up: the configured one, else
// a generated one.
int new_service_id(PEX_CHANNEL_RECORD* ch, const char* service) {
  // The number is looked up under a key of five parts joined by dots. Host "h1", no instance id,
  // application "feed" and service "S" give "h1._DEFAULT_.feed.PEXAPI_V45.S". An empty or failed
  // host name is replaced by the same default word.
  char host[514];
  if (pex_local_host_name(host, sizeof host) != 0 || host[0] == '\0')
    snprintf(host, sizeof host, "_DEFAULT_");
  // Null and empty parts both become the default word, so the key keeps its five parts whatever
  // the channel has set.
  auto d = [](const char* s) { return s != nullptr && s[0] != '\0' ? s : "_DEFAULT_"; };
  char key[2200];
  snprintf(key, sizeof key, "%s.%s.%s.%s.%s", host, d(ch->appl_instance_id), d(ch->appl_name),
           "PEXAPI_V45", d(service));
  PEX_CONFIG_FILE* cfg = nullptr;
  pexOpenConfigFile(&cfg);
  char* v = nullptr;
  int r = pex_defaults_get_value(cfg, nullptr, key, "serviceId", &v, "-1");
  pexCloseConfigFile(&cfg);
  // A failed lookup counts as -1, and atoi gives 0 for text that is not a number. Both are below 1
  // and so lead to a generated number.
  int id = r >= 1 && v != nullptr ? atoi(v) : -1;
  free(v);
  if (id < 1) id = create_unique_u16();
  // The messages carry the number in 16 bits, so only the low 16 are kept: a configured 70000
  // becomes 4464.
  return id & 0xFFFF;
}

// One posting in progress: what pexPostEvent was given and the channel it
// works on. `ch` follows the channel record through calls that may move or
// drop it; `local` is the confirmation counter the request builders advance;
// `b` is the channel's staging buffer.
struct Post {
  int channel;
  int et;
  // Null is let through only for the configuration data and refusal events, so the functions that
  // post any other type may read it without a test.
  PEX_EVENT_INFO* info;
  PEX_CHANNEL_RECORD* ch;
  uint32_t local;
  wipcBuffer b;
};

// The events' own reports name the posting's channel.
#define POST_ERR(code, ...) \
  pex_interr(PEX_SRC_EDAPI, "pexPostEvent", __LINE__, code, p.channel, __VA_ARGS__)

// Takes the event type first and the service name second. service_must_exist passes those two
// arguments to whatever format it is given, so a replacement must keep that order.
const char kNoService[] = "EventType: %d. Service %s does not exist.\n";

// The channel's service of that name, or null after reporting it with `fmt`.
PEX_SERVICE_RECORD* service_must_exist(Post& p, const char* name, const char* fmt) {
  // A null name is looked up, and reported, as the empty string.
  PEX_SERVICE_RECORD* s = pex_find_service(p.ch, name != nullptr ? name : "");
  if (s == nullptr) POST_ERR(-2, fmt, p.et, name != nullptr ? name : "");
  return s;
}

// ---------------------------------------------------------------------------
// Stream family: item streams opened and closed through the item operations.

int post_open(Post& p) {
  // Opens an item stream for a full or a partial image request; the two differ here only in the
  // event number and the text of the report. The options go as pairs of a code and an address
  // ended by 0, which is why the values are first put into locals of the exact width.
  const auto& q = p.info->ImageReq;
  int32_t rtype = q.OpenRequestType;
  uint8_t pclass = static_cast<uint8_t>(q.PriorityClass);
  // A count of 0 is raised to 1 here, while post_priority refuses it.
  uint16_t pcount = q.PriorityCount != 0 ? q.PriorityCount : 1;
  // An argument list cannot drop a pair at run time, so there are two calls, and the attribute
  // pair appears only when there are attributes.
  int r = q.Attributes != nullptr
              ? pex_InternalSnkOpen(p.channel, q.ServiceName, q.ItemName, q.ClientItemTag,
                                    PEX_SOO_REQUEST_TYPE, &rtype, PEX_SOO_PRIORITY_CLASS, &pclass,
                                    PEX_SOO_PRIORITY_COUNT, &pcount, PEX_SOO_ATTRIBUTES,
                                    q.Attributes, 0)
              : pex_InternalSnkOpen(p.channel, q.ServiceName, q.ItemName, q.ClientItemTag,
                                    PEX_SOO_REQUEST_TYPE, &rtype, PEX_SOO_PRIORITY_CLASS, &pclass,
                                    PEX_SOO_PRIORITY_COUNT, &pcount, 0);
  // Only -1 needs working out. Any other result, success or failure, goes back as it is and
  // without a report from here.
  if (r != -1) return r;
  // The record is looked up again by number because the open may have dropped it, which would
  // leave p.ch pointing at nothing valid. A channel that is gone gives -4.
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(p.channel);
  r = ch != nullptr ? stream_failure(p.et, ch) : -4;
  return POST_ERR(r,
                  p.et == PEX_ET_IMAGE_REQ ? "Image Req for item %s on service %s.\n"
                                           : "  PartialImage Req for item %s on service %s.\n",
                  q.ItemName != nullptr ? q.ItemName : "",
                  q.ServiceName != nullptr ? q.ServiceName : "");
}

// Closes an item stream by name or by client tag. A -1 is turned into a final code as in
// post_open, but no report is added at the end.
int post_close(Post& p) {
  const auto& c = p.info->CloseReq;
  int r;
  if (p.et == PEX_ET_CLOSE_REQ_BY_TAG) {
    // Tags can be used for closing only with the watchlist on, so the request is refused before
    // the item operation is tried.
    if (!pex_watchlist_on(p.ch))
      return POST_ERR(-2,
                      "Closing an Item by ClientItemTag is only available if the watchlist is "
                      "enabled.\n");
    r = pex_InternalSnkCloseByTag(p.channel, c.ServiceName, c.ItemName, c.ClientItemTag);
  } else {
    r = pex_InternalSnkClose(p.channel, c.ServiceName, c.ItemName);
  }
  if (r != -1) return r;
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(p.channel);
  // The event type matters here: for a plain close, stream_failure also treats a missing session
  // as a lost channel.
  return ch != nullptr ? stream_failure(p.et, ch) : -4;
}

// ---------------------------------------------------------------------------
// Builder family: a request builder writes the message into the staging
// buffer (its result `r`); the family's tail copies it into a transport
// buffer and sends it as `send_type`.

int builder_tail(Post& p, int r, int send_type, uint32_t local, const char* fail_text) {
  // The record as it stood when the message was built: getting a buffer may
  // take the channel down and move p.ch.
  PEX_CHANNEL_RECORD* ch = p.ch;
  // The builder wrote the length into p.b, which is a copy, so it has to be stored in the record
  // before the size and the copy below are taken from there.
  ch->msg_build_length = p.b.length;
  // Nothing has been sent when the builder fails. Every negative result ends as -2; -1 merely gets
  // a different text from the rest.
  if (r < 0) {
    if (r == -1) return POST_ERR(-2, "Event Posting failed for Event %d.\n", p.et);
    return POST_ERR(-2, "Invalid Channel %d, Event Posting failed for Event %d.\n", p.channel,
                    p.et);
  }
  // The buffer is sized by the finished message, which is why building happens in the staging area
  // first.
  wipcBuffer* b = pex_GetMsgBuffer(&p.ch, ch->msg_build_length);
  if (b == nullptr) {
    // Having no buffer means a dead session (-4) or a shortage on a session that still stands
    // (-3).
    int code = ch->session != nullptr && pex_session_shut(ch) ? -4 : -3;
    return POST_ERR(code, "Event Posting failed for Event %d.\n", p.et);
  }
  memcpy(b->data, ch->msg_build, ch->msg_build_length);
  b->length = ch->msg_build_length;
  if (send_it_with_buffer(send_type, &p.ch, b, local, 0) == 0) return 0;
  // The text already holds item names from the application. Passing it through "%s" keeps a
  // percent sign in a name from being read as a format.
  return POST_ERR(-4, "%s", fail_text);
}

// Closed and closed-recover states: a peer before version 5 knows closed
// only.
int closed_state(const Post& p, bool closed) {
  // A closed-recover event gives 2 on version 5 and 3 on version 4; a closed event gives 3 on
  // both.
  return closed || p.ch->negotiated_version < 5 ? 3 : 2;
}

// Posts both the closed and the closed-recover state of a group; closed_state picks between them.
// The info code is cut to its low 8 bits, and a null text is sent as an empty one.
int post_group_closed(Post& p) {
  const auto& g = p.info->GroupStatus;
  if (service_must_exist(p, g.ServiceName, kNoService) == nullptr) return -2;
  int r = Csrc_group_close(p.channel, &p.b, g.ServiceName, g.GroupId,
                           closed_state(p, p.et == PEX_ET_GROUP_STATUS_CLOSED),
                           g.StateInfoCode & 0xFF, 0, &p.local, 1, g.Text != nullptr ? g.Text : "");
  char t[200];
  snprintf(t, sizeof t, "Event Posting failed for Event %d. Setting Group Status.\n", p.et);
  return builder_tail(p, r, 10, p.local, t);
}

// Item counterpart of post_group_closed. The failure text is prepared before the send because
// builder_tail takes it ready-made; snprintf cuts it when the item name is very long.
int post_item_closed(Post& p) {
  const auto& s = p.info->ItemStatus;
  if (service_must_exist(p, s.ServiceName, kNoService) == nullptr) return -2;
  int r = Csrc_close(p.channel, &p.b, s.ItemName, s.ServiceName,
                     closed_state(p, p.et == PEX_ET_ITEM_STATUS_CLOSED), s.StateInfoCode & 0xFF, 0,
                     &p.local, 5, s.Text != nullptr ? s.Text : "",
                     static_cast<uint32_t>(s.ClientItemTag));
  char t[600];
  snprintf(t, sizeof t,
           p.et == PEX_ET_ITEM_STATUS_CLOSED
               ? "Event Posting failed for Event %d. Setting Item Status Closed on item %s.\n"
               : "Event Posting failed for Event %d. Setting Item Status Closed Recover on "
                 "item %s.\n",
           p.et, s.ItemName != nullptr ? s.ItemName : "");
  return builder_tail(p, r, 17, p.local, t);
}

int post_access_lock(Post& p) {
  const auto& a = p.info->AccessLock;
  if (service_must_exist(p, a.ServiceName, kNoService) == nullptr) return -2;
  int r = Csrc_access_lock(p.channel, &p.b, a.ServiceName, a.ItemName,
                           static_cast<uint32_t>(a.ClientItemTag), a.Lock,
                           static_cast<int16_t>(a.LockLength));
  char t[600];
  snprintf(t, sizeof t,
           "Event Posting failed for Event %d. Setting PEX4.0 Access Lock on Item %s.\n", p.et,
           a.ItemName != nullptr ? a.ItemName : "");
  // This builder is not given the confirmation counter, so the channel's own sent_seq is passed on
  // instead of p.local.
  return builder_tail(p, r, 1, p.ch->sent_seq, t);
}

// Only the service is checked here. Both group numbers go to the builder as the application gave
// them, and they are repeated in the failure text.
int post_group_merge(Post& p) {
  const auto& g = p.info->GroupMerge;
  if (service_must_exist(p, g.ServiceName, kNoService) == nullptr) return -2;
  int r = Csrc_group_merge(p.channel, &p.b, g.ServiceName, g.GroupId, g.IntoGroup, 0, &p.local);
  char t[200];
  snprintf(t, sizeof t, "Failed to post event Group Merge %u into %u.\n", g.GroupId, g.IntoGroup);
  return builder_tail(p, r, 9, p.local, t);
}

// The rename flag is reduced to 1 or 0 before it reaches the builder, so any nonzero value means
// the same.
int post_rename(Post& p) {
  const auto& n = p.info->Rename;
  if (service_must_exist(p, n.ServiceName, kNoService) == nullptr) return -2;
  int r = Csrc_rename(p.channel, &p.b, n.ServiceName, static_cast<uint32_t>(n.ClientItemTag),
                      n.ItemName, n.NewName, 0, &p.local, n.RenameFlag ? 1 : 0);
  char t[800];
  snprintf(t, sizeof t, "EventType: %d. Attempting Rename on Item %s to %s.\n", p.et,
           n.ItemName != nullptr ? n.ItemName : "", n.NewName != nullptr ? n.NewName : "");
  return builder_tail(p, r, 24, p.local, t);
}

int post_src_load(Post& p) {
  const auto& l = p.info->SrcLoad;
  // The service has to exist only when version 5 was negotiated. On other versions the load is
  // built without looking the service up.
  if (p.ch->negotiated_version == 5 && service_must_exist(p, l.ServiceName, kNoService) == nullptr)
    return -2;
  int r = Csrc_load(p.channel, &p.b, static_cast<uint32_t>(l.LoadFactor), l.ServiceName, 0,
                    &p.local, nullptr, 0);
  // A -2 is reported and ended here. Line by line the rest follows the family, except that other
  // failures are folded into -1 below.
  if (r == -2)
    return POST_ERR(-2, "Invalid Channel %d, Event Posting failed for Event %d.\n", p.channel,
                    p.et);
  char t[200];
  snprintf(t, sizeof t,
           "Event Posting failed for Event %d. Setting Load to %d Failed on channel.\n", p.et,
           l.LoadFactor);
  // Any remaining negative result is passed as -1, so the tail reports the general failure and not
  // the invalid-channel text: -5, for example, is handed on as -1.
  return builder_tail(p, r < 0 ? -1 : r, 66, p.local, t);
}

// Changes the priority of an item. Without the watchlist the service must be up and the request is
// simply sent; with it the item must be known and have a client, and its record is kept in step
// with what was sent.
int post_priority(Post& p) {
  const auto& q = p.info->Priority;
  PEX_SERVICE_RECORD* s =
      service_must_exist(p, q.ServiceName, "EventType: %d. Service %s does not exist\n");
  if (s == nullptr) return -2;
  PEX_ITEM_RECORD* item = nullptr;
  if (!pex_watchlist_on(p.ch)) {
    if (!s->up) return POST_ERR(-2, "EventType: %d. Service %s is DOWN\n", p.et, q.ServiceName);
  } else {
    item = pex_find_item(s, q.ItemName);
    // The test of the client list also protects the look at clients.first below, which relies on
    // an item having at least one client.
    if (item == nullptr || item->clients.first == nullptr)
      return POST_ERR(-2, "EventType: %d. Service %s, Item %s Unknown.\n", p.et, q.ServiceName,
                      q.ItemName != nullptr ? q.ItemName : "");
  }
  // The range is checked before anything is built, so a refused priority changes neither the item
  // record nor the peer's view. Class 10 passes and 11 does not.
  if (q.PriorityClass > 10)
    return POST_ERR(-2, "EventType: %d. Priority Class %d is greater than %d.\n", p.et,
                    q.PriorityClass, 10);
  if (q.PriorityCount == 0)
    return POST_ERR(-2, "EventType: %d. Priority Count is set to zero.\n", p.et);
  // A watched item still waiting for its first image takes the new
  // priority with the open request that is to come.
  bool waiting = item != nullptr && item->clients.first->state == PEX_CS_WAITING &&
                 !item->clients.first->imaged;
  // With no watchlist `item` is null, so `waiting` is false and the request goes out.
  if (!waiting) {
    int r = Csnk_priority(p.channel, &p.b, q.ServiceName, q.ItemName, q.PriorityCount, 0, &p.local,
                          8, q.PriorityClass & 0xFF);
    char t[200];
    snprintf(t, sizeof t, "Event Posting failed for Event %d.\n", p.et);
    r = builder_tail(p, r, 22, p.local, t);
    // Leaving here on a failed send keeps the old priority in the item record, so the record does
    // not claim a change that was not sent.
    if (r != 0) return r;
  }
  // Reached after a successful send and also for a waiting item, where storing the values is the
  // whole effect of the posting.
  if (item != nullptr) {
    item->priority_class = static_cast<uint8_t>(q.PriorityClass);
    item->priority_count = q.PriorityCount;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Dismount.

int post_dismount(Post& p) {
  // Ends a channel. Message and server channels are released directly; for the others a dismount
  // message is built and sent, unless the channel is waiting to resume.
  const auto& d = p.info->SessionDismount;
  // A reference to p.ch and not a copy, so calls that move or clear the pointer update the posting
  // as well.
  PEX_CHANNEL_RECORD*& ch = p.ch;
  if (d.SessionStatus != PEX_SS_DELETED && d.SessionStatus != PEX_SS_SUSPENDED)
    return POST_ERR(-2,
                    "Session Dismount must have a SessionStatus of PEX_SS_DELETED or "
                    "PEX_SS_SUSPENDED.\n");
  // Suspending leaves a session to come back to, which is accepted for persistent channels only;
  // the other qualities must use the deleted status.
  if (d.SessionStatus == PEX_SS_SUSPENDED && ch->session_quality != PEX_SQ_PERSISTENT)
    return POST_ERR(-2,
                    "Session Dismount must have a SessionStatus of PEX_SS_DELETED for a Normal "
                    "or Recoverable Channel .\n");
  // A message channel that is waiting to resume is left as it is and the posting succeeds.
  // Otherwise any failure of the release becomes -2.
  if (ch->kind == PEX_KIND_MESSAGE) {
    if (ch->resume_pending == 1) return 0;
    return pex_InternalDismount(&ch) == 0 ? 0 : -2;
  }
  if (ch->kind == PEX_KIND_SERVER) {
    // Channels that came from this server still hold its number. It is set to -1 before the server
    // goes, so that fill_session_accepted does not look up a server through it later. An
    // association whose channel is already gone is passed over.
    for (auto* a = static_cast<PEX_ASSOC_RECORD*>(ch->assoc_first); a != nullptr; a = a->next) {
      PEX_CHANNEL_RECORD* s = pex_GetChannelPtr(a->channel);
      if (s != nullptr) s->source_channel = -1;
    }
    return pex_InternalDismount(&ch) == 0 ? 0 : -2;
  }
  // From here on pexPostEvent answers further postings on this channel as if it did not exist. The
  // flag is set before the exits below, so it holds even where the record stays.
  ch->dismounting = 1;
  // While a resume is pending no message is sent. A source channel of normal quality keeps its
  // record, marked as dismounting; any other is released at once, and both cases count as success.
  if (ch->resume_pending == 1) {
    if (ch->kind == PEX_KIND_SOURCE && ch->session_quality == PEX_SQ_NORMAL) return 0;
    pex_InternalDismount(&ch);
    return 0;
  }
  // If the message cannot be built the channel is still released, and the application gets 0
  // because its side of the dismount is done.
  if (Cpex_dismount_message(p.channel, &p.b, d.SessionStatus, d.Text != nullptr ? d.Text : "") !=
      0) {
    pex_InternalDismount(&ch);
    return 0;
  }
  ch->msg_build_length = p.b.length;
  wipcBuffer* out = pex_GetMsgBuffer(&ch, p.b.length);
  if (out == nullptr) {
    int code = ch->session != nullptr && pex_session_shut(ch) ? -4 : -3;
    // The result of the report is dropped on purpose: the channel must still be released, and
    // `code` is returned afterwards.
    POST_ERR(code, "Event Posting failed for Event %d.\n", p.et);
    if (code == -4) ch->resume_pending = 1;
    pex_InternalDismount(&ch);
    return code;
  }
  memcpy(out->data, p.b.data, p.b.length);
  out->length = p.b.length;
  if (send_it_with_buffer(61, &ch, out, p.local, 0) != 0) {
    // The peer never hears of this dismount: release the channel now and
    // say that the message did not go out.
    POST_ERR(-4, "Event Posting Failed for Event %d\n", p.et);
    // The failed send may already have dropped the record, so it is looked up again by number.
    // Null means there is nothing left to release.
    ch = pex_GetChannelPtr(p.channel);
    if (ch != nullptr) pex_InternalDismount(&ch);
    return -4;
  }
  // After a successful send the record is not released here; it remains marked as dismounting.
  return 0;
}

// ---------------------------------------------------------------------------
// Record family: a filler turns the event into a message record (and may
// allocate a data block for it, freed once sent); the family sends it
// through the message writers. A filler returns 0 to send, anything else to
// end the posting with that result.

using Filler = int (*)(Post& p, PEXMsg& m, void** block);

// Fills a fresh record; sends it when the filler returns 0 and sets `*sent`.
int send_record(Post& p, Filler fill, bool* sent = nullptr) {
  // The record starts zeroed, so a filler sets only the fields its message uses.
  PEXMsg m{};
  m.socket_id = p.channel;
  // Stands unless the filler puts in the number of a real service.
  m.service_id = 0xFFFF;
  void* block = nullptr;
  int r = fill(p, m, &block);
  // The block is not freed on this path. A filler must therefore hand its block over only after
  // its last possible failure, and free it itself before that.
  if (r != 0) return r;
  if (m.text == nullptr) set_text(&m, "");
  r = send_it(p.et, &p.ch, &m, 0);
  // The record's data may point into the block, so it is released only after send_it has returned.
  // Most fillers allocate none, and freeing null does nothing.
  free(block);
  // Tells that a send was tried, not that it worked: it is set even when `r` is a failure.
  if (sent != nullptr) *sent = true;
  return r;
}

// Turns a filler into a function of the one shape the table holds. The filler is a template
// argument, so each table entry stays a plain function pointer with nothing to carry along.
template <Filler F>
int post_record(Post& p) {
  return send_record(p, F);
}

// Settles the terms of a session and stores them in the channel while writing the reply. The only
// check comes first, so a refused posting leaves the channel untouched; after it the channel is
// changed before the send, whatever the send then gives.
int fill_session_accepted(Post& p, PEXMsg& m, void**) {
  const auto& a = p.info->SessionAccepted;
  PEX_CHANNEL_RECORD* ch = p.ch;
  if (a.SessionQuality < 1 || a.SessionQuality > 3)
    return pex_interr(PEX_SRC_EDAPI, "pexPostEvent", __LINE__, -2, -1,
                      "EventType: %d. Bad OptionValue for SessionQuality during posting of "
                      "PEX_ET_SESSION_ACCEPTED.\n",
                      p.et);
  ch->session_quality = a.SessionQuality;
  ch->session_open_limit = a.OpenLimit;
  // An acceptance during a resume is a reconnect reply, which also tells the peer the last
  // confirmed sequence number received. The flag is cleared only after the type has been chosen by
  // it.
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
  // Works out the options granted. With peer options 0x81 and session options 1, both low requests
  // are taken out and remembered, then granted again, and 0x400 is added because bit 8 is not set:
  // the result is 0x481. With session options 0 the result is 0x400.
  uint32_t g = ch->peer_options;
  bool want45 = false, want40 = false;
  if (g & 0x80) {
    g &= ~0x80u;
    // 0x80 can be granted only when 0x2000 is not set as well: 0x2081 with session options 1
    // becomes 0x2401.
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
  // This bit works the other way round from the rest: 0x400 goes out when the application did not
  // set 8.
  if (!(a.SessionOptions & 8)) g |= 0x400;
  // The same value is kept in the channel and put in the message, so both ends work with one set
  // of options.
  ch->peer_options = g;
  m.mount_flags = g;
  // The key has to be cleared before it is copied, so that a session of normal quality is
  // announced with key 0.
  if (a.SessionQuality == PEX_SQ_NORMAL) ch->session_key = 0;
  m.session_key = static_cast<uint32_t>(ch->session_key);
  int ping = ch->ping_interval;
  PEX_CHANNEL_RECORD* srv = pex_GetChannelPtr(ch->source_channel);
  // With a server channel behind it, the channel takes the smaller of the two intervals; without
  // one it is capped at 20. An interval of 60 becomes 30 under a server with 30, and 20 with no
  // server. The timeout follows as three times the result, here 90 or 60.
  if (srv != nullptr && srv->kind == PEX_KIND_SERVER) {
    if (srv->ping_interval < ping) ping = srv->ping_interval;
  } else if (ping > 20) {
    ping = 20;
  }
  ch->ping_interval = ping;
  ch->ping_timeout = 3 * ping;
  m.ping_interval = static_cast<uint16_t>(ping);
  // A channel that is already active is not counted a second time in pex_upchans.
  if (!ch->active) {
    ch->active = 1;
    ++pex_upchans;
  }
  return 0;
}

// An accepted session also tells the application of the channel's
// properties, whether or not the acceptance went out.
int post_session_accepted(Post& p) {
  bool sent = false;
  int r = send_record(p, fill_session_accepted, &sent);
  // The filler refused the event, so nothing was tried and no properties are announced.
  if (!sent) return r;
  // The send may have dropped the channel, so the record is looked up afresh. If it is gone, the
  // result of the send is returned alone.
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(p.channel);
  if (ch != nullptr) {
    static const int kCodes[] = {0, 1, 3, 5, 6, 13};
    // The first property that cannot be queued ends the loop with -3, which then replaces the
    // result of the send. Those queued before it stay queued.
    for (int code : kCodes)
      if (pex_queue_property_event(ch, code) != 0)
        return POST_ERR(-3,
                        "EventType: %d. Unable to malloc an internal data structure of size %d "
                        "bytes.\n",
                        p.et, static_cast<int>(sizeof(PEX_PENDING_EVENT)));
  }
  return r;
}

// Refuses a session, as a reconnect refusal if the channel was resuming. Info codes other than 2
// and 3 are turned away before anything changes.
int fill_session_rejected(Post& p, PEXMsg& m, void**) {
  const auto& j = p.info->SessionRejected;
  if (j.InfoCode != 2 && j.InfoCode != 3)
    return pex_interr(PEX_SRC_EDAPI, "pexPostEvent", __LINE__, -2, -1,
                      "EventType: %d. Bad OptionValue for InfoCode during posting of "
                      "PEX_ET_SESSION_REJECTED.\n",
                      p.et);
  m.msg_type = p.ch->resume_pending ? PEX_MT_RECONNECT_NAK : PEX_MT_SESSION_REJECTED;
  m.status_code = static_cast<uint8_t>(j.InfoCode);
  set_text(&m, j.Text);
  // Set before the message is sent, so the channel takes no further postings whether or not the
  // refusal goes out.
  p.ch->dismounting = 1;
  return 0;
}

int fill_item_image(Post& p, PEXMsg& m, void**) {
  const auto& i = p.info->ItemImage;
  // On version 6 an image is refused with the same text as for an unknown service, before any
  // lookup is made.
  if (p.ch->negotiated_version == 6)
    return POST_ERR(-2,
                    p.et == PEX_ET_ITEM_IMAGE ? "EventType: %d. Service %s does not exist.\n"
                                              : "EventType: %d. Service %s does not exist. \n",
                    p.et, i.ServiceName != nullptr ? i.ServiceName : "");
  PEX_SERVICE_RECORD* s = service_must_exist(p, i.ServiceName, kNoService);
  if (s == nullptr) return -2;
  // An image carries state 0 or 1 only. The closed states 2 and 3 go out through post_item_closed.
  if (i.ItemState != 0 && i.ItemState != 1)
    return POST_ERR(-2, "EventType: %d. ItemState %d illegal an Item Image event.\n", p.et,
                    i.ItemState);
  m.msg_type = p.et == PEX_ET_ITEM_IMAGE ? PEX_MT_ITEM_IMAGE : PEX_MT_UNSOLICITED_IMAGE;
  m.service_id = static_cast<uint16_t>(s->service_id & 0xFFFF);
  set_service(&m, i.ServiceName);
  set_name(&m.item_name, &m.item_name_size, &m.item_name_len, i.ItemName);
  m.data_type_format = i.Format;
  m.data_type_descriptor = i.Descriptor;
  set_data(&m, i.Data, i.DataLength);
  m.sequence_number = i.SequenceNumber;
  // A missing neighbour name is sent as an empty one, since set_name turns null into "".
  set_name(&m.prev_name, &m.prev_name_size, &m.prev_name_len, i.PrevName);
  set_name(&m.next_name, &m.next_name_size, &m.next_name_len, i.NextName);
  m.group = i.GroupId;
  m.status_state = static_cast<uint8_t>(i.ItemState);
  m.status_code = static_cast<uint8_t>(i.StateInfoCode);
  set_text(&m, i.Text);
  m.item_id = static_cast<uint32_t>(i.ClientItemTag);
  return 0;
}

int fill_item_update(Post& p, PEXMsg& m, void**) {
  const auto& u = p.info->ItemUpdate;
  if (p.ch->negotiated_version == 6)
    return POST_ERR(-2, kNoService, p.et, u.ServiceName != nullptr ? u.ServiceName : "");
  PEX_SERVICE_RECORD* s = service_must_exist(p, u.ServiceName, kNoService);
  if (s == nullptr) return -2;
  m.msg_type = PEX_MT_ITEM_UPDATE;
  m.service_id = static_cast<uint16_t>(s->service_id & 0xFFFF);
  set_service(&m, u.ServiceName);
  set_name(&m.item_name, &m.item_name_size, &m.item_name_len, u.ItemName);
  m.data_type_format = u.Format;
  m.data_type_descriptor = u.Descriptor;
  set_data(&m, u.Data, u.DataLength);
  m.sequence_number = u.SequenceNumber;
  // The client's tag goes into both id fields, as it does in fill_item_status; an image fills
  // item_id alone.
  m.db_req_id = static_cast<uint32_t>(u.ClientItemTag);
  m.item_id = static_cast<uint32_t>(u.ClientItemTag);
  return 0;
}

// The status state of the info, OK and stale events of groups and items.
uint8_t open_state(int et) {
  // Only the group and item status fillers call this, and the table sends them just these three
  // kinds of event, so the default stands for stale.
  switch (et) {
    case PEX_ET_GROUP_STATUS_INFO:
    case PEX_ET_ITEM_STATUS_INFO:
      return 4;
    case PEX_ET_GROUP_STATUS_OK:
    case PEX_ET_ITEM_STATUS_OK:
      return 0;
    default:
      return 1;
  }
}

// Carries the states in which the group stays open; the closed ones are built by
// post_group_closed.
int fill_group_status(Post& p, PEXMsg& m, void**) {
  const auto& g = p.info->GroupStatus;
  if (service_must_exist(p, g.ServiceName, kNoService) == nullptr) return -2;
  m.msg_type = PEX_MT_GROUP_STATUS;
  set_service(&m, g.ServiceName);
  m.group = g.GroupId;
  m.status_state = open_state(p.et);
  m.status_code = static_cast<uint8_t>(g.StateInfoCode);
  set_text(&m, g.Text);
  return 0;
}

// Like fill_group_status but for one item, with the client's tag placed in both id fields.
int fill_item_status(Post& p, PEXMsg& m, void**) {
  const auto& s = p.info->ItemStatus;
  if (service_must_exist(p, s.ServiceName, kNoService) == nullptr) return -2;
  m.msg_type = PEX_MT_ITEM_STATUS;
  set_service(&m, s.ServiceName);
  set_name(&m.item_name, &m.item_name_size, &m.item_name_len, s.ItemName);
  m.status_state = open_state(p.et);
  m.status_code = static_cast<uint8_t>(s.StateInfoCode);
  set_text(&m, s.Text);
  m.db_req_id = static_cast<uint32_t>(s.ClientItemTag);
  m.item_id = static_cast<uint32_t>(s.ClientItemTag);
  return 0;
}

int fill_insert_response(Post& p, PEXMsg& m, void**) {
  const auto& i = p.info->InsertResponse;
  if (service_must_exist(p, i.ServiceName, kNoService) == nullptr) return -2;
  m.msg_type = p.et == PEX_ET_INSERT_ACK ? PEX_MT_INSERT_ACK : PEX_MT_INSERT_NAK;
  set_service(&m, i.ServiceName);
  set_name(&m.item_name, &m.item_name_size, &m.item_name_len, i.InsertName);
  m.insert_id = static_cast<uint32_t>(i.InsertTag);
  // The answer's data travels in the text field. Its length is the one the application gave and
  // not strlen, so zero bytes inside it do not end it. Without data the length is 0 and
  // send_record supplies an empty text.
  m.text = static_cast<char*>(const_cast<void*>(i.Data));
  m.text_size = m.text_len = i.Data != nullptr ? i.DataLength : 0;
  m.status_code = static_cast<uint8_t>(i.NakCode);
  return 0;
}

int fill_broadcast(Post& p, PEXMsg& m, void**) {
  const auto& c = p.info->Broadcast;
  if (service_must_exist(p, c.ServiceName, kNoService) == nullptr) return -2;
  m.msg_type = PEX_MT_BROADCAST;
  set_service(&m, c.ServiceName);
  m.data_type_format = c.Format;
  m.data_type_descriptor = c.Descriptor;
  set_data(&m, c.Data, c.DataLength);
  return 0;
}

int fill_group_id(Post& p, PEXMsg& m, void**) {
  const auto& g = p.info->GroupId;
  if (service_must_exist(p, g.ServiceName, kNoService) == nullptr) return -2;
  m.msg_type = PEX_MT_CHANGE_GROUP;
  set_service(&m, g.ServiceName);
  set_name(&m.item_name, &m.item_name_size, &m.item_name_len, g.ItemName);
  m.group = g.GroupId;
  m.item_id = static_cast<uint32_t>(g.ClientItemTag);
  return 0;
}

// An insert needs a service that is up, not merely known, unlike most of the fillers that only
// check that it exists.
int fill_insert(Post& p, PEXMsg& m, void**) {
  const auto& i = p.info->Insert;
  PEX_SERVICE_RECORD* s = service_must_exist(p, i.ServiceName, kNoService);
  if (s == nullptr) return -2;
  if (!s->up) return POST_ERR(-2, "EventType: %d. Service %s is DOWN.\n", p.et, i.ServiceName);
  m.msg_type = PEX_MT_INSERT;
  set_service(&m, i.ServiceName);
  // Only version 6 gets the number of the service; other versions keep the 0xFFFF set by
  // send_record and go by the name.
  if (p.ch->negotiated_version == 6) m.service_id = static_cast<uint16_t>(s->service_id);
  set_name(&m.item_name, &m.item_name_size, &m.item_name_len, i.InsertName);
  m.insert_id = static_cast<uint32_t>(i.InsertTag);
  set_data(&m, i.Data, i.DataLength);
  return 0;
}

// No service is looked up here: the protocol name takes the place of the service name and the
// filter string that of the tag list. On version 6 the type is left at 0, the value used where
// nothing goes out.
int fill_message(Post& p, PEXMsg& m, void**) {
  const auto& g = p.info->Message;
  m.msg_type = p.ch->negotiated_version == 6 ? 0 : PEX_MT_MSG_SEND;
  set_service(&m, g.ProtocolName);
  set_name(&m.tag_list, &m.tag_list_size, &m.tag_list_len, g.FilterString);
  set_data(&m, g.Data, g.DataLength);
  m.item_id = static_cast<uint32_t>(g.ClientItemTag);
  return 0;
}

int fill_src_throttle(Post& p, PEXMsg& m, void**) {
  const auto& t = p.info->SrcImageReqThrottle;
  if (service_must_exist(p, t.ServiceName, "EventType: %d. Service %s does not exist") == nullptr)
    return -2;
  m.msg_type = PEX_MT_SRC_IMAGE_REQ_THROTTLE;
  set_service(&m, t.ServiceName);
  // The record has no field of its own for the throttle, so the limit rides in open_limit.
  // fill_src_server_mode does the same with its mode and item_id.
  m.open_limit = static_cast<uint32_t>(t.ThrottleLimit);
  return 0;
}

int fill_src_server_mode(Post& p, PEXMsg& m, void**) {
  const auto& s = p.info->SrcServerMode;
  if (service_must_exist(p, s.ServiceName, kNoService) == nullptr) return -2;
  m.msg_type = PEX_MT_SRC_SERVER_MODE;
  set_service(&m, s.ServiceName);
  m.item_id = s.OperatingMode;
  return 0;
}

// Concerns no service, so none is checked. Both values are cut to 16 bits.
int fill_config_req(Post& p, PEXMsg& m, void**) {
  m.msg_type = PEX_MT_CONFIG_REQ;
  m.request_type = static_cast<uint16_t>(p.info->ConfigReq.ConfigType);
  m.request_option = static_cast<uint16_t>(p.info->ConfigReq.ConfigOption);
  return 0;
}

// Configuration data and refusals are the server's to send: nothing goes out.
int fill_nothing(Post&, PEXMsg& m, void**) {
  // `info` may be null for these two events, so this filler must not read it.
  m.msg_type = 0;
  return 0;
}

int fill_service_info(Post& p, PEXMsg& m, void**) {
  const auto& s = p.info->ServiceInfo;
  // The name is checked before the lookup below because that lookup creates the service when it is
  // missing; a bad name must leave no record behind.
  if (s.ServiceName == nullptr || s.ServiceName[0] == '\0')
    return POST_ERR(-2, "EventType: %d. Service Name cannot be empty.\n", p.et);
  if (strlen(s.ServiceName) > PEX_SERVICE_NAME_MAX)
    return POST_ERR(-2, "EventType: %d. The service name length is invalid.\n", p.et);
  PEX_SERVICE_RECORD* svc = pex_get_or_create_service(p.ch, s.ServiceName);
  if (svc == nullptr)
    return POST_ERR(-4, "EventType: %d. Out of resources. Unable to create Service Entry in Table",
                    p.et);
  // A service that stays up keeps its number and may not change its limit. One that comes up gets
  // a number, and one that goes down keeps the old one. To move the limit from 100 to 200, the
  // service has to be posted as down and then as up with 200.
  if (svc->up == 1 && s.SourceStatus == 1) {
    if (static_cast<int32_t>(s.OpenLimit) != svc->open_limit)
      return POST_ERR(-2,
                      "EventType: %d. Tried to change the Open Limit from %u to %u for Service "
                      "%s.\nOpen Limit per service can not be dynamically changed.",
                      p.et, static_cast<uint32_t>(svc->open_limit), s.OpenLimit, s.ServiceName);
  } else if (s.SourceStatus == 1) {
    svc->service_id = new_service_id(p.ch, s.ServiceName);
  }
  // The record takes the new values before the send, so they stand even if the message does not go
  // out.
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
  return 0;
}

// ----- criteria

int fill_criteria_ack(Post& p, PEXMsg& m, void**) {
  // Links the two ids of a criteria stream: the request tag from the open request and the criteria
  // id used by the later messages.
  const auto& c = p.info->CriteriaAck;
  if (service_must_exist(p, c.ServiceName, kNoService) == nullptr) return -2;
  m.msg_type = PEX_MT_CRITERIA_ACK;
  set_service(&m, c.ServiceName);
  snprintf(m.criteria_name, sizeof m.criteria_name, "%s", c.CriteriaName ? c.CriteriaName : "");
  m.criteria_id = static_cast<uint32_t>(c.CriteriaId);
  m.db_req_id = static_cast<uint32_t>(c.RequestTag);
  return 0;
}

int fill_criteria_close(Post& p, PEXMsg& m, void**) {
  const auto& c = p.info->CriteriaClose;
  if (service_must_exist(p, c.ServiceName, kNoService) == nullptr) return -2;
  // Only a sink is held to having the watchlist off. A source may close a criteria stream in any
  // case, which is why the table admits both.
  if (p.ch->kind == PEX_KIND_SINK && pex_watchlist_on(p.ch))
    return POST_ERR(-2,
                    "EventType: %d. Criteria Based Request only available if the watchlist is "
                    "disabled.\n",
                    p.et);
  m.msg_type = PEX_MT_CRITERIA_CLOSE;
  set_service(&m, c.ServiceName);
  m.criteria_id = static_cast<uint32_t>(c.CriteriaId);
  return 0;
}

// An open request carries the tag and the name but no criteria id; the acknowledgement brings the
// two together.
int fill_criteria_open(Post& p, PEXMsg& m, void**) {
  const auto& c = p.info->CriteriaOpen;
  PEX_SERVICE_RECORD* s = service_must_exist(p, c.ServiceName, kNoService);
  if (s == nullptr) return -2;
  if (!s->up) return POST_ERR(-2, "EventType: %d. Service %s is DOWN.\n", p.et, c.ServiceName);
  if (pex_watchlist_on(p.ch))
    return POST_ERR(-2,
                    "EventType: %d. Criteria Based Request only available if the watchlist is "
                    "disabled.\n",
                    p.et);
  m.msg_type = PEX_MT_CRITERIA_OPEN;
  set_service(&m, c.ServiceName);
  snprintf(m.criteria_name, sizeof m.criteria_name, "%s", c.CriteriaName ? c.CriteriaName : "");
  m.db_req_id = static_cast<uint32_t>(c.RequestTag);
  m.criteria_name_type = c.NameType;
  m.criteria_open_option = static_cast<uint16_t>(c.OpenOption);
  return 0;
}

// A refused request has no criteria id, so the answer is matched by the request tag alone.
int fill_criteria_nak(Post& p, PEXMsg& m, void**) {
  const auto& c = p.info->CriteriaNak;
  if (service_must_exist(p, c.ServiceName, kNoService) == nullptr) return -2;
  m.msg_type = PEX_MT_CRITERIA_NAK;
  set_service(&m, c.ServiceName);
  snprintf(m.criteria_name, sizeof m.criteria_name, "%s", c.CriteriaName ? c.CriteriaName : "");
  m.db_req_id = static_cast<uint32_t>(c.RequestTag);
  m.status_code = static_cast<uint8_t>(c.StateInfoCode);
  set_text(&m, c.Text);
  return 0;
}

// Item names added to or deleted from a criteria stream travel in chunks:
// every full chunk goes out on its own, the last one with the end-of-list
// flag as the posting's message.
int fill_criteria_items(Post& p, PEXMsg& m, void**) {
  // Adding and deleting share this code. Both views of the event are bound here, but only the one
  // that fits the event type is read.
  bool add = p.et == PEX_ET_CRITERIA_ADD_ITEMS;
  const auto& a = p.info->CriteriaAddItems;
  const auto& d = p.info->CriteriaDeleteItems;
  const char* svc = add ? a.ServiceName : d.ServiceName;
  if (service_must_exist(p, svc, kNoService) == nullptr) return -2;
  int count = add ? a.ItemCount : d.ItemCount;
  const char** items = add ? a.Items : d.Items;
  m.msg_type = add ? PEX_MT_CRITERIA_ADD_ITEMS : PEX_MT_CRITERIA_DELETE_ITEMS;
  set_service(&m, svc);
  m.criteria_id = static_cast<uint32_t>(add ? a.CriteriaId : d.CriteriaId);
  if (add) m.criteria_data_info = static_cast<uint32_t>(static_cast<int32_t>(a.DataInfo));
  // Each name travels with a one-byte length that counts its terminator:
  // names of 254 characters at most, so the length never wraps and a chunk
  // never overflows.
  for (int i = 0; i < count; ++i)
    if (items == nullptr || items[i] == nullptr || strlen(items[i]) > 254)
      return POST_ERR(-2, "EventType: %d. Criteria item name %d is missing or longer than %d.\n",
                      p.et, i + 1, 254);
  // Static because the record still points at it when send_record sends the last chunk after this
  // function has returned. It is one buffer for all channels, and the lock held by pexPostEvent
  // keeps two postings from sharing it.
  static uint8_t chunk[2900];
  int used = 0, names = 0;
  for (int i = 0; i < count; ++i) {
    int n = static_cast<int>(strlen(items[i]));
    int L = n + 1;
    // A name takes L + 1 bytes, the length byte included. With 2800 used, a name of 97 characters
    // brings the total to 2899 and fits, while one of 98 reaches 2900 and starts a new chunk. A
    // name takes 256 bytes at most, so an empty chunk is never sent here.
    if (used + L + 1 >= 2900) {
      m.number_of_items = static_cast<uint32_t>(names);
      set_data(&m, chunk, used);
      m.names_list_flag = 0;
      int r = send_it(p.et, &p.ch, &m, 1);
      // Chunks sent before a failure are not taken back; the posting ends without the message that
      // carries the end-of-list flag.
      if (r != 0) return r;
      used = names = 0;
    }
    // "ABC" is written as 4, the three letters and 0, so five bytes in all.
    chunk[used++] = static_cast<uint8_t>(L);
    memcpy(chunk + used, items[i], n);
    used += n;
    chunk[used++] = 0;
    ++names;
  }
  // A list without names still sends one message, with count 0 and the end flag set. Otherwise
  // this chunk holds at least the last name.
  m.number_of_items = static_cast<uint32_t>(names);
  set_data(&m, chunk, used);
  m.names_list_flag = 1;
  return 0;
}

int fill_criteria_info(Post& p, PEXMsg& m, void** block) {
  const auto& c = p.info->CriteriaInfo;
  if (service_must_exist(p, c.ServiceName, kNoService) == nullptr) return -2;
  if (c.InfoBlockCount < 0 || (c.InfoBlockCount > 0 && c.InfoBlocks == nullptr))
    return POST_ERR(-2, "EventType: %d. Bad information block list.\n", p.et);
  int size = 0;
  for (int i = 0; i < c.InfoBlockCount; ++i) {
    const char* t = c.InfoBlocks[i].Text;
    // The limit of 80 in the report counts the terminator, so 79 characters are the most that
    // pass.
    if (t != nullptr && strlen(t) > 79)
      return POST_ERR(-2,
                      "EventType: %d. The following Text is larger than than the %d byte "
                      "maximum:\nText: %s\n",
                      p.et, 80, t);
    // A block without text takes 8 bytes. With the text "OK" it takes 8 + 3 = 11. This sum must
    // match what the writing loop below puts out, because the writer is given exactly this size.
    size += 8 + (t != nullptr ? static_cast<int>(strlen(t)) + 1 : 0);
  }
  // The extra byte keeps the request above zero. With no blocks, malloc(0) may return null, which
  // would look like a shortage of memory.
  auto* buf = static_cast<uint8_t*>(malloc(size + 1));
  if (buf == nullptr)
    return POST_ERR(-3,
                    "EventType: %d. Unable to malloc an internal data structure of size %d "
                    "bytes.\n",
                    p.et, size + 1);
  // Each block: the length of what follows the length (6, and the text
  // with its terminator), the code, the value and the text.
  qmx::support::ByteWriter w(buf, static_cast<size_t>(size));
  for (int i = 0; i < c.InfoBlockCount; ++i) {
    const char* t = c.InfoBlocks[i].Text;
    size_t n = t != nullptr ? strlen(t) + 1 : 0;
    // The length does not count its own two bytes: for "OK" it is 6 + 3 = 9, and for a block
    // without text it is 6.
    w.putBe16(static_cast<uint16_t>(6 + n));
    w.putBe16(static_cast<uint16_t>(c.InfoBlocks[i].Code));
    w.putBe32(static_cast<uint32_t>(c.InfoBlocks[i].Value));
    w.putBytes(t, n);
  }
  *block = buf;
  m.msg_type = PEX_MT_CRITERIA_INFO;
  set_service(&m, c.ServiceName);
  m.criteria_id = static_cast<uint32_t>(c.CriteriaId);
  m.number_of_items = static_cast<uint32_t>(c.InfoBlockCount);
  set_data(&m, buf, static_cast<int>(w.pos()));
  return 0;
}

int fill_permission_data(Post& p, PEXMsg& m, void** block) {
  // Not const, because the values of the access conditions are sorted in place further down.
  auto& d = p.info->PermissionData;
  if (service_must_exist(p, d.ServiceName, kNoService) == nullptr) return -2;
  // Peers before version 5 know no permission data: nothing goes out.
  if (p.ch->negotiated_version < 5) {
    m.msg_type = 0;
    return 0;
  }
  if (d.AcCount < 0 || (d.AcCount > 0 && d.Acs == nullptr))
    return POST_ERR(-2, "EventType: %d. Bad access condition list.\n", p.et);
  int size = 0;
  for (int i = 0; i < d.AcCount; ++i) {
    // A condition without values may leave the value list null, but it must name a service.
    if (d.Acs[i].Service == nullptr || (d.Acs[i].ValueCount > 0 && d.Acs[i].Values == nullptr))
      return POST_ERR(-2, "EventType: %d. Bad access condition list.\n", p.et);
    // The 4 covers the terminator, the operator and the 2-byte count. Service "AB" with three
    // values takes 2 + 4 + 12 = 18 bytes.
    size += static_cast<int>(strlen(d.Acs[i].Service)) + 4 + 4 * d.Acs[i].ValueCount;
  }
  auto* buf = static_cast<uint8_t*>(malloc(size + 1));
  if (buf == nullptr)
    return POST_ERR(-3,
                    "EventType: %d. Unable to malloc an internal data structure of size %d "
                    "bytes.\n",
                    p.et, size + 1);
  // Each access condition: the service name and its terminator, the
  // operator, the value count and the values in ascending order.
  qmx::support::ByteWriter w(buf, static_cast<size_t>(size));
  for (int i = 0; i < d.AcCount; ++i) {
    PEX_AC_ENTRY& a = d.Acs[i];
    w.putBytes(a.Service, strlen(a.Service) + 1);
    if (a.Operator != '&' && a.Operator != '|') {
      // The buffer has not been handed to send_record yet, so it must be freed here.
      free(buf);
      return POST_ERR(-2,
                      "EventType: %d. Invalid Operator in PEX_ET_PERMISSION_DATA.Operator: %c, "
                      "Service: %s.\n",
                      p.et, a.Operator, a.Service);
    }
    w.put8(static_cast<uint8_t>(a.Operator));
    w.putBe16(a.ValueCount);
    // Sorts the application's own arrays, so the event comes back with its values in order.
    // Conditions ahead of one with a bad operator have been sorted by then too.
    std::sort(a.Values, a.Values + a.ValueCount);
    for (int k = 0; k < a.ValueCount; ++k) w.putBe32(a.Values[k]);
  }
  *block = buf;
  m.msg_type = PEX_MT_PERMISSION_DATA;
  set_service(&m, d.ServiceName);
  set_name(&m.item_name, &m.item_name_size, &m.item_name_len, d.ItemName);
  m.item_id = static_cast<uint32_t>(d.ClientItemTag);
  m.number_of_items = static_cast<uint32_t>(d.AcCount);
  set_data(&m, buf, static_cast<int>(w.pos()));
  return 0;
}

// ---------------------------------------------------------------------------
// The gate: every event type with the kind of channel it may be posted on
// and the function that posts it. A type without a function is not one an
// application posts.

enum Need { kSource, kSink, kMessage, kAny, kNotMessage };

// One line of the gate. A null `post` marks a type that is refused even on the right kind of
// channel.
struct Row {
  Need need;
  int (*post)(Post&);
};

// Returns the row of an event type from a table built at compile time. There is no range check
// here, so `et` must already lie between 0 and PEX_ET_COUNT - 1, as pexPostEvent makes sure.
const Row& row_of(int et) {
  static constexpr auto rows = [] {
    std::array<Row, PEX_ET_COUNT> r{};
    // Types not listed below ask for a source channel and have no function. They are refused as
    // unknown on a source channel, and for the kind of channel on any other.
    for (Row& x : r) x = Row{kSource, nullptr};
    // Stream family.
    r[PEX_ET_IMAGE_REQ] = {kSink, post_open};
    r[PEX_ET_PARTIAL_IMAGE_REQ] = {kSink, post_open};
    r[PEX_ET_CLOSE_REQ] = {kSink, post_close};
    r[PEX_ET_CLOSE_REQ_BY_TAG] = {kSink, post_close};
    // Builder family.
    r[PEX_ET_GROUP_STATUS_CLOSED] = {kSource, post_group_closed};
    r[PEX_ET_GROUP_STATUS_CLOSED_RECOVER] = {kSource, post_group_closed};
    r[PEX_ET_ITEM_STATUS_CLOSED] = {kSource, post_item_closed};
    r[PEX_ET_ITEM_STATUS_CLOSED_RECOVER] = {kSource, post_item_closed};
    r[PEX_ET_ACCESS_LOCK] = {kSource, post_access_lock};
    r[PEX_ET_GROUP_MERGE] = {kSource, post_group_merge};
    r[PEX_ET_RENAME] = {kSource, post_rename};
    r[PEX_ET_SRC_LOAD] = {kSource, post_src_load};
    r[PEX_ET_PRIORITY] = {kSink, post_priority};
    // Dismount, on any kind of channel.
    r[PEX_ET_SESSION_DISMOUNT] = {kAny, post_dismount};
    // Record family.
    r[PEX_ET_SESSION_ACCEPTED] = {kSource, post_session_accepted};
    r[PEX_ET_SESSION_REJECTED] = {kSource, post_record<fill_session_rejected>};
    r[PEX_ET_ITEM_IMAGE] = {kSource, post_record<fill_item_image>};
    r[PEX_ET_UNSOLICITED_IMAGE] = {kSource, post_record<fill_item_image>};
    r[PEX_ET_ITEM_UPDATE] = {kSource, post_record<fill_item_update>};
    r[PEX_ET_GROUP_STATUS_INFO] = {kSource, post_record<fill_group_status>};
    r[PEX_ET_GROUP_STATUS_OK] = {kSource, post_record<fill_group_status>};
    r[PEX_ET_GROUP_STATUS_STALE] = {kSource, post_record<fill_group_status>};
    r[PEX_ET_ITEM_STATUS_INFO] = {kSource, post_record<fill_item_status>};
    r[PEX_ET_ITEM_STATUS_OK] = {kSource, post_record<fill_item_status>};
    r[PEX_ET_ITEM_STATUS_STALE] = {kSource, post_record<fill_item_status>};
    r[PEX_ET_INSERT_ACK] = {kSource, post_record<fill_insert_response>};
    r[PEX_ET_INSERT_NAK] = {kSource, post_record<fill_insert_response>};
    r[PEX_ET_BROADCAST] = {kSource, post_record<fill_broadcast>};
    r[PEX_ET_GROUP_ID] = {kSource, post_record<fill_group_id>};
    r[PEX_ET_INSERT] = {kSink, post_record<fill_insert>};
    r[PEX_ET_MESSAGE] = {kMessage, post_record<fill_message>};
    r[PEX_ET_SRC_IMAGE_REQ_THROTTLE] = {kSource, post_record<fill_src_throttle>};
    r[PEX_ET_SRC_SERVER_MODE] = {kSink, post_record<fill_src_server_mode>};
    r[PEX_ET_CONFIG_REQ] = {kSink, post_record<fill_config_req>};
    r[PEX_ET_CONFIG_DATA] = {kSource, post_record<fill_nothing>};
    r[PEX_ET_CONFIG_NAK] = {kSource, post_record<fill_nothing>};
    r[PEX_ET_SERVICE_INFO] = {kSource, post_record<fill_service_info>};
    r[PEX_ET_CRITERIA_ACK] = {kSource, post_record<fill_criteria_ack>};
    r[PEX_ET_CRITERIA_CLOSE] = {kNotMessage, post_record<fill_criteria_close>};
    r[PEX_ET_CRITERIA_OPEN] = {kSink, post_record<fill_criteria_open>};
    r[PEX_ET_CRITERIA_NAK] = {kSource, post_record<fill_criteria_nak>};
    r[PEX_ET_CRITERIA_ADD_ITEMS] = {kSource, post_record<fill_criteria_items>};
    r[PEX_ET_CRITERIA_DELETE_ITEMS] = {kSource, post_record<fill_criteria_items>};
    r[PEX_ET_CRITERIA_INFO] = {kSource, post_record<fill_criteria_info>};
    r[PEX_ET_PERMISSION_DATA] = {kSource, post_record<fill_permission_data>};
    // Message status events are the library's to deliver, never posted.
    r[PEX_ET_MESSAGE_STATUS_CLOSED] = {kMessage, nullptr};
    r[PEX_ET_MESSAGE_STATUS_INFO] = {kMessage, nullptr};
    return r;
  }();
  return rows[static_cast<size_t>(et)];
}

// Events the library delivers and an application cannot post at all.
bool delivered_only(int et) {
  // These types are refused before the kind of channel is looked at. Left to the table, they would
  // first be reported as a wrong channel on anything but a source.
  switch (et) {
    case PEX_ET_SESSION_DISCONNECTED:
    case PEX_ET_SESSION_RECONNECTED:
    case PEX_ET_SESSION_REQ:
    case PEX_ET_SESSION_RESUME_REQ:
    case PEX_ET_PROPERTY_CHANGE:
    case PEX_ET_UNCONFIRMED_MSG_COUNT:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Runs the checks from the channel to the type, the event information and the kind of channel,
// then hands over to the function of the row. A posting refused by these checks has changed
// nothing in the channel.
int pexPostEvent(int channel, int et, PEX_EVENT_INFO* info) {
  // Held until the posting has ended, so the lookups, the channel's staging buffer and the shared
  // chunk of criteria names are all used under one lock.
  Locked hold;
  // Set up before any check because POST_ERR takes the channel number from `p`. The counter and
  // the buffer are filled in only once the channel is known to exist.
  Post p{channel, et, info, pex_GetChannelPtr(channel), 0, {}};
  PEX_CHANNEL_RECORD* ch = p.ch;
  if (ch == nullptr || ch->dismounting) return POST_ERR(-2, "Channel does not exist.\n");
  // Must come before row_of, which uses the number as an index.
  if (et < 0 || et >= PEX_ET_COUNT) return POST_ERR(-2, "EventType %d not known.\n", et);
  if (info == nullptr && et != PEX_ET_CONFIG_DATA && et != PEX_ET_CONFIG_NAK)
    return POST_ERR(-2, "EventType: %d. No event information given.\n", et);
  if (delivered_only(et)) return POST_ERR(-2, "EventType %d not known.\n", et);
  const Row& row = row_of(et);
  switch (row.need) {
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
  // Comes after the check of the kind, so a message status event is called unknown on a message
  // channel and a wrong channel elsewhere.
  if (row.post == nullptr) return POST_ERR(-2, "Event Type %d Unknown.\n", et);
  // The builders advance this copy and not the channel's own counter; the advanced value is passed
  // along with the send.
  p.local = ch->sent_seq;
  p.b = staging_of(ch);
  return row.post(p);
}
