#include "app/ui/failure_text.h"

#include <QDebug>

#include <new>

#include "app/base/errors.h"
#include "app/ui/qt_text.h"

namespace hvl::ui {

std::string userMessage(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure& failure) {
    return failure.message();
  } catch (const std::bad_alloc&) {
    return "Out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure";
  }
}

QString failureText(std::exception_ptr error) {
  qDebug().noquote() << "failure:" << qs(describeFailure(error));
  return qs(userMessage(error));
}

}  // namespace hvl::ui
