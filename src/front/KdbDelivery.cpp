#include "front/KdbDelivery.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace front {
namespace {

// A q call reports a failure with an error object; a null result or a
// successful append is not one.
bool isError(K x) { return x != nullptr && x->t == KQ_ERROR; }

const char* errorTextOf(K x) { return x->s != nullptr ? x->s : ""; }

// A list or text q could not make: none, or an error object (the
// caller's to release).
bool failed(K x) { return x == nullptr || isError(x); }

// Where a key's symbol is kept: the key's address bits, mixed.
size_t slotOf(const void* key, size_t slots) {
  const uint64_t p = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
  return static_cast<size_t>((p * 0x9E3779B97F4A7C15ull) >> 40) & (slots - 1);
}

}  // namespace

KdbDelivery::KdbDelivery() : symbolSlots_(new (std::nothrow) SymbolSlot[kSymbolSlots]) {
  try {
    texts_.reserve(kReservedRecords);
    symbols_.reserve(kReservedRecords);
  } catch (const std::bad_alloc&) {
    // The lists grow as records come instead.
  }
}

KdbDelivery::~KdbDelivery() { dropPending(); }

void KdbDelivery::dropPending() {
  for (K text : texts_) r0(text);
  texts_.clear();
  symbols_.clear();
  pending_ = 0;
  open_ = false;
}

bool KdbDelivery::isPackedBusMessage(const unsigned char* record, int32_t length, long dataFormat) {
  // Header: magic 0xCE13AA1F, version 1, body length (big-endian).
  constexpr int32_t kHeader = 9;
  if (dataFormat == 1 || record == nullptr || length < kHeader) return false;
  if (support::loadBe32(record) != 0xCE13AA1Fu || record[4] != 1) return false;
  return support::loadBe32(record + 5) == static_cast<uint32_t>(length - kHeader);
}

char* KdbDelivery::symbolOf(const char* item, const void* itemKey) {
  char* name = const_cast<char*>(item != nullptr ? item : "");
  if (itemKey == nullptr) return ss(name);
  if (!symbolSlots_) {
    // Not made with the object (no memory then): made now.
    symbolSlots_.reset(new (std::nothrow) SymbolSlot[kSymbolSlots]);
    if (!symbolSlots_) return ss(name);
  }
  // q keeps an interned symbol for the life of the process: a slot's symbol
  // stays valid; the name is compared since a key may change its item (a
  // rename) or be used again for another stream.
  const size_t first = slotOf(itemKey, kSymbolSlots);
  SymbolSlot* slot = nullptr;
  for (size_t i = 0; i < kSymbolProbes && slot == nullptr; ++i) {
    SymbolSlot& s = symbolSlots_[(first + i) & (kSymbolSlots - 1)];
    if (s.key == itemKey || s.key == nullptr) slot = &s;
  }
  if (slot == nullptr) {
    // Every probed slot holds another key: one of them, in turn, gives way.
    slot = &symbolSlots_[(first + nextVictim_) & (kSymbolSlots - 1)];
    nextVictim_ = (nextVictim_ + 1) % kSymbolProbes;
  } else if (slot->key == itemKey && slot->symbol != nullptr &&
             std::strcmp(slot->symbol, name) == 0) {
    return slot->symbol;
  }
  char* symbol = ss(name);
  slot->key = itemKey;
  slot->symbol = symbol;
  return symbol;
}

void KdbDelivery::gather(const unsigned char* record, int32_t length, const char* item, bool whole,
                         const void* itemKey) {
  if (record == nullptr || length < 0) length = 0;
  if (!open_) {
    open_ = true;
    pendingFieldMode_ = fieldMode_;
  }
  char* bytes = reinterpret_cast<char*>(const_cast<unsigned char*>(record));
  K text;
  if (whole) {
    text = kpn(bytes, length);
  } else if (pendingFieldMode_) {
    // Without its first and last byte; nothing is left of a shorter record.
    text = length >= 2 ? kpn(bytes + 1, length - 2) : kpn(bytes, 0);
  } else {
    text = kpn(bytes, length);
    if (!failed(text) && length > 0) {
      unsigned char* c = kqBytes(text);
      for (int32_t i = 0; i < length; ++i) {
        if (c[i] == 0x1E) c[i] = '\n';
      }
      c[length - 1] = '\n';
    }
  }
  if (failed(text)) {
    std::fprintf(stderr, "produce: error when adding a string: %s\n",
                 text == nullptr ? "no char vector" : errorTextOf(text));
    if (text != nullptr) r0(text);
    return;
  }
  // The item name goes in only with its record, so both lists keep one
  // entry per record.
  try {
    if (pendingFieldMode_) symbols_.push_back(symbolOf(item, itemKey));
    texts_.push_back(text);
  } catch (const std::bad_alloc&) {
    if (symbols_.size() > texts_.size()) symbols_.pop_back();
    std::fprintf(stderr, "produce: error when adding a string: %s\n", "out of memory");
    r0(text);
    return;
  }
  ++pending_;
}

void KdbDelivery::publish() {
  if (!open_) return;
  const auto n = static_cast<long long>(texts_.size());
  K buf = ktn(KQ_LIST, n);
  K items = pendingFieldMode_ ? ktn(KQ_SYMBOLS, n) : nullptr;
  if (failed(buf) || (pendingFieldMode_ && failed(items))) {
    // The burst is lost, as a record q cannot make is: reported, freed.
    const K bad = failed(buf) ? buf : items;
    std::fprintf(stderr, "produce: error when adding a string: %s\n",
                 bad == nullptr ? "no list" : errorTextOf(bad));
    for (K x : {buf, items}) {
      if (x == nullptr) continue;
      if (!isError(x)) x->n = 0;  // its slots were never filled
      r0(x);
    }
    dropPending();
    return;
  }
  if (n > 0) {
    std::memcpy(kqObjects(buf), texts_.data(), static_cast<size_t>(n) * sizeof(K));
    if (items != nullptr)
      std::memcpy(kqSymbols(items), symbols_.data(), static_cast<size_t>(n) * sizeof(char*));
  }
  // The records now belong to the lists.
  texts_.clear();
  symbols_.clear();
  pending_ = 0;
  open_ = false;
  // The lists go to q with the call: the host owns them from here on.
  if (items != nullptr) {
    finishCall(k(0, "f", items, buf, static_cast<K>(nullptr)), "f[s;x]");
  } else {
    finishCall(k(0, "f", buf, static_cast<K>(nullptr)), "f[x]");
  }
}

void KdbDelivery::stt(const char* item, const char* text, int32_t state) {
  publish();
  K a = ks(const_cast<char*>(item != nullptr ? item : ""));
  K b = ks(const_cast<char*>(text != nullptr ? text : ""));
  K c = ki(state);
  finishCall(k(0, "stt", a, b, c, static_cast<K>(nullptr)), "stt[x;y;z]");
}

void KdbDelivery::rec() {
  publish();
  finishCall(k(0, "rec[]", static_cast<K>(nullptr)), "rec[]");
}

void KdbDelivery::dis() {
  publish();
  finishCall(k(0, "dis[]", static_cast<K>(nullptr)), "dis[]");
}

void KdbDelivery::finishCall(K result, const char* what) {
  if (result == nullptr) return;
  if (isError(result)) std::fprintf(stderr, "signal from %s: '%s\n", what, errorTextOf(result));
  r0(result);
}

}  // namespace front
}  // namespace qmx
