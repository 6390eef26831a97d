// Direct channels of the flat API at the channel server (point-to-point by
// service, subject channels by hash) and the dictionary request that builds
// the form classes at start-up.
//
// Dictionary request: a message with "HOST", "USER", "APP" (texts), "PID"
// (u32) and "REPLY" (the reply channel value), published on the request
// channel of "_DOV.REPLY.LUME.DICTIONARY"; the replies come on the reply
// channel: one with "FIDS" (the field dictionary), then one with "RIDS"
// (the record definitions).
#pragma once

#include "bus/sessions/NoxChannels.h"

namespace qmx {
namespace nox {

extern "C" {

constexpr int NOX_RPC_DICTIONARY_FAILED = 17;

// Each returns a channel value record of 64 bytes that the caller owns
// (free with free()), or none.
ChannelValue* Nox_CreatePtpChannel2(NoxChannels* channels, const char* service, int classByte,
                                    ChanCallback cb, void* closure);
ChannelValue* Nox_CreatePtpChannel(const char* service, int classByte, ChanCallback cb,
                                   void* closure);
ChannelValue* Nox_CreateSubjectChannel2(NoxChannels* channels, const char* subject, int classByte,
                                        ChanCallback cb, void* closure);
ChannelValue* Nox_CreateSubjectChannel(const char* subject, int classByte, ChanCallback cb,
                                       void* closure);
// 0, 1 (the subject cannot be hashed) or the channel layer's publish result.
int Nox_SendChannel2(NoxChannels* channels, const ChannelValue* cv, const char* subject,
                     int classByte, const void* data, int length);
int Nox_SendChannel(const ChannelValue* cv, const char* subject, int classByte, const void* data,
                    int length);
// Runs the process session's loop until the record definitions arrive:
// 0, or 17 when the request cannot be made or no definitions came within
// the time-out.
int Nox_RpcDictionary(int timeoutMs);

}  // extern "C"

}  // namespace nox
}  // namespace qmx
