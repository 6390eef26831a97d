// Primitive holder over fuzzed bytes, the way a decoded entry or payload
// reaches it: a type, then wire bytes attached as the translators do. Every
// getter, the text forms and the internal encoders run over them; then the
// same bytes go in as text through setFromString.
//
// Input: byte 0 picks the type, byte 1 the encoded type (low 4 bits) and the
// copy mode (bit 7); the rest is the value.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "common/Exception/InvalidUsageException.h"
#include "data/DataBuffer.h"
#include "data/DataBufferInt.h"
#include "data/DataInt.h"
#include "wire/Data/xnl.h"

using qmx::common::InvalidUsageException;
using qmx::data::DataBuffer;
using qmx::data::DataBufferInt;
using qmx::data::DataInt;

namespace {

const unsigned char kTypes[] = {1,  2,  3,  4,  5,  6,  7,  8,   9,   10,  11,  12,
                                13, 14, 16, 17, 18, 19, 129, 130, 131, 132, 134, 0};

template <class F>
void guarded(F f) {
  try {
    f();
  } catch (const InvalidUsageException&) {
  }
}

void touchEverything(DataBuffer& h) {
  volatile uint64_t sink = 0;
  guarded([&] { sink += static_cast<uint64_t>(h.getInt32()); });
  guarded([&] { sink += h.getUInt32(); });
  guarded([&] { sink += static_cast<uint64_t>(h.getInt64()); });
  guarded([&] { sink += h.getUInt64(); });
  guarded([&] { sink += static_cast<uint64_t>(h.getFloat() != 0); });
  guarded([&] { sink += static_cast<uint64_t>(h.getDouble() != 0); });
  guarded([&] { sink += h.getEnumeration(); });
  guarded([&] { sink += static_cast<uint64_t>(h.getReal32().value); });
  guarded([&] { sink += static_cast<uint64_t>(h.getReal64().value); });
  guarded([&] { sink += h.getDate().year; });
  guarded([&] { sink += h.getTime().millisecond; });
  guarded([&] { sink += h.getDateTime().time.hour; });
  guarded([&] { sink += static_cast<uint64_t>(h.getQualityOfServiceInfo().getCount()); });
  guarded([&] { sink += h.getRespStatus().getStatusText().length(); });
  guarded([&] { sink += h.getAsString().length(); });
  guarded([&] { sink += h.isBlank(); });
  guarded([&] { sink += h.isPartialUpdates(); });
  guarded([&] { sink += static_cast<uint64_t>(h.getBuffer().getSize()); });
  (void)sink;
}

void encodeAll(DataBuffer& h) {
  char out[128];
  XnlBuffer buffer{sizeof out, out};
  XnlEncIterator iter{};
  iter.buffer = &buffer;
  iter.curPos = out;
  iter.endPos = out + sizeof out;
  iter.state = LYNX_ES_SET_DATA;
  iter.majorVersion = 14;
  guarded([&] { DataBufferInt(h).encodeSetPrimitiveData(&iter); });
  for (uint16_t length : {1, 2, 3, 4, 5, 8, 9}) {
    guarded([&] {
      if (!DataBufferInt(h).isArrayItemLengthSufficient(length)) return;
      char bytes[64];
      XnlBuffer arrayOut{sizeof bytes, bytes};
      XnlArray array{};
      array.dataType = h.getDataBufferType();
      array.itemLength = length;
      XnlEncIterator a{};
      a.majorVersion = 14;
      if (lynxEncodeArrayInit(&arrayOut, &array, &a) == 0) {
        DataBufferInt(h).encodeArrayItemWithLength(&a, length);
        lynxEncodeArrayComplete(&a, 1);
      }
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  const unsigned char type = kTypes[data[0] % sizeof kTypes];
  const unsigned char encodedType = data[1] & 0x0F;
  const bool copy = (data[1] & 0x80) != 0;
  std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  DataBuffer h(copy);
  h.setDataBufferType(type);
  DataInt(h).setDecRawBuffer(bytes.empty() ? nullptr : &bytes[0], unsigned(bytes.size()));
  guarded([&] { DataBufferInt(h).setEncodedType(encodedType); });
  touchEverything(h);
  encodeAll(h);

  // A copy of the decoded value, encoded again.
  DataBuffer c(!copy);
  guarded([&] { DataBufferInt(c).copyPrimitiveDataType(h); });
  touchEverything(c);
  encodeAll(c);

  // The same bytes as text of the type.
  DataBuffer t(copy);
  qmx::common::QMX_String text(bytes.data(), static_cast<int>(bytes.size()), true);
  guarded([&] { t.setFromString(text, type, encodedType); });
  touchEverything(t);
  encodeAll(t);
  return 0;
}
