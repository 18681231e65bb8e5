// The regular-expression compiler, matcher and substitution. Input: the
// pattern, a NUL, the subject, a NUL, the substitution template.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/regexp/regexp.h"
#include "archive/regexp/regexp_code.h"
#include "fuzz/fuzz_util.h"

namespace {

// Matching takes time polynomial in the pattern and the subject, so every
// input is matched; subjects are bounded by the longest output name the
// wrapper matches, beyond which the match table's memory bound lets the
// matcher fall back to plain backtracking.
constexpr size_t MAX_SUBJECT = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = input_text(data, size);
    size_t pos = 0;
    std::string pattern = next_part(text, pos);
    std::string subject = next_part(text, pos);
    std::string templ = next_part(text, pos);

    REGEXP* r = nullptr;
    if (re_comp_w(&r, pattern.c_str()) != 0) return 0;
    check(r != nullptr);
    int nsub = re_nsubexp(r);
    check(nsub >= 1 && nsub <= RE_MAX_GROUPS + 1);
    if (subject.size() <= MAX_SUBJECT) {
        REGMATCH m[RE_MAX_GROUPS + 1];
        int rc = regexec(r, subject.c_str(), nsub, m);
        if (rc == 1) {
            // Every offset that was set lies within the subject.
            int len = static_cast<int>(subject.size());
            for (int i = 0; i < nsub; i++) {
                check(m[i].start == -1 || (m[i].start >= 0 && m[i].start <= len));
                check(m[i].end == -1 || (m[i].end >= 0 && m[i].end <= len));
                if (m[i].start != -1 && m[i].end != -1) check(m[i].start <= m[i].end);
            }
            check(m[0].start != -1 && m[0].end != -1);
        }
        // The match table only leaves out branches that cannot succeed:
        // guided by it from the start, the answer and every group are the
        // same (unless either went too deep, which the paths may differ in).
        REGMATCH guided[RE_MAX_GROUPS + 1];
        int rg = rx_regexec(r, subject.c_str(), nsub, guided, 0);
        if (rc != RE_TOO_DEEP && rg != RE_TOO_DEEP) {
            check(rg == rc);
            for (int i = 0; rc == 1 && i < nsub; i++) {
                check(guided[i].start == m[i].start && guided[i].end == m[i].end);
            }
        }
        char* out = nullptr;
        int sub = regsub_alloc(r, subject.c_str(), templ.c_str(), &out);
        check((sub == 1) == (out != nullptr));
        if (out) {
            REGMATCH m10[10];
            check(regsub_size(r, subject.c_str(), templ.c_str(), m10) ==
                  static_cast<int>(strlen(out)) + 1);
            free(out);
        }
    }
    regexp_free(r);
    return 0;
}
