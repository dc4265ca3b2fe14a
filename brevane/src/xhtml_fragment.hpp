#pragma once

// Chapter bodies go into XML documents, but the markdown they come from may
// hold anything the OCR read: `<pid>`, `<stdlib.h>`, a `<div>` that never
// ends, `&nbsp;`. This pass makes a body fragment well-formed XHTML without
// touching what already is.

#include <string>
#include <string_view>

namespace brevane {

// Tags of XHTML elements that nest properly stay (a tag is rewritten only
// where XML needs it: quoted attribute values, void elements closed by "/>",
// no repeated or undeclared attribute); any other tag, an end tag without
// its start and a start tag without its end are written as text, so the
// reader sees them as they were typed. So is an element that XHTML does not
// let stand where it is (an address inside an address, a block inside a
// paragraph, words or a paragraph straight inside a list or a table row):
// whatever a stored page holds, the chapter is valid XHTML. Named HTML character references become
// numeric ones, a stray "&" becomes "&amp;", and characters XML cannot hold
// are dropped.
std::string make_well_formed_xhtml(std::string_view html);

}  // namespace brevane
