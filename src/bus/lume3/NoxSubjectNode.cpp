// The subject tree: one subject node per subscribed subject with its list of
// subscriber nodes, the delivery of records to the subscribers by their
// image, snapshot, ignore-updates, repeat-image, entitlement and time-out
// rules, cancels, control fields and renames.
#include <cstring>
#include <mutex>
#include <new>

#include "bus/cache/NoxCache.h"
#include "bus/lume3/Lume3Internal.h"
#include "bus/lume3/NoxSubject.h"
#include "bus/sessions/NoxSession.h"
#include "bus/sessions/NoxTransport.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace {
uint8_t intervalSpreadCount = 0;

#if defined(__SANITIZE_ADDRESS__)
#define QMX_LUME3_NODE_SLABS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QMX_LUME3_NODE_SLABS 0
#endif
#endif
#ifndef QMX_LUME3_NODE_SLABS
#define QMX_LUME3_NODE_SLABS 1
#endif

#if QMX_LUME3_NODE_SLABS
// Slots of one size cut from slabs that live as long as the process. Each
// thread keeps its own free list and its own slab to cut from, so taking and
// giving a slot is a few plain loads and stores: no lock, and no atomic
// instruction that would wait for the stores of the subscribe before it (a
// table writes fresh nodes and index slots at every subscribe). A freed slot
// goes on the list of the thread that frees it and is handed out again
// first, so new nodes land among the ones already in use. A thread that runs
// dry takes the slots threads left behind when they ended.
class NodeSlabs {
 public:
  explicit NodeSlabs(size_t size)
      : slot_((size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1)),
        align_(slot_ % kLine == 0 ? kLine : alignof(std::max_align_t)) {}

  struct Free {
    Free* next;
  };
  // A thread's own slots. Trivially destructible, so it stays usable while
  // the thread's other thread-locals are destroyed; its Leaving object gives
  // its slots to the depot when the thread ends.
  struct Local {
    Free* free = nullptr;
    char* cursor = nullptr;
    size_t left = 0;
    bool armed = false;  // a Leaving object will give the slots back
    bool gone = false;   // the slots went back: use the depot directly
  };

  void* Take(Local& l) {
    if (!l.free && l.left == 0 && !Refill(l)) return TakeShared();
    if (Free* f = l.free) {
      l.free = f->next;
      if (l.free) Ready(l.free);
      return f;
    }
    void* p = l.cursor;
    l.cursor += slot_;
    --l.left;
    if (l.left) Ready(l.cursor);
    return p;
  }
  // The slot Take hands out next, or null when it would have to refill.
  static const void* Next(const Local& l) {
    if (l.free) return l.free;
    return l.left ? l.cursor : nullptr;
  }
  void Give(Local& l, void* p) {
    if (l.gone) {
      std::lock_guard<std::mutex> lock(mutex_);
      depot_ = new (p) Free{depot_};
      return;
    }
    l.free = new (p) Free{l.free};
  }
  // The thread is ending: its free slots and the rest of its slab go to the
  // depot.
  void Leave(Local& l) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Free* f = l.free; f;) {
      Free* next = f->next;
      depot_ = new (f) Free{depot_};
      f = next;
    }
    for (; l.left > 0; --l.left, l.cursor += slot_) depot_ = new (l.cursor) Free{depot_};
    l.free = nullptr;
    l.gone = true;
  }

 private:
  // Gives the thread the depot's slots, or a new slab; false once the
  // thread has left.
  bool Refill(Local& l) {
    if (l.gone) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (depot_) {
        l.free = depot_;
        depot_ = nullptr;
      }
    }
    if (!l.free) {
      l.cursor = static_cast<char*>(::operator new (slot_* kPerSlab, std::align_val_t{align_}));
      l.left = kPerSlab;
    }
    return true;
  }
  void* TakeShared() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (Free* f = depot_) {
        depot_ = f->next;
        return f;
      }
    }
    return ::operator new (slot_, std::align_val_t{align_});
  }

  // Asks for the lines of the slot handed out next, for writing: a node is
  // written whole as soon as it is made, and the slot's lines are mostly out
  // of cache (a subscribe writes a few fresh lines, and a burst of them
  // fills the store buffer waiting for each). The lines then come while the
  // caller does the rest of its work, and the next free-list link reads
  // from cache.
  void Ready(const void* p) const {
    const char* c = static_cast<const char*>(p);
    for (size_t off = 0; off < slot_; off += kLine) __builtin_prefetch(c + off, 1, 3);
  }

  static constexpr size_t kPerSlab = 128;
  // Slots of whole cache lines start on one, so a node spans no more lines
  // than it needs.
  static constexpr size_t kLine = 64;
  const size_t slot_;
  const size_t align_;
  std::mutex mutex_;
  Free* depot_ = nullptr;  // slots of threads that ended
};

// The slabs of one node class. Never destroyed: nodes may be freed by other
// static destructors.
template <typename Node>
NodeSlabs& SlabsOf() {
  static NodeSlabs* slabs = new NodeSlabs(sizeof(Node));
  return *slabs;
}

// Gives the thread's slots of one node class back when the thread ends.
template <typename Node>
struct Leaving {
  NodeSlabs::Local* local = nullptr;
  ~Leaving() {
    if (local) SlabsOf<Node>().Leave(*local);
  }
};

// The calling thread's slots of one node class.
template <typename Node>
NodeSlabs::Local& LocalOf() {
  static thread_local NodeSlabs::Local local;
  if (!local.armed) {
    // Armed once per thread, on its first use.
    local.armed = true;
    static thread_local Leaving<Node> leaving;
    leaving.local = &local;
  }
  return local;
}
#endif

template <typename Node>
void* TakeSlot(size_t size) {
#if QMX_LUME3_NODE_SLABS
  if (size == sizeof(Node)) return SlabsOf<Node>().Take(LocalOf<Node>());
#endif
  return ::operator new(size);
}

template <typename Node>
void GiveSlot(void* p, size_t size) {
  (void)size;  // read only where slabs are used
  if (!p) return;
#if QMX_LUME3_NODE_SLABS
  if (size == sizeof(Node)) {
    SlabsOf<Node>().Give(LocalOf<Node>(), p);
    return;
  }
#endif
  ::operator delete(p);
}
}  // namespace

void* NoxSubscNode::operator new(size_t size) { return TakeSlot<NoxSubscNode>(size); }
const void* NoxSubscNode::NextSlot() {
#if QMX_LUME3_NODE_SLABS
  return NodeSlabs::Next(LocalOf<NoxSubscNode>());
#else
  return nullptr;
#endif
}
void NoxSubscNode::operator delete(void* p, size_t size) { GiveSlot<NoxSubscNode>(p, size); }
void* NoxSubjectNode::operator new(size_t size) { return TakeSlot<NoxSubjectNode>(size); }
void NoxSubjectNode::operator delete(void* p, size_t size) { GiveSlot<NoxSubjectNode>(p, size); }

// ---- subscriber nodes -----------------------------------------------------------------

static_assert(sizeof(NoxSubscNode) <= 64, "a subscriber node fills one cache line");

NoxSubscNode::NoxSubscNode(NoxSubjectNode* n, NoxLume3SubCallback cb, void* c, uint16_t type,
                           EntitleData* e, uint32_t f)
    : callback(cb), closure(c), node(n), entitle(e), flags(f), requestType(type) {
  ++entitle->count;
  Table()->AddLiveHandle(this);
}

NoxSubscNode::~NoxSubscNode() {
  _NoxServiceTable* table = Table();
  table->DropLiveHandle(this);
  table->Forget(this);
  if (Has(kTimer)) {
    auto it = table->subscTimers.find(this);
    if (it != table->subscTimers.end()) {
      NoxSession* s = table->Session();
      if (it->second && s) s->RemoveTimer(it->second);
      table->subscTimers.erase(it);
    }
    flags &= ~kTimer;
  }
  table->ReleaseEntitle(entitle);
  entitle = nullptr;
  NoxSubjectNode* n = node;
  if (!n) return;
  n->RemoveSubscriber(this, LUME3_REQ_CANCEL, nullptr);
  node = nullptr;
  if (!n->HasSubscribers() && !n->Has(NoxSubjectNode::kGroup) &&
      !(n->service->flags & NoxService::kWalking) && !n->Has(NoxSubjectNode::kDelivering))
    delete n;
}

const char* NoxSubscNode::Subject() { return node ? node->Subject() : ""; }
bool NoxSubscNode::IsWildcardSubject() { return node && node->Has(NoxSubjectNode::kIsWildcard); }
uint8_t NoxSubscNode::SubscriptionType() {
  if (requestType & LUME3_REQ_SNAPSHOT) return 1;
  if ((requestType & LUME3_REQ_SUBSCRIBE) && Has(kActive)) return 0;
  return 2;
}
int NoxSubscNode::MsgType() { return node ? node->msgType : NOX_MSG_DROP; }
int NoxSubscNode::MsgStatus() { return node ? node->recStatus : NOX_STATUS_BAD_ACCESS; }
NoxErr NoxSubscNode::CacheData(NoxMsg* msg) {
  if (!msg || !node || !node->GetCachedData(msg).ok()) return NoxErr(NOX_ERR_CLASS_LUME3, 1);
  return NoxErr(NOX_ERR_CLASS_LUME3, 0);
}
const char* NoxSubscNode::UserName() { return entitle ? entitle->name.c_str() : ""; }
const char* NoxSubscNode::HostName() { return entitle ? entitle->host.c_str() : ""; }
void NoxSubscNode::ApplyMessage(NoxMsg* msg) {
  if (node && msg) node->ApplyMessage(msg);
}
NoxErr NoxSubscNode::SetCachedImage(NoxMsg* msg) {
  if (!node) return NoxErr(NOX_ERR_CLASS_LUME3, 5);
  return node->SetCachedImage(msg);
}

void NoxSubscNode::TimeoutCBack(void* closure, _NoxEventId* id) {
  NoxSubscNode* s = static_cast<NoxSubscNode*>(closure);
  _NoxServiceTable* t = s->Table();
  auto it = t->subscTimers.find(s);
  if (it != t->subscTimers.end() && it->second == id) {
    t->subscTimers.erase(it);
    s->flags &= ~kTimer;
  }
  // An item told stale by its record of its publishers (its only publisher
  // down or lost) is kept open until one serves it again.
  if (!s->callback || s->Has(kDataSeen) || (s->node && t->HeldOpen(s->node))) return;
  _NoxLume3SubUpdate u;
  u.type = NOX_MSG_TRANSIENT;
  u.status = NOX_STATUS_TIMEOUT;
  u.subject = "";
  u.statusText = "";
  s->callback(s, &u);
}

void NoxSubscNode::ApplyCachedData() {
  if (!callback || !node) return;
  NoxMsg msg;
  if (!node->GetCachedData(&msg).ok()) return;
  char* packed = msg.Packed();
  if (!packed) return;
  _NoxLume3SubUpdate u;
  u.node = node;
  u.data = packed;
  u.dataSize = msg.PackSize(nullptr);
  u.type = node->msgType;
  u.status = node->recStatus;
  u.subject = nullptr;
  flags |= kDataSeen;
  callback(this, &u);
}

// Called per subscriber from the subject node's delivery loop alone, and
// kept inline there: the call itself would cost as much as its checks.
[[gnu::always_inline]] inline void NoxSubscNode::DataUpdate(uint8_t indicator,
                                                            _NoxLume3SubUpdate& u, int dqaStatus,
                                                            const char* dqaText) {
  if (requestType == LUME3_REQ_CANCEL) return;
  // Written only when it changes: a store per update to a flag word read
  // right after stalls the delivery loop.
  if (!Has(kDataSeen) && (u.dataSize || (indicator & LUME3_IND_IMAGE_NO_DATA))) flags |= kDataSeen;
  const bool snapshot = (requestType & LUME3_REQ_SNAPSHOT) != 0;
  if (snapshot && Has(kInitReceived)) return;
  const bool wildcard = node && node->Has(NoxSubjectNode::kIsWildcard);
  if (indicator & LUME3_IND_CACHED_IMAGE) {
    if (!snapshot || Has(kInitReceived)) return;
    flags |= kInitReceived;
  } else if (indicator & (LUME3_IND_IMAGE | LUME3_IND_IMAGE_NO_DATA)) {
    if (Has(kInitReceived) && !wildcard && (Has(kActive) || !Has(kRepeatImages))) return;
    if (!Has(kWantsImage)) return;
    flags |= kInitReceived;
    if (u.status == NOX_STATUS_OK && dqaStatus != 0) {
      u.status = dqaStatus;
      u.statusText = dqaText;
      if (u.type != NOX_MSG_DROP) u.type = NOX_MSG_TRANSIENT;
    }
    if ((indicator & LUME3_IND_IMAGE_NO_DATA) && u.dataSize == 1) u.dataSize = 0;
    if ((indicator & LUME3_IND_IMAGE_NO_DATA) && u.status == NOX_STATUS_OK && u.dataSize == 0)
      return;
  } else {
    if (Has(kIgnoreUpd) && !(indicator & LUME3_IND_FORCE)) return;
  }
  if (!wildcard && !Has(kInitReceived) && (requestType & (LUME3_REQ_SNAPSHOT | LUME3_REQ_QUERY)) &&
      u.type != NOX_MSG_DROP && u.type != NOX_MSG_TRANSIENT)
    return;
  if (callback) callback(this, &u);
}

void NoxSubscNode::Print(const char* prefix) {
  auto tf = [this](uint32_t f) { return Has(f) ? "T" : "F"; };
  NoxOutput.Out(
      "%s%#lx: user: %s, host: %s, initReceived=%s, ignoreUpd=%s, isDead=%s, isInactive=%s, "
      "flags=%ld\n",
      prefix, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), UserName(), HostName(),
      tf(kInitReceived), tf(kIgnoreUpd), tf(kIsDead), tf(kIsInactive),
      static_cast<long>(requestType));
}

// ---- subject nodes --------------------------------------------------------------------

static_assert(sizeof(NoxSubjectNode) == 128, "a subject node fills two cache lines");

NoxSubjectNode::NoxSubjectNode(NoxService* s, bool followRename) : service(s) {
  if (followRename) flags |= kFollowRename;
}

NoxSubjectNode::~NoxSubjectNode() {
  if (destroyed_) return;
  destroyed_ = true;
  // Every walk that watches this node learns that it has gone.
  for (NodeWatch* w = watches_; w; w = w->outer_) w->node_ = nullptr;
  watches_ = nullptr;
  StopListening();
  _NoxServiceTable* t = Table();
  if (!Has(kGroup) && service) {
    service->RemoveSubject(this);
    if (t) {
      t->UnindexNode(this);
      t->ForgetState(this);
      if (t->cache && Subject()) {
        NoxCacheMsg cm;
        if (t->cache->Find(Subject(), &cm).errCode != 2) cm.Delete();
      }
    }
  }
  while (subscribers) {
    NoxSubscNode* s = subscribers;
    subscribers = s->next;
    s->next = nullptr;
    s->node = nullptr;
    delete s;
  }
  delete[] HeapText();
}

void NoxSubjectNode::SetSubject(const char* subject, size_t n) {
  SetSubject(subject, n, NoxSubject::IsWildcardSubject(subject));
}

void NoxSubjectNode::SetSubject(const char* subject, size_t n, bool wildcard) {
  // The index finds a node by its subject: it leaves the index before the
  // subject changes.
  if (Has(kIndexed) && Table()) Table()->UnindexNode(this);
  // The new text is copied before the old one is freed, in case it is the
  // node's own; a heap copy is made before its address overwrites the
  // buffer the text may be in.
  char* old = HeapText();
  if (n <= kInlineSubject) {
    memmove(text_, subject, n);
    text_[n] = '\0';
  } else {
    char* text = new char[n + 1];
    memcpy(text, subject, n);
    text[n] = '\0';
    memcpy(text_, &text, sizeof text);
  }
  delete[] old;
  subjectSize_ = static_cast<uint32_t>(n);
  if (wildcard)
    flags |= kIsWildcard;
  else
    flags &= ~kIsWildcard;
}

NoxServiceTable* NoxSubjectNode::GetServiceTable() {
  return service && service->table ? service->table->owner : nullptr;
}

void NoxSubjectNode::StopListening() {
  if (!listen) return;
  _NoxServiceTable* t = Table();
  for (int i = 0; i < 2; ++i)
    if (listen[i] && t && t->handles[i]->transport)
      t->handles[i]->transport->StopListenSubject(listen[i]);
  listenSlots[0] = listenSlots[1] = nullptr;
  listen = nullptr;
}

void NoxSubjectNode::AddSubscriber(NoxSubscNode** out, NoxLume3SubCallback cb, void* closure,
                                   uint16_t requestType, uint32_t subscFlags, bool useCache,
                                   unsigned timeout, EntitleData* entitle) {
  _NoxServiceTable* t = Table();
  // A subscriber that wants no image starts as initialised where the table
  // keeps images; only a wildcard subject may go without one.
  if (!(subscFlags & NoxSubscNode::kWantsImage)) {
    if (t->cacheData) subscFlags |= NoxSubscNode::kInitReceived;
    if (!Has(kIsWildcard)) subscFlags |= NoxSubscNode::kWantsImage;
  }
  if (subscFlags & NoxSubscNode::kNoListen) flags |= kNoListen;
  if (!(subscFlags & NoxSubscNode::kRefreshFlag)) flags &= ~kRefresh;
  NoxSubscNode* s = new NoxSubscNode(this, cb, closure, requestType, entitle,
                                     subscFlags | NoxSubscNode::kEntitled);
  if (timeout) {
    NoxSession* ss = t->Session();
    if (ss) {
      ss->AddTimer(&t->subscTimers[s], timeout * 1000, NoxSubscNode::TimeoutCBack, s);
      s->flags |= NoxSubscNode::kTimer;
    }
  }
  *out = s;
  AddSubscNodeList(s, useCache, Has(kNoListen));
}

void NoxSubjectNode::AddSubscNodeList(NoxSubscNode* first, bool useCache, bool noListen) {
  _NoxServiceTable* t = Table();
  const bool cacheMode = useCache && t->cacheData;
  NoxSubscNode** tail = &subscribers;
  while (*tail) tail = &(*tail)->next;
  *tail = first;
  uint16_t r = 0;
  for (NoxSubscNode* s = first; s; s = s->next) {
    s->node = this;
    if (Has(kDelivering)) s->flags |= NoxSubscNode::kIsInactive;
    if (s->Has(NoxSubscNode::kIsInactive | NoxSubscNode::kIsDead)) flags |= kNeedsClean;
    const uint16_t type = s->requestType;
    if (type & (LUME3_REQ_SNAPSHOT | LUME3_REQ_QUERY)) {
      if (Has(kIsCached) && cacheMode) {
        t->NeedsCachedData(s);
      } else {
        if (type & LUME3_REQ_QUERY) {
          reqFlags |= LUME3_REQ_QUERY;
          flags = (flags & ~kInitReceived) | kQuery;
          r |= LUME3_REQ_QUERY;
        }
        if (type & LUME3_REQ_SNAPSHOT) {
          reqFlags |= LUME3_REQ_SNAPSHOT;
          flags = (flags & ~kInitReceived) | kSnapshot;
          r |= LUME3_REQ_SNAPSHOT;
        }
      }
    } else if (!Has(kIsCached) && t->cacheData) {
      r |= LUME3_REQ_QUERY;
    }
    if (!cacheMode || !Has(kSubscribed)) {
      if (!noListen && !listen && Subject()) t->StartListenSubject(&listen, Subject(), this);
      reqFlags |= LUME3_REQ_SUBSCRIBE;
      if (type & LUME3_REQ_SUBSCRIBE) r |= LUME3_REQ_SUBSCRIBE;
      flags |= kSubscribed;
    }
    if (t->cacheData && !Has(kIsWildcard) &&
        (type & (LUME3_REQ_SNAPSHOT | LUME3_REQ_SUBSCRIBE | LUME3_REQ_QUERY)))
      flags |= kCacheEnabled;
    if (s->Has(NoxSubscNode::kActive)) service->BatchSend(r, this, nullptr, nullptr, nullptr);
  }
}

void NoxSubjectNode::CancelSubscriber(NoxSubscNode* s, uint16_t type, const char* subject) {
  if (s->requestType == LUME3_REQ_CANCEL) return;
  if (type == (LUME3_REQ_CANCEL | LUME3_REQ_QUERY) ||
      type == (LUME3_REQ_CANCEL | LUME3_REQ_SUBSCRIBE)) {
    if (!(s->requestType & LUME3_REQ_SNAPSHOT))
      service->BatchSend(type, nullptr, subject ? subject : Subject(), s->UserName(),
                         s->HostName());
  } else if (s->Has(NoxSubscNode::kActive) && !(s->requestType & LUME3_REQ_SNAPSHOT)) {
    service->BatchSend(LUME3_REQ_CANCEL, this, nullptr, nullptr, nullptr);
  }
  s->requestType = LUME3_REQ_CANCEL;
  uint16_t b = 0;
  for (NoxSubscNode* x = subscribers; x; x = x->next) b |= x->requestType;
  if ((reqFlags & (LUME3_REQ_SNAPSHOT | LUME3_REQ_QUERY)) &&
      !(b & (LUME3_REQ_SNAPSHOT | LUME3_REQ_QUERY))) {
    reqFlags &= static_cast<uint16_t>(~(LUME3_REQ_SNAPSHOT | LUME3_REQ_QUERY));
    flags &= ~(kSnapshot | kQuery);
  }
  if (listen && Has(kSubscribed) && !(b & (LUME3_REQ_SNAPSHOT | LUME3_REQ_SUBSCRIBE))) {
    StopListening();
    flags &= ~kSubscribed;
    reqFlags &= static_cast<uint16_t>(~LUME3_REQ_SUBSCRIBE);
  }
}

void NoxSubjectNode::Unlink(NoxSubscNode* s) {
  for (NoxSubscNode** p = &subscribers; *p; p = &(*p)->next)
    if (*p == s) {
      *p = s->next;
      s->next = nullptr;
      return;
    }
}

void NoxSubjectNode::RemoveSubscriber(NoxSubscNode* s, uint16_t type, const char* subject) {
  CancelSubscriber(s, type, subject);
  Unlink(s);
}

void NoxSubjectNode::CleanSubscList() {
  // Only a list with a dead or inactive subscriber is walked.
  if (!Has(kNeedsClean)) return;
  flags &= ~kNeedsClean;
  std::vector<NoxSubscNode*> dead;
  for (NoxSubscNode* s = subscribers; s; s = s->next) {
    if (s->Has(NoxSubscNode::kIsDead))
      dead.push_back(s);
    else
      s->flags &= ~NoxSubscNode::kIsInactive;
  }
  NodeWatch alive(this);
  for (NoxSubscNode* s : dead) {
    if (!alive.alive()) return;  // the node went with its last subscriber
    delete s;
  }
}

bool NoxSubjectNode::IsActiveSubscriber() const {
  for (NoxSubscNode* s = subscribers; s; s = s->next)
    if (s->Has(NoxSubscNode::kActive)) return true;
  return false;
}

void NoxSubjectNode::GroupSubscribe(const char* name) {
  _NoxServiceTable* t = Table();
  if (!t || listen) return;
  std::string subject = std::string("_LUME.GROUP.") + name + ".";
  t->StartListenSubject(&listen, subject.c_str(), this);
  flags |= kGroup;
}

void NoxSubjectNode::SetExpireTime(uint8_t e) {
  timeoutCount = (e >> 1) & 0x7f;
  if (timeoutCount == 0) timeoutCount = 1;
  ++intervalSpreadCount;
  timeoutsLeft = intervalSpreadCount % timeoutCount;
}

void NoxSubjectNode::ResyncSubject() {
  for (NoxSubscNode* s = subscribers; s; s = s->next) {
    if (!s->Has(NoxSubscNode::kActive) || s->requestType == LUME3_REQ_CANCEL) continue;
    s->flags &= ~NoxSubscNode::kInitReceived;
    if (service && IsActiveSubscriber() && !(s->requestType & LUME3_REQ_SNAPSHOT))
      service->BatchSend(LUME3_REQ_RESYNC, this, nullptr, nullptr, nullptr);
  }
}

void NoxSubjectNode::ApplyMessage(NoxMsg* msg) {
  uint8_t typeSeen = 1, statusSeen = 0;
  NoxField f;
  for (NoxErr e = f.First(msg); e.ok(); e = f.Next()) {
    if (!f.name) continue;
    switch (f.name[0]) {
      case 'E': {
        uint8_t v = 0;
        if (f.Convert(v).ok() && v) {
          SetExpireTime(v);
          flags |= kInitReceived;
        }
        break;
      }
      case 'G': {
        uint16_t v = 0;
        if (f.Convert(v).ok() && v) groupId = v;
        break;
      }
      case 'I': {
        uint8_t v = 0;
        if (f.Convert(v).ok() && (v & LUME3_IND_IMAGE) && !Has(kIsWildcard)) ResyncSubject();
        break;
      }
      case 'S':
        if (!f.Convert(statusSeen).ok()) recStatus = 0;
        break;
      case 'T':
        if (!f.Convert(typeSeen).ok()) msgType = 1;
        break;
      case 'U': {
        uint32_t v = 0;
        if (f.Convert(v).ok() && v) dovId = v;
        break;
      }
      default:
        break;
    }
  }
  if (typeSeen == NOX_MSG_DROP && statusSeen == NOX_STATUS_NOSUBSCRIBERS && !Has(kIsWildcard) &&
      IsActiveSubscriber()) {
    NoxOutput.Err("LUME3: Unexpected DROP message received for %s\n", Subject() ? Subject() : "");
    flags &= ~kInitReceived;
    if ((reqFlags & LUME3_REQ_QUERY) || Has(kRefresh))
      service->BatchSend(LUME3_REQ_RESUBSCRIBE, this, nullptr, nullptr, nullptr);
    if (Has(kSnapshot)) service->BatchSend(LUME3_REQ_SNAPSHOT, this, nullptr, nullptr, nullptr);
  }
}

void NoxSubjectNode::DataUpdate(const char* subject, uint8_t indicator, int type, int status,
                                unsigned long attributes, void* data, unsigned long size,
                                const char* statusText, unsigned long dataType, void* entData,
                                unsigned long entSize, void* wire, unsigned long wireSize,
                                bool withCacheMsg, uint8_t routeLength, void* routeList) {
  _NoxServiceTable* t = Table();
  _NoxLume3SubUpdate u, d;
  for (_NoxLume3SubUpdate* x : {&u, &d}) {
    x->node = this;
    x->subject = subject;
    x->statusText = statusText;
    x->dataType = dataType;
    x->entitlementData = entData;
    x->entitlementSize = entSize;
    x->dovId = dovId;
    x->newGroup = groupId;
    x->groupType = NOX_MSG_TYPE_COUNT;
  }
  u.indicator = indicator;
  u.attributes = attributes;
  u.data = data;
  u.dataSize = size;
  u.wireData = wire;
  u.wireSize = wireSize;
  u.routeList = routeList;
  u.routeLength = routeLength;
  d.type = NOX_MSG_DROP;
  d.status = NOX_STATUS_ENTITLEMENT_DENIED;

  const bool wasDelivering = Has(kDelivering);
  flags |= kDelivering;
  currentCacheMsg = withCacheMsg;
  int keepType, keepStatus;
  if (indicator & LUME3_IND_CACHED_IMAGE) {
    keepType = msgType;
    keepStatus = recStatus;
    flags &= ~kSnapshot;
  } else {
    keepType = type;
    keepStatus = status;
    if (indicator & LUME3_IND_IMAGE) flags = (flags & ~(kSnapshot | kQuery)) | kInitReceived;
  }
  if (type == NOX_MSG_DROP && status == NOX_STATUS_NOSUBSCRIBERS) {
    if (!IsActiveSubscriber()) {
      currentCacheMsg = false;
      if (!wasDelivering) flags &= ~kDelivering;
      return;
    }
    if (Has(kIsWildcard)) {
      u.statusText = "DROP/NOSUBSCRIBERS received.";
    } else {
      flags &= ~kInitReceived;
      if (reqFlags & LUME3_REQ_QUERY)
        service->BatchSend(LUME3_REQ_RESUBSCRIBE, this, nullptr, nullptr, nullptr);
      if (Has(kSnapshot)) service->BatchSend(LUME3_REQ_SNAPSHOT, this, nullptr, nullptr, nullptr);
      type = NOX_MSG_TRANSIENT;
      status = NOX_STATUS_TEMP_UNAVAIL;
      u.statusText = "Unexpected DROP received...automatically resubscribing.";
      u.data = nullptr;
      u.dataSize = 0;
    }
  }
  msgType = static_cast<uint8_t>(type);
  recStatus = static_cast<uint8_t>(status);
  u.type = type;
  u.status = status;
  int dqaStatus = 0;
  const char* dqaText = "OK";
  if (indicator & (LUME3_IND_IMAGE | LUME3_IND_IMAGE_NO_DATA)) {
    dqaStatus = t->GetUpdateStatus(this, subject, Has(kIsWildcard) ? 0 : dovId);
    if (dqaStatus)
      dqaText =
          "DQA detected a failure in the update data stream - initial image may contain stale "
          "values.";
  }
  // A plain update (no image of any kind) to a subscriber that is entitled,
  // has seen data, takes updates, asks for no snapshot and has its image if
  // it asked for one passes every rule of NoxSubscNode::DataUpdate and
  // changes none of its flags: it goes to the callback straight away. What a
  // callback can change (the subscriber list, the subscribers' flags and
  // request types, the table's entitlement callback, the node itself) is
  // read again for each subscriber.
  const bool plainUpdate =
      !(indicator & (LUME3_IND_CACHED_IMAGE | LUME3_IND_IMAGE | LUME3_IND_IMAGE_NO_DATA));
  constexpr uint32_t kReady = NoxSubscNode::kEntitled | NoxSubscNode::kDataSeen;
  constexpr uint32_t kReadyMask =
      kReady | NoxSubscNode::kIsDead | NoxSubscNode::kIsInactive | NoxSubscNode::kIgnoreUpd;
  // The table's end deletes this node too: the node's watch covers both.
  NodeWatch alive(this);
  for (NoxSubscNode* s = subscribers; s;) {
    NoxSubscNode* next = s->next;
    const uint16_t type = s->requestType;
    if (plainUpdate && (s->flags & kReadyMask) == kReady && type != LUME3_REQ_CANCEL &&
        !(type & LUME3_REQ_SNAPSHOT) &&
        (!(type & LUME3_REQ_QUERY) || s->Has(NoxSubscNode::kInitReceived)) && !t->updateEntl &&
        s->callback) {
      s->callback(s, &u);
      if (!alive.alive()) return;
      if (msgType != NOX_MSG_DROP && t->singleCallback) break;
      s = next;
      continue;
    }
    if (s->Has(NoxSubscNode::kIsInactive)) break;
    if (s->Has(NoxSubscNode::kIsDead) || s->requestType == LUME3_REQ_CANCEL ||
        !s->Has(NoxSubscNode::kEntitled)) {
      s = next;
      continue;
    }
    int answer = 1;
    if (t->updateEntl) {
      answer = t->updateEntl(s, &u, t->updateEntlClosure);
      if (!alive.alive()) return;
    }
    if (answer == 0) {
      msgType = static_cast<uint8_t>(d.type);
      recStatus = static_cast<uint8_t>(d.status);
      s->flags &= ~NoxSubscNode::kEntitled;
      s->DataUpdate(indicator, d, dqaStatus, dqaText);
      if (!alive.alive()) return;
      // The refused subscriber stays the application's handle, detached,
      // until it is unsubscribed.
      if (t->IsLiveHandle(s) && s->node == this) {
        RemoveSubscriber(s, LUME3_REQ_CANCEL | LUME3_REQ_QUERY, nullptr);
        s->node = nullptr;
      }
      msgType = static_cast<uint8_t>(u.type);
      recStatus = static_cast<uint8_t>(u.status);
    } else if (answer == 1) {
      s->DataUpdate(indicator, u, dqaStatus, dqaText);
      if (!alive.alive()) return;
      if (msgType != NOX_MSG_DROP && !(indicator & LUME3_IND_IMAGE) && t->singleCallback) break;
    }
    // A callback may have unsubscribed the next subscriber: it is then only
    // marked dead (the node is delivering), so the link stays valid.
    s = next;
  }
  msgType = static_cast<uint8_t>(keepType);
  recStatus = static_cast<uint8_t>(keepStatus);
  currentCacheMsg = false;
  if (!wasDelivering) {
    flags &= ~kDelivering;
    CleanSubscList();
  }
}

NoxErr NoxSubjectNode::Rename(const char* newSubject, int status, void* data, unsigned long size) {
  _NoxServiceTable* t = Table();
  const bool follow = Has(kFollowRename);
  std::string oldSubject = Subject() ? Subject() : "";
  msgType = NOX_MSG_RENAME;
  recStatus = static_cast<uint8_t>(status);
  StopListening();
  if (follow) t->StartListenSubject(&listen, newSubject, this);
  _NoxLume3SubUpdate u;
  u.node = this;
  u.subject = newSubject;
  u.type = NOX_MSG_RENAME;
  u.status = status;
  u.wireData = data;
  u.wireSize = size;
  u.dovId = dovId;
  u.newGroup = groupId;
  SBECalloutNode callout;
  callout.subject = newSubject;

  const bool wasDelivering = Has(kDelivering);
  flags |= kDelivering;
  NodeWatch nodeAlive(this);
  for (NoxSubscNode* s = subscribers; s;) {
    NoxSubscNode* next = s->next;
    if (!s->Has(NoxSubscNode::kIsInactive) && s->callback) {
      s->callback(s, &u);
      if (!nodeAlive.alive()) return NoxErr(NOX_ERR_CLASS_LUME3, 0);
    }
    if (!s->Has(NoxSubscNode::kIsDead) && s->requestType != LUME3_REQ_CANCEL) {
      if (follow) {
        callout.user = s->UserName();
        callout.host = s->HostName();
        callout.closure = s->closure;
        int answer = t->subjectEntl ? t->subjectEntl(&callout, nullptr, t->subjectEntlClosure) : 1;
        if (!nodeAlive.alive()) return NoxErr(NOX_ERR_CLASS_LUME3, 0);
        if (s->Has(NoxSubscNode::kActive) && !(s->requestType & LUME3_REQ_SNAPSHOT))
          service->BatchSend(LUME3_REQ_CANCEL, this, nullptr, nullptr, nullptr);
        if (answer == 1) {
          s->flags &= ~NoxSubscNode::kInitReceived;
        } else {
          RemoveSubscriber(s, LUME3_REQ_CANCEL | LUME3_REQ_SUBSCRIBE, newSubject);
          s->node = nullptr;
          if (!s->Has(NoxSubscNode::kIsInactive) && s->callback) {
            _NoxLume3SubUpdate drop;
            drop.subject = newSubject;
            drop.type = NOX_MSG_DROP;
            drop.status = NOX_STATUS_ENTITLEMENT_DENIED;
            drop.dovId = dovId;
            drop.newGroup = groupId;
            s->callback(s, &drop);
            if (!nodeAlive.alive()) return NoxErr(NOX_ERR_CLASS_LUME3, 0);
          }
        }
      } else {
        CancelSubscriber(s, LUME3_REQ_CANCEL, oldSubject.c_str());
      }
    }
    s = next;
  }
  if (!wasDelivering) flags &= ~kDelivering;
  if (Has(kSubscribed)) {
    if (!wasDelivering) CleanSubscList();
    if (!nodeAlive.alive() || !follow) return NoxErr(NOX_ERR_CLASS_LUME3, 0);
    if (t->cache) {
      NoxCacheMsg cm;
      if (t->cache->Find(oldSubject.c_str(), &cm).errCode != 2) cm.Delete();
    }
    NoxSubscNode* list = subscribers;
    subscribers = nullptr;
    t->UnindexNode(this);
    NoxSubjectNode* other = t->FindNode(newSubject);
    if (other && other != this) {
      // The subscribers move to the node that has the new subject; this
      // one stays on its service's list, silent, until the clean-up.
      StopListening();
      other->AddSubscNodeList(list, false, false);
    } else {
      SetSubject(newSubject, strlen(newSubject));
      t->IndexNode(this);
      if (list) AddSubscNodeList(list, false, false);
    }
  } else if (!wasDelivering) {
    // Renamed away from a subject nobody listens for: the node goes, and
    // the handles it held stay valid, detached, until their owners
    // unsubscribe them.
    while (subscribers) {
      NoxSubscNode* s = subscribers;
      subscribers = s->next;
      s->next = nullptr;
      s->node = nullptr;
      if (s->Has(NoxSubscNode::kIsDead)) delete s;
    }
    delete this;
  }
  return NoxErr(NOX_ERR_CLASS_LUME3, 0);
}

NoxErr NoxSubjectNode::GetCachedData(NoxMsg* msg) {
  _NoxServiceTable* t = Table();
  if (!Subject() || !t || !t->cache) return NoxErr(NOX_ERR_CLASS_CACHE, 2);
  NoxCacheMsg cm;
  NoxErr e = t->cache->Find(Subject(), &cm);
  if (!e.ok()) return e;
  return cm.MsgDataNoxMsg(msg, nullptr);
}

NoxErr NoxSubjectNode::SetCachedImage(NoxMsg* msg) {
  _NoxServiceTable* t = Table();
  if (!Has(kCacheEnabled) || !msg || !t || !t->cache || !Subject())
    return NoxErr(NOX_ERR_CLASS_LUME3, 5);
  NoxCacheMsg cm;
  NoxErr e = t->cache->Find(Subject(), &cm);
  if (e.errCode == 0)
    e = cm.Update(msg, nullptr);
  else
    e = t->cache->Insert(Subject(), msg, &cm);
  if (e.errCode == 0 || e.errCode == 4 || e.errCode == 5) return NoxErr(NOX_ERR_CLASS_LUME3, 0);
  return NoxErr(NOX_ERR_CLASS_LUME3, 5);
}

void NoxSubjectNode::Print(const char* prefix) {
  NoxOutput.Out("%s(%#lx)%s MsgType:%s RecStatus:%s\n", prefix,
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)),
                Subject() ? Subject() : "", Nox_MsgTypeString(msgType),
                Nox_RecStatusString(recStatus));
  NoxOutput.Out("%s  %-14s %d\n", prefix, "Group Id", groupId);
  NoxOutput.Out("%s  %-14s %d\n", prefix, "Timeout Count", timeoutCount);
  NoxOutput.Out("%s  %-14s %d\n", prefix, "Timeouts Left", timeoutsLeft);
  const struct {
    const char* label;
    uint32_t bit;
  } rows[] = {
      {"InitReceived", kInitReceived}, {"IsCached", kIsCached}, {"CacheEnabled", kCacheEnabled},
      {"Subscribed", kSubscribed},     {"Query", kQuery},       {"Snapshot", kSnapshot},
      {"IsWildcard", kIsWildcard}};
  for (const auto& r : rows)
    NoxOutput.Out("%s  %-14s %s\n", prefix, r.label, Has(r.bit) ? "TRUE" : "FALSE");
  NoxOutput.Out("%s  %-14s %ld\n", prefix, "Flags", static_cast<long>(reqFlags));
  NoxOutput.Out("%s  %-14s\n", prefix, "Subsc Nodes:");
  std::string p = std::string(prefix) + "    ";
  for (NoxSubscNode* s = subscribers; s; s = s->next) s->Print(p.c_str());
}

}  // namespace nox
}  // namespace qmx
