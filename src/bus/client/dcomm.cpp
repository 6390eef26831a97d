// Delivery of messages to the session's listeners: a per-session queue that
// turns deliveries made from inside callbacks into later turns of the running
// delivery, matching by subject kind, hooks, and the report of warnings and
// errors that no listener took.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bus/client/qzsession.h"
#include "busmsg/runtime/NoxPrint.h"

namespace {

void addMatched(void* closure, void* item) {
  qz_ListenRec* l = static_cast<qz_ListenRec*>(item);
  if (l != nullptr && l->self == l) _qz_DSAdd(static_cast<qz_DS*>(closure), l);
}

void* addMatchedFind(void* closure, void* item) {
  addMatched(closure, item);
  return nullptr;
}

struct WcCtx {
  qz_DS* set;
  bool publishedUnderQz;
};

// Publishing to a wildcard subject: never an inbox listen, and a "_QZ"
// listen only when the published subject is under "_QZ" too.
void* distributeCallbackWC(void* closure, void* item) {
  WcCtx* c = static_cast<WcCtx*>(closure);
  qz_ListenRec* l = static_cast<qz_ListenRec*>(item);
  if (l == nullptr || l->self != l) return nullptr;
  unsigned char subject[600];
  if (_qz_subListSubject(&l->item, subject, sizeof subject) < 0) return nullptr;
  const char* first = _qz_subjFindToken(subject, 1);
  if (first != nullptr && strcmp(first, "_INBOX") == 0) return nullptr;
  if (first != nullptr && strcmp(first, "_QZ") == 0 && !c->publishedUnderQz) return nullptr;
  _qz_DSAdd(c->set, l);
  return nullptr;
}

bool isWarnOrError(const unsigned char* subject) {
  if (_qz_subjNumTokens(subject) <= 1) return false;
  const char* t1 = _qz_subjFindToken(subject, 1);
  const char* t2 = _qz_subjFindToken(subject, 2);
  return strcmp(t1, "_QZ") == 0 && (strcmp(t2, "WARN") == 0 || strcmp(t2, "ERROR") == 0);
}

// Through the bus runtime's output, which a host process sends to its log.
void reportUnhandled(qz_Session* s, const void* message) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out != nullptr) {
    qzmsg_Print(s, message, out);
    fclose(out);
  }
  qmx::nox::NoxOutput.Err("Assemblage Error Not Handled by User Program:\n%s\n",
                          text != nullptr ? text : "");
  free(text);
}

// The encoded subject of a received message, checked against its field.
const unsigned char* subjectOf(qz_Session* s, const void* message) {
  int type;
  uint32_t size;
  const void* data;
  if (qzmsg_FindField(message, "sub", &type, &size, &data) != 0) return nullptr;
  if (type != QZMSG_SUBJECT || size == 0) return nullptr;
  (void)s;
  const unsigned char* subj = static_cast<const unsigned char*>(data);
  if (!_qz_subjValidate(subj, size) || _qz_subjNumTokens(subj) == 0) return nullptr;
  return subj;
}

// A received message is whole: its magic, and a size word within its buffer.
bool wellFormed(const qzmb* m) {
  uint32_t size;
  return m != nullptr && m->size >= QZMSG_HEADER_SIZE && _qzmsg_checkHeader(m->data, &size) == 0 &&
         size <= m->size;
}

int distributeOutOfMemory(qz_Session* s) {
  qz_DS* hooks = s->hooks[QZ_HOOK_BEFORE_DELIVERY];
  s->hooks[QZ_HOOK_BEFORE_DELIVERY] = nullptr;
  s->oomDelivering = 1;
  int calls = 0;
  const unsigned char* subject = subjectOf(s, s->oomAdvisory->data);
  if (subject != nullptr) calls = Distribute(s, subject, s->oomAdvisory);
  s->oomDelivering = 0;
  if (calls == 0 && !s->terminated) reportUnhandled(s, s->oomAdvisory->data);
  if (s->hooks[QZ_HOOK_BEFORE_DELIVERY] == nullptr) s->hooks[QZ_HOOK_BEFORE_DELIVERY] = hooks;
  return calls;
}

// The advisories that ran out of memory during a delivery, once it ended;
// several are one advisory.
void deliverPendingOutOfMemory(qz_Session* s) {
  while (s->oomPending && !s->terminated) {
    s->oomPending = 0;
    distributeOutOfMemory(s);
  }
}

}  // namespace

int Distribute(qz_SessionHandle s, const unsigned char* subject, qzmb* message) {
  if (s == nullptr) return 0;
  s->matched.count = 0;
  const char* first = _qz_subjFindToken(subject, 1);
  if (first != nullptr && strcmp(first, "_INBOX") == 0) {
    _qz_subListFind(s->tree, subject, addMatchedFind, &s->matched, nullptr);
  } else if (_qz_subjHasWildCards(subject)) {
    WcCtx c = {&s->matched, first != nullptr && strcmp(first, "_QZ") == 0};
    _qz_subListFindWC(s->tree, subject, distributeCallbackWC, &c, nullptr);
  } else {
    _qz_subListMatch(s->tree, subject, addMatched, &s->matched);
  }
  if (s->matched.count == 0) return 0;
  if (_qz_RunBeforeDeliveryHooks(s, message) != 0 || s->terminated) {
    s->matched.count = 0;
    return 0;
  }
  // A hook may have replaced the buffer's contents: read everything again.
  if (!wellFormed(message)) {
    s->matched.count = 0;
    return 0;
  }
  const unsigned char* subj = subjectOf(s, message->data);
  if (subj == nullptr) {
    s->matched.count = 0;
    return 0;
  }
  s->current = message;
  const char* reply = nullptr;
  int rtype;
  uint32_t rsize;
  const void* rdata;
  if (qzmsg_Get(s, message->data, "return", &rtype, &rsize, &rdata) == 0 && rtype == QZMSG_STRING &&
      rsize > 1 && static_cast<const char*>(rdata)[rsize - 1] == 0)
    reply = static_cast<const char*>(rdata);
  int type = QZMSG_NONE;
  uint32_t size = 0;
  const void* data = nullptr;
  int rc = _qzmsgl_Get(s->localForm[1], message->data, "data", &type, &size, &data);
  if (rc == QZMSG_NOT_FOUND) {
    type = QZMSG_NONE;
    size = 0;
    data = nullptr;
  } else if (rc != 0) {
    s->current = nullptr;
    s->matched.count = 0;
    return 0;
  }
  char text[600];
  bool haveText = false;
  unsigned char encodedReply[500];
  const unsigned char* replyEncoded = nullptr;
  bool haveReply = false;
  int calls = 0;
  for (int i = 0; i < s->matched.count; i++) {
    qz_ListenRec* l = static_cast<qz_ListenRec*>(s->matched.array[i]);
    if (l == nullptr || l->self != l || l->callback == nullptr) continue;
    const void* subjectArg;
    const void* replyArg;
    if (l->flags & QZ_LISTEN_TEXT) {
      if (!haveText) {
        haveText = _qz_subjToString(text, sizeof text, subj) != nullptr;
        if (!haveText) continue;
      }
      subjectArg = text;
      replyArg = reply;
    } else {
      if (!haveReply && reply != nullptr) {
        if (_qz_subjFromString(encodedReply, sizeof encodedReply, reply) > 0)
          replyEncoded = encodedReply;
        haveReply = true;
      }
      subjectArg = subj;
      replyArg = replyEncoded;
    }
    l->callback(s, subjectArg, replyArg, type, size, data, l->closure);
    calls++;
    if (s->terminated || s->matched.count == 0) break;
  }
  s->current = nullptr;
  s->matched.count = 0;
  return calls;
}

namespace {

// Delivers the incoming queue in order, entries added by callbacks included.
void runIncoming(qz_Session* s) {
  for (int i = 0; i < s->incoming.count && !s->terminated; i++) {
    qzmb* m = static_cast<qzmb*>(s->incoming.array[i]);
    if (m == nullptr) continue;
    if (wellFormed(m)) {
      const unsigned char* subject = subjectOf(s, m->data);
      if (subject != nullptr) {
        int calls = Distribute(s, subject, m);
        if (calls == 0 && !s->terminated && isWarnOrError(subject)) reportUnhandled(s, m->data);
      }
    }
    if (i < s->incoming.count && s->incoming.array[i] == m) s->incoming.array[i] = nullptr;
    _qzmb_Release(m);
    deliverPendingOutOfMemory(s);
  }
  // Messages still queued when the session ended are not delivered.
  for (int i = 0; i < s->incoming.count; i++)
    if (s->incoming.array[i] != nullptr) _qzmb_Release(static_cast<qzmb*>(s->incoming.array[i]));
  s->incoming.count = 0;
}

}  // namespace

void _qz_ProcessMessageFromDaemon(qz_SessionHandle s, const unsigned char*, qzmb* message) {
  if (s == nullptr || message == nullptr) return;
  message->refs++;
  if (!_qz_DSAdd(&s->incoming, message)) {
    _qzmb_Release(message);
    _qz_GenerateOutOfMemoryAdvisory(s);
    return;
  }
  // A delivery further up the stack (of a message, or of the out-of-memory
  // advisory) takes it once it is done with its own listeners.
  if (s->incoming.count > 1 || s->oomDelivering) return;
  runIncoming(s);
}

void _qz_HandleMessageFromDaemon(qz_SessionHandle s, qzmb* message) {
  _qz_ProcessMessageFromDaemon(s, nullptr, message);
}

int _qz_GenerateAdvisoryMessage(qz_SessionHandle s, const char* reply, const unsigned char* subject,
                                int type, uint32_t size, const void* data) {
  qzmb* m = _qz_BuildDataMessage(s, reply, subject, "A", type, size, data);
  if (m == nullptr) return QZ_NO_MEMORY;
  _qz_ProcessMessageFromDaemon(s, nullptr, m);
  _qzmb_Release(m);
  return 0;
}

int _qz_GenerateOutOfMemoryAdvisory(qz_SessionHandle s) {
  if (s == nullptr || s->oomAdvisory == nullptr || s->terminated) return 0;
  if (s->incoming.count > 0 || s->oomDelivering) {
    // A delivery is under way further up the stack: its matched set still
    // holds the listeners due the current message. The advisory waits for
    // that delivery to end (without memory: a flag, not a queue entry).
    s->oomPending = 1;
    return 0;
  }
  int calls = distributeOutOfMemory(s);
  deliverPendingOutOfMemory(s);
  if (s->incoming.count > 0) runIncoming(s);  // what its listeners sent meanwhile
  return calls;
}
