#include "app/ui/failure_text.h"

#include <QDebug>

#include <new>
#include <regex>

#include "app/base/errors.h"
#include "app/ui/qt_text.h"

namespace hvl::ui {

namespace {

// The heads describeFailure puts before a message: the fixed ones and any
// typed failure's "SomethingException: ", "SomethingError: ",
// "SomethingFailure: ".
const std::regex& typeHead() {
  static const std::regex head(
      R"(Bad state: |Invalid argument\(s\): |TimeoutException after \d+:\d\d:\d\d\.\d{6}: |Error: |)"
      R"([A-Z][A-Za-z]*(?:Exception|Error|Failure): )");
  return head;
}

// A head counts only where a message can begin: at the start, or after the
// separator a caller put between its own words and a failure's text.
bool messageCanBegin(const std::string& text, size_t at) {
  if (at == 0) return true;
  const char before = text[at - 1];
  if (before == '\n' || before == '(') return true;
  return at >= 2 && before == ' ' && (text[at - 2] == ':' || text[at - 2] == ';');
}

}  // namespace

std::string withoutTypeNames(std::string_view source) {
  std::string text(source);
  for (size_t at = 0; at < text.size(); ++at) {
    if (!messageCanBegin(text, at)) continue;
    std::smatch match;
    // A head may follow another ("Bad state: FormatException: ..."): look again at the same place.
    while (std::regex_search(text.cbegin() + std::ptrdiff_t(at), text.cend(), match, typeHead(),
                             std::regex_constants::match_continuous))
      text.erase(at, size_t(match.length(0)));
  }
  return text;
}

std::string userMessage(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure& failure) {
    return withoutTypeNames(failure.message());
  } catch (const std::bad_alloc&) {
    return "Out of memory";
  } catch (const std::exception& e) {
    return withoutTypeNames(e.what());
  } catch (...) {
    return "Unknown failure";
  }
}

QString failureText(std::exception_ptr error) {
  qDebug().noquote() << "failure:" << qs(describeFailure(error));
  return qs(userMessage(error));
}

}  // namespace hvl::ui
