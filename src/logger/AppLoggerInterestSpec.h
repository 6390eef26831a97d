// What a logger monitor client registers for: the lowest severity of the
// lines it wants (0 success, 1 information, 2 warning, 3 error; 3 by
// default, so only errors).
#pragma once

#include <cstdint>

#include "events/Event/InterestSpec.h"

namespace qmx {
namespace logger {

enum AppLoggerInterestSpecType : int32_t { AppLoggerInterestSpecEnum = 201 };

class AppLoggerInterestSpecImpl {
 public:
  AppLoggerInterestSpecImpl() = default;
  ~AppLoggerInterestSpecImpl() = default;
  int32_t _minSeverity = 3;
};

class AppLoggerInterestSpec : public common::InterestSpec {
 public:
  AppLoggerInterestSpec();
  AppLoggerInterestSpec(const AppLoggerInterestSpec& other);
  AppLoggerInterestSpec& operator=(const AppLoggerInterestSpec& other);
  ~AppLoggerInterestSpec() override;

  common::InterestSpec* clone() const override;

  void setMinSeverity(int32_t severity) { _impl->_minSeverity = severity; }
  int32_t getMinSeverity() const { return _impl->_minSeverity; }

 private:
  AppLoggerInterestSpecImpl* _impl;
};

}  // namespace logger
}  // namespace qmx
