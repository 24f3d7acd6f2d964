/*
 * Translates errno values into the Windows Sockets numbers used when showing socket errors,
 * through one switch.
 */
#include "platform/socket_error.h"

#include <cerrno>

namespace platform {

int SocketErrorFromErrno(int error) {
  // On Linux EAGAIN equals EWOULDBLOCK, so both map to 10035.
  switch (error) {
    case EINTR: return 10004;
    case ECANCELED: return 10004;  // a wait cut short by its stop event, as a cancelled call
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    case EWOULDBLOCK: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTONOSUPPORT: return 10043;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    // Any errno with no case is returned as it is, so callers can get a plain errno back.
    default: return error;
  }
}

}  // namespace platform
