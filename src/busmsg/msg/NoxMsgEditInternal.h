// Helpers shared by the editing, access, capture and view sources.
#pragma once

#include "busmsg/msg/NoxMsg.h"

namespace qmx {
namespace nox {

// Activation steps without a separator: into the last nested message field
// of the active level, and back out one level. Capture uses them so that it
// works whatever separator the message has.
NoxErr NoxMsgP_ActivateInner(NoxMsg* m);
NoxErr NoxMsgP_ActivateOuter(NoxMsg* m);

// The line logger's capture hook: appends `text` as a STRING field named
// `name` to `msg`.
void NoxMsgP_LogCaptureAppend(NoxMsg* msg, const char* name, const char* text);

}  // namespace nox
}  // namespace qmx
