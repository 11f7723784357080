/*
 * Checks the two questions that callers ask of an error chain, and that they follow different
 * rules. base::is looks for a given error by identity through nested wrapping, while
 * base::isNotFound goes by the kind and sees through a path error but stops at an added message.
 * Table-driven cases then cover the classification of codes and the text that withContext
 * composes, and the last test carries identity through copies and a failed Result.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::Error;

TEST(Error, SentinelIsFoundThroughWrappingByIdentityNotText) {
    const Error sentinel("release changed during download");
    const Error lookalike("release changed during download");
    // wrap takes the whole message as given and adds nothing from the cause, so the text here
    // already repeats it.
    Error wrapped = Error::wrap("attempt: release changed during download", sentinel);
    Error twice = Error::wrap("outer", wrapped);
    EXPECT_TRUE(base::is(sentinel, sentinel));
    EXPECT_TRUE(base::is(twice, sentinel));
    EXPECT_FALSE(base::is(lookalike, sentinel));
    EXPECT_FALSE(base::is(Error::wrap("x", lookalike), sentinel));
}

TEST(Error, NotFoundLooksThroughPathErrorButNotThroughMessageWrap) {
    Error missing = Error::path("open", "/x/y", 2, "No such file or directory", base::ErrorKind::notFound);
    EXPECT_EQ(missing.message(), "open /x/y: No such file or directory");
    EXPECT_TRUE(missing.isPathError());
    EXPECT_EQ(missing.op(), "open");
    EXPECT_EQ(missing.path(), "/x/y");
    // The code sits on the cause, not in the path error's own text, so a caller reads 2 through
    // cause().
    ASSERT_NE(missing.cause(), nullptr);
    EXPECT_EQ(missing.cause()->code(), 2);
    EXPECT_TRUE(base::isNotFound(missing));
    EXPECT_TRUE(base::isNotFound(*missing.cause()));
    // Adding context ends the "not found" meaning although the cause is still reachable: code that
    // treats a missing file as normal must ask before it wraps.
    EXPECT_FALSE(base::isNotFound(Error::withContext("connect to the internet to install", missing)));
    EXPECT_FALSE(base::isNotFound(Error::wrap("connect to the internet to install", missing)));
    EXPECT_FALSE(base::isNotFound(Error("open /x/y: No such file or directory")));
    EXPECT_FALSE(
        base::isNotFound(Error::path("open", "/x", 13, "Permission denied", base::ErrorKind::other)));
}

// What a code means is the back end's to say: base reads no operating system's numbers, so a code
// that is "not found" on one system and something else on another is classified where it arose.
TEST(Error, OnlyTheKindThatTheBackEndGaveMakesANotFound) {
    struct Case {
        const char* name;
        Error error;
        bool notFound;
    };
    const Case cases[] = {
        {"system error 2, classified other", Error::system(2, "a code of another domain"), false},
        {"path error 53, classified other", Error::path("open", "/x", 53, "some text"), false},
        {"system error 9999, classified not found", Error::system(9999, "missing", base::ErrorKind::notFound),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::isNotFound(c.error), c.notFound);
        EXPECT_EQ(c.error.kind() == base::ErrorKind::notFound, c.notFound);
    }
}

// The "%w" form composes its text from the cause's, so the two cannot disagree.
TEST(Error, WithContextReadsContextColonCauseAndKeepsTheCause) {
    const Error sentinel("release changed during download");
    const Error missing =
        Error::path("open", "/x/y", 2, "No such file or directory", base::ErrorKind::notFound);
    struct Case {
        const char* name;
        Error cause;
        std::string expected;
    };
    const Case cases[] = {
        {"a plain error", sentinel, "attempt: release changed during download"},
        {"a path error", missing, "attempt: open /x/y: No such file or directory"},
        {"a wrapped error", Error::withContext("inner", sentinel),
         "attempt: inner: release changed during download"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Error wrapped = Error::withContext("attempt", c.cause);
        EXPECT_EQ(wrapped.message(), c.expected);
        ASSERT_NE(wrapped.cause(), nullptr);
        // Identity shows that the cause itself was kept, not rebuilt from its text.
        EXPECT_TRUE(wrapped.cause()->sameAs(c.cause));
        // In the path error case a code and a path exist further down, yet the wrapper does not
        // claim them as its own.
        EXPECT_FALSE(wrapped.hasCode());
        EXPECT_FALSE(wrapped.isPathError());
    }
    EXPECT_TRUE(base::is(Error::withContext("outer", Error::withContext("inner", sentinel)), sentinel));
}

TEST(Error, CopiesShareIdentity) {
    Error a("a");
    Error b = a;
    EXPECT_TRUE(b.sameAs(a));
    // A sentinel returned through a Result must still match at the caller, so fail has to keep the
    // identity too.
    base::Result<int> r = base::fail(a);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::is(r.error(), a));
}

}  // namespace
