#include "sdovd/SdovdServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "bus/sessions/NoxDovWire.h"
#include "bus/sessions/NoxSocket.h"
#include "busmsg/msg/NoxMsg.h"
#include "foundation/Plat/Clock.h"
#include "toolsupport/ToolSupport.h"

namespace qmx {
namespace sdovd {

using nox::NoxErr;
using nox::NoxField;
using nox::NoxMsg;

namespace {

constexpr uint32_t kPendingEntry = (9u << 16) | 26u;  // status 9, substatus 26: not there yet
// A subject it does not have: a STATUS entry with record status BAD_NAME.
constexpr uint32_t kUnknownEntry = (6u << 16) | 1u;

int64_t nowMs() { return support::monotonicMs(); }

// Packs a message into `out`; false when it cannot be packed.
bool packed(NoxMsg& msg, std::string* out) {
  uint32_t n = msg.PackSize(static_cast<NoxField*>(nullptr));
  const char* p = msg.Packed();
  if (!p || n == 0) return false;
  out->assign(p, n);
  return true;
}

// Bus-style subject match: "*" one token, ">" the rest (as the last token).
bool subjectMatches(const std::string& pattern, const std::string& subject) {
  size_t p = 0, s = 0;
  while (p <= pattern.size() && s <= subject.size()) {
    size_t pe = pattern.find('.', p), se = subject.find('.', s);
    if (pe == std::string::npos) pe = pattern.size();
    if (se == std::string::npos) se = subject.size();
    std::string pt = pattern.substr(p, pe - p), st = subject.substr(s, se - s);
    if (pt == ">") return true;
    if (pt != "*" && pt != st) return false;
    bool pEnd = pe == pattern.size(), sEnd = se == subject.size();
    if (pEnd || sEnd) return pEnd && sEnd;
    p = pe + 1;
    s = se + 1;
  }
  return false;
}

}  // namespace

struct Server::Conn {
  int fd = -1;
  int stage = 0;  // 0: version record, 1: identification, 2: frames
  std::string in;
  std::string out;
  size_t outAt = 0;
  int requests = 0;
  int64_t openedMs = 0;
  uint32_t nextView = 1;
  bool dead = false;
  bool stalled = false;  // sent half a reply; says nothing more
};

Server::Server(const Options& options) : options_(options) {}

Server::~Server() {
  if (announcing_ && udpFd_ >= 0) announce(false);
  dropAll();
  if (listenFd_ >= 0) close(listenFd_);
  local_.reset();  // closes the socket and removes its path
  if (udpFd_ >= 0) close(udpFd_);
  if (requestLog_ != nullptr) fclose(requestLog_);
}

bool Server::loadDictionaries() {
  if (!options_.dataDict.empty()) {
    nox::NoxMsg_dict* d = nullptr;
    uint16_t highest = 0;
    if (NoxMsg::GetDataDictionary(d, highest) != nox::NoxMsg_OK &&
        NoxMsg::ReadDataDictionary(options_.dataDict.c_str()) != nox::NoxMsg_OK) {
      error_ = "cannot read the data dictionary " + options_.dataDict;
      return false;
    }
    NoxMsg m;
    if (NoxMsg::PackDataDictionary(&m) != nox::NoxMsg_OK || !packed(m, &dataDictMsg_)) {
      error_ = "cannot pack the data dictionary";
      return false;
    }
  }
  if (!options_.tlineFields.empty()) {
    nox::NoxMsg_tline* t = nullptr;
    uint16_t n = 0, pos = 0;
    if (NoxMsg::GetTlineDictionary(t, n, pos) != nox::NoxMsg_OK &&
        NoxMsg::ReadTlineDictionary(
            options_.tlineFields.c_str(),
            options_.tlineEnums.empty() ? nullptr : options_.tlineEnums.c_str()) !=
            nox::NoxMsg_OK) {
      error_ = "cannot read the Tline dictionary " + options_.tlineFields;
      return false;
    }
    NoxMsg m;
    if (NoxMsg::PackTlineDictionary2(&m) != nox::NoxMsg_OK || !packed(m, &tlineDictMsg_)) {
      error_ = "cannot pack the Tline dictionary";
      return false;
    }
  }
  return true;
}

bool Server::openDiscovery() {
  if (options_.discPort <= 0) return true;
  udpFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (udpFd_ < 0) {
    error_ = std::string("discovery socket: ") + strerror(errno);
    return false;
  }
  int on = 1;
  setsockopt(udpFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  in_addr iface{};
  if (inet_pton(AF_INET, options_.interface.c_str(), &iface) != 1) {
    error_ = "bad interface address " + options_.interface;
    return false;
  }
  groupAddr_.sin_family = AF_INET;
  groupAddr_.sin_port = htons(static_cast<uint16_t>(options_.discPort));
  if (options_.group.empty()) {
    setsockopt(udpFd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    groupAddr_.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  } else {
    if (inet_pton(AF_INET, options_.group.c_str(), &groupAddr_.sin_addr) != 1) {
      error_ = "bad group address " + options_.group;
      return false;
    }
    ip_mreq mreq{};
    mreq.imr_multiaddr = groupAddr_.sin_addr;
    mreq.imr_interface = iface;
    unsigned char ttl = static_cast<unsigned char>(options_.ttl > 0 ? options_.ttl : 1);
    if (setsockopt(udpFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0 ||
        setsockopt(udpFd_, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0 ||
        setsockopt(udpFd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
      error_ = std::string("joining the discovery group: ") + strerror(errno);
      return false;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = groupAddr_.sin_port;
  if (bind(udpFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    error_ = std::string("binding the discovery port: ") + strerror(errno);
    return false;
  }
  return true;
}

bool Server::start() {
  if (!loadDictionaries()) return false;
  if (!options_.requestLog.empty()) {
    // Appended to, so a restarted server adds to what the one before wrote;
    // never through a link, and no wider than 0644.
    const int fd = open(options_.requestLog.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    requestLog_ = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (requestLog_ == nullptr) {
      error_ = "cannot open the request log " + options_.requestLog + ": " + strerror(errno);
      if (fd >= 0) close(fd);
      return false;
    }
  }
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) {
    error_ = strerror(errno);
    return false;
  }
  int on = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.bind.c_str(), &sa.sin_addr) != 1) {
    error_ = "bad bind address " + options_.bind;
    return false;
  }
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listenFd_, 64) != 0) {
    error_ = std::string("listening: ") + strerror(errno);
    return false;
  }
  socklen_t len = sizeof sa;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  if (options_.local) {
    // Bound as the bus runtime binds its own local listeners, so a server
    // already live on this port number keeps its path.
    local_ = std::make_unique<nox::NoxSocket>(nullptr);
    local_->SetBlocking(false);
    if (!local_->ListenLocal("nox", port_, nullptr, nullptr)) {
      error_ = std::string("local socket: ") + local_->GetErrorDescription();
      local_.reset();
      return false;
    }
    localFd_ = local_->GetFd();
  }
  if (!openDiscovery()) return false;
  for (int i = 0; i < options_.subjects; i++)
    subjects_.push_back(options_.prefix + std::to_string(i));
  for (const std::string& s : options_.extraSubjects) subjects_.push_back(s);
  images_.resize(subjects_.size());
  seq_.assign(subjects_.size(), 0);
  for (size_t i = 0; i < subjects_.size(); i++) {
    index_[subjects_[i]] = i;
    buildImage(i);
    if (static_cast<int>(i) < options_.pendingSubjects)
      pending_[subjects_[i]] = options_.pendingTimes;
  }
  nextUpdateMs_ = nowMs() + options_.updateMs;
  if (udpFd_ >= 0) announce(true);
  nextAnnounceMs_ = nowMs() + options_.announceMs;
  return true;
}

void Server::buildImage(size_t i) {
  char buf[512];
  NoxMsg m(buf, sizeof buf, nox::NOXMSG_DYNAMIC);
  m.Append("SUBJECT", subjects_[i].c_str());
  m.Append("SEQ", seq_[i]);
  m.Append("BID", 100.0 + static_cast<double>(i % 100) + seq_[i] * 0.01);
  m.Append("ASK", 100.5 + static_cast<double>(i % 100) + seq_[i] * 0.01);
  m.Append("TEXT", "synthetic image");
  packed(m, &images_[i]);
}

void Server::updateImages() {
  for (size_t i = 0; i < subjects_.size(); i++) {
    seq_[i]++;
    buildImage(i);
  }
}

void Server::announce(bool live) {
  if (udpFd_ < 0) return;
  char buf[nox::kNoxDiscDatagramMax];
  const std::string& host = options_.host.empty() ? options_.bind : options_.host;
  int n = nox::noxdisc_BuildAnnouncement(buf, sizeof buf, host.c_str(), port_, live);
  if (n <= 0) return;
  sendto(udpFd_, buf, static_cast<size_t>(n), MSG_NOSIGNAL,
         reinterpret_cast<const sockaddr*>(&groupAddr_), sizeof groupAddr_);
}

void Server::readDiscovery() {
  for (int i = 0; i < 32; i++) {
    char buf[nox::kNoxDiscDatagramMax + 1];
    ssize_t n = recv(udpFd_, buf, sizeof buf, 0);
    if (n <= 0) return;
    if (nox::noxdisc_IsRequest(buf, static_cast<size_t>(n))) {
      discoveryRequests_++;
      if (announcing_) announce(true);
    }
  }
}

void Server::setAnnouncing(bool on) {
  if (on == announcing_) return;
  announcing_ = on;
  announce(on);
  nextAnnounceMs_ = nowMs() + options_.announceMs;
}

void Server::dropAll() {
  for (auto& c : conns_)
    if (c->fd >= 0) close(c->fd);
  conns_.clear();
}

bool Server::command(const std::string& line, std::string* why) {
  if (line == "drop") {
    dropAll();
  } else if (line == "quiet") {
    setAnnouncing(false);
  } else if (line == "announce") {
    // Without a discovery socket nothing goes out: whoever asked hears so
    // rather than "done".
    if (udpFd_ < 0) {
      if (why) *why = "discovery is off (--disc-port 0): nothing is announced";
      return false;
    }
    setAnnouncing(true);
  } else if (line == "stall") {
    stallNext_ = true;
  } else if (line == "quit") {
    stop();
  } else if (line == "stats") {
    printf("sdovd: requests %lu discovery %lu connections %zu\n", requests_, discoveryRequests_,
           conns_.size());
  } else {
    return false;
  }
  return true;
}

void Server::accept(int listenFd, bool local) {
  for (int i = 0; i < 16; i++) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int e = errno;
      if (e == EINTR || e == ECONNABORTED) continue;
      const std::string line = acceptPause_.lineForFailure(e, nowMs(), "accepting a client");
      if (!line.empty()) fprintf(stderr, "sdovd: %s\n", line.c_str());
      return;
    }
    const std::string line = acceptPause_.lineForAccepted(listenFd);
    if (!line.empty()) fprintf(stderr, "sdovd: %s\n", line.c_str());
    if (local) {
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
        close(fd);
        continue;
      }
    } else {
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->openedMs = nowMs();
    // Our half of the handshake: the version record, then our identification.
    unsigned char record[nox::kNoxVersionRecordSize];
    nox::noxcom_PutVersionRecord(record, nox::NOXDIRECT_MAJOR_VERSION,
                                 nox::NOXDIRECT_MINOR_VERSION);
    queue(*c, record, sizeof record);
    NoxMsg id;
    id.Append("IDENTIFY", static_cast<NoxMsg*>(nullptr));
    id.Activate("IDENTIFY");
    id.Append("app", "sdovd");
    id.Append("ver", SDOV_API_VERSION);
    id.Append("pid", static_cast<uint32_t>(getpid()));
    id.Activate(static_cast<const char*>(nullptr));
    std::string bytes;
    if (packed(id, &bytes)) queue(*c, bytes.data(), bytes.size());
    flush(*c);
    conns_.push_back(std::move(c));
  }
}

bool Server::feed(const char* data, size_t n, std::string* replies) {
  Conn c;
  c.in.assign(data, n);
  bool ok = consume(c);
  if (replies) *replies = c.out;
  return ok;
}

void Server::queue(Conn& c, const void* bytes, size_t n) {
  c.out.append(static_cast<const char*>(bytes), n);
}

void Server::flush(Conn& c) {
  while (c.outAt < c.out.size() && !c.dead) {
    ssize_t n = send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
    if (n > 0) {
      c.outAt += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      return;
    } else {
      c.dead = true;
    }
  }
  if (c.outAt == c.out.size()) {
    c.out.clear();
    c.outAt = 0;
  }
}

void Server::serve(Conn& c, short revents) {
  if (revents & POLLOUT) flush(c);
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    char buf[65536];
    for (int i = 0; i < 16 && !c.dead; i++) {
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        if (!consume(c)) c.dead = true;
        if (static_cast<size_t>(n) < sizeof buf) break;
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        break;
      } else {
        c.dead = true;
      }
    }
  }
  if (!c.dead) flush(c);
}

// Takes every whole record the connection has sent; false when the client
// broke the framing (it is then dropped).
bool Server::consume(Conn& c) {
  size_t at = 0;
  for (;;) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.in.data() + at);
    size_t left = c.in.size() - at;
    if (c.stage == 0) {
      if (left < nox::kNoxVersionRecordSize) break;
      uint32_t major = 0;
      nox::noxcom_ReadVersionRecord(p, left, &major, nullptr);
      if (major != nox::NOXDIRECT_MAJOR_VERSION) return false;
      at += nox::kNoxVersionRecordSize;
      c.stage = 1;
    } else if (c.stage == 1) {
      if (left < nox::kNoxPackedHeaderSize) break;
      int32_t body = nox::noxcom_IdentityBodyLength(p, left, nox::kNoxDovBufferBody);
      if (body < 0) return false;
      size_t whole = nox::kNoxPackedHeaderSize + static_cast<size_t>(body);
      if (left < whole) break;
      at += whole;
      c.stage = 2;
    } else {
      if (left < nox::kNoxFrameHeaderSize) break;
      uint32_t length = 0;
      if (nox::noxcom_ReadFrameHeader(p, left, options_.maxFrame, &length, nullptr) !=
          nox::NOXFRAME_OK)
        return false;
      if (left - nox::kNoxFrameHeaderSize < length) break;
      handleRequest(c, reinterpret_cast<const char*>(p + nox::kNoxFrameHeaderSize), length);
      at += nox::kNoxFrameHeaderSize + length;
      if (c.dead) break;
    }
  }
  c.in.erase(0, at);
  return true;
}

namespace {

// The reply of every request: results inside "DATA".
struct Reply {
  NoxMsg msg;
  Reply() {
    msg.Append("DATA", static_cast<NoxMsg*>(nullptr));
    msg.Activate("DATA");
  }
  void done() { msg.Activate(static_cast<const char*>(nullptr)); }
};

}  // namespace

void Server::sendFrame(Conn& c, NoxMsg& msg) {
  std::string bytes;
  if (!packed(msg, &bytes)) return;
  unsigned char header[nox::kNoxFrameHeaderSize];
  nox::noxcom_PutFrameHeader(header, static_cast<uint32_t>(bytes.size()), nox::NOXCOM_MSG_SVC_CALL);
  queue(c, header, sizeof header);
  queue(c, bytes.data(), bytes.size());
}

void Server::handleRequest(Conn& c, const char* body, uint32_t length) {
  std::string copy(body, length);
  NoxMsg req;
  req.given_length = length;
  bool ok = length >= nox::kNoxPackedHeaderSize &&
            req.UnPack(static_cast<NoxField*>(nullptr), nullptr, &copy[0]).ok();
  NoxField probe;
  // The identification the client repeats as its first frame has no answer.
  if (ok && req.Get("IDENTIFY", probe).ok()) return;
  if (c.stalled) return;
  c.requests++;
  requests_++;
  if (options_.dropAfter > 0 && c.requests == options_.dropAfter) {
    c.dead = true;
    return;
  }
  // Logged as the request comes, before the reply's delay: a test can see
  // that the request is out and the answer still owed.
  if (ok && requestLog_ != nullptr && req.Activate("SUBJECTS").ok()) {
    NoxField s;
    for (NoxErr e = s.First(&req); e.ok(); e = s.Next())
      if (s.name) fprintf(requestLog_, "%s\n", s.name);
    fflush(requestLog_);
    req.Activate(static_cast<const char*>(nullptr));
  }
  if (options_.replyMs > 0) usleep(static_cast<useconds_t>(options_.replyMs) * 1000);
  Reply reply;
  NoxField f;
  if (!ok || !f.First(&req).ok() || !f.name) {
    reply.msg.Append("ERROR", "request not understood");
  } else if (!strcmp(f.name, "GET_DICTIONARY")) {
    if (!dataDictMsg_.empty()) {
      std::string d = dataDictMsg_;
      NoxMsg dict;
      dict.given_length = static_cast<uint32_t>(d.size());
      if (dict.UnPack(static_cast<NoxField*>(nullptr), nullptr, &d[0]).ok())
        reply.msg.Append("DICTIONARY", &dict);
    }
    reply.msg.Append("TLINE_DICTIONARY", nox::NOXMSG_BOOLEAN,
                     static_cast<uint8_t>(tlineDictMsg_.empty() ? 0 : 1));
  } else if (!strcmp(f.name, "GET_TLINE_DICTIONARY")) {
    if (!tlineDictMsg_.empty()) {
      std::string d = tlineDictMsg_;
      NoxMsg dict;
      dict.given_length = static_cast<uint32_t>(d.size());
      if (dict.UnPack(static_cast<NoxField*>(nullptr), nullptr, &d[0]).ok())
        reply.msg.Append("TLINE_DICTIONARY", &dict);
    }
  } else if (!strcmp(f.name, "CREATE_VIEW")) {
    reply.msg.Append("VIEW_HANDLE", c.nextView++);
  } else if (!strcmp(f.name, "DESTROY_VIEW")) {
    uint32_t handle = 0;
    req.Get("DESTROY_VIEW.VIEW_HANDLE", handle);
    reply.msg.Append("VIEW_HANDLE", handle);
  } else if (!strcmp(f.name, "SUBJECT_LIST") || !strcmp(f.name, "SUBJECT_PATTERN")) {
    char pattern[256] = ">";
    if (!strcmp(f.name, "SUBJECT_PATTERN"))
      req.Get("SUBJECT_PATTERN.SUBJECT", pattern, sizeof pattern);
    uint32_t none = 0;
    for (const std::string& s : subjects_)
      if (subjectMatches(pattern, s)) reply.msg.Append(s.c_str(), none);
  } else if (!strcmp(f.name, "WILDCARD_SUBJECT_LIST")) {
    // No wildcard subjects here.
  } else if (!strcmp(f.name, "VERSION") || !strcmp(f.name, "SUBJECTS")) {
    reply.done();
    NoxMsg snapshot;
    snapshot.Append("VERSION", SDOV_API_VERSION);
    snapshot.Append("DATA", static_cast<NoxMsg*>(nullptr));
    snapshot.Activate("DATA");
    bool pendingLeft = false;
    if (req.Activate("SUBJECTS").ok()) {
      NoxField s;
      for (NoxErr e = s.First(&req); e.ok(); e = s.Next()) {
        if (!s.name) continue;
        char tag[4] = {};
        if (s.value.type == nox::NOXMSG_OPAQUE && s.value.data)
          memcpy(tag, s.value.data, s.value.size < 4 ? s.value.size : 4);
        std::string subject = s.name;
        auto it = index_.find(subject);
        auto pend = pending_.find(subject);
        const std::vector<std::string>& omit = options_.omitSubjects;
        if (std::find(omit.begin(), omit.end(), subject) != omit.end()) continue;
        if (it != index_.end() && pend != pending_.end() && pend->second > 0) {
          pend->second--;
          pendingLeft = true;
          snapshot.Append(subject.c_str(), nox::NOXMSG_UINT, 4, &kPendingEntry, nox::NOXMSG_OPAQUE,
                          4, tag);
        } else if (it != index_.end()) {
          const std::string& image = images_[it->second];
          std::string name = "0.0." + subject;
          snapshot.Append(name.c_str(), nox::NOXMSG_OPAQUE, static_cast<uint32_t>(image.size()),
                          image.data(), nox::NOXMSG_OPAQUE, 4, tag);
        } else {
          snapshot.Append(subject.c_str(), nox::NOXMSG_UINT, 4, &kUnknownEntry, nox::NOXMSG_OPAQUE,
                          4, tag);
        }
      }
      req.Activate(static_cast<const char*>(nullptr));
    }
    snapshot.Activate(static_cast<const char*>(nullptr));
    if (options_.completeFlag && !pendingLeft)
      snapshot.Append("COMPLETE", nox::NOXMSG_BOOLEAN, static_cast<uint8_t>(1));
    if (stallNext_) {
      // The whole length announced, half the body sent, the connection kept
      // open and silent from here on.
      stallNext_ = false;
      c.stalled = true;
      std::string bytes;
      if (!packed(snapshot, &bytes)) return;
      unsigned char header[nox::kNoxFrameHeaderSize];
      nox::noxcom_PutFrameHeader(header, static_cast<uint32_t>(bytes.size()),
                                 nox::NOXCOM_MSG_SVC_CALL);
      queue(c, header, sizeof header);
      queue(c, bytes.data(), bytes.size() / 2);
      return;
    }
    sendFrame(c, snapshot);
    return;
  } else {
    reply.msg.Append("ERROR", "unknown request");
  }
  reply.done();
  sendFrame(c, reply.msg);
}

void Server::step(int waitMs) {
  std::vector<pollfd> fds;
  int64_t now = nowMs();
  // Out of descriptors the listeners stay readable: they are left out (a
  // negative descriptor is not polled) until the pause ends.
  const bool paused = acceptPause_.paused(now);
  fds.push_back({paused ? -1 : listenFd_, POLLIN, 0});
  fds.push_back({paused ? -1 : localFd_, POLLIN, 0});
  fds.push_back({udpFd_, POLLIN, 0});
  for (auto& c : conns_)
    fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
  int64_t until = nextAnnounceMs_;
  if (options_.updateMs > 0 && nextUpdateMs_ < until) until = nextUpdateMs_;
  if (paused && acceptPause_.resumeAtMs() < until) until = acceptPause_.resumeAtMs();
  int wait = waitMs;
  if (until - now < wait) wait = until - now < 0 ? 0 : static_cast<int>(until - now);
  int n = poll(fds.data(), fds.size(), wait);
  if (n > 0) {
    if (listenFd_ >= 0 && (fds[0].revents & POLLIN)) accept(listenFd_, false);
    if (localFd_ >= 0 && (fds[1].revents & POLLIN)) accept(localFd_, true);
    if (udpFd_ >= 0 && (fds[2].revents & POLLIN)) readDiscovery();
    // Connections accepted in this pass were not polled: they sit past the
    // polled ones.
    for (size_t i = 3; i < fds.size(); i++)
      if (fds[i].revents) serve(*conns_[i - 3], fds[i].revents);
  }
  // A client that has not finished its half of the handshake in time is
  // dropped: silent connections would hold descriptors for good.
  now = nowMs();
  for (auto& c : conns_)
    if (c->stage < 2 && options_.handshakeMs > 0 && now - c->openedMs >= options_.handshakeMs)
      c->dead = true;
  for (size_t i = 0; i < conns_.size();) {
    if (conns_[i]->dead) {
      close(conns_[i]->fd);
      conns_.erase(conns_.begin() + static_cast<long>(i));
    } else {
      i++;
    }
  }
  now = nowMs();
  if (options_.updateMs > 0 && now >= nextUpdateMs_) {
    updateImages();
    nextUpdateMs_ = now + options_.updateMs;
  }
  if (now >= nextAnnounceMs_) {
    if (announcing_) announce(true);
    nextAnnounceMs_ = now + options_.announceMs;
  }
}

const char* usageText() {
  return "usage: sdovd [options]\n"
         "A data concentrator stand-in: discovery announcements, request connections,\n"
         "dictionaries, views, subject lists and snapshots of synthetic images.\n"
         "  --bind ADDR          TCP listening address (default 127.0.0.1)\n"
         "  --port N             request port (default 4568; 0: any free port)\n"
         "  --local              also listen on the local socket nox<port>\n"
         "  --disc-port N        discovery UDP port (default 4567; 0: no discovery)\n"
         "  --group ADDR         discovery multicast group (default 239.255.45.67;\n"
         "                       empty: broadcast)\n"
         "  --interface ADDR     address of the interface for the group (default 127.0.0.1)\n"
         "  --ttl N              multicast time-to-live (default 1)\n"
         "  --announce-ms N      announcement period (default 2000)\n"
         "  --host NAME          host name announced (default: the bind address)\n"
         "  --data-dict FILE     field definition file served as the data dictionary\n"
         "  --tline-fields FILE  Tline field file served as the Tline dictionary\n"
         "  --tline-enums FILE   Tline enumeration file\n"
         "  --subjects N         synthetic subjects <prefix>0..N-1 (default 100)\n"
         "  --prefix TEXT        subject prefix (default SDOV.ITEM.)\n"
         "  --subject NAME       one more subject (repeatable)\n"
         "  --update-ms N        image change period (default 1000; 0: never)\n"
         "  --pending N          the first N subjects are not there yet (substatus 26) ...\n"
         "  --pending-times K    ... for K snapshot requests (default 2)\n"
         "  --no-complete        never mark a snapshot COMPLETE\n"
         "  --drop-after N       drop a connection on its Nth request, unanswered\n"
         "  --reply-ms N         answer each request N ms after it came (default 0)\n"
         "  --request-log FILE   append each subject a snapshot asks for to FILE, one a\n"
         "                       line (as the request comes, before any answer)\n"
         "  --omit SUBJECT       leave SUBJECT's entry out of every snapshot reply\n"
         "                       (repeatable)\n"
         "  --max-frame N        largest request frame accepted (bytes)\n"
         "  --handshake-ms N     drop a client that has not sent its version record and\n"
         "                       identification within N ms (default 30000)\n"
         "  --help               this text\n"
         "Control lines on standard input: drop, quiet, announce, stats, quit, and\n"
         "stall (the next snapshot reply stops half-way and its connection stays\n"
         "open and silent).\n"
         "Signals: SIGUSR1 drops every connection, SIGUSR2 toggles announcing,\n"
         "SIGTERM and SIGINT end it.\n";
}

bool parseOptions(int argc, char** argv, Options* o, bool* help, std::string* error) {
  *help = false;
  tools::ToolOptions args(argc, argv);
  // Reading stops at the first error. A whole number from lo to hi goes
  // into a field of another width.
  auto number = [&](long lo, long hi, auto* out) {
    long v = 0;
    if (!args.number(lo, hi, &v)) return false;
    *out = static_cast<std::remove_pointer_t<decltype(out)>>(v);
    return true;
  };
  std::string v;
  while (args.next()) {
    if (args.help()) {
      *help = true;
      return true;
    }
    if (args.is("--local")) {
      args.flag();
      o->local = true;
    } else if (args.is("--no-complete")) {
      args.flag();
      o->completeFlag = false;
    } else if (args.is("--bind")) {
      args.bindAddress(&o->bind);
    } else if (args.is("--port")) {
      number(0, 65535, &o->port);
    } else if (args.is("--disc-port")) {
      number(0, 65535, &o->discPort);
    } else if (args.is("--group")) {
      args.groupAddress(&o->group);
    } else if (args.is("--interface")) {
      args.address(&o->interface);
    } else if (args.is("--ttl")) {
      number(1, 255, &o->ttl);
    } else if (args.is("--announce-ms")) {
      number(10, 3600000, &o->announceMs);
    } else if (args.is("--host")) {
      args.value(&o->host);
    } else if (args.is("--data-dict")) {
      args.value(&o->dataDict);
    } else if (args.is("--tline-fields")) {
      args.value(&o->tlineFields);
    } else if (args.is("--tline-enums")) {
      args.value(&o->tlineEnums);
    } else if (args.is("--subjects")) {
      number(0, 1000000, &o->subjects);
    } else if (args.is("--prefix")) {
      args.value(&o->prefix);
    } else if (args.is("--subject")) {
      if (args.value(&v)) o->extraSubjects.push_back(v);
    } else if (args.is("--update-ms")) {
      number(0, 3600000, &o->updateMs);
    } else if (args.is("--pending")) {
      number(0, 1000000, &o->pendingSubjects);
    } else if (args.is("--pending-times")) {
      number(0, 1000000, &o->pendingTimes);
    } else if (args.is("--drop-after")) {
      number(0, 1000000, &o->dropAfter);
    } else if (args.is("--reply-ms")) {
      number(0, 60000, &o->replyMs);
    } else if (args.is("--request-log")) {
      args.value(&o->requestLog);
    } else if (args.is("--omit")) {
      if (args.value(&v)) o->omitSubjects.push_back(v);
    } else if (args.is("--handshake-ms")) {
      number(1, 3600000, &o->handshakeMs);
    } else if (args.is("--max-frame")) {
      number(16, 0x7fffffff, &o->maxFrame);
    } else {
      args.unknown();
    }
  }
  *error = args.error();
  return error->empty();
}

}  // namespace sdovd
}  // namespace qmx
