/*
 * Translates a Linux errno into the BSD numbering by a fixed order of tests: the swapped pair
 * first, then the low range that passes through unchanged, then a table, and last an offset for
 * whatever has no row. It keeps no state, so the result depends on the argument alone.
 */
#include "platform/error_numbers.h"

#include <errno.h>

namespace platform {

int64_t BsdErrorNumber(int hostErrno) {
  // The one low number the two orders swap.
  if (hostErrno == EAGAIN)
    return 35;
  // Both tests for the swapped pair must come before the range test: Linux has EAGAIN at 11,
  // inside 0 to 34, where it would pass through as the BSD number of EDEADLK.
  if (hostErrno == EDEADLK)
    return 11;
  // Zero, no error, passes through as well; ENOENT (2) stays 2 and ERANGE (34) is the last number
  // handed on as it is.
  if (hostErrno >= 0 && hostErrno <= 34)
    return hostErrno;
  switch (hostErrno) {
    case EINPROGRESS:
      return 36;
    case EALREADY:
      return 37;
    case ENOTSOCK:
      return 38;
    case EDESTADDRREQ:
      return 39;
    case EMSGSIZE:
      return 40;
    case EPROTOTYPE:
      return 41;
    case ENOPROTOOPT:
      return 42;
    case EPROTONOSUPPORT:
      return 43;
    case ESOCKTNOSUPPORT:
      return 44;
    // ENOTSUP has the same value as EOPNOTSUPP on Linux, so it arrives here too; a label of its
    // own would be a duplicate case.
    case EOPNOTSUPP:
      return 45;
    case EPFNOSUPPORT:
      return 46;
    case EAFNOSUPPORT:
      return 47;
    case EADDRINUSE:
      return 48;
    case EADDRNOTAVAIL:
      return 49;
    case ENETDOWN:
      return 50;
    case ENETUNREACH:
      return 51;
    case ENETRESET:
      return 52;
    case ECONNABORTED:
      return 53;
    case ECONNRESET:
      return 54;
    case ENOBUFS:
      return 55;
    case EISCONN:
      return 56;
    case ENOTCONN:
      return 57;
    case ESHUTDOWN:
      return 58;
    case ETOOMANYREFS:
      return 59;
    case ETIMEDOUT:
      return 60;
    case ECONNREFUSED:
      return 61;
    case ELOOP:
      return 62;
    case ENAMETOOLONG:
      return 63;
    case EHOSTDOWN:
      return 64;
    case EHOSTUNREACH:
      return 65;
    case ENOTEMPTY:
      return 66;
    case EUSERS:
      return 68;
    case EDQUOT:
      return 69;
    case ESTALE:
      return 70;
    case EREMOTE:
      return 71;
    case ENOLCK:
      return 77;
    case ENOSYS:
      return 78;
    case EOVERFLOW:
      return 84;
    case ECANCELED:
      return 89;
    case EIDRM:
      return 90;
    case ENOMSG:
      return 91;
    case EILSEQ:
      return 92;
    case EBADMSG:
      return 94;
    case EMULTIHOP:
      return 95;
    case ENODATA:
      return 96;
    case ENOLINK:
      return 97;
    case ENOSR:
      return 98;
    case ENOSTR:
      return 99;
    case EPROTO:
      return 100;
    case ETIME:
      return 101;
    case ENOTRECOVERABLE:
      return 104;
    case EOWNERDEAD:
      return 105;
    default:
      // The widening comes before the addition, so even the largest int cannot overflow. ENOMEDIUM
      // (123 on Linux) becomes 1123, far above 105, the highest number in the table.
      return 1000 + static_cast<int64_t>(hostErrno);
  }
}

}  // namespace platform
