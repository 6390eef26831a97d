// Value records of the connections library: the kind of data dictionary a
// service uses, what one market-data service of a connection offers, and the
// permission data of one item. Copied when they cross threads.
#pragma once

#include <cstdint>
#include <memory>

#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "common/QualityOfService/QualityOfService.h"
#include "connections/Statuses.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;
using common::QMX_Vector;

struct MarketDataEnums {
  enum DataFormat : int32_t {
    UnknownDataFormat = 0,
    ANSI_Page = 1,
    Tickerline = 2,
    VOdad = 4,
    NoxMsgSelfDescribed = 5,
  };
};

enum InfrastructureType : int32_t {
  UnknownInfrastructureType = 0,
  Velmora = 1,
  DOV = 2,
  ODOV = 3,
};

class DataDictInfo {
 public:
  enum DictType : int32_t { Unknown = 0, Tickerline = 1, Lume = 2 };

  DataDictInfo();
  DataDictInfo(const DataDictInfo& other);
  DataDictInfo& operator=(const DataDictInfo& other);
  virtual ~DataDictInfo();

  // Equal types (or the same record).
  bool operator==(const DataDictInfo& other) const;
  bool operator!=(const DataDictInfo& other) const { return !(*this == other); }
  // Orders by type, so vectors of records can be sorted.
  bool operator<(const DataDictInfo& other) const;

  DictType getDictType() const;
  void setDictType(DictType type);

 private:
  struct Impl;
  std::unique_ptr<Impl> _pImpl;
};

class ServiceInfo {
 public:
  ServiceInfo();
  // Copies every member except the name list, which stays empty (and the
  // news item name is copied as it is, also when empty).
  ServiceInfo(const ServiceInfo& other);
  // As the copy, leaving the target's name list as it was.
  ServiceInfo& operator=(const ServiceInfo& other);
  virtual ~ServiceInfo();

  const QMX_String& getName() const { return name_; }
  void setName(const QMX_String& name) { name_ = name; }
  const DataDictInfo& getDataDictInfo() const { return dict_; }
  void setDataDictInfo(const DataDictInfo& dict) { dict_ = dict; }
  const DataDictInfo& getExtraDataDictInfo() const { return extraDict_; }
  void setExtraDataDictInfo(const DataDictInfo& dict) { extraDict_ = dict; }
  const QMX_String& getFeedName() const { return feedName_; }
  void setFeedName(const QMX_String& name) { feedName_ = name; }
  MarketDataEnums::DataFormat getDataFormat() const { return dataFormat_; }
  void setDataFormat(MarketDataEnums::DataFormat format) { dataFormat_ = format; }
  const common::QualityOfService& getQualityOfService() const { return qos_; }
  void setQualityOfService(const common::QualityOfService& qos) { qos_ = qos; }
  InfrastructureType getInfrastructureType() const { return infrastructure_; }
  void setInfrastructureType(InfrastructureType type) { infrastructure_ = type; }
  const MarketDataSvcStatus& getStatus() const { return status_; }
  void setStatus(const MarketDataSvcStatus& status) { status_ = status; }
  bool isTimelinessConfigured() const { return timelinessConfigured_; }
  void setTimelinessConfigured(bool configured) { timelinessConfigured_ = configured; }
  bool isRateConfigured() const { return rateConfigured_; }
  void setRateConfigured(bool configured) { rateConfigured_ = configured; }
  const QMX_Vector<QMX_String>& getNameList() const { return nameList_; }
  QMX_Vector<QMX_String>& getNameList() { return nameList_; }
  const QMX_String& getNewsItemName() const { return newsItemName_; }
  void setNewsItemName(const QMX_String& name) { newsItemName_ = name; }
  bool isStaleSubscriptionEnabled() const { return staleSubscription_; }
  void setStaleSubscriptionEnabled(bool enabled) { staleSubscription_ = enabled; }

 private:
  void copyFrom(const ServiceInfo& other);

  QMX_String name_;
  DataDictInfo dict_;
  DataDictInfo extraDict_;
  QMX_String feedName_;
  MarketDataEnums::DataFormat dataFormat_ = MarketDataEnums::UnknownDataFormat;
  common::QualityOfService qos_;
  InfrastructureType infrastructure_ = UnknownInfrastructureType;
  MarketDataSvcStatus status_;
  bool timelinessConfigured_ = false;
  bool rateConfigured_ = false;
  QMX_Vector<QMX_String> nameList_;
  QMX_String newsItemName_;
  bool staleSubscription_ = false;
};

class PermissionDataInfo {
 public:
  PermissionDataInfo() = default;
  virtual ~PermissionDataInfo() = default;
  // A new record with the same service, operator and entities, owned by the
  // caller.
  PermissionDataInfo* clone() const;

  QMX_String serviceName;
  char permissionOperator = 0;  // '&' all entities, '|' any of them
  QMX_Vector<unsigned long> peList;
};

}  // namespace sessionLayer
}  // namespace qmx
