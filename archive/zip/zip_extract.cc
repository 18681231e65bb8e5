// Extraction of whole archives and of single members into memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "archive/zip/zip_engine.h"
#include "archive/zip/zip_entry_name.h"
#include "archive/zip/zip_reader.h"
#include "fs/file_ops.h"
#include "xml/base/error_codes.h"

namespace {

constexpr size_t IO_CHUNK = 256 * 1024;

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

class EXTRACTION {
  public:
    EXTRACTION(ZIP_READER& reader, std::string dest, std::string real_dest)
        : reader(reader), dest(std::move(dest)), real_dest(std::move(real_dest)), buf(IO_CHUNK) {}

    // Extracts one entry; failures are remembered, the walk goes on.
    void entry(const ZIP_ENTRY& e) {
        std::string rel;
        bool is_dir = false;
        switch (normalize_entry_name(e.name, e.info.size_filename, rel, is_dir)) {
            case ENTRY_NAME::ok:
                break;
            case ENTRY_NAME::stripped:
                fprintf(stderr,
                        "dravo_zip: %s: warning: removed leading \"/\" or \"../\" from %s\n",
                        reader.path(), e.shown.c_str());
                break;
            case ENTRY_NAME::outside:
                return skip(e, "it would be written outside the destination", RC_BAD_FILENAME);
            case ENTRY_NAME::invalid:
                return skip(e, "its name is empty or malformed", RC_BAD_FILENAME);
            case ENTRY_NAME::empty:
                if (!is_dir) skip(e, "it names the destination itself", RC_BAD_FILENAME);
                return;
        }
        std::string path = dest.empty() ? rel : dest + "/" + rel;
        if (path.size() >= PATH_BUFFER_SIZE) {
            return skip(e, "its name is too long", RC_BAD_FILENAME);
        }
        if (e.from_unix() && S_ISLNK(e.mode())) {
            return skip(e, "symbolic links are not created", RC_BAD_FILENAME);
        }
        if (is_dir) {
            fail(make_dirs(e, rel, true));
            return;
        }
        int r = e.check_readable(reader.path());
        if (r == 0) r = make_dirs(e, rel, false);
        if (r == 0) r = extract_file(e, path);
        fail(r);
    }

    int result = 0;

  private:
    void fail(int code) {
        if (result == 0) result = code;
    }

    void skip(const ZIP_ENTRY& e, const char* why, int code) {
        fprintf(stderr, "dravo_zip: %s: skipping %s: %s\n", reader.path(), e.shown.c_str(), why);
        fail(code);
    }

    bool is_inside(const std::string& real) const {
        if (real_dest == "/" || real == real_dest) return true;
        return real.size() > real_dest.size() &&
               real.compare(0, real_dest.size(), real_dest) == 0 && real[real_dest.size()] == '/';
    }

    // Where the symbolic link at path finally leads, when that is inside
    // the destination. A dangling link counts as outside: writing through it
    // would create its target wherever that is.
    bool link_inside(const std::string& path, std::string& resolved) const {
        char* r = realpath(path.c_str(), nullptr);
        if (!r) return false;
        resolved = r;
        free(r);
        return is_inside(resolved);
    }

    // Creates the directories of rel (all components when whole, else all
    // but the last) below the destination.
    int make_dirs(const ZIP_ENTRY& e, const std::string& rel, bool whole) {
        size_t pos = 0;
        for (;;) {
            size_t slash = rel.find('/', pos);
            if (slash == std::string::npos && !whole) return 0;
            std::string part = rel.substr(0, slash);
            std::string dir = dest.empty() ? part : dest + "/" + part;
            struct stat st;
            if (lstat(dir.c_str(), &st) != 0) {
                if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
                    fprintf(stderr, "dravo_zip: cannot create directory %s: %s\n",
                            printable_name(dir.data(), dir.size()).c_str(), strerror(errno));
                    return RC_MKDIR;
                }
            } else if (S_ISLNK(st.st_mode)) {
                std::string target;
                if (!link_inside(dir, target)) {
                    skip(e, "a symbolic link on its path leads outside the destination",
                         RC_BAD_FILENAME);
                    return RC_BAD_FILENAME;
                }
                if (stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                    skip(e, "its directory is not a directory", RC_MKDIR);
                    return RC_MKDIR;
                }
            } else if (!S_ISDIR(st.st_mode)) {
                skip(e, "its directory is not a directory", RC_MKDIR);
                return RC_MKDIR;
            }
            if (slash == std::string::npos) return 0;
            pos = slash + 1;
        }
    }

    // Opens a new file for the entry at path. An existing file is replaced,
    // not written into: a read-only file is overwritten all the same, and a
    // hard link to a file elsewhere keeps that file's contents.
    int create_target(const ZIP_ENTRY& e, const std::string& path, std::string& target, int& fd) {
        target = path;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) {
                if (!link_inside(path, target)) {
                    skip(e, "a symbolic link in its place leads outside the destination",
                         RC_BAD_FILENAME);
                    return RC_BAD_FILENAME;
                }
                if (lstat(target.c_str(), &st) != 0) st.st_mode = 0;
            }
            if (S_ISDIR(st.st_mode)) {
                skip(e, "a directory is in its place", RC_FOPEN);
                return RC_FOPEN;
            }
            if (unlink(target.c_str()) != 0 && errno != ENOENT) {
                fprintf(stderr, "dravo_zip: cannot replace %s: %s\n", e.shown.c_str(),
                        strerror(errno));
                return RC_UNLINK;
            }
        }
        fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            fprintf(stderr, "dravo_zip: cannot create %s: %s\n", e.shown.c_str(), strerror(errno));
            return RC_FOPEN;
        }
        return 0;
    }

    int extract_file(const ZIP_ENTRY& e, const std::string& path) {
        std::string target;
        int fd = -1;
        int r = create_target(e, path, target, fd);
        if (r != 0) return r;
        r = reader.read_data(e, buf, RC_FWRITE,
                             [fd](const char* p, size_t n) { return write_all(fd, p, n); });
        if (r == RC_FWRITE) {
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
        // Half a file, or one with damaged data, must not pass for an input.
        if (r != 0) unlink(target.c_str());
        return r;
    }

    ZIP_READER& reader;
    std::string dest;       // "" for the current directory, else no trailing "/"
    std::string real_dest;  // dest with every symbolic link resolved
    std::vector<char> buf;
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

int zip_engine_extract(const char* archive, const char* dest_arg) {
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
    if (r != 0) return r;
    EXTRACTION x(reader, dest, real_dest);
    r = reader.walk([&x](const ZIP_ENTRY& e) {
        x.entry(e);
        return true;
    });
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
