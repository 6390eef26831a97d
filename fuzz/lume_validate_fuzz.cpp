// Checks arbitrary bytes as a native message and as a VOdad at every level.
// The first byte chooses the reporter's answer to warnings.
#include <cstdint>
#include <vector>

#include "busmsg/lume/LumeValidate.h"
#include "busmsg/msg/NoxValidate.h"
#include "lume_fuzz_dict.h"

using namespace qmx::nox;

namespace {

class Quiet : public ValidateReporter {
 public:
  explicit Quiet(uint8_t answer) : answer_(answer) {}
  void Info(const char*, const ValidateDetail*) override {}
  uint8_t Warning(const char*, const ValidateDetail*) override { return answer_; }
  void Error(const char*, const ValidateDetail*) override {}

 private:
  uint8_t answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NoxDataDict& d = lume_fuzz::dictionary();
  if (size < 1) return 0;
  Quiet reporter(data[0] & 1);
  // An exact-size copy of the rest, headed by each format's magic.
  std::vector<char> buf(data + 1, data + size);
  for (NoxMsg_validate_level level = 1; level <= 3; ++level) {
    ValidateDetail detail;
    if (buf.size() >= 4) {
      buf[0] = static_cast<char>(0xCE), buf[1] = 0x13, buf[2] = static_cast<char>(0xAA),
      buf[3] = 0x1F;
    }
    NoxErr r = ValidateNoxMsgBuffer(buf.data(), static_cast<uint32_t>(buf.size()), level, &reporter,
                                    &detail);
    if (r.errCode != 0 && r.errCode != 15 && r.errCode != 16) __builtin_trap();
    if (buf.size() >= 4) buf[0] = buf[1] = buf[2] = 0x11, buf[3] = 0x12;
    r = ValidateVodadBuffer(buf.data(), static_cast<uint32_t>(buf.size()), level, &reporter,
                            &detail, &d);
    if (r.errCode != 0 && r.errCode != 15 && r.errCode != 16) __builtin_trap();
  }
  return 0;
}
