#pragma once
// A tracer for Linux that finds every write point of a program inside one folder and can kill the
// program at any one of them, before that system call runs. A write point is a system call that
// can change what lies in the folder: an open that creates, empties or may write, a write, a
// flush, a truncation, a rename, a removal, a link or a new folder.
#include <optional>
#include <string>
#include <vector>

namespace crash {

struct WritePoint {
    std::string call;    // the system call's name, with "+create" or "+truncate" for an open
    std::string target;  // the path inside the folder (relative); "a -> b" for a rename
};

struct TracedRun {
    std::vector<WritePoint> points;  // every write point reached, in order, the cut one last
    bool cut = false;                // the program was killed at point number `cutAt`
    int exitCode = -1;               // as the program ended (128 + signal when killed)
};

// Whether this system lets the test trace a child at all.
bool tracingWorks();

// Runs `program` with `arguments` under the tracer, its output into `outputFile`. With `cutAt`
// N, the program is killed at the N-th write point (counting from 1) aimed into `folder`.
TracedRun traceWrites(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& outputFile, const std::string& folder, std::optional<int> cutAt);

}  // namespace crash
