// The procedural LUME engine: start-up, subject records and subscribers,
// data packets, basket updates, review periods and transients.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "bus/flat_api/LumeInternal.h"
#include "bus/flat_api/Vodad.h"
#include "bus/names/NoxNames.h"
#include "bus/sessions/NoxChannels.h"
#include "bus/sessions/NoxEvm.h"
#include "busmsg/qz/NoxQzWalk.h"
#include "busmsg/runtime/NoxIfTab.h"
#include "busmsg/runtime/NoxPort.h"
#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

extern "C" {
char lumeUser[100] = "Unknown";
int lumeUserLen = 8;
char lumeHost[257] = "Unknown";
int lumeHostLen = 8;
int lumePid = 0;
uint32_t lumeHostId = 0;
int Timer_debug_level = 0;
int Print_review_timers = 0;
}

namespace {

LumeState* state = nullptr;
bool needIdInit = true;
constexpr uint32_t kTokenIndexBits = 20;
constexpr uint32_t kTokenIndexMask = (1u << kTokenIndexBits) - 1;
constexpr int kDeferredFreeMs = 1800000;

uint16_t be16(const unsigned char* p) { return qmx::support::loadBe16(p); }
uint32_t be32(const unsigned char* p) { return qmx::support::loadBe32(p); }

template <class T>
T* firstOf(NOX_listHead& head) {
  return reinterpret_cast<T*>(head.first);
}
template <class T>
T* nextOf(T* item) {
  return reinterpret_cast<T*>(item->link.next);
}

void packetSinkCallback(void* data, unsigned len, void* user) {
  LUME_PacketSink(data, static_cast<int>(len), static_cast<Subj_node*>(user));
}

uint32_t newToken(Subsc_node* s) {
  LumeState& st = *state;
  uint32_t index;
  try {
    if (!st.freeTokens.empty()) {
      index = st.freeTokens.back();
      st.freeTokens.pop_back();
    } else {
      if (st.tokenSlots.size() >= kTokenIndexMask) return 0;
      if (st.tokenSlots.empty()) {
        // Slot 0 is never used, so no token is 0.
        st.tokenSlots.push_back(nullptr);
        st.tokenGens.push_back(0);
      }
      st.tokenSlots.push_back(nullptr);
      st.tokenGens.push_back(0);
      index = static_cast<uint32_t>(st.tokenSlots.size() - 1);
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  st.tokenGens[index] = static_cast<uint16_t>((st.tokenGens[index] % 0xFFF) + 1);
  st.tokenSlots[index] = s;
  return (uint32_t{st.tokenGens[index]} << kTokenIndexBits) | index;
}

void dropToken(uint32_t token) {
  uint32_t index = token & kTokenIndexMask;
  if (!state || index == 0 || index >= state->tokenSlots.size()) return;
  if (state->tokenGens[index] != (token >> kTokenIndexBits)) return;
  state->tokenSlots[index] = nullptr;
  try {
    state->freeTokens.push_back(index);
  } catch (const std::bad_alloc&) {
  }
}

void deferredDelete(void* closure, _NoxEventId*) {
  auto* s = static_cast<Subsc_node*>(closure);
  // The timer has fired and is freed by the loop.
  if (s->self == s && s->freePending) {
    s->freeTimer = nullptr;
    lumeFreeSubscriber(s);
  }
}

// Takes a subscriber out of its subject: freed now, or kept for 30 minutes
// when a batched request naming it may still be answered.
void releaseSubscriber(Subsc_node* s) {
  NOX_listOp_Remove(&s->subject->subscribers, s);
  ++s->subject->listChanges;
  if (s->inBatch) {
    s->freePending = 1;
    s->callback = nullptr;
    if (evm_AddTimer(&s->freeTimer, kDeferredFreeMs, deferredDelete, s) != 0) lumeFreeSubscriber(s);
  } else {
    lumeFreeSubscriber(s);
  }
}

void freeSubject(Subj_node* rec) {
  uint32_t bucket = rec->hash % LUME_SUBJECT_BUCKETS;
  NOX_listOp_Remove(&state->buckets[bucket], rec);
  ChannelValue* ch = rec->dataChannel;
  // Pending batch channels of this record are forgotten.
  for (size_t i = 0; i < state->batchSubjNodes.size(); ++i)
    if (state->batchSubjNodes[i] == rec) state->batchSubjNodes[i] = nullptr;
  memset(rec, 0, sizeof *rec);
  freeList_Return(&state->subjects, rec);
  if (ch) {
    NoxChannels* side = lumeSubSide();
    if (side) side->Unsubscribe(ch);
  }
}

Svc_subj_node* findService(const char* text) {
  for (Svc_subj_node* s = firstOf<Svc_subj_node>(state->services); s; s = nextOf(s))
    if (strcmp(s->text, text) == 0) return s;
  return nullptr;
}

void unregisterFromService(Subj_node* rec) {
  char query[LUME_SUBJECT_MAX_TEXT + 16];
  lumeServiceQuery(rec->text, query, sizeof query);
  Svc_subj_node* svc = findService(query);
  if (!svc) return;
  for (Svc_member* m = firstOf<Svc_member>(svc->members); m; m = nextOf(m)) {
    if (m->subject && subject_equal(m->subject->packed, rec->packed)) {
      NOX_listOp_Remove(&svc->members, m);
      memset(m, 0, sizeof *m);
      freeList_Return(&state->members, m);
      return;
    }
  }
  if (rec->serviceRegistered) NoxOutput.Err("Subject_node_delete: bad service subject\n");
}

int svc_subj_node_add(const char* query, Subsc_node* s) {
  Svc_subj_node* svc = findService(query);
  if (!svc) {
    SubjectParts parts;
    if (lume_parse_subject(query, Delimiter, &parts) != 0) return LUME_ERROR_BAD_ARGUMENT;
    svc = static_cast<Svc_subj_node*>(freeList_Alloc(&state->serviceRecords));
    if (!svc) return LUME_ERROR_OUT_OF_MEMORY;
    memset(svc, 0, sizeof *svc);
    svc->self = svc;
    SubjectParts_ToSubject(&parts, svc->packed);
    snprintf(svc->text, sizeof svc->text, "%s", query);
    NOX_listOp_Append(&state->services, state->services.last, svc);
  }
  auto* m = static_cast<Svc_member*>(freeList_Alloc(&state->members));
  if (!m) return LUME_ERROR_OUT_OF_MEMORY;
  memset(m, 0, sizeof *m);
  m->self = m;
  m->subject = s->subject;
  NOX_listOp_Append(&svc->members, svc->members.last, m);
  return 0;
}

Subj_node* findRecord(const char* text, uint32_t hash) {
  for (Subj_node* r = firstOf<Subj_node>(state->buckets[hash % LUME_SUBJECT_BUCKETS]); r;
       r = nextOf(r))
    if (strcmp(r->text, text) == 0) return r;
  return nullptr;
}

int subscNodeCreate(Subsc_node** out, const char* text, LumeCallback cb, void* closure, int flags) {
  SubjectParts parts;
  if (!text || lume_parse_subject(text, Delimiter, &parts) != 0) return LUME_ERROR_BAD_ARGUMENT;
  uint32_t hash = lume_hash_subject(text, Delimiter, 0, nullptr);
  Subj_node* rec = findRecord(text, hash);
  if (!rec) {
    rec = static_cast<Subj_node*>(freeList_Alloc(&state->subjects));
    if (!rec) return LUME_ERROR_OUT_OF_MEMORY;
    memset(rec, 0, sizeof *rec);
    rec->self = rec;
    SubjectParts_ToSubject(&parts, rec->packed);
    snprintf(rec->text, sizeof rec->text, "%s", text);
    rec->reviewCycles = 1;
    rec->hash = hash;
    NOX_listOp_Init(&rec->subscribers);
    NOX_listHead& b = state->buckets[hash % LUME_SUBJECT_BUCKETS];
    NOX_listOp_Append(&b, b.last, rec);
  }
  auto* s = static_cast<Subsc_node*>(freeList_Alloc(&state->subscribers));
  if (!s) return LUME_ERROR_OUT_OF_MEMORY;
  memset(s, 0, sizeof *s);
  s->token = newToken(s);
  if (!s->token) {
    freeList_Return(&state->subscribers, s);
    return LUME_ERROR_OUT_OF_MEMORY;
  }
  s->self = s;
  s->subject = rec;
  s->callback = cb;
  s->closure = closure;
  s->flags = static_cast<uint8_t>(flags);
  NOX_listOp_Append(&rec->subscribers, rec->subscribers.last, s);
  ++rec->listChanges;
  ++rec->subscriberCount;
  if (s->flags != 1) ++rec->refreshCount;
  *out = s;
  return 0;
}

// Drops every subscriber of a record and the record (a failed channel open).
void dropSubject(Subj_node* rec) {
  while (Subsc_node* s = firstOf<Subsc_node>(rec->subscribers)) releaseSubscriber(s);
  unregisterFromService(rec);
  freeSubject(rec);
}

void sendTransient(Subsc_node* s, int status) {
  unsigned char record[26];
  const unsigned char head[8] = {0, 0, 0, 4, 0, 0, 0, 18};
  memcpy(record, head, 8);
  nox_get_default_control(record + 8);
  qmx::support::storeBe16(record + 8 + 14, static_cast<uint16_t>(status));
  record[24] = 0;
  record[25] = 0;
  if (s->callback) s->callback(s->subject->text, record, 26, 1, s->closure, 4);
}

}  // namespace

LumeState* lumeState() { return state; }
NoxChannels* lumeSubSide() { return LUME_GetSubscribeChannel(); }
NoxChannels* lumePubSide() { return LUME_GetPublishChannel(); }

void lumeServiceQuery(const char* subjectText, char* out, size_t size) {
  const char* dot = strchr(subjectText, Delimiter);
  int n = dot ? static_cast<int>(dot - subjectText) : static_cast<int>(strlen(subjectText));
  snprintf(out, size, "%.*s...QUERY", n, subjectText);
}

void lumeChannelValue(uint32_t selector, ChannelValue* out) {
  if (lumeHostId == 0) lumeHostId = wqt_gethostaddr(nullptr);
  uint8_t addr[4];
  memcpy(addr, &lumeHostId, 4);
  memset(out, 0, sizeof *out);
  cv_CreateInet(NOX_CV_KIND_INET, selector, 0, addr, out);
}

void lumeFreeSubscriber(Subsc_node* s) {
  if (s->freeTimer) {
    evm_RemoveTimer(s->freeTimer);
    s->freeTimer = nullptr;
  }
  dropToken(s->token);
  memset(s, 0, sizeof *s);
  freeList_Return(&state->subscribers, s);
}

Subsc_node* lume_subscriber_of_token(uint32_t token) {
  uint32_t index = token & kTokenIndexMask;
  if (!state || index == 0 || index >= state->tokenSlots.size()) return nullptr;
  if (state->tokenGens[index] != (token >> kTokenIndexBits)) return nullptr;
  Subsc_node* s = state->tokenSlots[index];
  return s && s->self == s ? s : nullptr;
}
uint32_t lume_token_of(const Subsc_node* s) { return s ? s->token : 0; }
Subj_node* lume_subject_of(const Subsc_node* s) { return s ? s->subject : nullptr; }
const char* lume_subject_text(const Subj_node* r) { return r ? r->text : nullptr; }
int lume_subject_countdown(const Subj_node* r) { return r ? r->countdown : 0; }
int lume_subject_cycles(const Subj_node* r) { return r ? r->reviewCycles : 0; }
Subj_node* lume_find_subject(const char* text) {
  if (!state || !text) return nullptr;
  return findRecord(text, lume_hash_subject(text, Delimiter, 0, nullptr));
}
const ChannelValue* lume_reply_channel() { return state ? state->replyChannel : nullptr; }
int lume_review_number() { return state ? state->reviewNumber : 0; }

void lume_engine_reset_for_tests() {
  if (!state) return;
  if (state->reviewTimer) evm_RemoveTimer(state->reviewTimer);
  for (Subsc_node* s : state->tokenSlots)
    if (s && s->freeTimer) evm_RemoveTimer(s->freeTimer);
  NoxChannels* side = lumeSubSide();
  if (side) {
    for (auto& b : state->buckets)
      for (Subj_node* r = firstOf<Subj_node>(b); r; r = nextOf(r))
        if (r->dataChannel) side->Unsubscribe(r->dataChannel);
    if (state->replyChannel) side->Unsubscribe(state->replyChannel);
  }
  freeList_Destroy(&state->subscribers);
  freeList_Destroy(&state->subjects);
  freeList_Destroy(&state->serviceRecords);
  freeList_Destroy(&state->members);
  delete state;
  state = nullptr;
  needIdInit = true;
}

extern "C" {

const char* lume_errstr(int code) {
  switch (code) {
    case LUME_OK:
      return "LUME_OK";
    case LUME_ERROR_DATA_TOO_LONG:
      return "LUME_ERROR_DATA_TOO_LONG";
    case LUME_ERROR_CHAN_INIT_FAILED:
      return "LUME_ERROR_CHAN_INIT_FAILED";
    case LUME_ERROR_BAD_CHANNEL:
      return "LUME_ERROR_BAD_CHANNEL";
    case LUME_ERROR_SUBJECT_TOO_LONG:
      return "LUME_ERROR_SUBJECT_TOO_LONG";
    case LUME_ERROR_INCOMPATIBLE_VERSION:
      return "LUME_ERROR_INCOMPATIBLE_VERSION";
    case LUME_ERROR_BAD_MAGIC_NUMBER:
      return "LUME_ERROR_BAD_MAGIC_NUMBER";
    case LUME_ERROR_OUT_OF_MEMORY:
      return "LUME_ERROR_OUT_OF_MEMORY";
    case LUME_ERROR_BAD_SUBJECT_NODE:
      return "LUME_ERROR_BAD_SUBJECT_NODE";
    case LUME_ERROR_BAD_SUBSC_NODE:
      return "LUME_ERROR_BAD_SUBSC_NODE";
    case LUME_ERROR_BAD_ARGUMENT:
      return "LUME_ERROR_BAD_ARGUMENT";
    case LUME_ERROR_EVM_FAILURE:
      return "LUME_ERROR_EVM_FAILURE";
    case LUME_ERROR_MALFORMED_PACKET:
      return "LUME_ERROR_MALFORMED_PACKET";
    default:
      return "LUME_ERROR_UNKNOWN";
  }
}

int lume_SetUserIdentity(const char* user, const char* host) {
  if (!user || !host) return LUME_ERROR_BAD_ARGUMENT;
  // Bounded copies: the user in 100 bytes, the host in 257.
  snprintf(lumeUser, sizeof lumeUser, "%s", user);
  snprintf(lumeHost, sizeof lumeHost, "%s", host);
  lumeUserLen = static_cast<int>(strlen(lumeUser)) + 1;
  lumeHostLen = static_cast<int>(strlen(lumeHost)) + 1;
  needIdInit = false;
  return 0;
}

int subsc_init(void) {
  if (state) return 0;
  state = new (std::nothrow) LumeState();
  if (!state) return LUME_ERROR_OUT_OF_MEMORY;
  for (auto& b : state->buckets) NOX_listOp_Init(&b);
  NOX_listOp_Init(&state->services);
  freeList_Create(&state->subscribers, 200, sizeof(Subsc_node));
  freeList_Create(&state->subjects, 200, sizeof(Subj_node));
  freeList_Create(&state->serviceRecords, 64, sizeof(Svc_subj_node));
  freeList_Create(&state->members, 200, sizeof(Svc_member));
  lumePid = static_cast<int>(getpid());
  if (needIdInit) {
    if (!_noxGetUserName(lumeUser, 100)) snprintf(lumeUser, sizeof lumeUser, "Unknown");
    snprintf(lumeHost, sizeof lumeHost, "Unknown");
    gethostname(lumeHost, 256);
    lumeHost[256] = '\0';
    needIdInit = false;
  }
  uint32_t addr = wqt_gethostaddr(lumeHost);
  if (addr != 0xFFFFFFFFu) lumeHostId = addr;
  nox_subject_adjhostname(lumeHost);
  lumeUserLen = static_cast<int>(strlen(lumeUser)) + 1;
  lumeHostLen = static_cast<int>(strlen(lumeHost)) + 1;
  try {
    state->batchChanSels.reserve(LUME_MAX_BATCH);
    state->batchSubjNodes.reserve(LUME_MAX_BATCH);
  } catch (const std::bad_alloc&) {
    NoxOutput.Err("chan_batch_add: out of memory in calloc\n");
    return LUME_ERROR_OUT_OF_MEMORY;
  }
  if (evm_AddTimer(&state->reviewTimer, LUME_REVIEW_MS, review_all_subscs, nullptr) != 0)
    return LUME_ERROR_EVM_FAILURE;
  if (chan_Init() != 0) {
    NoxOutput.Err("Warning:  unable to connect to duVaroda\n");
    return LUME_ERROR_CHAN_INIT_FAILED;
  }
  chan_AddStatusHandler(nullptr, LUME_StatusHandler);
  if (const char* debug = getenv("LUME_PROTOCOL_DEBUG")) {
    Print_review_timers = 1;
    sscanf(debug, "%d", &Timer_debug_level);
    if (Timer_debug_level) {
      time_t now = time(nullptr);
      char when[32];
      ctime_r(&now, when);
      NoxOutput.Err("Nox API: %s:  %s", "SUBSCRIPTION REVIEW TIMER STARTED", when);
    }
  }
  return 0;
}

int lume_subscribe(Subsc_node** out, const char* subject, LumeCallback cb, void* closure, int flags,
                   const void* viewKey, int viewLength) {
  if (!out) return LUME_ERROR_BAD_ARGUMENT;
  *out = nullptr;
  if (!state) {
    int r = subsc_init();
    if (r != 0) return r;
  }
  Subsc_node* s = nullptr;
  int r = subscNodeCreate(&s, subject, cb, closure, flags);
  if (r != 0) return r;
  Subj_node* rec = s->subject;
  if (state->batching && subsc_batch_add(s, viewKey, viewLength) != 0) {
    subsc_node_destroy(s);
    return LUME_ERROR_OUT_OF_MEMORY;
  }
  if (!rec->channelOpen) {
    if (state->batching && static_cast<int>(state->batchChanSels.size()) < LUME_MAX_BATCH) {
      state->batchChanSels.push_back(rec->hash | 0x14800000u);
      state->batchSubjNodes.push_back(rec);
      rec->channelPending = true;
      rec->channelOpen = true;
    } else {
      ChannelValue cv;
      lumeChannelValue(lume_subject_selector(rec->text, Delimiter, 0, LUME_CHANNEL_CLASS), &cv);
      NoxChannels* side = lumeSubSide();
      ChannelValue* got = nullptr;
      int code = 0;
      if (!side || side->Subscribe(&cv, packetSinkCallback, rec, &got) != 0 || !got)
        code = LUME_ERROR_CHAN_INIT_FAILED;
      else if (cv_Selector(got) != cv_Selector(&cv))
        code = LUME_ERROR_BAD_CHANNEL;
      if (code) {
        NoxOutput.Err("Error (lume_subscribe): ");
        NoxOutput.Err("Unable to open channel for listening %s\n", lume_errstr(code));
        if (got && side) side->Unsubscribe(got);
        dropSubject(rec);
        return code;
      }
      rec->dataChannel = got;
      rec->channelOpen = true;
    }
  }
  int code = flags & 7;
  if (code && !state->batching) {
    r = send_subsc_request(rec, code);
    if (r != 0) {
      NoxOutput.Err("lume: send_subsc_request() returns %s\n", lume_errstr(r));
      subsc_node_destroy(s);
      return r;
    }
  }
  if (code && !rec->serviceRegistered) {
    char query[LUME_SUBJECT_MAX_TEXT + 16];
    lumeServiceQuery(rec->text, query, sizeof query);
    r = svc_subj_node_add(query, s);
    if (r != 0) {
      NoxOutput.Err("lume: svc_subj_node_add(%s,%p) returns %s\n", query, static_cast<void*>(s),
                    lume_errstr(r));
      subsc_node_destroy(s);
      return r;
    }
    rec->serviceRegistered = true;
  }
  *out = s;
  if (state->batching) lumeBatchCheck(s);
  return 0;
}

int subsc_node_destroy(Subsc_node* s) {
  if (!s || s->self != s || s->freePending) return LUME_ERROR_BAD_SUBSC_NODE;
  Subj_node* rec = s->subject;
  if (!rec || rec->self != rec) return LUME_ERROR_BAD_SUBJECT_NODE;
  if (s->flags != 1 && rec->refreshCount > 0) --rec->refreshCount;
  releaseSubscriber(s);
  if (rec->subscriberCount > 0) --rec->subscriberCount;
  if (rec->subscriberCount > 0) return 0;
  unregisterFromService(rec);
  while (Subsc_node* left = firstOf<Subsc_node>(rec->subscribers)) releaseSubscriber(left);
  freeSubject(rec);
  return 0;
}

int LUME_PacketSink(void* packet, int length, Subj_node* closure) {
  auto* p = static_cast<unsigned char*>(packet);
  auto fail = [](const char* what) {
    NoxOutput.Err("Error on incoming packet:  %s\n", what);
    return -1;
  };
  if (!p || length < 8) return fail("LUME_ERROR_MALFORMED_PACKET");
  if (p[0] != 1) return fail("LUME_ERROR_INCOMPATIBLE_VERSION");
  uint16_t magic = be16(p + 4);
  if (magic == 0x5A88 || magic == 0x5A89) return -1;
  if (magic != LUME_MAGIC) return fail("LUME_ERROR_BAD_MAGIC_NUMBER");
  int area = be16(p + 6);
  if (area > length - 8) return fail("LUME_ERROR_MALFORMED_PACKET");
  // A subscriber's own channel sends its subject again and again: when the
  // area repeats the last one that matched, its text is reused unparsed.
  Subj_node* known = state && closure && closure->self == closure ? closure : nullptr;
  const bool repeated = known && known->lastAreaLength != 0 && known->lastAreaLength == area &&
                        memcmp(known->lastArea, p + 8, static_cast<size_t>(area)) == 0;
  lume_subject packed;
  char printable[LUME_SUBJECT_SIZE + 4];
  if (repeated)
    memcpy(printable, known->lastPrintable, known->lastPrintableLength + 1u);
  else if (LUME_UnpackSubject(packed, printable, p + 8, area, nullptr) != 0)
    return fail("LUME_ERROR_MALFORMED_PACKET");
  int b = 8 + area;
  if (length - b < 12 || p[b] != 1) return fail("LUME_ERROR_INCOMPATIBLE_VERSION");
  if (p[b + 1] == 5) return LUME_BasketUpdateSink(p + b, length - b);
  if (p[b + 1] != 1) return 0;
  if (length < b + 12) return fail("LUME_ERROR_MALFORMED_PACKET");
  if (!state) return 0;
  Subj_node* rec = closure;
  if (rec && rec->self != rec) return 0;
  if (!rec) rec = findRecord(printable, lume_hash_subject(printable, Delimiter, 0, nullptr));
  if (!rec) return 0;
  if (!repeated) {
    if (!subject_match(packed, rec->packed)) return 0;
    if (rec == known && area <= static_cast<int>(sizeof rec->lastArea)) {
      memcpy(rec->lastArea, p + 8, static_cast<size_t>(area));
      rec->lastAreaLength = static_cast<uint8_t>(area);
      size_t n = strlen(printable);
      memcpy(rec->lastPrintable, printable, n + 1);
      rec->lastPrintableLength = static_cast<uint8_t>(n);
    }
  }
  int ttl = p[b + 6];
  auto msgType = static_cast<int8_t>(p[b + 7]);
  uint8_t indicator = p[b + 8];
  int dataLen = length - b - 12;
  const unsigned char* data = p + b + 12;
  if (dataLen > 0xFFFF) return fail("LUME_ERROR_DATA_TOO_LONG");
  switch (indicator) {
    case 1:
    case 4:
    case 16:
      break;
    case 2:
      if (closure) {
        for (Subsc_node* s = firstOf<Subsc_node>(rec->subscribers); s; s = nextOf(s))
          s->imageReceived = 0;
        for (Subsc_node* s = firstOf<Subsc_node>(rec->subscribers); s; s = nextOf(s))
          if (s->flags != 0 && (s->flags & 1) == 0) send_subsc_request(rec, LUME_CODE_REREQUEST);
      }
      record_timer_info(rec, ttl);
      break;
    case 32:
      return 0;
    default:
      NoxOutput.Err("Invalid indicator val in pkt in LUME_PacketSink\n");
      return 0;
  }
  for (Subsc_node* s = firstOf<Subsc_node>(rec->subscribers); s; s = nextOf(s)) {
    s->deliver = 1;
    if (indicator == 2 && s->imageReceived) s->deliver = 0;
    if (indicator == 16 && (s->flags & 1) == 0) s->deliver = 0;
  }
  try {
    state->copy.resize(static_cast<size_t>(dataLen) + 1);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // Callbacks may add or remove subscribers: when the list changed during a
  // callback the next marked subscriber is looked for from the head again.
  Subsc_node* s = firstOf<Subsc_node>(rec->subscribers);
  for (;;) {
    while (s && !s->deliver) s = nextOf(s);
    if (!s) break;
    s->deliver = 0;
    if (indicator == 2) s->imageReceived = 1;
    memcpy(state->copy.data(), data, static_cast<size_t>(dataLen));
    uint32_t changes = rec->listChanges;
    if (s->callback)
      s->callback(printable, state->copy.data(), static_cast<uint16_t>(dataLen), msgType,
                  s->closure, indicator);
    if (rec->self != rec) break;
    s = rec->listChanges == changes ? nextOf(s) : firstOf<Subsc_node>(rec->subscribers);
  }
  if (rec->self == rec)
    for (Subsc_node* s = firstOf<Subsc_node>(rec->subscribers); s; s = nextOf(s))
      if (s->flags == 4) NoxOutput.Err("LUME_QUERY:  Unsubscribe:  %s\n", printable);
  return 0;
}

int LUME_BasketUpdateSink(const unsigned char* body, int length) {
  if (!body || length < 10 || body[7] != 2) return -1;
  int count = be16(body + 8);
  int pos = 10, walked = 0;
  bool first = true;
  while (walked < count && pos + 8 <= length) {
    uint32_t token = be32(body + pos);
    int ttl = body[pos + 4];
    int d = be16(body + pos + 6);
    if (pos + 8 + d > length) break;
    const unsigned char* data = body + pos + 8;
    pos += 8 + d;
    ++walked;
    Subsc_node* s = lume_subscriber_of_token(token);
    if (!s) continue;
    if (s->freePending) {
      lumeFreeSubscriber(s);
      continue;
    }
    s->inBatch = 0;
    s->deliver = 1;
    if (first && state->batchStart) {
      first = false;
      state->batchStart(s->batchClosure);
      if (s->self != s || !s->deliver) continue;
    }
    first = false;
    Subj_node* rec = s->subject;
    record_timer_info(rec, ttl);
    try {
      state->copy.assign(data, data + d);
      state->copy.push_back(0);
    } catch (const std::bad_alloc&) {
      return -1;
    }
    if (s->callback)
      s->callback(rec->text, state->copy.data(), static_cast<uint16_t>(d), 2, s->closure, 2);
    if (s->self == s && s->deliver) {
      s->imageReceived = 1;
      s->deliver = 0;
      if (s->flags == 4) {
        send_subsc_request(s->subject, LUME_CODE_CANCEL);
        subsc_node_destroy(s);
      }
    }
  }
  if (walked == count) {
    if (state->batchEnd) state->batchEnd(state->batchClosure);
    return 0;
  }
  NoxOutput.Err("Possible errors in basket update packet\n");
  return -1;
}

void record_timer_info(Subj_node* rec, int minutes) {
  if (!rec || rec->self != rec) return;
  int cycles = minutes / 2;
  if (cycles == 0) {
    rec->reviewCycles = 1;
    rec->countdown = 0;
  } else {
    state->staggerCounter = static_cast<int16_t>((state->staggerCounter + 1) % cycles);
    rec->reviewCycles = cycles;
    rec->countdown = cycles - state->staggerCounter - 1;
  }
  if (Timer_debug_level == 2) {
    NoxOutput.Err("Nox API: tte for for %s reset to %d cycles, ", rec->text, rec->countdown);
    NoxOutput.Err("tte from DOV: %d min  (initial value)\n", minutes);
  }
}

void LUME_StatusHandler(void*, int kind, int code) {
  if (kind == 0 || kind == 18 || kind == 20) generate_dqa_transients("...", code);
}

void generate_dqa_transients(const char* pattern, int status) {
  if (!state) return;
  if (!pattern) pattern = "...";
  unsigned char* p = make_subject_from_string(pattern, '.');
  if (!p) {
    NoxOutput.Err(
        "Errors generating DQA alert transients.\nUnable to make LUME subject from string,\n  "
        "Subject str = "
        "\"%s\"\n",
        pattern);
    return;
  }
  lume_subject match;
  memcpy(match, p, sizeof match);
  // Callbacks may subscribe and unsubscribe: the subscribers to reach are
  // taken by token first, and each is checked before its call.
  std::vector<uint32_t> tokens;
  try {
    for (auto& b : state->buckets)
      for (Subj_node* r = firstOf<Subj_node>(b); r; r = nextOf(r))
        if (subject_match(r->packed, match))
          for (Subsc_node* s = firstOf<Subsc_node>(r->subscribers); s; s = nextOf(s))
            tokens.push_back(s->token);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (uint32_t t : tokens) {
    Subsc_node* s = lume_subscriber_of_token(t);
    if (s && !s->freePending) sendTransient(s, status);
  }
}

}  // extern "C"

}  // namespace nox
}  // namespace qmx
