// NoxMsg, the self-describing message of the bus runtime, and NoxField, the
// cursor that walks it and the holder of one field.
//
// A NoxMsg is an ordered list of named, typed fields (any of which may be a
// message itself) kept packed in one buffer in the native wire format below,
// so that a message built field by field is at every moment ready to send.
// The same object also carries received buffers of the bus's other formats
// (Tline, LUME VOdad/KForm, bus messages, IForm, xrep, ANSI pages); their
// fields are walked with the same cursor through a per-format walker table.
//
// Native wire format (all numbers big-endian, nothing aligned):
//
//   0        4   5        9
//   +--------+---+--------+------------------------------+
//   | magic  |ver| length | field, field, ...            |
//   +--------+---+--------+------------------------------+
//   magic CE 13 AA 1F; ver 1 or 2; length = body bytes after the header
//
//   field:
//   +---+--------+----+---------+-------+ [ +----+---------+------+ ] [ +-----+ ]
//   | N | name\0 |type| size    | value |   |htyp| hsize   |hvalue|     | fid |
//   +---+--------+----+---------+-------+ [ +----+---------+------+ ] [ +-----+ ]
//   N: 1 byte, name length with its NUL (0 = no name)
//   type: bits 0-4 NoxMsg_type, 0x20 fid follows, 0x40 hint follows,
//         0x80 size is 4 bytes (else 1); MESSAGE always uses 4 bytes
//   hint: same layout; ARRAY/PARTIAL hints carry only the element size /
//         slice offset in hsize and no hint value bytes
//   fid: 4 bytes signed
//
// A field packed on its own is preceded by CE 13 AA 1E and a version byte.
//
// Every operation records its outcome in the object's `error` (class 3,
// NoxMsg_error code) and operations returning NoxErr return that pair.
//
// Field cursors and decoded values borrow the message buffer: any edit,
// ReUse, Copy, UnPack or destruction of the message invalidates them.
// Neither class is synchronised: one object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "busmsg/runtime/NoxErr.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

class NoxMsg;
class NoxField;
class NoxMsgView;
class NoxDataDict;
class NoxTlineDict;
class ValidateReporter;
class ValidateDetail;
struct NoxMsg_dict;
struct page_type;
struct NoxMsg_tline;   // Tline dictionary entry (busmsg/tline/TlineDict.h)
struct NoxMsg_textra;  // Tline dictionary extra column

// Field type codes (32 bits). 11 and 12 are no field types: they are the
// format arguments of NoxMsg::UnPack.
enum NoxMsg_type : int32_t {
  NOXMSG_NODATA = 0,
  NOXMSG_MESSAGE = 1,
  NOXMSG_STRING = 2,
  NOXMSG_OPAQUE = 3,
  NOXMSG_BOOLEAN = 4,
  NOXMSG_INT = 5,
  NOXMSG_UINT = 6,
  NOXMSG_REAL = 7,
  NOXMSG_ARRAY = 8,
  NOXMSG_PARTIAL = 9,
  NOXMSG_IPDATA = 10,
  NOXMSG_TYPE_ANSI = 11,       // UnPack: take the buffer as an ANSI page image
  NOXMSG_TYPE_RECOGNISE = 12,  // UnPack: recognise the format from the bytes
};

// Memory modes. Any other value behaves as NOXMSG_DYNAMIC (the constructor
// writes the header only for exactly NOXMSG_DYNAMIC).
enum NoxMsg_memory : int32_t {
  NOXMSG_STATIC = 0,   // read-only: every edit is refused with code 4
  NOXMSG_DYNAMIC = 1,  // caller's buffer first, then memory of its own
  NOXMSG_FIXED = 2,    // caller's buffer without header, never grows (code 5)
};

// Format identifiers (NoxMsg::format).
constexpr uint32_t NOXMSG_FMT_NATIVE = 0xCE13AA1FU;
constexpr uint32_t NOXMSG_FMT_VODAD_BUS = 0x11111111U;
constexpr uint32_t NOXMSG_FMT_VODAD = 0x11111112U;
constexpr uint32_t NOXMSG_FMT_NATIVE_BUS = 0x11111114U;
constexpr uint32_t NOXMSG_FMT_TLINE = 0x11111115U;
constexpr uint32_t NOXMSG_FMT_ANSI_PAGE = 0x11111116U;
constexpr uint32_t NOXMSG_FMT_IFORM = 0x11111117U;
constexpr uint32_t NOXMSG_FMT_QZ = 0x9955EEAAU;
constexpr uint32_t NOXMSG_FMT_XREP = 0x3039U;
constexpr uint32_t NOXMSG_FMT_KFORM = 0x7E7EU;

constexpr uint32_t NOXMSG_MAGIC = 0xCE13AA1FU;        // message header magic
constexpr uint32_t NOXFIELD_MAGIC = 0xCE13AA1EU;      // standalone field magic
constexpr uint32_t NOXMSG_HEADER_SIZE = 9;            // magic, version, length
constexpr uint32_t NOXFIELD_HEADER_SIZE = 5;          // magic, version
constexpr uint32_t NOXMSG_MAX_NAME_LENGTH = 255;      // name length byte, NUL included
constexpr uint8_t NOXMSG_TYPE_MASK = 0x1F;            // type byte: type code
constexpr uint8_t NOXMSG_FLAG_FID = 0x20;             // type byte: identifier follows
constexpr uint8_t NOXMSG_FLAG_HINT = 0x40;            // type byte: hint follows
constexpr uint8_t NOXMSG_FLAG_LONG_SIZE = 0x80;       // type byte: 4-byte size
constexpr uint32_t NOXMSG_WORK_INLINE = 256;          // NoxField inline work area

// Fail-safe validation level, 0 (none) to 3.
typedef int32_t NoxMsg_validate_level;
// Tline encoding recorded by the Tline walker (1 after reset).
typedef int32_t NoxMsg_tline_encode;

// The 8-byte value slot of a descriptor: the number itself (host order) for
// BOOLEAN, INT, UINT, REAL and IPDATA (IPDATA in network order), a pointer
// for the other types.
union NoxMsg_val {
  uint8_t bytes[8];
  int8_t i8;
  uint8_t u8;
  int16_t i16;
  uint16_t u16;
  int32_t i32;
  uint32_t u32;
  int64_t i64;
  uint64_t u64;
  float f32;
  double f64;
  const char* ptr;
  NoxMsg* msg;
};

// Descriptor of one value (a field has two: its value and its hint).
struct NoxMsg_oneval {
  NoxMsg_type type = NOXMSG_NODATA;
  // Bytes of the value as packed; for the hint of an ARRAY field the element
  // size, for the hint of a PARTIAL field the slice's offset.
  uint32_t size = 0;
  // The caller's bytes for a value that was set; the packed bytes inside the
  // message for a value that was decoded.
  const char* data = nullptr;
  // Packed (big-endian) form of a 2-byte hint a decoder may point `data` at.
  char scratch[2] = {0, 0};
  // 1 when `val` holds memory the field owns (a decoded nested NoxMsg or a
  // converted ARRAY block), released when the field is cleaned up.
  uint8_t owned = 0;
  NoxMsg_val val{};
};

// One row of the per-format walker table (decode/NoxDecode.cpp). Positions are
// pointers into the message's buffer.
struct NoxMsgWalker {
  // First field's position; at or beyond `end` means none.
  char* (*first)(NoxMsg* msg, char* start);
  // Following field, or null at the end. Called only for positions in [start, end).
  char* (*next)(NoxMsg* msg, char* pos);
  // Fills `field` (may be null: measure only) and sets `next`; NoxMsg_error.
  int (*decode)(NoxMsg* msg, NoxField* field, char* pos, char*& next);
  // 0 when the field at `pos` has that name (length counts the NUL).
  int (*nameCmp)(NoxMsg* msg, char* pos, const char* name, uint32_t nameLength);
};

// Light read cursor over a received native packet.
struct IntNoxMsg {
  const char* data = nullptr;  // start of data
  const char* pos = nullptr;   // current position
  uint32_t length = 0;
  const char* end = nullptr;   // end of data
};

// The parts of one native field as read from an IntNoxMsg.
struct IntNoxField {
  uint8_t name_length = 0;  // includes the NUL
  uint8_t type = 0;         // flags bits 0-4
  uint8_t flags = 0;        // type byte as on the wire
  uint8_t spare = 0;
  uint32_t size = 0;
  int32_t fid = 0;          // identifier, host value
  const char* name = nullptr;
  const char* value = nullptr;

  bool getNextField(IntNoxMsg& m);
  bool getHint(IntNoxMsg& m);
  bool getNextSimpleUScalar(IntNoxMsg& m);
};

// One piece of a scattered outgoing message.
struct Fragment {
  int32_t size;
  char* data;
};

class NoxField {
 public:
  NoxField();
  NoxField(const char* name, NoxMsg_type type, uint32_t size, const void* value);
  NoxField(const char* name, NoxMsg_type type, uint32_t size, const void* value,
           NoxMsg_type hintType, uint32_t hintSize, const void* hint);
  ~NoxField();
  // Copies every member but `error`; descriptors lose `owned` (the copy never
  // releases the source's values); the work buffer contents are copied.
  NoxField(const NoxField& other);
  NoxField& operator=(const NoxField& other);

  // Back to the empty state, releasing what the field owns.
  void ReUse();
  // Releases what the field owns (owned values, heap work buffer).
  void CleanUp();
  // Fills `val` (this field's value or hint). 0, or 1 when refused.
  int InitOneVal(NoxMsg_oneval& val, NoxMsg_type type, uint32_t size, const void* bytes);

  // Cursor over a message: First positions on the first field (code 11 when
  // none), Next advances (code 11 at the end). A view on the message skips
  // fields it does not name.
  NoxErr First(NoxMsg* msg);
  NoxErr Next();

  uint32_t Offset() const;          // PARTIAL: slice offset, else 0
  NoxMsg_type EntryType() const;    // ARRAY: element type, else NODATA
  uint32_t EntrySize() const;       // ARRAY: element size, else 0
  uint32_t NumEntries() const;      // ARRAY: value size / element size, else 0

  // Wire format. Pack writes the field at `dest` (with the 5-byte standalone
  // header when msg is null) and leaves the cursor on it; a field that cannot
  // be packed writes nothing. UnPack decodes the field at `pos` of `msg` (or a
  // standalone field when msg is null; its length is then unknown and the
  // bytes must be trusted, see the bounded form).
  NoxErr Pack(NoxMsg* msg, char* dest);
  int PackOneVal(char*& pos, NoxMsg_oneval& val);
  NoxErr UnPack(NoxMsg* msg, char* pos);
  // Standalone field of at most `length` bytes (outside input).
  NoxErr UnPack(char* pos, uint32_t length);
  int UnPackOneVal(char*& pos, NoxMsg_oneval& val);

  // Sizes and content (capture and edit support).
  // The name length a field named `name` packs with: its bytes and the NUL,
  // cut at NOXMSG_MAX_NAME_LENGTH; 0 for no name.
  static uint32_t NameLength(const char* name);
  static uint32_t OneSize(uint32_t nameLength, NoxMsg_type type, uint32_t size,
                          NoxMsg_type hintType, uint32_t hintSize);
  uint32_t PackSize(NoxMsg* msg);
  NoxErr Update(NoxField* other);
  NoxErr Update(const char* name, int8_t v);
  NoxErr Update(const char* name, uint8_t v);
  NoxErr Update(const char* name, int16_t v);
  NoxErr Update(const char* name, uint16_t v);
  NoxErr Update(const char* name, int32_t v);
  NoxErr Update(const char* name, uint32_t v);
  NoxErr Update(const char* name, int64_t v);
  NoxErr Update(const char* name, uint64_t v);
  NoxErr Update(const char* name, float v);
  NoxErr Update(const char* name, double v);
  NoxErr Update(const char* name, const char* text);
  NoxErr Update(const char* name, NoxMsg* msg);
  NoxErr Update(const char* name, NoxMsg_type boolType, uint8_t v);
  NoxErr Update(const char* name, const void* bytes, uint32_t size, uint32_t offset);
  NoxErr Update(const char* name, const void* elements, uint32_t count, NoxMsg_type elemType,
                uint32_t elemSize);
  NoxErr Update(const char* name, NoxMsg_type type, uint32_t size, const void* bytes);
  NoxErr Update(const char* name, NoxMsg_type type, uint32_t size, const void* bytes,
                NoxMsg_type hintType, uint32_t hintSize, const void* hint);
  NoxErr Rename(const char* name);

  // Tline dictionary facts of a field with a tline_fid, from its message's
  // Tline dictionary (busmsg/tline): long name, written and expanded
  // lengths, integer flag (else the field's own name, size, size, 0), and
  // the encoding the walker recorded (0 without a tline_fid).
  const char* LongName();
  uint32_t StringSize();
  uint32_t ExpandedSize();
  int32_t IsInteger();
  NoxMsg_tline_encode GetTlineEncodeFormat();

  // Value conversion: the value (Convert) or the hint (HintConvert) converted
  // to the target type and size; the pair is stored in `error`.
  static NoxErr Convert(NoxMsg_type dstType, uint32_t dstSize, void* dst, NoxMsg_type srcType,
                        uint32_t srcSize, const void* src);
  NoxErr Convert(int8_t& v);
  NoxErr Convert(uint8_t& v);
  NoxErr Convert(int16_t& v);
  NoxErr Convert(uint16_t& v);
  NoxErr Convert(int32_t& v);
  NoxErr Convert(uint32_t& v);
  NoxErr Convert(int64_t& v);
  NoxErr Convert(uint64_t& v);
  NoxErr Convert(float& v);
  NoxErr Convert(double& v);
  NoxErr Convert(char* text, uint32_t capacity);
  NoxErr Convert(NoxMsg_type type, uint32_t size, void* dst);
  NoxErr HintConvert(int8_t& v);
  NoxErr HintConvert(uint8_t& v);
  NoxErr HintConvert(int16_t& v);
  NoxErr HintConvert(uint16_t& v);
  NoxErr HintConvert(int32_t& v);
  NoxErr HintConvert(uint32_t& v);
  NoxErr HintConvert(int64_t& v);
  NoxErr HintConvert(uint64_t& v);
  NoxErr HintConvert(float& v);
  NoxErr HintConvert(double& v);
  NoxErr HintConvert(char* text, uint32_t capacity);
  NoxErr HintConvert(NoxMsg_type type, uint32_t size, void* dst);

  // Printing of this one field (see NoxMsg::Print).
  void Print(FILE* file, uint32_t onePerLine, const char* nameFormat, uint32_t showOpaque,
             const char* typeFormat, const char* hintFormat);
  char* Print(char* out, uint32_t outSize, uint32_t onePerLine, const char* nameFormat,
              uint32_t showOpaque, const char* typeFormat, const char* hintFormat);

  uint32_t magic = NOXFIELD_MAGIC;
  uint8_t version = 1;
  uint8_t names_only = 0;   // decode names, types and sizes only (MESSAGE still decoded)
  uint8_t link_nested = 0;  // a decoded nested message joins the activation chain
  // A MESSAGE value is left as its bytes (value.data, value.size; no message
  // made, value.val.msg null), for a caller that views them with a message
  // of its own: NoxMsg::UnPack(field, &field.value, value.data).
  uint8_t nested_view = 0;
  int32_t dict_fid = 0;
  int32_t tline_fid = 0;
  uint32_t name_length = 0;  // with its NUL, at most 255; 0 without a name
  const char* name = nullptr;
  NoxMsg_oneval value;
  NoxMsg_oneval hint;
  NoxMsg* msg = nullptr;
  char* position = nullptr;
  char* next = nullptr;
  char work_inline[NOXMSG_WORK_INLINE];
  char* work = work_inline;
  uint32_t work_size = NOXMSG_WORK_INLINE - 1;
  int32_t enum_index = 0;
  int32_t form_tag = 0;
  NoxErr error{NOX_ERR_CLASS_MSG, 0};

 private:
  void init();
  void releaseValue(NoxMsg_oneval& val);
  NoxErr setError(int code);
  NoxErr unpackAt(NoxMsg* msg, char* pos, const char* limit);
  NoxErr stepNative(NoxMsg* msg, char* pos);
  NoxErr nextInView();
  NoxErr decodeNative(char* pos);
  bool packable(const NoxMsg_oneval& val, bool isHint) const;
  void copyFrom(const NoxField& other);
  // End of the bytes the cursor may read, or null when unbounded.
  const char* limit_ = nullptr;
  friend class NoxMsg;
};

class NoxMsg {
 public:
  NoxMsg(char* buffer = nullptr, uint32_t size = 0, NoxMsg_memory mode = NOXMSG_DYNAMIC);
  ~NoxMsg();
  NoxMsg(const NoxMsg&) = delete;
  NoxMsg& operator=(const NoxMsg&) = delete;

  // Empties the message for refilling (dynamic mode, header rewritten when
  // the buffer holds more than 8 bytes). Separator and enumeration settings
  // survive.
  void ReUse();
  // Becomes a copy of other's buffer. 1: other is null, this or empty;
  // 6: out of memory (this message is then left as it was).
  NoxErr Copy(NoxMsg* other);
  // Position of the first field by format, or null.
  char* First();
  // Releases (release != 0) or forgets the buffer; see NoxMsg.cpp.
  void CleanUp(uint32_t release);

  // Views (NoxMsgView.cpp).
  void SetView(NoxMsgView* view, uint8_t copy);
  void ClearView();

  // --- wire format ---
  // Bytes Pack writes: without a field the whole wire image, with one the
  // body only (the message becomes that field's value).
  uint32_t PackSize(NoxField* field);
  NoxErr Pack(NoxField* field, char* dest);
  // The complete wire image, header first: `start` itself when the buffer
  // holds it, else built in the work buffer (valid until the next Packed,
  // IForm decode or destruction); null when the work buffer cannot be had.
  char* Packed();
  // Body length of a received native buffer (at least 9 readable bytes),
  // or -1 when it does not start with the native magic.
  static int32_t MessageSize(const char* buffer);
  // Takes a received buffer (field null) or a nested field's value bytes.
  // Set given_length first for outside input: the buffer is then never read
  // past it.
  NoxErr UnPack(NoxField* field, NoxMsg_oneval* val, char* buffer);
  NoxErr UnPack(NoxField* field, NoxMsg_oneval* val, char* buffer, NoxMsg_type formatArg);
  // Unpacks `length` received bytes, never reading past them. No bytes (or
  // more than a message can hold) is NoxMsg_NotNoxMsg: a given length of 0
  // would otherwise mean "length unknown" and let the header be trusted.
  NoxErr UnPackReceived(char* buffer, size_t length);

  // --- editing (NoxMsgEdit.cpp) ---
  NoxErr Append(NoxField* field);
  NoxErr Append(const char* name, int8_t v);
  NoxErr Append(const char* name, uint8_t v);
  NoxErr Append(const char* name, int16_t v);
  NoxErr Append(const char* name, uint16_t v);
  NoxErr Append(const char* name, int32_t v);
  NoxErr Append(const char* name, uint32_t v);
  NoxErr Append(const char* name, int64_t v);
  NoxErr Append(const char* name, uint64_t v);
  NoxErr Append(const char* name, float v);
  NoxErr Append(const char* name, double v);
  NoxErr Append(const char* name, const char* text);
  NoxErr Append(const char* name, NoxMsg* msg);
  NoxErr Append(const char* name, NoxMsg_type boolType, uint8_t v);
  NoxErr Append(const char* name, const void* bytes, uint32_t size, uint32_t offset);
  NoxErr Append(const char* name, const void* elements, uint32_t count, NoxMsg_type elemType,
                uint32_t elemSize);
  NoxErr Append(const char* name, NoxMsg_type type, uint32_t size, const void* bytes);
  NoxErr Append(const char* name, NoxMsg_type type, uint32_t size, const void* bytes,
                NoxMsg_type hintType, uint32_t hintSize, const void* hint);
  NoxErr Update(NoxField* field);
  NoxErr Update(const char* name, int8_t v);
  NoxErr Update(const char* name, uint8_t v);
  NoxErr Update(const char* name, int16_t v);
  NoxErr Update(const char* name, uint16_t v);
  NoxErr Update(const char* name, int32_t v);
  NoxErr Update(const char* name, uint32_t v);
  NoxErr Update(const char* name, int64_t v);
  NoxErr Update(const char* name, uint64_t v);
  NoxErr Update(const char* name, float v);
  NoxErr Update(const char* name, double v);
  NoxErr Update(const char* name, const char* text);
  NoxErr Update(const char* name, NoxMsg* msg);
  NoxErr Update(const char* name, NoxMsg_type boolType, uint8_t v);
  NoxErr Update(const char* name, const void* bytes, uint32_t size, uint32_t offset);
  NoxErr Update(const char* name, const void* elements, uint32_t count, NoxMsg_type elemType,
                uint32_t elemSize);
  NoxErr Update(const char* name, NoxMsg_type type, uint32_t size, const void* bytes);
  NoxErr Update(const char* name, NoxMsg_type type, uint32_t size, const void* bytes,
                NoxMsg_type hintType, uint32_t hintSize, const void* hint);
  NoxErr Insert(uint32_t index, NoxField* field);
  NoxErr Insert(uint32_t index, const char* name, int8_t v);
  NoxErr Insert(uint32_t index, const char* name, uint8_t v);
  NoxErr Insert(uint32_t index, const char* name, int16_t v);
  NoxErr Insert(uint32_t index, const char* name, uint16_t v);
  NoxErr Insert(uint32_t index, const char* name, int32_t v);
  NoxErr Insert(uint32_t index, const char* name, uint32_t v);
  NoxErr Insert(uint32_t index, const char* name, int64_t v);
  NoxErr Insert(uint32_t index, const char* name, uint64_t v);
  NoxErr Insert(uint32_t index, const char* name, float v);
  NoxErr Insert(uint32_t index, const char* name, double v);
  NoxErr Insert(uint32_t index, const char* name, const char* text);
  NoxErr Insert(uint32_t index, const char* name, NoxMsg* msg);
  // Pre-encoded forms: `value` receives the value position for MESSAGE,
  // otherwise points at bytes already in wire form.
  NoxErr AppendFast(const char* name, uint32_t nameLength, NoxMsg_type type, uint32_t size,
                    char*& value, NoxMsg_type hintType, uint32_t hintSize, char*& hint);
  NoxErr UpdateFast(const char* name, uint32_t nameLength, NoxMsg_type type, uint32_t size,
                    char*& value, NoxMsg_type hintType, uint32_t hintSize, char*& hint);
  NoxErr Remove(char* position);
  NoxErr Remove(const char* name);
  NoxErr Remove(uint32_t index);
  NoxErr Rename(const char* oldName, const char* newName);
  // Opens (delta > 0) or closes (delta < 0) a gap at `position`, growing the
  // buffer and keeping the header and enclosing nested sizes right.
  NoxErr Adjust(char* position, int32_t delta);

  // --- named access and activation (NoxMsgAccess.cpp) ---
  static char SetNameSeparator(char separator);
  static char GetNameSeparator();
  char SetInstanceNameSeparator(char separator);
  char* Find(const char* name);
  char* Find(uint32_t index);
  int NameCmp(char* position, const char* name, uint32_t nameLength);
  char* Next(char* position);
  NoxErr GetChild(const char* name, NoxField& field, uint32_t link);
  NoxErr GetChild(uint32_t* path, uint32_t length, uint32_t depth, NoxField& field,
                  uint32_t link);
  NoxErr Get(const char* name, NoxField& field);
  NoxErr Get(uint32_t* path, uint32_t length, NoxField& field);
  NoxErr Get(const char* name, int8_t& v);
  NoxErr Get(const char* name, uint8_t& v);
  NoxErr Get(const char* name, int16_t& v);
  NoxErr Get(const char* name, uint16_t& v);
  NoxErr Get(const char* name, int32_t& v);
  NoxErr Get(const char* name, uint32_t& v);
  NoxErr Get(const char* name, int64_t& v);
  NoxErr Get(const char* name, uint64_t& v);
  NoxErr Get(const char* name, float& v);
  NoxErr Get(const char* name, double& v);
  NoxErr Get(const char* name, char* text, uint32_t capacity);
  NoxErr Get(const char* name, NoxMsg_type boolType, uint8_t& v);
  NoxErr Get(const char* name, NoxMsg_type type, uint32_t size, void* dst);
  NoxErr Get(const char* name, char*& text);
  NoxErr Apply(const char* name, int32_t (*fn)(NoxMsg*, NoxField*, void*), const void* arg);
  NoxErr Activate(const char* name);
  NoxErr Activate(uint32_t* path, uint32_t length);

  // --- capture and replay (NoxMsgCapture.cpp) ---
  NoxErr CaptureAppend(NoxField* field);
  NoxErr CaptureUpdate(NoxField* field);
  NoxErr CaptureInsert(uint32_t index, NoxField* field);
  NoxErr CaptureRename(const char* oldName, const char* newName);
  NoxErr CaptureRemove(const char* name);
  NoxErr CaptureRemove(uint32_t index);
  NoxErr CaptureActivate(const char* name);
  NoxErr CaptureActivate(uint32_t* path, uint32_t length);
  NoxErr Edit(NoxMsg* edits, int keepGoing);

  // --- fail-safe validation (buffer validation code) ---
  static NoxMsg_error SetFailSafe(NoxMsg_validate_level level, ValidateReporter* reporter);
  NoxMsg_error SetInstanceFailSafe(NoxMsg_validate_level level, ValidateReporter* reporter);
  NoxErr ValidateBuffer(char* buffer, uint32_t size, NoxMsg_validate_level level,
                        ValidateReporter* reporter);
  static NoxMsg_validate_level NoxMsg_level;   // process-wide level, 0 at load
  static ValidateReporter* NoxMsg_reporter;    // process-wide reporter, null at load

  // --- LUME data dictionary, VOdad/KForm records and KForm builder (lume/) ---
  // The statics work on the process-wide LUME dictionary.
  static NoxMsg_dict* Fid2Dict(uint32_t fid);
  static NoxMsg_dict* Fname2Dict(const char* name);
  static uint32_t Dict2Fid(NoxMsg_dict* entry);
  static NoxMsg_error GetDataDictionary(NoxMsg_dict*& array, uint16_t& highest);
  static NoxMsg_error SetDataDictionary(NoxMsg_dict* array, uint16_t highest);
  // Shares `dict`'s dictionary as the process-wide one; null empties it.
  static NoxMsg_error SetDataDictionary(const NoxDataDict* dict);
  static NoxMsg_error PackDataDictionary(NoxMsg* msg);
  static NoxMsg_error UnPackDataDictionary(NoxMsg* msg);
  static NoxMsg_error ReadDataDictionary(const char* path);
  static NoxMsg_error PrintDataDictionary(FILE* fp);
  // This message decodes LUME forms with `dict` (null: the process-wide one).
  NoxMsg_error AttachDataDictionary(const NoxDataDict* dict);
  // First entry and end of the body of a received VOdad.
  NoxErr VOdadData(unsigned char*& first, unsigned char*& last);
  static void KFormPackGrocery(int flag);
  static int32_t KFormAddMagic(char* pos);
  static int32_t KFormAddU32(char* pos, int32_t fid, uint32_t value);
  static int32_t KFormAddI32(char* pos, int32_t fid, int32_t value);
  static int32_t KFormAddF64(char* pos, int32_t fid, double value);
  static int32_t KFormAddGrocery(char* pos, int32_t fid, double value, unsigned char hint);
  static int32_t KFormAddString(char* pos, int32_t fid, int32_t length, const void* data);
  static int32_t KFormAddOpaque(char* pos, int32_t fid, int32_t length, const void* data);
  static int32_t KFormAddPartial(char* pos, int32_t fid, int32_t offset, int32_t length,
                                 const void* data);
  static uint32_t RemoveLumeControls(char* record, uint32_t length);
  // The check UnPack runs at levels 1 to 3: formats without a checker pass
  // unchecked, and a buffer of unknown length is checked over the length
  // its own header declares.
  NoxErr ValidateForUnPack(char* buffer, NoxMsg_validate_level level, ValidateReporter* reporter);

  // --- type names, sizes and big-endian primitives (NoxConvert.cpp) ---
  static NoxMsg_type StrType(const char* name);
  static const char* TypeStr(NoxMsg_type type);
  // Characters (NUL included) the text form of a value needs, or -1.
  static int32_t StrBytes(NoxMsg_type type, uint32_t size);
  static uint8_t GetU8(const char* p);
  static int8_t GetI8(const char* p);
  static uint16_t GetU16(const char* p);
  static int16_t GetI16(const char* p);
  static uint32_t GetU32(const char* p);
  static int32_t GetI32(const char* p);
  static uint64_t GetU64(const char* p);
  static int64_t GetI64(const char* p);
  static float GetF32(const char* p);
  static double GetF64(const char* p);
  static uint16_t GetIpPort(const char* p);  // bytes unchanged (network order)
  static uint32_t GetIpAddr(const char* p);  // bytes unchanged (network order)
  static void SetU8(char* p, uint8_t v);
  static void SetI8(char* p, int8_t v);
  static void SetU16(char* p, uint16_t v);
  static void SetI16(char* p, int16_t v);
  static void SetU32(char* p, uint32_t v);
  static void SetI32(char* p, int32_t v);
  static void SetU64(char* p, uint64_t v);
  static void SetI64(char* p, int64_t v);
  static void SetF32(char* p, float v);
  static void SetF64(char* p, double v);
  static void SetIpPort(char* p, uint16_t v);
  static void SetIpAddr(char* p, uint32_t v);

  // --- printing (NoxMsgPrint.cpp) ---
  void Print(FILE* file, uint32_t onePerLine, const char* nameFormat, uint32_t showOpaque,
             const char* typeFormat, const char* hintFormat);
  // Prints into `out` (always NUL-terminated within outSize) and returns it.
  char* Print(char* out, uint32_t outSize, uint32_t onePerLine, const char* nameFormat,
              uint32_t showOpaque, const char* typeFormat, const char* hintFormat);
  void PrintHex(FILE* file);
  static void PrintHex(const char* from, const char* to, FILE* file);
  static void KFormPrintPackedSize(uint32_t on);

  // --- IForm dictionary from a message (iform/NoxIFormWalker.cpp) ---
  static NoxMsg_error UnPackIFormDictionary(NoxMsg* dictionary);

  // --- xrep name hashes, page to message (xrep/NoxXRepWalker.cpp, ansi/NoxPageConvert.cpp) ---
  // Makes `fn` the hash of xrep name lookups (XRepNameHash_V3 at load).
  static NoxMsg_error SetXRepHashFunc(uint32_t (*fn)(const char*));
  static uint32_t XRepNameHash_V3(const char* name);
  static uint32_t XRepNameHash_V4(const char* name);
  // Appends one STRING field "ROW_<n>" per run of printable characters of
  // the escape text (runs of two or more characters on rows 1 to 31).
  NoxMsg_error convertANSIToNoxMsg(const char* text);

  // --- Tline dictionary, prices and enumeration expansion (busmsg/tline) ---
  // The static forms act on the process-wide Tline dictionary.
  static NoxMsg_tline* Fid2Tline(int32_t fid);
  static NoxMsg_textra* Fid2Textra(int32_t fid);
  static NoxMsg_tline* Fname2Tline(const char* name);
  static int32_t Tline2Fid(NoxMsg_tline* entry);
  static char* EnumIndex2Value(NoxMsg_tline* entry, int32_t value);
  static int32_t EnumValue2Index(NoxMsg_tline* entry, const char* text);
  static int32_t EnumValue2Index(NoxMsg_tline* entry, const char* text, uint32_t length);
  static NoxMsg_error GetTlineDictionary(NoxMsg_tline*& table, uint16_t& numFids,
                                         uint16_t& posFids);
  static NoxMsg_error GetTlineExtra(NoxMsg_textra*& table, uint16_t& numFids, uint16_t& posFids);
  static NoxMsg_error SetTlineDictionary(NoxMsg_tline* table, uint16_t numFids, uint16_t posFids);
  // Null empties the process-wide dictionary; else it shares dict's tables.
  static NoxMsg_error SetTlineDictionary(const NoxTlineDict* dict);
  static NoxMsg_error PackTlineDictionary(NoxMsg* msg);
  static NoxMsg_error UnPackTlineDictionary(NoxMsg* msg);
  static NoxMsg_error PackTlineDictionary2(NoxMsg* msg);
  static NoxMsg_error UnPackTlineDictionary2(NoxMsg* msg);
  static NoxMsg_error ReadTlineDictionary(const char* fieldFile, const char* enumFile);
  static NoxMsg_error PrintTlineDictionary(FILE* file);
  static NoxMsg_error SetReadInt64TlineDictionary(uint8_t on);
  static NoxMsg_error SetPackInt64TlineDictionary(uint8_t on);
  static NoxMsg_error SetUnPackInt64TlineDictionary(uint8_t on);
  static uint8_t GetReadInt64TlineDictionary();
  static uint8_t GetPackInt64TlineDictionary();
  static uint8_t GetUnPackInt64TlineDictionary();
  // This message decodes Tline records with its own copy of dict's handle
  // (null: the process-wide dictionary again).
  NoxMsg_error AttachTlineDictionary(const NoxTlineDict* dict);
  // Sets the field's value to the price (REAL, 8 bytes) and its hint to the
  // price code (UINT, 1 byte).
  static void ParseTlinePrice(NoxField* field, unsigned char* text, uint32_t length);
  // Display text of a price; `out` holds NOX_TLINE_PRICE_TEXT_MAX bytes.
  static void FormatTlinePrice(double value, unsigned char code, unsigned char* out);
  // Enumeration expansion of Tline values: process-wide (off at load) and
  // per message (returns the message's previous own setting).
  static NoxMsg_error SetEnumExpansion(uint32_t on);
  uint8_t SetInstanceEnumExpansion(uint32_t on);
  static uint8_t NoxMsg_enum_expansion;

  // Members, in order.
  uint32_t format = NOXMSG_FMT_NATIVE;
  uint8_t read_version = 1;
  uint8_t version = 1;
  uint8_t wire_image = 0;  // buffer holds the complete wire image (header first)
  uint8_t apply_names_only = 0;
  uint8_t capturing = 0;
  uint32_t capacity = 0;  // usable size of the buffer
  char* start = nullptr;
  char* end = nullptr;
  char* caller_buffer = nullptr;  // never freed by the message
  uint32_t given_length = 0;      // length of a buffer about to be unpacked, 0 unknown
  NoxMsg* outer = nullptr;        // activation chain: enclosing level
  NoxMsg* inner = nullptr;        // activation chain: nested level
  NoxMsg_memory memory = NOXMSG_DYNAMIC;
  char* work_buffer = nullptr;
  uint32_t work_size = 0;
  void* tline_entry = nullptr;
  int32_t tline_list_no = 0;
  int16_t tline_kind = 1;
  int16_t tline_rtl = 0;
  char separator = '.';
  uint8_t separator_set = 0;
  uint8_t enum_expansion = 0;
  uint8_t enum_expansion_set = 0;
  uint16_t iform_count = 0;
  uint16_t iform_index = 0;
  NoxMsg_tline_encode tline_encode = 1;
  NoxDataDict* data_dict = nullptr;
  NoxTlineDict* tline_dict = nullptr;
  uint8_t owns_data_dict = 0;
  uint8_t owns_tline_dict = 0;
  NoxMsgView* view = nullptr;
  uint8_t owns_view = 0;
  NoxMsg_validate_level fail_safe_level = 0;
  ValidateReporter* fail_safe_reporter = nullptr;
  uint8_t fail_safe_set = 0;
  NoxErr error{NOX_ERR_CLASS_MSG, 0};

  // Exchanges every member with `other` (used by NoxMsgP::SwapMsgs).
  void swapState(NoxMsg& other);

 private:
  NoxErr setError(int code);
  char* firstByWalker();
  void writeHeader();
  void detachDictionaries();
  friend class NoxField;
};

// Internals shared by the container's sources. Owners of a format's walker
// may reopen this namespace in their own headers.
namespace NoxMsgP {
// --- container core (NoxMsg.cpp) ---
// Deletes every object of msg's inner chain and clears msg->inner.
void DeleteSubmsgs(NoxMsg* msg);
// Grows the message's work buffer to exactly `size` (contents kept) when
// size >= work_size. False when memory runs out (nothing changed).
bool WorkBuffMemory(NoxMsg* msg, uint32_t size);
// Grows the field's work buffer to `size` (contents not kept when it leaves
// the inline area). False when memory runs out.
bool WorkBuffMemory(NoxField* field, uint32_t size);
// Copies `length` bytes at p into the field's work buffer, NUL-terminates
// them and points p at the copy. False when memory runs out.
bool NullTermString(NoxField* field, const char*& p, uint32_t length);
// Exchanges the complete state of two message objects and repairs the
// activation chain around them.
void SwapMsgs(NoxMsg* a, NoxMsg* b);
// Swaps m with the outermost object of its chain (or the innermost when m
// has no outer).
void FlipMsgs(NoxMsg* m);
// Returns the caller's object to the top level and deletes nested objects.
void ReturnToTop(NoxMsg* m);
// Allocation used for every buffer of the container; replaceable so tests
// can make memory run out.
extern void* (*Malloc)(size_t size);
extern void* (*Realloc)(void* p, size_t size);

// --- views (defined with NoxMsgView) ---
// 1 when the view contains the name.
int ViewMatch(const NoxMsgView* view, const char* name);
// A heap copy of the view, or null when memory runs out.
NoxMsgView* ViewCopy(const NoxMsgView* view);

// --- dictionaries (defined with the dictionary classes) ---
NoxDataDict* DefaultDataDict();           // the process-wide LUME dictionary handle
NoxTlineDict* DefaultTlineDict();         // the process-wide Tline dictionary handle
void DestroyDataDict(NoxDataDict* dict);  // a message's private copy
void DestroyTlineDict(NoxTlineDict* dict);

// --- format recognition and walkers ---
// The message core knows the other formats only through DecodeMsgType, the
// walker table (Walker) and NoxMsg::ValidateForUnPack. They are declared
// here and defined above every format, in decode/; this is the one place
// where code below the formats calls code above them.
// Recognises the buffer at `buffer` (given_length bytes when set) and sets
// the message's format, end, capacity, versions and mode. NoxMsg_error.
int DecodeMsgType(NoxMsg* msg, char* buffer, char*& end, NoxMsg_type formatArg);
// Walker row of a format, or null when the format has none.
const NoxMsgWalker* Walker(uint32_t format);
// The native layout's own walker operations (NoxNativeWalker.cpp).
// Following native field after `pos`, or null (bounded by msg->end).
char* NextNoxField(NoxMsg* msg, char* pos);
// The native layout's decode and name-compare walker operations.
int NativeFieldDecode(NoxMsg* msg, NoxField* field, char* pos, char*& next);
int NativeNameCmp(NoxMsg* msg, char* pos, const char* name, uint32_t nameLength);

// --- buffer validation (tline/TlineNoxMsg.cpp) ---
// Checks a Tline record with the message's Tline dictionary; reports
// "Tline: Unable to get Tline dictionary." and refuses (15) when it has none.
NoxErr ValidateTlineRecord(NoxMsg* msg, char* buffer, uint32_t size, NoxMsg_validate_level level,
                           ValidateReporter* reporter, ValidateDetail* detail);
}  // namespace NoxMsgP

// Element codecs of ARRAY values: 0, or 1 on failure (element size 0, an
// element type or size that has no encoding).
int PackArray(char* dest, const NoxMsg_oneval& value, const NoxMsg_oneval& hint);
int UnPackArray(const char* packed, NoxMsg_oneval& value, const NoxMsg_oneval& hint);

// 0 when the two NUL-terminated texts are equal, 1 otherwise.
int NoxStrCmp(const char* a, const char* b);
// Copies `length` bytes (short ones byte by byte).
void Nox_MemCopy(void* dst, const void* src, uint32_t length);

// Capture and edit support (NoxMsgCapture.cpp).
void htoncv(void* cv);
void ntohcv(void* cv);
int fl_Size(Fragment* list, int count);
void fl_Gather(Fragment* list, int count, char* dest);
const char* GetCiErrMsg(int code);

// Host-order accessors of the converter: 0 done, 1 size not supported.
int Ordered_GetInt(const char* p, uint32_t size, int64_t& v);
int Ordered_GetUInt(const char* p, uint32_t size, uint64_t& v);
int Ordered_GetReal(const char* p, uint32_t size, double& v);
int Ordered_GetIpData(const char* p, uint32_t size, uint32_t& v);
int Ordered_SetInt(char* p, uint32_t size, int64_t v);
int Ordered_SetUInt(char* p, uint32_t size, uint64_t v);
int Ordered_SetReal(char* p, uint32_t size, double v);
int Ordered_SetIpData(char* p, uint32_t size, uint32_t v);

// Printing context handed through the field walk.
struct NoxMsg_print {
  FILE* file = nullptr;  // null when printing into a buffer
  char* out = nullptr;
  uint32_t out_size = 0;
  uint32_t out_left = 0;  // bytes still free, the terminating NUL's byte included
  uint32_t one_per_line = 0;
  const char* name_format = nullptr;
  uint32_t show_opaque = 0;
  const char* type_format = nullptr;
  const char* hint_format = nullptr;
  uint32_t size_hint = 0;
};
// Per-field print callback for NoxMsg::Apply; returns 0.
int32_t PrintOne(NoxMsg* msg, NoxField* field, void* context);
void PrintData(NoxMsg_print* context, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Adds each field's form_tag to printed output when non-zero.
extern uint32_t NoxMsg_print_kform_size;

// The cursor's hot-path helpers and the big-endian readers every decode
// uses, inline so that a field decode makes no call for them.
inline void NoxField::init() {
  error = NoxErr(NOX_ERR_CLASS_MSG, 0);
  magic = NOXFIELD_MAGIC;
  version = 1;
  names_only = link_nested = nested_view = 0;
  dict_fid = tline_fid = 0;
  msg = nullptr;
  position = next = nullptr;
  enum_index = form_tag = 0;
  limit_ = nullptr;
}

// Releases only when the field owns something (a cursor walking a message
// usually owns nothing).
inline void NoxField::ReUse() {
  if (value.owned || hint.owned || work != work_inline) CleanUp();
  init();
  name = nullptr;
  name_length = 0;
  value = NoxMsg_oneval();
  hint = NoxMsg_oneval();
}

inline NoxErr NoxField::setError(int code) {
  error = NoxErr(NOX_ERR_CLASS_MSG, code);
  return error;
}

namespace NoxMsgP {
// Formats whose fields are laid out as native fields.
inline bool IsNativeLayout(uint32_t format) {
  return format == NOXMSG_FMT_NATIVE || format == NOXMSG_FMT_NATIVE_BUS ||
         format == NOXMSG_FMT_ANSI_PAGE;
}
}  // namespace NoxMsgP

// One cursor step onto the native field at `pos` (pos < msg->end). The kinds
// a market-data update is made of are decoded here in one pass: a STRING or
// OPAQUE, or a number of a size its type has, with a 1-byte size, no hint
// and maybe an identifier, into a cursor that owns nothing and decodes
// values. Every other field, and every field that does not fit or is
// malformed, goes through unpackAt, which decodes or refuses it from the
// start: so this step leaves the cursor exactly as unpackAt would.
inline NoxErr NoxField::stepNative(NoxMsg* m, char* pos) {
  const char* limit = m->end;
  if ((names_only | value.owned | hint.owned) != 0 || work != work_inline)
    return unpackAt(m, pos, limit);
  const auto* b = reinterpret_cast<const unsigned char*>(pos);
  const uint64_t left = static_cast<uint64_t>(limit - pos);
  // Name length byte, name with its NUL, type byte, size byte. b[n] is the
  // name's NUL, or the length byte itself (0) when there is no name.
  const uint32_t n = b[0];
  if (left < 3u + n || b[n] != 0) return unpackAt(m, pos, limit);
  const unsigned char* p = b + 1 + n;
  const uint8_t tb = p[0];
  const uint32_t size = p[1];
  p += 2;
  const uint64_t rest = left - 3u - n;
  if ((tb & (NOXMSG_FLAG_LONG_SIZE | NOXMSG_FLAG_HINT)) != 0 || rest < size)
    return unpackAt(m, pos, limit);
  const auto type = static_cast<NoxMsg_type>(tb & NOXMSG_TYPE_MASK);
  uint64_t v;
  switch (type) {
    case NOXMSG_STRING:
    case NOXMSG_OPAQUE:
      v = reinterpret_cast<uintptr_t>(p);
      break;
    case NOXMSG_BOOLEAN:
    case NOXMSG_INT:
    case NOXMSG_UINT:
    case NOXMSG_REAL:
      // Held host-order in the low bytes of the slot, the rest zero.
      if (size == 4) {
        v = qmx::support::loadBe32(p);
      } else if (size == 8) {
        v = qmx::support::loadBe64(p);
      } else if (type != NOXMSG_REAL && size == 1) {
        v = p[0];
      } else if (type != NOXMSG_REAL && size == 2) {
        v = qmx::support::loadBe16(p);
      } else {
        return unpackAt(m, pos, limit);
      }
      break;
    default:
      return unpackAt(m, pos, limit);
  }
  int32_t fid = 0;
  const unsigned char* after = p + size;
  if (tb & NOXMSG_FLAG_FID) {
    if (rest - size < 4) return unpackAt(m, pos, limit);
    fid = static_cast<int32_t>(qmx::support::loadBe32(after));
    after += 4;
  }
  // Members a step resets that are usually set already (a load is cheaper
  // than a store on this path).
  const uint32_t changed =
      (magic ^ NOXFIELD_MAGIC) | (version ^ 1u) | static_cast<uint32_t>(enum_index | form_tag);
  if (changed != 0 || msg != m || limit_ != limit) {
    magic = NOXFIELD_MAGIC;
    version = 1;
    msg = m;
    limit_ = limit;
    enum_index = form_tag = 0;
  }
  dict_fid = tline_fid = fid;
  position = pos;
  next = pos + (after - b);
  name = n != 0 ? pos + 1 : nullptr;
  name_length = n;
  value = NoxMsg_oneval();
  value.type = type;
  value.size = size;
  value.data = reinterpret_cast<const char*>(p);
  value.val.u64 = v;
  hint = NoxMsg_oneval();
  return setError(0);
}

inline NoxErr NoxField::Next() {
  NoxMsg* m = msg;
  if (!m || !next || next >= m->end) return setError(11);
  if (m->view) return nextInView();
  if (NoxMsgP::IsNativeLayout(m->format)) return stepNative(m, next);
  return unpackAt(m, next, m->end);
}

inline NoxErr NoxMsg::setError(int code) {
  error = NoxErr(NOX_ERR_CLASS_MSG, code);
  return error;
}

inline char* NoxMsg::First() {
  if (!start) return nullptr;
  char* p;
  if (format == NOXMSG_FMT_NATIVE || format == NOXMSG_FMT_ANSI_PAGE) {
    p = wire_image ? start + NOXMSG_HEADER_SIZE : start;
  } else {
    p = firstByWalker();
  }
  if (!p || p >= end) return nullptr;
  return p;
}

// Every access reads byte by byte, so any alignment is safe.
inline uint16_t NoxMsg::GetU16(const char* p) { return qmx::support::loadBe16(p); }
inline uint32_t NoxMsg::GetU32(const char* p) { return qmx::support::loadBe32(p); }
inline int32_t NoxMsg::GetI32(const char* p) { return static_cast<int32_t>(GetU32(p)); }
inline uint64_t NoxMsg::GetU64(const char* p) { return qmx::support::loadBe64(p); }

}  // namespace nox
}  // namespace qmx
