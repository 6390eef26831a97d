// The text answer of a lock operation: the operation's name on success, the
// reason on failure.
#pragma once

#include "common/QMX_String.h"

namespace qmx {
namespace vosk {

class AuthorizationLockStatus {
 public:
  class CVoskLockStatusImpl;

  AuthorizationLockStatus();
  AuthorizationLockStatus(const AuthorizationLockStatus& other);
  AuthorizationLockStatus& operator=(const AuthorizationLockStatus& other);
  virtual ~AuthorizationLockStatus();

  void setStatusText(const common::QMX_String& text);
  const common::QMX_String& getStatusText() const;

 private:
  CVoskLockStatusImpl* _pImpl;
};

class AuthorizationLockStatus::CVoskLockStatusImpl {
 public:
  CVoskLockStatusImpl() = default;
  CVoskLockStatusImpl(const CVoskLockStatusImpl&) = default;
  CVoskLockStatusImpl& operator=(const CVoskLockStatusImpl&) = default;
  void setStatusText(const common::QMX_String& text) { text_ = text; }
  const common::QMX_String& getStatusText() const { return text_; }

 private:
  common::QMX_String text_;
};

}  // namespace vosk
}  // namespace qmx
