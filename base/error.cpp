/*
 * Builds error records and reads them back. Each factory fills one Data and hands it to a shared
 * pointer to const, so copies of an Error share one unchanging record. A cause is itself an Error
 * inside the record, which forms the chain that `is` walks.
 */
#include "base/error.h"

#include <optional>

namespace base {

struct Error::Data {
    std::string message;
    std::optional<Error> cause;
    bool hasCode = false;
    std::int64_t code = 0;
    ErrorKind kind = ErrorKind::other;
    bool isPath = false;
    std::string op;
    std::string path;
};

Error::Error(std::string message) : data_(std::make_shared<Data>(Data{.message = std::move(message)})) {}

Error Error::withContext(std::string_view context, const Error& cause) {
    std::string text(context);
    text.append(": ").append(cause.message());
    return wrap(std::move(text), cause);
}

// The cause's code and kind are not carried up: the new record has hasCode false and kind other,
// so a caller that wants them must follow cause().
Error Error::wrap(std::string message, const Error& cause) {
    return Error(std::make_shared<Data>(Data{.message = std::move(message), .cause = cause}));
}

Error Error::system(std::int64_t code, std::string systemMessage, ErrorKind kind) {
    return Error(std::make_shared<Data>(
        Data{.message = std::move(systemMessage), .hasCode = true, .code = code, .kind = kind}));
}

Error Error::path(std::string op, std::string path, std::int64_t code, std::string systemMessage,
                  ErrorKind kind) {
    // Code and message are copied here, not moved, because both are used again below: "open",
    // "a.txt" and "denied" give "open a.txt: denied".
    Error inner = system(code, systemMessage, kind);
    std::string text = op + " " + path + ": " + systemMessage;
    return Error(std::make_shared<Data>(Data{.message = std::move(text),
                                             .cause = std::move(inner),
                                             .hasCode = true,
                                             .code = code,
                                             .kind = kind,
                                             .isPath = true,
                                             .op = std::move(op),
                                             .path = std::move(path)}));
}

const std::string& Error::message() const { return data_->message; }
// The pointer leads into the shared record, so it is valid only while some Error still holds that
// record.
const Error* Error::cause() const { return data_->cause ? &*data_->cause : nullptr; }
bool Error::hasCode() const { return data_->hasCode; }
std::int64_t Error::code() const { return data_->code; }
ErrorKind Error::kind() const { return data_->kind; }
bool Error::isPathError() const { return data_->isPath; }
const std::string& Error::op() const { return data_->op; }
const std::string& Error::path() const { return data_->path; }

bool is(const Error& error, const Error& sentinel) {
    for (const Error* e = &error; e != nullptr; e = e->cause()) {
        if (e->sameAs(sentinel)) return true;
    }
    return false;
}

// A path error carries its system error's kind itself; a wrap carries none.
bool isNotFound(const Error& error) { return error.kind() == ErrorKind::notFound; }

}  // namespace base
