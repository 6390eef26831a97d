// The native wire format: packing a message or a field, and decoding fields
// in place. Every read of a received buffer is checked against what remains.
#include <cstdlib>
#include <cstring>
#include <new>

#include "busmsg/msg/NoxMsg.h"

namespace qmx {
namespace nox {

static bool intSize(uint32_t s) { return s == 1 || s == 2 || s == 4 || s == 8; }
static bool realSize(uint32_t s) { return s == 4 || s == 8; }
static bool ipSize(uint32_t s) { return s == 2 || s == 4; }

// True when `n` bytes can be read at `p` before `limit` (null: unbounded).
static bool fits(const char* p, const char* limit, uint64_t n) {
  if (!limit) return true;
  return p <= limit && static_cast<uint64_t>(limit - p) >= n;
}

// Host-order number of `size` bytes at `src` written big-endian at `dst`.
static void putNumber(char* dst, const void* src, uint32_t size) {
  switch (size) {
    case 1:
      memcpy(dst, src, 1);
      break;
    case 2: {
      uint16_t v;
      memcpy(&v, src, 2);
      NoxMsg::SetU16(dst, v);
      break;
    }
    case 4: {
      uint32_t v;
      memcpy(&v, src, 4);
      NoxMsg::SetU32(dst, v);
      break;
    }
    case 8: {
      uint64_t v;
      memcpy(&v, src, 8);
      NoxMsg::SetU64(dst, v);
      break;
    }
  }
}

// Big-endian number of `size` bytes at `src` stored host-order at `dst`.
static inline void getNumber(void* dst, const char* src, uint32_t size) {
  switch (size) {
    case 1:
      memcpy(dst, src, 1);
      break;
    case 2: {
      uint16_t v = NoxMsg::GetU16(src);
      memcpy(dst, &v, 2);
      break;
    }
    case 4: {
      uint32_t v = NoxMsg::GetU32(src);
      memcpy(dst, &v, 4);
      break;
    }
    case 8: {
      uint64_t v = NoxMsg::GetU64(src);
      memcpy(dst, &v, 8);
      break;
    }
  }
}

// Element types and sizes an ARRAY can carry.
static bool elementEncodable(NoxMsg_type type, uint32_t size) {
  switch (type) {
    case NOXMSG_STRING:
    case NOXMSG_OPAQUE:
      return size > 0;
    case NOXMSG_BOOLEAN:
    case NOXMSG_INT:
    case NOXMSG_UINT:
      return intSize(size);
    case NOXMSG_REAL:
      return realSize(size);
    case NOXMSG_IPDATA:
      return ipSize(size);
    default:
      return false;
  }
}

int PackArray(char* dest, const NoxMsg_oneval& value, const NoxMsg_oneval& hint) {
  const uint32_t esize = hint.size;
  if (!elementEncodable(hint.type, esize)) return 1;
  const uint32_t count = value.size / esize;
  if (count == 0) return 0;
  const char* src = value.val.ptr;
  if (!src) return 1;
  for (uint32_t i = 0; i < count; ++i, src += esize, dest += esize) {
    switch (hint.type) {
      case NOXMSG_BOOLEAN:
      case NOXMSG_INT:
      case NOXMSG_UINT:
      case NOXMSG_REAL:
        putNumber(dest, src, esize);
        break;
      default:  // STRING, OPAQUE, IPDATA: bytes as held
        memcpy(dest, src, esize);
        break;
    }
  }
  return 0;
}

int UnPackArray(const char* packed, NoxMsg_oneval& value, const NoxMsg_oneval& hint) {
  const uint32_t esize = hint.size;
  if (!elementEncodable(hint.type, esize)) return 1;
  const uint32_t count = value.size / esize;
  char* dst = const_cast<char*>(value.val.ptr);
  if (!dst) return 1;
  for (uint32_t i = 0; i < count; ++i, packed += esize, dst += esize) {
    switch (hint.type) {
      case NOXMSG_BOOLEAN:
      case NOXMSG_INT:
      case NOXMSG_UINT:
      case NOXMSG_REAL:
        getNumber(dst, packed, esize);
        break;
      default:
        memcpy(dst, packed, esize);
        break;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- NoxMsg

uint32_t NoxMsg::PackSize(NoxField* field) {
  const uint32_t n = start ? static_cast<uint32_t>(end - start) : 0;
  if (wire_image) return field ? n - NOXMSG_HEADER_SIZE : n;
  return field ? n : n + NOXMSG_HEADER_SIZE;
}

NoxErr NoxMsg::Pack(NoxField* field, char* dest) {
  if (!dest) return setError(1);
  if (format != NOXMSG_FMT_NATIVE) return setError(2);
  const uint32_t n = start ? static_cast<uint32_t>(end - start) : 0;
  if (wire_image) {
    if (field)
      memcpy(dest, start + NOXMSG_HEADER_SIZE, n - NOXMSG_HEADER_SIZE);
    else
      memcpy(dest, start, n);
  } else {
    if (!field) {
      SetU32(dest, NOXMSG_MAGIC);
      dest[4] = static_cast<char>(version);
      SetU32(dest + 5, n);
      dest += NOXMSG_HEADER_SIZE;
    }
    if (n) memcpy(dest, start, n);
  }
  return setError(0);
}

char* NoxMsg::Packed() {
  if (wire_image) return start;
  const uint32_t n = start ? static_cast<uint32_t>(end - start) : 0;
  uint32_t need = n + NOXMSG_HEADER_SIZE;
  if (need < 2048) need = 2048;
  if (work_size < need && !NoxMsgP::WorkBuffMemory(this, need)) {
    setError(1);
    return nullptr;
  }
  if (format != NOXMSG_FMT_NATIVE) {
    setError(2);
    return work_buffer;
  }
  SetU32(work_buffer, NOXMSG_MAGIC);
  work_buffer[4] = static_cast<char>(version);
  SetU32(work_buffer + 5, n);
  if (n) memcpy(work_buffer + NOXMSG_HEADER_SIZE, start, n);
  setError(0);
  return work_buffer;
}

int32_t NoxMsg::MessageSize(const char* buffer) {
  if (!buffer || GetU32(buffer) != NOXMSG_MAGIC) return -1;
  return static_cast<int32_t>(GetU32(buffer + 5));
}

NoxErr NoxMsg::UnPack(NoxField* field, NoxMsg_oneval* val, char* buffer) {
  if (field) return UnPack(field, val, buffer, NOXMSG_TYPE_RECOGNISE);
  const NoxMsg_validate_level level = fail_safe_set ? fail_safe_level : NoxMsg_level;
  ValidateReporter* reporter = fail_safe_set ? fail_safe_reporter : NoxMsg_reporter;
  NoxErr checked(NOX_ERR_CLASS_MSG, 0);
  if (level >= 1 && level <= 3) {
    checked = ValidateForUnPack(buffer, level, reporter);
    if (checked.errCode == NoxMsg_BufferProtocol) return setError(NoxMsg_BufferProtocol);
  }
  UnPack(nullptr, val, buffer, NOXMSG_TYPE_RECOGNISE);
  if (error.ok() && checked.errCode == NoxMsg_BufferData) return setError(NoxMsg_BufferData);
  return error;
}

NoxErr NoxMsg::UnPackReceived(char* buffer, size_t length) {
  if (buffer == nullptr) return setError(1);
  if (length == 0 || length > UINT32_MAX) return setError(NoxMsg_NotNoxMsg);
  given_length = static_cast<uint32_t>(length);
  return UnPack(nullptr, nullptr, buffer);
}

NoxErr NoxMsg::UnPack(NoxField* field, NoxMsg_oneval* val, char* buffer, NoxMsg_type formatArg) {
  if (!buffer) return setError(1);
  if (!outer && inner) NoxMsgP::DeleteSubmsgs(this);
  CleanUp(1);
  outer = inner = nullptr;
  start = caller_buffer = buffer;

  if (field) {
    // The value of a MESSAGE field: this object views the value's bytes.
    capacity = val ? val->size : 0;
    end = buffer + capacity;
    wire_image = 0;
    NoxMsg* owner = field->msg;
    if (owner && owner->format != NOXMSG_FMT_NATIVE_BUS) {
      format = owner->format;
      read_version = owner->read_version;
      version = owner->version;
    } else {
      format = NOXMSG_FMT_NATIVE;
    }
    return setError(0);
  }

  char* e = nullptr;
  const int rc = NoxMsgP::DecodeMsgType(this, buffer, e, formatArg);
  if (rc != 0) {
    capacity = 0;
    start = end = caller_buffer = nullptr;
    given_length = 0;
    wire_image = 0;
    return setError(rc);
  }
  wire_image = 1;
  return setError(0);
}

// ---------------------------------------------------------------- NoxField

// True when the descriptor can be written (checked before any byte is, so a
// refused field leaves the destination untouched).
bool NoxField::packable(const NoxMsg_oneval& val, bool isHint) const {
  if (isHint) {
    if (value.type == NOXMSG_PARTIAL) return true;
    if (value.type == NOXMSG_ARRAY) return elementEncodable(val.type, val.size);
    if (val.type == NOXMSG_MESSAGE || val.type == NOXMSG_ARRAY || val.type == NOXMSG_PARTIAL)
      return false;
  }
  switch (val.type) {
    case NOXMSG_MESSAGE: {
      NoxMsg* m = val.val.msg;
      // The size written must be the bytes the nested message packs to.
      return m && m->format == NOXMSG_FMT_NATIVE &&
             m->PackSize(const_cast<NoxField*>(this)) == val.size;
    }
    case NOXMSG_STRING:
    case NOXMSG_OPAQUE:
    case NOXMSG_PARTIAL:
      return val.size == 0 || val.val.ptr;
    case NOXMSG_BOOLEAN:
    case NOXMSG_INT:
    case NOXMSG_UINT:
      return intSize(val.size);
    case NOXMSG_REAL:
      return realSize(val.size);
    case NOXMSG_IPDATA:
      return ipSize(val.size);
    case NOXMSG_ARRAY:
      // Elements must fill the value exactly, or bytes would stay unwritten.
      return hint.type != NOXMSG_NODATA && elementEncodable(hint.type, hint.size) &&
             val.size % hint.size == 0 && (val.size == 0 || val.val.ptr);
    default:
      return false;
  }
}

NoxErr NoxField::Pack(NoxMsg* m, char* dest) {
  if (!dest) return setError(1);
  // A name the length byte cannot hold is refused: cut, it would name
  // another field (a peer would take it for another subject).
  if (name && name_length >= NOXMSG_MAX_NAME_LENGTH &&
      strnlen(name, NOXMSG_MAX_NAME_LENGTH) == NOXMSG_MAX_NAME_LENGTH) {
    position = next = nullptr;
    return setError(1);
  }
  if (!packable(value, false) || (hint.type != NOXMSG_NODATA && !packable(hint, true))) {
    position = next = nullptr;
    return setError(1);
  }
  position = next = dest;
  msg = m;
  char* p = dest;
  if (!m) {
    NoxMsg::SetU32(p, magic);
    p[4] = static_cast<char>((dict_fid || tline_fid) ? 2 : 1);
    p += NOXFIELD_HEADER_SIZE;
  }
  uint32_t n = name ? name_length : 0;
  if (n > NOXMSG_MAX_NAME_LENGTH) n = NOXMSG_MAX_NAME_LENGTH;
  *p++ = static_cast<char>(n);
  if (n) {
    const size_t chars = strnlen(name, n - 1);
    memcpy(p, name, chars);
    memset(p + chars, 0, n - chars);
    p += n;
  }
  if (PackOneVal(p, value) || (hint.type != NOXMSG_NODATA && PackOneVal(p, hint))) {
    position = next = nullptr;
    return setError(1);
  }
  const int32_t fid = tline_fid ? tline_fid : dict_fid;
  if (fid) {
    NoxMsg::SetI32(p, fid);
    p += 4;
  }
  next = p;
  return setError(0);
}

int NoxField::PackOneVal(char*& pos, NoxMsg_oneval& val) {
  const bool isHint = &val == &hint;
  uint8_t tb = static_cast<uint8_t>(val.type) & NOXMSG_TYPE_MASK;
  const bool longSize = val.size > 255 || val.type == NOXMSG_MESSAGE;
  if (longSize) tb |= NOXMSG_FLAG_LONG_SIZE;
  if (!isHint && hint.type != NOXMSG_NODATA) tb |= NOXMSG_FLAG_HINT;
  if (dict_fid || tline_fid) tb |= NOXMSG_FLAG_FID;
  char* p = pos;
  *p++ = static_cast<char>(tb);
  if (longSize) {
    NoxMsg::SetU32(p, val.size);
    p += 4;
  } else {
    *p++ = static_cast<char>(val.size);
  }
  if (isHint && (value.type == NOXMSG_ARRAY || value.type == NOXMSG_PARTIAL)) {
    pos = p;
    return 0;
  }
  switch (val.type) {
    case NOXMSG_MESSAGE: {
      NoxMsg* m = val.val.msg;
      if (!m || m->format != NOXMSG_FMT_NATIVE) return 1;
      if (!m->Pack(this, p).ok()) return 1;
      p += m->PackSize(this);
      pos = p;
      return 0;
    }
    case NOXMSG_STRING:
    case NOXMSG_OPAQUE:
    case NOXMSG_PARTIAL:
      if (val.size) memcpy(p, val.val.ptr, val.size);
      break;
    case NOXMSG_BOOLEAN:
    case NOXMSG_INT:
    case NOXMSG_UINT:
      if (!intSize(val.size)) return 1;
      putNumber(p, val.val.bytes, val.size);
      break;
    case NOXMSG_REAL:
      if (!realSize(val.size)) return 1;
      putNumber(p, val.val.bytes, val.size);
      break;
    case NOXMSG_IPDATA:
      if (!ipSize(val.size)) return 1;
      memcpy(p, val.val.bytes, val.size);
      break;
    case NOXMSG_ARRAY:
      if (PackArray(p, val, hint)) return 1;
      break;
    default:
      return 1;
  }
  pos = p + val.size;
  return 0;
}

NoxErr NoxField::UnPack(NoxMsg* m, char* pos) { return unpackAt(m, pos, m ? m->end : nullptr); }

// The cursor steps sit beside the decode they call, so the compiler can
// inline it into them.
NoxErr NoxField::First(NoxMsg* m) {
  if (!m) return setError(1);
  char* p = m->First();
  if (!p) {
    msg = m;
    position = next = nullptr;
    return setError(11);
  }
  if (!m->view) {
    return NoxMsgP::IsNativeLayout(m->format) ? stepNative(m, p) : unpackAt(m, p, m->end);
  }
  UnPack(m, p);
  if (error.ok() && !NoxMsgP::ViewMatch(m->view, name)) {
    if (!Next().ok()) return setError(11);
  }
  return error;
}

// Next() on a message with a view: fields the view does not name are
// passed over by name only.
NoxErr NoxField::nextInView() {
  NoxMsg* m = msg;
  const uint8_t saved = names_only;
  names_only = 1;
  char* p = next;
  for (;;) {
    if (!p || p >= m->end) {
      names_only = saved;
      return setError(11);
    }
    UnPack(m, p);
    if (!error.ok()) {
      names_only = saved;
      return error;
    }
    if (NoxMsgP::ViewMatch(m->view, name)) break;
    // A decoder that does not move forward would walk forever.
    if (!next || next <= p) {
      names_only = saved;
      return setError(11);
    }
    p = next;
  }
  names_only = saved;
  return UnPack(m, position);
}

NoxErr NoxField::UnPack(char* pos, uint32_t length) {
  return unpackAt(nullptr, pos, pos ? pos + length : nullptr);
}

NoxErr NoxField::unpackAt(NoxMsg* m, char* pos, const char* limit) {
  if (!pos) return setError(1);
  const uint8_t keepNames = names_only;
  const uint8_t keepLink = link_nested;
  const uint8_t keepView = nested_view;
  ReUse();
  names_only = keepNames;
  link_nested = keepLink;
  nested_view = keepView;
  position = next = pos;
  msg = m;
  limit_ = limit;

  if (m) {
    if (!NoxMsgP::IsNativeLayout(m->format)) {
      const NoxMsgWalker* w = NoxMsgP::Walker(m->format);
      if (w && w->decode) {
        char* nx = nullptr;
        const int rc = w->decode(m, this, pos, nx);
        next = rc == 0 ? nx : nullptr;
        return setError(rc);
      }
    }
    return decodeNative(pos);
  }

  // A field packed on its own: field magic and version first.
  if (!fits(pos, limit, NOXFIELD_HEADER_SIZE)) {
    position = next = nullptr;
    return setError(1);
  }
  magic = NoxMsg::GetU32(pos);
  if (magic != NOXFIELD_MAGIC) {
    position = next = nullptr;
    return setError(2);
  }
  if (static_cast<uint8_t>(pos[4]) > 2) {
    position = next = nullptr;
    return setError(3);
  }
  return decodeNative(pos + NOXFIELD_HEADER_SIZE);
}

NoxErr NoxField::decodeNative(char* p) {
  NoxMsg* m = msg;
  const char* limit = limit_;
  auto fail = [&]() {
    const uint8_t keepNames = names_only;
    const uint8_t keepLink = link_nested;
    const uint8_t keepView = nested_view;
    ReUse();
    names_only = keepNames;
    link_nested = keepLink;
    nested_view = keepView;
    msg = m;
    limit_ = limit;
    position = next = nullptr;
    return setError(1);
  };

  if (!fits(p, limit, 1)) return fail();
  const uint32_t n = static_cast<uint8_t>(*p++);
  if (n) {
    // The name must lie inside the buffer and end with its NUL, or later
    // readers of the name would run past it.
    if (!fits(p, limit, n) || p[n - 1] != '\0') return fail();
    name = p;
    name_length = n;
    p += n;
  }
  if (!fits(p, limit, 1)) return fail();
  const uint8_t tb = static_cast<uint8_t>(*p);
  if ((tb & NOXMSG_TYPE_MASK) > 12) return fail();
  if (UnPackOneVal(p, value)) return fail();
  if (tb & NOXMSG_FLAG_HINT) {
    if (UnPackOneVal(p, hint)) return fail();
  } else if (value.type == NOXMSG_ARRAY && !names_only) {
    // Elements cannot be converted without their type and size.
    return fail();
  }
  if (tb & NOXMSG_FLAG_FID) {
    if (!fits(p, limit, 4)) return fail();
    dict_fid = tline_fid = NoxMsg::GetI32(p);
    p += 4;
  }
  next = p;
  return setError(0);
}

namespace {

// The type byte and the size of one value at `p` (a 1-byte size, or a
// 4-byte one after the long-size flag); `p` moves past them. False when
// they do not fit before `limit`.
bool readTypeAndSize(char*& p, const char* limit, uint8_t& tb, uint32_t& size) {
  if (!fits(p, limit, 2)) return false;
  tb = static_cast<uint8_t>(*p);
  if (tb & NOXMSG_FLAG_LONG_SIZE) {
    if (!fits(p, limit, 5)) return false;
    size = NoxMsg::GetU32(p + 1);
    p += 5;
  } else {
    size = static_cast<uint8_t>(p[1]);
    p += 2;
  }
  return true;
}

// A nested message decoded from its `val.size` bytes at `p`; it joins the
// activation chain below the field's message when the cursor links nested
// messages, else the field owns it. 0, or 1 without memory.
int unpackNested(NoxField& field, NoxMsg_oneval& val, char* p) {
  NoxMsg* nested = new (std::nothrow) NoxMsg(nullptr, 0, NOXMSG_DYNAMIC);
  if (!nested) return 1;
  nested->UnPack(&field, &val, p, NOXMSG_TYPE_RECOGNISE);
  val.val.msg = nested;
  if (field.link_nested && field.msg) {
    if (field.msg->inner) NoxMsgP::DeleteSubmsgs(field.msg);
    nested->outer = field.msg;
    field.msg->inner = nested;
    val.owned = 0;
  } else {
    val.owned = 1;
  }
  return 0;
}

// The value's bytes at `p` (`val.size` of them, known to fit) decoded by
// type. 0, or 1 for a size the type does not have, an array as a hint, a
// type code that is not a value, or no memory.
int decodeBytes(NoxField& field, NoxMsg_oneval& val, char* p, bool isHint) {
  const uint32_t size = val.size;
  switch (val.type) {
    case NOXMSG_MESSAGE:
      if (field.nested_view && !isHint) {
        val.val.msg = nullptr;
        val.owned = 0;
        return 0;
      }
      return unpackNested(field, val, p);
    case NOXMSG_STRING:
    case NOXMSG_OPAQUE:
    case NOXMSG_PARTIAL:
      val.val.ptr = p;
      return 0;
    case NOXMSG_BOOLEAN:
    case NOXMSG_INT:
    case NOXMSG_UINT:
      if (!intSize(size)) return 1;
      val.val.u64 = 0;
      getNumber(val.val.bytes, p, size);
      return 0;
    case NOXMSG_REAL:
      if (!realSize(size)) return 1;
      val.val.u64 = 0;
      getNumber(val.val.bytes, p, size);
      return 0;
    case NOXMSG_IPDATA:
      if (!ipSize(size)) return 1;
      val.val.u64 = 0;
      memcpy(val.val.bytes, p, size);
      return 0;
    case NOXMSG_ARRAY: {
      if (isHint) return 1;
      char* block = static_cast<char*>(NoxMsgP::Malloc(size ? size : 1));
      if (!block) return 1;
      memset(block, 0, size ? size : 1);
      val.val.ptr = block;
      val.owned = 1;
      field.hint.val.ptr = p;  // where the packed elements are, for the hint's decode
      return 0;
    }
    default:
      return 1;
  }
}

// The hint of an array or a slice has no bytes of its own: its size is the
// element size or the slice offset. An array's elements are converted now
// that their type and size are known. 0, or 1 when they cannot be.
int decodeBytelessHint(NoxField& field, NoxMsg_type type, uint32_t size) {
  const char* elements = field.hint.val.ptr;  // saved by the value's decode
  field.hint.type = type;
  field.hint.size = size;
  if (field.value.type == NOXMSG_ARRAY && !field.names_only) {
    if (UnPackArray(elements, field.value, field.hint)) return 1;
  }
  field.hint.val.u64 = 0;
  field.hint.data = nullptr;
  return 0;
}

}  // namespace

int NoxField::UnPackOneVal(char*& pos, NoxMsg_oneval& val) {
  const bool isHint = &val == &hint;
  char* p = pos;
  uint8_t tb;
  uint32_t size;
  if (!readTypeAndSize(p, limit_, tb, size)) return 1;
  const NoxMsg_type type = static_cast<NoxMsg_type>(tb & NOXMSG_TYPE_MASK);

  if (isHint && (value.type == NOXMSG_ARRAY || value.type == NOXMSG_PARTIAL)) {
    if (decodeBytelessHint(*this, type, size)) return 1;
    pos = p;
    return 0;
  }

  if (!fits(p, limit_, size)) return 1;
  val.type = type;
  val.size = size;
  val.data = p;
  if (!isHint && (tb & NOXMSG_FLAG_HINT)) hint.type = NOXMSG_TYPE_RECOGNISE;  // a hint follows
  // Names only: everything but nested messages is passed over.
  if (!(names_only && type != NOXMSG_MESSAGE) && decodeBytes(*this, val, p, isHint)) return 1;
  pos = p + size;
  return 0;
}

}  // namespace nox
}  // namespace qmx
