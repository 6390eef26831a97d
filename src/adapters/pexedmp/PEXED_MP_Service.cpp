/*
 * Keeps one client session's requests for one service and finds the request token and client tag
 * that an image, close or status belongs to. readConfiguration runs before the item tables are
 * made, because withOptimization decides which of the two exists: one shared closure per item, or
 * a list of closures per item. Each item method branches on that flag. A request files a closure,
 * an image marks or prunes it, and a close deactivates it or queues it for processCallout.
 * Criteria tokens move from their table to a delayed queue when closed. cleanup releases whatever
 * is still filed or queued.
 */
#include "adapters/pexedmp/PEXED_MP_Service.h"

#include "adapters/pexedmp/PEXED_MP_Adapter.h"
#include "adapters/pexedmp/PEXED_MP_Connection.h"
#include "adapters/pexedmp/PEXED_MP_Session.h"

#include <strings.h>

#include <atomic>
#include <cstdio>

#include "logger/LogSeverity.h"
#include "config/ConfigNode.h"
#include "config/ConfigWarnings.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ComponentLogger.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;
using common::QMX_Vector;

namespace {

struct DataFormatName {
  const char* text;
  int32_t format;
};
// Matched without regard to case, so "vodad" gives 4. Both unknown names are listed with 0 so that
// configuring either of them sets format 0 without the warning a word outside the table causes.
constexpr DataFormatName kDataFormats[] = {
    {"ANSI_Page", 1}, {"Tickerline", 2}, {"VOdad", 4},
    {"NoxMsgSelfDescribed", 5}, {"Unknown", 0}, {"UnknownDataFormat", 0},
};

}  // namespace

int32_t PEXED_MP_Service::generateCriteriaID() { return PEXED_MP_Adapter::generateCriteriaID(); }

// Walks the bytes up to the terminator; an empty key hashes to 0. For "AB" the steps are 0 * 256 +
// 65 = 65, then 65 * 256 + 66 = 16706. The modulus keeps the product below 2^31, so the
// multiplication itself cannot wrap.
uint32_t PEXED_MP_Service::strHashFunction(const QMX_String* key) {
  uint32_t h = 0;
  const char* p = key->c_str();
  for (; *p != '\0'; ++p) {
    // The explicit signed type gives the same hash whether plain char is signed or not. A byte of
    // 0xE9 counts as -23, which the unsigned addition below applies modulo 2^32.
    int32_t b = static_cast<signed char>(*p);
    h = (h % 8388593u) * 256u + static_cast<uint32_t>(b);
  }
  return h;
}

PEXED_MP_Service::PEXED_MP_Service(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                                   const QMX_String& serviceName, int32_t clientSessionID,
                                   AdapterClosureMgr* closureMgr,
                                   support::ThreadCalloutServer& callouts,
                                   const QMX_String& adapterComponentName)
    : AdapterHelper(tree, logger),
      _serviceName(serviceName),
      clientSessionID_(clientSessionID),
      _closureMgr(closureMgr),
      callouts_(callouts),
      adapterComponentName_(adapterComponentName),
      _criteriaTokenTable(&PEXED_MP_Service::intHashFunction, kBuckets) {
  // giveBack and borrowClosure use the manager without a test, so a service must not exist without
  // one.
  QMX_VERIFY(_closureMgr);
  // Must come before the tables are made, since it sets _withOptimization. Within a constructor
  // the virtual call resolves to this class's own init.
  init();
  // Exactly one of the two tables is created and the other pointer stays null. Changing
  // _withOptimization after this point would send the item methods to a null table.
  if (_withOptimization)
    _itemClosureTable = new ClosureTable(&PEXED_MP_Service::strHashFunction, kBuckets);
  else
    _itemClosureListTable = new ClosureListTable(&PEXED_MP_Service::strHashFunction, kBuckets);
}

// Delegates to the constructor above. The adapter pointer is dereferenced here, so the session's
// connection must already have its adapter, and the adapter must outlive the service because only
// a reference is kept.
PEXED_MP_Service::PEXED_MP_Service(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                                   const QMX_String& serviceName, PEXED_MP_Session& session,
                                   AdapterClosureMgr& closureMgr)
    : PEXED_MP_Service(tree, logger, serviceName, session.getClientSessionID(), &closureMgr,
                       *session.getConnection().getAdapter(), session.getComponentName()) {}

PEXED_MP_Service::~PEXED_MP_Service() { cleanup(); }

bool PEXED_MP_Service::readConfiguration() {
  configVars_ = 5;
  const config::ConfigTree* tree = getConfigTree();
  // Without a node the data format is 2, whereas a node that lacks the dataFormat key gives 0
  // further down.
  if (tree == nullptr) {
    _withOptimization = true;
    _feedName = _serviceName;
    _dataFormat = 2;
    _itemDestroyDelayTime = kDefaultItemDestroyDelay;
    _criteriaDestroyDelayTime = kDefaultCriteriaDestroyDelay;
    return true;
  }
  _withOptimization = tree->getChildAsBool("withOptimization", true);
  _feedName = tree->getChildAsString("feedName", QMX_String(""));
  // An absent or empty feedName falls back to the service name, so tokens then carry the service
  // name as their feed name.
  if (_feedName.length() == 0) _feedName = _serviceName;

  // Out-of-range delays, negative ones included (compared unsigned), take
  // their defaults.
  int32_t itemDelay = tree->getChildAsLong("itemDestroyDelayTime", kDefaultItemDestroyDelay);
  // As unsigned, -1 becomes 4294967295 and fails the range test, giving 300000. The limit is
  // inclusive: 480000 is kept and 480001 becomes 300000. Zero is also kept.
  _itemDestroyDelayTime = static_cast<uint32_t>(itemDelay) > uint32_t(kMaxItemDestroyDelay)
                              ? int32_t(kDefaultItemDestroyDelay)
                              : itemDelay;
  int32_t criteriaDelay =
      tree->getChildAsLong("criteriaDestroyDelayTime", kDefaultCriteriaDestroyDelay);
  // Same test with the criteria limits: 300000 is kept, while 300001 or a negative value becomes
  // 20000.
  _criteriaDestroyDelayTime =
      static_cast<uint32_t>(criteriaDelay) > uint32_t(kMaxCriteriaDestroyDelay)
          ? int32_t(kDefaultCriteriaDestroyDelay)
          : criteriaDelay;

  // A word or a number (and nothing else is read below).
  config::ConfigTypeChoice wordOrNumber({config::stringNode, config::longNode});
  // An empty result sends control to the numeric read, so a number is stored without being checked
  // against the table.
  QMX_String text = tree->getChildAsString("dataFormat", QMX_String(""));
  if (text.length() == 0) {
    // No key, an empty text or a number: the number as it is.
    _dataFormat = tree->getChildAsLong("dataFormat", 0);
    return true;
  }
  for (const DataFormatName& f : kDataFormats) {
    if (strcasecmp(text.c_str(), f.text) == 0) {
      _dataFormat = f.format;
      return true;
    }
  }
  // An unrecognised word is not an error for the caller: the format becomes 0, the warning names
  // the word, and the method still returns true.
  _dataFormat = 0;
  componentLogger().log(kUnknownDataFormat, common::SeverityWarning,
                        adapterComponentName_.c_str(), _serviceName.c_str(), text.c_str());
  return true;
}

// --- Contributions.

ContributionRequestToken* PEXED_MP_Service::createContItemToken(int32_t insertTag,
                                                               const char* insertName) {
  // The service owns the token through _contTokenList, and the returned pointer is only borrowed.
  // A null insertName is stored as an empty item name.
  auto* token = new ContributionRequestToken();
  token->_feedServiceName = _feedName;
  token->_insertTag = insertTag;
  token->_clientSessionID = clientSessionID_;
  token->_itemName = insertName != nullptr ? insertName : "";
  _contTokenList.push_back(token);
  return token;
}

// Compares addresses only and never reads through the argument, so null simply gives false.
bool PEXED_MP_Service::hasContributionItemByToken(const ContributionRequestToken* token) const {
  for (const ContributionRequestToken* t : _contTokenList)
    if (t == token) return true;
  return false;
}

bool PEXED_MP_Service::deleteContItemToken(ContributionRequestToken* token) {
  for (auto it = _contTokenList.begin(); it != _contTokenList.end(); ++it) {
    if (*it == token) {
      // The erase invalidates the iterator, so the loop has to end here by returning.
      _contTokenList.erase(it);
      delete token;
      return true;
    }
  }
  return false;
}

// --- Item requests.

PEXED_MP_AdapterClosure* PEXED_MP_Service::borrowClosure(const QMX_String& itemName, int32_t tag) {
  auto* closure = static_cast<PEXED_MP_AdapterClosure*>(_closureMgr->allocateRecyclableObject());
  // An exhausted pool is passed up as null, and the callers return before filing anything in a
  // table.
  if (closure == nullptr) return nullptr;
  closure->_serviceName = _serviceName;
  closure->_itemName = itemName;
  closure->setClosureType(PEXED_MP_AdapterClosure::MarketDataManagedPubItemClosure);
  closure->_tag = tag;
  closure->_owner = this;
  return closure;
}

// Callers must also take the closure out of its table or list, as this only clears the owner and
// returns it to the pool. The owner goes first, so a later withdrawClosure for it does nothing
// here.
void PEXED_MP_Service::giveBack(PEXED_MP_AdapterClosure* closure) {
  closure->_owner = nullptr;
  _closureMgr->disposeRecyclableObject(closure);
}

// Null in optimised mode, where the list table does not exist, and for a name never requested. A
// list found may still be empty, because lists stay filed after their closures have gone.
PEXED_MP_Service::ClosureList* PEXED_MP_Service::listOf(const QMX_String& itemName) const {
  if (_itemClosureListTable == nullptr) return nullptr;
  return _itemClosureListTable->item(const_cast<QMX_String*>(&itemName));
}

PEXED_MP_AdapterClosure* PEXED_MP_Service::createSingleMDItemAdapterClosure(
    const QMX_String& itemName, int32_t clientItemTag, int32_t requestType) {
  _hasItemRequestOpen = true;
  return _withOptimization
             ? createSingleMDItemAdapterClosureWithOP(itemName, clientItemTag, requestType)
             : createSingleMDItemAdapterClosureNoOP(itemName, clientItemTag, requestType);
}

// One closure serves all requests for the item. Example: a first streaming request with tag 7
// needs an image. A second with tag 9 before that image sets _imageNeeded to false, and the image
// goes out with tag 9. A third with tag 12 after the image asks for another one through the
// snapshot token, while the stream token stays active.
PEXED_MP_AdapterClosure* PEXED_MP_Service::createSingleMDItemAdapterClosureWithOP(
    const QMX_String& itemName, int32_t clientItemTag, int32_t requestType) {
  PEXED_MP_AdapterClosure* c = _itemClosureTable->item(const_cast<QMX_String*>(&itemName));
  if (c == nullptr) {
    c = borrowClosure(itemName, clientItemTag);
    if (c == nullptr) return nullptr;
    // The branches that create a first token leave this flag alone, so a new closure has to get it
    // here.
    c->_imageNeeded = true;
    // The key is a heap copy that belongs to the entry; whoever removes the entry deletes it, as
    // withdrawClosure and cleanup do.
    _itemClosureTable->put(c, new QMX_String(itemName));
  }
  // The newest request's tag replaces the earlier one, also when no new image is asked for.
  c->_tag = clientItemTag;

  if (requestType != 0) {  // streaming
    if (c->_streamToken == nullptr) {
      c->createStreamItemRequestToken(_feedName, clientSessionID_, clientItemTag);
      c->_currentTokenKind = 0;
      c->_streamToken->_isActive = true;
      c->_streaming = true;
      c->_imagePublished = false;
    } else if (c->_closed) {
      // A closed item keeps its closure and tokens, so a new request reactivates them and asks for
      // a fresh image.
      c->_closed = false;
      c->_imagePublished = false;
      c->_currentTokenKind = 0;
      c->_streamToken->_isActive = true;
      c->_streaming = true;
      c->_imageNeeded = true;
    } else if (c->_imagePublished && c->_streaming) {
      // The stream goes on; the new request's image goes through the
      // snapshot token.
      c->_currentTokenKind = 1;
      if (c->_snapshotToken == nullptr)
        c->createSnapshotItemRequestToken(_feedName, clientSessionID_, clientItemTag);
      c->_snapshotToken->_isActive = true;
      c->_imageNeeded = true;
      c->_imagePublished = false;
    } else if (c->_imagePublished) {
      // The item has had its image but is not streaming, for instance after snapshots only, so the
      // stream token itself carries the new image.
      c->_currentTokenKind = 0;
      c->_streaming = true;
      c->_streamToken->_isActive = true;
      c->_imageNeeded = true;
      c->_imagePublished = false;
    } else {
      // The image still awaited answers this request too.
      c->_imageNeeded = false;
    }
  } else {  // snapshot
    if (c->_snapshotToken == nullptr) {
      c->createSnapshotItemRequestToken(_feedName, clientSessionID_, clientItemTag);
      c->_snapshotToken->_isActive = true;
      c->_currentTokenKind = 1;
      c->_imagePublished = false;
    } else if (c->_closed) {
      // Only the snapshot token is reactivated. The stream token, if there is one, stays inactive,
      // so the next close has no token to report.
      c->_closed = false;
      c->_imagePublished = false;
      c->_currentTokenKind = 1;
      c->_snapshotToken->_isActive = true;
      c->_imageNeeded = true;
    } else if (c->_imagePublished) {
      c->_currentTokenKind = 1;
      c->_snapshotToken->_isActive = true;
      c->_imageNeeded = true;
      c->_imagePublished = false;
    } else {
      // An image is still outstanding and will answer this request too, with the tag stored above.
      c->_imageNeeded = false;
    }
  }
  return c;
}

// Every request gets its own closure and token, even for an item already requested, and the
// application hears of each. New closures go to the back, so the list runs from oldest to newest,
// an order that the pruning and the close rely on.
PEXED_MP_AdapterClosure* PEXED_MP_Service::createSingleMDItemAdapterClosureNoOP(
    const QMX_String& itemName, int32_t clientItemTag, int32_t requestType) {
  PEXED_MP_AdapterClosure* c = borrowClosure(itemName, clientItemTag);
  if (c == nullptr) return nullptr;
  if (requestType != 0) {
    c->_currentTokenKind = 0;
    c->_streaming = true;
    c->createStreamItemRequestToken(_feedName, clientSessionID_, clientItemTag);
    c->_streamToken->_isActive = true;
  } else {
    c->_currentTokenKind = 1;
    c->_streaming = false;
    c->createSnapshotItemRequestToken(_feedName, clientSessionID_, clientItemTag);
    c->_snapshotToken->_isActive = true;
  }
  c->_imageNeeded = true;
  ClosureList* list = listOf(itemName);
  if (list == nullptr) {
    list = new ClosureList();
    _itemClosureListTable->put(list, new QMX_String(itemName));
  }
  list->push_back(c);
  return c;
}

// Closed items count as well: an optimised closure stays filed after its close, and a listed one
// until its delayed destroy has run.
bool PEXED_MP_Service::isImageSendingNeeded(const QMX_String& itemName) const {
  return getAdapterClosure(itemName) != nullptr;
}

PEXED_MP_AdapterClosure* PEXED_MP_Service::getAdapterClosure(const QMX_String& itemName) const {
  if (_withOptimization) return _itemClosureTable->item(const_cast<QMX_String*>(&itemName));
  ClosureList* list = listOf(itemName);
  // The list can be empty after a delayed destroy or a withdrawal, so front() needs the test.
  return list == nullptr || list->empty() ? nullptr : list->front();
}

int32_t PEXED_MP_Service::processItemImageReceivedByItemNamenToken(const QMX_String& itemName,
                                                                  ItemRequestToken* token) {
  // The token is ignored here. Copying _tag to _imageTag records that the newest request has been
  // answered, which getCloseItemTagByNamenToken later compares.
  if (_withOptimization) {
    PEXED_MP_AdapterClosure* c = _itemClosureTable->item(const_cast<QMX_String*>(&itemName));
    if (c == nullptr) return 0;
    c->_imagePublished = true;
    c->_imageTag = c->_tag;
    return c->_tag;
  }
  // The tag comes from the token itself, so it is right even when the item has no list. A token
  // with _keepOtherRequests set to 1 leaves the other requests in place.
  int32_t tag = token != nullptr ? token->_clientItemTag : 0;
  ClosureList* list = listOf(itemName);
  if (list == nullptr || list->empty() || token == nullptr || token->_keepOtherRequests == 1)
    return tag;
  // The image answers the token's request; the requests queued before it
  // are over. Nothing is pruned when the token is not one of this item's
  // (an application that names another item than the token's).
  size_t at = 0;
  while (at < list->size() && (*list)[at]->getItemRequestToken() != token) ++at;
  if (at == list->size()) return tag;
  // With requests tagged 3, 4 and 5 and an image for 4, at is 1: the closure of 3 goes back to the
  // pool and 4 and 5 stay. The answered closure is kept, as its request can still be closed later.
  for (size_t i = 0; i < at; ++i) giveBack((*list)[i]);
  list->erase(list->begin(), list->begin() + static_cast<long>(at));
  return tag;
}

ItemRequestToken* PEXED_MP_Service::processItemClosedByName(const QMX_String& itemName) {
  if (_withOptimization) {
    PEXED_MP_AdapterClosure* c = _itemClosureTable->item(const_cast<QMX_String*>(&itemName));
    if (c == nullptr) {
      componentLogger().log(kCloseOfUnknownItem, common::SeverityError, itemName.c_str());
      return nullptr;
    }
    // A repeated close reports nothing, so the application does not hear of the same close twice.
    if (c->_closed) return nullptr;
    c->_closed = true;
    c->_streaming = false;
    // Has to be read before the flags below are cleared, or the stream token would always look
    // inactive. An item with only a snapshot token gives null.
    ItemRequestToken* result =
        c->_streamToken != nullptr && c->_streamToken->_isActive ? c->_streamToken : nullptr;
    if (c->_streamToken != nullptr) c->_streamToken->_isActive = false;
    if (c->_snapshotToken != nullptr) c->_snapshotToken->_isActive = false;
    // Zero tags make a rename sent after the close carry 0 until a new request sets a tag.
    c->_tag = 0;
    c->_imageTag = 0;
    return result;
  }
  ClosureList* list = listOf(itemName);
  if (list == nullptr) {
    componentLogger().log(kCloseOfUnknownItem, common::SeverityError, itemName.c_str());
    return nullptr;
  }
  if (list->empty()) return nullptr;
  // Once the main loop is exiting no callout is requested; the closures are still marked below and
  // stay in the list until cleanup.
  if (!callouts_.isExitingMainLoop()) {
    // One name is queued per callout requested, and processCallout takes one from the front each
    // time. The two lines must stay paired, or a callout would find the queue empty.
    _delayedDestroyItemList.push_back(itemName);
    callouts_.addThreadCalloutRequest(*this, reinterpret_cast<void*>(kItemDestroyCallout),
                                      _itemDestroyDelayTime, false, true);
  }
  ItemRequestToken* result = nullptr;
  // Going backwards yields the token of the newest request that has a stream token. The loop still
  // runs to the end, because every closure in the list, snapshots included, must be marked for the
  // delayed destroy.
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    PEXED_MP_AdapterClosure* c = *it;
    if (result == nullptr && c->_streamToken != nullptr) result = c->getItemRequestToken();
    c->_pendingDestroy = true;
    c->_streaming = false;
  }
  return result;
}

void PEXED_MP_Service::processCloseAllItems() {
  QMX_Vector<QMX_String> names = getAllSubscribedItemNames();
  // The tokens returned by the closes are dropped, so this loop itself reports nothing to the
  // application.
  for (unsigned i = 0; i < names.size(); ++i) processItemClosedByName(names[i]);
}

// Without optimisation an item whose list has become empty is still named, since its entry stays
// in the table until cleanup.
QMX_Vector<QMX_String> PEXED_MP_Service::getAllSubscribedItemNames() const {
  QMX_Vector<QMX_String> names;
  if (_withOptimization) {
    KVTHashTableIterator<QMX_String, PEXED_MP_AdapterClosure> it(*_itemClosureTable);
    for (it.start(); !it.off(); it.forth()) names.push_back(*it.currentKey());
  } else {
    KVTHashTableIterator<QMX_String, ClosureList> it(*_itemClosureListTable);
    for (it.start(); !it.off(); it.forth()) names.push_back(*it.currentKey());
  }
  return names;
}

int32_t PEXED_MP_Service::getCloseItemTagByNamenToken(const QMX_String& itemName,
                                                      const ItemRequestToken* token) const {
  if (!_withOptimization) return token != nullptr ? token->_clientItemTag : 0;
  PEXED_MP_AdapterClosure* c = _itemClosureTable->item(const_cast<QMX_String*>(&itemName));
  if (c == nullptr || c->_closed) return 0;
  // Non-zero only while the newest request awaits its image. After an image for tag 7 a request
  // with tag 9 gives 9; once its image is sent both tags are 9 and the result is 0.
  return c->_tag != c->_imageTag ? c->_tag : 0;
}

int32_t PEXED_MP_Service::getCurrentTagByNameToken(const QMX_String& itemName,
                                                   const ItemRequestToken*) const {
  // Without optimisation several requests may share the item, and the result is 0 whatever token
  // is passed.
  if (!_withOptimization) return 0;
  PEXED_MP_AdapterClosure* c = _itemClosureTable->item(const_cast<QMX_String*>(&itemName));
  return c == nullptr ? 0 : c->_tag;
}

// --- Criteria requests.

CriteriaRequestToken* PEXED_MP_Service::createCriteriaRequestToken(const QMX_String& criteriaName,
                                                                   int32_t requestTag) {
  _hasCriteriaRequestOpen = true;
  // The id is the table key and is also stored in the token, so the token can be found again by
  // the id alone.
  int32_t id = generateCriteriaID();
  auto* token = new CriteriaRequestToken();
  token->_clientSessionID = clientSessionID_;
  token->_feedServiceName = _feedName;
  token->_requestTag = requestTag;
  token->setServiceName(_serviceName);
  token->_criteria = criteriaName;
  token->_criteriaID = id;
  token->_ackSent = false;
  // The table entry holds a heap copy of the id, which must be deleted when the entry is removed.
  _criteriaTokenTable.put(token, new int32_t(id));
  return token;
}

CriteriaRequestToken* PEXED_MP_Service::findCriteriaToken(int32_t criteriaID) const {
  return _criteriaTokenTable.item(&criteriaID);
}

CriteriaRequestToken* PEXED_MP_Service::processCriteriaClosedByID(int32_t criteriaID) {
  CriteriaRequestToken* token = _criteriaTokenTable.item(&criteriaID);
  if (!_hasCriteriaRequestOpen || token == nullptr) {
    // A sink may name any id; nothing is open under it.
    char id[16];
    // The longest value, -2147483648, takes 11 characters and the terminator, so 16 bytes are
    // enough.
    snprintf(id, sizeof id, "%d", criteriaID);
    componentLogger().log(kCriteriaCloseNotOpen, common::SeverityError, _serviceName.c_str(),
                          id);
    return nullptr;
  }
  // From here the delayed queue owns the token. It must also leave the table below, or cleanup
  // would delete it twice.
  _delayedDestroyCriteraList.push_back(token);
  callouts_.addThreadCalloutRequest(*this, reinterpret_cast<void*>(kCriteriaDestroyCallout),
                                    _criteriaDestroyDelayTime, false, true);
  // Found by walking the table, because the heap key has to be recovered for deletion; the
  // criteriaID parameter is only an equal value.
  KVTHashTableIterator<int32_t, CriteriaRequestToken> it(_criteriaTokenTable);
  for (it.start(); !it.off(); it.forth()) {
    if (it.currentItem() == token) {
      int32_t* key = it.currentKey();
      it.remove(key);
      delete key;
      break;
    }
  }
  _hasCriteriaRequestOpen = false;
  return token;
}

// --- Callouts and clean-up.

void PEXED_MP_Service::processCallout(void* closure) {
  switch (reinterpret_cast<intptr_t>(closure)) {
    case kItemDestroyCallout: {
      QMX_VERIFY_MSG(!_withOptimization,
                      "processCallout should only happen when service is configed not to "
                      "optimized!");
      QMX_VERIFY_MSG(!_delayedDestroyItemList.empty(), "Delayed destroy item list is empty");
      QMX_String name = _delayedDestroyItemList.front();
      _delayedDestroyItemList.pop_front();
      ClosureList* list = listOf(name);
      // The queued name has already been taken off, so leaving here keeps names and callouts in
      // step.
      if (list == nullptr) return;
      ClosureList keep;
      // If tag 3 was closed and tag 4 requested before the delay ran out, 3 is given back and 4
      // stays, in its old order.
      for (PEXED_MP_AdapterClosure* c : *list) {
        if (c->_pendingDestroy)
          giveBack(c);
        else
          keep.push_back(c);  // requested again after the close
      }
      list->swap(keep);
      return;
    }
    case kCriteriaDestroyCallout: {
      QMX_VERIFY_MSG(!_delayedDestroyCriteraList.empty(), "Delayed destroy criteria list is empty");
      // The close already took this token out of the table, so this queue holds the last pointer
      // the service has to it.
      CriteriaRequestToken* token = _delayedDestroyCriteraList.front();
      _delayedDestroyCriteraList.pop_front();
      delete token;
      return;
    }
    default:
      QMX_VERIFY_MSG(0, "Invalid threadCallback for PEXED_MP_Service");
  }
}

// Unlinks the closure without returning it to the pool, which is left to the caller. A closure
// with another owner, or one already given back, is ignored.
void PEXED_MP_Service::withdrawClosure(PEXED_MP_AdapterClosure* closure) {
  if (closure == nullptr || closure->_owner != this) return;
  closure->_owner = nullptr;
  if (_withOptimization) {
    // Searches by closure address and not by name, which also yields the heap key to delete. The
    // key is deleted only after the removal that uses it.
    KVTHashTableIterator<QMX_String, PEXED_MP_AdapterClosure> it(*_itemClosureTable);
    for (it.start(); !it.off(); it.forth()) {
      if (it.currentItem() == closure) {
        QMX_String* key = it.currentKey();
        it.remove(key);
        delete key;
        return;
      }
    }
    return;
  }
  // The list is found through the closure's _itemName, so that name must still be the one it was
  // filed under. An emptied list stays in the table.
  ClosureList* list = listOf(closure->_itemName);
  if (list == nullptr) return;
  for (auto it = list->begin(); it != list->end(); ++it) {
    if (*it == closure) {
      list->erase(it);
      return;
    }
  }
}

// Includes closed closures that are still filed. Without optimisation, lists of 2 and 3 closures
// give 5. After cleanup both tables are null and the result is 0.
int PEXED_MP_Service::closureCount() const {
  if (_withOptimization) return _itemClosureTable != nullptr ? _itemClosureTable->count() : 0;
  int n = 0;
  if (_itemClosureListTable == nullptr) return 0;
  KVTHashTableIterator<QMX_String, ClosureList> it(*_itemClosureListTable);
  for (it.start(); !it.off(); it.forth()) n += static_cast<int>(it.currentItem()->size());
  return n;
}

void PEXED_MP_Service::cleanup() {
  if (cleanedUp_) return;
  // Set before any work, so a second call, such as the destructor's after an explicit cleanup,
  // returns at once.
  cleanedUp_ = true;
  // No callout of this service may run once it is gone.
  callouts_.dropThreadCalloutRequests(*this);

  for (ContributionRequestToken* t : _contTokenList) delete t;
  _contTokenList.clear();

  if (_itemClosureTable != nullptr) {
    // There is no forth() in this loop: it relies on remove leaving the iterator on the next
    // entry. Key and closure are read first, because after the removal the iterator no longer
    // stands on them.
    KVTHashTableIterator<QMX_String, PEXED_MP_AdapterClosure> it(*_itemClosureTable);
    it.start();
    while (!it.off()) {
      QMX_String* key = it.currentKey();
      PEXED_MP_AdapterClosure* c = it.currentItem();
      it.remove(key);
      delete key;
      // Only closures still marked as this service's go back, so one that has lost its owner is
      // not returned to the pool a second time.
      if (c->_owner == this) giveBack(c);
    }
    delete _itemClosureTable;
    _itemClosureTable = nullptr;
  }
  if (_itemClosureListTable != nullptr) {
    KVTHashTableIterator<QMX_String, ClosureList> it(*_itemClosureListTable);
    it.start();
    while (!it.off()) {
      QMX_String* key = it.currentKey();
      ClosureList* list = it.currentItem();
      it.remove(key);
      for (PEXED_MP_AdapterClosure* c : *list)
        if (c->_owner == this) giveBack(c);
      // The table stores only pointers, so the list and the key are deleted here, after the
      // closures in the list have been given back.
      delete list;
      delete key;
    }
    delete _itemClosureListTable;
    _itemClosureListTable = nullptr;
  }

  // Frees criteria requests that were never closed; closed ones are no longer in this table.
  KVTHashTableIterator<int32_t, CriteriaRequestToken> ct(_criteriaTokenTable);
  ct.start();
  while (!ct.off()) {
    int32_t* key = ct.currentKey();
    CriteriaRequestToken* token = ct.currentItem();
    ct.remove(key);
    delete key;
    delete token;
  }
  // Closed tokens whose delay had not run out. Their callouts were dropped above, so nothing else
  // will delete them.
  for (CriteriaRequestToken* t : _delayedDestroyCriteraList) delete t;
  _delayedDestroyCriteraList.clear();
  _delayedDestroyItemList.clear();
  _hasCriteriaRequestOpen = false;
}

}  // namespace sessionLayer
}  // namespace qmx
