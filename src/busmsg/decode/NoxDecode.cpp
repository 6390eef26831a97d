// Format recognition of received buffers and the per-format walker table.
// The message core declares both (NoxMsg.h) and reaches every format only
// through them; this file is the one place that knows all the formats.
#include <cstdlib>
#include <cstring>

#include "busbase/NoxBusFormat.h"
#include "busmsg/iform/NoxIFormWalk.h"
#include "busmsg/lume/LumeWalk.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/msg/NoxRaw.h"
#include "busmsg/qz/NoxQzWalk.h"
#include "busmsg/tline/TlineWalk.h"
#include "busmsg/xrep/NoxXRepWalk.h"

namespace qmx {
namespace nox {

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

}  // namespace nox
}  // namespace qmx
