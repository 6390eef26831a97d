// Entries of the interface table served by the channel layer: dispatch,
// properties, handler registration, mounts, message channels and posting.
#pragma once

#include <stdint.h>

#include "pex/PexApi.h"

int pexDispatchEvent(int channel, int max_messages);
int pexGetProperty(int channel, int code, void* value);
int pexSetProperty(int channel, int code, void* value);
int pexDeregisterCallBack(int channel, int event_type);
int pexDeregisterClassCallBack(int channel, int event_class);
int pexRegisterCallBack(int channel, int event_type, PEX_EVENT_HANDLER handler, void* closure);
int pexRegisterClassCallBack(int channel, int event_class, PEX_EVENT_HANDLER handler,
                             void* closure);
int pexMsgClose(int channel, const char* protocol, const char* tags);
int pexMsgOpen(int channel, const char* protocol, const char* tags, uint32_t request_id);
int pexMsgMount(const char* name, ...);
int pexPostEvent(int channel, int event_type, PEX_EVENT_INFO* info);
int pexSnkMount(const char* user, ...);
int pexSrcMount(const char* user, const char* server, ...);
