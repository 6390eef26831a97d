/*
 * Keeps a client's channel subscriptions and carries publishes, subscribes and deliveries over the
 * server connection provided by NoxDirect. Subscribe asks the server and then files a client under
 * its selector; OnReceive decodes what arrives and deliver calls the clients filed there. Two wire
 * forms are spoken, length-prefixed fragments (protocol_ 1) and NoxMsg fields (protocol_ 2), and
 * OnConnect has to choose one before anything is sent. OnConnect also repeats the subscriptions
 * after a reconnect. The flat chan functions work on the default object in noxChannels, and the
 * token functions turn service names into the numbers selectors are built from.
 */
#include "bus/sessions/NoxChannels.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bus/sessions/NoxEvm.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/qz/NoxQzWalk.h"
#include "busmsg/runtime/NoxIfTab.h"
#include "busmsg/runtime/NoxPort.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

// The default object behind the flat functions. The first one constructed takes the place, and
// chan_ToggleNoxChannels can swap it.
NoxChannels* noxChannels = nullptr;
// The object that was last constructed, received data or reported a status, so a callback can find
// out which connection it is running for.
NoxChannels* noxCurrChannel = nullptr;

namespace {

// Indexed by service number. Slot 0 stays null because the parser keeps numbers from 1 to 255,
// which lets chan_ServiceToken use 0 for "not found".
char* serviceNames[256];
bool serviceNamesRead = false;
char* serviceFileName = nullptr;
ChannelValue* madeChannel = nullptr;

// Puts 127 into bits 16 to 23 when they are all zero: 0x15000000 becomes 0x157F0000, while
// 0x15850000 is left alone.
uint32_t subscribeSelector(ChanSel sel) { return (sel & 0x00FF0000u) ? sel : (sel | (127u << 16)); }

uint8_t stackOf(ChanSel sel) { return static_cast<uint8_t>(sel >> 24); }

bool isBroadcast(ChanSel sel) { return (sel & NOX_CV_BROADCAST) != 0; }

// An address with only its size byte (16) and, when given, the selector.
void emptyAddress(uint8_t* a, ChanSel sel) {
  memset(a, 0, 16);
  a[0] = 16;
  // The selector goes in at offset 4 in host byte order, the same place and order in which
  // onReceiveBinary reads it.
  memcpy(a + 4, &sel, 4);
}

ChannelValue* allocAddress() { return static_cast<ChannelValue*>(calloc(1, NOX_CV_MAX_SIZE)); }

// Leaves *out as it was on failure, so a caller's starting value serves as the default for an
// absent field.
bool getUnsigned(NoxMsg& m, const char* name, uint32_t* out) {
  NoxField f;
  if (!m.Get(name, f).ok()) return false;
  uint32_t v = 0;
  if (!f.Convert(v).ok()) return false;
  *out = v;
  return true;
}

bool getSigned(NoxMsg& m, const char* name, int32_t* out) {
  NoxField f;
  if (!m.Get(name, f).ok()) return false;
  int32_t v = 0;
  if (!f.Convert(v).ok()) return false;
  *out = v;
  return true;
}

// The bytes of a field's value (opaque or IP data), valid while `m` lives.
bool getBytes(NoxMsg& m, const char* name, NoxField& f, const char** data, unsigned* len) {
  if (!m.Get(name, f).ok()) return false;
  if (f.value.type == NOXMSG_IPDATA) {
    *data = reinterpret_cast<const char*>(f.value.val.bytes);
    *len = 4;
    return true;
  }
  *data = f.value.data;
  *len = f.value.size;
  // A null pointer with length 0 counts as an empty value; a null pointer with a length is
  // refused.
  return *data != nullptr || *len == 0;
}

bool unpack(NoxMsg& m, char* data, unsigned len) {
  return m.UnPackReceived(data, len).ok();
}

}  // namespace

uint32_t NoxChanGetLE32(const char* p) {
  // Going through unsigned char stops a byte of 0x80 or more from being sign-extended into the
  // higher bytes. Reading byte by byte also removes any demand on alignment or host order.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 24);
}

void NoxChanPutLE32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  p[2] = static_cast<char>(v >> 16);
  p[3] = static_cast<char>(v >> 24);
}

// Writes a 36-byte header and then the fragments. The header is a word holding count - 3 and four
// length/offset pairs. Fragments of 16, 16 and 20 bytes land at offsets 36, 52 and 68, for a total
// of 88. When the total exceeds room nothing is written, and the return value tells the caller how
// large a buffer to bring.
unsigned NoxChanPackFragments(const IFragment* frags, int count, char* out, unsigned room) {
  // A lower count is raised to 3, so frags has to hold at least three entries whatever count says.
  if (count < 3) count = 3;
  if (count > 4) count = 4;
  unsigned total = 36;
  // Each fragment takes up a multiple of 4 bytes, so 5 bytes occupy 8, while the header records
  // the true length 5.
  for (int i = 0; i < count; i++) total += (frags[i].length + 3) & ~3u;
  if (total > room) return total;
  // Also leaves the fourth length/offset pair zero in a message of three fragments.
  memset(out, 0, 36);
  NoxChanPutLE32(out, static_cast<uint32_t>(count - 3));
  unsigned at = 36;
  for (int i = 0; i < count; i++) {
    NoxChanPutLE32(out + 4 + 8 * i, frags[i].length);
    NoxChanPutLE32(out + 8 + 8 * i, at);
    if (frags[i].length) memcpy(out + at, frags[i].data, frags[i].length);
    unsigned padded = (frags[i].length + 3) & ~3u;
    // Clears the padding, so leftover buffer contents don't go out with the message.
    memset(out + at + frags[i].length, 0, padded - frags[i].length);
    at += padded;
  }
  return total;
}

// The pointers stored in out lead into msg and last only as long as that buffer.
bool NoxChanParseFragments(const char* msg, unsigned len, ChanFragments* out) {
  *out = ChanFragments();
  if (len < 36) return false;
  uint32_t extra = NoxChanGetLE32(msg);
  int count = extra >= 1 ? 4 : 3;
  for (int i = 0; i < count; i++) {
    uint32_t l = NoxChanGetLE32(msg + 4 + 8 * i);
    uint32_t off = NoxChanGetLE32(msg + 8 + 8 * i);
    // The length is compared with what remains after off, because off + l could wrap. With len
    // 100, off 96 and l 0xFFFFFFFF the 32-bit sum would be 95 and seem to fit, while len - off is
    // 4.
    if (off > len || l > len - off) return false;
    out->data[i] = msg + off;
    out->length[i] = l;
  }
  out->count = count;
  return true;
}

// Translates a status from the wire into the codes callers of this API see. Both sets use the same
// number range, so a value must pass through once: -253 becomes -254, and a second pass would turn
// that into -249. Several inputs share a result, so the original can't be recovered from it.
int PeToChanReturns(int status) {
  switch (status) {
    case 0:
      return 0;
    case -255:
    case -253:
    case -252:
    case -245:
      return -254;
    case -254:
      return -249;
    case -251:
    case -250:
    case -249:
      return -246;
    case -248:
      return -245;
    case -247:
      return -242;
    case -246:
      return -241;
    case -244:
      return -244;
    case -243:
      return -243;
    case -242:
    case -241:
      return -240;
    case -240:
      return -239;
    case -239:
      return -238;
    case -238:
      return -237;
    case -237:
      return -236;
    case -236:
      return -235;
    case -235:
      return -234;
    default:
      return CHAN_ERR_UNKNOWN_STATUS;
  }
}

// Reads pairs of a number and a name, separated by white space, into names. The first malformed
// pair ends the reading and the pairs before it stay. "21 alpha 300 beta 5 gamma" fills slots 21
// and 5 and returns 2. Slots must be null or come from malloc, since a repeated number frees the
// earlier name; each repeat adds to the returned count.
int NoxChanParseTokens(const char* text, size_t len, char* names[256]) {
  size_t at = 0;
  int kept = 0;
  auto word = [&](std::string* w) {
    while (at < len && isspace(static_cast<unsigned char>(text[at]))) at++;
    size_t start = at;
    while (at < len && !isspace(static_cast<unsigned char>(text[at])) && text[at] != '\0') at++;
    if (at < len && text[at] == '\0') {
      // A NUL ends the text as it ends a C string.
      len = at;
    }
    *w = std::string(text + start, at - start);
    return !w->empty();
  };
  std::string num, name;
  while (word(&num)) {
    char* end = nullptr;
    errno = 0;
    long n = strtol(num.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE) break;  // a word where a number belongs
    if (!word(&name) || name.size() > CHAN_MAX_SERVICE_NAME) break;
    // Tested after the name has been read, so an out-of-range number is skipped along with its
    // name and the next word is again a number.
    if (n < 1 || n > 255) continue;
    // The copy is made before the old name is freed, so running out of memory leaves the slot as
    // it was.
    char* copy = strdup(name.c_str());
    if (!copy) break;
    free(names[n]);
    names[n] = copy;
    kept++;
  }
  return kept;
}

// ---- NoxChannels ---------------------------------------------------------------------

NoxChannels::NoxChannels(NoxSession* session) : NoxDirect(session) {
  uint32_t local = wqt_gethostaddr(nullptr);
  // Without a usable host address the loopback address stands in, so localAddress_ holds four
  // valid bytes either way.
  if (local == INETIF_NONE) local = htonl(INADDR_LOOPBACK);
  memcpy(localAddress_, &local, 4);
  own_ = static_cast<ChannelValue*>(calloc(1, 64));
  // own_ stays null when the allocation fails, and Publish then sends an empty first fragment.
  if (own_) cv_CreateInet(NOX_CV_KIND_OWN, 0, 0, localAddress_, own_);
  if (!noxChannels) {
    noxChannels = this;
    LUME_SetDefaultChannel(this);
  }
  noxCurrChannel = this;
}

NoxChannels::~NoxChannels() {
  // Runs first, while the tables and addresses are still whole.
  Flush(true);
  free(own_);
  delete ownedList_;
  free(ownedBlock_);
  if (noxChannels == this) {
    noxChannels = nullptr;
    LUME_SetDefaultChannel(nullptr);
  }
  if (noxCurrChannel == this) noxCurrChannel = nullptr;
  for (NoxList& bucket : tables_) {
    for (NoxListItem* t = bucket.head; t; t = t->next) {
      auto* table = static_cast<ChanTable*>(t);
      // The handles hold their addresses as plain pointers from calloc, so these are freed before
      // the lists go. The copies Subscribe handed out end here too.
      for (NoxListItem* h = table->clients.head; h; h = h->next)
        free(static_cast<ChanHandle*>(h)->address);
    }
    bucket.DeleteAll();
  }
  statusHandlers_.DeleteAll();
  pipeErrProcs_.RemoveAll();
}

// Adding a proc that is already listed does nothing, so one error reaches it once.
void NoxChannels::AddPipeErrProc(ChanPipeErrProc proc) {
  for (int i = 0; i < pipeErrProcs_.NumItems(); i++)
    if (pipeErrProcs_.GetItem(i) == reinterpret_cast<void*>(proc)) return;
  pipeErrProcs_.AppendItem(reinterpret_cast<void*>(proc));
}

// Handlers aren't compared with earlier ones: the same callback added twice is called twice. They
// stay until the destructor clears the list.
void NoxChannels::AddStatusHandler(void* user, ChanStatusCallback cb) {
  auto* h = new (std::nothrow) ChanStatusHandler;
  if (!h) return;
  h->user = user;
  h->callback = cb;
  statusHandlers_.AppendEnd(h);
}

void NoxChannels::RemoveAllHandlers() { pipeErrProcs_.RemoveAll(); }

void NoxChannels::ReportStatus(int stack, int code) {
  // Set before the callbacks so that they see this object as the current one.
  noxCurrChannel = this;
  for (NoxListItem* it = statusHandlers_.head; it; it = it->next) {
    auto* h = static_cast<ChanStatusHandler*>(it);
    if (h->callback) h->callback(h->user, stack, code);
  }
}

void NoxChannels::callPipeErrors(unsigned clientRef, int code) {
  for (int i = 0; i < pipeErrProcs_.NumItems(); i++) {
    auto proc = reinterpret_cast<ChanPipeErrProc>(pipeErrProcs_.GetItem(i));
    if (proc) proc(clientRef, code);
  }
}

// A selector has at most one table, because AddClient looks here before it makes a new one.
ChanTable* NoxChannels::LookupTable(ChanSel sel) {
  for (NoxListItem* t = tables_[sel % kBuckets].head; t; t = t->next)
    if (static_cast<ChanTable*>(t)->selector == sel) return static_cast<ChanTable*>(t);
  return nullptr;
}

// Gives the first client's address on behalf of the whole table. It belongs to that client, so
// Subscribe duplicates it at once.
const ChannelValue* NoxChannels::LookupChan(ChanSel sel) {
  ChanTable* t = LookupTable(sel);
  if (!t || !t->clients.head) return nullptr;
  return static_cast<ChanHandle*>(t->clients.head)->address;
}

ChannelValue* NoxChannels::DupChannel(const ChannelValue* address) {
  // Room for the largest address, so a re-registration can rewrite it in
  // place whatever the server assigns.
  ChannelValue* copy = allocAddress();
  if (copy) memcpy(copy->bytes, address->bytes, cv_Size(address));
  return copy;
}

// Takes over address when it returns CHAN_OK. On failure the caller still owns it, which is why
// Subscribe frees its copy then.
int NoxChannels::AddClient(ChannelValue* address, ChanCallback cb, void* user) {
  ChanSel sel = cv_Selector(address);
  ChanTable* t = LookupTable(sel);
  if (!t) {
    t = new (std::nothrow) ChanTable;
    if (!t) return CHAN_ERR_NULL;
    t->selector = sel;
    tables_[sel % kBuckets].AppendEnd(t);
  }
  auto* h = new (std::nothrow) ChanHandle;
  if (!h) return CHAN_ERR_NULL;
  h->address = address;
  h->callback = cb;
  h->user = user;
  t->clients.AppendEnd(h);
  return CHAN_OK;
}

// Sets *last when the table has run out of clients, which tells Unsubscribe to inform the server.
// The address itself isn't freed, as Unsubscribe still needs it for the message.
void NoxChannels::DeleteClient(ChannelValue* address, bool* last) {
  *last = false;
  ChanTable* t = LookupTable(cv_Selector(address));
  if (!t) return;
  for (NoxListItem* it = t->clients.head; it; it = it->next) {
    auto* h = static_cast<ChanHandle*>(it);
    // Compared by pointer and not by content, since two clients of one selector can hold equal
    // addresses in separate copies.
    if (h->address != address) continue;
    // When deliver is about to call this client, its cursor is moved on first, or it would
    // continue at a deleted handle.
    if (cursor_ == h) cursor_ = static_cast<ChanHandle*>(h->next);
    t->clients.DeleteItem(h);
    break;
  }
  if (!t->clients.head) {
    tables_[t->selector % kBuckets].DeleteItem(t);
    *last = true;
  }
}

// Without replyBuf the message is handed to Send, and CHAN_OK says no more than that Send took it.
// With replyBuf the call waits for the answer, and the buffer must hold CHAN_MSG_BUFFER bytes.
int NoxChannels::SendMsg(NoxMsg* msg, NoxMsg* reply, char* replyBuf) {
  char* packed = msg->Packed();
  if (!packed) return CHAN_ERR_SEND;
  int32_t body = NoxMsg::MessageSize(packed);
  // A negative size is turned away before the cast, which would make it a huge unsigned length.
  if (body < 0) return CHAN_ERR_SEND;
  unsigned len = NOXMSG_HEADER_SIZE + static_cast<unsigned>(body);
  if (!replyBuf) return Send(packed, len) ? CHAN_OK : CHAN_ERR_SEND;
  pendingSubscribes_ = 0;
  unsigned replyLen = CHAN_MSG_BUFFER;
  if (!SyncSend(packed, len, replyBuf, &replyLen)) return CHAN_ERR_SEND;
  // A reply that can't be unpacked doesn't change the result. CHAN_OK means the exchange took
  // place, and the caller judges the reply by the fields it finds.
  if (reply && replyLen > 0 && !unpack(*reply, replyBuf, replyLen)) reply->ReUse();
  return CHAN_OK;
}

int NoxChannels::SendMsg(const IFragment* frags, int count, char* replyBuf, unsigned* replyLen) {
  char stackBuf[CHAN_MSG_BUFFER];
  unsigned need = NoxChanPackFragments(frags, count, stackBuf, sizeof stackBuf);
  std::vector<char> heap;
  const char* msg = stackBuf;
  // The first packing wrote nothing if the stack buffer was too small, so the message is packed
  // again into a heap buffer of exactly the reported size.
  if (need > sizeof stackBuf) {
    heap.resize(need);
    NoxChanPackFragments(frags, count, heap.data(), need);
    msg = heap.data();
  }
  if (!replyBuf) return Send(msg, need) ? CHAN_OK : CHAN_ERR_SEND;
  pendingSubscribes_ = 0;
  return SyncSend(msg, need, replyBuf, replyLen) ? CHAN_OK : CHAN_ERR_SEND;
}

// Counts subscribes sent without waiting for a reply. The 100th calls Flush(true), which sets the
// count back to 0, so a long run of them is flushed in batches. The result of the send is passed
// through unchanged.
int NoxChannels::countSubscribe(int result) {
  if (++pendingSubscribes_ >= 100) Flush(true);
  return result;
}

// A null addressOut sends the request without waiting, as broadcast channels do. Otherwise the
// call waits for the server's reply and writes the address it assigns to addressOut, which needs
// room for that address.
int NoxChannels::SendSubscribe(ChanSel sel, ChannelValue* addressOut) {
  uint32_t sent = subscribeSelector(sel);
  if (protocol_ == 1) {
    uint8_t from[16], to[16];
    emptyAddress(from, 0);
    emptyAddress(to, sent);
    char ctl[20];
    NoxChanPutLE32(ctl, CHAN_CTL_SUBSCRIBE);
    NoxChanPutLE32(ctl + 4, 0);
    NoxChanPutLE32(ctl + 8, 0);
    NoxChanPutLE32(ctl + 12, 2);
    NoxChanPutLE32(ctl + 16, sent);
    IFragment f[3] = {{16, from}, {16, to}, {20, ctl}};
    if (!addressOut) return countSubscribe(SendMsg(f, 3, nullptr, nullptr));
    std::vector<char> reply(CHAN_MSG_BUFFER);
    unsigned replyLen = CHAN_MSG_BUFFER;
    int r = SendMsg(f, 3, reply.data(), &replyLen);
    if (r != CHAN_OK) return r;
    ChanFragments rf;
    // The control fragment must hold its code word before it is read; a status reply needs 12
    // bytes, as its status is at offset 8.
    if (!NoxChanParseFragments(reply.data(), replyLen, &rf) || rf.length[2] < 4)
      return CHAN_ERR_BAD_REPLY;
    uint32_t code = NoxChanGetLE32(rf.data[2]);
    if (code == CHAN_CTL_STATUS) {
      if (rf.length[2] < 12) return CHAN_ERR_BAD_REPLY;
      return PeToChanReturns(static_cast<int32_t>(NoxChanGetLE32(rf.data[2] + 8)));
    }
    if (code != CHAN_CTL_ADDRESS) return CHAN_ERR_BAD_REPLY;
    uint8_t raw[NOX_CV_MAX_SIZE];
    auto* got = reinterpret_cast<ChannelValue*>(raw);
    if (cv_UnpackCvChecked(rf.data[1], rf.length[1], got) < 0) return CHAN_ERR_BAD_REPLY;
    int lenC = 0;
    const uint8_t* partC = cv_PartC(got, &lenC);
    // Kind, selector and part C are carried over from the server's address; the other parts are
    // left empty.
    if (cv_Create(cv_Kind(got), cv_Selector(got), 0, nullptr, 0, nullptr, lenC, partC, 0, nullptr,
                  addressOut) < 0)
      return CHAN_ERR_BAD_REPLY;
    return CHAN_OK;
  }
  if (protocol_ == 2) {
    std::vector<char> buf(CHAN_MSG_BUFFER);
    NoxMsg m(buf.data(), CHAN_MSG_BUFFER, NOXMSG_DYNAMIC);
    m.Append("msgClass", static_cast<uint8_t>(1));
    m.Append("stack", stackOf(sel));
    m.Append("chanSel", sent);
    if (!addressOut) return countSubscribe(SendMsg(&m, nullptr, nullptr));
    std::vector<char> replyBuf(CHAN_MSG_BUFFER);
    NoxMsg reply;
    int r = SendMsg(&m, &reply, replyBuf.data());
    if (r != CHAN_OK) return r;
    int32_t status;
    // The presence of peStatus marks the reply as a status answer, so it is looked for before the
    // address fields.
    if (getSigned(reply, "peStatus", &status)) return PeToChanReturns(status);
    uint32_t chanSel;
    NoxField f;
    const char* host = nullptr;
    unsigned hostLen = 0;
    // The host has to be exactly four bytes, because cv_Create below is told to read four.
    if (!getUnsigned(reply, "chanSel", &chanSel) ||
        !getBytes(reply, "chanHost", f, &host, &hostLen) || hostLen != 4)
      return CHAN_ERR_BAD_REPLY;
    if (cv_Create(NOX_CV_KIND_INET, chanSel, 0, nullptr, 0, nullptr, 4, host, 0, nullptr,
                  addressOut) < 0)
      return CHAN_ERR_BAD_REPLY;
    return CHAN_OK;
  }
  // With no protocol chosen nothing is sent. Subscribe still files the client, and OnConnect sends
  // the request for its table later.
  return CHAN_OK;
}

// On success *copyOut is the address filed for this client. It also serves as the handle for
// Unsubscribe, so the caller must keep that very pointer and not an equal copy.
int NoxChannels::Subscribe(const ChannelValue* address, ChanCallback cb, void* user,
                           ChannelValue** copyOut) {
  if (!cv_QuickCheck(address)) return CHAN_ERR_BAD_ADDRESS;
  if (!cb || !copyOut) return CHAN_ERR_NULL;
  ChanSel sel = cv_Selector(address);
  ChannelValue* copy = nullptr;
  if (isBroadcast(sel)) {
    const ChannelValue* known = LookupChan(sel);
    // One request serves all clients of a broadcast selector. A second subscriber shares the known
    // address and causes no traffic.
    if (!known) {
      SendSubscribe(sel, nullptr);
      known = address;
    }
    copy = DupChannel(known);
  } else {
    copy = allocAddress();
    if (!copy) return CHAN_ERR_NULL;
    // Starts out with the local host address, which stands until a server's reply overwrites it.
    cv_Create(cv_Kind(address), sel, 0, nullptr, 0, nullptr, 4, localAddress_, 0, nullptr, copy);
    // The server is asked before the client is filed, so a refusal leaves no entry to undo.
    int r = SendSubscribe(sel, copy);
    if (r != CHAN_OK) {
      free(copy);
      return r;
    }
  }
  if (!copy) return CHAN_ERR_NULL;
  int r = AddClient(copy, cb, user);
  if (r != CHAN_OK) {
    free(copy);
    return r;
  }
  *copyOut = copy;
  return CHAN_OK;
}

// Expects the pointer that Subscribe gave out. Once the address passes the check it is freed on
// each path, so the pointer must not be used again.
int NoxChannels::Unsubscribe(ChannelValue* copy) {
  if (!cv_QuickCheck(copy)) return CHAN_ERR_BAD_ADDRESS;
  ChanSel sel = cv_Selector(copy);
  bool last = false;
  DeleteClient(copy, &last);
  // While other clients remain in the table the server isn't told, as they still need the channel.
  if (last) {
    if (protocol_ == 1) {
      uint8_t from[16];
      emptyAddress(from, 0);
      char ctl[12];
      NoxChanPutLE32(ctl, CHAN_CTL_UNSUBSCRIBE);
      NoxChanPutLE32(ctl + 4, 0);
      NoxChanPutLE32(ctl + 8, sel);
      IFragment f[3] = {{16, from}, {static_cast<unsigned>(cv_Size(copy)), copy->bytes}, {12, ctl}};
      SendMsg(f, 3, nullptr, nullptr);
    } else if (protocol_ == 2) {
      char buf[256];
      NoxMsg m(buf, sizeof buf, NOXMSG_DYNAMIC);
      m.Append("msgClass", static_cast<uint8_t>(2));
      m.Append("stack", stackOf(sel));
      m.Append("chanSel", sel);
      SendMsg(&m, nullptr, nullptr);
    }
  }
  // Freed last, because the binary form sends the address bytes as its second fragment; SendMsg
  // has packed them into its own buffer by now.
  free(copy);
  return CHAN_OK;
}

// clientRef travels with the message and comes back in a pipe error, so a publisher can match a
// later failure to its publish. The return value covers just the handing over to Send.
int NoxChannels::Publish(const ChannelValue* address, const void* data, unsigned len,
                         unsigned clientRef) {
  if (!cv_QuickCheck(address)) return CHAN_ERR_BAD_ADDRESS;
  if (!data && len) return CHAN_ERR_NULL;
  ChanSel sel = cv_Selector(address);
  if (protocol_ == 1) {
    char ctl[12];
    NoxChanPutLE32(ctl, CHAN_CTL_PUBLISH);
    NoxChanPutLE32(ctl + 4, clientRef);
    NoxChanPutLE32(ctl + 8, 0);
    IFragment f[4] = {{own_ ? static_cast<unsigned>(cv_Size(own_)) : 0u, own_},
                      {static_cast<unsigned>(cv_Size(address)), address->bytes},
                      {12, ctl},
                      {len, data}};
    return SendMsg(f, 4, nullptr, nullptr);
  }
  if (protocol_ == 2) {
    // Leaves 256 bytes beyond the data for the message header and the small fields.
    std::vector<char> buf(len + 256);
    NoxMsg m(buf.data(), static_cast<uint32_t>(buf.size()), NOXMSG_DYNAMIC);
    m.Append("msgClass", static_cast<uint8_t>(3));
    m.Append("stack", stackOf(sel));
    m.Append("clientRef", static_cast<uint32_t>(clientRef));
    m.Append("chanSel", sel);
    if (!isBroadcast(sel)) {
      int lenC = 0;
      const uint8_t* host = cv_PartC(address, &lenC);
      // A point-to-point channel also names its host, and just when part C is a four-byte address.
      if (host && lenC == 4) m.Append("chanHost", NOXMSG_IPDATA, 4, host);
    }
    m.Append("data", NOXMSG_OPAQUE, len, data);
    return SendMsg(&m, nullptr, nullptr);
  }
  return CHAN_OK;
}

void NoxChannels::Flush(bool wait) {
  FlushOutQueue(wait);
  // Nothing counted so far is pending any more, so countSubscribe begins a new batch.
  pendingSubscribes_ = 0;
}

// Builds the argument list a command line would give: a program name, then "-p" and the text.
// Without a text only the name is passed. The strings are local and last for the duration of the
// connect call.
int NoxChannels::ConnectClient(const char* connectText) {
  char nox[] = "NOX";
  char p[] = "-p";
  std::string text = connectText ? connectText : "";
  char* argv[4] = {nox, p, &text[0], nullptr};
  bool ok = connectText ? ConnectToDuVaroda(3, argv) : ConnectToDuVaroda(1, argv);
  return ok ? CHAN_OK : CHAN_ERR_SEND;
}

void NoxChannels::OnConnect() {
  // Decided before the loop, since SendSubscribe reads protocol_. Version 1.3 gets the binary form
  // and 1.4 the message form.
  protocol_ = GetMajorVersion() == 1 && GetMinorVersion() >= 4 ? 2 : 1;
  int bcast = 0, p2p = 0;
  for (NoxList& bucket : tables_) {
    for (NoxListItem* it = bucket.head; it;) {
      auto* t = static_cast<ChanTable*>(it);
      it = it->next;
      if (isBroadcast(t->selector)) {
        if (SendSubscribe(t->selector, nullptr) == CHAN_OK) bcast++;
      } else {
        uint8_t raw[NOX_CV_MAX_SIZE];
        auto* got = reinterpret_cast<ChannelValue*>(raw);
        if (SendSubscribe(t->selector, got) == CHAN_OK) {
          p2p++;
          int lenC = 0;
          const uint8_t* partC = cv_PartC(got, &lenC);
          // The server may assign a different address after a reconnect. It is written into the
          // existing buffers, so the pointers callers hold from Subscribe stay valid.
          for (NoxListItem* h = t->clients.head; h; h = h->next)
            cv_Create(cv_Kind(got), cv_Selector(got), 0, nullptr, 0, nullptr, lenC, partC, 0,
                      nullptr, static_cast<ChanHandle*>(h)->address);
        }
      }
      // When the link drops during the walk the rest is left and no status is reported; the tables
      // are intact, so the next connect starts over.
      if (!IsConnected()) return;
    }
  }
  if (bcast + p2p > 0) {
    // The broadcast requests were sent without waiting, so they are flushed before the handlers
    // hear that registration is done.
    Flush(true);
    NoxOutput.Err("NOX API:  Reregistered %d bcast and %d pt-pt channels\n", bcast, p2p);
    if (IsConnected()) ReportStatus(0, CHAN_STATUS_REREGISTERED);
  }
}

void NoxChannels::deliver(ChanSel sel, void* data, unsigned len) {
  ChanTable* t = LookupTable(sel);
  if (!t) return;
  // The cursor is the client after the one being called, so a callback may
  // remove itself (or the next one) safely.
  ChanHandle* h = static_cast<ChanHandle*>(t->clients.head);
  while (h) {
    // Set before the call, as h may be gone afterwards. With clients A, B and C, if A's callback
    // removes B, the cursor moves from B to C and C is called next. The table isn't read after
    // this point either, because removing its last client deletes it.
    cursor_ = static_cast<ChanHandle*>(h->next);
    if (h->callback) h->callback(data, len, h->user);
    h = cursor_;
  }
  cursor_ = nullptr;
}

// Handles one packet in fragment form. Status and pipe error packets share a layout, with the
// client reference at offset 4 and the status at offset 8. Packets too short for their kind are
// dropped without a report.
void NoxChannels::onReceiveBinary(char* data, unsigned len) {
  ChanFragments f;
  if (!NoxChanParseFragments(data, len, &f) || f.length[2] < 4) return;
  uint32_t code = NoxChanGetLE32(f.data[2]);
  if (code == CHAN_CTL_STATUS || code == CHAN_CTL_PIPE_ERROR) {
    if (f.length[2] < 12) return;
    callPipeErrors(NoxChanGetLE32(f.data[2] + 4),
                   PeToChanReturns(static_cast<int32_t>(NoxChanGetLE32(f.data[2] + 8))));
  } else if (code == CHAN_CTL_DATA) {
    if (f.length[1] < 8) return;
    ChanSel sel;
    memcpy(&sel, f.data[1] + 4, 4);  // addresses travel in host order
    // The payload is the optional fourth fragment and points into the receive buffer, so a
    // callback must copy what it wants to keep.
    deliver(sel, f.count > 3 ? const_cast<char*>(f.data[3]) : nullptr,
            f.count > 3 ? f.length[3] : 0);
  }
}

void NoxChannels::onReceiveMessage(char* data, unsigned len) {
  NoxMsg m;
  if (!unpack(m, data, len)) return;
  uint32_t cls = 0;
  if (!getUnsigned(m, "msgClass", &cls)) return;
  if (cls == 3 || cls == 5) {
    uint32_t rec = 0, stack = 0, ref = 0;
    int32_t pe = 0;
    // recStatus takes precedence: when it is present, peStatus isn't looked at. A missing stack or
    // clientRef is passed on as 0.
    if (getUnsigned(m, "recStatus", &rec)) {
      getUnsigned(m, "stack", &stack);
      ReportStatus(static_cast<int>(stack), static_cast<int>(rec));
    } else if (getSigned(m, "peStatus", &pe)) {
      getUnsigned(m, "clientRef", &ref);
      callPipeErrors(ref, PeToChanReturns(pe));
    }
  } else if (cls == 4) {
    uint32_t sel = 0;
    NoxField f;
    const char* bytes = nullptr;
    unsigned n = 0;
    if (!getUnsigned(m, "chanSel", &sel) || !getBytes(m, "data", f, &bytes, &n)) return;
    // Callbacks get data on a 4-byte boundary. A field inside a packed message can start anywhere,
    // so a misaligned one is copied first, to the heap if it exceeds CHAN_MSG_BUFFER. The copy
    // lasts only for the delivery.
    if (reinterpret_cast<uintptr_t>(bytes) % 4 == 0) {
      deliver(sel, const_cast<char*>(bytes), n);
      return;
    }
    alignas(8) char aligned[CHAN_MSG_BUFFER];
    std::vector<char> heap;
    char* to = aligned;
    if (n > sizeof aligned) {
      heap.resize(n);
      to = heap.data();
    }
    if (n) memcpy(to, bytes, n);
    deliver(sel, to, n);
  }
}

void NoxChannels::OnReceive(char* data, unsigned len, void*) {
  // Set before decoding, so callbacks run with this object as the current one.
  noxCurrChannel = this;
  if (protocol_ == 1)
    onReceiveBinary(data, len);
  else if (protocol_ == 2)
    onReceiveMessage(data, len);
}

void NoxChannels::OnError(NoxDirectError code, const char*) {
  // Other errors are ignored. The tables are left alone on a lost link, because OnConnect needs
  // them to register again.
  if (code != NOXDIRECT_CONNECTION_LOST) return;
  ReportStatus(0, CHAN_STATUS_LINK_LOST);
  // The reference is 0 because the failure concerns the link and not one particular publish.
  callPipeErrors(0, CHAN_ERR_SEND);
}

// ---- flat functions ------------------------------------------------------------------

int chan_Init() {
  // A repeated call doesn't connect again, it reports the state of the link. This also holds after
  // a failed first connect, as the object stays in place.
  if (noxChannels) return noxChannels->IsConnected() ? CHAN_OK : CHAN_ERR_SEND;
  NoxSession* session = NoxProcessSession();
  if (!session) return CHAN_ERR_SEND;
  // The constructor stores the object in noxChannels, so the pointer isn't lost when this function
  // returns.
  auto* c = new (std::nothrow) NoxChannels(session);
  if (!c) return CHAN_ERR_SEND;
  return c->ConnectClient(nullptr);
}

// Has to run before a session exists, since an existing one is never replaced here.
int chan_InitSession(NoxSession* session) {
  if (noxSession) {
    // The process goes on; the caller learns that its session was not taken.
    NoxOutput.Err("LinkInitSession called after session already created\n");
    return CHAN_ERR_SESSION_EXISTS;
  }
  noxSession = session;
  return CHAN_OK;
}

int chan_AddStatusHandler(void* user, ChanStatusCallback cb) {
  if (!noxChannels) return CHAN_ERR_SEND;
  noxChannels->AddStatusHandler(user, cb);
  return CHAN_OK;
}

int chan_SetPipeErrorHandler(ChanPipeErrProc proc) {
  if (noxChannels) noxChannels->AddPipeErrProc(proc);
  return CHAN_OK;
}

void chan_RemoveAllHandlers() {
  if (noxChannels) noxChannels->RemoveAllHandlers();
}

int chan_CanRestartServer() { return getenv("NOX_SERVER") ? 1 : 0; }

int chanL_MakePipe(const ChannelValue* address, ChanCallback cb, void* user,
                   ChannelValue** copyOut) {
  if (!noxChannels) return CHAN_ERR_SEND;
  return noxChannels->Subscribe(address, cb, user, copyOut);
}

int chan_Destroy(ChannelValue* copy) {
  if (!noxChannels) return CHAN_ERR_SEND;
  return noxChannels->Unsubscribe(copy);
}

int chanL_Pipe(const ChannelValue* address, const void* data, unsigned len, unsigned clientRef) {
  if (!noxChannels) return CHAN_ERR_SEND;
  return noxChannels->Publish(address, data, len, clientRef);
}

// Subscribes n selectors one after another and goes on after a failure, so each entry gets its own
// result. firstFailure counts from 1, with 0 for none: if the second and third of three fail, it
// is 2 and the second's code is returned.
int chanL_BatchMakePipe(int n, const ChanSel* selectors, const ChanCallback* callbacks,
                        void* const* users, ChannelValue** copiesOut, int* resultsOut,
                        int* firstFailure) {
  if (firstFailure) *firstFailure = 0;
  if (n > 0 && (!selectors || !callbacks || !copiesOut || !resultsOut)) return CHAN_ERR_NULL;
  int first = 0;
  for (int i = 0; i < n; i++) {
    uint8_t raw[NOX_CV_MAX_SIZE];
    auto* a = reinterpret_cast<ChannelValue*>(raw);
    cv_Create(NOX_CV_KIND_INET, selectors[i], 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, a);
    // Cleared first, so the entry of a failed subscription is null.
    copiesOut[i] = nullptr;
    resultsOut[i] = chanL_MakePipe(a, callbacks[i], users ? users[i] : nullptr, &copiesOut[i]);
    if (resultsOut[i] != CHAN_OK && !first) first = i + 1;
  }
  if (firstFailure) *firstFailure = first;
  return first ? resultsOut[first - 1] : CHAN_OK;
}

int chan_GetNumQueued(int* inbound, int* outbound) {
  if (inbound) *inbound = noxChannels ? noxChannels->GetNumInQueued() : 0;
  if (outbound) *outbound = noxChannels ? noxChannels->GetNumOutQueued() : 0;
  return CHAN_OK;
}

void chan_FlushOutQueue(int wait) {
  if (noxChannels) noxChannels->Flush(wait != 0);
}

NoxChannels* chan_DefaultNoxChannels() { return noxChannels; }

// Changes just the default pointer. Neither object is created or destroyed, and the returned one
// lets the caller switch back.
NoxChannels* chan_ToggleNoxChannels(NoxChannels* channels) {
  NoxChannels* previous = noxChannels;
  noxChannels = channels;
  return previous;
}

static void readTokens() {
  // Set before the file is opened, so a missing file is reported once and not tried again on each
  // lookup. chan_ResetTokens allows another attempt.
  serviceNamesRead = true;
  const char* path = serviceFileName ? serviceFileName : "service.tokens";
  FILE* fp = wqtFopen(path, "r");
  struct stat st;
  // Anything but a regular file, such as a directory, is treated as if it couldn't be opened.
  if (fp && (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode))) {
    fclose(fp);
    fp = nullptr;
  }
  if (!fp) {
    NoxOutput.Err("Cannot open service token file: %s\n", path);
    return;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
  fclose(fp);
  NoxChanParseTokens(text.data(), text.size(), serviceNames);
}

// The first call loads the file. If two numbers carry the same name, the lower one is returned.
int chan_ServiceToken(const char* service) {
  if (!serviceNamesRead) readTokens();
  if (!service) return 0;
  for (int i = 1; i < 256; i++)
    if (serviceNames[i] && strcmp(serviceNames[i], service) == 0) return i;
  return 0;
}

// Reads the table as it stands and doesn't load the file, so names appear once chan_ServiceToken
// has run.
const char* chan_TokenName(int number) {
  if (number < 0 || number > 255) return nullptr;
  return serviceNames[number];
}

// Takes effect at the next load, so it must come before the first lookup. After a load, call
// chan_ResetTokens first and this second, because the reset also forgets the path.
void chan_SetTokenFile(const char* path) {
  free(serviceFileName);
  serviceFileName = path ? strdup(path) : nullptr;
}

void chan_ResetTokens() {
  for (char*& name : serviceNames) {
    free(name);
    name = nullptr;
  }
  serviceNamesRead = false;
  chan_SetTokenFile(nullptr);
}

// Builds a channel address for a service, as a broadcast when host is null or empty, or for one
// host, where "." means the local machine. The result is shared storage that the next call
// overwrites; callers must not free it. Subscribe works on a copy of its own.
ChannelValue* chan_MakeChannel(const char* service, const char* host) {
  int t = chan_ServiceToken(service);
  if (!t) return nullptr;
  uint32_t addr;
  bool broadcast = !host || !*host;
  if (broadcast) {
    uint32_t local = wqt_gethostaddr(nullptr);
    if (local == INETIF_NONE) return nullptr;
    in_addr a{};
    a.s_addr = local;
    // Keeps the class-based network part of the local address and sets the host part to zero.
    addr = inet_makeaddr(inet_netof(a), 0).s_addr;
  } else {
    addr = wqt_gethostaddr(strcmp(host, ".") == 0 ? nullptr : host);
    if (addr == INETIF_NONE) return nullptr;
  }
  uint32_t token = static_cast<uint32_t>(t) | (broadcast ? 0x80u : 0u);
  // The token fills bits 16 to 23, with 0x80 added for a broadcast. Service 21 (0x15) gives
  // 0x15950000 as a broadcast and 0x15150000 for one host.
  ChanSel sel = 0x15000000u + (token << 16);
  if (!madeChannel) madeChannel = allocAddress();
  if (!madeChannel) return nullptr;
  uint8_t bytes[4];
  memcpy(bytes, &addr, 4);
  cv_CreateInet(NOX_CV_KIND_INET, sel, 3037, bytes, madeChannel);
  return madeChannel;
}

}  // namespace nox
}  // namespace qmx
