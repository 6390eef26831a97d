// The channel layer's entries. Until that layer is part of the library each
// entry refuses with -4 and says so in the process error text, so a caller
// that obtained the table gets a clear error instead of undefined behaviour.
#include "pex/PexEntries.h"

#include "pex/PexChannel.h"

namespace {

struct Locked {
  Locked() { pex_lock(); }
  ~Locked() { pex_unlock(); }
};

int unavailable(const char* entry) {
  Locked hold;
  if (pex_not_init)
    return pex_interr("pex/edapi", entry, __LINE__, -4, -1, "PEX 4.5 has not been initialized.\n");
  return pex_interr("pex/edapi", entry, __LINE__, -4, -1, "%s is not available in this build.\n",
                    entry);
}

}  // namespace

int pexDispatchEvent(int, int) { return unavailable("pexDispatchEvent"); }
int pexGetProperty(int, int, void*) { return unavailable("pexGetProperty"); }
int pexSetProperty(int, int, void*) { return unavailable("pexSetProperty"); }
int pexDeregisterCallBack(int, int) { return unavailable("pexDeregisterCallBack"); }
int pexDeregisterClassCallBack(int, int) { return unavailable("pexDeregisterClassCallBack"); }
int pexRegisterCallBack(int, int, PEX_EVENT_HANDLER, void*) {
  return unavailable("pexRegisterCallBack");
}
int pexRegisterClassCallBack(int, int, PEX_EVENT_HANDLER, void*) {
  return unavailable("pexRegisterClassCallBack");
}
int pexMsgClose(int, const char*, const char*) { return unavailable("pexMsgClose"); }
int pexMsgOpen(int, const char*, const char*, uint32_t) { return unavailable("pexMsgOpen"); }
int pexMsgMount(const char*, ...) { return unavailable("pexMsgMount"); }
int pexPostEvent(int, int, PEX_EVENT_INFO*) { return unavailable("pexPostEvent"); }
int pexSnkMount(const char*, ...) { return unavailable("pexSnkMount"); }
int pexSrcMount(const char*, const char*, ...) { return unavailable("pexSrcMount"); }
