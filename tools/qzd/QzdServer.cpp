/*
 * Drives a message broker on one thread with non-blocking sockets: step() polls, then hands each
 * ready session to serve(), which reads input, advances the handshake and cuts frames for
 * handleFrame(). Outgoing bytes collect in the session's buffer through queue() and leave through
 * flush(): at the end of the pass for the session being served, on a later POLLOUT for others that
 * route() reached. close() releases a session's resources and marks it dead, but leaves it in the
 * list; step() erases the dead at its end, so references held further up the call chain stay
 * valid. Since queue() and flush() may both close a session, callers check dead before going on
 * with it.
 */
#include "qzd/QzdServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "bus/client/qzsession.h"

namespace qzd {

namespace {

// 67108864 bytes: the limit offered in the handshake, the cap on what a client may ask for, and
// the limit handed to the frame header parser.
const uint32_t kSegment = 0x4000000;

// The monotonic clock is not moved by changes to the wall time, so idle and handshake times stay
// right. The values serve for differences, not as dates.
int64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Bytes not set here stay zero. Integers go in through the qz_set helpers because the layout
// belongs to the wire, not to a struct of this host.
std::vector<unsigned char> record(uint32_t kind, uint32_t type, uint16_t version, uint32_t a,
                                  uint32_t b) {
  std::vector<unsigned char> r(64, 0);
  qz_set_u32(r.data(), kind);
  qz_set_u32(r.data() + 4, type);
  qz_set_u16(r.data() + 14, version);
  qz_set_u32(r.data() + 20, a);
  qz_set_u32(r.data() + 24, b);
  return r;
}

}  // namespace

// Nothing here frees the socket or the pattern tree on destruction: a session must pass through
// close() before it is erased.
struct Server::Session {
  int fd = -1;
  uint32_t peerAddr = 0;  // network order
  uint16_t peerPort = 0;  // network order
  enum Phase { VERSION, NEGOTIATE, TRANSPORT3, FRAMES, CLOSING } phase = VERSION;
  std::vector<unsigned char> in;
  std::vector<unsigned char> out;
  // Bytes of out before this offset are already sent, so what waits is out.size() - outOffset.
  // Advancing it spares moving the buffer after each partial send.
  size_t outOffset = 0;
  // Set when bytes are received and when a ping is sent, not when data is sent: a session that
  // only takes data is still pinged.
  int64_t lastActivity = 0;
  int64_t openedMs = 0;
  std::string name;
  bool connectedSent = false;
  // One tree entry per distinct pattern, however often it is listened on;
  // the entry goes with the pattern's last close, alone, so closing one of
  // many thousand listens costs as little as making it.
  struct Listen {
    int count = 0;
    // Handed to the tree by address. unordered_map keeps its elements in place when it rehashes,
    // so the address holds until the pattern is erased.
    qz_SubListItem entry = {nullptr, nullptr};
  };
  // Slow consumer: its data is dropped, and counted, until what waits
  // for it is below half the bound.
  bool dropping = false;
  uint64_t dropped = 0;
  qz_SubListNode* listens = nullptr;                 // this session's patterns
  std::unordered_map<std::string, Listen> patterns;  // encoded pattern -> its listens
  bool dead = false;
};

bool parseListen(const std::string& spec, uint16_t* port) {
  if (spec.compare(0, 4, "tcp:") != 0) return false;
  std::string rest = spec.substr(4);
  size_t colon = rest.rfind(':');
  std::string digits = colon == std::string::npos ? rest : rest.substr(colon + 1);
  // At most five digits keeps the value far from overflowing strtoul; a longer string is refused
  // even if it has leading zeros.
  if (digits.empty() || digits.size() > 5) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  unsigned long v = strtoul(digits.c_str(), nullptr, 10);
  if (v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

Server::Server(const Options& options) : options_(options) {}

Server::~Server() {
  dropAll();
  stopListening();
}

// Overwrites listenFd_, so it must not run while a listening socket is open; resumeListening()
// checks that first.
bool Server::start() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) {
    error_ = strerror(errno);
    return false;
  }
  int on = 1;
  // Lets the same port be bound again after a stop while connections from the earlier listener are
  // still in TIME_WAIT.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  // A port once bound is used again. With options_.port 0 the kernel may pick 41234; after "stop",
  // "listen" asks for 41234 rather than a new port, so clients find the daemon where it was.
  addr.sin_port = htons(port_ ? port_ : options_.port);
  if (inet_pton(AF_INET, options_.bind.c_str(), &addr.sin_addr) != 1) {
    error_ = "not an IPv4 address: " + options_.bind;
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 64) != 0) {
    // The message is taken before the socket is closed, since close may change errno.
    error_ = strerror(errno);
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  return true;
}

void Server::stopListening() {
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

bool Server::resumeListening() { return listenFd_ >= 0 || start(); }

size_t Server::sessions() const { return sessions_.size(); }

// Empties the list itself, so it belongs between steps: called from within serve() or route() it
// would destroy sessions still in use there.
void Server::dropAll() {
  for (auto& s : sessions_) close(*s);
  sessions_.clear();
}

// May run more than once on a session; later calls find nothing left to release. Unsent output is
// discarded.
void Server::close(Session& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.dead = true;
  // The tree goes before the map, because its entries live inside the map's values.
  if (s.listens) _qz_subListDestroy(s.listens);
  s.listens = nullptr;
  s.patterns.clear();
}

// *why is written only when "listen" fails, so a caller can tell that from an unknown line, which
// returns false and leaves it alone. "drop" leaves the listening socket open, and "stop" leaves
// the sessions connected.
bool Server::command(const std::string& line, std::string* why) {
  if (line == "drop") {
    dropAll();
  } else if (line == "stop") {
    stopListening();
  } else if (line == "listen") {
    // The port may have been taken meanwhile: then nothing listens, and
    // whoever asked must hear it rather than "done".
    if (!resumeListening()) {
      if (why)
        *why = "cannot listen on " + options_.bind + ":" +
               std::to_string(port_ ? port_ : options_.port) + ": " + error_;
      return false;
    }
  } else if (line == "stall") {
    stall(true);
  } else if (line == "resume") {
    stall(false);
  } else if (line != "quit") {  // "quit" ends the caller's loop
    return false;
  }
  return true;
}

// Takes all waiting connections until accept4 fails, which on this non-blocking socket happens as
// soon as none is left.
void Server::accept() {
  for (;;) {
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    int fd =
        accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Saved at once, since the calls that follow may change errno.
      const int e = errno;
      // These two concern a single attempt, not the listening socket, so the next connection is
      // tried.
      if (e == EINTR || e == ECONNABORTED) continue;
      const std::string line = acceptPause_.lineForFailure(e, nowMs(), "accepting a client");
      if (!line.empty()) fprintf(stderr, "qzd: %s\n", line.c_str());
      return;
    }
    const std::string line = acceptPause_.lineForAccepted(listenFd_);
    if (!line.empty()) fprintf(stderr, "qzd: %s\n", line.c_str());
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (options_.socketBuffer > 0)
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options_.socketBuffer, sizeof options_.socketBuffer);
    auto s = std::make_unique<Session>();
    s->fd = fd;
    s->peerAddr = peer.sin_addr.s_addr;
    s->peerPort = peer.sin_port;
    s->lastActivity = nowMs();
    s->openedMs = s->lastActivity;
    s->listens = _qz_subListCreate();
    // The daemon speaks first: its version goes out before anything is read from the client.
    unsigned char v[12];
    qz_set_u32(v, 0);
    qz_set_u32(v + 4, options_.version);
    qz_set_u32(v + 8, 0);
    queue(*s, v, sizeof v);
    // If this send fails the session is added already dead, and the step() in progress removes it.
    flush(*s);
    sessions_.push_back(std::move(s));
  }
}

// The bound is checked after appending and counts unsent bytes only: with 1000 bytes in out and
// 400 sent, 600 count. Going over it closes the session, so s may be dead on return.
void Server::queue(Session& s, const void* bytes, size_t size) {
  if (s.dead) return;
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  s.out.insert(s.out.end(), b, b + size);
  if (s.out.size() - s.outOffset > options_.maxOutput) close(s);  // a reader that never reads
}

void Server::flush(Session& s) {
  while (!s.dead && s.outOffset < s.out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would by
    // default end the whole process.
    ssize_t r = send(s.fd, s.out.data() + s.outOffset, s.out.size() - s.outOffset, MSG_NOSIGNAL);
    if (r > 0) {
      s.outOffset += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && (errno == EINTR)) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    close(s);
    return;
  }
  if (s.outOffset == s.out.size()) {
    s.out.clear();
    s.outOffset = 0;
  }
  // Resuming at half the bound, not just under it, keeps a session from switching state at each
  // frame. With the default 16777216, dropping ends once fewer than 8388608 bytes wait.
  if (!s.dead && s.dropping && s.out.size() - s.outOffset < options_.slowConsumerBytes / 2) {
    s.dropping = false;
    fprintf(stderr, "qzd: session %s takes its data again: %llu messages were dropped\n",
            s.name.c_str(), static_cast<unsigned long long>(s.dropped));
    // The advisory lands in out, so the check below does not close a CLOSING session until a later
    // flush has sent it.
    advise(s, "DATALOSS.INBOUND.BCAST", s.dropped);
    s.dropped = 0;
  }
  if (s.phase == Session::CLOSING && s.out.empty()) close(s);
}

void Server::queueData(Session& s, const std::vector<unsigned char>& frame) {
  if (s.dropping) {
    ++s.dropped;
    return;
  }
  if (options_.slowConsumerBytes > 0 &&
      s.out.size() - s.outOffset + frame.size() > options_.slowConsumerBytes) {
    s.dropping = true;
    // The frame that would cross the bound is itself the first one dropped.
    s.dropped = 1;
    fprintf(stderr,
            "qzd: session %s is a slow consumer: %zu bytes wait for it; its data is dropped\n",
            s.name.c_str(), s.out.size() - s.outOffset);
    advise(s, "CLIENT.SLOWCONSUMER", 0);
    return;
  }
  // Goes through queue(), so maxOutput still applies when slowConsumerBytes is 0 and this function
  // sets no bound.
  queue(s, frame.data(), frame.size());
}

// Uses queue() directly rather than queueData(), as the session is often in its dropping state
// here and the advisory would be dropped with the data.
void Server::advise(Session& s, const char* name, uint64_t lost) {
  char text[128];
  snprintf(text, sizeof text, "_QZ.ERROR.SYSTEM.%s", name);
  unsigned char subject[128];
  if (_qz_subjFromString(subject, sizeof subject, text) <= 0) return;
  bool listens = false;
  _qz_subListMatch(
      s.listens, subject, [](void* c, void*) { *static_cast<bool*>(c) = true; }, &listens);
  if (!listens) return;
  unsigned char adv[512], msg[1024];
  qzadv_InitPrivate(nullptr, adv, sizeof adv, "ERROR", "SYSTEM", name, nullptr);
  if (lost > 0) {
    qzmsg_Append(nullptr, adv, sizeof adv, "host", QZMSG_STRING, 0, options_.bind.c_str());
    // The field holds 32 bits, so a larger count is sent as UINT32_MAX instead of wrapping to a
    // small number.
    const uint32_t count = lost > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(lost);
    qzmsg_Append(nullptr, adv, sizeof adv, "lost", QZMSG_UINT, 4, &count);
  }
  qzmsg_Init(nullptr, msg, sizeof msg);
  qzmsg_Append(nullptr, msg, sizeof msg, "mtype", QZMSG_STRING, 0, "D");
  qzmsg_Append(nullptr, msg, sizeof msg, "sub", QZMSG_SUBJECT, 0, subject);
  qzmsg_Append(nullptr, msg, sizeof msg, "data", QZMSG_MSG, 0, adv);
  // The first four bytes of a built message hold its total size, which is what has to be sent
  // rather than the size of msg.
  queue(s, msg, qz_get_u32(msg));
}

// Loops because one read may bring several stages at once; it returns when the current stage lacks
// bytes. It only queues answers, and serve() flushes them. Bytes after the last stage stay in
// s.in, where serve() takes them as frames in the same pass.
void Server::handshake(Session& s) {
  while (!s.dead) {
    if (s.phase == Session::VERSION) {
      if (s.in.size() < 12) return;
      uint32_t v = qz_get_u32(s.in.data() + 4);
      s.in.erase(s.in.begin(), s.in.begin() + 12);
      if (options_.version == 4 && v == 4) {
        auto offer = record(2, 2, 1, kSegment, kSegment);
        queue(s, offer.data(), offer.size());
        s.phase = Session::NEGOTIATE;
      } else if (options_.version == 3 && v == 3) {
        s.phase = Session::TRANSPORT3;
      } else {
        // A protocol 3 daemon ends the protocol 4 negotiation.
        auto none = record(0, 0, 0, 0, 0);
        queue(s, none.data(), none.size());
        s.phase = Session::CLOSING;
        return;
      }
    } else if (s.phase == Session::NEGOTIATE) {
      if (s.in.size() < 64) return;
      std::vector<unsigned char> r(s.in.begin(), s.in.begin() + 64);
      s.in.erase(s.in.begin(), s.in.begin() + 64);
      uint32_t kind = qz_get_u32(r.data());
      if ((kind == 1 || kind == 3) && qz_get_u32(r.data() + 4) == 2) {
        // The client's limits seen from here: accept them.
        auto accept = record(1, 2, 1, std::min(qz_get_u32(r.data() + 24), kSegment),
                             std::min(qz_get_u32(r.data() + 20), kSegment));
        queue(s, accept.data(), accept.size());
        s.phase = Session::FRAMES;
      } else {
        s.phase = Session::CLOSING;
        return;
      }
    } else if (s.phase == Session::TRANSPORT3) {
      if (s.in.size() < 64) return;
      s.in.erase(s.in.begin(), s.in.begin() + 64);
      // Built by hand because the limits sit at offsets 16 and 20 here, while record() puts them
      // at 20 and 24.
      std::vector<unsigned char> r(64, 0);
      qz_set_u32(r.data(), 2);
      qz_set_u32(r.data() + 16, kSegment);
      qz_set_u32(r.data() + 20, kSegment);
      queue(s, r.data(), r.size());
      s.phase = Session::FRAMES;
    } else {
      return;
    }
  }
}

void Server::serve(Session& s, short revents) {
  if (revents & POLLOUT) flush(s);
  if (s.dead) return;
  if ((revents & (POLLIN | POLLHUP | POLLERR)) && !stalled_) {
    unsigned char buf[65536];
    // Reads until the socket is empty. A return of 0, the peer's end of stream, falls through to
    // close().
    for (;;) {
      ssize_t r = recv(s.fd, buf, sizeof buf, 0);
      if (r > 0) {
        s.in.insert(s.in.end(), buf, buf + r);
        s.lastActivity = nowMs();
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      close(s);
      return;
    }
  }
  if (s.phase != Session::FRAMES) handshake(s);
  // Whole frames are taken from the front of the input; what is left of
  // the last one moves to the front once, after the loop.
  size_t used = 0;
  // Say the input holds an 8-byte header-only frame, a 100-byte frame and 30 bytes of a longer
  // one: used goes to 8, then 108, the loop breaks, and the erase below leaves the 30 bytes for
  // the next read.
  while (!s.dead && s.phase == Session::FRAMES && s.in.size() - used >= 8) {
    uint32_t size = 0;
    int kind = _qz_ipqParseHeader(s.in.data() + used, kSegment, &size);
    if (kind == 2) {  // goodbye: answer it and end
      unsigned char bye[8] = {};
      queue(s, bye, sizeof bye);
      s.phase = Session::CLOSING;
      // Whatever followed the goodbye is discarded. The flush below closes the session once the
      // answer is sent.
      used = s.in.size();
      break;
    }
    if (kind == 1) {
      used += 8;
      continue;
    }
    // Without a valid header the start of the next frame cannot be found, so the stream cannot be
    // picked up again.
    if (kind < 0) {
      close(s);
      return;
    }
    if (s.in.size() - used < size) break;
    std::vector<unsigned char> frame(s.in.begin() + static_cast<long>(used),
                                     s.in.begin() + static_cast<long>(used + size));
    used += size;
    handleFrame(s, frame);
  }
  if (!s.dead && used > 0) s.in.erase(s.in.begin(), s.in.begin() + static_cast<long>(used));
  if (!s.dead) flush(s);
}

void Server::handleFrame(Session& s, const std::vector<unsigned char>& frame) {
  int type;
  uint32_t size;
  const void* data;
  if (qzmsg_FindField(frame.data(), "mtype", &type, &size, &data) != 0 || type != QZMSG_STRING ||
      size == 0)
    return;
  char mtype = static_cast<const char*>(data)[0];
  const void* subj = nullptr;
  uint32_t subjSize = 0;
  // The order matters: the bytes are validated before their tokens are counted. Listen, close and
  // data messages without a usable subject are ignored.
  bool haveSubject = qzmsg_FindField(frame.data(), "sub", &type, &subjSize, &subj) == 0 &&
                     type == QZMSG_SUBJECT &&
                     _qz_subjValidate(static_cast<const unsigned char*>(subj), subjSize) &&
                     _qz_subjNumTokens(static_cast<const unsigned char*>(subj)) > 0;
  const unsigned char* subject = static_cast<const unsigned char*>(subj);
  switch (mtype) {
    case 'I': {
      const void* name;
      uint32_t nameSize;
      if (qzmsg_FindField(frame.data(), "session", &type, &nameSize, &name) == 0 &&
          type == QZMSG_STRING) {
        // The name ends at its first zero byte or at the field's size, whichever comes first, so a
        // missing terminator does not read past the field.
        s.name.assign(static_cast<const char*>(name),
                      strnlen(static_cast<const char*>(name), nameSize));
        maybeConnectedAdvisory(s);
        return;  // a second init is not answered
      }
      unsigned char inner[64], reply[160];
      qzmsg_Init(nullptr, inner, sizeof inner);
      if (options_.initError != 0) {
        qzmsg_Append(nullptr, inner, sizeof inner, "error", QZMSG_INT, 4, &options_.initError);
      } else {
        qzmsg_Append(nullptr, inner, sizeof inner, "ipaddr", QZMSG_IPDATA, 4, &s.peerAddr);
        qzmsg_Append(nullptr, inner, sizeof inner, "ipport", QZMSG_IPDATA, 2, &s.peerPort);
      }
      qzmsg_Init(nullptr, reply, sizeof reply);
      qzmsg_Append(nullptr, reply, sizeof reply, "mtype", QZMSG_STRING, 0, "R");
      qzmsg_Append(nullptr, reply, sizeof reply, "data", QZMSG_MSG, 0, inner);
      queue(s, reply, qz_get_u32(reply));
      return;
    }
    case 'L': {
      if (!haveSubject) return;
      const std::string key(reinterpret_cast<const char*>(subject), subjSize);
      Session::Listen& l = s.patterns[key];
      // A repeated listen only raises the count. If the tree refuses a new pattern, the map
      // element made by the lookup above is erased, so each pattern in the map is also in the
      // tree.
      if (l.count > 0 || _qz_subListInsert(s.listens, &l.entry, subject, &s))
        ++l.count;
      else
        s.patterns.erase(key);
      maybeConnectedAdvisory(s);
      return;
    }
    case 'C': {
      if (!haveSubject) return;
      auto it = s.patterns.find(std::string(reinterpret_cast<const char*>(subject), subjSize));
      if (it == s.patterns.end()) return;
      // After three listens on one pattern, two closes bring the count to 1 and return here; the
      // third removes it. A close must carry the same encoded bytes as the listen.
      if (--it->second.count > 0) return;
      // Taken out of the tree before the erase, which frees the memory holding the entry.
      _qz_subListDeleteItem(&it->second.entry, &s);
      s.patterns.erase(it);
      return;
    }
    case 'D':
      if (haveSubject) route(frame, subject, subjSize);
      return;
    default:
      return;
  }
}

// Called after a named init and after each listen, since either may come first: the advisory goes
// out, once per session, when both the name and a matching listen are there.
void Server::maybeConnectedAdvisory(Session& s) {
  if (s.connectedSent || s.name.empty()) return;
  unsigned char subject[64];
  _qz_subjFromString(subject, sizeof subject, "_QZ.INFO.SYSTEM.QZD.CONNECTED");
  bool listens = false;
  _qz_subListMatch(
      s.listens, subject, [](void* c, void*) { *static_cast<bool*>(c) = true; }, &listens);
  if (!listens) return;
  s.connectedSent = true;
  unsigned char adv[256], msg[512];
  qzadv_InitPrivate(nullptr, adv, sizeof adv, "INFO", "SYSTEM", "QZD.CONNECTED", nullptr);
  qzmsg_Init(nullptr, msg, sizeof msg);
  qzmsg_Append(nullptr, msg, sizeof msg, "mtype", QZMSG_STRING, 0, "D");
  qzmsg_Append(nullptr, msg, sizeof msg, "sub", QZMSG_SUBJECT, 0, subject);
  qzmsg_Append(nullptr, msg, sizeof msg, "data", QZMSG_MSG, 0, adv);
  queue(s, msg, qz_get_u32(msg));
}

// The frame is passed on unchanged, and the sender gets it too if it listens. A session gets one
// copy however many of its patterns match.
void Server::route(const std::vector<unsigned char>& frame, const unsigned char* subject,
                   uint32_t) {
  bool wildcard = _qz_subjHasWildCards(subject) != 0;
  for (auto& other : sessions_) {
    Session& t = *other;
    if (t.dead || t.phase != Session::FRAMES || t.listens == nullptr) continue;
    bool match = false;
    // A subject that itself holds wildcards needs the other lookup. Its callback returns the item,
    // the session's address and so not null, which makes any hit a non-null result.
    if (wildcard)
      match = _qz_subListFindWC(
                  t.listens, subject, [](void*, void* item) { return item; }, nullptr, nullptr) !=
              nullptr;
    else
      _qz_subListMatch(
          t.listens, subject, [](void* c, void*) { *static_cast<bool*>(c) = true; }, &match);
    if (match) queueData(t, frame);
  }
}

void Server::step(int waitMs) {
  std::vector<pollfd> fds;
  // Out of descriptors the listening socket stays readable: it is left out
  // until the pause ends.
  const bool paused = acceptPause_.paused(nowMs());
  if (listenFd_ >= 0 && !paused) fds.push_back({listenFd_, POLLIN, 0});
  // 1 when the listening socket is polled, otherwise 0: the offset from a session's index to its
  // place in fds.
  size_t first = fds.size();
  for (auto& s : sessions_) {
    short events = stalled_ ? 0 : POLLIN;
    // POLLOUT is asked for only while output waits; an idle socket is nearly always writable and
    // would make poll return at once.
    if (!s->out.empty()) events |= POLLOUT;
    fds.push_back({s->fd, events, 0});
  }
  int timeout = waitMs;
  if (paused) timeout = std::min(timeout, acceptPause_.pauseLeftMs(nowMs()));
  int n = poll(fds.data(), fds.size(), timeout);
  if (n < 0) return;
  if (listenFd_ >= 0 && first == 1 && (fds[0].revents & POLLIN)) accept();
  // accept() may just have appended sessions that were not polled. With 3 polled and 2 new, count
  // is 3 and fds[first + i] still belongs to sessions_[i]; the new ones wait for the next step.
  size_t count = std::min(sessions_.size(), fds.size() - first);
  for (size_t i = 0; i < count; i++) {
    if (fds[first + i].revents != 0) serve(*sessions_[i], fds[first + i].revents);
  }
  // Idle sessions are pinged; a client still in its handshake after the
  // bound is dropped (silent connections would hold descriptors for good).
  int64_t now = nowMs();
  for (auto& s : sessions_) {
    if (!s->dead && s->phase != Session::FRAMES && options_.handshakeMs > 0 &&
        now - s->openedMs >= static_cast<int64_t>(options_.handshakeMs))
      close(*s);
    if (s->dead || s->phase != Session::FRAMES) continue;
    if (now - s->lastActivity >= options_.pingMs) {
      unsigned char ping[8];
      // A header with no fields: its length, 8, and the magic.
      qz_set_u32(ping, 8);
      qz_set_u32(ping + 4, QZMSG_MAGIC);
      queue(*s, ping, sizeof ping);
      flush(*s);
      // Restarts the idle time, so a silent client gets one ping per pingMs and not one per step.
      s->lastActivity = now;
    }
  }
  sessions_.erase(
      std::remove_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return s->dead; }),
      sessions_.end());
}

}  // namespace qzd
