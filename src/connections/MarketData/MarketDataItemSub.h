// The interest spec for one market-data item (type 101): a
// service name and an item name, or a subject, never both; the requested
// quality of service; and three wishes (a snapshot instead of a stream,
// permission-data events, notice of pauses or resumes that cannot be carried
// out). Copies are independent; the subscriber keeps its own clone.
//
// A non-empty subject is refused while a service or item name is set, and
// a non-empty service or item name while a subject is set
// (InvalidUsageException; the object keeps its values). An empty string
// counts as not set, and names end at their first NUL.
#pragma once

#include <memory>

#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "common/QualityOfService/QualityOfServiceRequest.h"
#include "connections/InterestSpecs.h"

namespace qmx {
namespace sessionLayer {

class MarketDataItemSubImpl;

class MarketDataItemSub : public MarketDataSub {
 public:
  MarketDataItemSub();
  MarketDataItemSub(const MarketDataItemSub& other);
  MarketDataItemSub& operator=(const MarketDataItemSub& other);
  ~MarketDataItemSub() override;
  common::InterestSpec* clone() const override;

  const common::QMX_String& getSubject() const;
  void setSubject(const common::QMX_String& subject);
  const common::QMX_String& getServiceName() const;
  void setServiceName(const common::QMX_String& name);
  const common::QMX_String& getItemName() const;
  void setItemName(const common::QMX_String& name);
  const common::QualityOfServiceRequest& getRequestedQualityOfService() const;
  void setRequestedQualityOfService(const common::QualityOfServiceRequest& qos);
  bool isSnapshotReq() const;
  void setSnapshotReq(bool snapshot);
  bool getPermissionDataInterest() const;
  void setPermissionDataInterest(bool interest);
  bool getPauseResumeInterest() const;
  void setPauseResumeInterest(bool interest);
  const common::QMX_Vector<common::QMX_String>& getFieldNames() const;

 private:
  std::unique_ptr<MarketDataItemSubImpl> _pImpl;
};

class MarketDataItemSubImpl {
 public:
  MarketDataItemSubImpl() = default;
  MarketDataItemSubImpl(const MarketDataItemSubImpl& other);
  MarketDataItemSubImpl& operator=(const MarketDataItemSubImpl& other);
  virtual ~MarketDataItemSubImpl() = default;

  void setSubject(const common::QMX_String& subject);
  void setServiceName(const common::QMX_String& name);
  void setItemName(const common::QMX_String& name);
  void setFieldNames(const common::QMX_Vector<common::QMX_String>& names);

  common::QualityOfServiceRequest qos;
  common::QMX_String subject;
  common::QMX_String serviceName;
  common::QMX_String itemName;
  bool snapshot = false;
  bool permissionData = false;
  bool pauseResume = false;
  common::QMX_Vector<common::QMX_String> fieldNames;
};

}  // namespace sessionLayer
}  // namespace qmx
