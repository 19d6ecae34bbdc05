#pragma once
// The service's exception hook: an exception that escapes to the top of a thread or of the event
// loop is logged and the service goes on.

#include <exception>
#include <string>
#include <string_view>

namespace quarvel {

// "Exception captured in <module> [<class>]: <message>" for a demangled type name; the module
// is the namespace that declares the class ("quarvelsvc" for a class outside any namespace).
std::string CapturedExceptionText(std::string_view typeName, std::string_view message);
void LogCapturedException(const std::exception& e);

}  // namespace quarvel
