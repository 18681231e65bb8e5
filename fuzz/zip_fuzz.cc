// ZIP archives as the wrapper meets its input archives: the table of
// contents, the extraction of everything into a directory that holds files
// of its own under a bound on what the entries cost on disk, and one member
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

#include "archive/zip_contents.h"
#include "archive/zip_facade.h"
#include "fuzz/fuzz_util.h"
#include "xml/base/error_codes.h"

namespace {

// What one input may write: small, so that the bound is met often.
constexpr uint64_t MAX_EXTRACTED = 1u << 20;

// Files the destination holds before and must hold unchanged after, as a
// slot holds its own files.
const char* const KEPT[] = {"init_data.xml", "dravo_lockfile"};
const char KEPT_TEXT[] = "kept";

std::string scratch;  // absolute; holds the archive and the destination

bool is_kept(const std::string& name) {
    return name == "init_data.xml" || name == "job.xml" || name.compare(0, 6, "dravo_") == 0;
}

// Everything below dir stays below root, links included; the result is
// what the entries found cost, as the bound counts them.
uint64_t check_inside(const std::string& dir, const std::string& root) {
    uint64_t cost = 0;
    for (const std::string& name : names_in(dir)) {
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        uint64_t data = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
        cost += extract_entry_cost(data, name.size());
        if (S_ISLNK(st.st_mode)) {
            char real[PATH_MAX];
            // A link may dangle; one that resolves must resolve inside.
            if (realpath(path.c_str(), real)) {
                std::string r = real;
                check(r == root || r.compare(0, root.size() + 1, root + "/") == 0);
            }
        } else if (S_ISDIR(st.st_mode)) {
            cost += check_inside(path, root);
        }
    }
    return cost;
}

std::string contents_of(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return text;
    char buf[64];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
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
    if (mkdir(dest.c_str(), 0700) != 0) abort();
    uint64_t kept_bytes = 0;
    for (const char* name : KEPT) {
        FILE* k = fopen((dest + "/" + name).c_str(), "w");
        if (!k) abort();
        fputs(KEPT_TEXT, k);
        fclose(k);
        kept_bytes += extract_entry_cost(strlen(KEPT_TEXT), strlen(name));
    }

    std::vector<ZIP_LIST_ENTRY> entries;
    (void)zip_list_entries(archive.c_str(), entries);

    EXTRACT_RULES rules;
    rules.max_bytes = MAX_EXTRACTED;
    rules.reserved = is_kept;
    rules.on_reserved = [](const std::string&) {};
    uint64_t written = 0;
    int rc = dravo_zip_extract(archive, dest, rules, &written);
    for (const std::string& name : names_in(scratch + "/slot")) {
        check(name == "in.zip" || name == "out");
    }
    check(names_in(scratch).size() == 1);
    for (const char* name : KEPT) {
        struct stat st;
        std::string path = dest + "/" + name;
        check(lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
        check(contents_of(path) == KEPT_TEXT);
    }
    uint64_t found = check_inside(dest, dest) - kept_bytes;
    // What stays costs no more than was counted (an entry replaced by a later
    // one is counted twice), and that keeps to the bound.
    check(found <= written && written <= MAX_EXTRACTED);
    // A bound that stopped the extraction takes back all it made.
    if (rc == RC_FILE_TOO_BIG) check(found == 0 && names_in(dest).size() == 2);

    if (!entries.empty()) {
        std::string contents;
        (void)zip_extract_to_string(archive.c_str(), entries[0].name.c_str(), contents);
    }
    remove_tree(dest);
    unlink(archive.c_str());
    return 0;
}
