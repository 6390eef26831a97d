/*
 * Keeps a monitor client's minimum severity in a separately allocated impl that each spec owns
 * alone: copying duplicates it, the destructor deletes it, and clone hands out an independent spec
 * through the base type.
 */
#include "logger/AppLoggerInterestSpec.h"

#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace logger {

AppLoggerInterestSpec::AppLoggerInterestSpec()
    : InterestSpec(AppLoggerInterestSpecEnum), _impl(new AppLoggerInterestSpecImpl) {}

AppLoggerInterestSpec::AppLoggerInterestSpec(const AppLoggerInterestSpec& other)
    : InterestSpec(other), _impl(nullptr) {
  QMX_VERIFY(other.getInterestSpecType() == AppLoggerInterestSpecEnum);
  _impl = new AppLoggerInterestSpecImpl(*other._impl);
}

AppLoggerInterestSpec& AppLoggerInterestSpec::operator=(const AppLoggerInterestSpec& other) {
  QMX_VERIFY(other.getInterestSpecType() == AppLoggerInterestSpecEnum);
  if (this == &other) return *this;
  // Copying before deleting leaves the old impl in place if the allocation throws.
  auto* copy = new AppLoggerInterestSpecImpl(*other._impl);
  delete _impl;
  _impl = copy;
  return *this;
}

AppLoggerInterestSpec::~AppLoggerInterestSpec() { delete _impl; }

common::InterestSpec* AppLoggerInterestSpec::clone() const {
  return new AppLoggerInterestSpec(*this);
}

}  // namespace logger
}  // namespace qmx
