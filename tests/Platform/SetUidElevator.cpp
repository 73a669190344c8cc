// A stand-in for pkexec as it is installed: set-uid root, it becomes root wholly (real, effective and saved ids) and
// runs the shell it is given, so that its caller may no longer signal what it runs. A test installs it for the time
// of one case, where only the case's own user can reach it.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "/bin/sh") != 0) return 127;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
        std::perror("set-uid elevator");
        return 127;
    }
    ::execv(argv[1], argv + 1);
    std::perror("set-uid elevator");
    return 127;
}
