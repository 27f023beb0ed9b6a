// The scan for the server's identification line over arbitrary bytes.
#include <string>

#include "check.h"
#include "ssh/ident.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ssh::IdentScan r = ssh::scanServerIdent(in);
  switch (r.State) {
    case ssh::IdentScan::Found: {
      FUZZ_CHECK(r.Consumed > 0 && r.Consumed <= in.size());
      FUZZ_CHECK(in[r.Consumed - 1] == '\n');
      FUZZ_CHECK(r.Line.starts_with("SSH-2.0-") || r.Line.starts_with("SSH-1.99-"));
      FUZZ_CHECK(r.Line.find('\n') == std::string::npos);
      FUZZ_CHECK(r.Line.size() + 1 <= ssh::kMaxIdentLine);
      // The line is what precedes its LF (and an optional CR).
      std::string_view raw = in.substr(0, r.Consumed - 1);
      if (raw.ends_with('\r')) raw.remove_suffix(1);
      FUZZ_CHECK(raw.ends_with(r.Line));
      // Bytes after the line (the server's first packet) change nothing.
      ssh::IdentScan again = ssh::scanServerIdent(in.substr(0, r.Consumed));
      FUZZ_CHECK(again.State == ssh::IdentScan::Found && again.Line == r.Line && again.Consumed == r.Consumed);
      break;
    }
    case ssh::IdentScan::Failed:
      FUZZ_CHECK(!r.Error.empty());
      break;
    case ssh::IdentScan::NeedMore:
      FUZZ_CHECK(in.size() <= ssh::kMaxPreambleBytes);
      break;
  }
  return 0;
}
