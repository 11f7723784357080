#include "platform/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "platform/posix/native.h"

extern char** environ;

namespace platform::process {

namespace {

using posix::pathError;
using posix::systemError;

// What the child reports through the pipe when it cannot become the program.
enum class Stage : int { chdir = 1, exec = 2, streams = 3 };
struct ChildFailure {
    Stage stage;
    int code;
};

// A descriptor the parent owns; closed on every path.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
};

// Moves a descriptor above the standard three, so that setting up 0, 1 and 2 in the child cannot
// overwrite it (a parent may run with its standard streams closed).
int aboveStandard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

[[noreturn]] void failInChild(int pipe, Stage stage) {
    ChildFailure failure{stage, errno};
    ssize_t ignored = ::write(pipe, &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
}

// Runs in the child between fork and exec: only async-signal-safe calls from here on.
[[noreturn]] void becomeProgram(const char* program, char* const* argv, const char* folder, int devNull,
                                int report, int highestDescriptor) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::dup2(devNull, fd) < 0) failInChild(report, Stage::streams);
    }
    // The report pipe goes to 3 and everything above it is closed: no other descriptor of the
    // parent reaches the program, whether or not it was opened close-on-exec.
    if (report != 3) {
        if (::dup3(report, 3, O_CLOEXEC) < 0) failInChild(report, Stage::streams);
        report = 3;
    }
    if (::close_range(4, ~0u, 0) != 0) {
        for (int fd = 4; fd <= highestDescriptor; ++fd) ::close(fd);
    }
    if (folder[0] != '\0' && ::chdir(folder) != 0) failInChild(report, Stage::chdir);
    ::execve(program, argv, environ);
    failInChild(report, Stage::exec);
}

}  // namespace

Process::~Process() = default;

Process::Process(Process&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) handle_ = std::exchange(other.handle_, -1);
    return *this;
}

bool Process::valid() const { return handle_ > 0; }

base::Result<int> Process::wait() {
    if (!valid()) return base::fail(systemError(ECHILD));
    pid_t pid = static_cast<pid_t>(handle_);
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) break;
        if (errno != EINTR) return base::fail(systemError(errno));
    }
    // The program is gone and its pid may be reused: this value can wait no more.
    handle_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

base::Result<Process> start(const std::string& program, const std::vector<std::string>& arguments,
                            const std::string& workingFolder) {
    // Everything the child needs is made before fork, which leaves it only system calls to make.
    std::vector<std::string> texts;
    texts.reserve(arguments.size() + 1);
    texts.push_back(program);
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    Descriptor devNull(aboveStandard(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (devNull.get() < 0) return base::fail(pathError("open", "/dev/null", errno));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return base::fail(pathError("start", program, errno));
    Descriptor reading(aboveStandard(ends[0]));
    Descriptor writing(aboveStandard(ends[1]));
    if (reading.get() < 0 || writing.get() < 0) return base::fail(pathError("start", program, errno));
    struct rlimit limit {};
    int highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                      ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                      : 1 << 16;

    pid_t pid = ::fork();
    if (pid < 0) return base::fail(pathError("start", program, errno));
    if (pid == 0)
        becomeProgram(program.c_str(), argv.data(), workingFolder.c_str(), devNull.get(), writing.get(),
                      highest);

    // The pipe closes on a successful exec; a failure arrives as a report before that.
    writing.reset();
    ChildFailure failure{};
    ssize_t n;
    do {
        n = ::read(reading.get(), &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    Process started;
    started.handle_ = pid;
    if (n <= 0) return started;
    (void)started.wait();
    if (failure.stage == Stage::chdir) return base::fail(pathError("chdir", workingFolder, failure.code));
    return base::fail(pathError("start", program, failure.code));
}

}  // namespace platform::process
