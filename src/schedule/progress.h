// The progress state shared by every worker and the status printer: how many
// files were downloaded since start, and the name of the file examined last.
// Every access is synchronised; any thread may call these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Adds one successful download to the process-wide count.
void addDownloaded();
int64_t totalDownloaded();

// Replaces the name of the file examined last; readers see either the old or
// the new name whole.
void setCurrFile(std::string_view name);
std::string currFile();
