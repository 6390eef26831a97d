// The per-item record a managed-publisher service keeps for one item of one
// client session, and the pool the adapter lends these records from.
//
// A closure carries the item and service names, the two item request tokens
// the application receives for the item's requests (one answers streaming
// requests, one snapshot requests), the client item tags and the flags of
// the service's request state machine (PEXED_MP_Service.h). Closures are
// recycled: a service borrows one from the adapter's one
// PEXED_MP_AdapterClosureMgr and gives it back; giving it back (cleanUp)
// destroys its tokens, so the values the application holds stop resolving
// (RequestTokens.h) the moment the closure leaves its service.
//
// Closures, the manager and the services run on the managed-publisher
// adapter's thread, or under the adapter's access lock; none takes a lock.
#pragma once

#include <cstdint>

#include "common/QMX_String.h"
#include "connections/Adapter/AdapterClosure.h"
#include "connections/MarketData/RequestTokens.h"

namespace qmx {
namespace sessionLayer {

class PEXED_MP_Service;

class PEXED_MP_AdapterClosure : public AdapterClosure {
 public:
  // The closure type of a managed publisher's item closure.
  static constexpr ClosureType MarketDataManagedPubItemClosure = static_cast<ClosureType>(7);
  static constexpr int32_t kManagedPubItemClosure = 7;

  // The factory the manager calls when its free list is empty: a renewed
  // closure.
  static support::RecyclableObject* createPEXED_MP_AdapterClosure();

  ~PEXED_MP_AdapterClosure() override;

  // Back to the fresh state: no tokens (both destroyed), empty names, tags
  // 0, every flag false, the stream token current.
  void renew() override;
  // renew(), then the base's clean-up. The manager runs it when the closure
  // is given back.
  void cleanUp() override;

  // A new token with the feed name, client session id and client item tag,
  // stored as the stream (snapshot) token and returned. The service calls
  // each only while that token is null; an older one would be destroyed.
  const ItemRequestToken* createStreamItemRequestToken(const common::QMX_String& feedName,
                                                       int32_t clientSessionID,
                                                       int32_t clientItemTag);
  const ItemRequestToken* createSnapshotItemRequestToken(const common::QMX_String& feedName,
                                                         int32_t clientSessionID,
                                                         int32_t clientItemTag);
  // The token that answers the latest request: the snapshot token when
  // _currentTokenKind is not 0, else the stream token (either may be null).
  ItemRequestToken* getItemRequestToken() const {
    return _currentTokenKind != 0 ? _snapshotToken : _streamToken;
  }

  common::QMX_String _itemName;
  // The service's configured name, not its feed name.
  common::QMX_String _serviceName;
  ItemRequestToken* _streamToken = nullptr;    // owned
  ItemRequestToken* _snapshotToken = nullptr;  // owned
  // Client item tag of the latest request (0 after a close).
  int32_t _tag = 0;
  // The tag of the latest request an image was published for (0 after a
  // close).
  int32_t _imageTag = 0;
  bool _closed = false;
  bool _imagePublished = false;
  // The latest request must be announced to the application.
  bool _imageNeeded = false;
  bool _streaming = false;
  // Closed, awaiting the delayed destroy (services without optimisation).
  bool _pendingDestroy = false;
  // 0: the stream token answers the latest request; 1: the snapshot token.
  int32_t _currentTokenKind = 0;
  // The service the closure is lent to (null while it is not). A closure
  // that the manager takes back on its own (the adapter's final clean-up)
  // is first withdrawn from this service, so the service never keeps a
  // pointer to a closure that went back to the pool.
  PEXED_MP_Service* _owner = nullptr;

 private:
  PEXED_MP_AdapterClosure() = default;
  void destroyTokens();
};

// The adapter's pool of item closures. At most one lives at a time: a second
// construction while one lives fails the internal check; the pool settings
// come from the base's configuration keys.
class PEXED_MP_AdapterClosureMgr : public AdapterClosureMgr {
 public:
  PEXED_MP_AdapterClosureMgr(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                             AdapterClosureMgrClient& client);
  ~PEXED_MP_AdapterClosureMgr() override;

  // The live manager, or null.
  static PEXED_MP_AdapterClosureMgr* instance() { return _pInstance; }
  // Forgets the live manager (the message handler does this in its own
  // destructor, before the manager itself goes).
  static void clearInstance() { _pInstance = nullptr; }

  // A renewed closure of this pool.
  PEXED_MP_AdapterClosure* allocatePEXED_MP_AdapterClosure() {
    return static_cast<PEXED_MP_AdapterClosure*>(allocateRecyclableObject());
  }

 private:
  static PEXED_MP_AdapterClosureMgr* _pInstance;
};

}  // namespace sessionLayer
}  // namespace qmx
