// Walker of xrep records held in a NoxMsg, and the two xrep name hashes.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "busmsg/xrep/NoxXRepWalk.h"

namespace qmx {
namespace nox {

namespace noxraw {

namespace {

// Tests the ASCII blanks directly, so the result does not depend on the locale and c may be
// negative, as xrepNameHashV3 passes sign-extended characters.
bool isBlank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Checks the value against the field's own bytes, so decodeValue can read it without further
// tests. An empty string still needs one byte for its NUL. Unlisted types pass, which lets a walk
// step over them.
bool xrepValueFits(const XRepField& f) {
  switch (f.type) {
    case XREP_INT:
      return f.valueRoom >= 4;
    case XREP_REAL:
      return f.valueRoom >= 8;
    case XREP_STRING:
      return std::memchr(f.value, 0, f.valueRoom) != nullptr;
    case XREP_OPAQUE:
      // The test for 4 bytes must come first: with less room, valueRoom - 4 would wrap to a huge
      // number.
      return f.valueRoom >= 4 && getBe32(f.value) <= f.valueRoom - 4;
    case XREP_STRING_LIST:
      // A null callback makes this a dry run that only checks the bounds.
      return forEachXRepString(f.value, f.valueRoom, nullptr, nullptr);
    default:
      return true;
  }
}

}  // namespace

// XORs each character in at a shift running 0, 7, 14, 21, 4, 11 and so on. Case is folded, so "Ab"
// and "ab" both give 97 ^ (98 << 7) = 12641.
uint32_t xrepNameHashV3(const char* name) {
  uint32_t h = 0;
  unsigned shift = 0;
  for (const char* p = name; *p != 0; ++p) {
    int c = static_cast<signed char>(*p);
    if (!isBlank(c)) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      // The character sign-extended to 32 bits, then shifted.
      h ^= static_cast<uint32_t>(static_cast<int32_t>(c)) << shift;
    }
    // Blanks add nothing but still advance the shift, so "a b" and "ab" hash differently.
    shift = (shift + 7) % 24;
  }
  return h;
}

// Unlike V3 this keeps case and blanks and takes bytes as unsigned. "ab" gives 97 ^ (98 << 5) =
// 3105; the final remainder keeps results within 0 to 999960.
uint32_t xrepNameHashV4(const char* name) {
  uint32_t h = 0;
  unsigned shift = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    h ^= static_cast<uint32_t>(*p) << shift;
    shift += 5;
    if (shift > 23) shift -= 23;
  }
  return h % 999961u;
}

bool forEachXRepString(const unsigned char* value, uint32_t room,
                       void (*fn)(const char* text, uint32_t length, void* ctx), void* ctx) {
  if (room < 4) return false;
  const uint32_t count = getBe32(value);
  const unsigned char* p = value + 4;
  const unsigned char* end = value + room;
  // A huge count cannot run away: each string uses at least its NUL, and at the end memchr
  // searches 0 bytes and returns null. Bytes left after the last string are accepted.
  for (uint32_t i = 0; i < count; ++i) {
    const void* nul = std::memchr(p, 0, static_cast<size_t>(end - p));
    if (nul == nullptr) return false;
    const uint32_t length = static_cast<uint32_t>(static_cast<const unsigned char*>(nul) - p);
    if (fn != nullptr) fn(reinterpret_cast<const char*>(p), length, ctx);
    p += length + 1;
  }
  return true;
}

bool readXRepField(const unsigned char* pos, const unsigned char* end, int version,
                   XRepField* out) {
  if (pos == nullptr || end == nullptr || pos >= end) return false;
  const size_t left = static_cast<size_t>(end - pos);
  // Any version other than 1 is read with the 16-byte layout, which has no inline name.
  const uint32_t fixed = version == 1 ? 20 : 16;
  if (left < fixed) return false;
  XRepField f{};
  f.hash = getBe32(pos);
  f.type = getBe32(pos + 4);
  f.length = getBe32(pos + 8);
  // Must precede the pointer sums below, so that pos + f.length stays within the record.
  if (f.length > left) return false;
  uint32_t header = fixed;
  if (version == 1) {
    f.nameLength = pos[19];  // low byte of the name length
    f.name = pos + 20;
    header += f.nameLength;
  }
  // Also refuses a length of 0, which would never move the walk on.
  if (f.length < header) return false;
  f.value = pos + header;
  // For example, a version 1 INT field with a 3-byte name has header 23, so its length must be at
  // least 27 to leave room 4.
  f.valueRoom = f.length - header;
  f.next = pos + f.length;
  // The caller's struct is written only after this last check, so a refused field leaves it
  // unchanged.
  if (!xrepValueFits(f)) return false;
  *out = f;
  return true;
}

}  // namespace noxraw

// ---- walker operations, hash selection --------------------------------------------

namespace {

// The hash function of name lookups, and the hash of the name being looked
// up in the current walk (0: not yet computed; reset by FirstXRepField).
std::atomic<uint32_t (*)(const char*)> hashFunction{NoxMsg::XRepNameHash_V3};
// Kept per thread, not per message: walks interleaved on one thread share it, so a lookup of
// another name must start at FirstXRepField.
thread_local uint32_t cachedHash = 0;

const unsigned char* u(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

bool readField(NoxMsg* msg, const char* pos, noxraw::XRepField* f) {
  return msg != nullptr && noxraw::readXRepField(u(pos), u(msg->end), msg->read_version, f);
}

struct ListBuilder {
  std::vector<char>* image;
  NoxMsg* owner;  // the message the fields are packed for (not read)
  uint32_t index;
  bool ok;
};

// Appends one STRING field named by its index, in the native layout.
void appendListString(const char* text, uint32_t length, void* ctx) {
  auto* b = static_cast<ListBuilder*>(ctx);
  char name[16];
  snprintf(name, sizeof name, "%u", b->index++);
  NoxField field(name, NOXMSG_STRING, length + 1, text);
  const uint32_t nameLength = static_cast<uint32_t>(strlen(name)) + 1;
  // The size takes one byte up to 255 and four above. It counts the NUL, so a text of 255
  // characters already needs four.
  const uint32_t sizeBytes = length + 1 > 255 ? 4 : 1;
  // An offset is kept rather than a pointer, because resize may move the buffer. Text "abc" at
  // index 0 adds 1 + 2 + 1 + 1 + 4 = 9 bytes.
  const size_t at = b->image->size();
  b->image->resize(at + 1 + nameLength + 1 + sizeBytes + length + 1);
  // Pack must end exactly at the end of the image; otherwise the size computed above and the bytes
  // written disagree, and the whole list is dropped.
  if (!field.Pack(b->owner, b->image->data() + at).ok() ||
      field.next != b->image->data() + b->image->size())
    b->ok = false;
}

// A native message with one STRING field per string of a type-10 value.
NoxMsg* buildStringList(const noxraw::XRepField& f) {
  // Room for the header comes first; it is filled in once the size of all fields is known.
  std::vector<char> image(NOXMSG_HEADER_SIZE);
  NoxMsg owner;
  ListBuilder builder{&image, &owner, 0, true};
  if (!noxraw::forEachXRepString(f.value, f.valueRoom, appendListString, &builder) || !builder.ok)
    return nullptr;
  NoxMsg::SetU32(image.data(), NOXMSG_MAGIC);
  image[4] = 1;
  // The length leaves out the header: the strings "ab" and "c" give fields of 8 and 7 bytes, so
  // 15.
  NoxMsg::SetU32(image.data() + 5, static_cast<uint32_t>(image.size() - NOXMSG_HEADER_SIZE));
  NoxMsg received;
  if (!received.UnPackReceived(image.data(), image.size()).ok()) return nullptr;
  NoxMsg* nested = new (std::nothrow) NoxMsg(nullptr, 0, NOXMSG_DYNAMIC);
  if (nested == nullptr) return nullptr;
  // Both received and image end with this function, so the result is a separate heap message,
  // which the caller must own.
  if (!nested->Copy(&received).ok()) {
    delete nested;
    return nullptr;
  }
  return nested;
}

// Relies on readXRepField having accepted the field. Strings and opaque data point into the
// record, so its bytes must outlive the field's use. Only a string list can fail.
bool decodeValue(NoxField* field, const noxraw::XRepField& f) {
  NoxMsg_oneval& val = field->value;
  const char* value = reinterpret_cast<const char*>(f.value);
  switch (f.type) {
    case noxraw::XREP_INT:
      val.type = NOXMSG_INT;
      val.size = 4;
      val.data = value;
      val.val.i32 = static_cast<int32_t>(noxraw::getBe32(f.value));
      return true;
    case noxraw::XREP_REAL: {
      uint64_t bits;
      noxraw::readBeUnsigned(f.value, 8, &bits);
      val.type = NOXMSG_REAL;
      val.size = 8;
      val.data = value;
      // The bit pattern is stored as it is, with no numeric conversion.
      val.val.u64 = bits;
      return true;
    }
    case noxraw::XREP_STRING:
      val.type = NOXMSG_STRING;
      val.size = static_cast<uint32_t>(strlen(value)) + 1;  // the reader found the NUL
      val.data = val.val.ptr = value;
      return true;
    case noxraw::XREP_OPAQUE:
      val.type = NOXMSG_OPAQUE;
      // The size excludes the 4-byte length word, which is why data starts at value + 4.
      val.size = noxraw::getBe32(f.value);
      val.data = val.val.ptr = value + 4;
      return true;
    case noxraw::XREP_STRING_LIST: {
      NoxMsg* nested = buildStringList(f);
      if (nested == nullptr) return false;
      val.type = NOXMSG_MESSAGE;
      val.val.msg = nested;
      // The nested message was allocated for this field, unlike the other values, which refer to
      // the record.
      val.owned = 1;
      val.size = nested->PackSize(field);
      val.data = nested->start;
      return true;
    }
    default:  // no value
      return true;
  }
}

// Version 1 uses the inline name; version 2 has only the hash, so its decimal text becomes the
// name: hash 3105 gives "3105" with name_length 5.
bool decodeName(NoxMsg* msg, NoxField* field, const noxraw::XRepField& f) {
  const char* text;
  uint32_t length;
  char decimal[16];
  if (msg->read_version == 1) {
    if (f.nameLength == 0) return true;  // no name
    text = reinterpret_cast<const char*>(f.name);
    length = f.nameLength;
    // The inline name carries no terminator of its own.
    if (text[length - 1] == '\0') length = static_cast<uint32_t>(strlen(text));
    // Keeps the record's count, which includes a NUL only if the record holds one.
    field->name_length = f.nameLength;
  } else {
    length = static_cast<uint32_t>(snprintf(decimal, sizeof decimal, "%u", f.hash));
    text = decimal;
    field->name_length = length + 1;
  }
  // decimal is local, so field->name relies on this call pointing text at storage that outlives
  // the function.
  if (!NoxMsgP::NullTermString(field, text, length)) return false;
  field->name = text;
  return true;
}

}  // namespace

uint32_t NoxMsg::XRepNameHash_V3(const char* name) {
  return name != nullptr ? noxraw::xrepNameHashV3(name) : 0;
}

uint32_t NoxMsg::XRepNameHash_V4(const char* name) {
  return name != nullptr ? noxraw::xrepNameHashV4(name) : 0;
}

// Applies to the whole process. A walk that has already cached a hash keeps it until the next
// FirstXRepField.
NoxMsg_error NoxMsg::SetXRepHashFunc(uint32_t (*fn)(const char*)) {
  if (fn == nullptr) return NoxMsg_BadArgument;
  hashFunction.store(fn);
  return NoxMsg_OK;
}

// Does no bounds check; a record with nothing after its header is refused when the first field is
// read.
char* NoxMsgP::FirstXRepField(NoxMsg*, char* record) {
  cachedHash = 0;
  return record != nullptr ? record + noxraw::kXRepHeaderSize : nullptr;
}

// Checks the whole field again before stepping. After the last field it can return msg->end, where
// the next read fails and ends the walk.
char* NoxMsgP::NextXRepField(NoxMsg* msg, char* pos) {
  noxraw::XRepField f;
  if (!readField(msg, pos, &f)) return nullptr;
  return reinterpret_cast<char*>(const_cast<unsigned char*>(f.next));
}

// With a null field it only checks and steps. On failure the field may already be partly filled,
// for example with its name.
int NoxMsgP::XRepFieldDecode(NoxMsg* msg, NoxField* field, char* pos, char*& next) {
  noxraw::XRepField f;
  if (!readField(msg, pos, &f)) {
    next = nullptr;
    return NoxMsg_BadArgument;
  }
  if (field != nullptr) {
    // Clears any hint left by an earlier decode, since nothing here sets one.
    field->hint = NoxMsg_oneval();
    if (!decodeName(msg, field, f) || !decodeValue(field, f)) {
      next = nullptr;
      return NoxMsg_BadArgument;
    }
  }
  next = reinterpret_cast<char*>(const_cast<unsigned char*>(f.next));
  return NoxMsg_OK;
}

// Matches by hash alone, so names with equal hashes are treated as the same. nameLength is
// ignored; name must end in a NUL.
int NoxMsgP::XRepNameCmp(NoxMsg* msg, char* pos, const char* name, uint32_t) {
  if (msg == nullptr || pos == nullptr || name == nullptr || pos >= msg->end || msg->end - pos < 4)
    return 1;
  // A name whose hash is 0 is simply hashed again on each call, with the same result.
  if (cachedHash == 0) cachedHash = hashFunction.load()(name);
  return noxraw::getBe32(u(pos)) == cachedHash ? 0 : 1;
}

}  // namespace nox
}  // namespace qmx
