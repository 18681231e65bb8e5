// Extraction of whole archives and of single members into memory.
#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "archive/zip_engine.h"
#include "archive/zip_entry_name.h"
#include "archive/zip_io.h"
#include "fs/file_ops.h"
#include "xml/error_codes.h"

namespace {

constexpr size_t IO_CHUNK = 256 * 1024;
constexpr size_t FIELD_BUFFER = 65536;  // room for any 16-bit length plus NUL
// Stored low byte first as 50 4b 01 02; walk looks for it after the last listed entry to tell
// whether the directory goes on.
constexpr uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;
constexpr uint64_t CENTRAL_HEADER_SIZE = 46;
constexpr unsigned HOST_UNIX = 3;

// One entry of the central directory, as the walk hands it on.
struct ENTRY {
    unz_file_info64 info;
    const char* name;  // info.size_filename bytes, not to be trusted
    // Points, like name, into a buffer of READER that the next step of the walk overwrites, so
    // neither may be kept after the visit; shown is a copy of its own.
    const unsigned char* extra;
    std::string shown;  // name fit for messages

    bool from_unix() const { return (info.version >> 8) == HOST_UNIX; }
    // The upper 16 bits hold a Unix mode only when from_unix() is true, so callers test that
    // first. 0x81A40000 gives 0x81A4, octal 100644: a regular file with permissions 644.
    unsigned mode() const { return static_cast<unsigned>(info.external_fa >> 16); }
};

// The archive open for reading, with the buffers the walk needs.
class READER {
  public:
    explicit READER(const char* path) : archive(path), name(FIELD_BUFFER), extra(FIELD_BUFFER) {}
    ~READER() {
        if (uf) unzClose(uf);
    }
    READER(const READER&) = delete;
    READER& operator=(const READER&) = delete;

    [[nodiscard]] int open() {
        uf = unzOpen2_64(archive, &io.funcs);
        if (uf) return 0;
        if (io.open_failed) {
            fprintf(stderr, "dravo_zip: cannot open %s: %s\n", archive, strerror(errno));
            return RC_FOPEN;
        }
        fprintf(stderr, "dravo_zip: %s is not a ZIP archive or is damaged\n", archive);
        return RC_IO;
    }

    // Calls visit(entry) for each entry in directory order while it returns
    // true. 0 when the directory was read to its end (or visit stopped),
    // RC_IO when it is damaged or holds more entries than its end record
    // says (an entry count that wrapped at 65535 must not hide entries).
    template <class VISIT>
    [[nodiscard]] int walk(VISIT&& visit) {
        unz_global_info64 gi;
        if (unzGetGlobalInfo64(uf, &gi) != UNZ_OK) return damaged();
        int r = unzGoToFirstFile(uf);
        // A count of 0 is believed only if no header can be read where the directory starts. With
        // 65536 entries a 16-bit count wraps to 0, yet unzGoToFirstFile finds the first header and
        // succeeds, so the archive is refused.
        if (gi.number_entry == 0) {
            if (r == UNZ_OK) return miscounted();
            return 0;
        }
        uint64_t end_of_last = 0;
        while (r == UNZ_OK) {
            ENTRY e;
            if (unzGetCurrentFileInfo64(uf, &e.info, name.data(), FIELD_BUFFER, extra.data(),
                                        FIELD_BUFFER, nullptr, 0) != UNZ_OK) {
                return damaged();
            }
            // Worked out afresh for each entry, so that after the loop it is one past the last
            // listed header. A header at 1000 with a 5-byte name, 28 bytes of extra field and no
            // comment gives 1000 + 46 + 5 + 28 = 1079.
            end_of_last = unzGetOffset64(uf) + CENTRAL_HEADER_SIZE + e.info.size_filename +
                          e.info.size_file_extra + e.info.size_file_comment;
            e.name = name.data();
            e.extra = reinterpret_cast<const unsigned char*>(extra.data());
            e.shown = printable_name(e.name, e.info.size_filename);
            if (!visit(e)) return 0;
            r = unzGoToNextFile(uf);
        }
        if (r != UNZ_END_OF_LIST_OF_FILE) return damaged();
        unsigned char sig[4];
        // If 65537 entries were recorded as 1, the library ends its list after the first, but
        // another header signature stands at end_of_last and gives the rest away. A failed read
        // counts as no further header.
        if (io.read_at(end_of_last, sig, sizeof sig)) {
            uint32_t v =
                sig[0] | (sig[1] << 8) | (sig[2] << 16) | (static_cast<uint32_t>(sig[3]) << 24);
            if (v == CENTRAL_HEADER_SIGNATURE) return miscounted();
        }
        return 0;
    }

    unzFile handle() const { return uf; }
    const char* path() const { return archive; }

  private:
    int damaged() {
        fprintf(stderr, "dravo_zip: the central directory of %s is damaged\n", archive);
        return RC_IO;
    }
    int miscounted() {
        fprintf(stderr, "dravo_zip: %s holds more entries than its end record says\n", archive);
        return RC_IO;
    }

    const char* archive;
    ZIP_IO io;
    unzFile uf = nullptr;
    std::vector<char> name;
    std::vector<char> extra;
};

// The entry's modification time: the exact one of an extended timestamp
// field when there is one, else the DOS date read as local time.
time_t entry_mtime(const ENTRY& e) {
    size_t n = e.info.size_file_extra, i = 0;
    // Each field is a 2-byte id, a 2-byte length and then the data, numbers low byte first. A
    // field that would run past n stops the search, and the DOS date is used.
    while (i + 4 <= n) {
        unsigned id = e.extra[i] | (e.extra[i + 1] << 8);
        size_t len = e.extra[i + 2] | (e.extra[i + 3] << 8);
        if (i + 4 + len > n) break;
        const unsigned char* d = e.extra + i + 4;
        // Bit 0 of the first data byte says that a modification time follows, so the field needs
        // at least 1 + 4 = 5 bytes. The value is signed: ff ff ff ff becomes -1, one second before
        // 1970, not a date in 2106.
        if (id == 0x5455 && len >= 5 && (d[0] & 1)) {
            uint32_t v = d[1] | (d[2] << 8) | (d[3] << 16) | (static_cast<uint32_t>(d[4]) << 24);
            return static_cast<time_t>(static_cast<int32_t>(v));
        }
        i += 4 + len;
    }
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    // The library gives the full year, while struct tm counts from 1900, so 2024 becomes 124; its
    // months already start at 0 and need no shift.
    tm.tm_year = static_cast<int>(e.info.tmu_date.tm_year) - 1900;
    tm.tm_mon = static_cast<int>(e.info.tmu_date.tm_mon);
    tm.tm_mday = static_cast<int>(e.info.tmu_date.tm_mday);
    tm.tm_hour = static_cast<int>(e.info.tmu_date.tm_hour);
    tm.tm_min = static_cast<int>(e.info.tmu_date.tm_min);
    tm.tm_sec = static_cast<int>(e.info.tmu_date.tm_sec);
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// What the entry's data can be read with: 0, or RC_IO after a message.
int check_readable(const ENTRY& e, const char* archive) {
    if (e.info.flag & 1) {
        fprintf(stderr, "dravo_zip: %s: skipping %s: it is encrypted\n", archive, e.shown.c_str());
        return RC_IO;
    }
    if (e.info.compression_method != 0 && e.info.compression_method != Z_DEFLATED) {
        fprintf(stderr, "dravo_zip: %s: skipping %s: compression method %lu is not supported\n",
                archive, e.shown.c_str(), e.info.compression_method);
        return RC_IO;
    }
    return 0;
}

// Streams the current entry's data to sink(buf, n), which returns false to
// stop. 0, RC_IO for damaged data (also a length or checksum that does not
// match the directory), or the sink's failure code.
template <class SINK>
int read_entry_data(READER& reader, const ENTRY& e, std::vector<char>& buf, int sink_failure,
                    SINK&& sink) {
    // The library reads whichever entry the walk stands on, so this has to be called from within
    // the visit for e. buf must not be empty: a read of 0 bytes returns 0 and would pass for the
    // end of the data.
    unzFile uf = reader.handle();
    if (unzOpenCurrentFile(uf) != UNZ_OK) {
        fprintf(stderr, "dravo_zip: %s: the entry %s is damaged\n", reader.path(), e.shown.c_str());
        return RC_IO;
    }
    uint64_t total = 0;
    int result = 0;
    for (;;) {
        int n = unzReadCurrentFile(uf, buf.data(), static_cast<unsigned>(buf.size()));
        if (n == 0) break;
        if (n < 0) {
            result = RC_IO;
            break;
        }
        total += static_cast<uint64_t>(n);
        if (!sink(buf.data(), static_cast<size_t>(n))) {
            result = sink_failure;
            break;
        }
    }
    // Closing also reports a checksum mismatch once all data has been read, which is why its
    // result counts; after a failure in the loop it is ignored, so the sink's code is kept. The
    // length test catches data that ends early, such as 900 bytes for a listed 1000.
    int closed = unzCloseCurrentFile(uf);
    if (result == 0 && (closed != UNZ_OK || total != e.info.uncompressed_size)) result = RC_IO;
    if (result == RC_IO) {
        fprintf(stderr, "dravo_zip: %s: the data of %s is damaged\n", reader.path(),
                e.shown.c_str());
    }
    return result;
}

// write may take only part of the data: when 600 of 1000 bytes are accepted, the next call offers
// the other 400. An interrupted call is repeated, and a result of 0 counts as failure, since
// retrying might go on for ever.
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

// Handles the entries of one walk below one destination. A bad entry does not hold back the
// others, and result keeps the first failure code. The reader is borrowed and must outlive this
// object.
class EXTRACTION {
  public:
    EXTRACTION(READER& reader, std::string dest, std::string real_dest)
        : reader(reader), dest(std::move(dest)), real_dest(std::move(real_dest)), buf(IO_CHUNK) {}

    // Extracts one entry; failures are remembered, the walk goes on.
    void entry(const ENTRY& e) {
        std::string rel;
        bool is_dir = false;
        // From here on paths are built from rel, the normalized name, and not from the raw e.name.
        // A stripped name is still extracted after its warning; an empty one is passed over
        // quietly when it is a directory, as the destination already exists.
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
        if (path.size() >= PATH_BUFFER_SIZE)
            return skip(e, "its name is too long", RC_BAD_FILENAME);
        if (e.from_unix() && S_ISLNK(e.mode())) {
            return skip(e, "symbolic links are not created", RC_BAD_FILENAME);
        }
        if (is_dir) {
            fail(make_dirs(e, rel, true));
            return;
        }
        // Each step runs only if the one before gave 0, so an entry that cannot be read creates no
        // directories and leaves an existing file in its place untouched.
        int r = check_readable(e, reader.path());
        if (r == 0) r = make_dirs(e, rel, false);
        if (r == 0) r = extract_file(e, path);
        fail(r);
    }

    int result = 0;

  private:
    void fail(int code) {
        if (result == 0) result = code;
    }

    void skip(const ENTRY& e, const char* why, int code) {
        fprintf(stderr, "dravo_zip: %s: skipping %s: %s\n", reader.path(), e.shown.c_str(), why);
        fail(code);
    }

    bool is_inside(const std::string& real) const {
        // With "/" as destination everything is inside, which the test below could not show, as it
        // wants a slash after the prefix. For /out it accepts /out/a but not /outer, where an "e"
        // follows the prefix.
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
    int make_dirs(const ENTRY& e, const std::string& rel, bool whole) {
        size_t pos = 0;
        for (;;) {
            // For rel a/b/c with whole false the turns handle a and a/b, and the third finds no
            // slash and returns; with whole true it handles a/b/c as well. Going from the top
            // down, a link is judged before anything below it is created.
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
    int create_target(const ENTRY& e, const std::string& path, std::string& target, int& fd) {
        target = path;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) {
                if (!link_inside(path, target)) {
                    skip(e, "a symbolic link in its place leads outside the destination",
                         RC_BAD_FILENAME);
                    return RC_BAD_FILENAME;
                }
                // From here st must describe the file the link leads to, since that is what gets
                // replaced while the link itself stays. If it has vanished, mode 0 passes the
                // directory test and ENOENT from unlink is tolerated.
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
        // O_EXCL makes the call fail if anything stands at target again after the unlink, so no
        // existing file or link is opened.
        fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            fprintf(stderr, "dravo_zip: cannot create %s: %s\n", e.shown.c_str(), strerror(errno));
            return RC_FOPEN;
        }
        return 0;
    }

    int extract_file(const ENTRY& e, const std::string& path) {
        std::string target;
        int fd = -1;
        int r = create_target(e, path, target, fd);
        if (r != 0) return r;
        r = read_entry_data(reader, e, buf, RC_FWRITE,
                            [fd](const char* p, size_t n) { return write_all(fd, p, n); });
        if (r == RC_FWRITE) {
            fprintf(stderr, "dravo_zip: cannot write %s: %s\n", e.shown.c_str(), strerror(errno));
        }
        if (r == 0) {
            // Done after the data is written, because a later write would move the modification
            // time on again. The mask drops the set-user-ID, set-group-ID and sticky bits; without
            // permission bits the file keeps 0666 less the umask. Failures of fchmod and futimens
            // do not fail the entry.
            if (e.from_unix() && (e.mode() & 0777) != 0) fchmod(fd, e.mode() & 0777);
            time_t t = entry_mtime(e);
            struct timespec times[2] = {{t, 0}, {t, 0}};
            futimens(fd, times);
        }
        // close can report a write error that was held back until now, so it counts as a failed
        // write unless an earlier failure is being returned.
        if (close(fd) != 0 && r == 0) {
            fprintf(stderr, "dravo_zip: cannot write %s: %s\n", e.shown.c_str(), strerror(errno));
            r = RC_FWRITE;
        }
        // Half a file, or one with damaged data, must not pass for an input.
        if (r != 0) unlink(target.c_str());
        return r;
    }

    READER& reader;
    std::string dest;       // "" for the current directory, else no trailing "/"
    std::string real_dest;  // dest with every symbolic link resolved
    std::vector<char> buf;
};

// Creates dest and its missing parents.
int make_destination(const std::string& dest) {
    // Creates each prefix that ends before a slash or at the end of dest: a/b gives a, then a/b.
    // Starting at 1 skips the empty prefix of an absolute path. Whether it all worked is decided
    // by stat below.
    for (size_t i = 1; i <= dest.size(); i++) {
        if (i < dest.size() && dest[i] != '/') continue;
        std::string part = dest.substr(0, i);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) break;
    }
    struct stat st;
    if (stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "dravo_zip: cannot create directory %s\n", dest.c_str());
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
    // Resolved after make_destination, because realpath needs the directory to exist. is_inside
    // compares resolved link targets with this path, so it must have no links left in it.
    char* real = realpath(dest.empty() ? "." : dest.c_str(), nullptr);
    if (!real) {
        fprintf(stderr, "dravo_zip: cannot resolve %s: %s\n", dest.empty() ? "." : dest.c_str(),
                strerror(errno));
        return RC_NOT_FOUND;
    }
    std::string real_dest = real;
    free(real);

    READER reader(archive);
    int r = reader.open();
    if (r != 0) return r;
    EXTRACTION x(reader, dest, real_dest);
    r = reader.walk([&x](const ENTRY& e) {
        x.entry(e);
        return true;
    });
    return r != 0 ? r : x.result;
}

int zip_engine_read_member(const char* archive, const char* member, std::string& contents) {
    READER reader(archive);
    int r = reader.open();
    if (r != 0) return r;
    size_t len = strlen(member);
    std::vector<char> buf(IO_CHUNK);
    int found = RC_NOT_FOUND;
    // Names are compared byte for byte as stored, without normalize_entry_name, so ./a does not
    // match a. The first match in directory order settles the result and stops the walk, even when
    // it cannot be read.
    r = reader.walk([&](const ENTRY& e) {
        if (e.info.size_filename != len || memcmp(e.name, member, len) != 0) return true;
        found = check_readable(e, archive);
        if (found != 0) return false;
        if (e.info.uncompressed_size > ZIP_MEMBER_MAX_SIZE) {
            fprintf(stderr, "dravo_zip: %s: %s is too large to read into memory\n", archive,
                    e.shown.c_str());
            found = RC_FILE_TOO_BIG;
            return false;
        }
        // Collected apart and swapped in only after length and checksum have passed, so contents
        // keeps its old value on failure. The sink here accepts everything, so a result of RC_IO
        // can only come from damage.
        std::string data;
        data.reserve(static_cast<size_t>(e.info.uncompressed_size));
        found = read_entry_data(reader, e, buf, RC_IO, [&data](const char* p, size_t n) {
            data.append(p, n);
            return true;
        });
        if (found == 0) contents.swap(data);
        return false;
    });
    return r != 0 ? r : found;
}
