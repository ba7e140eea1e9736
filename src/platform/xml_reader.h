// XML reader: a small document, such as a storage service's reply, read
// whole into a tree of elements. Over expat (on Windows too, built from the
// same source).
//
// Only what replies need: element names (as written, prefix included),
// attributes and the text directly inside each element. No DTD is loaded
// and no external entity is fetched; a document with a DOCTYPE is refused,
// so entity expansion cannot blow up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin::platform {

struct XmlElement {
  std::string name;  // UTF-8
  std::vector<std::pair<std::string, std::string>> attributes;
  // The character data directly inside the element (not in its children),
  // joined, entities and character references resolved, UTF-8.
  std::string text;
  std::vector<XmlElement> children;

  // The first child named name; null when there is none.
  const XmlElement* Child(std::string_view name) const;
  // The text of the first child named name; empty when there is none.
  std::string ChildText(std::string_view name) const;
};

// Limits that keep a hostile reply from taking the memory or the stack.
inline constexpr std::size_t kXmlMaxDepth = 64;
inline constexpr std::size_t kXmlMaxElements = 200000;

// Reads document (any encoding expat knows from its declaration; UTF-8 when
// none) into root. True on success. False when it is not well-formed XML,
// has a DOCTYPE, or goes past the limits; error then says where and why
// (English) and root is left empty.
bool ReadXml(std::string_view document, XmlElement& root, std::string& error);

}  // namespace pelorin::platform
