// Dictionary subscriptions of the subscription driver: served by its
// PEXED_DataDictionary, which reaches the driver, its connections and its
// closures through the hooks below.
#include <memory>

#include "adapters/pexed/PEXED_AdapterMsgHandler.h"
#include "adapters/pexed/PEXED_Connection.h"
#include "adapters/pexed/PEXED_DataDictionary.h"
#include "adapters/pexed/PEXED_MarketDataSubDrvr.h"
#include "events/Event/Handle.h"

namespace qmx {
namespace sessionLayer {

namespace {

// Every connection the adapter hands the dictionary is one of its own.
PEXED_ConnectionImpl& implOf(const Connection& connection) {
  // The static_cast is unchecked and rests entirely on the rule above. The const_cast is needed
  // because the hooks receive const connections, while calls such as setDictionaryVersion() change
  // them.
  return const_cast<PEXED_ConnectionImpl&>(static_cast<const PEXED_ConnectionImpl&>(connection));
}

// Each hook turns the dictionary's general Connection or closure into the PEXED type and forwards
// the call. The driver is held by reference, so it must outlive this object.
class DriverDictHooks : public PEXED_DictHooks {
 public:
  explicit DriverDictHooks(PEXED_MarketDataSubDrvr& driver) : driver_(driver) {}

  bool isExiting() const override { return driver_.isExiting(); }
  int mountVersion(const Connection& c) override { return implOf(c).getMountVersion(); }
  bool isUp(const Connection& c) override { return implOf(c).isUp(); }
  bool supportsSubscriptions(const Connection& c) override {
    return implOf(c).supportsSubscriptions();
  }
  uint16_t dictionaryVersion(const Connection& c) override {
    return implOf(c).getDictionaryVersion();
  }
  void setDictionaryVersion(const Connection& c, uint16_t version) override {
    implOf(c).setDictionaryVersion(version);
  }
  void setRequestedDictionaryVersion(const Connection& c, uint16_t version) override {
    implOf(c).setRequestedDictionaryVersion(version);
  }
  bool sendPEXMessage(const Connection& c, int eventType, PEX_EVENT_INFO* info) override {
    return implOf(c).sendPEXMessage(eventType, info);
  }
  void setDictionaryFiles(AdapterClosure* closure, const common::QMX_String& fieldFile,
                          const common::QMX_String& enumFile) override {
    // Also an unchecked downcast: the two file name fields are reached through
    // PEXED_AdapterClosure, so no other kind of closure may be passed in.
    auto* c = static_cast<PEXED_AdapterClosure*>(closure);
    c->_fieldDictionaryFile = fieldFile;
    c->_enumDictionaryFile = enumFile;
  }
  void releaseClosure(AdapterClosure* closure) override {
    // The handle forgets the closure before the closure goes back.
    const support::SmartPtr<common::HandleInt>& h = closure->getHandleInt();
    if (!h.isNull()) {
      // Only a HandleSetInt has its internal closure reset here; a handle of another kind, like a
      // null one, goes straight on to the disposal.
      if (auto* set = dynamic_cast<common::HandleSetInt*>(h.get())) {
        // The comparison matters when the handle has already moved on to another closure: that
        // newer link must stay.
        if (set->getInternalClosure() == closure) set->setInternalClosure(nullptr);
      }
    }
    // Runs whatever the handle was, so each call gives the closure back once. The caller must not
    // use the closure afterwards.
    driver_.closureMgr().disposeRecyclableObject(closure);
  }

 private:
  PEXED_MarketDataSubDrvr& driver_;
};

}  // namespace

// The caller owns the returned hooks and must drop them before the driver goes, since they keep a
// reference to it.
std::unique_ptr<PEXED_DictHooks> PEXED_MarketDataSubDrvr::makeDictHooks(
    PEXED_MarketDataSubDrvr& driver) {
  return std::unique_ptr<PEXED_DictHooks>(new DriverDictHooks(driver));
}

void PEXED_MarketDataSubDrvr::processMarketDataDictSubOpenReq(PEXED_ConnectionImpl* connection,
                                                              const common::InterestSpec& spec,
                                                              PEXED_AdapterClosure* closure) {
  _dictionary->processMarketDataDictSubOpenReq(connection, spec, closure);
}

void PEXED_MarketDataSubDrvr::processMarketDataDictClosureDestroy(PEXED_AdapterClosure* closure) {
  _dictionary->processMarketDataDictClosureDestroy(closure);
}

void PEXED_MarketDataSubDrvr::PEXMarketDataDictionaryEventCallbackImpl(int channel, int type,
                                                                       PEX_EVENT_INFO* info) {
  // Events that arrive once the driver is exiting are dropped before the dictionary sees them. The
  // open and destroy calls above have no such test and are passed on even then.
  if (isExiting()) return;
  _dictionary->PEXMarketDataDictionaryEventCallbackImpl(channel, type, info);
}

}  // namespace sessionLayer
}  // namespace qmx
