// A second source file that includes the shared message texts, so the tests
// can compare two files' copies of the same constant.
#include "common/MessageTexts.h"

namespace qmx {
namespace common {
namespace peer {

const QMX_String& createLoggerFailed() { return CREATE_LOGGER_FAILED; }

}  // namespace peer
}  // namespace common
}  // namespace qmx
