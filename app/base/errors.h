#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace hvl {

// Every failure of the system carries one fixed sentence. `typeName` is what
// diagnostics print; `display()` is the text a notice shows.
class Failure : public std::exception {
 public:
  Failure(std::string typeName, std::string message);
  const char* what() const noexcept override { return _message.c_str(); }
  const std::string& message() const { return _message; }
  const std::string& typeName() const { return _typeName; }
  virtual std::string display() const;
  // The call stack where the failure was made, one frame a line.
  std::string stack() const;

 private:
  std::string _typeName;
  std::string _message;
  void* _frames[48];
  int _frameCount = 0;
};

// A broken precondition: "Bad state: <message>".
class StateError : public Failure {
 public:
  explicit StateError(std::string message);
  std::string display() const override;
};

// Malformed input: "FormatException: <message>".
class FormatError : public Failure {
 public:
  explicit FormatError(std::string message);
  std::string display() const override;
};

// "Invalid argument(s): <message>".
class ArgumentError : public Failure {
 public:
  explicit ArgumentError(std::string message);
  std::string display() const override;
};

class RangeError : public Failure {
 public:
  explicit RangeError(std::string message);
  std::string display() const override;
};

// "HttpException: <message>, uri = <uri>" (the uri part only when known).
class HttpException : public Failure {
 public:
  explicit HttpException(std::string message, std::string uri = {});
  const std::string& uri() const { return _uri; }
  std::string display() const override;

 private:
  std::string _uri;
};

class TimeoutError : public Failure {
 public:
  TimeoutError(std::string message, int64_t durationMicros);
  int64_t durationMicros() const { return _duration; }
  std::string display() const override;

 private:
  int64_t _duration;
};

class FileSystemError : public Failure {
 public:
  FileSystemError(std::string message, std::string path, int osError = 0);
  const std::string& path() const { return _path; }
  int osError() const { return _osError; }
  std::string display() const override;

 private:
  std::string _path;
  int _osError;
};

// Throws StateError(message) unless the condition holds.
void need(bool condition, const std::string& message);
// Throws FormatError(message) unless the condition holds.
void needFormat(bool condition, const std::string& message);

// The user-facing text of any caught failure.
std::string describeFailure(std::exception_ptr error);
// The type name used in diagnostics ("StateError", "FormatException", ...).
std::string failureTypeName(std::exception_ptr error);
// The message alone (what() for foreign exceptions).
std::string failureMessage(std::exception_ptr error);
// The stack recorded by a Failure, else the stack of the caller.
std::string failureStack(std::exception_ptr error);
// The calling thread's stack, one frame a line.
std::string currentStack();

}  // namespace hvl
