#pragma once
// Errors are values. An Error has a message and may wrap a cause; a sentinel
// is an Error whose identity (not its text) is what callers compare against,
// through any depth of wrapping.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace mivra::base {

class Error {
public:
    // A plain error with the given text.
    explicit Error(std::string message);

    // A distinct error identity; two sentinels with equal text are still different.
    static Error sentinel(std::string message);

    // An error whose full text is `message` and which wraps `cause`, so that
    // is(result, x) holds for every x that is(cause, x) holds for.
    static Error wrapping(std::string message, Error cause);

    // The common wrapping form: text is prefix + cause's text.
    static Error wrap(std::string_view prefix, Error cause);

    const std::string& message() const;
    // The wrapped cause, or nullptr.
    const Error* cause() const;

    // True when this error or anything it wraps is `target` (by identity).
    bool is(const Error& target) const;

private:
    struct Node;
    explicit Error(std::shared_ptr<const Node> node);
    std::shared_ptr<const Node> node_;
};

inline bool is(const Error& err, const Error& target) {
    return err.is(target);
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error err) {
    return std::unexpected(std::move(err));
}

}  // namespace mivra::base
