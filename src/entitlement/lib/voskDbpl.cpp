// Database images: the binary form in which the daemon ships its tables.
//
//   image:   section count u16 | sections
//   section: type u16 | u8 | u8 (type 1: count bits 16-23) | length u32
//            | count u16 | value A u16 | value B u32 | records
//   record:  kind u8 | 3 bytes | length u32 (header included) | contents
//
// The scan checks every section and record length against the bytes of the
// image: a length that would pass the end ends the scan there, so the
// records handed out always lie whole inside the image.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "entitlement/lib/voskInternal.h"

namespace vosk {

namespace {

struct SlotKey {
  uint16_t section;
  uint8_t kind;
  uint32_t bit;
};
const SlotKey kSlots[kDbplSlots] = {
    {1, 1, 0x01}, {1, 2, 0x02}, {1, 3, 0x04}, {2, 2, 0x20},
    {2, 1, 0x08}, {2, 3, 0x10}, {2, 4, 0x40}, {2, 5, 0x80},
};

int slotOf(uint16_t section, uint8_t kind) {
  for (int i = 0; i < kDbplSlots; ++i)
    if (kSlots[i].section == section && kSlots[i].kind == kind) return i;
  return -1;
}

void clearScan(DbplHandle* h) {
  h->presence = 0;
  h->headerPresentA = h->headerPresentB = 0;
  h->headerA1 = h->headerA2 = 0;
  h->headerB1 = h->headerB2 = 0;
  for (auto& s : h->slot) s = DbplHandle::Slot{};
}

void scan(DbplHandle* h) {
  clearScan(h);
  const uint8_t* img = h->image;
  size_t size = h->imageSize;
  if (!img || size < 2) return;
  uint16_t sections = be16(img);
  size_t at = 2;
  for (uint16_t s = 0; s < sections; ++s) {
    if (size - at < 8) return;
    uint16_t type = be16(img + at);
    if (type != 1 && type != 2) {
      uint32_t len = be32(img + at + 4);
      if (len < 8 || len > size - at) return;
      at += len;
      continue;
    }
    if (size - at < 16) return;
    uint32_t count = be16(img + at + 8);
    uint16_t a = be16(img + at + 10);
    uint32_t b = be32(img + at + 12);
    if (type == 1) {
      count += uint32_t(img[at + 3]) << 16;
      h->headerA1 = a;
      h->headerB1 = b;
      h->headerPresentA |= 1;
      h->headerPresentB |= 1;
    } else {
      h->headerA2 = a;
      h->headerB2 = b;
      h->headerPresentA |= 2;
      h->headerPresentB |= 2;
    }
    at += 16;
    for (uint32_t r = 0; r < count; ++r) {
      if (size - at < 8) return;
      uint32_t len = be32(img + at + 4);
      if (len < 8 || len > size - at) return;
      int slot = slotOf(type, img[at]);
      if (slot >= 0) {
        DbplHandle::Slot& sl = h->slot[slot];
        if (sl.count == 0) {
          sl.first = int64_t(at);
          h->presence |= kSlots[slot].bit;
          sl.nextIndex = 1;
        }
        ++sl.count;
      }
      at += len;
    }
  }
}

DbplHandle* newHandle(DbplHandle* given) {
  if (given) {
    *given = DbplHandle();
    given->callerOwned = 1;
    return given;
  }
  return new (std::nothrow) DbplHandle;
}

// Length of a record inside the image, 0 when it does not lie whole inside.
uint32_t lengthAt(const DbplHandle* h, int64_t rec) {
  if (rec < 0 || !h->image || size_t(rec) > h->imageSize || h->imageSize - size_t(rec) < 8)
    return 0;
  uint32_t len = be32(h->image + rec + 4);
  if (len < 8 || len > h->imageSize - size_t(rec)) return 0;
  return len;
}

}  // namespace

DbplHandle* dbplOpenRdMessage(const uint8_t* image, size_t size, DbplHandle* handle) {
  DbplHandle* h = newHandle(handle);
  if (!h) return nullptr;
  h->mode = 2;
  h->image = image;
  h->imageSize = image ? size : 0;
  scan(h);
  return h;
}

DbplHandle* dbplOpenRdFile(const char* path, DbplHandle* handle) {
  DbplHandle* h = newHandle(handle);
  if (!h) return nullptr;
  h->mode = 1;
  int fd = path ? open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    h->status = 2;
    h->systemError = errno;
    if (fd >= 0) close(fd);
    return h;
  }
  // Only a regular file is an image: a FIFO or device would never end.
  if (!S_ISREG(st.st_mode) || st.st_size <= 1) {
    h->status = 2;
    h->systemError = S_ISREG(st.st_mode) ? 0 : EINVAL;
    close(fd);
    return h;
  }
  std::unique_ptr<std::vector<uint8_t>> fi(new (std::nothrow) std::vector<uint8_t>);
  bool ok = fi != nullptr;
  if (ok) {
    try {
      fi->resize(size_t(st.st_size));
    } catch (...) {
      ok = false;
    }
  }
  size_t got = 0;
  while (ok && got < fi->size()) {
    ssize_t r = read(fd, fi->data() + got, fi->size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  close(fd);
  if (!ok) {
    h->status = 2;
    h->systemError = ENOMEM;
    return h;
  }
  fi->resize(got);
  h->fileBytes = std::move(fi);
  h->image = h->fileBytes->data();
  h->imageSize = h->fileBytes->size();
  scan(h);
  return h;
}

DbplHandle* dbplOpenWrFile(const char* path, DbplHandle* handle) {
  DbplHandle* h = newHandle(handle);
  if (!h) return nullptr;
  h->mode = 3;
  int fd = path ? open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644) : -1;
  FILE* f = fd >= 0 ? fdopen(fd, "w+") : nullptr;
  if (!f) {
    h->status = 3;
    h->systemError = errno;
    if (fd >= 0) close(fd);
    return h;
  }
  static const uint8_t zero[2] = {0, 0};
  fwrite(zero, 1, 2, f);
  h->file = f;
  return h;
}

DbplHandle* dbplOpenWrMessage(uint8_t* buffer, size_t capacity, DbplHandle* handle) {
  DbplHandle* h = newHandle(handle);
  if (!h) return nullptr;
  h->mode = 4;
  h->writePosition = buffer;
  h->writeEnd = buffer ? buffer + capacity : buffer;
  if (!buffer || capacity < 2) {
    h->status = 5;
    return h;
  }
  buffer[0] = buffer[1] = 0;
  h->writePosition = buffer + 2;
  return h;
}

int64_t dbplRd(int request, DbplHandle* h) {
  if (!h || request < 0 || request > 15 || (h->mode != 1 && h->mode != 2)) return -1;
  DbplHandle::Slot& s = h->slot[request / 2];
  if (request % 2 == 0) {
    if (s.count == 0) return -1;
    s.current = s.first;
    s.nextIndex = 2;
    return s.first;
  }
  if (s.nextIndex == 0 || s.nextIndex > s.count) return -1;
  int64_t rec;
  if (s.current >= 0) {
    uint32_t len = lengthAt(h, s.current);
    if (len == 0) return -1;
    rec = s.current + len;
  } else {
    rec = s.first;
    for (uint32_t i = 1; i < s.nextIndex; ++i) {
      uint32_t len = lengthAt(h, rec);
      if (len == 0) return -1;
      rec += len;
    }
  }
  if (lengthAt(h, rec) == 0) return -1;
  s.current = rec;
  ++s.nextIndex;
  return rec;
}

uint32_t dbplRecLength(DbplHandle* h, int64_t record) {
  if (!h || (h->mode != 1 && h->mode != 2)) return 0;
  return lengthAt(h, record);
}

bool dbplRecord(DbplHandle* h, int64_t record, const uint8_t** p, size_t* n) {
  uint32_t len = dbplRecLength(h, record);
  if (len == 0) return false;
  *p = h->image + record;
  *n = len;
  return true;
}

void dbplCloseRd(DbplHandle* h) {
  if (!h || h->mode < 1 || h->mode > 4) return;
  h->fileBytes.reset();
  if (h->file) fclose(h->file);
  h->file = nullptr;
  if (!h->callerOwned) delete h;
}

void dbplCloseWr(DbplHandle* h) { dbplCloseRd(h); }

int VOSKget_memory(size_t size, void** out) {
  *out = size ? malloc(size) : nullptr;
  return *out ? 0 : -1;
}

int VOSKcget_memory(size_t count, size_t size, void** out) {
  *out = count && size ? calloc(count, size) : nullptr;
  return *out ? 0 : -1;
}

void VOSKunget_memory(void* p) { free(p); }

}  // namespace vosk
