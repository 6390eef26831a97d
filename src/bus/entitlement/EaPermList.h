// Reader of the permission list of a permission record: a sequence of
// entries, each a type byte, a reserved byte and four strings (method,
// service, subject pattern, expression), every string a big-endian
// 2-byte length followed by its bytes and padded to an even offset.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
  EA_PERM_NAME_MAX = 51,     // method and service names
  EA_PERM_TEXT_MAX = 15999,  // subject pattern and expression
  EA_PERM_LIST_MAX = 16000   // the whole list
};

struct Ea_PermEntry {
  unsigned char type;
  const char* method;
  uint32_t methodLength;
  const char* service;
  uint32_t serviceLength;
  const char* subject;
  uint32_t subjectLength;
  const char* expression;
  uint32_t expressionLength;
};

// Calls `fn` for every entry, in order; a nonzero answer stops the walk and
// is returned. An entry whose lengths run past the list or over the limits
// ends the walk with -1; nothing past the list is read. 0 when every entry
// was read.
int Ea_PermList_Walk(const unsigned char* list, size_t length,
                     int (*fn)(const Ea_PermEntry& entry, void* closure), void* closure);
