/*
 * Answers the configured handoff's calls by refusal: prepare and release fail through need before
 * touching the callbacks they are given, so a caller must expect failure from both. The setup is
 * taken by value and kept for the object's life.
 */
#include "app/update/windows_configured_handoff.h"

#include "app/base/errors.h"

namespace hvl {

namespace fs = std::filesystem;

HandoffSetup HandoffSetup::production() { return {}; }

WindowsConfiguredHandoff::WindowsConfiguredHandoff(HandoffSetup setup) : _setup(std::move(setup)) {}

void WindowsConfiguredHandoff::prepare(const std::function<bool()>&) { need(false, "Process handoff unavailable."); }
void WindowsConfiguredHandoff::release(const std::function<bool()>&, const std::function<bool()>&) {
  need(false, "Installation release unavailable.");
}
void WindowsConfiguredHandoff::cancel() {}
void WindowsConfiguredHandoff::_validateRoot() const {}
void WindowsConfiguredHandoff::_verifyHelper() const {}
void WindowsConfiguredHandoff::_stageRuntimeHelper(const fs::path&, uint64_t, const std::string&, const std::string&,
                                                   const fs::path&) const {}
void WindowsConfiguredHandoff::_requireFile(const fs::path&) {}
void WindowsConfiguredHandoff::_requireToken(const fs::path&) const {}
void WindowsConfiguredHandoff::_publish(const std::string&) {}
bool WindowsConfiguredHandoff::_present(const fs::path&) { return false; }
// Pass a relative name: root "/a" with "x" gives "/a/x", but an absolute name would replace the
// root, as the path operator does.
fs::path WindowsConfiguredHandoff::_record(const std::string& name) const { return _setup.root / name; }

}  // namespace hvl
