#pragma once
// The stages' error: a Polish message for the user and its kind.

#include <stdexcept>
#include <string>

namespace revanto {

// Kind 0 is an error, reported with the support lines; kind 3 is an outcome that is not a fault
// (no update applies), reported without them.
enum class TKUEType : int { kueError = 0, kueNoUpdate = 3 };

class EKvException : public std::runtime_error {
public:
    explicit EKvException(const std::string& message) : std::runtime_error(message), Kind(TKUEType::kueError) {}
    EKvException(TKUEType kind, const std::string& message) : std::runtime_error(message), Kind(kind) {}

    TKUEType Kind;
};

}  // namespace revanto
