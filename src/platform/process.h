// Process-wide settings made once at start-up, before any thread.
#pragma once

// Lifts the soft limit of open descriptors to the hard limit, so that a
// task file of thousands of lines does not run out of sockets and files
// under a low default (systemd gives services 1024). Best effort: where the
// limit cannot be raised, pelmo runs with the one it has. Windows has no
// such limit on handles; there it does nothing.
void raiseOpenFileLimit();
