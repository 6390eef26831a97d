/*
 * Pulls one counter out of a record's raw bytes and tracks it per item to count jumps.
 * recordCounter picks one of two parsers by the shape of the field name; both walk the bytes with
 * a pointer and an end, and give false rather than read past the end. Follower::record compares
 * each value with the item's last one, while status and the loss counter decide whether a jump
 * counts as told. start must name a field first, since record and status do nothing without one.
 */
#include "qhost/QHostFollow.h"

#include <cstring>

namespace qmx {
namespace qhost {
namespace {

constexpr unsigned char kFieldStart = 0x1E;
constexpr unsigned char kValueStart = 0x1F;

// A self-describing message: magic, version byte, 4-byte length, fields.
constexpr unsigned char kMessageMagic[4] = {0xCE, 0x13, 0xAA, 0x1F};
constexpr size_t kMessageHeader = 9;
constexpr unsigned char kTypeMask = 0x1F;
constexpr unsigned char kFlagId = 0x20;
constexpr unsigned char kFlagHint = 0x40;
constexpr unsigned char kFlagLongSize = 0x80;
constexpr unsigned char kTypeInt = 5, kTypeUint = 6, kTypeArray = 8, kTypePartial = 9;

bool isNumber(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool digitsValue(const unsigned char* p, const unsigned char* end, int64_t* value) {
  bool negative = p < end && *p == '-';
  if (negative) ++p;
  if (p >= end || *p < '0' || *p > '9') return false;
  int64_t v = 0;
  // Stops after 18 digits, so v stays below 10^18 and cannot overflow; "12.50" gives 12.
  for (int n = 0; p < end && *p >= '0' && *p <= '9' && n < 18; ++p, ++n) v = v * 10 + (*p - '0');
  *value = negative ? -v : v;
  return true;
}

bool fieldListCounter(const unsigned char* p, const unsigned char* end, const std::string& id,
                      int64_t* value) {
  for (; p < end; ++p) {
    if (*p != kFieldStart) continue;
    const unsigned char* at = p + 1;
    // Later field starts have even fewer bytes left, so the search can end here.
    if (static_cast<size_t>(end - at) < id.size() + 1) return false;
    // The value mark must follow the id at once, or id "3" would match field "32".
    if (std::memcmp(at, id.data(), id.size()) != 0 || at[id.size()] != kValueStart) continue;
    return digitsValue(at + id.size() + 1, end, value);
  }
  return false;
}

// One value's type byte and size; false when they do not fit.
bool typeAndSize(const unsigned char*& p, const unsigned char* end, unsigned char* type,
                 uint32_t* size) {
  if (end - p < 2) return false;
  *type = *p++;
  if (*type & kFlagLongSize) {
    if (end - p < 4) return false;
    *size = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    p += 4;
  } else {
    *size = *p++;
  }
  return true;
}

bool messageCounter(const unsigned char* p, const unsigned char* end, const std::string& name,
                    int64_t* value) {
  p += kMessageHeader;
  while (p < end) {
    const size_t nameLength = *p++;
    if (static_cast<size_t>(end - p) < nameLength) return false;
    const unsigned char* fieldName = p;
    p += nameLength;
    unsigned char type = 0;
    uint32_t size = 0;
    if (!typeAndSize(p, end, &type, &size) || static_cast<size_t>(end - p) < size) return false;
    const unsigned char* bytes = p;
    p += size;
    const unsigned char kind = type & kTypeMask;
    if (type & kFlagHint) {
      unsigned char hintType = 0;
      uint32_t hintSize = 0;
      if (!typeAndSize(p, end, &hintType, &hintSize)) return false;
      // An array's or partial's hint is only a type and size, with no bytes of its own to skip.
      if (kind != kTypeArray && kind != kTypePartial) {
        if (static_cast<size_t>(end - p) < hintSize) return false;
        p += hintSize;
      }
    }
    if (type & kFlagId) {
      if (end - p < 4) return false;
      p += 4;
    }
    // The stored length counts a closing zero byte: "SEQ" is stored with length 4. Testing the
    // length first keeps the compare inside the name.
    const bool named = nameLength == name.size() + 1 &&
                       std::memcmp(fieldName, name.data(), name.size()) == 0 &&
                       fieldName[name.size()] == '\0';
    if (!named) continue;
    if ((kind != kTypeInt && kind != kTypeUint) || size < 1 || size > 8) return false;
    uint64_t v = 0;
    for (uint32_t i = 0; i < size; ++i) v = (v << 8) | bytes[i];
    // Extends the sign of a short integer: the single byte 0xFE becomes -2. Eight bytes need none,
    // and a shift by 64 would be undefined.
    if (kind == kTypeInt && size < 8 && (bytes[0] & 0x80)) v |= ~uint64_t(0) << (8 * size);
    *value = static_cast<int64_t>(v);
    return true;
  }
  return false;
}

constexpr size_t kUntoldKept = 8;

}  // namespace

bool recordCounter(const char* bytes, size_t size, const std::string& field, int64_t* value) {
  if (bytes == nullptr || field.empty()) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  const unsigned char* end = p + size;
  if (isNumber(field)) return fieldListCounter(p, end, field, value);
  if (size < kMessageHeader || std::memcmp(p, kMessageMagic, sizeof kMessageMagic) != 0)
    return false;
  return messageCounter(p, end, field, value);
}

void Follower::start(const std::string& field, int64_t step) {
  field_ = field;
  // record divides by the step, so it must stay positive.
  step_ = step > 0 ? step : 1;
  losses_ = 0;
  items_.clear();
  counts_ = FollowCounts();
  untoldSeen_.clear();
}

void Follower::record(const std::string& item, const char* bytes, size_t size) {
  if (!active()) return;
  int64_t value = 0;
  if (!recordCounter(bytes, size, field_, &value)) {
    ++counts_.withoutField;
    return;
  }
  ++counts_.records;
  auto found = items_.find(item);
  // An item's first record only sets its baseline. Taking the current losses_ keeps an earlier
  // loss from explaining its first jump.
  if (found == items_.end()) {
    Item fresh;
    fresh.last = value;
    fresh.losses = losses_;
    items_.emplace(item, fresh);
    return;
  }
  Item& it = found->second;
  if (value > it.last + step_) {
    // Rounds the rise up to whole steps, less the one expected: step 10, 100 to 130 gives 39 / 10
    // - 1 = 2 skipped.
    const uint64_t skipped = static_cast<uint64_t>((value - it.last + step_ - 1) / step_ - 1);
    if (it.told || it.losses != losses_) {
      ++counts_.toldJumps;
      counts_.toldMissing += skipped;
    } else {
      ++counts_.untoldJumps;
      counts_.untoldMissing += skipped;
      if (untoldSeen_.size() < kUntoldKept)
        untoldSeen_.push_back(item + " " + std::to_string(it.last) + "->" + std::to_string(value) +
                              (it.fresh ? " after a status" : ""));
    }
  }
  // Must come after the text above, which uses the old fresh, and before told and losses are
  // overwritten. last follows a fall too, so a restarted count becomes the new baseline.
  it.fresh = it.told || it.losses != losses_;
  it.last = value;
  it.losses = losses_;
  it.told = false;
}

void Follower::status(const std::string& item, int state) {
  // An ok state does not clear told: only the item's next record carrying the field does.
  if (!active() || state == 1) return;
  auto found = items_.find(item);
  if (found != items_.end()) found->second.told = true;
}

}  // namespace qhost
}  // namespace qmx
