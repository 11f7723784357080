#include "base/error.h"

#include <gtest/gtest.h>

namespace {

using base::Error;

TEST(Error, SentinelIsFoundThroughWrappingByIdentityNotText) {
    const Error sentinel("release changed during download");
    const Error lookalike("release changed during download");
    Error wrapped = Error::wrap("attempt: release changed during download", sentinel);
    Error twice = Error::wrap("outer", wrapped);
    EXPECT_TRUE(base::is(sentinel, sentinel));
    EXPECT_TRUE(base::is(twice, sentinel));
    EXPECT_FALSE(base::is(lookalike, sentinel));
    EXPECT_FALSE(base::is(Error::wrap("x", lookalike), sentinel));
}

TEST(Error, NotFoundLooksThroughPathErrorButNotThroughMessageWrap) {
    Error missing = Error::path("open", "/x/y", 2, "No such file or directory");
    EXPECT_EQ(missing.message(), "open /x/y: No such file or directory");
    EXPECT_TRUE(missing.isPathError());
    EXPECT_EQ(missing.op(), "open");
    EXPECT_EQ(missing.path(), "/x/y");
    ASSERT_NE(missing.cause(), nullptr);
    EXPECT_EQ(missing.cause()->code(), 2);
    EXPECT_TRUE(base::isNotFound(missing));
    EXPECT_TRUE(base::isNotFound(*missing.cause()));
    EXPECT_FALSE(
        base::isNotFound(Error::wrap("connect to the internet to install: " + missing.message(), missing)));
    EXPECT_FALSE(base::isNotFound(Error("open /x/y: No such file or directory")));
    EXPECT_FALSE(base::isNotFound(Error::path("open", "/x", 13, "Permission denied")));
}

TEST(Error, CopiesShareIdentity) {
    Error a("a");
    Error b = a;
    EXPECT_TRUE(b.sameAs(a));
    base::Result<int> r = base::fail(a);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::is(r.error(), a));
}

}  // namespace
