// The regular-expression compiler, matcher and substitution. Input: the
// pattern, a NUL, the subject, a NUL, the substitution template.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/regexp/regexp.h"
#include "archive/regexp/regexp_code.h"
#include "archive/regexp/regexp_engine.h"
#include "fuzz/fuzz_util.h"

namespace {

// Work the plain backtracking matcher may take to give the answer every
// match is held to; past it (it is exponential) an input is checked
// without it.
constexpr int64_t DEFINITION_WORK = 200000;

using ANSWER = std::pair<int, std::string>;

// A result with every offset, as one value to compare.
ANSWER answer(int rc, const REGMATCH* m, int n) {
    std::string offsets;
    for (int i = 0; i < n; i++) {
        offsets += std::to_string(m[i].start) + "," + std::to_string(m[i].end) + ";";
    }
    return {rc, offsets};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = input_text(data, size);
    size_t pos = 0;
    std::string pattern = next_part(text, pos);
    std::string subject = next_part(text, pos);
    std::string templ = next_part(text, pos);

    REGEXP* r = nullptr;
    if (re_comp_w(&r, pattern.c_str()) != 0) return 0;
    check(r != nullptr && r->engine != nullptr);
    int nsub = re_nsubexp(r);
    check(nsub >= 1 && nsub <= RE_MAX_GROUPS + 1);
    const char* s = subject.c_str();

    REGMATCH m[RE_MAX_GROUPS + 1];
    int rc = regexec(r, s, nsub, m);
    check(rc == 0 || rc == 1);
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
    ANSWER want = answer(rc, m, nsub);

    // Fewer offsets asked for change nothing of the answer.
    check(regexec(r, s, 0, nullptr) == rc);
    REGMATCH whole[1];
    check(regexec(r, s, 1, whole) == rc);
    check(whole[0].start == m[0].start && whole[0].end == m[0].end);

    // Neither the walk that finds the groups nor automata that keep
    // filling change it.
    for (RX_PATH path : {RX_PATH_PIKE, RX_PATH_SMALL_CACHE}) {
        REGMATCH other[RE_MAX_GROUPS + 1];
        check(answer(rx_regexec(r, s, nsub, other, path), other, nsub) == want);
    }

    // It is the backtracking definition's, whenever that comes in time.
    REGMATCH plain[RE_MAX_GROUPS + 1];
    int rp = rx_backtrack(r, s, nsub, plain, DEFINITION_WORK);
    if (rp != RX_OUT_OF_WORK && rp != RE_TOO_DEEP) check(answer(rp, plain, nsub) == want);

    char* out = nullptr;
    int sub = regsub_alloc(r, s, templ.c_str(), &out);
    check((sub == 1) == (out != nullptr));
    if (out) {
        REGMATCH m10[10];
        check(regsub_size(r, s, templ.c_str(), m10) == static_cast<int>(strlen(out)) + 1);
        free(out);
    }
    regexp_free(r);
    return 0;
}
