// The message container's walkers of received VOdad and KForm records: each
// entry becomes a NoxField with the name, type and size the message's LUME
// dictionary gives. Positions are pointers into the message's buffer; the
// record ends at the message's `end`.
#pragma once

#include <cstdint>

#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/msg/NoxMsg.h"

namespace qmx {
namespace nox {

namespace NoxMsgP {

// VOdad: the first entry (record + 8; the end for an empty record), the entry
// after `entry` (null when it does not decode), one entry into `field` (may
// be null) with the following position in `next`.
char* FirstLumeField(NoxMsg* msg, char* record);
char* NextLumeField(NoxMsg* msg, char* entry);
int LumeFieldDecode(NoxMsg* msg, NoxField* field, char* entry, char*& next);
// 0 when the dictionary name of the entry's identifier is `name`, 1 when it
// differs, -1 when the identifier is not in the dictionary.
int LumeNameCmp(unsigned char* entry, const char* name, uint32_t unused, NoxDataDict* dict);

// KForm counterparts; the name comparison is the same.
char* FirstKFormField(NoxMsg* msg, char* record);
char* NextKFormField(NoxMsg* msg, char* entry);
int KFormFieldDecode(NoxMsg* msg, NoxField* field, char* entry, char*& next);
int KFormNameCmp(unsigned char* entry, const char* name, uint32_t unused, NoxDataDict* dict);

// Name comparisons in the walker table's form, with the message's dictionary.
int LumeNameCmpMsg(NoxMsg* msg, char* pos, const char* name, uint32_t nameLength);
int KFormNameCmpMsg(NoxMsg* msg, char* pos, const char* name, uint32_t nameLength);

// The message's LUME dictionary handle (the process-wide one unless a handle
// is attached).
NoxDataDict* MsgDataDict(NoxMsg* msg);

}  // namespace NoxMsgP

}  // namespace nox
}  // namespace qmx
