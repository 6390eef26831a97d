// The rule that the item subscription and the item contribution share: a
// record is named either by a subject or by a service name and an item name,
// never by both. Each check raises InvalidUsageException (error type 1,
// severity 1, classification 4, state 2, status code 1) when the new value
// is non-empty and a value of the other kind is set; the text names both
// values, the class and the method, and is cut to 255 characters. An empty
// value always passes.
#pragma once

#include "common/QMX_String.h"

namespace qmx {
namespace sessionLayer {

void checkSubjectAllowed(const common::QMX_String& subject, const common::QMX_String& serviceName,
                         const common::QMX_String& itemName, const char* className);
void checkServiceNameAllowed(const common::QMX_String& serviceName,
                             const common::QMX_String& subject, const char* className);
void checkItemNameAllowed(const common::QMX_String& itemName, const common::QMX_String& subject,
                          const char* className);

}  // namespace sessionLayer
}  // namespace qmx
