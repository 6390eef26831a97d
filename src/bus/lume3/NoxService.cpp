// Services of a LUME3 service table: the request batches per kind, the
// LUME3 subscription request they are sent in, the delayed resync, the
// periodic subject review and the service's group messages.
#include <sys/time.h>

#include <cstdlib>
#include <cstring>

#include "bus/lume3/Lume3Internal.h"
#include "bus/lume3/Lume3Validator.h"
#include "bus/lume3/NoxSubject.h"
#include "bus/sessions/NoxSession.h"
#include "bus/sessions/NoxTransport.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace {

// The identity sub-message of a request or publication.
void AppendIdentity(NoxMsg& msg, const char* user, const char* host, const char* app,
                    uint32_t pid) {
  NoxMsg a;
  a.Append("U", user);
  a.Append("H", host);
  a.Append("A", app);
  a.Append("P", pid);
  msg.Append("A", &a);
}

}  // namespace

// Prepares the template that each request of this service is sent from. FlushOne replaces "T" and
// "S" for every batch, so the code 6 and the empty message here only put the fields in place. The
// identity is copied from the table as it is now; later changes arrive through SetIdentity.
NoxService::NoxService(const char* n, _NoxServiceTable* t) : name(n ? n : ""), table(t) {
  for (NoxMsg& b : batches) b.SetInstanceNameSeparator(0);
  groupNode = new NoxSubjectNode(this, false);
  tmpl.Append("M", NOX_LUME3_SUB_MAGIC);
  tmpl.Append("T", static_cast<uint16_t>(6));
  AppendIdentity(tmpl, t->userName.c_str(), t->hostName.c_str(), t->appName.c_str(),
                 static_cast<uint32_t>(t->pid));
  NoxMsg empty;
  tmpl.Append("S", &empty);
  // The service "_LUME" gets no subscription to group messages; every other service does.
  if (name != "_LUME") groupNode->GroupSubscribe(name.c_str());
}

// Sends what is still batched, then deletes the subjects and removes the timer.
NoxService::~NoxService() {
  delete groupNode;
  groupNode = nullptr;
  // Resyncs go out here because FlushBatch may only start the delay timer for them, and the
  // service would be gone before it fired.
  FlushResync(nullptr);
  FlushBatch();
  while (subjects) {
    NoxSubjectNode* n = subjects;
    delete n;  // unlinks itself
    if (subjects == n) subjects = n->next;
  }
  // The timer has this object as its closure, so it must not outlive it.
  if (resyncTimer) {
    NoxSession* s = table->Session();
    if (s) s->RemoveTimer(resyncTimer);
    resyncTimer = nullptr;
  }
}

// Marks the subject list as being walked and returns whether it already was. While the mark is set
// CleanSubjList deletes nothing, so callbacks made during the walk cannot have nodes swept away
// through it.
bool NoxService::BeginWalk() {
  bool prev = (flags & kWalking) != 0;
  flags |= kWalking;
  return prev;
}

// Takes the value BeginWalk returned. An inner walk got true and leaves the mark alone; only the
// outermost, which got false, clears it and sweeps the nodes that lost their subscribers
// meanwhile.
void NoxService::EndWalk(bool previous) {
  if (previous) return;
  flags &= ~kWalking;
  CleanSubjList();
}

// The node goes in at the head, so a walk already under way does not come across it.
void NoxService::AddSubject(NoxSubjectNode* node) {
  node->prev = nullptr;
  node->next = subjects;
  if (subjects) subjects->prev = node;
  subjects = node;
}

// Unlinks the node and returns its former successor, so a caller can continue from there. The head
// is changed only if it is this node, so removing a node that is not linked leaves the list as it
// is.
NoxSubjectNode* NoxService::RemoveSubject(NoxSubjectNode* node) {
  NoxSubjectNode* next = node->next;
  if (node->prev)
    node->prev->next = node->next;
  else if (subjects == node)
    subjects = node->next;
  if (node->next) node->next->prev = node->prev;
  node->prev = node->next = nullptr;
  return next;
}

void NoxService::CleanSubjList() {
  if (flags & kWalking) return;
  for (NoxSubjectNode* n = subjects; n;) {
    // The successor is read first, because the node may be deleted in the next step.
    NoxSubjectNode* next = n->next;
    if (!n->HasSubscribers()) delete n;
    n = next;
  }
}

namespace {

// A text of the template's identity sub-message, or null.
std::string IdentityText(NoxMsg& tmpl, const char* name, bool* found) {
  *found = false;
  NoxField a;
  if (!tmpl.Get("A", a).ok() || a.value.type != NOXMSG_MESSAGE || !a.value.val.msg) return "";
  NoxField f;
  if (!a.value.val.msg->Get(name, f).ok() || f.value.type != NOXMSG_STRING || !f.value.data)
    return "";
  *found = true;
  // The length is bounded by the field size, so a text without a terminator is not read past its
  // field.
  return std::string(f.value.data, strnlen(f.value.data, f.value.size));
}

}  // namespace

// Rewrites the identity sub-message with the values given (null: kept).
void NoxService::SetIdentity(const char* user, const char* host, const char* app,
                             const uint32_t* pid) {
  bool found = false;
  // The texts to keep are copied out before the template is changed, because the update at the end
  // replaces the whole sub-message, not single fields.
  std::string u = user ? user : IdentityText(tmpl, "U", &found);
  std::string h = host ? host : IdentityText(tmpl, "H", &found);
  std::string a = app ? app : IdentityText(tmpl, "A", &found);
  // The pid comes from the argument if there is one, else from the template, and from the table
  // only if the template has none that can be read.
  uint32_t p = static_cast<uint32_t>(table->pid);
  if (pid) {
    p = *pid;
  } else {
    NoxField af, pf;
    if (tmpl.Get("A", af).ok() && af.value.type == NOXMSG_MESSAGE && af.value.val.msg &&
        af.value.val.msg->Get("P", pf).ok())
      pf.Convert(p);
  }
  NoxMsg id;
  id.Append("U", u.c_str());
  id.Append("H", h.c_str());
  id.Append("A", a.c_str());
  id.Append("P", p);
  tmpl.Update("A", &id);
}

// Tells whether a cancel names another user or host than the template. A null value means the
// caller did not say, and a template without the field has nothing to compare; both count as no
// difference. An empty text in the template counts as different from any value given.
bool NoxService::identityDiffers(const char* field, const char* value) {
  if (!value) return false;
  bool found = false;
  std::string current = IdentityText(tmpl, field, &found);
  if (!found) return false;
  return current.empty() || current != value;
}

// Adds one subject to the batch of its kind, with the wildcard mark as the field's value. The
// trace texts are indexed by the batch number, so their order must follow the Batch enumeration.
void NoxService::append(Batch b, const char* subject, uint8_t wildcard) {
  static const char* const texts[kBatches] = {
      "Nox Lume3 subject snapshot only\nSubject: %s\n",
      "Nox Lume3 subject subscribe only\nSubject: %s\n",
      "Nox Lume3 subject query only\nSubject: %s\n",
      "Nox Lume3 subject subscribe and query\nSubject: %s\n",
      "Nox Lume3 resync subject canceled\nSubject: %s\n",
      "Nox Lume3 subject entitlement canceled\nSubject: %s\n",
      "Nox Lume3 content entitlement canceled\nSubject: %s\n",
      "Nox Lume3 subject resync\nSubject: %s\n",
      "Nox Lume3 subject refresh\nSubject: %s\n",
      "Nox Lume3 subject resubscribe\nSubject: %s\n"};
  if (lume3Trace) Lume3Trace("MESSAGE_SENT", texts[b], subject);
  // The subject's boolean field is written in its packed form at once: the
  // bytes a field object would pack, without making one for each subject of
  // a batch.
  const uint32_t nameLength = NoxField::NameLength(subject);
  char* value = reinterpret_cast<char*>(&wildcard);
  char* hint = nullptr;
  batches[b].AppendFast(subject, nameLength, NOXMSG_BOOLEAN, 1, value, NOXMSG_NODATA, 0, hint);
}

// Sends the batch once its packed size has passed the limit. The check follows the append, so the
// record that crosses the line goes too: with a limit of 1000, a batch of 980 bytes that grows by
// 40 is sent at 1020.
void NoxService::sizeRule(Batch b, uint32_t pendBit, uint16_t code) {
  if (batches[b].PackSize(nullptr) > table->maxRequestSize) {
    FlushOne(b, code);
    // The batch is empty now, so its pending bit is cleared to keep FlushBatch from sending it
    // again with nothing in it.
    flags &= ~pendBit;
  }
}

// Sorts a request into the batch of its kind, sets that batch's pending bit and applies the size
// rule. With a node, subject and wildcard mark come from the node and the subject argument is
// ignored. The rest is sent from FlushBatch.
void NoxService::BatchSend(uint16_t f, NoxSubjectNode* node, const char* subject, const char* user,
                           const char* host) {
  uint8_t wildcard = 0;
  if (node) {
    subject = node->Subject();
    wildcard = node->Has(NoxSubjectNode::kIsWildcard) ? 1 : 0;
  }
  if (!subject) return;
  bool changed = false;
  // The cancel bit together with the subscribe or query bit has a meaning of its own. The
  // comparison is exact, so further bits turn the request into a plain cancel.
  const bool entlCancel = f == (LUME3_REQ_CANCEL | LUME3_REQ_SUBSCRIBE);
  const bool contentCancel = f == (LUME3_REQ_CANCEL | LUME3_REQ_QUERY);
  if (!node && (entlCancel || contentCancel)) {
    bool userDiffers = identityDiffers("U", user);
    bool hostDiffers = identityDiffers("H", host);
    if (userDiffers || hostDiffers) {
      // Requests already batched keep the identity they were made under.
      FlushBatch();
      SetIdentity(userDiffers ? user : nullptr, hostDiffers ? host : nullptr, nullptr, nullptr);
      changed = true;
    }
  }
  if (f & (LUME3_REQ_CANCEL | LUME3_REQ_RESYNC | LUME3_REQ_REFRESH | LUME3_REQ_RESUBSCRIBE)) {
    if (entlCancel) {
      append(kBEntlCancel, subject, wildcard);
      flags |= kPendEntlCancel;
      if (changed) {
        // This batch goes out at once, while the template still carries the user or host named in
        // the call. The end of the method puts the table's names back for later requests.
        FlushOne(kBEntlCancel, 10);
        flags &= ~kPendEntlCancel;
      } else {
        sizeRule(kBEntlCancel, kPendEntlCancel, 10);
      }
    } else if (contentCancel) {
      MarkResyncSubCancelled(subject);
      append(kBContentCancel, subject, wildcard);
      flags |= kPendContentCancel;
      sizeRule(kBContentCancel, kPendContentCancel, 12);
    } else if (f & LUME3_REQ_CANCEL) {
      // A resync of the same subject may still be waiting for its delay. It is marked in its batch
      // rather than removed, and goes out ahead of the cancel.
      MarkResyncSubCancelled(subject);
      append(kBCancel, subject, wildcard);
      flags |= kPendCancel;
      sizeRule(kBCancel, kPendCancel, 8);
    } else if (f & LUME3_REQ_REFRESH) {
      append(kBRefresh, subject, wildcard);
      flags |= kPendRefresh;
      sizeRule(kBRefresh, kPendRefresh, 32);
    } else if (f & LUME3_REQ_RESYNC) {
      append(kBResync, subject, wildcard);
      flags |= kPendResync;
      sizeRule(kBResync, kPendResync, 16);
    } else {
      append(kBResubscribe, subject, wildcard);
      flags |= kPendResubscribe;
      sizeRule(kBResubscribe, kPendResubscribe, 132);
    }
  } else if ((f & (LUME3_REQ_SUBSCRIBE | LUME3_REQ_QUERY)) ==
             (LUME3_REQ_SUBSCRIBE | LUME3_REQ_QUERY)) {
    // Subscribe and query together make a single record in a batch of their own, not one in each
    // of the two separate batches.
    flushCancelsFirst();
    append(kBSubQuery, subject, wildcard);
    flags |= kPendSubQuery;
    sizeRule(kBSubQuery, kPendSubQuery, 6);
  } else {
    flushCancelsFirst();
    // The bits are tested one by one, so a request may enter several batches: subscribe with
    // snapshot adds one record to each of those two.
    if (f & LUME3_REQ_SUBSCRIBE) {
      append(kBSubscribe, subject, wildcard);
      flags |= kPendSubscribe;
      sizeRule(kBSubscribe, kPendSubscribe, 2);
    }
    if (f & LUME3_REQ_QUERY) {
      append(kBQuery, subject, wildcard);
      flags |= kPendQuery;
      sizeRule(kBQuery, kPendQuery, 4);
    }
    if (f & LUME3_REQ_SNAPSHOT) {
      append(kBSnapshot, subject, wildcard);
      flags |= kPendSnapshot;
      sizeRule(kBSnapshot, kPendSnapshot, 1);
    }
  }
  if (changed) SetIdentity(table->userName.c_str(), table->hostName.c_str(), nullptr, nullptr);
  table->AddBatchTimer();
}

// A request that follows a cancel in time follows it on the wire too: the
// cancels batched so far go first, so a subject cancelled and asked for
// again in one turn stays subscribed at the service.
void NoxService::flushCancelsFirst() {
  if (!(flags & kPendCancel)) return;
  // Resyncs go ahead of the cancels, so one marked as cancelled is on the wire before the cancel
  // it belongs to.
  FlushResync(nullptr);
  FlushOne(kBCancel, 8);
  flags &= ~kPendCancel;
}

// Sends the pending batches in a fixed order, with requests for data before cancels. That order
// alone would put a cancel after a later subscribe to the same subject, which is why BatchSend
// calls flushCancelsFirst before it adds one.
void NoxService::FlushBatch() {
  struct Step {
    Batch b;
    uint32_t bit;
    uint16_t code;
  };
  static const Step first[] = {{kBSubQuery, kPendSubQuery, 6},
                               {kBQuery, kPendQuery, 4},
                               {kBSubscribe, kPendSubscribe, 2},
                               {kBRefresh, kPendRefresh, 32}};
  for (const Step& s : first)
    if (flags & s.bit) {
      FlushOne(s.b, s.code);
      flags &= ~s.bit;
    }
  // With kResyncNow set the resyncs skip the delay. Otherwise one timer serves all resyncs that
  // gather until it fires, so none is added while one is running.
  if ((flags & kPendResync) && (flags & kResyncNow)) {
    FlushResync(nullptr);
  } else if ((flags & kPendResync) && !resyncTimer) {
    // Resyncs are spread over 0 to 8 s so that many clients do not resync
    // at the same moment.
    timeval tv;
    NoxGetTimeOfDay(&tv);
    // The delay is one of five steps of 2000 ms: 123458 microseconds leave a remainder of 3 and
    // give 6000 ms.
    uint32_t delay = static_cast<uint32_t>(labs(static_cast<long>(tv.tv_usec)) % 5) * 2000;
    NoxSession* s = table->Session();
    if (s) s->AddTimer(&resyncTimer, delay, FlushResyncCB, this);
  }
  static const Step last[] = {{kBResubscribe, kPendResubscribe, 132},
                              {kBSnapshot, kPendSnapshot, 1},
                              {kBEntlCancel, kPendEntlCancel, 10}};
  for (const Step& s : last)
    if (flags & s.bit) {
      FlushOne(s.b, s.code);
      flags &= ~s.bit;
    }
  // Both kinds of cancel first send the resyncs still waiting for the timer, since these may
  // include the subject being cancelled.
  if (flags & kPendContentCancel) {
    FlushResync(nullptr);
    FlushOne(kBContentCancel, 12);
    flags &= ~kPendContentCancel;
  }
  if (flags & kPendCancel) {
    FlushResync(nullptr);
    FlushOne(kBCancel, 8);
    flags &= ~kPendCancel;
  }
  table->identityChanged = 0;
}

void NoxService::FlushResyncCB(void* closure, _NoxEventId* id) {
  static_cast<NoxService*>(closure)->FlushResync(id);
}

// Called with the id when the timer fires, and with null from the other paths. In the null case a
// running timer is left alone; when it fires later it sends whatever resyncs have been added
// since, or nothing.
void NoxService::FlushResync(_NoxEventId* id) {
  if (id && id == resyncTimer) resyncTimer = nullptr;
  if (flags & kPendResync) {
    FlushOne(kBResync, 16);
    flags &= ~kPendResync;
  }
  flags &= ~kResyncNow;
}

// Sends one batch as a request on the service's subject and empties it. The caller clears the
// pending bit, since this method does not know it. The batch is emptied even if there is no
// transport or the send fails, so its requests are not repeated from here.
void NoxService::FlushOne(Batch b, uint16_t code) {
  tmpl.Update("T", code);
  uint32_t& bits = table->identityChanged;
  // Each bit stands for one changed identity value: 1 pid, 2 user, 4 host, 8 application. A value
  // of 6 rewrites user and host and keeps the other two as they are in the template.
  if (bits) {
    const uint32_t pid = static_cast<uint32_t>(table->pid);
    SetIdentity((bits & 2) ? table->userName.c_str() : nullptr,
                (bits & 4) ? table->hostName.c_str() : nullptr,
                (bits & 8) ? table->appName.c_str() : nullptr, (bits & 1) ? &pid : nullptr);
    bits = 0;
  }
  // The template grows with the batch, so a batch that passed the size rule
  // always fits and no request is dropped for want of room.
  NoxErr e = tmpl.Update("S", &batches[b]);
  NoxTransport* t = table->handles[0]->transport;
  if (!e.ok()) {
    NoxOutput.Err("LUME3: Error on Subscribe: %s\n", e.Print(nullptr, 0));
  } else if (t) {
    // For the service "abc" this is "_LUME.abc.SUB". Replies go to PtpPacketHandler with the table
    // as closure, not to this service.
    std::string subject = "_LUME." + name + ".SUB";
    if (Lume3TraceOn("MESSAGE_SENT")) {
      const char* packed = tmpl.Packed();
      const uint32_t n = packed ? tmpl.PackSize(nullptr) : 0;
      if (n)
        Lume3Trace("MESSAGE_SENT",
                   "Send data request message\nSend Subject: %s\nData Size: %d\nData In Hex:\n%s\n",
                   subject.c_str(), static_cast<int>(n), NoxLogMsgToHex(packed, n).c_str());
    }
    if (t->SendRequest(&table->subRequest, subject.c_str(), &tmpl,
                       _NoxServiceTable::PtpPacketHandler, table, 0) != 0)
      NoxOutput.Err("LUME3: Error on Subscribe");
  }
  batches[b].ReUse();
  batches[b].SetInstanceNameSeparator(0);
}

// Sets the cancel mark, a hint of 1, on one waiting resync of the subject. A subject may be in the
// batch several times, so each cancel has to find an entry that is not marked yet.
void NoxService::MarkResyncSubCancelled(const char* subject) {
  if (!subject) return;
  NoxMsg& r = batches[kBResync];
  int count = 0;
  NoxField f;
  // The number of entries is counted first to bound the loop below, which moves entries to the end
  // and would otherwise keep meeting them again.
  for (NoxErr e = f.First(&r); e.ok(); e = f.Next())
    if (f.name && strcmp(f.name, subject) == 0) ++count;
  bool found = false;
  uint8_t value = 0;
  for (int i = 0; i < count; ++i) {
    NoxField g;
    // Example with two entries, the first marked: the first round moves it to the end with its
    // mark, the second finds the other one unmarked and stops. The update after the loop then
    // marks that one.
    if (!r.Get(subject, g).ok()) break;
    uint8_t hint = 0;
    bool cancelled = g.hint.type != NOXMSG_NODATA && g.HintConvert(hint).ok() && (hint & 1);
    if (!cancelled) {
      found = true;
      g.Convert(value);
      break;
    }
    // Already marked: move it to the end and look at the next one.
    uint8_t v = 0;
    g.Convert(v);
    r.Remove(subject);
    uint8_t one = 1;
    r.Append(subject, NOXMSG_BOOLEAN, 1, &v, NOXMSG_INT, 1, &one);
  }
  if (found) {
    uint8_t one = 1;
    r.Update(subject, NOXMSG_BOOLEAN, 1, &value, NOXMSG_INT, 1, &one);
  }
}

// One pass of the periodic review over all subjects. It asks again for those whose countdown has
// run out or, with reRequest set, for those still waiting for their first data.
void NoxService::ReviewStep(bool reRequest) {
  for (NoxSubjectNode* n = subjects; n; n = n->next) {
    const bool waiting = !n->Has(NoxSubjectNode::kInitReceived) &&
                         (n->Has(NoxSubjectNode::kSnapshot) || n->Has(NoxSubjectNode::kQuery));
    if (reRequest && waiting) {
      // A waiting subject that was queried is resubscribed; one that only wanted a snapshot asks
      // for the snapshot again.
      BatchSend(n->Has(NoxSubjectNode::kQuery) ? LUME3_REQ_RESUBSCRIBE : LUME3_REQ_SNAPSHOT, n,
                nullptr, nullptr, nullptr);
      n->timeoutsLeft = n->timeoutCount;
    } else if (n->Has(NoxSubjectNode::kSubscribed) && n->timeoutsLeft <= 0 &&
               n->IsActiveSubscriber()) {
      if (!n->Has(NoxSubjectNode::kInitReceived) && n->Has(NoxSubjectNode::kSnapshot))
        BatchSend(LUME3_REQ_SNAPSHOT, n, nullptr, nullptr, nullptr);
      if (n->reqFlags & LUME3_REQ_QUERY) BatchSend(LUME3_REQ_REFRESH, n, nullptr, nullptr, nullptr);
      n->timeoutsLeft = n->timeoutCount;
    }
    // This also runs in the pass that restarted the countdown. With a timeoutCount of 3 the node
    // leaves that pass at 2, then goes to 1 and 0, and is due again on the third pass after it,
    // unless something else changes the count.
    --n->timeoutsLeft;
  }
}

void NoxService::RefreshSubjects(bool force) { ReviewStep(force); }

void NoxService::Print(const char* prefix) {
  NoxOutput.Out("%sService: %s\n", prefix, name.c_str());
  std::string p = std::string(prefix) + "  ";
  for (NoxSubjectNode* n = subjects; n; n = n->next) n->Print(p.c_str());
}

// Reads a group message of this service and applies it to the subjects in the group: a status is
// passed to them, a merge or change moves them to another group. Values are collected first and
// acted on only after the whole message has been read.
void NoxService::GroupCallback(NoxMsg* msg, const char* subject, void* data, unsigned long size) {
  int groupType = NOX_MSG_TYPE_COUNT, type = NOX_MSG_TRANSIENT, status = 0;
  uint16_t oldGroup = 0, newGroup = 0;
  // Presence is recorded apart from the value, because 0 is a possible group, status or publisher
  // and must not be confused with a field that was not sent.
  bool hasOld = false, hasNew = false, hasStatus = false, hasU = false;
  uint32_t publisher = 0;
  const char* subj = nullptr;
  const char* text = nullptr;
  void* route = nullptr;
  uint8_t routeLength = 0;
  auto oneByte = [](NoxField& f) -> int {
    // A two-byte number yields its second byte, so the bytes 00 07 give 7; other sizes yield their
    // first byte.
    if (f.value.size == 2) return static_cast<uint8_t>(f.value.data[1]);
    return f.value.size >= 1 ? static_cast<uint8_t>(f.value.data[0]) : 0;
  };
  NoxField f;
  NoxErr e = f.First(msg);
  if (e.ok()) e = f.Next();  // past the magic
  for (; e.ok(); e = f.Next()) {
    if (!f.name) continue;
    const bool isUint = f.value.type == NOXMSG_UINT && f.value.data && f.value.size > 0;
    if (strcmp(f.name, "GRP_MSG_TYPE") == 0 && isUint) {
      groupType = oneByte(f);
    } else if (strcmp(f.name, "MSG_TYPE") == 0 && isUint) {
      type = oneByte(f);
    } else if (strcmp(f.name, "OLD_GROUP") == 0 && isUint && f.value.size == 2) {
      oldGroup = NoxMsg::GetU16(f.value.data);
      hasOld = true;
    } else if (strcmp(f.name, "NEW_GROUP") == 0 && isUint && f.value.size == 2) {
      newGroup = NoxMsg::GetU16(f.value.data);
      hasNew = true;
    } else if (strcmp(f.name, "REC_STATUS") == 0 && isUint) {
      status = oneByte(f);
      hasStatus = true;
    } else if (strcmp(f.name, "SUBJECT") == 0 && f.value.type == NOXMSG_STRING && f.value.data &&
               memchr(f.value.data, 0, f.value.size)) {
      subj = f.value.data;
    } else if (strcmp(f.name, "U") == 0 && isUint && f.value.size == 4) {
      publisher = NoxMsg::GetU32(f.value.data);
      hasU = true;
    } else if (strcmp(f.name, "F") == 0 && f.value.type == NOXMSG_STRING && f.value.data &&
               memchr(f.value.data, 0, f.value.size)) {
      text = f.value.data;
    } else if (strcmp(f.name, "L") == 0 && f.value.data) {
      route = const_cast<char*>(f.value.data);
      // The length is cut to 255 so that it fits its one-byte variable; without the cut, 256 would
      // become 0.
      routeLength = static_cast<uint8_t>(f.value.size > 255 ? 255 : f.value.size);
    }
  }
  // NoxMsg_FirstNext is how a walk ends at the last field. Any other error means the message was
  // not read to its end, so nothing from it is applied.
  if (e.errCode != NoxMsg_FirstNext && e.errCode != 0) {
    NoxOutput.Err("Could not get next field %d\n", e.errCode);
    return;
  }
  _NoxLume3SubUpdate u;
  u.subject = subj ? subj : subject;
  u.type = type;
  u.status = status;
  u.groupType = groupType;
  u.oldGroup = oldGroup;
  u.newGroup = newGroup;
  u.dovId = publisher;
  u.statusText = text;
  u.routeList = route;
  u.routeLength = routeLength;
  u.wireData = data;
  u.wireSize = size;
  _NoxServiceTable* t = table;
  AliveRef alive(t->token);
  // Tells the data-quality callback about the message if bit 4 of dqaMode is set. The description
  // takes the place of the status text for the call only. The result is false if the callback
  // destroyed the table, and then the caller must return without using this object.
  auto report = [&](const char* what) {
    if (t->dqaCallback && (t->dqaMode & 4)) {
      const char* keep = u.statusText;
      u.statusText = what;
      t->dqaCallback(&u, t->dqaClosure);
      u.statusText = keep;
    }
    return alive.alive();
  };
  switch (groupType) {
    case NOX_MSG_GROUP_STATUS: {
      if (!report("Group Status Received")) return;
      // Bit 2 of dqaMode decides whether a group status reaches the subjects at all; bit 4 governs
      // only the report above.
      if (!hasOld || !hasStatus || !(t->dqaMode & 2)) return;
      // The publisher's group state is noted before the walk, ahead of the Decide calls made for
      // each subject.
      if (hasU) t->NoteGroupStatus(publisher, oldGroup, status != NOX_STATUS_OK);
      // The group's status is the quality of its items at that publisher,
      // not an answer about any one of them: stale while it is not 0, ok
      // when it is 0 again. Handed on as the record status it carries, a
      // code such as CACHE_FULL or NOSUBSCRIBERS would end each item's
      // stream for good.
      const bool groupStale = status != NOX_STATUS_OK;
      const int itemType = groupStale ? NOX_MSG_TRANSIENT : type;
      const int itemStatus = groupStale ? NOX_STATUS_FEED_DOWN : NOX_STATUS_OK;
      // DataUpdate can run user code that ends subscriptions. The walk mark holds back the sweep
      // of nodes without subscribers until EndWalk.
      bool prev = BeginWalk();
      for (NoxSubjectNode* n = subjects; n;) {
        NoxSubjectNode* next = n->next;
        if (n->Has(NoxSubjectNode::kIsWildcard) || n->groupId != oldGroup) {
          n = next;
          continue;
        }
        // A publisher's group status goes to the subject's record: it is
        // told when it leaves the subject without a live publisher, or ends
        // a staleness no record ended.
        if (hasU && _NoxServiceTable::Tracked(n) && n->HasSubscribers() &&
            !t->Decide(n, groupStale ? SubjectEvent::kGroupStale : SubjectEvent::kGroupOk,
                       publisher)
                 .deliver) {
          n = next;
          continue;
        }
        // Without a publisher in the message every subject of the group is told. With one, a
        // tracked subject has already passed the decision above, and an untracked one must have
        // that publisher as its source.
        if (!hasU || _NoxServiceTable::Tracked(n) || n->dovId == publisher) {
          n->DataUpdate(n->Subject(), LUME3_IND_FORCE, itemType, itemStatus, 0, nullptr, 0, text, 0,
                        nullptr, 0, n->Has(NoxSubjectNode::kNoListen) ? data : nullptr,
                        n->Has(NoxSubjectNode::kNoListen) ? size : 0, false, routeLength, route);
          // The update may have destroyed the table. EndWalk is skipped then, because it would
          // work on this service's flags and list.
          if (!alive.alive()) return;
        }
        n = next;
      }
      EndWalk(prev);
      break;
    }
    case NOX_MSG_GROUP_MERGE:
      if (!report("Group Merge Received")) return;
      // Every subject of the old group takes the new number, so merging 5 into 9 leaves none in 5.
      // If a publisher is named, only its subjects move.
      if (hasOld && hasNew)
        for (NoxSubjectNode* n = subjects; n; n = n->next)
          if (n->groupId == oldGroup && (!hasU || n->dovId == publisher)) n->groupId = newGroup;
      break;
    case NOX_MSG_GROUP_CHANGE:
      if (!report("Group Change Received")) return;
      // A change concerns the one subject named in the message. The subject the message arrived on
      // is not used in its place, and without a cache there is no lookup.
      if (subj && hasNew && t->cache) {
        NoxSubjectNode* n = t->FindNode(subj);
        if (n && (!hasU || n->dovId == publisher)) n->groupId = newGroup;
      }
      break;
    default:
      break;
  }
}

}  // namespace nox
}  // namespace qmx
