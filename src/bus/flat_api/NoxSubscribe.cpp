// Subscriptions of the flat API: handles over the LUME engine's real-time
// items (discipline 1) or msa items (discipline 0), the sinks that turn each
// delivery into one message record, the entitlement filter, the release of
// handles (deferred while the lists are traversed) and the traversal.
#include <stdarg.h>
#include <string.h>

#include "bus/flat_api/LumeSubject.h"
#include "bus/flat_api/NoxApi.h"
#include "bus/flat_api/NoxApiInternal.h"
#include "bus/flat_api/NoxEntitle.h"
#include "bus/flat_api/Vodad.h"
#include "bus/names/NoxNames.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

extern "C" {
// Counts the nested walks under way. While it is nonzero, the release functions of subscriptions
// and publications only mark handles.
int _Nox_traversing_lists = 0;
// Number of marked handles still waiting for release; it lets _nox_Traverse skip the final sweep
// when nothing waits.
int _Nox_traversing_deferred = 0;
}

namespace {

// Status placed in the message that tells a subscriber of a refused delivery.
constexpr int kEntitlementDenied = 20;
constexpr int kMsgTypeDrop = 4;
constexpr int kMsgTypeTransient = 9;

// The process-wide "CONTROL" form of entitlement statuses and its fields.
struct ControlForm {
  // One form serves all subscriptions, so a status message's form holds its values only until the
  // next status is built. The field classes supply the data sizes and the ids address the fields.
  FORM form = nullptr;
  FORMCLASS cls = nullptr;
  FORMCLASS fieldClass[4] = {};
  FIELD_ID fid[4];
};
ControlForm control;
// Stands in for the byte counts of a status message that has none; it is shared, so callbacks must
// leave it zero.
int zeroBytes[2000];

// Callbacks may release the handle they are given, so the code repeats this test after calling
// them.
bool validSubscription(const Sub_nox_node* s) {
  return s && s->head.self == s && s->head.kind == NOX_KIND_SUBSCRIPTION;
}

// Stops the engine item but keeps the record in the list. State 1 marks the handle as cancelled,
// and the application still ends it with Nox_UnSubscribe. Clearing the engine pointer prevents a
// second destroy.
void cancel(Sub_nox_node* s) {
  if (s->discipline == NOX_DISCIPLINE_MSA) {
    if (s->engine) nox_rtdestroy(static_cast<Nox_rtitem*>(s->engine));
  } else if (s->discipline == NOX_DISCIPLINE_LUME) {
    if (s->engine) nrti_unsubscribe(static_cast<Rti_node*>(s->engine));
  }
  s->engine = nullptr;
  s->state = 1;
}

// The "CONTROL" form with MSG_TYPE, REC_TYPE, REC_STATUS and SEQ_NO; none
// while the class is not defined. The classes are looked up again until
// found: they may come later, with the dictionary's record definitions.
bool controlReady() {
  if (control.form) return true;
  control.cls = formclass_get_handle_by_name("CONTROL");
  if (!control.cls) return false;
  // The positions in this table are the indexes that setControlField takes.
  static const char* const kFields[] = {"MSG_TYPE", "REC_TYPE", "REC_STATUS", "SEQ_NO"};
  for (int i = 0; i < 4; ++i) {
    control.fieldClass[i] = formclass_get_handle_by_name(kFields[i]);
    formclass_get_field_id(control.cls, kFields[i], control.fid[i]);
    // The form is still null on this path, so the next call starts the whole lookup again.
    if (!control.fieldClass[i] || fc_error != 0) return false;
  }
  control.form = form_create(control.cls);
  return control.form != nullptr;
}

void setControlField(int i, int value) {
  // The value is written in the width the field's class declares, 2 or 4 bytes; a field of another
  // size is left alone.
  auto size = static_cast<int>(formclass_get(control.fieldClass[i], FORMCLASS_DATA_SIZE));
  int16_t v16 = static_cast<int16_t>(value);
  int32_t v32 = value;
  if (size == 2)
    form_field_set_data(control.form, control.fid[i], &v16, 2);
  else if (size == 4)
    form_field_set_data(control.form, control.fid[i], &v32, 4);
}

// Rewrites the message of the refused delivery into a status message and sends it through the
// normal callback.
void deliverEntitlementStatus(Sub_nox_node* s, Nox_msg* m, int status) {
  // Lives on the stack, so the quick form is valid only during the callback.
  unsigned char quick[24];
  const bool ready = controlReady();
  int recType =
      control.cls ? static_cast<int>(formclass_get(control.cls, FORMCLASS_ID) & 0x3FFF) : 0;
  int previousType = m->msgType;
  m->form = nullptr;
  m->size = 0;
  // Four elements mark a control message; cbeCheck and Nox_msg_action_ignore_data both go by this
  // count.
  m->count = 4;
  m->msgType = kMsgTypeTransient;
  m->status = status;
  m->recType = static_cast<int16_t>(recType);
  // Tells the callback beforehand that a failureCancel of 1 will make commonFilter cancel the
  // subscription.
  m->action = s->failureCancel ? NOX_ACTION_UNSUBSCRIBE : NOX_ACTION_IGNORE;
  m->statusText = Nox_RecStatusString(status);
  if (ready) {
    setControlField(0, m->msgType);
    setControlField(1, recType);
    setControlField(2, status);
    setControlField(3, m->seqNo);
    m->form = control.form;
    m->size = static_cast<int>(formclass_get(control.cls, FORMCLASS_SIZE));
    if (m->elements) {
      // The fields are stored as type, record type, status, sequence number, but elements go out
      // with the sequence number before the status, the same order as in the quick form.
      static const int kOrder[] = {0, 1, 3, 2};
      for (int i = 0; i < 4; ++i)
        m->elements[i] = form_field_get(control.form, control.fid[kOrder[i]]);
    }
  }
  // Built even when the CONTROL class is not defined, so the callback gets the status in this form
  // at least; the record type is then 0.
  nox_build_noxmsg_control_vodad(quick, m->msgType, recType, m->seqNo, status);
  m->quickForm = quick;
  if (!m->elementBytes) m->elementBytes = zeroBytes;
  s->callback(s, m);
  if (validSubscription(s)) m->msgType = previousType;
}

// Entitlement check of a subscription (at subscribe time without a message,
// then per delivery); the handle's entitlement result.
int cbeCheck(Sub_nox_node* s, FORMCLASS cls, Nox_msg* m, const char* subject) {
  int evalType = cls ? EA_EVALMSGTYPE_NOX_MSG_FORM : EA_EVALMSGTYPE_NOX_MSG_FORM_DELTAS;
  // Up to version 2 Nox_Subscribe settles the rights itself, so deliveries pass.
  if (s->bypass == 1 || _Ea_Entitlements_version <= 2) {
    s->entlResult = 0;
    return 0;
  }
  bool check = false;
  // No message means subscribe time: there is no earlier answer to reuse.
  if (!m) {
    check = true;
  } else if (s->discipline == NOX_DISCIPLINE_LUME && (m->status != 0 || m->count == 4)) {
    s->entlResult = 0;
    return 0;
  } else if (Ea_CBECache_ClientState(&s->cacheClient) != 0) {
    check = true;
  } else if (s->wildcards || _Ea_Entitlements_version == 3 ||
             Ea_CBECache_ClientSticky(&s->cacheClient) == 0) {
    check = false;
  } else if (Ea_CBECache_ClientReusable(&s->cacheClient) != 0) {
    check = true;
  } else {
    // The last case asks again only if one of the changed forms has the class id that the cache
    // client names. The scan stops at the first match.
    int wanted = Ea_CBECache_FormclassId(Ea_CBECache_ClientHandle(&s->cacheClient));
    for (int i = 0; i < m->count && m->elements && !check; ++i) {
      long id = form_get(m->elements[i], FORM_ID);
      // A negative id is a failed lookup; it is logged and the other elements are still examined.
      if (id < 0) {
        NoxOutput.Err("form_get(delta[%d], FORM_ID) failed: %d\n", i, f_error);
        continue;
      }
      check = static_cast<int>(id & FORM_ID_MASK) == wanted;
    }
  }
  if (!check) return s->entlResult;
  // For wildcards the question rests on the subject, without the message or its class.
  if (s->wildcards) {
    cls = nullptr;
    m = nullptr;
  }
  int rc = Ea_IsEntitled(nullptr, "subscribe", "NOX", subject, EA_PROPERTY_MSG_TYPE, evalType,
                         EA_PROPERTY_MSG_PTR, m, EA_PROPERTY_MSG_FCLASS, cls,
                         EA_PROPERTY_CBE_CACHE_CLIENT_PTR, &s->cacheClient, EA_PROPERTY_BYPASS_FLAG,
                         static_cast<int>(s->bypass), EA_PROPERTY_EOA);
  // Kept so that later deliveries that need no new check can return it.
  s->entlResult = static_cast<uint8_t>(rc);
  return rc;
}

// A code of 0 lets the message through, and any other value is a refusal. A nonzero suppress runs
// the check without delivering an allowed message.
void commonFilter(Sub_nox_node* s, FORMCLASS cls, Nox_msg* m, int suppress, int status) {
  int code = UseNewEntitlements ? (Nox_CheckSubscribeEntls(s, m, s->subject) ? 25 : 0)
                                : cbeCheck(s, cls, m, s->subject);
  if (code == 0) {
    if (!suppress) s->callback(s, m);
    return;
  }
  // A refused message of a wildcard subscription is dropped silently, and the subscription goes
  // on.
  if (s->wildcards) return;
  // Mode 1 reports through the failure callback, mode 2 through a status message; with other modes
  // the refusal is not reported.
  if (s->failureMode == 1) {
    if (s->failureCallback) s->failureCallback(s, code);
  } else if (s->failureMode == 2 && s->callback) {
    deliverEntitlementStatus(s, m, status);
  }
  // The callback may have released the handle, so it is tested before anything is cancelled.
  if (validSubscription(s) && s->failureCancel == 1 && s->state != 0) cancel(s);
}

// Copies the engine's globals for the current delivery, so it has to run before another delivery
// can change them.
void fillLumeRecord(Sub_nox_node* s, Nox_msg* m) {
  memset(m, 0, sizeof *m);
  m->subject = nrti_last_subject;
  m->format = s->format;
  m->closure = s->closure;
  m->msgType = nrti_msg_type;
  m->recType = static_cast<int16_t>(nrti_rec_type);
  m->seqNo = static_cast<int16_t>(nrti_seqno);
  // With mapping on, a status of 64 or more counts as 0, and the global itself is changed. Status
  // 66, for example, becomes 0, and statusIgnores then no longer applies to it.
  if (Mapstatus && nrti_status >= 64) nrti_status = 0;
  m->status = nrti_status;
  m->statusText = Nox_RecStatusString(m->status);
  m->discipline = NOX_DISCIPLINE_LUME;
  m->quickForm = nrti_vodad_buffer;
}

// True for 1 to 63 and for 66, 67 and 74; 0, 64 and 65 are among the values that give false.
bool statusIgnores(int status) {
  return (status >= 1 && status <= 63) || status == 66 || status == 67 || status == 74;
}

// Subject-addressing sink: (handle, form, present, subject, length, changed
// forms, count). `form` is the item's record form (or the data of a buffer
// message), `present` the incoming form or data.
void noxRtiSink(void* closure, FORM form, FORM present, const char* subject, int length,
                FORM* elements, int count) {
  auto* s = static_cast<Sub_nox_node*>(closure);
  if (!validSubscription(s)) return;
  Nox_msg m;
  memset(&m, 0, sizeof m);
  m.subject = subject;
  m.format = s->format;
  m.closure = s->closure;
  m.statusText = "OK";
  m.discipline = NOX_DISCIPLINE_MSA;
  // Both forms null means there is nothing to show. The callback hears of it only if
  // NOX_PROPERTY_EMPTY_NOTIFY set bit 0 of the options.
  if (!form && !present && (s->options & 1)) {
    if (s->callback) s->callback(s, &m);
    return;
  }
  if (!present || !s->callback) return;
  m.form = form ? form : present;
  // In FORM format the size comes from the form's id word; otherwise it is the length the caller
  // passed.
  m.size = s->format == NOX_FORMAT_FORM
               ? form_size_of_word(static_cast<uint32_t>(form_get(m.form, FORM_ID)))
               : length;
  m.elements = elements;
  m.count = count;
  // Set before the callback, because the handle may be gone afterwards.
  s->state = 2;
  s->callback(s, &m);
}

}  // namespace

void nox_api_reset_sinks_for_tests() {
  // The form must be destroyed first, since the assignment below overwrites the only pointer to
  // it.
  if (control.form) form_destroy(control.form);
  control = ControlForm();
  _Nox_traversing_lists = 0;
  _Nox_traversing_deferred = 0;
}

int nox_check_subject(const char* subject, int discipline) {
  if (!subject) return NOX_ERR_NULL_SUBJECT;
  // Text that cannot be made into a subject gets the same code as text that is too long.
  if (strlen(subject) > LUME_SUBJECT_MAX_TEXT || !make_subject_from_string(subject, '.'))
    return NOX_ERR_SUBJECT_TOO_LONG;
  if (discipline == NOX_DISCIPLINE_MSA) {
    SubjectParts parts;
    if (lume_parse_subject(subject, '.', &parts) != 0) return NOX_ERR_SUBJECT_TOO_LONG;
    // For msa the first three parts may add up to 19 and all four to 24. Lengths 8, 6, 5 and 5
    // just pass; 8, 6, 6 and 1 fail, because the first three make 20.
    int first3 = parts.length[0] + parts.length[1] + parts.length[2];
    if (first3 > 19 || first3 + parts.length[3] > 24) return NOX_ERR_SUBJECT_TOO_LONG;
  }
  return NOX_OK;
}

// Does not touch the engine item, so callers must have stopped it or not yet created it. Release
// during a traversal is put off as it is for publications.
void nox_release_subscription(Sub_nox_node* s) {
  if (!validSubscription(s)) return;
  if (_Nox_traversing_lists) {
    if (!s->deferred) {
      s->deferred = 1;
      ++_Nox_traversing_deferred;
    }
    return;
  }
  if (s->deferred) --_Nox_traversing_deferred;
  s->subject[0] = '\0';
  // The same condition decides in Nox_Subscribe whether the cache client is initialized, so both
  // settings must hold their values for the life of a handle.
  if (nox_entl_bypass_flag != 1 && !UseNewEntitlements) Ea_CBECache_ClientDestroy(&s->cacheClient);
  NOX_listOp_Remove(&nox_state.subscriptions, s);
  memset(s, 0, sizeof *s);
  freeList_Return(&nox_state.subscriptionFree, s);
}

void nox_nrti_sink(void* handle, FORM form, FORM* elements, int* bytes, int* wordsA, int* wordsB,
                   int count, int msgType, int indicator) {
  auto* s = static_cast<Sub_nox_node*>(handle);
  if (!validSubscription(s)) return;
  // A wildcard subscription gets the changed elements but no record form.
  if (s->wildcards) form = nullptr;
  s->state = 2;
  if (s->callback) {
    Nox_msg m;
    fillLumeRecord(s, &m);
    // The argument takes precedence over the type that fillLumeRecord read from the global.
    m.msgType = msgType;
    m.form = form;
    m.elements = elements;
    m.count = count;
    m.elementBytes = bytes;
    m.wordsA = wordsA;
    m.wordsB = wordsB;
    m.engineByte = static_cast<unsigned char>(indicator);
    // The action only informs the callback; the cancelling itself is done at the end of this
    // function.
    if (msgType == kMsgTypeDrop)
      m.action = s->wildcards ? NOX_ACTION_IGNORE : NOX_ACTION_UNSUBSCRIBE;
    else if (statusIgnores(m.status))
      m.action = NOX_ACTION_IGNORE;
    FORMCLASS cls = nullptr;
    if (form) {
      if (s->format == NOX_FORMAT_FORM) {
        cls = formclass_get_handle_by_id(static_cast<int>(form_get(form, FORM_ID) & FORM_ID_MASK));
        m.size = cls ? static_cast<int>(formclass_get(cls, FORMCLASS_SIZE)) : 0;
      } else {
        // BUFFER subscriptions reach the engine as the BUFFER form class. Of its six elements,
        // number 4 holds the data and number 5 a 16-bit length; a missing length counts as 0.
        if (count != 6 || !elements) {
          NoxOutput.Err("Error:# of elements in BUFFER Form\n");
          return;
        }
        m.form = form_get_data(elements[4]);
        auto* len = static_cast<uint16_t*>(form_get_data(elements[5]));
        m.size = len ? *len : 0;
      }
    }
    NOX_within_publish_subscribe = 1;
    commonFilter(s, cls, &m, 0, kEntitlementDenied);
    NOX_within_publish_subscribe = 0;
  }
  // The callback may have released the handle, and state 1 means that commonFilter has already
  // cancelled it.
  if (!validSubscription(s) || s->state == 0 || s->discipline != NOX_DISCIPLINE_LUME) return;
  if (s->state == 1) return;
  if (msgType == kMsgTypeDrop && !s->wildcards && cancelOnDrop == 1) {
    cancel(s);
  } else if (!(s->requestType & 2) && msgType != kMsgTypeTransient) {
    cancel(s);
  }
}

void nox_error_sink(void* handle, int error) {
  int kind = nox_handle_kind(handle);
  // The error may arrive for something that is no longer a handle; it is then ignored.
  if (kind < 0) return;
  Nox_failure_callback cb =
      kind == NOX_KIND_SUBSCRIPTION  ? static_cast<Sub_nox_node*>(handle)->failureCallback
      : kind == NOX_KIND_PUBLICATION ? static_cast<Pub_nox_node*>(handle)->failureCallback
                                     : nullptr;
  if (!cb) return;
  // Errors 13 and 14 have codes of their own, and the rest are reported as a daemon communication
  // failure.
  int code = error == 13   ? NOX_ERR_SLOW_CONSUMER
             : error == 14 ? NOX_ERR_DAEMON_PROTOCOL_ERROR
                           : NOX_ERR_COMM_DAEMON;
  cb(handle, code);
}

namespace {
void msaErrorSink(void* handle, int error) { nox_error_sink(handle, error); }
}  // namespace

extern "C" {

void nox_build_noxmsg_control_vodad(unsigned char* area, int msgType, int recType, int seqNo,
                                    int status) {
  // The area must hold 24 bytes, the last one written being at offset 23.
  static const unsigned char kHead[8] = {0x11, 0x11, 0x11, 0x12, 0x00, 0x00, 0x00, 0x10};
  memcpy(area, kHead, 8);
  // The defaults go in before the values, which overwrite parts of them.
  nox_get_default_control(area + 8);
  const int values[4] = {msgType, recType, seqNo, status};
  const int offsets[4] = {10, 14, 18, 22};
  for (int i = 0; i < 4; ++i) {
    // Values are stored as 16 bits, high byte first, and higher bits are dropped. A status of 300
    // puts 0x01 at offset 22 and 0x2C at offset 23.
    area[offsets[i]] = static_cast<unsigned char>((values[i] >> 8) & 0xFF);
    area[offsets[i] + 1] = static_cast<unsigned char>(values[i] & 0xFF);
  }
}

int Nox_Subscribe(Sub_nox_node** out, const char* subject, FORMCLASS formClass,
                  Nox_callback callback, void* closure, int id, ...) {
  int rc = Nox_Initialize(0);
  if (rc != NOX_OK) return rc;
  if (!out) return NOX_ERR_BAD_ARGUMENT;
  *out = nullptr;

  int discipline = NOX_DISCIPLINE_LUME;
  const char* domain = "GROUP_LAN";
  int format = NOX_FORMAT_FORM;
  Nox_failure_callback failureCallback = nullptr;
  int version = Subsc_version;
  int requestType = 0;
  int mapStatus = Mapstatus;
  int failureMode = nox_entl_failure_callback_mode;
  uint8_t failureCancel = 1;
  bool emptyNotify = false;
  // -1 means the property was not given: LUME then uses 1 and msa uses 0.
  int wantsImage = -1;
  int distribDomain = nox_state.subscribeDomain;
  uint8_t bypass = static_cast<uint8_t>(nox_entl_bypass_flag);
  uint8_t imagesOnly = 0;

  va_list ap;
  va_start(ap, id);
  for (; id != 0 && rc == NOX_OK; id = va_arg(ap, int)) {
    intptr_t v = va_arg(ap, intptr_t);
    switch (id) {
      case NOX_PROPERTY_SERVICE_DISCIPLINE:
        discipline = static_cast<int>(v);
        break;
      case NOX_PROPERTY_ENTL_DOMAIN:
        domain = reinterpret_cast<const char*>(v);
        break;
      case NOX_PROPERTY_DATA_FORMAT:
        format = static_cast<int>(v);
        break;
      case NOX_PROPERTY_FAILURE_CALLBACK:
        failureCallback = reinterpret_cast<Nox_failure_callback>(v);
        break;
      case NOX_PROPERTY_SUBSCR_VERSION:
        version = static_cast<int>(v);
        break;
      case NOX_PROPERTY_REQUEST_TYPE:
        requestType = static_cast<int>(v);
        break;
      case NOX_PROPERTY_MAP_STATUS:
        mapStatus = static_cast<int>(v);
        break;
      case NOX_PROPERTY_PUBLISHCREATE_CHECKING:
        break;
      case NOX_PROPERTY_ENTL_FAILURE_MODE:
        failureMode = static_cast<int>(v);
        break;
      case NOX_PROPERTY_ENTL_FAILURE_CANCEL:
        failureCancel = static_cast<uint8_t>(v & 0xFF);
        break;
      case NOX_PROPERTY_EMPTY_NOTIFY:
        emptyNotify = v != 0;
        break;
      case NOX_PROPERTY_WANTS_IMAGE:
        wantsImage = v == 0 ? 1 : 0;
        break;
      case NOX_PROPERTY_DISTRIB_DOMAIN:
        if (v < 0 || v >= 3)
          rc = NOX_ERR_BAD_DISTRIB_DOMAIN;
        else
          distribDomain = static_cast<int>(v);
        break;
      case NOX_PROPERTY_ENTL_BYPASS:
        bypass = static_cast<uint8_t>(v & 0xFF);
        break;
      case NOX_PROPERTY_IGNORE_UPDATES:
        imagesOnly = static_cast<uint8_t>(v & 0xFF);
        break;
      default:
        // An unknown id fails the whole call here, whereas Nox_PublishCreate skips it.
        rc = NOX_ERR_UNSUPPORTED_PROPERTY;
    }
    if (rc != NOX_OK) break;
  }
  va_end(ap);
  // The setting is process-wide and is read at each LUME delivery, so it reaches subscriptions
  // made earlier too.
  Mapstatus = mapStatus;
  if (rc != NOX_OK) return rc;

  rc = nox_check_subject(subject, discipline);
  if (rc != NOX_OK) return rc;
  if ((format != NOX_FORMAT_BUFFER && format != NOX_FORMAT_FORM) ||
      (discipline != NOX_DISCIPLINE_MSA && discipline != NOX_DISCIPLINE_LUME) || !callback)
    return NOX_ERR_BAD_ARGUMENT;

  auto* s = static_cast<Sub_nox_node*>(freeList_Alloc(&nox_state.subscriptionFree));
  if (!s) return NOX_ERR_OUT_OF_RESOURCES;
  // Leaves state 0 and a null engine, the condition of a handle that has not received anything
  // yet.
  memset(s, 0, sizeof *s);
  snprintf(s->subject, sizeof s->subject, "%s", subject);
  s->head.self = s;
  s->head.kind = NOX_KIND_SUBSCRIPTION;
  s->callback = callback;
  s->closure = closure;
  s->wildcards = subject_has_wildcards(subject, '.') ? 1 : 0;
  s->discipline = discipline;
  s->format = format;
  s->formClass = formClass;
  s->distribDomain = distribDomain;
  if (nox_entl_bypass_flag != 1) {
    if (UseNewEntitlements)
      s->v5Word = 0;
    else
      Ea_CBECache_ClientInitialize(&s->cacheClient);
  }
  NOX_listOp_Append(&nox_state.subscriptions, nox_state.subscriptions.last, s);

  s->bypass = bypass;
  if (bypass != 1) {
    int denied = 0;
    if (UseNewEntitlements) {
      if (Nox_CheckSubscribeEntls(s, nullptr, subject) != 0) denied = NOX_ERR_PERMISSION_DENIED;
    } else if (_Ea_Entitlements_version <= 2) {
      // Two steps: the domain must be readable first, then the subject.
      unsigned char granted = 0;
      _EntitleObjHandle* obj = nox_entitle_object();
      domain_Entitle(&granted, obj, domain, ENT_READ_DOMAIN);
      if (!granted) {
        NoxOutput.Err("Nox_Subscribe: Read permission on domain %s denied\n", domain ? domain : "");
        denied = NOX_ERR_PERMISSION_DENIED;
      } else {
        noxSubj_Entitle(&granted, obj, "NOX", subject, ENT_READ_SUBJECT);
        if (!granted) denied = NOX_ERR_PERMISSION_DENIED;
      }
    } else if (_Ea_Entitlements_version == 4) {
      NOX_within_publish_subscribe = 1;
      // Without a message cbeCheck does not reuse a stored answer, and the result it keeps in the
      // handle serves later deliveries.
      int r = cbeCheck(s, nullptr, nullptr, subject);
      NOX_within_publish_subscribe = 0;
      if (r == EA_ERR_PENDING || r == EA_ERR_BUSY_TRY_LATER)
        denied = NOX_ERR_PENDING;
      else if (r != 0)
        denied = NOX_ERR_PERMISSION_DENIED;
    }
    if (denied) {
      // No engine item exists yet, so releasing the record is enough. The failure callback is not
      // set at this point either, and the refusal shows only in the return code.
      nox_release_subscription(s);
      return denied;
    }
  }
  s->failureMode = static_cast<uint8_t>(failureMode);
  s->failureCancel = failureCancel;
  s->failureCallback = failureCallback;

  if (discipline == NOX_DISCIPLINE_LUME) {
    // Type 1 is kept, and any other request becomes 6.
    s->requestType = requestType == 1 ? 1 : 6;
    FORMCLASS engineClass = formClass;
    if (format == NOX_FORMAT_BUFFER) engineClass = formclass_get_handle_by_name("BUFFER");
    Rti_node* engine = nullptr;
    // The engine is asked for forms even in BUFFER format; nox_nrti_sink takes the data out of
    // them.
    rc = nrti_subscribe(&engine, subject, NOX_FORMAT_FORM, engineClass, nox_nrti_sink, s,
                        s->requestType, reinterpret_cast<void*>(static_cast<intptr_t>(version)),
                        wantsImage < 0 ? 1 : wantsImage, imagesOnly);
    // The caller receives the handle whatever rc says.
    s->engine = engine;
    *out = s;
    return rc;
  }
  // Only LUME serves request type 1.
  if (requestType == 1) {
    nox_release_subscription(s);
    return NOX_ERR_SNAPSHOT_NOT_AVAILABLE;
  }
  if (emptyNotify) s->options |= 1;
  // The handle is passed twice, as the closure of the data sink and of the error sink.
  Nox_rtitem* item = nox_msa_subscribe(subject, formClass, format, noxRtiSink, s, distribDomain,
                                       msaErrorSink, s, wantsImage < 0 ? 0 : wantsImage);
  s->engine = item;
  *out = s;
  return item ? NOX_OK : NOX_ERR_BAD_ARGUMENT;
}

int Nox_UnSubscribe(Sub_nox_node* s) {
  if (!validSubscription(s)) return NOX_ERR_BAD_HANDLE;
  int result = NOX_OK;
  if (s->discipline == NOX_DISCIPLINE_MSA) {
    if (s->engine) nox_rtdestroy(static_cast<Nox_rtitem*>(s->engine));
  } else if (s->discipline == NOX_DISCIPLINE_LUME) {
    if (s->engine) {
      result = nrti_unsubscribe(static_cast<Rti_node*>(s->engine));
    } else if (s->state != 1) {
      NoxOutput.Err("NOX_UnSubscribe: Unexpected handle value");
      NoxOutput.Err(": NULL\n");
    }
  }
  // Cleared before the release, because during a traversal the record stays in the list and may
  // still be queried.
  s->engine = nullptr;
  // Stopping the engine item may have ended the handle, so it is tested again before the release.
  if (!validSubscription(s)) return result == NOX_OK ? NOX_ERR_BAD_HANDLE : result;
  nox_release_subscription(s);
  return result;
}

// After a cancel the engine is null: the form comes back as null and the call still returns
// NOX_OK.
int Nox_Query(FORM* formOut, Sub_nox_node* s) {
  if (!validSubscription(s)) return NOX_ERR_BAD_HANDLE;
  if (!formOut) return NOX_ERR_BAD_ARGUMENT;
  if (s->discipline == NOX_DISCIPLINE_MSA)
    *formOut = s->engine ? nox_rtstat(static_cast<Nox_rtitem*>(s->engine)) : nullptr;
  else if (s->discipline == NOX_DISCIPLINE_LUME)
    *formOut = s->engine ? nrti_getform(static_cast<Rti_node*>(s->engine)) : nullptr;
  else
    NoxOutput.Err("Unknown service discipline %d encountered in Nox\n", s->discipline);
  return NOX_OK;
}

// Bit 1 of which selects subscriptions and bit 2 publications. A nonzero result from the callback
// stops the walk and is returned.
int _nox_Traverse(Nox_traverse_fn fn, void* closure, unsigned which) {
  if (!fn || !nox_state.listsReady) return 0;
  // A callback may walk the lists again: _Nox_traversing_lists counts the
  // walks under way, and only the outermost one releases handles, so no
  // walk is left holding (as its current or next handle) a record that
  // another one released.
  if (_Nox_traversing_lists < 0) _Nox_traversing_lists = 0;
  const bool outermost = ++_Nox_traversing_lists == 1;
  int result = 0;
  if (which & 1) {
    auto* s = reinterpret_cast<Sub_nox_node*>(nox_state.subscriptions.first);
    while (s && result == 0) {
      // Read before the callback, since the current record may be zeroed after it. A handle
      // appended while the last one is being visited is therefore not seen in this walk.
      auto* next = static_cast<Sub_nox_node*>(s->head.next);
      // If the callback for A unsubscribes a later B, B stays linked but marked; it is passed over
      // here and released in the final sweep.
      if (!s->deferred) {
        void* h = s;
        result = fn(closure, &h, NOX_KIND_SUBSCRIPTION, 0);
        if (s->deferred && outermost) {
          // The counter drops to 0 for a moment, as otherwise the release would only defer the
          // handle again.
          _Nox_traversing_lists = 0;
          nox_release_subscription(s);
          _Nox_traversing_lists = 1;
        }
      }
      s = next;
    }
  }
  if ((which & 2) && result == 0) {
    auto* p = reinterpret_cast<Pub_nox_node*>(nox_state.publications.first);
    while (p && result == 0) {
      auto* next = static_cast<Pub_nox_node*>(p->head.next);
      if (!p->deferred) {
        void* h = p;
        result = fn(closure, &h, NOX_KIND_PUBLICATION, 0);
        if (p->deferred && outermost) {
          _Nox_traversing_lists = 0;
          nox_release_publication(p);
          _Nox_traversing_lists = 1;
        }
      }
      p = next;
    }
  }
  // A walk that was not stopped ends with one call without a handle, and its result becomes the
  // return value.
  if (result == 0) result = fn(closure, nullptr, 0, 0);
  // An inner walk leaves the waiting handles to the outermost one.
  if (--_Nox_traversing_lists > 0) return result;
  _Nox_traversing_lists = 0;
  if (_Nox_traversing_deferred > 0) {
    auto* s = reinterpret_cast<Sub_nox_node*>(nox_state.subscriptions.first);
    while (s) {
      // Read before the release, which zeroes the links.
      auto* next = static_cast<Sub_nox_node*>(s->head.next);
      if (s->deferred) nox_release_subscription(s);
      s = next;
    }
  }
  // Releasing the subscriptions lowered the counter, so the publications are searched only if some
  // handle still waits.
  if (_Nox_traversing_deferred > 0) {
    auto* p = reinterpret_cast<Pub_nox_node*>(nox_state.publications.first);
    while (p) {
      auto* next = static_cast<Pub_nox_node*>(p->head.next);
      if (p->deferred) nox_release_publication(p);
      p = next;
    }
  }
  return result;
}

int Nox_msg_action_unsubscribe(const Nox_msg* m) {
  return m && m->action == NOX_ACTION_UNSUBSCRIBE ? 1 : 0;
}

int Nox_msg_action_ignore_data(const Nox_msg* m) {
  // Without a message there is no data to use, hence 1.
  if (!m) return 1;
  if (m->discipline == NOX_DISCIPLINE_MSA) return 0;
  // A LUME message with up to four elements holds only control fields. A status with 4 gives 1, a
  // BUFFER message with 6 gives 0.
  if (m->discipline == NOX_DISCIPLINE_LUME) return static_cast<unsigned>(m->count) <= 4 ? 1 : 0;
  return 1;
}

}  // extern "C"

}  // namespace nox
}  // namespace qmx
