// Fuzzes the LUME3 message validator with received bytes: the first byte
// chooses the message kind and the level, the rest is validated with its
// length known; findings go to a reporter that prints nothing.
#include <stdint.h>

#include <vector>

#include "bus/lume3/Lume3Validator.h"

using namespace qmx::nox;

namespace {
class Quiet : public ValidateReporter {
 public:
  void Info(const char*, const ValidateDetail*) override {}
  uint8_t Warning(const char*, const ValidateDetail*) override { return 0; }
  void Error(const char*, const ValidateDetail*) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  // Exactly sized, so the sanitizer sees any read past the received bytes.
  std::vector<char> buf(data + 1, data + size);
  buf.shrink_to_fit();
  char* bytes = buf.empty() ? nullptr : buf.data();
  Quiet quiet;
  Lume3Validator v((mode >> 3) % 3, &quiet);
  switch (mode % 6) {
    case 0:
      v.ValidateSubMsg(bytes, buf.size());
      break;
    case 1:
      v.ValidatePubMsg(bytes, buf.size());
      break;
    case 2:
      v.ValidateContribMsg(bytes, buf.size());
      break;
    case 3:
      v.ValidateContribReplyMsg(bytes, buf.size());
      break;
    case 4:
      v.ValidateGroupMsg(bytes, buf.size());
      break;
    default:
      v.ValidateServiceListMsg(bytes, buf.size());
      break;
  }
  return 0;
}
