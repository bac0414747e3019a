#pragma once

// The support library's exception family.
//
// Two ways of use:
//  - Throw once: default-construct the wanted class, set a code where there is
//    one, then call Throw(text). The thrown object is a copy typed as the
//    object's own class (Raise is virtual), so a handler for that class, or for
//    any base of it, catches it.
//  - Checker: keep one object beside a C library handle, tell it once which
//    return value means success (SetSuccessCode), and call Check(result, text)
//    after every library call. A failing check leaves the failing code, the
//    check-failed flag and the message on the checker and throws a copy that
//    carries the same values.
//
// Every class of the family has the same fields (the subclasses declare none),
// so a copy made by the base copy constructor is a complete object of any
// subclass. Handlers must be ordered most derived first: BadParameterException
// and UnAuthorizedException are also HttpExceptions, and every class is an
// Exception and a std::exception.

#include <cstdint>
#include <exception>
#include <string>

namespace AL {

class Exception : public std::exception {
public:
    Exception() = default;
    Exception(const Exception& other) = default;
    Exception& operator=(const Exception& other) = default;
    ~Exception() override;

    // The message characters; valid while the object lives and its message
    // is not changed.
    const char* what() const noexcept override;

    // Called by SetMessage after a new message has been stored; a subclass may
    // extend the message here (the transport checker appends the library's
    // error text). Does nothing in this class.
    virtual void Complete();

    // Throws a copy of this object typed as the class that the object's
    // callers catch (its own class here). Never returns.
    [[noreturn]] virtual void Raise() const;

    Exception& SetCode(int32_t code);
    int32_t GetCode() const { return code_; }

    Exception& SetSecondaryCode(int32_t value);
    int32_t GetSecondaryCode() const { return secondaryCode_; }

    // The return value that SetResult and Check accept as success.
    Exception& SetSuccessCode(int32_t value);

    // Replaces the message with the text, then calls Complete.
    Exception& SetMessage(const std::string& text);
    const std::string& GetMessage() const { return message_; }

    Exception& SetDetail(const std::string& text);

    bool HasAssertionFailed() const { return assertionFailed_; }
    bool HasCheckFailed() const { return checkFailed_; }

    // True when the code equals the success value (nothing changes then).
    // Otherwise sets the check-failed flag, stores the code and returns false.
    // The flag and code stay set: a later success does not clear them.
    bool SetResult(int32_t code);

    // SetResult with the code; when that fails, Throw with the text.
    void Check(int32_t code, const std::string& text);

    // SetMessage with the text, then Raise. Never returns.
    [[noreturn]] void Throw(const std::string& text);

    // When the condition is false: sets the assertion-failed flag (and, in the
    // second form, stores the code), then Throw with the text.
    void Assert(bool condition, const std::string& text);
    void Assert(bool condition, int32_t code, const std::string& text);

protected:
    // Open to subclasses so that a Complete override can extend the message
    // in place (SetMessage would call Complete again).
    int32_t secondaryCode_ = 0;
    int32_t code_ = 0;
    int32_t successCode_ = 0;
    std::string message_;
    std::string detail_;
    bool assertionFailed_ = false;
    bool checkFailed_ = false;
};

// An HTTP status other than 200; the code is the status.
class HttpException : public Exception {
public:
    HttpException() = default;
    ~HttpException() override;
    [[noreturn]] void Raise() const override;
};

// HTTP status 400, or bad arguments given to the REST client.
class BadParameterException : public HttpException {
public:
    BadParameterException() = default;
    ~BadParameterException() override;
    [[noreturn]] void Raise() const override;
};

// HTTP status 401.
class UnAuthorizedException : public HttpException {
public:
    UnAuthorizedException() = default;
    ~UnAuthorizedException() override;
    [[noreturn]] void Raise() const override;
};

// The transport could not complete a request.
class NetworkException : public Exception {
public:
    NetworkException() = default;
    ~NetworkException() override;
    [[noreturn]] void Raise() const override;
};

}  // namespace AL
