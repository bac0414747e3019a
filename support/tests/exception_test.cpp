/*
 * Tests exception objects that double as checkers: a caller fills one with codes and a message,
 * and a failed Check or Assert, or a direct Throw, raises a copy of it. CaughtAs turns the type of
 * what was thrown into a name, so types can be compared in a table. TransportChecker overrides the
 * two hooks, Complete for the message and Raise for the thrown type. Most tests look at both sides
 * of a throw, since the caught copy and the object that threw it must each hold the failure.
 */
#include "support/Exception.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Names the handler that catches the exception thrown by `thrower`, trying
// the handlers most derived first as the library's callers do.
std::string CaughtAs(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (const AL::UnAuthorizedException&) {
        return "UnAuthorized";
    } catch (const AL::BadParameterException&) {
        return "BadParameter";
    } catch (const AL::HttpException&) {
        // Has to come after its two subclasses above; placed before them it would catch their
        // exceptions too.
        return "Http";
    } catch (const AL::NetworkException&) {
        return "Network";
    } catch (const AL::Exception&) {
        return "Exception";
    } catch (const std::exception&) {
        return "std::exception";
    } catch (...) {
        return "other";
    }
    // Reached when `thrower` returns normally.
    return "nothing thrown";
}

// A checker in the manner of the transport's: extends every message with a
// text for the stored code and raises as NetworkException.
class TransportChecker : public AL::NetworkException {
public:
    // Reads the stored code, so the code must be set before the message is.
    void Complete() override { message_ += " [transport error " + std::to_string(code_) + "]"; }
    // Copies just the NetworkException part of the object, so handlers see the library's type and
    // not this class.
    [[noreturn]] void Raise() const override { throw AL::NetworkException(*this); }
};

TEST(ExceptionTest, FreshObjectIsEmpty) {
    AL::Exception e;
    EXPECT_EQ(e.GetCode(), 0);
    EXPECT_EQ(e.GetSecondaryCode(), 0);
    // The message of a fresh object is an empty string, not a null pointer.
    EXPECT_STREQ(e.what(), "");
    EXPECT_TRUE(e.GetMessage().empty());
    EXPECT_FALSE(e.HasAssertionFailed());
    EXPECT_FALSE(e.HasCheckFailed());
}

TEST(ExceptionTest, ThrowRaisesCopyTypedAsObjectsOwnClass) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        const char* caughtAs;
    };
    // The lambdas below hold references to these objects, so they must live until the loop has
    // run.
    AL::HttpException http;
    AL::BadParameterException badParameter;
    AL::UnAuthorizedException unAuthorized;
    AL::NetworkException network;
    AL::Exception plain;
    const std::vector<Case> cases = {
        {"plain", [&] { plain.Throw("t"); }, "Exception"},
        {"http", [&] { http.SetCode(404).Throw("t"); }, "Http"},
        {"bad parameter", [&] { badParameter.Throw("t"); }, "BadParameter"},
        {"unauthorized", [&] { unAuthorized.Throw("t"); }, "UnAuthorized"},
        {"network", [&] { network.Throw("t"); }, "Network"},
        // The type survives a call through a base reference: Raise is virtual.
        {"http through base", [&] { static_cast<AL::Exception&>(http).Throw("t"); }, "Http"},
        {"network through base", [&] { static_cast<AL::Exception&>(network).Raise(); }, "Network"},
        {"transport checker",
         [] {
             TransportChecker c;
             c.Check(6, "t");
         },
         "Network"},
    };
    for (const Case& c : cases) EXPECT_EQ(CaughtAs(c.thrower), c.caughtAs) << c.name;
}

TEST(ExceptionTest, HttpStatusReachesEveryFittingHandlerWithCodeAndText) {
    AL::HttpException e;
    try {
        e.SetCode(404).Throw("Not found here");
        // Throw is expected not to return; this line turns a silent return into a failure.
        FAIL() << "Throw returned";
    } catch (const AL::BadParameterException&) {
        FAIL() << "a plain HTTP error must not look like a bad parameter";
    } catch (const AL::Exception& caught) {
        EXPECT_EQ(caught.GetCode(), 404);
        EXPECT_STREQ(caught.what(), "Not found here");
        EXPECT_EQ(caught.GetMessage(), "Not found here");
    }
    // The thrower keeps the message as well.
    EXPECT_EQ(e.GetMessage(), "Not found here");

    // The subclasses of HttpException are also caught by its handler.
    AL::BadParameterException bad;
    EXPECT_THROW(bad.SetCode(400).Throw("x"), AL::HttpException);
    AL::UnAuthorizedException unauth;
    EXPECT_THROW(unauth.SetCode(401).Throw("x"), AL::HttpException);
    AL::NetworkException net;
    EXPECT_THROW(net.Throw("x"), std::exception);
}

TEST(ExceptionTest, ThrownCopyCarriesEveryField) {
    AL::UnAuthorizedException e;
    // The setters can be chained, and what they store must travel with the exception that Assert
    // raises later.
    e.SetSecondaryCode(-9).SetCode(401).SetDetail("detail");
    try {
        e.Assert(false, "denied");
    } catch (const AL::UnAuthorizedException& caught) {
        EXPECT_EQ(caught.GetSecondaryCode(), -9);
        EXPECT_EQ(caught.GetCode(), 401);
        EXPECT_EQ(caught.GetMessage(), "denied");
        // A failed assertion and a failed check have separate flags, and Assert sets just the
        // first.
        EXPECT_TRUE(caught.HasAssertionFailed());
        EXPECT_FALSE(caught.HasCheckFailed());
        return;
    }
    FAIL() << "nothing caught";
}

TEST(ExceptionTest, SetResultAcceptsOnlyTheSuccessValueAndRemembersAFailure) {
    AL::Exception checker;
    // Without SetSuccessCode, 0 counts as success.
    EXPECT_TRUE(checker.SetResult(0));
    EXPECT_FALSE(checker.HasCheckFailed());
    EXPECT_EQ(checker.GetCode(), 0);

    // SetResult reports a failure by its return value and does not throw; the code and the flag
    // are kept for later.
    EXPECT_FALSE(checker.SetResult(7));
    EXPECT_TRUE(checker.HasCheckFailed());
    EXPECT_EQ(checker.GetCode(), 7);

    // A later success neither resets the flag nor the code.
    EXPECT_TRUE(checker.SetResult(0));
    EXPECT_TRUE(checker.HasCheckFailed());
    EXPECT_EQ(checker.GetCode(), 7);

    // A non-zero success value: 0 is now a failure.
    AL::Exception other;
    other.SetSuccessCode(1);
    EXPECT_TRUE(other.SetResult(1));
    // The failing code is itself 0, so GetCode alone cannot tell success from failure here;
    // HasCheckFailed can.
    EXPECT_FALSE(other.SetResult(0));
    EXPECT_EQ(other.GetCode(), 0);
    EXPECT_TRUE(other.HasCheckFailed());
}

TEST(ExceptionTest, CheckerThrowsTypedCopyAndKeepsTheFailure) {
    TransportChecker checker;
    checker.SetSuccessCode(0);
    EXPECT_NO_THROW(checker.Check(0, "curl_easy_setopt"));
    // A successful Check also drops the text it was given, so the message stays empty.
    EXPECT_FALSE(checker.HasCheckFailed());
    EXPECT_TRUE(checker.GetMessage().empty());

    try {
        // The code must be stored before the text is completed: 6 then turns "curl_easy_perform"
        // into "curl_easy_perform [transport error 6]".
        checker.Check(6, "curl_easy_perform");
        FAIL() << "Check returned on a failure";
    } catch (const TransportChecker&) {
        FAIL() << "the checker's own type must not escape";
    } catch (const AL::NetworkException& caught) {
        EXPECT_EQ(caught.GetCode(), 6);
        EXPECT_TRUE(caught.HasCheckFailed());
        EXPECT_EQ(caught.GetMessage(), "curl_easy_perform [transport error 6]");
    }
    // The checker itself holds the same failure after the throw.
    EXPECT_EQ(checker.GetCode(), 6);
    EXPECT_TRUE(checker.HasCheckFailed());
    EXPECT_EQ(checker.GetMessage(), "curl_easy_perform [transport error 6]");

    // Each SetMessage replaces the text and then extends it once.
    checker.SetMessage("a");
    // The code is still 6 from the failed check, so the suffix is built from it again, and nothing
    // of "a" remains.
    checker.SetMessage("b");
    EXPECT_EQ(checker.GetMessage(), "b [transport error 6]");
}

TEST(ExceptionTest, AssertThrowsOnlyOnAFalseCondition) {
    AL::Exception e;
    EXPECT_NO_THROW(e.Assert(true, "never"));
    // With a true condition the code 3 is not stored either, as the checks below show.
    EXPECT_NO_THROW(e.Assert(true, 3, "never"));
    EXPECT_FALSE(e.HasAssertionFailed());
    EXPECT_EQ(e.GetCode(), 0);
    EXPECT_TRUE(e.GetMessage().empty());

    AL::BadParameterException two;
    // Set beforehand to show that an Assert without a code argument leaves it in place.
    two.SetCode(5);
    try {
        two.Assert(false, "no code given");
        FAIL();
    } catch (const AL::BadParameterException& caught) {
        EXPECT_EQ(caught.GetCode(), 5);  // the two-argument form keeps the code
        EXPECT_TRUE(caught.HasAssertionFailed());
        EXPECT_STREQ(caught.what(), "no code given");
    }

    AL::Exception three;
    try {
        // This form replaces the code, in the thrown copy as well as in the object itself.
        three.Assert(false, 3, "with code");
        FAIL();
    } catch (const AL::Exception& caught) {
        EXPECT_EQ(caught.GetCode(), 3);
        EXPECT_TRUE(caught.HasAssertionFailed());
        EXPECT_EQ(caught.GetMessage(), "with code");
    }
    EXPECT_EQ(three.GetCode(), 3);
    EXPECT_TRUE(three.HasAssertionFailed());
}

}  // namespace
