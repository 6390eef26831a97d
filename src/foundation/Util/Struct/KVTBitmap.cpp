#include "foundation/Util/Struct/KVTBitmap.h"

#include <cstring>

namespace {

uint32_t kvt__bytesFor(uint32_t bits) { return static_cast<uint32_t>((uint64_t{bits} + 7) / 8); }

uint8_t* kvt__zeroBytes(uint32_t n) { return new uint8_t[n > 0 ? n : 1](); }

}  // namespace

KVTBitmap::KVTBitmap(uint32_t size)
    : numBits_(size), numBytes_(kvt__bytesFor(size)), storage_(kvt__zeroBytes(numBytes_)) {}

KVTBitmap::KVTBitmap(const KVTBitmap& other)
    : numBits_(other.numBits_),
      numBytes_(other.numBytes_),
      storage_(kvt__zeroBytes(other.numBytes_)) {
  if (numBytes_ > 0) std::memcpy(storage_, other.storage_, numBytes_);
}

KVTBitmap::~KVTBitmap() { delete[] storage_; }

KVTBitmap& KVTBitmap::operator=(const KVTBitmap& other) {
  if (this == &other) return *this;
  uint8_t* fresh = kvt__zeroBytes(other.numBytes_);
  if (other.numBytes_ > 0) std::memcpy(fresh, other.storage_, other.numBytes_);
  delete[] storage_;
  storage_ = fresh;
  numBits_ = other.numBits_;
  numBytes_ = other.numBytes_;
  return *this;
}

// New storage of `bytes` bytes: the kept bytes copied, the added ones zero.
void KVTBitmap::resizeStorage(uint32_t bytes) {
  uint8_t* fresh = kvt__zeroBytes(bytes);
  uint32_t keep = bytes < numBytes_ ? bytes : numBytes_;
  if (keep > 0) std::memcpy(fresh, storage_, keep);
  delete[] storage_;
  storage_ = fresh;
  numBytes_ = bytes;
}

unsigned KVTBitmap::bit(uint32_t n) const {
  if (n < 1 || n > numBits_) return 0;
  return (storage_[(n - 1) / 8] >> ((n - 1) % 8)) & 1u;
}

void KVTBitmap::set(uint32_t n) {
  if (n == 0) return;
  if (n > numBits_) {
    uint32_t bytes = kvt__bytesFor(n);
    uint64_t bits = uint64_t{bytes} * 8;
    numBits_ = bits > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bits);
    if (bytes != numBytes_) resizeStorage(bytes);
  }
  storage_[(n - 1) / 8] |= static_cast<uint8_t>(1u << ((n - 1) % 8));
}

void KVTBitmap::clear(uint32_t n) {
  if (n < 1 || n > numBits_) return;
  storage_[(n - 1) / 8] &= static_cast<uint8_t>(~(1u << ((n - 1) % 8)));
}

void KVTBitmap::clearAll() {
  if (numBytes_ > 0) std::memset(storage_, 0, numBytes_);
}

void KVTBitmap::setAll() {
  if (numBytes_ > 0) std::memset(storage_, 0xFF, numBytes_);
}

unsigned KVTBitmap::count() const {
  unsigned n = 0;
  for (uint32_t i = 0; i < numBytes_; ++i)
    n += static_cast<unsigned>(__builtin_popcount(storage_[i]));
  return n;
}

unsigned KVTBitmap::isEmpty() const {
  for (uint32_t i = 0; i < numBytes_; ++i) {
    if (storage_[i] != 0) return 0;
  }
  return 1;
}

void KVTBitmap::resize(uint32_t n) {
  numBits_ = n;
  uint32_t bytes = kvt__bytesFor(n);
  if (bytes != numBytes_) resizeStorage(bytes);
}

void KVTBitmap::needToGrow(const KVTBitmap& other) {
  if (numBytes_ >= other.numBytes_) return;
  bool setBeyond = false;
  for (uint32_t i = numBytes_; i < other.numBytes_ && !setBeyond; ++i) {
    setBeyond = other.storage_[i] != 0;
  }
  if (!setBeyond) return;
  numBits_ = other.numBits_;
  resizeStorage(kvt__bytesFor(other.numBits_));
}

KVTBitmap& KVTBitmap::operator&=(const KVTBitmap& other) {
  uint32_t common = numBytes_ < other.numBytes_ ? numBytes_ : other.numBytes_;
  for (uint32_t i = common; i < numBytes_; ++i) storage_[i] = 0;
  for (uint32_t i = 0; i < common; ++i) storage_[i] &= other.storage_[i];
  return *this;
}

KVTBitmap& KVTBitmap::operator|=(const KVTBitmap& other) {
  if (numBytes_ < other.numBytes_) needToGrow(other);
  uint32_t common = numBytes_ < other.numBytes_ ? numBytes_ : other.numBytes_;
  for (uint32_t i = 0; i < common; ++i) storage_[i] |= other.storage_[i];
  return *this;
}

KVTBitmap& KVTBitmap::operator^=(const KVTBitmap& other) {
  if (numBytes_ < other.numBytes_) needToGrow(other);
  uint32_t common = numBytes_ < other.numBytes_ ? numBytes_ : other.numBytes_;
  for (uint32_t i = 0; i < common; ++i) storage_[i] ^= other.storage_[i];
  return *this;
}

KVTBitmap& KVTBitmap::operator-=(const KVTBitmap& other) {
  KVTBitmap differing(*this);
  differing ^= other;  // this & (this ^ other) == this & ~other
  for (uint32_t i = 0; i < numBytes_; ++i) storage_[i] &= differing.storage_[i];
  return *this;
}

KVTBitmap& KVTBitmap::invert() {
  KVTBitmap ones(numBits_);
  ones.setAll();
  return *this ^= ones;
}

unsigned KVTBitmap::isSubsetOf(const KVTBitmap& other) const {
  KVTBitmap rest(*this);
  rest -= other;
  return rest.isEmpty();
}

unsigned KVTBitmap::operator==(const KVTBitmap& other) const {
  const KVTBitmap& shorter = numBytes_ <= other.numBytes_ ? *this : other;
  const KVTBitmap& longer = numBytes_ <= other.numBytes_ ? other : *this;
  if (shorter.numBytes_ > 0 &&
      std::memcmp(shorter.storage_, longer.storage_, shorter.numBytes_) != 0) {
    return 0;
  }
  for (uint32_t i = shorter.numBytes_; i < longer.numBytes_; ++i) {
    if (longer.storage_[i] != 0) return 0;
  }
  return 1;
}
