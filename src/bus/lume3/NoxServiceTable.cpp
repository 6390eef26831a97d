// The public service table: construction and clean-up, property lists,
// Subscribe and Unsubscribe, views, the transport getters and the debug
// print.
#include "bus/lume3/NoxServiceTable.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "bus/cache/NoxCache.h"
#include "bus/lume3/Lume3Internal.h"
#include "bus/lume3/Lume3Validator.h"
#include "bus/lume3/NoxSubject.h"
#include "bus/sessions/NoxSession.h"
#include "bus/sessions/NoxTransport.h"
#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/runtime/NoxLog.h"
#include "busmsg/runtime/NoxPort.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace {

// Copies text into s, at most max characters; true when s changed.
bool SetText(std::string& s, const char* text, size_t max) {
  std::string v(text, strnlen(text, max));
  if (v == s) return false;
  s = v;
  return true;
}

}  // namespace

NoxServiceTable::NoxServiceTable(bool cacheData) : NoxServiceTable(cacheData, nullptr) {}

NoxServiceTable::NoxServiceTable(bool cacheData, NoxSession* session) : session_(session) {
  impl_ = new _NoxServiceTable(this, cacheData);
}

NoxServiceTable::~NoxServiceTable() { CleanUp(); }

NoxErr NoxServiceTable::Result(int32_t code) {
  lastResult_ = NoxErr(NOX_ERR_CLASS_LUME3, code);
  return lastResult_;
}

void NoxServiceTable::CleanUp() {
  if (impl_) {
    // Every attached transport had its I/O added and its alerts registered:
    // withdraw them all, so a transport that outlives this table calls
    // nothing of it.
    for (_NoxTransportHdl* h : impl_->handles) h->Detach();
    _NoxServiceTable* impl = impl_;
    impl_ = nullptr;
    delete impl;
  }
  delete validator_;
  validator_ = nullptr;
}

NoxErr NoxServiceTable::EnableFailSafe(int32_t level) {
  failSafe_ = true;
  if (!validator_) validator_ = new Lume3Validator(0, nullptr);
  if (validator_->SetLevel(level)) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  return Result(NOX_LUME3_ERR_NONE);
}

NoxErr NoxServiceTable::SetProperty(int code, ...) {
  _NoxServiceTable* t = impl_;
  if (!t) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  va_list ap;
  va_start(ap, code);
  int32_t result = NOX_LUME3_ERR_NONE;
  for (; code != 0; code = va_arg(ap, int)) {
    if (code == NOX_PROPERTY_DQA_HB_INTERVAL) {
      double v = va_arg(ap, double);
      if (v < 0.1)
        NoxOutput.Err(
            "SetProperty called with invalid value (%lf) for NOX_PROPERTY_DQA_HB_INTERVAL. Value "
            "must be a >= 0.1\n",
            v);
      else
        t->hbIntervalMs = static_cast<uint32_t>(v * 1000);
      continue;
    }
    if (code == NOX_PROPERTY_DQA_WATCH_INTERVAL) {
      double v = va_arg(ap, double);
      if (!(v >= 0.1) || v > 4294967.0) {
        NoxOutput.Err(
            "SetProperty called with invalid value (%lf) for NOX_PROPERTY_DQA_WATCH_INTERVAL. "
            "Value must be a >= 0.1\n",
            v);
      } else {
        t->watchIntervalMs = static_cast<uint32_t>(v * 1000);
        for (_NoxTransportHdl* h : t->handles)
          if (h->dqaListening && h->dqa == &h->ownDqa) h->Watch();
      }
      continue;
    }
    intptr_t v = va_arg(ap, intptr_t);
    const char* text = reinterpret_cast<const char*>(v);
    // The identity texts: refused when null, and a change marks the identity
    // bit of the text for the next requests.
    auto identity = [&](std::string& field, size_t limit, int bit, const char* nullText) {
      if (!text) {
        NoxOutput.Err("%s", nullText);
        result = NOX_LUME3_ERR_BAD_ARGUMENT;
        return false;
      }
      if (SetText(field, text, limit)) {
        t->identityChanged |= bit;
        t->ownEntitle = nullptr;
      }
      return true;
    };
    switch (code) {
      case NOX_PROPERTY_APP_NAME:
        if (!identity(t->appName, 128, 8,
                      "NoxServiceTable::SetProperty called with NULL application name\n"))
          goto done;
        break;
      case NOX_PROPERTY_HOSTNAME:
        if (!identity(t->hostName, 256, 4,
                      "NoxServiceTable::SetProperty called with NULL hostname"))
          goto done;
        break;
      case NOX_PROPERTY_USERNAME:
        if (!identity(t->userName, 512, 2,
                      "NoxServiceTable::SetProperty called with NULL username\n"))
          goto done;
        break;
      case NOX_PROPERTY_PID:
        if (static_cast<int>(v) != t->pid) {
          t->pid = static_cast<int>(v);
          t->identityChanged |= 1;
        }
        break;
      case NOX_PROPERTY_MAX_REQUEST_SIZE:
        t->maxRequestSize = static_cast<uint32_t>(v);
        break;
      case NOX_PROPERTY_DQA_CALLBACK:
        t->dqaCallback = reinterpret_cast<NoxLume3UpdateCallback>(v);
        break;
      case NOX_PROPERTY_DQA_CALLBACK_DATA:
        t->dqaClosure = reinterpret_cast<void*>(v);
        break;
      case NOX_PROPERTY_DQA_CALLBACK_MODE:
        t->dqaMode = static_cast<uint8_t>(v);
        break;
      case NOX_PROPERTY_DQA_ACTIVE_SUPPORT:
        t->dqaActiveSupport = static_cast<uint8_t>(v);
        break;
      case NOX_PROPERTY_SUBJECT_ENTL_CALLBACK:
        t->subjectEntl = reinterpret_cast<NoxLume3EntlCallback>(v);
        break;
      case NOX_PROPERTY_SUBJECT_ENTL_CALLBACK_DATA:
        t->subjectEntlClosure = reinterpret_cast<void*>(v);
        break;
      case NOX_PROPERTY_UPDATE_ENTL_CALLBACK:
        t->updateEntl = reinterpret_cast<NoxLume3UpdateEntlCallback>(v);
        break;
      case NOX_PROPERTY_UPDATE_ENTL_CALLBACK_DATA:
        t->updateEntlClosure = reinterpret_cast<void*>(v);
        break;
      case NOX_PROPERTY_PUBLISH_ENTL_CALLBACK:
        t->publishEntl = reinterpret_cast<NoxLume3EntlCallback>(v);
        break;
      case NOX_PROPERTY_PUBLISH_ENTL_CALLBACK_DATA:
        t->publishEntlClosure = reinterpret_cast<void*>(v);
        break;
      case NOX_PROPERTY_CONTRIB_ENTL_CALLBACK:
        t->contribEntl = reinterpret_cast<NoxLume3EntlCallback>(v);
        break;
      case NOX_PROPERTY_CONTRIB_ENTL_CALLBACK_DATA:
        t->contribEntlClosure = reinterpret_cast<void*>(v);
        break;
      case NOX_PROPERTY_ENTL_DATA_HASH_SIZE:
        if (static_cast<int>(v) <= 0)
          NoxOutput.Err(
              "SetProperty called with invalid value (%d) for NOX_PROPERTY_ENTL_DATA_HASH_SIZE\n",
              static_cast<int>(v));
        else
          t->entlHashSize = static_cast<int>(v);
        break;
      case NOX_PROPERTY_CONTRIB_CALLBACK:
        t->contribCallback = reinterpret_cast<NoxLume3UpdateCallback>(v);
        break;
      case NOX_PROPERTY_SINGLE_CALLBACK_MODE:
        t->singleCallback = static_cast<uint8_t>(v);
        break;
      case NOX_PROPERTY_SERVICE_CALLBACK:
        t->serviceCallback = reinterpret_cast<NoxLume3ServiceCallback>(v);
        break;
      case NOX_PROPERTY_SERVICE_CALLBACK_DATA:
        t->serviceClosure = reinterpret_cast<void*>(v);
        break;
      case NOX_PROPERTY_DICTIONARIES:
        t->dictionaries = static_cast<unsigned>(v);
        break;
      case NOX_PROPERTY_DICT_CALLBACK:
        t->dictCallback = reinterpret_cast<NoxLume3DictCallback>(v);
        break;
      case NOX_PROPERTY_DICT_CALLBACK_DATA:
        t->dictClosure = reinterpret_cast<void*>(v);
        break;
      case NOX_PROPERTY_DQA_MISSED_BEATS:
        if (static_cast<int>(v) <= 0)
          NoxOutput.Err(
              "SetProperty for NOX_PROPERTY_DQA_MISSED_BEATS value must be >= 1 missed "
              "heartbeat\n");
        else
          t->missedBeats = static_cast<uint16_t>(v);
        break;
      case NOX_PROPERTY_DQA_WATCH_MISSED_BEATS:
        if (v <= 0 || v > 65535) {
          NoxOutput.Err(
              "SetProperty for NOX_PROPERTY_DQA_WATCH_MISSED_BEATS value must be 1 to 65535\n");
        } else {
          t->watchMissedBeats = static_cast<uint16_t>(v);
          for (_NoxTransportHdl* h : t->handles)
            if (h->dqaListening && h->dqa == &h->ownDqa) h->Watch();
        }
        break;
      case NOX_PROPERTY_DELTA_PROCESSING_MODE:
        t->deltaProcessing = static_cast<uint8_t>(v);
        break;
      case NOX_PROPERTY_REC_TYPE_AS_CACHED:
        t->recTypeAsCached = static_cast<uint8_t>(v);
        break;
      case NOX_PROPERTY_KFORM_EXTRACTION:
        t->kformExtraction = static_cast<uint8_t>(v);
        break;
      case NOX_PROPERTY_KFORM_GROCERIES:
        t->kformGroceries = static_cast<uint8_t>(v);
        break;
      case NOX_PROPERTY_TLINE_AS_STRING:
        t->tlineAsString = static_cast<uint8_t>(v);
        break;
      case NOX_PROPERTY_DICT_TIMEOUT:
        t->dictTimeout = static_cast<int>(v);
        break;
      case NOX_PROPERTY_SERVICE_TIMEOUT:
        t->serviceTimeout = static_cast<int>(v);
        break;
      case NOX_PROPERTY_TLINE_WITH_FLIST:
        t->tlineWithFlist = static_cast<uint8_t>(v);
        break;
      case NOX_PROPERTY_SERVICE_CHANNEL:
        t->serviceChannel = static_cast<uint8_t>(v);
        break;
      case NOX_PROPERTY_DICT_CHANNEL:
        t->dictChannel = static_cast<uint8_t>(v);
        break;
      case NOX_PROPERTY_DQA_CHANNEL:
        t->dqaChannel = static_cast<uint8_t>(v);
        break;
      case NOX_PROPERTY_DQA_EARLY_REQUEST:
        t->dqaEarlyRequest = static_cast<uint8_t>(v);
        break;
      case NOX_PROPERTY_DQA_WATCH_UNHEARD:
        t->dqaWatchUnheard = static_cast<uint8_t>(v);
        // Handles already listening start their watch now.
        if (t->dqaWatchUnheard)
          for (_NoxTransportHdl* h : t->handles)
            if (h->dqaListening && h->dqa == &h->ownDqa) h->StartUnheardDQATimer();
        break;
      default:
        NoxOutput.Err("NoxServiceTable::SetProperty called with invalid property (%d)\n", code);
        result = NOX_LUME3_ERR_BAD_ARGUMENT;
        goto done;
    }
  }
done:
  va_end(ap);
  return Result(result);
}

NoxErr NoxServiceTable::GetProperty(int code, ...) {
  _NoxServiceTable* t = impl_;
  if (!t) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  va_list ap;
  va_start(ap, code);
  int32_t result = NOX_LUME3_ERR_NONE;
  for (; code != 0; code = va_arg(ap, int)) {
    void* out = va_arg(ap, void*);
    const char* name = nullptr;
    switch (code) {
      case NOX_PROPERTY_APP_NAME:
        name = "application name";
        break;
      case NOX_PROPERTY_HOSTNAME:
        name = "hostname";
        break;
      case NOX_PROPERTY_USERNAME:
        name = "username";
        break;
      case NOX_PROPERTY_PID:
        name = "PID";
        break;
      case NOX_PROPERTY_DQA_CALLBACK:
        name = "DQA Callback Function";
        break;
      case NOX_PROPERTY_DQA_CALLBACK_DATA:
        name = "DQA Callback data";
        break;
      case NOX_PROPERTY_DQA_CALLBACK_MODE:
        name = "DQA callback mode";
        break;
      case NOX_PROPERTY_DQA_ACTIVE_SUPPORT:
        name = "DQA Active Support";
        break;
      case NOX_PROPERTY_CONTRIB_CALLBACK:
        name = "Contrib Callback Function";
        break;
      case NOX_PROPERTY_SINGLE_CALLBACK_MODE:
        name = "Single Callback Mode";
        break;
      case NOX_PROPERTY_DELTA_PROCESSING_MODE:
        name = "Delta Processing Mode";
        break;
      case NOX_PROPERTY_REC_TYPE_AS_CACHED:
        name = "Rec Type As Cached";
        break;
      case NOX_PROPERTY_KFORM_EXTRACTION:
        name = "KForm Extraction";
        break;
      case NOX_PROPERTY_KFORM_GROCERIES:
        name = "KForm Groceries";
        break;
      case NOX_PROPERTY_TLINE_AS_STRING:
        name = "TLINE As String";
        break;
      case NOX_PROPERTY_DICT_TIMEOUT:
        name = "Dictionary TimeOut";
        break;
      case NOX_PROPERTY_SERVICE_TIMEOUT:
        name = "Service TimeOut";
        break;
      case NOX_PROPERTY_TLINE_WITH_FLIST:
        name = "TLINE With FList";
        break;
      case NOX_PROPERTY_SERVICE_CHANNEL:
        name = "Service Channel";
        break;
      case NOX_PROPERTY_DICT_CHANNEL:
        name = "Dict Channel";
        break;
      case NOX_PROPERTY_DQA_CHANNEL:
        name = "DQA Channel";
        break;
      case NOX_PROPERTY_DQA_EARLY_REQUEST:
        name = "DQA Early Request";
        break;
      case NOX_PROPERTY_DQA_WATCH_UNHEARD:
        name = "DQA Watch Unheard";
        break;
      case NOX_PROPERTY_DQA_WATCH_INTERVAL:
        name = "DQA Watch Interval";
        break;
      case NOX_PROPERTY_DQA_WATCH_MISSED_BEATS:
        name = "DQA Watch Missed Beats";
        break;
      case NOX_PROPERTY_DQA_HB_INTERVAL:
        name = "DQA HB Interval";
        break;
      case NOX_PROPERTY_DQA_MISSED_BEATS:
        name = "DQA Missed Beats";
        break;
      default:
        NoxOutput.Err("NoxServiceTable::GetProperty called with invalid property (%d)\n", code);
        result = NOX_LUME3_ERR_BAD_ARGUMENT;
        goto done;
    }
    if (!out) {
      NoxOutput.Err("GetProperty called with NULL %s parameter\n", name);
      result = NOX_LUME3_ERR_BAD_ARGUMENT;
      goto done;
    }
    switch (code) {
      case NOX_PROPERTY_APP_NAME:
        *static_cast<const char**>(out) = t->appName.c_str();
        break;
      case NOX_PROPERTY_HOSTNAME:
        *static_cast<const char**>(out) = t->hostName.c_str();
        break;
      case NOX_PROPERTY_USERNAME:
        *static_cast<const char**>(out) = t->userName.c_str();
        break;
      case NOX_PROPERTY_PID:
        *static_cast<int*>(out) = t->pid;
        break;
      case NOX_PROPERTY_DQA_CALLBACK:
        *static_cast<NoxLume3UpdateCallback*>(out) = t->dqaCallback;
        break;
      case NOX_PROPERTY_DQA_CALLBACK_DATA:
        *static_cast<void**>(out) = t->dqaClosure;
        break;
      case NOX_PROPERTY_DQA_CALLBACK_MODE:
        *static_cast<uint8_t*>(out) = t->dqaMode;
        break;
      case NOX_PROPERTY_DQA_ACTIVE_SUPPORT:
        *static_cast<uint8_t*>(out) = t->dqaActiveSupport;
        break;
      case NOX_PROPERTY_CONTRIB_CALLBACK:
        *static_cast<NoxLume3UpdateCallback*>(out) = t->contribCallback;
        break;
      case NOX_PROPERTY_SINGLE_CALLBACK_MODE:
        *static_cast<uint8_t*>(out) = t->singleCallback;
        break;
      case NOX_PROPERTY_DELTA_PROCESSING_MODE:
        *static_cast<uint8_t*>(out) = t->deltaProcessing;
        break;
      case NOX_PROPERTY_REC_TYPE_AS_CACHED:
        *static_cast<uint8_t*>(out) = t->recTypeAsCached;
        break;
      case NOX_PROPERTY_KFORM_EXTRACTION:
        *static_cast<uint8_t*>(out) = t->kformExtraction;
        break;
      case NOX_PROPERTY_KFORM_GROCERIES:
        *static_cast<uint8_t*>(out) = t->kformGroceries;
        break;
      case NOX_PROPERTY_TLINE_AS_STRING:
        *static_cast<uint8_t*>(out) = t->tlineAsString;
        break;
      case NOX_PROPERTY_DICT_TIMEOUT:
        *static_cast<int*>(out) = t->dictTimeout;
        break;
      case NOX_PROPERTY_SERVICE_TIMEOUT:
        *static_cast<int*>(out) = t->serviceTimeout;
        break;
      case NOX_PROPERTY_TLINE_WITH_FLIST:
        *static_cast<uint8_t*>(out) = t->tlineWithFlist;
        break;
      case NOX_PROPERTY_SERVICE_CHANNEL:
        *static_cast<uint8_t*>(out) = t->serviceChannel;
        break;
      case NOX_PROPERTY_DICT_CHANNEL:
        *static_cast<uint8_t*>(out) = t->dictChannel;
        break;
      case NOX_PROPERTY_DQA_CHANNEL:
        *static_cast<uint8_t*>(out) = t->dqaChannel;
        break;
      case NOX_PROPERTY_DQA_EARLY_REQUEST:
        *static_cast<uint8_t*>(out) = t->dqaEarlyRequest;
        break;
      case NOX_PROPERTY_DQA_WATCH_UNHEARD:
        *static_cast<uint8_t*>(out) = t->dqaWatchUnheard;
        break;
      case NOX_PROPERTY_DQA_WATCH_MISSED_BEATS:
        *static_cast<uint16_t*>(out) = t->watchMissedBeats;
        break;
      case NOX_PROPERTY_DQA_WATCH_INTERVAL:
        *static_cast<double*>(out) = t->watchIntervalMs / 1000.0;
        break;
      case NOX_PROPERTY_DQA_MISSED_BEATS:
        *static_cast<uint16_t*>(out) = t->missedBeats;
        break;
      case NOX_PROPERTY_DQA_HB_INTERVAL:
        *static_cast<double*>(out) = t->hbIntervalMs / 1000.0;
        break;
    }
  }
done:
  va_end(ap);
  return Result(result);
}

NoxErr NoxServiceTable::Subscribe(NoxLume3SubHandle** handle, const char* subject,
                                  NoxLume3SubCallback callback, void* closure, int code, ...) {
  _NoxServiceTable* t = impl_;
  if (!t || !handle) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  uint16_t requestType = LUME3_REQ_SUBSCRIBE | LUME3_REQ_QUERY;
  const char* user = t->userName.c_str();
  const char* host = t->hostName.c_str();
  bool wantsImage = true, wantsImageGiven = false, useCache = false, ignoreUpdates = false;
  bool repeatImages = false, refreshFlag = false, followRename = true;
  bool active = true, noListen = false;
  unsigned timeout = 0;
  va_list ap;
  va_start(ap, code);
  for (; code != 0; code = va_arg(ap, int)) {
    intptr_t v = va_arg(ap, intptr_t);
    switch (code) {
      case NOX_PROPERTY_REQUEST_TYPE:
        switch (v) {
          case NOX_LUME3_SUBSCRIBE_AND_QUERY:
            requestType = LUME3_REQ_SUBSCRIBE | LUME3_REQ_QUERY;
            active = true, noListen = false;
            break;
          case NOX_LUME3_SNAPSHOT:
            requestType = LUME3_REQ_SNAPSHOT;
            active = true, noListen = false;
            break;
          case NOX_LUME3_LISTEN_ONLY:
            requestType = LUME3_REQ_SUBSCRIBE;
            active = false, noListen = false;
            break;
          case NOX_LUME3_SUBSCRIBE_AND_QUERY_NO_LISTEN:
            requestType = LUME3_REQ_SUBSCRIBE | LUME3_REQ_QUERY;
            active = true, noListen = true;
            break;
          case NOX_LUME3_SNAPSHOT_NO_LISTEN:
            requestType = LUME3_REQ_SNAPSHOT;
            active = true, noListen = true;
            break;
          default:
            NoxOutput.Err("LUME3: Unsupported request type %d passed to Subscribe\n",
                          static_cast<int>(v));
            va_end(ap);
            return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
        }
        break;
      case NOX_PROPERTY_WANTS_IMAGE:
        wantsImage = static_cast<uint8_t>(v) != 0;
        wantsImageGiven = true;
        break;
      case NOX_PROPERTY_USE_CACHE:
        useCache = static_cast<uint8_t>(v) != 0;
        break;
      case NOX_PROPERTY_IGNORE_UPDATES:
        ignoreUpdates = static_cast<uint8_t>(v) != 0;
        break;
      case NOX_PROPERTY_REFRESH_FLAG:
        refreshFlag = static_cast<uint8_t>(v) != 0;
        break;
      case NOX_PROPERTY_REPEAT_IMAGES:
        repeatImages = static_cast<uint8_t>(v) != 0;
        break;
      case NOX_PROPERTY_TIMEOUT:
        timeout = static_cast<unsigned>(v);
        break;
      case NOX_PROPERTY_FOLLOW_RENAME:
        followRename = static_cast<uint8_t>(v) != 0;
        break;
      case NOX_PROPERTY_HOSTNAME:
        if (v) host = reinterpret_cast<const char*>(v);
        break;
      case NOX_PROPERTY_USERNAME:
        if (v) user = reinterpret_cast<const char*>(v);
        break;
      default:
        NoxOutput.Err("LUME3: Unsupported property %d passed to Subscribe\n", code);
        va_end(ap);
        return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
    }
  }
  va_end(ap);

  // Subjects come from outside (q item names): one that the element storage
  // cannot hold whole is refused, never cut into another subject. What fits
  // the storage fits the listen conversion too.
  static_assert(2 * (NOX_SUBJECT_MAX_STORAGE - 1) + 1 < LUME3_LISTEN_BUFFER,
                "a subject that fits the element storage fits the listen conversion");
  size_t subjectSize = 0;
  bool wildcard = false;
  uint64_t hash = 0;
  if (!subject || !*subject || !NoxSubject::Measure(subject, &subjectSize, &wildcard, &hash))
    return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  // The subject's index slot is mostly out of cache in a large table, and
  // so is the live-handle slot of the subscriber node made next: their lines
  // come while the service is found.
  t->nodes.Prefetch(hash);
  if (const void* next = NoxSubscNode::NextSlot()) t->liveHandles.Prefetch(Lume3PointerHash(next));

  int rc = t->InitForSubscribe();
  if (rc != 0) return Result(rc);
  *handle = nullptr;

  NoxService* service = t->FindService(subject, subjectSize);
  if (!service) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);

  if (t->subjectEntl) {
    SBECalloutNode callout;
    callout.subject = subject;
    callout.user = user;
    callout.host = host;
    callout.closure = closure;
    AliveRef alive(t->token);
    int answer = t->subjectEntl(&callout, nullptr, t->subjectEntlClosure);
    if (!alive.alive()) return NoxErr(NOX_ERR_CLASS_LUME3, NOX_LUME3_ERR_BAD_ARGUMENT);
    if (answer != 1) {
      service->BatchSend(LUME3_REQ_CANCEL | LUME3_REQ_SUBSCRIBE, nullptr, subject, user, host);
      return Result(NOX_LUME3_ERR_ENTITLEMENT);
    }
  }

  // The hash from the measuring walk and one probe run of the index serve
  // both the look-up and the indexing of a new node; nothing changes the
  // index in between.
  const size_t slot = t->nodes.FindOrSlot(
      hash, [&](NoxSubjectNode* e) { return e->HasSubject(subject, subjectSize); });
  NoxSubjectNode* node = t->nodes.At(slot);
  if (!node) {
    node = new NoxSubjectNode(service, followRename);
    node->SetSubject(subject, subjectSize, wildcard);
    t->nodes.Place(slot, hash, node);
    node->flags |= NoxSubjectNode::kIndexed;
    service->AddSubject(node);
  }
  if (node->Has(NoxSubjectNode::kIsWildcard) && !wantsImageGiven) wantsImage = false;
  if (!wantsImage) requestType &= static_cast<uint16_t>(~LUME3_REQ_QUERY);

  // Most subscriptions come with the table's own identity, whose record is
  // kept at hand until the identity changes.
  const bool ownIdentity = user == t->userName.c_str() && host == t->hostName.c_str();
  EntitleData* entitle =
      ownIdentity && t->ownEntitle ? t->ownEntitle : t->RetrieveEntitle(user, host);
  if (ownIdentity) t->ownEntitle = entitle;
  uint32_t subscFlags = 0;
  if (active) subscFlags |= NoxSubscNode::kActive;
  if (wantsImage) subscFlags |= NoxSubscNode::kWantsImage;
  if (ignoreUpdates) subscFlags |= NoxSubscNode::kIgnoreUpd;
  if (noListen) subscFlags |= NoxSubscNode::kNoListen;
  if (refreshFlag) subscFlags |= NoxSubscNode::kRefreshFlag;
  if (repeatImages) subscFlags |= NoxSubscNode::kRepeatImages;
  NoxSubscNode* s = nullptr;
  node->AddSubscriber(&s, callback, closure, requestType, subscFlags, useCache, timeout, entitle);
  if (active && (requestType & LUME3_REQ_SUBSCRIBE) && _NoxServiceTable::Tracked(node))
    t->Decide(node, SubjectEvent::kSubscribed, 0);
  *handle = s;
  return Result(NOX_LUME3_ERR_NONE);
}

NoxErr NoxServiceTable::Unsubscribe(NoxLume3SubHandle** handle) {
  _NoxServiceTable* t = impl_;
  if (!t || !handle || !*handle || !t->IsLiveHandle(*handle))
    return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  NoxSubscNode* s = static_cast<NoxSubscNode*>(*handle);
  t->Forget(s);
  NoxSubjectNode* node = s->node;
  if (node && node->Has(NoxSubjectNode::kDelivering)) {
    // A delivery pass walks this subscriber list: only cancel now; the
    // pass's clean-up deletes it.
    node->CancelSubscriber(s, LUME3_REQ_CANCEL, nullptr);
    s->flags |= NoxSubscNode::kIsDead;
    node->flags |= NoxSubjectNode::kNeedsClean;
    t->DropLiveHandle(s);
  } else {
    delete s;
  }
  *handle = nullptr;
  return Result(NOX_LUME3_ERR_NONE);
}

NoxErr NoxServiceTable::Resync(NoxLume3SubHandle* handle) {
  _NoxServiceTable* t = impl_;
  if (!t || !handle || !t->IsLiveHandle(handle)) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  NoxSubscNode* s = static_cast<NoxSubscNode*>(handle);
  NoxSubjectNode* node = s->node;
  if (!node || !node->service || node->Has(NoxSubjectNode::kIsWildcard) ||
      s->requestType == LUME3_REQ_CANCEL || (s->requestType & LUME3_REQ_SNAPSHOT) ||
      !s->Has(NoxSubscNode::kActive))
    return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  s->flags &= ~NoxSubscNode::kInitReceived;
  node->service->BatchSend(LUME3_REQ_RESYNC, node, nullptr, nullptr, nullptr);
  node->service->flags |= NoxService::kResyncNow;
  return Result(NOX_LUME3_ERR_NONE);
}

NoxTransport* NoxServiceTable::GetSubTransport1() {
  return impl_ ? impl_->handles[0]->transport : nullptr;
}
NoxTransport* NoxServiceTable::GetSubTransport2() {
  return impl_ ? impl_->handles[1]->transport : nullptr;
}
NoxTransport* NoxServiceTable::GetPubTransport() {
  return impl_ ? impl_->handles[2]->transport : nullptr;
}
NoxTransport* NoxServiceTable::GetContribTransport() {
  return impl_ ? impl_->handles[3]->transport : nullptr;
}

void NoxServiceTable::Print(const char* subject) {
  _NoxServiceTable* t = impl_;
  if (!t) return;
  if (t->cache && subject) {
    NoxSubjectNode* node = t->FindNode(subject);
    if (node)
      node->Print("    ");
    else
      NoxOutput.Out("NoxCache Error for subject '%s': %s\n", subject,
                    NoxErr(NOX_ERR_CLASS_CACHE, 2).Print(nullptr, 0));
    return;
  }
  if (t->cache) {
    NoxOutput.Out("NoxCache Statistics:\n");
    NoxOutput.Out("    %15s : %ld\n", "Max Items", static_cast<long>(t->nodes.Size()));
    NoxOutput.Out("    %15s : %ld\n", "Current Items", static_cast<long>(t->cache->ItemCount()));
  } else {
    NoxOutput.Out("No subscription cache created\n");
    if (subject) return;
  }
  if (t->entitleReady) {
    NoxOutput.Out("Entitlements Hash Table Contents:\n");
    for (auto& e : t->entitle)
      NoxOutput.Out("NAME: %s, HOST: %s\n", e.second->name.c_str(), e.second->host.c_str());
  }
  NoxOutput.Out("Table %s caching data\n", t->cacheData ? "is" : "is not");
  NoxOutput.Out("Review count is %ld\n", static_cast<long>(t->reviewCount));
  NoxOutput.Out("Services that have been used:\n");
  for (size_t i = t->services.size(); i-- > 0;) t->services[i]->Print("    ");
  if (t->handles[0]->transport)
    NoxOutput.Out("Transport1 is %s\n", t->handles[0]->transport->Info());
  if (t->handles[1]->transport)
    NoxOutput.Out("Transport2 is %s\n", t->handles[1]->transport->Info());
}

// ---- the private state --------------------------------------------------------------

_NoxServiceTable::_NoxServiceTable(NoxServiceTable* owner, bool cacheData)
    : owner(owner), token(new AliveToken), cacheData(cacheData) {
  handles[0] = new _NoxTransportHdl(this, 1);
  handles[1] = new _NoxTransportHdl(this, 1);
  handles[2] = new _NoxTransportHdl(this, 2);
  handles[3] = new _NoxTransportHdl(this, 4);
  pid = static_cast<int>(getpid());
  char user[513] = {};
  userName = _noxGetUserName(user, sizeof user) ? user : "Unknown";
  if (userName.empty()) userName = "Unknown";
  char host[257] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0])
    hostName = host;
  else
    hostName = "Unknown";
  appName = lume_get_appname();
  pub.data.SetInstanceNameSeparator(0);
  contrib.data.SetInstanceNameSeparator(0);
  Lume3TraceSetUp();
}

_NoxServiceTable::~_NoxServiceTable() {
  FlushPublish();
  FlushContribution();
  if (subRequest && handles[0]->transport) handles[0]->transport->StopListenSubject(subRequest);
  subRequest = nullptr;
  if (contribRequest && handles[3]->transport)
    handles[3]->transport->StopListenSubject(contribRequest);
  contribRequest = nullptr;
  delete heartbeat;
  heartbeat = nullptr;
  NoxSession* s = Session();
  for (_NoxEventId** id :
       {&heartbeatTimer, &batchTimer, &reviewTimer, &cachedDataTimer, &graceTimer, &busTimer}) {
    if (*id && s) s->RemoveTimer(*id);
    *id = nullptr;
  }
  KillToken(token);
  while (!services.empty()) {
    NoxService* sv = services.back();
    services.pop_back();
    delete sv;
  }
  // The subjects' nodes that went with their services may have set the
  // timer that forgets whom they followed.
  if (followedTimer && s) s->RemoveTimer(followedTimer);
  followedTimer = nullptr;
  for (NoxLume3View* v : views) delete v;
  views.clear();
  // Handles left behind (detached by a rename, or cancelled in a pass that
  // never ended) go with the table.
  std::vector<NoxLume3SubHandle*> left = liveHandles.Entries();
  liveHandles.Clear();
  for (NoxLume3SubHandle* h : left) delete h;
  for (auto& e : entitle) delete e.second;
  entitle.clear();
  lastEntitle = nullptr;
  ownEntitle = nullptr;
  delete cache;
  cache = nullptr;
  delete cacheLog;
  cacheLog = nullptr;
  for (_NoxTransportHdl*& h : handles) {
    delete h;
    h = nullptr;
  }
  Lume3TraceTearDown();
}

NoxSession* _NoxServiceTable::Session() const {
  return owner->session_ ? owner->session_ : noxSession;
}

NoxSubjectNode* _NoxServiceTable::FindNode(const char* subject) {
  const size_t n = strlen(subject);
  return FindNode(subject, n, Lume3SubjectHash(subject, n));
}

NoxSubjectNode* _NoxServiceTable::FindNode(const char* subject, size_t n, uint64_t hash) {
  return nodes.Find(hash, [&](NoxSubjectNode* e) { return e->HasSubject(subject, n); });
}

void _NoxServiceTable::IndexNode(NoxSubjectNode* node) {
  const char* subject = node->Subject();
  if (!subject) return;
  const size_t n = strlen(subject);
  NoxSubjectNode* old = nodes.Put(Lume3SubjectHash(subject, n), node,
                                  [&](NoxSubjectNode* e) { return e->HasSubject(subject, n); });
  if (old != nullptr && old != node) old->flags &= ~NoxSubjectNode::kIndexed;
  node->flags |= NoxSubjectNode::kIndexed;
}

void _NoxServiceTable::UnindexNode(NoxSubjectNode* node) {
  const char* subject = node->Subject();
  if (!subject) return;
  const size_t n = strlen(subject);
  // Only the node the index names for its subject leaves it.
  if (nodes.Erase(Lume3SubjectHash(subject, n), [&](NoxSubjectNode* e) { return e == node; }))
    node->flags &= ~NoxSubjectNode::kIndexed;
}

bool _NoxServiceTable::IsLiveHandle(NoxLume3SubHandle* h) const {
  return liveHandles.Find(Lume3PointerHash(h), [h](NoxLume3SubHandle* e) { return e == h; }) !=
         nullptr;
}

void _NoxServiceTable::AddLiveHandle(NoxLume3SubHandle* h) {
  liveHandles.Put(Lume3PointerHash(h), h, [h](NoxLume3SubHandle* e) { return e == h; });
}

void _NoxServiceTable::DropLiveHandle(NoxLume3SubHandle* h) {
  liveHandles.Erase(Lume3PointerHash(h), [h](NoxLume3SubHandle* e) { return e == h; });
}

void _NoxServiceTable::Forget(NoxSubscNode* s) {
  for (size_t i = waiting.size(); i-- > 0;)
    if (waiting[i] == s) {
      waiting.erase(waiting.begin() + static_cast<long>(i));
      break;
    }
}

EntitleData* _NoxServiceTable::RetrieveEntitle(const char* user, const char* host) {
  // Subscriptions mostly come with the table's own identity: the last
  // record found answers again without building a key.
  if (lastEntitle && lastEntitle->name == (user ? user : "") &&
      lastEntitle->host == (host ? host : ""))
    return lastEntitle;
  std::string key = std::string(user ? user : "") + '\n' + (host ? host : "");
  auto it = entitle.find(key);
  if (it != entitle.end()) return lastEntitle = it->second;
  EntitleData* e = new EntitleData;
  e->name = user ? user : "";
  e->host = host ? host : "";
  e->table = this;
  entitle[key] = e;
  return lastEntitle = e;
}

void _NoxServiceTable::ReleaseEntitle(EntitleData* e) {
  if (!e || --e->count > 0) return;
  if (lastEntitle == e) lastEntitle = nullptr;
  if (ownEntitle == e) ownEntitle = nullptr;
  std::string key = e->name + '\n' + e->host;
  auto it = entitle.find(key);
  if (it != entitle.end() && it->second == e) entitle.erase(it);
  delete e;
}

NoxService* _NoxServiceTable::FindService(const char* subject, size_t size) {
  if (!subject) return nullptr;
  // A service is named by a subject's first element (its first 255 bytes
  // when longer), so a name has no dot: one that starts the subject and ends
  // where the element does (or is 255 bytes long) names it. No search for
  // the first dot is needed.
  for (size_t i = services.size(); i-- > 0;) {
    const std::string& name = services[i]->name;
    const size_t n = name.size();
    if (n <= size && memcmp(name.data(), subject, n) == 0 &&
        (n == size || subject[n] == '.' || n == 255))
      return services[i];
  }
  const char* dot = static_cast<const char*>(memchr(subject, '.', size));
  size_t n = dot ? static_cast<size_t>(dot - subject) : size;
  if (n > 255) n = 255;
  NoxService* s = new NoxService(std::string(subject, n).c_str(), this);
  services.push_back(s);
  return s;
}

int _NoxServiceTable::InitForSubscribe() {
  if (!Alive()) return NOX_LUME3_ERR_BAD_ARGUMENT;
  if (!cache) {
    // The one-time set-up is made on the side and kept only when all of it
    // succeeded, so a failure leaves the table as it was and the next
    // Subscribe tries again.
    NoxLog* log = nullptr;
    NoxCache* c = new NoxCache(4, log, nullptr, nullptr);
    c->SetKeepDeltaFids(1);
    c->SetDeltaProcessing(deltaProcessing);
    c->SetRecTypeAsCached(recTypeAsCached);
    c->AllowKFormExtraction(kformExtraction);
    c->SetTlineAsString(tlineAsString);
    c->SetTlineWithFlist(tlineWithFlist);
    // A table that keeps no images stores nothing in its cache: a small
    // hash spares the memory of the default one.
    if (!cacheData) c->SetMsgsHashSize(17);
    NoxMsg::KFormPackGrocery(kformGroceries);
    NoxErr e = c->Activate(0, nullptr);
    if (!e.ok()) {
      NoxOutput.Err("%s\n", e.Print(nullptr, 0));
      delete c;
      return NOX_LUME3_ERR_CACHE;
    }
    cache = c;
    entitleReady = true;
  }
  // Data-quality listening starts with the first subscription that finds a
  // subscriber transport attached; a failure is returned and tried again by
  // the next one.
  if (!handles[0]->dqaListening && (dqaChannel & 1) && handles[0]->transport) {
    int rc = handles[0]->StartListenDQAs();
    if (rc == 0 && handles[1]->transport && !handles[1]->dqaListening) {
      handles[1]->dqa = handles[0]->dqa;
      rc = handles[1]->StartListenDQAs();
    }
    if (rc != 0) return rc;
  }
  if (!reviewTimer) {
    NoxSession* s = Session();
    if (s)
      s->AddTimer(&reviewTimer, LUME3_REVIEW_MS, ReviewSubjects, this);
    else
      NoxOutput.Err(
          "LUME3: The NoxServiceTable requires a NoxSession instance\n"
          "       to publish or subscribe.\n");
  }
  return NOX_LUME3_ERR_NONE;
}

void _NoxServiceTable::StartListenSubject(void*** out, const char* subject, NoxSubjectNode* node) {
  NoxTransport* t1 = handles[0]->transport;
  if (!t1) {
    NoxOutput.Err("LUME3: Subscription has not been activated.\n");
    return;
  }
  // The node keeps the two listen ids itself: no allocation per listen.
  void** pair = node->listenSlots;
  pair[0] = pair[1] = nullptr;
  // An empty element becomes a listen wildcard: "A..B." listens on "A.*.B.*".
  // A subject without one is listened on as it is; the node's own subject
  // has none when it is not a wildcard subject.
  std::string conv;
  const char* listenOn = subject;
  bool plain = subject == node->Subject() && !node->Has(NoxSubjectNode::kIsWildcard);
  size_t n = 0;
  if (!plain) {
    n = strlen(subject);
    plain = n == 0 || subject[n - 1] != '.';
    for (size_t i = 0; plain && i + 1 < n; ++i)
      plain = !(subject[i] == '.' && subject[i + 1] == '.');
  }
  if (!plain) {
    conv.reserve(n * 2 + 2);
    for (const char* p = subject; *p; ++p) {
      conv += *p;
      if (*p == '.' && p[1] == '.') conv += '*';
    }
    if (!conv.empty() && conv.back() == '.') conv += '*';
    listenOn = conv.c_str();
  }
  int rc = t1->StartListenSubject(&pair[0], listenOn, BCPacketHandler, node);
  if (rc == 0 && handles[1]->transport)
    handles[1]->transport->StartListenSubject(&pair[1], listenOn, BCPacketHandler, node);
  *out = pair;
}

void _NoxServiceTable::AddBatchTimer() {
  if (batchTimer) return;
  NoxSession* s = Session();
  if (s) s->AddTimer(&batchTimer, 0, BatchFlush, this);
}

void _NoxServiceTable::BatchFlush(void* closure, _NoxEventId* id) {
  _NoxServiceTable* t = static_cast<_NoxServiceTable*>(closure);
  if (t->batchTimer == id) t->batchTimer = nullptr;
  t->FlushPublish();
  t->FlushContribution();
  for (size_t i = 0; i < t->services.size(); ++i) t->services[i]->FlushBatch();
}

void _NoxServiceTable::ReviewSubjects(void* closure, _NoxEventId* id) {
  _NoxServiceTable* t = static_cast<_NoxServiceTable*>(closure);
  unsigned long c = t->reviewCount++;
  for (size_t i = t->services.size(); i-- > 0;) t->services[i]->ReviewStep(c % 5 == 0);
  NoxSession* s = t->Session();
  if (id && id == t->reviewTimer) {
    if (s) s->ResetTimer(t->reviewTimer, LUME3_REVIEW_MS);
  } else if (!t->reviewTimer) {
    if (s)
      s->AddTimer(&t->reviewTimer, LUME3_REVIEW_MS, ReviewSubjects, t);
    else
      NoxOutput.Err(
          "LUME3: The NoxServiceTable requires a NoxSession instance\n"
          "       to publish or subscribe.\n");
  }
  t->AddBatchTimer();
}

void _NoxServiceTable::NeedsCachedData(NoxSubscNode* s) {
  waiting.push_back(s);
  if (!cachedDataTimer) {
    NoxSession* ss = Session();
    if (ss) ss->AddTimer(&cachedDataTimer, 0, ApplyCachedData, this);
  }
}

void _NoxServiceTable::ApplyCachedData(void* closure, _NoxEventId*) {
  _NoxServiceTable* t = static_cast<_NoxServiceTable*>(closure);
  t->cachedDataTimer = nullptr;
  AliveRef alive(t->token);
  while (!t->waiting.empty()) {
    NoxSubscNode* s = t->waiting.back();
    t->waiting.pop_back();
    s->ApplyCachedData();
    if (!alive.alive()) return;
  }
}

// ---- the request trace ----------------------------------------------------------------

NoxLog* lume3Trace = nullptr;

void Lume3TraceSetUp() {
  if (lume3Trace) return;
  char* found = nullptr;
  int ok = path_do_ctx(
      "nox_api.cf", "cfile_path", 0,
      [](const char* path, void*) { return path_do_access(path, 4); }, nullptr, &found);
  if (!ok || !found) {
    free(found);
    return;
  }
  NoxCfile cf;
  const int read = cf.ReadFile(found, nullptr);
  free(found);
  if (!read) return;
  NoxCfileToken* token = cf.Find("LUME3API_TRACE_PARAMETERS");
  if (!token) return;
  lume3Trace = new NoxLog;
  lume3Trace->SetCheckTraces(1);
  lume3Trace->ReadCfileToken(token);
  NoxOutput.log = lume3Trace;
}

void Lume3TraceTearDown() {
  if (!lume3Trace) return;
  if (NoxOutput.log == lume3Trace) NoxOutput.log = nullptr;
  delete lume3Trace;
  lume3Trace = nullptr;
}

bool Lume3TraceOn(const char* role) { return lume3Trace && lume3Trace->TraceIsEnabled(role); }

void Lume3Trace(const char* role, const char* format, ...) {
  if (!Lume3TraceOn(role)) return;
  va_list ap;
  va_start(ap, format);
  lume3Trace->DoTrace(role, 0, format, ap);
  va_end(ap);
}

std::string NoxLogMsgToHex(const void* bytes, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  std::string out;
  char cell[16];
  for (size_t line = 0; line < n; line += 16) {
    snprintf(cell, sizeof cell, "%4.4X: ", static_cast<unsigned>(line));
    out += cell;
    for (size_t i = 0; i < 16; ++i) {
      if (line + i < n) {
        snprintf(cell, sizeof cell, "%2.2X ", b[line + i]);
        out += cell;
      } else {
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += ' ';
    for (size_t i = 0; i < 16 && line + i < n; ++i) {
      const unsigned char c = b[line + i];
      out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
      if (i == 7) out += ' ';
    }
    out += '\n';
    out += std::string(19, ' ');
  }
  return out;
}

bool SBECalloutNode::IsWildcardSubject() { return NoxSubject::IsWildcardSubject(subject); }

}  // namespace nox
}  // namespace qmx
