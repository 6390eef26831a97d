// Lume3Validator: checks a packed LUME3 message of each kind the service
// table sends or receives (subscription requests, publications and renames,
// contributions, contribution replies, group messages, service lists)
// against the kind's field table and, at levels above 0, the values of the
// protocol's code fields.
//
// Every finding is a text handed to a ValidateReporter as information,
// warning or error; every text starts with the message kind's name.
// Validation stops at the first error. The result is a NoxErr of class
// LUME3: 0 valid, 14 valid with warnings, 15 invalid. The validator never
// fails itself and never reads past the length it is given.
//
// A validator belongs to one service table and runs on that table's thread;
// its text buffer is reused by every call.
#pragma once

#include <cstdint>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/msg/NoxValidate.h"
#include "busmsg/runtime/NoxErr.h"

namespace qmx {
namespace nox {

// 0: field tables only; 1 and 2: the code fields' values too, and nested
// data unpacked with the message library's checks at its levels 2 and 3.
typedef int32_t NoxLume3_validate_level;

constexpr uint16_t NOX_LUME3_SUB_MAGIC = 0x5A88;
constexpr uint16_t NOX_LUME3_PUB_MAGIC = 0x5A89;

constexpr int32_t NOX_LUME3_VALID = 0;
constexpr int32_t NOX_LUME3_VALID_WITH_WARNINGS = 14;
constexpr int32_t NOX_LUME3_INVALID = 15;

// The message library level a LUME3 level checks nested data with.
NoxMsg_validate_level MapLume3ToNoxMsgValidateLevel(NoxLume3_validate_level level);

class Lume3Validator {
 public:
  // A level outside 0 to 2 becomes 0. Without a reporter the validator makes
  // (and owns) the default one, which prints every finding.
  explicit Lume3Validator(NoxLume3_validate_level level = 0, ValidateReporter* reporter = nullptr);
  ~Lume3Validator();
  Lume3Validator(const Lume3Validator&) = delete;
  Lume3Validator& operator=(const Lume3Validator&) = delete;

  // Refuses (true, nothing changes) a level outside 0 to 2; false when set.
  bool SetLevel(NoxLume3_validate_level level);
  NoxLume3_validate_level GetLevel() const { return level_; }
  NoxErr Result() const { return result_; }

  // Each validates one packed message of length bytes; the result is also
  // kept as the validator's result.
  NoxErr ValidateSubMsg(char* buffer, unsigned long length);
  NoxErr ValidatePubMsg(char* buffer, unsigned long length);
  NoxErr ValidateContribMsg(char* buffer, unsigned long length);
  NoxErr ValidateContribReplyMsg(char* buffer, unsigned long length);
  NoxErr ValidateGroupMsg(char* buffer, unsigned long length);
  NoxErr ValidateServiceListMsg(char* buffer, unsigned long length);

 private:
  struct Row;
  enum Found { kFailed, kAbsent, kPresent };

  // Looks name up in msg (or, msg null, tests field as it is) and tests type,
  // size, hint type and hint size where the expected value is not 0.
  Found _ValidateField(NoxMsg* msg, NoxField& field, const char* name, NoxMsg_type type,
                       uint32_t size, NoxMsg_type hintType, uint32_t hintSize, bool optional,
                       const char* label = nullptr);
  bool CheckTable(NoxMsg& msg, const Row* rows, int n);
  bool _ValidatePubMsg(NoxMsg& msg);
  bool _ValidateRenameMsg(NoxMsg& msg);

  // Unpacks buffer and tests the leading "M"; false when validation ended.
  bool Frame(NoxMsg& msg, char* buffer, unsigned long length, const char* kind,
             const char* formatError, uint16_t magic);
  // Unpacks nested data with the message library's checks; false (after
  // reporting formatError) when it is malformed.
  bool UnpackNested(NoxMsg& msg, const char* data, uint32_t size, const char* formatError);
  // A present field's size must be one of the listed sizes.
  bool SizeIn(NoxMsg& msg, const char* name, uint32_t a, uint32_t b, uint32_t c,
              const char* sizeText);
  NoxErr Finish();

  bool Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool Warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Info(const char* format, ...) __attribute__((format(printf, 2, 3)));

  NoxErr result_{NOX_ERR_CLASS_LUME3, NOX_LUME3_VALID};
  NoxLume3_validate_level level_ = 0;
  NoxMsg_validate_level msgLevel_ = NOXMSG_VALIDATE_STRUCTURE;
  ValidateReporter* reporter_ = nullptr;
  bool ownsReporter_ = false;
  bool failed_ = false;
  bool warned_ = false;
  char text_[512] = {};
  const char* name_ = "";
};

}  // namespace nox
}  // namespace qmx
