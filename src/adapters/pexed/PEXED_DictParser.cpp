#include "adapters/pexed/PEXED_DictParser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "busmsg/msg/NoxMsg.h"
#include "foundation/Plat/ByteOrder.h"
#include "logger/ComponentLogger.h"

namespace qmx {
namespace sessionLayer {

using nox::NoxMsg;

namespace {

constexpr uint32_t kLogInfo = 0x400011C7;
constexpr uint16_t kFormatDate = 258;
constexpr uint16_t kFormatTime = 259;
constexpr uint16_t kFormatTimeSeconds = 260;
constexpr uint16_t kFormatEnumerated = 261;
constexpr uint16_t kMaxDisplayWidth = 1000;

// Big-endian reads over the dictionary bytes; each fails when the bytes that
// remain are too few, and then leaves the cursor where it was.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t length) : p_(data), end_(data + length) {}
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  bool u8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = *p_++;
    return true;
  }
  bool u16(uint16_t& v) {
    if (remaining() < 2) return false;
    v = support::loadBe16(p_);
    p_ += 2;
    return true;
  }
  bool bytes(size_t n, const uint8_t*& out) {
    if (remaining() < n) return false;
    out = p_;
    p_ += n;
    return true;
  }
  // Length 1 or 2 by the caller's choice.
  bool number(bool wide, uint16_t& v) {
    if (wide) return u16(v);
    uint8_t b;
    if (!u8(b)) return false;
    v = b;
    return true;
  }
  bool peek(uint8_t& v) const {
    if (remaining() < 1) return false;
    v = *p_;
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

struct AppendixRecord {
  int16_t fid = 0;
  const uint8_t* ripple = nullptr;
  uint8_t rippleLength = 0;
  uint16_t fieldLength = 0;
  uint16_t enumLength = 0;
  uint8_t type = 0;
  const uint8_t* acronym = nullptr;
  uint8_t acronymLength = 0;
  const uint8_t* display = nullptr;
  uint8_t displayLength = 0;
};

// Reads the record up to and including its acronym.
bool readRecordHead(Cursor& in, int version, AppendixRecord& r) {
  uint16_t fid;
  if (!in.u16(fid)) return false;
  r.fid = static_cast<int16_t>(fid);
  if (version >= 11) {
    if (!in.u8(r.rippleLength) || !in.bytes(r.rippleLength, r.ripple)) return false;
  } else {
    r.ripple = nullptr;
    r.rippleLength = 0;
  }
  const bool wide = version == 12;
  return in.number(wide, r.fieldLength) && in.number(wide, r.enumLength) && in.u8(r.type) &&
         in.u8(r.acronymLength) && in.bytes(r.acronymLength, r.acronym);
}

bool readRecord(Cursor& in, int version, bool extended, AppendixRecord& r) {
  if (!readRecordHead(in, version, r)) return false;
  if (!extended) return true;
  return in.u8(r.displayLength) && in.bytes(r.displayLength, r.display);
}

struct FieldKind {
  uint16_t valueType;
  uint16_t storedLength;
  uint16_t format;
  bool known;
};

// The value type, stored length and format code the runtime's text reader
// gives the same field kind.
FieldKind kindOf(uint8_t type, uint16_t fieldLength) {
  switch (type) {
    case 0:
      return {nox::NOXMSG_STRING, fieldLength, kFormatTimeSeconds, true};
    case 1:
      return fieldLength <= 9 ? FieldKind{nox::NOXMSG_INT, 4, 0, true}
                              : FieldKind{nox::NOXMSG_REAL, 8, 0, true};
    case 3:
      return {nox::NOXMSG_STRING, fieldLength, kFormatDate, true};
    case 4:
      return {nox::NOXMSG_REAL, 8, 0, true};
    case 5:
      return {nox::NOXMSG_STRING, fieldLength, 0, true};
    case 6:
      return {nox::NOXMSG_STRING, fieldLength, kFormatEnumerated, true};
    case 7:
      return {nox::NOXMSG_STRING, fieldLength, kFormatTime, true};
    case 8:
      return {nox::NOXMSG_OPAQUE, fieldLength, 0, true};
    default:
      // Entered as plain text of its length, so records still decode.
      return {nox::NOXMSG_STRING, fieldLength, 0, false};
  }
}

std::string nameOf(const uint8_t* bytes, size_t length) {
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

bool ok(const nox::NoxErr& e) { return e.ok(); }

// Back at the top level, whatever happened; the result passes through.
int topLevel(NoxMsg* msg, int result) {
  msg->Activate(static_cast<const char*>(nullptr));
  return result;
}

struct EnumTable {
  const uint8_t* fids = nullptr;  // K big-endian FIDs
  uint16_t fidCount = 0;
  const uint8_t* values = nullptr;  // V entries of 2 + W bytes
  uint16_t valueCount = 0;
  uint16_t width = 0;
  uint16_t smallest = 0;
  uint16_t largest = 0;
  uint32_t positions = 0;  // largest - smallest + 1, or 0 without values
};

bool isHexText(const uint8_t* text, uint16_t width) {
  return width >= 3 && width % 2 == 0 && text[0] == '#' && text[width - 1] == '#';
}

// Length of a display text as stored (its slot holds one byte more).
uint32_t textLength(const uint8_t* text, uint16_t width) {
  return isHexText(text, width) ? static_cast<uint32_t>(width - 2) / 2 : width;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

void PEXED_DictParser::log(uint32_t id, int severity, const char* format, int a, int b) const {
  if (logger_ == nullptr) return;
  char text[160];
  std::snprintf(text, sizeof text, format, a, b);
  logger_->log(id, static_cast<common::CommonErrorSeverityType>(severity), text);
}

void PEXED_DictParser::ConvertEnumHex(char* text, unsigned long length) {
  if (text == nullptr) return;
  unsigned long out = 0;
  for (unsigned long i = 0; i + 1 < length; i += 2)
    text[out++] = static_cast<char>((hexDigit(text[i]) << 4) | hexDigit(text[i + 1]));
  text[out] = '\0';
}

int PEXED_DictParser::parseAppendixA(const common::QMX_String* dictionary, NoxMsg* msg) {
  _reRequestDictionary = false;
  if (dictionary == nullptr || msg == nullptr || dictionary->empty()) return -1;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(dictionary->data());
  const size_t length = dictionary->length();

  const int version = bytes[0];
  if (version < 10 || version > 12) {
    log(kLogInfo, 3, "Incorrect version (%d) for appendix_a compression\n", version);
    return -1;
  }
  _receivedAppendixVersion = static_cast<uint16_t>(version);
  // A full dictionary was wanted but the server answered with the short
  // form of version 11: ask once more; the channel's entry then remembers
  // version 11 and the next answer is taken.
  if (_downloadFullDataDict && version == 11 && _appendixVersion != 11) {
    _reRequestDictionary = true;
    return -1;
  }
  if (length < 3) return -1;
  msg->ReUse();
  const int16_t count = static_cast<int16_t>(support::loadBe16(bytes + 1));
  if (count < 1) return 1;

  // The form: the byte after the first acronym decides, and must be there.
  Cursor in(bytes + 3, length - 3);
  bool extended = false;
  {
    Cursor probe = in;
    AppendixRecord first;
    uint8_t next;
    if (!readRecordHead(probe, version, first) || !probe.peek(next)) return -1;
    extended = _downloadFullDataDict && next != 0;
  }

  // First pass: the records, the FID range and the name totals.
  // A record takes at least 6 bytes: no more are made room for than fit.
  std::vector<AppendixRecord> records;
  records.reserve(std::min<size_t>(static_cast<size_t>(count), in.remaining() / 6 + 1));
  int32_t maxFid = 0;
  int32_t minFid = 0;
  uint32_t acronymBytes = 0;
  uint32_t displayBytes = 0;
  // The first record of each acronym, for ripple targets.
  std::unordered_map<std::string, int16_t> byAcronym;
  for (int16_t i = 0; i < count; ++i) {
    AppendixRecord r;
    if (!readRecord(in, version, extended, r)) return -1;
    records.push_back(r);
    if (r.fid > maxFid) maxFid = r.fid;
    if (r.fid < minFid) minFid = r.fid;
    acronymBytes += r.acronymLength + 1u;
    displayBytes += r.displayLength + 1u;
    byAcronym.emplace(nameOf(r.acronym, r.acronymLength), r.fid);
  }
  // Slots run from 0 to max - min and are counted in 16 bits.
  const int32_t slots = maxFid - minFid + 1;
  if (slots > UINT16_MAX) {
    log(kLogInfo, 3, "Field ids of appendix_a span too wide a range (%d to %d)\n", minFid, maxFid);
    return -1;
  }

  if (!ok(msg->Append("FNAME_BYTES", acronymBytes)) ||
      !ok(msg->Append("NUM_FIDS", static_cast<uint16_t>(slots))) ||
      !ok(msg->Append("POS_FIDS", static_cast<uint16_t>(maxFid))) ||
      !ok(msg->Append("FIDS", static_cast<NoxMsg*>(nullptr))) || !ok(msg->Activate("FIDS")))
    return topLevel(msg, -1);

  // Second pass: one entry per record, in record order.
  for (const AppendixRecord& r : records) {
    const uint16_t slot = static_cast<uint16_t>(r.fid >= 0 ? r.fid : maxFid - r.fid);
    const FieldKind kind = kindOf(r.type, r.fieldLength);
    if (!kind.known)
      log(kLogInfo, 1, "Unknown type (%d) of fid (%d) in appendix_a file\n", r.type, r.fid);
    int16_t ripple = 0;
    if (version >= 11) {
      const std::string target = nameOf(r.ripple, r.rippleLength);
      if (target != "NULL") {
        auto it = byAcronym.find(target);
        if (it != byAcronym.end()) ripple = it->second;
      }
    }
    const uint16_t entry[7] = {slot,
                               static_cast<uint16_t>(ripple),
                               0,
                               kind.storedLength,
                               kind.format,
                               kind.valueType,
                               static_cast<uint16_t>(r.acronymLength + 1)};
    const std::string name = nameOf(r.acronym, r.acronymLength);
    if (!ok(msg->Append(name.c_str(), entry, 7, nox::NOXMSG_UINT, 2))) return topLevel(msg, -1);
  }
  if (!ok(msg->Activate(static_cast<const char*>(nullptr)))) return topLevel(msg, -1);
  if (!extended) return 1;

  _extendedDataDict = true;
  if (!ok(msg->Append("LONG_BYTES", displayBytes)) ||
      !ok(msg->Append("EFIDS", static_cast<NoxMsg*>(nullptr))) || !ok(msg->Activate("EFIDS")))
    return topLevel(msg, -1);
  for (const AppendixRecord& r : records) {
    const uint16_t slot = static_cast<uint16_t>(r.fid >= 0 ? r.fid : maxFid - r.fid);
    const uint16_t entry[3] = {slot, r.fieldLength,
                               r.enumLength != 0 ? r.enumLength : r.fieldLength};
    const std::string name = nameOf(r.display, r.displayLength);
    if (!ok(msg->Append(name.c_str(), entry, 3, nox::NOXMSG_UINT, 2))) return topLevel(msg, -1);
  }
  return topLevel(msg, 1);
}

int PEXED_DictParser::parseEnumFile(const common::QMX_String* dictionary, NoxMsg* msg) {
  if (dictionary == nullptr || msg == nullptr || dictionary->empty()) return -1;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(dictionary->data());
  const size_t length = dictionary->length();
  if (bytes[0] != 10) {
    log(kLogInfo, 3, "Incorrect version (%d) for enumtype.def compression\n", bytes[0]);
    return -1;
  }
  if (length < 3) return -1;
  const int16_t references = static_cast<int16_t>(support::loadBe16(bytes + 1));
  if (references < 1) return 1;

  // Pass 1: every table checked against the bytes before anything changes.
  Cursor in(bytes + 3, length - 3);
  std::vector<EnumTable> tables;
  int32_t seen = 0;
  uint64_t positions = 0;
  uint64_t textBytes = 0;
  while (seen < references) {
    EnumTable t;
    if (!in.u16(t.fidCount) || !in.bytes(2u * t.fidCount, t.fids) || !in.u16(t.valueCount) ||
        !in.u16(t.width) || t.width > kMaxDisplayWidth ||
        !in.bytes(static_cast<size_t>(t.valueCount) * (2u + t.width), t.values))
      return -1;
    for (uint16_t v = 0; v < t.valueCount; ++v) {
      const uint8_t* entry = t.values + static_cast<size_t>(v) * (2u + t.width);
      const uint16_t value = support::loadBe16(entry);
      if (v == 0 || value < t.smallest) t.smallest = value;
      if (v == 0 || value > t.largest) t.largest = value;
      textBytes += textLength(entry + 2, t.width) + 1u;
    }
    t.positions = t.valueCount != 0 ? uint32_t{t.largest} - t.smallest + 1u : 0u;
    positions += t.positions;
    seen += t.fidCount;
    tables.push_back(t);
    // NUM_ENUMS counts the tables plus one in 16 bits.
    if (tables.size() >= UINT16_MAX || positions > kMaxEnumValues) return -1;
  }

  // The table numbers of the fields: for each listed FID the first FIDS
  // entry of its slot, found through one walk of FIDS.
  uint16_t posFids = 0;
  msg->Get("POS_FIDS", posFids);
  if (ok(msg->Activate("FIDS"))) {
    std::unordered_map<uint16_t, char*> firstOfSlot;
    nox::NoxField f;
    f.names_only = 1;
    for (nox::NoxErr r = f.First(msg); r.ok(); r = f.Next()) {
      if (f.value.type != nox::NOXMSG_ARRAY || f.value.size < 6 || f.value.data == nullptr)
        continue;
      char* entry = const_cast<char*>(f.value.data);
      firstOfSlot.emplace(support::loadBe16(entry), entry);
    }
    for (size_t t = 0; t < tables.size(); ++t) {
      for (uint16_t k = 0; k < tables[t].fidCount; ++k) {
        const int32_t fid = static_cast<int16_t>(support::loadBe16(tables[t].fids + 2u * k));
        const int32_t slot = fid >= 0 ? fid : int32_t{posFids} - fid;
        if (slot > UINT16_MAX) continue;
        auto it = firstOfSlot.find(static_cast<uint16_t>(slot));
        // The table number is the entry's third element, written in place.
        if (it != firstOfSlot.end())
          support::storeBe16(it->second + 4, static_cast<uint16_t>(t + 1));
      }
    }
  }
  if (!ok(msg->Activate(static_cast<const char*>(nullptr)))) return -1;

  if (!ok(msg->Append("NUM_ENUMS", static_cast<uint16_t>(tables.size() + 1))) ||
      !ok(msg->Append("NUM_ENUM_VALS", static_cast<uint32_t>(positions))) ||
      !ok(msg->Append("NUM_ENUM_TEXT", static_cast<uint32_t>(textBytes))))
    return -1;

  // Pass 2: the text area, each text in its length + 1 bytes.
  std::vector<char> text(static_cast<size_t>(textBytes), '\0');
  std::vector<int32_t> offsets(static_cast<size_t>(positions), -1);
  std::vector<char> hex;
  size_t at = 0;
  uint32_t firstPosition = 0;
  for (const EnumTable& t : tables) {
    for (uint16_t v = 0; v < t.valueCount; ++v) {
      const uint8_t* entry = t.values + static_cast<size_t>(v) * (2u + t.width);
      const uint8_t* display = entry + 2;
      const uint32_t n = textLength(display, t.width);
      if (isHexText(display, t.width)) {
        hex.assign(display + 1, display + t.width - 1);
        hex.push_back('\0');
        ConvertEnumHex(hex.data(), t.width - 2u);
        std::memcpy(text.data() + at, hex.data(), n);
      } else {
        std::memcpy(text.data() + at, display, strnlen(reinterpret_cast<const char*>(display), n));
      }
      // Pass 3's per-value offsets; a value given twice keeps its last text.
      offsets[firstPosition + (support::loadBe16(entry) - t.smallest)] = static_cast<int32_t>(at);
      at += n + 1u;
    }
    firstPosition += t.positions;
  }
  static const char kNone = 0;
  if (!ok(msg->Append("ENUMS_TEXT", nox::NOXMSG_OPAQUE, static_cast<uint32_t>(textBytes),
                      text.empty() ? &kNone : text.data())) ||
      !ok(msg->Append("ENUMS", static_cast<NoxMsg*>(nullptr))) || !ok(msg->Activate("ENUMS")))
    return topLevel(msg, -1);

  // Pass 3: one entry per table.
  firstPosition = 0;
  for (const EnumTable& t : tables) {
    const uint32_t entry[3] = {firstPosition, t.smallest, t.positions};
    if (!ok(msg->Append(static_cast<const char*>(nullptr), entry, 3, nox::NOXMSG_UINT, 4)))
      return topLevel(msg, -1);
    firstPosition += t.positions;
  }
  if (!ok(msg->Activate(static_cast<const char*>(nullptr)))) return -1;
  const int32_t none = 0;
  if (!ok(msg->Append("ENUMS_VALS", offsets.empty() ? &none : offsets.data(),
                      static_cast<uint32_t>(offsets.size()), nox::NOXMSG_INT, 4)))
    return -1;
  return 1;
}

}  // namespace sessionLayer
}  // namespace qmx
