// Feeds received bytes as VOdad entries to both decoders, into a record
// form with fixed, string, partial and variable fields; the outputs stay
// within the callers' arrays and the form is encoded again afterwards.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bus/flat_api/FormsInternal.h"
#include "bus/flat_api/Vodad.h"
#include "busbase/NoxFlatApi.h"
#include "busmsg/runtime/NoxPrint.h"

using namespace qmx::nox;

namespace {

FORMCLASS quote;

void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  NoxOutput.errFile = fopen("/dev/null", "w");
  NoxOutput.outFile = NoxOutput.errFile;
  formclass_package_start();
  struct {
    const char* name;
    int id, type, size, fixed, partial;
  } prims[] = {{"BID", 110, wqt_double, 8, 1, 0},   {"NAME", 112, wqt_string, 12, 1, 0},
               {"ROW", 113, wqt_string, 20, 1, 1},  {"VOL", 114, wqt_integer, 4, 1, 0},
               {"NOTE", 115, wqt_string, 40, 0, 0}, {"PROW", 116, wqt_opaque, 30, 0, 1},
               {"WHEN", 117, wqt_date, 6, 1, 0},    {"ODD", 118, 40, 4, 1, 0}};
  for (auto& p : prims)
    formclass_create(FORMCLASS_NAME, p.name, FORMCLASS_ID, p.id, FORMCLASS_PRIMITIVE, 1,
                     FORMCLASS_DATA_TYPE, p.type, FORMCLASS_DATA_SIZE, p.size, FORMCLASS_FIXED,
                     p.fixed, FORMCLASS_PARTIAL, p.partial, -1);
  quote = formclass_create(FORMCLASS_NAME, "QUOTE", FORMCLASS_ID, 300, -1);
  for (int id : {110, 112, 113, 114, 115, 116, 117})
    formclass_add_field(quote, FORMCLASS_FIELD_CLASS_ID, id, FORMCLASS_FIELD_NAME, "f", -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  std::vector<unsigned char> bytes(data, data + size);
  bytes.shrink_to_fit();
  static std::vector<FORM> fields(VODAD_MAX_FIELDS);
  static std::vector<int> a(VODAD_MAX_FIELDS), b(VODAD_MAX_FIELDS), c(VODAD_MAX_FIELDS);
  for (int ordered = 0; ordered < 2; ++ordered) {
    FORM form = form_create(quote);
    int count = -1;
    auto fn = ordered ? ordered_vodad_unpack : vodad_to_form;
    fn("S", form, bytes.data(), static_cast<int>(bytes.size()), &count, fields.data(), a.data(),
       b.data(), c.data());
    if (count < 0 || count > VODAD_MAX_FIELDS) abort();
    unsigned char out[4096];
    int n = 0;
    form_to_vodad(out, sizeof out, &n, quote, form, 0, 1, 0, 0, 0);
    form_destroy(form);
  }
  const uint16_t* view;
  int len;
  FORM form = form_create(quote);
  viewcache_add(&view, &len, form);
  form_destroy(form);
  return 0;
}
