// One channel of the wire transport, wrapped for an owner that derives from
// it: the consumer connection for its outgoing channel, and the provider's
// channel session for each client accepted on a listening port.
//
// Set-up and life (the notifier's thread): the wrapper obtains its channel
// (lynxConnect, or an accepted one), registers the socket with the event
// notifier, drives the non-blocking handshake to completion (the provider
// side steps it again every "initChannelRetryInterval" ms from the accept
// and drops a client whose handshake is not complete after
// "initChannelRetryMax" of them, however it is progressing; the consumer
// side gives up after the wait timeout), keeps the channel alive with pings (a tick of
// a third of the negotiated time-out, at least 3 s; a receive check every
// third tick), reconnects tunnelled consumer channels every
// "tunnelingReconnectionTime" s, and closes the channel on any failure,
// calling the owner back. The wrapper never reconnects by itself.
//
// Data path: the read loop hands each decoded incoming message to the owner;
// writeToLYNX (any thread, under the core's lock) encodes a message straight
// into a transport output buffer (re-encoding it for a channel of another
// wire version), writes it, and leaves queued output to be flushed when the
// socket is writable. With "outBoundMessagePacking" small messages share one
// buffer that goes out when full, before a message that may not be packed
// (login and directory messages, or one of the maximum fragment size), or
// "outBoundMessagePackingTimerInterval" ms after the first of them. A writer
// thread never closes the channel: a failed write marks it to be closed at
// its next writable event on the notifier's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "adapters/lynx/channel/LYNX_WRAPCore.h"
#include "foundation/MainLoop/General/KVTTimerCmd.h"
#include "foundation/Support/Util/Pipe.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace sessionLayer {

class LYNX_MessageTrace;
class LYNX_WRAPChannelConnection;

// The timers of a channel wrapper, each bound to the wrapper's notifier.
class LYNX_ChannelTimer : public KVTTimerCmd {
 public:
  LYNX_ChannelTimer(LYNX_WRAPChannelConnection& owner, KVTEventNotifier* notifier)
      : KVTTimerCmd(notifier), owner_(owner) {}

 protected:
  LYNX_WRAPChannelConnection& owner_;
};

class LYNX_ChannelInitTimer : public LYNX_ChannelTimer {
 public:
  using LYNX_ChannelTimer::LYNX_ChannelTimer;
  void processTimerEvent() override;
  int32_t retryMax = 0;
  int32_t retryCount = 0;
};

class LYNX_ChannelInitIOReadTimer : public LYNX_ChannelTimer {
 public:
  using LYNX_ChannelTimer::LYNX_ChannelTimer;
  void processTimerEvent() override;
};

class LYNX_ChannelAcceptTimer : public LYNX_ChannelTimer {
 public:
  using LYNX_ChannelTimer::LYNX_ChannelTimer;
  void processTimerEvent() override;
};

class LYNX_ChannelPingTimer : public LYNX_ChannelTimer {
 public:
  using LYNX_ChannelTimer::LYNX_ChannelTimer;
  void processTimerEvent() override;
  bool sendFlag = false;
  bool checkFlag = false;
  int32_t tickCounter = 1;
  int32_t tickSeconds = 0;
};

class LYNX_TunnelingReconnectionTimer : public LYNX_ChannelTimer {
 public:
  using LYNX_ChannelTimer::LYNX_ChannelTimer;
  void processTimerEvent() override;
};

class LYNX_ChannelMsgPackTimer : public LYNX_ChannelTimer {
 public:
  using LYNX_ChannelTimer::LYNX_ChannelTimer;
  void processTimerEvent() override;
};

// Reads the pack pipe on the notifier's thread and starts the pack timer for
// a writer thread. The timer is not stopped early: once it expires, the next
// message packed asks for it again.
class LYNX_ChannelMsgPackTimerHandler : public KVTIOClient {
 public:
  explicit LYNX_ChannelMsgPackTimerHandler(LYNX_WRAPChannelConnection& owner) : owner_(owner) {}
  void processIORead(int fd) override;

 private:
  LYNX_WRAPChannelConnection& owner_;
};

class LYNX_WRAPChannelConnection : public LYNX_WRAPCore {
 public:
  LYNX_WRAPChannelConnection(const common::ComponentName& name, LYNX_WRAPCoreType side,
                             logger::ComponentLogger& ownerLogger);
  ~LYNX_WRAPChannelConnection() override;

  // Provider side: takes the accepted channel and its notifier from the
  // record, reads the configuration and starts the handshake.
  bool initializeChannel(LYNX_WRAPInfo* info);
  // Consumer side: connects (options null: built from the configuration)
  // and starts the handshake; false with the transport's error in `error`.
  bool initializeChannel(KVTEventNotifier* notifier, const config::ConfigTree* tree,
                         LynxConnectOptions* options, LynxError* error);

  // Provider side: the owner's acceptance time-out starts and stops.
  void internalInitAcceptTimer();
  void internalStopAcceptTimer();

  // One handshake step chosen by the channel state; false when the channel
  // is closed or the step failed.
  bool doInitChannel();
  bool processLynxInitchannel();

  // Closes the channel now (notifier's thread) and calls the owner back.
  void doDisconnect(bool notify);
  // Closes the channel after a version mismatch, without calling back.
  void disconnectDueVerMisMatch(const char* text);
  // Asks for the channel to be closed at its next writable event; any
  // thread. The owner is then called back with `notify`.
  void deferDisconnect(bool notify);
  void stopTimers(bool destroy);
  void handleSendPingTimerExpired();
  void tunnelReconnectClient();

  // Sends one message; any thread. False with the reason in `error` (when
  // given) when it was not sent.
  bool writeToLYNX(XnlMsg* msg, QMX_String* error);
  // True when the message must be re-encoded for the channel's version.
  bool needReencodeLynxMsg(const XnlMsg* msg);
  // The read loop (socket readable, channel active).
  bool processReadIOMessage();
  // Decodes and hands on the `taken` messages of readBatch_, read from
  // `channel` while it had been closed `closes` times; clears `good` when
  // one was malformed. False when the channel was closed meanwhile (the
  // rest of the batch is dropped with it).
  bool handleReadBatch(LynxChannel* channel, size_t taken, uint32_t closes, bool& good);
  // Flushes queued output (socket writable).
  void flushLynxBuffer();

  // Notifier callbacks.
  void processIORead(int fd) override;
  void processIOWrite(int fd) override;
  void processIOException(int fd) override;

  // What the owner supplies.
  virtual void processChannelConnectionConnected() = 0;
  virtual void processChannelConnectionDisconnected(bool notify);
  virtual void processLYNX_WRAPChannelConnectionIORead(XnlMsg& msg) = 0;
  // Hands on the messages of one read batch (the entries of one packed
  // session message, or one message) as handleReadBatch does. An owner may
  // wrap it: what it hands on for them it may gather and hand over together
  // when the batch ends.
  virtual bool handOnReadBatch(LynxChannel* channel, size_t taken, uint32_t closes, bool& good) {
    return handleReadBatch(channel, taken, closes, good);
  }
  // Called in a read batch before each message but the last is handed on,
  // with the `count` messages after it: an owner may ask for the memory that
  // handing those on will touch, so that its loads overlap the work on this
  // one. It only reads; it changes nothing.
  virtual void prefetchReadAhead(const XnlBuffer* ahead, size_t count) {
    (void)ahead;
    (void)count;
  }
  virtual const QMX_String& getHostName() const { return settings_.hostName; }
  virtual const QMX_String& getLynxPort() const { return settings_.port; }
  virtual const QMX_String& getProxyHostName() const { return settings_.proxyHostName; }
  virtual const QMX_String& getLynxProxyPort() const { return settings_.proxyPort; }
  virtual const QMX_String& getTunnelObjectName() const { return settings_.tunnelingObjectName; }

  // State read by owners and tests.
  LynxChannel* channel() const { return _pLynxChannel; }
  bool hasChannel();
  int registeredSocket() const { return registeredSocket_; }
  int32_t negotiatedPingTimeoutSec() const { return negotiatedPingTimeoutSec_; }
  int32_t maxFragmentSize() const { return maxFragmentSize_; }
  uint8_t versionWarnings() const { return versionWarnings_; }
  bool largeMessageSeen() const { return largeMessageSeen_; }
  // Why the last channel's start failed (the transport's text without its
  // "<file:line>" mark), empty once a channel starts again. Notifier thread.
  const std::string& startFailure() const { return startFailure_; }
  bool disconnectPending() const { return disconnectWhenWritable_.load(); }
  int32_t guaranteedOutputBuffers() const { return guaranteedOutputBuffers_; }
  LYNX_MessageTrace* trace() const { return trace_.get(); }
  LYNX_ChannelPingTimer* pingTimer() const { return pingTimer_.get(); }
  void setAtExit() { atExit_ = true; }
  // The ping timer's tick for a negotiated time-out of `p` seconds: p when
  // 3 or less, else the larger of p / 3 and 3.
  static int32_t pingTickSeconds(int32_t p) { return p <= 3 ? p : (p / 3 > 3 ? p / 3 : 3); }

 protected:
  friend class LYNX_ChannelInitTimer;
  friend class LYNX_ChannelInitIOReadTimer;
  friend class LYNX_ChannelAcceptTimer;
  friend class LYNX_ChannelPingTimer;
  friend class LYNX_TunnelingReconnectionTimer;
  friend class LYNX_ChannelMsgPackTimer;
  friend class LYNX_ChannelMsgPackTimerHandler;

  void internalInitChannel();
  // The channel's state read under the lock (writer threads change it when
  // a write or flush fails); kNoChannel when there is none.
  static constexpr int kNoChannel = -100;
  int channelState();
  // The state step of the notifier callbacks.
  bool stateStep();
  void registerSocket(int fd);
  void dropSocket(int fd);
  // Registers for write unless registered; lock held.
  void registerWriteLocked();
  void dropWriteLocked();
  // Closes the channel and forgets it; lock held.
  void closeChannelLocked();
  bool tracing() const { return settings_.traceMsg || settings_.traceMsgToFile; }
  void traceComment(const char* text);

  bool processWriteMessageBuffer(XnlMsg* msg, XnlBuffer* buffer, bool writeNow, QMX_String& error);
  bool lynxWriteBuffer(unsigned char domain, XnlBuffer* buffer);
  void releaseUnsent(XnlBuffer* buffer, bool single);
  XnlBuffer* getLYNXBuffer(LynxError& error, unsigned size, unsigned char packed);
  XnlBuffer* setupLynxOUTPUTBuffer(LynxError& error, bool single, unsigned size);
  void setupPingTimer(const LynxChannelInfo& info);

  // The messages of one read batch, taken under one hold of the lock; the
  // reader's thread only.
  static constexpr size_t kReadBatch = 64;
  XnlBuffer readBatch_[kReadBatch] = {};
  // A cleared record that each received message is decoded into a copy of.
  // Clearing a local record instead compiles to a string store, which takes
  // far longer at this size than copying these 192 bytes.
  XnlMsg clearedMsg_ = {};
  // Channels closed so far (under the lock): a batch's messages point into
  // the channel they were read from.
  uint32_t channelCloses_ = 0;
  LynxError error_{};
  XnlBuffer* packBuffer_ = nullptr;
  std::unique_ptr<LYNX_MessageTrace> trace_;
  std::unique_ptr<LYNX_ChannelInitTimer> initTimer_;
  std::unique_ptr<LYNX_ChannelPingTimer> pingTimer_;
  std::unique_ptr<LYNX_ChannelMsgPackTimer> packTimer_;
  std::unique_ptr<LYNX_ChannelInitIOReadTimer> initReadTimer_;
  std::unique_ptr<LYNX_TunnelingReconnectionTimer> tunnelTimer_;
  std::unique_ptr<LYNX_ChannelAcceptTimer> acceptTimer_;
  // The accept timer is armed (under the lock: the application's thread
  // stops it).
  bool acceptTimerArmed_ = false;
  std::unique_ptr<support::Pipe> packPipe_;
  bool pipeArmed_ = true;
  // The pack timer is armed (kept beside the timer so writer threads can
  // read it under the lock).
  bool packTimerRunning_ = false;
  std::unique_ptr<LYNX_ChannelMsgPackTimerHandler> packTimerHandler_;
  int32_t pipePort_ = 9001;
  bool inProgressLogged_ = false;
  std::string startFailure_;
  bool debugFlagsApplied_ = false;
  std::atomic<bool> sentSinceLastTick_{false};
  std::atomic<bool> receivedSinceLastCheck_{false};
  bool atExit_ = false;
  uint8_t versionWarnings_ = 0;
  LynxChannel* _pLynxChannel = nullptr;
  bool outOfBuffersReported_ = false;
  bool largeMessageSeen_ = false;
  bool flushingLogged_ = false;
  bool flushedLogged_ = false;
  std::atomic<bool> disconnectWhenWritable_{false};
  std::atomic<bool> deferredNotify_{false};
  int registeredSocket_ = 0;
  // The wrapper is the registered write client of its socket (under the
  // lock).
  bool writeRegistered_ = false;
  int32_t maxFragmentSize_ = 0;
  int32_t negotiatedPingTimeoutSec_ = 0;
  int32_t guaranteedOutputBuffers_ = 0;
};

}  // namespace sessionLayer
}  // namespace qmx
