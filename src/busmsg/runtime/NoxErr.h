// Outcome of a bus-runtime operation: an error class and a code within it.
// Code 0 of every class means no error ("None").
#pragma once

#include <cstdint>
#include <cstdio>

namespace qmx {
namespace nox {

enum NoxErr_class {
  NOX_ERR_CLASS_SESSION = 0,   // bus session and daemon
  NOX_ERR_CLASS_EVM = 1,       // event manager
  NOX_ERR_CLASS_FAULT = 2,     // fault tolerance
  NOX_ERR_CLASS_MSG = 3,       // message library
  NOX_ERR_CLASS_LOG = 4,       // line logger
  NOX_ERR_CLASS_CACHE = 5,     // data cache
  NOX_ERR_CLASS_VANTOR = 6,    // monitoring agent
  NOX_ERR_CLASS_ET = 7,        // entitlement
  NOX_ERR_CLASS_SOCK = 8,      // concentrator socket
  NOX_ERR_CLASS_LUME3 = 9,     // LUME3 subscription protocol
  NOX_ERR_CLASS_COMPRESS = 10  // compression
};

enum NoxMsg_error {
  NoxMsg_OK = 0,
  NoxMsg_BadArgument = 1,
  NoxMsg_NotNoxMsg = 2,
  NoxMsg_BadVersion = 3,
  NoxMsg_StaticMessage = 4,
  NoxMsg_FixedSize = 5,
  NoxMsg_NoMemory = 6,
  NoxMsg_FileUnreadable = 7,
  NoxMsg_FileSyntax = 8,
  NoxMsg_NotFound = 9,
  NoxMsg_ApplyCallback = 10,
  NoxMsg_FirstNext = 11,
  NoxMsg_NullName = 12,
  NoxMsg_DictLoaded = 13,
  NoxMsg_ViewLimit = 14,
  NoxMsg_BufferProtocol = 15,
  NoxMsg_BufferData = 16,
  NoxMsg_Nuvis = 17
};

enum NoxLog_error {
  NoxLog_OK = 0,
  NoxLog_BadArgument = 1,
  NoxLog_BackupFailed = 2,
  NoxLog_OpenFailed = 3,
  NoxLog_WriteFailed = 4,
  NoxLog_ReopenFailed = 5
};

enum NoxCompress_error {
  NoxCompress_OK = 0,
  NoxCompress_BadArgument = 1,
  NoxCompress_NoMemory = 2,
  NoxCompress_DestTooSmall = 3,
  NoxCompress_BadFormat = 4,
  NoxCompress_Unknown = 5
};

class NoxErr {
 public:
  NoxErr() = default;
  NoxErr(int32_t errClass, int32_t errCode) : errClass(errClass), errCode(errCode) {}

  bool ok() const { return errCode == 0; }
  bool operator==(const NoxErr& o) const { return errClass == o.errClass && errCode == o.errCode; }
  bool operator!=(const NoxErr& o) const { return !(*this == o); }

  // Returns the text of the pair (a constant string). With a buffer and a
  // length above 0, also copies at most length - 1 characters into `buf`
  // and terminates it.
  const char* Print(char* buf, int length) const;
  // Writes the text and a newline to `fp`; returns the text.
  const char* Print(FILE* fp) const;

  // Text of a code within one class, or null when the code has none.
  static const char* NoxSessionText(int code);
  static const char* NoxEvmText(int code);
  static const char* NoxFaultText(int code);
  static const char* NoxMsgText(int code);
  static const char* NoxLogText(int code);
  static const char* NoxCacheText(int code);
  static const char* NoxVantorText(int code);
  static const char* NoxEtText(int code);
  static const char* NoxSockText(int code);
  static const char* NoxLume3Text(int code);
  static const char* NoxCompressText(int code);

  static constexpr const char* kMissingText =
      "NoxErr::Print(): Missing error_code -> string conversion";

  int32_t errClass = 0;
  int32_t errCode = 0;
};

}  // namespace nox
}  // namespace qmx
