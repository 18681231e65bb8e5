// job.xml as the wrapper reads it at start-up, and the checks of what its
// tasks would be handed. Input: the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/regexp/regexp.h"
#include "fuzz/fuzz_util.h"
#include "wrapper/job.h"

// An output pattern that does not compile ends the wrapper with exit(1),
// which would end the fuzzer too. The link (see CMakeLists.txt) routes the
// reader's calls of re_comp_w here: such a pattern is replaced by one that
// compiles, so that the rest of the file is still read.
extern "C" int __real__Z9re_comp_wPP6REGEXPPKc(REGEXP** out, const char* pattern);
extern "C" int __wrap__Z9re_comp_wPP6REGEXPPKc(REGEXP** out, const char* pattern) {
    int rc = __real__Z9re_comp_wPP6REGEXPPKc(out, pattern);
    return rc == 0 ? 0 : __real__Z9re_comp_wPP6REGEXPPKc(out, "x");
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    enter_scratch_directory("job_file_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = input_text(data, size);
    // A link file sends the reader to another file: not this input.
    if (strstr(text.substr(0, text.find('\n')).c_str(), "<soft_link>")) return 0;
    FILE* f = fopen("job.xml", "w");
    if (!f) return 0;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);

    JOB job;
    job.nthreads = 4;
    if (parse_job_file(job) == 0) {
        char arg0[] = "wrapper", arg1[] = "--nthreads", arg2[] = "4";
        char* argv[] = {arg0, arg1, arg2, nullptr};
        (void)check_task_limits(job, 3, argv);
    }
    return 0;
}
