#include "adapters/lynx/channel/LYNX_WRAPServerConnection.h"

#include <string>

#include "foundation/MainLoop/General/KVTEventNotifier.h"

namespace qmx {
namespace sessionLayer {

namespace {
constexpr uint32_t kPortOpenId = 0x40002785u;
constexpr uint32_t kAcceptFailedId = 0xC0002786u;
constexpr uint32_t kCloseFailedId = 0xC000278Au;
}  // namespace

LYNX_WRAPServerConnection::LYNX_WRAPServerConnection(const common::ComponentName& name,
                                                     LYNX_WRAPCoreType side,
                                                     logger::ComponentLogger& ownerLogger)
    : LYNX_WRAPCore(name, side, ownerLogger) {}

LynxBindOptions LYNX_WRAPServerConnection::bindOptions() const {
  LynxBindOptions o;
  lynxClearBindOpts(&o);
  const LYNX_WRAPSettings& s = settings_;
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

bool LYNX_WRAPServerConnection::openLYNXServerPort(LynxBindOptions* options) {
  if (server_ != nullptr) return false;
  LynxBindOptions built = bindOptions();
  if (options == nullptr) options = &built;
  LynxError err{};
  server_ = lynxBind(options, &err);
  if (server_ == nullptr) return false;
  notifier_->addReadClient(*this, server_->socket);
  notifier_->addExceptionClient(*this, server_->socket);
  std::string socket = std::to_string(server_->socket) + "\n\n";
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
    log(kAcceptFailedId, 3, name_.c_str(), err.text,
        std::to_string(static_cast<unsigned>(err.systemError)).c_str());
    return;
  }
  LYNX_WRAPInfo info;
  info.channel = ch;
  info.notifier = notifier_;
  info.tree = tree_;
  processClientSessionRequest(&info);
}

LynxChannel* LYNX_WRAPServerConnection::doTemporaryLynxAccept() {
  if (server_ == nullptr) return nullptr;
  LynxAcceptOptions opts;
  lynxClearAcceptOpts(&opts);
  LynxError err{};
  LynxChannel* ch = lynxAccept(server_, &opts, &err);
  if (ch == nullptr) {
    log(kAcceptFailedId, 3, name_.c_str(), err.text,
        std::to_string(static_cast<unsigned>(err.systemError)).c_str());
  }
  return ch;
}

void LYNX_WRAPServerConnection::processIOException(int) {
  if (server_ != nullptr) processServerPortClose(server_);
}

void LYNX_WRAPServerConnection::closeLYNXServerPort(bool) {
  if (server_ == nullptr) return;
  int fd = server_->socket;
  if (notifier_ != nullptr) {
    notifier_->dropReadClient(fd);
    notifier_->dropExceptionClient(fd);
  }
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
