// The pattern engine beside its peers on the same work, one offset asked
// for as the output-archive step asks: output patterns over 100 000 file
// names against the C library's regexec, std::regex, RE2 and PCRE2 with its
// JIT; then the engine's worst cases (patterns of up to 255 characters,
// names of up to 4096) against RE2, warm, each pattern compiled once.
// Before timing, every engine's answer on every subject is compared with
// the engine's: matched or not and where everywhere, and every offset,
// groups included, with the engines that choose matches leftmost-first as
// it does (the POSIX ones take the longest, so only their start is theirs
// to agree on). Exit status 1 when an answer differs.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>
#include <regex.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "archive/regexp/regexp.h"
#include "bench/peers/harness.h"
#include "bench/regexp/file_names.h"
#include "bench/regexp/worst_cases.h"

namespace {

// Offsets as an engine gives them: [start, end) of the whole match, then
// of each group, -1 where unset; empty when there was no match.
using OFFSETS = std::vector<std::pair<int, int>>;

// Owns one compiled pattern of the engine under test. A null r means the pattern did not compile,
// and callers test it before calling find or offsets. Copying is deleted because two owners would
// both free r.
struct DRAVO {
    REGEXP* r = nullptr;
    explicit DRAVO(const std::string& pattern) {
        if (re_comp_w(&r, pattern.c_str()) != 0) r = nullptr;
    }
    ~DRAVO() { regexp_free(r); }
    DRAVO(const DRAVO&) = delete;
    DRAVO& operator=(const DRAVO&) = delete;
    bool find(const char* s) const {
        REGMATCH m[1];
        // Four arguments select the project's regexec; the C library's, used in GLIBC below, takes
        // a fifth for flags. The results read the opposite way too: here 1 is a match, there 0 is.
        return regexec(r, s, 1, m) == 1;
    }
    OFFSETS offsets(const char* s) const {
        // No 1 is added to the count here, unlike RE2's below, which leaves out the whole match.
        // The referee compares complete lists, so both must end up with one entry for the match
        // plus one per group.
        std::vector<REGMATCH> m(static_cast<size_t>(re_nsubexp(r)));
        OFFSETS out;
        int rc = regexec(r, s, static_cast<int>(m.size()), m.data());
        if (rc < 0) return {{rc, rc}};  // never equal to a peer's answer
        if (rc == 1) {
            for (const REGMATCH& g : m) out.emplace_back(g.start, g.end);
        }
        return out;
    }
};

// The C library's POSIX engine. It reports only the whole match, since the referee compares
// nothing but its start.
struct GLIBC {
    regex_t re;
    bool ok;
    explicit GLIBC(const std::string& pattern) {
        ok = regcomp(&re, pattern.c_str(), REG_EXTENDED) == 0;
    }
    ~GLIBC() {
        // regfree may only be given an expression that regcomp compiled, hence the flag.
        if (ok) regfree(&re);
    }
    GLIBC(const GLIBC&) = delete;
    GLIBC& operator=(const GLIBC&) = delete;
    bool find(const char* s) const {
        regmatch_t m[1];
        return regexec(&re, s, 1, m, 0) == 0;
    }
    OFFSETS offsets(const char* s) const {
        regmatch_t m[1];
        if (regexec(&re, s, 1, m, 0) != 0) return {};
        return {{static_cast<int>(m[0].rm_so), static_cast<int>(m[0].rm_eo)}};
    }
};

// The standard library's engine in POSIX extended syntax. It needs no ok flag: a pattern it
// rejects makes the constructor throw std::regex_error.
struct STD_REGEX {
    std::regex re;
    explicit STD_REGEX(const std::string& pattern) : re(pattern, std::regex::extended) {}
    bool find(const char* s) const {
        std::cmatch m;
        return std::regex_search(s, m, re);
    }
    OFFSETS offsets(const char* s) const {
        std::cmatch m;
        if (!std::regex_search(s, m, re)) return {};
        // position(0) is a distance from s and length(0) a size, so the end has to be summed to
        // give the [start, end) form.
        int start = static_cast<int>(m.position(0));
        return {{start, start + static_cast<int>(m.length(0))}};
    }
};

// The expression sits behind a pointer because its options must be set before it is built. The
// other methods need ok() to be true first.
struct RE2_PEER {
    std::unique_ptr<re2::RE2> re;
    explicit RE2_PEER(const std::string& pattern) {
        re2::RE2::Options options;
        options.set_dot_nl(true);  // "." takes any byte but the terminator
        options.set_log_errors(false);
        re = std::make_unique<re2::RE2>(pattern, options);
    }
    bool ok() const { return re->ok(); }
    bool find(const char* s) const {
        re2::StringPiece text(s);
        re2::StringPiece m;
        // Asking for one submatch makes RE2 locate the whole match but no groups, the same
        // question the other find methods put to their engines.
        return re->Match(text, 0, text.size(), re2::RE2::UNANCHORED, &m, 1);
    }
    OFFSETS offsets(const char* s) const {
        re2::StringPiece text(s);
        // Slot 0 is the whole match. For (a|ab)(c|bcd)(d*) that makes four slots, and on "abcd" a
        // leftmost-first engine fills them with [0,4), [0,1), [1,4) and [4,4).
        std::vector<re2::StringPiece> m(static_cast<size_t>(re->NumberOfCapturingGroups() + 1));
        if (!re->Match(text, 0, text.size(), re2::RE2::UNANCHORED, m.data(),
                       static_cast<int>(m.size()))) {
            return {};
        }
        OFFSETS out;
        for (const re2::StringPiece& g : m) {
            // A null pointer marks a group that took no part. A group that matched the empty
            // string has size 0 but still points into the subject, so it must be told apart by its
            // pointer and not by its size.
            if (g.data() == nullptr) {
                out.emplace_back(-1, -1);
            } else {
                // The pieces point into the subject itself, so subtracting s gives the offset.
                int start = static_cast<int>(g.data() - s);
                out.emplace_back(start, start + static_cast<int>(g.size()));
            }
        }
        return out;
    }
};

// PCRE2 through its JIT only. A null code means that either the compilation or the JIT step
// failed. The match data blocks are written by the const methods, so one object must not be used
// by two threads at once.
struct PCRE2_PEER {
    pcre2_code* code = nullptr;
    pcre2_match_data* one = nullptr;  // the whole match only
    pcre2_match_data* all = nullptr;
    explicit PCRE2_PEER(const std::string& pattern) {
        int error = 0;
        PCRE2_SIZE at = 0;
        // DOLLAR_ENDONLY keeps "$" from also matching before a final newline, and DOTALL lets "."
        // take a newline, as dot_nl does for RE2.
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                             PCRE2_DOLLAR_ENDONLY | PCRE2_DOTALL, &error, &at, nullptr);
        if (!code) return;
        // pcre2_jit_match has no interpreter to fall back on, so a pattern without JIT code is
        // dropped and reported as not compiled.
        if (pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) {
            pcre2_code_free(code);
            code = nullptr;
            return;
        }
        one = pcre2_match_data_create(1, nullptr);
        all = pcre2_match_data_create_from_pattern(code, nullptr);
    }
    ~PCRE2_PEER() {
        // After a failed constructor these pointers are still null, which the PCRE2 free functions
        // accept.
        pcre2_match_data_free(one);
        pcre2_match_data_free(all);
        pcre2_code_free(code);
    }
    PCRE2_PEER(const PCRE2_PEER&) = delete;
    PCRE2_PEER& operator=(const PCRE2_PEER&) = delete;
    bool find(const char* s) const {
        // 0 is a match whose groups did not fit the one pair asked for.
        return pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(s), strlen(s), 0, 0, one,
                               nullptr) >= 0;
    }
    OFFSETS offsets(const char* s) const {
        int rc =
            pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(s), strlen(s), 0, 0, all, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) return {};
        if (rc < 0) return {{rc, rc}};  // gave up (match limit): no answer
        uint32_t groups = 0;
        pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
        const PCRE2_SIZE* v = pcre2_get_ovector_pointer(all);
        OFFSETS out;
        for (uint32_t i = 0; i <= groups; i++) {
            // rc is one more than the highest group that was set, so groups from rc upwards are
            // unset. With (a)|(b) on "a", rc is 2 and groups is 2: i = 2 yields -1, -1, which
            // keeps the list as long as the other engines'.
            bool unset = i >= static_cast<uint32_t>(rc) || v[2 * i] == PCRE2_UNSET;
            out.emplace_back(unset ? -1 : static_cast<int>(v[2 * i]),
                             unset ? -1 : static_cast<int>(v[2 * i + 1]));
        }
        return out;
    }
};

// Answers compared so far, and the first few that differed.
struct REFEREE {
    long compared = 0;
    long differed = 0;

    // Both answers must agree on whether there was a match before element 0 is looked at, since an
    // empty list has none. With all_offsets false only the start of the whole match counts.
    void check(const std::string& pattern, const char* subject, const char* engine,
               const OFFSETS& ours, const OFFSETS& theirs, bool all_offsets) {
        compared++;
        bool same = ours.empty() == theirs.empty();
        if (same && !ours.empty()) {
            same = all_offsets ? ours == theirs : ours[0].first == theirs[0].first;
        }
        if (same) return;
        // Every difference is counted, but only while the count was below ten is it printed.
        // Patterns that fail to compile raise the same count and so use up some of those ten.
        if (differed++ < 10) {
            auto text = [](const OFFSETS& o) {
                if (o.empty()) return std::string("no match");
                std::string t;
                for (const auto& [a, b] : o)
                    t += "[" + std::to_string(a) + "," + std::to_string(b) + ")";
                return t;
            };
            printf("answers differ: /%.60s/ on \"%.40s\"%s: dravo %s, %s %s\n", pattern.c_str(),
                   subject, strlen(subject) > 40 ? "..." : "", text(ours).c_str(), engine,
                   text(theirs).c_str());
        }
    }
};

// A template, so each engine's find is called directly. The std::function around it costs one
// indirect call per pass over the names, not one per name.
template <typename E>
long count_matches(const E& engine, const std::vector<const char*>& names) {
    long n = 0;
    for (const char* name : names) n += engine.find(name);
    return n;
}

// Keeps a figure from being computed away.
volatile long sink;

// Odd numbers of rounds leave a single middle time for the median.
constexpr int NAME_ROUNDS = 11;
constexpr int WORST_ROUNDS = 21;

void name_patterns(REFEREE& referee) {
    const char* const patterns[] = {
        "^out_[0-9]+\\.txt$",
        "(log|err)$",
        "_[0-9]+\\.(png|bin|csv)$",
        "\\.dat$",
        "^checkpoint_",
        "^out",
        "[a-c]+x",
        "out_[0-9]+\\.txt$",
        "(a|ab)(c|bcd)(d*)",
    };
    const std::vector<const char*>& names = bench_file_names();
    bool header = false;
    // The engines are built here, outside the timed lambdas, so compilation is not in the figures.
    // The lambdas hold references to these objects and must run before the iteration ends.
    for (const char* pattern : patterns) {
        DRAVO dravo(pattern);
        GLIBC glibc(pattern);
        STD_REGEX std_regex(pattern);
        RE2_PEER re2(pattern);
        PCRE2_PEER pcre2(pattern);
        if (!dravo.r || !glibc.ok || !re2.ok() || !pcre2.code) {
            printf("/%s/ does not compile in every engine\n", pattern);
            // Counted as a difference, so a pattern that one engine rejects also makes the program
            // exit with 1.
            referee.differed++;
            continue;
        }
        for (const char* name : names) {
            // Our answer is computed once per name and held against four peers, so each name adds
            // four to the compared count.
            OFFSETS ours = dravo.offsets(name);
            referee.check(pattern, name, "glibc", ours, glibc.offsets(name), false);
            referee.check(pattern, name, "std::regex", ours, std_regex.offsets(name), false);
            referee.check(pattern, name, "RE2", ours, re2.offsets(name), true);
            referee.check(pattern, name, "PCRE2-JIT", ours, pcre2.offsets(name), true);
        }
        std::vector<PEER_ENGINE> engines = {
            {"dravo", [&] { sink = count_matches(dravo, names); }},
            {"glibc", [&] { sink = count_matches(glibc, names); }},
            {"std::regex", [&] { sink = count_matches(std_regex, names); }},
            {"RE2", [&] { sink = count_matches(re2, names); }},
            {"PCRE2-JIT", [&] { sink = count_matches(pcre2, names); }},
        };
        // The header needs the engine list, which first exists once a pattern has compiled
        // everywhere.
        if (!header) {
            print_peer_header("patterns over 100 000 file names (one offset asked for)", engines);
            header = true;
        }
        print_peer_row(std::string("`") + pattern + "` (" +
                           std::to_string(count_matches(dravo, names)) + " match)",
                       engines, measure_interleaved(engines, NAME_ROUNDS));
    }
}

// The peer's spelling of a pattern: its "\b" where ours has "\<", which
// the worst cases use only as an optional piece.
std::string for_re2(std::string pattern) {
    // The replacement has the same length and contains no "\<", so searching again from the same
    // position cannot loop on it.
    for (size_t at = pattern.find("\\<"); at != std::string::npos; at = pattern.find("\\<", at)) {
        pattern.replace(at, 2, "\\b");
    }
    return pattern;
}

void worst_cases(REFEREE& referee) {
    bool header = false;
    for (const NAMED& c : worst_named_cases()) {
        DRAVO dravo(c.pattern);
        RE2_PEER re2(for_re2(c.pattern));
        if (!dravo.r || !re2.ok()) {
            printf("%s does not compile in both engines\n", c.label);
            referee.differed++;
            continue;
        }
        const char* name = c.name.c_str();
        // Besides comparing, this runs both engines once on the subject before anything is timed.
        referee.check(c.pattern, name, "RE2", dravo.offsets(name), re2.offsets(name), true);
        std::vector<PEER_ENGINE> engines = {
            {"dravo", [&] { sink = dravo.find(name); }},
            {"RE2", [&] { sink = re2.find(name); }},
        };
        if (!header) {
            print_peer_header("worst cases (patterns of up to 255 characters, one call, warm)",
                              engines);
            header = true;
        }
        print_peer_row(std::string(c.label) + " (" + std::to_string(c.name.size()) + " chars, " +
                           (dravo.find(name) ? "match" : "no match") + ")",
                       engines, measure_interleaved(engines, WORST_ROUNDS));
    }

    // Random patterns without word boundaries (the peer has none of its
    // own to match ours), all of them against the four names at once.
    const std::string a_run(WORST_NAME_LEN, 'a');
    // The only b comes last, so a pattern that needs one cannot finish before the whole run of a's
    // has been passed; b_then_a puts it first instead.
    const std::string a_then_b = std::string(WORST_NAME_LEN - 1, 'a') + "b";
    const std::string b_then_a = "b" + std::string(WORST_NAME_LEN - 1, 'a');
    const std::string ab = repeat("ab", WORST_NAME_LEN / 2);
    const std::string* const subjects[] = {&a_run, &a_then_b, &b_then_a, &ab};
    // Held by pointer because DRAVO can be neither copied nor moved, which a growing vector would
    // require.
    std::vector<std::unique_ptr<DRAVO>> ours;
    std::vector<std::unique_ptr<RE2_PEER>> theirs;
    PATTERN_SOURCE source;
    for (int i = 0; i < 1000; i++) {
        std::string pattern = source.pattern();
        if (pattern.find("\\<") != std::string::npos || pattern.find("\\>") != std::string::npos) {
            continue;
        }
        auto d = std::make_unique<DRAVO>(pattern);
        auto p = std::make_unique<RE2_PEER>(pattern);
        // A random pattern that either engine rejects is skipped without counting as a difference,
        // unlike the named cases above.
        if (!d->r || !p->ok()) continue;
        for (const std::string* s : subjects) {
            referee.check(pattern, s->c_str(), "RE2", d->offsets(s->c_str()),
                          p->offsets(s->c_str()), true);
        }
        // The two lists grow together, so both engines are timed on exactly the same patterns. The
        // row's label gives how many were left of the 1000 drawn.
        ours.push_back(std::move(d));
        theirs.push_back(std::move(p));
    }
    std::vector<PEER_ENGINE> engines = {
        {"dravo",
         [&] {
             // One repetition is every kept pattern on all four subjects: 900 patterns would make
             // 3600 calls. Summing the results into sink keeps each call needed.
             long n = 0;
             for (const auto& d : ours) {
                 for (const std::string* s : subjects) n += d->find(s->c_str());
             }
             sink = n;
         }},
        {"RE2",
         [&] {
             long n = 0;
             for (const auto& p : theirs) {
                 for (const std::string* s : subjects) n += p->find(s->c_str());
             }
             sink = n;
         }},
    };
    // This row goes under the header of the named cases, so the engines must stay in the same
    // order.
    print_peer_row(std::to_string(ours.size()) + " random patterns x 4 names of " +
                       std::to_string(WORST_NAME_LEN) + " chars, all calls",
                   engines, measure_interleaved(engines, 5));
}

}  // namespace

int main() {
    // Pinning comes before any timing. A refusal does not stop the run; it only changes the line
    // printed next.
    bool pinned = pin_to_one_core();
    printf("# patterns: %ld cores online, %s\n", sysconf(_SC_NPROCESSORS_ONLN),
           pinned ? "pinned to one" : "not pinned");
    printf(
        "(each figure: median of interleaved rounds, min beside it; ratio below 1: dravo "
        "faster)\n");
    REFEREE referee;
    name_patterns(referee);
    worst_cases(referee);
    printf("\nanswers compared: %ld, differing: %ld\n", referee.compared, referee.differed);
    return referee.differed == 0 ? 0 : 1;
}
