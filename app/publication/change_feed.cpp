/*
 * Checks a paged change feed against an approved fingerprint and flattens it into one ordered list
 * of events. Parsing first bounds the number of pages, then compares the fingerprint, and only
 * then reads the pages in order. A running sequence number carries over from page to page, which
 * ties the cursor, each event, each page's next_after and the final watermark into one unbroken
 * chain.
 */
#include "app/publication/change_feed.h"

#include <regex>

#include "app/base/errors.h"
#include "app/base/sha256.h"

namespace hvl {
namespace {

// JSON integers may be stored signed or unsigned. Comparing unsigned values as uint64_t keeps one
// above the int64_t range from wrapping to a negative match; a float such as 3.0 is refused.
bool integerIs(const Json* value, int64_t expected) {
  if (!value || !value->is_number_integer()) return false;
  if (value->is_number_unsigned()) return expected >= 0 && value->get<uint64_t>() == uint64_t(expected);
  return value->get<int64_t>() == expected;
}

}  // namespace

// The pages are hashed as one list, so the same events split differently over pages give a
// different fingerprint.
std::string ChangeFeed::fingerprint(const std::vector<Json>& pages) {
  Json list = Json::array();
  for (const auto& page : pages) list.push_back(page);
  return sha256Hex(canonicalText(list, CanonicalForm::storage));
}

// Needs watermark >= cursor, which parse tests first. A window of 250 events gives 250 / 100 + 1 =
// 3 pages; 200 also gives 3, leaving room for an empty last page.
size_t ChangeFeed::pageBound(int64_t cursor, int64_t watermark) {
  return size_t((watermark - cursor) / int64_t(maxPageEvents)) + 1;
}

std::vector<SyncChange> ChangeFeed::parse(const std::string& approvedFingerprint, int64_t cursor,
                                          const std::vector<Json>& pages, int64_t watermark) {
  needFormat(cursor >= 0 && watermark >= cursor && !pages.empty() && pages.size() <= pageBound(cursor, watermark),
             "Invalid reconciliation feed bounds");
  needFormat(fingerprint(pages) == approvedFingerprint, "Approved change-feed identity differs");
  static const std::regex idPattern("^[A-Za-z0-9_:.@-]{1,128}$");
  std::vector<SyncChange> events;
  int64_t last = cursor;
  for (size_t n = 0; n < pages.size(); ++n) {
    const Json& page = pages[n];
    const Json* changes = jsonMember(page, "changes");
    const Json* more = jsonMember(page, "has_more");
    needFormat(integerIs(jsonMember(page, "watermark"), watermark) && changes && changes->is_array() && more &&
                   more->is_boolean(),
               "Change-feed page identity differs");
    const bool lastPage = n + 1 == pages.size();
    // Only the last page may be short: a short page before it would leave
    // events between pages that nothing vouches for.
    needFormat(changes->size() <= maxPageEvents && more->get<bool>() == !lastPage &&
                   (lastPage || changes->size() == maxPageEvents),
               "Incomplete change-feed pagination");
    for (const auto& event : *changes) {
      needFormat(event.is_object(), "Invalid JSON object");
      SyncChange change = SyncChange::fromJson(event);
      // With cursor 40 the first event must have sequence 41, then 42 and so on; a gap, a repeat
      // or a number past the watermark fails here.
      needFormat(change.seq == last + 1 && change.seq <= watermark && change.revision > 0 &&
                     (change.kind == "plant" || change.kind == "photo"),
                 "Missing, duplicate or unsupported change event");
      needFormat(std::regex_match(change.id, idPattern), "Invalid archived server record ID");
      last = change.seq;
      events.push_back(std::move(change));
    }
    // On an empty page last has not moved, so next_after must repeat the previous position.
    needFormat(integerIs(jsonMember(page, "next_after"), last), "Change-feed page cursor differs");
  }
  needFormat(last == watermark, "Change feed does not reach approved watermark");
  return events;
}

}  // namespace hvl
