#include "common/text.h"

std::string replaceControlChars(std::string_view s) {
  std::string out(s);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == 0x7F) {
      out[i] = '?';
    } else if (c == 0xC2 && i + 1 < out.size()) {
      unsigned char n = static_cast<unsigned char>(out[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        out[i] = '?';
        out[i + 1] = '?';
        ++i;
      }
    }
  }
  return out;
}
