#include "support/peers/ChannelServer.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "busmsg/msg/NoxMsg.h"
#include "support/FreePort.h"

namespace qmx {
namespace test {

using namespace nox;

namespace {

// The peer reads and writes the channel records from the wire tables with
// helpers of its own, so a fault shared with the multiplexer still shows.
uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 24);
}

void putLe32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(v >> (8 * i)));
}

struct Frag {
  const char* p = nullptr;
  uint32_t n = 0;
};

// Fragments 0-3 of a binary message; false when any lies outside it.
bool frags(const char* msg, unsigned len, Frag f[4], int* count) {
  if (len < 36) return false;
  *count = le32(msg) ? 4 : 3;
  for (int i = 0; i < *count; i++) {
    uint32_t n = le32(msg + 4 + 8 * i), off = le32(msg + 8 + 8 * i);
    if (off > len || n > len - off) return false;
    f[i].p = msg + off;
    f[i].n = n;
  }
  return true;
}

std::string pack(const std::vector<std::string>& parts) {
  std::string out;
  putLe32(out, parts.size() > 3 ? static_cast<uint32_t>(parts.size() - 3) : 0);
  uint32_t at = 36;
  for (size_t i = 0; i < 4; i++) {
    uint32_t n = i < parts.size() ? static_cast<uint32_t>(parts[i].size()) : 0;
    putLe32(out, n);
    putLe32(out, i < parts.size() ? at : 0);
    if (i < parts.size()) at += (n + 3) & ~3u;
  }
  for (const std::string& p : parts) {
    out += p;
    out.append((4 - p.size() % 4) % 4, '\0');
  }
  return out;
}

std::string words(std::initializer_list<uint32_t> ws) {
  std::string s;
  for (uint32_t w : ws) putLe32(s, w);
  return s;
}

// A 20-byte internet-kind address with the selector and 127.0.0.1.
std::string assignedAddress(uint32_t sel) {
  std::string a(20, '\0');
  a[0] = 20;
  a[1] = 2;
  memcpy(&a[4], &sel, 4);
  a[8] = 0, a[9] = 16, a[10] = 0, a[11] = 16, a[12] = 4, a[13] = 16, a[14] = 0, a[15] = 20;
  a[16] = 127, a[17] = 0, a[18] = 0, a[19] = 1;
  return a;
}

std::string packMsg(NoxMsg& m) {
  char* p = m.Packed();
  int32_t body = p ? NoxMsg::MessageSize(p) : -1;
  if (body < 0) return std::string();
  return std::string(p, NOXMSG_HEADER_SIZE + static_cast<size_t>(body));
}

bool msgUnsigned(NoxMsg& m, const char* name, uint32_t* out) {
  NoxField f;
  return m.Get(name, f).ok() && f.Convert(*out).ok();
}

}  // namespace

// ---- client endpoint ---------------------------------------------------------------

void ChannelServerClient::OnConnect() {
  if (counted_) return;
  counted_ = true;
  unsigned minor = GetMinorVersion();
  NoxApplication* app = GetPeerApp();
  std::string user = app && app->GetUserName() ? app->GetUserName() : "";
  const bool details = server_->RecordDetails();
  server_->Record([&](ChannelServerStats& s) {
    s.accepted++;
    s.live++;
    if (!details) return;
    s.minorVersions.push_back(minor);
    s.peerUsers.push_back(user);
  });
}

void ChannelServerClient::OnError(NoxDirectError code, const char*) {
  if (code != NOXDIRECT_CONNECTION_LOST || dead) return;
  dead = true;
  if (counted_) server_->Record([](ChannelServerStats& s) { s.live--; });
}

bool ChannelServerClient::Subscribed(uint32_t sel) const {
  return subs_.count(ChannelServer::normal(sel)) > 0;
}

void ChannelServerClient::OnReceive(char* data, unsigned len, void* replyHandle) {
  if (MessageProtocol())
    onMessage(data, len, replyHandle);
  else
    onBinary(data, len, replyHandle);
}

void ChannelServerClient::replySubscribe(uint32_t sel, void* replyHandle) {
  if (!replyHandle || server_->Silent()) return;
  int refused = server_->RefusedStatus(sel);
  std::string reply;
  if (MessageProtocol()) {
    NoxMsg m;
    if (refused) {
      m.Append("peStatus", static_cast<int32_t>(refused));
    } else {
      m.Append("chanSel", sel);
      const uint8_t host[4] = {127, 0, 0, 1};
      m.Append("chanHost", NOXMSG_IPDATA, 4, host);
    }
    reply = packMsg(m);
  } else if (refused) {
    reply = pack({std::string(16, '\0'), std::string(16, '\0'),
                  words({257, 0, static_cast<uint32_t>(refused)})});
  } else {
    reply = pack({std::string(16, '\0'), assignedAddress(sel), words({769, 0, 0})});
  }
  SyncReturn(replyHandle, reply.data(), static_cast<unsigned>(reply.size()));
}

void ChannelServerClient::onBinary(char* data, unsigned len, void* replyHandle) {
  const bool details = server_->RecordDetails();
  Frag f[4];
  int count = 0;
  if (!frags(data, len, f, &count) || f[2].n < 4) {
    server_->Record([](ChannelServerStats& s) { s.unknown++; });
    return;
  }
  uint32_t code = le32(f[2].p);
  if (code == 514 && f[2].n >= 20) {
    uint32_t sel = le32(f[2].p + 16);
    bool refused = server_->RefusedStatus(sel) != 0;
    if (!refused) subs_.insert(ChannelServer::normal(sel));
    server_->Record([&](ChannelServerStats& s) {
      s.subscribes++;
      if (replyHandle) s.subscribeCalls++;
      if (details) s.subscribed.push_back(sel);
    });
    replySubscribe(sel, replyHandle);
  } else if (code == 1026 && f[2].n >= 12) {
    uint32_t sel = le32(f[2].p + 8);
    subs_.erase(ChannelServer::normal(sel));
    server_->Record([&](ChannelServerStats& s) {
      s.unsubscribes++;
      if (details) s.unsubscribed.push_back(sel);
    });
  } else if (code == 4098 && f[2].n >= 12 && count == 4 && f[1].n >= 8) {
    uint32_t sel;
    memcpy(&sel, f[1].p + 4, 4);
    server_->Record([&](ChannelServerStats& s) {
      s.publishes++;
      if (details) s.published.emplace_back(f[3].p, f[3].n);
    });
    if (int st = server_->PipeErrorStatus(sel)) {
      SendPipeError(le32(f[2].p + 4), st);
      return;
    }
    server_->Route(reinterpret_cast<const uint8_t*>(f[0].p), f[0].n,
                   reinterpret_cast<const uint8_t*>(f[1].p), f[1].n, sel, f[3].p, f[3].n);
  } else {
    server_->Record([](ChannelServerStats& s) { s.unknown++; });
  }
}

void ChannelServerClient::onMessage(char* data, unsigned len, void* replyHandle) {
  const bool details = server_->RecordDetails();
  NoxMsg m;
  m.given_length = len;
  uint32_t cls = 0, sel = 0;
  if (!m.UnPack(nullptr, nullptr, data).ok() || !msgUnsigned(m, "msgClass", &cls) ||
      !msgUnsigned(m, "chanSel", &sel)) {
    server_->Record([](ChannelServerStats& s) { s.unknown++; });
    return;
  }
  if (cls == 1) {
    if (!server_->RefusedStatus(sel)) subs_.insert(ChannelServer::normal(sel));
    server_->Record([&](ChannelServerStats& s) {
      s.subscribes++;
      if (replyHandle) s.subscribeCalls++;
      if (details) s.subscribed.push_back(sel);
    });
    replySubscribe(sel, replyHandle);
  } else if (cls == 2) {
    subs_.erase(ChannelServer::normal(sel));
    server_->Record([&](ChannelServerStats& s) {
      s.unsubscribes++;
      if (details) s.unsubscribed.push_back(sel);
    });
  } else if (cls == 3) {
    NoxField f;
    if (!m.Get("data", f).ok()) {
      server_->Record([](ChannelServerStats& s) { s.unknown++; });
      return;
    }
    std::string payload(f.value.data ? f.value.data : "", f.value.size);
    uint32_t ref = 0;
    msgUnsigned(m, "clientRef", &ref);
    server_->Record([&](ChannelServerStats& s) {
      s.publishes++;
      if (details) s.published.push_back(payload);
    });
    if (int st = server_->PipeErrorStatus(sel)) {
      SendPipeError(ref, st);
      return;
    }
    std::string dest = assignedAddress(sel);
    server_->Route(nullptr, 0, reinterpret_cast<const uint8_t*>(dest.data()),
                   static_cast<unsigned>(dest.size()), sel, payload.data(),
                   static_cast<unsigned>(payload.size()));
  } else {
    server_->Record([](ChannelServerStats& s) { s.unknown++; });
  }
}

void ChannelServerClient::SendData(const uint8_t* sender, unsigned senderLen, const uint8_t* dest,
                                   unsigned destLen, const char* data, unsigned len) {
  std::string msg;
  if (MessageProtocol()) {
    uint32_t sel = 0;
    if (destLen >= 8) memcpy(&sel, dest + 4, 4);
    NoxMsg m;
    m.Append("msgClass", static_cast<uint8_t>(4));
    m.Append("chanSel", sel);
    m.Append("data", NOXMSG_OPAQUE, len, data);
    msg = packMsg(m);
  } else {
    std::string from = sender && senderLen
                           ? std::string(reinterpret_cast<const char*>(sender), senderLen)
                           : std::string(16, '\0');
    msg = pack({from, std::string(reinterpret_cast<const char*>(dest), destLen),
                words({4356, 0, 0}), std::string(data, len)});
  }
  Send(msg.data(), static_cast<unsigned>(msg.size()));
}

void ChannelServerClient::SendPipeError(unsigned clientRef, int status) {
  std::string msg;
  if (MessageProtocol()) {
    NoxMsg m;
    m.Append("msgClass", static_cast<uint8_t>(5));
    m.Append("peStatus", static_cast<int32_t>(status));
    m.Append("clientRef", static_cast<uint32_t>(clientRef));
    msg = packMsg(m);
  } else {
    msg = pack({std::string(16, '\0'), std::string(16, '\0'),
                words({5380, clientRef, static_cast<uint32_t>(status)})});
  }
  Send(msg.data(), static_cast<unsigned>(msg.size()));
}

void ChannelServerClient::SendStatus(unsigned stack, unsigned recStatus) {
  if (!MessageProtocol()) return;  // the binary protocol carries no record status
  NoxMsg m;
  m.Append("msgClass", static_cast<uint8_t>(3));
  m.Append("recStatus", static_cast<uint32_t>(recStatus));
  m.Append("stack", static_cast<uint32_t>(stack));
  std::string msg = packMsg(m);
  Send(msg.data(), static_cast<unsigned>(msg.size()));
}

// ---- server ------------------------------------------------------------------------

ChannelServer::ChannelServer(NoxSession* session) : NoxDirect(session) {}

ChannelServer::~ChannelServer() {
  for (ChannelServerClient* c : clients_) delete c;
}

bool ChannelServer::Start(int port, const std::vector<NoxDirectType>& types) {
  if (port != 0) {
    if (!RegisterServer(port, static_cast<int>(types.size()), types.data())) return false;
    port_ = port;
    return true;
  }
  // Port 0 is any free port. The local links are named after the port
  // ("nox" and "ci" and its number), so the port is chosen first: by the
  // TCP link when there is one, else from the free TCP ports of this host
  // (a number another live server holds locally is skipped).
  std::vector<NoxDirectType> local;
  bool tcp = false;
  for (NoxDirectType t : types) {
    if (t == NOXDIRECT_TCP) {
      tcp = true;
    } else {
      local.push_back(t);
    }
  }
  if (tcp) {
    const NoxDirectType only = NOXDIRECT_TCP;
    if (!RegisterServer(0, 1, &only)) return false;
    port_ = GetListenPort();
    if (!local.empty()) RegisterServer(port_, static_cast<int>(local.size()), local.data());
    return true;
  }
  for (int attempt = 0; attempt < 20; attempt++) {
    const int chosen = freePort();
    if (chosen > 0 && RegisterServer(chosen, static_cast<int>(local.size()), local.data())) {
      port_ = chosen;
      return true;
    }
  }
  return false;
}

NoxDirect* ChannelServer::OnNewClient() {
  Sweep();
  auto* c = new ChannelServerClient(GetSession(), this);
  clients_.push_back(c);
  return c;
}

void ChannelServer::OnError(NoxDirectError code, const char* text) {
  // Failed handshakes of accepted links are the clients' business.
  if (code == NOXDIRECT_LISTEN_FAILED) NoxDirect::OnError(code, text);
}

int ChannelServer::RefusedStatus(uint32_t sel) const {
  auto it = refused_.find(normal(sel));
  return it == refused_.end() ? 0 : it->second;
}

int ChannelServer::PipeErrorStatus(uint32_t sel) const {
  auto it = pipeErrors_.find(normal(sel));
  return it == pipeErrors_.end() ? 0 : it->second;
}

void ChannelServer::Route(const uint8_t* sender, unsigned senderLen, const uint8_t* dest,
                          unsigned destLen, uint32_t sel, const char* data, unsigned len) {
  for (ChannelServerClient* c : clients_) {
    if (c->dead || !c->GetLink() || !c->Subscribed(sel)) continue;
    c->SendData(sender, senderLen, dest, destLen, data, len);
    // A subscriber that does not read would have everything routed to it
    // held here for good: past the bound it goes, as a lost one does.
    if (maxPending_ != 0 && !c->dead && c->GetLink() &&
        c->GetLink()->GetOutputPending() > maxPending_) {
      Record([&](ChannelServerStats& s) {
        s.slowDropped++;
        if (c->counted()) s.live--;
      });
      c->dead = true;
      c->CloseConnection();
    }
  }
}

void ChannelServer::DropClients() {
  for (ChannelServerClient* c : clients_) {
    if (!c->dead && c->counted()) Record([](ChannelServerStats& s) { s.live--; });
    c->dead = true;
    c->CloseConnection();
  }
}

void ChannelServer::SendStatusToAll(unsigned stack, unsigned recStatus) {
  for (ChannelServerClient* c : clients_)
    if (!c->dead && c->GetLink()) c->SendStatus(stack, recStatus);
}

void ChannelServer::SendRawToAll(const std::string& bytes) {
  for (ChannelServerClient* c : clients_)
    if (!c->dead && c->GetLink()) c->Send(bytes.data(), static_cast<unsigned>(bytes.size()));
}

void ChannelServer::Sweep() {
  auto gone = [](ChannelServerClient* c) { return c->dead || !c->GetLink(); };
  for (ChannelServerClient*& c : clients_)
    if (gone(c)) {
      delete c;
      c = nullptr;
    }
  clients_.erase(std::remove(clients_.begin(), clients_.end(), nullptr), clients_.end());
}

ChannelServerStats ChannelServer::Stats() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

bool ParseLinkTypes(const std::string& text, std::vector<NoxDirectType>* out) {
  out->clear();
  std::stringstream ss(text);
  std::string w;
  while (std::getline(ss, w, ',')) {
    if (w == "DEFAULT")
      out->push_back(NOXDIRECT_DEFAULT);
    else if (w == "LOCAL")
      out->push_back(NOXDIRECT_LOCAL);
    else if (w == "TCP")
      out->push_back(NOXDIRECT_TCP);
    else if (w == "SHMEM")
      out->push_back(NOXDIRECT_SHMEM);
    else
      return false;
  }
  return !out->empty();
}

}  // namespace test
}  // namespace qmx
