// Shared by the message walker fuzz targets: walks every field of a received
// message with the field cursor, touching each name and value byte the
// cursor hands out and descending into nested messages, and runs the
// format's measuring and name-compare operations over the same positions.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "busmsg/msg/NoxMsg.h"

using namespace qmx::nox;

namespace noxwalk_fuzz {

inline unsigned sink;

inline void touch(const void* p, uint32_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (uint32_t i = 0; i < n; ++i) sink += b[i];
}

inline void walk(NoxMsg* msg, int depth) {
  NoxField f;
  int fields = 0;
  for (NoxErr rc = f.First(msg); rc.ok(); rc = f.Next()) {
    if (++fields > 100000) abort();  // a walk that does not move on
    if (f.name != nullptr) sink += static_cast<unsigned>(strlen(f.name));
    switch (f.value.type) {
      case NOXMSG_MESSAGE:
        if (depth < 8 && f.value.val.msg != nullptr) walk(f.value.val.msg, depth + 1);
        break;
      case NOXMSG_STRING:
      case NOXMSG_OPAQUE:
      case NOXMSG_PARTIAL:
        if (f.value.val.ptr != nullptr) touch(f.value.val.ptr, f.value.size);
        break;
      default:
        touch(f.value.val.bytes, 8);
        break;
    }
    if (f.position < msg->start || f.position >= msg->end) abort();
    if (f.next != nullptr && (f.next <= f.position || f.next > msg->end)) abort();
  }

  // The walker's own operations over the positions they hand out.
  const NoxMsgWalker* w = NoxMsgP::Walker(msg->format);
  if (w == nullptr) return;
  int steps = 0;
  for (char* p = msg->First(); p != nullptr && p < msg->end; ++steps) {
    if (steps > 100000) abort();
    if (w->nameCmp) sink += static_cast<unsigned>(w->nameCmp(msg, p, "BID", 4));
    if (w->decode) {
      char* next = nullptr;
      w->decode(msg, nullptr, p, next);
    }
    char* n = w->next ? w->next(msg, p) : nullptr;
    if (n != nullptr && n <= p) abort();
    p = n;
  }
}

// Unpacks `size` bytes (copied to exactly-sized memory) with the given format
// argument and walks the result.
inline void unpackAndWalk(const uint8_t* data, size_t size, NoxMsg_type arg) {
  char* buf = static_cast<char*>(malloc(size ? size : 1));
  if (size) memcpy(buf, data, size);
  {
    NoxMsg m;
    m.given_length = static_cast<uint32_t>(size);
    if (size > 0 && m.UnPack(nullptr, nullptr, buf, arg).ok()) walk(&m, 0);
  }
  free(buf);
}

}  // namespace noxwalk_fuzz
