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
// A request token's life. The channel session that made it owns it; the
// events that carry it to the application pin it (pin()/unpin()), so it is
// a readable object for as long as the application holds one of them. When
// the stream is over the session retires the token (retire(): it frees what
// the token holds, marks it closed and lets go of its client session
// handle) and hands it to a quarantine (LYNXRequestTokenQuarantine) that
// keeps the bare object, its address still taken, for a number of
// delete-delay passes; then it lets go (release()): the token is freed at
// once, or by the last unpin when an event still names it. A reply naming a
// token is looked up by address among a session's live tokens before
// anything is read through it, so a retired token is refused and, while it
// is quarantined or pinned, its address names no other stream. Once it is
// freed, a reply naming it is still refused without being read, unless the
// allocator has given its address to a newer token meanwhile: an
// application names a stream while it is open, and after its close only
// within the quarantine or while it holds one of its events.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "common/Event/Buffer.h"
#include "connections/Connection.h"
#include "events/Event/Handle.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace sessionLayer {

class LYNXRequestToken : public RequestToken {
 public:
  LYNXRequestToken();
  LYNXRequestToken(const LYNXRequestToken&) = delete;
  LYNXRequestToken& operator=(const LYNXRequestToken&) = delete;
  // Frees the group id and gives back the handle reference.
  ~LYNXRequestToken() override;

  // The value the application knows the client session by
  // (getApplicationHandle()); null without a handle and once retired. Safe
  // against the token's retirement on another thread.
  const common::Handle* getHandle() const override;
  bool getIsClosed() const { return _isClosed; }

  // Ends `token`'s stream: frees its group id, lets go of its client
  // session handle and marks it closed. The object stays; its owner drops
  // every pointer it keeps to it and hands it to a quarantine.
  static void retire(LYNXRequestToken* token);
  // The owner lets go of a retired token: freed here, or by the last
  // unpin() when an event still names it.
  static void release(LYNXRequestToken* token);
  // An event names `token` (any request token; only wire tokens are
  // counted): it stays readable until the matching unpin(). Pinned only
  // while the token is live or already pinned.
  static void pin(RequestToken* token);
  static void unpin(RequestToken* token);
  // Tokens retired so far in this process.
  static size_t retiredCount();
  // Wire request tokens in memory now (made and not yet freed).
  static size_t liveCount();

  int32_t _streamId = 0;                              // the consumer's stream id; the table key
  uint16_t _serviceId = 0;                            // service of the provider's last keyed answer
  uint16_t _requestFlags = 0;                         // flags of the opening request
  common::Buffer* _pGroupId = nullptr;                // owned copy of the item group
  bool _isClosed = false;                             // closed, waiting for deletion
  bool _isStreamOpen = false;                         // the last refresh left the stream open
  support::SmartPtr<common::HandleInt> _spHandleInt;  // the client session

 private:
  // Pins in the low bits; kReleased once the owner has let go. Whoever
  // brings it to kReleased with no pins frees the token.
  static constexpr uint32_t kReleased = 0x80000000u;
  std::atomic<uint32_t> _life{0};
};

// Retired request tokens kept by their owner for a number of delete-delay
// passes before they are released: a token added right after pass n (the
// owner calls pass() before it retires that pass's tokens) is released by
// pass n + passes; one added between passes by the next pass that is due
// for its generation, passes - 1 to passes passes later. Any thread; a leaf
// lock.
class LYNXRequestTokenQuarantine {
 public:
  explicit LYNXRequestTokenQuarantine(size_t passes) : _passes(passes) {}
  // Releases every token still kept.
  ~LYNXRequestTokenQuarantine();
  LYNXRequestTokenQuarantine(const LYNXRequestTokenQuarantine&) = delete;
  LYNXRequestTokenQuarantine& operator=(const LYNXRequestTokenQuarantine&) = delete;

  // Keeps a retired token (released at once when memory for the list runs
  // out: it may then be freed sooner, never leaked).
  void add(LYNXRequestToken* token);
  // One delete-delay pass: releases the tokens whose passes are over.
  void pass();
  void releaseAll();
  size_t size();

 private:
  const size_t _passes;
  std::mutex _lock;
  // Oldest generation first; the last one takes what is retired now.
  std::deque<std::vector<LYNXRequestToken*>> _generations;
  size_t _count = 0;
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
