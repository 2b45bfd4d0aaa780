/*
 * Serializes database rows as canonical JSON text appended to the caller's string, or builds them
 * as JSON objects. For text, the columns are first put in order as a list of indexes, then names
 * and values are written in that order. CanonicalRowWriter keeps the list from row to row, while
 * the single-row functions compute it each time.
 */
#include "app/sync/canonical_rows.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/text.h"

namespace hvl {
namespace {

// canonicalText refuses texts whose order or bytes would be undefined; only a
// text with bytes beyond ASCII needs the full check.
void appendText(std::string& out, std::string_view text) {
  appendJsonString(out, text);
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii && !text::isValidUtf8(text)) throw FormatError("JSON text is not valid UTF-8.");
}

}  // namespace

void appendCanonicalValue(std::string& out, const SqlValue& value) {
  if (std::holds_alternative<std::monostate>(value)) {
    out += "null";
  } else if (const auto* integer = std::get_if<int64_t>(&value)) {
    out += std::to_string(*integer);
  } else if (const auto* real = std::get_if<double>(&value)) {
    out += formatReal(*real);
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    appendText(out, *text);
  } else {
    const std::string& bytes = std::get<SqlBlob>(value).bytes;
    out += '[';
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i) out += ',';
      // Going through unsigned char keeps high bytes positive: the bytes 00 and FF become [0,255].
      out += std::to_string(unsigned(static_cast<unsigned char>(bytes[i])));
    }
    out += ']';
  }
}

namespace {

std::vector<size_t> columnOrder(const SqlRow& row) {
  std::vector<size_t> order(row.size());
  std::iota(order.begin(), order.end(), size_t(0));
  // Sorts indexes and leaves the row untouched. Columns id, category, name give 1,0,2. Comparison
  // is by UTF-16 units, which can differ from byte order outside ASCII.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return text::compareUtf16(row.name(a), row.name(b)) < 0; });
  return order;
}

void appendInOrder(std::string& out, const SqlRow& row, const std::vector<size_t>& order) {
  out += '{';
  for (size_t i = 0; i < order.size(); ++i) {
    if (i) out += ',';
    appendText(out, row.name(order[i]));
    out += ':';
    appendCanonicalValue(out, row.value(order[i]));
  }
  out += '}';
}

}  // namespace

void appendCanonicalRow(std::string& out, const SqlRow& row) { appendInOrder(out, row, columnOrder(row)); }

void CanonicalRowWriter::append(std::string& out, const SqlRow& row) {
  const std::string* names = row.size() ? &row.name(0) : nullptr;
  // The cache is recognised by the address of the first name and the column count, not by
  // comparing names. Rows passed to one writer must therefore share a name list that stays alive
  // between calls.
  if (names != _names || _order.size() != row.size()) {
    _order = columnOrder(row);
    _names = names;
  }
  appendInOrder(out, row, _order);
}

std::string canonicalRowText(const SqlRow& row) {
  std::string out;
  appendCanonicalRow(out, row);
  return out;
}

Json rowJson(const SqlRow& row) {
  Json map = Json::object();
  for (size_t i = 0; i < row.size(); ++i) {
    const SqlValue& value = row.value(i);
    // Creates the member on first use; a repeated column name would keep the last value.
    Json& slot = map[row.name(i)];
    if (std::holds_alternative<std::monostate>(value))
      slot = nullptr;
    else if (const auto* integer = std::get_if<int64_t>(&value))
      slot = *integer;
    else if (const auto* real = std::get_if<double>(&value))
      slot = *real;
    else if (const auto* text = std::get_if<std::string>(&value))
      slot = *text;
    else {
      slot = Json::array();
      for (unsigned char byte : std::get<SqlBlob>(value).bytes) slot.push_back(unsigned(byte));
    }
  }
  return map;
}

}  // namespace hvl
