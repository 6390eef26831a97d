// The packed FID map: a native message holding, in this order,
//
//   FID_FLAG   UINT 1          TICK_COUNT UINT 4
//   FID_COUNT  UINT 4          TICK_CFID  ARRAY of INT 2 (only when TICK_COUNT > 0)
//   FID_MPOS   UINT 2          TICK_TYPES ARRAY of 2 INT 2 (up, down)
//   FID_TYPES  ARRAY of INT 2  FID_NAMES0 .. FID_NAMES<n-1>  STRING each
//   FID_SFIDS  ARRAY of UINT 2
//   FID_SIZES  ARRAY of INT 2
//   FID_HINTS  ARRAY of INT 2
//
// The map reaches clients from servers, so the reader here walks the message
// bytes itself and checks every length, count and offset before it reads.
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "busmsg/iform/IFormDictionary.h"

namespace qmx {
namespace nox {

namespace {

// Native message layout.
constexpr uint32_t kMagic = 0xCE13AA1F;
// Magic (4 bytes), version (1) and body length (4); the body length does not count these 9 bytes.
constexpr uint32_t kHeader = 9;
constexpr uint8_t kTypeString = 2;
constexpr uint8_t kTypeBoolean = 4;
constexpr uint8_t kTypeInt = 5;
constexpr uint8_t kTypeUint = 6;
constexpr uint8_t kTypeArray = 8;
constexpr uint8_t kTypePartial = 9;
// The low five bits of a type byte hold the type and the top three are flags: 0x48 is an array
// with a hint. This flag widens the size from one byte to four.
constexpr uint8_t kBitLongSize = 0x80;
constexpr uint8_t kBitHint = 0x40;
constexpr uint8_t kBitId = 0x20;

// Appends fields to `out` with no message header. packFidMap adds the header afterwards, because
// it needs the finished body length.
class Writer {
 public:
  void u8(uint8_t v) { out.push_back(v); }
  void be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // The length byte counts the NUL, so "FID_FLAG" is written as 9 followed by nine bytes. It is a
  // single byte, so a name may have at most 254 characters.
  void name(const char* n) {
    size_t len = strlen(n);
    u8(static_cast<uint8_t>(len + 1));
    out.insert(out.end(), n, n + len + 1);
  }
  // A size of 200 takes one byte after the type; 300 sets the long flag and is written as 00 00 01
  // 2C.
  void typeAndSize(uint8_t type, uint32_t size) {
    if (size > 255) {
      u8(type | kBitLongSize);
      be(size, 4);
    } else {
      u8(type);
      u8(static_cast<uint8_t>(size));
    }
  }
  void scalar(const char* n, uint64_t v, int width) {
    name(n);
    typeAndSize(kTypeUint, static_cast<uint32_t>(width));
    be(v, width);
  }
  void array16(const char* n, uint8_t elemType, const uint16_t* v, size_t count) {
    name(n);
    typeAndSize(kTypeArray | kBitHint, static_cast<uint32_t>(count * 2));
    for (size_t i = 0; i < count; ++i) be(v[i], 2);
    u8(elemType);  // element type and size; an array's hint carries no bytes
    u8(2);
  }
  void string(const char* n, const std::string& s) {
    name(n);
    // The size includes the NUL, so an empty string is written with size 1.
    typeAndSize(kTypeString, static_cast<uint32_t>(s.size() + 1));
    out.insert(out.end(), s.c_str(), s.c_str() + s.size() + 1);
  }
  std::vector<uint8_t> out;
};

// Checks no bounds itself: the caller must have made sure that `n` bytes are there, and more than
// 8 would push the leading ones out.
uint64_t readBe(const uint8_t* p, uint32_t n) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// One top-level field of the packed map as found in the bytes.
struct RawField {
  uint8_t type = 0;
  // Points into the image being read, not to a copy, so the image must outlive the field.
  const uint8_t* value = nullptr;
  uint32_t size = 0;
  uint8_t hintType = 0;  // NODATA when no hint
  uint32_t hintSize = 0;
};

// parse() must succeed before find() is relied on: it fills the name table in one pass, so later
// lookups do not depend on the order of the fields.
class Reader {
 public:
  Reader(const uint8_t* image, uint32_t length) : p_(image), n_(length) {}

  // Walks the message; false with `error` set when it does not parse.
  bool parse() {
    if (!p_ || n_ < kHeader) return fail("packed map shorter than a message header");
    if (readBe(p_, 4) != kMagic) return fail("packed map is not a native message");
    if (p_[4] > 2) return fail("packed map has an unknown version");
    uint64_t body = readBe(p_ + 5, 4);
    // The subtraction cannot wrap, since shorter buffers were refused above. With 109 bytes a body
    // of up to 100 is accepted; bytes after the body are ignored.
    if (body > n_ - kHeader) return fail("packed map body runs past its buffer");
    const uint8_t* pos = p_ + kHeader;
    const uint8_t* end = pos + body;
    // Each accepted field uses at least three bytes (name length, type, size), so the loop always
    // ends.
    while (pos < end) {
      if (!field(pos, end)) return false;
    }
    return true;
  }

  const RawField* find(const char* name) const {
    auto it = fields_.find(name);
    return it == fields_.end() ? nullptr : &it->second;
  }

  std::string error;

 private:
  bool fail(const char* why) {
    error = why;
    return false;
  }

  static bool take(const uint8_t*& pos, const uint8_t* end, uint64_t n, const uint8_t*& at) {
    // Compares with the bytes left instead of computing pos + n, so a huge size from the message
    // cannot overflow the pointer. On refusal `pos` stays put.
    if (static_cast<uint64_t>(end - pos) < n) return false;
    at = pos;
    pos += n;
    return true;
  }

  // Reads a type byte and its 1- or 4-byte size.
  static bool typeSize(const uint8_t*& pos, const uint8_t* end, uint8_t& typeByte, uint32_t& size) {
    const uint8_t* at;
    if (!take(pos, end, 1, at)) return false;
    typeByte = *at;
    uint32_t w = (typeByte & kBitLongSize) ? 4 : 1;
    if (!take(pos, end, w, at)) return false;
    size = static_cast<uint32_t>(readBe(at, w));
    return true;
  }

  // Reads one field in wire order: name, type and size, value, optional hint, optional identifier.
  // Every part must be consumed even when unused, or the next field would start at the wrong byte.
  bool field(const uint8_t*& pos, const uint8_t* end) {
    const uint8_t* at;
    if (!take(pos, end, 1, at)) return fail("field runs past the message");
    uint32_t nameLen = *at;
    const uint8_t* name = nullptr;
    // A zero length means a field without a name; it is still parsed and skipped, but cannot be
    // looked up.
    if (nameLen > 0) {
      if (!take(pos, end, nameLen, name)) return fail("field name runs past the message");
      if (name[nameLen - 1] != 0) return fail("field name is not terminated");
    }
    RawField f;
    uint8_t tb;
    if (!typeSize(pos, end, tb, f.size)) return fail("field size runs past the message");
    f.type = tb & 0x1F;
    if (f.type > 12) return fail("field has an unknown type");
    if (!take(pos, end, f.size, f.value)) return fail("field value runs past the message");
    if (tb & kBitHint) {
      uint8_t hb;
      if (!typeSize(pos, end, hb, f.hintSize)) return fail("field hint runs past the message");
      f.hintType = hb & 0x1F;
      // For arrays and partials the hint is only the element type and size. Other types have
      // hintSize bytes of hint value, which are stepped over here.
      if (f.type != kTypeArray && f.type != kTypePartial) {
        const uint8_t* hv;
        if (!take(pos, end, f.hintSize, hv)) return fail("field hint runs past the message");
      }
    }
    if (tb & kBitId) {
      if (!take(pos, end, 4, at)) return fail("field identifier runs past the message");
    }
    // The first field of a name is the one a lookup by name finds.
    if (name) fields_.emplace(std::string(reinterpret_cast<const char*>(name)), f);
    return true;
  }

  const uint8_t* p_;
  uint32_t n_;
  std::map<std::string, RawField> fields_;
};

// An unsigned number of at most `max`, held in an integer field of 1, 2, 4
// or 8 bytes.
bool number(const RawField* f, uint64_t max, uint64_t& out) {
  if (!f || (f->type != kTypeUint && f->type != kTypeInt && f->type != kTypeBoolean)) return false;
  if (f->size != 1 && f->size != 2 && f->size != 4 && f->size != 8) return false;
  uint64_t v = readBe(f->value, f->size);
  // A set top bit means a negative number: a one-byte INT of 0x7F passes as 127, while 0x80 is
  // refused.
  if (f->type == kTypeInt && f->size < 8 && (v >> (8 * f->size - 1)) != 0) return false;
  if (f->type == kTypeInt && f->size == 8 && (v >> 63) != 0) return false;
  if (v > max) return false;
  out = v;
  return true;
}

// Copies `count` 2-byte integer elements of an array field.
bool array16(const RawField* f, uint32_t count, std::vector<uint16_t>& out) {
  if (!f || f->type != kTypeArray) return false;
  if ((f->hintType != kTypeInt && f->hintType != kTypeUint) || f->hintSize != 2) return false;
  // Dividing the size avoids an overflow in count * 2. Five bytes hold two elements; an array
  // longer than its count is accepted and the rest ignored.
  if (f->size / 2 < count) return false;  // shorter than its count
  out.resize(count);
  for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<uint16_t>(readBe(f->value + 2 * i, 2));
  return true;
}

}  // namespace

// Reads `size` entries from each table and `tick_count` from ticks, so these must be filled first.
// The new image is built completely before the old one is released.
void FidMap::packFidMap() {
  Writer w;
  w.scalar("FID_FLAG", flag, 1);
  w.scalar("FID_COUNT", size, 4);
  w.scalar("FID_MPOS", mpos, 2);
  w.array16("FID_TYPES", kTypeInt, types.data(), size);
  w.array16("FID_SFIDS", kTypeUint, sfids.data(), size);
  w.array16("FID_SIZES", kTypeInt, sizes.data(), size);
  w.array16("FID_HINTS", kTypeInt, hints.data(), size);
  w.scalar("TICK_COUNT", tick_count, 4);
  // Left out when there are no ticks; unpackImage asks for it under the same condition.
  if (tick_count > 0) w.array16("TICK_CFID", kTypeInt, ticks.data(), tick_count);
  const uint16_t tickTypes[2] = {tick_up, tick_down};
  w.array16("TICK_TYPES", kTypeInt, tickTypes, 2);
  char name[32];
  for (uint32_t c = 0; c < size; ++c) {
    snprintf(name, sizeof name, "FID_NAMES%u", c);
    w.string(name, names[c]);
  }
  std::vector<uint8_t> image;
  image.reserve(kHeader + w.out.size());
  Writer h;
  h.be(kMagic, 4);
  h.u8(1);
  h.be(w.out.size(), 4);
  image = std::move(h.out);
  image.insert(image.end(), w.out.begin(), w.out.end());
  releasePacked();
  packed_image = std::move(image);
  attachPacked();
}

// Always returns a new map that the caller must take over, even on failure. Status 0 means
// complete; otherwise status is -1 or as allocateTables left it, and the tables may be partly
// filled.
FidMap* FidMap::unpackImage(const uint8_t* image, uint32_t length) {
  FidMap* map = new FidMap;
  map->status = -1;
  Reader r(image, length);
  if (!r.parse()) {
    map->error = r.error;
    return map;
  }
  auto bad = [map](const char* why) {
    map->error = why;
    map->status = -1;
    return map;
  };
  uint64_t count, mposv, flagv, ticks;
  // The cap applies before any table is allocated, so a count from the message cannot demand more
  // than IFORM_MAX_FIDS entries.
  if (!number(r.find("FID_COUNT"), IFORM_MAX_FIDS, count)) return bad("bad or missing FID_COUNT");
  if (!number(r.find("FID_MPOS"), 0xFFFF, mposv)) return bad("bad or missing FID_MPOS");
  if (!number(r.find("FID_FLAG"), 0xFF, flagv)) return bad("bad or missing FID_FLAG");
  if (!number(r.find("TICK_COUNT"), IFORM_MAX_FIDS, ticks)) return bad("bad or missing TICK_COUNT");
  if (!map->allocateTables(static_cast<uint32_t>(count))) return map;
  // Marks the map as failed again, whatever allocateTables left there; only the end of this
  // function sets 0.
  map->status = -1;
  uint32_t n = static_cast<uint32_t>(count);
  if (!array16(r.find("FID_TYPES"), n, map->types)) return bad("bad or short FID_TYPES");
  if (!array16(r.find("FID_SFIDS"), n, map->sfids)) return bad("bad or short FID_SFIDS");
  if (!array16(r.find("FID_SIZES"), n, map->sizes)) return bad("bad or short FID_SIZES");
  if (!array16(r.find("FID_HINTS"), n, map->hints)) return bad("bad or short FID_HINTS");
  map->tick_count = static_cast<uint32_t>(ticks);
  if (ticks > 0 && !array16(r.find("TICK_CFID"), map->tick_count, map->ticks))
    return bad("bad or short TICK_CFID");
  std::vector<uint16_t> tickTypes;
  if (!array16(r.find("TICK_TYPES"), 2, tickTypes)) return bad("bad or short TICK_TYPES");
  map->tick_up = tickTypes[0];
  map->tick_down = tickTypes[1];
  char name[32];
  for (uint32_t c = 0; c < n; ++c) {
    // Names are numbered from 0 without gaps, as packFidMap writes them; one missing name fails
    // the whole map.
    snprintf(name, sizeof name, "FID_NAMES%u", c);
    const RawField* f = r.find(name);
    if (!f || f->type != kTypeString) return bad("missing field name");
    const char* text = reinterpret_cast<const char*>(f->value);
    // The reader does not check that a string value ends in NUL, so the field size bounds the
    // scan. Four bytes "AB", NUL, "C" give "AB", and a size of 0 gives an empty name.
    map->names[c].assign(text, strnlen(text, f->size));
  }
  map->flag = static_cast<uint8_t>(flagv);
  map->mpos = static_cast<uint16_t>(mposv);
  map->status = 0;
  return map;
}

}  // namespace nox
}  // namespace qmx
