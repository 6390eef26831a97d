// The entitlement decision: may the user of a cache subscribe to or publish
// a subject. Also the service summary, grant requests, the field finders of
// expressions and the entitlement views handed to callers.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bus/entitlement/Ea.h"
#include "bus/entitlement/EaLume3.h"
#include "bus/entitlement/EaProps.h"
#include "bus/entitlement/EaQz.h"
#include "bus/entitlement/EaWalk.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/WordBytes.h"

using qmx::nox::NoxField;
using qmx::nox::NoxMsg;
using qmx::nox::NoxOutput;
namespace props = ea_detail;
using ea_detail::rarely;

namespace {

constexpr uint32_t kEntlMagic = 0x12adffeb;
constexpr uint32_t kClientMagic = 0x67897561;
constexpr uint32_t kSpecMagic = 103;
constexpr size_t kSubjectMax = 255;  // the decision works on subjects of at most this length

// Each field is set where it is declared, one store each: a cleared block
// of this size costs an early decision a good part of its time.
struct Decision {
  int entitled = 0;
  int decided = 0;
  int evaluated = 0;
  _Ea_Entl_struct** deciding = nullptr;
  EaCBE_Finder finder = nullptr;
  _Ea_EvalCBE_struct eval;
};

int findQzmsg(_Ea_EvalCBE_struct* context, const char* name, int* type, EaCBE_Value_union* value);

// The index of the first byte equal to `c` among the eight of `word`, in
// memory order, or 8 when there is none.
[[gnu::always_inline]] inline size_t firstByteOf(uint64_t word, unsigned char c) {
  const uint64_t zero = qmx::support::bytesEqualTo(word, c);
  if (!zero) return 8;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return static_cast<size_t>(__builtin_ctzll(zero) / 8);
#else
  return static_cast<size_t>(__builtin_clzll(zero) / 8);
#endif
}

// The first test of a page subject ("<service>.PAGE.<page>", any case) of
// `length` characters whose first eight are `head` (ea_detail::textHead),
// inlined: most subjects are not pages and need no further look. The first
// dot is looked for in `head` first: most services are short names.
[[gnu::always_inline]] inline bool mayBePageSubject(const char* subject, size_t length,
                                                    uint64_t head) {
  const size_t dot = firstByteOf(head, '.');
  const char* p;
  if (dot < 8)
    p = subject + dot;
  else if (length <= 8 || !(p = static_cast<const char*>(memchr(subject + 8, '.', length - 8))))
    return false;
  static const char kPage[] = ".PAGE.";
  for (int i = 0; i < 6; ++i)
    if (p[i] == 0 || (p[i] & ~0x20) != (kPage[i] & ~0x20)) return false;
  return true;
}

// A page of one to nine decimal digits and nothing else, its value and its
// length. At most nine digits are summed, so the value always fits; a tenth
// ends the test like any other character.
[[gnu::always_inline]] inline bool plainNumber(const char* text, int* value, int* length) {
  int v = 0;
  int i = 0;
  for (; i < 9 && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
  if (i == 0 || text[i] != 0) return false;
  *value = v;
  *length = i;
  return true;
}

// The decision step for one entitlement that matched, inlined into the walk:
// 0 to go on, EA_ERR_END_TRAVERSE once it decided.
[[gnu::always_inline]] inline int decisionStep(Decision* d, const _Ea_Record_struct* r,
                                               const _Ea_RecordPerm_struct* perm,
                                               const _Ea_Entitlement_struct* e) {
  const bool grant = e->action == 0;
  const bool hasMsg = d->eval.msg != nullptr;
  // Without a message a conditional revoke never applies.
  if (rarely(!hasMsg && e->list && !grant)) return EA_OK;
  d->evaluated = 0;
  bool decided;
  if (!hasMsg || !e->list) {
    decided = true;
  } else {
    int rc = _EaCBE_Evaluate(e->list, EACBE_MATCH_ANY, nullptr, nullptr, d->finder, &d->eval);
    d->evaluated = 1;
    if (rc == EACBE_OK)
      decided = true;
    else if (rc == EACBE_ERR_NOT_FOUND)
      decided = grant && _Ea_Entitlements_cbe_not_found;
    else
      decided = false;
  }
  if (!decided) return EA_OK;
  d->decided = 1;
  d->entitled = grant ? 1 : 0;
  Ea_CBECache_Client* client = d->eval.client;
  if (rarely(hasMsg && client && e->cache)) {
    _Ea_CBECache_struct* c = e->cache;
    if (_Ea_CBECache_Refresh(&c) == EA_OK) {
      if (client->cache != c) {
        if (client->cache) Ea_CBECache_Release(client);
        client->cache = _Ea_CBECache_Share(c);
      }
      client->state = d->evaluated && grant ? 3 : c->state;
      client->counter = c->counter;
    }
  }
  if (rarely(d->deciding != nullptr)) _Ea_Entl_CopyOf(r, perm, e, 1, d->deciding);
  return EA_ERR_END_TRAVERSE;
}

}  // namespace

int _Ea_GetValueFrom_Ascii(_Ea_EvalCBE_struct* context, const char* name, int* type,
                           EaCBE_Value_union* value) {
  auto text = static_cast<const char*>(context ? context->msg : nullptr);
  if (!text || !name) return EACBE_ERR_NOT_FOUND;
  size_t n = strlen(name);
  if (strlen(text) <= n || strncmp(text, name, n) != 0) return EACBE_ERR_NOT_FOUND;
  int t = type ? *type : 0;
  // A string value needs quotes to convert; the text after the separator is
  // the value as written.
  int rc = _EaCBE_EvaluateString(text + n + 1, value, &t);
  if (rc != EACBE_OK) return rc;
  if (type) *type = t;
  return EACBE_OK;
}

namespace {

int findLume3NoxMsg(_Ea_EvalCBE_struct* context, const char* name, int* type,
                    EaCBE_Value_union* value) {
  auto* msg = static_cast<NoxMsg*>(const_cast<void*>(context ? context->msg : nullptr));
  if (!msg || !name) return EACBE_ERR_NOT_FOUND;
  NoxField f;
  if (!msg->Get(name, f).ok()) return EACBE_ERR_NOT_FOUND;
  switch (f.value.type) {
    case qmx::nox::NOXMSG_STRING:
      *type = EACBE_TYPE_STRING;
      value->s = const_cast<char*>(f.value.data);
      break;
    case qmx::nox::NOXMSG_INT:
    case qmx::nox::NOXMSG_UINT: {
      int32_t v = 0;
      if (!f.Convert(v).ok()) return EACBE_ERR_NOT_FOUND;
      *type = EACBE_TYPE_LONG;
      value->l = v;
      break;
    }
    case qmx::nox::NOXMSG_REAL: {
      double v = 0;
      if (!f.Convert(v).ok()) return EACBE_ERR_NOT_FOUND;
      *type = EACBE_TYPE_DOUBLE;
      value->d = v;
      break;
    }
    default:
      break;
  }
  return EACBE_OK;
}

int findQzmsg(_Ea_EvalCBE_struct* context, const char* name, int* type, EaCBE_Value_union* value) {
  if (!context || !context->getter) return EACBE_ERR_NOT_FOUND;
  int ftype = 0;
  unsigned size = 0;
  unsigned char buf[24] = {};
  int rc = context->getter(context, name, &ftype, &size, buf, sizeof buf);
  if (rc != 0) return rc == 1 ? EACBE_ERR_NOT_FOUND : rc;
  switch (ftype) {
    case 11: {
      int32_t v = 0;
      memcpy(&v, buf, sizeof v);
      *type = EACBE_TYPE_LONG;
      value->l = v;
      break;
    }
    case 13: {
      if (size == 4) {
        float f = 0;
        memcpy(&f, buf, sizeof f);
        value->d = f;
      } else {
        memcpy(&value->d, buf, sizeof value->d);
      }
      *type = EACBE_TYPE_DOUBLE;
      break;
    }
    case 8: {
      const char* text = nullptr;
      memcpy(&text, buf, sizeof text);
      *type = EACBE_TYPE_STRING;
      value->s = const_cast<char*>(text);
      break;
    }
    default:
      break;
  }
  return EACBE_OK;
}

}  // namespace

int _Ea_GetValueFrom_qzmsg(_Ea_EvalCBE_struct* context, const char* name, int* type, unsigned* size,
                           void* dst, unsigned dstSize) {
  if (!context || !context->msg || !name || !type || !size || !dst) return 1;
  const void* data = nullptr;
  int t = 0;
  unsigned n = 0;
  // A bus message handed to the decision carries its own length in its header.
  int32_t body = NoxMsg::MessageSize(static_cast<const char*>(context->msg));
  if (body < 0) return 1;
  uint32_t packedSize = static_cast<uint32_t>(body) + qmx::nox::NOXMSG_HEADER_SIZE;
  if (Ea_NoxMsgGet(context->msg, packedSize, name, &t, &n, &data) != 0) {
    *type = 0;
    *size = 0;
    return 1;
  }
  *type = t;
  *size = n;
  if (t == 8) {
    // Strings are handed back as a pointer to their text in the message.
    if (dstSize < sizeof(void*)) return 1;
    memcpy(dst, &data, sizeof data);
  } else {
    if (n > dstSize) return 1;
    memcpy(dst, data, n);
  }
  return 0;
}

int Ea_IsEntitled(_Ea_Cache_struct* cache, const char* method, const char* service,
                  const char* subject, ...) {
  // Step 1: with no process instance (or no default cache) nothing is denied:
  // an agent that was never created denies nothing.
  if (rarely(!cache)) {
    _Ea_Lib_struct* lib = Ea_MyLibrary();
    if (!lib || !lib->defaultCache) return EA_OK;
    cache = lib->defaultCache;
  }
  if (rarely(cache->self != cache || cache->magic != 0x52109d2)) return EA_ERR_BAD_PARAM;
  // Step 2.
  if (rarely(!method || !*method || !service || !*service || !subject || !*subject))
    return EA_ERR_BAD_PARAM;
  const size_t subjectLength = strnlen(subject, kSubjectMax + 1);
  if (rarely(subjectLength > kSubjectMax)) return EA_ERR_BAD_PARAM;
  // Step 3: the "Kolr2" decision subject.
  const char* dsubject = subject;
  char kolr2[kSubjectMax + 1];
  const char* firstDot;
  if (rarely(props::startsWith(service, "Kolr2") && _Ea_Entitlements_version == 4 &&
             (firstDot = strchr(subject, '.')) != nullptr)) {
    const char* p = firstDot;
    while (*p == '.') ++p;
    const char* end = strchr(p, '.');
    size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    memcpy(kolr2, p, n);  // within the subject's at most 255 characters
    kolr2[n] = '\0';
    dsubject = n == 0 ? "*" : kolr2;
  }
  // Step 4.
  va_list ap;
  va_start(ap, subject);
  props::Props ps;
  int rc = props::read(
      ap,
      {EA_PROPERTY_PAGE_TYPE, EA_PROPERTY_MSG_TYPE, EA_PROPERTY_MSG_PTR, EA_PROPERTY_MSG_FCLASS,
       EA_PROPERTY_CBE_CACHE_CLIENT_PTR, EA_PROPERTY_CBE_EVAL_FUNC, EA_PROPERTY_BYPASS_FLAG,
       EA_PROPERTY_DECIDING_RECORD, EA_PROPERTY_USE_QZ},
      ps);
  va_end(ap);
  if (rarely(rc != 0)) return rc;
  _Ea_Lib_struct* lib = cache->lib;
  Decision d;
  d.eval.getter = nullptr;
  d.eval.client = nullptr;
  d.eval.clientCache = nullptr;
  d.eval.msgKind = 2;
  d.eval.msg = nullptr;
  d.eval.qz = nullptr;
  d.eval.magic = 410;
  bool bypass = false;
  EaCBE_Finder callerFinder = nullptr;
  intptr_t givenType = 0;  // the page type the caller gives, if any
  for (int i = 0; i < ps.n; ++i) {
    intptr_t v = ps.p[i].value;
    switch (ps.p[i].code) {
      case EA_PROPERTY_PAGE_TYPE:
        givenType = v;
        break;
      case EA_PROPERTY_CBE_CACHE_CLIENT_PTR: {
        auto* c = reinterpret_cast<Ea_CBECache_Client*>(v);
        if (!c || c->magic != kClientMagic || (c->cache && Ea_CBECache_Valid(c->cache) != 0))
          return EA_ERR_BAD_PARAM;
        d.eval.client = c;
        d.eval.clientCache = c->cache;
        break;
      }
      case EA_PROPERTY_BYPASS_FLAG:
        // Honoured only while the configured bypass flag is on (the default).
        if (v == 1 && lib && lib->config.semantics && lib->config.semantics[0] == '1')
          bypass = true;
        break;
      case EA_PROPERTY_DECIDING_RECORD: {
        auto** out = reinterpret_cast<_Ea_Entl_struct**>(v);
        if (!out || *out) return EA_ERR_BAD_PARAM;
        d.deciding = out;
        break;
      }
      case EA_PROPERTY_MSG_TYPE:
        d.eval.msgKind = static_cast<int>(v);
        break;
      case EA_PROPERTY_MSG_PTR:
        d.eval.msg = reinterpret_cast<const void*>(v);
        break;
      case EA_PROPERTY_CBE_EVAL_FUNC:
        callerFinder = reinterpret_cast<EaCBE_Finder>(v);
        break;
      case EA_PROPERTY_USE_QZ:
        d.eval.qz = reinterpret_cast<void*>(v);
        break;
      default:
        break;
    }
  }
  // Step 5: the finder by message kind.
  switch (d.eval.msgKind) {
    case EA_EVALMSGTYPE_ASCII:
      d.finder = _Ea_GetValueFrom_Ascii;
      if (d.eval.msg && !*static_cast<const char*>(d.eval.msg)) d.eval.msg = nullptr;
      break;
    case EA_EVALMSGTYPE_QZMSG:
      d.eval.getter = _Ea_GetValueFrom_qzmsg;
      d.finder = findQzmsg;
      break;
    case EA_EVALMSGTYPE_LUME3_NOXMSG:
      d.finder = findLume3NoxMsg;
      break;
    default:
      if (callerFinder) {
        d.finder = callerFinder;
      } else {
        d.eval.getter = _Ea_GetValueFrom_qzmsg;
        d.finder = findQzmsg;
      }
  }
  // Steps 6 to 8: bypass, the super-user, and (with the standalone setting)
  // an instance still waiting for its configuration entitle at once.
  if (rarely(bypass)) return EA_OK;
  if (rarely(cache->level == 1)) return EA_OK;
  if (rarely(!lib->configReceived))
    return _Ea_Entitlements_standalone == 1 ? EA_OK : EA_ERR_PERMISSION_DENIED;
  // Step 9: page analysis. Only a page subject of the service "NOX" changes
  // what is matched: its page service and page (texts of their own, released
  // when the decision ends). For a page type the caller gives, and for any
  // other service, the page service and text are the service and the
  // decision subject themselves, so their page type changes nothing and is
  // not worked out here; the subject filter reads the page below.
  const bool nox = props::sameLiteral(service, "NOX");
  const int methodKind = props::methodKind(method);
  // The first characters of a subject of "NOX", read once for the page test
  // and the walk (other services match pages, or read their own texts).
  const uint64_t subjectHead =
      nox ? ea_detail::textHead(subject, static_cast<int>(subjectLength)) : 0;
  const char* travService = service;
  const char* travSubject = dsubject;
  struct Owned {
    char* service = nullptr;
    char* page = nullptr;
    [[gnu::always_inline]] ~Owned() {
      if (service) Ea_Release(service);
      if (page) Ea_Release(page);
    }
  } owned;
  if (nox && givenType != ENT2_NUMERIC && givenType != ENT2_ALPHANUMERIC) {
    int type = 0;
    // The decision subject of "NOX" is the subject itself.
    if (rarely(mayBePageSubject(subject, subjectLength, subjectHead)) &&
        Ea_PageSubject(dsubject, &owned.service, &type, &owned.page, nullptr) == 1) {
      travService = owned.service ? owned.service : "";
      travSubject = owned.page ? owned.page : "";
    }
  }
  // Steps 10 and 11: the entitlement system's own records. The subject is
  // tested first: most subjects are not such records.
  const bool userRecord = props::startsWith(dsubject, "USER.");
  if (rarely(userRecord || props::startsWith(dsubject, "GROUP."))) {
    if (methodKind == props::kSubscribe) return EA_OK;
    if (userRecord && methodKind == props::kPublish)
      return cache->level != 0 ? EA_OK : EA_ERR_PERMISSION_DENIED;
  }
  // Step 12: the first entitlement that decides, in the traversal's order.
  if (rarely(!*travSubject)) return EA_ERR_PERMISSION_DENIED;
  _Ea_SpecValues_struct filter{};
  char textBuf[kSubjectMax + 1], workBuf[kSubjectMax + 1];
  int number, numberLength;
  if (travService == service && nox) {
    // A whole subject: every entitlement pattern of this service matches it
    // as text, so the filter is the subject itself.
    filter._type = *travSubject == '@' ? ENTL_GROUP : ENTL_FULL_SUBJECT;
    filter._text = const_cast<char*>(travSubject);
    filter._text_length =
        static_cast<int>(travSubject == subject ? subjectLength : strlen(travSubject));
    filter._magic = kSpecMagic;
  } else if (plainNumber(travSubject, &number, &numberLength)) {
    // The usual page: read as the filter parse would read it, in one pass.
    filter._type = ENTL_PAGE;
    filter._page_type = ENT2_NUMERIC;
    filter._text = const_cast<char*>(travSubject);
    filter._text_length = numberLength;
    filter._low_value = number;
    filter._magic = kSpecMagic;
  } else if (_Ea_SpecValues_ParseFilter(travService, travSubject, -1, &filter, textBuf, workBuf,
                                        sizeof textBuf) != EA_OK) {
    // A page text that is no valid page (a reversed range): nothing decides.
    // The decision's texts (at most 255 characters) always fit the buffers.
    return EA_ERR_PERMISSION_DENIED;
  }
  const ea_detail::ListKey lists{
      method, travService, methodKind,
      travService == service ? nox : props::sameLiteral(travService, "NOX")};
  const ea_detail::Prefilter prefilter(&filter, nox ? subject : nullptr, subjectHead);
  ea_detail::walkEntitlements(
      cache, lists, &filter, prefilter,
      [&d](const _Ea_Record_struct* r, const _Ea_RecordPerm_struct* perm,
           const _Ea_Entitlement_struct* e) { return decisionStep(&d, r, perm, e); });
  // Step 14.
  return d.decided && d.entitled ? EA_OK : EA_ERR_PERMISSION_DENIED;
}

int Ea_IsServiceEntitledP(_Ea_Cache_struct* cache, const char* method, const char* service) {
  if (!cache || cache->self != cache || !method || !*method || !service || !*service)
    return EA_ERR_BAD_PARAM;
  int grants = 0, revokes = 0;
  int guard = 0;
  for (_Ea_Record_struct* r = cache->records; r && guard < 1000; r = r->next, ++guard) {
    NoxOutput.Out("%s\n", r->name);
    if (!r->permissions) continue;
    for (int pi = 0; pi < r->permissions->count; ++pi) {
      auto* perm = static_cast<_Ea_RecordPerm_struct*>(r->permissions->items[pi]);
      if (strcmp(perm->service, service) != 0 || strcmp(perm->method, method) != 0) continue;
      for (int ei = perm->entitlements.count - 1; ei >= 0; --ei) {
        auto* e = static_cast<_Ea_Entitlement_struct*>(perm->entitlements.items[ei]);
        if (e->action == 0) {
          if (Ea_IsAll(e->spec._text)) return revokes ? EA_SERVICE_PART : EA_SERVICE_ALL;
          ++grants;
        } else {
          if (!grants) return EA_SERVICE_NONE;
          ++revokes;
        }
      }
    }
  }
  return grants ? EA_SERVICE_PART : EA_SERVICE_NONE;
}

int Ea_IsServiceEntitled(_Ea_Cache_struct* cache, const char* method, const char* service) {
  if (!cache) {
    _Ea_Lib_struct* lib = Ea_MyLibrary();
    if (!lib || !lib->defaultCache) return EA_OK;
    cache = lib->defaultCache;
  }
  return Ea_IsServiceEntitledP(cache, method, service);
}

int Ea_AddEntitlement(_Ea_Lib_struct* lib, const char* action, const char* user, const char* method,
                      const char* service, const char* subject, ...) {
  int rc = _Ea_ResolveLib(&lib);
  if (rc) return rc;
  if (lib->level == 0) return EA_ERR_PERMISSION_DENIED;
  bool grant = action && strcmp(action, "grant") == 0;
  if (!action || (!grant && strcmp(action, "revoke") != 0)) return EA_ERR_BAD_PARAM;
  if (!user || !*user || !method || !*method || !service || !*service || !subject || !*subject)
    return EA_ERR_BAD_PARAM;
  if (strcmp(method, "publish") != 0 && strcmp(method, "subscribe") != 0 &&
      strcmp(method, "grant") != 0 && strcmp(method, "revoke") != 0)
    return EA_ERR_BAD_PARAM;
  if (strcmp(service, "NOX") == 0) {
    if (Ea_PageSubject(subject, nullptr, nullptr, nullptr, nullptr))
      return EA_ERR_SERVICE_SUBJECT_MISMATCH;
    if (strncmp(subject, "USER.", 5) == 0) return EA_ERR_ENTITLE_OP_DENIED;
  }
  va_list ap;
  va_start(ap, subject);
  props::Props ps;
  rc = props::read(ap, {EA_PROPERTY_CBE, EA_PROPERTY_STATION}, ps);
  va_end(ap);
  if (rc) return rc;
  auto cbe = reinterpret_cast<const char*>(ps.get(EA_PROPERTY_CBE, 0));
  auto station = reinterpret_cast<const char*>(ps.get(EA_PROPERTY_STATION, 0));
  if (cbe && !*cbe) cbe = nullptr;
  std::string who = user;
  if (station && *station) who += std::string("@") + station;
  if (!lib->grant) return EA_ERR_NOMEM;
  return lib->grant(lib, who.c_str(), service, subject, method, grant ? 0 : 1, cbe);
}

int Lume3_Ea_IsEntitled(NoxLume3SubHandle* handle, NoxLume3SubUpdate* update) {
  if (!handle) return 0;
  char* savedUser = Ea_Username();
  char* savedStation = Ea_Stationname();
  const char* host = handle->HostName();
  if (host && strlen(host) + 3 > 256) {
    // A station text that does not fit is refused rather than cut into
    // another host's name.
    free(savedUser);
    free(savedStation);
    return 0;
  }
  Ea_SetUsername(handle->UserName());
  if (host) _Ea_SetStationname((std::string(host) + ":0").c_str());
  NoxMsg msg;
  int rc;
  if (!update) {
    rc = Ea_IsEntitled(nullptr, "subscribe", "NOX", handle->Subject(), 0);
  } else if (handle->CacheData(&msg).ok()) {
    rc = Ea_IsEntitled(nullptr, "subscribe", "NOX", update->Subject(), EA_PROPERTY_MSG_PTR, &msg,
                       EA_PROPERTY_MSG_TYPE, EA_EVALMSGTYPE_LUME3_NOXMSG, 0);
  } else {
    rc = Ea_IsEntitled(nullptr, "subscribe", "NOX", update->Subject(), EA_PROPERTY_MSG_PTR,
                       update->UpdateData(), EA_PROPERTY_MSG_TYPE, 0, 0);
  }
  Ea_SetUsername(savedUser);
  _Ea_SetStationname(savedStation);
  free(savedUser);
  free(savedStation);
  return rc == EA_OK ? 1 : 0;
}

// ---- entitlement views ----------------------------------------------------------------

namespace {

bool viewValid(const _Ea_Entl_struct* e) { return e && e->magic == kEntlMagic; }

int copyOut(const _Ea_Entl_struct* e, const char* text, int length, char** buffer, unsigned* size) {
  if (!viewValid(e) || !buffer || !size) return EA_ERR_BAD_PARAM;
  if (!text) {
    *size = 0;
    return EA_ERR_NOT_FOUND;
  }
  unsigned n = static_cast<unsigned>(length);
  if (!*buffer) {
    if (*size != 0) return EA_ERR_BAD_PARAM;
    char* p = static_cast<char*>(Ea_Alloc(n + 1));
    if (!p) return EA_ERR_NOMEM;
    memcpy(p, text, n);
    *buffer = p;
    *size = n;
    return EA_OK;
  }
  if (*size < n + 1) {
    *size = n + 1;
    return EA_ERR_BAD_PARAM;
  }
  memcpy(*buffer, text, n);
  (*buffer)[n] = '\0';
  return EA_OK;
}

char* dupLen(const char* text, int length) {
  if (!text) return nullptr;
  char* p = static_cast<char*>(Ea_Alloc(static_cast<size_t>(length) + 1));
  if (p) memcpy(p, text, static_cast<size_t>(length));
  return p;
}

}  // namespace

int Ea_Entl_Action(const _Ea_Entl_struct* e, char** b, unsigned* s) {
  return copyOut(e, e ? e->action : nullptr, e ? e->actionLength : 0, b, s);
}
int Ea_Entl_Name(const _Ea_Entl_struct* e, char** b, unsigned* s) {
  return copyOut(e, e ? e->name : nullptr, e ? e->nameLength : 0, b, s);
}
int Ea_Entl_Station(const _Ea_Entl_struct* e, char** b, unsigned* s) {
  return copyOut(e, e ? e->station : nullptr, e ? e->stationLength : 0, b, s);
}
int Ea_Entl_Mnemonic(const _Ea_Entl_struct* e, char** b, unsigned* s) {
  return copyOut(e, e ? e->mnemonic : nullptr, e ? e->mnemonicLength : 0, b, s);
}
int Ea_Entl_Method(const _Ea_Entl_struct* e, char** b, unsigned* s) {
  return copyOut(e, e ? e->method : nullptr, e ? e->methodLength : 0, b, s);
}
int Ea_Entl_Service(const _Ea_Entl_struct* e, char** b, unsigned* s) {
  return copyOut(e, e ? e->service : nullptr, e ? e->serviceLength : 0, b, s);
}
int Ea_Entl_Text(const _Ea_Entl_struct* e, char** b, unsigned* s) {
  return copyOut(e, e ? e->text : nullptr, e ? e->textLength : 0, b, s);
}
int Ea_Entl_CBE(const _Ea_Entl_struct* e, char** b, unsigned* s) {
  return copyOut(e, e ? e->expression : nullptr, e ? e->expressionLength : 0, b, s);
}

int Ea_Entl_Reference(const _Ea_Entl_struct* e, int* out) {
  if (!viewValid(e) || !out) return EA_ERR_BAD_PARAM;
  *out = e->reference;
  return EA_OK;
}

int _Ea_Entl_GroupMonitorHandle(const _Ea_Entl_struct* e, _Group_MonitorHandle_struct** out) {
  if (!viewValid(e) || !e->monitor || !out || *out) return EA_ERR_BAD_PARAM;
  *out = e->monitor;
  return EA_OK;
}

int _Ea_Entl_Free_Contents(_Ea_Entl_struct* e) {
  if (!viewValid(e) || e->borrowed) return EA_ERR_BAD_PARAM;
  for (const char** p : {&e->action, &e->name, &e->station, &e->mnemonic, &e->method, &e->service,
                         &e->text, &e->expression}) {
    Ea_Release(const_cast<char*>(*p));
    *p = nullptr;
  }
  return EA_OK;
}

int Ea_Entl_Free(_Ea_Entl_struct** inout) {
  if (!inout || !viewValid(*inout) || (*inout)->borrowed) return EA_ERR_BAD_PARAM;
  _Ea_Entl_Free_Contents(*inout);
  (*inout)->magic = 0;
  Ea_Release(*inout);
  *inout = nullptr;
  return EA_OK;
}

int Ea_Entl_Copy(const _Ea_Entl_struct* e, _Ea_Entl_struct** out) {
  if (!viewValid(e) || !out || *out) return EA_ERR_BAD_PARAM;
  auto* c = static_cast<_Ea_Entl_struct*>(Ea_Alloc(sizeof(_Ea_Entl_struct)));
  if (!c) return EA_ERR_NOMEM;
  c->magic = kEntlMagic;
  c->reference = e->reference;
  c->internal = e->internal;
  bool ok = true;
  auto take = [&](const char* src, int len, const char** dst, int* dlen, bool required) {
    if (!src) {
      if (required) ok = false;
      return;
    }
    *dst = dupLen(src, len);
    *dlen = len;
    if (!*dst) ok = false;
  };
  take(e->action, e->actionLength, &c->action, &c->actionLength, true);
  take(e->name, e->nameLength, &c->name, &c->nameLength, true);
  take(e->method, e->methodLength, &c->method, &c->methodLength, true);
  take(e->service, e->serviceLength, &c->service, &c->serviceLength, true);
  take(e->text, e->textLength, &c->text, &c->textLength, true);
  take(e->station, e->stationLength, &c->station, &c->stationLength, false);
  take(e->mnemonic, e->mnemonicLength, &c->mnemonic, &c->mnemonicLength, false);
  take(e->expression, e->expressionLength, &c->expression, &c->expressionLength, false);
  if (!ok) {
    Ea_Entl_Free(&c);
    return EA_ERR_NOMEM;
  }
  *out = c;
  return EA_OK;
}
