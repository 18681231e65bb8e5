// Why a task's program did not run, in words: its ELF header, its #!
// line, its loader and its permissions.
#include "wrapper/task_failure.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "fs/file_ops.h"
#include "fs/read_file.h"
#include "runtime/log_prefix.h"
#include "runtime/sys/sys_utils.h"

namespace {

// How much of an executable is read to see what it is: the ELF header, its
// program headers and the loader's name lie well within it.
constexpr size_t EXECUTABLE_HEAD = 8192;

// Used by both tables below. <elf.h> defines macros named EM_ARM, EM_X86_64, EM_AARCH64 and
// PT_INTERP, so including it above would break these lines.
constexpr uint16_t EM_I386 = 3;
constexpr uint16_t EM_ARM = 40;
constexpr uint16_t EM_X86_64 = 62;
constexpr uint16_t EM_AARCH64 = 183;
constexpr uint32_t PT_INTERP = 3;

struct ELF_MACHINE {
    uint16_t id;
    const char* name;
};

const ELF_MACHINE ELF_MACHINES[] = {
    {2, "sparc"},          {EM_I386, "i386"},       {8, "mips"},
    {20, "ppc"},           {21, "ppc64"},           {22, "s390"},
    {EM_ARM, "arm"},       {43, "sparc64"},         {50, "ia64"},
    {EM_X86_64, "x86_64"}, {EM_AARCH64, "aarch64"}, {243, "riscv"},
    {258, "loongarch"},
};

// The ELF machines a machine of a given name runs, by the name's beginning
// (the first that fits): its own, and the one it runs beside it.
struct HOST {
    const char* prefix;
    uint16_t own;
    uint16_t also;
};

// host_of takes the first prefix that fits, so a longer name must stand before a shorter one that
// begins it: "arm64" before "arm", "ppc64" before "ppc". Otherwise an arm64 machine would pass for
// a 32-bit arm one. A 0 in the last column means no second machine.
const HOST HOSTS[] = {
    {"x86_64", EM_X86_64, EM_I386},
    {"amd64", EM_X86_64, EM_I386},
    {"i386", EM_I386, 0},
    {"i486", EM_I386, 0},
    {"i586", EM_I386, 0},
    {"i686", EM_I386, 0},
    {"aarch64", EM_AARCH64, EM_ARM},
    {"arm64", EM_AARCH64, EM_ARM},
    {"arm", EM_ARM, 0},
    {"riscv", 243, 0},
    {"ppc64", 21, 0},
    {"ppc", 20, 0},
    {"s390", 22, 0},
    {"loongarch", 258, 0},
    {"mips", 8, 0},
};

// Null for a machine name with no row; explain_elf then says nothing about a mismatch.
const HOST* host_of(const char* machine) {
    for (const HOST& h : HOSTS) {
        if (strncmp(machine, h.prefix, strlen(h.prefix)) == 0) return &h;
    }
    return nullptr;
}

std::string elf_machine_name(uint16_t id, bool wide) {
    for (const ELF_MACHINE& m : ELF_MACHINES) {
        if (m.id != id) continue;
        // Both widths share this id, so the ELF class picks the name.
        if (id == 243) return wide ? "riscv64" : "riscv32";
        return m.name;
    }
    return "ELF machine " + std::to_string(id);
}

// The parts of an ELF header the explanation needs.
struct ELF_VIEW {
    bool wide = false;  // 64-bit
    uint16_t machine = 0;
    std::string loader;  // the program interpreter, "" for none (or not found in the head)
};

// Builds an unsigned number from n bytes, the most significant first. The caller must have checked
// that at + n lies within head, and n may be at most 8. For little-endian bytes 3E 00 at 18, i = 0
// takes head[19] = 0 and i = 1 takes head[18] = 0x3E, which gives 62 (x86_64).
uint64_t take(const std::string& head, size_t at, size_t n, bool big_endian) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        // Without the cast, a byte such as 0xB7 would be sign-extended where char is signed and
        // spoil the upper bits of v.
        uint64_t byte = static_cast<unsigned char>(head[at + (big_endian ? i : n - 1 - i)]);
        v = (v << 8) | byte;
    }
    return v;
}

// On false, out is untouched. True can come with an empty loader: program headers that are too
// small or lie beyond the head only end the search.
bool read_elf(const std::string& head, ELF_VIEW& out) {
    if (head.size() < 16 || head.compare(0, 4, "\177ELF") != 0) return false;
    const char elf_class = head[4];
    const char data = head[5];
    if ((elf_class != 1 && elf_class != 2) || (data != 1 && data != 2)) return false;
    // The full header size for the class; the fixed header fields read below end within it, at
    // byte 58 for 64-bit and 46 for 32-bit.
    if (head.size() < (elf_class == 2 ? 64u : 52u)) return false;
    const bool be = data == 2;
    out.wide = elf_class == 2;
    out.machine = static_cast<uint16_t>(take(head, 18, 2, be));
    const uint64_t phoff = out.wide ? take(head, 32, 8, be) : take(head, 28, 4, be);
    const uint64_t phentsize = take(head, out.wide ? 54 : 42, 2, be);
    const uint64_t phnum = take(head, out.wide ? 56 : 44, 2, be);
    // How far the fields read from one program header extend: 8 bytes at 32, or 4 bytes at 16.
    // Refusing a smaller phentsize also keeps the division in the loop from dividing by zero.
    const uint64_t need = out.wide ? 40 : 20;
    if (phentsize < need) return true;
    for (uint64_t i = 0; i < phnum && i < 256; i++) {
        // Dividing first keeps a huge phoff from overflowing the sum. With a head of 8192 bytes,
        // phoff 64 and phentsize 56, 8128 / 56 = 145, so entries 0 to 144 lie whole in the head
        // and i = 145 ends the loop.
        if (phoff > head.size() || (head.size() - phoff) / phentsize <= i) break;
        const size_t at = static_cast<size_t>(phoff + i * phentsize);
        if (head.size() - at < need) break;
        if (take(head, at, 4, be) != PT_INTERP) continue;
        uint64_t offset = out.wide ? take(head, at + 8, 8, be) : take(head, at + 4, 4, be);
        uint64_t size = out.wide ? take(head, at + 32, 8, be) : take(head, at + 16, 4, be);
        // offset + size could wrap with values from a damaged file; the subtraction cannot. A name
        // that runs past the head leaves loader empty.
        if (offset > head.size() || size == 0 || head.size() - offset < size) break;
        out.loader = head.substr(static_cast<size_t>(offset), static_cast<size_t>(size));
        out.loader = out.loader.substr(0, out.loader.find('\0'));
        break;
    }
    return true;
}

// The interpreter of a "#!" line, with any carriage return it ends in.
std::string script_interpreter(const std::string& head) {
    size_t at = 2;
    while (at < head.size() && (head[at] == ' ' || head[at] == '\t')) at++;
    size_t end = at;
    while (end < head.size() && head[end] != ' ' && head[end] != '\t' && head[end] != '\n') end++;
    return head.substr(at, end - at);
}

void add(std::string& to, const std::string& part) {
    if (part.empty()) return;
    if (!to.empty()) to += "; ";
    to += part;
}

std::string explain_script(const std::string& head, int error) {
    std::string interpreter = script_interpreter(head);
    // Must come before the existence test, which would report "/bin/sh\r" as missing without
    // showing the carriage return. One that follows an argument, as in "#!/bin/sh -e\r", is not
    // part of the interpreter's name.
    if (!interpreter.empty() && interpreter.back() == '\r') {
        return "its first line ends in a carriage return (DOS line endings), so its "
               "interpreter is taken to be \"" +
               interpreter.substr(0, interpreter.size() - 1) + "\\r\"";
    }
    if (interpreter.empty()) return "its #! line names no interpreter";
    if (!dravo_file_exists(interpreter.c_str())) return "its interpreter " + interpreter + " does not exist";
    if ((error == EACCES || error == ENOEXEC) && !is_executable_file(interpreter.c_str())) {
        return "its interpreter " + interpreter + " is not a program it may run";
    }
    return "";
}

std::string explain_elf(const ELF_VIEW& elf, int error, const char* machine) {
    std::string why;
    const HOST* host = host_of(machine);
    const std::string built = elf_machine_name(elf.machine, elf.wide);
    if (host && elf.machine != host->own && elf.machine != host->also) {
        add(why, "built for " + built + "; this machine runs " + machine);
    }
    // Starting a program whose loader is missing fails with ENOENT although the program itself
    // exists, so the error alone would mislead.
    if (error == ENOENT && !elf.loader.empty() && !dravo_file_exists(elf.loader.c_str())) {
        std::string part = "its loader " + elf.loader + " does not exist";
        // An empty why means the machine passed the test above, so one that is not own must be
        // also: an i386 program on x86_64, for example.
        if (host && why.empty() && elf.machine != host->own) {
            part += " (it is built for " + built + ")";
        }
        add(why, part);
    }
    if (why.empty() && error == ENOEXEC) {
        why = "a program for " + built + " that the system refuses to load (cut short or damaged?)";
    }
    return why;
}

std::string stream_shown(const std::string& logical, const std::string& path) {
    if (logical.empty() || logical == path) return path;
    return logical + " (a link file leading to " + path + ")";
}

// The directory part of path, "" for a name in the working directory.
std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string stream_failure(const TASK& t, int stream, int error) {
    // This array and logical are indexed by stream, so both must keep the order of the
    // CHILD_STDOUT, CHILD_STDIN and CHILD_STDERR values.
    static const char* const names[CHILD_STREAMS] = {"stdout", "stdin", "stderr"};
    const std::string* logical[CHILD_STREAMS] = {&t.stdout_filename, &t.stdin_filename,
                                                 &t.stderr_filename};
    const std::string& path = t.stream_paths[stream];
    std::string text = "can't open " + stream_shown(*logical[stream], path) + " for " +
                       names[stream] + ": " + strerror(error);
    std::string dir = directory_of(path);
    if (error == ENOENT && !dir.empty() && !dravo_file_exists(dir.c_str())) {
        text += " (there is no directory " + dir + ")";
    }
    return text;
}

std::string chdir_failure(const TASK& t, int error) {
    std::string text = "can't change to exec_dir " + t.exec_dir;
    char full[PATH_BUFFER_SIZE];
    // Only a relative exec_dir gains its absolute form; if that cannot be made, the text goes on
    // without it.
    if (!t.exec_dir.empty() && t.exec_dir[0] != '/' &&
        make_absolute_path(t.exec_dir.c_str(), full) == 0) {
        text += std::string(" (") + full + ")";
    }
    return text + ": " + strerror(error);
}

std::string exec_failure_text(const TASK& t, int error) {
    std::string text = "can't execute " + t.exec_path + ": " + strerror(error);
    std::string why = explain_exec_failure(t.exec_path.c_str(), error, machine_name().c_str());
    if (!why.empty()) text += " (" + why + ")";
    return text;
}

}  // namespace

// Checks the file's type first, then its permissions, then its content, and returns at the first
// that applies. It looks at the file after the failed start, so the file may have changed or gone
// since.
std::string explain_exec_failure(const char* path, int error, const char* machine) {
    unsigned mode;
    // This errno comes from the lookup just made, not from the error passed in.
    if (get_file_mode(path, mode) != 0) return errno == ENOENT ? "it is no longer there" : "";
    if (S_ISDIR(mode)) return "it is a directory";
    if (!S_ISREG(mode)) return std::string("it is ") + file_type_text(mode);
    // Needs all three execute bits clear; a file that denies only some users goes on to the later
    // checks.
    if (error == EACCES && !(mode & 0111)) return "it has no execute permission";
    if (error == EACCES && on_noexec_mount(path)) return "its file system is mounted noexec";
    std::string head;
    if (read_regular_file(path, EXECUTABLE_HEAD, false, head) != 0) return "";
    if (head.compare(0, 2, "#!") == 0) return explain_script(head, error);
    ELF_VIEW elf;
    if (read_elf(head, elf)) return explain_elf(elf, error, machine);
    if (error == ENOEXEC) {
        return "it is neither a program for this machine nor a script that begins with #!";
    }
    return "";
}

const char* child_failure_summary(int32_t stage) {
    switch (stage) {
        case CHILD_FAILED_STDOUT:
            return "its stdout file could not be opened";
        case CHILD_FAILED_STDIN:
            return "its stdin file could not be opened";
        case CHILD_FAILED_STDERR:
            return "its stderr file could not be opened";
        case CHILD_FAILED_CHDIR:
            return "its exec_dir could not be entered";
        case CHILD_FAILED_EXEC:
            return "its executable could not be started";
        case CHILD_FAILED_CONFINE:
            return "it could not be confined";
        default:
            return "";
    }
}

// A stage that is not a failure returns "" from the switch itself, so the "not run" prefix is
// never put on an empty reason.
std::string child_failure_line(const TASK& t) {
    const int error = t.exec_failure.error;
    std::string what;
    switch (t.exec_failure.stage) {
        case CHILD_FAILED_STDOUT:
            what = stream_failure(t, CHILD_STDOUT, error);
            break;
        case CHILD_FAILED_STDIN:
            what = stream_failure(t, CHILD_STDIN, error);
            break;
        case CHILD_FAILED_STDERR:
            what = stream_failure(t, CHILD_STDERR, error);
            break;
        case CHILD_FAILED_CHDIR:
            what = chdir_failure(t, error);
            break;
        case CHILD_FAILED_EXEC:
            what = exec_failure_text(t, error);
            break;
        case CHILD_FAILED_CONFINE:
            what = std::string("can't confine it: ") + strerror(error);
            break;
        default:
            return "";
    }
    return "wrapper: " + std::string(t.daemon ? "daemon " : "task ") + t.application +
           " not run: " + what;
}

// The flag is set only after a line was written, so a call made before a failure is known does not
// silence a later one.
void log_child_failure(TASK& t) {
    if (t.failure_logged) return;
    std::string line = child_failure_line(t);
    if (line.empty()) return;
    log_line("%s\n", line.c_str());
    t.failure_logged = true;
}
