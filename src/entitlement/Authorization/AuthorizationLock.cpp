// Lock descriptions and lock bytes (see AuthorizationLock.h).
#include "entitlement/Authorization/AuthorizationLock.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "entitlement/lib/vosk.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace vosk {

using common::QMX_String;
using common::QMX_Vector;

namespace {

const char kTooShort[] = "Bad VOSK lock! Length too short.";

int nibbleAt(const unsigned char* b, size_t i) {
  return i % 2 == 0 ? b[i / 2] >> 4 : b[i / 2] & 0x0F;
}

void setStatus(AuthorizationLockStatus& status, const char* text) {
  status.setStatusText(QMX_String(text));
}

void setLibraryStatus(AuthorizationLockStatus& status, const char* prefix,
                      const VoskErrorRecord& err) {
  char buf[300] = {};
  VOSK_perror(buf, sizeof buf, prefix, &err);
  setStatus(status, buf);
}

}  // namespace

// ---------------------------------------------------------------------------
// Descriptions.

class AuthorizationLock::CVoskLockImpl {
 public:
  int serviceID = 65535;
  int op = '|';
  std::vector<unsigned long> peList;

  void sortPeList() { std::sort(peList.begin(), peList.end()); }
};

AuthorizationLock::AuthorizationLock() : _pImpl(new CVoskLockImpl) {}

AuthorizationLock::AuthorizationLock(const int serviceID, const int op)
    : _pImpl(new CVoskLockImpl) {
  _pImpl->serviceID = serviceID;
  _pImpl->op = op;
}

AuthorizationLock::AuthorizationLock(const int serviceID, const int op,
                                     const QMX_Vector<unsigned long>& peList)
    : AuthorizationLock(serviceID, op) {
  for (unsigned i = 0; i < peList.size(); ++i) _pImpl->peList.push_back(peList[i]);
}

AuthorizationLock::AuthorizationLock(const AuthorizationLock& other)
    : _pImpl(new CVoskLockImpl(*other._pImpl)) {}

AuthorizationLock& AuthorizationLock::operator=(const AuthorizationLock& other) {
  if (this != &other) *_pImpl = *other._pImpl;
  return *this;
}

AuthorizationLock::~AuthorizationLock() { delete _pImpl; }

bool AuthorizationLock::operator==(const AuthorizationLock& other) const {
  if (this == &other) return true;
  return _pImpl->op == other._pImpl->op && _pImpl->serviceID == other._pImpl->serviceID &&
         _pImpl->peList == other._pImpl->peList;
}

AuthorizationLockData::LockResult AuthorizationLock::getLock(AuthorizationLockData& lock,
                                                             AuthorizationLockStatus& status) {
  if (_pImpl->peList.size() > 1) _pImpl->sortPeList();
  VoskErrorRecord err{};
  // The lock format carries 32-bit entities: a larger one cannot be encoded.
  if (!_pImpl->peList.empty() && _pImpl->peList.back() > 0xFFFFFFFFul) {
    VOSK_error(VOSK_ERR_RANGE, &err);
    setLibraryStatus(status, "VOSK_GetLock", err);
    return AuthorizationLockData::LockFailure;
  }
  if (_pImpl->peList.size() > 0xFFFF) {
    VOSK_error(VOSK_ERR_LOCK_BUFFER, &err);
    setLibraryStatus(status, "VOSK_GetLock", err);
    return AuthorizationLockData::LockFailure;
  }
  std::vector<uint32_t> entities(_pImpl->peList.begin(), _pImpl->peList.end());
  VOSK_PE_LIST list{char(_pImpl->op & 0xFF), uint16_t(entities.size()), entities.data()};
  unsigned char* bytes = nullptr;
  int length = 0;
  if (VOSK_GetLock(_pImpl->serviceID, &list, &bytes, &length, &err) != 0) {
    setLibraryStatus(status, "VOSK_GetLock", err);
    return AuthorizationLockData::LockFailure;
  }
  lock = AuthorizationLockData(bytes, length);
  free(bytes);
  setStatus(status, "Success - getLock()");
  return AuthorizationLockData::LockSuccess;
}

void AuthorizationLock::appendPE(unsigned long pe) {
  if (std::find(_pImpl->peList.begin(), _pImpl->peList.end(), pe) == _pImpl->peList.end())
    _pImpl->peList.push_back(pe);
}

void AuthorizationLock::removeAllPEs() { _pImpl->peList.clear(); }
int AuthorizationLock::getServiceID() const { return _pImpl->serviceID; }
int AuthorizationLock::getOperator() const { return _pImpl->op; }

QMX_Vector<unsigned long> AuthorizationLock::getPeList() const {
  QMX_Vector<unsigned long> v;
  for (unsigned long pe : _pImpl->peList) v.push_back(pe);
  return v;
}

// ---------------------------------------------------------------------------
// Lock bytes.

class AuthorizationLockData::CVoskLockDataImpl {
 public:
  std::vector<unsigned char> bytes;

  // Sections of the lock: 0xD markers plus the final 0xC, from nibble 6; -1
  // when the data ends before a 0xC.
  int countServices() const {
    size_t n = bytes.size() * 2;
    int count = 0;
    for (size_t i = 6; i < n;) {
      int v = nibbleAt(bytes.data(), i);
      if (v == 0xC) return count + 1;
      if (v == 0xD) {
        ++count;
        i = (i + 2) & ~size_t(1);  // next byte boundary
        i += 4;                    // the next section's service ID
        continue;
      }
      ++i;
    }
    return -1;
  }
};

AuthorizationLockData::AuthorizationLockData() : _pImpl(new CVoskLockDataImpl) {}

AuthorizationLockData::AuthorizationLockData(unsigned char* lock, int length)
    : _pImpl(new CVoskLockDataImpl) {
  if (lock && length > 0) _pImpl->bytes.assign(lock, lock + length);
}

AuthorizationLockData::AuthorizationLockData(const AuthorizationLockData& other)
    : _pImpl(new CVoskLockDataImpl(*other._pImpl)) {}

AuthorizationLockData& AuthorizationLockData::operator=(const AuthorizationLockData& other) {
  if (this != &other) *_pImpl = *other._pImpl;
  return *this;
}

AuthorizationLockData::~AuthorizationLockData() { delete _pImpl; }

const unsigned char* AuthorizationLockData::c_lockData() const {
  return _pImpl->bytes.empty() ? nullptr : _pImpl->bytes.data();
}

int AuthorizationLockData::size() const { return int(_pImpl->bytes.size()); }

AuthorizationLockData::LockResult AuthorizationLockData::enumLockdata(
    QMX_Vector<AuthorizationLock>& locks, AuthorizationLockStatus& status) {
  const std::vector<unsigned char>& b = _pImpl->bytes;
  auto fail = [&](const char* text) {
    setStatus(status, text);
    return LockFailure;
  };
  if (b.size() < 4 || b.size() > 65535) return fail(kTooShort);
  if (b[0] != 3) return fail("Bad VOSK lock! Wrong version.");
  unsigned char last = b.back();
  if ((last & 0x0F) != 0xC && (last >> 4) != 0xC)
    return fail("Bad VOSK lock! Incorrect termination sequence.");

  struct Section {
    int serviceID;
    std::vector<unsigned long> entities;
    std::vector<int> ops;  // 0xA AND, 0xB OR
  };
  std::vector<Section> sections;
  const size_t nibbles = b.size() * 2;
  size_t pos = 2;
  for (bool first = true;; first = false) {
    if (pos % 2) ++pos;
    if (!first) {
      unsigned char before = b[pos / 2 - 1];
      if ((before & 0x0F) == 0xC || (before >> 4) == 0xC) break;
    }
    if (pos + 4 > nibbles) break;
    Section s;
    s.serviceID = qmx::support::loadBe16(&b[pos / 2]);
    pos += 4;
    unsigned long current = 0;
    bool digit = false, ended = false;
    while (pos < nibbles && !ended) {
      int v = nibbleAt(b.data(), pos++);
      if (v <= 9) {
        current = current * 10 + unsigned(v);
        digit = true;
      } else if (v == 0xA || v == 0xB) {
        s.entities.push_back(current);
        s.ops.push_back(v);
        current = 0;
        digit = false;
      } else if (v == 0xC || v == 0xD) {
        if (digit) s.entities.push_back(current);
        ended = true;
      }
    }
    if (!ended) break;  // ran past the end of the data
    sections.push_back(std::move(s));
  }

  std::vector<AuthorizationLock> out;
  for (const Section& s : sections) {
    if (s.entities.empty()) {
      out.emplace_back(s.serviceID, '|');
      continue;
    }
    if (s.entities.size() == 1 && s.ops.empty()) {
      AuthorizationLock l(s.serviceID, '|');
      l.appendPE(s.entities[0]);
      out.push_back(l);
      continue;
    }
    if (s.entities.size() != s.ops.size() + 1) return fail("Bad VOSK lock! Incorrect format.");
    std::vector<unsigned long> group;
    auto emit = [&](int op) {
      // A group closed before it received an entity describes nothing.
      if (group.empty()) return;
      AuthorizationLock l(s.serviceID, op);
      for (unsigned long pe : group) l.appendPE(pe);
      out.push_back(l);
      group.clear();
    };
    int prev = s.ops[0];
    for (size_t i = 0; i < s.entities.size(); ++i) {
      int next = i < s.ops.size() ? s.ops[i] : 0;
      if (next == 0xA && prev == 0xB) {
        group.push_back(s.entities[i]);
        emit('|');
      } else if (next == 0xB && prev == 0xA) {
        emit('&');
        group.push_back(s.entities[i]);
      } else {
        group.push_back(s.entities[i]);
      }
      if (next) prev = next;
    }
    emit(prev == 0xB ? '|' : '&');
  }
  for (const AuthorizationLock& l : out) locks.push_back(l);
  setStatus(status, "Success - enumLockdata()");
  return LockSuccess;
}

AuthorizationLockData::LockResult AuthorizationLockData::changeLock(
    const int oldServiceID, const int newServiceID, AuthorizationLockStatus& status) {
  std::vector<unsigned char>& b = _pImpl->bytes;
  if (b.empty()) {
    setStatus(status, kTooShort);
    return LockFailure;
  }
  int sections = _pImpl->countServices();
  if (sections < 0 || b.size() < 3) {
    setStatus(status, kTooShort);
    return LockFailure;
  }
  if (sections > 1) {
    setStatus(status, "Cannot change serviceID for compound lock");
    return LockFailure;
  }
  if (qmx::support::loadBe16(&b[1]) != oldServiceID) {
    char text[80];
    snprintf(text, sizeof text, "Service ID %d not found in VOSK lock", oldServiceID);
    setStatus(status, text);
    return LockFailure;
  }
  qmx::support::storeBe16(&b[1], static_cast<uint16_t>(newServiceID));
  setStatus(status, "Success - changeLock()");
  return LockSuccess;
}

AuthorizationLockData::LockResult AuthorizationLockData::combineLock(
    QMX_Vector<AuthorizationLockData> locks, AuthorizationLockStatus& status) {
  std::vector<std::vector<unsigned char>> copies;
  std::vector<VOSK_LOCK_ENTRY> list;
  copies.reserve(locks.size());
  for (unsigned i = 0; i < locks.size(); ++i) {
    const std::vector<unsigned char>& src = locks[i]._pImpl->bytes;
    // A lock without bytes still takes its place in the list (the list ends
    // at the first null lock).
    copies.push_back(src.empty() ? std::vector<unsigned char>(1, 0) : src);
    list.push_back(VOSK_LOCK_ENTRY{0, 0, copies.back().data(), int(src.size())});
  }
  list.push_back(VOSK_LOCK_ENTRY{0, 0, nullptr, 0});
  unsigned char* out = nullptr;
  int length = 0;
  VoskErrorRecord err{};
  if (VOSK_CsLock(0, 0, &out, &length, list.data(), &err) != 0) {
    setLibraryStatus(status, "VOSK_CsLock", err);
    return LockFailure;
  }
  _pImpl->bytes.assign(out, out + length);
  free(out);
  setStatus(status, "Success - combineLock()");
  return LockSuccess;
}

AuthorizationLockData::LockResult AuthorizationLockData::compareLock(
    const AuthorizationLockData& other, AuthorizationLockStatus& status) const {
  VoskErrorRecord err{};
  int rc = VOSK_CmpLock(other.c_lockData(), other.size(), c_lockData(), size(), &err);
  if (rc == 0) {
    setStatus(status, "Two locks are logical identical.");
    return LockIdentical;
  }
  setStatus(status, "Two lock are logical different.");
  return LockDifferent;
}

bool AuthorizationLockData::operator==(const AuthorizationLockData& other) const {
  if (this == &other) return true;
  AuthorizationLockStatus status;
  return compareLock(other, status) == LockIdentical;
}

}  // namespace vosk
}  // namespace qmx
