// The known-hosts list: OpenSSH's known_hosts format, read by our own
// matcher so that every host the task file can name (including names the
// SSH library refuses) is looked up the same way. Supports comma lists,
// "*" and "?" wildcards, "!" negation, "[host]:port", hashed "|1|" entries
// and "@revoked"; "@cert-authority" lines are ignored (no certificates).
// One UTF-8 byte-order mark at the start of the text is skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"

enum class HostKeyMatch {
  Known,      // a line lists exactly this key for the host
  Unknown,    // nothing is listed for the host
  Changed,    // keys of this type are listed, but not this one
  OtherType,  // only keys of other types are listed
  Revoked,    // the key is marked @revoked
};

// The name under which known_hosts lists a server: the lower-cased host for
// port 22, "[host]:port" otherwise.
std::string knownHostsName(const HostPort& hp);

// Matches the server's key (type name such as "ssh-ed25519" and the raw
// key blob) against known_hosts text for `name` (from knownHostsName).
HostKeyMatch matchKnownHosts(std::string_view content, std::string_view name, std::string_view keyType,
                             std::string_view keyBlob);

// The key types that known_hosts lists for `name`, in file order, without
// repeats; used to ask the server for a key we can check.
std::vector<std::string> knownKeyTypes(std::string_view content, std::string_view name);

// Whether known_hosts text is UTF-16 that no line of it can match: it
// starts with a UTF-16 byte-order mark, or its first line holds a NUL byte
// (UTF-16 without a mark). A file with a mark is decoded when it is read
// (fileTextAsUtf8), so only the second form reaches the check.
bool knownHostsIsUtf16(std::string_view content);

// The numbers (from 1) of the lines that hold a NUL byte and text: UTF-16 lines in
// a UTF-8 file, as Windows PowerShell 5.1's ">>" appends them to a file
// that cmd's "echo >>" or an editor started. No such line can match.
std::vector<size_t> knownHostsUtf16Lines(std::string_view content);
