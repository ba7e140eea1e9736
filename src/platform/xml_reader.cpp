/*
 * Builds an in-memory element tree from a whole document using expat's callbacks. ReadXml creates
 * the parser and hands it a Builder as user data. OnStart appends each new element to the
 * innermost open one and pushes it, OnEnd pops it, and OnText appends character data to whatever
 * is innermost. OnDoctype and the depth and count limits halt parsing through Builder::Stop, which
 * keeps the first reason. The tree reaches the caller only when expat succeeded, nothing stopped
 * it and a root was seen.
 */
#include "platform/xml_reader.h"

#include <expat.h>

#include <memory>

namespace pelorin::platform {

// A linear scan in document order; names compare byte for byte, so a prefixed name matches only
// when the prefix is given as well.
const XmlElement* XmlElement::Child(std::string_view childName) const {
  for (const XmlElement& child : children) {
    if (child.name == childName) return &child;
  }
  return nullptr;
}

// A missing child and a child with no text both give the empty string.
std::string XmlElement::ChildText(std::string_view childName) const {
  const XmlElement* child = Child(childName);
  return child ? child->text : std::string();
}

namespace {

// This deleter lets the unique_ptr free the parser on every return path of ReadXml.
struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

struct Builder {
  XML_Parser parser = nullptr;
  XmlElement root;
  bool haveRoot = false;
  // The open elements, outermost first; each points into its parent's
  // children, which do not move while the element is open (only the
  // innermost open element gets children).
  std::vector<XmlElement*> open;
  // The number of start tags seen so far, counted across the whole document rather than per level.
  std::size_t elements = 0;
  std::string failure;

  // XML_FALSE makes the stop final rather than resumable, and only the first reason is kept.
  void Stop(std::string why) {
    if (failure.empty()) failure = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* b = static_cast<Builder*>(data);
  // Depth is tested before counting: with 64 elements open, a 65th level stops the parse, and so
  // does the 200001st element overall.
  if (b->open.size() >= kXmlMaxDepth) return b->Stop("elements nested too deep");
  if (++b->elements > kXmlMaxElements) return b->Stop("too many elements");
  XmlElement* element;
  // With nothing open, the element is the root; expat itself refuses a second top-level element.
  if (b->open.empty()) {
    b->haveRoot = true;
    element = &b->root;
  } else {
    // The new element is the only member of this children vector that is held in open, so a
    // reallocation here moves only closed siblings.
    element = &b->open.back()->children.emplace_back();
  }
  element->name = name;
  // expat passes attributes as a null-terminated array of alternating names and values, hence the
  // step of 2.
  for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
    element->attributes.emplace_back(a[0], a[1]);
  }
  b->open.push_back(element);
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* b = static_cast<Builder*>(data);
  if (!b->open.empty()) b->open.pop_back();
}

void XMLCALL OnText(void* data, const XML_Char* text, int length) {
  auto* b = static_cast<Builder*>(data);
  // Character data may arrive in several pieces and is appended; in "<a>x<b/>y</a>" the text of a
  // becomes "xy".
  if (!b->open.empty()) b->open.back()->text.append(text, static_cast<std::size_t>(length));
}

// This fires when the DOCTYPE starts, before any internal subset, so entity declarations are never
// processed.
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Builder*>(data)->Stop("a document type declaration is not accepted");
}

}  // namespace

bool ReadXml(std::string_view document, XmlElement& root, std::string& error) {
  // Cleared first so that root is empty on every failure path.
  root = XmlElement();
  ParserHandle parser(XML_ParserCreate(nullptr));
  if (!parser) {
    error = "out of memory";
    return false;
  }
  Builder builder;
  builder.parser = parser.get();
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);
  // expat takes an int length; replies are far smaller, longer is refused.
  if (document.size() > (1u << 30)) {
    error = "document too large";
    return false;
  }
  // XML_TRUE marks this as the final chunk: the whole document is parsed in one call.
  XML_Status status =
      XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE);
  // A parse halted by Stop also comes back as an error status, so the Builder's own reason is
  // checked first; otherwise expat's generic abort text would replace it.
  if (status != XML_STATUS_OK || !builder.failure.empty() || !builder.haveRoot) {
    std::string why = !builder.failure.empty()  ? builder.failure
                      : status != XML_STATUS_OK ? XML_ErrorString(XML_GetErrorCode(parser.get()))
                                                : "no element";
    error = "XML: " + why + " at line " + std::to_string(XML_GetCurrentLineNumber(parser.get())) +
            ", column " + std::to_string(XML_GetCurrentColumnNumber(parser.get()));
    return false;
  }
  // Moved out only after every check has passed.
  root = std::move(builder.root);
  error.clear();
  return true;
}

}  // namespace pelorin::platform
