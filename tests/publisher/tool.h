#pragma once
// vk-release as the publisher runs it: a program with arguments, its exit code and both streams.
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace publishertest {

using ToolRun = testsupport::ProgramRun;

// Runs vk-release with `arguments`, standard output and error each into a file of `folder`; the
// streams with plain line feeds.
ToolRun runTool(const std::vector<std::string>& arguments, const std::string& folder);

#ifndef _WIN32
// Runs it with standard error (and output) on a new pseudo-terminal; everything it wrote there.
ToolRun runToolOnTerminal(const std::vector<std::string>& arguments);
#endif

// The text without its trailing line ends, and its last line.
std::string trimmed(std::string text);
std::string lastLine(const std::string& text);

std::string readAll(const std::string& path);
void writeAll(const std::string& path, const std::string& bytes);

}  // namespace publishertest
