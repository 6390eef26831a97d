// Direct channels and the dictionary request.
#include "bus/flat_api/NoxChannelApi.h"

#include <cstdlib>
#include <cstring>

#include "bus/flat_api/LumeInternal.h"
#include "bus/flat_api/NoxForms.h"
#include "bus/flat_api/RtiItems.h"
#include "bus/names/NoxNames.h"
#include "bus/sessions/NoxEvm.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxIfTab.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace {

constexpr int kRequestBuffer = 4096;

// The memory comes from calloc because the API's callers release the record with free(); the zero
// fill means no field is left undefined.
ChannelValue* newRecord() { return static_cast<ChannelValue*>(calloc(1, sizeof(ChannelValue))); }

// Hashes the subject to a selector and builds the channel value from it. On LUME_HASH_INVALID it
// returns false and leaves `out` untouched, so a caller must not use the value then.
bool subjectValue(const char* subject, int classByte, ChannelValue* out) {
  uint32_t sel = lume_subject_selector(subject, Delimiter, 1, classByte);
  if (sel == LUME_HASH_INVALID) return false;
  lumeChannelValue(sel, out);
  return true;
}

// The wait of one dictionary request.
struct RpcWait {
  _NoxEventId* pending = nullptr;  // the time-out timer, while the request waits
  bool done = false;               // the record definitions came
  NoxSession* session = nullptr;
};

// Takes the messages on the reply channel for Nox_RpcDictionary. The field dictionary is unpacked
// and the wait goes on; the record definitions build the form classes and end the wait.
void rpcDictCb(void* data, unsigned len, void* closure) {
  auto* w = static_cast<RpcWait*>(closure);
  // A null `pending` means that the wait has not begun or is already over, so a late message can
  // neither build classes nor leave a loop that belongs to somebody else.
  if (!w->pending || !data || len < NOXMSG_HEADER_SIZE) return;
  NoxMsg msg;
  if (!msg.UnPackReceived(static_cast<char*>(data), len).ok()) return;
  NoxField f;
  if (msg.Get("FIDS", f).ok()) {
    NoxMsg::UnPackDataDictionary(&msg);
    return;
  }
  if (msg.Get("RIDS", f).ok()) {
    formclass_create_classes_from_DOV(&msg);
    w->done = true;
    // The timer is taken out before the loop is left, because its closure is the RpcWait on the
    // stack of Nox_RpcDictionary.
    w->session->RemoveTimer(w->pending);
    w->pending = nullptr;
    w->session->ExitLoop();
  }
}

// Ends the wait with `done` still false, which Nox_RpcDictionary turns into its failure code.
void rpcTimerCb(void* closure, _NoxEventId*) {
  auto* w = static_cast<RpcWait*>(closure);
  if (!w->pending) return;
  w->pending = nullptr;
  w->session->ExitLoop();
}

}  // namespace

extern "C" {

// Turns the service into a token, builds the selector from it and subscribes the callback. Each
// failure path frees the record, so the caller owns something only when the result is not null.
ChannelValue* Nox_CreatePtpChannel2(NoxChannels* channels, const char* service, int classByte,
                                    ChanCallback cb, void* closure) {
  if (!channels || !service || !cb || classByte == 0) return nullptr;
  int token = chan_ServiceToken(service);
  ChannelValue* rec = newRecord();
  if (!rec || token == 0) {
    NoxOutput.Err("**********************************************************\n");
    NoxOutput.Err("NULL channel data (chanlot=%p, token=%d, service=%s)\n", static_cast<void*>(rec),
                  token, service);
    NoxOutput.Err(
        "No logical point-to-point address is available for duVaroda based\ncommunication. Likely "
        "reasons: the service token file \"service.tokens\" is\nmissing, or it has no entry for "
        "the "
        "service.\n");
    NoxOutput.Err("**********************************************************\n");
    free(rec);
    return nullptr;
  }
  // The class takes the top byte, the token the bits from 16 up, and the low 16 bits are all set.
  // Class 2 with token 5 gives 0x0205FFFF.
  uint32_t sel = (static_cast<uint32_t>(classByte & 0xFF) << 24) |
                 (static_cast<uint32_t>(token) << 16) | 0xFFFFu;
  lumeChannelValue(sel, rec);
  ChannelValue* got = nullptr;
  int r = channels->Subscribe(rec, cb, closure, &got);
  if (r != 0 || !got) {
    NoxOutput.Err("Unable to make %s ptp channel (code=%d)\n", service, r);
    free(rec);
    return nullptr;
  }
  // The caller's record holds the value the channel layer gave.
  if (cv_Selector(got) != sel) memcpy(rec, got, static_cast<size_t>(cv_Size(got)));
  return rec;
}

ChannelValue* Nox_CreatePtpChannel(const char* service, int classByte, ChanCallback cb,
                                   void* closure) {
  return Nox_CreatePtpChannel2(noxChannels, service, classByte, cb, closure);
}

// Works like Nox_CreatePtpChannel2, but the selector comes from the subject's hash and needs no
// service token.
ChannelValue* Nox_CreateSubjectChannel2(NoxChannels* channels, const char* subject, int classByte,
                                        ChanCallback cb, void* closure) {
  if (!channels || !subject || !cb || classByte == 0) return nullptr;
  ChannelValue* rec = newRecord();
  if (!rec) {
    NoxOutput.Err("NULL channel data (chanlot=NULL)\n");
    return nullptr;
  }
  if (!subjectValue(subject, classByte, rec)) {
    NoxOutput.Err("Unable to hash %s channel (code=%d)\n", subject, LUME_ERROR_SUBJECT_TOO_LONG);
    free(rec);
    return nullptr;
  }
  ChannelValue* got = nullptr;
  int r = channels->Subscribe(rec, cb, closure, &got);
  if (r != 0 || !got) {
    NoxOutput.Err("Unable to make %s channel (code=%d)\n", subject, r);
    free(rec);
    return nullptr;
  }
  return rec;
}

ChannelValue* Nox_CreateSubjectChannel(const char* subject, int classByte, ChanCallback cb,
                                       void* closure) {
  return Nox_CreateSubjectChannel2(noxChannels, subject, classByte, cb, closure);
}

// A given channel value wins and the subject is then ignored; the subject is hashed only when `cv`
// is null. A negative length is refused here because the channel layer takes it as unsigned.
int Nox_SendChannel2(NoxChannels* channels, const ChannelValue* cv, const char* subject,
                     int classByte, const void* data, int length) {
  if (!channels || length < 0) return 1;
  ChannelValue made;
  if (!cv) {
    if (!subject || !subjectValue(subject, classByte, &made)) return 1;
    cv = &made;
  }
  return channels->Publish(cv, data, static_cast<unsigned>(length), 0);
}

int Nox_SendChannel(const ChannelValue* cv, const char* subject, int classByte, const void* data,
                    int length) {
  return Nox_SendChannel2(noxChannels, cv, subject, classByte, data, length);
}

// Subscribes to the reply channel, publishes the request, arms the time-out and runs the session's
// loop until one of the two callbacks leaves it.
int Nox_RpcDictionary(int timeoutMs) {
  if (nrti_first_use() != 0) return NOX_RPC_DICTIONARY_FAILED;
  if (!lumeOpenReplyChannel()) {
    NoxOutput.Err("Err: Unable to open initial val channel in lume\n");
    return NOX_RPC_DICTIONARY_FAILED;
  }
  NoxChannels* side = lumeSubSide();
  NoxSession* session = noxSession ? noxSession : NoxProcessSession();
  if (!side || !session) return NOX_RPC_DICTIONARY_FAILED;
  RpcWait wait;
  wait.session = session;
  const ChannelValue* reply = lume_reply_channel();
  ChannelValue* listen = nullptr;
  // The subscription comes before the request is published, so that an answer cannot arrive while
  // nobody listens.
  if (side->Subscribe(reply, rpcDictCb, &wait, &listen) != 0 || !listen) {
    NoxOutput.Err("Unable to subscribe PTP for dictionary RPC\n");
    return NOX_RPC_DICTIONARY_FAILED;
  }
  char buffer[kRequestBuffer];
  NoxMsg request(buffer, sizeof buffer, NOXMSG_DYNAMIC);
  bool built = request.Append("HOST", lumeHost).ok() && request.Append("USER", lumeUser).ok() &&
               request.Append("APP", lume_get_appname()).ok() &&
               request.Append("PID", static_cast<uint32_t>(lumePid)).ok() &&
               request.Append("REPLY", NOXMSG_OPAQUE, reply->bytes[0], reply->bytes).ok();
  char* packed = built ? request.Packed() : nullptr;
  ChannelValue cv;
  // Stays -1 when the request could not be built or packed or the subject could not be hashed, so
  // these cases share the failure path of a failed publish.
  int r = -1;
  if (packed && subjectValue("_DOV.REPLY.LUME.DICTIONARY", LUME_CHANNEL_CLASS, &cv))
    r = side->Publish(&cv, packed, request.PackSize(nullptr), 0);
  if (r != 0) {
    NoxOutput.Err("Unable to publish PTP for dictionary RPC\n");
    side->Unsubscribe(listen);
    return NOX_RPC_DICTIONARY_FAILED;
  }
  _NoxEventId* timer = nullptr;
  // A negative time-out counts as 0 milliseconds.
  if (!session->AddTimer(&timer, static_cast<uint32_t>(timeoutMs < 0 ? 0 : timeoutMs), rpcTimerCb,
                         &wait)) {
    side->Unsubscribe(listen);
    return NOX_RPC_DICTIONARY_FAILED;
  }
  wait.pending = timer;
  // The timer is gone when the loop is left: fired, or removed by the reply.
  session->MainLoop();
  // `wait` lives on this stack and is the closure of the subscription, so the subscription must
  // end before the method returns.
  side->Unsubscribe(listen);
  return wait.done ? 0 : NOX_RPC_DICTIONARY_FAILED;
}

}  // extern "C"

}  // namespace nox
}  // namespace qmx
