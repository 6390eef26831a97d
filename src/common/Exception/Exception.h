// The base of the toolkit's exceptions: an error type, a severity and a
// classification. Thrown as InvalidUsageException (a wrong call by the
// application) or InvalidConfigurationException (a missing or bad
// configuration value); catch by reference.
//
// These severities (1 Error, 2 Warning, 3 Information) are not the logger's.
#pragma once

#include <cstdint>

namespace qmx {
namespace common {

class Exception {
 public:
  enum CommonErrorType : int32_t {
    InvalidUsageError = 1,
    InvalidConfigurationError = 2,
  };
  enum CommonErrorSeverityType : int32_t {
    Error = 1,
    Warning = 2,
    Information = 3,
  };
  enum CommonErrorClassificationType : int32_t {
    Anticipated = 1,
    Internal = 2,
    External = 3,
    IncorrectAPIUsage = 4,
    ConfigurationError = 5,
  };

  Exception(CommonErrorType errorType, CommonErrorSeverityType severity,
            CommonErrorClassificationType classification)
      : errorType_(errorType), severity_(severity), classification_(classification) {}
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;
  virtual ~Exception() = default;

  int getErrorType() const { return errorType_; }
  int getSeverity() const { return severity_; }
  // Same as getSeverity(); the name is kept for callers that use it.
  int getServerity() const { return severity_; }
  int getClassification() const { return classification_; }

 private:
  CommonErrorType errorType_;
  CommonErrorSeverityType severity_;
  CommonErrorClassificationType classification_;
};

}  // namespace common
}  // namespace qmx
