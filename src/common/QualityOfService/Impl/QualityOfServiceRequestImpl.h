// The fields of a QualityOfServiceRequest, owned by exactly one request.
#pragma once

#include <cstdint>

#include "common/QualityOfService/QualityOfServiceRequest.h"

namespace qmx {
namespace common {

// Holds the five values of a request as plain data, with defaults spanning the widest range, 0 to
// 2147483647, for both rate and timeliness. Copying is memberwise, so a new field is copied
// automatically.
class QualityOfServiceRequestImpl {
 public:
  QualityOfServiceRequestImpl() = default;
  QualityOfServiceRequestImpl(const QualityOfServiceRequestImpl&) = default;
  QualityOfServiceRequestImpl& operator=(const QualityOfServiceRequestImpl&) = default;
  ~QualityOfServiceRequestImpl() = default;

  // Lists the fields by hand: a field added to the class must be added here too, or requests
  // differing only in it compare equal.
  bool operator==(const QualityOfServiceRequestImpl& o) const {
    return streamProperty == o.streamProperty && bestRate == o.bestRate &&
           worstRate == o.worstRate && bestTimeliness == o.bestTimeliness &&
           worstTimeliness == o.worstTimeliness;
  }

  QualityOfServiceRequest::StreamPropertyEnum streamProperty =
      QualityOfServiceRequest::StaticStream;
  int32_t bestRate = QualityOfServiceRequest::tickByTick;
  int32_t worstRate = QualityOfServiceRequest::slowestRate;
  int32_t bestTimeliness = QualityOfServiceRequest::realTime;
  int32_t worstTimeliness = QualityOfServiceRequest::delayed;
};

}  // namespace common
}  // namespace qmx
