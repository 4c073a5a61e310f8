// Internal: a failed allocation ends the operation that met it with an error
// value, never with an exception across the engine's boundary (nor, on a
// worker thread, with the end of the process).
#pragma once

#include <new>
#include <utility>

#include "io_error.h"

namespace out_of_memory {

// Runs `body`; a std::bad_alloc out of it becomes `on_failure(error)`. Put
// around a whole operation, so that the guards owning its temporary files
// and folders have removed them by the time the error is returned.
template <class Body, class OnFailure>
auto guard(Body&& body, OnFailure&& on_failure) -> decltype(std::forward<Body>(body)()) {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        return std::forward<OnFailure>(on_failure)(io::IoError::out_of_memory());
    }
}

}  // namespace out_of_memory
