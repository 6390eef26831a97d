// The per-item record of a managed-publisher service for one client
// session, and the adapter's pool of them.
//
// With optimisation a service keeps one closure per item name, without it
// one per image request. A closure owns the two item request tokens the
// application receives for the item's requests (streaming and snapshot).
// Closures are recycled: services borrow them from the one manager of the
// adapter and give them back; giving one back destroys its tokens.
// Adapter thread only (or under the adapter's access lock); no lock.
#pragma once

#include <cstdint>

#include "common/QMX_String.h"
#include "connections/Adapter/AdapterClosure.h"

namespace qmx {
namespace sessionLayer {

class ItemRequestToken;

class PEXED_MP_AdapterClosure : public AdapterClosure {
 public:
  // The closure type the services give their closures.
  static constexpr int32_t kManagedPubItemClosure = 7;

  static support::RecyclableObject* createPEXED_MP_AdapterClosure();
  PEXED_MP_AdapterClosure() = default;
  ~PEXED_MP_AdapterClosure() override;

  // Tags 0, flags false, token kind 0, both tokens destroyed, names empty.
  void renew() override;
  void cleanUp() override;

  const ItemRequestToken* createStreamItemRequestToken(const QMX_String& feedName,
                                                       int clientSessionID, int32_t tag);
  const ItemRequestToken* createSnapshotItemRequestToken(const QMX_String& feedName,
                                                         int clientSessionID, int32_t tag);
  // The snapshot token when the current token kind is not 0, else the
  // stream token (either may be null).
  ItemRequestToken* getItemRequestToken() const;

  QMX_String _itemName;
  QMX_String _serviceName;
  ItemRequestToken* _streamToken = nullptr;
  ItemRequestToken* _snapshotToken = nullptr;
  int32_t _tag = 0;
  int32_t _imageTag = 0;
  bool _closed = false;
  bool _imagePublished = false;
  bool _imageNeeded = false;
  bool _streaming = false;
  bool _pendingDestroy = false;
  int _currentTokenKind = 0;
};

class PEXED_MP_AdapterClosureMgr : public AdapterClosureMgr {
 public:
  // At most one manager at a time.
  PEXED_MP_AdapterClosureMgr(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                             AdapterClosureMgrClient& client);
  ~PEXED_MP_AdapterClosureMgr() override;

  static PEXED_MP_AdapterClosureMgr* _pInstance;
};

}  // namespace sessionLayer
}  // namespace qmx
