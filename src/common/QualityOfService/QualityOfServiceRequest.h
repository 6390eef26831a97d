// What a subscriber accepts: a range from a best to a worst timeliness and
// rate, plus a stream property. A default request accepts everything.
// Nothing checks that the best values are better than the worst.
#pragma once

#include <cstdint>

namespace qmx {
namespace common {

class QualityOfServiceRequestImpl;

class QualityOfServiceRequest {
 public:
  // Note: the slow end differs from QualityOfService's constants.
  static constexpr int32_t realTime = 0;
  static constexpr int32_t delayed = 2147483647;
  static constexpr int32_t tickByTick = 0;
  static constexpr int32_t fastestFilteredRate = 1;
  static constexpr int32_t justInTimeFilteredRate = 2147483645;
  static constexpr int32_t slowestRate = 2147483647;

  // Stored as given, without a check of the value.
  enum StreamPropertyEnum : int32_t { StaticStream = 1, DynamicStream = 2 };

  QualityOfServiceRequest();
  QualityOfServiceRequest(const QualityOfServiceRequest& other);
  QualityOfServiceRequest& operator=(const QualityOfServiceRequest& other);
  ~QualityOfServiceRequest();

  // All five fields, the stream property included.
  bool operator==(const QualityOfServiceRequest& other) const;
  bool operator!=(const QualityOfServiceRequest& other) const { return !(*this == other); }

  int32_t getBestRate() const;
  void setBestRate(int32_t rate);
  int32_t getWorstRate() const;
  void setWorstRate(int32_t rate);
  int32_t getBestTimeliness() const;
  void setBestTimeliness(int32_t timeliness);
  int32_t getWorstTimeliness() const;
  void setWorstTimeliness(int32_t timeliness);
  StreamPropertyEnum getStreamProperty() const;
  void setStreamProperty(StreamPropertyEnum property);

 private:
  QualityOfServiceRequestImpl* _pImpl;
};

}  // namespace common
}  // namespace qmx
