#include "connections/MarketData/RequestTokens.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

namespace {

// What the application holds for a token: a request token of the table's
// own, which names a slot and is never freed. Its `token` is read and
// written only under the table's lock.
class SlotValue final : public RequestToken {
 public:
  CommonInfoRequestToken* token = nullptr;
};

constexpr size_t kChunkSlots = 256;

struct Table {
  std::mutex lock;
  // Slots in chunks that never move or go, so a value stays a live object.
  std::vector<std::unique_ptr<SlotValue[]>> chunks;
  // Chunk start address -> chunk number, to tell a slot from any other
  // address without dereferencing it.
  std::map<const char*, size_t, std::less<const char*>> chunkAt;
  uint32_t slotCount = 0;
  // Freed slots, reused oldest first and only while more than
  // kSlotsHeldBack wait, so a slot names a new token long after its last.
  std::deque<uint32_t> freeSlots;
  int32_t live = 0;
};

Table& table() {
  // Never destroyed: tokens may be deleted while the process exits, and the
  // application may hold values to the end.
  static Table* t = new Table;
  return *t;
}

SlotValue& slotAt(Table& t, uint32_t slot) {
  return t.chunks[slot / kChunkSlots][slot % kChunkSlots];
}

// The slot a value is, or null for any other address; the caller holds the
// lock. Only addresses are compared: nothing is read through the value.
SlotValue* lookupLocked(Table& t, const RequestToken* value) {
  if (value == nullptr || t.chunkAt.empty()) return nullptr;
  const char* at = reinterpret_cast<const char*>(value);
  auto it = t.chunkAt.upper_bound(at);
  if (it == t.chunkAt.begin()) return nullptr;
  --it;
  const size_t offset = static_cast<size_t>(at - it->first);
  if (offset >= kChunkSlots * sizeof(SlotValue) || offset % sizeof(SlotValue) != 0) return nullptr;
  const size_t slot = it->second * kChunkSlots + offset / sizeof(SlotValue);
  if (slot >= t.slotCount) return nullptr;
  SlotValue& s = slotAt(t, static_cast<uint32_t>(slot));
  return s.token != nullptr ? &s : nullptr;
}

// A slot never used before; false when memory runs out.
bool newSlotLocked(Table& t, uint32_t* slot) {
  if (t.slotCount == UINT32_MAX) return false;
  if (t.slotCount % kChunkSlots == 0) {
    try {
      std::unique_ptr<SlotValue[]> chunk(new SlotValue[kChunkSlots]);
      const char* start = reinterpret_cast<const char*>(chunk.get());
      t.chunks.reserve(t.chunks.size() + 1);
      t.chunkAt.emplace(start, t.chunks.size());
      t.chunks.push_back(std::move(chunk));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  *slot = t.slotCount++;
  return true;
}

}  // namespace

RequestToken* RequestTokenTable::add(CommonInfoRequestToken* token, uint32_t* slotOut) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  uint32_t slot = 0;
  // Out of memory for a new slot, a held-back one serves.
  const bool reuse = t.freeSlots.size() > kSlotsHeldBack || !newSlotLocked(t, &slot);
  if (reuse) {
    if (t.freeSlots.empty()) return nullptr;
    slot = t.freeSlots.front();
    t.freeSlots.pop_front();
  }
  SlotValue& s = slotAt(t, slot);
  s.token = token;
  ++t.live;
  *slotOut = slot;
  return &s;
}

void RequestTokenTable::remove(uint32_t slot) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  slotAt(t, slot).token = nullptr;
  --t.live;
  try {
    t.freeSlots.push_back(slot);
  } catch (const std::bad_alloc&) {
    // The slot stays unused; its value keeps resolving to nothing.
  }
}

CommonInfoRequestToken* RequestTokenTable::find(const RequestToken* value) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  SlotValue* s = lookupLocked(t, value);
  return s == nullptr ? nullptr : s->token;
}

CommonInfoRequestToken* RequestTokenTable::find(const RequestToken* value,
                                                CommonInfoRequestToken::TokenType type) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  SlotValue* s = lookupLocked(t, value);
  if (s == nullptr || s->token->getRequestTokenType() != type) return nullptr;
  return s->token;
}

bool RequestTokenTable::getClientSessionID(const RequestToken* value, int32_t* id) {
  Table& t = table();
  // The token cannot finish its destructor while the lock is held.
  std::lock_guard<std::mutex> guard(t.lock);
  SlotValue* s = lookupLocked(t, value);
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
