#include "connections/MarketData/MarketDataItemSub.h"

#include "connections/MarketData/MarketDataNameRule.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;

MarketDataItemSubImpl::MarketDataItemSubImpl(const MarketDataItemSubImpl& other) { *this = other; }

MarketDataItemSubImpl& MarketDataItemSubImpl::operator=(const MarketDataItemSubImpl& other) {
  qos = other.qos;
  snapshot = other.snapshot;
  subject = other.subject.c_str();
  serviceName = other.serviceName.c_str();
  itemName = other.itemName.c_str();
  permissionData = other.permissionData;
  pauseResume = other.pauseResume;
  setFieldNames(other.fieldNames);
  return *this;
}

void MarketDataItemSubImpl::setSubject(const QMX_String& s) {
  checkSubjectAllowed(s, serviceName, itemName, "MarketDataItemSub");
  subject = s.c_str();
}

void MarketDataItemSubImpl::setServiceName(const QMX_String& n) {
  checkServiceNameAllowed(n, subject, "MarketDataItemSub");
  serviceName = n.c_str();
}

void MarketDataItemSubImpl::setItemName(const QMX_String& n) {
  checkItemNameAllowed(n, subject, "MarketDataItemSub");
  itemName = n.c_str();
}

void MarketDataItemSubImpl::setFieldNames(const common::QMX_Vector<QMX_String>& names) {
  fieldNames.clear();
  for (unsigned i = 0; i < names.size(); ++i) fieldNames.push_back(names[i]);
}

MarketDataItemSub::MarketDataItemSub()
    : MarketDataSub(MarketDataItemSubEnum), _pImpl(new MarketDataItemSubImpl) {}

MarketDataItemSub::MarketDataItemSub(const MarketDataItemSub& other)
    : MarketDataSub(MarketDataItemSubEnum), _pImpl(new MarketDataItemSubImpl(*other._pImpl)) {}

MarketDataItemSub& MarketDataItemSub::operator=(const MarketDataItemSub& other) {
  if (this != &other) _pImpl.reset(new MarketDataItemSubImpl(*other._pImpl));
  return *this;
}

MarketDataItemSub::~MarketDataItemSub() = default;

common::InterestSpec* MarketDataItemSub::clone() const { return new MarketDataItemSub(*this); }

const QMX_String& MarketDataItemSub::getSubject() const { return _pImpl->subject; }
void MarketDataItemSub::setSubject(const QMX_String& subject) { _pImpl->setSubject(subject); }
const QMX_String& MarketDataItemSub::getServiceName() const { return _pImpl->serviceName; }
void MarketDataItemSub::setServiceName(const QMX_String& name) { _pImpl->setServiceName(name); }
const QMX_String& MarketDataItemSub::getItemName() const { return _pImpl->itemName; }
void MarketDataItemSub::setItemName(const QMX_String& name) { _pImpl->setItemName(name); }
const common::QualityOfServiceRequest& MarketDataItemSub::getRequestedQualityOfService() const {
  return _pImpl->qos;
}
void MarketDataItemSub::setRequestedQualityOfService(const common::QualityOfServiceRequest& qos) {
  _pImpl->qos = qos;
}
bool MarketDataItemSub::isSnapshotReq() const { return _pImpl->snapshot; }
void MarketDataItemSub::setSnapshotReq(bool snapshot) { _pImpl->snapshot = snapshot; }
bool MarketDataItemSub::getPermissionDataInterest() const { return _pImpl->permissionData; }
void MarketDataItemSub::setPermissionDataInterest(bool interest) {
  _pImpl->permissionData = interest;
}
bool MarketDataItemSub::getPauseResumeInterest() const { return _pImpl->pauseResume; }
void MarketDataItemSub::setPauseResumeInterest(bool interest) { _pImpl->pauseResume = interest; }
const common::QMX_Vector<QMX_String>& MarketDataItemSub::getFieldNames() const {
  return _pImpl->fieldNames;
}

}  // namespace sessionLayer
}  // namespace qmx
