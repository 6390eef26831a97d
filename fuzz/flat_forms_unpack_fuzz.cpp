// Feeds received bytes to form unpacking (formats 0, 1 and 2) without a
// class and with each of a few classes (fixed, variable, nested); every form
// that unpacks is walked, printed, packed again in all three formats and
// destroyed, and no variable body may outlive it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/flat_api/FormsInternal.h"
#include "busbase/NoxFlatApi.h"
#include "busmsg/runtime/NoxPrint.h"

using namespace qmx::nox;

namespace {

FORMCLASS classes[4];

void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  NoxOutput.errFile = fopen("/dev/null", "w");
  NoxOutput.outFile = NoxOutput.errFile;
  formclass_package_start();
  FORMCLASS s8 = formclass_create(FORMCLASS_NAME, "s8", FORMCLASS_ID, 11, FORMCLASS_PRIMITIVE, 1,
                                  FORMCLASS_DATA_TYPE, wqt_string, FORMCLASS_DATA_SIZE, 8, -1);
  FORMCLASS rec = formclass_create(FORMCLASS_NAME, "rec", FORMCLASS_ID, 10, -1);
  formclass_add_field(rec, FORMCLASS_FIELD_NAME, "n", FORMCLASS_FIELD_CLASS_ID, 4, -1);
  formclass_add_field(rec, FORMCLASS_FIELD_NAME, "s", FORMCLASS_FIELD_CLASS_ID, 11, -1);
  formclass_create(FORMCLASS_NAME, "note", FORMCLASS_ID, 21, FORMCLASS_FIXED, 0,
                   FORMCLASS_PRIMITIVE, 1, FORMCLASS_DATA_TYPE, wqt_string, FORMCLASS_DATA_SIZE, 64,
                   -1);
  FORMCLASS notes =
      formclass_create(FORMCLASS_NAME, "notes", FORMCLASS_ID, 22, FORMCLASS_FIXED, 0, -1);
  formclass_add_field(notes, FORMCLASS_FIELD_NAME, "note", FORMCLASS_FIELD_CLASS_ID, 21, -1);
  FORMCLASS holder = formclass_create(FORMCLASS_NAME, "holder", FORMCLASS_ID, 23, -1);
  formclass_add_field(holder, FORMCLASS_FIELD_NAME, "count", FORMCLASS_FIELD_CLASS_ID, 4, -1);
  formclass_add_field(holder, FORMCLASS_FIELD_NAME, "notes", FORMCLASS_FIELD_CLASS_ID, 22, -1);
  formclass_add_field(holder, FORMCLASS_FIELD_NAME, "rec", FORMCLASS_FIELD_CLASS_ID, 10, -1);
  classes[0] = nullptr;
  classes[1] = rec;
  classes[2] = notes;
  classes[3] = holder;
  (void)s8;
}

int visit(FORM f, void*) { return form_get(f, FORM_ID) >= 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  int before = formBodyLiveCount();
  for (FORMCLASS fc : classes) {
    char* bytes = static_cast<char*>(malloc(size ? size : 1));
    memcpy(bytes, data, size);
    FORM form = nullptr;
    form_unpack(bytes, static_cast<int>(size), fc, &form);
    free(bytes);
    if (!form) continue;
    form_for_all(form, visit, nullptr);
    free(form_show(form));
    for (int format = 0; format <= 2; ++format) {
      char* out = nullptr;
      int n = form_pack(form, format, &out);
      if (n > FORM_PACK_BUFFER) abort();
      free(out);
    }
    if (fc) formclass_set(fc, FORMCLASS_INSTANCES, formclass_get(fc, FORMCLASS_INSTANCES) - 1);
    form_destroy(form);
  }
  if (formBodyLiveCount() != before) abort();
  return 0;
}
