#pragma once
// Reading a whole stream into memory, with a read error told apart from the
// stream's end.

#include <istream>
#include <string>

namespace brevane {

// Reads the rest of `stream` into `out`; false when the stream fails before its end.
bool read_all(std::istream& stream, std::string& out);

}  // namespace brevane
