#pragma once
// The error model: errors are small values with a message, an optional cause and, for
// errors of the operating system, the native code (and the operation and path of a path error).
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// What a system error means to the engine, as the back end that made it classified it: base
// knows no operating system's numbers.
enum class ErrorKind {
    other,
    notFound,  // no such file, folder or network path
};

class Error {
public:
    // A new error with a fixed text and no cause.
    explicit Error(std::string message);

    // The "%w" form: the text reads "<context>: <the cause's text>" and `cause` stays attached,
    // so that the text can never disagree with the cause.
    static Error withContext(std::string_view context, const Error& cause);

    // A text of its own that keeps `cause` attached without quoting it: a sentinel for `is`
    // under a more precise text. Where the text ends in the cause's, use withContext.
    static Error wrap(std::string message, const Error& cause);

    // An error of the operating system: its native code (GetLastError, including WinHTTP's
    // 12xxx codes, or errno), the system's own message text, and what the back end that made it
    // found it to mean.
    static Error system(std::int64_t code, std::string systemMessage, ErrorKind kind = ErrorKind::other);

    // A path error around a system error: the text reads "<op> <path>: <system message>" and
    // the system error is its cause; both carry `kind`.
    static Error path(std::string op, std::string path, std::int64_t code, std::string systemMessage,
                      ErrorKind kind = ErrorKind::other);

    const std::string& message() const;
    // The attached cause, or null.
    const Error* cause() const;
    // The native code of a system or path error.
    bool hasCode() const;
    std::int64_t code() const;
    // The kind of a system or path error; other for every other error, a wrapped one included.
    ErrorKind kind() const;
    // Operation and path of a path error; empty otherwise.
    bool isPathError() const;
    const std::string& op() const;
    const std::string& path() const;

    // Identity: true only for copies of one and the same error value.
    bool sameAs(const Error& other) const { return data_ == other.data_; }

private:
    struct Data;
    explicit Error(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
    std::shared_ptr<const Data> data_;
};

// True when `error` or any error in its chain of causes is `sentinel` itself (by identity).
bool is(const Error& error, const Error& sentinel);

// True for the platform's "does not exist" failures (as the back ends classify them: Windows 2, 3
// and 53, POSIX ENOENT), on a system error or through a path error to its system error, never
// through an error wrapped with a message.
bool isNotFound(const Error& error);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace base
