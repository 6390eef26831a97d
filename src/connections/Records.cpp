#include "connections/Records.h"

namespace qmx {
namespace sessionLayer {

struct DataDictInfo::Impl {
  DictType type = Unknown;
};

DataDictInfo::DataDictInfo() : _pImpl(new Impl) {}
DataDictInfo::DataDictInfo(const DataDictInfo& other) : _pImpl(new Impl(*other._pImpl)) {}
DataDictInfo& DataDictInfo::operator=(const DataDictInfo& other) {
  if (this != &other) _pImpl.reset(new Impl(*other._pImpl));
  return *this;
}
DataDictInfo::~DataDictInfo() = default;

bool DataDictInfo::operator==(const DataDictInfo& other) const {
  return _pImpl == other._pImpl || _pImpl->type == other._pImpl->type;
}
bool DataDictInfo::operator<(const DataDictInfo& other) const {
  return _pImpl->type < other._pImpl->type;
}
DataDictInfo::DictType DataDictInfo::getDictType() const { return _pImpl->type; }
void DataDictInfo::setDictType(DictType type) { _pImpl->type = type; }

ServiceInfo::ServiceInfo() : newsItemName_("K7_HOLT") {}

ServiceInfo::ServiceInfo(const ServiceInfo& other) { copyFrom(other); }

ServiceInfo& ServiceInfo::operator=(const ServiceInfo& other) {
  if (this != &other) copyFrom(other);
  return *this;
}

ServiceInfo::~ServiceInfo() = default;

void ServiceInfo::copyFrom(const ServiceInfo& other) {
  name_ = other.name_;
  dict_ = other.dict_;
  extraDict_ = other.extraDict_;
  feedName_ = other.feedName_;
  dataFormat_ = other.dataFormat_;
  qos_ = other.qos_;
  infrastructure_ = other.infrastructure_;
  status_ = other.status_;
  timelinessConfigured_ = other.timelinessConfigured_;
  rateConfigured_ = other.rateConfigured_;
  newsItemName_ = other.newsItemName_;
  staleSubscription_ = other.staleSubscription_;
}

PermissionDataInfo* PermissionDataInfo::clone() const {
  auto* copy = new PermissionDataInfo;
  copy->serviceName = serviceName;
  copy->permissionOperator = permissionOperator;
  for (unsigned i = 0; i < peList.size(); ++i) copy->peList.push_back(peList[i]);
  return copy;
}

}  // namespace sessionLayer
}  // namespace qmx
