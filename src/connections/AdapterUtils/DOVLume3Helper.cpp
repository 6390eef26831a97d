#include "connections/AdapterUtils/DOVLume3Helper.h"

#include <cctype>
#include <cstring>
#include <string>

namespace qmx {
namespace sessionLayer {

using common::QMX_String;

namespace {

bool tooLong(const char* text) {
  return ::strnlen(text, DOVLume3Helper::kMaxName + 1) > DOVLume3Helper::kMaxName;
}

// Escapes into `out`; false when the result would pass the limit.
bool escape(const char* from, size_t n, std::string& out) {
  out.clear();
  for (size_t i = 0; i < n; ++i) {
    const char c = from[i];
    if (c == '.') {
      out += '^';
    } else if (c == '^' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
    if (out.size() > DOVLume3Helper::kMaxName) return false;
  }
  return true;
}

const char* firstOf(const char* s, char c) { return std::strchr(s, c); }

bool isSubjectText(const char* s) {
  if (s == nullptr || s[0] == '\0' || tooLong(s)) return false;
  int dots = 0;
  const char* firstDot = nullptr;
  const char* afterSecond = nullptr;
  for (const char* p = s + 1; *p != '\0'; ++p) {
    if (*p != '.') continue;
    ++dots;
    if (dots == 1) firstDot = p;
    if (dots == 2) afterSecond = p + 1;
  }
  if (dots == 3) return *afterSecond != '.';
  if (dots > 3) return true;
  if (dots == 2) {
    std::string head(s, static_cast<size_t>(firstDot - s));
    return head == "REC" || head == "PAGE" || head == "LINK" || head == "ANY";
  }
  return false;
}

}  // namespace

QMX_String DOVLume3Helper::makeSubject(const char* service, const char* item, const char* sector,
                                       const char* exchange, bool translateDelayData) {
  if (item == nullptr || tooLong(item)) return QMX_String("");
  if (service == nullptr) service = "";
  if (exchange == nullptr) exchange = "NaE";
  QMX_String guessed;
  if (sector == nullptr) {
    guessed = guessSector(item, true);
    sector = guessed.c_str();
  }
  const size_t len = std::strlen(item);
  const char* lastDot = std::strrchr(item, '.');
  const char* hash = firstOf(item, '#');
  const char* slash = firstOf(item, '/');
  bool split = lastDot != nullptr && lastDot[1] != '\0' && lastDot != item;
  if (split && hash != nullptr && hash == lastDot - 1) split = false;
  if (split && translateDelayData) {
    if (slash != nullptr && slash == lastDot - 1) split = false;
    if (hash == nullptr && slash == nullptr && lastDot == item + 1 && item[0] == 'd') split = false;
    if (std::strchr(lastDot + 1, '=') != nullptr) split = false;
  }
  std::string symbol;
  std::string exch;
  if (split) {
    if (!escape(item, static_cast<size_t>(lastDot - item), symbol)) return QMX_String("");
    if (!escape(lastDot + 1, std::strlen(lastDot + 1), exch)) return QMX_String("");
  } else {
    if (!escape(item, len, symbol)) return QMX_String("");
    if (!escape(exchange, std::strlen(exchange), exch)) return QMX_String("");
  }
  std::string subject = std::string(service) + "." + sector + "." + symbol + "." + exch;
  // Refused, not cut: a cut subject names another item.
  if (subject.size() > kMaxName) return QMX_String("");
  return QMX_String(subject.c_str());
}

QMX_String DOVLume3Helper::guessSector(const char* item, bool mapDefaultToRec) {
  const char* result = nullptr;
  const size_t len = item != nullptr ? std::strlen(item) : 0;
  if (len == 0) {
    result = "DFLT";
  } else {
    const char first = item[0];
    const char* rest = item + 1;
    const bool endsXEq = len >= 2 && item[len - 2] == 'X' && item[len - 1] == '=';
    const bool digit18 = first >= '1' && first <= '8';
    if (first == 'n' || first == 't') {
      result = "REC";
    } else if (first == 'd') {
      result = "PAGE";
    } else if (std::strchr(item, '#') != nullptr) {
      result = "LINK";
    } else if (first == '.') {
      if (std::strchr(rest, '.') != nullptr) {
        result = "LINK";
      } else if (std::strchr(rest, '/') != nullptr) {
        result = "PAGE";
      } else if (len <= 2) {
        result = "DFLT";
      } else if (endsXEq) {
        result = "LINK";
      }
    } else {
      if (std::strchr(rest, '/') != nullptr && first != '/') {
        result = "PAGE";
      } else if (len <= 2) {
        result = (std::strchr(rest, '.') != nullptr && digit18) ? "LINK" : "DFLT";
      } else if (endsXEq) {
        result = "LINK";
      } else if (std::strchr(rest, '.') != nullptr && digit18) {
        result = "LINK";
      }
    }
    if (result == nullptr) {
      if (len > 7 && std::strncmp(item, "KOLR2K_", 7) == 0) {
        result = "BRCAST";
      } else if (len < 4) {
        result = "DFLT";
      } else {
        bool alnum = true;
        for (size_t i = 0; i < len; ++i) {
          if (!std::isalnum(static_cast<unsigned char>(item[i]))) alnum = false;
        }
        result = alnum ? "PAGE" : "DFLT";
      }
    }
  }
  if (mapDefaultToRec && std::strcmp(result, "DFLT") == 0) result = "REC";
  return QMX_String(result);
}

const char* DOVLume3Helper::getExchangeForSymbol(const char* subject) {
  if (subject == nullptr) return "NaE";
  const char* lastDot = std::strrchr(subject, '.');
  const char* hash = std::strchr(subject, '#');
  if (lastDot != nullptr && lastDot[1] != '\0' && lastDot != subject &&
      !(hash != nullptr && hash == lastDot - 1)) {
    return lastDot + 1;
  }
  return "NaE";
}

bool DOVLume3Helper::isNOXSubject(const QMX_String& subject) {
  return isSubjectText(subject.c_str());
}

QMX_String DOVLume3Helper::getService(const char* subject) {
  if (!isSubjectText(subject)) return QMX_String("");
  const char* dot = std::strchr(subject + 1, '.');
  return QMX_String(std::string(subject, static_cast<size_t>(dot - subject)).c_str());
}

QMX_String DOVLume3Helper::getSector(const char* subject) {
  if (!isSubjectText(subject)) return QMX_String("");
  const char* first = std::strchr(subject + 1, '.');
  const char* second = first != nullptr ? std::strchr(first + 1, '.') : nullptr;
  if (second == nullptr) return QMX_String(subject);
  return QMX_String(std::string(first + 1, static_cast<size_t>(second - first - 1)).c_str());
}

QMX_String DOVLume3Helper::getSymbol(const char* subject) {
  if (!isSubjectText(subject)) return QMX_String("");
  const char* first = std::strchr(subject + 1, '.');
  const char* second = first != nullptr ? std::strchr(first + 1, '.') : nullptr;
  const char* third = second != nullptr ? std::strchr(second + 1, '.') : nullptr;
  if (third == nullptr) return QMX_String(subject);
  std::string rest(second + 1);
  if (std::strcmp(third + 1, "NaE") == 0) rest.resize(static_cast<size_t>(third - second - 1));
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '^') {
      out += '.';
    } else if (c == '\\' && i + 1 < rest.size() && (rest[i + 1] == '^' || rest[i + 1] == '\\')) {
      out += rest[++i];
    } else {
      out += c;
    }
  }
  return QMX_String(out.c_str());
}

void DOVLume3Helper::convertSubject(QMX_String& subject, QMX_String& service, QMX_String& sector,
                                    QMX_String& symbol) {
  symbol = getSymbol(subject.c_str());
  service = getService(subject.c_str());
  sector = getSector(subject.c_str());
}

bool DOVLume3Helper::isARenameItem(QMX_String& item, const ServiceInfo* service,
                                   const QMX_String& sector) {
  const uint32_t n = item.length();
  if (n == 0) return false;
  const char last = item.c_str()[n - 1];
  if (last != '+' && last != '-') return false;
  if (service != nullptr && service->getInfrastructureType() == DOV) {
    if (!(sector == "PAGE")) return false;
    std::string rewritten(item.c_str());
    rewritten[n - 1] = last == '+' ? 'n' : 'p';
    item = rewritten.c_str();
    return true;
  }
  return true;
}

QMX_String DOVLume3Helper::removeNaE(const char* item) {
  if (item == nullptr) return QMX_String("");
  const char* dot = std::strchr(item, '.');
  if (dot != nullptr && std::strcmp(dot + 1, "NaE") == 0) {
    return QMX_String(std::string(item, static_cast<size_t>(dot - item)).c_str());
  }
  return QMX_String(item);
}

void DOVLume3Helper::loadSectorList() {
  if (sectorListLoaded_) return;
  sectorList_.push_back(QMX_String("REC"));
  sectorList_.push_back(QMX_String("PAGE"));
  sectorList_.push_back(QMX_String("LINK"));
  lastSectorBit_ = 4;
  sectorListLoaded_ = true;
}

QMX_String DOVLume3Helper::getSectorName(long sectorBits) const {
  for (unsigned i = 0; i < sectorList_.size() && i < 31; ++i) {
    if (sectorBits & (1L << i)) return sectorList_[i];
  }
  return QMX_String("Invalid Sector");
}

long DOVLume3Helper::getSectorIndex(QMX_String& name) const {
  for (unsigned i = 0; i < sectorList_.size() && i < 31; ++i) {
    if (sectorList_[i] == name) return 1L << i;
  }
  return 0;
}

long DOVLume3Helper::getNextSectorIndex(long sectorBits) const {
  for (unsigned i = 0; i < sectorList_.size() && i < 31; ++i) {
    if (!(sectorBits & (1L << i))) return 1L << i;
  }
  return 0;
}

}  // namespace sessionLayer
}  // namespace qmx
