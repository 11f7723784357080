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

}  // namespace testsupport
