#include "connections/MarketData/RequestTokens.h"

#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

namespace {

// Value layout: generation in bits 32-63 (never 0), slot + 1 in bits 3-31,
// so a value is never null and never a small integer a caller made up.
struct Slot {
  CommonInfoRequestToken* token = nullptr;
  uint32_t generation = 0;
};

struct Table {
  std::mutex lock;
  std::vector<Slot> slots;
  // Freed slots are reused oldest first, so a slot's values stay unique for
  // as long as possible even without the generation.
  std::deque<uint32_t> freeSlots;
  uint32_t nextGeneration = 0;
  int32_t live = 0;
};

Table& table() {
  // Never destroyed: tokens may be deleted while the process exits.
  static Table* t = new Table;
  return *t;
}

RequestToken* encode(uint32_t slot, uint32_t generation) {
  uint64_t v = (uint64_t(generation) << 32) | ((uint64_t(slot) + 1) << 3);
  return reinterpret_cast<RequestToken*>(static_cast<uintptr_t>(v));
}

// The live slot a value names, or null; the caller holds the lock.
Slot* lookupLocked(Table& t, const RequestToken* value) {
  uint64_t v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
  uint32_t generation = uint32_t(v >> 32);
  uint64_t low = v & 0xFFFFFFFFu;
  if (generation == 0 || (low & 7u) != 0 || low == 0) return nullptr;
  uint64_t slot = (low >> 3) - 1;
  if (slot >= t.slots.size()) return nullptr;
  Slot& s = t.slots[slot];
  if (s.token == nullptr || s.generation != generation) return nullptr;
  return &s;
}

}  // namespace

RequestToken* RequestTokenTable::add(CommonInfoRequestToken* token, uint32_t* slotOut) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  uint32_t slot;
  if (!t.freeSlots.empty()) {
    slot = t.freeSlots.front();
    t.freeSlots.pop_front();
  } else {
    if (t.slots.size() >= (uint64_t(1) << 29) - 1) return nullptr;
    try {
      t.slots.emplace_back();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    slot = static_cast<uint32_t>(t.slots.size() - 1);
  }
  if (++t.nextGeneration == 0) ++t.nextGeneration;
  t.slots[slot].token = token;
  t.slots[slot].generation = t.nextGeneration;
  ++t.live;
  *slotOut = slot;
  return encode(slot, t.nextGeneration);
}

void RequestTokenTable::remove(uint32_t slot) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.slots[slot].token = nullptr;
  t.slots[slot].generation = 0;
  --t.live;
  try {
    t.freeSlots.push_back(slot);
  } catch (const std::bad_alloc&) {
    // The slot stays unused; nothing refers to it any more.
  }
}

CommonInfoRequestToken* RequestTokenTable::find(const RequestToken* value) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  Slot* s = lookupLocked(t, value);
  return s == nullptr ? nullptr : s->token;
}

CommonInfoRequestToken* RequestTokenTable::find(const RequestToken* value,
                                                CommonInfoRequestToken::TokenType type) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  Slot* s = lookupLocked(t, value);
  if (s == nullptr || s->token->getRequestTokenType() != type) return nullptr;
  return s->token;
}

bool RequestTokenTable::getClientSessionID(const RequestToken* value, int32_t* id) {
  Table& t = table();
  // The token cannot finish its destructor while the lock is held.
  std::lock_guard<std::mutex> guard(t.lock);
  Slot* s = lookupLocked(t, value);
  if (s == nullptr) return false;
  *id = s->token->_clientSessionID;
  return true;
}

int32_t RequestTokenTable::liveCount() {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.live;
}

CommonInfoRequestToken::CommonInfoRequestToken(TokenType type) : _requestTokenType(type) {
  applicationValue_ = RequestTokenTable::add(this, &slot_);
}

CommonInfoRequestToken::~CommonInfoRequestToken() {
  if (applicationValue_ != nullptr) RequestTokenTable::remove(slot_);
}

void CriteriaRequestToken::setServiceName(const common::QMX_String& serviceName) {
  QMX_VERIFY(serviceName.length() > 0);
  _serviceName = serviceName;
}

}  // namespace sessionLayer
}  // namespace qmx
