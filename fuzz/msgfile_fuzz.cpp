// Parses fuzzed bytes as a message file and looks a few ids up.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>

#include "logger/MsgCompFileParser.h"

using qmx::logger::MsgCompFileParser;

namespace {
const char* scratchPath() {
  static char path[] = "/tmp/qmx_msg_fuzz_XXXXXX.mc";
  static bool made = false;
  if (!made) {
    int fd = mkstemps(path, 3);
    if (fd >= 0) close(fd);
    made = true;
  }
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  const char* path = scratchPath();
  FILE* f = fopen(path, "wb");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);

  MsgCompFileParser parser;
  parser.init(path, "");
  parser.parse();
  for (uint32_t id : {1u, 2u, 0xC0002720u, 0x80000001u}) {
    volatile const char* text = parser.getMessageString(id);
    (void)text;
  }
  for (unsigned i = 0; i < parser.getMessageCount(); ++i) {
    for (const qmx::logger::_MESSAGE_TEXT* t = parser.getMessage(i)->texts; t; t = t->next) {
      volatile size_t n = 0;
      for (const char* p = t->text; *p; ++p) ++n;
    }
  }
  return 0;
}
