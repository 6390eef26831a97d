/*
 * Raises a usage exception from the caller's text, with its codes fixed here.
 */
#include "events/Event/Impl/EventQueueMisuse.h"

#include "common/Exception/InvalidUsageException.h"

namespace qmx {
namespace common {

void throwEventQueueMisuse(const char* text) {
  // This call must not return: flowing off the end of a [[noreturn]] function is undefined
  // behaviour.
  InvalidUsageException::throwInvalidUsageException(
      Exception::InvalidUsageError, Exception::Error, Exception::IncorrectAPIUsage,
      GeneralExceptionStatus::State(2), GeneralExceptionStatus::StatusCode(1), QMX_String(text));
}

}  // namespace common
}  // namespace qmx
