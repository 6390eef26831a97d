// Drives the bounded byte reader and writer with a script of operations over
// a span of exactly the data's size (its own allocation, so a byte read or
// written outside it is caught). The first byte gives the script's length;
// each script byte picks an operation (low 4 bits) and an argument (high 4
// bits: a width, or an offset or length taken from the data). After every
// step the cursors must stay inside their spans and a failure must stay.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/Plat/ByteCursor.h"

using qmx::support::ByteReader;
using qmx::support::ByteWriter;

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  size_t ops = data[0] < size - 1 ? data[0] : size - 1;
  const uint8_t* script = data + 1;
  size_t n = size - 1 - ops;
  uint8_t* span = static_cast<uint8_t*>(malloc(n > 0 ? n : 1));
  if (n > 0) memcpy(span, data + 1 + ops, n);
  uint8_t* out = static_cast<uint8_t*>(malloc(n > 0 ? n : 1));

  ByteReader r(span, n);
  ByteWriter w(out, n);
  bool readFailed = false, writeFailed = false;
  for (size_t i = 0; i < ops; ++i) {
    unsigned op = script[i] & 0x0F, arg = script[i] >> 4;
    uint8_t tmp[16];
    switch (op) {
      case 0:
        w.put8(r.u8());
        break;
      case 1:
        w.putBe16(r.be16());
        break;
      case 2:
        w.putBe32(r.be32());
        break;
      case 3:
        w.putBe64(r.be64());
        break;
      case 4: {
        // A length read from the bytes, as decoders take them.
        size_t len = r.u8();
        const uint8_t* b = r.bytes(len);
        if (b != nullptr) w.putBytes(b, len);
        break;
      }
      case 5:
        r.skip(arg);
        break;
      case 6:
        r.seek(static_cast<size_t>(r.be16()));
        break;
      case 7:
        if (r.copy(tmp, arg)) w.putBytes(tmp, arg);
        break;
      case 8:
        w.patch8(arg, static_cast<uint8_t>(i));
        break;
      case 9:
        w.patchBe16(arg, static_cast<uint16_t>(i));
        break;
      case 10:
        w.patchBe32(arg, static_cast<uint32_t>(i));
        break;
      case 11: {
        uint8_t* t = w.take(arg);
        if (t != nullptr) memset(t, 0xA5, arg);
        break;
      }
      case 12:
        if (r.has(arg)) check(r.need(arg));
        break;
      case 13:
        w.reset();
        writeFailed = false;
        break;
      default:
        r.u8();
        break;
    }
    check(r.pos() <= r.size() && w.pos() <= w.capacity());
    check(r.left() == (r.ok() ? r.size() - r.pos() : 0));
    check(!readFailed || !r.ok());
    check(!writeFailed || !w.ok());
    readFailed = !r.ok();
    writeFailed = !w.ok();
  }
  free(out);
  free(span);
  return 0;
}
