#include "adapters/pexedmp/PEXED_MP_AdapterClosure.h"

#include "connections/MarketData/RequestTokens.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

PEXED_MP_AdapterClosureMgr* PEXED_MP_AdapterClosureMgr::_pInstance = nullptr;

support::RecyclableObject* PEXED_MP_AdapterClosure::createPEXED_MP_AdapterClosure() {
  auto* c = new PEXED_MP_AdapterClosure;
  c->renew();
  return c;
}

PEXED_MP_AdapterClosure::~PEXED_MP_AdapterClosure() { renew(); }

void PEXED_MP_AdapterClosure::renew() {
  _tag = 0;
  _imageTag = 0;
  _closed = _imagePublished = _imageNeeded = _streaming = _pendingDestroy = false;
  _currentTokenKind = 0;
  delete _snapshotToken;
  _snapshotToken = nullptr;
  delete _streamToken;
  _streamToken = nullptr;
  _itemName.clear();
  _serviceName.clear();
}

void PEXED_MP_AdapterClosure::cleanUp() {
  renew();
  AdapterClosure::cleanUp();
}

namespace {
ItemRequestToken* newToken(const QMX_String& feedName, int clientSessionID, int32_t tag) {
  auto* t = new ItemRequestToken;
  t->_feedServiceName = feedName;
  t->_clientItemTag = tag;
  t->_clientSessionID = clientSessionID;
  return t;
}
}  // namespace

const ItemRequestToken* PEXED_MP_AdapterClosure::createStreamItemRequestToken(
    const QMX_String& feedName, int clientSessionID, int32_t tag) {
  _streamToken = newToken(feedName, clientSessionID, tag);
  return _streamToken;
}

const ItemRequestToken* PEXED_MP_AdapterClosure::createSnapshotItemRequestToken(
    const QMX_String& feedName, int clientSessionID, int32_t tag) {
  _snapshotToken = newToken(feedName, clientSessionID, tag);
  return _snapshotToken;
}

ItemRequestToken* PEXED_MP_AdapterClosure::getItemRequestToken() const {
  return _currentTokenKind != 0 ? _snapshotToken : _streamToken;
}

PEXED_MP_AdapterClosureMgr::PEXED_MP_AdapterClosureMgr(const config::ConfigTree* tree,
                                                       logger::ComponentLogger& logger,
                                                       AdapterClosureMgrClient& client)
    : AdapterClosureMgr(&PEXED_MP_AdapterClosure::createPEXED_MP_AdapterClosure, tree, logger,
                        client) {
  QMX_VERIFY(!_pInstance);
  _pInstance = this;
}

PEXED_MP_AdapterClosureMgr::~PEXED_MP_AdapterClosureMgr() { _pInstance = nullptr; }

}  // namespace sessionLayer
}  // namespace qmx
