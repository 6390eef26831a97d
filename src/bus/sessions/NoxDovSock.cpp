/*
 * Carries requests to a data concentrator over one replaceable request socket and walks the
 * replies entry by entry. Request sends through the current socket; when that reports a lost
 * connection, Connect puts a fresh socket with the same settings in its place, fetches
 * dictionaries the process still lacks and makes the live views again, and the request is sent
 * once more. Caller tags are kept in a process-wide, locked table and go out as 32-bit tokens. A
 * reply walk starts with First, which reads the version and selects the data part that later steps
 * rely on, and goes on with Next.
 */
#include "bus/sessions/NoxDovSock.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "bus/sessions/NoxDovDisc.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace {

std::mutex gNoxDovReqMutex;   // request-socket construction
std::mutex gDictionaryMutex;  // the dictionary download

// ---- the tag table ------------------------------------------------------------
// Tokens: slot + 1 in the low 20 bits, the slot's generation (1..4095) in the
// high 12, so 0 is never a live token and a reused slot refuses old tokens.
constexpr uint32_t kSlotBits = 20;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kMaxGeneration = (1u << (32 - kSlotBits)) - 1;

// tag is null while the slot is free. generation outlives the tag and counts on when the slot is
// used again; uses is the number of registrations not yet released.
struct TagSlot {
  void* tag = nullptr;
  uint32_t generation = 1;
  uint32_t uses = 0;
};

// mutex guards the other three members. A slot in use is found in byTag under its pointer; free
// lists the slots to hand out again, last freed first.
struct TagTable {
  std::mutex mutex;
  std::vector<TagSlot> slots;
  std::vector<uint32_t> free;
  std::unordered_map<void*, uint32_t> byTag;
};

TagTable& tags() {
  static TagTable* t = new TagTable;  // used until the process ends
  return *t;
}

// Example: slot 4 in generation 2 gives (2 << 20) | 5 = 2097157, from which noxdov_TagResolve
// takes back 5 - 1 and 2.
uint32_t tokenOf(const TagSlot& s, uint32_t slot) {
  return (s.generation << kSlotBits) | (slot + 1);
}

// Reads a decimal number of at most 15 characters from `p` up to a '.' or
// the end; `*end` is where it stopped (at the '.', or the end).
unsigned readNumber(const char* p, const char** end) {
  // Examples: "26.ABC" gives 26, and "12a4" gives 12 because the letter ends the counting. The
  // scan still runs on to the '.' or the end, where the caller looks for the next part.
  unsigned long v = 0;
  int digits = 0;
  while (*p && *p != '.') {
    if (digits < 15 && *p >= '0' && *p <= '9') v = v * 10 + static_cast<unsigned>(*p - '0');
    if (*p < '0' || *p > '9') digits = 15;  // no longer a number: ignore the rest
    digits++;
    p++;
  }
  *end = p;
  return static_cast<unsigned>(v);
}

}  // namespace

// A pointer already in the table gets the same token and one more use, so each call that returned
// a token needs its own noxdov_TagRelease. 0 means no token: null tag, full table or no memory.
uint32_t noxdov_TagRegister(void* tag) {
  if (!tag) return 0;
  TagTable& t = tags();
  std::lock_guard<std::mutex> lock(t.mutex);
  try {
    auto it = t.byTag.find(tag);
    if (it != t.byTag.end()) {
      t.slots[it->second].uses++;
      return tokenOf(t.slots[it->second], it->second);
    }
    uint32_t slot;
    if (!t.free.empty()) {
      slot = t.free.back();
      t.free.pop_back();
    } else {
      // slot + 1 must fit in the low 20 bits; with more slots it would run into the generation.
      if (t.slots.size() >= kSlotMask) return 0;
      t.slots.emplace_back();
      slot = static_cast<uint32_t>(t.slots.size() - 1);
    }
    t.slots[slot].tag = tag;
    t.slots[slot].uses = 1;
    t.byTag[tag] = slot;
    return tokenOf(t.slots[slot], slot);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Gives null for 0, for a slot never made, for a free slot and for a token whose generation is not
// the slot's present one. The lock is gone once the pointer is returned, so the caller must keep
// the tag registered while using it.
void* noxdov_TagResolve(uint32_t token) {
  uint32_t slot = (token & kSlotMask);
  if (slot == 0) return nullptr;
  slot--;
  TagTable& t = tags();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (slot >= t.slots.size()) return nullptr;
  const TagSlot& s = t.slots[slot];
  return s.tag && s.generation == (token >> kSlotBits) ? s.tag : nullptr;
}

void noxdov_TagRelease(void* tag) {
  if (!tag) return;
  TagTable& t = tags();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.byTag.find(tag);
  if (it == t.byTag.end()) return;
  TagSlot& s = t.slots[it->second];
  if (--s.uses > 0) return;
  s.tag = nullptr;
  // Moving the generation on turns away the token just retired: with slot 4 now in generation 3,
  // 2097157 no longer resolves. 4095 goes back to 1, which keeps the value within its 12 bits and
  // never 0.
  s.generation = s.generation >= kMaxGeneration ? 1 : s.generation + 1;
  try {
    t.free.push_back(it->second);
  } catch (const std::bad_alloc&) {
    // The slot stays unused.
  }
  t.byTag.erase(it);
}

// ---- NoxDovSock -----------------------------------------------------------------

NoxDovSock::NoxDovSock(int discPort, int ttl, const char* group, unsigned tries, unsigned interval,
                       const char* interface) {
  {
    std::lock_guard<std::mutex> lock(gNoxDovReqMutex);
    sock_ = new (std::nothrow) NoxDovReqSock(discPort, ttl, group, tries, interval, interface);
  }
  // Entry 0 is never a view. Numbers handed out start at 1, so a null number can mean no view.
  views_.push_back(nullptr);
}

NoxDovSock::~NoxDovSock() {
  delete sock_;
  for (NoxMsg* v : views_) delete v;
  // tags_ has one entry per registration made by AddSubject, repeats included, so these releases
  // match the use counts.
  for (void* t : tags_) noxdov_TagRelease(t);
}

NoxErr NoxDovSock::result(int code) {
  error_ = NoxErr(NOX_ERR_CLASS_SOCK, code);
  return error_;
}

NoxErr NoxDovSock::Identify(const char* app, const char* ver, const char* opt, const char* user,
                            const char* host) {
  if (!sock_) return result(NoxSock_BadArgument);
  sock_->Identify(app, ver, opt, user, host);
  return result(NoxSock_OK);
}

// Puts a new, unconnected socket in place of the current one; on failure the old one stays. A
// setting added to NoxDovReqSock has to be carried over here as well, or a reconnection loses it.
bool NoxDovSock::replaceSocket(bool discovered) {
  if (!sock_ || !sock_->GetDiscThread()) return false;
  DiscThread* d = sock_->GetDiscThread();
  NoxDovReqSock* fresh;
  {
    std::lock_guard<std::mutex> lock(gNoxDovReqMutex);
    fresh = new (std::nothrow)
        NoxDovReqSock(d->Port(), d->TimeToLive(), d->Group(), d->Tries(), d->Interval(), nullptr);
  }
  if (!fresh) return false;
  fresh->discovered = discovered;
  fresh->IdentifyMsg()->Copy(sock_->IdentifyMsg());
  fresh->SetHost(sock_->GetHost());
  fresh->requestTries = sock_->requestTries;
  fresh->requestPause = sock_->requestPause;
  fresh->SetFrameLimit(sock_->GetFrameLimit());
  fresh->SetReplyTimeoutMs(sock_->GetReplyTimeoutMs());
  fresh->SetCancelCheck(cancelCheck_);
  fresh->SetWakeFd(wakeFd_);
  // Deleted last because the lines above read its settings. Pointers obtained from it, such as
  // GetHost(), end here.
  delete sock_;
  sock_ = fresh;
  return true;
}

NoxErr NoxDovSock::Connect(int port, const char* host) {
  if (host && strlen(host) > kMaxHost) {
    NoxOutput.Err("Concentrator host name longer than %zu characters refused\n", kMaxHost);
    return result(NoxSock_BadArgument);
  }
  // Request passes the current socket's own GetHost(), and replaceSocket deletes that socket, so
  // the name is copied first. A null host stays null, and CacheConnect then uses the stored name
  // that replaceSocket carried over.
  std::string copy = host ? host : "";
  if (!replaceSocket(false)) return result(NoxSock_ConnectFailed);
  if (!sock_->CacheConnect(port, host ? copy.c_str() : nullptr, true))
    return result(sock_->GetError().errCode == NoxSock_Cancelled ? NoxSock_Cancelled
                                                                 : NoxSock_ConnectFailed);
  return finishConnect();
}

// Connects by discovery. The flag stays on the socket, so after a loss Request comes back to this
// overload and not to the one with port and host.
NoxErr NoxDovSock::Connect() {
  if (!replaceSocket(true)) return result(NoxSock_ConnectFailed);
  if (!sock_->DiscConnect())
    return result(sock_->GetError().errCode == NoxSock_Cancelled ? NoxSock_Cancelled
                                                                 : NoxSock_ConnectFailed);
  return finishConnect();
}

NoxErr NoxDovSock::finishConnect() {
  // A dictionary or view exchange given up by the caller's check dropped
  // the connection: the connect is given up too, not reported done.
  downloadDictionaries();
  if (sock_->GetError().errCode == NoxSock_Cancelled) return result(NoxSock_Cancelled);
  recreateViews();
  if (sock_->GetError().errCode == NoxSock_Cancelled) return result(NoxSock_Cancelled);
  // A dictionary or view exchange that ended with another error does not fail the connect.
  return result(NoxSock_OK);
}

// Kept here as well as on the socket, because replaceSocket gives a new socket this copy. The wake
// descriptor below is handled the same way.
void NoxDovSock::SetCancelCheck(std::function<bool()> check) {
  cancelCheck_ = std::move(check);
  if (sock_) sock_->SetCancelCheck(cancelCheck_);
}

void NoxDovSock::SetWakeFd(int fd) {
  wakeFd_ = fd;
  if (sock_) sock_->SetWakeFd(fd);
}

// With more than one try, Request repeats until the reply is complete or the tries are used up; 3
// tries mean at most 2 pauses. 0 is refused because Request would then send nothing.
NoxErr NoxDovSock::SetRequestTimeout(unsigned tries, unsigned pauseUs) {
  if (tries == 0 || !sock_) return result(NoxSock_BadArgument);
  sock_->requestTries = tries;
  sock_->requestPause = pauseUs;
  return result(NoxSock_OK);
}

NoxErr NoxDovSock::SetReplyTimeout(int ms) {
  if (ms < 1 || !sock_) return result(NoxSock_BadArgument);
  sock_->SetReplyTimeoutMs(ms);
  return result(NoxSock_OK);
}

NoxErr NoxDovSock::GetRequestTimeout(unsigned* tries, unsigned* pauseUs) {
  if (!tries || !pauseUs || !sock_) return result(NoxSock_BadArgument);
  *tries = sock_->requestTries;
  *pauseUs = sock_->requestPause;
  return result(NoxSock_OK);
}

// The lock covers looking at the process's dictionaries and unpacking them,
// not the exchanges: a concentrator slow to send its dictionary holds back
// its own connect only, never another connection's. Two connects may both
// ask; whichever unpacks second finds the dictionary there and leaves it.
void NoxDovSock::downloadDictionaries() {
  auto haveData = [] {
    std::lock_guard<std::mutex> lock(gDictionaryMutex);
    NoxMsg_dict* dict = nullptr;
    uint16_t highest = 0;
    return NoxMsg::GetDataDictionary(dict, highest) == NoxMsg_OK;
  };
  auto haveTline = [] {
    std::lock_guard<std::mutex> lock(gDictionaryMutex);
    NoxMsg_tline* tline = nullptr;
    uint16_t count = 0, positive = 0;
    return NoxMsg::GetTlineDictionary(tline, count, positive) == NoxMsg_OK;
  };
  if (haveData()) return;
  char buf[1028];
  NoxMsg request(buf, sizeof buf, NOXMSG_DYNAMIC);
  NoxMsg reply;
  request.Append("GET_DICTIONARY", static_cast<NoxMsg*>(nullptr));
  // CacheRequest and not Request: Request would answer a lost connection with Connect, which leads
  // back into this method.
  if (!sock_->CacheRequest(&request, &reply)) return;
  NoxField f;
  if (reply.Get("DATA.DICTIONARY", f).ok() && f.value.type == NOXMSG_MESSAGE && f.value.val.msg) {
    std::lock_guard<std::mutex> lock(gDictionaryMutex);
    NoxMsg_dict* dict = nullptr;
    uint16_t highest = 0;
    if (NoxMsg::GetDataDictionary(dict, highest) != NoxMsg_OK)
      NoxMsg::UnPackDataDictionary(f.value.val.msg);
  }
  uint8_t hasTline = 0;
  if (!reply.Get("DATA.TLINE_DICTIONARY", NOXMSG_BOOLEAN, hasTline).ok()) hasTline = 0;
  // The second dictionary is asked for only when the first reply announces it; a missing or
  // unreadable flag counts as no.
  if (!hasTline || haveTline()) return;
  request.ReUse();
  request.Append("GET_TLINE_DICTIONARY", static_cast<NoxMsg*>(nullptr));
  NoxMsg tlineReply;
  if (!sock_->CacheRequest(&request, &tlineReply)) return;
  NoxField t;
  if (tlineReply.Get("DATA.TLINE_DICTIONARY", t).ok() && t.value.type == NOXMSG_MESSAGE &&
      t.value.val.msg) {
    std::lock_guard<std::mutex> lock(gDictionaryMutex);
    NoxMsg_tline* tline = nullptr;
    uint16_t count = 0, positive = 0;
    if (NoxMsg::GetTlineDictionary(tline, count, positive) != NoxMsg_OK)
      NoxMsg::UnPackTlineDictionary2(t.value.val.msg);
  }
}

// Every live view is made again at the concentrator under its own number;
// destroyed ones stay destroyed and the table keeps its size. The views go
// straight on the new connection: a loss here is found by the next request,
// never by a reconnection from inside this one.
void NoxDovSock::recreateViews() {
  for (size_t i = 1; i < views_.size(); i++) {
    if (!views_[i]) continue;
    NoxMsg reply;
    sock_->CacheRequest(views_[i], &reply);
  }
}

// Sends a view request with a single try, so Request neither repeats it nor checks the reply for
// completeness; one reconnection is still possible. sock_ must not be null: CreateView tests it,
// and DestroyView comes here only for a view that CreateView stored.
NoxErr NoxDovSock::sendView(NoxMsg* view, NoxMsg* reply) {
  unsigned tries = sock_->requestTries, pause = sock_->requestPause;
  sock_->requestTries = 1;
  sock_->requestPause = 0;
  NoxErr e = Request(view, reply);
  // Request may have replaced the socket: the policy goes to the current one.
  if (sock_) {
    sock_->requestTries = tries;
    sock_->requestPause = pause;
  }
  return e;
}

NoxErr NoxDovSock::AddField(NoxMsg* view, const char* field) {
  if (!view || !field) return result(NoxSock_BadArgument);
  if (!view->Activate("CREATE_VIEW").ok()) {
    view->Append("CREATE_VIEW", static_cast<NoxMsg*>(nullptr));
    view->Activate("CREATE_VIEW");
  }
  view->Append(field, "");
  view->Activate(static_cast<const char*>(nullptr));
  return result(NoxSock_OK);
}

// The view enters views_ only after the exchange. A reconnection inside sendView runs
// recreateViews, which would otherwise send this view too, before the request itself sends it
// again.
NoxErr NoxDovSock::CreateView(NoxMsg* view, void** number) {
  if (number) *number = nullptr;
  if (!view || !number) return result(NoxSock_BadArgument);
  if (!sock_) return result(NoxSock_NotConnected);
  char buf[1028];
  NoxMsg reply(buf, sizeof buf, NOXMSG_DYNAMIC);
  NoxErr e = sendView(view, &reply);
  if (!e.ok()) return result(e.errCode);
  NoxField f;
  if (!reply.Get("DATA.VIEW_HANDLE", f).ok()) return result(NoxSock_NoData);
  auto* copy = new (std::nothrow) NoxMsg;
  if (!copy || !copy->Copy(view).ok()) {
    delete copy;
    return result(NoxSock_BadArgument);
  }
  size_t index = 0;
  // Finds the lowest free entry; 0 can stand for none found because entry 0 is never used. With 1
  // and 3 live and 2 destroyed, index becomes 2; with 1 to 3 live, the copy is appended as 4.
  for (size_t i = 1; i < views_.size() && !index; i++)
    if (!views_[i]) index = i;
  try {
    if (index) {
      views_[index] = copy;
    } else {
      views_.push_back(copy);
      index = views_.size() - 1;
    }
  } catch (const std::bad_alloc&) {
    delete copy;
    return result(NoxSock_BadArgument);
  }
  *number = reinterpret_cast<void*>(index);
  return result(NoxSock_OK);
}

NoxErr NoxDovSock::DestroyView(void* number) {
  size_t index = reinterpret_cast<size_t>(number);
  if (index < 1 || index >= views_.size() || !views_[index]) return result(NoxSock_BadArgument);
  // Taken out before the request goes: if sendView has to reconnect, recreateViews must not make
  // this view again. The entry stays as null so that the numbers of later views do not move.
  delete views_[index];
  views_[index] = nullptr;
  char buf[256];
  NoxMsg request(buf, sizeof buf, NOXMSG_DYNAMIC);
  request.Append("DESTROY_VIEW", static_cast<NoxMsg*>(nullptr));
  request.Activate("DESTROY_VIEW");
  request.Append("VIEW_HANDLE", static_cast<uint32_t>(index));
  request.Activate(static_cast<const char*>(nullptr));
  NoxMsg reply;
  return sendView(&request, &reply);
}

NoxErr NoxDovSock::AddSubject(NoxMsg* request, const char* subject, void* tag, void* hint) {
  // A subject longer than a field name holds is refused before the request
  // changes: cut, it would ask for another subject.
  if (!request || !subject || strnlen(subject, NOXMSG_MAX_NAME_LENGTH) == NOXMSG_MAX_NAME_LENGTH)
    return result(NoxSock_BadArgument);
  NoxField f;
  if (!request->Get("VERSION", f).ok()) request->Append("VERSION", SDOV_API_VERSION);
  if (!request->Activate("SUBJECTS").ok()) {
    request->Append("SUBJECTS", static_cast<NoxMsg*>(nullptr));
    request->Activate("SUBJECTS");
  }
  // A null tag, or one that cannot be registered, gives token 0. The subject is still added, and
  // that token resolves to null.
  uint32_t token = noxdov_TagRegister(tag);
  if (tag && token) {
    try {
      tags_.push_back(tag);
    } catch (const std::bad_alloc&) {
      noxdov_TagRelease(tag);
      token = 0;
    }
  }
  uint32_t hintNumber = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hint));
  char tagBytes[4];
  // The token goes out as four opaque bytes in this machine's order; ExtractMsg copies a tag back
  // the same way.
  memcpy(tagBytes, &token, sizeof tagBytes);
  NoxErr e = request->Append(subject, NOXMSG_OPAQUE, 4, tagBytes, NOXMSG_UINT, 4, &hintNumber);
  request->Activate(static_cast<const char*>(nullptr));
  return result(e.ok() ? NoxSock_OK : NoxSock_BadArgument);
}

NoxErr NoxDovSock::Remove(NoxMsg*) {
  NoxOutput.Err("NoxDovSock::Remove() not yet implemented\n");
  return result(NoxSock_BadArgument);
}

// The single-try policy of sendView for subject lists, with sock_ tested here because the callers
// do not.
NoxErr NoxDovSock::sendOnce(NoxMsg* request, NoxMsg* reply) {
  if (!sock_) return result(NoxSock_NotConnected);
  unsigned tries = sock_->requestTries, pause = sock_->requestPause;
  sock_->requestTries = 1;
  sock_->requestPause = 0;
  NoxErr e = Request(request, reply);
  if (sock_) {
    sock_->requestTries = tries;
    sock_->requestPause = pause;
  }
  return e;
}

NoxErr NoxDovSock::SubjectList(NoxMsg* reply) {
  if (!reply) return result(NoxSock_BadArgument);
  char buf[256];
  NoxMsg request(buf, sizeof buf, NOXMSG_DYNAMIC);
  request.Append("SUBJECT_LIST", static_cast<NoxMsg*>(nullptr));
  return sendOnce(&request, reply);
}

NoxErr NoxDovSock::SubjectList(const char* pattern, NoxMsg* reply) {
  if (!pattern || !reply) return result(NoxSock_BadArgument);
  char buf[256];
  NoxMsg request(buf, sizeof buf, NOXMSG_DYNAMIC);
  request.Append("SUBJECT_PATTERN", static_cast<NoxMsg*>(nullptr));
  request.Activate("SUBJECT_PATTERN");
  request.Append("SUBJECT", pattern);
  request.Activate(static_cast<const char*>(nullptr));
  return sendOnce(&request, reply);
}

NoxErr NoxDovSock::WildCardSubjectList(NoxMsg* reply) {
  if (!reply) return result(NoxSock_BadArgument);
  char buf[256];
  NoxMsg request(buf, sizeof buf, NOXMSG_DYNAMIC);
  request.Append("WILDCARD_SUBJECT_LIST", static_cast<NoxMsg*>(nullptr));
  return sendOnce(&request, reply);
}

// Tells Request whether it can stop asking. A true COMPLETE settles it; otherwise one entry with
// substatus 26 is enough to go on, for example the number 0x0009001A. Text entries count as
// pending too, since ExtractMsg gives them 26. A reply without DATA has no entries to wait for and
// counts as complete.
bool NoxDovSock::complete(NoxMsg* reply) {
  uint8_t done = 0;
  if (reply->Get("COMPLETE", NOXMSG_BOOLEAN, done).ok() && done) return true;
  bool pending = false;
  NoxDovReply walk;
  for (NoxErr e = walk.First(reply); e.ok(); e = walk.Next()) {
    if (walk.substatus == 26) {
      pending = true;
      break;
    }
  }
  reply->Activate(static_cast<const char*>(nullptr));
  return !pending;
}

NoxErr NoxDovSock::Request(NoxMsg* request, NoxMsg* reply) {
  if (!sock_) return result(NoxSock_NotConnected);
  if (!request || !reply) return result(NoxSock_BadArgument);
  if (sock_->requestTries == 0) return result(sock_->GetError().errCode);
  // A request given up while it waited ends here: no reconnect, no
  // further try.
  auto givenUp = [this] {
    // Captures this and not the socket, because Connect below replaces sock_. The check is asked
    // as well, since a connect can fail with another code while the exchange is no longer wanted.
    return sock_->GetError().errCode == NoxSock_Cancelled || sock_->CancelRequested();
  };
  for (unsigned tries = 0;;) {
    sock_->CacheRequest(request, reply);
    if (sock_->GetError().errCode == NoxSock_Cancelled) return result(NoxSock_Cancelled);
    // A reply time-out has this code too, so a silent concentrator also costs one reconnection and
    // one more sending per try.
    if (sock_->GetError().errCode == NoxSock_NotConnected) {
      // The connection is gone: one reconnection per try, then the request
      // again.
      NoxErr c = sock_->discovered ? Connect() : Connect(sock_->GetPort(), sock_->GetHost());
      if (!c.ok()) return result(givenUp() ? NoxSock_Cancelled : NoxSock_NotConnected);
      sock_->CacheRequest(request, reply);
      if (sock_->GetError().errCode == NoxSock_Cancelled) return result(NoxSock_Cancelled);
      // Lost again within the same try: ending here keeps a try to one reconnection and two
      // sendings.
      if (sock_->GetError().errCode == NoxSock_NotConnected)
        return result(givenUp() ? NoxSock_Cancelled : NoxSock_NotConnected);
    }
    if (sock_->requestTries > 1 && complete(reply)) break;
    if (++tries >= sock_->requestTries) break;
    noxdov_Pause(sock_->requestPause);
  }
  return result(sock_->GetError().errCode);
}

// Appends the DATA fields of one reply to another. VERSION is copied only when the target has
// none, and before DATA is looked for, so the target may gain it even when the call is refused for
// want of DATA.
NoxErr NoxDovSock::Concatenate(NoxMsg* from, NoxMsg* to) {
  if (!from || !to) return result(NoxSock_BadArgument);
  char version[64];
  NoxField probe;
  if (from->Get("VERSION", version, sizeof version).ok() && !to->Get("VERSION", probe).ok())
    to->Append("VERSION", version);
  if (!from->Activate("DATA").ok()) return result(NoxSock_BadArgument);
  if (!to->Activate("DATA").ok()) {
    to->Activate(static_cast<const char*>(nullptr));
    to->Append("DATA", static_cast<NoxMsg*>(nullptr));
    to->Activate("DATA");
  }
  NoxField f;
  for (NoxErr e = f.First(from); e.ok(); e = f.Next()) to->Append(&f);
  from->Activate(static_cast<const char*>(nullptr));
  to->Activate(static_cast<const char*>(nullptr));
  return result(NoxSock_OK);
}

// ---- NoxDovReply ----------------------------------------------------------------

NoxDovReply::NoxDovReply() = default;
NoxDovReply::~NoxDovReply() = default;

NoxErr NoxDovReply::result(int code) {
  error = NoxErr(NOX_ERR_CLASS_SOCK, code);
  return error;
}

NoxErr NoxDovReply::First(NoxMsg* reply) {
  if (!reply) return result(NoxSock_BadArgument);
  reply->Activate(static_cast<const char*>(nullptr));
  // Read before DATA is selected and before ExtractMsg, which looks for a status prefix only when
  // there is a version. The pointer refers to versionText_, which the next First overwrites.
  version = nullptr;
  if (reply->Get("VERSION", versionText_, sizeof versionText_).ok()) version = versionText_;
  if (!reply->Activate("DATA").ok()) return result(NoxSock_BadArgument);
  if (!cursor.First(reply).ok()) return result(NoxSock_NoNext);
  return ExtractMsg();
}

NoxErr NoxDovReply::Next() {
  if (!cursor.Next().ok()) return result(NoxSock_NoNext);
  return ExtractMsg();
}

// Fills the members from the entry under the cursor, which is a packed record, a status number or
// text. A record that cannot be unpacked gives NoNext, the same code as the end of the entries, so
// a loop on ok() stops there.
NoxErr NoxDovReply::ExtractMsg() {
  subject = cursor.name ? cursor.name : "";
  if (cursor.hint.type != NOXMSG_NODATA) {
    // Zeroed first, so a hint of 2 bytes fills only the first two and leaves the others 0.
    unsigned char bytes[4] = {};
    if (cursor.hint.type == NOXMSG_OPAQUE || cursor.hint.type == NOXMSG_STRING) {
      if (cursor.hint.data)
        memcpy(bytes, cursor.hint.data, cursor.hint.size < 4 ? cursor.hint.size : 4);
    } else {
      memcpy(bytes, cursor.hint.val.bytes, 4);
    }
    memcpy(&tag, bytes, 4);
  }
  switch (cursor.value.type) {
    case NOXMSG_OPAQUE: {
      if (!cursor.value.data || cursor.value.size < kNoxPackedHeaderSize)
        return result(NoxSock_NoNext);
      try {
        // The record is unpacked from a copy, while data goes on pointing at the field's own
        // bytes. The next record entry overwrites both the copy and work.
        recordBytes_.assign(cursor.value.data, cursor.value.data + cursor.value.size);
      } catch (const std::bad_alloc&) {
        return result(NoxSock_NoNext);
      }
      if (!work.UnPackReceived(recordBytes_.data(), recordBytes_.size()).ok())
        return result(NoxSock_NoNext);
      text = "";
      textLength = 0;
      data = cursor.value.data;
      length = cursor.value.size;
      record = &work;
      status = 0;
      substatus = 0;
      // Example: "0.5.ABC.X" gives status 0, substatus 5 and subject "ABC.X". Both dots are needed
      // to cut the prefix: "5.ABC" gives status 5 but keeps substatus 0 and the whole subject.
      if (version && *subject) {
        const char* end = nullptr;
        status = static_cast<uint16_t>(readNumber(subject, &end));
        if (*end == '.') {
          const char* second = nullptr;
          unsigned sub = readNumber(end + 1, &second);
          if (*second == '.') {
            substatus = static_cast<uint16_t>(sub);
            subject = second + 1;
          }
        }
      }
      break;
    }
    case NOXMSG_UINT: {
      uint32_t v = 0;
      cursor.Convert(v);
      text = "";
      textLength = 0;
      data = nullptr;
      length = 0;
      record = nullptr;
      // Example: 0x0009001A gives status 9 and substatus 26. Bits 8 to 15 are dropped.
      status = static_cast<uint16_t>(v >> 16);
      substatus = static_cast<uint16_t>(v & 0xFF);
      break;
    }
    default: {
      // The text is the peer's bytes: it ends at its first NUL or at the end
      // of its field, whichever comes first, and is always terminated here.
      const bool bytes = cursor.value.type == NOXMSG_STRING || cursor.value.type == NOXMSG_PARTIAL;
      try {
        if (bytes && cursor.value.data) {
          const char* from = cursor.value.data;
          const void* nul = memchr(from, '\0', cursor.value.size);
          const char* to = nul ? static_cast<const char*>(nul) : from + cursor.value.size;
          textCopy_.assign(from, to);
          textCopy_.push_back('\0');
        } else {
          // Any other value as text, in at most kMaxEntryText bytes; the
          // conversion need not leave a NUL when it fills the room.
          textCopy_.assign(kMaxEntryText + 1, '\0');
          if (bytes || !cursor.Convert(textCopy_.data(), kMaxEntryText).ok()) textCopy_[0] = '\0';
          textCopy_[kMaxEntryText] = '\0';
        }
      } catch (const std::bad_alloc&) {
        textCopy_.clear();
      }
      // textCopy_ is empty only after a failed allocation; the entry then has an empty text and
      // still succeeds.
      text = textCopy_.empty() ? "" : textCopy_.data();
      textLength = static_cast<unsigned>(textCopy_.empty() ? 0 : strnlen(text, textCopy_.size()));
      data = nullptr;
      length = 0;
      record = nullptr;
      // Fixed values for text entries. complete() takes the 26 as still pending, so Request asks
      // again while tries remain.
      status = 9;
      substatus = 26;
      break;
    }
  }
  return result(NoxSock_OK);
}

}  // namespace nox
}  // namespace qmx
