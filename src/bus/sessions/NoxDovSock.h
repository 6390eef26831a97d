// The data concentrator's client: connects to a given host and port or to a
// discovered concentrator, downloads the bus dictionaries the process lacks,
// builds and sends snapshot requests for lists of subjects, retries requests
// whose answers are not complete yet, reconnects after a lost connection and
// keeps server-side views (named field sets). NoxDovReply walks the entries
// of a reply. Everything blocks on the caller's thread; one client is used by
// one thread at a time. Every operation returns, and keeps, an error pair of
// class 8 (NoxSock_error codes).
//
// Tags: a request carries 4 bytes per subject for the caller's tag, and the
// concentrator hands them back with the entry. They are a token of a
// process-wide table of live tags (slot and generation), never an address:
// NoxDovReply::Tag() gives back the caller's pointer, or null for a token the
// table does not know (stale or forged). A client's tags stay registered
// until it is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "bus/sessions/NoxDovReqSock.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxErr.h"

namespace qmx {
namespace nox {

// The tag table. Register returns the token of `tag` (0 for null; the same
// token while the pointer is registered, counting registrations); Resolve
// gives the pointer of a live token or null; Release drops one registration.
uint32_t noxdov_TagRegister(void* tag);
void* noxdov_TagResolve(uint32_t token);
void noxdov_TagRelease(void* tag);

class NoxDovSock {
 public:
  // Longest host name Connect takes.
  static constexpr size_t kMaxHost = 299;

  // Discovery port, time-to-live, group, tries, interval (microseconds) and
  // interface, as for NoxDovReqSock.
  NoxDovSock(int discPort, int ttl, const char* group, unsigned tries, unsigned interval,
             const char* interface);
  ~NoxDovSock();
  NoxDovSock(const NoxDovSock&) = delete;
  NoxDovSock& operator=(const NoxDovSock&) = delete;

  NoxErr Identify(const char* app, const char* ver, const char* opt, const char* user,
                  const char* host);
  // To `port` on `host` (null: the previous host), local socket first.
  // Code 8 (NoxSock_Cancelled) when the cancel check gave it up, in the
  // handshake or in the dictionary and view exchanges that follow it.
  NoxErr Connect(int port, const char* host);
  // To a discovered concentrator; given up the same way.
  NoxErr Connect();
  NoxErr SetRequestTimeout(unsigned tries, unsigned pauseUs);
  NoxErr GetRequestTimeout(unsigned* tries, unsigned* pauseUs);
  // The longest wait, in milliseconds, for one handshake step or one whole
  // reply (kNoxDovDefaultReplyTimeoutMs until set); past it the connection
  // fails as a lost one does. Code 1 for a value below 1 or without a
  // request socket.
  NoxErr SetReplyTimeout(int ms);
  // A check asked, on the caller's thread, while a request or a connect
  // waits for the concentrator (null: none). When it says the request is
  // no longer wanted, the request ends at once with code 8
  // (NoxSock_Cancelled) without a reconnect or a further try, and the
  // connection is dropped; the next request connects again.
  void SetCancelCheck(std::function<bool()> check);
  // The pipe that wakes those waits to ask the check at once (-1: none;
  // see NoxDovReqSock::SetWakeFd).
  void SetWakeFd(int fd);
  NoxErr AddField(NoxMsg* view, const char* field);
  NoxErr CreateView(NoxMsg* view, void** number);
  NoxErr DestroyView(void* number);
  NoxErr AddSubject(NoxMsg* request, const char* subject, void* tag, void* hint);
  NoxErr Remove(NoxMsg* request);
  NoxErr SubjectList(NoxMsg* reply);
  NoxErr SubjectList(const char* pattern, NoxMsg* reply);
  NoxErr WildCardSubjectList(NoxMsg* reply);
  NoxErr Request(NoxMsg* request, NoxMsg* reply);
  // Between requests: the concentrator has closed the connection (or it
  // failed), seen without waiting or sending anything.
  bool PeerGone() const { return sock_ && sock_->PeerGone(); }
  NoxErr Concatenate(NoxMsg* from, NoxMsg* to);

  NoxErr GetError() const { return error_; }
  NoxDovReqSock* ReqSock() { return sock_; }
  // Entries of the view table (index 0 is always empty).
  int NumViews() const { return static_cast<int>(views_.size()); }
  NoxMsg* View(int i) const {
    return i >= 0 && static_cast<size_t>(i) < views_.size() ? views_[static_cast<size_t>(i)]
                                                            : nullptr;
  }

 private:
  NoxErr result(int code);
  bool replaceSocket(bool discovered);
  void downloadDictionaries();
  void recreateViews();
  // The dictionaries and views after a connect; code 8 when the caller's
  // check gave them up.
  NoxErr finishConnect();
  NoxErr sendOnce(NoxMsg* request, NoxMsg* reply);
  bool complete(NoxMsg* reply);
  NoxErr sendView(NoxMsg* view, NoxMsg* reply);

  NoxDovReqSock* sock_ = nullptr;
  std::function<bool()> cancelCheck_;
  int wakeFd_ = -1;
  std::vector<NoxMsg*> views_;
  std::vector<void*> tags_;
  NoxErr error_{NOX_ERR_CLASS_SOCK, 0};
};

class NoxDovReply {
 public:
  NoxDovReply();
  ~NoxDovReply();
  NoxDovReply(const NoxDovReply&) = delete;
  NoxDovReply& operator=(const NoxDovReply&) = delete;

  // The most bytes of a non-string entry's value shown as its text.
  static constexpr uint32_t kMaxEntryText = 64;

  NoxErr First(NoxMsg* reply);
  NoxErr Next();
  NoxErr ExtractMsg();
  // The caller's tag of the current entry, or null when the concentrator
  // handed back a token no live tag has.
  void* Tag() const { return noxdov_TagResolve(tag); }

  const char* subject = "";
  uint32_t tag = 0;  // the entry's 4 tag bytes, as they lie in the reply
  NoxMsg* record = nullptr;
  const void* data = nullptr;
  unsigned length = 0;
  const char* text = "";
  unsigned textLength = 0;  // bytes of text before its NUL
  char* version = nullptr;
  NoxField cursor;
  NoxMsg work;
  uint16_t status = 9;
  uint16_t substatus = 26;
  NoxErr error{NOX_ERR_CLASS_SOCK, 0};

 private:
  NoxErr result(int code);
  char versionText_[64] = {};
  std::vector<char> recordBytes_;
  std::vector<char> textCopy_;
};

}  // namespace nox
}  // namespace qmx
