/*
 * Merges a local and a remote version of a record set against their shared baseline and picks the
 * media files that the merged photographs need. Each collection is indexed by id and merged id by
 * id, with records compared through a canonical text. The indexes point into the caller's values,
 * and a record is copied only when it wins. Media selection runs the same merge on the photographs
 * alone, then proves each distinct file on disk. Nothing is kept between calls, and the first
 * broken rule ends the call with an exception.
 */
#include "app/sync/guarded_reconciliation.h"

#include <algorithm>
#include <unordered_set>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/platform/file_hash.h"
#include "app/platform/fs.h"

namespace hvl {
namespace {

// 50 MiB, inclusive: 52428800 bytes pass and 52428801 are refused.
constexpr int64_t kMaxPhotographBytes = 52428800;

void appendCanonical(std::string& out, const Json& value, int depth);

// The compact text of the canonical value, written without building it: two
// records are equal exactly when these texts are.
std::string canonicalRecordText(const Json& record) {
  std::string out;
  appendCanonical(out, record, 0);
  return out;
}

// Writes what jsonText(_canonical(value)) writes.
void appendCanonical(std::string& out, const Json& value, int depth) {
  switch (value.type()) {
    case Json::value_t::object: {
      // Bounds the recursion. The outermost container has depth 0, so kMaxJsonDepth nested
      // containers pass and one more is refused; scalars do not count.
      if (depth >= kMaxJsonDepth) throw FormatError("JSON nesting is deeper than supported.");
      std::vector<Json::const_iterator> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.push_back(it);
      // Sorts iterators, so no member is copied. This takes member order out of the comparison:
      // {"a":1,"b":2} and {"b":2,"a":1} give the same text.
      std::sort(members.begin(), members.end(), [](const Json::const_iterator& a, const Json::const_iterator& b) {
        return text::compareUtf16(a.key(), b.key()) < 0;
      });
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        appendJsonString(out, members[i].key());
        out += ':';
        appendCanonical(out, members[i].value(), depth + 1);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (depth >= kMaxJsonDepth) throw FormatError("JSON nesting is deeper than supported.");
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ',';
        first = false;
        appendCanonical(out, item, depth + 1);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      appendJsonString(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out += jsonText(value);
      return;
    // Reached by kinds that JSON text cannot express, such as binary values.
    default:
      throw FormatError("Unsupported record value");
  }
}

bool sameRecord(const Json& a, const Json& b) { return canonicalRecordText(a) == canonicalRecordText(b); }

// Accepts what fits int64_t, so a later get<int64_t> cannot wrap: 9223372036854775808 is refused
// instead of turning negative. A real such as 5.0 is refused too.
bool isInteger(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return true;
  return value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(INT64_MAX);
}

// A conflict between plants does not stop this merge, though _index still demands both keys in
// every generation.
Json mergedPhotos(const Json& baseline, const Json& local, const Json& remote) {
  auto b = GuardedReconciliation::_index(baseline, "photos");
  auto l = GuardedReconciliation::_index(local, "photos");
  auto r = GuardedReconciliation::_index(remote, "photos");
  return GuardedReconciliation::_merge(b, l, r);
}

}  // namespace

// A null answer means the id is absent, which _merge reads as "this side lacks the record".
const Json* GuardedRecordIndex::find(const std::string& id) const {
  auto it = records.find(id);
  return it == records.end() ? nullptr : it->second;
}

Json GuardedReconciliation::_canonical(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      // Keys are always texts in this JSON model, so "Non-string record key"
      // cannot arise here; every other value kind is checked below.
      std::vector<Json::const_iterator> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.push_back(it);
      std::sort(members.begin(), members.end(), [](const Json::const_iterator& a, const Json::const_iterator& b) {
        return text::compareUtf16(a.key(), b.key()) < 0;
      });
      Json out = Json::object();
      for (const auto& it : members) out.emplace(it.key(), _canonical(it.value()));
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& item : value) out.push_back(_canonical(item));
      return out;
    }
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::string:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value;
    default:
      throw FormatError("Unsupported record value");
  }
}

GuardedRecordIndex GuardedReconciliation::_index(const Json& generation, const std::string& collection) {
  // Two members, both named here, leave no room for an extra key, and also limit the collection
  // argument to one of those two names.
  needFormat(generation.is_object() && generation.size() == 2 && generation.contains("plants") &&
                 generation.contains("photos") && generation.contains(collection) &&
                 generation.at(collection).is_array(),
             "Invalid synthetic generation");
  GuardedRecordIndex index;
  const Json& list = generation.at(collection);
  index.ids.reserve(list.size());
  index.records.reserve(list.size());
  for (const Json& record : list) {
    needFormat(record.is_object(), "Invalid or duplicate record ID");
    auto id = record.find("id");
    needFormat(id != record.end() && id->is_string() && !id->get_ref<const std::string&>().empty(),
               "Invalid or duplicate record ID");
    const std::string& key = id->get_ref<const std::string&>();
    // A failed emplace is how a repeated id shows. The stored pointer leads into the generation's
    // own list, so changing that list while the index is in use would leave it dangling.
    needFormat(index.records.emplace(key, &record).second, "Invalid or duplicate record ID");
    index.ids.push_back(key);
  }
  return index;
}

// Works on whole records, not on fields. With a baseline n of 1, local 2 and remote 1 give the
// local record; local 2 and remote 3 are refused, as are edits to two different fields of one
// record.
Json GuardedReconciliation::_merge(const GuardedRecordIndex& baseline, const GuardedRecordIndex& local,
                                   const GuardedRecordIndex& remote) {
  std::vector<std::string> ids;
  ids.reserve(baseline.ids.size() + local.ids.size() + remote.ids.size());
  {
    std::unordered_set<std::string> seen;
    for (const auto* index : {&baseline, &local, &remote})
      for (const auto& id : index->ids)
        if (seen.insert(id).second) ids.push_back(id);
  }
  // Makes the result independent of which version named an id first.
  std::sort(ids.begin(), ids.end(),
            [](const std::string& a, const std::string& b) { return text::compareUtf16(a, b) < 0; });

  Json merged = Json::array();
  for (const auto& id : ids) {
    const Json* b = baseline.find(id);
    const Json* l = local.find(id);
    const Json* r = remote.find(id);
    // Also refuses a record that both sides dropped. Past this line a baseline record has l and r
    // set, which the dereferences below rely on.
    if (b && (!l || !r)) throw FormatError("Implicit deletion or incomplete generation");
    // A record new on one side is taken as it is; one added on both sides must match and is stored
    // once.
    if (!b) {
      if (l && r && !sameRecord(*l, *r)) throw FormatError("Concurrent new record conflict");
      merged.push_back(l ? *l : *r);
      continue;
    }
    const std::string base = canonicalRecordText(*b);
    const std::string localText = canonicalRecordText(*l);
    const std::string remoteText = canonicalRecordText(*r);
    const bool localChanged = localText != base;
    const bool remoteChanged = remoteText != base;
    if (localChanged && remoteChanged && localText != remoteText) throw FormatError("Concurrent change conflict");
    // Remote is taken when only it changed, when neither did, and when both made the same change.
    // The record itself is stored, not its canonical form.
    merged.push_back(localChanged && !remoteChanged ? *l : *r);
  }
  return merged;
}

Json GuardedReconciliation::reconcileRecords(const Json& baseline, const Json& local, const Json& remote) {
  Json result = Json::object();
  for (const char* collection : {"plants", "photos"}) {
    auto b = _index(baseline, collection);
    auto l = _index(local, collection);
    auto r = _index(remote, collection);
    result[collection] = _merge(b, l, r);
  }
  return result;
}

std::vector<SelectedMediaFile> GuardedReconciliation::selectRequiredMediaFiles(
    const std::map<std::string, std::filesystem::path>& available, const Json& baseline, const Json& local,
    const Json& remote) {
  const Json photos = mergedPhotos(baseline, local, remote);
  std::vector<SelectedMediaFile> selected;
  // Maps a digest to its position in selected, so a repeated photograph is checked against the
  // first entry's length without hashing the file again.
  std::unordered_map<std::string, size_t> bySha;
  for (const Json& photo : photos) {
    // One arm is a temporary, so the reference holds a copy that lives to the end of the loop
    // body. A missing member becomes null and fails the check below.
    const Json& sha = photo.contains("sha256") ? photo["sha256"] : Json();
    const Json& bytes = photo.contains("bytes") ? photo["bytes"] : Json();
    // The type tests come first because get_ref and get throw their own errors on other kinds.
    needFormat(sha.is_string() && isDigest(sha.get_ref<const std::string&>()) && isInteger(bytes) &&
                   bytes.get<int64_t>() >= 1 && bytes.get<int64_t>() <= kMaxPhotographBytes,
               "Invalid selected photograph identity");
    const std::string& digest = sha.get_ref<const std::string&>();
    const int64_t length = bytes.get<int64_t>();
    if (auto seen = bySha.find(digest); seen != bySha.end()) {
      needFormat(selected[seen->second].bytes == length, "Conflicting lengths for shared photograph");
      continue;
    }
    auto file = available.find(digest);
    // The cheap checks run before the hash. An unreadable size gives an empty optional, which
    // never equals the expected length.
    needFormat(file != available.end() && platform::kindOf(file->second) == platform::EntryKind::file &&
                   platform::resolvesToItself(file->second) &&
                   platform::regularFileSize(file->second) == std::optional<uint64_t>(uint64_t(length)),
               "Selected photograph missing, linked or invalid");
    const std::string measured = sha256File(file->second);
    // The size is read again after hashing to catch a file that grew or shrank meanwhile.
    needFormat(
        measured == digest && platform::regularFileSize(file->second) == std::optional<uint64_t>(uint64_t(length)),
        "Selected photograph digest differs");
    // The size before the push is the new entry's position, so these two lines must keep their
    // order.
    bySha.emplace(digest, selected.size());
    selected.push_back({digest, file->second, length});
  }
  return selected;
}

}  // namespace hvl
