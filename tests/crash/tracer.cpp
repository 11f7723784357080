// The write-point tracer: a seccomp filter in the child hands the write-type system calls to the
// test by ptrace, so the child stops only there; the test reads each call's path (or the path of
// its descriptor) from /proc and counts those that aim into the folder.
#ifdef __linux__
#include "tests/crash/tracer.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include "tests/support/child_process.h"

namespace crash {

namespace {

// Ends the whole test process, because a tracer that is not set up properly could give no
// meaningful list of points. The text for errno describes the last failed call.
[[noreturn]] void stop(const std::string& what) {
    std::fprintf(stderr, "tracer: %s: %s\n", what.c_str(), std::strerror(errno));
    std::fflush(stderr);
    std::abort();
}

// Every system call of x86-64 that can change a folder's content.
constexpr unsigned tracedCalls[] = {
    SYS_open,     SYS_openat,    SYS_creat,     SYS_openat2,  SYS_write,           SYS_pwrite64,
    SYS_writev,   SYS_pwritev,   SYS_pwritev2,  SYS_fsync,    SYS_fdatasync,       SYS_sync_file_range,
    SYS_truncate, SYS_ftruncate, SYS_fallocate, SYS_rename,   SYS_renameat,        SYS_renameat2,
    SYS_unlink,   SYS_unlinkat,  SYS_rmdir,     SYS_mkdir,    SYS_mkdirat,         SYS_link,
    SYS_linkat,   SYS_symlink,   SYS_symlinkat, SYS_sendfile, SYS_copy_file_range, SYS_mknod,
    SYS_mknodat,
};
// The filter's size and jump distances are computed from this count. A call added to the table
// also needs a case in classify(), or it will stop the child and then be ignored.
constexpr std::size_t tracedCount = sizeof tracedCalls / sizeof tracedCalls[0];

// allow other architectures; trace the listed calls; allow the rest.
struct Filter {
    // Four instructions of prologue, one comparison for each of the 31 calls and two returns make
    // 37. The program points into this same object, so a copied Filter would still refer to the
    // array of the original.
    sock_filter code[4 + tracedCount + 2];
    sock_fprog program;
    Filter() {
        std::size_t i = 0;
        code[i++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
        // Call numbers mean something only together with their architecture, so that is checked
        // first. On x86-64 the jump skips one instruction, the early allow.
        code[i++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
        code[i++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        code[i++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
        for (std::size_t k = 0; k < tracedCount; ++k) {
            // A match jumps to the final trace return, over the remaining comparisons and the
            // allow. The first comparison sits at index 4 and jumps 31, to 4 + 1 + 31 = 36; the
            // last sits at 34 and jumps 1, also to 36. Jump distances are 8 bits wide, so the
            // table cannot grow past 255 calls.
            code[i++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, tracedCalls[k],
                                 static_cast<unsigned char>(tracedCount - k), 0);
        }
        code[i++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        code[i++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE);
        program.len = static_cast<unsigned short>(i);
        program.filter = code;
    }
};

// readlink writes no terminating NUL, so the length comes from its result. On failure the text is
// empty, which inside() does not accept as a path in the folder.
std::string readLink(const std::string& link) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// A NUL-terminated text of the tracee, read page by page so that no read crosses into an
// unmapped page.
std::string readText(pid_t tid, unsigned long long address) {
    const std::string memory = "/proc/" + std::to_string(tid) + "/mem";
    const int fd = ::open(memory.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    while (text.size() < PATH_MAX) {
        char page[4096];
        // Reads only up to the next page boundary: an address ending in 0xff0 gives 16 bytes first
        // and whole pages after that. One large read could touch a page beyond the end of the
        // text.
        const std::size_t room = 4096 - (address % 4096);
        const ssize_t n = ::pread(fd, page, room, static_cast<off_t>(address));
        if (n <= 0) break;
        const void* end = std::memchr(page, '\0', static_cast<std::size_t>(n));
        if (end != nullptr) {
            text.append(page, static_cast<const char*>(end) - page);
            break;
        }
        // No NUL in this piece, so the text goes on in the next page. The loop ends once PATH_MAX
        // bytes are collected, which bounds the work for an address that holds no proper text.
        text.append(page, static_cast<std::size_t>(n));
        address += static_cast<unsigned long long>(n);
    }
    ::close(fd);
    return text;
}

// Collapses "//", "." and ".." so that a prefix test means "inside".
std::string lexical(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    // Each part gets its own leading slash, so the result is absolute and has no trailing slash,
    // except for the root itself.
    for (std::string_view p : parts) (out += '/') += p;
    return out.empty() ? "/" : out;
}

// Resolves the arguments of one stopped thread through its own /proc entries. It keeps a reference
// to the folder's path, so that string must outlive it; the path must be in resolved form, because
// /proc reports resolved paths.
class Tracee {
public:
    Tracee(pid_t tid, const std::string& folder) : tid_(tid), folder_(folder) {}

    // The path that a descriptor names.
    std::string ofDescriptor(long long fd) const {
        return readLink("/proc/" + std::to_string(tid_) + "/fd/" + std::to_string(fd));
    }
    // The absolute path of a path argument relative to a descriptor (AT_FDCWD: the working folder).
    std::string ofPath(long long dirfd, unsigned long long address) const {
        // The text is read while the thread is stopped before the call, so the argument is still
        // in its memory. An empty text resolves to the base itself.
        const std::string text = readText(tid_, address);
        if (!text.empty() && text[0] == '/') return lexical(text);
        const std::string base = static_cast<int>(dirfd) == AT_FDCWD
                                     ? readLink("/proc/" + std::to_string(tid_) + "/cwd")
                                     : ofDescriptor(dirfd);
        return lexical(base + "/" + text);
    }
    // The path inside the folder, or none.
    std::optional<std::string> inside(const std::string& path) const {
        if (path == folder_) return std::string(".");
        // The slash test keeps siblings out: with the folder "/d/game", "/d/game/x" gives "x", but
        // "/d/game-b/x" gives none.
        if (path.size() > folder_.size() && path.compare(0, folder_.size(), folder_) == 0 &&
            path[folder_.size()] == '/') {
            return path.substr(folder_.size() + 1);
        }
        return std::nullopt;
    }

private:
    pid_t tid_;
    const std::string& folder_;
};

std::string openName(const char* call, unsigned long long flags) {
    std::string name = call;
    if (flags & O_CREAT) name += "+create";
    if (flags & O_TRUNC) name += "+truncate";
    if (flags & O_APPEND) name += "+append";
    return name;
}

// O_RDONLY is zero, so a plain reading open has none of these bits. An open for writing counts
// even if it creates and empties nothing.
constexpr unsigned long long writingFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

// The write point of one stopped call, or none when it reads or aims elsewhere.
std::optional<WritePoint> classify(const user_regs_struct& r, const Tracee& t) {
    const long long nr = static_cast<long long>(r.orig_rax);
    auto atPath = [&](const char* call, long long dirfd,
                      unsigned long long address) -> std::optional<WritePoint> {
        std::optional<std::string> in = t.inside(t.ofPath(dirfd, address));
        if (!in) return std::nullopt;
        return WritePoint{call, *in};
    };
    auto atDescriptor = [&](const char* call, long long fd) -> std::optional<WritePoint> {
        std::optional<std::string> in = t.inside(t.ofDescriptor(fd));
        if (!in) return std::nullopt;
        return WritePoint{call, *in};
    };
    // One end inside the folder is enough, since moving a file in or out changes the folder as
    // well. A move out reads "x -> (outside)".
    auto renamed = [&](const char* call, long long fromDir, unsigned long long from, long long toDir,
                       unsigned long long to) -> std::optional<WritePoint> {
        std::optional<std::string> a = t.inside(t.ofPath(fromDir, from));
        std::optional<std::string> b = t.inside(t.ofPath(toDir, to));
        if (!a && !b) return std::nullopt;
        return WritePoint{call, a.value_or("(outside)") + " -> " + b.value_or("(outside)")};
    };
    // The kernel takes a descriptor as an int, and the upper half of the register may be zero. The
    // cast restores the sign: 4294967196 becomes -100, which is AT_FDCWD.
    const long long dirfd = static_cast<int>(r.rdi);
    switch (nr) {
        case SYS_open:
            if (!(r.rsi & writingFlags)) return std::nullopt;
            // The name is a temporary that lives to the end of this statement; WritePoint has
            // copied it into its own string by then.
            return atPath(openName("open", r.rsi).c_str(), AT_FDCWD, r.rdi);
        case SYS_openat:
            if (!(r.rdx & writingFlags)) return std::nullopt;
            return atPath(openName("openat", r.rdx).c_str(), dirfd, r.rsi);
        // Its flags sit in a structure; any open of a path inside counts.
        case SYS_openat2:
            return atPath("openat2", dirfd, r.rsi);
        case SYS_creat:
            return atPath("creat", AT_FDCWD, r.rdi);
        case SYS_write:
            return atDescriptor("write", static_cast<long long>(r.rdi));
        case SYS_pwrite64:
            return atDescriptor("pwrite", static_cast<long long>(r.rdi));
        case SYS_writev:
            return atDescriptor("writev", static_cast<long long>(r.rdi));
        case SYS_pwritev:
            return atDescriptor("pwritev", static_cast<long long>(r.rdi));
        case SYS_pwritev2:
            return atDescriptor("pwritev2", static_cast<long long>(r.rdi));
        case SYS_fsync:
            return atDescriptor("fsync", static_cast<long long>(r.rdi));
        case SYS_fdatasync:
            return atDescriptor("fdatasync", static_cast<long long>(r.rdi));
        case SYS_sync_file_range:
            return atDescriptor("sync_file_range", static_cast<long long>(r.rdi));
        case SYS_ftruncate:
            return atDescriptor("ftruncate", static_cast<long long>(r.rdi));
        case SYS_fallocate:
            return atDescriptor("fallocate", static_cast<long long>(r.rdi));
        case SYS_sendfile:
            return atDescriptor("sendfile", static_cast<long long>(r.rdi));
        case SYS_copy_file_range:
            // The destination is the third argument here, while sendfile above has its destination
            // first. The source is only read and does not count.
            return atDescriptor("copy_file_range", static_cast<long long>(r.rdx));
        case SYS_truncate:
            return atPath("truncate", AT_FDCWD, r.rdi);
        case SYS_rename:
            return renamed("rename", AT_FDCWD, r.rdi, AT_FDCWD, r.rsi);
        case SYS_renameat:
        case SYS_renameat2:
            // Both variants have the paths in the same registers and share the name "renameat" in
            // the list of points.
            return renamed("renameat", dirfd, r.rsi, static_cast<int>(r.rdx), r.r10);
        case SYS_unlink:
            return atPath("unlink", AT_FDCWD, r.rdi);
        case SYS_unlinkat:
            return atPath("unlinkat", dirfd, r.rsi);
        case SYS_rmdir:
            return atPath("rmdir", AT_FDCWD, r.rdi);
        case SYS_mkdir:
            return atPath("mkdir", AT_FDCWD, r.rdi);
        case SYS_mkdirat:
            return atPath("mkdirat", dirfd, r.rsi);
        case SYS_mknod:
            return atPath("mknod", AT_FDCWD, r.rdi);
        case SYS_mknodat:
            return atPath("mknodat", dirfd, r.rsi);
        case SYS_link:
            return renamed("link", AT_FDCWD, r.rdi, AT_FDCWD, r.rsi);
        case SYS_linkat:
            return renamed("linkat", dirfd, r.rsi, static_cast<int>(r.rdx), r.r10);
        case SYS_symlink:
            // The first argument is only the text stored in the link; the path being created is
            // the second. The same holds for symlinkat, where a descriptor comes between them.
            return atPath("symlink", AT_FDCWD, r.rsi);
        case SYS_symlinkat:
            return atPath("symlinkat", static_cast<int>(r.rsi), r.rdx);
        default:
            return std::nullopt;
    }
}

// Symbolic links in the folder's own path must be resolved, or the resolved paths from /proc would
// never start with it. If realpath fails, as for a folder that does not exist, the path is only
// tidied as text.
std::string canonical(const std::string& folder) {
    char buffer[PATH_MAX];
    if (::realpath(folder.c_str(), buffer) == nullptr) return lexical(folder);
    return buffer;
}

}  // namespace

// Goes through the steps the real tracer needs: a child asks to be traced, stops itself and is
// resumed. If tracing is refused, the child exits with 1 without stopping, and the result is
// false.
bool tracingWorks() {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(1);
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const bool stopped = WIFSTOPPED(status);
    if (stopped) ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    ::waitpid(pid, &status, 0);
    return stopped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The loop below waits for any child of this process, so no other part of the test may have a
// child of its own to wait for during the call.
TracedRun traceWrites(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& outputFile, const std::string& folder, std::optional<int> cutAt) {
    const std::string root = canonical(folder);
    // Built once and before the fork, so the child finds it ready in its copy of the memory.
    static const Filter filter;
    const int output = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (output < 0 || input < 0) stop("open " + outputFile);
    const testsupport::ExecArguments argv(program, arguments);
    // LeakSanitizer cannot work in a traced program; everything else of a sanitized build can.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        // The old entry is left out because a merged one is added below; two entries of the same
        // name would leave it open which one counts.
        if (std::string_view(*e).starts_with("ASAN_OPTIONS=")) continue;
        environment.emplace_back(*e);
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Existing options stay in front, and the last setting of an option wins: "verbosity=1"
    // becomes "verbosity=1:detect_leaks=0".
    environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                          "detect_leaks=0");
    std::vector<char*> envp;
    // These pointers refer to the strings in `environment`, which must not change from here on.
    // The list is made before the fork so that the child has nothing to allocate.
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) stop("fork");
    if (pid == 0) {
        testsupport::takeStandardStreams(input, output);
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
        // The test sets its options while the child waits here, before any traced call.
        ::raise(SIGSTOP);
        // The kernel accepts a filter from an unprivileged process only after this flag is set.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(126);
        // The filter stays in force across execve and is inherited by new threads, so the program
        // is covered from its first instruction. execve itself is not in the table.
        if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter.program) != 0) ::_exit(126);
        ::execve(argv.program(), argv.get(), envp.data());
        ::_exit(127);
    }
    ::close(output);
    ::close(input);

    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) stop("the traced child did not stop");
    // Without TRACESECCOMP the filtered calls would fail with ENOSYS instead of stopping, so the
    // options must be set before the child goes on to install its filter. TRACECLONE attaches new
    // threads as well, and EXITKILL ends the child if the test dies.
    const long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, options) != 0) stop("PTRACE_SETOPTIONS");
    ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);

    TracedRun run;
    std::set<pid_t> started{pid};  // threads whose first stop has been seen
    for (;;) {
        // __WALL is needed because waitpid otherwise does not report every kind of cloned task.
        const pid_t tid = ::waitpid(-1, &status, __WALL);
        if (tid < 0) {
            if (errno == EINTR) continue;
            break;  // no traced task is left
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (tid == pid) {
                run.exitCode = testsupport::exitCodeOf(status);
                break;  // the leader is reported after every other thread
            }
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        const int signal = WSTOPSIG(status);
        // For ptrace event stops the kernel puts the event number above the usual 16 bits of the
        // status; it is zero for ordinary signals.
        const int event = status >> 16;
        int deliver = 0;
        if (signal == SIGTRAP && event == PTRACE_EVENT_SECCOMP) {
            user_regs_struct regs{};
            // This can fail if the thread was killed in the meantime; then there is no point to
            // record.
            if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0) {
                if (std::optional<WritePoint> point = classify(regs, Tracee(tid, root))) {
                    run.points.push_back(std::move(*point));
                    // The point was added just before, so the size is its number counted from 1.
                    if (cutAt && static_cast<int>(run.points.size()) == *cutAt) {
                        // Killed in the stop, the call never runs.
                        ::kill(pid, SIGKILL);
                        run.cut = true;
                        // Goes back to waiting without resuming the thread. The loop runs on until
                        // the leader's death is reported, which sets the exit code, here 137 for
                        // SIGKILL.
                        continue;
                    }
                }
            }
        } else if (signal == SIGTRAP && event != 0) {
            // clone and exec events
        } else if (signal == SIGSTOP && !started.contains(tid)) {
            // The kernel begins an attached thread with a SIGSTOP of its own, which must not be
            // delivered, or the program would halt. A later SIGSTOP for the same thread is a real
            // one and is passed on.
            started.insert(tid);  // a new thread's first stop
        } else if (signal != SIGTRAP) {
            // Other signals are handed on when the thread resumes; with 0 they would vanish, and a
            // program that aborts would not end as it does untraced.
            deliver = signal;
        }
        ::ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
    // If the loop ended without a report for the leader, the exit code is still -1.
    return run;
}

}  // namespace crash
#endif
