#include <sys/resource.h>

#include "platform/process.h"

void raiseOpenFileLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  // Sockets are waited on with poll(), never select(), so descriptors past
  // FD_SETSIZE are safe.
  lim.rlim_cur = lim.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &lim);  // refused: the old limit stays
}
