// One entry of the QoS vectors that service events and publications carry: a
// QoS and a count (the producer fills it, e.g. the number of services of a
// group that offer that QoS).
#pragma once

#include <cstdint>

#include "common/QualityOfService/QualityOfService.h"

namespace qmx {
namespace common {

class QualityOfServiceInfo {
 public:
  QualityOfServiceInfo() = default;
  QualityOfServiceInfo(const QualityOfService& qos, int32_t count) : qos_(qos), count_(count) {}
  QualityOfServiceInfo(const QualityOfServiceInfo&) = default;
  QualityOfServiceInfo& operator=(const QualityOfServiceInfo&) = default;
  virtual ~QualityOfServiceInfo() = default;

  const QualityOfService& getQualityOfService() const { return qos_; }
  void setQualityOfService(const QualityOfService& qos) { qos_ = qos; }
  int32_t getCount() const { return count_; }
  void setCount(int32_t count) { count_ = count; }

  // Both fields take part, so the pair is a strict weak order fit for sorted
  // containers and searches.
  bool operator==(const QualityOfServiceInfo& other) const {
    return qos_ == other.qos_ && count_ == other.count_;
  }
  bool operator!=(const QualityOfServiceInfo& other) const { return !(*this == other); }
  // Worse QoS first (the QualityOfService order); equal QoS by count.
  bool operator<(const QualityOfServiceInfo& other) const {
    if (qos_ != other.qos_) return qos_ < other.qos_;
    return count_ < other.count_;
  }

 private:
  QualityOfService qos_;
  int32_t count_ = 0;
};

}  // namespace common
}  // namespace qmx
