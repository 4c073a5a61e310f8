// Handlers that need the window hold a weak App handle: at each call they
// act only while the window exists and on the thread that made the handle.
#pragma once

#include <utility>

#include "app.h"

namespace controller {

// A handler that calls fn(app, arguments...) while the App is there.
template <typename F>
auto with_app(WeakApp weak, F fn) {
    return [weak = std::move(weak), fn = std::move(fn)](auto&&... args) {
        if (App* app = weak.get()) fn(*app, std::forward<decltype(args)>(args)...);
    };
}

}  // namespace controller
