/*
 * Holds the path layout of a generation swap and the printable names of its recovery results. An
 * object keeps a transaction root and a library folder, and the path helpers derive each working
 * location from the root on demand. The stream operator prints through the same text function, so
 * both give one wording.
 */
#include "app/sync/r19_disposable_atomic_swap.h"

#include "app/base/errors.h"

namespace hvl {

namespace fs = std::filesystem;

// The returned view points at a string literal, so it stays valid for the whole run. Any value
// other than candidate reads as baseline.
std::string_view recoveryResultText(R19RecoveryResult result) {
  return result == R19RecoveryResult::candidate ? "R19RecoveryResult.candidate" : "R19RecoveryResult.baseline";
}

std::ostream& operator<<(std::ostream& out, R19RecoveryResult result) { return out << recoveryResultText(result); }

R19DisposableAtomicSwap::R19DisposableAtomicSwap(fs::path transactionRoot, fs::path library)
    : _root(std::move(transactionRoot)), _library(std::move(library)) {}

// These helpers only join names and do not touch the disk, so a returned path says nothing about
// whether it exists.
fs::path R19DisposableAtomicSwap::_tx() const { return _root / "R19_Transaction"; }
fs::path R19DisposableAtomicSwap::_journal() const { return _tx() / "journal.json"; }
fs::path R19DisposableAtomicSwap::_prepared() const { return _tx() / "prepared.flag"; }
fs::path R19DisposableAtomicSwap::_committed() const { return _tx() / "committed.flag"; }
fs::path R19DisposableAtomicSwap::_next() const { return _tx() / "next"; }
fs::path R19DisposableAtomicSwap::_previous() const { return _tx() / "previous"; }
fs::path R19DisposableAtomicSwap::_uncommitted() const { return _tx() / "uncommitted"; }
// The candidate sits directly under the root, beside R19_Transaction and not inside it.
fs::path R19DisposableAtomicSwap::_candidate() const { return _root / "candidate"; }

void R19DisposableAtomicSwap::prepare() const { throw StateError("not yet built"); }
void R19DisposableAtomicSwap::activate() const { throw StateError("not yet built"); }
R19RecoveryResult R19DisposableAtomicSwap::inspectReadOnly() const { throw StateError("not yet built"); }
R19RecoveryResult R19DisposableAtomicSwap::recoverDisposable() const { throw StateError("not yet built"); }
std::string R19DisposableAtomicSwap::journalText(const std::string&, const std::string&) {
  throw StateError("not yet built");
}
std::string R19DisposableAtomicSwap::_validateLibrary(const fs::path&) const { throw StateError("not yet built"); }
std::string R19DisposableAtomicSwap::_digest(const fs::path&) { throw StateError("not yet built"); }

}  // namespace hvl
