/*
 * Builds the log line for an exception that reached the top of a thread or loop. The dynamic type
 * is demangled, cleared of library versioning namespaces, and split into namespace and class
 * before LogText writes it.
 */
#include "service/exception_hook.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "common/log.h"

namespace quarvel {
namespace {

std::string Demangle(const char* name) {
    int status = 0;
    // The demangler returns a malloc'd buffer, freed here; on failure the mangled name itself is
    // used.
    std::unique_ptr<char, decltype(&std::free)> out(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Drops the library's versioning namespaces ("std::__cxx11::") that say nothing to a reader.
std::string WithoutInlineNamespaces(std::string name) {
    for (std::string_view ns : {"__cxx11::", "__1::"}) {
        for (size_t p; (p = name.find(ns)) != std::string::npos;) name.erase(p, ns.size());
    }
    return name;
}

}  // namespace

std::string CapturedExceptionText(std::string_view typeName, std::string_view message) {
    // The last "::" outside template arguments separates namespace and class.
    size_t split = std::string_view::npos;
    int depth = 0;
    for (size_t i = 0; i + 1 < typeName.size(); ++i) {
        char c = typeName[i];
        if (c == '<') ++depth;
        if (c == '>') --depth;
        // Example: "quarvel::TBox<std::a>" splits at index 7, giving module "quarvel" and class
        // "TBox<std::a>"; the "::" inside the angle brackets is skipped.
        if (depth == 0 && c == ':' && typeName[i + 1] == ':') split = i;
    }
    std::string module =
        split == std::string_view::npos ? "quarvelsvc" : std::string(typeName.substr(0, split));
    std::string cls = split == std::string_view::npos ? std::string(typeName)
                                                      : std::string(typeName.substr(split + 2));
    return "Exception captured in " + module + " [" + cls + "]: " + std::string(message);
}

void LogCapturedException(const std::exception& e) {
    LogText(CapturedExceptionText(WithoutInlineNamespaces(Demangle(typeid(e).name())), e.what()));
}

}  // namespace quarvel
