// Prints the device identifier of a fresh process, then "end".
//   device_probe            as the program would get it
//   device_probe no-random  with the kernel's random source refused (getrandom fails), as on a system
//                           where no GUID can be made
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "device/device_id.h"
#include "platform/text.h"

namespace {

bool RefuseGetrandom() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "no-random") == 0 && !RefuseGetrandom()) return 3;
    std::printf("%s\n", platform::Utf16ToUtf8(GetDeviceId(nullptr, false)).c_str());
    std::printf("%s\n", platform::Utf16ToUtf8(GetDeviceId(nullptr, true)).c_str());
    std::printf("end\n");
    return 0;
}
