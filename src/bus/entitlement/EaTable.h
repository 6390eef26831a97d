// Keyed tables of the group database: chained hash tables keyed by a text,
// each entry holding one pointer-sized value. Each table carries its
// operations as function pointers (table->Lookup(table, ...)), and every
// operation takes an optional state word so that a caller that remembers the
// table's change counter is refused once the table changed since.
//
// The table never copies or frees keys or values: the caller keeps a key
// alive as long as its entry exists and owns the value.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

enum Table_enum {
  TABLE_OK = 0,
  TABLE_NOT_FOUND = 1,
  TABLE_UNSUPPORTED = 2,
  TABLE_DUPLICATE = 3,
  TABLE_ABORT = 5,
  TABLE_DELETE = 6,
  TABLE_NO_MEMORY = 7,
  TABLE_INVALID = 8,
  TABLE_STATE_CHANGED = 9
};

// Byte-wise text comparison (0 when equal) and the group name hash.
int _Cmp(const char* a, const char* b);
unsigned long _Group_Hash(const char* text);

// Process-wide allocation hook of the agent: every allocation of the agent
// and its tables goes through it, so tests can make the n-th one fail.
void* Ea_Alloc(size_t size);  // zero-filled
void Ea_Release(void* p);
char* Ea_StrDup(const char* text);  // null for a null text or a failed copy
// Allocations made through Ea_Alloc so far (for benchmarks).
long Ea_AllocCount();
// The next `n` allocations succeed, then every one fails until reset with -1.
void Ea_TestFailAllocAfter(long n);

template <class V>
struct EaTable {
  struct Entry {
    const char* key;
    V value;
  };
  struct Bucket {
    uint32_t* hashes;
    Entry** entries;
    uint32_t capacity;
    uint32_t count;
  };
  typedef Table_enum (*TraverseFn)(const char** key, V* value, void* closure);

  Table_enum (*Destructor)(EaTable** table, int32_t* state);
  Table_enum (*Lookup)(EaTable* table, const char* key, V* value, int32_t* state);
  Table_enum (*Add)(EaTable* table, const char* key, V value, int allowDuplicates, int32_t* state);
  Table_enum (*Remove)(EaTable* table, const char* key, V* value, int32_t* state);
  Table_enum (*Traverse)(EaTable* table, TraverseFn callback, void* closure, const char* start,
                         const char* end, int32_t* state);
  Table_enum (*Print)(EaTable* table, int32_t* state);
  Table_enum (*CheckState)(EaTable* table, int32_t* state);
  Table_enum (*Items)(EaTable* table, int32_t* count, int32_t* state);
  Table_enum (*_Locate)(EaTable* table, const char* key, uint32_t* hash, Bucket** bucket,
                        Entry** entry);
  int (*compare)(const char*, const char*);
  unsigned long (*hash)(const char*);
  uint32_t bucketCount;
  Bucket* buckets;
  const char* name;
  int32_t counter;
  int32_t entryCount;
  int32_t reserved;
  EaTable* self;

  // Allocations of this instance not yet freed (leak checks only).
  static long outstanding;

  static EaTable* Construct(const char* name, int (*compare)(const char*, const char*),
                            unsigned long (*hash)(const char*), uint32_t bucketCount,
                            int32_t* state);
};

struct _Group_ItemEntry_struct;
struct _Group_FlatEntry_struct;
struct _Group_Entry_struct;

extern template struct EaTable<_Group_ItemEntry_struct*>;
extern template struct EaTable<_Group_FlatEntry_struct*>;
extern template struct EaTable<_Group_Entry_struct*>;

typedef EaTable<_Group_ItemEntry_struct*> Table_structGroup_Item_Group_ItemEntryPtr;
typedef EaTable<_Group_FlatEntry_struct*> Table_structGroup_Flat_Group_FlatEntryPtr;
typedef EaTable<_Group_Entry_struct*> Table_structGroup_Name_Group_EntryPtr;

Table_structGroup_Item_Group_ItemEntryPtr* TableConstructorGroup_Item_Group_ItemEntryPtr(
    const char* name, int (*compare)(const char*, const char*), unsigned long (*hash)(const char*),
    uint32_t bucketCount, int32_t* state);
Table_structGroup_Flat_Group_FlatEntryPtr* TableConstructorGroup_Flat_Group_FlatEntryPtr(
    const char* name, int (*compare)(const char*, const char*), unsigned long (*hash)(const char*),
    uint32_t bucketCount, int32_t* state);
Table_structGroup_Name_Group_EntryPtr* TableConstructorGroup_Name_Group_EntryPtr(
    const char* name, int (*compare)(const char*, const char*), unsigned long (*hash)(const char*),
    uint32_t bucketCount, int32_t* state);

#define TableGroup_Item_Group_ItemEntryPtr_outstanding \
  (Table_structGroup_Item_Group_ItemEntryPtr::outstanding)
#define TableGroup_Flat_Group_FlatEntryPtr_outstanding \
  (Table_structGroup_Flat_Group_FlatEntryPtr::outstanding)
#define TableGroup_Name_Group_EntryPtr_outstanding \
  (Table_structGroup_Name_Group_EntryPtr::outstanding)
