#include "connections/MarketData/MarketDataItemCont.h"

#include "connections/MarketData/MarketDataNameRule.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;

namespace {
const char kClassName[] = "MarketDataItemCont";
}

MarketDataItemContImpl::MarketDataItemContImpl(const MarketDataItemContImpl& other)
    : subject(other.subject.c_str()),
      serviceName(other.serviceName.c_str()),
      itemName(other.itemName.c_str()) {
  buffer = other.buffer;
}

MarketDataItemCont::MarketDataItemCont()
    : Contribution(MarketDataItem), _pImpl(new MarketDataItemContImpl) {}

MarketDataItemCont::MarketDataItemCont(const MarketDataItemCont& other)
    : Contribution(MarketDataItem), _pImpl(new MarketDataItemContImpl(*other._pImpl)) {}

MarketDataItemCont& MarketDataItemCont::operator=(const MarketDataItemCont& contribution) {
  if (this == &contribution) return *this;
  QMX_VERIFY(contribution.getContributionType() == Contribution::MarketDataItem);
  QMX_VERIFY(contribution._pImpl);
  _pImpl.reset(new MarketDataItemContImpl(*contribution._pImpl));
  return *this;
}

MarketDataItemCont::~MarketDataItemCont() = default;

Contribution* MarketDataItemCont::clone() const { return new MarketDataItemCont(*this); }

const QMX_String& MarketDataItemCont::getSubject() const { return _pImpl->subject; }
const QMX_String& MarketDataItemCont::getServiceName() const { return _pImpl->serviceName; }
const QMX_String& MarketDataItemCont::getItemName() const { return _pImpl->itemName; }
const common::Buffer& MarketDataItemCont::getBuffer() const { return _pImpl->buffer; }

void MarketDataItemCont::setSubject(const QMX_String& subject) {
  checkSubjectAllowed(subject, _pImpl->serviceName, _pImpl->itemName, kClassName);
  _pImpl->subject = subject.c_str();
}

void MarketDataItemCont::setServiceName(const QMX_String& serviceName) {
  checkServiceNameAllowed(serviceName, _pImpl->subject, kClassName);
  _pImpl->serviceName = serviceName.c_str();
}

void MarketDataItemCont::setItemName(const QMX_String& itemName) {
  checkItemNameAllowed(itemName, _pImpl->subject, kClassName);
  _pImpl->itemName = itemName.c_str();
}

void MarketDataItemCont::setBuffer(const common::Buffer& buffer) { _pImpl->buffer = buffer; }

}  // namespace sessionLayer
}  // namespace qmx
