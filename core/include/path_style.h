// Which platform's path rules apply. A parameter rather than an #ifdef, so
// that the Windows rules run in every build's tests.
#pragma once

namespace path_style {

enum class PathStyle { Windows, Posix };

#ifdef _WIN32
inline constexpr PathStyle NATIVE = PathStyle::Windows;
#else
inline constexpr PathStyle NATIVE = PathStyle::Posix;
#endif

}  // namespace path_style
