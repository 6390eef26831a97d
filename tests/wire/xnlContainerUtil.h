// Helpers of the container tests: a golden encoding procedure run with exactly
// enough room and with one byte less, every prefix of a golden encoding walked
// (each must give -18 and read nothing past the end), and deterministic bit
// flips walked for crashes.
#pragma once

#include <functional>

#include "../../fuzz/xnl_fuzz_walk.h"
#include "xnlTestUtil.h"

namespace xnltest {

// Encodes into `buf` with `it`; returns 0 or the first failure (after which
// the procedure has completed the container with failure).
using EncodeFn = std::function<int(XnlBuffer* buf, XnlEncIterator* it)>;

// The procedure gives exactly `want` in a buffer of `room` bytes (default: the
// size of `want`; more where an encoder asks for its type's largest form),
// refuses with a failure in one byte less without writing past the room, and
// leaves the abandoned encoding at the buffer's start.
inline void expectGolden(const EncodeFn& fn, const Bytes& want, size_t room = 0) {
  if (room == 0) room = want.size();
  {
    Out out(room);
    XnlEncIterator it{};
    ASSERT_EQ(fn(&out.buf, &it), 0);
    EXPECT_EQ(hex(out.upTo(it.curPos)), hex(want));
    EXPECT_TRUE(out.canaryIntact());
  }
  if (room > 0) {
    Out out(room - 1);
    XnlEncIterator it{};
    int rc = fn(&out.buf, &it);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(it.curPos, out.buf.data);
    EXPECT_TRUE(out.canaryIntact());
  }
}

using WalkFn = std::function<int(const XnlBuffer* in)>;

inline WalkFn walkAs(uint8_t format) {
  return [format](const XnlBuffer* in) {
    xnlwalk::Result r;
    xnlwalk::walkContainer(format, in, 0, &r);
    return r.first;
  };
}

// Every proper prefix gives -18; the whole decodes without failure; flipped
// bits never make a decoder read outside the input.
inline void expectDecodesAndRefusesPrefixes(const WalkFn& walk, const Bytes& bytes,
                                            size_t firstPrefix = 0) {
  {
    Exact in(bytes);
    EXPECT_EQ(walk(&in.buf), 0);
  }
  for (size_t n = firstPrefix; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    Exact in(bytes.data(), n);
    EXPECT_EQ(walk(&in.buf), LYNX_RET_INCOMPLETE_DATA);
  }
  for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
    Bytes b = bytes;
    b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    Exact in(b);
    walk(&in.buf);
  }
}

}  // namespace xnltest
