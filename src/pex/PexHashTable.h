// The source/sink library's one table kind: an intrusive chained hash table.
//
// Elements belong to the caller and carry their own link word at a fixed
// offset (`link_offset`); the table only stores and follows those links, so
// adding and removing never allocate. New elements go to the head of their
// chain and a chain is searched from its head. The table never grows on its
// own: its users call one of the expansions when they see fit.
//
// `search_total` is kept as the sum over all chains of L*(L+1) (L the chain's
// length), so half of it divided by the size is the average number of
// comparisons of a successful search.
//
// A table of capacity 0 (asked for with an initial size below 1, or after
// cleanup_HashTable) must be expanded before any element operation.
// Nothing here locks; every table of the library is used under its process
// lock.
#pragma once

#include <stdint.h>
#include <stdio.h>

struct HASH_TABLE {
  int capacity;
  int size;
  int link_offset;
  void** buckets;
  int (*compare_fn)(void* element, void* key);
  unsigned int (*key_fn)(void* key);
  void* (*alloc_fn)(int user_data, int bytes, int alignment);
  int (*free_fn)(int user_data, void* p);
  int user_data;
  int search_total;
};

struct HASH_KEY {
  const void* data;
  int length;
};

enum { HASH_QUALITY_ROWS = 7 };

struct HASH_TABLE_HISTOGRAM_ROW {
  int upper_bound;
  int no_of_clists;
  int no_of_elements;
};

struct HASH_TABLE_QUALITY {
  int capacity;
  int size;
  int no_of_clists;
  int search_total;
  int max_search_length;
  float avg_search_length;
  HASH_TABLE_HISTOGRAM_ROW histogram[HASH_QUALITY_ROWS];
};

typedef unsigned int (*HASH_ELEMENT_KEY_FN)(void* element);

// 1 on success, 0 when the bucket array cannot be had. An initial size below
// 1 gives capacity 0 and no array (success).
int init_HashTable(HASH_TABLE* t, int initial, int link_offset, int (*compare_fn)(void*, void*),
                   unsigned int (*key_fn)(void*), void* (*alloc_fn)(int, int, int),
                   int (*free_fn)(int, void*), int user_data);

// The element added, or the element already present under an equal key (then
// nothing is added).
void* add_HashTable(HASH_TABLE* t, void* key, void* element);
// Inserts without a duplicate check, with a hash the caller computed.
void* fast_add_HashTable(HASH_TABLE* t, unsigned int hash, void* element);
// As fast_add_HashTable; stores the chain's new length in *out_length.
void* fast_add_q_HashTable(HASH_TABLE* t, unsigned int hash, void* element, int* out_length);
// The removed element, or null.
void* remove_HashTable(HASH_TABLE* t, void* key);
void* fast_remove_HashTable(HASH_TABLE* t, void* key, unsigned int hash);
// The first element of the key's chain that compares equal, or null; the
// key's hash goes to *out_hash (when given) in both cases.
void* find_HashTable(HASH_TABLE* t, void* key, unsigned int* out_hash);
void* fast_find_HashTable(HASH_TABLE* t, void* key, unsigned int hash);

int reinit_HashTable(HASH_TABLE* t);
int cleanup_HashTable(HASH_TABLE* t);
int capacity_HashTable(const HASH_TABLE* t);
int size_HashTable(const HASH_TABLE* t);
float avg_search_HashTable(const HASH_TABLE* t);

// Rehash into a new bucket array; 1, or 0 with the table unchanged.
int expand_HashTable(HASH_TABLE* t, int new_capacity, HASH_ELEMENT_KEY_FN element_key_fn);
// As expand_HashTable, but enlarges the target once more while it runs when
// the chains it builds turn out long.
int expand_q_HashTable(HASH_TABLE* t, int new_capacity, HASH_ELEMENT_KEY_FN element_key_fn);

void quality_HashTable(const HASH_TABLE* t, HASH_TABLE_QUALITY* q, int with_histogram);
void show_quality_HashTable(const HASH_TABLE_QUALITY* q, int ignored, FILE* f);

// The table size used for a request of n buckets.
int findPrimeNumber(int n);

unsigned int string_key_HashTable(void* text);
unsigned int single_key_HashTable(void* hash_key);
unsigned int multiple_key_HashTable(void* hash_keys);
unsigned int integer_key_HashTable(void* p);
unsigned int long_key_HashTable(void* p);

void* malloc_HashTable(int user_data, int bytes, int alignment);
int free_HashTable(int user_data, void* p);
