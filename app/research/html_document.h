#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace hvl {

// A parsed HTML document (or fragment) and the few walks the photo sources
// need. Parsing never fails: malformed markup is repaired as browsers do,
// and malformed UTF-8 is read with replacement characters.
class HtmlDocument {
 public:
  // A view of one element; valid while its document lives.
  class Element {
   public:
    explicit Element(const GumboInternalNode* node) : _node(node) {}
    std::string tag() const;  // lower case
    // The attribute's value as written (entities decoded), none when absent.
    const char* attribute(const char* name) const;
    std::string attributeOr(const char* name, std::string_view fallback = {}) const;
    // Every descendant text node in document order, joined without separators.
    std::string text() const;
    // The parent element, or an empty view when the parent is the document.
    Element parent() const;
    explicit operator bool() const { return _node != nullptr; }
    // Descendant elements with this tag, in document order.
    std::vector<Element> descendants(std::string_view tag) const;
    Element firstDescendant(std::string_view tag) const;

   private:
    const GumboInternalNode* _node;
  };

  explicit HtmlDocument(std::string_view html);
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;

  // The root element (html): every element of the document lies below it.
  Element root() const;
  std::vector<Element> all(std::string_view tag) const { return root().descendants(tag); }
  Element first(std::string_view tag) const { return root().firstDescendant(tag); }
  // The text of the whole document.
  std::string text() const { return root().text(); }

 private:
  std::string _source;  // gumbo points into it
  GumboInternalOutput* _output;
};

}  // namespace hvl
