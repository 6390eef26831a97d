/*
 * Maps tags to pointers through one growable array of slots. Registering pops a slot off a free
 * list, growing the array when the list is empty; lookup and release share one liveness check. The
 * list links by index, so it survives realloc moving the array.
 */
#include "pex/PexTagTable.h"

#include <stdlib.h>

namespace {

struct Slot {
  void* object;
  uint16_t generation;  // of the tag handed out last (or to come)
  int32_t next_free;    // -1 ends the free list
};

Slot* g_slots = nullptr;
int32_t g_capacity = 0;
int32_t g_free = -1;
int32_t g_live = 0;

const uint32_t kGenerationMask = (1u << (32 - PEX_TAG_SLOT_BITS)) - 1;

bool grow() {
  int32_t cap = g_capacity == 0 ? 256 : g_capacity * 2;
  if (cap > PEX_TAG_MAX_SLOTS) cap = PEX_TAG_MAX_SLOTS;
  // At the maximum, the clamp leaves cap equal to g_capacity, so a full table fails here.
  if (cap <= g_capacity) return false;
  Slot* s = static_cast<Slot*>(realloc(g_slots, sizeof(Slot) * cap));
  if (s == nullptr) return false;
  g_slots = s;
  // New slots go on the free list in index order.
  for (int32_t i = cap - 1; i >= g_capacity; --i) {
    g_slots[i].object = nullptr;
    g_slots[i].generation = 1;
    g_slots[i].next_free = g_free;
    g_free = i;
  }
  // Set last, because the loop needs the old capacity as its lower bound.
  g_capacity = cap;
  return true;
}

// The returned pointer holds only until the next grow().
Slot* live_slot(uint32_t tag) {
  uint32_t index = tag & (PEX_TAG_MAX_SLOTS - 1);
  uint32_t gen = tag >> PEX_TAG_SLOT_BITS;
  if (gen == 0 || static_cast<int32_t>(index) >= g_capacity) return nullptr;
  Slot* s = &g_slots[index];
  if (s->object == nullptr || s->generation != gen) return nullptr;
  return s;
}

}  // namespace

uint32_t pex_tag_register(void* object) {
  if (object == nullptr) return 0;
  if (g_free < 0 && !grow()) return 0;
  int32_t i = g_free;
  Slot* s = &g_slots[i];
  g_free = s->next_free;
  s->object = object;
  s->next_free = -1;
  ++g_live;
  // Slot 5 at generation 1 gives 0x00100005.
  return (static_cast<uint32_t>(s->generation) << PEX_TAG_SLOT_BITS) | static_cast<uint32_t>(i);
}

void* pex_tag_lookup(uint32_t tag) {
  Slot* s = live_slot(tag);
  return s != nullptr ? s->object : nullptr;
}

int pex_tag_release(uint32_t tag) {
  Slot* s = live_slot(tag);
  if (s == nullptr) return -1;
  s->object = nullptr;
  // The next tag of this slot differs, so the released one stays refused.
  s->generation = static_cast<uint16_t>((s->generation + 1) & kGenerationMask);
  // 4095 + 1 masks to 0, which live_slot refuses, so generations restart at 1.
  if (s->generation == 0) s->generation = 1;
  int32_t i = static_cast<int32_t>(s - g_slots);
  s->next_free = g_free;
  g_free = i;
  --g_live;
  return 0;
}

int pex_tag_count() { return g_live; }
