// Incoming LUME3 data packets: replies to the table's requests and
// broadcasts on its subjects' listens go through one sink, which checks the
// packet against the bytes received, reads its header, and hands each record
// to its subject node after applying it to the cache.
#include <cstring>

#include "bus/cache/NoxCache.h"
#include "bus/lume3/Lume3Internal.h"
#include "bus/lume3/Lume3Validator.h"
#include "bus/lume3/NoxSubject.h"
#include "busmsg/msg/NoxRecStatuses.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace {

// The packet's one-byte value: its only byte, or its second of two.
uint8_t OneByte(const NoxField& f) {
  if (!f.value.data || f.value.size == 0) return 0;
  return static_cast<uint8_t>(f.value.size == 2 ? f.value.data[1] : f.value.data[0]);
}

// A string field's text when it is terminated inside the field.
const char* Text(const NoxField& f) {
  if (f.value.type != NOXMSG_STRING || !f.value.data) return nullptr;
  if (f.value.size == 0 || !memchr(f.value.data, 0, f.value.size)) return nullptr;
  return f.value.data;
}

}  // namespace

// Checks the native frame of a received packet against the bytes that
// arrived and unpacks it; false (after a line) when it is not usable.
bool Lume3UnpackPacket(NoxMsg& msg, void* data, unsigned long size) {
  if (!data) {
    NoxOutput.Err("Null NoxMsg msg data\n");
    return false;
  }
  const char* p = static_cast<const char*>(data);
  if (size < NOXMSG_HEADER_SIZE) {
    NoxOutput.Err("LUME3: Packet of %lu bytes is shorter than its header\n", size);
    return false;
  }
  const uint32_t magic = NoxMsg::GetU32(p);
  if (magic != NOXMSG_MAGIC) {
    NoxOutput.Err("Invalid NoxMsg message magic 0x%x\n", magic);
    return false;
  }
  if (static_cast<uint8_t>(p[4]) > 2) {
    NoxOutput.Err("Invalid NoxMsg message version %d\n", static_cast<uint8_t>(p[4]));
    return false;
  }
  const uint32_t length = NoxMsg::GetU32(p + 5);
  if (length > size - NOXMSG_HEADER_SIZE) {
    NoxOutput.Err("LUME3: Packet length %u exceeds the %lu bytes received\n", length, size);
    return false;
  }
  msg.given_length = NOXMSG_HEADER_SIZE + length;
  NoxErr e = msg.UnPack(nullptr, nullptr, static_cast<char*>(data));
  if (!e.ok()) {
    NoxOutput.Err("Could not get next field %d\n", e.errCode);
    return false;
  }
  return true;
}

int NoxServiceTable::Lume3_PacketSink(void* data, unsigned long size, bool broadcast,
                                      const char* subject, void* nodeArg) {
  _NoxServiceTable* t = impl_;
  if (!t) return -1;
  NoxSubjectNode* given = static_cast<NoxSubjectNode*>(nodeArg);
  const bool group = given && given->Has(NoxSubjectNode::kGroup);
  if (failSafe_ && validator_) {
    NoxErr v = group ? validator_->ValidateGroupMsg(static_cast<char*>(data), size)
                     : validator_->ValidatePubMsg(static_cast<char*>(data), size);
    NoxOutput.Err("LUME3 Fail-Safe status: %s\n", v.Print(nullptr, 0));
    if (v.errCode == NOX_LUME3_ERR_VALIDATION_ERROR) return -1;
  }
  NoxMsg msg;
  if (!Lume3UnpackPacket(msg, data, size)) return -1;
  NoxField f;
  // The records are viewed where they lie, by a message on the stack: no
  // message is made on the heap per packet.
  f.nested_view = 1;
  NoxMsg recordsView;
  NoxErr e = f.First(&msg);
  if (!e.ok() || f.value.type != NOXMSG_UINT) {
    NoxOutput.Err("Could not get NoxMsg magic value %d\n", e.errCode);
    return -1;
  }
  if (f.value.size != 2) {
    NoxOutput.Err("Wrong size NoxMsg magic value %d\n", static_cast<int>(f.value.size));
    return -1;
  }
  const uint16_t magic = NoxMsg::GetU16(f.value.data);
  if (magic != NOX_LUME3_PUB_MAGIC) {
    if (reportForeignPackets) NoxOutput.Err("LUME3: received non-LUME3 packet 0x%x\n", magic);
    return -1;
  }
  if (group) {
    given->service->GroupCallback(&msg, subject, data, size);
    return 0;
  }

  uint8_t indicator = 1, type = NOX_MSG_UPDATE, status = 0, expire = 0, routeLength = 0;
  bool hasGroup = false;
  uint16_t groupId = 0;
  uint32_t publisher = 0, attributes = 0, dataType = 0;
  const char* statusText = nullptr;
  const char* wSubject = nullptr;
  void* route = nullptr;
  NoxMsg* records = nullptr;
  NoxMsg* recordsHeld = nullptr;  // records this call deletes
  for (e = f.Next(); e.ok(); e = f.Next()) {
    if (!f.name || !f.name[0]) continue;
    const bool isUint = f.value.type == NOXMSG_UINT && f.value.data && f.value.size > 0;
    switch (f.name[0]) {
      case 'D':
        if (f.value.type != NOXMSG_MESSAGE) {
          NoxOutput.Err("Data section type is not NOXMESSAGE %d\n", f.value.type);
          return -1;
        }
        if (records) break;
        if (f.value.val.msg == nullptr) {
          if (recordsView.UnPack(&f, &f.value, const_cast<char*>(f.value.data)).ok())
            records = &recordsView;
        } else if (f.value.owned) {
          // A format whose walker makes the nested message itself.
          records = f.value.val.msg;
          recordsHeld = records;
          f.value.owned = 0;  // the records outlive the field cursor
        }
        break;
      case 'E':
        expire = isUint ? OneByte(f) : 0;
        break;
      case 'F':
        statusText = Text(f);
        break;
      case 'G':
        if (!isUint || f.value.size != 2) {
          NoxOutput.Err("Bad group id\n");
          delete recordsHeld;
          return -1;
        }
        groupId = NoxMsg::GetU16(f.value.data);
        hasGroup = true;
        break;
      case 'I':
        if (isUint) {
          indicator = OneByte(f);
        } else {
          NoxOutput.Err("Bad indicator\n");
          indicator = 0;
        }
        break;
      case 'L':
        route = const_cast<char*>(f.value.data);
        routeLength = static_cast<uint8_t>(f.value.size);
        break;
      case 'S':
        status = isUint ? OneByte(f) : 0;
        break;
      case 'T':
        type = isUint ? OneByte(f) : NOX_MSG_UPDATE;
        break;
      case 'U':
        publisher = isUint && f.value.size == 4 ? NoxMsg::GetU32(f.value.data) : 0;
        break;
      case 'W':
        wSubject = Text(f);
        break;
      case 'f':
        attributes = isUint && f.value.size == 1 ? OneByte(f) : 0;
        break;
      case 't':
        if (isUint && f.value.size == 1)
          dataType = static_cast<uint8_t>(f.value.data[0]);
        else if (isUint && f.value.size == 2)
          dataType = NoxMsg::GetU16(f.value.data);
        else if (isUint && f.value.size == 4)
          dataType = NoxMsg::GetU32(f.value.data);
        else
          dataType = 0;
        break;
      default:
        break;
    }
  }
  struct Owned {
    NoxMsg* m;
    ~Owned() { delete m; }
  } ownedRecords{recordsHeld};
  if (e.errCode != NoxMsg_FirstNext) {
    NoxOutput.Err("Could not get next field %d\n", e.errCode);
    return -1;
  }
  if (!broadcast) indicator |= LUME3_IND_IMAGE;
  // A sign of life of its publisher; a return it brings is reported from
  // the watch's timer, after this packet.
  t->HeardFrom(publisher, true);

  NoxField rec;
  bool haveRecord = records && rec.First(records).ok();
  if (records && !haveRecord && rec.error.errCode != NoxMsg_FirstNext) {
    NoxOutput.Err("Could not get next field %d\n", rec.error.errCode);
    return -1;
  }
  AliveRef alive(t->token);
  bool once = !haveRecord;
  while (haveRecord || once) {
    void* recData = nullptr;
    unsigned long recSize = 0;
    void* entData = nullptr;
    unsigned long entSize = 0;
    const char* recName = nullptr;
    if (haveRecord) {
      recData = const_cast<char*>(rec.value.data);
      recSize = rec.value.size;
      if (rec.value.type == NOXMSG_MESSAGE) recData = nullptr, recSize = 0;
      if (rec.hint.type != NOXMSG_NODATA) {
        entData = const_cast<char*>(rec.hint.data);
        entSize = rec.hint.size;
      }
      recName = rec.name;
    }
    const char* subj = wSubject ? wSubject : subject ? subject : recName;
    if (!subj) return 0;
    NoxSubjectNode* node = nullptr;
    uint8_t recordStatus = status;  // what this record carries to the subscribers
    if (given && given->Has(NoxSubjectNode::kIsWildcard)) {
      if (NoxSubject::WildcardMatch2(subj, given->Subject()) == 0) node = given;
    } else if (given && given->Has(NoxSubjectNode::kIndexed) && given->Subject() &&
               strcmp(given->Subject(), subj) == 0) {
      // The packet came on the listen of the node the index holds for its
      // subject: the look-up would find that node.
      node = given;
    } else {
      node = t->FindNode(subj);
    }
    // One stream per subject: the subject's record of its publishers
    // decides on a packet of a publisher the node does not follow, a drop,
    // a refusal (a status of the table's refusal column, on a packet of any
    // type), or while it is unsettled; the followed publisher's other
    // records go their way.
    if (node && publisher && !node->Has(NoxSubjectNode::kIsWildcard) &&
        (publisher != node->dovId || node->Has(NoxSubjectNode::kUnsettled) ||
         type == NOX_MSG_DROP || Nox_RecStatusIsRefusal(status))) {
      NodeWatch nodeAlive(node);
      const bool deliver =
          t->OnPacket(node, publisher, type, status, hasGroup ? groupId : -1, &recordStatus);
      if (!alive.alive()) return 0;
      if (!deliver || !nodeAlive.alive()) node = nullptr;
    }
    if (node) {
      if (publisher && node->Has(NoxSubjectNode::kIsWildcard)) node->dovId = publisher;
      if (hasGroup) node->groupId = groupId;
      if (type == NOX_MSG_RENAME && !node->Has(NoxSubjectNode::kNoListen)) {
        std::string newSubject;
        if (recData)
          newSubject.assign(static_cast<char*>(recData),
                            strnlen(static_cast<char*>(recData), recSize));
        NodeWatch nodeAlive(node);
        lastResult_ = node->Rename(newSubject.c_str(), status, data, size);
        if (alive.alive() && nodeAlive.alive() && !node->HasSubscribers() &&
            !(node->service->flags & NoxService::kWalking))
          delete node;
      } else {
        if (broadcast && (indicator & LUME3_IND_IMAGE) && !node->Has(NoxSubjectNode::kIsWildcard))
          node->ResyncSubject();
        bool cached = false;
        if (node->Has(NoxSubjectNode::kCacheEnabled) && recData && recSize && t->cache) {
          NoxMsg m;
          if (m.UnPackReceived(static_cast<char*>(recData), recSize).ok()) {
            const bool image = (indicator & LUME3_IND_IMAGE) != 0;
            NoxCacheMsg cm;
            if (image ||
                (!node->Has(NoxSubjectNode::kIsCached) && !node->Has(NoxSubjectNode::kQuery))) {
              NoxErr found = t->cache->Find(subj, &cm);
              if (!node->Has(NoxSubjectNode::kQuery) || found.errCode != 0) {
                NoxErr r = t->cache->Insert(subj, &m, &cm);
                if (r.errCode == 0 || r.errCode == 4 || r.errCode == 5) {
                  if (image) node->flags |= NoxSubjectNode::kIsCached;
                  cached = true;
                }
              }
            } else if (node->Has(NoxSubjectNode::kIsCached)) {
              if (t->cache->Find(subj, &cm).ok()) {
                NoxErr r = cm.Update(&m, nullptr);
                cached = r.errCode == 0 || r.errCode == 4 || r.errCode == 5;
              }
            }
          }
        }
        if (expire) node->SetExpireTime(expire);
        if (Lume3TraceOn("MESSAGE_RECEIVED")) {
          if (recData)
            Lume3Trace("MESSAGE_RECEIVED",
                       "Message received\nSubject: %s, Msg Status: %s, Msg Type: %s, Data Size: "
                       "%d\nData In Hex:\n%s\n",
                       subj, Nox_RecStatusString(status), Nox_MsgTypeString(type),
                       static_cast<int>(recSize), NoxLogMsgToHex(recData, recSize).c_str());
          else
            Lume3Trace("MESSAGE_RECEIVED",
                       "Message received\nSubject: %s, Msg Status: %s, Msg Type: %s\n", subj,
                       Nox_RecStatusString(status), Nox_MsgTypeString(type));
          if (entData)
            Lume3Trace("MESSAGE_RECEIVED",
                       "Entitlement message received\nData Size: %d\nData In Hex:\n%s\n",
                       static_cast<int>(entSize), NoxLogMsgToHex(entData, entSize).c_str());
        }
        node->DataUpdate(subj, indicator, type, recordStatus, attributes, recData, recSize,
                         statusText, dataType, entData, entSize, data, size, cached, routeLength,
                         route);
      }
    }
    if (!alive.alive()) return 0;
    once = false;
    haveRecord = haveRecord && rec.Next().ok();
  }
  return 0;
}

void _NoxServiceTable::PtpPacketHandler(char*, void* data, unsigned long size, void* closure) {
  _NoxServiceTable* t = static_cast<_NoxServiceTable*>(closure);
  if (t && t->owner) t->owner->Lume3_PacketSink(data, size, false, nullptr, nullptr);
}

void _NoxServiceTable::BCPacketHandler(char* subject, void* data, unsigned long size,
                                       void* closure) {
  NoxSubjectNode* node = static_cast<NoxSubjectNode*>(closure);
  NoxServiceTable* table = node ? node->GetServiceTable() : nullptr;
  if (table) table->Lume3_PacketSink(data, size, true, subject, node);
}

}  // namespace nox
}  // namespace qmx
