// Bucket-count rule shared by the utility library's hash tables.
#pragma once

// A request below 3 yields 2. Otherwise the request (plus one when even) is
// tried, and then every second number after it, until one has no divisor among
// the odd primes 3..97 other than itself. Up to 10193 that is the smallest odd
// prime not below the request; above it an odd number whose prime factors all
// exceed 97 can pass (10194 yields 10201 = 101 * 101).
int kvtGetPrimeNumber(int n);
