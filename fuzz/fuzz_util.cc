#include "fuzz/fuzz_util.h"

#include <dirent.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

std::string scratch_dir;

void remove_scratch_directory() {
    remove_tree(scratch_dir);
}

}  // namespace

void enter_scratch_directory(const char* name) {
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "_XXXXXX";
    if (!mkdtemp(&dir[0]) || chdir(dir.c_str()) != 0) {
        perror("scratch directory");
        exit(1);
    }
    // A run that ends normally leaves nothing behind; after a crash the
    // directory stays for a look at what the input wrote.
    scratch_dir = dir;
    atexit(remove_scratch_directory);
}

void remove_tree(const std::string& path) {
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}
