#include "platform/process.h"

// Files and sockets are kernel handles here, limited only by memory; the C
// runtime's limit on FILE streams does not apply, since pelmo opens none.
void raiseOpenFileLimit() {}
