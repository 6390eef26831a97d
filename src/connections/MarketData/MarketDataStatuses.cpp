#include "connections/MarketData/MarketDataStatuses.h"

namespace qmx {
namespace sessionLayer {

MarketDataItemContReplyStatus::MarketDataItemContReplyStatus(
    const MarketDataItemContReplyStatus& other)
    : Status(other, WholeText{}), state_(other.state_), code_(other.code_) {}

MarketDataItemContReplyStatus& MarketDataItemContReplyStatus::operator=(
    const MarketDataItemContReplyStatus& other) {
  if (this == &other) return *this;
  Status::operator=(other);
  state_ = other.state_;
  code_ = other.code_;
  return *this;
}

MarketDataItemContReplyStatus::~MarketDataItemContReplyStatus() = default;

}  // namespace sessionLayer
}  // namespace qmx
