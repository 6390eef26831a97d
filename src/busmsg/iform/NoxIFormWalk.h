// The walker operations of IForm records held in a NoxMsg.
#pragma once

#include <cstdint>

#include "busmsg/msg/NoxMsg.h"

namespace qmx {
namespace nox {

namespace NoxMsgP {

// IForm records behind their 4-byte format magic; they need the published
// IForm dictionary. DecodeIFormMessage recognises a record of given_length
// bytes (NoxMsg_error); the walk ends after the record's last field.
int DecodeIFormMessage(NoxMsg* msg, char* buffer);
char* FirstIFormField(NoxMsg* msg, char* start);
char* NextIFormField(NoxMsg* msg, char* pos);
// 0; 1 for a field that does not decode, a missing dictionary or a compact
// FID without a name; 6 when memory for a text runs out.
int IFormFieldDecode(NoxMsg* msg, NoxField* field, char* pos, char*& next);
int IFormNameCmp(NoxMsg* msg, char* pos, const char* name, uint32_t nameLength);

}  // namespace NoxMsgP

}  // namespace nox
}  // namespace qmx
