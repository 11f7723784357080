#include "platform/process.h"

#include <windows.h>

#include <memory>
#include <utility>

#include "platform/win32/native.h"

namespace platform::process {

namespace {

using win32::Handle;
using win32::systemError;

// The null device, inheritable, for one of the child's standard streams.
HANDLE openNull(DWORD access) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                         nullptr);
}

// Limits inheritance to the handles listed: other inheritable handles of this process (made by
// any thread at any time) stay out of the child.
class HandleList {
public:
    base::Status init(HANDLE* handles, std::size_t count) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_ = std::make_unique<char[]>(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
            return base::fail(systemError(::GetLastError()));
        list_ = list;
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                         count * sizeof(HANDLE), nullptr, nullptr)) {
            return base::fail(systemError(::GetLastError()));
        }
        return {};
    }
    ~HandleList() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::unique_ptr<char[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Process::~Process() {
    if (valid()) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Process::Process(Process&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        if (valid()) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

bool Process::valid() const { return handle_ != -1 && handle_ != 0; }

base::Result<int> Process::wait() {
    if (!valid()) return base::fail(systemError(ERROR_INVALID_HANDLE));
    HANDLE process = reinterpret_cast<HANDLE>(handle_);
    if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0)
        return base::fail(systemError(::GetLastError()));
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) return base::fail(systemError(::GetLastError()));
    // Waited for once, like the POSIX back end, which must let go of the pid.
    ::CloseHandle(process);
    handle_ = -1;
    return static_cast<int>(code);
}

base::Result<Process> start(const std::string& program, const std::vector<std::string>& arguments,
                            const std::string& workingFolder) {
    base::Result<std::wstring> application = win32::wide("start", program);
    if (!application) return base::fail(application.error());
    base::Result<std::wstring> commandLine = win32::wide("start", windowsCommandLine(program, arguments));
    if (!commandLine) return base::fail(win32::pathError("start", program, ERROR_INVALID_PARAMETER));
    base::Result<std::wstring> folder = win32::wide("start", workingFolder);
    if (!folder) return base::fail(folder.error());

    // Each opening's error is read at once: a later opening that succeeds may change it.
    const auto nullError = [] { return base::fail(win32::pathError("open", "NUL", ::GetLastError())); };
    Handle input(openNull(GENERIC_READ));
    if (!input.valid()) return nullError();
    Handle output(openNull(GENERIC_WRITE));
    if (!output.valid()) return nullError();
    Handle error(openNull(GENERIC_WRITE));
    if (!error.valid()) return nullError();
    HANDLE inherited[] = {input.get(), output.get(), error.get()};
    HandleList handleList;
    if (base::Status made = handleList.init(inherited, 3); !made) {
        return base::fail(win32::pathError("start", program, static_cast<DWORD>(made.error().code())));
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = error.get();
    startup.lpAttributeList = handleList.get();
    PROCESS_INFORMATION started{};
    // CreateProcessW may write into the command line, so it gets its own copy.
    std::wstring line = *commandLine;
    if (!::CreateProcessW(application->c_str(), line.data(), nullptr, nullptr, TRUE,
                          EXTENDED_STARTUPINFO_PRESENT, nullptr, folder->empty() ? nullptr : folder->c_str(),
                          &startup.StartupInfo, &started)) {
        return base::fail(win32::pathError("start", program, ::GetLastError()));
    }
    const Handle thread(started.hThread);
    Process process;
    process.handle_ = reinterpret_cast<std::intptr_t>(started.hProcess);
    return process;
}

}  // namespace platform::process
