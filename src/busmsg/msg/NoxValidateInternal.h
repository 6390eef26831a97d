// Helpers shared by the buffer checkers of the native and the foreign
// formats: results, the address-space wrap test and the finding reporter.
// Not for callers of the checkers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "busmsg/msg/NoxValidate.h"

namespace qmx {
namespace nox {

namespace NoxMsgP {
namespace validate {

inline NoxErr result(int code) { return NoxErr(NOX_ERR_CLASS_MSG, code); }

// True when `count` bytes from `p` would run past the end of the address
// space.
inline bool wraps(const void* p, uint64_t count) {
  return reinterpret_cast<uintptr_t>(p) + count < reinterpret_cast<uintptr_t>(p);
}

// Formats the finding's text and reports it with the detail set to the
// finding's position.
class Finder {
 public:
  Finder(ValidateReporter* reporter, ValidateDetail* detail, uint32_t bufferSize)
      : reporter_(reporter), detail_(detail ? detail : &local_), bufferSize_(bufferSize) {}

  void setMsgSize(uint32_t size) { msgSize_ = size; }

  NoxErr error(uint32_t offset, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(text_, sizeof text_, format, ap);
    va_end(ap);
    detail_->SetValue(offset, msgSize_, bufferSize_);
    reporter_->Error(text_, detail_);
    return result(NoxMsg_BufferProtocol);
  }
  // Reports a warning; returns the reporter's answer.
  uint8_t warning(uint32_t offset, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(text_, sizeof text_, format, ap);
    va_end(ap);
    detail_->SetValue(offset, msgSize_, bufferSize_);
    return reporter_->Warning(text_, detail_);
  }
  // Sets the detail for a value check done by another function.
  ValidateDetail* at(uint32_t offset) {
    detail_->SetValue(offset, msgSize_, bufferSize_);
    return detail_;
  }
  NoxErr stop(const char* text) {
    reporter_->Error(text, nullptr);
    return result(NoxMsg_BufferProtocol);
  }
  ValidateReporter* reporter() const { return reporter_; }

 private:
  ValidateReporter* reporter_;
  ValidateDetail local_;
  ValidateDetail* detail_;
  uint32_t bufferSize_;
  uint32_t msgSize_ = 0;
  char text_[256];
};

// Reports one value warning: 16 when the reporter lets the check go on,
// else the stop error and 15.
inline NoxErr valueWarning(ValidateReporter* reporter, ValidateDetail* detail, const char* stop,
                           const char* format, ...) __attribute__((format(printf, 4, 5)));
inline NoxErr valueWarning(ValidateReporter* reporter, ValidateDetail* detail, const char* stop,
                           const char* format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (reporter->Warning(text, detail) != 0) {
    reporter->Error(stop, nullptr);
    return result(NoxMsg_BufferProtocol);
  }
  return result(NoxMsg_BufferData);
}

inline bool oneOf(uint32_t v, std::initializer_list<uint32_t> allowed) {
  for (uint32_t a : allowed)
    if (a == v) return true;
  return false;
}

}  // namespace validate
}  // namespace NoxMsgP

}  // namespace nox
}  // namespace qmx
