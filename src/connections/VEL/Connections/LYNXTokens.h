// The wire transport's tokens, by which a VEL provider names a stream:
//   LYNXRequestToken: a stream a consumer opened with a request on an
//     interactive provider's listener; made and owned by the wire provider
//     adapter's channel session, handed to the application in every
//     solicited item event of the stream, answered with VELSolicitedItemCmd.
//   LYNXItemToken: a stream a non-interactive provider publishes on its own
//     initiative; made and owned by the VEL provider (generateItemToken),
//     published with VELItemCmd.
// The owning subsystems read and write the fields directly. A token owns its
// group-id buffer and holds its handle by a counted reference; tokens are
// never copied.
//
// A request token is never deleted once a channel session has handed it to
// the application, which may keep the reference for as long as it likes: the
// session retires it instead (retire()), which frees what it holds and keeps
// the bare object for the life of the process. A retired token's address is
// therefore never given to another token, a stale answer on it names no
// other stream, and its getHandle() answers null.
#pragma once

#include <cstdint>

#include "common/Event/Buffer.h"
#include "connections/Connection.h"
#include "events/Event/Handle.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace sessionLayer {

class LYNXRequestToken : public RequestToken {
 public:
  LYNXRequestToken() = default;
  LYNXRequestToken(const LYNXRequestToken&) = delete;
  LYNXRequestToken& operator=(const LYNXRequestToken&) = delete;
  // Frees the group id and gives back the handle reference.
  ~LYNXRequestToken() override;

  // The value the application knows the client session by
  // (getApplicationHandle()); null without a handle and once retired. Safe
  // against the token's retirement on another thread.
  const common::Handle* getHandle() const override;
  bool getIsClosed() const { return _isClosed; }

  // Ends `token` for good in place of deleting it: frees its group id, lets
  // go of its client session handle, marks it closed and keeps the object
  // alive (and its address taken) to the end of the process. The owner
  // drops every pointer it keeps to it.
  static void retire(LYNXRequestToken* token);
  // Tokens retired so far in this process.
  static size_t retiredCount();

  int32_t _streamId = 0;                              // the consumer's stream id; the table key
  uint16_t _serviceId = 0;                            // service of the provider's last keyed answer
  uint16_t _requestFlags = 0;                         // flags of the opening request
  common::Buffer* _pGroupId = nullptr;                // owned copy of the item group
  bool _isClosed = false;                             // closed, waiting for deletion
  bool _isStreamOpen = false;                         // the last refresh left the stream open
  support::SmartPtr<common::HandleInt> _spHandleInt;  // the client session
};

class LYNXItemToken : public ItemToken {
 public:
  LYNXItemToken() = default;
  explicit LYNXItemToken(int32_t streamId) : _streamId(streamId) {}
  LYNXItemToken(const LYNXItemToken&) = delete;
  LYNXItemToken& operator=(const LYNXItemToken&) = delete;
  ~LYNXItemToken() override;

  // As for the request token: the login registration's application handle.
  const common::Handle* getHandle() const override;

  int32_t _streamId = 0;                // handed out downwards from -1
  common::Buffer* _pGroupId = nullptr;  // owned copy of the last published group
  uint16_t _serviceId = 0;
  support::SmartPtr<common::HandleInt> _spHandleInt;  // the provider's login
};

// The group-id update of an answer that carries a key: an empty group id
// changes nothing; one equal to the stored buffer leaves that very buffer in
// place; any other replaces it by a new copy. True when the stored buffer
// was replaced.
bool updateTokenGroupId(common::Buffer*& stored, const XnlBuffer& groupId);

}  // namespace sessionLayer
}  // namespace qmx
