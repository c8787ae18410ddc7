// Starting a program that runs on by itself (a link opener, a sound player), the same way for every part
// of the platform layer that starts one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::posix {

// Starts `program` (a path; with searchPath, a name looked up on PATH) with `argv` as its arguments
// (argv[0] included), never through a shell: in its own session, with /dev/null as its standard streams,
// no other descriptor inherited, default signal dispositions and an empty signal mask, so that nothing of
// this process leaks into it. Its environment is `environment` ("NAME=value" entries) when given, else this
// process's. Its pid, or -1 when it could not be started or any of that could not be arranged. The caller
// reaps it.
// `passed`, when not -1, is a descriptor of this process that the child gets as its descriptor 3
// (kPassedDescriptor), the one it inherits: a file opened and judged here is then used by the child without
// its path being looked up again. With kPassedFile as `program` (and searchPath false), the passed
// descriptor is the program itself, started through it as fexecve starts one.
pid_t SpawnDetached(const std::string& program, const std::vector<std::string>& argv, bool searchPath,
                    const std::vector<std::string>* environment = nullptr, int passed = -1);

inline constexpr int kPassedDescriptor = 3;
// The passed descriptor as the child names it ("/dev/fd/3" is a link to it).
inline constexpr char kPassedFile[] = "/proc/self/fd/3";

} // namespace platform::posix
