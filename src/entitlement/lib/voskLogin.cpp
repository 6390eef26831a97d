// User login, logout and relogin, and the daemon's answers to them.
//
//   54 login / recovery login: 9 message id, 5 user, 6 position, 7 application
//   57 logout:                 9, 5, 6, 7
//   59 relogin:                9, 5, 6, 7, 36 resolved position
//   55 accepted / 60 relogin accepted: 9, 10 profiles, 36
//   56 denied / 69 relogin denied:     9, 11 reason, 36
//   58 logout done: 9         61 forced logout / 62 re-verify: 5 user name
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "entitlement/lib/voskInternal.h"
#include "foundation/Plat/Clock.h"
#include "ipc/wipc10/wipc10.h"

namespace vosk {

namespace {

void copyCut(char* dst, size_t cap, const char* src) {
  size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Builds and sends a login-family request for the user; 0 or the IPC error.
int sendUserRequest(VoskClientInfo* c, VoskUserInfo* u, uint8_t type, bool withResolved) {
  FrameBuilder fb(c->frame, type);
  fb.addU32(9, u->pendingMessageId);
  fb.addText(5, u->userName);
  fb.addText(6, u->position);
  fb.addText(7, u->applicationId);
  if (withResolved) fb.addText(36, u->resolvedPosition);
  if (type == 54 || type == 59) u->requestSentMs = qmx::support::monotonicMs();
  int err = sendFrame(c, fb.finish());
  if (err != 0) return err;
  if (Flush_IPC_Channel(c->channel) != 0) return cs_errno ? cs_errno : WIPC10_IO;
  return 0;
}

std::string errorText(int code) {
  VoskErrorRecord e;
  VOSK_error(code, &e);
  char buf[256];
  if (VOSK_perror(buf, sizeof buf, nullptr, &e) != 0) return std::string();
  std::string s = buf;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The user a reply with element 9 is for, its pending entry cleared; null
// when the reply is for no request in flight.
VoskUserInfo* userOfReply(VoskClientInfo* c, const Elements& el, bool loginFamily) {
  VoskUserInfo* u = FindUsrOfMessage(c, el.number(9));
  if (!u) return nullptr;
  deleteUsrOfMessage(c, u->pendingMessageId);
  u->pendingMessageId = 0;
  if (loginFamily) {
    std::string rp = el.text(36, 255);
    snprintf(u->resolvedPosition, sizeof u->resolvedPosition, "%s", rp.c_str());
  }
  return u;
}

// Calls a (handle, text) slot unlocked and removes the user afterwards.
VoskClientInfo* failAndRemove(VoskClientInfo* c, uint32_t handle,
                              int (*slot)(int, const char*), const std::string& text) {
  c = callUnlocked(c, [&] {
    if (slot) slot(int(handle), text.c_str());
  });
  if (!c) return nullptr;
  if (VoskUserInfo* u = FindUsrOfHandle(c, handle)) RemoveUserHandle(c, u);
  return c;
}

VoskClientInfo* callSlot(VoskClientInfo* c, int (*slot)(int), uint32_t handle) {
  return callUnlocked(c, [&] {
    if (slot) slot(int(handle));
  });
}

// Accepted login or relogin: profiles installed, or the user removed with the
// failure reported through slot 1.
bool installOrFail(VoskClientInfo* c, VoskUserInfo* u, const Element* profiles) {
  int code = installProfiles(u, profiles->value, profiles->length);
  if (code == 0) return true;
  failAndRemove(c, u->handle, c->callbacks.loginFail, errorText(code));
  return false;
}

// Forced logout and re-verify: every user of that name, newest first.
void byUserName(VoskClientInfo* c, const uint8_t* p, size_t n, bool forced) {
  Elements el = parseElements(p, n);
  std::string name = el.text(5, 32);
  std::vector<std::pair<uint32_t, uint32_t>> users;
  for (VoskUserInfo* u = c->users; u; u = u->older)
    if (name == u->userName) users.emplace_back(u->handle, u->state);
  VoskCallbacks cb = c->callbacks;
  for (auto hs : users) {
    VoskUserInfo* u = FindUsrOfHandle(c, hs.first);
    if (!u || u->state != hs.second) continue;
    if (forced) {
      switch (u->state) {
        case kUserLoginPending:
          c = failAndRemove(c, hs.first, cb.loginFail, errorText(VOSK_ERR_FORCED_LOGOUT));
          break;
        case kUserReloginPending:
        case kUserLoggedIn:
        case kUserRecoveryPending:
          c = callSlot(c, cb.forceLogout, hs.first);
          break;
        case kUserLogoutPending:
          c = callSlot(c, cb.logoutPass, hs.first);
          if (c)
            if (VoskUserInfo* v = FindUsrOfHandle(c, hs.first)) RemoveUserHandle(c, v);
          break;
        default:
          break;
      }
    } else {
      if (u->state == kUserRecoveryPending) u->state = kUserLoggedIn;
      if (u->state == kUserLoggedIn) c = callSlot(c, cb.reverifyLogin, hs.first);
    }
    if (!c) return;
  }
}

}  // namespace

int SendRecoverLogin(VoskClientInfo* c, VoskUserInfo* u) {
  u->state = kUserRecoveryPending;
  u->pendingMessageId = c->nextMessageId;
  if (!insertUsrOfMessage(c, u)) return 0;
  ++c->nextMessageId;
  return sendUserRequest(c, u, 54, false);
}

void ProcessLoginSuccess(VoskClientInfo* c, const uint8_t* p, size_t n) {
  Elements el = parseElements(p, n);
  VoskUserInfo* u = userOfReply(c, el, true);
  if (!u || (u->state != kUserLoginPending && u->state != kUserRecoveryPending)) return;
  const Element* profiles = el.find(10);
  uint32_t h = u->handle;
  if (!profiles) {
    failAndRemove(c, h, c->callbacks.loginFail, errorText(VOSK_ERR_NO_PROFILE));
    return;
  }
  if (!installOrFail(c, u, profiles)) return;
  bool recovery = u->state == kUserRecoveryPending;
  u->state = kUserLoggedIn;
  callSlot(c, recovery ? c->callbacks.reloginPass : c->callbacks.loginPass, h);
}

void ProcessLoginFailure(VoskClientInfo* c, const uint8_t* p, size_t n) {
  Elements el = parseElements(p, n);
  VoskUserInfo* u = userOfReply(c, el, true);
  if (!u) return;
  u->checkPermissions = c->permissioningEnabled;
  if (u->state == kUserLoginPending) {
    failAndRemove(c, u->handle, c->callbacks.loginFail, el.text(11, 255));
  } else if (u->state == kUserRecoveryPending) {
    u->state = kUserLoggedIn;
    callSlot(c, c->callbacks.forceLogout, u->handle);
  }
}

void ProcessLogoutSuccess(VoskClientInfo* c, const uint8_t* p, size_t n) {
  Elements el = parseElements(p, n);
  VoskUserInfo* u = userOfReply(c, el, false);
  if (!u || u->state != kUserLogoutPending) return;
  uint32_t h = u->handle;
  c = callSlot(c, c->callbacks.logoutPass, h);
  if (c)
    if (VoskUserInfo* v = FindUsrOfHandle(c, h)) RemoveUserHandle(c, v);
}

void ProcessReLoginSuccess(VoskClientInfo* c, const uint8_t* p, size_t n) {
  Elements el = parseElements(p, n);
  VoskUserInfo* u = userOfReply(c, el, true);
  if (!u || u->state != kUserReloginPending) return;
  if (const Element* profiles = el.find(10))
    if (!installOrFail(c, u, profiles)) return;
  u->state = kUserLoggedIn;
  callSlot(c, c->callbacks.reloginPass, u->handle);
}

void ProcessReLoginFailure(VoskClientInfo* c, const uint8_t* p, size_t n) {
  Elements el = parseElements(p, n);
  VoskUserInfo* u = userOfReply(c, el, true);
  if (!u) return;
  if (u->state == kUserReloginPending) u->state = kUserLoggedIn;
  std::string reason = el.text(11, 255);
  auto slot = c->callbacks.reloginFail;
  uint32_t h = u->handle;
  callUnlocked(c, [&] {
    if (slot) slot(int(h), reason.c_str());
  });
}

void ProcessForceLogout(VoskClientInfo* c, const uint8_t* p, size_t n) { byUserName(c, p, n, true); }

void ProcessReVerify(VoskClientInfo* c, const uint8_t* p, size_t n) { byUserName(c, p, n, false); }

}  // namespace vosk

using namespace vosk;

int VOSK_UserLogin(const char* user, const char* position, const char* application, int usage,
                   int* handle, VoskErrorRecord* error) {
  return VOSK_UserLoginMC(user, position, application, usage, handle, error, -1);
}

int VOSK_UserLoginMC(const char* user, const char* position, const char* application, int usage,
                     int* handle, VoskErrorRecord* error, int clientId) {
  VoskClientInfo* c = clientId == -1 ? vosk_mutexLock() : vosk_mutexLockMC(clientId);
  auto fail = [&](int code) {
    vosk_unlock();
    VOSK_error(code, error);
    return -1;
  };
  if (!c || c->state == kClientDown) return fail(VOSK_ERR_LOGIN_DOWN);
  if (c->state == kClientConnecting) return fail(VOSK_ERR_LOGIN_PENDING);
  if (!user || !position || !application || !handle) return fail(VOSK_ERR_NULL_ARG);
  if (c->forceLowerCase == 0 || c->forceUpperCase == 0) {
    if (getenv("VOSK_FORCE_LOWERCASE")) {
      c->forceLowerCase = 1;
      c->forceUpperCase = 2;
    } else if (getenv("VOSK_FORCE_UPPERCASE")) {
      c->forceLowerCase = 2;
      c->forceUpperCase = 1;
    } else {
      c->forceLowerCase = c->forceUpperCase = 2;
    }
  }
  VoskUserInfo* u = new (std::nothrow) VoskUserInfo;
  if (!u) return fail(VOSK_ERR_USER_MALLOC);
  u->state = kUserLoginPending;
  u->pendingMessageId = c->nextMessageId;
  if (!insertUsrOfMessage(c, u)) {
    delete u;
    return fail(VOSK_ERR_USER_MALLOC);
  }
  ++c->nextMessageId;
  u->handle = takeHandle();
  *handle = int(u->handle);
  copyCut(u->userName, sizeof u->userName, user);
  if (c->forceLowerCase == 1 && strcmp(u->userName, "41_ZRB_KPQ") != 0 &&
      strcmp(u->userName, "52_LAMP_CONSOLATION") != 0) {
    for (char* q = u->userName; *q; ++q) *q = char(tolower(static_cast<unsigned char>(*q)));
  } else if (c->forceUpperCase == 1 && strcmp(u->userName, "zut_plag") != 0) {
    for (char* q = u->userName; *q; ++q) *q = char(toupper(static_cast<unsigned char>(*q)));
  }
  copyCut(u->position, sizeof u->position, position);
  copyCut(u->applicationId, sizeof u->applicationId, application);
  u->usageArgument = usage;
  if (sendUserRequest(c, u, 54, false) != 0) {
    deleteUsrOfMessage(c, u->pendingMessageId);
    delete u;
    return fail(VOSK_ERR_LOGIN_SEND);
  }
  if (!insertUserHandle(c, u)) {
    deleteUsrOfMessage(c, u->pendingMessageId);
    delete u;
    return fail(VOSK_ERR_USER_MALLOC);
  }
  u->older = c->users;
  if (c->users) c->users->newer = u;
  c->users = u;
  vosk_unlock();
  return 0;
}

int VOSK_UserLogout(int handle) { return VOSK_UserLogoutMC(handle, -1); }

// The logout ends the user at once (slot 2) whatever the send gives; a send
// that failed is reported by the result, so the caller knows the daemon may
// still count the user as logged in.
int VOSK_UserLogoutMC(int handle, int clientId) {
  VoskClientInfo* c = vosk_mutexLockWithHandle(handle, clientId);
  if (!c) {
    vosk_unlock();
    return 0;
  }
  VoskUserInfo* u = FindUsrOfHandle(c, uint32_t(handle));
  auto slot = c->callbacks.logoutPass;
  if (!u) {
    vosk_unlock();
    if (slot) slot(handle);
    return 0;
  }
  int rc = 0;
  if (c->state == kClientUp) {
    u->state = kUserLogoutPending;
    u->pendingMessageId = c->nextMessageId++;
    if (sendUserRequest(c, u, 57, false) != 0) rc = -1;
  }
  c = callUnlocked(c, [&] {
    if (slot) slot(handle);
  });
  if (c)
    if (VoskUserInfo* v = FindUsrOfHandle(c, uint32_t(handle))) RemoveUserHandle(c, v);
  vosk_unlock();
  return rc;
}

int VOSK_ReloginUser(int handle, VoskErrorRecord* error) {
  VoskClientInfo* c = vosk_mutexLockWithHandle(handle, -1);
  if (!c) {
    vosk_unlock();
    return -1;
  }
  VoskUserInfo* u = FindUsrOfHandle(c, uint32_t(handle));
  if (!u) {
    VOSK_error(VOSK_ERR_UNKNOWN_HANDLE, error);
    std::string text = errorText(VOSK_ERR_UNKNOWN_HANDLE);
    auto slot = c->callbacks.reloginFail;
    vosk_unlock();
    if (slot) slot(handle, text.c_str());
    return 0;
  }
  if (c->state != kClientUp) {
    vosk_unlock();
    return 0;
  }
  u->state = kUserReloginPending;
  u->pendingMessageId = c->nextMessageId;
  if (!insertUsrOfMessage(c, u)) {
    vosk_unlock();
    VOSK_error(VOSK_ERR_USER_MALLOC, error);
    return -1;
  }
  ++c->nextMessageId;
  if (sendUserRequest(c, u, 59, true) != 0) {
    vosk_unlock();
    VOSK_error(VOSK_ERR_LOGIN_SEND, error);
    return -1;
  }
  vosk_unlock();
  return 0;
}

int VOSK_OldestUnansweredLogin(int64_t* sentMs) { return VOSK_OldestUnansweredLoginMC(sentMs, -1); }

int VOSK_OldestUnansweredLoginMC(int64_t* sentMs, int clientId) {
  VoskClientInfo* c = clientId == -1 ? vosk_mutexLock() : vosk_mutexLockMC(clientId);
  bool any = false;
  for (VoskUserInfo* u = c ? c->users : nullptr; u; u = u->older) {
    if (u->state != kUserLoginPending && u->state != kUserReloginPending &&
        u->state != kUserRecoveryPending)
      continue;
    if (!any || u->requestSentMs < *sentMs) *sentMs = u->requestSentMs;
    any = true;
  }
  vosk_unlock();
  return any ? 0 : -1;
}
