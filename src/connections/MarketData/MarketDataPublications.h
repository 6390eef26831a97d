// Publications of the managed and the unmanaged publisher. Each is a value
// with a fixed publication type over a private implementation object:
// copies, assignment and clone() make a new implementation object (deep for
// buffers, strings, vectors and statuses), while request-token values and
// client-session handle values are copied as they are and never
// dereferenced or owned here. Self-assignment changes nothing. Setters check
// nothing; the publishers and connections that read the values do.
//
//   type  class                                   addressed by
//    1    MarketDataUnmanagedItemPub              its bus subject
//    2    MarketDataManagedItemPub                request token
//    3    MarketDataManagedItemGroupStatusPub     client-session handle
//    5    MarketDataManagedSvcPub                 client-session handle
//    7    MarketDataManagedItemsReplyPub          request token
//    8    MarketDataManagedItemsNamesPub          request token
//    9    MarketDataManagedItemsInfoPub           request token
//   10    MarketDataManagedSvcLoadPub             client-session handle
//   11    MarketDataManagedItemContReplyPub       request token
//   12    MarketDataManagedClientSessionPub       client-session handle
//
// A null client-session handle addresses every client session. Request
// tokens are the values the publisher's events handed out
// (RequestTokens.h).
#pragma once

#include <cstdint>
#include <memory>

#include "common/Event/Buffer.h"
#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "common/QualityOfService/QualityOfService.h"
#include "common/QualityOfService/QualityOfServiceInfo.h"
#include "connections/Connection.h"
#include "connections/ConnectionMsgs.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataStatuses.h"
#include "connections/Statuses.h"
#include "events/Event/Handle.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

// The base of every managed publication; the managed publisher's publish()
// takes any of them and tells them apart by their type.
class MarketDataManagedPub : public Publication {
 public:
  explicit MarketDataManagedPub(PublicationType type) : Publication(type) {}
  ~MarketDataManagedPub() override = default;

 protected:
  MarketDataManagedPub(const MarketDataManagedPub&) = default;
  MarketDataManagedPub& operator=(const MarketDataManagedPub&) = default;
};

class MarketDataUnmanagedPub : public Publication {
 public:
  explicit MarketDataUnmanagedPub(PublicationType type) : Publication(type) {}
  ~MarketDataUnmanagedPub() override = default;

 protected:
  MarketDataUnmanagedPub(const MarketDataUnmanagedPub&) = default;
  MarketDataUnmanagedPub& operator=(const MarketDataUnmanagedPub&) = default;
};

// The construction, copy and assignment shared by the concrete
// publications: `Self` derives from this with its implementation class and
// its type number.
template <class Self, class Impl, Publication::PublicationType kType, class Base>
class PublicationValue : public Base {
 public:
  PublicationValue() : Base(kType), _pImpl(new Impl) { QMX_VERIFY(_pImpl); }
  PublicationValue(const PublicationValue& other) : Base(kType) {
    QMX_VERIFY(other.getPublicationType() == kType);
    _pImpl.reset(new Impl(*other._pImpl));
    QMX_VERIFY(_pImpl);
  }
  // A new implementation object copied from the source's; references that
  // getters returned before are no longer valid.
  PublicationValue& operator=(const PublicationValue& other) {
    if (this == &other) return *this;
    QMX_VERIFY(other.getPublicationType() == kType);
    _pImpl.reset();
    _pImpl.reset(new Impl(*other._pImpl));
    QMX_VERIFY(_pImpl);
    return *this;
  }
  ~PublicationValue() override = default;
  // A new copy, owned by the caller.
  Publication* clone() const override { return new Self(static_cast<const Self&>(*this)); }

 protected:
  std::unique_ptr<Impl> _pImpl;
};

// Implementation objects. Their copies assign member by member, so a copied
// vector gets exactly the source's size as its capacity.
struct MarketDataManagedItemPubImpl {
  MarketDataManagedItemPubImpl() = default;
  MarketDataManagedItemPubImpl(const MarketDataManagedItemPubImpl& o) { *this = o; }
  MarketDataManagedItemPubImpl& operator=(const MarketDataManagedItemPubImpl&) = default;
  virtual ~MarketDataManagedItemPubImpl() = default;

  int32_t msgType = 1;
  common::Buffer buffer;
  MarketDataItemStatus status;
  RequestToken* requestToken = nullptr;
  common::QMX_String serviceName;
  common::QMX_String itemName;
  common::QMX_String newItemName;
  common::QualityOfService qos;
  int32_t dataFormat = 0;
  int32_t itemGroupID = 0;
};

struct MarketDataManagedItemGroupStatusPubImpl {
  MarketDataManagedItemGroupStatusPubImpl() = default;
  MarketDataManagedItemGroupStatusPubImpl(const MarketDataManagedItemGroupStatusPubImpl& o) {
    *this = o;
  }
  MarketDataManagedItemGroupStatusPubImpl& operator=(
      const MarketDataManagedItemGroupStatusPubImpl&) = default;
  virtual ~MarketDataManagedItemGroupStatusPubImpl() = default;

  MarketDataItemGroupStatus status;
  const common::Handle* clientSessionHandle = nullptr;
  common::QMX_String serviceName;
  int32_t newItemGroupID = 0;
  int32_t itemGroupID = 0;
};

struct MarketDataManagedItemContReplyPubImpl {
  MarketDataManagedItemContReplyPubImpl() = default;
  MarketDataManagedItemContReplyPubImpl(const MarketDataManagedItemContReplyPubImpl& o) {
    *this = o;
  }
  MarketDataManagedItemContReplyPubImpl& operator=(const MarketDataManagedItemContReplyPubImpl&) =
      default;
  virtual ~MarketDataManagedItemContReplyPubImpl() = default;

  common::Buffer buffer;
  RequestToken* requestToken = nullptr;
  MarketDataItemContReplyStatus status;
};

struct MarketDataManagedSvcLoadPubImpl {
  MarketDataManagedSvcLoadPubImpl() = default;
  MarketDataManagedSvcLoadPubImpl(const MarketDataManagedSvcLoadPubImpl& o) { *this = o; }
  MarketDataManagedSvcLoadPubImpl& operator=(const MarketDataManagedSvcLoadPubImpl&) = default;
  virtual ~MarketDataManagedSvcLoadPubImpl() = default;

  const common::Handle* clientSessionHandle = nullptr;
  common::QMX_String serviceName;
  int32_t loadFactor = 0;
  MarketDataSvcLoadStatus status;
};

struct MarketDataManagedSvcPubImpl {
  MarketDataManagedSvcPubImpl() = default;
  MarketDataManagedSvcPubImpl(const MarketDataManagedSvcPubImpl& o) { *this = o; }
  MarketDataManagedSvcPubImpl& operator=(const MarketDataManagedSvcPubImpl&) = default;
  virtual ~MarketDataManagedSvcPubImpl() = default;

  const common::Handle* clientSessionHandle = nullptr;
  common::QMX_String serviceName;
  MarketDataSvcStatus status;
  common::QMX_Vector<common::QualityOfServiceInfo> qosInfo;
};

struct MarketDataManagedItemsReplyPubImpl {
  MarketDataManagedItemsReplyPubImpl() = default;
  MarketDataManagedItemsReplyPubImpl(const MarketDataManagedItemsReplyPubImpl& o) { *this = o; }
  MarketDataManagedItemsReplyPubImpl& operator=(const MarketDataManagedItemsReplyPubImpl&) =
      default;
  virtual ~MarketDataManagedItemsReplyPubImpl() = default;

  RequestToken* requestToken = nullptr;
  common::QMX_String criteria;
  MarketDataItemsReplyStatus status;
};

struct MarketDataManagedItemsNamesPubImpl {
  MarketDataManagedItemsNamesPubImpl() = default;
  MarketDataManagedItemsNamesPubImpl(const MarketDataManagedItemsNamesPubImpl& o) { *this = o; }
  MarketDataManagedItemsNamesPubImpl& operator=(const MarketDataManagedItemsNamesPubImpl&) =
      default;
  virtual ~MarketDataManagedItemsNamesPubImpl() = default;

  RequestToken* requestToken = nullptr;
  common::QMX_Vector<common::QMX_String> itemsNames;
  MarketDataItemsNamesStatus status;
};

struct MarketDataManagedItemsInfoPubImpl {
  MarketDataManagedItemsInfoPubImpl() = default;
  MarketDataManagedItemsInfoPubImpl(const MarketDataManagedItemsInfoPubImpl& o) { *this = o; }
  MarketDataManagedItemsInfoPubImpl& operator=(const MarketDataManagedItemsInfoPubImpl&) = default;
  virtual ~MarketDataManagedItemsInfoPubImpl() = default;

  RequestToken* requestToken = nullptr;
  common::QMX_Vector<int32_t> codes;
  common::QMX_Vector<int32_t> values;
  common::QMX_Vector<common::QMX_String> text;
  MarketDataItemsInfoStatus status;
};

struct MarketDataManagedClientSessionPubImpl {
  MarketDataManagedClientSessionPubImpl() = default;
  MarketDataManagedClientSessionPubImpl(const MarketDataManagedClientSessionPubImpl& o) {
    *this = o;
  }
  MarketDataManagedClientSessionPubImpl& operator=(const MarketDataManagedClientSessionPubImpl&) =
      default;
  virtual ~MarketDataManagedClientSessionPubImpl() = default;

  ClientSessionStatus status;
  const common::Handle* clientSessionHandle = nullptr;
};

struct MarketDataUnmanagedItemPubImpl {
  MarketDataUnmanagedItemPubImpl() = default;
  MarketDataUnmanagedItemPubImpl(const MarketDataUnmanagedItemPubImpl& o) { *this = o; }
  MarketDataUnmanagedItemPubImpl& operator=(const MarketDataUnmanagedItemPubImpl& o) {
    status = o.status;
    buffer = o.buffer;
    msgType = o.msgType;
    subject = o.subject.c_str();
    return *this;
  }
  virtual ~MarketDataUnmanagedItemPubImpl() = default;

  int32_t msgType = 1;
  common::Buffer buffer;
  MarketDataItemStatus status;
  common::QMX_String subject;
};

// Type 2: one message about one item, answering the request its token names
// (an item or a criteria request token).
class MarketDataManagedItemPub
    : public PublicationValue<MarketDataManagedItemPub, MarketDataManagedItemPubImpl,
                              Publication::MarketDataManagedItem, MarketDataManagedPub> {
 public:
  // What the connection sends for each: an image (1; with a criteria token
  // an unsolicited one) or an unsolicited image (2) with buffer, data format,
  // item group id and status; an update (3, 4 and 5 go alike) with buffer
  // and data format; the item status (6); a rename to the new item name
  // (7); permission data in the buffer (8); the item group id (9). Any
  // other value is stored; the connection refuses it.
  enum MarketDataMsgType : int32_t {
    ImageMsg = 1,
    UnsolicitedImageMsg = 2,
    UpdateMsg = 3,
    SecondUpdateMsg = 4,
    ThirdUpdateMsg = 5,
    StatusMsg = 6,
    RenameMsg = 7,
    PermissionDataMsg = 8,
    ItemGroupMsg = 9,
  };

  MarketDataMsgType getMarketDataMsgType() const {
    return static_cast<MarketDataMsgType>(_pImpl->msgType);
  }
  void setMarketDataMsgType(MarketDataMsgType type) { _pImpl->msgType = type; }
  const common::Buffer& getBuffer() const { return _pImpl->buffer; }
  void setBuffer(const common::Buffer& buffer) { _pImpl->buffer = buffer; }
  const MarketDataItemStatus& getStatus() const { return _pImpl->status; }
  void setStatus(const MarketDataItemStatus& status) { _pImpl->status = status; }
  RequestToken* getRequestToken() const { return _pImpl->requestToken; }
  void setRequestToken(RequestToken* token) { _pImpl->requestToken = token; }
  const common::QMX_String& getServiceName() const { return _pImpl->serviceName; }
  void setServiceName(const common::QMX_String& name) { _pImpl->serviceName = name; }
  const common::QMX_String& getItemName() const { return _pImpl->itemName; }
  void setItemName(const common::QMX_String& name) { _pImpl->itemName = name; }
  const common::QualityOfService& getQualityOfService() const { return _pImpl->qos; }
  void setQualityOfService(const common::QualityOfService& qos) { _pImpl->qos = qos; }
  const common::QMX_String& getNewItemName() const { return _pImpl->newItemName; }
  void setNewItemName(const common::QMX_String& name) { _pImpl->newItemName = name; }
  // A MarketDataEnums::DataFormat code; sent as a 16-bit field.
  int32_t getDataFormat() const { return _pImpl->dataFormat; }
  void setDataFormat(const int32_t format) { _pImpl->dataFormat = format; }
  int32_t getItemGroupID() const { return _pImpl->itemGroupID; }
  void setItemGroupID(const int32_t id) { _pImpl->itemGroupID = id; }
};

// Type 3: the status of an item group of a service (status code 1), or its
// merge into the new item group (status code 2).
class MarketDataManagedItemGroupStatusPub
    : public PublicationValue<MarketDataManagedItemGroupStatusPub,
                              MarketDataManagedItemGroupStatusPubImpl,
                              Publication::MarketDataManagedGroupStatus, MarketDataManagedPub> {
 public:
  const common::Handle* getClientSessionHandle() const { return _pImpl->clientSessionHandle; }
  void setClientSessionHandle(const common::Handle* handle) {
    _pImpl->clientSessionHandle = handle;
  }
  const MarketDataItemGroupStatus& getStatus() const { return _pImpl->status; }
  void setStatus(const MarketDataItemGroupStatus& status) { _pImpl->status = status; }
  const common::QMX_String& getServiceName() const { return _pImpl->serviceName; }
  void setServiceName(const common::QMX_String& name) { _pImpl->serviceName = name; }
  int32_t getNewItemGroupID() const { return _pImpl->newItemGroupID; }
  void setNewItemGroupID(const int32_t id) { _pImpl->newItemGroupID = id; }
  int32_t getItemGroupID() const { return _pImpl->itemGroupID; }
  void setItemGroupID(const int32_t id) { _pImpl->itemGroupID = id; }
};

// Type 11: accepts (state 1) or refuses (state 2, the code says why) one
// contribution, named by its contribution request token.
class MarketDataManagedItemContReplyPub
    : public PublicationValue<MarketDataManagedItemContReplyPub,
                              MarketDataManagedItemContReplyPubImpl,
                              Publication::MarketDataManagedItemContReply, MarketDataManagedPub> {
 public:
  RequestToken* getRequestToken() const { return _pImpl->requestToken; }
  void setRequestToken(RequestToken* token) { _pImpl->requestToken = token; }
  const common::Buffer& getBuffer() const { return _pImpl->buffer; }
  void setBuffer(const common::Buffer& buffer) { _pImpl->buffer = buffer; }
  const MarketDataItemContReplyStatus& getStatus() const { return _pImpl->status; }
  void setStatus(const MarketDataItemContReplyStatus& status) { _pImpl->status = status; }
};

// Type 10: the load factor of a service, sent unchanged.
class MarketDataManagedSvcLoadPub
    : public PublicationValue<MarketDataManagedSvcLoadPub, MarketDataManagedSvcLoadPubImpl,
                              Publication::MarketDataManagedSvcLoad, MarketDataManagedPub> {
 public:
  const common::Handle* getClientSessionHandle() const { return _pImpl->clientSessionHandle; }
  void setClientSessionHandle(const common::Handle* handle) {
    _pImpl->clientSessionHandle = handle;
  }
  const common::QMX_String& getServiceName() const { return _pImpl->serviceName; }
  void setServiceName(const common::QMX_String& name) { _pImpl->serviceName = name; }
  int32_t getLoadFactor() const { return _pImpl->loadFactor; }
  void setLoadFactor(const int32_t factor) { _pImpl->loadFactor = factor; }
  const MarketDataSvcLoadStatus& getStatus() const { return _pImpl->status; }
  void setStatus(const MarketDataSvcLoadStatus& status) { _pImpl->status = status; }
};

// Type 5: announces a service, its state and the qualities of service it
// offers.
class MarketDataManagedSvcPub
    : public PublicationValue<MarketDataManagedSvcPub, MarketDataManagedSvcPubImpl,
                              Publication::MarketDataManagedSvc, MarketDataManagedPub> {
 public:
  const common::Handle* getClientSessionHandle() const { return _pImpl->clientSessionHandle; }
  void setClientSessionHandle(const common::Handle* handle) {
    _pImpl->clientSessionHandle = handle;
  }
  const common::QMX_String& getServiceName() const { return _pImpl->serviceName; }
  void setServiceName(const common::QMX_String& name) { _pImpl->serviceName = name; }
  const MarketDataSvcStatus& getStatus() const { return _pImpl->status; }
  void setStatus(const MarketDataSvcStatus& status) { _pImpl->status = status; }
  const common::QMX_Vector<common::QualityOfServiceInfo>& getQualityOfServiceInfo() const {
    return _pImpl->qosInfo;
  }
  void setQualityOfServiceInfo(const common::QMX_Vector<common::QualityOfServiceInfo>& info) {
    _pImpl->qosInfo = info;
  }
};

// Type 7: accepts or refuses a criteria request.
class MarketDataManagedItemsReplyPub
    : public PublicationValue<MarketDataManagedItemsReplyPub, MarketDataManagedItemsReplyPubImpl,
                              Publication::MarketDataManagedItemsReply, MarketDataManagedPub> {
 public:
  RequestToken* getRequestToken() const { return _pImpl->requestToken; }
  void setRequestToken(RequestToken* token) { _pImpl->requestToken = token; }
  const common::QMX_String& getCriteria() const { return _pImpl->criteria; }
  void setCriteria(const common::QMX_String& criteria) { _pImpl->criteria = criteria; }
  const MarketDataItemsReplyStatus& getStatus() const { return _pImpl->status; }
  void setStatus(const MarketDataItemsReplyStatus& status) { _pImpl->status = status; }
};

// Type 8: adds or removes names of items matching a criteria request.
class MarketDataManagedItemsNamesPub
    : public PublicationValue<MarketDataManagedItemsNamesPub, MarketDataManagedItemsNamesPubImpl,
                              Publication::MarketDataManagedItemsNames, MarketDataManagedPub> {
 public:
  RequestToken* getRequestToken() const { return _pImpl->requestToken; }
  void setRequestToken(RequestToken* token) { _pImpl->requestToken = token; }
  const common::QMX_Vector<common::QMX_String>& getItemsNames() const { return _pImpl->itemsNames; }
  void setItemsNames(const common::QMX_Vector<common::QMX_String>& names) {
    _pImpl->itemsNames = names;
  }
  const MarketDataItemsNamesStatus& getStatus() const { return _pImpl->status; }
  void setStatus(const MarketDataItemsNamesStatus& status) { _pImpl->status = status; }
};

// Type 9: information entries for a criteria request, in three parallel
// lists: entry i is code i, value i and text line i. The lists are stored
// as given, so they may differ in length; readers take getEntryCount()
// entries, never more than the shortest list holds.
class MarketDataManagedItemsInfoPub
    : public PublicationValue<MarketDataManagedItemsInfoPub, MarketDataManagedItemsInfoPubImpl,
                              Publication::MarketDataManagedItemsInfo, MarketDataManagedPub> {
 public:
  RequestToken* getRequestToken() const { return _pImpl->requestToken; }
  void setRequestToken(RequestToken* token) { _pImpl->requestToken = token; }
  const common::QMX_Vector<int32_t>& getCodes() const { return _pImpl->codes; }
  void setCodes(const common::QMX_Vector<int32_t>& codes) { _pImpl->codes = codes; }
  const common::QMX_Vector<int32_t>& getValues() const { return _pImpl->values; }
  void setValues(const common::QMX_Vector<int32_t>& values) { _pImpl->values = values; }
  const common::QMX_Vector<common::QMX_String>& getText() const { return _pImpl->text; }
  void setText(const common::QMX_Vector<common::QMX_String>& text) { _pImpl->text = text; }
  const MarketDataItemsInfoStatus& getStatus() const { return _pImpl->status; }
  void setStatus(const MarketDataItemsInfoStatus& status) { _pImpl->status = status; }
  // The number of complete entries: the size of the shortest list.
  unsigned getEntryCount() const;
};

// Type 12: refuses a client session of the managed publisher; the
// connection sends the status code and text to the client.
class MarketDataManagedClientSessionPub
    : public PublicationValue<MarketDataManagedClientSessionPub,
                              MarketDataManagedClientSessionPubImpl,
                              Publication::MarketDataManagedClientSession, MarketDataManagedPub> {
 public:
  const ClientSessionStatus& getStatus() const { return _pImpl->status; }
  void setStatus(const ClientSessionStatus& status) { _pImpl->status = status; }
  const common::Handle* getClientSessionHandle() const { return _pImpl->clientSessionHandle; }
  void setClientSessionHandle(const common::Handle* handle) {
    _pImpl->clientSessionHandle = handle;
  }
};

// Type 1: one message about one bus item, named by its subject. The
// subject ends at its first NUL; its length and form are checked when the
// unmanaged publisher publishes, not here.
class MarketDataUnmanagedItemPub
    : public PublicationValue<MarketDataUnmanagedItemPub, MarketDataUnmanagedItemPubImpl,
                              Publication::MarketDataUnmanagedItem, MarketDataUnmanagedPub> {
 public:
  // Numbered as the managed item publication's; the bus connection maps
  // each to a bus message type (an item status by its state).
  enum MarketDataMsgType : int32_t {
    ImageMsg = 1,
    UnsolicitedImageMsg = 2,
    UpdateMsg = 3,
    SecondUpdateMsg = 4,
    ThirdUpdateMsg = 5,
    StatusMsg = 6,
    RenameMsg = 7,
    PermissionDataMsg = 8,
  };

  MarketDataMsgType getMarketDataMsgType() const {
    return static_cast<MarketDataMsgType>(_pImpl->msgType);
  }
  void setMarketDataMsgType(MarketDataMsgType type) { _pImpl->msgType = type; }
  const common::Buffer& getBuffer() const { return _pImpl->buffer; }
  void setBuffer(const common::Buffer& buffer) { _pImpl->buffer = buffer; }
  const MarketDataItemStatus& getStatus() const { return _pImpl->status; }
  void setStatus(const MarketDataItemStatus& status) { _pImpl->status = status; }
  const common::QMX_String& getSubject() const { return _pImpl->subject; }
  void setSubject(const common::QMX_String& subject) { _pImpl->subject = subject.c_str(); }
};

}  // namespace sessionLayer
}  // namespace qmx
