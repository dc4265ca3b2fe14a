/*
 * Maps each error kind to a fixed lower-case name, with Generation alone reading differently, as
 * "processing".
 */
#include "book_builder_error.hpp"

namespace brevane {

std::string_view kind_name(BookBuilderError::Kind kind) {
  switch (kind) {
    case BookBuilderError::Kind::Io:
      return "io";
    case BookBuilderError::Kind::Generation:
      return "processing";
    case BookBuilderError::Kind::File:
      return "file";
    case BookBuilderError::Kind::Base64:
      return "base64";
    case BookBuilderError::Kind::Json:
      return "json";
    case BookBuilderError::Kind::Parse:
      return "parse";
    case BookBuilderError::Kind::Network:
      return "network";
    case BookBuilderError::Kind::Zip:
      return "zip";
  }
  // Reached only by a value outside the enumerators, which then reads as Generation does.
  return "processing";
}

}  // namespace brevane
