#include "wrapper/tree_cpu.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "runtime/proc/process_table.h"

namespace {

bool read_stat(const std::string& path, PROCESS_INFO& info) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    for (ssize_t i = 0; i < n; i++) {
        if (buf[i] == '\n') buf[i] = 0;
    }
    return parse_process_stat(buf, info);
}

}  // namespace

double TREE_CPU_SAMPLER::sample(int pid) {
    if (pid != root) {
        root = pid;
        outside.clear();
    }
    DIR* dir = opendir(proc_dir.c_str());
    if (!dir) return 0;
    std::vector<int32_t> listed;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        listed.push_back(static_cast<int32_t>(atoi(e->d_name)));
    }
    closedir(dir);

    PROCESS_TABLE table;
    std::unordered_set<int32_t> still_outside;
    for (int32_t id : listed) {
        if (outside.count(id)) {
            still_outside.insert(id);
            continue;
        }
        PROCESS_INFO info;
        // One that vanished meanwhile, or does not parse, is simply not
        // counted and is looked at again next time.
        if (!read_stat(proc_dir + "/" + std::to_string(id) + "/stat", info)) continue;
        // Only the walk's own marks may tell members from the rest.
        info.is_dravo_process = false;
        table.emplace(info.id, info);
    }
    for (auto& [id, info] : table) {
        auto parent = table.find(info.parent_id);
        if (parent != table.end() && parent->first != id) parent->second.children.push_back(id);
    }
    double cpu = process_tree_cpu_time(table, root);
    // The walk marks what it counted.
    for (const auto& [id, info] : table) {
        if (!info.is_dravo_process && id != root) still_outside.insert(id);
    }
    outside.swap(still_outside);
    return cpu;
}
