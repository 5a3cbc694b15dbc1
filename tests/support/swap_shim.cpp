// Preloaded into a run (LD_PRELOAD) to play the hostile neighbour at the
// last moment: when the run looks up a name in the folder named by
// SWAP_SHIM_FOLDER, that name is first moved aside to NAME.taken and a
// symlink to SWAP_SHIM_TARGET is put in its place, as another user could
// do in a folder that everyone may write to.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int lstat(const char* path, struct stat* status)
{
    using real_lstat = int (*)(const char*, struct stat*);
    static real_lstat next = reinterpret_cast<real_lstat>(dlsym(RTLD_NEXT, "lstat"));
    const char* folder = std::getenv("SWAP_SHIM_FOLDER");
    const char* target = std::getenv("SWAP_SHIM_TARGET");
    if (folder != nullptr && target != nullptr && std::strncmp(path, folder, std::strlen(folder)) == 0) {
        char taken[4096];
        std::snprintf(taken, sizeof taken, "%s.taken", path);
        if (rename(path, taken) == 0 && symlink(target, path) != 0)
            std::perror("swap_shim: symlink");
    }
    return next(path, status);
}
