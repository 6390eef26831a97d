// Feeds arbitrary bytes to the bus cache's database reader as a file: Verify
// walks it, then Read loads it into two caches ready for a database (user
// data sizes 4 and 8). Every item a load keeps is extracted in each raw form
// and as a message; the same bytes are read again into the loaded cache (a
// retry), which must leave the same subjects, each with one entry that a
// look-up finds and the item count counts. The cache is listed and written
// back out. The bytes are also taken as a received message and unpacked as a
// record dictionary.
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "cache_fuzz_env.h"

using namespace cache_fuzz;

namespace {

int fileOf(const uint8_t* data, size_t size) {
  const int fd = memfd_create("cache_db_fuzz", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < size) {
    const ssize_t w = write(fd, data + done, size - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// The items of a cache, checked: a look-up of each subject finds the very
// entry the walk met (so no subject has a second entry), and the item count
// is what the walk meets.
uint32_t checkedItems(NoxCache& c) {
  uint32_t n = 0;
  NoxCacheMsg item;
  for (NoxErr r = item.First(&c); r.errCode == 0 || r.errCode == 5; r = item.Next()) {
    ++n;
    IntNoxCacheMsg located;
    if (c.Find(item.subject, located) != 1 || located.entry != item.entry) __builtin_trap();
  }
  if (n != c.ItemCount()) __builtin_trap();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = fileOf(data, size);
  if (fd < 0) return 0;
  char text[NOXCACHE_DB_ERRTEXT];
  for (uint32_t userData : {4u, 8u}) {
    NoxCache c(userData, &env().log, nullptr, nullptr);
    c.SetDataDictionary(&env().lume);
    c.SetTlineDictionary(&env().tline);
    c.SetMsgsHashSize(31);
    c.SetFidsHashSize(101);
    c.SetMaxMessageSize(1 << 20);
    if (!c.Activate(1, nullptr).ok()) continue;
    lseek(fd, 0, SEEK_SET);
    c.Verify(fd, text);
    lseek(fd, 0, SEEK_SET);
    c.Read(fd, text);
    NoxCacheMsg item;
    std::vector<char> buf(NOXCACHE_EXTRACT_LIMIT + 1024);
    for (NoxErr r = item.First(&c); r.errCode == 0 || r.errCode == 5; r = item.Next()) {
      for (long selector : {-1L, 0L, 1L, 2L}) {
        char* out = buf.data();
        NoxMsg m;
        item.MsgData(out, &m, nullptr, selector);
      }
      NoxMsg m;
      item.MsgDataNoxMsg(&m, nullptr);
    }
    const uint32_t kept = checkedItems(c);
    lseek(fd, 0, SEEK_SET);
    c.Read(fd, text);
    if (checkedItems(c) != kept) __builtin_trap();
    c.Info(1, 1, 1, 1);
    // The same bytes as a received message carrying a record dictionary.
    std::vector<char> copy(data, data + size);
    NoxMsg received;
    received.given_length = static_cast<uint32_t>(size);
    if (size > 0 && received.UnPack(nullptr, nullptr, copy.data()).ok()) {
      NoxCfile records;
      c.UnPackRecordDictionary(&received, &records);
    }
    const int back = memfd_create("cache_db_back", MFD_CLOEXEC);
    if (back >= 0) {
      c.Write(back, text);
      close(back);
    }
  }
  close(fd);
  return 0;
}
