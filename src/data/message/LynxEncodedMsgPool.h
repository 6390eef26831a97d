// LynxEncodedMsgPool: encoded message wrappers recycled by the size of their
// copy block (see VariableBufferPool). A wrapper whose block grew while in
// use goes back to the first class it fits; one grown beyond every class is
// destroyed. Nothing in the toolkit fills one; it is there for callers that
// copy many messages of known sizes.
#pragma once

#include "data/message/LynxEncodedMsg.h"
#include "foundation/Support/OS/VariableBufferPool.h"

namespace qmx {
namespace message {

struct LynxEncodedMsgBlockSize {
  int operator()(const LynxEncodedMsg& wrapper) const { return wrapper.getCopyBufferSize(); }
};

class LynxEncodedMsgPool
    : public support::VariableBufferPool<LynxEncodedMsg, LynxEncodedMsgBlockSize> {
 public:
  // Initial size outside 1 to 100000 becomes 10; increment outside 10 to
  // 100000 becomes 100; then init() (once).
  void initMsgPool(const int* sizes, unsigned count, int initialSize, int increment) {
    if (initialSize < 1 || initialSize > 100000) initialSize = 10;
    if (increment < 10 || increment > 100000) increment = 100;
    init(sizes, count, static_cast<unsigned long>(initialSize),
         static_cast<unsigned long>(increment));
  }
};

}  // namespace message
}  // namespace qmx
