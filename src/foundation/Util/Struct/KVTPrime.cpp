#include "foundation/Util/Struct/KVTPrime.h"

#include <cstdint>
#include <limits>

int kvtGetPrimeNumber(int n) {
  static const int kOddPrimes[] = {3,  5,  7,  11, 13, 17, 19, 23, 29, 31, 37, 41,
                                   43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 97};
  if (n < 3) return 2;
  int64_t candidate = n % 2 == 0 ? int64_t{n} + 1 : n;
  for (;;) {
    bool passes = true;
    for (int p : kOddPrimes) {
      if (candidate % p == 0 && candidate != p) {
        passes = false;
        break;
      }
    }
    // 2^31 - 1 passes, so no int request can run past it.
    if (passes || candidate >= std::numeric_limits<int>::max()) return static_cast<int>(candidate);
    candidate += 2;
  }
}
