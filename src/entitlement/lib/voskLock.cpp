// Permission locks: building PE and expression locks, comparing, combining,
// and the run-length form of the 132-byte UVP block.
//
//   PE lock:         03 | service id u16 | expression nibbles | C (or D, next
//                    section from the next byte boundary)
//   expression lock: 04 | service id u16 | text | C0
//   UVP lock:        01 | segments (n, n bytes)   or   02 | (count, value)...
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "entitlement/lib/voskInternal.h"

namespace vosk {

namespace {

enum { kAnd = 0xA, kOr = 0xB, kEnd = 0xC, kNext = 0xD, kUvpBlock = 132 };

int nibble(const uint8_t* b, size_t i) { return i % 2 == 0 ? b[i / 2] >> 4 : b[i / 2] & 0x0F; }

class NibbleWriter {
 public:
  void put(int v) {
    if (n_ % 2 == 0)
      bytes_.push_back(uint8_t(v << 4));
    else
      bytes_.back() = uint8_t(bytes_.back() | (v & 0x0F));
    ++n_;
  }
  void putByte(uint8_t b) {
    align();
    bytes_.push_back(b);
    n_ += 2;
  }
  void align() {
    if (n_ % 2) ++n_;
  }
  // Replaces the last nibble written.
  void replaceLast(int v) {
    size_t i = n_ - 1;
    if (i % 2 == 0)
      bytes_[i / 2] = uint8_t((v << 4) | (bytes_[i / 2] & 0x0F));
    else
      bytes_[i / 2] = uint8_t((bytes_[i / 2] & 0xF0) | v);
  }
  size_t nibbles() const { return n_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t n_ = 0;
};

// The output rule: allocate exactly when *lock is null, else check the
// caller's capacity.
int output(const std::vector<uint8_t>& bytes, unsigned char** lock, int* length, int tooSmall,
           int noMemory, VoskErrorRecord* error) {
  if (!lock || !length) return VOSK_error(VOSK_ERR_NULL_ARG, error), -1;
  if (*lock == nullptr) {
    unsigned char* p = static_cast<unsigned char*>(malloc(bytes.empty() ? 1 : bytes.size()));
    if (!p) return VOSK_error(noMemory, error), -1;
    if (!bytes.empty()) memcpy(p, bytes.data(), bytes.size());
    *lock = p;
  } else {
    if (*length < 0 || size_t(*length) < bytes.size()) return VOSK_error(tooSmall, error), -1;
    if (!bytes.empty()) memcpy(*lock, bytes.data(), bytes.size());
  }
  *length = int(bytes.size());
  return 0;
}

bool includesAll(const std::vector<uint32_t>& big, const std::vector<uint32_t>& small) {
  for (uint32_t v : small)
    if (std::find(big.begin(), big.end(), v) == big.end()) return false;
  return true;
}

uint32_t firstOf(const PeClause& c) { return c.entities.empty() ? 0 : c.entities[0]; }

void insertEntry(std::vector<PeClause>& f, const PeClause& n) {
  auto it = f.begin();
  while (it != f.end() && firstOf(*it) < firstOf(n)) ++it;
  f.insert(it, n);
}

// Conjunction of two clause lists with absorption.
void Merge(std::vector<PeClause>& f, const std::vector<PeClause>& s) {
  for (const PeClause& n : s) {
    bool removed = false;
    for (auto it = f.begin(); it != f.end();) {
      if (includesAll(it->entities, n.entities)) {
        it = f.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
    if (removed && f.empty()) {
      f = s;
      return;
    }
    bool absorbed = false;
    if (!removed)
      for (const PeClause& e : f)
        if (includesAll(n.entities, e.entities)) absorbed = true;
    if (removed || !absorbed) insertEntry(f, n);
  }
}

void writeSection(NibbleWriter& w, const PeSection& s) {
  w.align();
  w.putByte(uint8_t(s.serviceId >> 8));
  w.putByte(uint8_t(s.serviceId));
  for (size_t i = 0; i < s.clauses.size(); ++i) {
    if (i) w.put(kAnd);
    for (uint8_t nb : s.clauses[i].nibbles) w.put(nb);
  }
  w.put(kNext);
}

// Combination of two parsed PE locks; sections in ascending service order,
// equal services merged.
std::vector<uint8_t> combineVoskLock(uint8_t version, const std::vector<PeSection>& a,
                                     const std::vector<PeSection>& b) {
  NibbleWriter w;
  w.putByte(version);
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].serviceId < b[j].serviceId)) {
      writeSection(w, a[i++]);
    } else if (i == a.size() || b[j].serviceId < a[i].serviceId) {
      writeSection(w, b[j++]);
    } else {
      PeSection m = a[i];
      if (m.clauses.empty())
        m.clauses = b[j].clauses;
      else if (!b[j].clauses.empty())
        Merge(m.clauses, b[j].clauses);
      writeSection(w, m);
      ++i;
      ++j;
    }
  }
  w.replaceLast(kEnd);
  return std::move(w.bytes());
}

bool expandUvp(const unsigned char* lock, int length, uint8_t* block) {
  if (!lock || length < 2 || (lock[0] != 1 && lock[0] != 2)) return false;
  size_t filled = 0;
  int at = 1;
  while (filled < kUvpBlock) {
    if (at >= length) return false;
    size_t n = lock[at];
    if (lock[0] == 1) {
      if (n > kUvpBlock - filled || size_t(length - at - 1) < n) return false;
      memcpy(block + filled, lock + at + 1, n);
      at += 1 + int(n);
    } else {
      if (at + 1 >= length || n > kUvpBlock - filled) return false;
      memset(block + filled, lock[at + 1], n);
      at += 2;
    }
    filled += n;
  }
  return at == length;
}

}  // namespace

bool parsePeLock(const uint8_t* lock, size_t length, std::vector<PeSection>* out) {
  size_t total = length * 2;
  size_t pos = 2;
  for (;;) {
    if (pos + 4 > total) return false;
    PeSection s;
    s.serviceId = qmx::support::loadBe16(&lock[pos / 2]);
    pos += 4;
    int marker = -1;
    while (marker < 0) {
      if (pos >= total) return false;
      int v = nibble(lock, pos);
      if (v == kEnd || v == kNext) {
        marker = v;
        break;
      }
      PeClause c;
      uint32_t value = 0;
      bool any = false;
      for (;;) {
        if (pos >= total) return false;
        v = nibble(lock, pos);
        if (v == kAnd || v == kEnd || v == kNext) break;
        c.nibbles.push_back(uint8_t(v));
        if (v == kOr) {
          if (any) c.entities.push_back(value);
          value = 0;
          any = false;
        } else {
          value = value * 10 + uint32_t(v);
          any = true;
        }
        ++pos;
      }
      if (any) c.entities.push_back(value);
      s.clauses.push_back(std::move(c));
      if (v == kAnd) ++pos;
    }
    out->push_back(std::move(s));
    if (marker == kEnd) return true;
    pos += pos % 2 == 0 ? 2 : 1;
  }
}

bool PeLockReader::valid(const uint8_t* lock, size_t length) {
  PeLockReader r(lock, length);
  uint16_t sid;
  while (r.nextSection(&sid)) {
  }
  return r.ended() && !r.bad();
}

}  // namespace vosk

using namespace vosk;

int VOSK_GetLock(int serviceId, const VOSK_PE_LIST* list, unsigned char** lock, int* length,
                 VoskErrorRecord* error) {
  if (!list || (list->count && !list->entities)) return VOSK_error(VOSK_ERR_NULL_ARG, error), -1;
  if (list->op != '&' && list->op != '|') return VOSK_error(VOSK_ERR_BAD_OPERATOR, error), -1;
  for (uint16_t i = 1; i < list->count; ++i)
    if (list->entities[i - 1] > list->entities[i])
      return VOSK_error(VOSK_ERR_NOT_ORDERED, error), -1;
  std::vector<uint8_t> bytes;
  try {
    NibbleWriter w;
    w.putByte(3);
    w.putByte(uint8_t(serviceId >> 8));
    w.putByte(uint8_t(serviceId));
    int op = list->op == '&' ? kAnd : kOr;
    bool pendingOp = false;
    for (uint16_t i = 0; i < list->count; ++i) {
      uint32_t e = list->entities[i];
      if (i > 0 && e == list->entities[i - 1]) continue;
      char buf[12];
      snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(e));
      for (const char* q = buf; *q; ++q) w.put(*q - '0');
      pendingOp = i + 1 < list->count;
      if (pendingOp) w.put(op);
    }
    // An operator after the last distinct entity (its duplicates followed) is
    // taken back by writing the end marker over it.
    if (pendingOp)
      w.replaceLast(kEnd);
    else
      w.put(kEnd);
    bytes = std::move(w.bytes());
  } catch (const std::bad_alloc&) {
    return VOSK_error(VOSK_ERR_LOCK_MALLOC, error), -1;
  }
  if (output(bytes, lock, length, VOSK_ERR_LOCK_BUFFER, VOSK_ERR_LOCK_MALLOC, error) != 0)
    return -1;
  VOSK_error(0, error);
  return 0;
}

int VOSK_GetLockV4(int serviceId, const char* expression, unsigned char** lock, int* length,
                   VoskErrorRecord* error) {
  if (!expression) return VOSK_error(VOSK_ERR_NULL_ARG, error), -1;
  size_t n = strlen(expression);
  std::vector<uint8_t> bytes;
  try {
    bytes.reserve(n + 4);
    bytes.push_back(4);
    bytes.push_back(uint8_t(serviceId >> 8));
    bytes.push_back(uint8_t(serviceId));
    bytes.insert(bytes.end(), expression, expression + n);
    bytes.push_back(0xC0);
  } catch (const std::bad_alloc&) {
    return VOSK_error(VOSK_ERR_LOCK_MALLOC, error), -1;
  }
  return output(bytes, lock, length, VOSK_ERR_LOCK_BUFFER, VOSK_ERR_LOCK_MALLOC, error);
}

int VOSK_CmpLock(const unsigned char* lock1, int length1, const unsigned char* lock2, int length2,
                 VoskErrorRecord* error) {
  VOSK_error(0, error);
  if (length1 != length2) return 1;
  if (length1 <= 0) return 0;
  if (!lock1 || !lock2) return lock1 == lock2 ? 0 : 1;
  return memcmp(lock1, lock2, size_t(length1)) == 0 ? 0 : 1;
}

int VOSK_lock_compress(const unsigned char* block, int blockLength, unsigned char** lock,
                       int* length, VoskErrorRecord* error) {
  if (!block || blockLength != kUvpBlock) return VOSK_error(VOSK_ERR_BAD_FORMAT, error), -1;
  void* work = nullptr;
  if (VOSKget_memory(266, &work) != 0) return VOSK_error(VOSK_ERR_LOCKDATA_MALLOC, error), -1;
  uint8_t* w = static_cast<uint8_t*>(work);
  size_t n = 0;
  w[n++] = 2;
  for (int i = 0; i < kUvpBlock;) {
    int run = 1;
    while (i + run < kUvpBlock && block[i + run] == block[i] && run < 255) ++run;
    w[n++] = uint8_t(run);
    w[n++] = block[i];
    i += run;
  }
  std::vector<uint8_t> bytes;
  if (n > 134) {
    bytes.push_back(1);
    bytes.push_back(kUvpBlock);
    bytes.insert(bytes.end(), block, block + kUvpBlock);
  } else {
    bytes.assign(w, w + n);
  }
  VOSKunget_memory(work);
  if (lock && *lock && length && (*length < 0 || size_t(*length) < bytes.size())) {
    *length = int(bytes.size());
    return VOSK_error(VOSK_ERR_SMALL_BUFFER, error), -1;
  }
  if (output(bytes, lock, length, VOSK_ERR_SMALL_BUFFER, VOSK_ERR_LOCKDATA_MALLOC, error) != 0)
    return -1;
  VOSK_error(0, error);
  return 0;
}

int VOSK_lock_uncompress(const unsigned char* lock, int length, unsigned char block[132],
                         VoskErrorRecord* error) {
  uint8_t tmp[kUvpBlock];
  if (!block || !expandUvp(lock, length, tmp)) return VOSK_error(VOSK_ERR_BAD_FORMAT, error), -1;
  memcpy(block, tmp, kUvpBlock);
  VOSK_error(0, error);
  return 0;
}

int VOSK_CsLock(int, int, unsigned char** lock, int* length, const VOSK_LOCK_ENTRY* list,
                VoskErrorRecord* error) {
  if (!list) return VOSK_error(VOSK_ERR_NO_LOCKS, error), -1;
  std::vector<const VOSK_LOCK_ENTRY*> uvp, pe;
  for (const VOSK_LOCK_ENTRY* e = list; e->lock; ++e) {
    if (e->length < 1) continue;
    switch (e->lock[0]) {
      case 1:
      case 2: uvp.push_back(e); break;
      case 3: pe.push_back(e); break;
      case 4: return VOSK_error(VOSK_ERR_V4_COMBINE, error), -1;
      default: break;
    }
  }
  if (uvp.empty() && pe.empty()) return VOSK_error(VOSK_ERR_NO_LOCKS, error), -1;
  if (pe.empty()) {
    uint8_t acc[kUvpBlock];
    memset(acc, 0xFF, sizeof acc);
    for (const VOSK_LOCK_ENTRY* e : uvp) {
      uint8_t b[kUvpBlock];
      if (!expandUvp(e->lock, e->length, b)) {
        if (lock) *lock = nullptr;
        if (length) *length = 0;
        return VOSK_error(VOSK_ERR_BAD_FORMAT, error), -1;
      }
      for (int i = 0; i < kUvpBlock; ++i) acc[i] &= b[i];
    }
    return VOSK_lock_compress(acc, kUvpBlock, lock, length, error);
  }
  std::vector<uint8_t> result;
  try {
    result.assign(pe[0]->lock, pe[0]->lock + pe[0]->length);
    if (pe.size() > 1) {
      std::vector<PeSection> acc;
      if (!parsePeLock(result.data(), result.size(), &acc))
        return VOSK_error(VOSK_ERR_BAD_LOCK_LENGTH, error), -1;
      for (size_t k = 1; k < pe.size(); ++k) {
        std::vector<PeSection> next;
        if (!parsePeLock(pe[k]->lock, size_t(pe[k]->length), &next))
          return VOSK_error(VOSK_ERR_BAD_LOCK_LENGTH, error), -1;
        result = combineVoskLock(3, acc, next);
        acc.clear();
        parsePeLock(result.data(), result.size(), &acc);
      }
    }
  } catch (const std::bad_alloc&) {
    return VOSK_error(VOSK_ERR_COMBINE_MALLOC, error), -1;
  }
  if (output(result, lock, length, VOSK_ERR_LOCK_BUFFER, VOSK_ERR_COMBINE_MALLOC, error) != 0)
    return -1;
  VOSK_error(0, error);
  return 0;
}
