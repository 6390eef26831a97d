// Result texts and the property calls on handles and on the process.
#include <string.h>

#include "bus/flat_api/LumeEngine.h"
#include "bus/flat_api/NoxApi.h"
#include "bus/flat_api/NoxApiInternal.h"
#include "bus/names/NoxNames.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace {

const char* const kErrorNames[] = {"NOX_OK",
                                   "NOX_ERR_BAD_ARGUMENT",
                                   "NOX_ERR_OUT_OF_RESOURCES",
                                   "NOX_ERR_BAD_MESSAGE",
                                   "NOX_ERR_BAD_HANDLE",
                                   "NOX_ERR_COMM_DAEMON",
                                   "NOX_ERR_DOV",
                                   "NOX_ERR_ILLEGAL_DATA_FORMAT",
                                   "NOX_ERR_UNKNOWN_DATA_FORMAT",
                                   "NOX_ERR_UNSUPPORTED_PROPERTY",
                                   "NOX_ERR_PERMISSION_DENIED",
                                   "NOX_ERR_MSA",
                                   "NOX_ERR_SNAPSHOT_NOT_AVAILABLE",
                                   "NOX_ERR_SUBJECT_TOO_LONG",
                                   "NOX_ERR_HVR_CACHE_SYNC",
                                   "NOX_ERR_UNKNOWN",
                                   "NOX_ERR_PENDING",
                                   "NOX_ERR_INITIALIZATION_FAILED",
                                   "NOX_ERR_TRAVERSE_END",
                                   "NOX_ERR_NULL_SUBJECT",
                                   "NOX_ERR_BAD_DISTRIB_DOMAIN",
                                   "NOX_ERR_SLOW_CONSUMER",
                                   "NOX_ERR_DAEMON_PROTOCOL_ERROR",
                                   "NOX_ERR_NUM_CACHE_ATTRS"};

intptr_t ptr(const void* p) { return reinterpret_cast<intptr_t>(p); }

int getSubscription(Sub_nox_node* s, unsigned id, intptr_t* out) {
  switch (id) {
    case NOX_PROPERTY_SERVICE_DISCIPLINE:
      *out = s->discipline;
      return NOX_OK;
    case NOX_PROPERTY_ENTL_DOMAIN:
      *out = s->reserved;
      return NOX_OK;
    case NOX_PROPERTY_DATA_FORMAT:
      *out = s->format;
      return NOX_OK;
    case NOX_PROPERTY_FORMCLASS:
      *out = ptr(s->formClass);
      return NOX_OK;
    case NOX_PROPERTY_CALLBACK:
      *out = reinterpret_cast<intptr_t>(s->callback);
      return NOX_OK;
    case NOX_PROPERTY_FAILURE_CALLBACK:
      *out = reinterpret_cast<intptr_t>(s->failureCallback);
      return NOX_OK;
    case NOX_PROPERTY_SUBJECT:
      *out = ptr(s->subject);
      return NOX_OK;
    case NOX_PROPERTY_CURRENT_FORM: {
      FORM f = nullptr;
      if (s->discipline == NOX_DISCIPLINE_MSA)
        f = s->engine ? nox_rtstat(static_cast<Nox_rtitem*>(s->engine)) : nullptr;
      else if (s->discipline == NOX_DISCIPLINE_LUME)
        f = s->engine ? nrti_getform(static_cast<Rti_node*>(s->engine)) : nullptr;
      else
        NoxOutput.Err("Unknown service discipline %d \t\t\t\tencountered in NoxGetProp\n",
                      s->discipline);
      *out = ptr(f);
      return f ? NOX_OK : NOX_ERR_BAD_ARGUMENT;
    }
    case NOX_PROPERTY_CLOSURE:
      *out = ptr(s->closure);
      return NOX_OK;
    case NOX_PROPERTY_ENTL_FAILURE_MODE:
      *out = s->failureMode;
      return NOX_OK;
    case NOX_PROPERTY_ENTL_FAILURE_CANCEL:
      *out = s->failureCancel;
      return NOX_OK;
    case NOX_PROPERTY_DISTRIB_DOMAIN:
      *out = s->distribDomain;
      return NOX_OK;
    case NOX_PROPERTY_ENTL_BYPASS:
      *out = s->bypass;
      return NOX_OK;
    case NOX_PROPERTY_ENTL_CACHE_CLIENT:
      *out = ptr(&s->cacheClient);
      return NOX_OK;
    default:
      return NOX_ERR_UNSUPPORTED_PROPERTY;
  }
}

int getPublication(Pub_nox_node* p, unsigned id, intptr_t* out) {
  switch (id) {
    case NOX_PROPERTY_SERVICE_DISCIPLINE:
      *out = p->discipline;
      return NOX_OK;
    case NOX_PROPERTY_ENTL_DOMAIN:
      *out = ptr(p->domain);
      return NOX_OK;
    case NOX_PROPERTY_DATA_FORMAT:
      *out = p->format;
      return NOX_OK;
    case NOX_PROPERTY_FORMCLASS:
      *out = ptr(p->formClass);
      return NOX_OK;
    case NOX_PROPERTY_FAILURE_CALLBACK:
      *out = reinterpret_cast<intptr_t>(p->failureCallback);
      return NOX_OK;
    case NOX_PROPERTY_SUBJECT:
      *out = ptr(p->subject);
      return NOX_OK;
    case NOX_PROPERTY_PUBLISHCREATE_CHECKING:
      *out = p->checkingMode;
      return NOX_OK;
    case NOX_PROPERTY_ENTL_FAILURE_MODE:
      *out = p->failureMode;
      return NOX_OK;
    case NOX_PROPERTY_ENTL_FAILURE_CANCEL:
      *out = p->failureCancel;
      return NOX_OK;
    case NOX_PROPERTY_DISTRIB_DOMAIN:
      *out = p->distribDomain;
      return NOX_OK;
    case NOX_PROPERTY_ENTL_BYPASS:
      *out = p->bypass;
      return NOX_OK;
    default:
      return NOX_ERR_UNSUPPORTED_PROPERTY;
  }
}

void reportBypass(const char* subject, uint8_t bypass) {
  NoxOutput.Err("Nox_SetProp(%s) forcing entitlement checking to %s\n", subject,
                bypass ? "inactive" : "active");
}

}  // namespace

int nox_handle_kind(const void* handle) {
  if (!handle) return -1;
  auto* h = static_cast<const Nox_handle_head*>(handle);
  if (h->self != handle) return -1;
  return h->kind;
}

extern "C" {

const char* Nox_Errstr(unsigned code) {
  if (code <= NOX_ERR_NUM_CACHE_ATTRS) return kErrorNames[code];
  return lume_errstr(static_cast<int>(code));
}

int Nox_GetProp(void* handle, unsigned id, intptr_t* out) {
  int kind = nox_handle_kind(handle);
  if (kind < 0) return NOX_ERR_BAD_HANDLE;
  if (!out) return NOX_ERR_BAD_ARGUMENT;
  switch (kind) {
    case NOX_KIND_NOTIFY:
      return lume_getprop(handle, static_cast<int>(id), out);
    case NOX_KIND_SUBSCRIPTION:
      return getSubscription(static_cast<Sub_nox_node*>(handle), id, out);
    case NOX_KIND_PUBLICATION:
      return getPublication(static_cast<Pub_nox_node*>(handle), id, out);
    default:
      return NOX_ERR_BAD_ARGUMENT;
  }
}

int Nox_SetProp(void* handle, unsigned id, intptr_t value) {
  int kind = nox_handle_kind(handle);
  if (kind < 0) return NOX_ERR_BAD_HANDLE;
  auto low = static_cast<uint8_t>(value & 0xFF);
  if (kind == NOX_KIND_NOTIFY) return lume_setprop(handle, static_cast<int>(id), value);
  if (kind == NOX_KIND_SUBSCRIPTION) {
    auto* s = static_cast<Sub_nox_node*>(handle);
    switch (id) {
      case NOX_PROPERTY_CALLBACK:
        s->callback = reinterpret_cast<Nox_callback>(value);
        return NOX_OK;
      case NOX_PROPERTY_FAILURE_CALLBACK:
        s->failureCallback = reinterpret_cast<Nox_failure_callback>(value);
        return NOX_OK;
      case NOX_PROPERTY_CLOSURE:
        s->closure = reinterpret_cast<void*>(value);
        return NOX_OK;
      case NOX_PROPERTY_ENTL_FAILURE_MODE:
        s->failureMode = low;
        return NOX_OK;
      case NOX_PROPERTY_ENTL_FAILURE_CANCEL:
        s->failureCancel = low;
        return NOX_OK;
      case NOX_PROPERTY_ENTL_BYPASS:
        s->bypass = low;
        reportBypass(s->subject, low);
        return NOX_OK;
      default:
        return NOX_ERR_UNSUPPORTED_PROPERTY;
    }
  }
  if (kind == NOX_KIND_PUBLICATION) {
    auto* p = static_cast<Pub_nox_node*>(handle);
    switch (id) {
      case NOX_PROPERTY_FAILURE_CALLBACK:
        p->failureCallback = reinterpret_cast<Nox_failure_callback>(value);
        return NOX_OK;
      case NOX_PROPERTY_PUBLISHCREATE_CHECKING:
        p->checkingMode = low;
        return NOX_OK;
      case NOX_PROPERTY_ENTL_FAILURE_MODE:
        p->failureMode = low;
        return NOX_OK;
      case NOX_PROPERTY_ENTL_FAILURE_CANCEL:
        p->failureCancel = low;
        return NOX_OK;
      case NOX_PROPERTY_ENTL_BYPASS:
        p->bypass = low;
        reportBypass(p->subject, low);
        return NOX_OK;
      default:
        return NOX_ERR_UNSUPPORTED_PROPERTY;
    }
  }
  return NOX_ERR_BAD_ARGUMENT;
}

int Nox_GetGlobalProp(int id, intptr_t* out) {
  if (!out) return NOX_ERR_BAD_ARGUMENT;
  switch (id) {
    case NOX_PROPERTY_APP_NAME:
      *out = ptr(lume_get_appname());
      return NOX_OK;
    case NOX_PROPERTY_PUBLISHCREATE_CHECKING:
      *out = nox_entl_publishcreate_mode;
      return NOX_OK;
    case NOX_PROPERTY_ENTL_FAILURE_MODE:
      *out = nox_entl_failure_callback_mode;
      return NOX_OK;
    case NOX_PROPERTY_ENTL_BYPASS:
      *out = nox_entl_bypass_flag;
      return NOX_OK;
    default:
      *out = 0;
      return NOX_ERR_UNSUPPORTED_PROPERTY;
  }
}

int Nox_SetGlobalProp(int id, intptr_t value) {
  if (id != NOX_PROPERTY_APP_NAME) return NOX_ERR_UNSUPPORTED_PROPERTY;
  return lume_set_appname(reinterpret_cast<const char*>(value)) == 0 ? NOX_OK
                                                                     : NOX_ERR_BAD_ARGUMENT;
}

}  // extern "C"

}  // namespace nox
}  // namespace qmx
