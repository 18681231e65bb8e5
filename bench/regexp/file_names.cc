/*
 * Builds the name list on the first call; later calls return the same list by reference. Each name
 * takes two generator steps, one to choose a format and one for its number, and joins the shared
 * buffer with its terminator. The pointers are made from recorded offsets once the buffer is
 * complete.
 */
#include "bench/regexp/file_names.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

struct BENCH_NAME_LIST {
    std::string text;
    std::vector<const char*> names;
};

}  // namespace

const std::vector<const char*>& bench_file_names() {
    static const BENCH_NAME_LIST list = [] {
        static const char* const kinds[] = {
            "out_%u.txt", "result.dat",    "result_%u.dat", "abcx",
            "logs",       "checkpoint_%u", "out.txt",       "output_%u.log",
            "stderr.txt", "init_data.xml", "job.xml",       "wrapper_checkpoint.txt",
            "temp.zip",   "input_%u.zip",  "cabcx_%u",      "data_%u.bin",
            "abcd",       "out_%u.txt.gz", "run%u.dat.bak", "x_out_%u.txt",
            "bbbcax",     "frame_%u.png",  "abcbcdd_%u",    "dravo_finish_called",
        };
        const unsigned kind_count = sizeof kinds / sizeof kinds[0];
        BENCH_NAME_LIST out;
        std::vector<size_t> offsets;
        uint32_t state = 12345;
        for (int i = 0; i < BENCH_NAME_COUNT; i++) {
            state = state * 1103515245u + 12345u;
            // The low bits of such a generator repeat with a short period, so the choice uses
            // higher ones.
            unsigned kind = (state >> 16) % kind_count;
            state = state * 1103515245u + 12345u;
            unsigned number = (state >> 8) % 100000;
            char name[64];
            snprintf(name, sizeof name, kinds[kind], number);
            offsets.push_back(out.text.size());
            out.text.append(name);
            out.text.push_back('\0');
        }
        // Appending may move the buffer, so pointers taken earlier could dangle.
        for (size_t offset : offsets) out.names.push_back(out.text.data() + offset);
        return out;
    }();
    return list.names;
}
