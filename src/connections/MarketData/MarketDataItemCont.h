// One record an application contributes to a market-data service
// (contribution type 1): the target, named by a subject or by a service name
// and an item name (never both; the rule and its texts are those of the item
// subscription, naming this class), and the data as uninterpreted bytes.
//
// The contributor copies the application's object into a contribution
// envelope before anything crosses a thread, so the application may change
// or destroy its object as soon as contribute() returns. Copies, assignment
// and clone() are deep and independent. Names end at their first NUL.
#pragma once

#include <memory>

#include "common/Event/Buffer.h"
#include "common/QMX_String.h"
#include "connections/InterestSpecs.h"

namespace qmx {
namespace sessionLayer {

struct MarketDataItemContImpl;

class MarketDataItemCont : public Contribution {
 public:
  MarketDataItemCont();
  MarketDataItemCont(const MarketDataItemCont& other);
  MarketDataItemCont& operator=(const MarketDataItemCont& other);
  ~MarketDataItemCont() override;
  // A new deep copy, owned by the caller.
  Contribution* clone() const override;

  // References into the object: valid until it is assigned to or destroyed.
  const common::QMX_String& getSubject() const;
  const common::QMX_String& getServiceName() const;
  const common::QMX_String& getItemName() const;
  const common::Buffer& getBuffer() const;

  // Raise InvalidUsageException, storing nothing, when the value is
  // non-empty and a value of the other naming kind is set.
  void setSubject(const common::QMX_String& subject);
  void setServiceName(const common::QMX_String& serviceName);
  void setItemName(const common::QMX_String& itemName);
  // Copies the bytes; no check.
  void setBuffer(const common::Buffer& buffer);

 private:
  std::unique_ptr<MarketDataItemContImpl> _pImpl;
};

struct MarketDataItemContImpl {
  MarketDataItemContImpl() = default;
  // Strings through their C strings, the buffer by Buffer assignment.
  MarketDataItemContImpl(const MarketDataItemContImpl& other);
  MarketDataItemContImpl& operator=(const MarketDataItemContImpl&) = delete;

  common::QMX_String subject;
  common::QMX_String serviceName;
  common::QMX_String itemName;
  common::Buffer buffer;
};

}  // namespace sessionLayer
}  // namespace qmx
