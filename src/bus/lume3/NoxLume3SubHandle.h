// The objects the LUME3 service table hands to the application: the
// subscription handle (returned by Subscribe and passed back with every
// callback), the update object carrying one message to a callback, and the
// service-list record. The base classes answer fixed empty values; the
// table's own classes override what they carry.
//
// Updates and service-list records are valid only during the callback; their
// pointers refer to the received packet or to the delivering code's buffers.
#pragma once

#include <cstdint>

#include "bus/lume3/NoxServiceTable.h"
#include "bus/names/NoxNames.h"
#include "busmsg/runtime/NoxErr.h"

namespace qmx {
namespace nox {

class NoxMsg;

class NoxLume3SubHandle {
 public:
  virtual ~NoxLume3SubHandle() = default;
  virtual const char* Subject() { return nullptr; }
  virtual bool IsWildcardSubject() { return false; }
  // 1 snapshot, 0 active subscription, 2 anything else.
  virtual uint8_t SubscriptionType() { return 10; }
  virtual int MsgType() { return NOX_MSG_DROP; }
  virtual const char* MsgTypeStr() { return Nox_MsgTypeString(MsgType()); }
  virtual int MsgStatus() { return NOX_STATUS_BAD_ACCESS; }
  virtual const char* MsgStatusStr() { return Nox_RecStatusString(MsgStatus()); }
  virtual NoxErr CacheData(NoxMsg*) { return NoxErr(NOX_ERR_CLASS_LUME3, 1); }
  virtual void* ClosureData() { return nullptr; }
  virtual const char* UserName() { return nullptr; }
  virtual const char* HostName() { return nullptr; }
  virtual void SetClosureData(void*) {}
  virtual void ApplyMessage(NoxMsg*) {}
  virtual NoxErr SetCachedImage(NoxMsg*) { return NoxErr(NOX_ERR_CLASS_LUME3, 5); }
};

class NoxLume3SubUpdate {
 public:
  virtual ~NoxLume3SubUpdate() = default;
  virtual const char* Subject() { return "<unknown>"; }
  virtual int MsgType() { return NOX_MSG_DROP; }
  virtual const char* MsgTypeStr() { return Nox_MsgTypeString(MsgType()); }
  virtual int MsgStatus() { return NOX_STATUS_BAD_ACCESS; }
  virtual const char* MsgStatusStr() { return Nox_RecStatusString(MsgStatus()); }
  virtual bool IsCacheable() { return true; }
  virtual uint8_t IndicatorFlag() { return 0; }
  virtual void* UpdateData() { return nullptr; }
  // Writes the fields the view selects into buffer (capacity in length; the
  // written length comes back in length).
  virtual NoxErr ViewData(NoxLume3View*, char*, unsigned long&, char) {
    return NoxErr(NOX_ERR_CLASS_LUME3, 1);
  }
  virtual NoxErr DeltaProcessedData(char*, unsigned long&) {
    return NoxErr(NOX_ERR_CLASS_LUME3, 1);
  }
  virtual unsigned long DataSize() { return 0; }
  virtual unsigned long DataType() { return 0; }
  virtual const char* DataStatusStr() { return ""; }
  virtual void* EntitlementData() { return nullptr; }
  virtual unsigned long EntitlementDataSize() { return 0; }
  virtual unsigned long DovId() { return 0; }
  virtual int GroupMsgType() { return NOX_MSG_TYPE_COUNT; }
  virtual const char* GroupMsgTypeStr() { return Nox_MsgTypeString(GroupMsgType()); }
  virtual uint16_t NewGroupId() { return 0; }
  virtual uint16_t OldGroupId() { return 0; }
  virtual void* WireData() { return nullptr; }
  virtual unsigned long WireDataSize() { return 0; }
  virtual bool MatchesDQAAlert(const char*, unsigned long) { return false; }
  virtual uint8_t getMsgRouteListLength() { return 0; }
  virtual void* getMsgRouteList() { return nullptr; }
  virtual uint8_t GetDictChannel() { return 0; }
  virtual uint8_t GetDQAChannel() { return 0; }
};

// The record handed to the service-list callback.
class NoxLume3ServiceList {
 public:
  unsigned long PublisherId() const { return publisherId; }
  void* Data() const { return data; }
  unsigned long DataSize() const { return dataSize; }
  void* WireData() const { return wireData; }
  unsigned long WireDataSize() const { return wireDataSize; }
  uint8_t GetServiceListChannel() const { return channel; }

  unsigned long publisherId = 0;
  void* data = nullptr;
  unsigned long dataSize = 0;
  void* wireData = nullptr;
  unsigned long wireDataSize = 0;
  uint8_t channel = 0;
};

}  // namespace nox
}  // namespace qmx
