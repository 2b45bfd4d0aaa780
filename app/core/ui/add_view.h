#pragma once

#include <QWidget>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

class QVBoxLayout;

namespace hvl {

// The home screen fields the add view shows; read afresh at every redraw.
struct AddViewState {
  bool researchRunning = false;
  bool researchDraftReady = false;
  int researchPercent = 0;
  std::string researchMessage;
  std::optional<std::string> researchFailure;
  size_t entryCount = 0;  // entries in the home screen's list
};

// What the add view's cards do; each is optional (a card whose action is
// missing does nothing). They run from the event loop just after the click.
struct AddViewActions {
  std::function<void()> manualEntry;     // the editor for a new entry
  std::function<void()> research;        // start AI research
  std::function<void()> reviewDraft;     // review the researched draft
  std::function<void()> dismissFailure;  // hide the shown research failure
};

// The Library tab's "Add / Research" view: manual entry, the start of AI
// research and the state of a research job. It has no state of its own: the
// home screen calls rebuild() whenever it redraws.
class AddView : public QWidget {
  Q_OBJECT

 public:
  AddView(std::function<AddViewState()> state, AddViewActions actions, QWidget* parent = nullptr);

  void rebuild();

 private:
  void later(const std::function<void()>& action);

  std::function<AddViewState()> _state;
  AddViewActions _actions;
  QVBoxLayout* _column = nullptr;
};

}  // namespace hvl
