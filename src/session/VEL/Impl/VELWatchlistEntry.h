// One stream a client of the VEL consumer opened through a domain handler,
// and the base of the handlers that keep such streams. The client's handle
// points at its entry through the handle's internal closure, so a later
// request or response on the handle finds its entry without a search.
// Session thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "common/QMX_String.h"
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "connections/VEL/EventsAndMessages/VELReqMsg.h"
#include "events/Event/Handle.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace sessionLayer {

class Connection;
class VELMsgHandler;

class VELWatchlistEntry {
 public:
  explicit VELWatchlistEntry(const VELReqMsg* req);
  virtual ~VELWatchlistEntry();
  VELWatchlistEntry(const VELWatchlistEntry&) = delete;
  VELWatchlistEntry& operator=(const VELWatchlistEntry&) = delete;

  support::SmartPtr<VELReqMsg> _reqMsg;
  support::SmartPtr<VELReqMsg> _firstReqMsg;
  // 1 waiting, 2 requested, 3 open, 4 closed.
  uint8_t _state = 1;
  uint32_t _openMarks[2] = {0, 0};
  std::vector<char> _groupId;
  VELMsgHandler* _msgHandler = nullptr;
  bool _isNewRequest = true;
  bool _isRefreshComplete = false;
};

class VELWatchlistEntryHandler {
 public:
  static const char* const FORCE_LOGOUT_MSG;
  static const char* const DENIED_LOGIN_MSG;
  static const char* const MISMATCH_REFRESH_ATTRIBUTE_MSG;
  static const char* const INVALID_FILTER_REQUEST_MSG;
  static const char* const INVALID_SRC_REQUEST_MSG;
  static const char* const INVALID_QOS_REQUEST_MSG;
  static const char* const SOURCE_UNAVAILABLE_MSG;
  static const char* const SOURCE_UNAVAILABLE_WITH_RECOV_MSG;
  static const char* const CONNECTION_UNAVAILABLE_MSG;

  VELWatchlistEntryHandler() = default;
  virtual ~VELWatchlistEntryHandler() = 0;
  VELWatchlistEntryHandler(const VELWatchlistEntryHandler&) = delete;
  VELWatchlistEntryHandler& operator=(const VELWatchlistEntryHandler&) = delete;

  // A new entry for `req`, set as its handle's internal closure and listed
  // last.
  virtual VELWatchlistEntry* createWatchlistEntry(VELReqMsg* req);
  // Unlists and deletes `entry`; its handle loses the closure and, with
  // `deactivateHandle`, goes inactive. Nothing is sent to a connection.
  virtual void removeWatchlistEntry(VELWatchlistEntry* entry, bool deactivateHandle);
  void removeAllWatchEntries();
  size_t watchlistSize() const { return _watchlist.size(); }

  // A status for `req`'s stream; the caller delivers or drops it.
  static support::SmartPtr<VELItemEventImplMsg> createStatusEvent(const VELReqMsg* req,
                                                                  uint8_t streamState,
                                                                  uint8_t dataState,
                                                                  const char* text, int textLength,
                                                                  uint8_t code);
  // "User: <name><text>" as a status on the login response's stream.
  static support::SmartPtr<VELItemEventImplMsg> createLoginStatusEvent(
      const VELItemEventImplMsg* response, uint8_t streamState, uint8_t dataState,
      const common::QMX_String& text);
  void sendStatusEventNullTerminated(const VELReqMsg* req, uint8_t streamState, uint8_t dataState,
                                     const char* text, uint8_t code);
  static void sendCloseReq(uint16_t serviceId, const support::SmartPtr<common::HandleInt>& handle,
                           Connection* conn, bool closeFlag);

  // The event's queue when it has one; otherwise its client at once while
  // the handle is active; otherwise nothing. `held`, when given, holds the
  // caller's reference to `event`: a queue takes that reference over instead
  // of adding one of its own, and `held` is left empty.
  static void deliver(common::EventMsg* event, support::SmartPtr<common::Message>* held = nullptr);

 protected:
  std::vector<VELWatchlistEntry*> _watchlist;
};

}  // namespace sessionLayer
}  // namespace qmx
