// Standard base64 (with padding), as used for key blobs in known_hosts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

std::string base64Encode(std::string_view data);
// Returns nothing for text that is not valid padded base64.
std::optional<std::string> base64Decode(std::string_view text);
