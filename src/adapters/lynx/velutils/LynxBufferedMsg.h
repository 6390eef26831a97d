// One wire message kept for later: a deep copy of a decoded message (key,
// attributes, extended header, permission data and payload) in a buffer the
// object owns. Aggregated request entries keep the updates of a stream that
// arrive while their clients wait for the solicited refresh, and hand them
// on after it (when the connection reports a buffer depth above 0).
//
// Buffered messages come from the watch list's pool of size classes
// (LynxBufferedMsgPool): a message taken from a class keeps its buffer, and
// setLynxMsg() allocates only when a message does not fit it, so replaying
// a stream of small updates allocates nothing once the pool is warm. The
// link strings a message on the pool's free list or on one entry's replay
// list, never both.
//
// Threads: owned by one list or one entry at a time; no lock of its own.
#pragma once

#include <cstdint>

#include "foundation/Support/OS/VariableBufferPool.h"
#include "foundation/Util/Struct/KVTLink.h"
#include "foundation/Util/Struct/KVTSLinkList.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace sessionLayer {

class LynxBufferedMsg : public KVTSLink0 {
 public:
  // Copy mask: every part of the message.
  static constexpr uint32_t kCopyMask = 4095;

  // A buffer of exactly `size` bytes (none for 0 or less), no message yet.
  explicit LynxBufferedMsg(int size = 0);
  ~LynxBufferedMsg();
  LynxBufferedMsg(const LynxBufferedMsg&) = delete;
  LynxBufferedMsg& operator=(const LynxBufferedMsg&) = delete;

  static LynxBufferedMsg* create(int size) { return new LynxBufferedMsg(size); }
  // A new buffered message holding a copy of `msg`; null when `msg` cannot
  // be copied (a class outside 1-7) or memory runs out.
  static LynxBufferedMsg* create(const XnlMsg* msg);

  // Keeps a copy of `msg`, in the buffer when it fits (a larger buffer stays
  // in use), else in a new buffer of the size needed. `size`: the bytes the
  // copy needs (0: computed here). False, with no message kept, when the
  // message cannot be copied or memory runs out.
  bool setLynxMsg(const XnlMsg* msg, unsigned size = 0);
  // Frees the buffer and deletes the object.
  void destroy() { delete this; }

  // The copy; null until a message is set.
  XnlMsg* getLynxMsg() const { return msg_; }
  int capacity() const { return capacity_; }
  // The ordering number that came with the message (0: none).
  uint32_t received() const { return received_; }
  void setReceived(uint32_t n) { received_ = n; }
  bool isFinal() const { return final_ != 0; }
  void setFinal(bool f) { final_ = f ? 1 : 0; }

 private:
  XnlMsg* msg_ = nullptr;
  char* buffer_ = nullptr;
  uint32_t received_ = 0;
  int capacity_ = 0;
  uint8_t final_ = 0;
};

struct LynxBufferedMsgCapacity {
  int operator()(const LynxBufferedMsg& m) const { return m.capacity(); }
};

// Buffered messages recycled by buffer size. getMessage(size) gives one of
// the smallest class of at least `size` bytes, or an unpooled one of exactly
// `size` bytes; returnMessage() puts it back into the class its buffer fits
// (destroying one too large for every class).
using LynxBufferedMsgPool = support::VariableBufferPool<LynxBufferedMsg, LynxBufferedMsgCapacity>;

// A request entry's replay list.
using LynxBufferedMsgList = KVTSLinkList<LynxBufferedMsg, KVTSLink0>;

}  // namespace sessionLayer
}  // namespace qmx
