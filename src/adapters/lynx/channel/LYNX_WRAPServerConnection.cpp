/*
 * Binds one listening socket, accepts its clients one by one and passes them to the derived class.
 * openLYNXServerPort registers the socket with the notifier, so setNotifier has to come first;
 * after that processIORead takes one client per call and ends in processClientSessionRequest. When
 * acceptPause_ judges a failed accept to be a shortage, the read registration is dropped and a
 * timer restores it later. readWatched_ mirrors that registration, so that pausing, resuming and
 * closing neither add nor drop it twice. server_ is null whenever no port is open, and the
 * callbacks test it first.
 */
#include "adapters/lynx/channel/LYNX_WRAPServerConnection.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/MainLoop/General/KVTEventNotifier.h"
#include "foundation/MainLoop/General/KVTTimerCmd.h"
#include "foundation/Plat/Clock.h"

namespace qmx {
namespace sessionLayer {

namespace {
constexpr uint32_t kPortOpenId = 0x40002785u;
constexpr uint32_t kAcceptFailedId = 0xC0002786u;
constexpr uint32_t kCloseFailedId = 0xC000278Au;
}  // namespace

// Ends a pause: the listening socket is watched again.
class LYNX_WRAPServerConnection::ResumeTimer : public KVTTimerCmd {
 public:
  ResumeTimer(LYNX_WRAPServerConnection& owner, KVTEventNotifier* notifier)
      : KVTTimerCmd(notifier), owner_(owner) {}
  // May run when there is nothing to resume: resumeAccepting returns at once if the port is closed
  // or the socket is watched already.
  void processTimerEvent() override { owner_.resumeAccepting(); }

 private:
  // The owner holds the timer in a unique_ptr, so this reference does not outlive its target.
  LYNX_WRAPServerConnection& owner_;
};

namespace {

// What a failed bind says: the system's error when there is one, else the
// transport's own text without its "<file:line> " origin and line end.
std::string bindFailureText(const LynxError& err) {
  if (err.systemError != 0) return std::strerror(err.systemError);
  // strnlen keeps the copy inside the array even when the text fills it without a terminating
  // zero.
  std::string text(err.text, strnlen(err.text, sizeof err.text));
  if (!text.empty() && text[0] == '<') {
    // With "<bind.c:12> no such service\n" the erase leaves "no such service\n", and the loop
    // below takes off the line end. A text that opens with '<' but has no "> " is kept whole.
    const size_t end = text.find("> ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text.empty() ? "the bind failed" : text;
}

}  // namespace

LYNX_WRAPServerConnection::LYNX_WRAPServerConnection(const common::ComponentName& name,
                                                     LYNX_WRAPCoreType side,
                                                     logger::ComponentLogger& ownerLogger)
    : LYNX_WRAPCore(name, side, ownerLogger) {}

LYNX_WRAPServerConnection::~LYNX_WRAPServerConnection() = default;

LynxBindOptions LYNX_WRAPServerConnection::bindOptions() const {
  LynxBindOptions o;
  // Clearing comes first, so that options not assigned below hold the transport's own initial
  // values.
  lynxClearBindOpts(&o);
  const LYNX_WRAPSettings& s = settings_;
  // serviceName and interfaceName point into settings_. The returned options are therefore good
  // only while this object lives and its configuration is not read again.
  o.serviceName = s.port.c_str();
  o.interfaceName = s.interfaceName.c_str();
  o.compressionType = static_cast<uint32_t>(s.compressionType);
  o.compressionLevel = static_cast<uint32_t>(s.compressionLevel);
  o.serverBlocking = s.serverBlocking;
  o.channelBlocking = s.channelBlocking;
  o.tcpNoDelay = s.tcpNoDelay;
  o.serverToClientPings = s.serverToClientPing;
  o.clientToServerPings = s.clientToServerPing;
  o.pingTimeout = static_cast<uint32_t>(s.requestPingTimeoutSec);
  o.minPingTimeout = static_cast<uint32_t>(s.minPingTimeoutSec);
  o.sslTunnel = s.sslTunnel;
  o.maxFragmentLength = static_cast<uint32_t>(s.maxFragmentSize);
  o.maxOutputBuffers = static_cast<uint32_t>(s.maxOutputBuffers);
  o.guaranteedOutputBuffers = static_cast<uint32_t>(s.guaranteedOutputBuffers);
  o.numInputBuffers = static_cast<uint32_t>(s.inputBuffers);
  o.bufferPoolSize = static_cast<uint32_t>(s.bufferPoolSize);
  o.bufferPoolLock = 1;
  return o;
}

bool LYNX_WRAPServerConnection::openLYNXServerPort(LynxBindOptions* options, std::string* why) {
  if (server_ != nullptr) {
    if (why != nullptr) *why = "the port is open already";
    return false;
  }
  // Declared outside the test because options may point at it until lynxBind has returned.
  LynxBindOptions built = bindOptions();
  if (options == nullptr) options = &built;
  LynxError err{};
  server_ = lynxBind(options, &err);
  if (server_ == nullptr) {
    if (why != nullptr) *why = bindFailureText(err);
    return false;
  }
  // Registered only once the bind has succeeded, so a failed open leaves nothing in the notifier
  // to undo.
  notifier_->addReadClient(*this, server_->socket);
  readWatched_ = true;
  notifier_->addExceptionClient(*this, server_->socket);
  // The timer that ends a pause is made, and run once (it finds the socket
  // watched and does nothing), while descriptors are free: a pause comes
  // when none is left, and a sanitized build checks an object's type on its
  // first use with a descriptor of its own.
  if (!resumeTimer_) resumeTimer_.reset(new ResumeTimer(*this, notifier_));
  resumeTimer_->setIntervalMs(0);
  resumeTimer_->activate();
  std::string socket = std::to_string(server_->socket) + "\n\n";
  // Taken from the bound server and not from settings_, because the caller may have passed options
  // that name another port.
  std::string port = std::to_string(server_->port) + "\n\n";
  log(kPortOpenId, 1, name_.c_str(), socket.c_str(), port.c_str());
  return true;
}

void LYNX_WRAPServerConnection::processIORead(int) {
  if (server_ == nullptr) return;
  LynxAcceptOptions opts;
  lynxClearAcceptOpts(&opts);
  LynxError err{};
  LynxChannel* ch = lynxAccept(server_, &opts, &err);
  if (ch == nullptr) {
    const int e = static_cast<int>(err.systemError);
    const std::string code = std::to_string(static_cast<unsigned>(err.systemError));
    // acceptPause_ decides from the error number and the time whether this is a shortage; other
    // errors fall through to the cases below.
    if (acceptPause_.failed(e, support::monotonicMs())) {
      // Told once a shortage: every try would say the same.
      if (acceptPause_.startedNow())
        log(kAcceptFailedId, 3, name_.c_str(), acceptPause_.startText("accept()", e).c_str(),
            code.c_str());
      // The waiting client keeps the socket readable, so if it stayed watched the notifier would
      // call straight back here and spin.
      pauseAccepting();
      return;
    }
    // An empty queue is no error, as a client can leave between the wake-up and the accept. It is
    // logged only when drained() returns a count, that is, when it ends a shortage.
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // Nobody waits after all: a shortage under way is over.
      if (unsigned long n = acceptPause_.drained())
        log(kAcceptFailedId, 3, name_.c_str(), support::AcceptPause::endText(n).c_str(),
            code.c_str());
      return;
    }
    // Other failures leave the socket watched, so the next client is tried as usual.
    log(kAcceptFailedId, 3, name_.c_str(), err.text, code.c_str());
    return;
  }
  // A count other than zero means that this accept ended a shortage.
  if (unsigned long n = acceptPause_.accepted(server_->socket))
    log(kAcceptFailedId, 3, name_.c_str(),
        (support::AcceptPause::endText(n) + "; accepting again").c_str(), "0");
  // Lives on the stack for this one call: the owner has to copy the pointers it wants to keep.
  LYNX_WRAPInfo info;
  info.channel = ch;
  info.notifier = notifier_;
  info.tree = tree_;
  // The last step, so nothing here touches server_ after the owner has had the chance to close the
  // port.
  processClientSessionRequest(&info);
}

LynxChannel* LYNX_WRAPServerConnection::doTemporaryLynxAccept() {
  if (server_ == nullptr) return nullptr;
  LynxAcceptOptions opts;
  lynxClearAcceptOpts(&opts);
  LynxError err{};
  // Goes past acceptPause_: a failure here neither starts a pause nor counts towards one, and each
  // is logged.
  LynxChannel* ch = lynxAccept(server_, &opts, &err);
  if (ch == nullptr) {
    log(kAcceptFailedId, 3, name_.c_str(), err.text,
        std::to_string(static_cast<unsigned>(err.systemError)).c_str());
  }
  return ch;
}

void LYNX_WRAPServerConnection::pauseAccepting() {
  // An unwatched socket means a pause is already running, and its timer is left as it is.
  if (server_ == nullptr || notifier_ == nullptr || !readWatched_) return;
  notifier_->dropReadClient(server_->socket);
  // Without this resumeAccepting would take the socket for watched and never add it back.
  readWatched_ = false;
  if (!resumeTimer_) resumeTimer_.reset(new ResumeTimer(*this, notifier_));
  resumeTimer_->setIntervalMs(acceptPause_.pauseMs());
  resumeTimer_->activate();
}

void LYNX_WRAPServerConnection::resumeAccepting() {
  if (server_ == nullptr || notifier_ == nullptr || readWatched_) return;
  notifier_->addReadClient(*this, server_->socket);
  readWatched_ = true;
}

void LYNX_WRAPServerConnection::processIOException(int) {
  // The port is not closed here; what to do about the exception is left to the owner.
  if (server_ != nullptr) processServerPortClose(server_);
}

void LYNX_WRAPServerConnection::closeLYNXServerPort(bool) {
  if (server_ == nullptr) return;
  int fd = server_->socket;
  if (resumeTimer_) resumeTimer_->deactivate();
  // Ends a shortage without logging it, so the count does not carry over into the next open.
  acceptPause_.drained();
  // The registrations go before the socket is closed, since the system may give the same
  // descriptor number to something else afterwards. During a pause only the exception registration
  // is left to drop.
  if (notifier_ != nullptr) {
    if (readWatched_) notifier_->dropReadClient(fd);
    notifier_->dropExceptionClient(fd);
  }
  readWatched_ = false;
  // Copied out now, because the message below is written after the transport has been told to
  // close the server.
  std::string port = std::to_string(server_->port) + "\n\n";
  LynxError err{};
  if (lynxCloseServer(server_, &err) < 0) {
    log(kCloseFailedId, 3, name_.c_str(), port.c_str(), err.text,
        std::to_string(static_cast<unsigned>(err.systemError)).c_str());
  }
  server_ = nullptr;
}

}  // namespace sessionLayer
}  // namespace qmx
