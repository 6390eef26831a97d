// Permission locks as values.
//
// AuthorizationLock describes one lock in readable form: a service ID, an
// operator ('&' AND or '|' OR) and a list of permission entities.
// AuthorizationLockData holds encoded lock bytes, with operations to decode
// (enumLockdata), re-target (changeLock), combine (combineLock) and compare
// (compareLock) them. Every operation returns a LockResult and puts its
// outcome into the caller's AuthorizationLockStatus: "Success - <operation>()"
// or the reason it failed. A failed operation leaves the object as it was
// (getLock keeps its entity list sorted).
#pragma once

#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "entitlement/Authorization/AuthorizationLockStatus.h"

namespace qmx {
namespace vosk {

class AuthorizationLock;

class AuthorizationLockData {
 public:
  enum LockResult : int32_t {
    LockSuccess = 0,
    LockIdentical = 1,  // compareLock only
    LockDifferent = 2,  // compareLock only
    LockFailure = 3,
  };

  class CVoskLockDataImpl;

  AuthorizationLockData();
  // Copies `length` bytes.
  AuthorizationLockData(unsigned char* lock, int length);
  AuthorizationLockData(const AuthorizationLockData& other);
  AuthorizationLockData& operator=(const AuthorizationLockData& other);
  ~AuthorizationLockData();

  // Decodes a permission-entity lock into descriptions appended to `locks`
  // (left as it was on failure).
  LockResult enumLockdata(common::QMX_Vector<AuthorizationLock>& locks,
                          AuthorizationLockStatus& status);
  // Replaces the service ID of a single-service lock in place.
  LockResult changeLock(const int oldServiceID, const int newServiceID,
                        AuthorizationLockStatus& status);
  // Replaces this lock's bytes by the combination of `locks` (this lock's
  // own bytes take no part).
  LockResult combineLock(common::QMX_Vector<AuthorizationLockData> locks,
                         AuthorizationLockStatus& status);
  LockResult compareLock(const AuthorizationLockData& other, AuthorizationLockStatus& status) const;
  bool operator==(const AuthorizationLockData& other) const;

  // The bytes (null when empty) and their number.
  const unsigned char* c_lockData() const;
  int size() const;

 private:
  CVoskLockDataImpl* _pImpl;
};

class AuthorizationLock {
 public:
  class CVoskLockImpl;

  // Service ID 65535, operator '|', no entities.
  AuthorizationLock();
  AuthorizationLock(const int serviceID, const int op);
  AuthorizationLock(const int serviceID, const int op, const common::QMX_Vector<unsigned long>& peList);
  AuthorizationLock(const AuthorizationLock& other);
  AuthorizationLock& operator=(const AuthorizationLock& other);
  ~AuthorizationLock();

  // Same operator, service ID and entities in the same order.
  bool operator==(const AuthorizationLock& other) const;

  // Encodes the description (entities sorted ascending first) into `lock`.
  AuthorizationLockData::LockResult getLock(AuthorizationLockData& lock, AuthorizationLockStatus& status);
  // Appends the entity unless the list already holds it.
  void appendPE(unsigned long pe);
  void removeAllPEs();
  int getServiceID() const;
  int getOperator() const;
  common::QMX_Vector<unsigned long> getPeList() const;

 private:
  CVoskLockImpl* _pImpl;
};

}  // namespace vosk
}  // namespace qmx
