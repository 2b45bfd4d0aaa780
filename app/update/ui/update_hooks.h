#pragma once

#include <functional>
#include <memory>

#include "app/update/application_update_coordinator.h"

namespace hvl {

class AccountService;
class ProtectedStringStore;

// The coordinator's waits in the application: the work on a worker, the rest
// on the UI thread (also when the screen that started it is gone, so the
// coordinator always clears its busy flag).
UpdateExecutor uiUpdateExecutor();

struct UpdateConnection {
  const AccountService* account = nullptr;
  const ProtectedStringStore* store = nullptr;
  // The screen is still shown; read from workers too.
  std::function<bool()> shown;
};

// The home screen's connection of the update coordinator: the build's
// update configuration, the signed-in online session, the saved connection to
// the same server, and the update transport of its sync service. None when
// any of them is missing; nothing is reported.
std::shared_ptr<ApplicationUpdateCoordinator> connectApplicationUpdates(const UpdateConnection& connection);

}  // namespace hvl
