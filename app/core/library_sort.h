#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/plant.h"

namespace hvl {

// Where an entry sits in the library list.
struct LibraryPlacement {
  int groupRank = 0;     // position in LibrarySort::groups()
  int subgroupRank = 0;  // position in the group's subgroups; their count for "Other / Unspecified"
  std::string group;
  std::string subgroup;  // empty for a group without subgroups

  bool operator==(const LibraryPlacement&) const = default;
};

// Places entries into groups and subgroups by keywords in a few catalog fields
// and traits, and orders them by group, subgroup, name and id.
class LibrarySort {
 public:
  static constexpr std::string_view otherUnspecified = "Other / Unspecified";

  // The 11 groups in list order.
  static const std::vector<std::string>& groups();
  // The subgroups of a group in order; empty for a group without any.
  static const std::vector<std::string>& subgroupsOf(std::string_view group);

  static LibraryPlacement locate(const Plant& entry);
  // <0, 0, >0: group rank, subgroup rank, lower-cased Latin name, then id.
  static int compare(const Plant& a, const Plant& b);

  // Lower case, "-" and "_" as spaces, white space runs as one space, trimmed.
  static std::string _norm(std::string_view text);
  // Any of the words occurs in the text as a plain substring.
  static bool _has(std::string_view text, std::initializer_list<std::string_view> words);
};

// The search field's text as the filter uses it: lower-cased, then trimmed.
std::string libraryQuery(std::string_view searchText);
// The entry passes a query (from libraryQuery): an empty query, or the query
// in its lower-cased Latin or common name, any field value or any trait value.
bool matchesLibraryQuery(const Plant& entry, std::string_view query);

struct LibrarySubgroup {
  std::string name;  // empty: the entries sit directly in the group
  std::vector<const Plant*> entries;
};

struct LibraryGroup {
  std::string name;
  size_t count = 0;
  std::vector<LibrarySubgroup> subgroups;
};

struct LibraryListing {
  size_t count = 0;  // entries that passed the filter
  std::vector<LibraryGroup> groups;
};

// The library list of a set of entries, for one query at a time. Each entry's
// placement and sort key are worked out once when the index is built, so a
// keystroke only filters, sorts and groups. The filter reads the entries' own
// texts, folding ASCII letters as it goes; only values whose lower case is
// not plain ASCII folding (any text above ASCII) are held again, lower-cased.
// The entries must outlive the index and stay unchanged.
class LibraryIndex {
 public:
  LibraryIndex() = default;
  explicit LibraryIndex(const std::vector<Plant>& entries);

  // Filter by `query` (from libraryQuery), sort, group.
  LibraryListing list(std::string_view query) const;
  size_t size() const { return _entries.size(); }

 private:
  struct Entry {
    const Plant* plant;
    int groupRank;
    int subgroupRank;
    size_t order;  // position in the full list sorted by LibrarySort::compare
    // The names are searched on their own only when they are ASCII and
    // fields 2 and 4 do not hold them; else the fields' text or the lowered
    // values hold them.
    bool searchLatin, searchCommon;
    uint32_t vocabularyBegin, vocabularyEnd;  // the entry's run in _vocabularyIds
  };
  // The index of a run of entries, built on its own thread for a long list.
  struct Part {
    std::string lowered;
    std::vector<size_t> loweredStarts;
    std::vector<uint32_t> loweredOwners;  // entry of each lowered value, within the part
    std::vector<Entry> entries;
    std::vector<std::string> latins;  // lower-cased, for the sort only
    std::vector<uint16_t> vocabularyIds;
    std::vector<size_t> byteCounts = std::vector<size_t>(256, 0);
  };
  static Part indexPart(const Plant* begin, const Plant* end);
  // The entries whose ASCII texts hold the query (lower-case ASCII, no NUL), folding their letters.
  void matchAscii(std::string_view query, size_t anchor, std::vector<char>& passed) const;

  std::vector<Entry> _entries;
  // Each entry's fields' text, by where it lies in memory: a search reads
  // them in that order, without touching the entries themselves.
  struct Text {
    const char* data;
    uint32_t size;
    uint32_t entry;
  };
  std::vector<Text> _texts;
  // The lower case of every searchable value that is not plain ASCII, each
  // followed by a NUL; value k starts at _loweredStarts[k] and belongs to
  // entry _loweredOwners[k].
  std::string _lowered;
  std::vector<size_t> _loweredStarts;
  std::vector<uint32_t> _loweredOwners;
  // Trait values from the fixed vocabulary are held as its numbers rather than
  // as text: a search tests the few hundred vocabulary texts once.
  std::vector<uint16_t> _vocabularyIds;
  // How often each byte (ASCII letters folded) occurs in a sample of the
  // searched texts: a search looks for the query's rarest byte.
  std::vector<size_t> _byteCounts = std::vector<size_t>(256, 0);
};

}  // namespace hvl
