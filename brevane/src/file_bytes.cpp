#include "file_bytes.hpp"

#include <array>

namespace brevane {

bool read_all(std::istream& stream, std::string& out) {
  out.clear();
  if (!stream) {
    return false;
  }
  std::array<char, 1 << 16> buffer;
  while (stream.read(buffer.data(), buffer.size()) || stream.gcount() > 0) {
    out.append(buffer.data(), static_cast<size_t>(stream.gcount()));
    if (stream.eof()) {
      break;
    }
  }
  return !stream.bad() && stream.eof();
}

}  // namespace brevane
