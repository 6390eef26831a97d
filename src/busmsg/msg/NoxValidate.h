// Checking of received buffers before they are decoded.
//
// Every finding leaves a checker through a ValidateReporter: structural
// faults as Error (the check stops with code 15), value faults as Warning
// (the check goes on while the reporter answers 0, and ends with code 16;
// a non-zero answer stops it with code 15). Results are NoxErr pairs of the
// message class: 0 passed, 16 ("data") warnings only, 15 ("protocol").
//
// Levels: 0 no checking; 1 structure (every length, count and nesting bound
// against the buffer's end); 2 structure and value sizes; 3 as 2, plus the
// content checks of Tline records.
//
// The checkers are reentrant: they use only the caller's buffer, local
// storage and the reporter, and never change the buffer.
#pragma once

#include <cstdint>

#include "busmsg/runtime/NoxErr.h"

namespace qmx {
namespace nox {

// Fail-safe validation level, 0 (none) to 3.
typedef int32_t NoxMsg_validate_level;

constexpr NoxMsg_validate_level NOXMSG_VALIDATE_NONE = 0;
constexpr NoxMsg_validate_level NOXMSG_VALIDATE_STRUCTURE = 1;
constexpr NoxMsg_validate_level NOXMSG_VALIDATE_DATA = 2;
constexpr NoxMsg_validate_level NOXMSG_VALIDATE_CONTENT = 3;

// Where a finding is: the element's offset from the buffer's start, the
// body size the buffer's header declares (0 until read) and the buffer size
// the checker was given.
class ValidateDetail {
 public:
  ValidateDetail(uint32_t offset = 0, uint32_t msgSize = 0, uint32_t bufferSize = 0)
      : offset(offset), msgSize(msgSize), bufferSize(bufferSize) {}
  ~ValidateDetail() = default;
  void SetValue(uint32_t off, uint32_t msg, uint32_t buffer) {
    offset = off;
    msgSize = msg;
    bufferSize = buffer;
  }

  uint32_t offset;
  uint32_t msgSize;
  uint32_t bufferSize;
};

// The base reporter prints every finding through NoxOutput.Out:
//   "Info: <text>\n" / "Warning: <text>\n" / "Error: <text>\n", then with a
//   detail its three lines, then an empty line. Warning answers 0.
class ValidateReporter {
 public:
  virtual ~ValidateReporter() = default;
  virtual void Info(const char* text, const ValidateDetail* detail);
  // 0 lets the checker go on; any other value stops it.
  virtual uint8_t Warning(const char* text, const ValidateDetail* detail);
  virtual void Error(const char* text, const ValidateDetail* detail);
};

// The three detail lines (when the detail is not null) and an empty line.
void PrintValidateDetail(const ValidateDetail* detail);

// Native message buffer of `size` bytes.
NoxErr ValidateNoxMsgBuffer(char* buffer, uint32_t size, NoxMsg_validate_level level,
                            ValidateReporter* reporter, ValidateDetail* detail);
// One native value: position (may be null: a string's length is then not
// checked), field type and size.
NoxErr ValidateNoxMsgData(unsigned char* value, unsigned char type, uint32_t size,
                          ValidateReporter* reporter, ValidateDetail* detail);

}  // namespace nox
}  // namespace qmx
