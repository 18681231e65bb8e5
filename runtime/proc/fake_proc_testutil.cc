// A directory laid out as /proc, for the process table's tests.
#include "runtime/proc/fake_proc_testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

// A field's place in the vector is its number less one, so start_ticks at index 21 is field 22.
// Fields 25 to 52 hold their own numbers as filler. fields must not exceed 52, since the last loop
// indexes v unchecked.
std::string stat_line(const STAT_FIELDS& f, int fields) {
    std::vector<std::string> v = {std::to_string(f.pid),
                                  "(" + f.command + ")",
                                  "S",
                                  std::to_string(f.parent),
                                  "7",
                                  "7",
                                  "0",
                                  "-1",
                                  "4194560",
                                  std::to_string(f.minor_faults),
                                  "11",
                                  std::to_string(f.major_faults),
                                  "13",
                                  std::to_string(f.user_ticks),
                                  std::to_string(f.kernel_ticks),
                                  std::to_string(f.child_user_ticks),
                                  std::to_string(f.child_kernel_ticks),
                                  std::to_string(f.priority),
                                  "0",
                                  std::to_string(f.threads),
                                  "0",
                                  std::to_string(f.start_ticks),
                                  std::to_string(f.virtual_size),
                                  std::to_string(f.resident_pages)};
    while (static_cast<int>(v.size()) < 52) v.push_back(std::to_string(v.size() + 1));
    std::string line;
    for (int i = 0; i < fields; i++) line += (i ? " " : "") + v[i];
    return line + "\n";
}

// mkdir's result is not looked at: an entry that is there already passes, and one that could not
// be made shows when the write into it fails.
void FAKE_PROC::add_raw(const std::string& entry, const std::string& stat) {
    mkdir(dir.file(entry).c_str(), 0755);
    ASSERT_TRUE(write_text_file(dir.file(entry) + "/stat", stat));
}

// mkdir makes one level at a time, so the process's own directory must be there first, as add
// leaves it.
void FAKE_PROC::children(int pid, int tid, const std::vector<int>& ids) {
    std::string task = dir.file(std::to_string(pid)) + "/task";
    std::string thread = task + "/" + std::to_string(tid);
    mkdir(task.c_str(), 0755);
    mkdir(thread.c_str(), 0755);
    std::string text;
    // Each id, the last too, is followed by a blank: {5, 6} gives "5 6 ", and no ids give an empty
    // file.
    for (int id : ids) text += std::to_string(id) + " ";
    ASSERT_TRUE(write_text_file(thread + "/children", text));
}

void FAKE_PROC::remove(int pid) {
    std::error_code error;
    // An absent directory is no error to remove_all, so removing a pid twice passes.
    std::filesystem::remove_all(dir.file(std::to_string(pid)), error);
    ASSERT_FALSE(error) << error.message();
}

void FAKE_PROC::put(const std::string& name, const std::string& text) {
    std::string path = dir.file(name);
    // The search starts past the slash after dir's own path. For "sys/kernel/ns_last_pid" it makes
    // sys, then sys/kernel; the last part has no slash after it and becomes the file.
    for (size_t slash = path.find('/', dir.path().size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
    ASSERT_TRUE(write_text_file(path, text));
}
