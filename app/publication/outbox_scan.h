#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/publication/outbox_store.h"

namespace hvl {

// The opener's view of the publication outboxes in the workspace.
//
// An outbox is one of:
//   empty        no pending batch                        -> ignored
//   unsent       pending, but no archived progress or no
//                identity binding: nothing reached the
//                server                                  -> ignored, left untouched
//   sent         pending, bound and archived             -> the one outbox the
//                                                           library opens blocked for
// Two sent outboxes refuse the start: one library has one publication at a time.
class OutboxScan {
 public:
  struct Found {
    std::optional<OutboxStore> receipted;
    // Every planned request of the sent outbox has its receipt.
    bool receiptsComplete = false;
  };

  OutboxScan() = delete;

  // Lists the workspace (not recursive, links not followed) in listing order.
  // Each `TVN_X10B_X21B12_` entry must be a folder ("Invalid publication
  // directory.") whose store opens with all its checks; their failures stop
  // the scan unchanged.
  static Found scan(const std::filesystem::path& workspace);

  // Moves every outbox folder that holds no store, only its marker (whole,
  // cut short or not yet written), to a fresh OutboxStore::unplacedPrefix
  // name: it never held anything pending. Answers where they went.
  static std::vector<std::filesystem::path> setAsideEmptyOutboxes(const std::filesystem::path& workspace);

  // Whether the outbox's pending batch was bound and began its archived
  // publication, i.e. may have reached the server.
  static bool sentAnything(const OutboxStore& outbox);

  // The outbox's stored activation binding digest when that binding names
  // exactly the source, candidate and manifest digests of the activation
  // evidence in the transaction root; none when there is no such binding or
  // any part of it cannot be read or verified.
  static std::optional<std::string> bindingForTransaction(const OutboxStore& outbox,
                                                          const std::filesystem::path& transactionRoot);
};

}  // namespace hvl
