#include "base/error.h"

#include <optional>

namespace base {

struct Error::Data {
    std::string message;
    std::optional<Error> cause;
    bool hasCode = false;
    std::int64_t code = 0;
    bool isPath = false;
    std::string op;
    std::string path;
};

Error::Error(std::string message) : data_(std::make_shared<Data>(Data{.message = std::move(message)})) {}

Error Error::wrap(std::string message, const Error& cause) {
    return Error(std::make_shared<Data>(Data{.message = std::move(message), .cause = cause}));
}

Error Error::system(std::int64_t code, std::string systemMessage) {
    return Error(
        std::make_shared<Data>(Data{.message = std::move(systemMessage), .hasCode = true, .code = code}));
}

Error Error::path(std::string op, std::string path, std::int64_t code, std::string systemMessage) {
    Error inner = system(code, systemMessage);
    std::string text = op + " " + path + ": " + systemMessage;
    return Error(std::make_shared<Data>(Data{.message = std::move(text),
                                             .cause = std::move(inner),
                                             .hasCode = true,
                                             .code = code,
                                             .isPath = true,
                                             .op = std::move(op),
                                             .path = std::move(path)}));
}

const std::string& Error::message() const { return data_->message; }
const Error* Error::cause() const { return data_->cause ? &*data_->cause : nullptr; }
bool Error::hasCode() const { return data_->hasCode; }
std::int64_t Error::code() const { return data_->code; }
bool Error::isPathError() const { return data_->isPath; }
const std::string& Error::op() const { return data_->op; }
const std::string& Error::path() const { return data_->path; }

bool is(const Error& error, const Error& sentinel) {
    for (const Error* e = &error; e != nullptr; e = e->cause()) {
        if (e->sameAs(sentinel)) return true;
    }
    return false;
}

bool isNotFound(const Error& error) {
    if (!error.hasCode()) return false;
#ifdef _WIN32
    // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_BAD_NETPATH
    return error.code() == 2 || error.code() == 3 || error.code() == 53;
#else
    return error.code() == 2;  // ENOENT
#endif
}

}  // namespace base
