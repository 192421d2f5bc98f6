#pragma once
// The platform's exception classes: what the runtime raises for bad
// conversions, list misuse, missing resources and stream failures.
#include <stdexcept>
#include <string>

namespace jxo::plat {

class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text that is no number (hexadecimal pair, integer, port) or no valid
// encoding (Base64).
class ConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A list operation refused (duplicates, index out of range).
class ListError : public Exception {
 public:
  using Exception::Exception;
};

class ResourceNotFound : public Exception {
 public:
  using Exception::Exception;
};

class StreamError : public Exception {
 public:
  using Exception::Exception;
};

// Where an exception goes when no owner takes it (threads never let one escape).
void DefaultLog(const std::string& text);

}  // namespace jxo::plat
