#pragma once

#include <QString>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace Tarnfetch::Core {

// Base of every failure the program raises. The message is meant for the
// user and has already passed through the text table where it needs to.
class Error : public std::exception {
public:
    explicit Error(QString message) : m_message(std::move(message)), m_utf8(m_message.toStdString()) {}
    const QString& Message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_message;
    std::string m_utf8;
};

// Input that cannot be parsed (extension lists, link ranges).
class FormatError : public Error { using Error::Error; };

// A caller passed a value the operation cannot take.
class ArgumentError : public Error { using Error::Error; };

// The operation cannot run in the object's present state.
class InvalidOperationError : public Error { using Error::Error; };

// Malformed JSON, or a value of the wrong kind for its field.
class JsonError : public Error { using Error::Error; };

// A file-system or child-process failure. Code is the errno value when
// the failure came from the system, else 0.
class IoError : public Error {
public:
    explicit IoError(QString message, int code = 0) : Error(std::move(message)), m_code(code) {}
    int Code() const noexcept { return m_code; }

private:
    int m_code;
};

// The operation was cancelled by its caller's own token.
class OperationCanceled : public Error {
public:
    OperationCanceled() : Error(QStringLiteral("The operation was canceled.")) {}
    using Error::Error;
};

// A wait ran out: a connect, a read without data, a bounded wait.
class TimeoutError : public Error {
public:
    explicit TimeoutError(QString message, std::exception_ptr inner = nullptr)
        : Error(std::move(message)), m_inner(std::move(inner)) {}
    const std::exception_ptr& Inner() const noexcept { return m_inner; }

private:
    std::exception_ptr m_inner;
};

// An HTTP request failed: with a status when the server answered, and with
// the failure underneath when the request never got an answer.
class HttpRequestError : public Error {
public:
    HttpRequestError(QString message, std::optional<int> status = std::nullopt,
                     std::exception_ptr inner = nullptr)
        : Error(std::move(message)), m_status(status), m_inner(std::move(inner)) {}
    const std::optional<int>& Status() const noexcept { return m_status; }
    const std::exception_ptr& Inner() const noexcept { return m_inner; }

private:
    std::optional<int> m_status;
    std::exception_ptr m_inner;
};

// The server answered 429; RetryAfterSeconds is its Retry-After delay when it gave one.
class HttpRateLimitException : public HttpRequestError {
public:
    HttpRateLimitException(QString message, std::optional<qint32> retryAfterSeconds = std::nullopt)
        : HttpRequestError(std::move(message), 429), RetryAfterSeconds(retryAfterSeconds) {}
    std::optional<qint32> RetryAfterSeconds;
};

} // namespace Tarnfetch::Core
