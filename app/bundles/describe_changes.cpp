/*
 * Lists how an incoming plant differs from the local one, as rows of a label, the local text and
 * the incoming text. The rows come in a fixed sequence: names and deletion, fields, traits, then
 * photos. Each of the last three walks the sorted union of both sides' keys, so the result does
 * not depend on how either side stored them. Values are compared in the form in which they are
 * shown.
 */
#include <algorithm>
#include <set>

#include "app/base/text.h"
#include "app/bundles/import_preview.h"
#include "app/core/catalog.h"
#include "app/core/entry_types.h"

namespace hvl {

namespace {

bool utf16Less(const std::string& a, const std::string& b) { return text::compareUtf16(a, b) < 0; }

bool isWholeNumber(const std::string& key) {
  // Fewer than ten digits keeps std::stoi within int: the largest accepted key is 999999999.
  return !key.empty() && key.size() < 10 &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string fieldLabel(const std::string& key) {
  if (isWholeNumber(key)) {
    const int n = std::stoi(key);
    // Numbers without a catalog label still get a readable one: "0" becomes "Field 0".
    if (n >= 1 && n <= Catalog::kFieldCount) return Catalog::label(n);
    return "Field " + std::to_string(n);
  }
  if (key == EntryTypes::kKindKey) return "Entry type";
  // The field name is found by building the key of each known name and comparing. A key that
  // matches none is shown as it is.
  if (text::startsWith(key, "_other_")) {
    for (const char* kind : {"Disease", "Insect", "Weed"})
      for (const std::string& name : EntryTypes::otherFields(kind))
        if (EntryTypes::otherKey(name) == key) return name;
  }
  return key;
}

// A missing field and a stored empty text give different texts, so that pair is reported as a
// difference.
std::string valueOr(std::optional<std::string_view> value) { return value ? std::string(*value) : "(empty)"; }

std::string joinedTraits(const TraitMap& traits, const std::string& group) {
  const auto* values = traits.find(group);
  // A missing group reads the same as one without values, so that pair gives no row.
  if (!values) return {};
  // Sorting a copy makes the order of values irrelevant: "b", "a" and "a", "b" both read "a, b".
  std::vector<std::string> sorted = *values;
  std::sort(sorted.begin(), sorted.end(), utf16Less);
  std::string joined;
  for (const std::string& value : sorted) {
    if (!joined.empty()) joined += ", ";
    joined += value;
  }
  return joined;
}

std::string attribution(const Photo& photo) { return "Credit: " + photo.credit() + "; source: " + photo.source(); }

}  // namespace

std::vector<FieldDifference> describeChanges(const Plant& local, const Plant& incoming, const PhotoById& localPhotos,
                                             const PhotoById& incomingPhotos) {
  std::vector<FieldDifference> rows;
  auto compare = [&rows](std::string label, const std::string& a, const std::string& b) {
    if (a != b) rows.push_back({std::move(label), a, b});
  };
  compare("Latin name", local.latin, incoming.latin);
  compare("Common name", local.common, incoming.common);
  compare("Deleted", local.deleted ? "true" : "false", incoming.deleted ? "true" : "false");

  std::vector<std::string> keys;
  for (const auto& field : local.fields) keys.push_back(field.first);
  // Adds only the keys the local plant lacks, so a field present on both sides is compared once.
  for (const auto& field : incoming.fields)
    if (!local.fields.contains(field.first)) keys.push_back(field.first);
  std::sort(keys.begin(), keys.end(), utf16Less);
  for (const std::string& key : keys) {
    // Keys with a leading underscore are left out, except the entry type and the "_other_" fields,
    // which fieldLabel can name. For an empty key, key[0] is the terminating null, so it passes.
    if (key[0] == '_' && key != EntryTypes::kKindKey && !text::startsWith(key, "_other_")) continue;
    compare(fieldLabel(key), valueOr(local.fields.find(key)), valueOr(incoming.fields.find(key)));
  }

  std::vector<std::string> groups;
  for (const auto& trait : local.traits) groups.push_back(trait.first);
  for (const auto& trait : incoming.traits)
    if (!local.traits.contains(trait.first)) groups.push_back(trait.first);
  std::sort(groups.begin(), groups.end(), utf16Less);
  for (const std::string& group : groups)
    compare("Trait: " + group, joinedTraits(local.traits, group), joinedTraits(incoming.traits, group));

  std::set<std::string> ids;
  for (const auto& [id, photo] : localPhotos) ids.insert(id);
  for (const auto& [id, photo] : incomingPhotos) ids.insert(id);
  for (const std::string& id : ids) {
    const auto mine = localPhotos.find(id);
    const auto theirs = incomingPhotos.find(id);
    // Each id came from one of the two maps, so when the incoming side lacks it `mine` is valid.
    // When both have it, the incoming category gives the name.
    const Photo& named = theirs != incomingPhotos.end() ? theirs->second : mine->second;
    const std::string name = named.category() + " (" + id + ")";
    if (mine == localPhotos.end()) {
      rows.push_back({"Photo: " + name, "(none)", "New image"});
      continue;
    }
    // Together with the test above, this leaves only photos present on both sides, so both
    // iterators can be read below.
    if (theirs == incomingPhotos.end()) {
      rows.push_back({"Photo: " + name, "Existing image", "(not in shared copy)"});
      continue;
    }
    const Photo& a = mine->second;
    const Photo& b = theirs->second;
    // Category, time and attribution are tested separately, so one photo can give up to three
    // rows.
    if (a.category() != b.category()) rows.push_back({"Photo category: " + id, a.category(), b.category()});
    // The file name is where each library keeps its copy (an import stores
    // it under a new one); the same id and time are the same photograph.
    if (a.updated_at() != b.updated_at())
      rows.push_back({"Photo: " + name, "Local image (" + std::to_string(a.updated_at()) + ")",
                      "Shared image (" + std::to_string(b.updated_at()) + ")"});
    if (a.credit() != b.credit() || a.source() != b.source())
      rows.push_back({"Photo attribution: " + name, attribution(a), attribution(b)});
  }
  return rows;
}

}  // namespace hvl
