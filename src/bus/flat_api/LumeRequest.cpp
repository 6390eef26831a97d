// LUME requests: single, batched, resubscribe and refresh requests to a
// service's request channel, batching, the two-minute review and the
// account subject.
//
// Request packet (big-endian): u8 1, u8 1, 2 reserved bytes, u16 0x5A87, u16
// L (a multiple of 4), L bytes of the header subject's communication form
// (padded); at B = 8 + L: u8 body version (2 subscription, 1 refresh), u8
// kind (4 subscription, 3 refresh), u8 request code, u8 1 single or 2
// batched. A subscription request goes on with the 64-byte reply channel
// value, u16 item count, u16 W, 2W bytes of views, the user, application
// and host names (u16 length with the NUL, the name, padding to even; the
// host padded to 4), u32 process id, and the items: u32 token, u16 view
// index, u16 S, S bytes of communication subject.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "bus/flat_api/LumeInternal.h"
#include "bus/names/NoxNames.h"
#include "bus/sessions/NoxChannels.h"
#include "bus/sessions/NoxEvm.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

namespace {

constexpr int kItemArea = LUME_MAX_REQUEST - 189;
constexpr int kResubscribeLimit = 15756;
constexpr int kRefreshLimit = 15892;
constexpr uint8_t kResubscribeCode = 134;

void put16(unsigned char* p, uint32_t v) { qmx::support::storeBe16(p, static_cast<uint16_t>(v)); }
void put32(unsigned char* p, uint32_t v) { qmx::support::storeBe32(p, v); }

void packetSinkCallback(void* data, unsigned len, void* user) {
  LUME_PacketSink(data, static_cast<int>(len), static_cast<Subj_node*>(user));
}

// A request being built; refused past LUME_MAX_REQUEST bytes.
struct Request {
  unsigned char buf[LUME_MAX_REQUEST + 512];
  int len = 0;
  bool overflow = false;

  void bytes(const void* p, int n) {
    if (len + n > static_cast<int>(sizeof buf)) {
      overflow = true;
      return;
    }
    memcpy(buf + len, p, static_cast<size_t>(n));
    len += n;
  }
  void u8(int v) {
    unsigned char c = static_cast<unsigned char>(v);
    bytes(&c, 1);
  }
  void u16(uint32_t v) {
    unsigned char b[2];
    put16(b, v);
    bytes(b, 2);
  }
  void u32(uint32_t v) {
    unsigned char b[4];
    put32(b, v);
    bytes(b, 4);
  }
  void padTo(int m) {
    while (len % m && !overflow) u8(0);
  }
};

// Header: version, 1, reserved, magic, L and the padded subject.
bool header(Request& r, const unsigned char* comm, int commLen) {
  r.len = 0;
  r.overflow = false;
  int area = (commLen + 3) & ~3;
  r.u8(1);
  r.u8(1);
  r.u16(0);
  r.u16(LUME_MAGIC);
  r.u16(static_cast<uint32_t>(area));
  r.bytes(comm, commLen);
  r.padTo(4);
  return !r.overflow;
}

void identity(Request& r) {
  r.u16(static_cast<uint32_t>(lumeUserLen));
  r.bytes(lumeUser, lumeUserLen);
  r.padTo(2);
  const char* app = lume_get_appname();
  int appLen = static_cast<int>(strlen(app)) + 1;
  r.u16(static_cast<uint32_t>(appLen));
  r.bytes(app, appLen);
  r.padTo(2);
  r.u16(static_cast<uint32_t>(lumeHostLen));
  r.bytes(lumeHost, lumeHostLen);
  r.padTo(4);
  r.u32(static_cast<uint32_t>(lumePid));
}

void replyValue(Request& r) {
  unsigned char value[LUME_REPLY_VALUE_SIZE] = {};
  const ChannelValue* reply = lumeState()->replyChannel;
  int size = cv_Size(reply);
  memcpy(value, reply->bytes,
         static_cast<size_t>(size < LUME_REPLY_VALUE_SIZE ? size : LUME_REPLY_VALUE_SIZE));
  htoncv(value);
  r.bytes(value, LUME_REPLY_VALUE_SIZE);
}

// The body of a subscription request up to the items.
void subscriptionBody(Request& r, int code, int kind, int count, const uint16_t* views,
                      int viewBytes) {
  r.u8(2);
  r.u8(4);
  r.u8(code);
  r.u8(kind);
  replyValue(r);
  r.u16(static_cast<uint32_t>(count));
  r.u16(static_cast<uint32_t>(viewBytes / 2));
  if (viewBytes) r.bytes(views, viewBytes);
  identity(r);
}

// The request channel of a service query subject text.
bool requestChannel(const char* query, ChannelValue* out) {
  uint32_t sel = lume_subject_selector(query, Delimiter, 1, LUME_CHANNEL_CLASS);
  if (sel == LUME_HASH_INVALID) return false;
  lumeChannelValue(sel, out);
  return true;
}

int publish(const ChannelValue* cv, const Request& r) {
  NoxChannels* side = lumeSubSide();
  if (!side) return -1;
  return side->Publish(cv, r.buf, static_cast<unsigned>(r.len), 0);
}

// Appends one item: token, view index, subject length (padded for batches)
// and the communication subject.
void item(Request& r, uint32_t token, int viewIndex, const unsigned char* packed, bool pad) {
  unsigned char comm[LUME_COMM_SUBJECT_MAX];
  uint16_t n = 0;
  LUME_PackSubject(packed, nullptr, comm, &n);
  int padded = pad ? (n + 3) & ~3 : n;
  r.u32(token);
  r.u16(static_cast<uint32_t>(viewIndex));
  r.u16(static_cast<uint32_t>(padded));
  r.bytes(comm, n);
  if (pad) r.padTo(4);
}

int itemSize(const unsigned char* packed) {
  unsigned char comm[LUME_COMM_SUBJECT_MAX];
  uint16_t n = 0;
  LUME_PackSubject(packed, nullptr, comm, &n);
  return 8 + ((n + 3) & ~3);
}

bool firstPartEqual(const Subj_node* a, const Subj_node* b) {
  return a->packed[0] == b->packed[0] && memcmp(a->packed + 4, b->packed + 4, a->packed[0]) == 0;
}

int sendBatchSubscribe(BatchRecord& rec, const Request& items, const char* query, int count) {
  if (!lumeOpenReplyChannel()) return LUME_ERROR_UNKNOWN;
  unsigned char comm[LUME_COMM_SUBJECT_MAX];
  uint16_t n = 0;
  LUME_PackSubject(nullptr, query, comm, &n);
  ChannelValue cv;
  if (n == 0 || !requestChannel(query, &cv)) return LUME_ERROR_SUBJECT_TOO_LONG;
  static Request r;
  header(r, comm, n);
  subscriptionBody(r, rec.flags, 2, count, rec.viewBuffer.data(), rec.viewTotal);
  r.bytes(items.buf, items.len);
  if (r.overflow || r.len > LUME_MAX_REQUEST) {
    NoxOutput.Err("send_batch_subscribe: Channel message length ");
    NoxOutput.Err("%d exceeds LINK_MAX_BUF\n", r.len);
    return LUME_ERROR_DATA_TOO_LONG;
  }
  int pr = publish(&cv, r);
  if (pr != 0) {
    NoxOutput.Err("Nox API (LUME): Unable to send batch request message %d\n", pr);
    return LUME_ERROR_BAD_CHANNEL;
  }
  return 0;
}

void batchSubscSend(BatchRecord& rec) {
  // The views one after another, each ended by its 0 word.
  rec.viewBuffer.clear();
  rec.viewTotal = 0;
  try {
    for (size_t v = 0; v < rec.viewKeys.size(); ++v) {
      const auto* ids = static_cast<const uint16_t*>(rec.viewKeys[v]);
      rec.viewBuffer.insert(rec.viewBuffer.end(), ids, ids + rec.viewLengths[v] / 2);
      rec.viewTotal += rec.viewLengths[v];
    }
  } catch (const std::bad_alloc&) {
    NoxOutput.Err("coagulate_views: memory alloc failed\n");
    rec.viewBuffer.clear();
    rec.viewTotal = 0;
  }
  int pending = static_cast<int>(rec.added - rec.sent);
  static Request items;
  for (int i = 0; i < pending; ++i) {
    Subsc_node* firstSub = rec.pending[static_cast<size_t>(i)];
    if (!firstSub) continue;
    Subj_node* service = firstSub->subject;
    if (firstSub->self != firstSub || firstSub->freePending || !service ||
        service->self != service) {
      rec.pending[static_cast<size_t>(i)] = nullptr;
      continue;
    }
    char query[LUME_SUBJECT_MAX_TEXT + 16];
    lumeServiceQuery(service->text, query, sizeof query);
    items.len = 0;
    items.overflow = false;
    int count = 0;
    int area = kItemArea - rec.viewTotal;
    for (int k = i; k < pending; ++k) {
      Subsc_node* s = rec.pending[static_cast<size_t>(k)];
      if (!s) continue;
      if (s->self != s || s->freePending || !s->subject || s->subject->self != s->subject) {
        rec.pending[static_cast<size_t>(k)] = nullptr;
        continue;
      }
      if (!firstPartEqual(s->subject, service)) continue;
      if (area - items.len < 104 || items.len + itemSize(s->subject->packed) > area) {
        if (count) sendBatchSubscribe(rec, items, query, count);
        items.len = 0;
        count = 0;
      }
      item(items, s->token, s->viewIndex, s->subject->packed, true);
      ++count;
      rec.pending[static_cast<size_t>(k)] = nullptr;
    }
    if (count) sendBatchSubscribe(rec, items, query, count);
  }
  rec.sent = rec.added;
}

void printReviewHeader() {
  LumeState& st = *lumeState();
  time_t now = time(nullptr);
  char when[32];
  ctime_r(&now, when);
  NoxOutput.Err("Nox API: %s:  %s",
                st.reviewNumber % 5 == 0 ? "RESUBSCRIBE/REFRESH REVIEW" : "REFRESH REVIEW", when);
  NoxOutput.Err("Review number %d for process %d on host %s\n", st.reviewNumber, lumePid, lumeHost);
}

// One resubscribe stream: its header is built once per review.
struct Stream {
  int code;
  Request items;
  int count = 0;
};

void sendStream(Svc_subj_node* svc, Stream& st) {
  if (!st.count) return;
  if (!lumeOpenReplyChannel()) return;
  unsigned char comm[LUME_COMM_SUBJECT_MAX];
  uint16_t n = 0;
  LUME_PackSubject(svc->packed, nullptr, comm, &n);
  ChannelValue cv;
  static Request r;
  if (n == 0 || !requestChannel(svc->text, &cv)) return;
  header(r, comm, n);
  subscriptionBody(r, st.code, 2, st.count, nullptr, 0);
  r.bytes(st.items.buf, st.items.len);
  int pr = r.overflow ? -1 : publish(&cv, r);
  if (pr != 0)
    NoxOutput.Err("Nox API (LUME): Unable to send resubscribe message %d\n", pr);
  else if (Timer_debug_level)
    NoxOutput.Err("Nox API (LUME): Resubscribe message with %d subjects sent\n", st.count);
  st.items.len = 0;
  st.items.overflow = false;
  st.count = 0;
}

template <class T>
T* firstOf(NOX_listHead& head) {
  return reinterpret_cast<T*>(head.first);
}
template <class T>
T* nextOf(T* item) {
  return reinterpret_cast<T*>(item->link.next);
}

void svcResubscribe(Svc_subj_node* svc) {
  static Stream streams[2];
  streams[0].code = 1;
  streams[1].code = kResubscribeCode;
  for (Stream& s : streams) {
    s.items.len = 0;
    s.items.overflow = false;
    s.count = 0;
  }
  const char* app = lume_get_appname();
  int limit = kResubscribeLimit - (lumeUserLen + static_cast<int>(strlen(app)) + 1 + lumeHostLen);
  for (Svc_member* m = firstOf<Svc_member>(svc->members); m; m = nextOf(m)) {
    if (m->self != m) {
      NoxOutput.Err("Invalid subject node encountered in svc_subj_resubscribe\n");
      continue;
    }
    Subj_node* rec = m->subject;
    if (!rec || rec->self != rec) {
      NoxOutput.Err("Invalid subj node encountered in svc_subj_resubscribe\n");
      continue;
    }
    for (Subsc_node* s = firstOf<Subsc_node>(rec->subscribers); s; s = nextOf(s)) {
      if ((s->flags & 0x83) == 0 || s->imageReceived || s->freePending) continue;
      if (Timer_debug_level) NoxOutput.Err("   resubscribe:  %s\n", rec->text);
      s->inBatch = 1;
      rec->resubscribed = true;
      Stream& st = streams[(s->flags & 1) ? 0 : 1];
      item(st.items, s->token, 0, rec->packed, true);
      ++st.count;
      if (limit < st.items.len + 104) sendStream(svc, st);
    }
  }
  for (Stream& s : streams) sendStream(svc, s);
}

void accountSubject(char* out, size_t size) {
  const char* app = lume_get_appname();
  snprintf(out, size, "_DOVACCT_.%.*s.%.*s.%d_%.*s", 15, lumeHost, 12, app, lumePid, 12, lumeUser);
}

void sendRefresh(Svc_subj_node* svc, const Request& list, int subjects) {
  unsigned char comm[LUME_COMM_SUBJECT_MAX];
  uint16_t n = 0;
  LUME_PackSubject(svc->packed, nullptr, comm, &n);
  ChannelValue cv;
  static Request r;
  if (n == 0 || !requestChannel(svc->text, &cv)) return;
  header(r, comm, n);
  r.u8(1);
  r.u8(3);
  r.u8(0);
  r.u8(0);
  r.bytes(list.buf, list.len);
  int pr = r.overflow ? -1 : publish(&cv, r);
  if (pr != 0)
    NoxOutput.Err("Nox API (LUME): Unable to send refresh message %d\n", pr);
  else if (Timer_debug_level)
    NoxOutput.Err("Nox API (LUME): Refresh message with %d subjects sent\n", subjects);
}

void svcRefresh(Svc_subj_node* svc) {
  static Request list;
  char account[LUME_SUBJECT_MAX_TEXT + 40];
  accountSubject(account, sizeof account);
  unsigned char accountComm[LUME_COMM_SUBJECT_MAX];
  uint16_t accountLen = 0;
  LUME_PackSubject(nullptr, account, accountComm, &accountLen);
  list.len = 0;
  list.overflow = false;
  list.bytes(accountComm, accountLen);
  int subjects = 0;
  for (Svc_member* m = firstOf<Svc_member>(svc->members); m; m = nextOf(m)) {
    if (m->self != m) {
      NoxOutput.Err("Invalid subject node encountered in svc_subj_refresh\n");
      continue;
    }
    Subj_node* rec = m->subject;
    if (!rec || rec->self != rec) {
      NoxOutput.Err("Invalid subj node encountered in svc_subj_refresh\n");
      continue;
    }
    if (rec->refreshCount <= 0) continue;
    if (Timer_debug_level == 2)
      NoxOutput.Err("Nox API: Number of review cycles for %s to expire: %d\n", rec->text,
                    rec->countdown);
    if (rec->countdown > 0) {
      --rec->countdown;
      continue;
    }
    rec->countdown = rec->reviewCycles - 1;
    if (rec->resubscribed) {
      rec->resubscribed = false;
      continue;
    }
    if (Timer_debug_level) NoxOutput.Err("   refresh:  %s\n", rec->text);
    unsigned char comm[LUME_COMM_SUBJECT_MAX];
    uint16_t n = 0;
    LUME_PackSubject(rec->packed, nullptr, comm, &n);
    list.bytes(comm, n);
    ++subjects;
    if (list.len + 96 > kRefreshLimit) {
      sendRefresh(svc, list, subjects);
      list.len = 0;
      list.overflow = false;
      list.bytes(accountComm, accountLen);
      subjects = 0;
    }
  }
  if (subjects) sendRefresh(svc, list, subjects);
}

}  // namespace

// The reply channel carries the services' LUME packets and the replies to a
// dictionary request, which are NoxMsg messages taken by that request's own
// client of the channel: those are replies, not LUME packets gone wrong.
void lume_reply_channel_sink(void* data, unsigned len, void*) {
  if (data && len >= NOXMSG_HEADER_SIZE && NoxMsg::MessageSize(static_cast<const char*>(data)) >= 0)
    return;
  LUME_PacketSink(data, static_cast<int>(len), nullptr);
}

bool lumeOpenReplyChannel() {
  LumeState* st = lumeState();
  if (!st) return false;
  if (st->replyChannel) return true;
  NoxChannels* side = lumeSubSide();
  uint32_t sel =
      0x12000000u | (static_cast<uint32_t>(chan_ServiceToken("lume") & 0xFF) << 16) | 0xFFFFu;
  ChannelValue cv;
  lumeChannelValue(sel, &cv);
  ChannelValue* got = nullptr;
  if (!side || side->Subscribe(&cv, lume_reply_channel_sink, nullptr, &got) != 0 || !got) {
    NoxOutput.Err("Err: Unable to open initial val channel in lume\n");
    return false;
  }
  st->replyChannel = got;
  return true;
}

int subsc_batch_add(Subsc_node* s, const void* viewKey, int viewLength) {
  LumeState& st = *lumeState();
  BatchRecord* rec = nullptr;
  for (BatchRecord& r : st.batchRecords)
    if (r.flags == s->flags) rec = &r;
  try {
    if (!rec) {
      if (st.batchRecords.size() >= LUME_BATCH_TYPES) {
        // An eleventh kind of flags: the open batch goes first and a record
        // whose subscribers are all sent takes the new flags.
        lume_process_batch();
        for (BatchRecord& r : st.batchRecords)
          if (r.added == r.sent) rec = &r;
        if (!rec) return LUME_ERROR_OUT_OF_MEMORY;
        rec->flags = s->flags;
        rec->added = rec->sent = 0;
        rec->pending.clear();
      } else {
        st.batchRecords.emplace_back();
        rec = &st.batchRecords.back();
        rec->flags = s->flags;
        rec->added = rec->sent = 0;
        rec->viewTotal = 0;
      }
    }
    if (rec->added == rec->sent) rec->pending.clear();
    if (rec->added - rec->sent >= LUME_MAX_BATCH) lume_process_batch();
    if (rec->added == rec->sent) rec->pending.clear();
    rec->pending.push_back(s);
    s->inBatch = 1;
    s->batchClosure = st.batchClosure;
    ++rec->added;
    if (viewKey && viewLength > 0) {
      size_t found = rec->viewKeys.size();
      for (size_t i = 0; i < rec->viewKeys.size(); ++i)
        if (rec->viewKeys[i] == viewKey) found = i;
      if (found == rec->viewKeys.size()) {
        if (rec->viewKeys.size() >= LUME_BATCH_VIEWS) {
          // A 101st view: the open batch goes first, with its views.
          rec->pending.pop_back();
          --rec->added;
          lume_process_batch();
          if (rec->added == rec->sent) rec->pending.clear();
          rec->pending.push_back(s);
          ++rec->added;
        }
        rec->viewKeys.push_back(viewKey);
        rec->viewLengths.push_back(viewLength);
        found = rec->viewKeys.size() - 1;
      }
      s->viewIndex = static_cast<uint16_t>(found + 1);
    }
  } catch (const std::bad_alloc&) {
    NoxOutput.Err("createNewBatchRecord: out of memory in calloc\n");
    return LUME_ERROR_OUT_OF_MEMORY;
  }
  return 0;
}

void lumeBatchCheck(Subsc_node*) {
  LumeState& st = *lumeState();
  if (st.batchSize == 1) {
    lume_process_batch();
    return;
  }
  int half = st.batchSize / 2 > 0 ? st.batchSize / 2 : 1;
  for (BatchRecord& r : st.batchRecords) {
    if (r.added == 0) continue;
    if ((r.added % half == 0 && st.subBatches < 2) || r.added % st.batchSize == 0) {
      lume_process_batch();
      return;
    }
  }
}

extern "C" {

int send_subsc_request(Subj_node* rec, int code) {
  if (!rec || rec->self != rec) return LUME_ERROR_BAD_SUBJECT_NODE;
  char query[LUME_SUBJECT_MAX_TEXT + 16];
  lumeServiceQuery(rec->text, query, sizeof query);
  unsigned char comm[LUME_COMM_SUBJECT_MAX];
  uint16_t n = 0;
  LUME_PackSubject(nullptr, query, comm, &n);
  ChannelValue cv;
  if (n == 0 || !requestChannel(query, &cv)) return LUME_ERROR_SUBJECT_TOO_LONG;
  if (!lumeOpenReplyChannel()) return LUME_ERROR_UNKNOWN;
  static Request r;
  header(r, comm, n);
  subscriptionBody(r, code, 1, 1, nullptr, 0);
  item(r, 0, 0, rec->packed, false);
  r.padTo(2);
  if (r.overflow || r.len > LUME_MAX_REQUEST) {
    NoxOutput.Err("Error: Channel message length ");
    NoxOutput.Err("%d exceeds LINK_MAX_BUF\n", r.len);
    return LUME_ERROR_DATA_TOO_LONG;
  }
  int pr = publish(&cv, r);
  if (pr != 0) {
    NoxOutput.Err("Nox API (LUME): Unable to send subscription message %d\n", pr);
    return LUME_ERROR_BAD_CHANNEL;
  }
  if (Timer_debug_level)
    NoxOutput.Err("    subscribe:  %s\n", make_printable_subject(rec->packed, '.'));
  return 0;
}

int resubscribe(Subj_node* rec, int code) {
  if (!rec || rec->self != rec) {
    NoxOutput.Err("Invalid subject node encountered ");
    NoxOutput.Err("in\t resubscribe\n");
    return LUME_ERROR_BAD_SUBJECT_NODE;
  }
  int result = 0;
  for (Subsc_node* s = firstOf<Subsc_node>(rec->subscribers); s; s = nextOf(s)) {
    if (s->self != s) {
      NoxOutput.Err("Invalid subject node encountered ");
      NoxOutput.Err("in\tresubscribe\n");
      continue;
    }
    s->imageReceived = 0;
    if (s->flags == 0 || (s->flags & 1)) continue;
    int r = send_subsc_request(rec, code ? code : s->flags);
    if (r != 0) {
      NoxOutput.Err("Error in resubscribe: ");
      NoxOutput.Err("unable to send subscription request %s\n", rec->text);
      result = r;
    }
  }
  return result;
}

void lume_batch(int size, LumeBatchProc start, LumeBatchProc end, void* closure) {
  if (!lumeState() && subsc_init() != 0) return;
  LumeState& st = *lumeState();
  if (st.batching) return;
  st.batching = true;
  st.batchStart = start;
  st.batchEnd = end;
  st.batchClosure = closure;
  if (size > 0) st.batchSize = size > LUME_MAX_BATCH ? LUME_MAX_BATCH : size;
}

int lume_unbatch(void) {
  LumeState* st = lumeState();
  if (!st || !st->batching) return 0;
  for (BatchRecord& r : st->batchRecords)
    if (r.added > r.sent) {
      lume_process_batch();
      break;
    }
  st->batching = false;
  for (BatchRecord& r : st->batchRecords) r.added = r.sent = 0;
  st->subBatches = 0;
  return static_cast<int>(st->batchRecords.size());
}

void lume_process_batch(void) {
  LumeState* st = lumeState();
  if (!st || !st->batching) return;
  int n = static_cast<int>(st->batchChanSels.size());
  if (n > 0) {
    std::vector<ChanCallback> callbacks(static_cast<size_t>(n), packetSinkCallback);
    std::vector<void*> users(st->batchSubjNodes.begin(), st->batchSubjNodes.end());
    std::vector<ChannelValue*> copies(static_cast<size_t>(n), nullptr);
    std::vector<int> results(static_cast<size_t>(n), -1);
    int firstFailure = 0;
    chanL_BatchMakePipe(n, st->batchChanSels.data(), callbacks.data(), users.data(), copies.data(),
                        results.data(), &firstFailure);
    for (int i = 0; i < n; ++i) {
      Subj_node* rec = st->batchSubjNodes[static_cast<size_t>(i)];
      if (!rec || rec->self != rec) {
        if (copies[static_cast<size_t>(i)]) chan_Destroy(copies[static_cast<size_t>(i)]);
        continue;
      }
      rec->channelPending = false;
      if (results[static_cast<size_t>(i)] == 0 && copies[static_cast<size_t>(i)]) {
        rec->dataChannel = copies[static_cast<size_t>(i)];
        rec->channelOpen = true;
      } else {
        rec->channelOpen = false;
      }
    }
    st->batchChanSels.clear();
    st->batchSubjNodes.clear();
  }
  for (BatchRecord& r : st->batchRecords) {
    if (r.added > r.sent) batchSubscSend(r);
    r.viewKeys.clear();
    r.viewLengths.clear();
  }
  ++st->subBatches;
}

void review_all_subscs(void*, _NoxEventId* timer) {
  LumeState* st = lumeState();
  if (!st) return;
  // Run by its own timer, that timer is spent. Run otherwise, the pending
  // review is dropped for the one this review schedules: left in place, it
  // would run a second chain of reviews beside this one, each review taking
  // a number, so the resubscribes of every fifth review would come at the
  // wrong reviews or not at all.
  if (st->reviewTimer && st->reviewTimer != timer) evm_RemoveTimer(st->reviewTimer);
  st->reviewTimer = nullptr;
  if (Print_review_timers) printReviewHeader();
  for (Svc_subj_node* svc = firstOf<Svc_subj_node>(st->services); svc; svc = nextOf(svc)) {
    if (st->reviewNumber % 5 == 0) svcResubscribe(svc);
    svcRefresh(svc);
  }
  int r = evm_AddTimer(&st->reviewTimer, LUME_REVIEW_MS, review_all_subscs, nullptr);
  if (r != 0)
    NoxOutput.Err("Nox API (LUME): failed to schedule next subscription review. Error = %d\n", r);
  ++st->reviewNumber;
}

int Nox_GetRefreshAcct(const char* account, NoxRefreshAcct* out) {
  if (!out) return 0;
  memset(out, 0, sizeof *out);
  unsigned char* p = make_subject_from_string(account ? account : "...", Delimiter);
  if (!p) return 0;
  const char* part[4];
  int len[4];
  int pos = 4;
  for (int k = 0; k < 4; ++k) {
    len[k] = p[k] ? p[k] - 1 : 0;
    part[k] = p[k] ? reinterpret_cast<const char*>(p + pos) : nullptr;
    pos += p[k];
  }
  if (part[1]) {
    out->host = part[1];
    out->hostLen = static_cast<uint16_t>(len[1] + 1);
  }
  if (part[2]) {
    out->app = part[2];
    out->appLen = static_cast<uint16_t>(len[2] + 1);
  }
  if (part[3]) {
    // "<pid>_<user>": the packed subject's copy is cut at the '_'.
    auto* text = const_cast<char*>(part[3]);
    char* us = strchr(text, '_');
    if (us) {
      *us = '\0';
      out->pid = atoi(text);
      out->user = us + 1;
      out->userLen = static_cast<uint16_t>(strlen(us + 1) + 1);
    }
  }
  return 1;
}

}  // extern "C"

}  // namespace nox
}  // namespace qmx
