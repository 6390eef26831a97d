#include "connections/MarketData/MarketDataStatuses.h"

namespace qmx {
namespace sessionLayer {

MarketDataItemContReplyStatus::MarketDataItemContReplyStatus(
    const MarketDataItemContReplyStatus& other)
    : Status(other),
      whole_(other.whole_ ? new common::QMX_String(*other.whole_) : nullptr),
      state_(other.state_),
      code_(other.code_) {}

MarketDataItemContReplyStatus& MarketDataItemContReplyStatus::operator=(
    const MarketDataItemContReplyStatus& other) {
  if (this == &other) return *this;
  Status::operator=(other);
  if (other.whole_) {
    if (whole_) {
      *whole_ = *other.whole_;
    } else {
      whole_.reset(new common::QMX_String(*other.whole_));
    }
  } else {
    whole_.reset();
  }
  state_ = other.state_;
  code_ = other.code_;
  return *this;
}

MarketDataItemContReplyStatus::~MarketDataItemContReplyStatus() = default;

void MarketDataItemContReplyStatus::setStatusText(const common::QMX_String& text) {
  // The base keeps the text up to its first NUL (what readers through a
  // plain Status see); this class keeps it whole.
  Status::setStatusText(text);
  if (whole_) {
    *whole_ = text;
  } else {
    whole_.reset(new common::QMX_String(text));
  }
}

const common::QMX_String& MarketDataItemContReplyStatus::getStatusText() const {
  return whole_ ? *whole_ : Status::getStatusText();
}

}  // namespace sessionLayer
}  // namespace qmx
