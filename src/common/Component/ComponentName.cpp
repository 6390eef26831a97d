/*
 * Splits component names into namespace and name, and converts between them and configuration
 * paths. Both parsing constructors let the first colon of the text decide: none means defaults are
 * filled in, a double one goes to DoubleColonsInString, and a single one leaves all parts empty.
 * Each route that sets the parts also sets the full name, which is the only part the comparisons
 * read, so the three strings must change together.
 */
#include "common/Component/ComponentName.h"

#include <string.h>

#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace common {

namespace {

const char kSeparator[] = "::";
const char kDefault[] = "Default";
const char kPathSeparator[] = "\\";

// The range is not checked here; callers must keep from + count within the text.
QMX_String substring(const QMX_String& text, uint32_t from, uint32_t count) {
  QMX_String s;
  if (count == 0) {
    s.set(nullptr, 0, true);  // owned empty; a length of 0 would mean "measure"
  } else {
    s.set(text.data() + from, count, true);
  }
  return s;
}

// from may equal the length, giving an empty text, but must not exceed it, or the unsigned
// subtraction wraps.
QMX_String tail(const QMX_String& text, uint32_t from) {
  return substring(text, from, text.length() - from);
}

QMX_String joinFull(const QMX_String& nameSpace, const QMX_String& name) {
  return nameSpace + kSeparator + name;
}

}  // namespace

ComponentName::ComponentName() = default;

ComponentName::ComponentName(const ComponentName& other)
    : fullName_(other.fullName_.c_str()), nameSpace_(other.nameSpace_), name_(other.name_) {}

ComponentName::~ComponentName() = default;

// Later colons do not matter: "A:B::C" stays empty because its first colon is single. An empty
// text becomes Default::Default.
ComponentName::ComponentName(const QMX_String& text) {
  int colon = text.find(":", 0);
  if (colon < 0) {
    nameSpace_ = kDefault;
    name_ = text.length() == 0 ? QMX_String(kDefault) : text;
    fullName_ = joinFull(nameSpace_, name_);
  } else if (static_cast<uint32_t>(colon) + 1 < text.length() && text.data()[colon + 1] == ':') {
    DoubleColonsInString(colon, colon + 1, text);
  }
}

// Only name is searched for colons; nameSpace is taken as given.
ComponentName::ComponentName(const QMX_String& nameSpace, const QMX_String& name) {
  int colon = name.find(":", 0);
  if (colon < 0) {
    nameSpace_ = nameSpace.length() == 0 ? QMX_String(kDefault) : nameSpace;
    name_ = name.length() == 0 ? QMX_String(kDefault) : name;
    fullName_ = joinFull(nameSpace_, name_);
  } else if (static_cast<uint32_t>(colon) + 1 < name.length() && name.data()[colon + 1] == ':') {
    DoubleColonsInString(colon, colon + 1, name);
  }
}

// For "A::B::C" the colons are at 1 and 2, so the namespace is "A" and the name starts at 3 as
// "B::C". "S::" leaves the name empty rather than Default.
void ComponentName::DoubleColonsInString(int firstColon, int secondColon, const QMX_String& text) {
  uint32_t nameStart = static_cast<uint32_t>(secondColon) + 1;
  if (firstColon > 0) {
    nameSpace_ = substring(text, 0, static_cast<uint32_t>(firstColon));
    fullName_ = text;
  } else {
    nameSpace_ = kDefault;
    // The text already starts with "::", so no separator is added.
    fullName_ = kDefault + text;
  }
  name_ = tail(text, nameStart);
}

// relPath may hold several levels: "A\B" gives \S\A\B\N, which setFromConfigPath still reads back
// as S::N.
const QMX_String ComponentName::createConfigPath(const QMX_String& relPath) const {
  QMX_VERIFY_MSG(relPath.find(":", 0) == -1, "Invalid string");
  QMX_String path(kPathSeparator);
  path.append(nameSpace_).append(kPathSeparator).append(relPath).append(kPathSeparator);
  return path.append(name_);
}

const QMX_String ComponentName::createDefaultConfigPath(const QMX_String& relPath) const {
  QMX_VERIFY_MSG(relPath.find(":", 0) == -1, "Invalid string");
  QMX_String path(kPathSeparator);
  path.append(nameSpace_).append(kPathSeparator).append(relPath).append(kPathSeparator);
  return path.append(kDefault);
}

// Takes the name after the last separator and the namespace between the first two, ignoring levels
// between. In \S\R\N the separators are at 0, 2 and 4, giving S and N.
void ComponentName::setFromConfigPath(const QMX_String& path) {
  if (path.length() == 0) {
    nameSpace_ = kDefault;
    name_ = kDefault;
  } else {
    int last = path.findLast(kPathSeparator);
    // With the only separator at 0, as in \N, the name is what follows it.
    name_ = last >= 1 ? tail(path, static_cast<uint32_t>(last) + 1) : tail(path, 1);
    int first = path.find(kPathSeparator, 0);
    if (first >= 0) {
      int next = path.find(kPathSeparator, static_cast<unsigned>(first) + 1);
      if (next >= 0) {
        nameSpace_ = substring(path, static_cast<uint32_t>(first) + 1,
                               static_cast<uint32_t>(next - first - 1));
      } else {
        // A path with one separator names no namespace node: use the shared one.
        nameSpace_ = kDefault;
      }
    }
  }
  // Must come last, after both parts have their new values.
  fullName_ = joinFull(nameSpace_, name_);
}

bool ComponentName::operator==(const ComponentName& other) const {
  return strcmp(fullName_.c_str(), other.fullName_.c_str()) == 0;
}

// Uses the same text and byte order as operator==, so the two agree when names serve as keys in
// ordered containers.
bool ComponentName::operator<(const ComponentName& other) const {
  return strcmp(fullName_.c_str(), other.fullName_.c_str()) < 0;
}

}  // namespace common
}  // namespace qmx
