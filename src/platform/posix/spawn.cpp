/*
 * Turns the caller's strings into the null-terminated pointer arrays that posix_spawn takes, then
 * collects the child's descriptor, signal and session setup in two spawn objects before starting
 * it. The setup steps are chained through one flag, so the first failure skips the rest and the
 * spawn itself, yet still reaches the shared cleanup.
 */
#include "platform/posix/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace platform::posix {

pid_t SpawnDetached(const std::string& program, const std::vector<std::string>& argv, bool searchPath,
                    const std::vector<std::string>* environment, int passed) {
    std::vector<char*> args;
    // These pointers borrow the strings' own storage, so argv must stay unchanged until the spawn
    // call returns.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    if (environment) {
        for (const std::string& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    // A given but empty environment yields just the terminator, so the child starts with no
    // variables; a null pointer means inheriting ours.
    char** const env = environment ? envp.data() : environ;

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    bool ready = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                 posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
                 posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0;
    // dup2 clears close-on-exec on the copy; a descriptor already at 3 is duplicated to itself, which
    // would not, so it goes through a spare number first.
    if (ready && passed == kPassedDescriptor) {
        ready = posix_spawn_file_actions_adddup2(&actions, passed, kPassedDescriptor + 1) == 0 &&
                posix_spawn_file_actions_adddup2(&actions, kPassedDescriptor + 1, kPassedDescriptor) == 0;
    } else if (ready && passed >= 0) {
        ready = posix_spawn_file_actions_adddup2(&actions, passed, kPassedDescriptor) == 0;
    }
    // File actions run in the order added, so this comes last: with passed 7, 7 is copied to 3,
    // then everything from 4 up is closed, 7 included.
    ready = ready && posix_spawn_file_actions_addclosefrom_np(&actions, passed >= 0 ? kPassedDescriptor + 1
                                                                                      : kPassedDescriptor) == 0;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The dispositions of these two signals cannot be changed, so they are left out of the reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // Its own session: a terminal's signals meant for this program do not reach it.
    ready = ready && posix_spawnattr_setsigmask(&attr, &none) == 0 &&
            posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                POSIX_SPAWN_SETSIGDEF) == 0;
    pid_t pid = -1;
    int rc = -1;
    if (ready) {
        rc = searchPath ? posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), env)
                        : posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), env);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The spawn calls return an error number instead of setting errno; rc is still -1 when setup
    // failed.
    return rc == 0 ? pid : -1;
}

} // namespace platform::posix
