// The system's own text for a Windows error code (GetLastError or
// WSAGetLastError), as UTF-8 without the trailing line break and full stop;
// "error N" when the system has none. Used by the _windows.cc files only.
#pragma once

#include <cstdint>
#include <string>

std::string systemErrorText(uint32_t code);

// True for the codes that mean a path is not there: file not found, path
// not found (a directory on the way is missing) and network path not found.
// Every other code, access denied and invalid names included, is a failure.
bool isNotFoundError(uint32_t code);
