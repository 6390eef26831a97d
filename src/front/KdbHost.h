#pragma once
// The kdb+ host's C binary interface, as far as the front uses it.
//
// These are our own declarations of the host's documented ABI: a q object is
// a pointer to a reference-counted header followed by either an atom's value
// or a vector's length and data. The functions are not defined by the
// library; they are resolved from the host process when q loads it (or from
// the host harness in tools/qhost, which defines them over its own objects).

#include <cstdint>

extern "C" {

struct k0 {
  signed char m;  // memory attributes (host-owned)
  signed char a;  // attributes (host-owned)
  signed char t;  // type: < 0 atom, >= 0 vector or list, -128 error
  char u;
  int r;  // reference count - 1 (0: one owner)
  union {
    unsigned char g;
    short h;
    int i;
    long long j;
    float e;
    double f;
    char* s;  // symbol atom; an error's text
    struct k0* k;
    struct {
      long long n;  // vector length
      unsigned char G0[1];
    };
  };
};
typedef struct k0* K;

// q type numbers used by the front.
enum : signed char {
  KQ_LIST = 0,      // general list
  KQ_CHARS = 10,    // char vector
  KQ_SYMBOLS = 11,  // symbol list
  KQ_SYMBOL = -11,  // symbol atom
  KQ_INT = -6,      // int atom
  KQ_ERROR = -128,  // error: text in s
};

K ks(char* text);
K ki(int value);
K kpn(char* bytes, long long n);
K ktn(int type, long long n);
K knk(int n, ...);
K js(K* list, char* symbol);
K jk(K* list, K object);
char* ss(char* text);
K k(int handle, const char* expression, ...);  // argument list ends with (K)0
void r0(K object);
K r1(K object);
K krr(const char* text);
K sd1(int fd, K (*callback)(int));

}  // extern "C"

// Element access for vectors.
inline unsigned char* kqBytes(K x) { return x->G0; }
inline char** kqSymbols(K x) { return reinterpret_cast<char**>(x->G0); }
inline K* kqObjects(K x) { return reinterpret_cast<K*>(x->G0); }

static_assert(sizeof(k0) == 24, "q object header and union must keep the host's layout");
