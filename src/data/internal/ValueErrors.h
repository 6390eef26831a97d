// Exception texts of the value classes, built in a fixed 256-byte area (longer
// texts are cut at 255 characters) and raised as InvalidUsageException with
// error type 1, severity 1, classification 4, status code 1.
#pragma once

#include "common/Exception/InvalidUsageException.h"
#include "common/MessageTexts.h"
#include "common/QMX_String.h"

namespace qmx {
namespace data {

// "<reason> in class [<className>] in method [<method>]", status state 1.
[[noreturn]] inline void throwValueError(const char* reason, const common::QMX_String& className,
                                         const char* method) {
  common::throwUsageErrorf(common::GeneralExceptionStatus::StateInvalidCall,
                           "%s in class [%s] in method [%s]", reason, className.c_str(), method);
}

// "<reason> while initializing encode for <container> in class [<className>]
// in method [setSummaryData]", status state 1.
[[noreturn]] inline void throwEncodeInitError(const char* reason, const char* container,
                                              const common::QMX_String& className) {
  common::throwUsageErrorf(common::GeneralExceptionStatus::StateInvalidCall,
                           "%s while %s %s in class [%s] in method [%s]", reason,
                           common::EXCP_ACTION_INITIALIZING_ENCODE_FOR.c_str(), container,
                           className.c_str(), "setSummaryData");
}

}  // namespace data
}  // namespace qmx
