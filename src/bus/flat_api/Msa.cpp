// Message subject addressing: msa channels, subjects and matching, the msa
// packet, and real-time items over msa.
#include "bus/flat_api/Msa.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bus/flat_api/FormsInternal.h"
#include "bus/flat_api/RtiItems.h"
#include "bus/sessions/NoxChannels.h"
#include "busmsg/runtime/NoxIfTab.h"
#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

extern "C" {
// Routes messages by a four-part subject. Subscribing hashes the subject, joins the hash with a
// stack value into a selector and opens a pipe for it; sending to msa_any_dest computes the
// selector the same way, and msa_packet_sink compares the full subject before calling back. A
// packet with a real destination goes to one channel through its slot. The shared state behind msa
// must exist first, which msa_create sees to, and calls such as msa_send report through msa_error.
// The real-time items at the end add forms, item lists and a query on top.
int msa_error = 0;
// sendPacket compares 16 bytes, so the zeros after the four 0xFF count; msa_packet_sink looks at
// the first four bytes.
const unsigned char msa_any_dest[MSA_CV_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF};
}

namespace {

constexpr uint32_t kDefaultStack = 0x13800000u;
constexpr uint32_t kNodeTag = 0x89ABCDEFu;
constexpr uint32_t kSubscriptionTag = 0x812FA567u;
constexpr int kSlots = 65536;
constexpr int kBuckets = 1024;

struct SubjectNode;
struct ChannelRec;

struct Subscription {
  ChannelRec* channel;
  void* callbackValue;
  uint32_t tag;
  SubjectNode* node;
  msa_subject subject;
};

// Shared by subscriptions with the same hash, stack and NoxChannels, even when their subjects
// differ. It owns the pipe and lives until its last subscription goes.
struct SubjectNode {
  ChannelValue* pipe = nullptr;
  std::vector<Subscription*> subs;
  uint32_t hash = 0;
  uint32_t stack = 0;
  uint32_t tag = kNodeTag;
  NoxChannels* mux = nullptr;
};

// The address of handle is what callers hold as their channel, so a ChannelRec must not move while
// in use. It owns its pipe, and its subscriptions end with it.
struct ChannelRec {
  unsigned char handle[MSA_CV_SIZE];
  ChannelValue* pipe = nullptr;
  msa_callback callback = nullptr;
  void* closure = nullptr;
  msa_error_proc errorProc = nullptr;
  void* errorClosure = nullptr;
  uint32_t stack = kDefaultStack;
  uint64_t serial = 0;
  int slot = -1;
  std::vector<Subscription*> subs;
};

struct MsaState {
  std::vector<ChannelRec*> slots = std::vector<ChannelRec*>(kSlots, nullptr);
  std::vector<std::vector<SubjectNode*>> buckets = std::vector<std::vector<SubjectNode*>>(kBuckets);
  uint32_t localHost = 0;
  // 0 means not set; msa_set_local_stack cannot store 0, because it adds bit 23 for any argument.
  uint32_t localStack = 0;
  uint64_t serials = 0;
  char loopback[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', 0};
  // Eight bytes from the packet and a ninth that stays 0, since an id of 8 characters arrives
  // without a NUL.
  char currentLoopback[9] = {};
};

MsaState* msa = nullptr;

uint16_t get16(const unsigned char* p) { return qmx::support::loadBe16(p); }
void put16(unsigned char* p, uint32_t v) { qmx::support::storeBe16(p, static_cast<uint16_t>(v)); }

// The parts of a subject, checked: lengths within 28 bytes, each part ended
// by its NUL.
bool subjectParts(const msa_subject* s, const char* part[4], int len[4]) {
  int pos = 4;
  for (int k = 0; k < 4; ++k) {
    int l = s->bytes[k];
    if (l == 0) {
      part[k] = "";
      len[k] = 0;
      continue;
    }
    // The NUL test lets callers treat a part as a C string, as rtiReceiver does with %s.
    if (pos + l > 4 + MSA_SUBJECT_PARTS_MAX || s->bytes[pos + l - 1] != 0) return false;
    part[k] = reinterpret_cast<const char*>(s->bytes + pos);
    len[k] = l - 1;
    pos += l;
  }
  return true;
}

bool buildSubject(const std::string parts[4], msa_subject* out) {
  size_t total = 0;
  for (int k = 0; k < 4; ++k) total += parts[k].empty() ? 0 : parts[k].size() + 1;
  if (total > static_cast<size_t>(MSA_SUBJECT_PARTS_MAX)) return false;
  memset(out, 0, sizeof *out);
  int pos = 4;
  for (int k = 0; k < 4; ++k) {
    if (parts[k].empty()) continue;
    out->bytes[k] = static_cast<unsigned char>(parts[k].size() + 1);
    memcpy(out->bytes + pos, parts[k].c_str(), parts[k].size() + 1);
    pos += static_cast<int>(parts[k].size()) + 1;
  }
  return true;
}

void splitParts(const char* text, int delimiter, std::string parts[4]) {
  int k = 0;
  for (const char* p = text; *p; ++p) {
    if (*p == delimiter) {
      // A fourth delimiter ends the scan and drops the rest: "a.b.c.d.e" gives a, b, c and d,
      // where lume_parse_subject would refuse the text.
      if (++k == 4) break;
      continue;
    }
    parts[k] += *p;
  }
}

// The bytes at the handle give the slot, but the address decides: a copy of a handle with equal
// bytes is refused. MSA_CV_SIZE bytes must be readable there.
ChannelRec* channelOf(const unsigned char* handle) {
  if (!msa || !handle) return nullptr;
  ChannelValue cv;
  memset(&cv, 0, sizeof cv);
  memcpy(cv.bytes, handle, MSA_CV_SIZE);
  uint32_t sel = cv_Selector(&cv);
  ChannelRec* r = msa->slots[sel & 0xFFFF];
  return r && r->handle == handle ? r : nullptr;
}

void inetValue(uint32_t sel, ChannelValue* out) {
  uint8_t addr[4];
  memcpy(addr, &msa->localHost, 4);
  memset(out, 0, sizeof *out);
  cv_CreateInet(NOX_CV_KIND_INET, sel, 0, addr, out);
}

void sinkCallback(void* data, unsigned len, void* user) { msa_packet_sink(data, len, user); }

// Repeated subscriptions are not merged: the same subject twice on one channel gives two callbacks
// per message. A null return comes with the reason in msa_error.
Subscription* subscribeOn(ChannelRec* ch, const msa_subject* subject, void* callbackValue,
                          uint32_t stack) {
  const char* part[4];
  int len[4];
  if (!subjectParts(subject, part, len)) {
    msa_error = MSA_BAD_SUBJECT;
    return nullptr;
  }
  uint32_t hash = msa_hash_subject(subject);
  NoxChannels* mux = chan_DefaultNoxChannels();
  SubjectNode* node = nullptr;
  for (SubjectNode* n : msa->buckets[hash % kBuckets])
    if (n->hash == hash && n->stack == stack && n->mux == mux) node = n;
  try {
    if (!node) {
      node = new SubjectNode();
      node->hash = hash;
      node->stack = stack;
      node->mux = mux;
      ChannelValue cv;
      inetValue(hash | stack, &cv);
      ChannelValue* copy = nullptr;
      // Senders compute the selector from the subject on their own, so a pipe that came back with
      // another selector would miss their packets and is given up.
      if (chanL_MakePipe(&cv, sinkCallback, node, &copy) != 0 || !copy ||
          cv_Selector(copy) != (hash | stack)) {
        if (copy) chan_Destroy(copy);
        delete node;
        msa_error = MSA_PIPE_FAILED;
        return nullptr;
      }
      node->pipe = copy;
      msa->buckets[hash % kBuckets].push_back(node);
    }
    auto* s = new Subscription{ch, callbackValue, kSubscriptionTag, node, *subject};
    node->subs.push_back(s);
    ch->subs.push_back(s);
    msa_error = MSA_OK;
    return s;
  } catch (const std::bad_alloc&) {
    msa_error = MSA_PIPE_FAILED;
    return nullptr;
  }
}

// Does not take s out of its channel's list, so the caller must be discarding that list, as
// msa_destroy does.
void dropSubscription(Subscription* s) {
  SubjectNode* node = s->node;
  auto& subs = node->subs;
  for (size_t i = 0; i < subs.size(); ++i)
    if (subs[i] == s) subs.erase(subs.begin() + static_cast<long>(i));
  s->tag = 0;
  if (subs.empty()) {
    auto& b = msa->buckets[node->hash % kBuckets];
    for (size_t i = 0; i < b.size(); ++i)
      if (b[i] == node) b.erase(b.begin() + static_cast<long>(i));
    // The pipe was given the node as its callback argument, so it is closed before the node is
    // deleted. The node from msa_setup_for_fuzzing has no pipe.
    if (node->pipe) chan_Destroy(node->pipe);
    node->tag = 0;
    delete node;
  }
  delete s;
}

// Sends a packet to a channel value or, for the any destination, on the
// subject's channel of `stack`.
int sendPacket(ChannelRec* from, const unsigned char* dest, const msa_subject& subject, int format,
               const void* data, int length, uint32_t stack) {
  if (length < 0 || length > 0xFFFF || (length > 0 && !data)) return MSA_PIPE_FAILED;
  // Header layout, which msa_packet_sink reads back: source at 0, destination at 24, subject at
  // 48, loopback id at 80, then data length at 88 and format at 90 as 16-bit big-endian values.
  // The data follows after MSA_HEADER_SIZE bytes.
  std::vector<unsigned char> p(static_cast<size_t>(MSA_HEADER_SIZE + length), 0);
  memcpy(p.data(), from->handle, MSA_CV_SIZE);
  memcpy(p.data() + 24, dest, MSA_CV_SIZE);
  memcpy(p.data() + 48, subject.bytes, MSA_SUBJECT_SIZE);
  memcpy(p.data() + 80, msa->loopback, 8);
  put16(p.data() + 88, static_cast<uint32_t>(length));
  put16(p.data() + 90, static_cast<uint32_t>(format));
  if (length) memcpy(p.data() + MSA_HEADER_SIZE, data, static_cast<size_t>(length));
  ChannelValue cv;
  memset(&cv, 0, sizeof cv);
  if (memcmp(dest, msa_any_dest, 16) == 0) {
    // The header keeps the any destination, and the receiver finds its node through the pipe the
    // packet arrives on. With the default stack "A.B.C.D" hashes to 0x2D0042 and goes to selector
    // 0x13AD0042.
    inetValue(msa_hash_subject(&subject) | stack, &cv);
  } else {
    memcpy(cv.bytes, dest, MSA_CV_SIZE);
    if (!cv_QuickCheck(&cv)) return MSA_PIPE_FAILED;
  }
  return chanL_Pipe(&cv, p.data(), static_cast<unsigned>(p.size()), 0) == 0 ? MSA_OK
                                                                            : MSA_PIPE_FAILED;
}

}  // namespace

void msa_reset_for_tests() {
  if (!msa) return;
  for (ChannelRec* r : msa->slots)
    if (r) msa_destroy(r->handle);
  delete msa;
  msa = nullptr;
  msa_error = 0;
}

// Builds one channel in slot 0 and one node subscribed to pattern without opening a pipe; the node
// is what msa_packet_sink expects as its last argument. If the state already exists, cb and
// pattern are ignored.
void* msa_setup_for_fuzzing(msa_callback cb, const char* pattern) {
  static SubjectNode* node = nullptr;
  if (msa) return node;
  msa = new MsaState();
  auto* rec = new ChannelRec();
  rec->slot = 0;
  rec->callback = cb;
  rec->serial = ++msa->serials;
  msa->slots[0] = rec;
  node = new SubjectNode();
  msa_subject* s = msa_make_string_subject(pattern, '.');
  if (s) {
    auto* sub = new Subscription{rec, nullptr, kSubscriptionTag, node, *s};
    node->subs.push_back(sub);
    rec->subs.push_back(sub);
  }
  return node;
}

extern "C" {

// Works like version 1 of the LUME hash with other sizes, 23 bits in all, which leaves bit 23 and
// up to the stack. An invalid subject gives 0, which a valid one can also give, so subscribeOn
// checks the subject first.
uint32_t msa_hash_subject(const msa_subject* s) {
  static const int size[4] = {2, 14, 3, 4};
  static const int shift[4] = {21, 0, 18, 14};
  const char* part[4];
  int len[4];
  if (!s || !subjectParts(s, part, len)) return 0;
  uint32_t h = 0;
  for (int k = 0; k < 4; ++k) {
    uint32_t m = (1u << size[k]) - 1, v;
    if (len[k] == 0) {
      v = m;
    } else {
      int l = len[k] + 1;
      // Bits per character, rounded up: in the 14-bit part "AB" gets 7 each, 0x41 and 0x42 shifted
      // by 7, together 0x2141.
      int b = l > 1 ? (size[k] + l - 2) / (l - 1) : size[k];
      uint32_t bm = b >= 32 ? 0xFFFFFFFFu : (1u << b) - 1;
      v = 0;
      for (int i = 0; i < len[k] && i * b < size[k]; ++i)
        v |=
            (static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(part[k][i]))) & bm)
            << (i * b);
      v &= m;
      if (v == m) v = 0;
    }
    h |= v << shift[k];
  }
  return h;
}

// The result sits in a static buffer and must be copied before the next call, as rti_publish_msa
// does. A null text gives four empty parts; a text or parts that are too long give null.
msa_subject* msa_make_string_subject(const char* text, int delimiter) {
  static msa_subject result;
  std::string parts[4];
  if (text) {
    if (strlen(text) > static_cast<size_t>(MSA_SUBJECT_TEXT_MAX)) return nullptr;
    splitParts(text, delimiter, parts);
  }
  if (!buildSubject(parts, &result)) return nullptr;
  return &result;
}

// Wildcards count on the pattern's side alone: an empty part matches anything, and '*' matches one
// character, so "A*" takes "AB" but not "ABC". An empty subject part fails against a non-empty
// pattern part.
int subscription_match(const msa_subject* pattern, const msa_subject* subject) {
  const char *pp[4], *sp[4];
  int pl[4], sl[4];
  if (!pattern || !subject || !subjectParts(pattern, pp, pl) || !subjectParts(subject, sp, sl))
    return 0;
  for (int k : {1, 0, 2, 3}) {
    if (pl[k] == 0) continue;
    if (pl[k] != sl[k]) return 0;
    for (int i = 0; i < pl[k]; ++i)
      if (pp[k][i] != '*' && pp[k][i] != sp[k][i]) return 0;
  }
  return 1;
}

// A pattern part starting with '%' keeps the subject's part; any other, even an empty one,
// replaces it. "%.%.%.QUERY" turns "a.b.c." into "a.b.c.QUERY".
int edit_subject_by_pattern(msa_subject* subject, const msa_subject* pattern) {
  const char *pp[4], *sp[4];
  int pl[4], sl[4];
  if (!subject || !pattern || !subjectParts(pattern, pp, pl) || !subjectParts(subject, sp, sl))
    return 0;
  std::string parts[4];
  for (int k = 0; k < 4; ++k)
    parts[k] = pl[k] > 0 && pp[k][0] == '%' ? std::string(sp[k], static_cast<size_t>(sl[k]))
                                            : std::string(pp[k], static_cast<size_t>(pl[k]));
  // Built aside, so the subject stays as it was when the new parts do not fit.
  msa_subject edited;
  if (!buildSubject(parts, &edited)) return 0;
  *subject = edited;
  return 1;
}

// Returns 0 in every case; success shows in msa being non-null. With the state in place a call
// does nothing, and after a failure msa is null, so a later call tries again.
int msalib_init(void) {
  if (msa) return 0;
  if (chan_Init() != 0) {
    msa_error = MSA_INIT_FAILED;
    return 0;
  }
  msa = new (std::nothrow) MsaState();
  if (!msa) {
    msa_error = MSA_INIT_FAILED;
    return 0;
  }
  uint32_t host = wqt_gethostaddr(nullptr);
  if (host == 0xFFFFFFFFu) {
    delete msa;
    msa = nullptr;
    msa_error = MSA_INIT_FAILED;
    return 0;
  }
  msa->localHost = host;
  msa_error = MSA_OK;
  return 0;
}

int msa_iserror(void) { return msa_error != 0; }

// Opens a pipe for point-to-point messages whose selector has 0x12 on top, then the service token,
// then the slot: token 5 and slot 3 give 0x12050003. Without a token the channel is still made.
// The returned handle lives inside the ChannelRec until msa_destroy.
unsigned char* msa_create(void) {
  msalib_init();
  if (!msa) return nullptr;
  int token = chan_ServiceToken("msa");
  if (token == 0) {
    NoxOutput.Err("Can't find 'msa' token in 'service.tokens'");
    NoxOutput.Err("You will not receive point-to-point messages\n");
  }
  for (int i = 0; i < kSlots; ++i) {
    if (msa->slots[static_cast<size_t>(i)]) continue;
    ChannelValue cv;
    inetValue(0x12000000u | (static_cast<uint32_t>(token & 0xFF) << 16) | static_cast<uint32_t>(i),
              &cv);
    ChannelValue* copy = nullptr;
    if (chanL_MakePipe(&cv, sinkCallback, nullptr, &copy) != 0 || !copy) {
      msa_error = MSA_PIPE_FAILED;
      return nullptr;
    }
    // The slot comes from the selector actually granted, because channelOf reads it back from the
    // handle. If that slot is taken or the value exceeds a handle, the next number is tried.
    int slot = static_cast<int>(cv_Selector(copy) & 0xFFFF);
    if (msa->slots[static_cast<size_t>(slot)] || cv_Size(copy) > MSA_CV_SIZE) {
      chan_Destroy(copy);
      continue;
    }
    auto* rec = new (std::nothrow) ChannelRec();
    if (!rec) {
      chan_Destroy(copy);
      msa_error = MSA_PIPE_FAILED;
      return nullptr;
    }
    memcpy(rec->handle, copy->bytes, static_cast<size_t>(cv_Size(copy)));
    rec->pipe = copy;
    rec->slot = slot;
    rec->serial = ++msa->serials;
    msa->slots[static_cast<size_t>(slot)] = rec;
    msa_error = MSA_OK;
    return rec->handle;
  }
  msa_error = MSA_NO_SLOT;
  return nullptr;
}

// Option 4 changes what later sends and subscriptions use; existing subscriptions stay on the node
// of the old stack. Unknown options and channels are ignored with the same 0.
int msa_set(unsigned char* channel, int option, void* value) {
  ChannelRec* r = channelOf(channel);
  if (!r) return 0;
  switch (option) {
    case 1:
      r->callback = reinterpret_cast<msa_callback>(value);
      break;
    case 2:
      r->closure = value;
      break;
    case 4:
      // Keeps the low byte alone: 0x13 becomes 0x13800000.
      r->stack =
          (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value) & 0xFF) << 24) + 0x800000u;
      break;
    default:
      break;
  }
  return 0;
}

// m->src must be the handle pointer itself, not a copy of its bytes. The outcome is in msa_error;
// the return value is 0 either way.
int msa_send(msa_message* m) {
  ChannelRec* from = m ? channelOf(m->src) : nullptr;
  if (!from) {
    msa_error = MSA_PIPE_FAILED;
    return 0;
  }
  msa_error = sendPacket(from, m->dest, m->subject, m->format, m->data, m->dataLength, from->stack);
  return 0;
}

// Returns the address of one static pair on success and failure alike, so msa_error tells whether
// it worked. The next successful call overwrites the pair.
void* msa_subscribe(unsigned char* channel, const msa_subject* subject, void* callbackValue) {
  static struct {
    void* callbackValue;
    void* subscription;
  } handle;
  ChannelRec* r = channelOf(channel);
  if (!r || !subject) {
    msa_error = MSA_PIPE_FAILED;
    return &handle;
  }
  Subscription* s = subscribeOn(r, subject, callbackValue, r->stack);
  if (s) {
    handle.callbackValue = callbackValue;
    handle.subscription = s;
  }
  return &handle;
}

int msa_set_err_proc(unsigned char* channel, msa_error_proc proc, void* closure) {
  ChannelRec* r = channelOf(channel);
  if (!r) return 10;
  // The handler is installed without naming a channel, so msa_error_sink passes an error to all
  // channels that have a procedure.
  if (chan_SetPipeErrorHandler(msa_error_sink) != 0) return 10;
  r->errorProc = proc;
  r->errorClosure = closure;
  return 0;
}

int msa_destroy(unsigned char* channel) {
  ChannelRec* r = channelOf(channel);
  if (!r) return 0;
  for (Subscription* s : std::vector<Subscription*>(r->subs)) dropSubscription(s);
  if (r->pipe) chan_Destroy(r->pipe);
  msa->slots[static_cast<size_t>(r->slot)] = nullptr;
  delete r;
  return 0;
}

void msa_packet_sink(void* packet, unsigned length, void* node) {
  if (!msa || node == reinterpret_cast<void*>(-1) || !packet || length < MSA_HEADER_SIZE) return;
  auto* p = static_cast<unsigned char*>(packet);
  unsigned dataLength = get16(p + 88);
  if (dataLength > length - MSA_HEADER_SIZE) return;
  msa_message m;
  memset(&m, 0, sizeof m);
  memcpy(m.subject.bytes, p + 48, MSA_SUBJECT_SIZE);
  const char* part[4];
  int len[4];
  if (!subjectParts(&m.subject, part, len)) return;
  memcpy(msa->currentLoopback, p + 80, 8);
  // src and data point into the received packet, so a callback that needs them later must copy
  // them.
  m.src = p;
  memcpy(m.dest, p + 24, MSA_CV_SIZE);
  m.dataLength = static_cast<uint16_t>(dataLength);
  m.format = get16(p + 90);
  m.data = p + MSA_HEADER_SIZE;
  // A real destination picks its channel by slot; the node and the subscriptions play no part.
  if (memcmp(m.dest, msa_any_dest, 4) != 0) {
    ChannelValue cv;
    memset(&cv, 0, sizeof cv);
    memcpy(cv.bytes, m.dest, MSA_CV_SIZE);
    ChannelRec* r = msa->slots[cv_Selector(&cv) & 0xFFFF];
    if (r && r->callback) r->callback(r->handle, r->closure, &m);
    return;
  }
  auto* n = static_cast<SubjectNode*>(node);
  // An any-destination packet that came in on a channel's own pipe has no node and is dropped.
  if (!n) return;
  if (n->tag != kNodeTag) {
    NoxOutput.Err("BAD channel node at %p\n", node);
    return;
  }
  // Callbacks may subscribe, unsubscribe or destroy channels: the
  // receivers are chosen first and each is checked before its call.
  struct Target {
    int slot;
    uint64_t serial;
    void* callbackValue;
  };
  std::vector<Target> targets;
  for (Subscription* s : n->subs)
    if (s->tag == kSubscriptionTag && s->channel->callback &&
        subscription_match(&s->subject, &m.subject))
      targets.push_back({s->channel->slot, s->channel->serial, s->callbackValue});
  for (const Target& t : targets) {
    ChannelRec* r = msa->slots[static_cast<size_t>(t.slot)];
    // The serial catches a slot that an earlier callback freed and a new channel took.
    if (!r || r->serial != t.serial || !r->callback) continue;
    m.callbackValue = t.callbackValue;
    r->callback(r->handle, r->closure, &m);
  }
}

void msa_error_sink(unsigned, int code) {
  if (!msa) return;
  int mapped = code == -248 ? 6 : code == -234 ? 13 : 14;
  for (ChannelRec* r : msa->slots)
    if (r && r->errorProc) r->errorProc(r->errorClosure, mapped);
}

void msa_set_local_stack(int stack) {
  msalib_init();
  if (msa) msa->localStack = (static_cast<uint32_t>(stack & 0xFF) << 24) + 0x800000u;
}

void Nox_SetLoopbackId(const char* id) {
  msalib_init();
  if (!msa || !id) return;
  memset(msa->loopback, 0, 8);
  memcpy(msa->loopback, id, strnlen(id, 8));
}

// Gives the id from the last packet that passed the checks in msa_packet_sink, not the one set for
// sending.
const char* Nox_GetLoopbackId(void) { return msa ? msa->currentLoopback : ""; }

}  // extern "C"

// --- real-time items over msa ----------------------------------------------

struct Nox_rtitem {
  unsigned char* channel;
  // Record form that rtiReceiver keeps up to date; null when no form class was given. The item
  // owns it.
  FORM form;
  nox_rt_callback callback;
  void* closure;
  int format;
  int domain;
};

namespace {

void rtiReceiver(const unsigned char*, void* closure, msa_message* m) {
  auto* item = static_cast<Nox_rtitem*>(closure);
  const char* part[4];
  int len[4];
  if (!item || !subjectParts(&m->subject, part, len)) return;
  char subject[MSA_SUBJECT_SIZE + 8];
  snprintf(subject, sizeof subject, "%s.%s.%s.%s", part[0], part[1], part[2], part[3]);
  if (m->format == NOX_FORMAT_BUFFER) {
    if (item->format == NOX_FORMAT_BUFFER)
      item->callback(item->closure, m->data, m->data, subject, m->dataLength, nullptr, 0);
    else
      NoxOutput.Out(" Received msg format BUFFER != Requested format (%d)\nSubject=%s\n",
                    item->format, subject);
    return;
  }
  if (m->format == NOX_FORMAT_NONE) {
    item->callback(item->closure, nullptr, nullptr, subject, 0, nullptr, 0);
    return;
  }
  if (m->format != NOX_FORMAT_FORM || item->format != NOX_FORMAT_FORM) {
    NoxOutput.Out(" Received msg format FORM != Requested format (%d)\nSubject=%s\n", item->format,
                  subject);
    return;
  }
  FORM incoming = nullptr;
  form_unpack(static_cast<const char*>(m->data), m->dataLength, nullptr, &incoming);
  if (!incoming) return;
  // Shared by all items and refilled for each form. Its entries point into incoming, which is
  // destroyed after the callback, so a callback must not keep them.
  static std::vector<FORM> changed(FORM_CLASSLESS_MAX);
  int count;
  if (item->form) {
    count = form_update_set_deltas(item->form, incoming, changed.data());
    item->callback(item->closure, item->form, incoming, subject, 0, changed.data(), count);
  } else {
    count = 0;
    if (wordPrimitive(formWord(incoming))) {
      changed[0] = incoming;
      count = 1;
    } else {
      for (int i = 0, n = formElementCount(incoming); i < n && i < FORM_CLASSLESS_MAX; ++i) {
        uint8_t* at;
        int room;
        if (formElementAt(incoming, i, &at, &room)) changed[static_cast<size_t>(count++)] = at;
      }
    }
    item->callback(item->closure, nullptr, incoming, subject, 0, changed.data(), count);
  }
  form_destroy(incoming);
}

// Subscribes on the given stack, the local stack or both, by domain. One can succeed while the
// other fails; the successful one then remains, and a local error replaces a network error.
int subscribeItem(Nox_rtitem* item, const msa_subject& s, uint32_t stackOf) {
  ChannelRec* ch = channelOf(item->channel);
  if (!ch) return MSA_PIPE_FAILED;
  int err = 0;
  if (item->domain == NOX_DOMAIN_NETWORK || item->domain == NOX_DOMAIN_BOTH)
    if (!subscribeOn(ch, &s, nullptr, stackOf)) err = msa_error;
  if (item->domain == NOX_DOMAIN_LOCAL || item->domain == NOX_DOMAIN_BOTH) {
    if (!msa->localStack)
      err = MSA_NO_LOCAL_STACK;
    else if (!subscribeOn(ch, &s, nullptr, msa->localStack))
      err = msa_error;
  }
  return err;
}

std::vector<std::string> padParts(const char* subject) {
  std::string parts[4];
  splitParts(subject, '.', parts);
  return {parts[0], parts[1], parts[2], parts[3]};
}

}  // namespace

extern "C" {

// Turns "a.b.c.d" into "a.b.c.{d,RTDB}", and the RTDB item makes nox_rtitem_p send a query. With
// noQueryForWildcards set and a part empty, no list is added.
Nox_rtitem* nox_msa_subscribe(const char* subject, FORMCLASS fc, int format, nox_rt_callback cb,
                              void* closure, int domain, msa_error_proc errorProc,
                              void* errorClosure, int noQueryForWildcards) {
  if (!subject || strlen(subject) > static_cast<size_t>(MSA_SUBJECT_TEXT_MAX)) return nullptr;
  std::vector<std::string> p = padParts(subject);
  // A caller's own list would end up nested in the braces added below, which nox_rtitem_p does not
  // parse.
  if (!p[3].empty() && p[3][0] == '{') return nullptr;
  bool wild = p[0].empty() || p[1].empty() || p[2].empty() || p[3].empty();
  if (!(noQueryForWildcards && wild)) p[3] = "{" + p[3] + ",RTDB}";
  std::string text = p[0] + "." + p[1] + "." + p[2] + "." + p[3];
  return nox_rtitem_p(text.c_str(), fc, format, cb, closure, domain, errorProc, errorClosure);
}

// Makes one channel for the item and subscribes it to each name in the last part's list. A
// non-null result can still come with an error in msa_error when some of the names failed.
Nox_rtitem* nox_rtitem_p(const char* subject, FORMCLASS fc, int format, nox_rt_callback cb,
                         void* closure, int domain, msa_error_proc errorProc, void* errorClosure) {
  if (!subject || !cb) return nullptr;
  std::vector<std::string> p = padParts(subject);
  std::vector<std::string> items;
  std::string last = p[3];
  if (!last.empty() && last[0] == '{') {
    size_t close = last.find('}');
    if (close == std::string::npos) return nullptr;
    std::string list = last.substr(1, close - 1);
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      std::string it =
          list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      // Empty entries are skipped, so "{,RTDB}" gives the single item RTDB.
      if (!it.empty()) items.push_back(it);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (!last.empty()) {
    items.push_back(last);
  }
  std::string baseParts[4] = {p[0], p[1], p[2], ""};
  msa_subject base;
  if (!buildSubject(baseParts, &base)) {
    NoxOutput.Out("bad subject: %s\n", subject);
    return nullptr;
  }
  auto* item = new (std::nothrow) Nox_rtitem{nullptr, nullptr, cb, closure, format, domain};
  if (!item) return nullptr;
  item->channel = msa_create();
  if (!item->channel) {
    NoxOutput.Out("can't contact duVaroda\n");
    delete item;
    return nullptr;
  }
  msa_set(item->channel, 1, reinterpret_cast<void*>(rtiReceiver));
  // The item is the channel's closure, so the channel must be destroyed before the item, the order
  // nox_rtdestroy follows.
  msa_set(item->channel, 2, item);
  if (errorProc) msa_set_err_proc(item->channel, errorProc, errorClosure);
  if (fc) {
    if (format != NOX_FORMAT_FORM) {
      NoxOutput.Out(format == NOX_FORMAT_OBJECT ? "NOX_FORMAT_OBJECT: no longer supported\n"
                                                : "Subscribe: format of class needed\n");
      nox_rtdestroy(item);
      return nullptr;
    }
    item->form = form_create(fc);
    if (!item->form) {
      NoxOutput.Out("unable to create form - bad formclass?\n");
      nox_rtdestroy(item);
      return nullptr;
    }
  }
  ChannelRec* ch = channelOf(item->channel);
  bool query = false;
  int err = 0;
  // Without a last part there is one subscription, whose empty parts match anything. A failure
  // here ends the whole item, while in the loop below it is noted and the next name is tried.
  if (items.empty()) {
    msa_subject whole;
    std::string parts[4] = {p[0], p[1], p[2], p[3]};
    if (!buildSubject(parts, &whole) || subscribeItem(item, whole, ch->stack) != 0) {
      nox_rtdestroy(item);
      return nullptr;
    }
  }
  for (const std::string& it : items) {
    if (it == "RTDB") query = true;
    std::string patternParts[4] = {"%", "%", "%", it};
    msa_subject pattern, s = base;
    if (!buildSubject(patternParts, &pattern) || !edit_subject_by_pattern(&s, &pattern)) {
      err = MSA_BAD_SUBJECT;
      continue;
    }
    int r = subscribeItem(item, s, ch->stack);
    if (r) err = r;
  }
  // Sent after the subscriptions, so that a reply finds them in place. It goes out on the
  // channel's stack whatever the domain, and its result does not affect err.
  if (query) {
    std::string patternParts[4] = {"%", "%", "%", "QUERY"};
    msa_subject pattern, s = base;
    if (buildSubject(patternParts, &pattern) && edit_subject_by_pattern(&s, &pattern))
      sendPacket(ch, msa_any_dest, s, 0, nullptr, 0, ch->stack);
  }
  msa_error = err;
  return item;
}

// Copies values from newForm into record elements with the same form word and lists their sources
// in changed, which needs room for FORM_CLASSLESS_MAX entries. The entries point into newForm and
// last no longer than it does.
int form_update_set_deltas(FORM recordForm, FORM newForm, FORM* changed) {
  if (!recordForm || !newForm || !changed) return 0;
  uint32_t rw = formWord(recordForm), nw = formWord(newForm);
  int count = 0;
  auto copyInto = [&](FORM dest, FORM src) {
    if (*form_copy(dest, src) == 0) changed[count++] = src;
  };
  if (wordPrimitive(rw) && wordPrimitive(nw)) {
    if (rw == nw) copyInto(recordForm, newForm);
    return count;
  }
  if (wordPrimitive(rw)) {
    for (int i = 0, n = formElementCount(newForm); i < n; ++i) {
      uint8_t* at;
      int room;
      if (formElementAt(newForm, i, &at, &room) && formWord(at) == rw) {
        copyInto(recordForm, at);
        break;
      }
    }
    return count;
  }
  // One value goes into each record element with the same form word, so changed may list newForm
  // several times.
  if (wordPrimitive(nw)) {
    for (int i = 0, n = formElementCount(recordForm); i < n && count < FORM_CLASSLESS_MAX; ++i) {
      uint8_t* at;
      int room;
      if (formElementAt(recordForm, i, &at, &room) && formWord(at) == nw) {
        (void)form_copy(at, newForm);
        changed[count++] = newForm;
      }
    }
    return count;
  }
  for (int i = 0, n = formElementCount(newForm); i < n && count < FORM_CLASSLESS_MAX; ++i) {
    uint8_t *src, *dst;
    int room;
    if (!formElementAt(newForm, i, &src, &room)) continue;
    for (int k = 0, m = formElementCount(recordForm); k < m; ++k) {
      if (formElementAt(recordForm, k, &dst, &room) && formWord(dst) == formWord(src)) {
        copyInto(dst, src);
        break;
      }
    }
  }
  return count;
}

void nox_rtdestroy(Nox_rtitem* item) {
  if (!item) return;
  if (item->channel) msa_destroy(item->channel);
  if (item->form) form_destroy(item->form);
  delete item;
}

FORM nox_rtstat(Nox_rtitem* item) { return item ? item->form : nullptr; }

// data is raw bytes for the BUFFER format and a form for FORM, where the length passed in is
// replaced by the packed size. Other formats return 11.
int rti_publish_msa(unsigned char* channel, const char* subject, int format, void* data, int length,
                    int domain) {
  ChannelRec* ch = channelOf(channel);
  if (!ch || !subject) return msa_error = MSA_PIPE_FAILED;
  msa_subject* s = msa_make_string_subject(subject, '.');
  if (!s) return msa_error = MSA_BAD_SUBJECT;
  msa_subject subj = *s;
  std::vector<char> packed;
  const void* bytes = data;
  if (format == NOX_FORMAT_BUFFER) {
    if (length > 20479) {
      NoxOutput.Out("NOX API: rti_publish_msa: buffer too long: %d\n", length);
      return msa_error = 11;
    }
  } else if (format == NOX_FORMAT_FORM) {
    char* buf = nullptr;
    int n = form_pack(static_cast<FORM>(data), FORM_PACK_XDR, &buf);
    if (n < 0 || n > FORM_PACK_BUFFER) {
      NoxOutput.Out("NOX API: rti_publish_msa: form too long: %d\n", n);
      free(buf);
      return msa_error = 11;
    }
    packed.assign(buf, buf + n);
    free(buf);
    bytes = packed.data();
    length = n;
  } else {
    return msa_error = 11;
  }
  int err = 0;
  if (domain == NOX_DOMAIN_NETWORK || domain == NOX_DOMAIN_BOTH) {
    err = sendPacket(ch, msa_any_dest, subj, format, bytes, length, ch->stack);
    if (err) return msa_error = err;
  }
  if (domain == NOX_DOMAIN_LOCAL || domain == NOX_DOMAIN_BOTH) {
    // For both domains the network send has gone out by now, so this error does not mean that
    // nothing was sent.
    if (!msa->localStack) return msa_error = MSA_NO_LOCAL_STACK;
    err = sendPacket(ch, msa_any_dest, subj, format, bytes, length, msa->localStack);
  }
  return msa_error = err;
}

}  // extern "C"

}  // namespace nox
}  // namespace qmx
