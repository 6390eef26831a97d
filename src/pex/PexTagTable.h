// 32-bit tags for caller pointers that travel to a peer and come back.
//
// The source/sink protocol carries a client's item and insert tags in 32-bit
// fields, and the server echoes them. A tag is therefore never the pointer
// itself: it names a slot of this table together with the slot's generation,
// so a tag that is stale (its slot was released, perhaps reused) or forged
// by a peer is refused and nothing is dereferenced.
//
//   tag = generation (12 bits, never 0) << 20 | slot (20 bits)
//
// Tag 0 is never handed out. Runs under the library's process lock.
#pragma once

#include <stdint.h>

enum { PEX_TAG_SLOT_BITS = 20, PEX_TAG_MAX_SLOTS = 1 << PEX_TAG_SLOT_BITS };

// A new tag for `object` (not null); 0 when the table is full or memory is
// short.
uint32_t pex_tag_register(void* object);
// The object of a live tag, or null for 0, a stale or a forged tag.
void* pex_tag_lookup(uint32_t tag);
// Releases a live tag; 0, or -1 when the tag is not live.
int pex_tag_release(uint32_t tag);
// Live tags (for tests and statistics).
int pex_tag_count();
