// Fuzzes named access and editing over a received native message: the bytes
// are unpacked with their length known, then looked up by name, index and
// path, walked with Apply, activated into and out of, edited (the received
// buffer moves into the message's own memory), and replayed as an edit
// message onto a small target. The first byte chooses the operations.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "busmsg/msg/NoxMsg.h"

using namespace qmx::nox;

static int32_t count(NoxMsg*, NoxField* f, void* arg) {
  unsigned* n = static_cast<unsigned*>(arg);
  *n += f->name_length + f->value.size;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + NOXMSG_HEADER_SIZE) return 0;
  const uint8_t mode = data[0];
  std::vector<char> buf(data + 1, data + size);
  buf.shrink_to_fit();

  NoxMsg msg;
  msg.given_length = static_cast<uint32_t>(buf.size());
  if (!msg.UnPack(nullptr, nullptr, buf.data()).ok()) return 0;

  if (mode & 1) {
    // Replay the bytes as an edit message.
    NoxMsg target;
    target.Append("a", int32_t{1});
    NoxMsg inner;
    inner.Append("b", "text");
    target.Append("n", &inner);
    target.Edit(&msg, mode & 2);
    target.Activate(static_cast<const char*>(nullptr));
    return 0;
  }

  unsigned sink = 0;
  msg.Apply(nullptr, count, &sink);
  for (const char* name : {"a", "n", "n.b", "a.b.c", "."}) {
    NoxField f;
    msg.Get(name, f);
    int32_t v = 0;
    msg.Get(name, v);
  }
  uint32_t path[] = {0, 1, 0};
  NoxField pf;
  msg.Get(path, 3, pf);
  for (uint32_t i = 0; i < 4; ++i) msg.Find(i);

  if (mode & 2) {
    if (msg.Activate(".").ok()) {
      msg.Append("x", uint8_t{1});
      msg.Activate("..");
    }
  }
  if (mode & 4) msg.Remove(uint32_t{0});
  if (mode & 8) msg.Rename("a", "renamed");
  if (mode & 16) msg.Update("a", "a longer value than before");
  if (mode & 32) msg.Insert(1, "ins", int16_t{2});
  msg.Activate(static_cast<const char*>(nullptr));
  (void)sink;
  return 0;
}
