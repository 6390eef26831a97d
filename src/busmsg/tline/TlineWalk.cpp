#include "busmsg/tline/TlineWalk.h"

#include <cstdlib>
#include <cstring>

#include "busmsg/runtime/NoxPrint.h"
#include "busmsg/runtime/NoxStr.h"
#include "busmsg/tline/TlineDict.h"
#include "busmsg/tline/TlinePrice.h"
#include "busmsg/tline/TlineRecord.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The dictionary a message decodes with.
NoxTlineDict* dictOf(NoxMsg* msg) {
  if (msg != nullptr && msg->tline_dict != nullptr) return msg->tline_dict;
  return NoxMsgP::GetGlobalTlineDictionary();
}

bool expansionOn(NoxMsg* msg) {
  return msg->enum_expansion_set ? msg->enum_expansion != 0 : NoxMsg::NoxMsg_enum_expansion != 0;
}

void setHintU16(NoxField* f, uint16_t v) {
  f->hint.type = NOXMSG_UINT;
  f->hint.size = 2;
  f->hint.val.u64 = 0;
  f->hint.val.u16 = v;
  qmx::support::storeBe16(f->hint.scratch, v);
  f->hint.data = f->hint.scratch;
}

void setHintU8(NoxField* f, uint8_t v) {
  f->hint.type = NOXMSG_UINT;
  f->hint.size = 1;
  f->hint.val.u64 = 0;
  f->hint.val.u8 = v;
  f->hint.scratch[0] = static_cast<char>(v);
  f->hint.scratch[1] = 0;
  f->hint.data = f->hint.scratch;
}

// Clamps a count that keeps growing digit by digit.
uint64_t addDigit(uint64_t n, unsigned char c) {
  n = n * 10 + (c - '0');
  return n > UINT32_MAX ? UINT32_MAX : n;
}

}  // namespace

// --- header scanners -------------------------------------------------------------

const char* Nox_strchr(const char* p, int c) {
  for (;; ++p) {
    unsigned char b = static_cast<unsigned char>(*p);
    if (b == static_cast<unsigned char>(c)) return p;
    if (b == TLINE_FS) return nullptr;
  }
}

const char* Nox_strchr2(const char* p) {
  for (;; ++p) {
    unsigned char b = static_cast<unsigned char>(*p);
    if (b == TLINE_US || b == TLINE_RS) return p;
    if (b == TLINE_FS) return nullptr;
  }
}

const char* Nox_strchr3(const char* p, int c, int& number) {
  bool negative = false;
  if ((*p == '-' || *p == '+') && *p != static_cast<char>(c)) negative = *p++ == '-';
  int64_t n = number;
  bool inDigits = true;
  for (;; ++p) {
    unsigned char b = static_cast<unsigned char>(*p);
    if (b == static_cast<unsigned char>(c)) break;
    if (b == TLINE_FS) return nullptr;
    if (inDigits && isDigit(b)) {
      n = n * 10 + (b - '0');
      if (n > INT32_MAX) n = INT32_MAX;
    } else {
      inDigits = false;
    }
  }
  number = static_cast<int>(negative ? -n : n);
  return p;
}

namespace NoxMsgP {

NoxTlineDict* GetGlobalTlineDictionary() { return NoxTlineGlobalDictionary(); }

int DecodeTlineMsg(NoxMsg* msg, unsigned char* buffer, unsigned char*& end) {
  const uint32_t length = msg->given_length;
  if (length == 0 || buffer[length - 1] != TLINE_FS) return NoxMsg_NotNoxMsg;
  unsigned char type[3];
  for (uint32_t i = 0; i < 3; ++i) type[i] = i + 1 < length ? buffer[i + 1] : 0;
  const TlineType kind = TlineRecordType(type);

  // The last byte is FS, so every scan below ends inside the buffer.
  auto at = [](const char* p) { return reinterpret_cast<unsigned char*>(const_cast<char*>(p)); };
  const char* b1 = reinterpret_cast<const char*>(buffer + 1);
  unsigned char* start = nullptr;
  int list = 0;
  int rtl = 0;
  if (length >= 2 && kind.form == TLINE_FORM_ITEM) {
    const char* gs = Nox_strchr(b1, TLINE_GS);
    const char* p = gs != nullptr ? Nox_strchr2(gs + 1) : nullptr;
    if (p != nullptr && static_cast<unsigned char>(*p) == TLINE_US)
      p = Nox_strchr3(p + 1, TLINE_RS, rtl);
    if (p != nullptr) start = at(p);
  } else if (length >= 2 && kind.form == TLINE_FORM_LIST) {
    const char* gs = Nox_strchr(b1, TLINE_GS);
    const char* us = gs != nullptr ? Nox_strchr(gs + 1, TLINE_US) : nullptr;
    const char* us2 = us != nullptr ? Nox_strchr3(us + 1, TLINE_US, list) : nullptr;
    const char* rs = us2 != nullptr ? Nox_strchr3(us2 + 1, TLINE_RS, rtl) : nullptr;
    if (rs != nullptr) start = at(rs);
  } else if (length >= 2 && kind.form == TLINE_FORM_FOUR) {
    const char* us = Nox_strchr(b1, TLINE_US);
    const char* rs = us != nullptr ? Nox_strchr(us + 1, TLINE_RS) : nullptr;
    const char* rs2 = rs != nullptr ? Nox_strchr3(rs + 1, TLINE_RS, list) : nullptr;
    if (rs2 != nullptr) start = at(rs2);
  }

  end = buffer + length;
  if (start != nullptr) {
    msg->start = reinterpret_cast<char*>(start);
    msg->capacity = static_cast<uint32_t>(end - start);
    msg->tline_kind = kind.kind;
  } else {
    msg->start = reinterpret_cast<char*>(buffer + (length >= 2 ? 1 : 0));
    msg->capacity = 0;
    msg->tline_kind = 1;
  }
  msg->end = reinterpret_cast<char*>(end);
  msg->format = NOXMSG_FMT_TLINE;
  msg->read_version = msg->version = 1;
  msg->memory = NOXMSG_STATIC;
  msg->given_length = 0;
  msg->tline_list_no = list;
  msg->tline_rtl = static_cast<int16_t>(rtl);
  msg->tline_entry = nullptr;
  msg->tline_encode = 1;
  return NoxMsg_OK;
}

unsigned char* FirstTlineField(NoxMsg* msg, unsigned char* data) {
  // A header that could not be read leaves a record without fields.
  if (msg->capacity == 0) return reinterpret_cast<unsigned char*>(msg->end);
  return data;
}

unsigned char* NextTlineField(NoxMsg* msg, unsigned char* pos) {
  unsigned char* next = nullptr;
  if (TlineFieldDecode(msg, nullptr, pos, next) != NoxMsg_OK) return nullptr;
  return next;
}

namespace {

// The one way a field fails: a notice, then the end of the walk.
int fieldFails(const char* notice) {
  NoxOutput.Out("%s", notice);
  return NoxMsg_FirstNext;
}

// The RS or FS that ends the value at `value`, or null when the record ends
// first.
unsigned char* valueEndOf(unsigned char* value, unsigned char* end) {
  unsigned char* e = value;
  while (e < end && *e != TLINE_RS && *e != TLINE_FS) ++e;
  return e < end ? e : nullptr;
}

const char kNoValueEnd[] = "TickerLine \"<US>data\" not delimited with <RS> or <FS>\n";

// The field being decoded: its dictionary entry and value bytes.
struct TlineValue {
  NoxMsg_tline* entry = nullptr;
  unsigned char* value = nullptr;
  unsigned char* valueEnd = nullptr;
};

// Phase 1: the field at `pos` and its entry. A further slice of the partial
// update decoded before continues that field; FIDs without a dictionary
// entry are skipped and the next field is decoded in their place.
int findField(NoxMsg* msg, NoxTlineDict* dict, unsigned char* pos, unsigned char* end,
              TlineValue& out) {
  if (msg->tline_entry != nullptr && pos + 1 < end && pos[0] == TLINE_ESC && pos[1] == '[') {
    out.entry = static_cast<NoxMsg_tline*>(msg->tline_entry);
    out.value = pos;
    out.valueEnd = valueEndOf(pos, end);
    return out.valueEnd != nullptr ? NoxMsg_OK : fieldFails(kNoValueEnd);
  }
  msg->tline_entry = nullptr;
  msg->tline_encode = 1;
  for (;;) {
    if (*pos != TLINE_RS) return fieldFails("TickerLine field does not start with <RS>\n");
    unsigned char* p = pos + 1;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    uint64_t n = 0;
    while (p < end && isDigit(*p)) n = addDigit(n, *p++);
    while (p < end && *p != TLINE_US && *p != TLINE_FS) ++p;
    if (p >= end || *p != TLINE_US)
      return fieldFails("TickerLine \"<RS>fid\" not delimited with <US>\n");
    const int64_t fid = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
    unsigned char* v = p + 1;
    unsigned char* e = valueEndOf(v, end);
    if (e == nullptr) return fieldFails(kNoValueEnd);
    NoxMsg_tline* entry = (dict != nullptr && fid >= INT32_MIN && fid <= INT32_MAX)
                              ? dict->Fid2Tline(static_cast<int32_t>(fid))
                              : nullptr;
    if (entry != nullptr) {
      out = {entry, v, e};
      return NoxMsg_OK;
    }
    if (*e == TLINE_FS) return NoxMsg_FirstNext;
    pos = e;
  }
}

// Phase 2: name, type, size and hint from the entry; the encoding a text
// value shows is recorded in the message.
void describeField(NoxMsg* msg, NoxTlineDict* dict, NoxField* cursor, const TlineValue& f,
                   uint32_t length) {
  const NoxMsg_tline* entry = f.entry;
  const unsigned char* value = f.value;
  cursor->tline_fid = dict->Tline2Fid(entry);
  cursor->name = entry->name;
  cursor->name_length = entry->name_size;
  cursor->value.type = static_cast<NoxMsg_type>(entry->type);
  cursor->value.size = entry->size;
  cursor->value.data = reinterpret_cast<const char*>(value);
  cursor->value.val.u64 = 0;
  cursor->hint.type = NOXMSG_NODATA;
  cursor->hint.size = 0;
  cursor->hint.data = nullptr;
  cursor->hint.val.u64 = 0;
  switch (entry->type) {
    case NOXMSG_STRING:
      if (length >= 3 && value[0] == TLINE_ESC && value[1] == '%' && value[2] == '0')
        msg->tline_encode = 2;
      else if (length >= 4 && value[0] == 0x10 && value[1] == 0x5B && value[2] == 0x25 &&
               value[3] == 0x31)
        msg->tline_encode = 3;
      if (entry->hint != 0) setHintU16(cursor, entry->hint);
      if (length < entry->size) cursor->value.size = length;
      break;
    case NOXMSG_OPAQUE:
      if (length < entry->size) cursor->value.size = length;
      break;
    case NOXMSG_INT:
    case NOXMSG_REAL:
      setHintU8(cursor, 0);
      break;
    default:
      break;
  }
}

// Phase 3: the value by its type (only the text when the cursor decodes
// names only).
void decodeValue(NoxMsg* msg, NoxTlineDict* dict, NoxField* cursor, const TlineValue& f,
                 uint32_t length, bool partial) {
  NoxMsg_tline* entry = f.entry;
  unsigned char* value = f.value;
  const char* text = reinterpret_cast<const char*>(value);
  if (cursor->names_only) {
    cursor->value.size = length;
    cursor->value.val.ptr = text;
    return;
  }
  switch (entry->type) {
    case NOXMSG_STRING: {
      unsigned char* shown = value;
      if (length < entry->size && !partial) {
        const char* copy = text;
        if (NoxMsgP::NullTermString(cursor, copy, length))
          shown = reinterpret_cast<unsigned char*>(const_cast<char*>(copy));
      }
      cursor->value.val.ptr = reinterpret_cast<const char*>(shown);
      if (!partial && entry->hint == NOX_TLINE_HINT_ENUMERATED && expansionOn(msg))
        ExpandTlineEnum(cursor, shown, length, entry, dict);
      break;
    }
    case NOXMSG_INT: {
      int64_t v = nox_strntoll(text, length, nullptr);
      if (entry->size == 8)
        cursor->value.val.i64 = v;
      else
        cursor->value.val.i32 = static_cast<int32_t>(v);
      if (v == 0 && !(length > 0 && value[0] == '-')) setHintU8(cursor, NOX_TLINE_PRICE_BLANK);
      break;
    }
    case NOXMSG_REAL: {
      NoxMsg::ParseTlinePrice(cursor, value, length);
      if (cursor->value.val.f64 == 0 && !(length > 0 && value[0] == '-'))
        setHintU8(cursor, NOX_TLINE_PRICE_BLANK);
      break;
    }
    default:
      cursor->value.val.ptr = text;
      break;
  }
}

}  // namespace

int TlineFieldDecode(NoxMsg* msg, NoxField* cursor, unsigned char* pos, unsigned char*& next) {
  next = nullptr;
  unsigned char* const end = reinterpret_cast<unsigned char*>(msg->end);
  if (pos == nullptr || pos >= end) return NoxMsg_FirstNext;
  NoxTlineDict* dict = dictOf(msg);
  TlineValue f;
  const int rc = findField(msg, dict, pos, end, f);
  if (rc != NoxMsg_OK) return rc;

  const uint32_t length = static_cast<uint32_t>(f.valueEnd - f.value);
  const bool partial =
      f.entry->type == NOXMSG_STRING && length >= 2 && f.value[0] == TLINE_ESC && f.value[1] == '[';
  if (cursor != nullptr) {
    describeField(msg, dict, cursor, f, length);
    decodeValue(msg, dict, cursor, f, length, partial);
  }

  next = f.valueEnd;
  if (partial) ParseStringData(msg, cursor, f.value, next, f.entry);
  if (next == f.valueEnd && *f.valueEnd == TLINE_FS) next = end;
  return NoxMsg_OK;
}

void ExpandTlineEnum(NoxField* cursor, unsigned char* text, uint32_t length, NoxMsg_tline* entry,
                     NoxTlineDict* dict) {
  cursor->value.val.ptr = reinterpret_cast<const char*>(text);
  if (length == 0 || length >= 200 || dict == nullptr) return;
  char number[200];
  memcpy(number, text, length);
  number[length] = '\0';
  char* stop = nullptr;
  long n = strtol(number, &stop, 10);
  if (stop == number || *stop != '\0' || n < INT32_MIN || n > INT32_MAX) return;
  const char* found = dict->EnumIndex2Value(entry, static_cast<int32_t>(n));
  if (found == nullptr) return;
  cursor->enum_index = static_cast<int32_t>(n);
  cursor->value.val.ptr = found;
  cursor->value.size = static_cast<uint32_t>(strlen(found) + 1);
}

namespace {

// Bytes that end a partial text.
bool endsText(unsigned char c) { return c == 0 || c == TLINE_FS || c == TLINE_RS; }

// Collects the output of one partial slice: bytes past `cap` are counted
// but not stored (they do not fit the field anyway).
struct SliceOut {
  char* buf = nullptr;
  uint64_t cap = 0;
  uint64_t length = 0;
  void put(unsigned char c) {
    if (buf != nullptr && length < cap) buf[length] = static_cast<char>(c);
    ++length;
  }
  // `count` copies of `n` bytes.
  void repeat(const unsigned char* bytes, int n, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      if (length >= cap) {
        length += (count - i) * static_cast<uint64_t>(n);
        return;
      }
      for (int k = 0; k < n; ++k) put(bytes[k]);
    }
  }
};

// Bytes that end a slice's offset or a repeat sequence.
bool isSliceFinal(unsigned char c) {
  return c == '`' || c == 'x' || c == 'b' || c == 'v' || c == 'w';
}

// Decodes the slices of one partial value, one at a time: the offset digits
// and their final, then text with repeat sequences, up to the value's end or
// the ESC of a further slice. Each step reports malformed input with its own
// notice.
class SliceParser {
 public:
  SliceParser(unsigned char* valueEnd, SliceOut& out, uint64_t fieldSize, uint64_t& offset,
              unsigned char*& textStart, unsigned char*& more)
      : end_(valueEnd),
        out_(out),
        fieldSize_(fieldSize),
        offset_(offset),
        textStart_(textStart),
        more_(more) {}

  // Starting after ESC "[" at `p`: false after a notice (malformed slice).
  bool parse(unsigned char* p) {
    p_ = p;
    for (;;) {
      if (!readOffset()) return false;
      const Step step = readText();
      if (step != Step::kRestart) return step == Step::kEnd;
    }
  }

 private:
  enum class Step { kNext, kEnd, kFail, kRestart };

  // The offset digits and their final; the slice's text starts after it.
  bool readOffset() {
    uint64_t n = 0;
    while (p_ < end_ && isDigit(*p_)) n = addDigit(n, *p_++);
    if (p_ < end_ && !endsText(*p_) && !isSliceFinal(*p_)) {
      NoxOutput.Out("TickerLine: partial offset is not digit\n");
      return false;
    }
    if (p_ >= end_ || (*p_ != '`' && *p_ != 'x')) {
      NoxOutput.Out("TickerLine: partial offset is delimited with unsupported final term\n");
      return false;
    }
    offset_ = n;
    textStart_ = ++p_;
    out_.length = 0;
    out_.cap = offset_ < fieldSize_ ? fieldSize_ - offset_ : 0;
    more_ = nullptr;
    afterControl_ = true;  // nothing to repeat right after the start
    return true;
  }

  // Text bytes and repeat sequences up to the end of the slice.
  Step readText() {
    while (p_ < end_ && !endsText(*p_)) {
      if (*p_ == TLINE_ESC && p_ + 1 < end_ && p_[1] == '[') {
        const Step step = control(p_);
        if (step != Step::kNext) return step;
        continue;
      }
      out_.put(*p_++);
      afterControl_ = false;
    }
    return Step::kEnd;
  }

  // One ESC "[" sequence inside the text: a further slice, or a repeat.
  Step control(unsigned char* esc) {
    unsigned char* q = esc + 2;
    // Look for the final; other bytes are passed over.
    bool allDigits = true;
    uint64_t count = 0;
    while (q < end_ && !isSliceFinal(*q)) {
      if (isDigit(*q))
        count = addDigit(count, *q);
      else
        allDigits = false;
      ++q;
    }
    // No final before the value's end: the rest is dropped.
    if (q >= end_) return Step::kEnd;
    const unsigned char final = *q;
    if (final == '`' || final == 'x') {
      // An offset right at the start replaces the one before it.
      if (esc == textStart_) {
        p_ = esc + 2;
        return Step::kRestart;
      }
      more_ = esc;
      return Step::kEnd;
    }
    if (!allDigits) {
      NoxOutput.Out("TickerLine: partial offset or repeat length is not digit \n");
      return Step::kFail;
    }
    if (final == 'b') return repeatLast(esc, count, q + 1);
    return repeatRun(final, count, q + 1);
  }

  // "b": the character before the sequence, `count` more times.
  Step repeatLast(unsigned char* esc, uint64_t count, unsigned char* after) {
    if (afterControl_) {
      NoxOutput.Out("TickerLine: no character for repetition <OREP>\n");
      return Step::kFail;
    }
    out_.repeat(esc - 1, 1, count);
    p_ = after;
    afterControl_ = true;
    return Step::kNext;
  }

  // "v" or "w": a run of one or two characters after the sequence, each a
  // byte of at least 0x20 or 0x10 and a byte from 0x40 to 0x5F, `count` times.
  Step repeatRun(unsigned char final, uint64_t count, unsigned char* r) {
    const int wantChars = final == 'v' ? 1 : 2;
    const int maxBytes = final == 'v' ? 2 : 4;
    unsigned char run[4];
    int bytes = 0;
    int chars = 0;
    while (chars < wantChars && bytes < maxBytes && r < end_ && !endsText(*r)) {
      if (*r == 0x10) {
        if (r + 1 >= end_ || r[1] < 0x40 || r[1] > 0x5F) {
          NoxOutput.Out("TickerLine: incomplete OCSU-expanded octet \n");
          return Step::kFail;
        }
        run[bytes++] = r[0];
        run[bytes++] = r[1];
        r += 2;
      } else if (*r < 0x20) {
        NoxOutput.Out("TickerLine: invalid OOR octet \n");
        return Step::kFail;
      } else {
        run[bytes++] = *r++;
      }
      ++chars;
    }
    if (chars == 0) {
      NoxOutput.Out("TickerLine: no character for repetition <OOR>\n");
      return Step::kFail;
    }
    if (chars != wantChars) {
      NoxOutput.Out(final == 'v'
                        ? "TickerLine: invalid number of character for repetition <OOR1>\n"
                        : "TickerLine: invalid number of character for repetition <OOR2>\n");
      return Step::kFail;
    }
    out_.repeat(run, bytes, count);
    p_ = r;
    afterControl_ = true;
    return Step::kNext;
  }

  unsigned char* p_ = nullptr;
  unsigned char* const end_;
  SliceOut& out_;
  const uint64_t fieldSize_;
  uint64_t& offset_;
  unsigned char*& textStart_;
  unsigned char*& more_;
  bool afterControl_ = true;
};

// Decodes one slice starting after ESC "[" at `p`. Returns false after a
// notice (the slice is malformed). On success `offset`, `textStart` and
// `out` hold the slice and `more` the ESC of a further slice (or null).
bool parseSlice(unsigned char* p, unsigned char* valueEnd, uint64_t& offset,
                unsigned char*& textStart, SliceOut& out, unsigned char*& more,
                uint64_t fieldSize) {
  return SliceParser(valueEnd, out, fieldSize, offset, textStart, more).parse(p);
}

}  // namespace

void ParseStringData(NoxMsg* msg, NoxField* cursor, unsigned char* value, unsigned char*& next,
                     NoxMsg_tline* entry) {
  unsigned char* const valueEnd = next;
  if (cursor != nullptr) {
    cursor->value.type = NOXMSG_PARTIAL;
    cursor->value.size = 0;
    cursor->value.val.u64 = 0;
    cursor->hint.type = NOXMSG_UINT;
    cursor->hint.size = 0;
    cursor->hint.data = nullptr;
    cursor->hint.val.u64 = 0;
  }
  const uint64_t fieldSize = entry->size;
  SliceOut out;
  // The slice never holds more than the field's size.
  if (cursor != nullptr && !cursor->names_only &&
      NoxMsgP::WorkBuffMemory(cursor, static_cast<uint32_t>(fieldSize) + 1))
    out.buf = cursor->work;
  uint64_t offset = 0;
  unsigned char* textStart = nullptr;
  unsigned char* more = nullptr;
  if (!parseSlice(value + 2, valueEnd, offset, textStart, out, more, fieldSize)) return;

  if (cursor != nullptr) {
    uint64_t size;
    if (offset + out.length <= fieldSize)
      size = out.length;
    else if (offset < fieldSize)
      size = fieldSize - offset;
    else
      size = 0;
    if (out.buf != nullptr) {
      out.buf[size] = '\0';
      cursor->value.val.ptr = out.buf;
    }
    cursor->value.size = static_cast<uint32_t>(size);
    cursor->value.data = reinterpret_cast<const char*>(textStart);
    cursor->hint.size = static_cast<uint32_t>(offset);
  }
  if (more != nullptr) {
    msg->tline_entry = entry;
    next = more;
  }
}

int TlineNameCmp(unsigned char* pos, const char* name, uint32_t nameSize, NoxTlineDict* dict) {
  if (dict == nullptr || name == nullptr) return -1;
  for (;;) {
    if (*pos != TLINE_RS) return -1;
    unsigned char* p = pos + 1;
    while (*p != TLINE_US && *p != TLINE_FS && *p != 0) ++p;
    if (*p != TLINE_US || p - (pos + 1) > 199) return -1;
    char fidText[200];
    memcpy(fidText, pos + 1, p - (pos + 1));
    fidText[p - (pos + 1)] = '\0';
    NoxMsg_tline* entry = dict->Fid2Tline(atoi(fidText));
    if (entry != nullptr) {
      if (entry->name_size != nameSize) return -1;
      return NoxStrCmp(entry->name, name);
    }
    // A FID without an entry is skipped, as the decoder does.
    while (*p != TLINE_RS && *p != TLINE_FS && *p != 0) ++p;
    if (*p != TLINE_RS) return -1;
    pos = p;
  }
}

// --- the walker table row -----------------------------------------------------

int TlineWalkRecognise(NoxMsg* msg, char* buffer, char*& end) {
  unsigned char* e = nullptr;
  int rc = DecodeTlineMsg(msg, reinterpret_cast<unsigned char*>(buffer), e);
  if (rc == NoxMsg_OK) end = reinterpret_cast<char*>(e);
  return rc;
}

char* TlineWalkFirst(NoxMsg* msg, char* start) {
  return reinterpret_cast<char*>(FirstTlineField(msg, reinterpret_cast<unsigned char*>(start)));
}

char* TlineWalkNext(NoxMsg* msg, char* pos) {
  return reinterpret_cast<char*>(NextTlineField(msg, reinterpret_cast<unsigned char*>(pos)));
}

int TlineWalkDecode(NoxMsg* msg, NoxField* field, char* pos, char*& next) {
  unsigned char* n = nullptr;
  int rc = TlineFieldDecode(msg, field, reinterpret_cast<unsigned char*>(pos), n);
  next = reinterpret_cast<char*>(n);
  return rc;
}

int TlineWalkNameCmp(NoxMsg* msg, char* pos, const char* name, uint32_t nameLength) {
  // The record ends with FS (checked when it was recognised), which bounds
  // the comparison's scans.
  if (pos == nullptr || pos >= msg->end) return -1;
  return TlineNameCmp(reinterpret_cast<unsigned char*>(pos), name, nameLength, dictOf(msg));
}

}  // namespace NoxMsgP

}  // namespace nox
}  // namespace qmx
