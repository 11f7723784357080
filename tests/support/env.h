#pragma once
// Where the tests find the tree, the build and the development key, on either target.
#include <string>

namespace testsupport {

// A path of the Linux host as the test program sees it: unchanged on Linux, the Z: drive
// form under Wine.
std::string hostPath(const std::string& linuxPath);

std::string sourceDir();
std::string binaryDir();
// The private half of the development key that the build made (empty for a given key).
std::string devPrivateKey();

// A new empty folder for one test, below the build tree; removed by nobody, so that a failing
// test leaves its files to look at.
std::string scratchFolder(const std::string& name);

// A new empty folder that every user can reach: below the system's temporary folder, with parents
// that others may enter, for a test that hands its files, and a program to run on them, to an
// unprivileged user; the build tree may lie in a folder that only its owner can enter (root's home
// folder). One per build tree and name at a time; removed with the object.
class ReachableScratch {
public:
    explicit ReachableScratch(const std::string& name);
    ~ReachableScratch();
    ReachableScratch(const ReachableScratch&) = delete;
    ReachableScratch& operator=(const ReachableScratch&) = delete;

    const std::string& path() const { return path_; }
    // A copy of `program` in this folder that every user may run; returns its path.
    std::string copyOf(const std::string& program) const;

private:
    std::string path_;
};

}  // namespace testsupport
