// The process record in the slot: its text, written by replacement, and
// read back in full or in place.
#include "wrapper/processes/process_record.h"

#include <cstring>
#include <memory>

#include "fs/file_ops.h"
#include "fs/read_file.h"
#include "fs/replace_file.h"
#include "runtime/log_prefix.h"

namespace {

// Reads one unsigned decimal number at text[at], at least one digit, up to
// a blank or the end of the line; false for anything else.
bool take_number(const char* text, size_t end, size_t& at, uint64_t& out) {
    uint64_t v = 0;
    size_t start = at;
    while (at < end && text[at] >= '0' && text[at] <= '9') {
        uint64_t d = static_cast<uint64_t>(text[at] - '0');
        // Checked before the multiplication, so v never wraps. For 18446744073709551615 the last
        // step has v = 1844674407370955161 and d = 5: the limit is that same v and the digit is
        // taken. A final 6 lowers the limit by one and the number is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
        at++;
    }
    // What follows the digits is left to the caller, which asks for a blank or the end of the line
    // next.
    if (at == start) return false;
    out = v;
    return true;
}

// Moves at only on a match, so a line that is not "task " can still be tried as "group " from its
// start.
bool take_word(const char* text, size_t end, size_t& at, const char* word) {
    size_t n = strlen(word);
    if (end - at < n || memcmp(text + at, word, n) != 0) return false;
    at += n;
    return true;
}

// The range is checked before the narrowing cast; a sign is no digit, so "-3" fails in
// take_number.
bool take_pid(const char* text, size_t end, size_t& at, int32_t& out) {
    uint64_t v;
    if (!take_number(text, end, at, v) || v == 0 || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

bool parse_record_view(const char* text, size_t size, RECORD_VIEW& out) {
    out.owner_pid = 0;
    out.owner_start_time = 0;
    out.boot_id[0] = 0;
    out.task[0] = 0;
    out.ngroups = 0;
    bool have_owner = false;
    bool have_task = false;
    size_t pos = 0;
    while (pos < size) {
        size_t end = pos;
        while (end < size && text[end] != '\n') end++;
        // pos stays at the start of the unfinished line, so the test after the loop refuses the
        // text: "owner 1 2 b\ngroup 5 6" stops with pos 12 of 21.
        if (end == size) break;  // cut short
        size_t at = pos;
        bool ok;
        if (!have_owner) {
            int32_t pid = 0;
            uint64_t start = 0;
            ok = take_word(text, end, at, "owner ") && take_pid(text, end, at, pid) &&
                 take_word(text, end, at, " ") && take_number(text, end, at, start) &&
                 take_word(text, end, at, " ");
            size_t id_len = end - at;
            // Leaves room for the terminator: at most 63 characters, with no blank among them.
            ok = ok && id_len > 0 && id_len < sizeof out.boot_id &&
                 memchr(text + at, ' ', id_len) == nullptr;
            if (ok) {
                out.owner_pid = pid;
                out.owner_start_time = start;
                bool unknown = id_len == 1 && text[at] == '-';
                memcpy(out.boot_id, text + at, unknown ? 0 : id_len);
                out.boot_id[unknown ? 0 : id_len] = 0;
                have_owner = true;
            }
        } else if (!have_task && out.ngroups == 0 && take_word(text, end, at, "task ")) {
            size_t len = end - at;
            ok = len > 0 && len < sizeof out.task;
            if (ok) {
                memcpy(out.task, text + at, len);
                out.task[len] = 0;
                have_task = true;
            }
        } else {
            STARTED_PROCESS g;
            // The count is tested before the slot is used; one group too many ends the loop and so
            // refuses the whole record.
            ok = out.ngroups < RECORD_MAX_GROUPS && take_word(text, end, at, "group ") &&
                 take_pid(text, end, at, g.pid) && take_word(text, end, at, " ") &&
                 take_number(text, end, at, g.start_time) && at == end;
            if (ok) out.groups[out.ngroups++] = g;
        }
        if (!ok) break;
        pos = end + 1;
    }
    // Empty text also gets here with pos == size; have_owner is what refuses it.
    if (pos == size && have_owner) return true;
    out.owner_pid = 0;
    out.owner_start_time = 0;
    out.boot_id[0] = 0;
    out.task[0] = 0;
    out.ngroups = 0;
    return false;
}

std::string format_process_record(const PROCESS_RECORD& r) {
    char line[128];
    snprintf(line, sizeof line, "owner %d %llu ", static_cast<int>(r.owner.pid),
             static_cast<unsigned long long>(r.owner.start_time));
    std::string text = line + (r.boot_id.empty() ? std::string("-") : r.boot_id) + "\n";
    if (!r.task.empty()) {
        // Cut to 255 bytes, the longest name parse_record_view accepts.
        std::string name = r.task.substr(0, RECORD_TASK_SIZE - 1);
        for (char& c : name) {
            // A newline in the name would otherwise start a line of its own and spoil the record.
            // The cast keeps bytes from 0x80 up, which a signed char would make negative.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        }
        text += "task " + name + "\n";
    }
    for (const STARTED_PROCESS& g : r.groups) {
        snprintf(line, sizeof line, "group %d %llu\n", static_cast<int>(g.pid),
                 static_cast<unsigned long long>(g.start_time));
        text += line;
    }
    return text;
}

bool parse_process_record(const std::string& text, PROCESS_RECORD& r) {
    r = PROCESS_RECORD();
    // On the heap, since a view holds room for RECORD_MAX_GROUPS groups whatever the text's
    // length.
    std::unique_ptr<RECORD_VIEW> view(new RECORD_VIEW);
    if (!parse_record_view(text.data(), text.size(), *view)) return false;
    r.owner = {view->owner_pid, view->owner_start_time};
    r.boot_id = view->boot_id;
    r.task = view->task;
    r.groups.assign(view->groups, view->groups + view->ngroups);
    return true;
}

bool read_process_record(PROCESS_RECORD& r, const char* path) {
    r = PROCESS_RECORD();
    std::string text;
    std::string why;
    if (read_regular_file(path, RECORD_MAX_BYTES, false, text, &why)) {
        // Something else at the name: a task's doing, never a record.
        if (!why.empty()) log_line("%s; not read\n", why.c_str());
        return false;
    }
    return parse_process_record(text, r);
}

int write_process_record(const PROCESS_RECORD& r, const char* path) {
    // Without groups there is nothing to end, so the file goes even when r names a task.
    if (r.groups.empty()) return dravo_delete_file(path);
    return replace_file(path, format_process_record(r));
}

bool record_names_processes(const char* recorded_boot, std::string_view boot_now,
                            const STARTED_PROCESS& group) {
    // Both ids are tested for being empty first, as two unknown ones would compare equal. Pids and
    // start times mean something only within one boot.
    return recorded_boot[0] && !boot_now.empty() && boot_now == recorded_boot &&
           group.start_time != 0 && group.pid > 0;
}
