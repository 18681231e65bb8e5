// Extraction of whole archives and of single members into memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "archive/zip/zip_engine.h"
#include "archive/zip/zip_entry_name.h"
#include "archive/zip/zip_extract_paths.h"
#include "archive/zip/zip_reader.h"
#include "fs/file_ops.h"
#include "xml/base/error_codes.h"

namespace {

// Inflated data is written in pieces of this size: fewer, larger writes
// cost less than the piece's stay in the cache saves.
constexpr size_t IO_CHUNK = 1024 * 1024;

// Refuses, before anything is made, an archive of more entries than the
// rules allow, and one in which two entries share stored data: each would
// be extracted in full from the same bytes, so that a small archive can
// expand without bound.
int refuse_before_extracting(ZIP_READER& reader, const EXTRACT_RULES& rules) {
    struct SPAN {
        uint64_t start, end;
        std::string name;
    };
    std::vector<SPAN> spans;
    uint64_t entries = 0;
    int r = reader.walk([&](const ZIP_ENTRY& e) {
        if (++entries > rules.max_entries) return false;
        uint64_t at = 0;
        // An entry whose header cannot be read is reported when it is
        // extracted; an empty one shares nothing.
        if (e.info.compressed_size == 0 || !reader.data_start(at)) return true;
        uint64_t size = e.info.compressed_size;
        spans.push_back({at, size > UINT64_MAX - at ? UINT64_MAX : at + size, e.shown});
        return true;
    });
    if (r != 0) return r;
    if (entries > rules.max_entries) {
        fprintf(stderr, "dravo_zip: %s holds more than %llu entries; refused\n", reader.path(),
                static_cast<unsigned long long>(rules.max_entries));
        return RC_IO;
    }
    std::sort(spans.begin(), spans.end(),
              [](const SPAN& a, const SPAN& b) { return a.start < b.start; });
    size_t widest = 0;  // of the spans so far, the one reaching furthest
    for (size_t i = 1; i < spans.size(); i++) {
        if (spans[i].start < spans[widest].end) {
            fprintf(stderr, "dravo_zip: %s: the entries %s and %s share their data; refused\n",
                    reader.path(), spans[widest].name.c_str(), spans[i].name.c_str());
            return RC_IO;
        }
        if (spans[i].end > spans[widest].end) widest = i;
    }
    return 0;
}

class EXTRACTION {
  public:
    EXTRACTION(ZIP_READER& reader, std::string dest, std::string real_dest,
               const EXTRACT_RULES& rules)
        : reader(reader),
          dest(std::move(dest)),
          destination(std::move(real_dest), rules),
          rules(rules),
          buf(IO_CHUNK) {}
    ~EXTRACTION() { forget_directory(); }
    EXTRACTION(const EXTRACTION&) = delete;
    EXTRACTION& operator=(const EXTRACTION&) = delete;

    // Extracts one entry; failures are remembered, the walk goes on. False
    // when the extraction must stop.
    bool entry(const ZIP_ENTRY& e) {
        if (!keep_going(e)) return false;
        ENTRY_PATH name;
        switch (normalize_entry_name(e.name, e.info.size_filename, name)) {
            case ENTRY_NAME::ok:
                break;
            case ENTRY_NAME::stripped:
                fprintf(stderr,
                        "dravo_zip: %s: warning: removed leading \"/\" or \"../\" from %s\n",
                        reader.path(), e.shown.c_str());
                break;
            case ENTRY_NAME::outside:
                skip(e, "it would be written outside the destination", RC_BAD_FILENAME);
                return true;
            case ENTRY_NAME::invalid:
                skip(e, "its name is empty or malformed", RC_BAD_FILENAME);
                return true;
            case ENTRY_NAME::control:
                skip(e, "its name holds a control character", RC_BAD_FILENAME);
                return true;
            case ENTRY_NAME::empty:
                if (!name.is_directory) skip(e, "it names the destination itself", RC_BAD_FILENAME);
                return true;
        }
        if (name.backslashes && !warned_backslashes) {
            warned_backslashes = true;
            fprintf(stderr, "dravo_zip: %s: warning: \"\\\" taken as \"/\" in names such as %s\n",
                    reader.path(), e.shown.c_str());
        }
        const std::string& rel = name.path;
        std::string path = dest.empty() ? rel : dest + "/" + rel;
        if (path.size() >= PATH_BUFFER_SIZE ||
            destination.real().size() + 1 + rel.size() >= PATH_BUFFER_SIZE) {
            skip(e, "its name is too long", RC_BAD_FILENAME);
            return true;
        }
        bool is_link = e.from_unix() && S_ISLNK(e.mode());
        std::string dir;
        if (name.is_directory && !is_link) {
            int r = make_dirs(e, rel, dir);
            if (r == STOP) return false;
            fail(r);
            return true;
        }
        size_t slash = rel.rfind('/');
        std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
        std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
        int r = e.check_readable(reader.path());
        if (r == 0) r = enter_directory(e, parent, dir);
        if (r == 0) r = is_link ? make_link(e, dir, base) : extract_file(e, dir, base);
        if (r == STOP) return false;
        fail(r);
        return true;
    }

    // Links made later may have changed where an earlier one leads ("a ->
    // b/../x" before "b -> ."): each is checked again once all are made.
    void recheck_links() {
        for (const LINK& l : links) {
            char now[PATH_BUFFER_SIZE];
            ssize_t n = readlink(l.path.c_str(), now, sizeof now);
            // Replaced by a later entry: that one was checked itself.
            if (n < 0 || l.target.compare(0, std::string::npos, now, static_cast<size_t>(n)) != 0)
                continue;
            std::string where;
            bool inside = destination.target_inside(l.dir, l.target, where);
            if (inside && !destination.is_kept(where)) continue;
            unlink(l.path.c_str());
            cost -= l.cost;
            if (inside) {
                kept(l.shown + " -> " + printable(l.target));
                continue;
            }
            fprintf(stderr,
                    "dravo_zip: %s: removed %s again: with the links made after it, its target "
                    "%s does not stay inside the destination\n",
                    reader.path(), l.shown.c_str(), printable(l.target).c_str());
            fail(RC_BAD_FILENAME);
        }
    }

    // Removes every file, link and directory made, the newest first.
    void undo() {
        forget_directory();
        for (auto m = made.rbegin(); m != made.rend(); ++m) {
            if (m->directory) {
                rmdir(m->path.c_str());
            } else {
                unlink(m->path.c_str());
            }
        }
        made.clear();
        cost = 0;
    }

    int result = 0;
    uint64_t cost = 0;  // of the files, directories and links made

  private:
    // Internal results: an entry skipped for a kept name (no failure), and
    // the bound passed.
    static constexpr int KEPT = 1;
    static constexpr int STOP = 2;

    struct MADE {
        std::string path;
        bool directory;
    };
    struct LINK {
        std::string path, dir, target, shown;
        uint64_t cost;
    };
    // The directory the last file went into: entries come directory by
    // directory, and the next file of the same one needs neither its path
    // looked at again nor walked by the system.
    struct DIRECTORY {
        std::string rel;   // below the destination, as make_dirs took it
        std::string real;  // its real path
        int fd = -1;       // open on it; -1: none kept
    };

    static std::string printable(const std::string& s) {
        return printable_name(s.data(), s.size());
    }

    void fail(int code) {
        if (result == 0 && code < 0) result = code;
    }

    int skip(const ZIP_ENTRY& e, const std::string& why, int code) {
        fprintf(stderr, "dravo_zip: %s: skipping %s: %s\n", reader.path(), e.shown.c_str(),
                why.c_str());
        fail(code);
        return code;
    }

    int kept(const std::string& shown) {
        if (rules.on_reserved) {
            rules.on_reserved(shown);
        } else {
            fprintf(stderr, "dravo_zip: %s: skipping %s: the destination keeps that name\n",
                    reader.path(), shown.c_str());
        }
        return KEPT;
    }

    int stop(const ZIP_ENTRY& e) {
        fprintf(stderr,
                "dravo_zip: %s: stopped at %s: the extracted files would take more than %llu "
                "bytes\n",
                reader.path(), e.shown.c_str(), static_cast<unsigned long long>(rules.max_bytes));
        result = RC_FILE_TOO_BIG;
        return STOP;
    }

    // False, after a message, when the caller wants the extraction to end.
    bool keep_going(const ZIP_ENTRY& e) {
        if (!rules.keep_going || rules.keep_going()) return true;
        fprintf(stderr, "dravo_zip: %s: stopped at %s: asked to stop\n", reader.path(),
                e.shown.c_str());
        result = RC_ABORTED_ON_EXIT;
        return false;
    }

    // Whether an entry of this cost still fits the bound.
    bool fits(uint64_t entry_cost) const { return entry_cost <= rules.max_bytes - cost; }

    // make_dirs for the directory of a file or link, from the one kept when
    // it is the same. What make_dirs found holds as long as no link is made
    // or replaced and nothing is removed, each of which forgets it.
    int enter_directory(const ZIP_ENTRY& e, const std::string& rel, std::string& real) {
        if (last_dir.fd >= 0 && last_dir.rel == rel) {
            real = last_dir.real;
            return 0;
        }
        forget_directory();
        int r = make_dirs(e, rel, real);
        if (r != 0) return r;
        // Held open, so that what is made goes into the directory looked at
        // whatever is done to its path meanwhile.
        last_dir.fd = open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (last_dir.fd >= 0) {
            last_dir.rel = rel;
            last_dir.real = real;
        }
        return 0;
    }

    void forget_directory() {
        if (last_dir.fd >= 0) close(last_dir.fd);
        last_dir.fd = -1;
    }

    // Creates the directories of rel below the destination; real is the
    // real path of the last one (the destination itself for "").
    int make_dirs(const ZIP_ENTRY& e, const std::string& rel, std::string& real) {
        real = destination.real();
        std::string shown = dest;
        size_t pos = 0;
        while (pos < rel.size()) {
            size_t slash = rel.find('/', pos);
            if (slash == std::string::npos) slash = rel.size();
            std::string part = rel.substr(pos, slash - pos);
            pos = slash + 1;
            shown = shown.empty() ? part : shown + "/" + part;
            std::string next = join_path(real, part);
            if (destination.is_kept(next)) return kept(e.shown);
            struct stat st;
            if (lstat(next.c_str(), &st) != 0) {
                uint64_t c = extract_entry_cost(0, part.size());
                if (!fits(c)) return stop(e);
                if (mkdir(next.c_str(), 0777) == 0) {
                    made.push_back({next, true});
                    cost += c;
                } else if (errno != EEXIST) {
                    fprintf(stderr, "dravo_zip: cannot create directory %s: %s\n",
                            printable(shown).c_str(), strerror(errno));
                    return RC_MKDIR;
                }
            } else if (S_ISLNK(st.st_mode)) {
                std::string target;
                if (!destination.link_inside(next, target)) {
                    return skip(e, "a symbolic link on its path leads outside the destination",
                                RC_BAD_FILENAME);
                }
                if (destination.is_kept(target)) return kept(e.shown);
                if (stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                    return skip(e, "its directory is not a directory", RC_MKDIR);
                }
                next = target;
            } else if (!S_ISDIR(st.st_mode)) {
                return skip(e, "its directory is not a directory", RC_MKDIR);
            }
            real = next;
        }
        return 0;
    }

    // Clears the place at path for a new file or link: an existing file or
    // link is removed, a directory refuses.
    int clear_place(const ZIP_ENTRY& e, const std::string& path, const struct stat& st) {
        if (S_ISDIR(st.st_mode)) return skip(e, "a directory is in its place", RC_FOPEN);
        forget_directory();
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            fprintf(stderr, "dravo_zip: cannot replace %s: %s\n", e.shown.c_str(), strerror(errno));
            return RC_UNLINK;
        }
        return 0;
    }

    // Opens a new file for the entry at base in the real directory dir. An
    // existing file is replaced, not written into: a read-only file is
    // overwritten all the same, and a hard link to a file elsewhere keeps
    // that file's contents.
    int create_target(const ZIP_ENTRY& e, const std::string& dir, const std::string& base,
                      std::string& target, int& fd) {
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        target = join_path(dir, base);
        if (destination.is_kept(target)) return kept(e.shown);
        // Mostly there is nothing in its place yet.
        if (last_dir.fd >= 0 && last_dir.real == dir) {
            fd = openat(last_dir.fd, base.c_str(), flags, 0666);
            if (fd >= 0) {
                made.push_back({target, false});
                return 0;
            }
            if (errno != EEXIST) {
                fprintf(stderr, "dravo_zip: cannot create %s: %s\n", e.shown.c_str(),
                        strerror(errno));
                return RC_FOPEN;
            }
        }
        const std::string path = target;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) {
                if (!destination.link_inside(path, target)) {
                    return skip(e, "a symbolic link in its place leads outside the destination",
                                RC_BAD_FILENAME);
                }
                if (destination.is_kept(target)) return kept(e.shown);
                if (lstat(target.c_str(), &st) != 0) st.st_mode = 0;
            }
            int r = clear_place(e, target, st);
            if (r != 0) return r;
        }
        fd = open(target.c_str(), flags, 0666);
        if (fd < 0) {
            fprintf(stderr, "dravo_zip: cannot create %s: %s\n", e.shown.c_str(), strerror(errno));
            return RC_FOPEN;
        }
        made.push_back({target, false});
        return 0;
    }

    int extract_file(const ZIP_ENTRY& e, const std::string& dir, const std::string& base) {
        std::string target;
        int fd = -1;
        int r = create_target(e, dir, base, target, fd);
        if (r != 0) return r;
        size_t slash = target.rfind('/');
        const size_t name_length =
            slash == std::string::npos ? target.size() : target.size() - slash - 1;
        // The directory's size first; the data is counted as it comes, since
        // the size may lie.
        if (!fits(extract_entry_cost(e.info.uncompressed_size, name_length))) {
            close(fd);
            return stop(e);
        }
        uint64_t bytes = 0;
        bool over = false, stopped = false;
        r = reader.read_data(e, buf, RC_FWRITE, [&](const char* p, size_t n) {
            if (!fits(extract_entry_cost(bytes + n, name_length))) {
                over = true;
                return false;
            }
            if (!keep_going(e)) {
                stopped = true;
                return false;
            }
            if (!write_fully(fd, p, n)) return false;
            bytes += n;
            return true;
        });
        if (r == RC_FWRITE && !over && !stopped) {
            fprintf(stderr, "dravo_zip: cannot write %s: %s\n", e.shown.c_str(), strerror(errno));
        }
        if (r == 0) {
            if (e.from_unix() && (e.mode() & 0777) != 0) fchmod(fd, e.mode() & 0777);
            time_t t = e.mtime();
            struct timespec times[2] = {{t, 0}, {t, 0}};
            futimens(fd, times);
        }
        if (close(fd) != 0 && r == 0) {
            fprintf(stderr, "dravo_zip: cannot write %s: %s\n", e.shown.c_str(), strerror(errno));
            r = RC_FWRITE;
        }
        if (over) return stop(e);
        if (stopped) return STOP;
        // Half a file, or one with damaged data, must not pass for an input.
        if (r != 0) {
            unlink(target.c_str());
            return r;
        }
        cost += extract_entry_cost(bytes, name_length);
        return 0;
    }

    // Creates the symbolic link entry at base in the real directory dir,
    // when its target stays inside the destination.
    int make_link(const ZIP_ENTRY& e, const std::string& dir, const std::string& base) {
        std::string path = join_path(dir, base);
        if (destination.is_kept(path)) return kept(e.shown);
        if (e.info.uncompressed_size >= PATH_BUFFER_SIZE) {
            return skip(e, "its target is too long", RC_BAD_FILENAME);
        }
        std::string target;
        int r = reader.read_data(e, buf, RC_BAD_FILENAME, [&target](const char* p, size_t n) {
            if (target.size() + n >= PATH_BUFFER_SIZE) return false;
            target.append(p, n);
            return true;
        });
        if (r == RC_BAD_FILENAME) return skip(e, "its target is too long", r);
        if (r != 0) return r;
        if (target.empty() || target.find('\0') != std::string::npos) {
            return skip(e, "its target is empty or malformed", RC_BAD_FILENAME);
        }
        if (target[0] == '/') {
            return skip(e, "its target " + printable(target) + " is an absolute path",
                        RC_BAD_FILENAME);
        }
        std::string where;
        if (!destination.target_inside(dir, target, where)) {
            return skip(e, "its target " + printable(target) + " leads outside the destination",
                        RC_BAD_FILENAME);
        }
        // Whatever wrote through it would replace a kept file.
        if (destination.is_kept(where)) return kept(e.shown + " -> " + printable(target));
        uint64_t c = extract_entry_cost(0, base.size());
        if (!fits(c)) return stop(e);
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            r = clear_place(e, path, st);
            if (r != 0) return r;
        }
        forget_directory();
        if (symlink(target.c_str(), path.c_str()) != 0) {
            fprintf(stderr, "dravo_zip: cannot create %s: %s\n", e.shown.c_str(), strerror(errno));
            return RC_FOPEN;
        }
        made.push_back({path, false});
        links.push_back({path, dir, target, e.shown, c});
        cost += c;
        return 0;
    }

    ZIP_READER& reader;
    std::string dest;                 // "" for the current directory, else no trailing "/"
    EXTRACT_DESTINATION destination;  // where dest leads, and what it keeps
    const EXTRACT_RULES& rules;
    std::vector<char> buf;
    std::vector<MADE> made;   // in the order made
    std::vector<LINK> links;  // the links among them
    DIRECTORY last_dir;
    bool warned_backslashes = false;
};

// Creates dest and its missing parents.
int make_destination(const std::string& dest) {
    int mkdir_errno = 0;
    for (size_t i = 1; i <= dest.size(); i++) {
        if (i < dest.size() && dest[i] != '/') continue;
        std::string part = dest.substr(0, i);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            mkdir_errno = errno;
            break;
        }
    }
    struct stat st;
    const char* why = nullptr;
    if (stat(dest.c_str(), &st) != 0) {
        why = strerror(mkdir_errno != 0 ? mkdir_errno : errno);
    } else if (!S_ISDIR(st.st_mode)) {
        why = "a file of that name is in the way";
    }
    if (why) {
        fprintf(stderr, "dravo_zip: cannot create directory %s: %s\n", dest.c_str(), why);
        return RC_MKDIR;
    }
    return 0;
}

}  // namespace

uint64_t extract_entry_cost(uint64_t data_bytes, size_t name_length) {
    uint64_t blocks = data_bytes / EXTRACT_BLOCK_SIZE + (data_bytes % EXTRACT_BLOCK_SIZE != 0);
    if (blocks == 0) blocks = 1;
    if (blocks > UINT64_MAX / EXTRACT_BLOCK_SIZE) return UINT64_MAX;
    uint64_t c = blocks * EXTRACT_BLOCK_SIZE;
    return c > UINT64_MAX - name_length ? UINT64_MAX : c + name_length;
}

int zip_engine_extract(const char* archive, const char* dest_arg, const EXTRACT_RULES& rules,
                       uint64_t* bytes) {
    if (bytes) *bytes = 0;
    std::string dest = dest_arg ? dest_arg : "";
    while (dest.size() > 1 && dest.back() == '/') dest.pop_back();
    if (!dest.empty()) {
        int r = make_destination(dest);
        if (r != 0) return r;
    }
    char* real = realpath(dest.empty() ? "." : dest.c_str(), nullptr);
    if (!real) {
        fprintf(stderr, "dravo_zip: cannot resolve %s: %s\n", dest.empty() ? "." : dest.c_str(),
                strerror(errno));
        return RC_NOT_FOUND;
    }
    std::string real_dest = real;
    free(real);

    ZIP_READER reader(archive);
    int r = reader.open();
    if (r == 0) r = refuse_before_extracting(reader, rules);
    if (r != 0) return r;
    EXTRACTION x(reader, dest, real_dest, rules);
    r = reader.walk([&x](const ZIP_ENTRY& e) { return x.entry(e); });
    if (x.result == RC_FILE_TOO_BIG || x.result == RC_ABORTED_ON_EXIT) {
        x.undo();
        return x.result;
    }
    x.recheck_links();
    if (bytes) *bytes = x.cost;
    return r != 0 ? r : x.result;
}

int zip_engine_read_member(const char* archive, const char* member, std::string& contents) {
    ZIP_READER reader(archive);
    int r = reader.open();
    if (r != 0) return r;
    size_t len = strlen(member);
    std::vector<char> buf(IO_CHUNK);
    int found = RC_NOT_FOUND;
    r = reader.walk([&](const ZIP_ENTRY& e) {
        if (e.info.size_filename != len || memcmp(e.name, member, len) != 0) return true;
        found = e.check_readable(archive);
        if (found != 0) return false;
        if (e.info.uncompressed_size > ZIP_MEMBER_MAX_SIZE) {
            fprintf(stderr, "dravo_zip: %s: %s is too large to read into memory\n", archive,
                    e.shown.c_str());
            found = RC_FILE_TOO_BIG;
            return false;
        }
        std::string data;
        data.reserve(static_cast<size_t>(e.info.uncompressed_size));
        found = reader.read_data(e, buf, RC_IO, [&data](const char* p, size_t n) {
            data.append(p, n);
            return true;
        });
        if (found == 0) contents.swap(data);
        return false;
    });
    return r != 0 ? r : found;
}
