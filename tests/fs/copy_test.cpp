// File::copyTo: the rest of one open file into another, inside the kernel where it can be, and
// through a buffer where the system refuses the kernel's copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/fs.h"
#include "tests/support/env.h"

namespace {

namespace fs = platform::fs;

class Copy : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return fs::join(folder, name); }

    void write(const std::string& path, const std::string& content) {
        base::Result<fs::File> file = fs::open(path, fs::Mode::writeCreateTruncate);
        ASSERT_TRUE(file) << file.error().message();
        ASSERT_TRUE(file->write(content.data(), content.size()));
        ASSERT_TRUE(file->close());
    }

    std::string contentOf(const std::string& path) {
        base::Result<std::string> content = fs::readFile(path);
        return content ? *content : "<" + content.error().message() + ">";
    }

    fs::File opened(const std::string& path, fs::Mode mode) {
        base::Result<fs::File> file = fs::open(path, mode);
        EXPECT_TRUE(file) << file.error().message();
        return file ? std::move(*file) : fs::File();
    }

    std::string folder = testsupport::scratchFolder("copy");
};

// Content that shows a block copied twice, left out or out of place.
std::string numbered(std::int64_t size) {
    std::string content;
    content.reserve(static_cast<std::size_t>(size));
    for (std::uint64_t i = 0; content.size() < static_cast<std::size_t>(size); ++i) {
        content += std::to_string(i * 2654435761u % 1000003u);
        content += ',';
    }
    content.resize(static_cast<std::size_t>(size));
    return content;
}

TEST_F(Copy, TakesTheRestOfTheSourceAndLandsAtTheDestinationsPosition) {
    write(at("from"), "0123456789");
    fs::File from = opened(at("from"), fs::Mode::readOnly);
    fs::File to = opened(at("to"), fs::Mode::readWriteCreateTruncate);
    char head[3];
    ASSERT_EQ(from.read(head, sizeof head), std::size_t{3});
    ASSERT_TRUE(to.write("ab", 2));

    ASSERT_TRUE(from.copyTo(to));
    ASSERT_TRUE(to.close());

    EXPECT_EQ(contentOf(at("to")), "ab3456789");
}

// Sizes around the buffer's and the kernel's chunks, where a loop that stops one block early or
// repeats the last one shows.
TEST_F(Copy, CopiesEverySizeWhole) {
    for (std::int64_t size : {std::int64_t{0}, std::int64_t{1}, std::int64_t{65535}, std::int64_t{65537},
                              (std::int64_t{1} << 20) + 4099}) {
        SCOPED_TRACE(size);
        const std::string content = numbered(size);
        write(at("from"), content);
        fs::File from = opened(at("from"), fs::Mode::readOnly);
        fs::File to = opened(at("to"), fs::Mode::readWriteCreateTruncate);

        ASSERT_TRUE(from.copyTo(to));
        ASSERT_TRUE(to.close());

        const std::string copied = contentOf(at("to"));
        EXPECT_EQ(copied.size(), content.size());
        EXPECT_TRUE(copied == content);
    }
}

// A failed write is the destination's error, a failed read the source's: the path tells the
// player which file to look at.
TEST_F(Copy, NamesTheFileThatFailed) {
    write(at("from"), numbered(100000));
    write(at("readonly"), "");
    {
        fs::File from = opened(at("from"), fs::Mode::readOnly);
        fs::File to = opened(at("readonly"), fs::Mode::readOnly);
        base::Status copied = from.copyTo(to);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().path(), at("readonly")) << copied.error().message();
        EXPECT_EQ(copied.error().op(), "write");
    }
    {
        fs::File from = opened(at("from"), fs::Mode::appendExisting);
        fs::File to = opened(at("to"), fs::Mode::readWriteCreateTruncate);
        base::Status copied = from.copyTo(to);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().path(), at("from")) << copied.error().message();
        EXPECT_EQ(copied.error().op(), "read");
    }
}

#ifndef _WIN32
// Sources that the kernel's copy refuses or reads as empty: a file of another file system, and
// a file of /proc whose size reads as 0 although it has content.
TEST_F(Copy, FallsBackWhereTheKernelCannotCopy) {
    std::optional<std::string> other;
    if (fs::status("/dev/shm").has_value()) {
        other = "/dev/shm/vk-copy-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + fs::baseName(folder);
        write(*other, numbered(300000));
    }
    for (const std::string& source : {std::string("/proc/self/cmdline"), other.value_or("")}) {
        if (source.empty()) continue;
        SCOPED_TRACE(source);
        const std::string expected = contentOf(source);
        ASSERT_FALSE(expected.empty());
        fs::File from = opened(source, fs::Mode::readOnly);
        fs::File to = opened(at("to"), fs::Mode::readWriteCreateTruncate);

        ASSERT_TRUE(from.copyTo(to));
        ASSERT_TRUE(to.close());

        EXPECT_EQ(contentOf(at("to")), expected);
    }
    if (other) (void)fs::remove(*other);
}
#endif

}  // namespace
