// Format recognition of received buffers, the per-format walker table, the
// native layout's walker operations, and the page geometry with the
// container's ANSI page entry points.
#include "busmsg/decode/NoxDecode.h"

#include <cstdlib>
#include <cstring>

#include "busbase/NoxBusFormat.h"
#include "busmsg/ansi/AnsiPage.h"
#include "busmsg/lume/LumeWalk.h"
#include "busmsg/tline/TlineWalk.h"

namespace {

uint32_t be32(const char* p) { return noxraw::getBe32(reinterpret_cast<const unsigned char*>(p)); }
uint16_t be16(const char* p) { return noxraw::getBe16(reinterpret_cast<const unsigned char*>(p)); }

// Magic numbers of the received formats.
constexpr uint32_t kVodadMagic = NOXMSG_FMT_VODAD;
constexpr uint32_t kIFormMagic = NOXMSG_FMT_IFORM;
constexpr uint16_t kKFormMagic = NOXMSG_FMT_KFORM;
constexpr uint8_t kTlineFirstByte = 0x1C;  // FS
constexpr uint32_t kVodadHeaderSize = 8;
constexpr char kNativeBusName[] = "_NOXMSG";  // compared with its NUL: 8 bytes
constexpr char kVodadBusName[] = "_VODAD";    // compared with its NUL: 7 bytes
constexpr uint32_t kBusNameOffset = 9;        // first field's name in a bus message

// The Tline recogniser: accepts a buffer that starts with FS and sets the
// message and `end`, or refuses it (non-zero) so the other formats are tried.
int (*const kTlineRecognise)(NoxMsg*, char*, char*&) = NoxMsgP::TlineWalkRecognise;

// True when `n` bytes may be read: always when the length is unknown (the
// caller vouches for the buffer), else when they lie within it.
bool readable(const NoxMsg* msg, uint32_t n) {
  return msg->given_length == 0 || msg->given_length >= n;
}

// Bytes a received record claims must lie within a known length.
bool withinGiven(const NoxMsg* msg, uint64_t total) {
  return msg->given_length == 0 || total <= msg->given_length;
}

void setStatic(NoxMsg* msg, uint32_t format, uint32_t capacity, char* end) {
  msg->format = format;
  msg->memory = NOXMSG_STATIC;
  msg->capacity = capacity;
  msg->end = end;
  msg->read_version = msg->version = 1;
}

int recogniseBus(NoxMsg* msg, char* buffer, char*& end) {
  const uint32_t total = be32(buffer);
  if (total < NOX_BUS_HEADER_SIZE || !withinGiven(msg, total)) return NoxMsg_NotNoxMsg;
  uint32_t format = NOXMSG_FMT_QZ;
  // The variant names are compared only within the message's bytes.
  if (total >= kBusNameOffset + sizeof kNativeBusName &&
      std::memcmp(buffer + kBusNameOffset, kNativeBusName, sizeof kNativeBusName) == 0)
    format = NOXMSG_FMT_NATIVE_BUS;
  else if (total >= kBusNameOffset + sizeof kVodadBusName &&
           std::memcmp(buffer + kBusNameOffset, kVodadBusName, sizeof kVodadBusName) == 0)
    format = NOXMSG_FMT_VODAD_BUS;
  end = buffer + total;
  setStatic(msg, format, total - NOX_BUS_HEADER_SIZE, end);
  return NoxMsg_OK;
}

int recogniseXRep(NoxMsg* msg, char* buffer, char*& end) {
  const uint32_t total = be32(buffer + 12);
  if (total < noxraw::kXRepHeaderSize || !withinGiven(msg, total)) return NoxMsg_NotNoxMsg;
  end = buffer + total;
  setStatic(msg, NOXMSG_FMT_XREP, total - noxraw::kXRepHeaderSize, end);
  msg->read_version = msg->version = be32(buffer + 4) == 0 ? 2 : 1;
  return NoxMsg_OK;
}

}  // namespace

int NoxMsgP::DecodeMsgType(NoxMsg* msg, char* buffer, char*& end, NoxMsg_type formatArg) {
  if (msg == nullptr || buffer == nullptr) return NoxMsg_BadArgument;
  const uint32_t given = msg->given_length;

  if (readable(msg, 1) && static_cast<uint8_t>(buffer[0]) == kTlineFirstByte &&
      kTlineRecognise(msg, buffer, end) == 0)
    return NoxMsg_OK;

  if (formatArg == NOXMSG_TYPE_ANSI) {
    end = buffer + given;
    setStatic(msg, NOXMSG_FMT_ANSI_PAGE, given, end);
    msg->given_length = 0;
    return NoxMsg_OK;
  }

  if (readable(msg, NOXMSG_HEADER_SIZE) && be32(buffer) == NOXMSG_MAGIC) {
    const uint8_t version = static_cast<uint8_t>(buffer[4]);
    if (version > 2) return NoxMsg_BadVersion;
    const uint32_t body = be32(buffer + 5);
    if (!withinGiven(msg, uint64_t{NOXMSG_HEADER_SIZE} + body)) return NoxMsg_NotNoxMsg;
    msg->format = NOXMSG_FMT_NATIVE;
    msg->read_version = msg->version = version;
    msg->capacity = body;
    msg->end = end = buffer + NOXMSG_HEADER_SIZE + body;
    return NoxMsg_OK;
  }

  if (readable(msg, kVodadHeaderSize) && be32(buffer) == kVodadMagic) {
    const uint32_t length = be32(buffer + 4);
    if (!withinGiven(msg, uint64_t{kVodadHeaderSize} + length)) return NoxMsg_NotNoxMsg;
    end = buffer + kVodadHeaderSize + length;
    setStatic(msg, NOXMSG_FMT_VODAD, length, end);
    return NoxMsg_OK;
  }

  if (readable(msg, 2) && be16(buffer) == kKFormMagic) {
    if (given == 0) return NoxMsg_NotNoxMsg;  // a KForm carries no length of its own
    end = buffer + given;
    setStatic(msg, NOXMSG_FMT_KFORM, given, end);
    msg->given_length = 0;
    return NoxMsg_OK;
  }

  if (readable(msg, NOX_BUS_HEADER_SIZE) && be32(buffer + 4) == NOX_BUS_MAGIC)
    return recogniseBus(msg, buffer, end);

  if (readable(msg, 16) && be16(buffer + 2) == noxraw::kXRepMark)
    return recogniseXRep(msg, buffer, end);

  if (readable(msg, 4) && be32(buffer) == kIFormMagic) {
    const int rc = DecodeIFormMessage(msg, buffer);
    if (rc == NoxMsg_OK) end = msg->end;
    return rc;
  }
  return NoxMsg_NotNoxMsg;
}

// ---- native layout ------------------------------------------------------------

char* NoxMsgP::NextNoxField(NoxMsg* msg, char* pos) {
  if (msg == nullptr || pos == nullptr || msg->end == nullptr || pos >= msg->end) return nullptr;
  const char* end = msg->end;
  auto left = [end](const char* p) { return static_cast<uint64_t>(end - p); };
  // Name length byte and name, then the type byte.
  const uint32_t nameLength = static_cast<uint8_t>(pos[0]);
  if (left(pos) < 2u + nameLength) return nullptr;
  char* p = pos + 1 + nameLength;
  const uint8_t tb = static_cast<uint8_t>(*p);
  // Value size and value.
  const uint32_t sizeBytes = (tb & NOXMSG_FLAG_LONG_SIZE) ? 4 : 1;
  if (left(p) < 1u + sizeBytes) return nullptr;
  const uint32_t size = sizeBytes == 4 ? be32(p + 1) : static_cast<uint8_t>(p[1]);
  p += 1 + sizeBytes;
  if (left(p) < size) return nullptr;
  p += size;
  // The hint: ARRAY and PARTIAL hints carry no value bytes.
  if (tb & NOXMSG_FLAG_HINT) {
    if (left(p) < 1) return nullptr;
    const uint8_t hb = static_cast<uint8_t>(*p);
    const uint32_t hintSizeBytes = (hb & NOXMSG_FLAG_LONG_SIZE) ? 4 : 1;
    if (left(p) < 1u + hintSizeBytes) return nullptr;
    const uint32_t hintSize = hintSizeBytes == 4 ? be32(p + 1) : static_cast<uint8_t>(p[1]);
    p += 1 + hintSizeBytes;
    const uint8_t type = tb & NOXMSG_TYPE_MASK;
    if (type != NOXMSG_ARRAY && type != NOXMSG_PARTIAL) {
      if (left(p) < hintSize) return nullptr;
      p += hintSize;
    }
  }
  if (tb & NOXMSG_FLAG_FID) {
    if (left(p) < 4) return nullptr;
    p += 4;
  }
  return p;
}

int NoxMsgP::NativeFieldDecode(NoxMsg* msg, NoxField* field, char* pos, char*& next) {
  if (field == nullptr) {
    next = NextNoxField(msg, pos);
    return next != nullptr ? NoxMsg_OK : NoxMsg_BadArgument;
  }
  const NoxErr rc = field->UnPack(msg, pos);
  next = rc.ok() ? field->next : nullptr;
  return rc.errCode;
}

int NoxMsgP::NativeNameCmp(NoxMsg* msg, char* pos, const char* name, uint32_t nameLength) {
  if (msg == nullptr || pos == nullptr || name == nullptr || pos >= msg->end) return -1;
  const uint32_t stored = static_cast<uint8_t>(pos[0]);
  if (stored != nameLength || stored == 0) return -1;
  // The stored name must fit the message and end with its NUL.
  if (static_cast<uint64_t>(msg->end - pos) < 1u + stored || pos[stored] != '\0') return -1;
  return NoxStrCmp(pos + 1, name);
}

// ---- the walker table -----------------------------------------------------------

namespace {

char* firstNative(NoxMsg* msg, char* start) {
  return msg->wire_image ? start + NOXMSG_HEADER_SIZE : start;
}

int neverEqual(NoxMsg*, char*, const char*, uint32_t) { return -1; }

struct WalkerRow {
  uint32_t format;
  NoxMsgWalker ops;
};

// One row per format. A row whose operations are all null stands for a
// format whose walker is not linked in: such messages show no fields.
const WalkerRow kWalkers[] = {
    {NOXMSG_FMT_NATIVE,
     {firstNative, NoxMsgP::NextNoxField, NoxMsgP::NativeFieldDecode, NoxMsgP::NativeNameCmp}},
    {NOXMSG_FMT_NATIVE_BUS,
     {NoxMsgP::FirstQzField, NoxMsgP::NextNoxField, NoxMsgP::NativeFieldDecode,
      NoxMsgP::NativeNameCmp}},
    {NOXMSG_FMT_ANSI_PAGE,
     {firstNative, NoxMsgP::NextNoxField, NoxMsgP::NativeFieldDecode, neverEqual}},
    {NOXMSG_FMT_VODAD_BUS,
     {NoxMsgP::FirstQzField, NoxMsgP::NextLumeField, NoxMsgP::LumeFieldDecode, NoxMsgP::LumeNameCmpMsg}},
    {NOXMSG_FMT_VODAD,
     {NoxMsgP::FirstLumeField, NoxMsgP::NextLumeField, NoxMsgP::LumeFieldDecode, NoxMsgP::LumeNameCmpMsg}},
    {NOXMSG_FMT_KFORM,
     {NoxMsgP::FirstKFormField, NoxMsgP::NextKFormField, NoxMsgP::KFormFieldDecode, NoxMsgP::KFormNameCmpMsg}},
    {NOXMSG_FMT_TLINE,
     {NoxMsgP::TlineWalkFirst, NoxMsgP::TlineWalkNext, NoxMsgP::TlineWalkDecode,
      NoxMsgP::TlineWalkNameCmp}},
    {NOXMSG_FMT_IFORM,
     {NoxMsgP::FirstIFormField, NoxMsgP::NextIFormField, NoxMsgP::IFormFieldDecode,
      NoxMsgP::IFormNameCmp}},
    {NOXMSG_FMT_QZ,
     {NoxMsgP::FirstQzField, NoxMsgP::NextQzField, NoxMsgP::QzFieldDecode, NoxMsgP::QzNameCmp}},
    {NOXMSG_FMT_XREP,
     {NoxMsgP::FirstXRepField, NoxMsgP::NextXRepField, NoxMsgP::XRepFieldDecode,
      NoxMsgP::XRepNameCmp}},
};

}  // namespace

const NoxMsgWalker* NoxMsgP::Walker(uint32_t format) {
  for (const WalkerRow& row : kWalkers) {
    if (row.format != format) continue;
    const NoxMsgWalker& w = row.ops;
    if (!w.first && !w.next && !w.decode && !w.nameCmp) return nullptr;
    return &w;
  }
  return nullptr;
}

// ---- page geometry and the ANSI page entry points -------------------------------

namespace {

constexpr int kDefaultPageRows = 32;
constexpr int kDefaultPageCols = 80;
constexpr int kCharBytes = 8;
constexpr int16_t kUpdateListRoom = 256;
constexpr uint32_t kEncodeInitialSize = 3072;
constexpr uint32_t kEncodeGrowth = 1024;
constexpr uint32_t kEncodeMinimum = 74;  // smallest output the encoder writes into
constexpr uint8_t kAsciiSet = 0x42;      // 'B'

int pageRows = kDefaultPageRows;
int pageCols = kDefaultPageCols;
uint32_t charTypSize = kDefaultPageRows * kDefaultPageCols * kCharBytes;

void configureCodec() {
  qa_set_columns(static_cast<int16_t>(pageCols));
  qa_set_rows(static_cast<int16_t>(pageRows));
  qa_set_end_of_row(static_cast<int16_t>(pageCols + 1));
  qa_set_scroll_bot(static_cast<int16_t>(pageRows - 1));
}

}  // namespace

void setPageRows(int rows) { pageRows = rows; }
void setPageCols(int cols) { pageCols = cols; }
int getPageRows() { return pageRows; }
int getPageCols() { return pageCols; }
void setCharTypSize() { charTypSize = static_cast<uint32_t>(pageRows * pageCols * kCharBytes); }
uint32_t getCharTypSize() { return charTypSize; }

NoxMsg_error NoxMsgP::DecodeANSIPage(NoxMsg* msg, page_type* page) {
  if (msg == nullptr || page == nullptr) return NoxMsg_BadArgument;
  // The current state as a terminal reset leaves it; cells and the saved
  // state are kept.
  page->row = page->col = 1;
  page->attr = page->attr2 = 0;
  page->colour = page->colour2 = QA_COLOUR_DEFAULT;
  page->shift = 0;
  page->g0 = page->g1 = kAsciiSet;
  page->top = 1;
  page->bottom = static_cast<int16_t>(pageRows - 1);

  qa_update entries[kUpdateListRoom];
  qa_update_list list;
  qa_list_init(&list, entries, kUpdateListRoom);
  configureCodec();

  const char* p = msg->start;
  uint32_t left = msg->start ? msg->capacity : 0;
  while (left > 0) {
    const int chunk = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    const int used = qa_decode(page, p, chunk, &list);
    if (used <= 0) return NoxMsg_NotFound;  // no progress
    p += used;
    left -= static_cast<uint32_t>(used);
  }
  return NoxMsg_OK;
}

NoxMsg_error NoxMsgP::EncodeANSIPage(NoxMsg* msg, page_type* page) {
  if (msg == nullptr || page == nullptr) return NoxMsg_BadArgument;
  configureCodec();

  if (msg->start == nullptr) {
    char* block = static_cast<char*>(Malloc(kEncodeInitialSize));
    if (block == nullptr) return NoxMsg_NoMemory;
    msg->start = msg->end = block;
    msg->capacity = kEncodeInitialSize;
    msg->wire_image = 1;
  }

  qa_update entries[kUpdateListRoom];
  qa_update_list list;
  const int rows = pageRows < kUpdateListRoom ? pageRows : kUpdateListRoom;
  for (;;) {
    // A list naming every row of the page, encoded from its first entry.
    qa_list_init(&list, entries, kUpdateListRoom);
    list.last = static_cast<int16_t>(rows - 1);
    for (int r = 1; r <= rows; ++r)
      entries[r - 1] = {static_cast<int16_t>(r), 1, static_cast<int16_t>(pageCols + 1)};
    page->resume_entry = -1;

    int length = 0;
    const int rc = qa_encode(page, msg->start, msg->capacity, &length, 0, &list);
    if (rc == 0) {
      msg->end = msg->start + length;
      return NoxMsg_OK;
    }
    // Refused for a reason other than room: the geometry or the page.
    if (rc < 0 && msg->capacity >= kEncodeMinimum) return NoxMsg_BadArgument;

    // Too small: start again in a buffer 1024 bytes larger.
    const uint32_t grown = msg->capacity + kEncodeGrowth;
    if (grown < msg->capacity) return NoxMsg_NoMemory;
    char* block;
    if (msg->start != msg->caller_buffer) {
      block = static_cast<char*>(Realloc(msg->start, grown));
    } else {
      block = static_cast<char*>(Malloc(grown));  // the caller's buffer is left alone
    }
    if (block == nullptr) return NoxMsg_NoMemory;
    msg->start = msg->end = block;
    msg->capacity = grown;
  }
}
