// The wire protocol's channel peer: a server that accepts channels, or a
// client that connects one, on 127.0.0.1, built on the channel transport and
// the message codec (never on the wire adapters), so the adapters' wrappers
// meet the transport's own handshake, framing and pings.
//
// The peer does nothing on its own: step() accepts, drives handshakes and
// reads what arrived (decoded copies kept in received()), so a test can
// drive it from its own thread beside the code under test; waitMessages()
// steps until enough arrived or the time-out passes. send() encodes one
// message and writes it out. The destructor closes everything.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/FreePort.h"
#include "wire/channel/lynxChannel.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace test {

class WireChannelPeer {
 public:
  struct Received {
    std::vector<char> bytes;  // the whole encoded message
    XnlMsg msg;               // decoded over `bytes` (a copy still points into these)
  };

  // A port nothing listens on right now.
  static int freePort() { return test::freePort(); }

  // A server on 127.0.0.1 and a free port; pings both ways with `ping` s.
  static WireChannelPeer server(uint32_t pingSec = 60, uint32_t maxFragment = 6144) {
    return serverOn(freePort(), "127.0.0.1", pingSec, maxFragment);
  }
  // A server on `address`:`port`.
  static WireChannelPeer serverOn(int port, const std::string& address, uint32_t pingSec = 60,
                                  uint32_t maxFragment = 6144) {
    WireChannelPeer p;
    LynxBindOptions b;
    lynxClearBindOpts(&b);
    std::string service = std::to_string(port);
    b.serviceName = service.c_str();
    b.interfaceName = address.c_str();
    b.pingTimeout = pingSec;
    b.minPingTimeout = pingSec < 20 ? 1 : 20;
    b.maxFragmentLength = maxFragment;
    p.server_ = lynxBind(&b, &p.err_);
    return p;
  }
  // A client connecting to 127.0.0.1:`port`.
  static WireChannelPeer client(int port, uint32_t pingSec = 60) {
    WireChannelPeer p;
    std::string service = std::to_string(port);
    LynxConnectOptions c;
    lynxClearConnectOpts(&c);
    c.hostName = "127.0.0.1";
    c.serviceName = service.c_str();
    c.pingTimeout = pingSec;
    p.channel_ = lynxConnect(&c, &p.err_);
    return p;
  }

  WireChannelPeer(WireChannelPeer&& o) noexcept { *this = std::move(o); }
  WireChannelPeer& operator=(WireChannelPeer&& o) noexcept {
    std::swap(server_, o.server_);
    std::swap(channel_, o.channel_);
    std::swap(active_, o.active_);
    std::swap(initialised_, o.initialised_);
    received_.swap(o.received_);
    return *this;
  }
  ~WireChannelPeer() {
    closeChannel();
    LynxError e{};
    if (server_ != nullptr) lynxCloseServer(server_, &e);
    if (initialised_) lynxUninitialize();
  }

  bool listening() const { return server_ != nullptr; }
  int port() const { return server_ != nullptr ? server_->port : 0; }
  bool active() const { return active_; }
  bool connected() const { return channel_ != nullptr; }
  LynxChannel* channel() const { return channel_; }
  LynxServer* lynxServer() const { return server_; }
  const std::vector<Received>& received() const { return received_; }
  // Hands over what was received so far and forgets it (a long-running
  // peer takes its messages this way).
  std::vector<Received> takeReceived() {
    std::vector<Received> out;
    out.swap(received_);
    return out;
  }
  int pings() const { return pings_; }
  // Stops answering pings and sending anything (the missed-ping case).
  void setMute(bool mute) { mute_ = mute; }

  // One step: accept, handshake, read. False once the channel failed.
  bool step() {
    if (server_ != nullptr && channel_ == nullptr) {
      LynxAcceptOptions a;
      lynxClearAcceptOpts(&a);
      channel_ = lynxAccept(server_, &a, &err_);
      if (channel_ == nullptr) return true;
    }
    if (channel_ == nullptr) return false;
    if (!active_) {
      int r = lynxInitChannel(channel_, nullptr, &err_);
      if (r == 0) active_ = true;
      if (r < 0) {
        closeChannel();
        return false;
      }
      return true;
    }
    for (;;) {
      int32_t ret = 0;
      XnlBuffer* b = lynxRead(channel_, &ret, &err_);
      if (b != nullptr) keep(b);
      if (ret == LYNX_CHAN_PING_RECEIVED) ++pings_;
      if (ret == LYNX_CHAN_FAILURE || ret == LYNX_CHAN_NOT_INITIALIZED) {
        closeChannel();
        return false;
      }
      if (ret <= 0 && b == nullptr) break;
      if (ret <= 0) break;
    }
    if (!mute_) lynxFlush(channel_, &err_);
    return true;
  }

  // Steps until `pred` holds or `ms` pass, calling `also` between steps.
  bool stepUntil(const std::function<bool()>& pred, int ms = 5000,
                 const std::function<void()>& also = nullptr) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      step();
      if (also) also();
      if (pred()) return true;
      usleep(500);
    }
    return pred();
  }
  bool waitMessages(size_t n, int ms = 5000, const std::function<void()>& also = nullptr) {
    return stepUntil([&] { return received_.size() >= n; }, ms, also);
  }

  // Encodes `msg` with the channel's version and writes it; true when it
  // went out.
  bool send(XnlMsg msg) {
    if (channel_ == nullptr || !active_) return false;
    msg.msgBase.xnlMajorVer = static_cast<uint8_t>(channel_->majorVersion);
    msg.msgBase.xnlMinorVer = static_cast<uint8_t>(channel_->minorVersion);
    int size = lynxSizeOfMsg(&msg, LYNX_COPY_ALL) + 100;
    XnlBuffer* b = lynxGetBuffer(channel_, static_cast<uint32_t>(size), 0, &err_);
    if (b == nullptr) return false;
    XnlEncIterator it{};
    it.majorVersion = msg.msgBase.xnlMajorVer;
    it.minorVersion = msg.msgBase.xnlMinorVer;
    if (lynxEncodeMsg(b, &it, &msg) < 0) {
      lynxReleaseBuffer(b, &err_);
      return false;
    }
    b->length = static_cast<uint32_t>(it.curPos - b->data);
    return sendBuffer(b);
  }
  // `msg` encoded with the channel's version (empty when it cannot be).
  std::vector<char> encode(XnlMsg msg) {
    if (channel_ == nullptr) return {};
    msg.msgBase.xnlMajorVer = static_cast<uint8_t>(channel_->majorVersion);
    msg.msgBase.xnlMinorVer = static_cast<uint8_t>(channel_->minorVersion);
    std::vector<char> out(static_cast<size_t>(lynxSizeOfMsg(&msg, LYNX_COPY_ALL)) + 100);
    XnlBuffer b{static_cast<uint32_t>(out.size()), out.data()};
    XnlEncIterator it{};
    it.majorVersion = msg.msgBase.xnlMajorVer;
    it.minorVersion = msg.msgBase.xnlMinorVer;
    if (lynxEncodeMsg(&b, &it, &msg) < 0) return {};
    out.resize(static_cast<size_t>(it.curPos - out.data()));
    return out;
  }
  // Writes the messages (raw bytes each) packed into one session message,
  // as a packing provider sends them; true when it went out.
  bool sendPacked(const std::vector<std::vector<char>>& entries) {
    if (channel_ == nullptr || !active_ || entries.empty()) return false;
    uint32_t size = 0;
    for (const auto& e : entries) size += static_cast<uint32_t>(e.size()) + 2;
    XnlBuffer* b = lynxGetBuffer(channel_, size, 1, &err_);
    if (b == nullptr) return false;
    for (size_t i = 0; i < entries.size(); ++i) {
      memcpy(b->data, entries[i].data(), entries[i].size());
      b->length = static_cast<uint32_t>(entries[i].size());
      if (i + 1 < entries.size() && lynxPackBuffer(channel_, b, &err_) != b) {
        lynxReleaseBuffer(b, &err_);
        return false;
      }
    }
    return sendBuffer(b);
  }
  // Writes raw bytes as one message (for bytes the codec would not make).
  bool sendRaw(const std::vector<char>& bytes) {
    if (channel_ == nullptr || !active_) return false;
    XnlBuffer* b = lynxGetBuffer(channel_, static_cast<uint32_t>(bytes.size()), 0, &err_);
    if (b == nullptr) return false;
    memcpy(b->data, bytes.data(), bytes.size());
    b->length = static_cast<uint32_t>(bytes.size());
    return sendBuffer(b);
  }
  bool ping() { return channel_ != nullptr && lynxPing(channel_, &err_) >= 0; }

  void closeChannel() {
    LynxError e{};
    if (channel_ != nullptr) lynxCloseChannel(channel_, &e);
    channel_ = nullptr;
    active_ = false;
  }

 private:
  WireChannelPeer() {
    LynxError e{};
    initialised_ = lynxInitialize(14, 0, 2, &e) >= 0;
  }
  bool sendBuffer(XnlBuffer* b) {
    uint32_t w = 0, u = 0;
    int r = lynxWrite(channel_, b, 0, 0, &w, &u, 1, &err_);
    for (int i = 0; r > 0 && i < 2000; ++i) {
      r = lynxFlush(channel_, &err_);
      if (r > 0) usleep(200);
    }
    return r >= 0 || r == LYNX_CHAN_TRY_AGAIN;
  }
  void keep(const XnlBuffer* b) {
    Received r;
    r.bytes.assign(b->data, b->data + b->length);
    // A move keeps the bytes where they are, so earlier decodes stay valid.
    received_.push_back(std::move(r));
    decode(received_.back());
  }
  void decode(Received& r) {
    memset(&r.msg, 0, sizeof r.msg);
    r.msg.msgBase.xnlMajorVer = static_cast<uint8_t>(channel_->majorVersion);
    r.msg.msgBase.xnlMinorVer = static_cast<uint8_t>(channel_->minorVersion);
    XnlBuffer in{static_cast<uint32_t>(r.bytes.size()), r.bytes.data()};
    lynxDecodeMsg(&r.msg, &in);
  }

  LynxServer* server_ = nullptr;
  LynxChannel* channel_ = nullptr;
  bool active_ = false;
  bool initialised_ = false;
  bool mute_ = false;
  int pings_ = 0;
  LynxError err_{};
  std::vector<Received> received_;
};

}  // namespace test
}  // namespace qmx
