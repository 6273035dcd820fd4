/*
 * An Error is a handle on an immutable, shared Node, and the node's address is its identity.
 * Copies therefore stay equal, and wrapping links a new node to its cause.
 */
#include "base/error.hpp"

namespace mivra::base {

struct Error::Node {
    std::string message;
    std::shared_ptr<const Error> cause;
};

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

Error Error::sentinel(std::string message) {
    return Error(std::move(message));
}

Error Error::wrapping(std::string message, Error cause) {
    return Error(std::make_shared<const Node>(
        Node{std::move(message), std::make_shared<const Error>(std::move(cause))}));
}

Error Error::wrap(std::string_view prefix, Error cause) {
    std::string text(prefix);
    // The text is copied before `cause` is moved from: "read: " around "timeout" gives "read:
    // timeout".
    text += cause.message();
    return wrapping(std::move(text), std::move(cause));
}

const std::string& Error::message() const {
    return node_->message;
}

const Error* Error::cause() const {
    return node_->cause.get();
}

bool Error::is(const Error& target) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        // Compares addresses, never text, starting with this error itself.
        if (e->node_ == target.node_) return true;
    }
    return false;
}

}  // namespace mivra::base
