#include "launcher/worker.h"

#include <exception>
#include <new>
#include <system_error>

namespace launcher {

base::Error currentException() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return base::Error("out of memory");
    } catch (const std::system_error& failure) {
        return base::Error::system(failure.code().value(), failure.what());
    } catch (const std::exception& failure) {
        return base::Error(failure.what());
    } catch (...) {
        return base::Error("unexpected failure");
    }
}

base::Result<platform::process::Process> outcomeOf(const Work& work) {
    try {
        return work();
    } catch (...) {
        return base::fail(currentException());
    }
}

}  // namespace launcher
