/*
 * Wraps the gumbo parser in a small read-only view of a page. HtmlDocument owns the source text
 * and the parse tree, and each Element is a bare pointer into that tree, empty when nothing was
 * found. Searches go through walk, which visits elements in document order, and text goes through
 * collectText.
 */
#include "app/research/html_document.h"

#include <gumbo.h>

#include "app/base/text.h"

namespace hvl {

namespace {

std::string tagOf(const GumboNode* node) {
  if (node->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(node->v.element.tag);
  // Unknown tags keep their written name; the original tag text is "<name ...".
  GumboStringPiece piece = node->v.element.original_tag;
  gumbo_tag_from_original_text(&piece);
  return text::asciiLower(std::string_view(piece.data, piece.length));
}

// Joins text from all depths without separators, so a paragraph holding "a" followed by a bold "b"
// gives "ab". Comments fall to the default case and add nothing.
void collectText(const GumboNode* node, std::string& out) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      out += node->v.text.text;
      return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
    case GUMBO_NODE_DOCUMENT: {
      const GumboVector& children =
          node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
      for (unsigned i = 0; i < children.length; ++i) collectText(static_cast<const GumboNode*>(children.data[i]), out);
      return;
    }
    default:
      return;
  }
}

// Depth-first in document order; stops when `visit` returns false.
template <typename Visit>
bool walk(const GumboNode* node, Visit& visit) {
  // The starting node itself is not passed to visit, so a search for div from a div returns only
  // the inner ones.
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return true;
  const GumboVector& children = node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    auto child = static_cast<const GumboNode*>(children.data[i]);
    if (child->type != GUMBO_NODE_ELEMENT && child->type != GUMBO_NODE_TEMPLATE) continue;
    if (!visit(child)) return false;
    // A false from a deeper level is handed up through every caller, which ends the whole walk and
    // not just this branch.
    if (!walk(child, visit)) return false;
  }
  return true;
}

}  // namespace

std::string HtmlDocument::Element::tag() const { return _node ? tagOf(_node) : std::string(); }

const char* HtmlDocument::Element::attribute(const char* name) const {
  if (!_node) return nullptr;
  const GumboAttribute* attr = gumbo_get_attribute(&_node->v.element.attributes, name);
  return attr ? attr->value : nullptr;
}

std::string HtmlDocument::Element::attributeOr(const char* name, std::string_view fallback) const {
  const char* value = attribute(name);
  return value ? std::string(value) : std::string(fallback);
}

std::string HtmlDocument::Element::text() const {
  std::string out;
  if (_node) collectText(_node, out);
  return out;
}

HtmlDocument::Element HtmlDocument::Element::parent() const {
  if (!_node || !_node->parent) return Element(nullptr);
  const GumboNode* up = _node->parent;
  // The parent of the html element is the document node, which is no element and therefore gives
  // an empty view.
  if (up->type != GUMBO_NODE_ELEMENT && up->type != GUMBO_NODE_TEMPLATE) return Element(nullptr);
  return Element(up);
}

std::vector<HtmlDocument::Element> HtmlDocument::Element::descendants(std::string_view tag) const {
  std::vector<Element> out;
  if (!_node) return out;
  auto visit = [&](const GumboNode* node) {
    if (tagOf(node) == tag) out.emplace_back(node);
    // Always true, so the walk goes on to collect every match, including matches nested in other
    // matches.
    return true;
  };
  walk(_node, visit);
  return out;
}

HtmlDocument::Element HtmlDocument::Element::firstDescendant(std::string_view tag) const {
  const GumboNode* found = nullptr;
  if (!_node) return Element(nullptr);
  auto visit = [&](const GumboNode* node) {
    if (tagOf(node) != tag) return true;
    found = node;
    // Returning false ends the walk at the first match in document order.
    return false;
  };
  walk(_node, visit);
  return Element(found);
}

// The text is copied first and the copy is parsed, because the tree points into it. This relies on
// _source being declared before _output.
HtmlDocument::HtmlDocument(std::string_view html)
    : _source(html), _output(gumbo_parse_with_options(&kGumboDefaultOptions, _source.data(), _source.size())) {}

HtmlDocument::~HtmlDocument() {
  if (_output) gumbo_destroy_output(&kGumboDefaultOptions, _output);
}

HtmlDocument::Element HtmlDocument::root() const { return Element(_output ? _output->root : nullptr); }

}  // namespace hvl
