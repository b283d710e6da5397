// Any thread. Which operating system this build is for; the one place that asks the compiler.
#pragma once

namespace korvane::platform {

enum class Os { Linux, Windows, MacOS };

#if defined(_WIN32)
inline constexpr Os CURRENT_OS = Os::Windows;
#elif defined(__APPLE__)
inline constexpr Os CURRENT_OS = Os::MacOS;
#else
inline constexpr Os CURRENT_OS = Os::Linux;
#endif

}  // namespace korvane::platform
