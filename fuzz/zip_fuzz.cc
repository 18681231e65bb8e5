// ZIP archives as the wrapper meets its input archives: the table of
// contents, the extraction of everything into a directory, and one member
// read into memory. Input: the archive.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/zip_facade.h"
#include "archive/zip_list.h"
#include "fuzz/fuzz_util.h"

namespace {

// Archives whose entries declare more than this are only listed: entries
// that share one member can expand a small input without bound.
constexpr uint64_t MAX_EXTRACTED = 16u << 20;
constexpr size_t MAX_ENTRIES = 1000;

std::string scratch;  // absolute; holds the archive and the destination

void check(bool holds) {
    if (!holds) abort();
}

// Names in dir other than "." and "..".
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

// Everything below dir stays below it, links included.
void check_inside(const std::string& dir, const std::string& root) {
    for (const std::string& name : names_in(dir)) {
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char real[PATH_MAX];
            // A link may dangle; one that resolves must resolve inside.
            if (realpath(path.c_str(), real)) {
                std::string r = real;
                check(r == root || r.compare(0, root.size() + 1, root + "/") == 0);
            }
        } else if (S_ISDIR(st.st_mode)) {
            check_inside(path, root);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    enter_scratch_directory("zip_fuzz");
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) abort();
    scratch = cwd;
    // The destination's parent: nothing may land beside the destination.
    if (mkdir("slot", 0700) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string archive = scratch + "/slot/in.zip";
    const std::string dest = scratch + "/slot/out";
    FILE* f = fopen(archive.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);

    std::vector<ZIP_LIST_ENTRY> entries;
    uint64_t total = 0;
    bool listed = zip_list_entries(archive.c_str(), entries) == 0;
    for (const ZIP_LIST_ENTRY& e : entries) total += e.size;
    if (listed && total <= MAX_EXTRACTED && entries.size() <= MAX_ENTRIES) {
        (void)dravo_zip(ZIP_EXTRACT, archive.c_str(), dest.c_str());
        std::vector<std::string> beside = names_in(scratch + "/slot");
        for (const std::string& name : beside) check(name == "in.zip" || name == "out");
        check(names_in(scratch).size() == 1);
        check_inside(dest, dest);
        std::string contents;
        if (!entries.empty()) {
            (void)zip_extract_to_string(archive.c_str(), entries[0].name.c_str(), contents);
        }
        remove_tree(dest);
    }
    unlink(archive.c_str());
    return 0;
}
