#include "session/Session/Impl/ServiceRecords.h"

namespace qmx {
namespace sessionLayer {

namespace {
bool isUp(const ServiceInfoExtended* s) {
  return s->getStatus().getState() == MarketDataSvcStatus::Up;
}
}  // namespace

void ServiceInfoExtended::removeConnection(ConnectionInfoExtended* record) {
  connections.removeValue(record);
  for (size_t i = 0; i < reports_.size(); ++i) {
    if (reports_[i].connection == record) {
      reports_.erase(reports_.begin() + static_cast<long>(i));
      break;
    }
  }
}

void ServiceInfoExtended::setReportedState(const ConnectionInfoExtended* record,
                                           MarketDataSvcStatus::State state) {
  for (Report& r : reports_) {
    if (r.connection == record) {
      r.state = state;
      return;
    }
  }
  reports_.push_back(Report{record, state});
}

bool ServiceInfoExtended::isUpThroughAnotherConnection(const ConnectionInfoExtended* except) const {
  for (const Report& r : reports_) {
    if (r.connection == except || r.state != MarketDataSvcStatus::Up) continue;
    for (unsigned i = 0; i < connections.size(); ++i)
      if (connections[i] == r.connection) return true;
  }
  return false;
}

void ServiceGroupInfo::countDictionary(const DataDictInfo& dict, int delta) {
  for (unsigned i = 0; i < knownDicts_.size(); ++i) {
    if (knownDicts_[i] == dict) {
      dictCounts_[i] += delta;
      return;
    }
  }
  knownDicts_.push_back(dict);
  dictCounts_.push_back(delta);
}

void ServiceGroupInfo::addServiceInfo(ServiceInfoExtended* s) {
  if (isUp(s)) {
    previousUpCount = upCount;
    ++upCount;
  }
  s->inGroups = true;
  members.push_back(s);
  const common::QualityOfService& mine = s->getQualityOfService();
  for (unsigned i = members.size() - 1; i > 0; --i) {
    ServiceInfoExtended* before = members[i - 1];
    const common::QualityOfService& theirs = before->getQualityOfService();
    if (!(theirs < mine || (theirs == mine && before->heardOrder <= s->heardOrder))) break;
    members[i - 1] = s;
    members[i] = before;
  }
  const int weight = isUp(s) ? 1 : 0;
  countDictionary(s->getDataDictInfo(), weight);
  if (s->getExtraDataDictInfo().getDictType() != DataDictInfo::Unknown) {
    countDictionary(s->getExtraDataDictInfo(), weight);
  }
}

void ServiceGroupInfo::ModifyServiceCount(ServiceInfoExtended* s, int delta) {
  countDictionary(s->getDataDictInfo(), delta);
  if (s->getExtraDataDictInfo().getDictType() != DataDictInfo::Unknown) {
    countDictionary(s->getExtraDataDictInfo(), delta);
  }
  previousUpCount = upCount;
  upCount += delta;
}

bool ServiceGroupInfo::receivedAllServicesForGroup() const {
  if (members.empty()) return false;
  for (unsigned i = 0; i < members.size(); ++i) {
    if (!isUp(members[i])) return false;
  }
  return true;
}

const common::QMX_Vector<DataDictInfo>& ServiceGroupInfo::getDictInfoVector() {
  dictList_.clear();
  for (unsigned i = 0; i < knownDicts_.size(); ++i) {
    if (dictCounts_[i] > 0) dictList_.push_back(knownDicts_[i]);
  }
  return dictList_;
}

const common::QMX_Vector<common::QualityOfServiceInfo>& ServiceGroupInfo::getQoSInfoVector() {
  qosWork_.clear();
  for (unsigned i = 0; i < members.size(); ++i) {
    const common::QualityOfService& q = members[i]->getQualityOfService();
    const int32_t up = isUp(members[i]) ? 1 : 0;
    bool found = false;
    for (unsigned j = 0; j < qosWork_.size(); ++j) {
      if (qosWork_[j].getQualityOfService() == q) {
        qosWork_[j] = common::QualityOfServiceInfo(q, qosWork_[j].getCount() + up);
        found = true;
        break;
      }
    }
    if (!found) qosWork_.push_back(common::QualityOfServiceInfo(q, up));
  }
  qosSummary_ = qosWork_;
  return qosSummary_;
}

}  // namespace sessionLayer
}  // namespace qmx
