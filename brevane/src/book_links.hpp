#pragma once

// A page may hold a link that leads nowhere in the book: "[ABC](..)" printed
// as part of a command's syntax, an anchor of another chapter, a file of the
// computer it was made on. A reading system cannot follow it and EPUBCheck
// fails the book for it, so such a link keeps its words and loses its target,
// as an unsafe link does. A link is kept when it leads out of the book by
// https, http, ftp or mailto, to a document of the book, or to an id of the
// chapter it stands in; a link into a document with a fragment needs that id
// in that document. A picture is no document: a reading system shows it in a
// page, and EPUBCheck refuses a link to it.

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace brevane {

using ElementIds = std::set<std::string, std::less<>>;

struct BookTargets {
  // The book's documents by file name, each with the ids its elements carry.
  std::map<std::string, ElementIds, std::less<>> documents;
};

// The ids the elements of an HTML fragment carry.
ElementIds element_ids(std::string_view html);

// Whether a link's address, as its attribute holds it, leads somewhere from
// the book's document `document`.
bool leads_somewhere(std::string_view href, std::string_view document, const BookTargets& targets);

// The chapter `html`, written as the book's document `document`, with the
// target of every link that leads nowhere taken off; the rest byte for byte.
std::string drop_dead_links(std::string_view html, std::string_view document,
                            const BookTargets& targets);

}  // namespace brevane
