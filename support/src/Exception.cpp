/*
 * Carries an error's text, detail and codes, and throws itself when a check fails. Check and
 * Assert record what failed, then go through Throw, which stores the text and calls Raise. Each
 * derived class overrides Raise to throw its own type, so handlers can catch by kind even though
 * the checking code is written once in the base class.
 */
#include "support/Exception.hpp"

namespace AL {

// Destructors are defined here so that each class's vtable and type
// information live in one object file.
Exception::~Exception() = default;
HttpException::~HttpException() = default;
BadParameterException::~BadParameterException() = default;
UnAuthorizedException::~UnAuthorizedException() = default;
NetworkException::~NetworkException() = default;

const char* Exception::what() const noexcept { return message_.c_str(); }

// Does nothing here; SetMessage calls it once the new text is stored.
void Exception::Complete() {}

// Throws a copy, so the object that ran the check may go out of scope. A derived class without its
// own override would be thrown as a plain Exception.
void Exception::Raise() const { throw Exception(*this); }

Exception& Exception::SetCode(int32_t code) {
    code_ = code;
    return *this;
}

Exception& Exception::SetSecondaryCode(int32_t value) {
    secondaryCode_ = value;
    return *this;
}

Exception& Exception::SetSuccessCode(int32_t value) {
    successCode_ = value;
    return *this;
}

Exception& Exception::SetMessage(const std::string& text) {
    message_ = text;
    Complete();
    return *this;
}

Exception& Exception::SetDetail(const std::string& text) {
    detail_ = text;
    return *this;
}

// A success leaves the code and the failure flag untouched, so an earlier failure stays recorded.
bool Exception::SetResult(int32_t code) {
    if (code == successCode_) return true;
    checkFailed_ = true;
    code_ = code;
    return false;
}

// With a success code of 0, Check(0, text) returns and Check(5, text) throws with code 5.
void Exception::Check(int32_t code, const std::string& text) {
    if (!SetResult(code)) Throw(text);
}

void Exception::Throw(const std::string& text) {
    SetMessage(text);
    Raise();
    // Only reached when an overriding Raise returns, which it must not; still
    // never return to the caller.
    throw Exception(*this);
}

void Exception::Assert(bool condition, const std::string& text) {
    if (condition) return;
    assertionFailed_ = true;
    Throw(text);
}

// The code is stored before Throw because Raise copies the object as it stands.
void Exception::Assert(bool condition, int32_t code, const std::string& text) {
    if (condition) return;
    assertionFailed_ = true;
    code_ = code;
    Throw(text);
}

void HttpException::Raise() const { throw HttpException(*this); }

void BadParameterException::Raise() const { throw BadParameterException(*this); }

void UnAuthorizedException::Raise() const { throw UnAuthorizedException(*this); }

void NetworkException::Raise() const { throw NetworkException(*this); }

}  // namespace AL
