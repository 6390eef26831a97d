#include "pexsim/PexSimBe.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "adapters/pexed/PEXED_DictWriter.h"
#include "foundation/Plat/AcceptPause.h"
#include "foundation/Plat/ByteOrder.h"
#include "foundation/Plat/Clock.h"
#include "ipc/wipc.h"
#include "pexsim/PexSimServer.h"
#include "toolsupport/ToolSupport.h"

namespace qmx {
namespace pexsim {

namespace {

// Compact-form message codes.
enum : uint8_t {
  kUpdate = 1,
  kImage = 2,
  kStatus = 4,
  kPing = 5,
  kServiceInfo = 11,
  kMountAck = 13,
  kSourceTable = 14,
  kSourceTableReq = 15,
  kConfigReq = 16,
  kConfigAck = 17,
  kPingAnswer = 18,
  kOpen = 19,
  kClose = 20,
  kInsertAck = 22,
  kInsertNak = 23,
  kInsert = 24,
  kConfigNak = 25,
};

constexpr size_t kFragmentData = 2000;  // data bytes per fragment
constexpr int64_t kPingEveryNs = 5'000'000'000;
constexpr uint16_t kFormat = 7;
constexpr size_t kMaxInsertData = 1 << 20;  // longest insert the server takes

void put8(std::string* o, unsigned v) { o->push_back(static_cast<char>(v & 0xFF)); }
void put16(std::string* o, unsigned v) {
  char be[2];
  qmx::support::storeBe16(be, static_cast<uint16_t>(v));
  o->append(be, 2);
}
void put32(std::string* o, uint32_t v) {
  char be[4];
  qmx::support::storeBe32(be, v);
  o->append(be, 4);
}
// Writes the message's length over its first two bytes.
void putLength(std::string* m) {
  qmx::support::storeBe16(&(*m)[0], static_cast<uint16_t>(m->size()));
}
void putName(std::string* o, const std::string& s) {
  size_t n = s.size() < 255 ? s.size() : 255;
  put8(o, static_cast<unsigned>(n));
  o->append(s, 0, n);
}
void putText(std::string* o, const std::string& s) {
  size_t n = s.size() < 0xFFFF ? s.size() : 0xFFFF;
  put16(o, static_cast<unsigned>(n));
  o->append(s, 0, n);
}

// A compact-form message: header (with the message-flags byte when
// messageFlags >= 0) and body.
std::string compact(uint8_t code, const std::string& body, int messageFlags = -1,
                    uint8_t flags = 0) {
  size_t hdr = messageFlags >= 0 ? 6 : 5;
  std::string o;
  put16(&o, static_cast<unsigned>(hdr + body.size()));
  put8(&o, flags | (messageFlags >= 0 ? 0x02 : 0));
  put8(&o, code);
  put8(&o, static_cast<unsigned>(hdr));
  if (messageFlags >= 0) put8(&o, static_cast<unsigned>(messageFlags));
  o += body;
  return o;
}

// Reads big-endian values and length-prefixed names from a body, failing
// once anything runs past its end.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  bool u8(unsigned* v) {
    if (end_ - p_ < 1) return fail();
    *v = *p_++;
    return true;
  }
  bool u16(unsigned* v) {
    if (end_ - p_ < 2) return fail();
    *v = qmx::support::loadBe16(p_);
    p_ += 2;
    return true;
  }
  bool u32(uint32_t* v) {
    if (end_ - p_ < 4) return fail();
    *v = qmx::support::loadBe32(p_);
    p_ += 4;
    return true;
  }
  bool bytes(size_t n, std::string* out) {
    if (static_cast<size_t>(end_ - p_) < n) return fail();
    out->assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }
  bool name(std::string* out) {
    unsigned n;
    return u8(&n) && bytes(n, out);
  }
  bool text(std::string* out) {
    unsigned n;
    return u16(&n) && bytes(n, out);
  }
  bool ok() const { return ok_; }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_ = true;
};

bool startsWith(const std::string& text, const std::string& prefix) {
  return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

int pexsimFreePort(const std::string& address);

PexSimBeServer::PexSimBeServer(const PexSimOptions& options, const PexSimCatalog& catalog)
    : options_(options), catalog_(catalog) {
  record_.reserve(1024);
}

PexSimBeServer::~PexSimBeServer() { close(); }

void pexsimTellShortage(void* portName, const char* line) {
  fprintf(stderr, "pexsim: %s: %s\n", static_cast<const std::string*>(portName)->c_str(), line);
}

int PexSimBeServer::listen(int port, std::string* error) {
  if (server_ != nullptr) return 0;
  int wanted = port != 0 ? port : port_;
  bool anyPort = wanted == 0;
  wipcError err{};
  for (int attempt = 0; attempt < (anyPort ? 20 : 1) && server_ == nullptr; ++attempt) {
    if (anyPort) wanted = pexsimFreePort(options_.bindAddress);
    if (wanted <= 0) break;
    std::string service = std::to_string(wanted);
    wipcSBindOpts o;
    initWipc47SbindOpts(&o);
    o.serviceName = service.c_str();
    o.hostName = options_.bindAddress.c_str();
    o.maxMsgSize = 3300;
    o.numGuarOutputBufs = 4;
    o.numOutputBufs = 64;
    o.numInputBufs = 8;
    o.flags = WIPC_SBIND_TCP_NODELAY;
    server_ = wipc47SBind(&o, &err);
  }
  if (server_ == nullptr) {
    *error = tools::listenFailure(options_.bindAddress, wanted > 0 ? wanted : port, " (older form)",
                                  err.text);
    return -1;
  }
  port_ = wanted;
  portName_ = "port " + std::to_string(port_) + " (older form)";
  wipc47SrvrSetShortageReport(server_, pexsimTellShortage, &portName_);
  return 0;
}

int PexSimBeServer::listeningFd() const { return server_ != nullptr ? server_->socket : -1; }

void PexSimBeServer::close() {
  dropSessions();
  if (server_ != nullptr) {
    wipcError err{};
    wipc47ShutdownServer(server_, &err);
    wipc47SrvrDropRef(server_, &err);
    server_ = nullptr;
  }
}

void PexSimBeServer::dropSessions() {
  for (Session& s : sessions_) end(s);
  reap();
}

void PexSimBeServer::end(Session& s) {
  if (s.session == nullptr) return;
  wipcError err{};
  if (s.session->state != WIPC_HANDLE_CLOSED) wipc47ShutdownSession(s.session, &err);
  wipc47SessDropRef(s.session);
  s.session = nullptr;
  openItems -= static_cast<int>(s.items.size());
  s.items.clear();
}

void PexSimBeServer::reap() {
  size_t k = 0;
  for (size_t i = 0; i < sessions_.size(); ++i)
    if (sessions_[i].session != nullptr) {
      if (k != i) sessions_[k] = std::move(sessions_[i]);
      ++k;
    }
  sessions_.resize(k);
  sessions = static_cast<int>(k);
}

void PexSimBeServer::addPollFds(std::vector<pollfd>* fds) const {
  // Out of descriptors the listening socket stays readable: it is left out
  // until the pause ends (the caller's turn is short).
  if (server_ != nullptr && wipc47SrvrAcceptPauseMs(server_) == 0)
    fds->push_back(pollfd{server_->socket, POLLIN, 0});
  for (const Session& s : sessions_)
    if (s.session != nullptr) fds->push_back(pollfd{s.session->socket, POLLIN, 0});
}

void PexSimBeServer::serve() {
  wipcError err{};
  // New sessions.
  while (server_ != nullptr) {
    wipcSRecvOpts ro;
    initWipc47SRecvOpts(&ro);
    wipcSession* n = wipc47SrvrRcv(server_, &ro, &err);
    if (n == nullptr) {
      // Nothing waiting is the ordinary case; a shortage of descriptors is
      // told through the server's report as it starts and as it ends.
      if (err.code == WIPC_ERR_SYSTEM && !support::acceptLacksResources(err.sysErrno))
        fprintf(stderr, "pexsim: accepting a session failed: %s\n", err.text);
      break;
    }
    Session s;
    s.session = n;
    s.lastPingNs = support::monotonicNs();
    sessions_.push_back(std::move(s));
  }
  if (server_ != nullptr) wipc47SrvrTakeShortageEnd(server_);  // told through the report
  int64_t now = support::monotonicNs();
  for (Session& s : sessions_) {
    if (s.session == nullptr) continue;
    if (!s.ready) {
      wipcSockEvent ev{};
      int r = wipc47SessionInit(s.session, &ev, &err);
      if (r < 0) {
        end(s);
        continue;
      }
      if (r != 3) continue;
      s.ready = true;
    }
    for (;;) {
      int status = 0, remaining = 0;
      wipcBuffer* b = wipc47ReadSess(s.session, &status, &remaining, &err);
      if (status < 0) {
        end(s);
        break;
      }
      if (b != nullptr) {
        if (!handle(s, b->data, static_cast<size_t>(b->length))) {
          end(s);
          break;
        }
        continue;
      }
      if (remaining == 0) break;
    }
    if (s.session == nullptr) continue;
    if (s.mounted && now - s.lastPingNs >= kPingEveryNs) {
      std::string body;
      put16(&body, ++s.pingId);
      send(s, compact(kPing, body));
      s.lastPingNs = now;
    }
    if (s.session != nullptr && wipc47FlushSess(s.session, &err) < 0) end(s);
  }
  reap();
}

bool PexSimBeServer::handle(Session& s, const uint8_t* p, size_t n) {
  if (!s.mounted) return handleMount(s, p, n);
  // Several compact messages may share one transport buffer.
  while (n > 0) {
    PexSimBeRequest m;
    int len = pexsimBeDecode(p, n, s.inInsert, &m);
    if (len < 0 || !handleMessage(s, m)) return false;
    if (s.session == nullptr) return true;
    p += len;
    n -= static_cast<size_t>(len);
  }
  return true;
}

bool PexSimBeServer::handleMount(Session& s, const uint8_t* p, size_t n) {
  // Plain header: length(2) header length(1) fixed length(1) flags(1)
  // protocol type(1) version(1) code(1).
  if (n < 8 || p[5] != 1 || p[7] != 13) return false;
  if (p[6] != 6) {
    // Not the older big-endian form: refuse with a reason the sink reports.
    static const char kText[] = "This port serves the 4.0BE form only";
    std::string m;
    put16(&m, 0);
    m += std::string("\x08\x02\x00\x01", 4);
    put8(&m, p[6]);  // the sink's own version
    put8(&m, 14);
    put8(&m, 2);  // status code element
    put8(&m, 255);
    put8(&m, 6);  // text element
    put16(&m, sizeof kText - 1);
    m.append(kText, sizeof kText - 1);
    putLength(&m);
    send(s, m);
    wipcError err{};
    wipc47FlushSess(s.session, &err);
    return false;
  }
  // Plain acknowledgement: open limit 0, longest item name 255, the
  // distributor's name.
  std::string fixed;
  put8(&fixed, 26);
  put32(&fixed, 0);
  put8(&fixed, 30);
  put8(&fixed, 255);
  std::string name = options_.user + "@pexsim";
  std::string ack;
  put16(&ack, 0);
  put8(&ack, 8);
  put8(&ack, static_cast<unsigned>(fixed.size()));
  put8(&ack, 0);
  put8(&ack, 1);
  put8(&ack, 6);
  put8(&ack, 15);
  ack += fixed;
  put8(&ack, 16);
  putText(&ack, name);
  putLength(&ack);
  std::string body;
  put8(&body, 255);
  putText(&body, name);
  if (!send(s, ack) || !send(s, compact(kMountAck, body))) return false;
  s.mounted = true;
  ++accepted;
  return true;
}

int pexsimBeDecode(const uint8_t* p, size_t n, bool continuation, PexSimBeRequest* out) {
  if (n < 5) return -1;
  size_t len = qmx::support::loadBe16(p);
  uint8_t flags = p[2];
  uint8_t hdr = p[4];
  if (len < 5 || len > n || hdr < 5 || hdr > len) return -1;
  if ((flags & 0x02) && hdr < 6) return -1;  // the message-flags byte is missing
  unsigned messageFlags = (flags & 0x02) ? p[5] : 0;
  PexSimBeRequest& m = *out;
  m.code = p[3];
  m.more = (flags & 0x01) != 0;
  Reader r(p + hdr, len - hdr);
  // A fragment that continues an insert carries only data.
  if (continuation && m.code != kInsert) return -1;
  unsigned v16 = 0;
  switch (m.code) {
    case kSourceTableReq:
      if (!r.u32(&m.id)) return -1;
      break;
    case kOpen: {
      unsigned priorityClass;
      uint32_t priorityCount;
      if (!r.u16(&v16) || !r.u32(&m.id) || !r.u8(&m.type) || !r.name(&m.name)) return -1;
      if ((messageFlags & 0x01) && !r.u16(&priorityClass)) return -1;
      if ((messageFlags & 0x02) && !r.u32(&priorityCount)) return -1;
      break;
    }
    case kClose:
      if (!r.u16(&v16) || !r.name(&m.name)) return -1;
      break;
    case kConfigReq:
      if (!r.u32(&m.id) || !r.u16(&m.type) || !r.u16(&m.option)) return -1;
      break;
    case kInsert:
      if (!continuation && (!r.u16(&v16) || !r.u32(&m.id) || !r.name(&m.name))) return -1;
      if (!r.text(&m.data)) return -1;
      break;
    case kPing:
      if (!r.u16(&m.type)) return -1;
      break;
    default:
      // Ping answers, priorities and anything else are not for the server.
      break;
  }
  m.service = static_cast<uint16_t>(v16);
  return static_cast<int>(len);
}

bool PexSimBeServer::handleMessage(Session& s, const PexSimBeRequest& m) {
  switch (m.code) {
    case kSourceTableReq: {
      for (size_t i = 0; i < options_.services.size(); ++i) {
        std::string b;
        put16(&b, static_cast<unsigned>(i + 1));
        put16(&b, 1);  // the service is up
        put32(&b, m.id);
        putName(&b, options_.services[i].name);
        put16(&b, kFormat);
        if (!send(s, compact(kServiceInfo, b))) return true;
      }
      std::string b;
      put32(&b, m.id);
      send(s, compact(kSourceTable, b));
      return true;
    }
    case kOpen:
      open(s, m.service, m.id, static_cast<int>(m.type), m.name);
      return true;
    case kClose:
      ++closes;
      for (size_t k = 0; k < s.items.size(); ++k)
        if (s.items[k].service == m.service && s.items[k].name == m.name) {
          s.items.erase(s.items.begin() + static_cast<std::ptrdiff_t>(k));
          --openItems;
          break;
        }
      return true;
    case kConfigReq:
      answerDictionary(s, m.id, static_cast<uint16_t>(m.type), static_cast<uint16_t>(m.option));
      return true;
    case kInsert:
      if (!s.inInsert) {
        s.insertService = m.service;
        s.insertTag = m.id;
        s.insertName = m.name;
        s.insertData.clear();
      }
      if (s.insertData.size() + m.data.size() > kMaxInsertData) return false;
      s.insertData += m.data;
      s.inInsert = m.more;
      if (!s.inInsert) answerInsert(s);
      return true;
    case kPing: {
      // A sink that pings: answer with its ping id.
      std::string b;
      put32(&b, m.type);
      send(s, compact(kPingAnswer, b));
      return true;
    }
    default:
      return true;
  }
}

void PexSimBeServer::open(Session& s, uint16_t service, uint32_t id, int type,
                          const std::string& name) {
  const PexSimService* svc = service >= 1 && service <= options_.services.size()
                                 ? &options_.services[service - 1]
                                 : nullptr;
  if (svc == nullptr || !svc->serves(name)) {
    std::string b;
    put16(&b, service);
    put8(&b, 3);  // closed
    put8(&b, 0);
    putName(&b, name);
    putText(&b, svc != nullptr ? "Item not found" : "Service not found");
    put32(&b, id);
    send(s, compact(kStatus, b, 0x01));
    ++closed;
    return;
  }
  catalog_.image(name, 0, &record_);
  std::string head;
  put16(&head, service);
  put8(&head, 0);  // ok
  put8(&head, 0);
  put32(&head, 1);  // group
  put16(&head, kFormat);
  put16(&head, 0);
  putName(&head, name);
  put32(&head, id);
  if (!sendWithData(s, kImage, 0x01, head, record_)) return;
  ++images;
  if (type == 0) return;  // a snapshot
  for (Item& i : s.items)
    if (i.service == service && i.name == name) {
      i.id = id;
      return;
    }
  s.items.push_back(Item{service, name, id});
  ++openItems;
}

void PexSimBeServer::answerDictionary(Session& s, uint32_t request, uint16_t type,
                                      uint16_t option) {
  std::string head;
  put32(&head, request);
  put16(&head, type);
  // The option says what the client can take: 4 and 0 the short form
  // (version 11, with ripples), 5 the full version 12 with display names,
  // 3 the full form of version 11; anything else the plain version 10. The
  // dictionary travels behind the option it answers.
  std::vector<uint8_t> dictionary;
  if (type == 1) {
    int version = option == 0 || option == 3 || option == 4 ? 11 : option == 5 ? 12 : 10;
    bool extended = option == 3 || option == 5;
    dictionary =
        sessionLayer::PEXED_DictWriter::appendixA(catalog_.dictionary(), version, extended);
  } else if (type == 2) {
    dictionary = sessionLayer::PEXED_DictWriter::enumFile(catalog_.dictionary());
  }
  if (dictionary.empty()) {
    send(s, compact(kConfigNak, head));
    ++dictionaryRefusals;
    return;
  }
  std::string data;
  put16(&data, option);
  data.append(dictionary.begin(), dictionary.end());
  if (sendWithData(s, kConfigAck, -1, head, data)) ++dictionaries;
}

void PexSimBeServer::answerInsert(Session& s) {
  if (startsWith(s.insertName, options_.silentPrefix)) {
    ++ignored;
    return;
  }
  bool known = s.insertService >= 1 && s.insertService <= options_.services.size();
  bool refuse = !known || startsWith(s.insertName, options_.refusePrefix);
  std::string b;
  put16(&b, s.insertService);
  put32(&b, s.insertTag);
  if (refuse) {
    put8(&b, 0);              // reserved
    put8(&b, known ? 2 : 4);  // refused by the source / unknown source
  }
  putName(&b, s.insertName);
  putText(&b, !known ? "Service not found" : refuse ? "Insert refused by source" : "OK");
  if (send(s, compact(refuse ? kInsertNak : kInsertAck, b))) ++(refuse ? refused : acked);
}

void PexSimBeServer::itemStatus(const std::string& service, const std::string& item, int state,
                                const std::string& text) {
  uint16_t id = 0;
  for (size_t i = 0; i < options_.services.size(); ++i)
    if (options_.services[i].name == service) id = static_cast<uint16_t>(i + 1);
  if (id == 0) return;
  for (Session& s : sessions_) {
    for (size_t k = 0; k < s.items.size(); ++k) {
      if (s.items[k].service != id || s.items[k].name != item) continue;
      std::string b;
      put16(&b, id);
      put8(&b, state == 2 ? 3 : static_cast<unsigned>(state));  // 3: closed on the wire
      put8(&b, 0);
      putName(&b, item);
      putText(&b, text);
      put32(&b, s.items[k].id);
      send(s, compact(kStatus, b, 0x01));
      if (state == 2) {
        s.items.erase(s.items.begin() + static_cast<std::ptrdiff_t>(k));
        --openItems;
      }
      break;
    }
    wipcError err{};
    if (s.session != nullptr && wipc47FlushSess(s.session, &err) < 0) end(s);
  }
  reap();
}

void PexSimBeServer::publishRound(uint64_t tick) {
  for (Session& s : sessions_) {
    if (s.session == nullptr) continue;
    for (const Item& i : s.items) {
      catalog_.update(i.name, tick, &record_);
      std::string head;
      put16(&head, i.service);
      putName(&head, i.name);
      if (!sendWithData(s, kUpdate, -1, head, record_)) break;
      ++updates;
    }
    wipcError err{};
    if (s.session != nullptr && wipc47FlushSess(s.session, &err) < 0) end(s);
  }
  reap();
}

bool PexSimBeServer::sendWithData(Session& s, uint8_t code, int messageFlags,
                                  const std::string& head, const std::string& data) {
  size_t at = 0;
  bool first = true;
  do {
    size_t n = data.size() - at < kFragmentData ? data.size() - at : kFragmentData;
    bool more = at + n < data.size();
    std::string body = first ? head : std::string();
    putText(&body, data.substr(at, n));
    if (!send(s, compact(code, body, first ? messageFlags : -1, more ? 0x01 : 0))) return false;
    at += n;
    first = false;
  } while (at < data.size());
  return true;
}

bool PexSimBeServer::send(Session& s, const std::string& message) {
  if (s.session == nullptr) return false;
  wipcError err{};
  int size = static_cast<int>(message.size());
  wipcBuffer* b = wipc47DataBuffer(s.session, size, &err);
  if (b == nullptr && wipc47FlushSess(s.session, &err) >= 0)
    b = wipc47DataBuffer(s.session, size, &err);  // the output queue was full
  if (b == nullptr || b->next != nullptr || b->capacity < size) {
    if (b != nullptr) wipc47ReleaseDataBuffer(s.session, b, &err);
    end(s);
    return false;
  }
  memcpy(b->data, message.data(), message.size());
  b->length = size;
  if (wipc47WrtSess(s.session, b, &err) < 0) {
    end(s);
    return false;
  }
  return true;
}

}  // namespace pexsim
}  // namespace qmx
