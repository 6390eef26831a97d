/*
 * Creates and resets the item closures and keeps track of the one live manager that lends them.
 * The manager passes the factory to its base, and a closure goes through renew() when it is
 * created, cleaned up and destroyed. Since renew() deletes both tokens, no token outlives the
 * closure's current use.
 */
#include "adapters/pexedmp/PEXED_MP_AdapterClosure.h"

#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

PEXED_MP_AdapterClosureMgr* PEXED_MP_AdapterClosureMgr::_pInstance = nullptr;

support::RecyclableObject* PEXED_MP_AdapterClosure::createPEXED_MP_AdapterClosure() {
  auto* closure = new PEXED_MP_AdapterClosure();
  closure->renew();
  return closure;
}

// Frees the tokens of a closure that was never given back. After an earlier cleanUp() they are
// already null, and deleting null does nothing.
PEXED_MP_AdapterClosure::~PEXED_MP_AdapterClosure() { cleanUp(); }

void PEXED_MP_AdapterClosure::destroyTokens() {
  delete _snapshotToken;
  _snapshotToken = nullptr;
  delete _streamToken;
  _streamToken = nullptr;
}

void PEXED_MP_AdapterClosure::renew() {
  _tag = 0;
  _imageTag = 0;
  _closed = false;
  _imagePublished = false;
  _imageNeeded = false;
  _streaming = false;
  _pendingDestroy = false;
  _currentTokenKind = 0;
  destroyTokens();
  _itemName.clear();
  _serviceName.clear();
  // Clears this side of the link only; the service is not told.
  _owner = nullptr;
}

void PEXED_MP_AdapterClosure::cleanUp() {
  renew();
  AdapterClosure::cleanUp();
}

namespace {
// The session id comes before the item tag. Both are int32_t, so swapped arguments would still
// compile.
ItemRequestToken* newItemToken(const common::QMX_String& feedName, int32_t clientSessionID,
                               int32_t clientItemTag) {
  auto* token = new ItemRequestToken();
  token->_feedServiceName = feedName;
  token->_clientItemTag = clientItemTag;
  token->_clientSessionID = clientSessionID;
  return token;
}
}  // namespace

const ItemRequestToken* PEXED_MP_AdapterClosure::createStreamItemRequestToken(
    const common::QMX_String& feedName, int32_t clientSessionID, int32_t clientItemTag) {
  delete _streamToken;
  _streamToken = newItemToken(feedName, clientSessionID, clientItemTag);
  // The closure keeps ownership, so the caller must not delete the token.
  return _streamToken;
}

const ItemRequestToken* PEXED_MP_AdapterClosure::createSnapshotItemRequestToken(
    const common::QMX_String& feedName, int32_t clientSessionID, int32_t clientItemTag) {
  delete _snapshotToken;
  _snapshotToken = newItemToken(feedName, clientSessionID, clientItemTag);
  // _currentTokenKind is left alone: getItemRequestToken() returns this token only once the caller
  // has made that field non-zero.
  return _snapshotToken;
}

PEXED_MP_AdapterClosureMgr::PEXED_MP_AdapterClosureMgr(const config::ConfigTree* tree,
                                                       logger::ComponentLogger& logger,
                                                       AdapterClosureMgrClient& client)
    : AdapterClosureMgr(&PEXED_MP_AdapterClosure::createPEXED_MP_AdapterClosure, tree, logger,
                        client) {
  QMX_VERIFY(!_pInstance);
  _pInstance = this;
}

PEXED_MP_AdapterClosureMgr::~PEXED_MP_AdapterClosureMgr() {
  // After clearInstance() a newer manager may have registered itself, and the test keeps this
  // destructor from wiping out its pointer.
  if (_pInstance == this) _pInstance = nullptr;
}

}  // namespace sessionLayer
}  // namespace qmx
