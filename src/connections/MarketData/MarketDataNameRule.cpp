/*
 * Enforces that a record is named by a subject or by service and item names, not both. The three
 * checks are stateless: the caller passes the new value with the values already set, and must do
 * so before storing the new one. A conflict ends in refuse(), which formats the text and throws,
 * so a check that returns means the value may be stored.
 */
#include "connections/MarketData/MarketDataNameRule.h"

#include <cstdio>

#include "common/Exception/InvalidUsageException.h"

namespace qmx {
namespace sessionLayer {

using common::Exception;
using common::GeneralExceptionStatus;
using common::QMX_String;

namespace {

// Misuse texts are formatted into 256 bytes: at most 255 characters.
[[noreturn]] void refuse(const char* format, const char* a, const char* b, const char* c,
                         const char* d, const char* e = nullptr) {
  char text[256];
  // The number of arguments must match the format: the subject check passes five strings, the two
  // name checks pass four and leave e null.
  if (e != nullptr) {
    std::snprintf(text, sizeof text, format, a, b, c, d, e);
  } else {
    std::snprintf(text, sizeof text, format, a, b, c, d);
  }
  common::InvalidUsageException::throwInvalidUsageException(
      Exception::InvalidUsageError, Exception::Error, Exception::IncorrectAPIUsage,
      GeneralExceptionStatus::StateNotAllowedNow, GeneralExceptionStatus::StatusCodeGeneral,
      QMX_String(text));
}

}  // namespace

void checkSubjectAllowed(const QMX_String& subject, const QMX_String& serviceName,
                         const QMX_String& itemName, const char* className) {
  // One name is enough to block a subject: with service "" and item "I", subject "S" is refused,
  // while subject "" passes and so can still be stored.
  if ((!serviceName.empty() || !itemName.empty()) && !subject.empty()) {
    refuse(
        "Subject [%s] cannot be set. Service name [%s] or item name [%s] has already been set "
        "in class [%s] in method [%s]",
        subject.c_str(), serviceName.c_str(), itemName.c_str(), className, "setSubject(...)");
  }
}

void checkServiceNameAllowed(const QMX_String& serviceName, const QMX_String& subject,
                             const char* className) {
  // The item name is not consulted, so service and item names can be set in either order.
  if (!subject.empty() && !serviceName.empty()) {
    refuse(
        "Service name [%s] cannot be set. Subject [%s] has already been set in class [%s] in "
        "method [%s]",
        serviceName.c_str(), subject.c_str(), className, "setServiceName(...)");
  }
}

void checkItemNameAllowed(const QMX_String& itemName, const QMX_String& subject,
                          const char* className) {
  if (!subject.empty() && !itemName.empty()) {
    refuse(
        "Item name [%s] cannot be set. Subject [%s] has already been set in class [%s] in "
        "method [%s]",
        itemName.c_str(), subject.c_str(), className, "setItemName(...)");
  }
}

}  // namespace sessionLayer
}  // namespace qmx
