// Fuzzes the text parsers of the wire codec: dates, times, date-times, the
// numeric date-time form and numeric texts to reals and floating point, over
// texts that are not zero-terminated (exact copies), then formats what they
// produced.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "wire/Data/xnl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> copy(data, data + size);
  XnlBuffer in{static_cast<uint32_t>(copy.size()), copy.empty() ? nullptr : copy.data()};
  char out[64];
  XnlDateTime dt{};
  lynxDateStringToDate(&dt.date, &in);
  lynxTimeStringToTime(&dt.time, &in);
  lynxDateTimeStringToDateTime(&dt, &in);
  XnlBuffer t{sizeof out, out};
  lynxDateTimeToString(&t, LYNX_DT_DATETIME, &dt);
  if (!copy.empty()) xnl_stodatetime_size(&dt, copy.data(), copy.data() + copy.size());
  if (xnlDateTimetos(out, sizeof out, &dt) == nullptr) abort();
  XnlReal32 r32{};
  XnlReal r64{};
  float f;
  double d;
  if (lynxNumericStringToReal32(&r32, &in) == 0) {
    XnlBuffer rt{sizeof out, out};
    lynxReal32ToString(&rt, &r32);
  }
  if (lynxNumericStringToReal64(&r64, &in) == 0) {
    XnlBuffer rt{sizeof out, out};
    lynxReal64ToString(&rt, &r64);
    lynxRealToDouble(&d, r64);
  }
  lynxNumericStringToFloat(&f, &in);
  lynxNumericStringToDouble(&d, &in);
  return 0;
}
