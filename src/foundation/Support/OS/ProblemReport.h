/* Internal checks and fatal problem reports.
 *
 * QMX_VERIFY(expr) guards invariants and programming errors only; never use
 * it for what outside input (peer bytes, files, configuration, environment,
 * caller arguments) can reach. When the expression is false the process
 * writes a problem report and aborts: nothing is raised and nothing returns.
 *
 * The report goes to a new file QMX_<pid>_<n>_<date>_<time>.log in $TEMP,
 * else $TMP, else the working directory, else /tmp (created exclusively,
 * mode 0444, never through a link), and to standard error. */
#ifndef QMX_FOUNDATION_SUPPORT_OS_PROBLEMREPORT_H
#define QMX_FOUNDATION_SUPPORT_OS_PROBLEMREPORT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the report and aborts. `problem`, `file` and `format` may be null;
 * `line` 0 means no line. The three ints are not read (callers pass 1, 1, 0).
 * `format` is a printf format for the detail text (cut to 511 characters). */
void __QMX_ProblemReport(const char* title, const char* problem, const char* file, int line, int,
                         int, int, const char* format, ...)
    __attribute__((noreturn, format(printf, 8, 9)));

/* The part of a compiler source path below the last "/src/" (the toolkit's
 * source root), or the whole path when it has none. */
static inline const char* qmxSourcePath(const char* path) {
  const char* rest = path;
  for (const char* p = path; *p; ++p) {
    if (p[0] == '/' && p[1] == 's' && p[2] == 'r' && p[3] == 'c' && p[4] == '/') rest = p + 5;
  }
  return rest;
}

#ifdef __cplusplus
}
#endif

/* The expression text goes through "%s" so a '%' in it is printed, not
 * interpreted. */
#define QMX_VERIFY(expression)                                                                   \
  ((expression)                                                                                  \
       ? (void)0                                                                                 \
       : __QMX_ProblemReport("QMX Internal failure", 0, qmxSourcePath(__FILE__), __LINE__, 1, 1, \
                             0, "%s", "QMX_VERIFY( " #expression " ) failed"))

#define QMX_VERIFY_MSG(expression, problem)                                                        \
  ((expression)                                                                                    \
       ? (void)0                                                                                   \
       : __QMX_ProblemReport("QMX Internal failure", (problem), qmxSourcePath(__FILE__), __LINE__, \
                             1, 1, 0, "%s", "QMX_VERIFY( " #expression " ) failed"))

#endif
