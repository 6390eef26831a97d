// Bus (Qz) messages walked in place: the bounded field reader and the walker
// operations of the plain bus message and the two forms it carries, and the
// bus channel the LUME subscription code sends through.
//
// The field reader takes the position of a field and the end of the bytes
// that belong to the record, checks each length against what remains before
// it reads, and refuses (returns false) a field that does not fit. A field
// that is accepted always occupies at least one byte, so a walk that steps
// from field to field always makes progress and never leaves [pos, end].
#pragma once

#include <cstddef>
#include <cstdint>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/msg/NoxRaw.h"

namespace qmx {
namespace nox {

namespace noxraw {

// ---- bus (Qz) messages ------------------------------------------------------

// One bus message field as it lies in the buffer.
struct QzField {
  const unsigned char* name;  // the NUL-terminated name, null without one
  uint32_t nameLength;        // name bytes including the NUL; 0 without a name
  uint8_t busType;
  const unsigned char* data;  // first data byte
  uint32_t size;              // data bytes
  const unsigned char* next;  // the byte after the data
};

// Reads the field at `pos`. Refuses a field whose name runs past `end` or
// lacks its NUL, whose size mark or long size is cut off, whose long size is
// smaller than its own length bytes, or whose data runs past `end`.
bool readQzField(const unsigned char* pos, const unsigned char* end, QzField* out);

}  // namespace noxraw

namespace NoxMsgP {

// Bus (Qz) messages and the two forms carried in them. The first field lies
// 8 bytes after the buffer's start; for NOXMSG_FMT_VODAD_BUS the LUME form
// starts at the data of that first field when it is opaque, for
// NOXMSG_FMT_NATIVE_BUS the native fields start 9 bytes after it (past the
// carried native header). Every read is bounded by msg->end.
char* FirstQzField(NoxMsg* msg, char* buffer);
char* NextQzField(NoxMsg* msg, char* pos);
// 0, or 1 for a field that does not fit the message or a number of a size
// its type does not allow (next is then null).
int QzFieldDecode(NoxMsg* msg, NoxField* field, char* pos, char*& next);
// 0 when the field has the name (nameLength counts the NUL), else non-zero.
int QzNameCmp(NoxMsg* msg, char* pos, const char* name, uint32_t nameLength);

}  // namespace NoxMsgP

// The bus channel object through which the LUME subscription code sends its
// requests: the channel stores itself when it is created and null when it is
// destroyed; both the subscribe side and the publish side use it.
class NoxChannels;
void LUME_SetDefaultChannel(NoxChannels* channel);
NoxChannels* LUME_GetSubscribeChannel();
NoxChannels* LUME_GetPublishChannel();

}  // namespace nox
}  // namespace qmx
