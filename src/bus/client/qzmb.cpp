// Message buffers: reference-counted byte buffers and views of them, their
// records recycled through the owning session's pool. A pooled record keeps
// its bytes (up to kKeepBytes), so a warm session builds and queues messages
// without allocating.
#include <stdlib.h>
#include <string.h>

#include "bus/client/qzsession.h"

namespace {

const uint32_t kKeepBytes = 16384;

// The record may still hold the bytes and capacity of its last use; callers must check both.
qzmb* takeRecord(qz_Session* s) {
  if (s != nullptr && s->bufferPool.count > 0) {
    qzmb* b = static_cast<qzmb*>(s->bufferPool.array[--s->bufferPool.count]);
    return b;
  }
  return static_cast<qzmb*>(calloc(1, sizeof(qzmb)));
}

void giveBack(qzmb* b) {
  qz_Session* s = b->session;
  if (s != nullptr && s->bufferPool.count <= QZMB_POOL_LIMIT && s->bufferPool.array != nullptr) {
    // Larger blocks are freed so that one big message does not stay in the pool.
    if (b->capacity > kKeepBytes) {
      free(b->data);
      b->data = nullptr;
      b->capacity = 0;
    }
    b->parent = nullptr;
    b->size = 0;
    b->refs = 0;
    if (_qz_DSAdd(&s->bufferPool, b)) return;
  }
  if (b->parent == nullptr) free(b->capacity ? b->data : nullptr);
  free(b);
}

}  // namespace

qzmb* _qzmb_Alloc(qz_Session* session, uint32_t size) {
  qzmb* b = takeRecord(session);
  if (b == nullptr) return nullptr;
  // With capacity 100 a request for 60 keeps the block and one for 200 replaces it; in neither
  // case are the bytes cleared.
  if (b->capacity < size || b->data == nullptr) {
    free(b->data);
    b->capacity = 0;
    b->data = static_cast<unsigned char*>(malloc(size ? size : 1));
    if (b->data == nullptr) {
      free(b);
      return nullptr;
    }
    b->capacity = size ? size : 1;
  }
  b->parent = nullptr;
  b->size = size;
  b->refs = 1;
  b->session = session;
  return b;
}

qzmb* _qzmb_CreateChild(qzmb* buffer, uint32_t offset, uint32_t size) {
  if (buffer == nullptr) return nullptr;
  qzmb* owner = buffer;
  if (buffer->parent != nullptr) {
    owner = buffer->parent;
    // A view of a view is attached to the owner itself: offset 5 in a view that starts at 10
    // becomes 15, so views are one level deep.
    offset += static_cast<uint32_t>(buffer->data - owner->data);
  }
  qzmb* v = takeRecord(owner->session);
  if (v == nullptr) return nullptr;
  if (v->capacity) free(v->data);  // a pooled owner's bytes are not wanted by a view
  v->capacity = 0;
  v->parent = owner;
  v->data = owner->data + offset;
  v->size = size;
  v->refs = 1;
  v->session = owner->session;
  // The view's reference keeps the owner's bytes alive until the view is released or expanded.
  owner->refs++;
  return v;
}

int _qzmb_Expand(qzmb* b, uint32_t size) {
  if (b == nullptr) return 0;
  if (b->size >= size) return 1;
  if (b->parent != nullptr) {
    unsigned char* bytes = static_cast<unsigned char*>(malloc(size));
    if (bytes == nullptr) return 0;
    memcpy(bytes, b->data, b->size);
    qzmb* parent = b->parent;
    b->parent = nullptr;
    b->data = bytes;
    b->capacity = size;
    b->size = size;
    // Released after the copy, because this may free the bytes copied from.
    _qzmb_Release(parent);
    return 1;
  }
  if (b->capacity < size) {
    unsigned char* bytes = static_cast<unsigned char*>(realloc(b->data, size));
    if (bytes == nullptr) return 0;
    b->data = bytes;
    b->capacity = size;
  }
  b->size = size;
  return 1;
}

int _qzmb_Release(qzmb* b) {
  if (b == nullptr) return 0;
  if (--b->refs > 0) return b->refs;
  qzmb* parent = b->parent;
  // A view's bytes belong to its parent, so they are cleared from the record before giveBack could
  // free or pool them.
  if (parent != nullptr) {
    b->data = nullptr;
    b->capacity = 0;
  }
  giveBack(b);
  // giveBack clears or frees the record, hence the saved parent pointer.
  if (parent != nullptr) _qzmb_Release(parent);
  return 0;
}
