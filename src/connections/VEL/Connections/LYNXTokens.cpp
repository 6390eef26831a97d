#include "connections/VEL/Connections/LYNXTokens.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace qmx {
namespace sessionLayer {

namespace {

// Retirement lets a token's handle go under this lock; getHandle() reads it
// under the same lock.
std::mutex& handleLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::atomic<size_t> g_retired{0};
std::atomic<size_t> g_live{0};

}  // namespace

LYNXRequestToken::LYNXRequestToken() { g_live.fetch_add(1, std::memory_order_relaxed); }

LYNXRequestToken::~LYNXRequestToken() {
  delete _pGroupId;
  _pGroupId = nullptr;
  g_live.fetch_sub(1, std::memory_order_relaxed);
}

const common::Handle* LYNXRequestToken::getHandle() const {
  std::lock_guard<std::mutex> g(handleLock());
  return _spHandleInt.isNull() ? nullptr : _spHandleInt->getApplicationHandle();
}

void LYNXRequestToken::retire(LYNXRequestToken* token) {
  if (token == nullptr) return;
  delete token->_pGroupId;
  token->_pGroupId = nullptr;
  token->_isClosed = true;
  token->_isStreamOpen = false;
  support::SmartPtr<common::HandleInt> handle;
  {
    std::lock_guard<std::mutex> g(handleLock());
    handle = token->_spHandleInt;
    token->_spHandleInt = support::SmartPtr<common::HandleInt>();
  }
  g_retired.fetch_add(1, std::memory_order_relaxed);
  // The last reference to the handle may go here, outside the lock.
}

void LYNXRequestToken::release(LYNXRequestToken* token) {
  if (token == nullptr) return;
  const uint32_t before = token->_life.fetch_or(kReleased, std::memory_order_acq_rel);
  if (before == 0) delete token;
}

void LYNXRequestToken::pin(RequestToken* token) {
  auto* t = dynamic_cast<LYNXRequestToken*>(token);
  if (t != nullptr) t->_life.fetch_add(1, std::memory_order_relaxed);
}

void LYNXRequestToken::unpin(RequestToken* token) {
  auto* t = dynamic_cast<LYNXRequestToken*>(token);
  if (t == nullptr) return;
  const uint32_t before = t->_life.fetch_sub(1, std::memory_order_acq_rel);
  if (before == (kReleased | 1u)) delete t;
}

size_t LYNXRequestToken::retiredCount() { return g_retired.load(std::memory_order_relaxed); }

size_t LYNXRequestToken::liveCount() { return g_live.load(std::memory_order_relaxed); }

LYNXRequestTokenQuarantine::~LYNXRequestTokenQuarantine() { releaseAll(); }

void LYNXRequestTokenQuarantine::add(LYNXRequestToken* token) {
  if (token == nullptr) return;
  std::lock_guard<std::mutex> g(_lock);
  try {
    if (_generations.empty()) _generations.emplace_back();
    _generations.back().push_back(token);
    ++_count;
  } catch (const std::bad_alloc&) {
    LYNXRequestToken::release(token);
  }
}

void LYNXRequestTokenQuarantine::pass() {
  std::lock_guard<std::mutex> g(_lock);
  // Only a quarantine that holds tokens opens a new generation, so an idle
  // one costs nothing.
  if (_count == 0) {
    _generations.clear();
    return;
  }
  try {
    _generations.emplace_back();
  } catch (const std::bad_alloc&) {
    // The newest generation takes this pass's tokens too: they are kept one
    // pass longer.
  }
  // Releasing takes no lock of its own: it is done here under this leaf.
  while (_generations.size() > _passes) {
    std::vector<LYNXRequestToken*>& oldest = _generations.front();
    for (LYNXRequestToken* t : oldest) LYNXRequestToken::release(t);
    _count -= oldest.size();
    _generations.pop_front();
  }
}

void LYNXRequestTokenQuarantine::releaseAll() {
  std::deque<std::vector<LYNXRequestToken*>> all;
  {
    std::lock_guard<std::mutex> g(_lock);
    all.swap(_generations);
    _count = 0;
  }
  for (auto& generation : all)
    for (LYNXRequestToken* t : generation) LYNXRequestToken::release(t);
}

size_t LYNXRequestTokenQuarantine::size() {
  std::lock_guard<std::mutex> g(_lock);
  return _count;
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
