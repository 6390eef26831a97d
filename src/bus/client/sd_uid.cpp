// The user's login name.
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include "bus/client/qzprivate.h"

const char* _qz_getUserName(void) {
  // One buffer per thread: sessions of one process may run on several.
  thread_local char name[1024];
  char work[1024];
  if (getlogin_r(name, sizeof name) == 0 && name[0] != 0) return name;
  struct passwd entry, *result = nullptr;
  if (getpwuid_r(getuid(), &entry, work, sizeof work, &result) == 0 && result != nullptr &&
      result->pw_name != nullptr) {
    strncpy(name, result->pw_name, sizeof name - 1);
    name[sizeof name - 1] = 0;
    return name;
  }
  return "Unknown user";
}
