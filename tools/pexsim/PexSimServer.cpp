#include "pexsim/PexSimServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/Plat/Clock.h"
#include "ipc/wipc.h"
#include "pex/PexEntries.h"
#include "pex/PexEvents.h"
#include "pex/PexInternal.h"
#include "toolsupport/ToolSupport.h"

namespace qmx {
namespace pexsim {

namespace {

// Holds the library's process lock for a scope; it guards the server's own
// state as well (see the header).
struct LibraryLock {
  LibraryLock() { pex_lock(); }
  ~LibraryLock() { pex_unlock(); }
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;
};

bool startsWith(const char* text, const std::string& prefix) {
  return !prefix.empty() && text != nullptr && strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

// A port no socket holds now on `address`, or -1.
int pexsimFreePort(const std::string& address) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

PexSimServer::PexSimServer(PexSimOptions options)
    : options_(std::move(options)), fullSpeed_(options_.fullSpeed) {
  record_.reserve(1024);
}

PexSimServer::~PexSimServer() {
  stop();
  for (int& fd : wakeFds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

int PexSimServer::start(std::string* error) {
  if (started_) {
    *error = "already started";
    return -1;
  }
  if (options_.services.empty()) {
    *error = "no service to serve";
    return -1;
  }
  if (options_.port < 0 || options_.port > 65535) {
    *error = "port out of range: " + std::to_string(options_.port);
    return -1;
  }
  if (!tools::validBindAddress(options_.bindAddress)) {
    *error = "cannot listen on address " + options_.bindAddress +
             " (give a dotted IPv4 address: 127.0.0.1 for this host only, 0.0.0.0 for every "
             "interface)";
    return -1;
  }
  if (!(options_.rate >= 0) || options_.rate > 100000 || tools::rateTooSmall(options_.rate)) {
    *error = "update rate out of range";
    return -1;
  }
  // A server started again after stop() keeps its dictionary and listens
  // on the ports it had, as a restarted server would.
  if (catalog_.fields().empty() && !catalog_.load(options_.fieldFile, options_.enumFile, error))
    return -1;
  if (pexQueryInterface(PEX_INTERFACE_VERSION, &api_, PEX_INTERFACE_LENGTH) != 0) {
    *error = std::string("source/sink library: ") + pexGetErrorText(-1);
    return -1;
  }
  if (wakeFds_[0] < 0 && pipe2(wakeFds_, O_NONBLOCK | O_CLOEXEC) != 0) {
    *error = std::string("wake-up pipe: ") + strerror(errno);
    return -1;
  }
  if (options_.sendBuffer < 0) {
    *error = "send buffer out of range: " + std::to_string(options_.sendBuffer);
    return -1;
  }
  if (options_.outBuffers != 0 && (options_.outBuffers < 2 || options_.outBuffers > 1000000)) {
    *error = "output buffers out of range (2 to 1000000): " + std::to_string(options_.outBuffers);
    return -1;
  }
  if (options_.bePort < -1 || options_.bePort > 65535) {
    *error = "port out of range: " + std::to_string(options_.bePort);
    return -1;
  }
  LibraryLock hold;
  if (listen(error) != 0) return -1;
  if (options_.bePort >= 0) {
    if (!be_) be_ = std::make_unique<PexSimBeServer>(options_, catalog_);
    if (be_->listen(be_->port() != 0 ? 0 : options_.bePort, error) != 0) {
      goDown();
      return -1;
    }
    bePort_ = be_->port();
  }
  stop_ = false;
  started_ = true;
  nextRoundNs_ = support::monotonicNs();
  return 0;
}

int PexSimServer::listen(std::string* error) {
  int wanted = boundPort_.load() != 0 ? boundPort_.load() : options_.port;
  // Port 0 asks for any free port. The library binds by port number, so a
  // free one is looked up first; another process may take it meanwhile,
  // hence a few tries.
  bool anyPort = wanted == 0;
  int channel = -1;
  std::string service;
  for (int attempt = 0; attempt < (anyPort ? 20 : 1) && channel < 0; ++attempt) {
    if (anyPort) wanted = pexsimFreePort(options_.bindAddress);
    if (wanted <= 0) break;
    service = std::to_string(wanted);
    int ping = options_.pingInterval;
    int outBuffers = options_.outBuffers;
    if (outBuffers > 0)
      channel = api_.pexSrcMount(options_.user.c_str(), service.c_str(), PEX_SRC_MO_PING_INTERVAL,
                                 &ping, PEX_SRC_MO_BIND_ADDRESS, options_.bindAddress.c_str(),
                                 PEX_SRC_MO_NUM_IPC_OUT_BUF, &outBuffers, 0);
    else
      channel = api_.pexSrcMount(options_.user.c_str(), service.c_str(), PEX_SRC_MO_PING_INTERVAL,
                                 &ping, PEX_SRC_MO_BIND_ADDRESS, options_.bindAddress.c_str(), 0);
  }
  if (channel < 0) {
    // One line with the system's reason, not the library's report.
    *error = listenFailure(wanted > 0 ? wanted : options_.port, false, pexGetErrorText(-1));
    return -1;
  }
  if (api_.pexRegisterClassCallBack(channel, PEX_EC_DEFAULT, &PexSimServer::handler, this) != 0) {
    *error = std::string("cannot register the server's handler: ") + pexGetErrorText(channel);
    PEX_EVENT_INFO d{};
    d.SessionDismount.SessionStatus = PEX_SS_DELETED;
    api_.pexPostEvent(channel, PEX_ET_SESSION_DISMOUNT, &d);
    return -1;
  }
  int fd = -1;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (api_.pexGetProperty(channel, PEX_OPT_CHANNEL_FD, &fd) == 0 && fd >= 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    boundPort_ = ntohs(a.sin_port);
  else
    boundPort_ = wanted;
  portName_ = "port " + std::to_string(boundPort_.load());
  if (PEX_CHANNEL_RECORD* listener = pex_GetChannelPtr(channel))
    if (listener->server != nullptr)
      wipc47SrvrSetShortageReport(listener->server, pexsimTellShortage, &portName_);
  server_ = channel;
  listening_ = true;
  return 0;
}

std::vector<std::string> PexSimServer::listeningAddresses() const {
  LibraryLock hold;
  std::vector<std::string> out;
  int fd = -1;
  if (listening_ && server_ >= 0 && api_.pexGetProperty != nullptr &&
      api_.pexGetProperty(server_, PEX_OPT_CHANNEL_FD, &fd) == 0) {
    std::string main = tools::socketAddress(fd);
    if (!main.empty()) out.push_back(main);
  }
  if (be_) {
    std::string be = tools::socketAddress(be_->listeningFd());
    if (!be.empty()) out.push_back(be);
  }
  return out;
}

void PexSimServer::runThread() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    while (turn(100)) {
    }
  });
}

void PexSimServer::stop() {
  stop_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  if (!started_) return;
  LibraryLock hold;
  goDown();
  started_ = false;
}

void PexSimServer::dropSessions() {
  dropAsked_ = true;
  wake();
}

void PexSimServer::setDown(bool down) {
  downAsked_ = down ? 1 : 0;
  wake();
}

int PexSimServer::listenAgain(std::string* error, int timeoutMs) {
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> g(upMutex_);
    ticket = ++upAsked_;
  }
  setDown(false);
  if (!thread_.joinable()) turn(0);
  std::unique_lock<std::mutex> g(upMutex_);
  if (!upAnswer_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                          [&] { return upAnswered_ >= ticket; })) {
    *error = "no answer from the serving thread within " + std::to_string(timeoutMs) + " ms";
    return -1;
  }
  if (upListening_) return 0;
  *error = !upFailure_.empty() ? upFailure_ : std::string("not listening");
  return -1;
}

std::string PexSimServer::listenFailure(int port, bool older,
                                        const std::string& libraryText) const {
  // The library says only that its mount failed; the system's reason is
  // what a socket of our own is told on the same address and port.
  return tools::listenFailure(options_.bindAddress, port, older ? " (older form)" : "",
                              libraryText);
}

void PexSimServer::setFullSpeed(bool on) {
  fullSpeed_ = on;
  wake();
}

void PexSimServer::publishNow() {
  publishAsked_ = true;
  wake();
}

void PexSimServer::sendItemStatus(const std::string& service, const std::string& item,
                                  PexSimItemState state, const std::string& text) {
  {
    std::lock_guard<std::mutex> g(statusMutex_);
    statusAsked_.push_back(StatusCommand{service, item, text, state});
  }
  statusPending_ = true;
  wake();
}

void PexSimServer::applyStatus(const StatusCommand& c) {
  static const int kEvent[] = {PEX_ET_ITEM_STATUS_OK, PEX_ET_ITEM_STATUS_STALE,
                               PEX_ET_ITEM_STATUS_CLOSED};
  int type = kEvent[static_cast<int>(c.state)];
  for (auto& session : sessions_) {
    auto& items = session.second.items;
    for (size_t k = 0; k < items.size(); ++k) {
      if (items[k].service != c.service || items[k].item != c.item) continue;
      PEX_EVENT_INFO s{};
      s.ItemStatus.ServiceName = c.service.c_str();
      s.ItemStatus.ItemName = c.item.c_str();
      s.ItemStatus.ClientItemTag = items[k].tag;
      s.ItemStatus.StateInfoCode = 0;
      s.ItemStatus.Text = c.text.c_str();
      if (api_.pexPostEvent(session.first, type, &s) != 0)
        fprintf(stderr, "pexsim: status of %s on session %d: %s\n", c.item.c_str(), session.first,
                pexGetErrorText(session.first));
      if (c.state == PexSimItemState::kClosed) eraseItem(&session.second, k);
      break;
    }
  }
  if (be_) be_->itemStatus(c.service, c.item, static_cast<int>(c.state), c.text);
}

void PexSimServer::wake() {
  if (wakeFds_[1] < 0) return;
  char b = 1;
  ssize_t r = write(wakeFds_[1], &b, 1);
  (void)r;  // a full pipe already wakes the loop
}

PexSimStats PexSimServer::stats() const {
  // Read between the serving thread's passes: a pass counts what it sent
  // only after sending it, and a client may already have it.
  LibraryLock hold;
  PexSimStats s;
  s.sessions = sessionCount_;
  s.accepted = accepted_;
  s.openItems = openItems_;
  s.images = images_;
  s.updates = updates_;
  s.rounds = rounds_;
  s.updatesFailed = updatesFailed_;
  s.updatesPending = updatesPending_;
  s.updatesLost = lost_;
  s.lossesTold = lossesTold_;
  s.updatesWithheld = withheld_;
  s.refreshes = refreshes_;
  s.closed = closed_;
  s.insertsAcked = acked_;
  s.insertsRefused = refused_;
  s.insertsIgnored = ignored_;
  s.closes = closes_;
  s.listening = listening_;
  if (const PexSimBeServer* be = be_.get()) {
    s.beSessions = be->sessions;
    s.beAccepted = be->accepted;
    s.sessions += s.beSessions;
    s.accepted += s.beAccepted;
    s.openItems += be->openItems;
    s.images += be->images;
    s.updates += be->updates;
    s.closed += be->closed;
    s.insertsAcked += be->acked;
    s.insertsRefused += be->refused;
    s.insertsIgnored += be->ignored;
    s.closes += be->closes;
    s.dictionaries = be->dictionaries;
    s.dictionaryRefusals = be->dictionaryRefusals;
  }
  return s;
}

bool PexSimServer::turn(int maxWaitMs) {
  if (stop_) return false;
  // The tickets taken before the commands are read: each is answered once
  // what was asked before it has been carried out.
  uint64_t answering = 0;
  {
    std::lock_guard<std::mutex> g(upMutex_);
    answering = upAsked_;
  }
  {
    LibraryLock hold;
    if (dropAsked_.exchange(false)) dropAll();
    int down = downAsked_.exchange(-1);
    bool tried = false;
    std::string failure;
    if (down == 1 && server_ >= 0) {
      goDown();
    } else if (down == 0 && started_ && (server_ < 0 || (be_ && be_->listeningFd() < 0))) {
      tried = true;
      std::string error;
      // The answer to "up" (or SIGUSR2) says why, in one line.
      if (server_ < 0 && listen(&error) != 0) failure = error;
      if (be_ && be_->listen(0, &error) != 0 && failure.empty()) failure = error;
    }
    const bool listening = server_ >= 0 && (!be_ || be_->listeningFd() >= 0);
    std::lock_guard<std::mutex> g(upMutex_);
    if (tried) upFailure_ = failure;
    if (upAnswered_ < answering) {
      upAnswered_ = answering;
      upListening_ = listening;
    }
  }
  upAnswer_.notify_all();

  // Wait for traffic, a command or the next round.
  std::vector<pollfd> fds;
  int acceptPauseMs = 0;
  fds.push_back(pollfd{wakeFds_[0], POLLIN, 0});
  {
    LibraryLock hold;
    int fd = -1;
    // Out of descriptors the listening socket stays readable: it is left
    // out until the pause ends.
    PEX_CHANNEL_RECORD* listener = server_ >= 0 ? pex_GetChannelPtr(server_) : nullptr;
    acceptPauseMs = listener != nullptr && listener->server != nullptr
                        ? wipc47SrvrAcceptPauseMs(listener->server)
                        : 0;
    if (server_ >= 0 && acceptPauseMs == 0 &&
        api_.pexGetProperty(server_, PEX_OPT_CHANNEL_FD, &fd) == 0 && fd >= 0)
      fds.push_back(pollfd{fd, POLLIN, 0});
    for (PEX_CHANNEL_RECORD* c = pex_channel_first; c != nullptr; c = c->next)
      if (server_ >= 0 && c->kind == PEX_KIND_SOURCE && c->source_channel == server_ &&
          api_.pexGetProperty(c->channel, PEX_OPT_CHANNEL_FD, &fd) == 0 && fd >= 0)
        fds.push_back(pollfd{fd, POLLIN, 0});
    if (be_) be_->addPollFds(&fds);
  }
  int wait = maxWaitMs;
  const bool fullSpeed = fullSpeed_.load();
  if (fullSpeed) {
    // A session with room takes its next round at once; the others are
    // waited for until their socket takes more.
    LibraryLock hold;
    if (sessionsWithRoom(&fds, false)) wait = 0;
  } else if (options_.rate > 0) {
    int64_t untilRound = (nextRoundNs_ - support::monotonicNs()) / 1000000;
    if (untilRound < wait) wait = untilRound < 0 ? 0 : static_cast<int>(untilRound);
  }
  {
    // A session that owes its items their loss or their fresh image is
    // settled as soon as its socket takes more.
    LibraryLock hold;
    if (sessionsWithRoom(&fds, true)) wait = 0;
  }
  if (acceptPauseMs > 0 && acceptPauseMs < wait) wait = acceptPauseMs;
  if (publishAsked_ || dropAsked_ || downAsked_ != -1 || statusPending_) wait = 0;
  poll(fds.data(), fds.size(), wait);
  char drain[64];
  while (read(wakeFds_[0], drain, sizeof drain) > 0) {
  }
  if (stop_) return false;

  LibraryLock hold;
  if (server_ >= 0) api_.pexDispatchEvent(server_, -1);
  if (be_) be_->serve();
  bool due = false;
  if (fullSpeed) {
    flush();  // what the socket now takes goes out before the rooms are counted
    due = true;
  } else if (options_.rate > 0) {
    int64_t now = support::monotonicNs();
    if (now >= nextRoundNs_) {
      due = true;
      int64_t period = static_cast<int64_t>(1e9 / options_.rate);
      nextRoundNs_ += period;
      // After a stall the rounds resume from now instead of bursting.
      if (nextRoundNs_ < now) nextRoundNs_ = now + period;
    }
  }
  if (publishAsked_.exchange(false)) due = true;
  if (statusPending_.exchange(false)) {
    std::vector<StatusCommand> asked;
    {
      std::lock_guard<std::mutex> g(statusMutex_);
      asked.swap(statusAsked_);
    }
    for (const StatusCommand& c : asked) applyStatus(c);
    flush();
  }
  for (auto& session : sessions_)
    if (session.second.owing > 0) settleLosses(session.first, &session.second);
  if (due) {
    publishRound(fullSpeed);
    flush();
    // The older form's sessions have no such gate: they stream at a rate only.
    if (be_ && !fullSpeed) be_->publishRound(tick_);
  }
  return !stop_;
}

void PexSimServer::flush() {
  // A dispatch pass that reads nothing still writes out what was posted.
  if (server_ >= 0) api_.pexDispatchEvent(server_, 0);
}

int PexSimServer::handler(int channel, int type, PEX_EVENT_INFO* info, void* closure) {
  return static_cast<PexSimServer*>(closure)->onEvent(channel, type, info);
}

int PexSimServer::onEvent(int channel, int type, PEX_EVENT_INFO* info) {
  switch (type) {
    case PEX_ET_SESSION_REQ:
    case PEX_ET_SESSION_RESUME_REQ:
      onSessionRequest(info->SessionReq.SessionChannel);
      break;
    case PEX_ET_IMAGE_REQ:
    case PEX_ET_PARTIAL_IMAGE_REQ:
      onImageRequest(channel, info);
      break;
    case PEX_ET_CLOSE_REQ:
    case PEX_ET_CLOSE_REQ_BY_TAG:
      onClose(channel, info);
      break;
    case PEX_ET_INSERT:
      onInsert(channel, info);
      break;
    case PEX_ET_SESSION_DISCONNECTED:
    case PEX_ET_SESSION_DISMOUNT: {
      auto it = sessions_.find(channel);
      if (it != sessions_.end()) dropSession(it);
      break;
    }
    default:
      break;
  }
  return PEX_EVENT_HANDLED;
}

void PexSimServer::onSessionRequest(int source) {
  // A channel number the library hands out again starts a new session.
  auto old = sessions_.find(source);
  if (old != sessions_.end()) dropSession(old);
  sessions_[source] = Session{};
  sessionCount_ = static_cast<int>(sessions_.size());
  int fd = -1;
  if (options_.sendBuffer > 0 && api_.pexGetProperty(source, PEX_OPT_CHANNEL_FD, &fd) == 0 &&
      fd >= 0 &&
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options_.sendBuffer, sizeof options_.sendBuffer) != 0)
    fprintf(stderr, "pexsim: send buffer of session %d: %s\n", source, strerror(errno));
  PEX_EVENT_INFO a{};
  a.SessionAccepted.SessionQuality = PEX_SQ_NORMAL;
  a.SessionAccepted.SessionOptions = 1;
  a.SessionAccepted.OpenLimit = 0;
  if (api_.pexPostEvent(source, PEX_ET_SESSION_ACCEPTED, &a) != 0) {
    fprintf(stderr, "pexsim: accepting session %d failed: %s\n", source, pexGetErrorText(source));
    return;
  }
  ++accepted_;
  for (const PexSimService& s : options_.services) {
    PEX_EVENT_INFO i{};
    i.ServiceInfo.ServiceName = s.name.c_str();
    i.ServiceInfo.SourceStatus = PEX_SS_SERVER_UP;
    i.ServiceInfo.Format = 7;
    i.ServiceInfo.OpenLimit = 0;
    if (api_.pexPostEvent(source, PEX_ET_SERVICE_INFO, &i) != 0)
      fprintf(stderr, "pexsim: service %s on session %d: %s\n", s.name.c_str(), source,
              pexGetErrorText(source));
  }
}

const PexSimService* PexSimServer::findService(const char* name) const {
  if (name == nullptr) return nullptr;
  for (const PexSimService& s : options_.services)
    if (s.name == name) return &s;
  return nullptr;
}

void PexSimServer::onImageRequest(int channel, const PEX_EVENT_INFO* info) {
  const PEX_IMAGE_REQ_INFO& r = info->ImageReq;
  std::string item = orEmpty(r.ItemName);
  const PexSimService* svc = findService(r.ServiceName);
  if (svc == nullptr || !svc->serves(item)) {
    // The library only posts statuses for services the session knows; an
    // unknown service is answered on the first one.
    const char* service = svc != nullptr ? svc->name.c_str() : options_.services[0].name.c_str();
    PEX_EVENT_INFO s{};
    s.ItemStatus.ServiceName = svc != nullptr ? service : orEmpty(r.ServiceName);
    s.ItemStatus.ItemName = item.c_str();
    s.ItemStatus.ClientItemTag = r.ClientItemTag;
    s.ItemStatus.StateInfoCode = 0;
    s.ItemStatus.Text = svc != nullptr ? "Item not found" : "Service not found";
    if (api_.pexPostEvent(channel, PEX_ET_ITEM_STATUS_CLOSED, &s) != 0 && svc == nullptr) {
      s.ItemStatus.ServiceName = service;
      api_.pexPostEvent(channel, PEX_ET_ITEM_STATUS_CLOSED, &s);
    }
    ++closed_;
    return;
  }
  auto it = sessions_.find(channel);
  if (it == sessions_.end()) return;  // not a session this server accepted
  Session& session = it->second;
  // A repeated request for an open item (a re-request) refreshes its tag.
  OpenItem* open = nullptr;
  for (OpenItem& o : session.items)
    if (o.service == svc->name && o.item == item) open = &o;
  if (open != nullptr && open->owed != Owed::kNothing && r.OpenRequestType != 0) {
    // The item already waits for its loss to be told and its fresh image:
    // that image answers the request too.
    open->tag = r.ClientItemTag;
    return;
  }
  OpenItem asked{svc->name, item, r.ClientItemTag};
  const bool posted = postImage(channel, asked);
  if (r.OpenRequestType == 0) return;  // a snapshot: image only
  if (open == nullptr) {
    session.items.push_back(asked);
    ++openItems_;
    open = &session.items.back();
  }
  open->tag = r.ClientItemTag;
  // Not posted for want of a buffer: the answer goes once the output has
  // drained.
  if (!posted && pex_GetChannelPtr(channel) != nullptr) owe(&session, open, Owed::kImage);
}

bool PexSimServer::postImage(int channel, const OpenItem& o) {
  catalog_.image(o.item, tick_, &record_);
  PEX_EVENT_INFO i{};
  i.ItemImage.ServiceName = o.service.c_str();
  i.ItemImage.ItemName = o.item.c_str();
  i.ItemImage.Format = 7;
  i.ItemImage.Data = record_.data();
  i.ItemImage.DataLength = static_cast<int32_t>(record_.size());
  i.ItemImage.ClientItemTag = o.tag;
  i.ItemImage.ItemState = PEX_IS_OK;
  i.ItemImage.GroupId = 1;
  i.ItemImage.Text = "";
  const int rc = api_.pexPostEvent(channel, PEX_ET_ITEM_IMAGE, &i);
  if (rc == 0) {
    ++images_;
    return true;
  }
  if (rc != PEX_NO_RESOURCES)
    fprintf(stderr, "pexsim: image of %s on session %d: %s\n", o.item.c_str(), channel,
            pexGetErrorText(channel));
  return false;
}

void PexSimServer::owe(Session* session, OpenItem* o, Owed what) {
  if ((o->owed == Owed::kNothing) != (what == Owed::kNothing)) {
    if (what == Owed::kNothing)
      --session->owing;
    else
      ++session->owing;
  }
  o->owed = what;
}

void PexSimServer::settleLosses(int channel, Session* session) {
  // The losses first, every one of them, before any image: a stale status
  // is small and goes out as soon as a buffer is free.
  for (OpenItem& o : session->items) {
    if (o.owed != Owed::kStale) continue;
    PEX_EVENT_INFO s{};
    s.ItemStatus.ServiceName = o.service.c_str();
    s.ItemStatus.ItemName = o.item.c_str();
    s.ItemStatus.ClientItemTag = o.tag;
    s.ItemStatus.StateInfoCode = 0;
    s.ItemStatus.Text = "Updates lost: the client fell behind";
    if (api_.pexPostEvent(channel, PEX_ET_ITEM_STATUS_STALE, &s) != 0) return;
    ++lossesTold_;
    o.owed = Owed::kImage;
  }
  // The fresh images once what was queued has left for the socket: a sink
  // still behind would only lose them again.
  if (!hasRoom(channel, nullptr)) return;
  for (OpenItem& o : session->items) {
    if (o.owed != Owed::kImage) continue;
    if (!postImage(channel, o)) return;
    ++refreshes_;
    owe(session, &o, Owed::kNothing);
  }
}

void PexSimServer::onClose(int channel, const PEX_EVENT_INFO* info) {
  ++closes_;
  auto it = sessions_.find(channel);
  if (it == sessions_.end()) return;
  const char* service = orEmpty(info->CloseReq.ServiceName);
  const char* item = orEmpty(info->CloseReq.ItemName);
  auto& items = it->second.items;
  for (size_t k = 0; k < items.size(); ++k)
    if (items[k].service == service && items[k].item == item) {
      eraseItem(&it->second, k);
      return;
    }
}

void PexSimServer::eraseItem(Session* session, size_t k) {
  // The round in progress keeps its place: an item before the cursor moves
  // it back one; an item still to be posted leaves the round.
  if (k < session->next) {
    --session->next;
    --session->roundEnd;
  } else if (k < session->roundEnd) {
    --session->roundEnd;
    --updatesPending_;
  }
  if (session->items[k].owed != Owed::kNothing) --session->owing;
  session->items.erase(session->items.begin() + static_cast<std::ptrdiff_t>(k));
  --openItems_;
}

void PexSimServer::dropSession(std::map<int, Session>::iterator it) {
  openItems_ -= static_cast<int>(it->second.items.size());
  updatesPending_ -= it->second.pending();
  sessions_.erase(it);
  sessionCount_ = static_cast<int>(sessions_.size());
}

void PexSimServer::onInsert(int channel, const PEX_EVENT_INFO* info) {
  const PEX_INSERT_INFO& in = info->Insert;
  if (startsWith(in.InsertName, options_.silentPrefix)) {
    ++ignored_;
    return;
  }
  bool refuse = startsWith(in.InsertName, options_.refusePrefix);
  const PexSimService* svc = findService(in.ServiceName);
  PEX_EVENT_INFO r{};
  r.InsertResponse.ServiceName =
      svc != nullptr ? svc->name.c_str() : options_.services[0].name.c_str();
  r.InsertResponse.InsertName = orEmpty(in.InsertName);
  r.InsertResponse.InsertTag = in.InsertTag;
  if (svc == nullptr) {
    static const char kText[] = "Service not found";
    r.InsertResponse.NakCode = PEX_INS_SRC_UNKNOWN;
    r.InsertResponse.Data = kText;
    r.InsertResponse.DataLength = sizeof kText - 1;
    refuse = true;
  } else if (refuse) {
    static const char kText[] = "Insert refused by source";
    r.InsertResponse.NakCode = PEX_INS_DENIED_BY_SRC;
    r.InsertResponse.Data = kText;
    r.InsertResponse.DataLength = sizeof kText - 1;
  } else {
    static const char kText[] = "OK";
    r.InsertResponse.Data = kText;
    r.InsertResponse.DataLength = sizeof kText - 1;
  }
  if (api_.pexPostEvent(channel, refuse ? PEX_ET_INSERT_NAK : PEX_ET_INSERT_ACK, &r) != 0) {
    fprintf(stderr, "pexsim: insert answer on session %d: %s\n", channel, pexGetErrorText(channel));
    return;
  }
  if (refuse)
    ++refused_;
  else
    ++acked_;
}

bool PexSimServer::hasRoom(int channel, int* fd) {
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr || ch->session == nullptr) return false;
  if (fd != nullptr && api_.pexGetProperty(channel, PEX_OPT_CHANNEL_FD, fd) != 0) *fd = -1;
  wipcError err{};
  return wipc47TotalUsedOutputBuffers(ch->session, &err) == 0;
}

bool PexSimServer::sessionsWithRoom(std::vector<pollfd>* waiting, bool owingOnly) {
  bool room = false;
  for (auto& s : sessions_) {
    if (owingOnly ? s.second.owing == 0 : s.second.items.empty()) continue;
    int fd = -1;
    if (hasRoom(s.first, &fd))
      room = true;
    else if (fd >= 0)
      waiting->push_back(pollfd{fd, POLLOUT, 0});
  }
  return room;
}

void PexSimServer::publishRound(bool fullSpeed) {
  ++tick_;
  bool started = false;
  for (auto& s : sessions_) {
    Session& session = s.second;
    // At full speed a session whose output buffers still hold queued
    // updates waits: they would only pile up. Its round, if one stopped for
    // want of a buffer, goes on from where it stopped.
    if (fullSpeed && (session.items.empty() || !hasRoom(s.first, nullptr))) continue;
    if (session.pending() == 0 || !fullSpeed) {
      // A rate-driven round starts afresh: the new values supersede what a
      // stopped full-speed round had left to post.
      updatesPending_ -= session.pending();
      if (session.items.empty()) continue;
      session.next = 0;
      session.roundEnd = session.items.size();
      session.roundTick = tick_;
      updatesPending_ += session.roundEnd;
      started = true;
    }
    postRound(s.first, &session, fullSpeed);
  }
  if (started) ++rounds_;
}

bool PexSimServer::postRound(int channel, Session* session, bool fullSpeed) {
  bool told = false;
  bool full = false;  // the session's output buffers: one update did not fit
  while (session->next < session->roundEnd) {
    OpenItem& o = session->items[session->next];
    if (o.owed != Owed::kNothing || full) {
      // Nothing more of an item goes out before the sink has heard of its
      // loss and had its fresh image.
      ++session->next;
      --updatesPending_;
      if (o.owed == Owed::kNothing) {
        ++lost_;
        owe(session, &o, Owed::kStale);
      } else {
        ++withheld_;
      }
      continue;
    }
    catalog_.update(o.item, session->roundTick, &record_);
    PEX_EVENT_INFO u{};
    u.ItemUpdate.ServiceName = o.service.c_str();
    u.ItemUpdate.ItemName = o.item.c_str();
    u.ItemUpdate.Format = 7;
    u.ItemUpdate.Data = record_.data();
    u.ItemUpdate.DataLength = static_cast<int32_t>(record_.size());
    u.ItemUpdate.ClientItemTag = o.tag;
    const int rc = api_.pexPostEvent(channel, PEX_ET_ITEM_UPDATE, &u);
    if (rc == PEX_NO_RESOURCES && fullSpeed && pex_GetChannelPtr(channel) != nullptr) {
      // Out of output buffers: the rest of the round waits for room.
      return false;
    }
    ++session->next;
    --updatesPending_;
    if (rc == 0) {
      ++updates_;
    } else if (rc == PEX_NO_RESOURCES && pex_GetChannelPtr(channel) != nullptr) {
      // The sink does not take what it is sent. A real server in this spot
      // cannot keep the update; it tells the sink the item is stale, and
      // the rest of the round goes the same way without a try.
      full = true;
      ++lost_;
      owe(session, &o, Owed::kStale);
    } else {
      // Counted and told once a round, so a lost update is never silent.
      if (!told)
        fprintf(stderr, "pexsim: update of %s on session %d: %s\n", o.item.c_str(), channel,
                pexGetErrorText(channel));
      told = true;
      ++updatesFailed_;
    }
  }
  return true;
}

void PexSimServer::dropAll() {
  // Closing the transport without a word is what a sink sees when the
  // network or the server goes away; it recovers on its own.
  // Every session of this server, also those still in their handshake.
  std::vector<int> mine;
  for (PEX_CHANNEL_RECORD* c = pex_channel_first; c != nullptr; c = c->next)
    if (server_ >= 0 && c->kind == PEX_KIND_SOURCE && c->source_channel == server_)
      mine.push_back(c->channel);
  for (auto& s : sessions_) mine.push_back(s.first);
  std::sort(mine.begin(), mine.end());
  mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
  for (int n : mine) {
    PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(n);
    if (ch != nullptr && ch->kind == PEX_KIND_SOURCE) pex_InternalDismount(&ch);
  }
  sessions_.clear();
  sessionCount_ = 0;
  openItems_ = 0;
  if (be_) be_->dropSessions();
}

void PexSimServer::goDown() {
  dropAll();
  if (server_ >= 0) {
    PEX_EVENT_INFO d{};
    d.SessionDismount.SessionStatus = PEX_SS_DELETED;
    d.SessionDismount.Text = "";
    api_.pexPostEvent(server_, PEX_ET_SESSION_DISMOUNT, &d);
    server_ = -1;
  }
  if (be_) be_->close();
  listening_ = false;
}

}  // namespace pexsim
}  // namespace qmx
