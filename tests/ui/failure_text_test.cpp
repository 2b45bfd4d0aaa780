/*
 * Checks how a failure becomes a sentence for the user. withoutTypeNames takes exception type
 * names out of a finished text, userMessage gives the bare sentence for an exception_ptr, and
 * failureText gives that sentence while the full text with the type name goes to Qt's debug
 * output. The first two are driven by tables of inputs and expected texts, the last by a message
 * handler that is swapped in for one call.
 */
#include "app/ui/failure_text.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include <stdexcept>
#include <string>

#include "app/base/errors.h"

namespace hvl::test {
namespace {

TEST(FailureText, TextsBuiltBelowTheScreensLoseTheirTypeNames) {
  struct Case {
    const char* text;
    // A type name goes when it opens the text or follows a colon or an opening bracket, and
    // several in a row all go: "Bad state: FormatException: Journal digest differs." keeps only
    // its last part. The timeout's duration goes with its name. Phrases such as "Disposable import
    // error:" are part of the sentence and stay, and so does "ParseError:" after an ordinary word.
    const char* shown;
  } cases[] = {
      {"Unable to save: Bad state: This name already exists.", "Unable to save: This name already exists."},
      {"Disposable import error: FormatException: ZIP extraction rejected: exit code 3",
       "Disposable import error: ZIP extraction rejected: exit code 3"},
      {"Recovery could not finish: Bad state: Committed manifest evidence differs. Preserve the workspace.",
       "Recovery could not finish: Committed manifest evidence differs. Preserve the workspace."},
      {"The pending publication does not match this library: FormatException: Pending publication identity differs",
       "The pending publication does not match this library: Pending publication identity differs"},
      // One failure's text inside another's.
      {"Untrusted or corrupted recovery journal: Bad state: FormatException: Journal digest differs.",
       "Untrusted or corrupted recovery journal: Journal digest differs."},
      {"Photograph collection failed: HttpException: Redirect rejected, uri = https://a.test/p. Add photos manually.",
       "Photograph collection failed: Redirect rejected, uri = https://a.test/p. Add photos manually."},
      {"TimeoutException after 0:00:30.000000: Transport deadline expired", "Transport deadline expired"},
      {"Sign-in failed (AccountHttpException: Invalid credentials)", "Sign-in failed (Invalid credentials)"},
      {"Cannot read settings\nDetails: FileSystemException: Cannot open file, path = '/w/a.json'",
       "Cannot read settings\nDetails: Cannot open file, path = '/w/a.json'"},
      {"Photo search error: Error: stoi", "Photo search error: stoi"},
      {"Invalid argument(s): Empty name", "Empty name"},
      // Texts without a type name, and type-like words inside a sentence, stay.
      {"Installation status: rejected", "Installation status: rejected"},
      {"ZIP extraction rejected: ZIP entry truncated.", "ZIP extraction rejected: ZIP entry truncated."},
      {"The old ParseError: field is gone.", "The old ParseError: field is gone."},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::withoutTypeNames(c.text), c.shown) << c.text;
}

TEST(FailureText, AFailureShowsItsOwnSentence) {
  struct Case {
    std::exception_ptr error;
    const char* shown;
  } cases[] = {
      {std::make_exception_ptr(StateError("This name already exists.")), "This name already exists."},
      {std::make_exception_ptr(FormatError("ZIP extraction rejected: ZIP entry truncated.")),
       "ZIP extraction rejected: ZIP entry truncated."},
      {std::make_exception_ptr(StateError("Untrusted or corrupted recovery journal: Bad state: Journal missing.")),
       "Untrusted or corrupted recovery journal: Journal missing."},
      {std::make_exception_ptr(std::runtime_error("FormatException: Unexpected character")), "Unexpected character"},
      {std::make_exception_ptr(HttpException("Connection refused", "https://nas.test/")), "Connection refused"},
      {std::make_exception_ptr(42), "Unknown failure"},
  };
  // The type's own prefix must not show, nor one nested in the message, nor one that is merely
  // text in a runtime_error. The address given to HttpException is left out too. The thrown 42 is
  // no std::exception and has no message, hence "Unknown failure".
  for (const Case& c : cases) EXPECT_EQ(ui::userMessage(c.error), c.shown) << c.shown;
}

// At namespace scope because qInstallMessageHandler takes a plain function pointer, and a lambda
// with captures cannot become one.
std::string debugged;

TEST(FailureText, TheDebugOutputKeepsTheTypeName) {
  debugged.clear();
  QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& line) { debugged += line.toStdString() + "\n"; });
  const QString shown = ui::failureText(std::make_exception_ptr(StateError("This name already exists.")));
  // Put back before the checks, so that Qt's later output goes to the usual handler and no longer
  // into `debugged`.
  qInstallMessageHandler(previous);
  EXPECT_EQ(shown.toStdString(), "This name already exists.");
  // The same failure has two texts: short on the screen, and with its type in the debug output.
  EXPECT_NE(debugged.find("Bad state: This name already exists."), std::string::npos) << debugged;
}

}  // namespace
}  // namespace hvl::test
