/*
 * Keeps a deep copy of a wire message in a malloc'd buffer, reused for later messages while it is
 * large enough.
 */
#include "adapters/lynx/velutils/LynxBufferedMsg.h"

#include <cstdlib>

namespace qmx {
namespace sessionLayer {

LynxBufferedMsg::LynxBufferedMsg(int size) {
  if (size > 0) {
    buffer_ = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
    if (buffer_ != nullptr) capacity_ = size;
  }
}

LynxBufferedMsg::~LynxBufferedMsg() {
  std::free(buffer_);
  buffer_ = nullptr;
  msg_ = nullptr;
  received_ = 0;
  capacity_ = 0;
  final_ = 0;
}

LynxBufferedMsg* LynxBufferedMsg::create(const XnlMsg* msg) {
  auto* b = new LynxBufferedMsg(0);
  if (!b->setLynxMsg(msg)) {
    delete b;
    return nullptr;
  }
  return b;
}

bool LynxBufferedMsg::setLynxMsg(const XnlMsg* msg, unsigned size) {
  // Cleared first, since the old copy lies in the buffer about to be overwritten or freed, and
  // each early return must leave no message.
  msg_ = nullptr;
  if (msg == nullptr) return false;
  const int needed = size != 0 ? static_cast<int>(size) : lynxSizeOfMsg(msg, kCopyMask);
  if (needed <= 0) return false;
  // With capacity 256, a need of 100 reuses the buffer and 300 replaces it.
  if (buffer_ == nullptr || capacity_ < needed) {
    std::free(buffer_);
    // If malloc then fails, the null buffer goes with capacity 0 and a later call allocates again.
    capacity_ = 0;
    // malloc's alignment suits the message record the copy starts with.
    buffer_ = static_cast<char*>(std::malloc(static_cast<size_t>(needed)));
    if (buffer_ == nullptr) return false;
    capacity_ = needed;
  }
  XnlBuffer into{static_cast<uint32_t>(capacity_), buffer_};
  msg_ = lynxCopyMsg(msg, kCopyMask, 0, &into);
  return msg_ != nullptr;
}

}  // namespace sessionLayer
}  // namespace qmx
