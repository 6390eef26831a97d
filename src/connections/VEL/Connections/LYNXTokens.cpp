#include "connections/VEL/Connections/LYNXTokens.h"

#include <mutex>
#include <new>
#include <vector>

namespace qmx {
namespace sessionLayer {

namespace {

// The retired request tokens of the process, kept to its end (never
// destroyed: the application may read a token while the process exits).
struct Retired {
  std::mutex lock;
  std::vector<LYNXRequestToken*> tokens;
};

Retired& retired() {
  static Retired* r = new Retired;
  return *r;
}

}  // namespace

LYNXRequestToken::~LYNXRequestToken() {
  delete _pGroupId;
  _pGroupId = nullptr;
}

const common::Handle* LYNXRequestToken::getHandle() const {
  // Retirement lets the handle go under this lock.
  std::lock_guard<std::mutex> g(retired().lock);
  return _spHandleInt.isNull() ? nullptr : _spHandleInt->getApplicationHandle();
}

void LYNXRequestToken::retire(LYNXRequestToken* token) {
  if (token == nullptr) return;
  delete token->_pGroupId;
  token->_pGroupId = nullptr;
  token->_isClosed = true;
  token->_isStreamOpen = false;
  support::SmartPtr<common::HandleInt> handle;
  Retired& r = retired();
  {
    std::lock_guard<std::mutex> g(r.lock);
    handle = token->_spHandleInt;
    token->_spHandleInt = support::SmartPtr<common::HandleInt>();
    try {
      r.tokens.push_back(token);
    } catch (const std::bad_alloc&) {
      // Out of memory for the list: the token stays allocated all the same,
      // only no longer reachable from here.
    }
  }
  // The last reference to the handle may go here, outside the lock.
}

size_t LYNXRequestToken::retiredCount() {
  std::lock_guard<std::mutex> g(retired().lock);
  return retired().tokens.size();
}

LYNXItemToken::~LYNXItemToken() {
  delete _pGroupId;
  _pGroupId = nullptr;
}

const common::Handle* LYNXItemToken::getHandle() const {
  return _spHandleInt.isNull() ? nullptr : _spHandleInt->getApplicationHandle();
}

bool updateTokenGroupId(common::Buffer*& stored, const XnlBuffer& groupId) {
  if (groupId.length == 0 || groupId.data == nullptr) return false;
  // A group id longer than a buffer can say is no group id of the wire.
  if (groupId.length > 0x7FFFFFFFu) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(groupId.data);
  const int length = static_cast<int>(groupId.length);
  if (stored != nullptr && stored->getSize() == length && stored->isEqual(bytes, length, 0))
    return false;
  common::Buffer* copy = new common::Buffer(bytes, length);
  delete stored;
  stored = copy;
  return true;
}

}  // namespace sessionLayer
}  // namespace qmx
