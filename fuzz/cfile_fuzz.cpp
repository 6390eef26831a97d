// Feeds arbitrary bytes to the configuration-file reader as a file, walks and
// queries the tree, writes it back and reads the written form again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/cfile/cfile.h"

using namespace qmx::nox;

namespace {

// Swallows parse errors, which nearly every random input causes; success is judged by the return
// value of ReadFile instead.
class QuietReporter : public NoxCfileReporter {
 public:
  void Error(NoxCfileError, const char*, const char*, unsigned) override {}
};

// An empty TMPDIR counts as unset. The process id keeps parallel fuzzing processes from
// overwriting each other's files.
std::string tempPath(const char* tag) {
  const char* dir = getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/cfile_fuzz_" + std::to_string(getpid()) + "_" +
         tag;
}

// Returns the number of tokens below t, without t itself: two children, one of which has a child,
// give 3. Recursion goes as deep as the tree is nested.
size_t walk(NoxCfileToken* t, int depth) {
  size_t n = 0;
  for (NoxCfileToken* c = t->first; c; c = c->next) {
    int i;
    double d;
    char b;
    c->GetValueInt(i);
    c->GetValueDouble(d);
    // All three conversions run on each token whatever its type, so text that is no number gets
    // tried as well.
    c->GetValueBoolean(b);
    c->GetType();
    if (c->name) t->Find(c->name);
    n += 1 + walk(c, depth + 1);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string in = tempPath("in.cf");
  static const std::string out = tempPath("out.cf");
  // Includes name files relative to the working directory only.
  setenv("cfile_path", "", 1);
  FILE* fp = fopen(in.c_str(), "wb");
  if (!fp) return 0;
  fwrite(data, 1, size, fp);
  fclose(fp);

  QuietReporter quiet;
  NoxCfile tree;
  if (tree.ReadFile(in.c_str(), &quiet) != 1) return 0;
  walk(&tree, 0);
  tree.Find("a/b");
  // The written form is walked even if reading it back fails, so a partly built tree is visited
  // too.
  if (tree.WriteFile(out.c_str()) == 1) {
    NoxCfile again;
    again.ReadFile(out.c_str(), &quiet);
    walk(&again, 0);
  }

  // Reads the same input file again through the C interface, independently of the tree above.
  CFILE* h = cfile_usepath_create(in.c_str(), "", NOX_CFILE_LITERAL_LIST, [](const char*) {});
  if (h) {
    for (NoxCfileToken* c = cfile_first_child(h, nullptr); c; c = cfile_sibling(h, c)) {
      cfile_token_read(c, 0);
      cfile_token_get(c, CFILE_ATTR_TYPE);
    }
    cfile_destroy(h);
  }
  return 0;
}
