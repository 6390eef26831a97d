// The four texts of a standard identity. The password buffer is wiped before
// it is overwritten or freed.
#pragma once

#include "common/QMX_String.h"

namespace qmx {
namespace common {

class StandardPrincipalIdentityImpl {
 public:
  StandardPrincipalIdentityImpl() = default;
  StandardPrincipalIdentityImpl(const StandardPrincipalIdentityImpl& other) { *this = other; }
  StandardPrincipalIdentityImpl& operator=(const StandardPrincipalIdentityImpl& other) {
    if (this == &other) return *this;
    name = other.name.c_str();
    appName = other.appName.c_str();
    position = other.position.c_str();
    setPassword(other.password);
    return *this;
  }
  ~StandardPrincipalIdentityImpl() { password.wipe(); }

  // Wipes the old password first: a longer new one replaces the buffer, and
  // the old bytes must not stay behind in freed memory.
  // The new text is copied aside first, so a text that aliases the current
  // password survives the wipe; the aside copy is wiped too.
  void setPassword(const QMX_String& text) {
    QMX_String next(text.c_str());
    password.wipe();
    password = next;
    next.wipe();
  }

  QMX_String name;
  QMX_String appName;
  QMX_String position;
  QMX_String password;
};

}  // namespace common
}  // namespace qmx
