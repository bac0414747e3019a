// libcurl opened at run time: a library that is missing, or lacks one of the
// functions, is refused with a reason naming it, and the REST client turns
// that into its transport failure.

#include "CurlLibrary.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/Exception.hpp"

namespace {

using AL::RestClient::detail::CurlLibrary;
using AL::RestClient::detail::kCurlSoname;
using AL::RestClient::detail::OpenCurlLibrary;
using AL::RestClient::detail::RequireUsable;

TEST(CurlLibraryTest, TheInstalledLibraryResolvesEveryFunction) {
    const CurlLibrary curl = OpenCurlLibrary(kCurlSoname);
    ASSERT_TRUE(curl.Usable()) << curl.failure;
    for (const void* function :
         {reinterpret_cast<const void*>(curl.globalInit), reinterpret_cast<const void*>(curl.globalCleanup),
          reinterpret_cast<const void*>(curl.easyInit), reinterpret_cast<const void*>(curl.easyCleanup),
          reinterpret_cast<const void*>(curl.easySetopt), reinterpret_cast<const void*>(curl.easyPerform),
          reinterpret_cast<const void*>(curl.easyGetinfo), reinterpret_cast<const void*>(curl.easyStrerror),
          reinterpret_cast<const void*>(curl.slistAppend), reinterpret_cast<const void*>(curl.slistFreeAll)}) {
        EXPECT_NE(function, nullptr);
    }
    EXPECT_STREQ(curl.easyStrerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
    EXPECT_NO_THROW(RequireUsable(curl));
}

TEST(CurlLibraryTest, AMissingOrForeignLibraryIsRefusedAsATransportFailureWithItsReason) {
    struct Case {
        const char* name;
        const char* reason;  // part of the message
    };
    // libm.so.6 loads but is not libcurl: the first function it lacks is named.
    for (const Case& c : {Case{"libcurl-absent.so.4", "cannot be loaded"},
                          Case{"libm.so.6", "cannot be used: it has no curl_global_init"}}) {
        const CurlLibrary curl = OpenCurlLibrary(c.name);
        EXPECT_FALSE(curl.Usable()) << c.name;
        EXPECT_EQ(curl.globalInit, nullptr) << c.name;
        EXPECT_EQ(curl.slistFreeAll, nullptr) << c.name;
        try {
            RequireUsable(curl);
            ADD_FAILURE() << c.name << " was taken";
        } catch (const AL::NetworkException& e) {
            EXPECT_EQ(e.GetCode(), CURLE_FAILED_INIT);
            const std::string message = e.GetMessage();
            EXPECT_NE(message.find(c.name), std::string::npos) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
    }
}

}  // namespace
