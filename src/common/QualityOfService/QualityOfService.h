// Quality of service of market data: timeliness (freshness) and rate (how
// often changes are delivered). For both, a lower number is better: 0 is real
// time and tick by tick. Values between the named constants are an explicit
// delay or rate period, carried as plain numbers and never checked.
#pragma once

#include <cstdint>

namespace qmx {
namespace common {

class QualityOfService {
 public:
  static constexpr int32_t realTime = 0;
  static constexpr int32_t unspecifiedDelayedTimeliness = 2147483645;
  static constexpr int32_t unspecifiedTimeliness = 2147483646;
  static constexpr int32_t tickByTick = 0;
  static constexpr int32_t justInTimeFilteredRate = 2147483645;
  static constexpr int32_t unspecifiedRate = 2147483646;

  // Rate 0, timeliness 0: the best QoS.
  QualityOfService() = default;
  QualityOfService(const QualityOfService&) = default;
  QualityOfService& operator=(const QualityOfService&) = default;
  ~QualityOfService() = default;

  int32_t getTimeliness() const { return timeliness_; }
  void setTimeliness(int32_t timeliness) { timeliness_ = timeliness; }
  int32_t getRate() const { return rate_; }
  void setRate(int32_t rate) { rate_ = rate; }

  bool operator==(const QualityOfService& other) const {
    return this == &other || (timeliness_ == other.timeliness_ && rate_ == other.rate_);
  }
  bool operator!=(const QualityOfService& other) const { return !(*this == other); }
  // A < B means A is the worse QoS: a greater timeliness, or on equal
  // timeliness a greater rate. Timeliness dominates.
  bool operator<(const QualityOfService& other) const {
    if (timeliness_ != other.timeliness_) return timeliness_ > other.timeliness_;
    return rate_ > other.rate_;
  }
  bool operator<=(const QualityOfService& other) const { return *this < other || *this == other; }
  // A > B: A is strictly better.
  bool operator>(const QualityOfService& other) const {
    return !(*this < other) && !(*this == other);
  }
  bool operator>=(const QualityOfService& other) const { return !(*this < other); }

 private:
  int32_t rate_ = 0;
  int32_t timeliness_ = 0;
};

}  // namespace common
}  // namespace qmx
