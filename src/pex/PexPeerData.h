// Decoders of the blocks a peer sends inside the data of a message:
// access conditions of permission data, criteria information blocks,
// criteria item names and source tables. Every count the peer announces is
// checked against the bytes that came; nothing is read past the data.
#pragma once

#include <stdint.h>

#include "pex/PexEvents.h"
#include "pex/cpex/PexWire.h"

// Access conditions: `number_of_items` entries of a terminated service
// name, an operator character, a 2-byte value count and 4-byte values.
// true with *acs and *values (free both) holding *count entries, or false
// when the data does not hold what the count says (nothing allocated) or
// memory is short.
bool pex_parse_acs(const PEXMsg* m, PEX_AC_ENTRY** acs, uint32_t** values, int* count);

// Criteria item names: `number_of_items` names of a length byte and the
// name. The names are copied and terminated in *store. true, or false as
// above.
bool pex_parse_criteria_items(const PEXMsg* m, const char*** items, char** store, int* count);

// Criteria information: `number_of_items` blocks of a 2-byte length of the
// rest, a 2-byte code, a 4-byte value and, beyond 6, the text. 0 with
// *blocks and *texts (free both), -1 when the data does not hold them, -3
// when memory is short.
int pex_parse_criteria_info(const PEXMsg* m, PEX_CRITERIA_INFO_BLOCK** blocks, char** texts,
                            int* count);

// Source table: a count byte, then per service a name length byte, the
// name, a format byte and a status byte. Calls `entry` for each (a false
// result stops the walk). 0 when the table was walked or stopped;
// PEX_TABLE_NAME_TOO_LONG for a name above 24 characters; otherwise the
// (1-based) number of the first entry that runs past the data.
enum { PEX_TABLE_NAME_TOO_LONG = -2 };
int pex_walk_source_table(const uint8_t* data, int length,
                          bool (*entry)(void* closure, const char* name, uint8_t format,
                                        uint8_t status),
                          void* closure);
