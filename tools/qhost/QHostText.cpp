// q objects as values and as q text: deep copies for records, q's own
// display form for the harness's output, and a parser of the literals a
// script passes to entry points.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qhost/QHostInternal.h"

namespace qmx {
namespace qhost {
namespace {

// Gives the q name of a vector type for the display of an empty vector: type 6 without items
// prints as `int$(). A type without a name here yields null, and format then writes the word
// "type" instead.
const char* typeName(int t) {
  switch (t) {
    case 1:
      return "boolean";
    case 4:
      return "byte";
    case 5:
      return "short";
    case 6:
      return "int";
    case 7:
      return "long";
    case 8:
      return "real";
    case 9:
      return "float";
    case 10:
      return "char";
    case 11:
      return "symbol";
    default:
      return nullptr;
  }
}

// The loop variable is unsigned so that bytes from 0x80 up reach the octal branch as 128 to 255
// and not as negative numbers. Octal escapes have exactly three digits, because Parser::string
// takes up to three: byte 7 followed by the digit 1 becomes \0071 and reads back as the same two
// bytes.
std::string escapeChars(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          char b[8];
          snprintf(b, sizeof b, "\\%03o", c);
          out += b;
        }
    }
  }
  return out;
}

// A symbol as a literal that reads back: `name, or `$"text" when the text
// holds a blank, a delimiter or a byte that is not printable.
std::string symbolText(const std::string& t) {
  // The comparison with 0x20 must come before strchr: strchr would also match a zero byte, with
  // the terminator of its set.
  for (unsigned char c : t)
    if (c <= 0x20 || c >= 0x7f || strchr("`;()[]\"\\", c)) return "`$\"" + escapeChars(t) + "\"";
  return "`" + t;
}

// For an empty name, symbolText gives a lone backquote and index 1 is the string's terminator, so
// the name counts as plain. A name that itself starts with $ counts as not plain, which merely
// moves its list to the bracketed form.
bool plainSymbol(const std::string& t) { return symbolText(t)[1] != '$'; }

// Seven significant digits, as q shows by default. A whole value gets an f so that it can't be
// taken for a long: 2.0 gives "2" from %g and then "2f", while 1.5 has its point and stays as it
// is.
std::string formatFloat(double f) {
  if (std::isnan(f)) return "0n";
  if (std::isinf(f)) return f > 0 ? "0w" : "-0w";
  char b[40];
  snprintf(b, sizeof b, "%.7g", f);
  std::string s = b;
  if (s.find_first_of(".e") == std::string::npos) s += "f";
  return s;
}

// An atom of a vector's element type, as its own text without the type suffix.
std::string atomBody(const Value& v) {
  switch (v.type) {
    case kTypeFloat:
      return formatFloat(v.f);
    case kTypeBool:
      return v.j ? "1" : "0";
    default:
      return std::to_string(v.j);
  }
}

// Goes once after the last item of a vector, so two ints print as 1 2i. Longs need no mark, and
// floats already carry theirs from formatFloat.
const char* suffix(int t) {
  switch (t) {
    case 1:
      return "b";
    case 5:
      return "h";
    case 6:
      return "i";
    case 8:
      return "e";
    default:
      return "";
  }
}

// Reads item i as an atom, whose type is the negated vector type. The cases are grouped by how q
// stores the items: month, date, minute, second and time are 4-byte ints, timestamp and timespan
// 8-byte ints, datetime a double. There is no range check, so i must be below x->n.
Value atomOf(K x, long long i) {
  Value a;
  a.type = static_cast<signed char>(-x->t);
  switch (x->t) {
    case 1:
    case 4:
      a.j = x->G0[i];
      break;
    case 5:
      a.j = reinterpret_cast<short*>(x->G0)[i];
      break;
    case 6:
    case 13:
    case 14:
    case 17:
    case 18:
    case 19:
      a.j = reinterpret_cast<int*>(x->G0)[i];
      break;
    case 7:
    case 12:
    case 16:
      a.j = reinterpret_cast<long long*>(x->G0)[i];
      break;
    case 8:
      a.f = reinterpret_cast<float*>(x->G0)[i];
      break;
    case 9:
    case 15:
      a.f = reinterpret_cast<double*>(x->G0)[i];
      break;
    default:
      break;
  }
  return a;
}

// ---- parser

// Lists nest at most this deep, so no input can exhaust the stack.
constexpr int kMaxDepth = 64;

// A recursive descent parser over s, with i as its cursor; s is a reference, so the text must
// outlive the parser. Each parsing method returns an object the caller owns, or null after fail().
// A method that fails must first release what it has built, or the host would count it as a leak.
struct Parser {
  const std::string& s;
  size_t i = 0;
  std::string error;
  int depth = 0;

  void skip() {
    while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
  }
  // Needs i to be within the text, since compare throws beyond its end. A remainder shorter than p
  // simply doesn't match.
  bool starts(const char* p) const { return s.compare(i, strlen(p), p) == 0; }
  // Keeps the first error, which comes from the innermost value, so an enclosing list can't
  // replace it with a vaguer one. The null result lets callers write "return fail(...)".
  K fail(const std::string& e) {
    if (error.empty()) error = e;
    return nullptr;
  }
  // Decides whether a number's suffix or the literal 0#` really ends where it seems to: in 1ix the
  // i is followed by such a character and isn't taken as a suffix.
  static bool symbolChar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == ':' || c == '/';
  }

  // A symbol's text runs to a blank, a backquote or a delimiter of the
  // enclosing list, so item names such as EUR= read as they print.
  static bool symbolTextChar(char c) {
    // A zero byte ends the text too, as strchr finds it in the terminator of its set.
    return !isspace(static_cast<unsigned char>(c)) && !strchr("`;()[]\"", c);
  }

  // Names must follow each other without blanks. `a`b gives a symbol vector and `a an atom; a lone
  // backquote is the empty symbol, and two of them are a vector of two empty symbols.
  K symbols() {
    std::vector<std::string> names;
    while (i < s.size() && s[i] == '`') {
      ++i;
      size_t b = i;
      while (i < s.size() && symbolTextChar(s[i])) ++i;
      names.push_back(s.substr(b, i - b));
    }
    if (names.size() == 1) return sym(names[0].c_str());
    K x = ktn(KQ_SYMBOLS, 0);
    // js may move the vector when it grows, hence the address of x.
    for (std::string& n : names) js(&x, ss(&n[0]));
    return x;
  }

  K string() {
    ++i;  // opening quote
    std::string out;
    while (i < s.size() && s[i] != '"') {
      char c = s[i++];
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the very last character leaves the loop here and is then reported as an
      // unterminated string.
      if (i >= s.size()) break;
      char e = s[i++];
      if (e >= '0' && e <= '7') {
        int v = e - '0';
        // Up to two more octal digits follow the first: \101 goes 1, 8, 65 and gives "A".
        for (int d = 0; d < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++d)
          v = v * 8 + (s[i++] - '0');
        out += static_cast<char>(v);
      } else {
        // Any other escaped character stands for itself, which covers \" and \\.
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
      }
    }
    if (i >= s.size()) return fail("unterminated string");
    ++i;
    // As in q, a single character in quotes is a char atom; empty or longer text is a char vector.
    // Callers must expect both shapes.
    if (out.size() == 1) {
      K x = detail::newAtom(kTypeChar);
      x->g = static_cast<unsigned char>(out[0]);
      return x;
    }
    return chars(out);
  }

  K number() {
    size_t b = i;
    if (s[i] == '-') ++i;
    // An exponent letter is consumed together with the digit or minus after it, so 1e-5 is one
    // number. In 1.5e nothing follows the e, so it is left to be read as the suffix.
    while (i < s.size() && (isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.' ||
                            ((s[i] == 'e' || s[i] == 'E') && i + 1 < s.size() &&
                             (isdigit(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '-'))))
      i += (s[i] == 'e' || s[i] == 'E') ? 2 : 1;
    std::string digits = s.substr(b, i - b);
    if (digits.empty() || digits == "-") return fail("bad number");
    char type = 0;
    if (i < s.size() && strchr("ijhfeb", s[i]) && (i + 1 >= s.size() || !symbolChar(s[i + 1])))
      type = s[i++];
    bool real = digits.find_first_of(".eE") != std::string::npos;
    char* end = nullptr;
    if (type == 'f' || type == 'e' || (real && type == 0)) {
      double f = strtod(digits.c_str(), &end);
      K x = detail::newAtom(kTypeFloat);
      x->f = f;
      return x;
    }
    // A fraction or exponent with an integer suffix, such as 1.5i, is refused and not rounded.
    if (real) return fail("bad number");
    long long v = strtoll(digits.c_str(), &end, 10);
    switch (type) {
      case 'i':
        return intAtom(static_cast<int>(v));
      case 'h': {
        K x = detail::newAtom(-5);
        x->h = static_cast<short>(v);
        return x;
      }
      case 'b': {
        // The digits are read as one number, so 101b is 101 and is refused; a boolean vector has
        // to be written as (1b;0b;1b).
        if (v != 0 && v != 1) return fail("bad boolean");
        K x = detail::newAtom(kTypeBool);
        x->g = static_cast<unsigned char>(v);
        return x;
      }
      default: {
        K x = detail::newAtom(kTypeLong);
        x->j = v;
        return x;
      }
    }
  }

  // A general list whose items are atoms of one kept type becomes a vector.
  K collapse(std::vector<K>& items) {
    signed char t = items.empty() ? 0 : items[0]->t;
    bool same = t < 0 && t != KQ_ERROR && detail::elementSize(-t) != 0;
    for (K x : items) same = same && x->t == t;
    if (!same) {
      K l = ktn(KQ_LIST, 0);
      for (K x : items) jk(&l, x);
      return l;
    }
    K v = ktn(-t, static_cast<long long>(items.size()));
    size_t es = detail::elementSize(-t);
    for (size_t n = 0; n < items.size(); ++n) {
      // For a symbol it is the pointer to the text that is copied, not the text, so the text must
      // outlive the atom released below.
      const void* from = t == KQ_SYMBOL ? static_cast<const void*>(&items[n]->s)
                                        : static_cast<const void*>(&items[n]->g);
      memcpy(v->G0 + n * es, from, es);
      r0(items[n]);
    }
    return v;
  }

  K list() {
    ++i;  // (
    if (++depth > kMaxDepth) return fail("lists nested too deep");
    // Undoes the depth count on each way out from here on, so that lists side by side don't add up
    // to the limit; only nesting does.
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth};
    std::vector<K> items;
    skip();
    if (i < s.size() && s[i] == ')') {
      ++i;
      return ktn(KQ_LIST, 0);
    }
    for (;;) {
      K x = expr();
      // An omitted item ends here as well: in (1;) the next expr meets the closing bracket and
      // fails.
      if (!x) {
        for (K y : items) r0(y);
        return nullptr;
      }
      items.push_back(x);
      skip();
      if (i < s.size() && s[i] == ';') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == ')') {
        ++i;
        // (x) only groups, as in q: one item without a semicolon is x itself.
        if (items.size() == 1) return items[0];
        break;
      }
      for (K y : items) r0(y);
      return fail("expected ; or ) in a list");
    }
    return collapse(items);
  }

  K expr() {
    skip();
    if (i >= s.size()) return fail("missing value");
    // Must be tested before digits, or number() would take the 0 and leave #` behind. With a name
    // after it, as in 0#`a, this isn't the empty list, and parse then refuses the rest.
    if (starts("0#`") && (i + 3 >= s.size() || !symbolChar(s[i + 3]))) {
      i += 3;
      return ktn(KQ_SYMBOLS, 0);
    }
    // This and the next form must come before the test for a backquote, since symbols() would read
    // `$ as a symbol named $.
    if (starts("`$()")) {
      i += 4;
      return ktn(KQ_SYMBOLS, 0);
    }
    if (starts("`$\"")) {  // `$"text": a symbol of any text
      ++i;
      ++i;
      K x = string();
      if (!x) return nullptr;
      // string() returns an atom for one character and a vector otherwise, so the text is taken
      // from either.
      std::string text = x->t == kTypeChar ? std::string(1, static_cast<char>(x->g))
                                           : std::string(reinterpret_cast<char*>(x->G0),
                                                         static_cast<size_t>(x->n));
      r0(x);
      return sym(text.c_str());
    }
    if (starts("::")) {
      i += 2;
      return detail::newNull();
    }
    char c = s[i];
    if (c == '`') return symbols();
    if (c == '"') return string();
    if (c == '(') return list();
    // One-item list, as enlist in q: ,1 becomes a vector of one long, while ,`a`b becomes a
    // general list holding the vector. It counts towards the depth limit because a run of commas
    // recurses just as brackets do.
    if (c == ',') {
      ++i;
      if (++depth > kMaxDepth) return fail("lists nested too deep");
      K x = expr();
      --depth;
      if (!x) return nullptr;
      std::vector<K> one{x};
      if (x->t < 0) return collapse(one);
      K l = ktn(KQ_LIST, 0);
      jk(&l, x);
      return l;
    }
    if (isdigit(static_cast<unsigned char>(c)) || c == '-') return number();
    return fail(std::string("unexpected '") + c + "'");
  }
};

}  // namespace

// Copies everything, nested lists included, so the result stays valid after q's object is
// released. A null pointer gives a default Value.
Value valueOf(K x) {
  Value v;
  if (!x) return v;
  // Checked before any field is read, for each nested item too. A bad object is recorded as a
  // fault and shown as an error value, so the run can go on.
  if (!detail::isLive(x)) {
    detail::fault("a released object or no object of the host was read");
    v.type = KQ_ERROR;
    v.text = "<released>";
    return v;
  }
  v.type = x->t;
  switch (x->t) {
    case KQ_SYMBOL:
    case KQ_ERROR:
      v.text = x->s ? x->s : "";
      break;
    case kTypeChar:
      v.text = std::string(1, static_cast<char>(x->g));
      break;
    case KQ_INT:
      v.j = x->i;
      break;
    case kTypeLong:
      v.j = x->j;
      break;
    case -5:
      v.j = x->h;
      break;
    case kTypeBool:
    case -4:
      v.j = x->g;
      break;
    case kTypeFloat:
      v.f = x->f;
      break;
    case -8:
      v.f = x->e;
      break;
    case KQ_CHARS:
      v.text.assign(reinterpret_cast<const char*>(x->G0), static_cast<size_t>(x->n));
      break;
    case KQ_SYMBOLS:
      for (long long n = 0; n < x->n; ++n) {
        Value s;
        s.type = KQ_SYMBOL;
        s.text = kqSymbols(x)[n] ? kqSymbols(x)[n] : "";
        v.items.push_back(s);
      }
      break;
    case KQ_LIST:
      for (long long n = 0; n < x->n; ++n) v.items.push_back(valueOf(kqObjects(x)[n]));
      break;
    default:
      // The remaining simple vectors. Other types keep just their number, and format shows them as
      // <type N>.
      if (x->t > 0 && x->t < 20)
        for (long long n = 0; n < x->n; ++n) v.items.push_back(atomOf(x, n));
      break;
  }
  return v;
}

std::string format(K x) { return format(valueOf(x)); }

std::string format(const Value& v) {
  switch (v.type) {
    case kTypeNull:
      return "::";
    case KQ_ERROR:
      return "'" + escapeChars(v.text);
    case KQ_SYMBOL:
      return symbolText(v.text);
    case kTypeChar:
      return "\"" + escapeChars(v.text) + "\"";
    case KQ_INT:
      return std::to_string(v.j) + "i";
    case kTypeLong:
      return std::to_string(v.j);
    case -5:
      return std::to_string(v.j) + "h";
    case kTypeBool:
      return std::string(v.j ? "1" : "0") + "b";
    case kTypeFloat:
      return formatFloat(v.f);
    case KQ_CHARS:
      // The comma tells a vector of one character, ,"a", from the atom "a".
      return (v.text.size() == 1 ? "," : "") + std::string("\"") + escapeChars(v.text) + "\"";
    case KQ_SYMBOLS: {
      if (v.items.empty()) return "0#`";
      bool plain = true;
      for (const Value& s : v.items) plain = plain && plainSymbol(s.text);
      if (plain) {
        std::string out = v.items.size() == 1 ? "," : "";
        for (const Value& s : v.items) out += "`" + s.text;
        return out;
      }
      // (`$"a b";`c) reads back as the symbol list it is
      if (v.items.size() == 1) return "," + symbolText(v.items[0].text);
      std::string out = "(";
      for (size_t n = 0; n < v.items.size(); ++n)
        out += (n ? ";" : "") + symbolText(v.items[n].text);
      return out + ")";
    }
    case KQ_LIST: {
      if (v.items.empty()) return "()";
      if (v.items.size() == 1) return "," + format(v.items[0]);
      std::string out = "(";
      for (size_t n = 0; n < v.items.size(); ++n) out += (n ? ";" : "") + format(v.items[n]);
      return out + ")";
    }
    default:
      break;
  }
  if (v.type > 0 && v.type < 20) {
    const char* name = typeName(v.type);
    if (v.items.empty()) return std::string("`") + (name ? name : "type") + "$()";
    std::string out = v.items.size() == 1 ? "," : "";
    // Items are separated by blanks, a form parse doesn't read: it would take the first number and
    // refuse the rest. A script writes such a vector as (1;2).
    for (size_t n = 0; n < v.items.size(); ++n) out += (n ? " " : "") + atomBody(v.items[n]);
    return out + suffix(v.type);
  }
  return "<type " + std::to_string(v.type) + ">";
}

K sym(const char* text) { return ks(const_cast<char*>(text)); }

K syms(std::initializer_list<const char*> texts) {
  K x = ktn(KQ_SYMBOLS, 0);
  for (const char* t : texts) js(&x, ss(const_cast<char*>(t)));
  return x;
}

// Passes the length along, so zero bytes in the text are kept.
K chars(const std::string& bytes) {
  return kpn(const_cast<char*>(bytes.data()), static_cast<long long>(bytes.size()));
}

K intAtom(int value) { return ki(value); }

// Returns an object the caller must release, or null with the reason in *error, which may be null
// and is left alone on success. The text must hold exactly one value: for "`a 1" the symbol is
// read, then released, and the error names the left-over 1.
K parse(const std::string& text, std::string* error) {
  Parser p{text, 0, {}, 0};
  K x = p.expr();
  if (x) {
    p.skip();
    if (p.i != text.size()) {
      r0(x);
      x = p.fail("unexpected text after the value: " + text.substr(p.i));
    }
  }
  if (!x && error) *error = p.error;
  return x;
}

}  // namespace qhost
}  // namespace qmx
