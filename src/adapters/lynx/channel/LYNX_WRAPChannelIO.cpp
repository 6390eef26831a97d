// The data path of the channel wrapper: the read loop, writing, packing and
// flushing.
#include <cstdio>
#include <string>

#include "adapters/lynx/channel/LYNX_MessageTrace.h"
#include "adapters/lynx/channel/LYNX_WRAPChannelConnection.h"
#include "foundation/MainLoop/General/KVTEventNotifier.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "wire/Data/xnl.h"

namespace qmx {
namespace sessionLayer {

using support::Guard;
using support::Mutex;

namespace {
constexpr uint32_t kBadMessageId = 0xC000278Du;
constexpr uint32_t kReadFailedId = 0xC000278Cu;
constexpr uint32_t kReencodeId = 0x8000278Eu;
constexpr uint32_t kThresholdId = 0x80002782u;
constexpr uint32_t kGuaranteedRaisedId = 0x80002792u;
constexpr uint32_t kNoBufferId = 0xC0002783u;
constexpr uint32_t kWriteFailedId = 0xC0002780u;
constexpr uint32_t kFlushingId = 0x4000277Fu;
constexpr uint32_t kFlushedId = 0x40002788u;
constexpr uint32_t kFlushRetriesId = 0xC0002789u;
constexpr uint32_t kFlushFailedId = 0xC0002787u;

const char* const kPublishFailed = "Publish to transport layer has failed.  Check log for details.";

// The error record of one transport call on the data path: no channel, no
// codes, empty text. The transport only ever writes it whole on failure;
// value-initialising it would clear its kilobyte of text for every message
// written.
struct CallError : LynxError {
  CallError() {
    channel = nullptr;
    errorCode = 0;
    systemError = 0;
    text[0] = '\0';
  }
};

// Used when the first pack buffer, or a single buffer with no packed output pending, can't be had.
// textB serves the case where packed output had just been sent, and leaves out the errno.
std::string textA(const LynxError& e) {
  return std::string(
             "Attempt to get lynx buffer failed! Please check log for details. Client session "
             "could "
             "have previously disconnected or number of output buffers are too small. ") +
         "Lynx Error Text: " + e.text + " errno: " + std::to_string(e.systemError);
}
std::string textB(const LynxError& e) {
  return std::string(
             "Attempt to get lynx buffer failed! Please check log for details. Client session "
             "could "
             "have previously disconnected or number of output buffers are too small. ") +
         "Lynx Error Text: " + e.text;
}
}  // namespace

// ---------------------------------------------------------------------------
// Reading

bool LYNX_WRAPChannelConnection::handleReadBatch(LynxChannel* channel, size_t taken,
                                                 uint32_t closes, bool& good) {
  // An empty batch (taken 0) skips the loop and only reports whether the channel is still the one
  // read from. The test at the top compares the close count as well as the pointer, because a new
  // channel could be allocated at the old address.
  for (size_t i = 0; i < taken; ++i) {
    // Handling a message may close the channel, and free what the rest of
    // the batch points into: they go with it.
    if (_pLynxChannel != channel || channelCloses_ != closes) return false;
    // With taken 3, the first message passes the two after it, the second passes one, and the last
    // passes none because nothing follows it.
    if (i + 1 < taken) prefetchReadAhead(readBatch_ + i + 1, taken - i - 1);
    const XnlBuffer& in = readBatch_[i];
    // The hook sees the raw bytes before decoding, so it is also given messages that are then
    // rejected.
    if (LYNX_HookFunc h = connectionReadHook()) h(in.data, int(in.length));
    XnlMsg msg = clearedMsg_;
    // The copy above has just cleared the version fields, so the channel's version is set after it
    // and before the decode.
    msg.msgBase.xnlMajorVer = static_cast<uint8_t>(channel->majorVersion);
    msg.msgBase.xnlMinorVer = static_cast<uint8_t>(channel->minorVersion);
    // A message that can't be decoded, or whose class is out of range below, is logged and
    // skipped. The loop goes on with the rest of the batch, and the cleared flag tells the caller
    // to end its pass afterwards.
    if (lynxDecodeMsg(&msg, &in) < 0) {
      log(kBadMessageId, 3, "Received message with Invalid Type Or Invalid content.");
      good = false;
      continue;
    }
    if (msg.msgBase.mClass < LYNX_MC_REQUEST || msg.msgBase.mClass > LYNX_MC_GENERIC) {
      log(kBadMessageId, 3, "Received message with Invalid message class.");
      good = false;
      continue;
    }
    if (tracing() && trace_) trace_->trace(&msg, g_CommentIncomingMsg);
    processLYNX_WRAPChannelConnectionIORead(msg);
  }
  // The last message handed on may also have closed the channel, which the test at the top of the
  // loop would not see.
  return _pLynxChannel == channel && channelCloses_ == closes;
}

// Each round takes up to kReadBatch messages under the lock, hands them on with the lock released,
// and only then acts on the transport's return code. Messages read before a failure are therefore
// still delivered. The result is true when the pass ended with the channel usable, and false when
// it was closed or a message was malformed.
bool LYNX_WRAPChannelConnection::processReadIOMessage() {
  int32_t readRet = 1;
  while (readRet > 0) {
    LynxChannel* const channel = _pLynxChannel;
    if (channel == nullptr) return false;
    // The transport runs with its global lock only, so a read and a writer
    // thread's output calls on one channel are kept apart here. The entries
    // of one packed session message are taken under one hold of the lock:
    // while the channel holds later entries, the next read hands out the
    // next one without reading the session, so the entries taken so far
    // stay valid until the read after the last of them.
    size_t taken = 0;
    uint32_t closes = 0;
    {
      Guard<Mutex> g(lock_);
      do {
        XnlBuffer* b = lynxRead(channel, &readRet, &error_);
        // A negative code only leaves the inner loop. Entries already in readBatch_ are handed on
        // before the switch below looks at the code.
        if (readRet < 0) break;
        // A read can succeed without giving a buffer, so taken counts messages, not calls.
        if (b != nullptr) readBatch_[taken++] = *b;
        // The remaining slots bound the second call: after one message it may fill at most 63 of
        // the 64. If the packed message holds more, the inner loop stops at 64 and the next round
        // takes the rest, once these have been handled.
        if (readRet > 0 && taken < kReadBatch && lynxReadHoldsPacked(channel) != 0) {
          // The rest of the packed message, under one hold of the channel's
          // lock.
          taken += size_t(lynxReadPackedEntries(channel, readBatch_ + taken,
                                                int(kReadBatch - taken), &readRet, &error_));
          if (readRet < 0) break;
        }
      } while (readRet > 0 && taken < kReadBatch && lynxReadHoldsPacked(channel) != 0);
      // Sampled while the lock is still held, so that the count belongs to the same channel state
      // as the entries just read.
      closes = channelCloses_;
    }
    if (readRet >= 0 || taken > 0) receivedSinceLastCheck_ = true;
    bool good = true;
    if (!handOnReadBatch(channel, taken, closes, good)) return false;
    // A malformed message ends the pass; the messages taken with it were
    // handled all the same.
    if (!good) return false;
    // A positive value starts another round; zero ends the outer loop and returns true.
    if (readRet >= 0) continue;
    switch (readRet) {
      // This code ends the pass normally. It doesn't count as something received, unless messages
      // were taken before it in the same round.
      case -11:
        return true;
      // Counts as received although no message came with it, so the receive check sees a live
      // peer.
      case -13:
        receivedSinceLastCheck_ = true;
        return true;
      // The registration is moved from the recorded descriptor to the one the channel holds now.
      // The old one has to be dropped first, while registeredSocket_ still names it.
      case -14: {
        receivedSinceLastCheck_ = true;
        Guard<Mutex> g(lock_);
        dropSocket(registeredSocket_);
        registerSocket(_pLynxChannel->socket);
        return true;
      }
      case -1:
        log(kReadFailedId, 3, name_.c_str(), error_.text,
            std::to_string(error_.systemError).c_str());
        doDisconnect(true);
        return false;
      case -12:
        __QMX_ProblemReport("QMX Internal failure",
                            "lynxRead() returned unexpected LYNX_RET_READ_IN_PROGRESS",
                            "LYNX_Adapter/Impl/LYNX_WRAPChannelConnection", 619, 1, 1, 0, nullptr);
      case -1014:
        __QMX_ProblemReport("QMX Internal failure",
                            "lynxRead() returned unexpected LYNX_RET_INIT_NOT_INITIALIZED",
                            "LYNX_Adapter/Impl/LYNX_WRAPChannelConnection", 616, 1, 1, 0, nullptr);
      default:
        // Any other failure of the transport closes the channel rather than
        // the process: the value comes from below us, not from our logic.
        log(kReadFailedId, 3, name_.c_str(), error_.text,
            std::to_string(error_.systemError).c_str());
        doDisconnect(true);
        return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Writing

bool LYNX_WRAPChannelConnection::needReencodeLynxMsg(const XnlMsg* msg) {
  const int chMajor = _pLynxChannel->majorVersion;
  const int chMinor = _pLynxChannel->minorVersion;
  if (msg->msgBase.xnlMajorVer == chMajor && msg->msgBase.xnlMinorVer == chMinor) return false;
  bool reencode = msg->msgBase.dataFormat != 0;
  if (!reencode) {
    const XnlKey* key = nullptr;
    switch (msg->msgBase.mClass) {
      case LYNX_MC_REQUEST:
        key = &msg->requestMsg.requestKey;
        break;
      case LYNX_MC_REFRESH:
        key = &msg->refreshMsg.refreshKey;
        break;
      case LYNX_MC_STATUS:
        key = &msg->statusMsg.statusKey;
        break;
      case LYNX_MC_UPDATE:
        key = &msg->updateMsg.updateKey;
        break;
      case LYNX_MC_GENERIC:
        key = &msg->genericMsg.genericKey;
        break;
      default:
        break;
    }
    reencode = key != nullptr && (key->flags & LYNX_KEY_HAS_OPAQUE) != 0;
  }
  if (!reencode) return false;
  // Login messages use up the count too, though they are not logged.
  const uint8_t before = versionWarnings_++;
  if (before < 3 && msg->msgBase.mType != XNL_MT_LOGIN) {
    char text[128];
    snprintf(text, sizeof text, "Msg version: %d.%d, Channel version: %d.%d",
             msg->msgBase.xnlMajorVer, msg->msgBase.xnlMinorVer, chMajor, chMinor);
    log(kReencodeId, 2, name_.c_str(), text);
  }
  return true;
}

bool LYNX_WRAPChannelConnection::writeToLYNX(XnlMsg* msg, QMX_String* error) {
  // The 100 bytes are headroom over the transport's estimate. This padded size is the one compared
  // with the fragment size and the room in the pack buffer.
  const unsigned size = static_cast<unsigned>(lynxSizeOfMsg(msg, LYNX_COPY_ALL)) + 100;
  QMX_String scratch;
  QMX_String& err = error != nullptr ? *error : scratch;
  const unsigned char domain = msg->msgBase.mType;
  if (!settings_.messagePacking) {
    // The lock is held from taking the buffer until the write is done, so the channel can't be
    // closed between the two and writers can't interleave.
    Guard<Mutex> g(lock_);
    if (_pLynxChannel == nullptr) return false;
    CallError e;
    XnlBuffer* buffer = getLYNXBuffer(e, size, 0);
    if (buffer == nullptr) {
      err =
          "Attempt to get lynx buffer failed! Please check log for details. Client session could "
          "have already disconnected.";
      return false;
    }
    return processWriteMessageBuffer(msg, buffer, true, err);
  }
  // With a maximum fragment of 6000, a message estimated at 5899 bytes gives size 5999 and is
  // packed; one of 5900 gives 6000 and goes out alone.
  const bool packable = domain != XNL_MT_LOGIN && domain != XNL_MT_SOURCE &&
                        size < static_cast<unsigned>(maxFragmentSize_);
  if (packable) {
    Guard<Mutex> g(lock_);
    if (_pLynxChannel == nullptr) return false;
    CallError e;
    if (packBuffer_ == nullptr) {
      XnlBuffer* b = setupLynxOUTPUTBuffer(e, false, size);
      if (b == nullptr) {
        err = textA(e).c_str();
        return false;
      }
      packBuffer_ = b;
    }
    // The length of a pack buffer is the room left in it, not the data it holds. With 800 left and
    // a size of 1000, the buffer is sent and a fresh one of the maximum fragment size is taken.
    // The write clears packBuffer_, so if no new buffer can be had, the next message starts again
    // from the null case above.
    if (packBuffer_->length < size) {
      if (!lynxWriteBuffer(domain, packBuffer_)) {
        err = kPublishFailed;
        return false;
      }
      XnlBuffer* b = getLYNXBuffer(e, static_cast<unsigned>(maxFragmentSize_), 1);
      if (b == nullptr) {
        err = textB(e).c_str();
        return false;
      }
      packBuffer_ = b;
    }
    return processWriteMessageBuffer(msg, packBuffer_, false, err);
  }
  if (size >= static_cast<unsigned>(maxFragmentSize_)) largeMessageSeen_ = true;
  Guard<Mutex> g(lock_);
  if (_pLynxChannel == nullptr) return false;
  CallError e;
  XnlBuffer* buffer = nullptr;
  if (packBuffer_ == nullptr) {
    buffer = setupLynxOUTPUTBuffer(e, true, size);
    if (buffer == nullptr) {
      err = textA(e).c_str();
      return false;
    }
  } else {
    // A null buffer means "send whatever is packed". This has to come before the single message,
    // or that message would overtake those packed earlier.
    if (!lynxWriteBuffer(domain, nullptr)) {
      err = kPublishFailed;
      return false;
    }
    buffer = getLYNXBuffer(e, size, 0);
    if (buffer == nullptr) {
      err = textB(e).c_str();
      return false;
    }
  }
  return processWriteMessageBuffer(msg, buffer, true, err);
}

// A buffer of one message that was not sent goes back to the transport; a
// pack buffer stays pending with what was packed into it before.
void LYNX_WRAPChannelConnection::releaseUnsent(XnlBuffer* buffer, bool single) {
  if (!single) return;
  CallError e;
  lynxReleaseBuffer(buffer, &e);
}

// The lock must be held and the channel must exist. writeNow also says who owns the buffer: true
// is a buffer of one message, written here or released if encoding fails; false is the shared pack
// buffer, which is only added to.
bool LYNX_WRAPChannelConnection::processWriteMessageBuffer(XnlMsg* msg, XnlBuffer* buffer,
                                                           bool writeNow, QMX_String& error) {
  if (tracing() && trace_) trace_->trace(msg, g_CommentOutgoingMsg);
  XnlEncIterator iter{};
  iter.majorVersion = static_cast<uint8_t>(_pLynxChannel->majorVersion);
  iter.minorVersion = static_cast<uint8_t>(_pLynxChannel->minorVersion);
  uint32_t encoded = 0;
  if (needReencodeLynxMsg(msg)) {
    if (lynxReEncodeMsg(buffer, &iter, msg) < 0) {
      error = "Attempt at re-encoding lynx msg failed.";
      releaseUnsent(buffer, writeNow);
      return false;
    }
    // Re-encoding leaves the result's size in the buffer's own length, while plain encoding below
    // is measured by how far the iterator moved from the start of the data.
    encoded = buffer->length;
    if (tracing() && trace_) {
      XnlMsg again{};
      again.msgBase.xnlMajorVer = iter.majorVersion;
      again.msgBase.xnlMinorVer = iter.minorVersion;
      if (lynxDecodeMsg(&again, buffer) < 0) {
        error = "Received message with Invalid Type Or Invalid content.";
        releaseUnsent(buffer, writeNow);
        return false;
      }
      trace_->trace(&again, g_CommentReencodeMsg);
    }
  } else {
    if (lynxEncodeMsg(buffer, &iter, msg) < 0) {
      error = "Attempt to encode lynx msg failed.";
      releaseUnsent(buffer, writeNow);
      return false;
    }
    encoded = static_cast<uint32_t>(iter.curPos - buffer->data);
  }
  buffer->length = encoded;
  if (writeNow) {
    if (!lynxWriteBuffer(msg->msgBase.mType, buffer)) {
      error = "Write to LYNX transport layer failed. Check log for details.";
      return false;
    }
    return true;
  }
  // The timer belongs to the notifier's thread, so a writer asks for it with one byte through the
  // pipe. pipeArmed_ keeps at most one byte outstanding until the handler has read it. The handler
  // needs the same lock, so it can't start the timer before this message is packed.
  if (!packTimerRunning_ && pipeArmed_ && packPipe_) {
    packPipe_->write("0", 1);
    pipeArmed_ = false;
  }
  CallError e;
  // The call closes off the message just encoded and returns the buffer for the next one, which
  // may be a different pointer. The old one must not be used again.
  packBuffer_ = lynxPackBuffer(_pLynxChannel, buffer, &e);
  if (packBuffer_ == nullptr) {
    error = "Message Packing failed.";
    return false;
  }
  return true;
}

// Tries in turn a plain request, a flush that may free buffers, and a larger guaranteed count, and
// asks for the channel to be closed when all three fail. The lock must be held.
XnlBuffer* LYNX_WRAPChannelConnection::getLYNXBuffer(LynxError& error, unsigned size,
                                                     unsigned char packed) {
  if (settings_.checkOutputBufferThreshold) {
    // Only a warning: with 50 buffers at most, a threshold of 10 and 41 in use, 9 remain and it is
    // logged, but the request goes ahead. A negative usage is a failed query and is ignored.
    int used = lynxBufferUsage(_pLynxChannel, &error);
    if (used >= 0 && settings_.maxOutputBuffers - used < settings_.outputBufferThreshold) {
      log(kThresholdId, 2, name_.c_str(), error.text);
    }
  }
  XnlBuffer* b = lynxGetBuffer(_pLynxChannel, size, packed, &error);
  if (b != nullptr) return b;
  lynxFlush(_pLynxChannel, &error);
  b = lynxGetBuffer(_pLynxChannel, size, packed, &error);
  if (b != nullptr) return b;
  // Each shortage that gets this far raises the count by a further 400, for example from 100 to
  // 500. The new value is kept only if the transport accepted it.
  int32_t count = guaranteedOutputBuffers_ + 400;
  if (lynxIoctl(_pLynxChannel, LYNX_IOCTL_GUARANTEED_OUTPUT_BUFFERS, &count, &error) >= 0) {
    guaranteedOutputBuffers_ = count;
    b = lynxGetBuffer(_pLynxChannel, size, packed, &error);
    log(kGuaranteedRaisedId, 2, name_.c_str(), "guaranteed", std::to_string(count).c_str());
    if (b != nullptr) return b;
  }
  // The report and the close request are made once; later shortages just return null.
  if (outOfBuffersReported_) return nullptr;
  outOfBuffersReported_ = true;
  log(kNoBufferId, 3, name_.c_str(), error.text);
  // A writer may be on any thread here, so the close is left to the next writable event, for which
  // the socket has to be registered.
  disconnectWhenWritable_ = true;
  deferredNotify_ = true;
  registerWriteLocked();
  return nullptr;
}

XnlBuffer* LYNX_WRAPChannelConnection::setupLynxOUTPUTBuffer(LynxError& error, bool single,
                                                             unsigned size) {
  // A pack buffer ignores the message's size and takes the maximum fragment size, so that later
  // messages fit too.
  if (!single) return getLYNXBuffer(error, static_cast<unsigned>(maxFragmentSize_), 1);
  return getLYNXBuffer(error, size, 0);
}

bool LYNX_WRAPChannelConnection::lynxWriteBuffer(unsigned char domain, XnlBuffer* buffer) {
  if (buffer != nullptr) {
    if (LYNX_HookFunc h = connectionWriteHook()) h(buffer->data, int(buffer->length));
  }
  // With packing on, a pending pack buffer replaces the argument. A caller with a single message
  // must therefore have sent the pending one first, as writeToLYNX does.
  if (settings_.messagePacking) {
    if (packBuffer_ != nullptr) {
      buffer = packBuffer_;
      // Forgotten before the write, so that no later message is packed into a buffer already given
      // to the transport.
      packBuffer_ = nullptr;
      // Until now the length was the room left. Zero says that no further message follows those
      // already packed.
      buffer->length = 0;
    } else if (buffer == nullptr) {
      return true;
    }
    // A running pack timer is left to expire: it sends what is packed by
    // then, or nothing. Stopping it here would cost the notifier's thread a
    // wake-up for every full buffer of a streaming writer, and a start again
    // for the next message packed.
  }
  // Having nothing to send counts as success.
  if (buffer == nullptr || _pLynxChannel == nullptr) return true;
  uint32_t written = 0;
  uint32_t uncompressed = 0;
  CallError e;
  int r = lynxWrite(_pLynxChannel, buffer, 0, 0, &written, &uncompressed, flushOnNextWrite_, &e);
  int repeats = 0;
  // The same buffer is offered again while the transport returns this code. With a limit of 2,
  // three repeats follow the first call before the write is given up and the close is requested.
  while (r == -12) {
    if (repeats > settings_.fragmentationRetryMax) {
      disconnectWhenWritable_ = true;
      registerWriteLocked();
      log(kWriteFailedId, 3, "Exceeded write attempts for fragmented message.");
      return false;
    }
    ++repeats;
    r = lynxWrite(_pLynxChannel, buffer, 0, 0, &written, &uncompressed, flushOnNextWrite_, &e);
  }
  // The message was accepted but output is still queued, so the writable event has to flush it.
  // The next write then needs no forced flush of its own.
  if (r > 0 || r == -11) {
    registerWriteLocked();
    flushOnNextWrite_ = false;
    if (settings_.logFlushing && !flushingLogged_ && domain != XNL_MT_DICTIONARY) {
      log(kFlushingId, 1, name_.c_str());
      flushingLogged_ = true;
    }
  } else if (r == 0) {
    if (settings_.forceFlushOnWrite) flushOnNextWrite_ = true;
  } else {
    disconnectWhenWritable_ = true;
    registerWriteLocked();
    std::string text = std::string("(Internal debug info: ") + e.text +
                       ", errno: " + std::to_string(e.systemError);
    log(kWriteFailedId, 3, text.c_str());
    return false;
  }
  // Set for queued output as well as for output already sent, but not for a failed write.
  sentSinceLastTick_ = true;
  return true;
}

// ---------------------------------------------------------------------------
// Flushing and the pack timer

void LYNX_WRAPChannelConnection::flushLynxBuffer() {
  // A limit of 0 means no limit. The count grows with each flush that leaves output behind and
  // returns to 0 when everything is out. With a limit of 3, four such flushes in a row bring it to
  // 4, and the fifth call closes the channel.
  if (flushRetryCount_ > settings_.flushRetryMax && settings_.flushRetryMax != 0) {
    log(kFlushRetriesId, 3, name_.c_str(), std::to_string(settings_.flushRetryMax).c_str());
    doDisconnect(true);
    return;
  }
  CallError e;
  int r;
  {
    Guard<Mutex> g(lock_);
    if (_pLynxChannel == nullptr) return;
    r = lynxFlush(_pLynxChannel, &e);
    // Output remains, so the write registration is kept and the next writable event continues from
    // here.
    if (r > 0) {
      if (settings_.flushRetryMax != 0) ++flushRetryCount_;
      flushOnNextWrite_ = false;
      return;
    }
    // A close asked for meanwhile keeps the write registration: it is
    // carried out at the next writable event.
    if (!disconnectWhenWritable_.load()) dropWriteLocked();
    if (r == 0 && settings_.forceFlushOnWrite) flushOnNextWrite_ = true;
  }
  if (r == 0) {
    flushRetryCount_ = 0;
    if (settings_.logFlushing && flushingLogged_ && !flushedLogged_) {
      log(kFlushedId, 1, name_.c_str());
      flushedLogged_ = true;
    }
    return;
  }
  log(kFlushFailedId, 3, name_.c_str(), e.text, std::to_string(e.systemError).c_str());
  doDisconnect(true);
}

void LYNX_ChannelMsgPackTimer::processTimerEvent() {
  Guard<Mutex> g(owner_.lock_);
  // Cleared under the lock together with the send, so that the next message packed finds no timer
  // running and asks for one.
  owner_.packTimerRunning_ = false;
  // Sends the pack buffer, or does nothing if a full buffer went out meanwhile and none has been
  // started since. The result needs no check here, because a failed write has already requested
  // the close.
  owner_.lynxWriteBuffer(0, nullptr);
}

void LYNX_ChannelMsgPackTimerHandler::processIORead(int) {
  LYNX_WRAPChannelConnection& w = owner_;
  Guard<Mutex> g(w.lock_);
  if (!w.packTimer_) return;
  // Tested again here because the state may have changed between the writer's request and this
  // callback. A timer already running keeps its expiry, so messages packed earlier don't wait
  // longer.
  if (!w.packTimerRunning_) {
    w.packTimer_->activate();
    w.packTimerRunning_ = true;
  }
  // Reading the one byte stops the pipe from showing readable, and arming it lets a writer make
  // the next request.
  if (!w.pipeArmed_ && w.packPipe_) {
    char c;
    w.packPipe_->read(&c, 1);
    w.pipeArmed_ = true;
  }
}

}  // namespace sessionLayer
}  // namespace qmx
