// Publications of the flat API (over the LUME publisher or an msa channel),
// the subject pattern test that ties a published subject to its handle,
// request batching and notification handles.
#include <stdarg.h>
#include <string.h>

#include "bus/flat_api/LumeEngine.h"
#include "bus/flat_api/LumeSubject.h"
#include "bus/flat_api/NoxApi.h"
#include "bus/flat_api/NoxApiInternal.h"
#include "bus/flat_api/NoxEntitle.h"
#include "bus/sessions/NoxChannels.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace {

// Upper limit, inclusive, for the data length of a BUFFER format publication on an msa channel.
constexpr int kMsaLargestBuffer = 20480;
constexpr int kDefaultLargestBuffer = 256;
// Negative means not looked up yet. The first LUME publication to reach the size test in
// Nox_Publish fills it, with kDefaultLargestBuffer if BUFFER_DATA is not defined, and later ones
// reuse it.
int lumeLargestBuffer = -1;

// A live handle points to itself and carries its kind. Release zeroes both fields, so a pointer
// kept after release fails here.
bool validPublication(const Pub_nox_node* p) {
  return p && p->head.self == p && p->head.kind == NOX_KIND_PUBLICATION;
}

// The entitlement decision of a publication; its entitlement result.
int publishDecision(Pub_nox_node* p, const char* subject) {
  // In mode 0 the first call only sets checkAtPublish and returns the stored result, which is 0 in
  // a new record. Creation therefore passes, and the calls made while publishing do the check.
  // Modes 1 and 2 ask again only when Ea_CurrentState reports nonzero for the state kept in the
  // handle; otherwise the stored result is reused.
  bool check = false;
  if (p->checkAtPublish) {
    check = true;
  } else if (p->checkingMode == 0) {
    p->checkAtPublish = 1;
  } else if (p->checkingMode == 1 || p->checkingMode == 2) {
    check = Ea_CurrentState(nullptr, &p->entlState) != 0;
  }
  if (!check) return p->entlResult;
  // A wildcard pattern in mode 1 also asks for the record that decided the answer. If none comes
  // back, the result becomes 0 and checkAtPublish makes later calls ask again with the subject
  // they are given.
  if (p->wildcards && p->checkingMode == 1) {
    _Ea_Entl_struct* record = nullptr;
    int rc = Ea_IsEntitled(nullptr, "publish", "NOX", subject, EA_PROPERTY_DECIDING_RECORD, &record,
                           EA_PROPERTY_EOA);
    p->entlResult = static_cast<uint8_t>(rc);
    if (!record) {
      p->entlResult = 0;
      p->checkAtPublish = 1;
    } else {
      Ea_Entl_Free(&record);
    }
  } else {
    p->entlResult =
        static_cast<uint8_t>(Ea_IsEntitled(nullptr, "publish", "NOX", subject, EA_PROPERTY_EOA));
  }
  return p->entlResult;
}

// Keeps an undecided answer apart from a refusal, so that a caller can tell a reason to retry from
// a denial.
int decisionCode(int result) {
  if (result == 0) return NOX_OK;
  return result == EA_ERR_PENDING || result == EA_ERR_BUSY_TRY_LATER ? NOX_ERR_PENDING
                                                                     : NOX_ERR_PERMISSION_DENIED;
}

// Matches the callback type of msa_set_err_proc; nox_error_sink then finds the failure callback
// through the kind of the handle.
void msaErrorSink(void* handle, int error) { nox_error_sink(handle, error); }

// One element of a subject: its start and length.
void element(const char* text, int index, const char** start, size_t* length) {
  // The index counts from 0, and the result points into the text, so it ends by length and not by
  // a terminator. For "A.B..D", index 1 gives "B" with length 1 and index 2 gives length 0.
  const char* p = text;
  for (int i = 0; i < index && p; ++i) {
    p = strchr(p, '.');
    if (p) ++p;
  }
  // Too few dots: a missing element looks the same as an empty one, with length 0.
  if (!p) {
    *start = "";
    *length = 0;
    return;
  }
  const char* dot = strchr(p, '.');
  *start = p;
  *length = dot ? static_cast<size_t>(dot - p) : strlen(p);
}

}  // namespace

// While a traversal runs, the handle is only marked and counted, once however often this is
// called, because the walk may still hold a pointer to it. _nox_Traverse calls again when the
// record can go.
void nox_release_publication(Pub_nox_node* p) {
  if (!validPublication(p)) return;
  if (_Nox_traversing_lists) {
    if (!p->deferred) {
      p->deferred = 1;
      ++_Nox_traversing_deferred;
    }
    return;
  }
  if (p->deferred) --_Nox_traversing_deferred;
  // The channel may be null here, since creation also releases handles that were refused before
  // msa_create ran.
  if (p->discipline == NOX_DISCIPLINE_MSA && p->channel) msa_destroy(p->channel);
  p->subject[0] = '\0';
  // Unlinking comes before the memset because the list links lie inside the record.
  NOX_listOp_Remove(&nox_state.publications, p);
  memset(p, 0, sizeof *p);
  freeList_Return(&nox_state.publicationFree, p);
}

extern "C" {

// Compares the first four elements; an empty pattern element matches whatever the subject has
// there. Pattern "A..C." accepts "A.B.C.D" but refuses "A.B.X.D". The test is one-sided: an empty
// subject element fails against a filled pattern element.
int EqNoxSubject(const char* pattern, const char* subject) {
  if (!pattern || !subject) return 0;
  for (int i = 0; i < 4; ++i) {
    const char *ps, *ss;
    size_t pl, sl;
    element(pattern, i, &ps, &pl);
    element(subject, i, &ss, &sl);
    if (pl == 0) continue;
    if (pl != sl || memcmp(ps, ss, pl) != 0) return 0;
  }
  return 1;
}

// Properties come as pairs of an int id and a pointer-wide value, ended by id 0. Once the
// out-parameter is known to be there it is set to null, and it receives the handle only on
// success.
int Nox_PublishCreate(Pub_nox_node** out, const char* subject, int format, FORMCLASS formClass,
                      int id, ...) {
  int rc = Nox_Initialize(0);
  if (rc != NOX_OK) return rc;
  if (!out) return NOX_ERR_BAD_ARGUMENT;
  *out = nullptr;

  int discipline = NOX_DISCIPLINE_LUME;
  const char* domain = "GROUP_LAN";
  Nox_failure_callback failureCallback = nullptr;
  const char* dest = destination;
  int publishMode = 0;
  int checkingMode = nox_entl_publishcreate_mode;
  int failureMode = nox_entl_failure_callback_mode;
  uint8_t failureCancel = 1;
  int distribDomain = nox_state.publishDomain;
  uint8_t bypass = static_cast<uint8_t>(nox_entl_bypass_flag);

  va_list ap;
  va_start(ap, id);
  while (id != 0 && rc == NOX_OK) {
    intptr_t v = va_arg(ap, intptr_t);
    switch (id) {
      case NOX_PROPERTY_SERVICE_DISCIPLINE:
        discipline = static_cast<int>(v);
        break;
      case NOX_PROPERTY_ENTL_DOMAIN:
        domain = reinterpret_cast<const char*>(v);
        break;
      case NOX_PROPERTY_FAILURE_CALLBACK:
        failureCallback = reinterpret_cast<Nox_failure_callback>(v);
        break;
      case NOX_PROPERTY_DESTINATION:
        dest = reinterpret_cast<const char*>(v);
        break;
      case NOX_PROPERTY_PUBLISH_MODE:
        publishMode = static_cast<int>(v);
        break;
      case NOX_PROPERTY_PUBLISHCREATE_CHECKING:
        checkingMode = static_cast<int>(v);
        break;
      case NOX_PROPERTY_ENTL_FAILURE_MODE:
        failureMode = static_cast<int>(v);
        break;
      case NOX_PROPERTY_ENTL_FAILURE_CANCEL:
        failureCancel = static_cast<uint8_t>(v & 0xFF);
        break;
      case NOX_PROPERTY_DISTRIB_DOMAIN:
        // Accepted values are 0, 1 and 2; anything else ends the parsing with an error.
        if (v < 0 || v >= 3)
          rc = NOX_ERR_BAD_DISTRIB_DOMAIN;
        else
          distribDomain = static_cast<int>(v);
        break;
      case NOX_PROPERTY_ENTL_BYPASS:
        bypass = static_cast<uint8_t>(v & 0xFF);
        break;
      default:
        // An unknown id is skipped alone: its "value" is the next id.
        id = static_cast<int>(v);
        continue;
    }
    if (rc != NOX_OK) break;
    id = va_arg(ap, int);
  }
  va_end(ap);
  // The destination is process-wide and kept as a pointer, so the caller's string must stay alive.
  // Nox_Publish reads it at the time of each LUME publication, not from the handle.
  destination = dest ? dest : "";
  if (rc != NOX_OK) return rc;

  // This has to wait for the properties, because the msa discipline has tighter length limits than
  // LUME.
  rc = nox_check_subject(subject, discipline);
  if (rc != NOX_OK) return rc;
  if ((format != NOX_FORMAT_BUFFER && format != NOX_FORMAT_FORM) ||
      (discipline != NOX_DISCIPLINE_MSA && discipline != NOX_DISCIPLINE_LUME))
    return NOX_ERR_BAD_ARGUMENT;

  auto* p = static_cast<Pub_nox_node*>(freeList_Alloc(&nox_state.publicationFree));
  if (!p) return NOX_ERR_OUT_OF_RESOURCES;
  // The zeroes matter: entlResult 0 means allowed, and checkAtPublish, deferred and channel must
  // start out empty in a recycled record.
  memset(p, 0, sizeof *p);
  snprintf(p->subject, sizeof p->subject, "%s", subject);
  // The failure paths below depend on these two fields, since nox_release_publication ignores a
  // record that does not pass validPublication.
  p->head.self = p;
  p->head.kind = NOX_KIND_PUBLICATION;
  p->discipline = discipline;
  p->formClass = formClass;
  p->format = format;
  p->domain = domain;
  p->publishMode = publishMode;
  p->wildcards = subject_has_wildcards(subject, '.') ? 1 : 0;
  p->distribDomain = distribDomain;
  NOX_listOp_Append(&nox_state.publications, nox_state.publications.last, p);
  p->failureCallback = failureCallback;
  p->failureMode = static_cast<uint8_t>(failureMode);
  p->checkingMode = static_cast<uint8_t>(checkingMode);
  p->failureCancel = failureCancel;
  p->bypass = bypass;

  if (bypass != 1) {
    // Up to version 2 only the domain is tested here; the subject is tested at publish time.
    if (_Ea_Entitlements_version <= 2) {
      unsigned char granted = 0;
      domain_Entitle(&granted, nox_entitle_object(), domain, ENT_WRITE_DOMAIN);
      if (!granted) {
        NoxOutput.Err("Nox_PublishCreate: Read permission on ");
        NoxOutput.Err("domain %s denied\n", domain ? domain : "");
        nox_release_publication(p);
        return NOX_ERR_PERMISSION_DENIED;
      }
    } else {
      rc = decisionCode(publishDecision(p, subject));
      // A pending decision also gives up the handle, so the caller has to create the publication
      // again.
      if (rc != NOX_OK) {
        nox_release_publication(p);
        return rc;
      }
    }
  }
  // LUME needs no channel: Nox_Publish hands everything to nrti_publish on each call.
  if (discipline == NOX_DISCIPLINE_LUME) {
    *out = p;
    return NOX_OK;
  }
  p->channel = msa_create();
  bool failed = !p->channel || msa_iserror();
  // Once failed is set, the remaining setup calls are skipped.
  if (!failed) failed = msa_set(p->channel, 1, reinterpret_cast<void*>(500)) != 0 || msa_iserror();
  // The handle is the closure of the error callback, which is how nox_error_sink gets back to this
  // publication.
  if (!failed) failed = msa_set_err_proc(p->channel, msaErrorSink, p) != 0 || msa_iserror();
  if (failed) {
    // The caller's out-parameter keeps none: the handle is gone.
    nox_release_publication(p);
    return NOX_ERR_MSA;
  }
  *out = p;
  return NOX_OK;
}

int Nox_Publish(Pub_nox_node* p, const char* subject, void* data, int length, int id, ...) {
  if (!validPublication(p)) return NOX_ERR_BAD_ARGUMENT;
  intptr_t page[9] = {};
  // Other publish modes do not read the properties at all, and their page arguments stay zero.
  if (p->publishMode == 2 || p->publishMode == 3) {
    int rc = NOX_OK;
    va_list ap;
    va_start(ap, id);
    for (; id != 0; id = va_arg(ap, int)) {
      intptr_t v = va_arg(ap, intptr_t);
      // The nine ids map to page[0] through page[8]. The first five are passed on as integers, the
      // last four as array pointers.
      if (id >= NOX_PROPERTY_PAGE_ARG1 && id <= NOX_PROPERTY_PAGE_ARG9) {
        page[id - NOX_PROPERTY_PAGE_ARG1] = v;
      } else if (id != NOX_PROPERTY_ENTL_BYPASS) {
        rc = NOX_ERR_UNSUPPORTED_PROPERTY;
        break;
      }
    }
    va_end(ap);
    if (rc != NOX_OK) return rc;
  }
  // The four arrays belong together: either all are given or none.
  bool anyArray = page[5] || page[6] || page[7] || page[8];
  bool allArrays = page[5] && page[6] && page[7] && page[8];
  if (anyArray && !allArrays) {
    NoxOutput.Err("Nox API: Incomplete set of page update parameters\n");
    return NOX_ERR_BAD_ARGUMENT;
  }
  int rc = nox_check_subject(subject, p->discipline);
  if (rc != NOX_OK) return rc;
  // A LUME handle may have been created with wildcards, but each publication on it must name a
  // full subject.
  if (p->discipline == NOX_DISCIPLINE_LUME && subject_has_wildcards(subject, '.'))
    return NOX_ERR_BAD_ARGUMENT;
  if (!EqNoxSubject(p->subject, subject)) return NOX_ERR_BAD_ARGUMENT;
  // Only mode 2 may publish without data.
  if (p->publishMode != 2 && !data) return NOX_ERR_BAD_ARGUMENT;
  if (length < 0) return NOX_ERR_BAD_ARGUMENT;

  if (p->bypass != 1) {
    if (UseNewEntitlements) {
      if (Nox_CheckPublishEntls(p, subject) != 0) return NOX_ERR_PERMISSION_DENIED;
    } else if (_Ea_Entitlements_version <= 2) {
      unsigned char granted = 0;
      noxSubj_Entitle(&granted, nox_entitle_object(), "NOX", subject, ENT_WRITE_SUBJECT);
      if (!granted) return NOX_ERR_PERMISSION_DENIED;
    } else {
      // The flag is raised just around the decision and lowered before the result can cause a
      // return.
      NOX_within_publish_subscribe = 1;
      int result = publishDecision(p, subject);
      NOX_within_publish_subscribe = 0;
      rc = decisionCode(result);
      if (rc != NOX_OK) return rc;
    }
  }
  if (p->discipline == NOX_DISCIPLINE_LUME) {
    if (lumeLargestBuffer < 0) {
      FORMCLASS b = formclass_get_handle_by_name("BUFFER_DATA");
      lumeLargestBuffer =
          b ? static_cast<int>(formclass_get(b, FORMCLASS_DATA_SIZE)) : kDefaultLargestBuffer;
    }
    if (p->format == NOX_FORMAT_BUFFER && length > lumeLargestBuffer) return NOX_ERR_BAD_ARGUMENT;
    return nrti_publish(
        subject, p->format, p->formClass, data, length, const_cast<char*>(destination),
        p->publishMode, static_cast<int>(page[0]), static_cast<int>(page[1]),
        static_cast<int>(page[2]), static_cast<int>(page[3]), static_cast<int>(page[4]),
        reinterpret_cast<const uint16_t*>(page[5]), reinterpret_cast<const uint16_t*>(page[6]),
        reinterpret_cast<const uint16_t*>(page[7]),
        reinterpret_cast<const unsigned char* const*>(page[8]));
  }
  if (p->discipline == NOX_DISCIPLINE_MSA) {
    if (p->format == NOX_FORMAT_BUFFER && length > kMsaLargestBuffer) return NOX_ERR_BAD_ARGUMENT;
    // Any nonzero msa result becomes NOX_ERR_MSA, whereas the result of nrti_publish is returned
    // unchanged.
    return rti_publish_msa(p->channel, subject, p->format, data, length, p->distribDomain) != 0
               ? NOX_ERR_MSA
               : NOX_OK;
  }
  return NOX_OK;
}

// During a traversal this returns NOX_OK although the record lives on, marked as deferred, until
// the walk lets it go.
int Nox_PublishDestroy(Pub_nox_node* p) {
  if (!validPublication(p)) return NOX_ERR_BAD_HANDLE;
  nox_release_publication(p);
  return NOX_OK;
}

int Nox_Batch(int size, Nox_batch_proc start, Nox_batch_proc end) {
  int rc = Nox_Initialize(0);
  if (rc != NOX_OK) return rc;
  lume_batch(size, start, end, nullptr);
  return NOX_OK;
}

// Properties left out keep size 0 and null procedures; unlike Nox_Batch, this form can pass a
// closure.
int Nox_BatchWithProp(int id, ...) {
  int rc = Nox_Initialize(0);
  if (rc != NOX_OK) return rc;
  int size = 0;
  Nox_batch_proc start = nullptr, end = nullptr;
  void* closure = nullptr;
  va_list ap;
  va_start(ap, id);
  while (id != 0) {
    intptr_t v = va_arg(ap, intptr_t);
    switch (id) {
      case NOX_PROPERTY_MAX_REQUEST_SIZE:
        size = static_cast<int>(v);
        break;
      case NOX_PROPERTY_BATCH_START_PROC:
        start = reinterpret_cast<Nox_batch_proc>(v);
        break;
      case NOX_PROPERTY_BATCH_END_PROC:
        end = reinterpret_cast<Nox_batch_proc>(v);
        break;
      case NOX_PROPERTY_BATCH_CLOSURE:
        closure = reinterpret_cast<void*>(v);
        break;
      default:
        // As in Nox_PublishCreate, the value of an unknown id is taken as the next id, so a 0
        // there ends the list.
        id = static_cast<int>(v);
        continue;
    }
    id = va_arg(ap, int);
  }
  va_end(ap);
  lume_batch(size, start, end, closure);
  return NOX_OK;
}

int Nox_UnBatch(void) {
  lume_unbatch();
  return NOX_OK;
}

int Nox_NotifyCreate(void** out, const char* subject, int mask, Nox_notify_callback callback,
                     void* closure, int id, ...) {
  NoxChannels* channels = chan_DefaultNoxChannels();
  if (out) *out = nullptr;
  int kind = 0;
  int attributeMask = 0;
  va_list ap;
  va_start(ap, id);
  while (id != 0) {
    intptr_t v = va_arg(ap, intptr_t);
    switch (id) {
      case NOX_PROPERTY_SERVICE_DISCIPLINE:
        // Notifications do not exist for discipline 0. This return leaves the loop early and so
        // needs its own va_end.
        if (v == 0) {
          va_end(ap);
          return NOX_ERR_BAD_ARGUMENT;
        }
        break;
      case NOX_PROPERTY_ENTL_DOMAIN:
        break;
      case NOX_PROPERTY_NOTIFY_KIND:
        kind = static_cast<int>(v & 0xFF);
        break;
      // These ids go to lume_setprop unchanged, with -1 in place of a handle, while the list is
      // still being read and before lume_notify runs.
      case 12:
      case 13:
      case 14:
      case 15:
      case 16:
      case 52:
      case 53:
      case 54:
      case 58:
        lume_setprop(reinterpret_cast<void*>(static_cast<intptr_t>(-1)), id, v);
        break;
      case NOX_PROPERTY_NOTIFY_ATTR_MASK:
        attributeMask = static_cast<int>(v);
        break;
      case NOX_PROPERTY_CHANNELS:
        channels = reinterpret_cast<NoxChannels*>(v);
        break;
      default:
        id = static_cast<int>(v);
        continue;
    }
    id = va_arg(ap, int);
  }
  va_end(ap);
  return lume_notify(out, subject, mask & 0xFF, callback, closure, kind, attributeMask, channels);
}

int Nox_NotifyDestroy(void* handle) { return lume_notify_cancel(handle); }

}  // extern "C"

// Makes the next LUME publication look up the size of BUFFER_DATA again.
void nox_api_reset_publications_for_tests() { lumeLargestBuffer = -1; }

}  // namespace nox
}  // namespace qmx
