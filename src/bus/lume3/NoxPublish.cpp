// Publication, contribution and the data-quality heartbeat of a LUME3
// service table: records batched per service and header, sent when the
// header changes or control returns to the session loop; contribution
// replies matched to their closures; the periodic concentrator heartbeat.
#include <cstdarg>
#include <cstring>

#include "bus/lume3/Lume3Internal.h"
#include "bus/lume3/Lume3Validator.h"
#include "bus/sessions/NoxSession.h"
#include "bus/sessions/NoxTransport.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace {

// Picks the narrowest unsigned type for the value, so the field width on the wire varies: 254 goes
// out as one byte, 255 as two, 65535 as four. The top value of each narrow type is passed on to
// the next wider one.
void AppendSized(NoxMsg& m, const char* name, uint32_t v) {
  if (v <= 254)
    m.Append(name, static_cast<uint8_t>(v));
  else if (v <= 0xFFFE)
    m.Append(name, static_cast<uint16_t>(v));
  else
    m.Append(name, v);
}

void AppendIdentity(NoxMsg& msg, const char* user, const char* host, const char* app,
                    uint32_t pid) {
  NoxMsg a;
  a.Append("U", user);
  a.Append("H", host);
  a.Append("A", app);
  a.Append("P", pid);
  msg.Append("A", &a);
}

// A record goes out named by its subject, and a field name holds at most
// NOXMSG_MAX_NAME_LENGTH - 1 characters: a longer subject is refused rather
// than sent cut (or not at all while the call reports success).
bool FitsFieldName(const char* subject) {
  return strnlen(subject, NOXMSG_MAX_NAME_LENGTH) < NOXMSG_MAX_NAME_LENGTH;
}

// A bare service name is wrapped, so "abc" becomes "_LUME.abc.PUB", while a name with a dot is
// used as it stands. FlushPublish passes a service cut at its first dot, which therefore gets
// wrapped; an immediate publication of "abc.x" goes out on "abc.x" itself.
std::string PublishSubject(const std::string& s) {
  if (s.find('.') != std::string::npos) return s;
  return "_LUME." + s + ".PUB";
}

// Header values of one publication. The defaults are the values BuildPublication leaves out of the
// message, apart from identity, where 1 means that the identity is sent.
struct Header {
  int type = 1, status = 0, control = 0;
  uint8_t identity = 1;
  uint32_t publisherId = 0, attributes = 0, dataType = 0;
  uint16_t group = 0;
  std::string statusText, routeList;
};

// Writes the magic first, because receivers such as Lume3_ContribSink test the first field for it,
// and the records last. Optional fields are left out at their default, so a missing "T" stands for
// type 1 and a missing "S" for status 0.
void BuildPublication(NoxMsg& m, const Header& h, const char* user, const char* host,
                      const char* app, uint32_t pid, NoxMsg* records) {
  m.Append("M", NOX_LUME3_PUB_MAGIC);
  if (h.control) m.Append("C", static_cast<uint8_t>(h.control));
  if (h.type != 1) m.Append("T", static_cast<uint8_t>(h.type));
  if (h.status) m.Append("S", static_cast<uint8_t>(h.status));
  if (h.group) m.Append("G", h.group);
  if (h.publisherId) m.Append("U", h.publisherId);
  if (h.attributes) AppendSized(m, "f", h.attributes);
  if (h.dataType) AppendSized(m, "t", h.dataType);
  if (!h.statusText.empty()) m.Append("F", h.statusText.c_str());
  if (!h.routeList.empty())
    m.Append("L", NOXMSG_OPAQUE, static_cast<uint32_t>(h.routeList.size()), h.routeList.data());
  if (h.identity == 1) AppendIdentity(m, user, host, app, pid);
  m.Append("D", records);
}

}  // namespace

// Adds one record: the data as opaque bytes, with ent as the hint part of the same field when both
// its pointer and size are given. With name false the field goes out unnamed, and a record without
// data then adds nothing at all.
void AddSubjectDataToMsg(NoxMsg* msg, const char* subject, void* data, unsigned long size,
                         void* ent, unsigned long entSize, bool name) {
  if (data && size) {
    const char* n = name ? subject : nullptr;
    if (ent && entSize)
      msg->Append(n, NOXMSG_OPAQUE, static_cast<uint32_t>(size), data, NOXMSG_OPAQUE,
                  static_cast<uint32_t>(entSize), ent);
    else
      msg->Append(n, NOXMSG_OPAQUE, static_cast<uint32_t>(size), data);
  } else if (name) {
    // A subject without data still has to appear in the records, so an empty sub-message carries
    // its name. Any ent is left out in this case.
    NoxMsg empty;
    msg->Append(subject, &empty);
  }
}

// Publishes one record, either into the pending batch or at once. The trailing arguments are pairs
// of property code and value, ended by a code of 0. They are all read before anything is sent, so
// an unknown property or a bad value leaves the pending batch as it was.
NoxErr NoxServiceTable::Publish(const char* subject, int type, int status, void* data,
                                unsigned long size, void* ent, unsigned long entSize, void* closure,
                                int code, ...) {
  _NoxServiceTable* t = impl_;
  if (!t) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  int mode = NOX_LUME3_PUBLISH_BATCHED;
  Header h;
  h.type = type;
  h.status = status;
  const char* user = t->userName.c_str();
  const char* host = t->hostName.c_str();
  const char* route = nullptr;
  unsigned routeLength = 0;
  va_list ap;
  va_start(ap, code);
  for (; code != 0; code = va_arg(ap, int)) {
    // Each value is read as an intptr_t whatever its property, so callers must pass numbers at
    // that width too; a plain int is not a matching argument where the two types differ in size.
    intptr_t v = va_arg(ap, intptr_t);
    switch (code) {
      case NOX_PROPERTY_REQUEST_TYPE:
        if (v != NOX_LUME3_PUBLISH_BATCHED && v != NOX_LUME3_PUBLISH_IMMEDIATE) {
          NoxOutput.Err("LUME3: Unsupported request type %d passed to Publish\n",
                        static_cast<int>(v));
          // Every return from inside the loop needs its own va_end, as the language requires one
          // for each va_start.
          va_end(ap);
          return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
        }
        mode = static_cast<int>(v);
        break;
      case NOX_PROPERTY_CONTROL_TYPE:
        if (v < 0 || v > 2) {
          NoxOutput.Err("LUME3: Unsupported control type %d passed to Publish\n",
                        static_cast<int>(v));
          va_end(ap);
          return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
        }
        h.control = static_cast<int>(v);
        break;
      case NOX_PROPERTY_SEND_IDENTITY:
        h.identity = static_cast<uint8_t>(v);
        break;
      case NOX_PROPERTY_GROUP_ID:
        h.group = static_cast<uint16_t>(v);
        break;
      case NOX_PROPERTY_HOSTNAME:
        if (v) host = reinterpret_cast<const char*>(v);
        break;
      case NOX_PROPERTY_USERNAME:
        if (v) user = reinterpret_cast<const char*>(v);
        break;
      case NOX_PROPERTY_PUBLISHER_ID:
        h.publisherId = static_cast<uint32_t>(v);
        break;
      case NOX_PROPERTY_STATUS_TEXT:
        h.statusText = v ? reinterpret_cast<const char*>(v) : "";
        // Status text is limited to 255 characters: a text of 300 loses its last 45.
        if (h.statusText.size() > 255) h.statusText.resize(255);
        break;
      case NOX_PROPERTY_NOT_CACHEABLE:
        if (static_cast<uint8_t>(v))
          h.attributes |= 1;
        else
          h.attributes &= ~1u;
        break;
      case NOX_PROPERTY_DATA_TYPE:
        h.dataType = static_cast<uint32_t>(v);
        break;
      case NOX_PROPERTY_MSG_ROUTE_LIST:
        route = reinterpret_cast<const char*>(v);
        break;
      case NOX_PROPERTY_MSG_ROUTE_LIST_LEN:
        routeLength = static_cast<uint8_t>(v);
        break;
      default:
        NoxOutput.Err("LUME3: Unsupported property %d passed to Publish\n", code);
        va_end(ap);
        return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
    }
  }
  va_end(ap);
  // Pointer and length are separate properties that may come in either order, so they can only be
  // checked against each other after the loop.
  if (routeLength && !route) {
    NoxOutput.Err("LUME3: Incorrect messge route list passed to Publish\n");
    return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  }
  // The route list is copied by length, so it may contain zero bytes, and a pending batch does not
  // depend on the caller's buffer after this call returns.
  if (route && routeLength) h.routeList.assign(route, routeLength);
  _NoxTransportHdl* ph = t->handles[2];
  if (!ph->transport) return Result(NOX_LUME3_ERR_TRANSPORT_INIT);
  if (!subject) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  // The length limit matters only where the subject becomes a field name. That is so for every
  // batched record, but for an immediate one only if the transport wants the subject in the data.
  if ((mode == NOX_LUME3_PUBLISH_BATCHED || ph->transport->RequiresSubjectInData()) &&
      !FitsFieldName(subject))
    return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  // Listening for data-quality messages is put off until the first publication, and happens only
  // if bit 2 of dqaChannel asks for it. Contribute does the same with bit 4 on its own transport
  // handle.
  if (!ph->dqaListening && (t->dqaChannel & 2)) {
    int rc = ph->StartListenDQAs();
    if (rc != 0) return Result(rc);
  }
  if (t->publishEntl) {
    SBECalloutNode c;
    c.subject = subject;
    c.user = user;
    c.host = host;
    c.closure = closure;
    // The entitlement callback is user code and may destroy the table. The token is watched across
    // the call, and once it is dead the error is built directly, without touching t again.
    AliveRef alive(t->token);
    int answer = t->publishEntl(&c, nullptr, t->publishEntlClosure);
    if (!alive.alive()) return NoxErr(NOX_ERR_CLASS_LUME3, NOX_LUME3_ERR_BAD_ARGUMENT);
    // Only an answer of exactly 1 lets the record through; it is refused before it reaches a
    // batch.
    if (answer != 1) return Result(NOX_LUME3_ERR_ENTITLEMENT);
  }
  if (mode == NOX_LUME3_PUBLISH_BATCHED) {
    // The service is the part before the first dot, so "abc.x.y" belongs to "abc"; a subject
    // without a dot is its own service.
    const char* dot = strchr(subject, '.');
    std::string service(subject, dot ? static_cast<size_t>(dot - subject) : strlen(subject));
    if (service.size() > 255) service.resize(255);
    _NoxServiceTable::Pending& p = t->pub;
    // A batch goes out under a single header, so a record may join only if every header value and
    // the service match. After a flush the service is empty, which makes the next record differ
    // and store its header anew.
    if (p.type != h.type || p.status != h.status || p.control != h.control || p.group != h.group ||
        p.identity != h.identity || p.service != service || p.publisherId != h.publisherId ||
        p.attributes != h.attributes || p.dataType != h.dataType || p.statusText != h.statusText ||
        p.routeList != h.routeList) {
      // The flush has to come before the assignments below, because it builds its message from the
      // header still held in p.
      t->FlushPublish();
      p.type = h.type;
      p.status = h.status;
      p.control = h.control;
      p.group = h.group;
      p.identity = h.identity;
      p.service = service;
      p.publisherId = h.publisherId;
      p.attributes = h.attributes;
      p.dataType = h.dataType;
      p.statusText = h.statusText;
      p.routeList = h.routeList;
    }
    AddSubjectDataToMsg(&p.data, subject, data, size, ent, entSize, true);
    p.pending = true;
    // The record stays in the batch until the timer leads to a flush, or until a record with
    // another header or an immediate publication forces one earlier.
    t->AddBatchTimer();
  } else {
    // Records batched earlier go first, so an immediate publication does not overtake them on the
    // wire.
    t->FlushPublish();
    NoxMsg records;
    records.SetInstanceNameSeparator(0);
    AddSubjectDataToMsg(&records, subject, data, size, ent, entSize,
                        ph->transport->RequiresSubjectInData());
    NoxMsg m;
    BuildPublication(m, h, user, host, t->appName.c_str(), static_cast<uint32_t>(t->pid), &records);
    ph->transport->SendData(PublishSubject(subject).c_str(), &m);
  }
  return Result(NOX_LUME3_ERR_NONE);
}

// Sends the pending batch under its stored header and resets the state for the next one. It
// returns early if nothing is pending, so callers need not check. Without a publish transport the
// records are discarded, but the reset still takes place.
void _NoxServiceTable::FlushPublish() {
  Pending& p = pub;
  if (p.service.empty() || !p.pending) return;
  if (handles[2] && handles[2]->transport) {
    Header h;
    h.type = p.type;
    h.status = p.status;
    h.control = p.control;
    h.identity = p.identity;
    h.publisherId = p.publisherId;
    h.attributes = p.attributes;
    h.dataType = p.dataType;
    h.group = p.group;
    h.statusText = p.statusText;
    h.routeList = p.routeList;
    NoxMsg m;
    BuildPublication(m, h, userName.c_str(), hostName.c_str(), appName.c_str(),
                     static_cast<uint32_t>(pid), &p.data);
    // Packing and hex conversion cost time on large batches, so they are done only while this
    // trace is on. If packing yields null, the size is reported as 0.
    if (Lume3TraceOn("MESSAGE_SENT")) {
      const char* packed = m.Packed();
      const uint32_t n = packed ? m.PackSize(nullptr) : 0;
      Lume3Trace("MESSAGE_SENT",
                 "Publish data message\nPublish Subject: %s\nData Size: %d\nData In Hex:\n%s\n",
                 PublishSubject(p.service).c_str(), static_cast<int>(n),
                 NoxLogMsgToHex(packed, n).c_str());
    }
    handles[2]->transport->SendData(PublishSubject(p.service).c_str(), &m);
  }
  // The message object is kept and emptied for the next batch, and its separator is set again
  // after ReUse. The flush in FlushContribution follows the same pattern.
  p.data.ReUse();
  p.data.SetInstanceNameSeparator(0);
  p.pending = false;
  // An empty service marks the batch as closed. The next batched Publish then sees a difference
  // and fills in the whole header, so the defaults set below are not sent by themselves.
  p.service.clear();
  p.statusText.clear();
  p.routeList.clear();
  p.publisherId = p.attributes = p.dataType = 0;
  p.status = p.control = 0;
  p.group = 0;
  p.type = 1;
}

// ---- contribution ---------------------------------------------------------------------

uint32_t _NoxServiceTable::InsertClosure(void* closure) {
  uint32_t index;
  if (!freeClosures.empty()) {
    index = freeClosures.back();
    freeClosures.pop_back();
  } else {
    // The limit of 65535 slots keeps index plus one within the lower 16 bits of the key. Freed
    // slots are used first, so only closures still waiting for a reply count against it.
    if (closures.size() >= 0xFFFF) return 0;
    index = static_cast<uint32_t>(closures.size());
    closures.emplace_back();
  }
  ClosureSlot& s = closures[index];
  s.closure = closure;
  s.used = true;
  return (static_cast<uint32_t>(s.generation) << 16) | (index + 1);
}

// Redeems a key once. The slot's generation moves on when the closure is taken, so a repeated or
// late reply with 0x00030005 fails after the slot has reached generation 4, even if the slot holds
// a new closure by then.
bool _NoxServiceTable::TakeClosure(uint32_t key, void** closure) {
  const uint32_t index = (key & 0xFFFF);
  // An index of 0 is not issued by InsertClosure, and one beyond the table cannot be a key of this
  // table. Both are refused before the slot is read, since the key comes from a received message.
  if (index == 0 || index > closures.size()) return false;
  ClosureSlot& s = closures[index - 1];
  if (!s.used || s.generation != static_cast<uint16_t>(key >> 16)) return false;
  *closure = s.closure;
  s.closure = nullptr;
  s.used = false;
  // The generation skips 0 when it wraps, going from 0xFFFF to 1.
  if (++s.generation == 0) s.generation = 1;
  freeClosures.push_back(index - 1);
  return true;
}

// Queues one contribution in the batch of its service; FlushContribution sends it later. A closure
// is exchanged for a key that goes out as the field's hint, and the reply brings the key back for
// Lume3_ContribSink to redeem.
NoxErr NoxServiceTable::Contribute(const char* subject, void* data, unsigned long size,
                                   void* closure) {
  _NoxServiceTable* t = impl_;
  if (!t || !subject || !FitsFieldName(subject)) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  _NoxTransportHdl* ch = t->handles[3];
  if (!ch->dqaListening && (t->dqaChannel & 4)) {
    int rc = ch->StartListenDQAs();
    if (rc != 0) return Result(rc);
  }
  if (t->contribEntl) {
    SBECalloutNode c;
    c.subject = subject;
    c.user = t->userName.c_str();
    c.host = t->hostName.c_str();
    c.closure = closure;
    AliveRef alive(t->token);
    int answer = t->contribEntl(&c, nullptr, t->contribEntlClosure);
    // As in Publish, the callback may have destroyed the table, so t is not used once the token is
    // dead.
    if (!alive.alive()) return NoxErr(NOX_ERR_CLASS_LUME3, NOX_LUME3_ERR_BAD_ARGUMENT);
    if (answer != 1) return Result(NOX_LUME3_ERR_ENTITLEMENT);
  }
  const char* dot = strchr(subject, '.');
  std::string service(subject, dot ? static_cast<size_t>(dot - subject) : strlen(subject));
  if (service.size() > 255) service.resize(255);
  // Contributions are batched for one service at a time, since the service is part of the subject
  // they are sent on. The old batch has to leave before its service name is replaced.
  if (service != t->contrib.service) {
    t->FlushContribution();
    t->contrib.service = service;
  }
  if (closure) {
    uint32_t key = t->InsertClosure(closure);
    if (key == 0) return Result(NOX_LUME3_ERR_NO_MEMORY);
    char k[4];
    NoxMsg::SetU32(k, key);
    // With null data the size is forced to 0, so the given size is not applied to a null pointer.
    // The four-byte hint is what the reply is matched by; without a closure no hint is sent and
    // the callback gets null.
    t->contrib.data.Append(subject, NOXMSG_OPAQUE, static_cast<uint32_t>(data ? size : 0), data,
                           NOXMSG_OPAQUE, 4, k);
  } else {
    t->contrib.data.Append(subject, NOXMSG_OPAQUE, static_cast<uint32_t>(data ? size : 0), data);
  }
  t->contrib.pending = true;
  t->AddBatchTimer();
  return Result(NOX_LUME3_ERR_NONE);
}

void _NoxServiceTable::FlushContribution() {
  PendingContrib& c = contrib;
  if (c.service.empty() || !c.pending) return;
  if (handles[3] && handles[3]->transport) {
    NoxMsg m;
    m.Append("M", NOX_LUME3_PUB_MAGIC);
    // FlushPublish does not reset pub.identity, so the setting stored by the last batched Publish
    // decides here too.
    if (pub.identity == 1)
      AppendIdentity(m, userName.c_str(), hostName.c_str(), appName.c_str(),
                     static_cast<uint32_t>(pid));
    m.Append("C", &c.data);
    // The service name appears twice: "abc" is sent on "_LUME.CONTRIB.abc.abc".
    std::string subject = "_LUME.CONTRIB." + c.service + "." + c.service;
    if (Lume3TraceOn("MESSAGE_SENT")) {
      const char* packed = m.Packed();
      const uint32_t n = packed ? m.PackSize(nullptr) : 0;
      Lume3Trace("MESSAGE_SENT",
                 "Contrib data message\nContrib Subject: %s\nData Size: %d\nData In Hex:\n%s\n",
                 subject.c_str(), static_cast<int>(n), NoxLogMsgToHex(packed, n).c_str());
    }
    // The table itself is the closure of the request, so replies reach ContribCBHandler with this
    // pointer and are handed on to the owner's sink.
    handles[3]->transport->SendRequest(&contribRequest, subject.c_str(), &m, ContribCBHandler, this,
                                       2);
  }
  c.data.ReUse();
  c.data.SetInstanceNameSeparator(0);
  c.pending = false;
  c.service.clear();
}

void _NoxServiceTable::ContribCBHandler(char*, void* data, unsigned long size, void* closure) {
  _NoxServiceTable* t = static_cast<_NoxServiceTable*>(closure);
  if (t && t->owner) t->owner->Lume3_ContribSink(data, size);
}

// Handles one contribution reply and reports each record in it to the contribution callback. It
// returns -1 for a packet it rejects and 0 otherwise, including when no callback is set.
int NoxServiceTable::Lume3_ContribSink(void* data, unsigned long size) {
  _NoxServiceTable* t = impl_;
  if (!t) return -1;
  if (failSafe_ && validator_) {
    NoxErr v = validator_->ValidateContribReplyMsg(static_cast<char*>(data), size);
    NoxOutput.Out("LUME3 Fail-Safe status: %s\n", v.Print(nullptr, 0));
    // Only a validation error stops the reply; other results are printed and processing goes on.
    if (v.errCode == NOX_LUME3_ERR_VALIDATION_ERROR) return -1;
  }
  NoxMsg msg;
  if (!Lume3UnpackPacket(msg, data, size)) {
    NoxOutput.Err("LUME3: Error on incoming packet: %s\n",
                  NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_NotNoxMsg).Print(nullptr, 0));
    return -1;
  }
  NoxField f;
  uint16_t magic = 0;
  // The magic must be the first field, so a foreign message is turned away before any other field
  // is interpreted.
  if (!f.First(&msg).ok() || !f.Convert(magic).ok() || magic != NOX_LUME3_PUB_MAGIC) {
    if (reportForeignPackets) NoxOutput.Err("LUME3: received non-LUME3 packet\n");
    return -1;
  }
  if (!t->contribCallback) return 0;
  uint8_t status = 0;
  const char* text = nullptr;
  NoxMsg* records = nullptr;
  for (NoxErr e = f.Next(); e.ok(); e = f.Next()) {
    if (!f.name) continue;
    if (strcmp(f.name, "S") == 0) {
      uint8_t v = 0;
      if (f.Convert(v).ok()) status = v;
    } else if (strcmp(f.name, "F") == 0 && f.value.type == NOXMSG_STRING && f.value.data &&
               memchr(f.value.data, 0, f.value.size)) {
      text = f.value.data;
    } else if (strcmp(f.name, "D") == 0 && f.value.type == NOXMSG_MESSAGE && f.value.owned &&
               !records) {
      // The first "D" message is taken over from the field. Clearing the owned flag stops the
      // field from freeing it when the walk moves on; from then on the guard below deletes it.
      records = f.value.val.msg;
      f.value.owned = 0;
    }
  }
  // Deletes the records on every way out, including the early return after a callback has
  // destroyed the table. It is a local object, so it does not need the table for that.
  struct Owned {
    NoxMsg* m;
    ~Owned() { delete m; }
  } owned{records};
  AliveRef alive(t->token);
  _NoxLume3SubUpdate u;
  u.type = NOX_MSG_CONTRIB_REPLY;
  u.status = status;
  u.statusText = text;
  NoxField r;
  // A reply without records still carries a status and perhaps a text, so it is reported once with
  // a null subject and no closure.
  if (!records || !r.First(records).ok()) {
    u.subject = nullptr;
    t->contribCallback(&u, nullptr);
    return 0;
  }
  do {
    u.subject = r.name;
    u.data = nullptr;
    u.dataSize = 0;
    // A string record is passed on as data, while another type is read as the record's status
    // byte.
    if (r.value.type == NOXMSG_STRING) {
      u.data = const_cast<char*>(r.value.data);
      u.dataSize = r.value.size;
    } else {
      uint8_t v = 0;
      if (r.Convert(v).ok()) status = v;
      u.status = status;
    }
    void* closure = nullptr;
    // A hint is expected to be the four-byte key made in Contribute. If it has another size or
    // TakeClosure refuses it, the error is printed and the callback still runs, with a null
    // closure.
    if (r.hint.type != NOXMSG_NODATA) {
      bool found = false;
      if (r.hint.size == 4 && r.hint.data)
        found = t->TakeClosure(NoxMsg::GetU32(r.hint.data), &closure);
      if (!found) NoxOutput.Err("LUME3: Error on contribute closure.\n");
    }
    t->contribCallback(&u, closure);
    if (!alive.alive()) return 0;
  } while (r.Next().ok());
  return 0;
}

// ---- heartbeat ------------------------------------------------------------------------

NoxErr NoxServiceTable::StartDQAHeartbeat(unsigned long publisherId, NoxMsg* data, int status) {
  _NoxServiceTable* t = impl_;
  if (!t) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  if (!t->heartbeat) {
    t->heartbeat = new NoxMsg;
    t->heartbeat->Append("M", NOX_LUME3_PUB_MAGIC);
    t->heartbeat->Append("U", static_cast<uint32_t>(publisherId));
    if (status) t->heartbeat->Append("S", static_cast<uint8_t>(status));
    if (data) t->heartbeat->Append("D", data);
  } else {
    t->heartbeat->Update("U", static_cast<uint32_t>(publisherId));
    if (status) {
      // Update succeeds only if the field is already there, so one that was left out or removed
      // before has to be appended.
      if (!t->heartbeat->Update("S", static_cast<uint8_t>(status)).ok())
        t->heartbeat->Append("S", static_cast<uint8_t>(status));
    } else {
      t->heartbeat->Remove("S");
    }
    if (data) {
      if (!t->heartbeat->Update("D", data).ok()) t->heartbeat->Append("D", data);
    } else {
      t->heartbeat->Remove("D");
    }
  }
  // With the timer running, the changed heartbeat is sent at once and the timer keeps its
  // schedule. Otherwise a timer with no delay is added, and SendDQAHeartbeat sends the first beat
  // from the session and sets the interval.
  if (t->heartbeatTimer) {
    NoxTransport* p = t->handles[2]->transport;
    if (!p)
      NoxOutput.Err("LUME3: Publishing has not been activated.\n");
    else if (p->SendData("_LUME.DQA.DOV.HB", t->heartbeat) != 0)
      NoxOutput.Err("LUME3: Error on Publish. Failed to send DQA heartbeat.");
  } else if (t->Session()) {
    t->Session()->AddTimer(&t->heartbeatTimer, 0, _NoxServiceTable::SendDQAHeartbeat, t);
  }
  return Result(NOX_LUME3_ERR_NONE);
}

// Only the timer is stopped. The message stays, so a later start takes the update branch and then
// adds a new timer.
NoxErr NoxServiceTable::StopDQAHeartbeat() {
  _NoxServiceTable* t = impl_;
  if (!t) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  if (t->heartbeatTimer && t->Session()) t->Session()->RemoveTimer(t->heartbeatTimer);
  t->heartbeatTimer = nullptr;
  return Result(NOX_LUME3_ERR_NONE);
}

void _NoxServiceTable::SendDQAHeartbeat(void* closure, _NoxEventId* id) {
  _NoxServiceTable* t = static_cast<_NoxServiceTable*>(closure);
  NoxTransport* p = t->handles[2]->transport;
  if (!p) {
    NoxOutput.Err("LUME3: Publishing has not been activated.\n");
    // The timer is not set again on this path. Clearing its id lets a later StartDQAHeartbeat add
    // a new one instead of taking the old one for running.
    if (id == t->heartbeatTimer) t->heartbeatTimer = nullptr;
    return;
  }
  if (p->SendData("_LUME.DQA.DOV.HB", t->heartbeat) != 0)
    NoxOutput.Err("LUME3: Error on Publish. Failed to send DQA heartbeat.");
  // The timer is set again only if it is still the current one, so a timer that was stopped or
  // replaced in the meantime ends here.
  if (t->Session() && id == t->heartbeatTimer) t->Session()->ResetTimer(id, t->hbIntervalMs);
}

}  // namespace nox
}  // namespace qmx
