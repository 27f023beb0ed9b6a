// The mirror walk: a remote directory tree copied into a local one over an
// open SFTP session, by existence and size only. Nothing is ever deleted or
// renamed, and nothing is reported: whatever fails is tried again on the
// next run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "sftp/client.h"

struct DirEntry {
  std::string Name;   // as the server sent it
  int64_t Size = 0;   // 0 when the server left the size out
  bool IsDir = false; // only when the permissions say directory
};

// Lists a remote directory in the server's order, without "." and "..".
// Any failure (including one after some entries came) gives an error.
Result<std::vector<DirEntry>> listRemoteDir(sftp::Client& client, const std::string& path);

// Mirrors the remote directory `remote` into the local directory `local`,
// depth first in listing order, updating the progress state; with `ungzip`
// every freshly downloaded ".gz" file is unpacked.
void downloadRecursive(sftp::Client& client, const std::string& remote, const std::string& local, bool ungzip);

// True when the local file is missing or its size differs from the entry's.
bool shouldDownload(const DirEntry& remote, const std::string& localPath);

// Copies one remote file to one local path (created or truncated), reading
// large files with parallel requests and writing strictly in offset order.
Status downloadFile(sftp::Client& client, const std::string& rPath, const std::string& lPath);
