// The native layout's walker operations: the bounded next-field step, the
// decode and the name comparison of the walker table.
#include <cstdint>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/msg/NoxRaw.h"

namespace qmx {
namespace nox {

namespace {

uint32_t be32(const char* p) { return noxraw::getBe32(reinterpret_cast<const unsigned char*>(p)); }

// Reads the type byte at `p` and the 1- or 4-byte size after it (as the
// byte's long-size flag says), and steps `p` past them; false when they do
// not fit before `end`.
bool readTypeAndSize(char*& p, const char* end, uint8_t& typeByte, uint32_t& size) {
  if (static_cast<uint64_t>(end - p) < 1) return false;
  typeByte = static_cast<uint8_t>(*p);
  const uint32_t sizeBytes = (typeByte & NOXMSG_FLAG_LONG_SIZE) ? 4 : 1;
  if (static_cast<uint64_t>(end - p) < 1u + sizeBytes) return false;
  size = sizeBytes == 4 ? be32(p + 1) : static_cast<uint8_t>(p[1]);
  p += 1 + sizeBytes;
  return true;
}

}  // namespace

char* NoxMsgP::NextNoxField(NoxMsg* msg, char* pos) {
  if (msg == nullptr || pos == nullptr || msg->end == nullptr || pos >= msg->end) return nullptr;
  const char* end = msg->end;
  auto left = [end](const char* p) { return static_cast<uint64_t>(end - p); };
  // Name length byte and name, then the type byte.
  const uint32_t nameLength = static_cast<uint8_t>(pos[0]);
  if (left(pos) < 2u + nameLength) return nullptr;
  char* p = pos + 1 + nameLength;
  // Value size and value.
  uint8_t tb = 0;
  uint32_t size = 0;
  if (!readTypeAndSize(p, end, tb, size)) return nullptr;
  if (left(p) < size) return nullptr;
  p += size;
  // The hint: ARRAY and PARTIAL hints carry no value bytes.
  if (tb & NOXMSG_FLAG_HINT) {
    uint8_t hb = 0;
    uint32_t hintSize = 0;
    if (!readTypeAndSize(p, end, hb, hintSize)) return nullptr;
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

}  // namespace nox
}  // namespace qmx
