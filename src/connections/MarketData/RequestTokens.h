// Request tokens: one per request that a client session of a managed
// publisher has outstanding (an item request, a criteria request, a
// contribution). The managed-publisher connection creates, fills and deletes
// them on its own thread; the events that announce a request carry the
// token's value to the application, which hands it back in the publication
// that answers the request.
//
// Lifetime. The connection deletes a token when the request is over, while
// the application may still hold its value and answer late or twice. So the
// value handed out is never the token's address: getApplicationToken() is a
// small RequestToken of the table of live tokens, one per slot of the table,
// which the table never frees. The application may use it as the
// RequestToken it is for as long as it holds it (getHandle() answers null,
// as for every request token), and RequestTokenTable resolves it to the
// token while the token lives and to nothing once it is gone. A freed slot
// is taken again only after kSlotsHeldBack slots freed later (oldest first),
// so a late answer finds its own request gone rather than another one for
// that long; the slots cost 16 bytes each, about a megabyte when all are
// held back. A forged value (any address that is no slot of the table)
// resolves to nothing and is never dereferenced.
//
// Token types: 0 item request, 1 criteria request, 2 contribution.
#pragma once

#include <cstdint>

#include "common/QMX_String.h"
#include "connections/Connection.h"

namespace qmx {
namespace sessionLayer {

class CommonInfoRequestToken : public RequestToken {
 public:
  enum TokenType : int32_t { ItemRequest = 0, CriteriaRequest = 1, ContributionRequest = 2 };

  // Registers the token in the table of live tokens; the client session id
  // starts at -1.
  explicit CommonInfoRequestToken(TokenType type);
  // Unregisters it: from here on its value resolves to nothing.
  ~CommonInfoRequestToken() override;
  CommonInfoRequestToken(const CommonInfoRequestToken&) = delete;
  CommonInfoRequestToken& operator=(const CommonInfoRequestToken&) = delete;

  TokenType getRequestTokenType() const { return _requestTokenType; }
  // The value that stands for this token in events and publications (see
  // the top of this file); the same for the token's whole life, and usable
  // as a RequestToken after it. Null only when the table could not register
  // the token (out of memory).
  RequestToken* getApplicationToken() const { return applicationValue_; }

  // The number the connection gave the client session the request came
  // from; the managed publisher routes the answer by it.
  int32_t _clientSessionID = -1;

 private:
  const TokenType _requestTokenType;
  RequestToken* applicationValue_ = nullptr;
  uint32_t slot_ = 0;
};

class ItemRequestToken : public CommonInfoRequestToken {
 public:
  ItemRequestToken() : CommonInfoRequestToken(ItemRequest) {}

  // The client's item tag, sent back with the image that answers it.
  int32_t _clientItemTag = 0;
  // 1: publishing an image for this token leaves the item's other
  // outstanding requests in place; anything else discards the requests
  // queued before this one. Nothing sets it, so it must start defined.
  int32_t _keepOtherRequests = 0;
  // The feed service name of the service that received the request.
  common::QMX_String _feedServiceName;
  // True while the client's request is open.
  bool _isActive = true;
};

class CriteriaRequestToken : public CommonInfoRequestToken {
 public:
  CriteriaRequestToken() : CommonInfoRequestToken(CriteriaRequest) {}

  // The service that received the request; an empty name is an internal
  // failure (the connection passes the name of a configured service).
  void setServiceName(const common::QMX_String& serviceName);

  int32_t _requestTag = 0;
  int32_t _criteriaID = -1;
  bool _ackSent = false;
  common::QMX_String _feedServiceName;
  common::QMX_String _serviceName;
  common::QMX_String _criteria;
};

class ContributionRequestToken : public CommonInfoRequestToken {
 public:
  ContributionRequestToken() : CommonInfoRequestToken(ContributionRequest) {}

  // The insert tag under which the contribution arrived; the answer quotes it.
  int32_t _insertTag = 0;
  common::QMX_String _itemName;
  common::QMX_String _feedServiceName;
};

// The table of live request tokens. All functions may be called from any
// thread.
class RequestTokenTable {
 public:
  // The token a value names, or null for null, the value of a deleted token
  // or a forged value. Only the thread that deletes tokens (the
  // managed-publisher connection's) may use the token after the call.
  static CommonInfoRequestToken* find(const RequestToken* value);
  // As find(), and null too when the token is not of `type`.
  static CommonInfoRequestToken* find(const RequestToken* value,
                                      CommonInfoRequestToken::TokenType type);
  // Copies the client session id of a live token; false, leaving `id`
  // alone, for anything else. Safe against the token's deletion on another
  // thread.
  static bool getClientSessionID(const RequestToken* value, int32_t* id);
  // Tokens alive now.
  static int32_t liveCount();
  // Freed slots held back before one is taken again.
  static constexpr uint32_t kSlotsHeldBack = 65536;

 private:
  friend class CommonInfoRequestToken;
  static RequestToken* add(CommonInfoRequestToken* token, uint32_t* slot);
  static void remove(uint32_t slot);
};

}  // namespace sessionLayer
}  // namespace qmx
