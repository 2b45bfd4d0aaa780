/*
 * Gives failures a type name, a message and the call stack of the place they were made, and turns
 * any caught exception into text. Failure records raw frame addresses on construction, and they
 * are resolved to names only when the stack is asked for. The subclasses differ in their type
 * name, display wording and extra details. The helpers taking an exception_ptr rethrow it to find
 * its type, so they need a non-null pointer.
 */
#include "app/base/errors.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <fmt/format.h>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <typeinfo>

namespace hvl {

namespace {

// Writes one numbered line per frame, counting from 0 at the first frame passed in. If the symbols
// cannot be allocated, each line shows "?" instead.
std::string symbolize(void* const* frames, int count) {
  std::string out;
  char** symbols = backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) {
    std::string line = symbols ? symbols[i] : "?";
    // "module(mangled+0x12) [0x...]": demangle the name part when there is one.
    size_t open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    // The last test demands a non-empty name: "app(_Z3foov+0x12)" becomes "app(foo()+0x12)", while
    // "app(+0x12)" stays as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && name) line = line.substr(0, open + 1) + name + line.substr(plus);
      // The demangler allocates with malloc, hence free; after a failure the pointer is null and
      // free does nothing.
      std::free(name);
    }
    out += fmt::format("#{:<2} {}\n", i, line);
  }
  // One free is enough, because backtrace_symbols returns the array and its strings as a single
  // block.
  std::free(symbols);
  return out;
}

}  // namespace

Failure::Failure(std::string typeName, std::string message)
    : _typeName(std::move(typeName)), _message(std::move(message)) {
  // The array's element count caps the depth; deeper frames are not recorded.
  _frameCount = backtrace(_frames, int(sizeof _frames / sizeof _frames[0]));
}

std::string Failure::stack() const {
  // Frame 0 is this constructor; start at the code that failed.
  return _frameCount > 1 ? symbolize(_frames + 1, _frameCount - 1) : std::string();
}

std::string currentStack() {
  void* frames[48];
  int count = backtrace(frames, 48);
  // Skips frame 0, which is this function itself.
  return count > 1 ? symbolize(frames + 1, count - 1) : std::string();
}

std::string failureStack(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure& failure) {
    return failure.stack();
  } catch (...) {
    // Other exceptions carry no frames, so the stack given is that of this call, not of the throw.
    return currentStack();
  }
}

std::string Failure::display() const { return _typeName + ": " + _message; }

// The type name and the display prefix are separate: StateError("x") has the type name
// "StateError" but displays as "Bad state: x".
StateError::StateError(std::string message) : Failure("StateError", std::move(message)) {}
std::string StateError::display() const { return "Bad state: " + message(); }

FormatError::FormatError(std::string message) : Failure("FormatException", std::move(message)) {}
std::string FormatError::display() const { return "FormatException: " + message(); }

ArgumentError::ArgumentError(std::string message) : Failure("ArgumentError", std::move(message)) {}
std::string ArgumentError::display() const { return "Invalid argument(s): " + message(); }

RangeError::RangeError(std::string message) : Failure("RangeError", std::move(message)) {}
std::string RangeError::display() const { return "RangeError: " + message(); }

HttpException::HttpException(std::string message, std::string uri)
    : Failure("HttpException", std::move(message)), _uri(std::move(uri)) {}
std::string HttpException::display() const {
  if (_uri.empty()) return "HttpException: " + message();
  return "HttpException: " + message() + ", uri = " + _uri;
}

TimeoutError::TimeoutError(std::string message, int64_t durationMicros)
    : Failure("TimeoutException", std::move(message)), _duration(durationMicros) {}
std::string TimeoutError::display() const {
  // A negative duration is shown as zero. For 90500000 microseconds the parts are 0 hours, 1
  // minute, 30 seconds and 500000 microseconds, printed as "0:01:30.500000".
  int64_t us = _duration < 0 ? 0 : _duration;
  int64_t h = us / 3600000000LL;
  int64_t m = us / 60000000LL % 60;
  int64_t s = us / 1000000LL % 60;
  int64_t f = us % 1000000LL;
  return fmt::format("TimeoutException after {}:{:02}:{:02}.{:06}: {}", h, m, s, f, message());
}

FileSystemError::FileSystemError(std::string message, std::string path, int osError)
    : Failure("FileSystemException", std::move(message)), _path(std::move(path)), _osError(osError) {}
std::string FileSystemError::display() const {
  std::string text = "FileSystemException: " + message();
  if (!_path.empty()) text += ", path = '" + _path + "'";
  // Zero means there is no system error to report; otherwise both the system's text and the number
  // are appended.
  if (_osError != 0) text += fmt::format(" (OS Error: {}, errno = {})", std::strerror(_osError), _osError);
  return text;
}

void need(bool condition, const std::string& message) {
  if (!condition) throw StateError(message);
}

void needFormat(bool condition, const std::string& message) {
  if (!condition) throw FormatError(message);
}

// The specific standard types must be caught before std::exception, their base class, or their own
// wording would never be reached.
std::string describeFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure& failure) {
    return failure.display();
  } catch (const std::bad_alloc&) {
    return "Out of memory";
  } catch (const std::system_error& e) {
    return std::string("SystemError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("Error: ") + e.what();
  } catch (...) {
    return "Unknown failure";
  }
}

std::string failureTypeName(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure& failure) {
    return failure.typeName();
  } catch (const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    // typeid on the reference yields the thrown object's actual class. If demangling fails the raw
    // name is used, and the text is copied before the buffer is freed.
    std::string text = status == 0 && name ? name : typeid(e).name();
    std::free(name);
    return text;
  } catch (...) {
    return "UnknownFailure";
  }
}

// Returns the bare what() text, without the prefix that describeFailure puts before it.
std::string failureMessage(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure";
  }
}

}  // namespace hvl
