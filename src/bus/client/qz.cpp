// Sending, listening and requests: listen ids, the listen and cancel
// messages, data messages to the daemon and within the session, private
// inboxes, and the fast-producer advisories of a growing send queue.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bus/client/qzsession.h"
#include "busmsg/runtime/NoxPrint.h"

namespace {

const uint32_t kFastProducerPending = 1000;

bool firstTokenIs(const unsigned char* subject, const char* word) {
  const char* t = _qz_subjFindToken(subject, 1);
  return t != nullptr && strcmp(t, word) == 0;
}

qz_ListenRec* newListen(qz_Session* s, const unsigned char* subject, qz_ListenCallback cb,
                        void* closure, int flags) {
  qz_ListenRec* l = static_cast<qz_ListenRec*>(calloc(1, sizeof *l));
  if (l == nullptr) return nullptr;
  l->self = l;
  l->callback = cb;
  l->closure = closure;
  l->flags = flags;
  l->id = _qz_idAlloc(&s->ids, QZ_ID_LISTEN, l);
  if (l->id == 0 || !_qz_subListInsert(s->tree, &l->item, subject, l)) {
    if (l->id) _qz_idFree(&s->ids, l->id);
    free(l);
    return nullptr;
  }
  return l;
}

void freeListen(qz_Session* s, qz_ListenRec* l) {
  _qz_DSZeroByContent(&s->matched, l);
  _qz_subListDeleteItem(&l->item, l);
  l->self = nullptr;
  _qz_idFree(&s->ids, l->id);
  free(l);
}

// The inbox subject of the session's next listen number.
int inboxSubject(qz_Session* s, char* text, size_t size, unsigned char* encoded) {
  snprintf(text, size, "%s.%s.%ld", "_INBOX", s->name, s->nextListen);
  return _qz_subjFromString(encoded, 100, text) > 0;
}

void fastProducer(qz_Session* s, const char* cls) {
  s->advisoryCounter++;
  if (s->advisoryCounter % 100 != 1) return;
  alignas(8) unsigned char msg[256];
  unsigned char subject[500];
  int rc = qzadv_InitPrivateSubj(s, msg, sizeof msg, cls, "SYSTEM", "CLIENT.FASTPRODUCER", nullptr,
                                 subject, sizeof subject);
  if (rc != 0) {
    qmx::nox::NoxOutput.Err("Failed to build fast producer advisory (%s).\n",
                            qzadv_ErrorText(s, rc));
    return;
  }
  rc = _qz_GenerateAdvisoryMessage(s, nullptr, subject, QZMSG_MSG, 0, msg);
  if (rc != 0)
    qmx::nox::NoxOutput.Err("Failed to deliver fast producer adivsory (%s)\n", qz_ErrorText(s, rc));
}

// Encodes a text subject into `buffer` (500 bytes), or takes an encoded one;
// null for a subject that cannot be encoded or read.
const unsigned char* subjectArg(const void* subject, int text, unsigned char* buffer) {
  if (text)
    return _qz_subjFromString(buffer, 500, static_cast<const char*>(subject)) > 0 ? buffer
                                                                                  : nullptr;
  const unsigned char* s = static_cast<const unsigned char*>(subject);
  return _qz_subjValidate(s, _qz_subjLength(s)) && _qz_subjNumTokens(s) > 0 ? s : nullptr;
}

uint32_t measuredSize(int type, uint32_t size, const void* data, bool* ok) {
  *ok = true;
  if (data == nullptr) {
    *ok = type == QZMSG_NONE;
    return 0;
  }
  if (size != 0) return size;
  uint32_t own;
  switch (type) {
    case QZMSG_MSG:
      if (_qzmsg_checkHeader(data, &own) != 0) *ok = false;
      return own;
    case QZMSG_STRING:
      return static_cast<uint32_t>(strlen(static_cast<const char*>(data)) + 1);
    case QZMSG_ENCRYPTED:
      if (qzmsg_CryptLength(nullptr, data, &own) != 0) *ok = false;
      return own;
    case QZMSG_NONE:
      return 0;
    default:
      *ok = false;
      return 0;
  }
}

int sendData(qz_Session* s, const void* subject, const char* reply, int type, uint32_t size,
             const void* data, int text) {
  if (subject == nullptr) return QZ_BAD_ARGUMENT;
  if (!_qz_SessionUsable(s)) return QZ_BAD_SESSION;
  if (s->link == nullptr) return QZ_NOT_CONNECTED;
  unsigned char buffer[500];
  const unsigned char* subj = subjectArg(subject, text, buffer);
  if (subj == nullptr || _qz_subjIsReserved(subj)) return QZ_BAD_SUBJECT;
  qzmb* m = _qz_BuildDataMessage(s, reply, subj, "D", type, size, data);
  if (m == nullptr) return QZ_NO_MEMORY;
  int rc = _qz_RunBeforeSendHooks(s, m);
  if (rc == 0) rc = _qz_SendToDaemon(s, subj, m);
  _qzmb_Release(m);
  return rc;
}

}  // namespace

qz_ListenRec* _qz_listenRecord(qz_SessionHandle s, qz_ListenId id) {
  if (s == nullptr) return nullptr;
  return static_cast<qz_ListenRec*>(
      _qz_idLookup(&s->ids, QZ_ID_LISTEN, reinterpret_cast<uintptr_t>(id)));
}

int _qz_PrepareMessage(qz_SessionHandle s, void* buffer, uint32_t capacity, const char* reply,
                       const unsigned char* subject, const char* mtype, int type, uint32_t size,
                       const void* data) {
  int rc = qzmsg_Init(s, buffer, capacity);
  if (rc == 0) rc = qzmsg_Append(s, buffer, capacity, "mtype", QZMSG_STRING, 0, mtype);
  if (rc == 0) rc = qzmsg_Append(s, buffer, capacity, "sub", QZMSG_SUBJECT, 0, subject);
  if (rc == 0 && reply != nullptr)
    rc = qzmsg_Append(s, buffer, capacity, "return", QZMSG_STRING, 0, reply);
  if (rc == 0 && type != QZMSG_NONE)
    rc = qzmsg_Append(s, buffer, capacity, "data", type, size, data);
  return rc;
}

qzmb* _qz_BuildDataMessage(qz_SessionHandle s, const char* reply, const unsigned char* subject,
                           const char* mtype, int type, uint32_t size, const void* data) {
  bool ok;
  size = measuredSize(type, size, data, &ok);
  if (!ok || subject == nullptr) return nullptr;
  uint64_t capacity =
      strlen(mtype) + 1 + _qz_subjLength(subject) + static_cast<uint64_t>(size) + 63;
  if (reply != nullptr) capacity += strlen(reply) + 16;
  if (capacity > QZ_IPQ_SEGMENT_SIZE) return nullptr;
  qzmb* m = _qzmb_Alloc(s, static_cast<uint32_t>(capacity));
  if (m == nullptr) return nullptr;
  if (_qz_PrepareMessage(s, m->data, m->size, reply, subject, mtype, type, size, data) != 0) {
    _qzmb_Release(m);
    return nullptr;
  }
  m->size = qz_get_u32(m->data);  // the message's own length is what goes out
  return m;
}

int _qz_SendToDaemon(qz_SessionHandle s, const unsigned char*, qzmb* m) {
  if (m == nullptr) return QZ_NO_MEMORY;
  if (s->link == nullptr) return QZ_NOT_CONNECTED;
  qz_Ipq* link = s->link;
  if (!_qz_ipqEnqueue(link, m, 0)) {
    switch (_qz_ipqState(link)) {
      case QZ_IPQ_NO_MEMORY:
        return QZ_NO_MEMORY;
      case QZ_IPQ_PEER_GONE:
        _qz_DaemonEofCallback(link, s);
        return QZ_NOT_CONNECTED;
      case QZ_IPQ_LIMIT:
        fastProducer(s, "ERROR");
        break;
      default:
        break;
    }
  }
  if (s->link != nullptr && _qz_ipqPendingMessages(s->link) >= kFastProducerPending)
    fastProducer(s, "WARN");
  return 0;
}

int _qz_SendListenMessage(qz_SessionHandle s, qz_ListenRec* l, const unsigned char* subject,
                          const char* kind) {
  alignas(8) unsigned char area[1000];
  qzmsg_Init(s, area, sizeof area);
  qzmsg_Append(s, area, sizeof area, "mtype", QZMSG_STRING, 0, kind);
  qzmsg_Append(s, area, sizeof area, "sub", QZMSG_SUBJECT, 0, subject);
  if (strcmp(kind, "L") == 0 && l != nullptr && l->inbox != nullptr && l->inbox->self == l->inbox) {
    char text[500];
    if (_qz_subListSubjectString(&l->inbox->item, text, sizeof text, '.') > 0)
      qzmsg_Append(s, area, sizeof area, "return", QZMSG_STRING, 0, text);
  }
  uint32_t length;
  if (qzmsg_Length(s, area, &length) != 0) return QZ_BAD_ARGUMENT;
  qzmb* m = _qzmb_Alloc(s, length);
  if (m == nullptr) return QZ_NO_MEMORY;
  memcpy(m->data, area, length);
  int rc = strcmp(kind, "L") == 0 ? _qz_RunBeforeListenStartHooks(s, m) : 0;
  if (rc == 0) rc = s->link != nullptr ? _qz_SendToDaemon(s, subject, m) : QZ_NOT_CONNECTED;
  _qzmb_Release(m);
  return rc;
}

int qzs_ListenInbox(qz_SessionHandle s, qz_ListenId* id, void* name, uint32_t nameSize,
                    qz_ListenCallback cb, void* closure, int text) {
  if (!_qz_SessionUsable(s)) return QZ_BAD_SESSION;
  if (id == nullptr || cb == nullptr) return QZ_BAD_ARGUMENT;
  char inboxText[600];
  unsigned char encoded[100];
  if (!inboxSubject(s, inboxText, sizeof inboxText, encoded)) return QZ_BAD_SUBJECT;
  if (name != nullptr) {
    size_t need = text ? strlen(inboxText) + 1 : _qz_subjLength(encoded);
    if (need > nameSize) return QZ_BAD_ARGUMENT;
    memcpy(name, text ? static_cast<const void*>(inboxText) : encoded, need);
  }
  qz_ListenRec* l =
      newListen(s, encoded, cb, closure, QZ_LISTEN_NO_INBOX | (text ? QZ_LISTEN_TEXT : 0));
  if (l == nullptr) return QZ_NO_MEMORY;
  s->nextListen++;
  *id = reinterpret_cast<qz_ListenId>(l->id);
  return 0;
}

int qzs_ListenSubject(qz_SessionHandle s, qz_ListenId* id, const unsigned char* subject,
                      qz_ListenCallback cb, void* closure, int text) {
  if (subject == nullptr || id == nullptr || cb == nullptr) return QZ_BAD_ARGUMENT;
  if (!_qz_SessionUsable(s)) return QZ_BAD_SESSION;
  if (!_qz_subjValidate(subject, _qz_subjLength(subject)) || _qz_subjNumTokens(subject) == 0)
    return QZ_BAD_SUBJECT;
  bool inbox = firstTokenIs(subject, "_INBOX");
  bool system = firstTokenIs(subject, "_QZ");
  int flags = (inbox || system ? QZ_LISTEN_NO_INBOX : 0) | (text ? QZ_LISTEN_TEXT : 0);
  qz_ListenRec* l = newListen(s, subject, cb, closure, flags);
  if (l == nullptr) return QZ_NO_MEMORY;
  if (!(flags & QZ_LISTEN_NO_INBOX)) {
    qz_ListenId inboxId;
    int rc = qzs_ListenInbox(s, &inboxId, nullptr, 0, cb, closure, text);
    if (rc != 0) {
      freeListen(s, l);
      return rc;
    }
    l->inbox = _qz_listenRecord(s, inboxId);
  }
  s->nextListen++;
  *id = reinterpret_cast<qz_ListenId>(l->id);
  if (inbox || s->link == nullptr) return 0;
  return _qz_SendListenMessage(s, l, subject, "L");
}

int qz_Close(qz_SessionHandle s, qz_ListenId id) {
  if (id == nullptr) return QZ_BAD_LISTEN_ID;
  if (!_qz_SessionUsable(s)) return QZ_BAD_SESSION;
  qz_DeliveryGuard guard(s);
  qz_ListenRec* l = _qz_listenRecord(s, id);
  if (l == nullptr || l->self != l) return QZ_BAD_LISTEN_ID;
  if (s->control == l) s->control = nullptr;
  _qz_DSZeroByContent(&s->matched, l);
  if (l->inbox != nullptr && l->inbox->self == l->inbox) freeListen(s, l->inbox);
  unsigned char subject[600];
  int have = _qz_subListSubject(&l->item, subject, sizeof subject) > 0;
  freeListen(s, l);
  if (have && !firstTokenIs(subject, "_INBOX") && s->link != nullptr)
    _qz_SendListenMessage(s, nullptr, subject, "C");
  return 0;
}

int qzs_Send(qz_SessionHandle s, const void* subject, int type, uint32_t size, const void* data,
             int text) {
  return sendData(s, subject, nullptr, type, size, data, text);
}

int qzs_SendWithReply(qz_SessionHandle s, const void* subject, const char* reply, int type,
                      uint32_t size, const void* data, int text) {
  return sendData(s, subject, reply, type, size, data, text);
}

int qzs_Rpc(qz_SessionHandle s, qz_ListenId* id, const void* subject, int type, uint32_t size,
            const void* data, qz_ListenCallback cb, void* closure, int text) {
  if (subject == nullptr || id == nullptr || cb == nullptr) return QZ_BAD_ARGUMENT;
  if (!_qz_SessionUsable(s)) return QZ_BAD_SESSION;
  if (s->link == nullptr) return QZ_NOT_CONNECTED;
  char inboxText[600];
  unsigned char encoded[100];
  if (!inboxSubject(s, inboxText, sizeof inboxText, encoded)) return QZ_BAD_SUBJECT;
  if (strlen(inboxText) + 1 > 500) return QZ_BAD_ARGUMENT;
  qz_ListenRec* l =
      newListen(s, encoded, cb, closure, QZ_LISTEN_NO_INBOX | (text ? QZ_LISTEN_TEXT : 0));
  if (l == nullptr) return QZ_NO_MEMORY;
  s->nextListen++;
  *id = reinterpret_cast<qz_ListenId>(l->id);
  // A failed send leaves the reply listen with the caller, who closes it.
  return sendData(s, subject, inboxText, type, size, data, text);
}

int qz_SendWithinSession(qz_SessionHandle s, const char* subject, const char* reply, int type,
                         uint32_t size, const void* data) {
  if (!_qz_SessionUsable(s)) return QZ_BAD_SESSION;
  if (subject == nullptr) return QZ_BAD_ARGUMENT;
  qz_DeliveryGuard guard(s);
  unsigned char encoded[500];
  if (_qz_subjFromString(encoded, sizeof encoded, subject) <= 0 || _qz_subjIsReserved(encoded))
    return QZ_BAD_SUBJECT;
  qzmb* m = _qz_BuildDataMessage(s, reply, encoded, "D", type, size, data);
  if (m == nullptr) return QZ_NO_MEMORY;
  _qz_ProcessMessageFromDaemon(s, nullptr, m);
  _qzmb_Release(m);
  return 0;
}

// ---- public entry points (text subjects) ------------------------------------------------

int qz_ListenInbox(qz_SessionHandle s, qz_ListenId* id, char* inbox, uint32_t inboxSize,
                   qz_ListenCallback cb, void* closure) {
  return qzs_ListenInbox(s, id, inbox, inboxSize, cb, closure, 1);
}

int qz_ListenSubject(qz_SessionHandle s, qz_ListenId* id, const char* subject, qz_ListenCallback cb,
                     void* closure) {
  if (subject == nullptr || s == nullptr) return QZ_BAD_ARGUMENT;
  if (s->terminated) return QZ_BAD_SESSION;
  qz_DeliveryGuard guard(s);
  unsigned char encoded[500];
  if (_qz_subjFromString(encoded, sizeof encoded, subject) <= 0) return QZ_BAD_SUBJECT;
  if (firstTokenIs(encoded, "_INBOX")) return QZ_BAD_SUBJECT;
  return qzs_ListenSubject(s, id, encoded, cb, closure, 1);
}

int qz_Send(qz_SessionHandle s, const char* subject, int type, uint32_t size, const void* data) {
  if (s != nullptr && s->terminated) return QZ_BAD_SESSION;
  qz_DeliveryGuard guard(s);
  return qzs_Send(s, subject, type, size, data, 1);
}

int qz_SendWithReply(qz_SessionHandle s, const char* subject, const char* reply, int type,
                     uint32_t size, const void* data) {
  if (s != nullptr && s->terminated) return QZ_BAD_SESSION;
  qz_DeliveryGuard guard(s);
  return qzs_SendWithReply(s, subject, reply, type, size, data, 1);
}

int qz_Rpc(qz_SessionHandle s, qz_ListenId* id, const char* subject, int type, uint32_t size,
           const void* data, qz_ListenCallback cb, void* closure) {
  if (s != nullptr && s->terminated) return QZ_BAD_SESSION;
  qz_DeliveryGuard guard(s);
  return qzs_Rpc(s, id, subject, type, size, data, cb, closure, 1);
}

// ---- inbox to listener subject ------------------------------------------------------------

namespace {
void* firstItem(void*, void* item) { return item; }
struct OwnerCtx {
  qz_ListenRec* inbox;
};
void* ownerOf(void* closure, void* item) {
  qz_ListenRec* l = static_cast<qz_ListenRec*>(item);
  return l != nullptr && l->inbox == static_cast<OwnerCtx*>(closure)->inbox ? l : nullptr;
}
}  // namespace

int qz_InboxToRealSubject(qz_SessionHandle s, const unsigned char* inbox, unsigned char* buf,
                          int capacity) {
  if (!_qz_SessionUsable(s)) return QZ_BAD_SESSION;
  if (inbox == nullptr || buf == nullptr) return QZ_BAD_ARGUMENT;
  if (!_qz_subjValidate(inbox, _qz_subjLength(inbox)) || !firstTokenIs(inbox, "_INBOX"))
    return QZ_BAD_SUBJECT;
  qz_ListenRec* item =
      static_cast<qz_ListenRec*>(_qz_subListFind(s->tree, inbox, firstItem, nullptr, nullptr));
  if (item == nullptr) return QZ_BAD_SUBJECT;
  OwnerCtx c = {item};
  qz_ListenRec* owner =
      static_cast<qz_ListenRec*>(_qz_subListFind(s->tree, nullptr, ownerOf, &c, nullptr));
  if (owner == nullptr) return QZ_BAD_SUBJECT;
  return _qz_subListSubject(&owner->item, buf, capacity) < 0 ? QZ_BAD_SUBJECT : 0;
}
