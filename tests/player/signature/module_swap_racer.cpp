// Puts another file in a module's place as soon as someone has read it and closed it:
//   module_swap_racer <module> <replacement>
// prints "ready" once it watches, "swapped" after the rename; exits 2 when nobody reads the module
// within 30 s.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <module> <replacement>\n", argv[0]);
        return 2;
    }
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, argv[1], IN_CLOSE_NOWRITE) < 0) {
        std::perror("inotify");
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return 2;
    if (std::rename(argv[2], argv[1]) != 0) {
        std::perror("rename");
        return 2;
    }
    std::printf("swapped\n");
    std::fflush(stdout);
    return 0;
}
