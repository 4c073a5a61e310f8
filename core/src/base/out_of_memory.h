// Internal: a failed allocation, or a thread the system cannot start, ends
// the operation that met it with an error value, never with an exception
// across the engine's boundary (nor, on a worker thread, with the end of the
// process).
#pragma once

#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "io_error.h"

namespace out_of_memory {

inline constexpr std::string_view NO_THREAD =
    "impossible de démarrer un fil d'exécution : ressources du système épuisées";

// Runs `body`; a std::bad_alloc out of it, or the std::system_error of a
// thread that could not start, becomes `on_failure(error)`. Put around a
// whole operation, so that the guards owning its temporary files and folders
// have removed them by the time the error is returned.
template <class Body, class OnFailure>
auto guard(Body&& body, OnFailure&& on_failure) -> decltype(std::forward<Body>(body)()) {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        return std::forward<OnFailure>(on_failure)(io::IoError::out_of_memory());
    } catch (const std::filesystem::filesystem_error&) {
        throw;  // not a resource failure: a call that should not have thrown
    } catch (const std::system_error&) {
        return std::forward<OnFailure>(on_failure)(
            io::IoError::custom(io::IoErrorKind::OutOfMemory, std::string(NO_THREAD)));
    }
}

}  // namespace out_of_memory
